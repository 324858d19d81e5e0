// What the maker put in the colour plan and the painting survives the rewrite: multi-line custom G-code,
// every extruder reference moved through the slot remap, painted states re-encoded.
#include <gtest/gtest.h>

#include "backend/writer/archive_writer.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/triangle_paint.hpp"
#include "backend/support/xml.hpp"

namespace plyv::writer {
namespace {

using project::SlotRemap;

// A custom G-code block as slicers store it: literal line breaks, a tab and a CRLF inside the attribute.
const std::string MULTI_LINE =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<custom_gcodes_per_layer>\n"
    "<plate>\n"
    "<plate_info id=\"1\"/>\n"
    "<layer top_z=\"0.4\" type=\"4\" extruder=\"1\" color=\"\" extra=\"M900 K0.02\n\tM117 pa&amp;k\r\nG4 P0\" "
    "gcode=\"M900 K0.02\n\tM117 pa&amp;k\r\nG4 P0\"/>\n"
    "<layer top_z='0.6' type='1' extruder='2' color='' extra='' gcode='M601'/>\n"
    "<!-- <layer type=\"1\" gcode=\"not an entry\"/> -->\n"
    "<mode value=\"MultiAsSingle\"/>\n"
    "</plate>\n"
    "</custom_gcodes_per_layer>\n";

// Only the second layer's G-code may differ in the output. The type 4 block with its raw line
// breaks, the quote style, the commented-out layer and, as no FilamentNumbers is passed, the
// extruder numbers must come back byte for byte.
TEST(ColourPlanRewrite, MultiLineCustomGcodeAndEverythingUntouchedKeepTheirBytes) {
    const std::string out = writer::rewrite_custom_gcode_per_layer(MULTI_LINE, "PAUSE\nM400");
    std::string expected = MULTI_LINE;
    // The 12 is the length of gcode='M601'. The newline must be written as &#10;, because an XML
    // parser turns a literal line break inside an attribute into a space, which would join PAUSE
    // and M400 on one line.
    expected.replace(expected.find("gcode='M601'"), 12, "gcode='PAUSE&#10;M400'");
    EXPECT_EQ(out, expected);

    // A conforming reader gets the block back line for line from what we wrote ourselves.
    auto doc = xml::Document::parse(out);
    ASSERT_TRUE(doc);
    const auto second = doc->root().child("plate").child("layer").next_sibling("layer");
    EXPECT_STREQ(second.attribute("gcode").value(), "PAUSE\nM400");
}

// Covers extruders 0 to 6 for each of five layer types, so the remap is shown not to depend on the
// type. Extruder numbers in the file count from 1 while SlotRemap counts from 0: extruder 5 is
// slot 4, which maps to slot 0 and is written as 1.
TEST(ColourPlanRewrite, SixSlotPlanWithASlotMapNamesOnlyTargetFilaments) {
    // Slots 5 and 6 go onto toolheads 1 and 2; slot 4 is dropped.
    const SlotRemap remap{{0, 0}, {1, 1}, {2, 2}, {3, -1}, {4, 0}, {5, 1}};
    std::string plan = "<custom_gcodes_per_layer><plate>";
    for (int type = 0; type <= 4; ++type) {
        for (int extruder = 0; extruder <= 6; ++extruder) {
            plan += "<layer top_z=\"1\" type=\"" + std::to_string(type) + "\" extruder=\"" +
                    std::to_string(extruder) + "\" color=\"\" extra=\"\" gcode=\"G4\"/>";
        }
    }
    plan += "</plate></custom_gcodes_per_layer>";
    FilamentNumbers numbers(remap, 4);
    const std::string out = writer::rewrite_custom_gcode_per_layer(plan, "M600", &numbers);

    auto doc = xml::Document::parse(out);
    ASSERT_TRUE(doc);
    // Extruder 0 names no slot and stays 0. Extruder 4 is the dropped slot 3, and it falls back to
    // 1 so that the plan never names a filament the target lacks.
    const int expected[] = {0, 1, 2, 3, 1, 1, 2};  // source extruder -> written extruder
    int index = 0;
    // The index follows the nesting of the loops that built the plan, so index % 7 is the source
    // extruder and index / 7 the type. Layer 33, for example, is type 4 with extruder 5.
    for (auto layer = doc->root().child("plate").child("layer"); layer; layer = layer.next_sibling("layer"), ++index) {
        EXPECT_EQ(layer.attribute("extruder").as_int(), expected[index % 7])
            << "type " << index / 7 << " extruder " << index % 7;
    }
    // Five types times seven extruders. Without this count, a rewrite that lost layers at the end
    // could still pass the loop.
    EXPECT_EQ(index, 35);
    // Five layers name extruder 4, yet it is recorded once, in a set under the file's name, and
    // leads to a single warning. The number reported is the source's own, counted from 1, not the
    // slot index 3.
    ASSERT_EQ(numbers.dropped().size(), 1u);
    EXPECT_EQ(numbers.dropped().at("custom_gcode_per_layer.xml"), (std::set<int>{4}));
    const auto warnings = numbers.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, "filament_reference_dropped");
    EXPECT_EQ(warnings[0].evidence["source_filaments"], Json::array({4}));
}

// Extruders 5 and 6 become 1 and 2 through the remap. Extruder 9 has no entry there, so it falls
// back to 1 and is recorded as dropped. The filament_maps list shrinks from six entries to the
// four target filaments.
TEST(ModelSettingsRewrite, PartExtrudersAndMapsFollowTheRemapAndStrippedMembersAreForgotten) {
    const SlotRemap remap{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}};
    FilamentNumbers numbers(remap, 4);
    const std::string in =
        "<config><plate><metadata key=\"gcode_file\" value=\"Metadata/plate_1.gcode\"/>"
        "<metadata key=\"thumbnail_file\" value=\"Metadata/plate_1.png\"/>"
        "<metadata key=\"filament_maps\" value=\"1 1 1 1 1 1\"/></plate>"
        "<object id=\"2\"><metadata key=\"name\" value=\"tag\n(two lines)\"/><metadata key=\"extruder\" value=\"5\"/>"
        "<part id=\"1\" subtype=\"normal_part\"><metadata key=\"extruder\" value=\"6\"/></part>"
        "<part id=\"2\" subtype=\"normal_part\"><metadata key=\"extruder\" value=\"9\"/></part></object></config>";
    // The last argument lists archive members that are no longer present. A value naming one is
    // emptied while its metadata element stays; the thumbnail isn't listed, so its path is kept.
    EXPECT_EQ(rewrite_model_settings(in, numbers, {"Metadata/plate_1.gcode"}),
              "<config><plate><metadata key=\"gcode_file\" value=\"\"/>"
              "<metadata key=\"thumbnail_file\" value=\"Metadata/plate_1.png\"/>"
              "<metadata key=\"filament_maps\" value=\"1 1 1 1\"/></plate>"
              "<object id=\"2\"><metadata key=\"name\" value=\"tag\n(two lines)\"/><metadata key=\"extruder\" value=\"1\"/>"
              "<part id=\"1\" subtype=\"normal_part\"><metadata key=\"extruder\" value=\"2\"/></part>"
              "<part id=\"2\" subtype=\"normal_part\"><metadata key=\"extruder\" value=\"1\"/></part></object></config>");
    EXPECT_EQ(numbers.dropped().at("model_settings.config"), (std::set<int>{9}));
}

// -------------------------------------------------------------------------------------------------

TEST(TrianglePaint, StatesDecodeFromTheEndOfTheDigits) {
    struct Case {
        const char* encoded;
        std::vector<int> states;
    };
    // Each hex digit is one node, read from the right. Its low two bits give the number of split
    // sides, and a node with n of them has n + 1 children; in a leaf the high two bits hold the
    // state. High bits of 3 mean that the next digit is added to 3: FC reads C, then F, giving 3 +
    // 15 = 18.
    for (const Case& c : {Case{"4", {1}}, Case{"8", {2}}, Case{"0C", {3}}, Case{"1C", {4}}, Case{"FC", {18}},
                          // One side split: two leaves; a spare digit after the last node is padding.
                          Case{"841", {1, 2}}, Case{"0841", {1, 2}}, Case{"0", {0}}}) {
        auto states = paint_states(c.encoded);
        ASSERT_TRUE(states) << c.encoded;
        EXPECT_EQ(*states, c.states) << c.encoded;
    }
    // These are an empty string, a digit that isn't hex, two split nodes whose children are
    // missing, and a C without the digit that should extend it.
    for (const char* bad : {"", "G", "1", "3", "C"}) EXPECT_FALSE(paint_states(bad)) << bad;
}

TEST(TrianglePaint, RemappingReEncodesAndTheIdentityRoundTripsByteForByte) {
    // State 0 is unpainted and must stay so, hence the shift skips it.
    const auto plus = [](int by) { return [by](int s) { return s == 0 ? 0 : s + by; }; };
    // A painted triangle split into four, two of them split again, with states above four among its leaves.
    const std::string painted = "2C1C10C84013";
    // From the right: 3 opens four children. The first is 1, split into 0 and 4 (states 0, 1);
    // then come 8 (state 2) and C0 (state 3); the last is 1, split into C1 and C2 (states 4, 5).
    ASSERT_EQ(*paint_states(painted), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(*remap_paint(painted, [](int s) { return s; }), painted);
    const auto up = remap_paint(painted, plus(2));
    ASSERT_TRUE(up);
    // States 1 and 2 become 3 and 4, which need two digits each instead of one, so the string
    // grows from 12 digits to 14.
    EXPECT_EQ(*up, "4C3C12C1C0C013");
    EXPECT_EQ(*paint_states(*up), (std::vector<int>{0, 3, 4, 5, 6, 7}));
    EXPECT_EQ(*remap_paint(*up, plus(-2)), painted);
    // Fewer bits after the remap: the digits shrink with them.
    const auto down = remap_paint(painted, [](int s) { return s > 2 ? 1 : s; });
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, "441484013");
    // Lower-case input gives lower-case output.
    EXPECT_EQ(*remap_paint("1c", [](int) { return 5; }), "2c");
    // 18 is the highest state that one extension digit can hold, so a mapping to 19 fails instead
    // of writing a wrong state.
    EXPECT_FALSE(remap_paint("4", [](int) { return 19; }));
}

// Paint states are filament numbers counted from 1, so 2C (state 5) becomes 1, written as 4, and
// 3C (state 6) becomes 2, written as 8.
TEST(TrianglePaint, ModelPartPaintingFollowsTheRemapAndUnknownFilamentsLoseTheirPaint) {
    const SlotRemap remap{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}};
    FilamentNumbers numbers(remap, 4);
    const std::string model =
        "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"2C\"/>"
        "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"3C\"/>"
        "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"4C\"/>"
        "<triangle v1=\"0\" v2=\"1\" v3=\"2\" mypaint_color=\"4C\"/>"
        "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"1C\"/></triangles>";
    // State 7 has no entry in the remap and turns into 0, unpainted, unlike an extruder reference,
    // which falls back to 1. The attribute name must match as a whole, so mypaint_color keeps its
    // value.
    EXPECT_EQ(remap_painting(model, numbers, "object_1.model"),
              "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"4\"/>"
              "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"8\"/>"
              "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"0\"/>"
              "<triangle v1=\"0\" v2=\"1\" v3=\"2\" mypaint_color=\"4C\"/>"
              "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"1C\"/></triangles>");
    EXPECT_EQ(numbers.dropped().at("object_1.model"), (std::set<int>{7}));
}

}  // namespace
}  // namespace plyv::writer

namespace plyv::writer {
namespace {

// Of the plate's children only index and the printer model remain, the latter replaced by the name
// passed in. Here the layout isn't kept byte for byte: the expected text has a space before each
// closing slash, and the removed elements leave no blank lines.
TEST(SliceInfoRewrite, TheSourcesSlicingResultsGo) {
    EXPECT_EQ(rewrite_slice_info("<config>\n <plate>\n  <metadata key=\"index\" value=\"1\"/>\n"
                                 "  <metadata key=\"printer_model_id\" value=\"N1\"/>\n"
                                 "  <metadata key=\"prediction\" value=\"4242\"/>\n"
                                 "  <metadata key=\"weight\" value=\"12.5\"/>\n"
                                 "  <object identify_id=\"7\" name=\"cube\" skipped=\"false\"/>\n"
                                 "  <filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" used_m=\"1.2\" used_g=\"3.4\"/>\n"
                                 "  <warning msg=\"bed_temperature_too_high\" level=\"1\"/>\n"
                                 " </plate>\n</config>",
                                 "Snapmaker U1"),
              "<config>\n <plate>\n  <metadata key=\"index\" value=\"1\" />\n"
              "  <metadata key=\"printer_model_id\" value=\"Snapmaker U1\" />\n </plate>\n</config>");
}

}  // namespace
}  // namespace plyv::writer
