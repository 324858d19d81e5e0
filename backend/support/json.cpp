// Strict JSON reading and the fixed written forms, over nlohmann::ordered_json.
#include "backend/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/support/text.hpp"

namespace plyv::json {
namespace {

// Turns JSON text into Value trees and writes such trees back as text in several layouts. parse
// checks the start of the text and its nesting before the library parser runs, and library
// exceptions leave it as ParseError. The writers walk a tree recursively and append to one string;
// they share write_scalar for leaves, and keys and strings go through append_utf8_escaped.
// MemberIndex lays a key lookup over an existing object, and find returns a pointer that number_of
// accepts even when it is null.
constexpr int kMaxDepth = 512;

void append_utf8_escaped(std::string& out, std::string_view text, bool ascii_only) {
    static const char* hex = "0123456789abcdef";
    auto u_escape = [&](unsigned cp) {
        out += "\\u";
        out += hex[(cp >> 12) & 0xF];
        out += hex[(cp >> 8) & 0xF];
        out += hex[(cp >> 4) & 0xF];
        out += hex[cp & 0xF];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20) {
            u_escape(c);
            continue;
        }
        if (c < 0x80 || !ascii_only) {
            out += static_cast<char>(c);
            continue;
        }
        // Decode one UTF-8 sequence; invalid bytes are escaped as U+FFFD.
        unsigned cp = 0;
        int extra = 0;
        if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else { u_escape(0xFFFD); continue; }
        // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of
        // the text stops here before any read past it.
        if (i + extra >= text.size()) { u_escape(0xFFFD); continue; }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) { u_escape(0xFFFD); continue; }
        i += extra;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u_escape(0xD800 + (cp >> 10));
            u_escape(0xDC00 + (cp & 0x3FF));
        } else {
            u_escape(cp);
        }
    }
}

// Deepest bracket nesting outside strings; malformed text is left for the parser to refuse.
int nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string, which would make later brackets inside it count as nesting.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

void write_number(std::string& out, const Value& v) {
    // is_number_integer is also true for unsigned values, so the unsigned test must come inside
    // it. Read as signed, 18446744073709551615 would print as -1.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) out += std::to_string(v.get<std::uint64_t>());
        else out += std::to_string(v.get<std::int64_t>());
    } else {
        double d = v.get<double>();
        // Handled before shortest_real because that function spells these values nan and inf.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += shortest_real(d);
    }
}

void write_scalar(std::string& out, const Value& v, bool ascii_only) {
    switch (v.type()) {
        case Value::value_t::null: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::string:
            out += '"';
            append_utf8_escaped(out, v.get_ref<const std::string&>(), ascii_only);
            out += '"';
            break;
        default: write_number(out, v); break;
    }
}

// depth is the level of the value itself: its members are indented one level further and its
// closing bracket returns to depth. The opening bracket gets no indentation, since it follows a
// key or an indentation the caller has already written.
void write_pretty_into(std::string& out, const Value& v, int depth) {
    auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 4, ' '); };
    if (v.is_object()) {
        if (v.empty()) { out += "{}"; return; }
        out += "{\n";
        std::size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            indent(depth + 1);
            out += '"';
            append_utf8_escaped(out, it.key(), false);
            out += "\": ";
            write_pretty_into(out, it.value(), depth + 1);
            if (i + 1 < v.size()) out += ',';
            out += '\n';
        }
        indent(depth);
        out += '}';
    } else if (v.is_array()) {
        if (v.empty()) { out += "[]"; return; }
        out += "[\n";
        for (std::size_t i = 0; i < v.size(); ++i) {
            indent(depth + 1);
            write_pretty_into(out, v[i], depth + 1);
            if (i + 1 < v.size()) out += ',';
            out += '\n';
        }
        indent(depth);
        out += ']';
    } else {
        write_scalar(out, v, false);
    }
}

void write_inline_into(std::string& out, const Value& v, bool spaced, bool ascii_only) {
    const char* sep = spaced ? ", " : ",";
    const char* colon = spaced ? ": " : ":";
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += sep;
            first = false;
            out += '"';
            append_utf8_escaped(out, it.key(), ascii_only);
            out += '"';
            out += colon;
            write_inline_into(out, it.value(), spaced, ascii_only);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += sep;
            write_inline_into(out, v[i], spaced, ascii_only);
        }
        out += ']';
    } else {
        write_scalar(out, v, ascii_only);
    }
}

}  // namespace

Value parse(std::string_view text) {
    // The library parser silently skips a UTF-8 byte-order mark, so it has to be refused before
    // the text gets there.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        throw ParseError("unexpected byte-order mark at the start of the document");
    }
    // A linear pre-scan keeps the parser's per-token callback (a third of the parse time) out of the way.
    if (nesting_depth(text) > kMaxDepth) throw ParseError("document nested deeper than 512 levels");
    try {
        return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const Value::exception& e) {
        throw ParseError(e.what());
    }
}

std::string write_pretty(const Value& value) {
    std::string out;
    write_pretty_into(out, value, 0);
    return out;
}

std::string write_line(const Value& value) {
    std::string out;
    write_inline_into(out, value, true, true);
    return out;
}

std::string write_compact(const Value& value) {
    std::string out;
    write_inline_into(out, value, false, false);
    return out;
}

std::string quote(std::string_view text, bool ascii_only) {
    std::string out = "\"";
    append_utf8_escaped(out, text, ascii_only);
    out += '"';
    return out;
}

// Takes the shortest digits and the decimal exponent from to_chars, then places the point itself.
// Exponents from -4 to 15 give plain notation, others scientific.
std::string shortest_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest digits that round-trip, then laid out the way Python's repr does.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // The sign is set aside so that digits holds nothing but digits; 123.0 arrives as 1.23e+02 and
    // yields digits 123 and exponent 2.
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa) if (c != '.') digits += c;
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) { out += '.'; out += digits.substr(1); }
        char eb[16];
        // The exponent has a sign and at least two digits, so 1e-5 ends in e-05 and 1e16 in e+16.
        std::snprintf(eb, sizeof eb, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += eb;
    } else if (exponent < 0) {
        out += "0.";
        // The first digit stands at place -exponent after the point, so one zero fewer precedes
        // it: 0.00012 has exponent -4 and digits 12, giving three zeros and then 12.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // Number of digits before the point. 12.5 has digits 125 and exponent 1, so two go before
        // the point; 500.0 has the single digit 5 and exponent 2, so two zeros are padded and .0
        // is added.
        auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    }
    return out;
}

// Keeps a reference into the object, which must outlive the index. A value that is not an object
// makes get_ref throw. The index stores positions rather than pointers because the member vector
// may move its elements when it grows.
MemberIndex::MemberIndex(Value& object)
    : members_(static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>())) {
    index_.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
}

// The pointer goes straight into the object and may be used to change the value. It may dangle
// after a set that adds a key, because the vector can reallocate.
Value* MemberIndex::find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &members_[it->second].second;
}

void MemberIndex::set(std::string key, Value value) {
    // The size before the append is the position the new member will take. The index copies key
    // here, since the next line moves it into the member list.
    auto [it, added] = index_.try_emplace(key, members_.size());
    if (added) members_.emplace_back(std::move(key), std::move(value));
    else members_[it->second].second = std::move(value);
}

// Judges text by length alone, so "0" and "false" count as content. Integers are tested before
// is_number, which also accepts them, and so are compared without conversion to double.
bool has_content(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::string text_form(const Value& value) {
    switch (value.type()) {
        case Value::value_t::string: return value.get<std::string>();
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Value::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Value::value_t::number_float: return shortest_real(value.get<double>());
        default: return write_compact(value);
    }
}

// A member stored as null gives a pointer to that null value, not a null pointer, so callers can
// tell it from an absent key. The pointer is into the object and is not a copy.
const Value* find(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Accepts the result of find directly, absent members included. Integers beyond 2^53 may be
// rounded in the conversion to double.
std::optional<double> number_of(const Value* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->type()) {
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return value->get<double>();
        case Value::value_t::string: return text::parse_real(value->get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

std::size_t list_size(const Value& object, std::string_view key) {
    const Value* value = find(object, key);
    return value && value->is_array() ? value->size() : 0;
}

namespace {
// Differs from printed_form only for text, which is quoted inside a container but bare at the top.
// The two call each other, so the quoting holds at every depth.
std::string printed_element(const Value& value) {
    return value.is_string() ? text::quoted(value.get_ref<const std::string&>()) : printed_form(value);
}
}  // namespace

std::string printed_form(const Value& value) {
    if (value.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : value) items.push_back(printed_element(item));
        return "[" + text::join(items, ", ") + "]";
    }
    if (value.is_object()) {
        std::vector<std::string> items;
        for (auto it = value.begin(); it != value.end(); ++it) {
            items.push_back(text::quoted(it.key()) + ": " + printed_element(*it));
        }
        return "{" + text::join(items, ", ") + "}";
    }
    // Containers have returned by now, so text_form sees only scalars here and its compact JSON
    // branch is not reached.
    return value.is_string() ? value.get<std::string>() : text_form(value);
}

}  // namespace plyv::json
