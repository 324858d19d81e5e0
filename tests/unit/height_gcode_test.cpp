// PrusaSlicer's per-height G-code document turned into the target's per-layer plan.
#include <gtest/gtest.h>
#include <map>

#include "backend/support/xml.hpp"
#include "backend/writer/height_gcode.hpp"

namespace plyv::writer {
namespace {

// Feeds PrusaSlicer per-height documents to plan_from_prusa_heights and checks both halves of the
// result: the written document and the entries kept beside it. layers_of parses that document
// again and returns one attribute map per layer of the first plate, in document order, so the
// order of attributes does not matter to the comparison. Malformed output records a failure and
// gives an empty list, which the caller's size assertion then stops on. Input that leaves nothing
// to plan must give a false result.
std::vector<std::map<std::string, std::string>> layers_of(const std::string& document) {
    auto doc = xml::Document::parse(document);
    EXPECT_TRUE(doc) << document;
    std::vector<std::map<std::string, std::string>> out;
    if (!doc) return out;
    EXPECT_EQ(std::string(doc->root().name()), "custom_gcodes_per_layer");
    for (xml::Node l = doc->root().child("plate").child("layer"); l; l = l.next_sibling("layer")) {
        std::map<std::string, std::string> attributes;
        for (auto a = l.first_attribute(); a; a = a.next_attribute()) attributes[a.name()] = a.value();
        out.push_back(std::move(attributes));
    }
    return out;
}

TEST(PlanFromPrusaHeights, EveryKindWithItsSourceSlot) {
    const std::string prusa = R"(<?xml version="1.0" encoding="utf-8"?>
<custom_gcodes_per_print_z>
<code print_z="0.6" type="0" extruder="2" color="#00FF00" info="" extra="" gcode="M600"/>
<code print_z="1.2" type="1" extruder="-1" color="" info="" extra="Insert magnets" gcode="M601"/>
<code print_z="2.4" type="2" extruder="3" color="" info="" extra="" gcode="tool_change"/>
<code print_z="3" type="4" extruder="-1" color="" info="" extra="M104 S230&#10;G4 S10 ; let it settle" gcode="M104 S230&#10;G4 S10 ; let it settle"/>
<code print_z="4.2" extruder="1" color="#FF0000" gcode="M600"/>
<mode value="MultiAsSingle"/>
</custom_gcodes_per_print_z>)";
    // The pause text differs from the source's M601, so finding it in the layer shows that it came
    // from this argument.
    auto plan = plan_from_prusa_heights(prusa, "PAUSE_NOW");
    ASSERT_TRUE(plan);
    const auto layers = layers_of(plan->document);
    ASSERT_EQ(layers.size(), 5u);
    struct Row { const char* top_z; const char* type; const char* extruder; const char* color; const char* gcode; };
    // Rows follow the order of the source entries. An extruder of -1 is written as 1 here, while
    // the returned entry holds 0 for it.
    const std::vector<Row> expected = {
        {"0.6", "0", "2", "#00FF00", ""},
        {"1.2", "1", "1", "", "PAUSE_NOW"},  // -1: no slot named
        {"2.4", "2", "3", "", "tool_change"},
        {"3", "4", "1", "", "M104 S230\nG4 S10 ; let it settle"},
        {"4.2", "0", "1", "#FF0000", "M600"},  // a file older than numbered kinds: M600 is a colour change
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // at() throws on a missing attribute, so an empty expected text means the attribute is
        // present and empty.
        EXPECT_EQ(layers[i].at("top_z"), expected[i].top_z);
        EXPECT_EQ(layers[i].at("type"), expected[i].type);
        EXPECT_EQ(layers[i].at("extruder"), expected[i].extruder);
        EXPECT_EQ(layers[i].at("color"), expected[i].color);
        EXPECT_EQ(layers[i].at("gcode"), expected[i].gcode);
    }
    EXPECT_EQ(layers[1].at("extra"), "Insert magnets");
    // The multi-line block stays one attribute, its line break a character reference.
    EXPECT_NE(plan->document.find("gcode=\"M104 S230&#10;G4 S10 ; let it settle\""), std::string::npos);
    EXPECT_NE(plan->document.find("<mode value=\"MultiAsSingle\"/>"), std::string::npos);
    // rfind from position 0 can match only at the start, so this checks that the declaration opens
    // the document.
    EXPECT_EQ(plan->document.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u);

    ASSERT_EQ(plan->entries.size(), 5u);
    EXPECT_EQ(plan->entries[0].kind, "colour-change");
    EXPECT_EQ(plan->entries[0].extruder, 2);
    EXPECT_EQ(plan->entries[2].extruder, 3);
    EXPECT_EQ(plan->entries[1].kind, "pause");
    // 0 keeps "no slot named" apart from slot 1, a difference the written layer no longer shows.
    EXPECT_EQ(plan->entries[1].extruder, 0);
    EXPECT_EQ(plan->entries[3].z, 3.0);
}

TEST(PlanFromPrusaHeights, NothingToWrite) {
    EXPECT_FALSE(plan_from_prusa_heights("<custom_gcodes_per_print_z><mode value=\"SingleExtruder\"/></custom_gcodes_per_print_z>",
                                         "M600"));
    // Cut off in the middle of an attribute: text that does not parse gives no plan.
    EXPECT_FALSE(plan_from_prusa_heights("<custom_gcodes_per_print_z><code print_z=", "M600"));
    // An entry without a readable height has no place in a per-layer plan.
    EXPECT_FALSE(plan_from_prusa_heights("<r><code print_z=\"high\" type=\"4\" extra=\"M117\"/></r>", "M600"));
}

}  // namespace
}  // namespace plyv::writer
