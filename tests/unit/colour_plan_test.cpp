// The per-layer colour plan read as a value, and pause entries written back into it.
#include "backend/project/colour_plan.hpp"
#include "backend/writer/pause_entries.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plyv::project {
namespace {

// Entries keep their attributes as written, an absent one told from an empty one, and each offset is its '<'.
TEST(ColourPlan, EachPlateWithItsOwnEntriesAsWritten) {
    const std::string document =
        "<custom_gcodes_per_layer>\n"
        "<plate><plate_info id=\"1\"/>\n"
        "<layer top_z=\"0.6\" type=\"2\" extruder=\"3\" color=\"#FF0000\"/>\n"
        "<layer top_z=\"\" type=\"1\"/>\n"
        "<group><layer top_z=\"9\" type=\"2\"/></group>\n"
        "</plate>\n"
        "<plate><plate_info id=\"2\"/><layer type=\"4\" extruder=\"x\"/></plate>\n"
        "</custom_gcodes_per_layer>\n";
    const auto plan = read_colour_plan(document);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->plates.size(), 2u);
    ASSERT_EQ(plan->plates[0].size(), 2u);  // the layer inside <group> is not the plate's own
    const ColourPlanEntry& change = plan->plates[0][0];
    EXPECT_EQ(change.top_z, "0.6");
    EXPECT_EQ(change.type, "2");
    EXPECT_EQ(change.extruder, "3");
    EXPECT_EQ(change.colour, "#FF0000");
    EXPECT_EQ(document.compare(change.offset, 12, "<layer top_z"), 0);
    EXPECT_EQ(plan->plates[0][1].top_z, "");
    EXPECT_EQ(plan->plates[0][1].extruder, std::nullopt);
    const ColourPlanEntry& tool = plan->plates[1][0];
    EXPECT_EQ(tool.top_z, std::nullopt);
    EXPECT_EQ(tool.extruder, "x");  // read as written: the planner says whether it is a slot
    EXPECT_EQ(tool.colour, "");

    EXPECT_FALSE(read_colour_plan("<custom_gcodes_per_layer><plate>"));
    EXPECT_TRUE(read_colour_plan("<custom_gcodes_per_layer/>")->plates.empty());
}

// A pause goes in front of the entry it names; every other byte stays, the declaration is added once.
TEST(ColourPlan, PauseEntriesKeepEveryOtherByte) {
    const std::string document = "<custom_gcodes_per_layer><plate><layer top_z=\"2\" type=\"0\" gcode=\"G1\r\nG2\"/>"
                                 "<layer top_z=\"4\" type=\"2\"/></plate></custom_gcodes_per_layer>";
    const auto plan = read_colour_plan(document);
    ASSERT_TRUE(plan);
    const std::size_t second = plan->plates[0][1].offset;
    const std::string paused = writer::with_pause_entries(document, {{second, "3.8"}}, "M600 \"&\"");
    const std::string pause =
        "<layer top_z=\"3.8\" type=\"1\" extruder=\"1\" color=\"\" extra=\"\" gcode=\"M600 &quot;&amp;&quot;\" />";
    EXPECT_EQ(paused, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + document.substr(0, second) + pause +
                          document.substr(second));
    EXPECT_EQ(writer::with_pause_entries(paused, {}, "M600"), paused);
}

}  // namespace
}  // namespace plyv::project
