// G-code block swap: every block takes the reference's value, with byte sizes reported.
#include "backend/stages/gcode_swapper.hpp"

#include <gtest/gtest.h>

namespace plyv::stages {
namespace {

// Checks that swap_gcode replaces a project's G-code blocks with the reference's and reports each
// swap with its sizes in bytes. The table runs a single block through the combinations of present,
// absent, empty and null on either side, and a later test runs the default block list. keys_of
// reads a map's keys in iteration order, because the place of a key in the result is part of what
// is tested.
std::vector<std::string> keys_of(const SettingsMap& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

struct SwapCase {
    const char* name;
    // Json keeps the cases short to write; both maps go to swap_gcode unchanged.
    Json source;
    Json reference;
    Json expected;  // the whole resulting map
    std::vector<report::GcodeSwapEvent> events;
};

class SwapTable : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapTable, ResultAndEvents) {
    const auto& c = GetParam();
    // Taken before the swap so the last check can show that the source was not modified.
    const Json source_before = c.source;
    // The explicit key list limits the swap to one block, which keeps unrelated keys such as
    // "machine_end" out of the events.
    auto [out, events] = swap_gcode(c.source, c.reference, {"machine_start_gcode"});
    // The text form makes a moved key fail even when its value is right.
    EXPECT_EQ(out.dump(), c.expected.dump());
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].key, c.events[i].key);
        EXPECT_EQ(events[i].from_bytes, c.events[i].from_bytes);
        EXPECT_EQ(events[i].to_bytes, c.events[i].to_bytes);
    }
    EXPECT_EQ(c.source, source_before);
}

// Strings of known length, so the 120 and 50 in the expected events can be read off directly.
const std::string k120(120, 'G');
const std::string k50(50, 'M');

// An empty, null or missing reference block all report 0 bytes, so the resulting map has to tell
// them apart: the key holds "", holds null, or is gone. An event means the key exists on at least
// one side, not that its value changed.
INSTANTIATE_TEST_SUITE_P(
    GcodeSwapper, SwapTable,
    ::testing::Values(
        SwapCase{"EmptyReferenceBlockReplacesSource",
                 {{"a", "1"}, {"machine_start_gcode", k120}, {"z", "2"}},
                 {{"machine_start_gcode", ""}},
                 {{"a", "1"}, {"machine_start_gcode", ""}, {"z", "2"}},
                 {{"machine_start_gcode", 120, 0}}},
        SwapCase{"ReferenceLacksKeyRemovesIt",
                 {{"machine_start_gcode", k120}, {"z", "2"}},
                 {{"other", "x"}},
                 {{"z", "2"}},
                 {{"machine_start_gcode", 120, 0}}},
        SwapCase{"SourceLacksKeyAppendsAtEnd",
                 {{"machine_end", "x"}, {"z", "2"}},
                 {{"machine_start_gcode", k50}},
                 {{"machine_end", "x"}, {"z", "2"}, {"machine_start_gcode", k50}},
                 {{"machine_start_gcode", 0, 50}}},
        SwapCase{"AbsentOnBothSidesNoEvent", {{"z", "2"}}, {{"y", "3"}}, {{"z", "2"}}, {}},
        SwapCase{"IdenticalBlocksStillReported",
                 {{"machine_start_gcode", "G28"}},
                 {{"machine_start_gcode", "G28"}},
                 {{"machine_start_gcode", "G28"}},
                 {{"machine_start_gcode", 3, 3}}},
        SwapCase{"NullCountsZeroAndIsPresent",
                 {{"machine_start_gcode", nullptr}},
                 {{"machine_start_gcode", "G28"}},
                 {{"machine_start_gcode", "G28"}},
                 {{"machine_start_gcode", 0, 3}}},
        SwapCase{"NullReferenceValueIsCopied",
                 {{"machine_start_gcode", "G28"}},
                 {{"machine_start_gcode", nullptr}},
                 {{"machine_start_gcode", nullptr}},
                 {{"machine_start_gcode", 3, 0}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// In the list case "ab" and "é" give 2 bytes each, while the number 7 and the null add nothing, so
// the sum is 4. A number on its own does count, by its text: 42 gives 2.
TEST(GcodeSwapper, ByteLengthCountsUtf8BytesListTextAndScalarTextForms) {
    struct Case {
        Json value;
        std::int64_t bytes;
    };
    const std::vector<Case> cases = {
        {nullptr, 0},
        {"", 0},
        {"caf\u00e9", 5},  // é is two bytes
        {Json::array({"ab", 7, "\u00e9", nullptr}), 4},
        {42, 2},
        {-1.5, 4},
        {true, 4},  // "True"
    };
    for (const auto& c : cases) EXPECT_EQ(detail::byte_len(&c.value), c.bytes) << c.value.dump();
    // A null pointer, as opposed to a JSON null, also counts as zero bytes.
    EXPECT_EQ(detail::byte_len(nullptr), 0);
}

TEST(GcodeSwapper, DefaultKeysWithFullReferenceGiveNineBlocksAndNineEventsInOrder) {
    SettingsMap reference = Json::object();
    // Each block gets a text containing its own key, so a value copied to the wrong key is caught.
    for (const auto& key : GCODE_KEYS) reference[key] = "; " + key;
    // time_lapse_gcode stands before machine_end_gcode here, the reverse of their order in
    // GCODE_KEYS. Events must follow GCODE_KEYS, at indexes 8 and 1, while the resulting map keeps
    // the source's order.
    SettingsMap source = {{"layer_height", "0.2"}, {"time_lapse_gcode", "old"}, {"machine_end_gcode", Json::array({"M84"})}};

    auto [out, events] = swap_gcode(source, reference);

    ASSERT_EQ(events.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(events[i].key, GCODE_KEYS[i]);
        EXPECT_EQ(out.at(GCODE_KEYS[i]), reference.at(GCODE_KEYS[i]));
    }
    EXPECT_EQ(events[1].from_bytes, 3);  // machine_end_gcode list ["M84"]
    EXPECT_EQ(events[8].from_bytes, 3);  // time_lapse_gcode "old"
    // Keys the source had keep their places; the rest follow in block order.
    std::vector<std::string> expected_order = {"layer_height", "time_lapse_gcode", "machine_end_gcode",
                                               "machine_start_gcode", "before_layer_change_gcode",
                                               "layer_change_gcode", "change_filament_gcode", "machine_pause_gcode",
                                               "template_custom_gcode", "printing_by_object_gcode"};
    EXPECT_EQ(keys_of(out), expected_order);
}

}  // namespace
}  // namespace plyv::stages
