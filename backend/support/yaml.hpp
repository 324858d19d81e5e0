// YAML 1.1 safe loading (plain data only) and block-style emission, over libyaml's event API.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plyv::yaml {

// Syntax error, unknown tag, alias problem...: what() reads like a safe loader's message,
// e.g. "while parsing a block mapping ... line 3, column 1".
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

    bool is_null() const { return kind == Kind::Null; }
    bool is_map() const { return kind == Kind::Map; }
    bool is_string() const { return kind == Kind::String; }
    // Value under a string key of a mapping, or nullptr.
    const Node* get(std::string_view key) const;
    // Python-like truth value: null, false, 0, 0.0, "", [] and {} are false.
    bool truthy() const;
};

// Parses one document. An empty document (or only comments) gives a Null node.
// Scalars resolve as YAML 1.1 safe loaders do: null (~, null, Null, NULL, empty), booleans
// (yes/no/on/off/true/false/y/n in their case forms), ints (decimal, 0x, 0b, leading-0 octal,
// underscores, base 60), floats (with a point, .inf/.nan); quoted scalars are text.
// Any explicit tag other than the standard !!str/!!int/!!float/!!bool/!!null/!!seq/!!map is refused.
Node load(std::string_view text);

// The node as JSON; mapping keys become their text form (an int key 5 becomes "5").
nlohmann::ordered_json to_json(const Node& node);

// Block-style YAML of a JSON value (keys in the value's order, non-ASCII written as is).
std::string emit_block(const nlohmann::ordered_json& value);

}  // namespace plyv::yaml
