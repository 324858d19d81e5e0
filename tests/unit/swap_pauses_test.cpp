// Colour-swap pauses: spool tracking, batching, pause heights and the rewritten colour plan.
#include "backend/stages/swap_pauses.hpp"

#include <gtest/gtest.h>

namespace plyv::stages {
namespace {

// Rewritten documents are expected to start with this declaration even though plan() writes none.
// The cases that return their input untouched leave it out, so its presence marks a document that
// was written out again.
const std::string DECL = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// Index 0 holds the colour of slot 1, so slot 5 is index 4, #FF00FF. Slot 6 has no entry here; the
// case that uses it expects the label to take #00FFFF from the plan entry itself.
const std::vector<std::string> FIVE_COLOURS = {"#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF"};

// Builds one colour change. The slot is 1-based, and no newline is added, so a case that wants
// line breaks adds them itself and can check where a pause lands relative to them.
std::string change(const char* z, int slot, const char* colour) {
    return std::string("<layer top_z=\"") + z + "\" type=\"2\" extruder=\"" + std::to_string(slot) + "\" color=\"" +
           colour + "\" extra=\"\" gcode=\"tool_change\" />";
}
// Builds the entry expected for an inserted pause. The results are compared as text, so attribute
// order and spacing matter. extruder stays "1" even when the swap is on toolhead 2, and gcode goes
// in as given, so a caller must pass it already escaped.
std::string pause(const char* z, const char* gcode = "M600") {
    return std::string("<layer top_z=\"") + z + "\" type=\"1\" extruder=\"1\" color=\"\" extra=\"\" gcode=\"" + gcode +
           "\" />";
}
// Wraps each string in its own plate, so two strings give a two-plate document.
std::string plan(const std::vector<std::string>& plates) {
    std::string out = "<custom_gcodes_per_layer>\n";
    for (const auto& p : plates) out += "<plate>\n<plate_info id=\"1\" />\n" + p + "<mode value=\"MultiAsSingle\" />\n</plate>\n";
    return out + "</custom_gcodes_per_layer>";
}

// Toolhead and slots are 1-based here, while the remap uses 0-based numbers: the remap pair {4, 0}
// shows up as toolhead 1 and to_slot 5.
struct Expected {
    double z;
    int toolhead, from_slot, to_slot;
    std::string label;
};

struct PauseCase {
    const char* name;
    // Maps a 0-based slot to a 0-based target. A negative target drops the slot, and targets past
    // the last toolhead wrap.
    std::map<int, int> remap;
    std::vector<std::string> colours;
    std::string input;
    std::string output;  // the whole rewritten document
    std::vector<Expected> instructions;
};

class PauseTable : public ::testing::TestWithParam<PauseCase> {};

// Checks both results of one call: the rewritten text byte for byte, then the instructions in
// order.
TEST_P(PauseTable, DocumentAndInstructions) {
    const auto& c = GetParam();
    auto [text, instructions] = insert_swap_pauses(c.input, c.remap, c.colours, "M600");
    EXPECT_EQ(text, c.output);
    // This has to be an ASSERT, because the loop below indexes both lists with the same i and
    // would run past the shorter one.
    ASSERT_EQ(instructions.size(), c.instructions.size());
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(instructions[i].z, c.instructions[i].z);
        EXPECT_EQ(instructions[i].toolhead, c.instructions[i].toolhead);
        EXPECT_EQ(instructions[i].from_slot, c.instructions[i].from_slot);
        EXPECT_EQ(instructions[i].to_slot, c.instructions[i].to_slot);
        EXPECT_EQ(instructions[i].label, c.instructions[i].label);
    }
}

// Slots 1 and 5 share toolhead 1. The cases expect slot 1 to be loaded at the start, so a plan
// that opens with slot 5 already needs a swap.
const std::map<int, int> FIFTH_ON_FIRST = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}};

INSTANTIATE_TEST_SUITE_P(
    SwapPauses, PauseTable,
    ::testing::Values(
        // The swap back cannot share the first pause: slot 5's last use is the entry that first needs it.
        PauseCase{"SwapAndSwapBackNeedTwoPauses", FIFTH_ON_FIRST, FIVE_COLOURS,
                  plan({change("0.4", 2, "#00FF00") + "\n" + change("0.6", 5, "#FF00FF") + "\n" +
                        change("1.0", 1, "#FF0000") + "\n"}),
                  DECL + plan({change("0.4", 2, "#00FF00") + "\n" + pause("0.4") + change("0.6", 5, "#FF00FF") + "\n" +
                               pause("0.8") + change("1.0", 1, "#FF0000") + "\n"}),
                  {{0.4, 1, 1, 5, "T1: #FF0000 → #FF00FF"}, {0.8, 1, 5, 1, "T1: #FF00FF → #FF0000"}}},
        PauseCase{"SwapsOnTwoToolheadsShareOnePause", {{0, 0}, {1, 1}, {2, 0}, {3, 1}}, FIVE_COLOURS,
                  plan({change("0.2", 1, "#FF0000") + change("0.4", 2, "#00FF00") + change("1.0", 3, "#0000FF") +
                        change("1.2", 4, "#FFFF00")}),
                  DECL + plan({change("0.2", 1, "#FF0000") + change("0.4", 2, "#00FF00") + pause("0.8") +
                               change("1.0", 3, "#0000FF") + change("1.2", 4, "#FFFF00")}),
                  {{0.8, 1, 1, 3, "T1: #FF0000 → #0000FF"}, {0.8, 2, 2, 4, "T2: #00FF00 → #FFFF00"}}},
        // The step comes from the plan's heights (2.0 here), so the pause lies above the entry it precedes.
        PauseCase{"StepFromPlanHeights", FIFTH_ON_FIRST, FIVE_COLOURS,
                  plan({change("1.0", 5, "#FF00FF") + change("3.0", 2, "#00FF00")}),
                  DECL + plan({pause("2") + change("1.0", 5, "#FF00FF") + change("3.0", 2, "#00FF00")}),
                  {{2.0, 1, 1, 5, "T1: #FF0000 → #FF00FF"}}},
        // Slots 5 and 6 land on toolheads 1 and 2 (target modulo 4).
        PauseCase{"TargetsBeyondTheToolheadsWrap", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, FIVE_COLOURS,
                  plan({change("0.2", 6, "#00FFFF")}), DECL + plan({pause("0.2") + change("0.2", 6, "#00FFFF")}),
                  {{0.2, 2, 2, 6, "T2: #00FF00 → #00FFFF"}}},
        // A dropped slot has no toolhead, and an unknown colour shows as "?".
        PauseCase{"DroppedSlotIgnoredUnknownColourShownAsQuestionMark", {{0, 0}, {1, -1}, {2, 0}}, {},
                  plan({change("0.4", 2, "#00FF00") + change("0.6", 3, "")}),
                  DECL + plan({change("0.4", 2, "#00FF00") + pause("0.4") + change("0.6", 3, "")}),
                  {{0.4, 1, 1, 3, "T1: ? → ?"}}},
        // Every plate starts again from the initial spools.
        PauseCase{"EachPlateStartsFromInitialSpools", FIFTH_ON_FIRST, FIVE_COLOURS,
                  plan({change("0.4", 5, "#FF00FF"), change("0.4", 5, "#FF00FF")}),
                  DECL + plan({pause("0.2") + change("0.4", 5, "#FF00FF"), pause("0.2") + change("0.4", 5, "#FF00FF")}),
                  {{0.2, 1, 1, 5, "T1: #FF0000 → #FF00FF"}, {0.2, 1, 1, 5, "T1: #FF0000 → #FF00FF"}}},
        // Conflicts, but the plan never asks for the second slot: the document keeps its bytes, no instructions.
        PauseCase{"ConflictWithoutSwapKeepsTheDocument", FIFTH_ON_FIRST, FIVE_COLOURS,
                  "<?xml version=\"1.0\"?><!-- plan --><custom_gcodes_per_layer><plate>" + change("0.4", 2, "") +
                      "</plate></custom_gcodes_per_layer>",
                  "<?xml version=\"1.0\"?><!-- plan --><custom_gcodes_per_layer><plate>" + change("0.4", 2, "") +
                      "</plate></custom_gcodes_per_layer>",
                  {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The single-quoted declaration and the CRLF would probably not survive parsing and writing, so
// equality shows that the text is passed through. Slot 3 is dropped and therefore shares nothing.
TEST(SwapPauses, WithoutSharedToolheadTheTextComesBackByteForByte) {
    const std::string input = "<?xml version='1.0'?>\r\n<root><plate>" + change("0.4", 2, "#00FF00") + "</plate></root>";
    auto [text, instructions] = insert_swap_pauses(input, {{0, 0}, {1, 1}, {2, -1}}, FIVE_COLOURS, "M600");
    EXPECT_EQ(text, input);
    EXPECT_TRUE(instructions.empty());
}

// The remap does have a conflict, so the text is not returned merely for lack of one. The broken
// nesting counts before the unreadable top_z: no error is thrown, unlike for well-formed XML with
// a bad number.
TEST(SwapPauses, MalformedPlanComesBackUnchanged) {
    const std::string input = "<root><plate><layer top_z=\"x\" type=\"2\"></root>";
    auto [text, instructions] = insert_swap_pauses(input, FIFTH_ON_FIRST, FIVE_COLOURS, "M600");
    EXPECT_EQ(text, input);
    EXPECT_TRUE(instructions.empty());
}

// The newline must become &#10; because an XML reader turns a raw line break inside an attribute
// into a space, which would join the two commands.
TEST(SwapPauses, PauseGcodeIsEscapedInItsAttribute) {
    auto [text, instructions] = insert_swap_pauses(plan({change("0.4", 5, "#FF00FF")}), FIFTH_ON_FIRST, FIVE_COLOURS,
                                                   "M400\nM600 ; \"swap\" & go");
    EXPECT_EQ(text, DECL + plan({pause("0.2", "M400&#10;M600 ; &quot;swap&quot; &amp; go") + change("0.4", 5, "#FF00FF")}));
}

// Both plans are well-formed XML, so parsing succeeds and the error comes from reading the values.
// The first entry is an existing pause, not a colour change, and its height is still checked.
TEST(SwapPauses, UnreadableEntriesEndTheConversion) {
    const struct {
        std::string entry;
        const char* message;
    } cases[] = {
        {"<layer top_z=\"abc\" type=\"1\" />", "custom_gcode_per_layer.xml: top_z 'abc' is not a number"},
        {"<layer top_z=\"0.4\" type=\"2\" extruder=\"two\" />",
         "custom_gcode_per_layer.xml: extruder 'two' is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        try {
            insert_swap_pauses(plan({c.entry + change("0.6", 5, "")}), FIFTH_ON_FIRST, FIVE_COLOURS, "M600");
            // FAIL returns from the test body, so the remaining cases are not run after a missing
            // error.
            FAIL() << "no error";
        } catch (const SwapPlanError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(SwapPauses, ConflictsListSharedToolheadsOnly) {
    using Conflicts = std::map<int, std::vector<int>>;
    // Keys are 0-based toolheads and the listed slots are 1-based. Target 4 wraps to 0, which puts
    // slots 1 and 5 together. The outer parentheses keep the macro from splitting the braced map
    // at its commas.
    EXPECT_EQ(detect_conflicts({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}), (Conflicts{{0, {1, 5}}, {1, {2, 6}}}));
    EXPECT_EQ(detect_conflicts({{0, 0}, {1, -1}, {2, 1}, {3, -1}}), Conflicts{});
    // With two toolheads, target 2 wraps to 0 and joins the two slots already there. Slots come
    // out in ascending order, whatever order the remap was written in.
    EXPECT_EQ(detect_conflicts({{3, 0}, {0, 0}, {1, 2}}, 2), (Conflicts{{0, {1, 2, 4}}}));
}

}  // namespace
}  // namespace plyv::stages
