// Small text helpers shared by every unit: trimming, case, splitting, number forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::text {

// Python str.strip() white space: blanks, tabs, line ends, form and vertical feeds.
std::string trim(std::string_view s);
std::string lower(std::string_view s);  // ASCII letters only
// Single-letter edits (insertions, deletions, substitutions) turning a into b, case as given: for "did you mean".
std::size_t edit_distance(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty pieces (Python str.split()).
std::vector<std::string> split_ws(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// C's %.<precision>g.
std::string format_g(double value, int precision = 6);
// printf-style formatting into a std::string.
std::string printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A real number in decimal or exponent notation, surrounding white space allowed (Python float()).
// Also accepts inf/nan words as Python does; nothing when the text does not parse.
std::optional<double> parse_real(std::string_view s);
// A whole number with optional sign, surrounding white space allowed (Python int()).
std::optional<long long> parse_int(std::string_view s);

// How a flag's text is read: whether surrounding blanks and letter case are ignored, and whether "on" says yes.
struct FlagReading {
    bool trim = true;
    bool fold_case = true;
    bool on_means_yes = false;
};
// A flag (a setting, an environment variable): "1", "true" and "yes" say yes, and "on" when the reading says so;
// every other text, the empty one included, says no.
bool is_yes(std::string_view raw, FlagReading reading = {});
// A yes/no field (form and query fields, rule files), trimmed and case folded: "1", "true", "yes", "on", "t" and
// "y" say yes; "0", "false", "no", "off", "f" and "n" say no; any other text is neither.
std::optional<bool> yes_or_no(std::string_view raw);

// Bytes as lower-case hexadecimal, two digits each.
std::string to_hex(const unsigned char* bytes, std::size_t size);

// A list of texts as the log lines print it: each quoted, in brackets: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items);
// One text in single quotes (double quotes when it holds a single quote and no double quote), escapes as a
// Python literal would write them.
std::string quoted(std::string_view s);

}  // namespace plyv::text
