// Regex replacement over very large texts for patterns that always hold a fixed literal near their start.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/support/regex.hpp"

namespace plyv::writer {

// A pattern whose every match is a (possibly empty) run of white space directly followed by `literal`,
// and ends at or before `end_bound(text, literal_position)` (npos: no match can hold that occurrence).
// Knowing this, the regex only ever runs on a short window around each occurrence of the literal, which on a
// 100 MB model part is many times faster than letting it try every blank of the text.
struct LiteralLedPattern {
    const re::Regex& regex;
    std::string_view literal;
    std::size_t (*end_bound)(std::string_view text, std::size_t literal_position);
};

// End bound for patterns that close with the second double quote counted from the literal's start
// (`\s+name="[^"]*"`-like attributes).
std::size_t end_after_second_quote(std::string_view text, std::size_t literal_position);

// End bound for a `<metadata name="...">text</metadata>` element: it closes at the first "<" after the name's
// closing quote, where "</metadata>" has to start.
std::size_t end_of_metadata_element(std::string_view text, std::size_t literal_position);

// Exactly what pattern.regex.replace(text, replace) would return, `text` itself when nothing matches.
// `matches`, when given, receives the number of replacements.
std::string replace_literal_led(std::string text, const LiteralLedPattern& pattern,
                                const std::function<std::string(const re::Match&)>& replace,
                                std::size_t* matches = nullptr);

// One replacement of text[start, end).
struct TextEdit {
    std::size_t start, end;
    std::string replacement;
};

// Applies sorted, non-overlapping edits. When every edit moves the rest of the text the same way (all shorter
// or all longer, counted cumulatively) the text is edited in its own buffer; otherwise it is rebuilt once.
void apply_edits(std::string& text, const std::vector<TextEdit>& edits);

}  // namespace plyv::writer
