// Settings maps and JSON text: strict reading and the written forms the outputs need.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace plyv::json {

// Key order kept, integers, reals and booleans distinct.
using Value = nlohmann::ordered_json;

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a whole JSON document. A leading byte-order mark, trailing garbage, or nesting deeper
// than 512 levels is a ParseError. Whole numbers beyond 64 bits are kept as reals.
Value parse(std::string_view text);

// The written form of a project settings document: four-blank indentation, one member or element
// per line, `[]`/`{}` for empty containers, non-ASCII as is, reals in shortest round-trip form,
// no line feed at the end.
std::string write_pretty(const Value& value);

// One-line form: ", " between members, ": " after keys, non-ASCII escaped as \uXXXX.
std::string write_line(const Value& value);

// Compact form for HTTP bodies: no blanks, UTF-8 as is.
std::string write_compact(const Value& value);

// A JSON string literal (with quotes); ascii_only escapes every non-ASCII character as \uXXXX.
std::string quote(std::string_view text, bool ascii_only = false);

// Shortest text that reads back to the same double, a ".0" kept on whole values:
// 0.2 -> "0.2", 5.0 -> "5.0", 1e-05 -> "1e-05", 1e16 -> "1e+16", 123.0 -> "123.0".
std::string shortest_real(double value);

// Members of a JSON object by key in constant time. ordered_json finds keys by a linear scan, which stages
// that touch every key of a 600-key settings map, or load 10 MB rule files, cannot afford. The index stays
// valid while members change only through it.
class MemberIndex {
public:
    explicit MemberIndex(Value& object);
    Value* find(const std::string& key);
    // An existing key keeps its position; a new key goes last.
    void set(std::string key, Value value);

private:
    Value::object_t::Container& members_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Whether a stored value says something: null, false, 0, 0.0, "", [] and {} do not. How stored flags are read.
bool has_content(const Value& value);

// The value as text, the way the settings code compares and shows values:
// text as is, integers in decimal, reals by shortest_real, booleans "True"/"False", null "None",
// containers in their compact JSON form.
std::string text_form(const Value& value);

// The member `key` of an object, or null when the value is not an object or lacks the key.
const Value* find(const Value& object, std::string_view key);

// The value as a number: whole and real numbers, or text that reads as one. Booleans, null and containers never
// count.
std::optional<double> number_of(const Value* value);

// Entries of a list member; 0 when the member is absent or not a list.
std::size_t list_size(const Value& object, std::string_view key);

// How a value prints in the conversion log and in the texts the settings code derives from it: text bare,
// numbers and booleans as text_form, lists and maps with each text quoted: ['a', 'b'], {'k': 1}.
std::string printed_form(const Value& value);

}  // namespace plyv::json
