// Text helpers with Python-compatible edge behaviour, since stored projects rely on it.
#include "backend/support/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace plyv::text {
namespace {
// Provides the string helpers: trimming, splitting, joining, replacing, number parsing and
// formatting, quoting and flag reading. They work on bytes and know only ASCII letters and blanks,
// so UTF-8 text passes through but counts by byte. The parsers share trim and lower, and report
// unusable input as an empty optional instead of throwing.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// Counts the insertions, deletions and substitutions between two texts with a single row of the
// usual table, so memory grows with b only. For "ab" and "b" the row goes from 0 1 to 1 1, then 2
// 1, and the answer is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is needed as the diagonal of the next column, so it is saved before
            // being overwritten.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// substr clips at the end of s, so a shorter s simply compares unequal; an empty prefix matches.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
    // The size is checked first because the subtraction is unsigned and would wrap for a shorter
    // s.
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. Expects
// a non-empty sep, since pos advances by its length.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto next = s.find(sep, pos);
        if (next == std::string_view::npos) { out.emplace_back(s.substr(pos)); break; }
        out.emplace_back(s.substr(pos, next - pos));
        pos = next + sep.size();
    }
    return out;
}

// Runs of blanks count as one separator and produce no empty parts, so a blank text gives an empty
// list.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t b = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        // After trailing blanks i equals b at the end of the text, and nothing is added.
        if (i > b) out.emplace_back(s.substr(b, i - b));
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty from matches at every position without advancing pos, so the loop below would not
    // end.
    if (from.empty()) return std::string(s);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto next = s.find(from, pos);
        if (next == std::string_view::npos) break;
        out.append(s.substr(pos, next - pos));
        out.append(to);
        // Continues after the match in the source, so inserted text is not searched: "aaa" with
        // "aa" replaced by "b" gives "ba".
        pos = next + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string format_g(double value, int precision) {
    char buf[64];
    // Uses %g, where precision counts significant digits and trailing zeros go: 1000000 at
    // precision 6 reads "1e+06". Output beyond 63 characters is cut.
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    return buf;
}

std::string printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // pass that writes. A formatting error gives an empty string.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

std::optional<double> parse_real(std::string_view raw) {
    std::string s = trim(raw);
    if (s.empty()) return std::nullopt;
    // Python float() accepts underscores between digits; strtod does not. Hex floats are not Python.
    std::string l = lower(s);
    if (l.find("0x") != std::string::npos) return std::nullopt;
    std::string cleaned;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            // Each underscore needs a digit on both sides: "1_000" reads as 1000, while "_1" and
            // "1__0" are refused.
            bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(s[i + 1]));
            if (!ok) return std::nullopt;
            continue;
        }
        cleaned += s[i];
    }
    std::string body = lower(cleaned);
    std::string_view word = body;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
    // Handled before the character check below, which would refuse these letters. That check in
    // turn keeps out other spellings strtod takes, such as "nan(1)".
    if (word == "inf" || word == "infinity" || word == "nan") {
        double v = word == "nan" ? NAN : INFINITY;
        return body[0] == '-' ? -v : v;
    }
    for (char c : word) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) {
            return std::nullopt;
        }
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(cleaned.c_str(), &end);
    // strtod stops at the first character it cannot use, so this refuses partial numbers: "1e" is
    // read only up to the "1", and a lone sign not at all.
    if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
    return v;  // overflow gives inf, as Python does for large literals
}

std::optional<long long> parse_int(std::string_view raw) {
    std::string s = trim(raw);
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // Starts with the sign, if there is one; the loop then adds the digits without their
    // underscores.
    std::string digits = s.substr(0, i);
    for (; i < s.size(); ++i) {
        if (s[i] == '_' && i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])) && i + 1 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        digits += s[i];
    }
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    // A value outside long long is refused, not clamped: 9223372036854775808 gives nothing,
    // whereas parse_real turns an overflow into infinity.
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::string quoted(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes unless the text holds a single quote and no double one: it's is wrapped in
    // double quotes. With both kinds present, single quotes are used and the inner ones get a
    // backslash.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == q || c == '\\') { out += '\\'; out += c; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    out += q;
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

// Any unlisted word counts as no, so a typing error and an explicit "false" look alike; yes_or_no
// tells them apart.
bool is_yes(std::string_view raw, FlagReading reading) {
    std::string word = reading.trim ? trim(raw) : std::string(raw);
    if (reading.fold_case) word = lower(word);
    return word == "1" || word == "true" || word == "yes" || (reading.on_means_yes && word == "on");
}

// Ignores case and surrounding blanks, and gives nothing for an empty or unknown word, leaving the
// choice to the caller.
std::optional<bool> yes_or_no(std::string_view raw) {
    const std::string word = lower(trim(raw));
    for (std::string_view yes : {"1", "true", "yes", "on", "t", "y"}) {
        if (word == yes) return true;
    }
    for (std::string_view no : {"0", "false", "no", "off", "f", "n"}) {
        if (word == no) return false;
    }
    return std::nullopt;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half comes first and each byte takes two digits, so 0x0a gives "0a" and the
        // result is twice size long.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace plyv::text
