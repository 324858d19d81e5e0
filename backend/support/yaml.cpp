// YAML 1.1 safe loading and block-style emission over libyaml's event API (the only user of yaml.h).
#include "backend/support/yaml.hpp"

#include "backend/support/json.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace plyv::yaml {

// The special members are defined here, where Node is a complete type, since its items and entries
// hold further Nodes.
Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

namespace {

// libyaml expands the shorthand before handing tags over, so `!!str` arrives in this long form and
// can be compared directly.
constexpr const char* TAG_STR = "tag:yaml.org,2002:str";
constexpr const char* TAG_INT = "tag:yaml.org,2002:int";
constexpr const char* TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr const char* TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr const char* TAG_NULL = "tag:yaml.org,2002:null";
constexpr const char* TAG_SEQ = "tag:yaml.org,2002:seq";
constexpr const char* TAG_MAP = "tag:yaml.org,2002:map";

// ---------------------------------------------------------------------------------------------
// Error texts

std::string position(const yaml_mark_t& mark) {
    return "(line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
}

[[noreturn]] void fail(const std::string& problem, const yaml_mark_t& mark) {
    throw ParseError(problem + " " + position(mark));
}

[[noreturn]] void fail(const std::string& context, const yaml_mark_t& context_mark, const std::string& problem,
                       const yaml_mark_t& problem_mark) {
    // When both marks point to the same spot, the position is printed once, after the problem.
    const bool same_place = context_mark.line == problem_mark.line && context_mark.column == problem_mark.column;
    throw ParseError(context + (same_place ? "" : " " + position(context_mark)) + ": " + problem + " " +
                     position(problem_mark));
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

const char* kind_word(Node::Kind kind) {
    switch (kind) {
        case Node::Kind::Seq: return "sequence";
        case Node::Kind::Map: return "mapping";
        default: return "scalar";
    }
}

// ---------------------------------------------------------------------------------------------
// Integer magnitudes of any size: YAML ints are unbounded, and a key's text form needs the exact
// decimal digits of an int beyond int64 or of a huge whole float.

class Magnitude {
public:
    // Computes value * mul + add. The value stays in one 64-bit word until a step overflows and
    // moves to limbs for good. An overflowing step leaves small_ untouched, so to_limbs starts
    // from the old value and the same step is then repeated on the limbs.
    void mul_add(std::uint32_t mul, std::uint32_t add) {
        if (!big_) {
            std::uint64_t product = 0;
            std::uint64_t sum = 0;
            if (!__builtin_mul_overflow(small_, mul, &product) && !__builtin_add_overflow(product, add, &sum)) {
                small_ = sum;
                return;
            }
            to_limbs();
        }
        std::uint64_t carry = add;
        for (auto& limb : limbs_) {
            // Cannot overflow: a limb is below 10^9 and mul below 2^32, so the product stays under
            // 2^62, and the carry is far smaller than the room left.
            const std::uint64_t value = std::uint64_t{limb} * mul + carry;
            limb = static_cast<std::uint32_t>(value % BASE);
            carry = value / BASE;
        }
        while (carry != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
            carry /= BASE;
        }
    }
    bool fits_u64() const { return !big_; }
    // Meaningful only while fits_u64() holds; once the limbs are in use, small_ keeps a stale
    // value.
    std::uint64_t small() const { return small_; }
    std::string decimal() const {
        if (!big_) return std::to_string(small_);
        std::string out = std::to_string(limbs_.back());
        for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
            const std::string part = std::to_string(*it);
            // Every limb but the top one stands for nine digits and needs its leading zeros. 2^64
            // is held as 709551616, 446744073, 18 and printed from the back as
            // 18446744073709551616; a limb of 73 would print as 000000073.
            out.append(9 - part.size(), '0').append(part);
        }
        return out;
    }

private:
    static constexpr std::uint64_t BASE = 1'000'000'000;
    void to_limbs() {
        big_ = true;
        std::uint64_t rest = small_;
        // The loop body runs at least once, so limbs_ is not empty and decimal() may call back().
        do {
            limbs_.push_back(static_cast<std::uint32_t>(rest % BASE));
            rest /= BASE;
        } while (rest != 0);
    }
    std::uint64_t small_ = 0;
    bool big_ = false;
    std::vector<std::uint32_t> limbs_;
};

// strtod reads the locale's decimal point; the text is always written with '.'.
double parse_double(std::string text) {
    // Without the swap, strtod under a locale with a decimal comma would stop at the point and
    // read "1.5" as 1.
    const char point = *std::localeconv()->decimal_point;
    if (point != '.') std::replace(text.begin(), text.end(), '.', point);
    return std::strtod(text.c_str(), nullptr);
}

// Exact decimal digits of a whole double (1e20 -> "100000000000000000000").
std::string whole_double_decimal(double value) {
    // The value must be finite and whole. Below 9.0e18 it fits int64, whose limit is about
    // 9.22e18, so the cast is exact.
    if (std::fabs(value) < 9.0e18) return std::to_string(static_cast<std::int64_t>(value));
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);
    Magnitude magnitude;
    // frexp gives a fraction from 0.5 up to 1; scaled by 2^53 it becomes the whole mantissa
    // without rounding.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    // The mantissa goes in as its top 21 bits and then two pieces of 16, because a single shift by
    // 32 would need a factor of 2^32, which a uint32 cannot hold.
    magnitude.mul_add(1, static_cast<std::uint32_t>(mantissa >> 32));
    magnitude.mul_add(1u << 16, static_cast<std::uint32_t>((mantissa >> 16) & 0xFFFF));
    magnitude.mul_add(1u << 16, static_cast<std::uint32_t>(mantissa & 0xFFFF));
    // The remaining power of two is applied by doubling. 1e20 has exponent 67, so its 53-bit
    // mantissa is doubled 14 times.
    for (int i = 53; i < exponent; ++i) magnitude.mul_add(2, 0);
    return (value < 0 ? "-" : "") + magnitude.decimal();
}

// ---------------------------------------------------------------------------------------------
// Plain scalar resolution: the implicit resolvers of YAML 1.1 safe loaders, written out by hand.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of a run of [0-9_] starting at i.
std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    return i;
}

// One or more ":[0-5]?[0-9]" groups from i; returns the end, or npos when there is none.
std::size_t skip_sexagesimal(std::string_view s, std::size_t i) {
    std::size_t groups = 0;
    while (i < s.size() && s[i] == ':') {
        std::size_t j = i + 1;
        while (j < s.size() && is_digit(s[j]) && j - i <= 2) ++j;
        const std::size_t length = j - i - 1;
        // A group has one digit, or two of which the first is at most 5. "1:5" and "1:59" pass;
        // "1:75" fails on the 7, and "1:234" fails because a third digit follows.
        if (length == 0 || (j < s.size() && is_digit(s[j])) || (length == 2 && s[i + 1] > '5')) {
            return std::string_view::npos;
        }
        i = j;
        ++groups;
    }
    return groups == 0 ? std::string_view::npos : i;
}

// Optional "[eE][-+][0-9]+" at i, which must then end the text.
bool exponent_ends(std::string_view s, std::size_t i) {
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    // The sign is required: "1.5e+3" is a float, while "1.5e3" fails the pattern and stays text.
    if (++i == s.size() || (s[i] != '-' && s[i] != '+')) return false;
    if (++i == s.size()) return false;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return false;
    }
    return true;
}

// Empty text counts as null, so a key with nothing after its colon gets a null value.
bool matches_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> match_bool(std::string_view s) {
    // Just these three casings of each word count. "yES" stays text, and so do the single letters
    // "y" and "n".
    static constexpr std::string_view yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (auto word : yes) {
        if (s == word) return true;
    }
    for (auto word : no) {
        if (s == word) return false;
    }
    return std::nullopt;
}

bool matches_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '.') {  // .5, .5e+3: unsigned only
        // After a leading point there must be a digit, or the whole text must be one of the
        // infinity words; "._5" is not a float.
        if (s.size() < 2 || !is_digit(s[1])) return s == ".inf" || s == ".Inf" || s == ".INF";
        return exponent_ends(s, skip_digits(s, 2));
    }
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
    const std::string_view rest = s.substr(i);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    if (i >= s.size() || !is_digit(s[i])) return false;
    i = skip_digits(s, i + 1);
    // In base 60 only the last group takes a fraction, and the fraction is required: "1:30.5" is a
    // float here, while "1:30" is left to matches_int.
    if (i < s.size() && s[i] == ':') {
        i = skip_sexagesimal(s, i);
        if (i == std::string_view::npos || i >= s.size() || s[i] != '.') return false;
        return skip_digits(s, i + 1) == s.size();
    }
    // A float needs its point. "12" falls through to matches_int, and "1e+3" matches neither
    // pattern and stays text.
    if (i >= s.size() || s[i] != '.') return false;
    return exponent_ends(s, skip_digits(s, i + 1));
}

bool matches_int(std::string_view s) {
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
    const std::string_view rest = s.substr(i);
    if (rest.empty()) return false;
    // Underscores may stand anywhere among the digits; construct_int drops them before it reads
    // the value.
    const auto all_of = [](std::string_view text, auto&& pred) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return c == '_' || pred(c); });
    };
    if (rest.starts_with("0b")) return all_of(rest.substr(2), [](char c) { return c == '0' || c == '1'; });
    if (rest.starts_with("0x")) {
        return all_of(rest.substr(2), [](char c) {
            return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }
    if (rest == "0") return true;
    // A leading zero means octal: "010" is 8, while "08" holds a digit outside the range and is
    // therefore text.
    if (rest[0] == '0') return all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '7'; });
    if (!is_digit(rest[0])) return false;
    const std::size_t end = skip_digits(rest, 1);
    // When no groups can be read, skip_sexagesimal returns npos, which cannot equal the size, so
    // "12a" and "1:75" both end as false here.
    return end == rest.size() || skip_sexagesimal(rest, end) == rest.size();
}

// yyyy-mm-dd, or a date and time with optional fraction and zone; dumpers quote such text.
bool matches_timestamp(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (i < s.size() && is_digit(s[i]) && n < max) ++i, ++n;
        // Fails when one more digit follows, so a field that is too long is refused instead of
        // being cut after max digits.
        return n >= min && !(i < s.size() && is_digit(s[i]));
    };
    const auto literal = [&](char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    };
    if (s.size() == 10) {
        if (digits(4, 4) && literal('-') && digits(2, 2) && literal('-') && digits(2, 2) && i == s.size()) return true;
        // The failed attempt has moved i, so it must go back to the start before the longer form
        // is tried.
        i = 0;
    }
    // Single-digit months and days are allowed only in this form, which goes on to demand a time:
    // "2024-1-5 10:00:00" matches, "2024-1-5" alone does not.
    if (!(digits(4, 4) && literal('-') && digits(1, 2) && literal('-') && digits(1, 2))) return false;
    if (i < s.size() && (s[i] == 'T' || s[i] == 't')) {
        ++i;
    } else {
        const std::size_t start = i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == start) return false;
    }
    if (!(digits(1, 2) && literal(':') && digits(2, 2) && literal(':') && digits(2, 2))) return false;
    // The result is ignored on purpose: a point with no digits after it is accepted too.
    if (literal('.')) digits(0, std::string_view::npos);
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    if (literal('Z')) return i == s.size();
    if (!literal('-') && !literal('+')) return false;
    // A zone is an hour of one or two digits, with optional minutes of exactly two: "+1", "+01"
    // and "+01:30" pass, "+01:3" does not.
    if (!digits(1, 2)) return false;
    if (literal(':') && !digits(2, 2)) return false;
    return i == s.size();
}

enum class Plain { Null, Bool, Int, Float, Text, Other };

// What a plain scalar reads as. Other: merge key "<<", the value key "=" and dates, which are kept
// as text on loading but must be quoted when text is written.
Plain classify_plain(std::string_view s) {
    // Used in both directions. The loader picks a node kind from the answer, and the emitter
    // permits unquoted text only for Text, so a change to a pattern alters reading and writing
    // together.
    if (matches_null(s)) return Plain::Null;
    if (match_bool(s)) return Plain::Bool;
    if (matches_float(s)) return Plain::Float;
    if (matches_int(s)) return Plain::Int;
    if (s == "<<" || s == "=" || matches_timestamp(s)) return Plain::Other;
    return Plain::Text;
}

// When big is false the result is in value; otherwise value stays 0 and only decimal holds the
// number.
struct IntValue {
    bool big = false;
    std::int64_t value = 0;
    std::string decimal;  // signed decimal digits when big
};

// The value of text that matches the int pattern: underscores dropped, 0b/0x/leading-0 bases,
// base 60 groups.
std::optional<IntValue> construct_int(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (c != '_') s += c;
    }
    bool negative = false;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        i = 1;
    }
    const std::string_view body = std::string_view(s).substr(i);
    Magnitude magnitude;
    const auto digits = [&](std::string_view part, std::uint32_t base) {
        if (part.empty()) return false;
        for (char c : part) {
            std::uint32_t digit = 0;
            if (is_digit(c)) digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
            if (digit >= base) return false;
            // Builds the number from the left: "0x1F" gives 1, then 1 * 16 + 15 = 31.
            magnitude.mul_add(base, digit);
        }
        return true;
    };
    bool ok = false;
    if (body.starts_with("0b")) ok = digits(body.substr(2), 2);
    else if (body.starts_with("0x")) ok = digits(body.substr(2), 16);
    else if (body.size() > 1 && body[0] == '0') ok = digits(body, 8);
    else if (body.find(':') != std::string_view::npos) {
        std::size_t start = 0;
        ok = true;
        // The first group may have any length; each later one multiplies the total by 60 and adds
        // itself. "1:30:15" gives 1, then 90, then 5415.
        while (ok) {
            const std::size_t colon = body.find(':', start);
            const std::string_view part = body.substr(start, colon == std::string_view::npos ? colon : colon - start);
            if (start == 0) {
                ok = digits(part, 10);
            } else {
                std::uint32_t group = 0;
                for (char c : part) group = group * 10 + static_cast<std::uint32_t>(c - '0');
                ok = !part.empty() && part.size() <= 2 && std::all_of(part.begin(), part.end(), is_digit);
                magnitude.mul_add(60, group);
            }
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    } else {
        ok = digits(body, 10);
    }
    if (!ok) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    IntValue out;
    // A negative number may reach one further than a positive one, because int64 goes down to
    // -2^63.
    if (magnitude.fits_u64() && magnitude.small() <= max + (negative ? 1 : 0)) {
        const std::uint64_t small = magnitude.small();
        // Negates in unsigned arithmetic, where it is defined for the full range: for 2^63 the
        // complement plus one is the bit pattern of the smallest int64.
        out.value = negative ? static_cast<std::int64_t>(~small + 1) : static_cast<std::int64_t>(small);
        return out;
    }
    out.big = true;
    out.decimal = (negative ? "-" : "") + magnitude.decimal();
    return out;
}

// A float as Python's float() reads it: digits with an optional point and exponent, or inf/nan.
std::optional<double> read_python_float(std::string_view s) {
    // The caller has already lowered the case, dropped the underscores and taken off the sign, so
    // just these spellings remain and a sign in front is refused.
    if (s == "inf" || s == "infinity") return std::numeric_limits<double>::infinity();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    // Digits on one side of the point are enough, so "5." and ".5" are read, but a lone point is
    // not.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && s[i] == 'e') {
        ++i;
        // The exponent's sign is optional here, unlike in matches_float. This lets `!!float 1e5`
        // load as a number although plain 1e5 is text.
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return parse_double(std::string(s));
}

// The value of float text: underscores dropped, case ignored, .inf/.nan, base 60 groups.
std::optional<double> construct_float(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (c != '_') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    double sign = 1.0;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        if (body[0] == '-') sign = -1.0;
        body.remove_prefix(1);
    }
    // The word with its leading point is the YAML spelling; the same word without the point is
    // handled in read_python_float and is reached only through an explicit float tag.
    if (body == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (body == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (body.find(':') == std::string_view::npos) {
        const auto value = read_python_float(body);
        if (!value) return std::nullopt;
        return sign * *value;
    }
    std::vector<double> groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = body.find(':', start);
        const auto group = read_python_float(body.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (!group) return std::nullopt;
        groups.push_back(*group);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Least significant group first, as the reference loader sums them.
    double value = 0.0;
    double base = 1.0;
    // For "1:30.5" this adds 30.5 * 1 and then 1 * 60, which gives 90.5.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        value += *it * base;
        base *= 60.0;
    }
    return sign * value;
}

// ---------------------------------------------------------------------------------------------
// Node builders

Node make_null(std::string text) {
    // text keeps the spelling as written, such as "~", "null" or nothing at all.
    Node node;
    node.text = std::move(text);
    return node;
}

Node make_text(std::string text) {
    Node node;
    node.kind = Node::Kind::String;
    node.text = std::move(text);
    return node;
}

Node make_int(std::string text, const yaml_mark_t& mark) {
    // The length is checked before the value is built: once a number has outgrown 64 bits, every
    // further digit walks all limbs, so the work grows with the square of the digit count.
    std::size_t digits = 0;
    for (char c : text) digits += c >= '0' && c <= '9';
    if (digits > MAX_INTEGER_DIGITS)
        fail("integer of more than " + std::to_string(MAX_INTEGER_DIGITS) + " digits", mark);
    const auto value = construct_int(text);
    if (!value) fail("invalid integer " + in_quotes(text), mark);
    Node node;
    node.kind = Node::Kind::Int;
    // A big integer leaves integer unset and has only an approximate real. Code that needs exact
    // digits must go through big_integer_decimal, which reads text again.
    if (value->big) {
        node.big_integer = true;
        node.real = parse_double(value->decimal);
    } else {
        node.integer = value->value;
        node.real = static_cast<double>(value->value);
    }
    node.text = std::move(text);
    return node;
}

Node make_float(std::string text, const yaml_mark_t& mark) {
    const auto value = construct_float(text);
    // Text that reached this point by its pattern is expected to parse; the failure is for an
    // explicit float tag on something like "abc".
    if (!value) fail("invalid float " + in_quotes(text), mark);
    Node node;
    node.kind = Node::Kind::Float;
    node.real = *value;
    node.text = std::move(text);
    return node;
}

Node make_bool(bool value, std::string text) {
    Node node;
    node.kind = Node::Kind::Bool;
    node.boolean = value;
    node.text = std::move(text);
    return node;
}

Node resolve_plain(std::string text, const yaml_mark_t& mark) {
    switch (classify_plain(text)) {
        case Plain::Null: return make_null(std::move(text));
        case Plain::Bool: {
            // The value is taken before text is moved into the call; reading it as part of the
            // same argument list could see an emptied string.
            const bool value = *match_bool(text);
            return make_bool(value, std::move(text));
        }
        case Plain::Int: return make_int(std::move(text), mark);
        case Plain::Float: return make_float(std::move(text), mark);
        // Dates, "=" and "<<" end up here as text. Whether "<<" acts as a merge key is decided in
        // scalar(), not by the node's kind.
        default: return make_text(std::move(text));
    }
}

std::string big_integer_decimal(const Node& node) {
    // Reads the digits again from the original text, since real has lost the low ones. When the
    // text does not give a big value, the digits of real are used instead.
    const auto value = construct_int(node.text);
    return value && value->big ? value->decimal : whole_double_decimal(node.real);
}

// Identity of a mapping key under the loader's equality: 1, 1.0 and true are the same key, as
// in the reference loader's dictionaries. nullopt: never equal to anything (nan).
std::optional<std::string> key_identity(const Node& key) {
    // The prefix keeps kinds apart: 1, 1.0 and true all become "i1", while the text "1" becomes
    // "s1". finish_map uses the result to find repeated keys.
    switch (key.kind) {
        case Node::Kind::Null: return "n";
        case Node::Kind::Bool: return key.boolean ? "i1" : "i0";
        case Node::Kind::Int:
            return "i" + (key.big_integer ? big_integer_decimal(key) : std::to_string(key.integer));
        case Node::Kind::Float:
            if (std::isnan(key.real)) return std::nullopt;
            if (std::isinf(key.real)) return key.real < 0 ? "f-inf" : "f+inf";
            // Whole floats share the "i" prefix with integers, so 1e20 typed as a float and the
            // integer with the same digits count as one key. Negative zero becomes "i0", like 0.
            if (key.real == std::trunc(key.real)) return "i" + whole_double_decimal(key.real);
            return "f" + json::shortest_real(key.real);
        case Node::Kind::String: return "s" + key.text;
        default: return std::nullopt;
    }
}

std::string key_text(const Node& key) {
    switch (key.kind) {
        // These are Python's spellings of the values. Unlike key_identity, this form can make two
        // keys equal: the number 1 and the text "1" are separate entries in a Node but share the
        // name "1" in to_json.
        case Node::Kind::Null: return "None";
        case Node::Kind::Bool: return key.boolean ? "True" : "False";
        case Node::Kind::Int: return key.big_integer ? big_integer_decimal(key) : std::to_string(key.integer);
        case Node::Kind::Float: return json::shortest_real(key.real);
        case Node::Kind::String: return key.text;
        default: return to_json(key).dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Loader: builds nodes from parser events with an explicit stack, so deep input cannot exhaust
// the call stack.

struct Stats {
    // Running totals for a node and all it contains; nodes starts at 1 for the node itself.
    // complete() adds a child's totals to its parent, so an alias can be priced without walking
    // the tree.
    std::size_t nodes = 1;
    std::size_t bytes = 0;
    std::size_t depth = 0;  // collection levels, 0 for a scalar
};

// The finished tree, what a copy of it costs, and where it was defined, which the duplicate anchor
// message names.
struct Anchored {
    Node node;
    Stats stats;
    yaml_mark_t mark;
};

struct RawEntry {
    Node key;
    Node value;
    bool merge = false;
    yaml_mark_t value_mark;
};

// One collection that is still open. A mapping collects its pairs in raw, and finish_map turns
// them into entries at the end, because a merge key may come after keys it must not override.
struct Frame {
    Node node;
    std::string anchor;
    yaml_mark_t mark;
    Stats stats;
    bool have_key = false;  // Map: a key waits for its value
    Node key;
    bool key_is_merge = false;
    std::vector<RawEntry> raw;
};

class ParserHandle {
public:
    ParserHandle() {
        // If this throws, the destructor does not run, so yaml_parser_delete sees only a parser
        // that was set up.
        if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    }
    ~ParserHandle() { yaml_parser_delete(&parser); }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
    yaml_parser_t parser;
};

class EventHandle {
public:
    EventHandle() = default;
    ~EventHandle() { yaml_event_delete(&event); }
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    // Zeroed, which is libyaml's "no event" state, so the destructor can run even when parsing
    // failed before the event was filled.
    yaml_event_t event{};
};

class Loader {
public:
    explicit Loader(std::string_view text) {
        // libyaml keeps a pointer to the text and does not copy it, so the text must outlive
        // run().
        yaml_parser_set_input_string(&handle_.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // Fixing the encoding switches off libyaml's own detection, which could otherwise read the
        // input as UTF-16.
        yaml_parser_set_encoding(&handle_.parser, YAML_UTF8_ENCODING);
    }

    Node run() {
        { EventHandle start; next(start); }
        EventHandle first;
        next(first);
        // After the stream's start comes either its end, for input that is empty or holds only
        // comments, or the start of a document. The first case yields a default Node.
        if (first.event.type == YAML_STREAM_END_EVENT) return Node{};
        compose();
        { EventHandle end; next(end); }  // the document's end
        EventHandle after;
        next(after);
        // A second document is an error; its first event is enough to tell, so its content is not
        // read.
        if (after.event.type == YAML_DOCUMENT_START_EVENT) {
            fail("expected a single document in the stream", root_mark_, "but found another document",
                 after.event.start_mark);
        }
        // The root is moved out, so a Loader can run only once.
        return std::move(*root_);
    }

private:
    void next(EventHandle& handle) {
        if (!yaml_parser_parse(&handle_.parser, &handle.event)) raise_parser_error();
    }

    [[noreturn]] void raise_parser_error() {
        const yaml_parser_t& p = handle_.parser;
        const std::string problem = p.problem ? p.problem : "unknown YAML error";
        switch (p.error) {
            case YAML_MEMORY_ERROR: throw std::bad_alloc();
            case YAML_READER_ERROR: {
                std::string message = problem;
                // A value of -1 means that libyaml has no offending byte or character to show.
                if (p.problem_value != -1) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, " #x%02x", static_cast<unsigned>(p.problem_value));
                    message += hex;
                }
                // Reader errors arise below the level of lines and columns, so they give an offset
                // into the input instead.
                throw ParseError(message + " (position " + std::to_string(p.problem_offset) + ")");
            }
            default:
                if (p.context) fail(p.context, p.context_mark, problem, p.problem_mark);
                fail(problem, p.problem_mark);
        }
    }

    void compose() {
        // complete() sets root_ as soon as a node finishes with no collection open, and that ends
        // the loop. Each round has its own EventHandle, so an event's strings live until its
        // handler returns.
        while (!root_) {
            EventHandle handle;
            next(handle);
            const yaml_event_t& e = handle.event;
            switch (e.type) {
                case YAML_SCALAR_EVENT: scalar(e); break;
                case YAML_SEQUENCE_START_EVENT:
                    open(Node::Kind::Seq, e.data.sequence_start.tag, e.data.sequence_start.anchor, e.start_mark);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(Node::Kind::Map, e.data.mapping_start.tag, e.data.mapping_start.anchor, e.start_mark);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close(); break;
                case YAML_ALIAS_EVENT: alias(reinterpret_cast<const char*>(e.data.alias.anchor), e.start_mark); break;
                default: fail("unexpected event in a document", e.start_mark);
            }
        }
    }

    void check_anchor(const yaml_char_t* anchor, const yaml_mark_t& mark) {
        if (!anchor) return;
        const std::string name = reinterpret_cast<const char*>(anchor);
        if (const auto it = anchors_.find(name); it != anchors_.end()) {
            fail("found duplicate anchor " + in_quotes(name) + "; first occurrence", it->second.mark, "second occurrence",
                 mark);
        }
        // The anchor of an open collection is not in anchors_ until the collection closes, so the
        // stack must be searched too; otherwise `&a [&a 1]` would slip through.
        for (const auto& frame : stack_) {
            if (frame.anchor == name) {
                fail("found duplicate anchor " + in_quotes(name) + "; first occurrence", frame.mark, "second occurrence",
                     mark);
            }
        }
    }

    void scalar(const yaml_event_t& e) {
        const auto& data = e.data.scalar;
        check_anchor(data.anchor, e.start_mark);
        // Checked before the text is copied into a string.
        if (data.length > MAX_SCALAR_BYTES)
            fail("scalar of more than " + std::to_string(MAX_SCALAR_BYTES) + " bytes", e.start_mark);
        std::string text(reinterpret_cast<const char*>(data.value), data.length);
        const char* tag = reinterpret_cast<const char*>(data.tag);
        const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
        // Only an unquoted, untagged "<<" merges; the quoted form is an ordinary key. The test
        // must come before text is moved away below.
        const bool merge = !tag && plain && text == "<<";
        Node node;
        if (!tag) {
            node = plain ? resolve_plain(std::move(text), e.start_mark) : make_text(std::move(text));
        } else {
            const std::string_view t = tag;
            if (t == "!") node = resolve_plain(std::move(text), e.start_mark);  // non-specific: resolved like plain
            else if (t == TAG_STR) node = make_text(std::move(text));
            else if (t == TAG_NULL) node = make_null(std::move(text));
            else if (t == TAG_INT) {
                // construct_int relies on this check. On its own it would take "1:75" as 60 + 75 =
                // 135, although 75 is not a valid base 60 group.
                if (!matches_int(text)) fail("invalid integer " + in_quotes(text), e.start_mark);
                node = make_int(std::move(text), e.start_mark);
            } else if (t == TAG_FLOAT) node = make_float(std::move(text), e.start_mark);
            else if (t == TAG_BOOL) {
                // With an explicit tag, letter case does not matter: `!!bool yES` is true, while
                // plain yES is text.
                std::string lower;
                for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto value = match_bool(lower);
                if (!value) fail("invalid boolean " + in_quotes(text), e.start_mark);
                node = make_bool(*value, std::move(text));
            } else if (t == TAG_SEQ || t == TAG_MAP) {
                fail(std::string("expected a ") + (t == TAG_SEQ ? "sequence" : "mapping") + " node, but found scalar",
                     e.start_mark);
            } else {
                fail("could not determine a constructor for the tag " + in_quotes(t), e.start_mark);
            }
        }
        Stats stats;
        stats.bytes = node.text.size();
        complete(std::move(node), stats, data.anchor, e.start_mark, merge);
    }

    void open(Node::Kind kind, const yaml_char_t* raw_tag, const yaml_char_t* anchor, const yaml_mark_t& mark) {
        if (raw_tag) {
            const std::string_view tag = reinterpret_cast<const char*>(raw_tag);
            // These checks run before a frame is pushed, so a tag that contradicts the node's kind
            // is reported at the collection's start and not after its content has been read.
            const bool known_scalar =
                tag == TAG_STR || tag == TAG_INT || tag == TAG_FLOAT || tag == TAG_BOOL || tag == TAG_NULL;
            if (known_scalar) fail(std::string("expected a scalar node, but found ") + kind_word(kind), mark);
            if ((tag == TAG_SEQ && kind == Node::Kind::Map) || (tag == TAG_MAP && kind == Node::Kind::Seq)) {
                fail(std::string("expected a ") + (tag == TAG_SEQ ? "sequence" : "mapping") + " node, but found " +
                         kind_word(kind),
                     mark);
            }
            if (tag != "!" && tag != TAG_SEQ && tag != TAG_MAP) {
                fail("could not determine a constructor for the tag " + in_quotes(tag), mark);
            }
        }
        check_anchor(anchor, mark);
        // The stack holds one frame per open collection, so testing before the push lets exactly
        // MAX_NESTING levels through.
        if (stack_.size() >= MAX_NESTING) {
            fail("collections nested deeper than " + std::to_string(MAX_NESTING) + " levels", mark);
        }
        Frame frame;
        frame.node.kind = kind;
        if (anchor) frame.anchor = reinterpret_cast<const char*>(anchor);
        frame.mark = mark;
        // The collection counts as one level itself; complete() raises this as deeper children
        // arrive.
        frame.stats.depth = 1;
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        // The frame has to leave the stack before complete() runs, because complete() attaches the
        // node to whatever is then on top, which must be the parent.
        stack_.pop_back();
        // Merging happens before the node is stored under its anchor, so aliases to this mapping
        // see the merged entries.
        if (frame.node.kind == Node::Kind::Map) finish_map(frame);
        const yaml_char_t* anchor =
            frame.anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(frame.anchor.c_str());
        complete(std::move(frame.node), frame.stats, anchor, frame.mark, false);
    }

    // Merged entries come first, then the mapping's own; among merges in a list the earlier
    // mapping wins, and every later duplicate replaces the value in the first key's place.
    static void finish_map(Frame& frame) {
        const std::string context = "while constructing a mapping";
        std::vector<std::pair<Node, Node>> merged;
        std::vector<std::pair<Node, Node>> own;
        for (auto& entry : frame.raw) {
            if (!entry.merge) {
                own.emplace_back(std::move(entry.key), std::move(entry.value));
                continue;
            }
            Node& value = entry.value;
            if (value.kind == Node::Kind::Map) {
                for (auto& pair : value.entries) merged.push_back(std::move(pair));
            } else if (value.kind == Node::Kind::Seq) {
                // All items are checked before the first one is taken apart, so the error can name
                // the wrong kind.
                for (const auto& item : value.items) {
                    if (item.kind != Node::Kind::Map) {
                        fail(context, frame.mark, std::string("expected a mapping for merging, but found ") +
                                                      kind_word(item.kind),
                             entry.value_mark);
                    }
                }
                // Walked backwards so that earlier mappings are inserted later and win. `<<: [{a:
                // 1}, {a: 2, b: 3}]` followed by `b: 4` inserts a=2, b=3, a=1 and then b=4,
                // leaving a=1, b=4.
                for (auto it = value.items.rbegin(); it != value.items.rend(); ++it) {
                    for (auto& pair : it->entries) merged.push_back(std::move(pair));
                }
            } else {
                fail(context, frame.mark, "expected a mapping or list of mappings for merging, but found scalar",
                     entry.value_mark);
            }
        }
        frame.raw.clear();
        auto& entries = frame.node.entries;
        std::unordered_map<std::string, std::size_t> index;
        const auto insert = [&](std::pair<Node, Node>&& pair) {
            if (const auto identity = key_identity(pair.first)) {
                // The index stored for a new key is the slot that the push_back below fills. A
                // repeated key changes only the value, so the first key's spelling stays: `1: x`
                // followed by `true: y` leaves key 1 with value y.
                const auto [it, fresh] = index.try_emplace(*identity, entries.size());
                if (!fresh) {
                    entries[it->second].second = std::move(pair.second);
                    return;
                }
            }
            entries.push_back(std::move(pair));
        };
        for (auto& pair : merged) insert(std::move(pair));
        for (auto& pair : own) insert(std::move(pair));
    }

    void alias(const char* name, const yaml_mark_t& mark) {
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            // An anchor found only on the stack belongs to a collection that is still open, so the
            // alias would contain itself, as in `&a [*a]`.
            for (const auto& frame : stack_) {
                if (frame.anchor == name) fail("found recursive alias " + in_quotes(name), mark);
            }
            fail("found undefined alias " + in_quotes(name), mark);
        }
        const Stats& stats = it->second.stats;
        // The cost is charged before the copy is made. Totals add up through nested aliases: with
        // a = 3 nodes, b: [*a, *a] counts 1 + 3 + 3 = 7, and each alias to b then adds 7 more.
        alias_nodes_ += stats.nodes;
        alias_bytes_ += stats.bytes;
        if (alias_nodes_ > MAX_ALIAS_NODES) {
            fail("aliases expand to more than " + std::to_string(MAX_ALIAS_NODES) + " nodes", mark);
        }
        if (alias_bytes_ > MAX_ALIAS_BYTES) {
            fail("aliases expand to more than " + std::to_string(MAX_ALIAS_BYTES) + " bytes of text", mark);
        }
        // The copied tree hangs below the collections now open, so both depths count together;
        // open() alone would not notice levels that arrive through a copy.
        if (stack_.size() + stats.depth > MAX_NESTING) {
            fail("collections nested deeper than " + std::to_string(MAX_NESTING) + " levels", mark);
        }
        // The copy leaves the stored node intact for further aliases. It passes no anchor, since
        // YAML does not let an alias carry one.
        complete(Node(it->second.node), stats, nullptr, mark, false);
    }

    void complete(Node&& node, const Stats& stats, const yaml_char_t* anchor, const yaml_mark_t& mark, bool merge) {
        if (anchor) {
            // The anchor keeps its own copy: nested anchors would otherwise copy a tree at every level unchecked.
            alias_nodes_ += stats.nodes;
            alias_bytes_ += stats.bytes;
            if (alias_nodes_ > MAX_ALIAS_NODES)
                fail("anchors and aliases copy more than " + std::to_string(MAX_ALIAS_NODES) + " nodes", mark);
            if (alias_bytes_ > MAX_ALIAS_BYTES)
                fail("anchors and aliases copy more than " + std::to_string(MAX_ALIAS_BYTES) + " bytes of text", mark);
            // Copies the node, so this must stay ahead of the moves below.
            anchors_.emplace(reinterpret_cast<const char*>(anchor), Anchored{node, stats, mark});
        }
        if (stack_.empty()) {
            root_ = std::move(node);
            // Kept for the message about a second document, which names where the first one began.
            root_mark_ = mark;
            return;
        }
        Frame& parent = stack_.back();
        parent.stats.nodes += stats.nodes;
        parent.stats.bytes += stats.bytes;
        // In `[1, [2]]` the inner list has 2 nodes and depth 1; the outer one ends with 1 + 1 + 2
        // = 4 nodes and depth 2.
        parent.stats.depth = std::max(parent.stats.depth, stats.depth + 1);
        if (parent.node.kind == Node::Kind::Seq) {
            parent.node.items.push_back(std::move(node));
        } else if (!parent.have_key) {
            // Collections are refused as keys, just as Python cannot use a list or dict as a
            // dictionary key.
            if (node.kind == Node::Kind::Seq || node.kind == Node::Kind::Map) {
                fail("while constructing a mapping", parent.mark, "found unhashable key", mark);
            }
            parent.key = std::move(node);
            parent.key_is_merge = merge;
            parent.have_key = true;
        } else {
            // Within a mapping, nodes arrive as key, value, key, value; have_key tells which of
            // the two this one is. The merge flag was remembered with the key and applies to the
            // pair.
            parent.raw.push_back(RawEntry{std::move(parent.key), std::move(node), parent.key_is_merge, mark});
            parent.have_key = false;
        }
    }

    ParserHandle handle_;
    std::vector<Frame> stack_;
    std::optional<Node> root_;
    yaml_mark_t root_mark_{};
    std::unordered_map<std::string, Anchored> anchors_;
    // Both totals run over the whole document and are shared by stored anchors and expanded
    // aliases.
    std::size_t alias_nodes_ = 0;
    std::size_t alias_bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Characters beyond U+FFFF

// Decodes the code point at i and moves past it; nullopt on bytes that are not UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return std::nullopt;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 this gives 3, and 3 << 6 | 0x29 is 0xE9, "é".
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(s[i + k]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte & 0x3F);
    }
    // i moves only on success; after a failure it still points at the bad sequence.
    i += length;
    return cp;
}

std::string utf8(char32_t cp) {
    std::string out;
    // The branches choose one to four bytes by size; U+1F389 takes the last one and becomes F0 9F
    // 8E 89.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// libyaml's emitter counts characters beyond U+FFFF (emoji, rare CJK) as unprintable and escapes
// them ("\U0001F389"), where text must be written as is. Before emitting, each of them is swapped
// for a private-use character that occurs nowhere in the value (printable, one column wide, never
// quoted for itself, so libyaml lays the text out the same); afterwards they are swapped back.
class AstralSwap {
public:
    explicit AstralSwap(const nlohmann::ordered_json& value) {
        std::vector<char32_t> astral;
        // The whole value is scanned before any placeholder is chosen, because a private-use
        // character near the end would otherwise clash with one already given out.
        scan(value, astral);
        char32_t candidate = 0xE000;
        for (char32_t cp : astral) {
            while (candidate <= 0xF8FF && used_private_.count(candidate)) ++candidate;
            if (candidate > 0xF8FF) break;  // left escaped: still reads back the same
            forward_.emplace(cp, candidate);
            // Keyed by encoded bytes, because restore() works on the emitted text without decoding
            // it.
            back_.emplace(utf8(candidate), utf8(cp));
            ++candidate;
        }
    }

    bool active() const { return !forward_.empty(); }

    nlohmann::ordered_json apply(const nlohmann::ordered_json& value) const {
        if (value.is_string()) return swap(value.get_ref<const std::string&>());
        if (value.is_array()) {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : value) out.push_back(apply(item));
            return out;
        }
        if (value.is_object()) {
            auto out = nlohmann::ordered_json::object();
            // Keys are swapped as well. Distinct keys stay distinct, since each character has its
            // own placeholder and none of these occurs in the value.
            for (const auto& [key, item] : value.items()) out[swap(key)] = apply(item);
            return out;
        }
        return value;
    }

    // Only our placeholders can be private-use characters in the output: the value had none of them.
    std::string restore(const std::string& yaml) const {
        std::string out;
        out.reserve(yaml.size());
        for (std::size_t i = 0; i < yaml.size(); ++i) {
            // Characters from U+E000 to U+F8FF take three bytes and start with EE or EF, so other
            // bytes need no lookup. A private-use character that the value itself held is not in
            // back_ and passes through unchanged.
            if (i + 3 <= yaml.size() && (yaml[i] == '\xEE' || yaml[i] == '\xEF')) {
                if (const auto it = back_.find(yaml.substr(i, 3)); it != back_.end()) {
                    out += it->second;
                    // Together with the loop's own step this skips the three bytes of the
                    // placeholder.
                    i += 2;
                    continue;
                }
            }
            out += yaml[i];
        }
        return out;
    }

private:
    void scan(const nlohmann::ordered_json& value, std::vector<char32_t>& astral) {
        if (value.is_string()) scan_text(value.get_ref<const std::string&>(), astral);
        if (value.is_array()) {
            for (const auto& item : value) scan(item, astral);
        }
        if (value.is_object()) {
            for (const auto& [key, item] : value.items()) {
                scan_text(key, astral);
                scan(item, astral);
            }
        }
    }

    void scan_text(std::string_view text, std::vector<char32_t>& astral) {
        std::size_t i = 0;
        while (i < text.size()) {
            const auto cp = next_code_point(text, i);
            if (!cp) return;  // not UTF-8: libyaml refuses it
            if (*cp >= 0xE000 && *cp <= 0xF8FF) used_private_.insert(*cp);
            // seen_ lets each character in once, so a repeated emoji uses up only one placeholder.
            if (*cp > 0xFFFF && seen_.insert(*cp).second) astral.push_back(*cp);
        }
    }

    std::string swap(const std::string& text) const {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t start = i;
            const auto cp = next_code_point(text, i);
            // Malformed text is returned as it is, leaving it to the emitter to report it.
            if (!cp) return text;
            const auto it = forward_.find(*cp);
            if (it == forward_.end()) out.append(text, start, i - start);
            else out += utf8(it->second);
        }
        return out;
    }

    std::unordered_set<char32_t> used_private_;
    std::unordered_set<char32_t> seen_;
    std::unordered_map<char32_t, char32_t> forward_;
    std::unordered_map<std::string, std::string> back_;
};

// ---------------------------------------------------------------------------------------------
// Emitter

class Emitter {
public:
    Emitter() {
        if (!yaml_emitter_initialize(&emitter_)) throw std::bad_alloc();
        // libyaml keeps the address of out_ and appends through write(), so an Emitter must not be
        // copied or moved.
        yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
        // Lets characters outside ASCII be written as they are instead of as escapes.
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, 80);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~Emitter() { yaml_emitter_delete(&emitter_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    std::string document(const nlohmann::ordered_json& value) {
        yaml_event_t event;
        yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
        emit(event);
        // The final 1 marks the start as implicit, which leaves out the "---" line.
        yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
        emit(event);
        node(value);
        yaml_document_end_event_initialize(&event, 1);
        emit(event);
        yaml_stream_end_event_initialize(&event);
        emit(event);
        // The text is moved out, and the stream has ended, so an Emitter serves for one document
        // only.
        return std::move(out_);
    }

private:
    static int write(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        // A result of 1 tells libyaml that the write succeeded.
        return 1;
    }

    // libyaml takes the event over and frees it, whether emitting succeeds or not.
    void emit(yaml_event_t& event) {
        if (!yaml_emitter_emit(&emitter_, &event)) {
            throw EmitError(std::string("cannot write YAML: ") + (emitter_.problem ? emitter_.problem : "emitter error"));
        }
    }

    // Non-text scalars are written plain; text lets libyaml pick plain, single or double quotes,
    // with plain allowed only when it reads back as text.
    void scalar(const std::string& text, bool is_text) {
        yaml_event_t event;
        // The text "yes" would read back as a boolean and "2024-01-05" is a date, so neither may
        // be written plain and libyaml must quote them. Keys take the same path, which keeps the
        // text key "1" apart from the number.
        const bool plain_is_text = is_text && classify_plain(text) == Plain::Text;
        // The length is passed as an int, so larger text is refused before the cast.
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
            !yaml_scalar_event_initialize(&event, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(text.data()),
                                          static_cast<int>(text.size()), is_text ? plain_is_text : 1, is_text ? 1 : 0,
                                          is_text ? YAML_ANY_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE)) {
            throw EmitError("cannot write YAML: text is not valid UTF-8");
        }
        emit(event);
    }

    void node(const nlohmann::ordered_json& value) {
        using Type = nlohmann::ordered_json::value_t;
        yaml_event_t event;
        switch (value.type()) {
            case Type::null: scalar("null", false); break;
            case Type::boolean: scalar(value.get<bool>() ? "true" : "false", false); break;
            case Type::number_integer: scalar(std::to_string(value.get<std::int64_t>()), false); break;
            case Type::number_unsigned: scalar(std::to_string(value.get<std::uint64_t>()), false); break;
            case Type::number_float: scalar(float_text(value.get<double>()), false); break;
            case Type::string: scalar(value.get_ref<const std::string&>(), true); break;
            case Type::array:
                yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
                emit(event);
                // Every start event needs its matching end event, with the children emitted in
                // between; libyaml works out the indentation from this nesting.
                for (const auto& item : value) node(item);
                yaml_sequence_end_event_initialize(&event);
                emit(event);
                break;
            case Type::object:
                yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
                emit(event);
                for (const auto& [key, item] : value.items()) {
                    scalar(key, true);
                    node(item);
                }
                yaml_mapping_end_event_initialize(&event);
                emit(event);
                break;
            default: throw EmitError("cannot write YAML: binary data");
        }
    }

    // shortest form, with ".0" put before a bare exponent so that the text reads back as a float.
    static std::string float_text(double value) {
        if (std::isnan(value)) return ".nan";
        if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
        std::string text = json::shortest_real(value);
        const std::size_t e = text.find('e');
        // The float pattern demands a point, so "1e+20" would load as text; with the insertion it
        // is written as "1.0e+20".
        if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
        return text;
    }

    yaml_emitter_t emitter_;
    std::string out_;
};

}  // namespace

const Node* Node::get(std::string_view key) const {
    // Only text keys are compared, so get("1") does not find the number 1. The search is linear,
    // and the pointer leads into entries, so it is valid only until they change.
    for (const auto& [k, v] : entries) {
        if (k.kind == Kind::String && k.text == key) return &v;
    }
    return nullptr;
}

bool Node::has_content() const {
    switch (kind) {
        case Kind::Null: return false;
        case Kind::Bool: return boolean;
        // The flag must be asked as well, because a big integer leaves integer at its default.
        case Kind::Int: return big_integer || integer != 0;
        // As in Python, nan counts as content, since it differs from 0.0, while negative zero does
        // not.
        case Kind::Float: return real != 0.0;
        case Kind::String: return !text.empty();
        case Kind::Seq: return !items.empty();
        case Kind::Map: return !entries.empty();
    }
    return false;
}

Node load(std::string_view text) { return Loader(text).run(); }

nlohmann::ordered_json to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return node.boolean;
        // An integer beyond int64 becomes a double, so its low digits are lost in JSON values; as
        // a key it keeps them through key_text.
        case Node::Kind::Int: return node.big_integer ? nlohmann::ordered_json(node.real) : nlohmann::ordered_json(node.integer);
        case Node::Kind::Float: return node.real;
        case Node::Kind::String: return node.text;
        case Node::Kind::Seq: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : node.items) out.push_back(to_json(item));
            return out;
        }
        case Node::Kind::Map: {
            // Indexed so that large mappings stay fast; a repeated key replaces the value in place.
            auto out = nlohmann::ordered_json::object();
            json::MemberIndex members(out);
            for (const auto& [key, value] : node.entries) members.set(key_text(key), to_json(value));
            return out;
        }
    }
    return nullptr;
}

std::string emit_block(const nlohmann::ordered_json& value) {
    const AstralSwap astral(value);
    // Without characters beyond U+FFFF the value is emitted directly, which saves copying the tree
    // and rewriting the output.
    if (!astral.active()) return Emitter().document(value);
    return astral.restore(Emitter().document(astral.apply(value)));
}

}  // namespace plyv::yaml
