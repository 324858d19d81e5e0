// YAML 1.1 safe loading (plain data only) and block-style emission, over libyaml's event API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plyv::yaml {

// Syntax error, unknown tag, alias problem, input that is not UTF-8...: what() is the parser's
// description with its position, e.g. "mapping values are not allowed in this context (line 2,
// column 6)" or "while parsing a block mapping (line 1, column 1): did not find expected key (line 3,
// column 1)".
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A value that YAML cannot carry (text that is not valid UTF-8, binary JSON data).
struct EmitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Limits that keep hostile input from exhausting the stack or memory: collections nested deeper
// than MAX_NESTING, or aliases that would copy more than MAX_ALIAS_NODES nodes or MAX_ALIAS_BYTES
// bytes of scalar text in total, are refused with ParseError.
inline constexpr std::size_t MAX_NESTING = 1000;
inline constexpr std::size_t MAX_ALIAS_NODES = 1'000'000;
inline constexpr std::size_t MAX_ALIAS_BYTES = std::size_t{64} << 20;
// A scalar longer than this, or an integer with more digits (no setting needs one; a long one costs
// quadratic time to convert), is refused with ParseError. Anchored nodes are kept as copies too, so what
// the anchors hold counts against the alias limits above.
inline constexpr std::size_t MAX_SCALAR_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MAX_INTEGER_DIGITS = 400;

struct Node {
    enum class Kind { Null, Bool, Int, Float, String, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0.0;
    bool big_integer = false;  // integer too large for int64: kept in `text`, `real` holds its value
    std::string text;          // String value; also the scalar's source text for every scalar kind
    std::vector<Node> items;                        // Seq
    std::vector<std::pair<Node, Node>> entries;     // Map, in document order (later duplicates replace earlier)

    // Out of line: a vector of pairs of the type itself is complete only there (clang with libstdc++ insists).
    Node();
    ~Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;

    bool is_null() const { return kind == Kind::Null; }
    bool is_map() const { return kind == Kind::Map; }
    bool is_string() const { return kind == Kind::String; }
    // Value under a string key of a mapping, or nullptr.
    const Node* get(std::string_view key) const;
    // Whether the value says something: null, false, 0, 0.0, "", [] and {} do not.
    bool has_content() const;
};

// Parses one document; a stream holding a second document is refused, as is any syntax error,
// with the position as "(line L, column C)". An empty document (or only comments) gives a Null node.
// Scalars resolve as YAML 1.1 safe loaders do: null (~, null, Null, NULL, empty), booleans
// (yes/no/true/false/on/off, each all lower case, capitalised or all upper case; y and n are text),
// ints (decimal, 0x, 0b, leading-0 octal, underscores, base 60 such as 1:30), floats (with a point,
// exponent only with a sign, base 60, .inf/.nan); quoted and block scalars are text, and so are
// dates (kept as written). Any explicit tag other than the standard !!str/!!int/!!float/!!bool/
// !!null/!!seq/!!map is refused. Aliases copy their anchored node. A duplicate key keeps the first
// key's position and takes the later value; keys equal as values are duplicates (1, 1.0 and true).
// Merge keys (<<: *base, or a list of such) insert the merged entries before the mapping's own,
// which win. Sequence and mapping keys are refused, as safe loaders refuse unhashable keys.
Node load(std::string_view text);

// The node as JSON. Big ints become floats; inf and nan stay as doubles (a JSON dump writes null).
// Mapping keys become their text form, as Python's str() writes them: text as is, ints in decimal
// (5 -> "5"), booleans "True"/"False", null "None", floats in their shortest form ("0.2", "5.0", "1e-05").
// Keys whose text forms coincide (5 and "5") collapse into one member: the later value, first place.
nlohmann::ordered_json to_json(const Node& node);

// Block-style YAML of a JSON value, written as a YAML 1.1 safe dumper does it: keys in the value's
// order, non-ASCII written as is, text quoted only when the plain form would read back as another
// kind or is not valid plain text ('0.20', 'yes', ''), single quotes unless the text holds control
// characters, "{}" and "[]" for empty containers, a mapping's list unindented ("key:\n- a"), floats
// in their shortest form with an exponent written 1.0e-05. load() gives the value back. Throws EmitError.
std::string emit_block(const nlohmann::ordered_json& value);

}  // namespace plyv::yaml
