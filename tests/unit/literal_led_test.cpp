// Windowed replacement around literal occurrences must give exactly what a whole-text regex pass gives.
#include "backend/writer/literal_led.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace plyv::writer {
namespace {

// Compares two text rewriters with simpler ways to the same result: replace_literal_led with a
// regex pass over the whole text, and apply_edits with a copy put together piece by piece. Both
// run on thousands of random texts from fixed seeds, so a failure can be repeated with the same
// standard library. A Shape joins a pattern, a literal that every match of it contains and a
// function bounding where a match may end. The three describe the same match, so a change to one
// usually needs the others changed too.
struct Shape {
    const char* name;
    const char* pattern;
    const char* literal;
    std::size_t (*end_bound)(std::string_view, std::size_t);
};

// The pattern shapes the model part translation relies on.
const Shape SHAPES[] = {
    {"painting", R"re(\s+slic3rpe:mmu_segmentation="([^"]*)")re", "slic3rpe:mmu_segmentation=\"",
     end_after_second_quote},
    {"namespace", R"re(\s+xmlns:slic3rpe="[^"]*")re", "xmlns:slic3rpe=\"", end_after_second_quote},
    {"attribute", R"re(\s+slic3rpe:\w+="[^"]*")re", "slic3rpe:", end_after_second_quote},
    {"metadata", R"re(\s*<metadata\s+name="slic3rpe:[^"]*">[^<]*</metadata>)re", "<metadata", end_of_metadata_element},
};

// Pieces that make near-misses likely: Unicode blanks, broken quotes, literals glued to words.
const char* const PIECES[] = {" ",
                              "\t",
                              "\n",
                              "\xC2\xA0",
                              "\xE3\x80\x80",
                              "\xC3\xA9",
                              "a",
                              "_",
                              "=",
                              "\"",
                              ">",
                              "<",
                              "slic3rpe:",
                              "slic3rpe:mmu_segmentation=\"",
                              "xmlns:slic3rpe=\"",
                              "<metadata",
                              " name=\"",
                              "name=\"slic3rpe:x\">",
                              "</metadata>",
                              "mmu_segmentation",
                              "=\"4\"",
                              "0C",
                              "<metadata name=\"slic3rpe:",
                              "\">",
                              "1</metadata>"};

TEST(ReplaceLiteralLed, SameResultAsAWholeTextPass) {
    std::mt19937 random(20240601);
    // Both bounds are inclusive, hence the -1; a text has 1 to 40 pieces.
    std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1), length(1, 40);
    // Shorter replacements are written in place, longer ones spill into a new buffer, possibly mid-pass.
    const std::function<std::string(const re::Match&)> replacements[] = {
        [](const re::Match& m) { return m.str(1); },
        [](const re::Match& m) { return "[" + m.str(0) + "|" + m.str(1) + "]"; },
        [](const re::Match& m) { return m.group(0).size() % 2 ? std::string("<>") : "[" + m.str(0) + "]"; },
    };
    for (const Shape& shape : SHAPES) {
        const re::Regex regex(shape.pattern);
        const LiteralLedPattern led{regex, shape.literal, shape.end_bound};
        // Adds up the matches over all trials of one shape for the check after the loop.
        std::size_t replaced = 0;
        for (int trial = 0; trial < 20000; ++trial) {
            std::string text;
            for (std::size_t n = length(random); n > 0; --n) text += PIECES[piece(random)];
            // Taking turns by trial number gives each replacement about a third of the texts.
            const auto& replace = replacements[trial % std::size(replacements)];
            std::size_t count = 0;
            const std::string expected = regex.replace(text, replace);
            ASSERT_EQ(replace_literal_led(text, led, replace, &count), expected) << shape.name << " on: " << text;
            replaced += count;
        }
        // Texts without a match agree trivially, so a shape that hardly ever matched would pass
        // without testing anything.
        EXPECT_GT(replaced, 500u) << shape.name << ": too few matches to mean anything";
    }
}

TEST(ReplaceLiteralLed, TextWithoutMatchesComesBackWhole) {
    const re::Regex regex(SHAPES[0].pattern);
    // Starts at a value other than 0, so the final check shows that the count is set even when
    // nothing matches.
    std::size_t count = 7;
    // The literal is there but the closing quote is not, so the search finds a candidate that the
    // pattern then rejects.
    EXPECT_EQ(replace_literal_led(
                  "<a slic3rpe:mmu_segmentation=\"unterminated", {regex, SHAPES[0].literal, SHAPES[0].end_bound},
                  [](const re::Match&) { return std::string("X"); }, &count),
              "<a slic3rpe:mmu_segmentation=\"unterminated");
    EXPECT_EQ(count, 0u);
}

TEST(ApplyEdits, SameResultWhicheverWayTheTextMoves) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> count(0, 6), gap(0, 5), span(0, 4), grow(0, 8);
    for (int trial = 0; trial < 20000; ++trial) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, 40)(random); n > 0; --n)
            text += static_cast<char>('a' + n % 26);
        // Trials alternate between edits that only shrink, only grow, and a mix.
        const int mode = trial % 3;
        // Edits are built in ascending order without overlap, because each starts at or after the
        // end of the one before. A gap of 0 makes neighbours touch, and a span of 0 is a pure
        // insertion.
        std::vector<TextEdit> edits;
        std::size_t at = 0;
        for (int k = count(random); k > 0; --k) {
            const std::size_t start = at + static_cast<std::size_t>(gap(random));
            const std::size_t end = start + static_cast<std::size_t>(span(random));
            // An edit may end exactly at the end of the text but not beyond it; the first that
            // would ends the list.
            if (end > text.size()) break;
            std::size_t length = static_cast<std::size_t>(grow(random));
            // For a span of 2 and a drawn length of 7, mode 0 cuts the replacement to 2 and mode 1
            // leaves it at 7. A drawn length of 1 stays 1 in mode 0 and is raised to 2 in mode 1.
            if (mode == 0) length = std::min(length, end - start);
            if (mode == 1) length = std::max(length, end - start);
            edits.push_back({start, end, std::string(length, '#')});
            at = end;
        }
        // Edit positions refer to the original text, so the expected result is copied from it and
        // not from a text already changed.
        std::string expected;
        std::size_t copied = 0;
        for (const auto& e : edits) {
            expected += text.substr(copied, e.start - copied) + e.replacement;
            copied = e.end;
        }
        // When the last edit ends at the end of the text, substr at that position is valid and
        // gives an empty string.
        expected += text.substr(copied);
        // apply_edits changes its argument, so it works on a copy and the original stays available
        // for the failure message.
        std::string edited = text;
        apply_edits(edited, edits);
        ASSERT_EQ(edited, expected) << "trial " << trial << " on " << text;
    }
}

}  // namespace
}  // namespace plyv::writer
