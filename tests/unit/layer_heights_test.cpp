// Layer height limits of a target printer, and the documents whose own layer heights are brought into them.
#include "backend/stages/layer_heights.hpp"

#include <gtest/gtest.h>

#include "backend/support/json.hpp"

namespace plyv::stages {
namespace {

// Follows layer height limits from a printer profile to the documents of a project. layer_limits
// and first_layer_limits reduce a profile to a LayerLimits, whose fit moves one height into range;
// the three fit functions rewrite object settings, height ranges and height profiles with such
// limits and can report each change. read_layering reads those three kinds of document into plates
// and objects. The printer helper leaves out a key whose argument is null, so a case can test a
// profile without that limit.
Json printer(Json nozzles, Json lows, Json highs) {
    Json p = Json::object();
    if (!nozzles.is_null()) p["nozzle_diameter"] = std::move(nozzles);
    if (!lows.is_null()) p["min_layer_height"] = std::move(lows);
    if (!highs.is_null()) p["max_layer_height"] = std::move(highs);
    return p;
}

TEST(LayerLimits, TheTightestExtruderAndNeverAboveTheNozzle) {
    // The upper limit is the smallest of all nozzles and maximums, the lower one the largest
    // minimum, itself held to the nozzle. For nozzles 0.4 and 0.2 with maximums 0.32 and 0.16, a
    // height of 0.3 becomes 0.16; a minimum of 0.28 on a 0.2 nozzle raises 0.1 only to 0.2. A
    // limit that is missing does not restrict, so with nothing known 0.48 stays.
    const struct {
        const char* name;
        Json printer;
        double height, fitted;
    } cases[] = {
        {"U1 above the profile's maximum",
         printer({"0.4", "0.4", "0.4", "0.4"}, {"0.08", "0.08", "0.08", "0.08"}, {"0.32", "0.32", "0.32", "0.32"}), 0.48,
         0.32},
        {"U1 above the nozzle", printer({"0.4"}, {"0.08"}, {"0.32"}), 0.5, 0.32},
        {"U1 below the profile's minimum", printer({"0.4"}, {"0.08"}, {"0.32"}), 0.04, 0.08},
        {"U1 inside", printer({"0.4"}, {"0.08"}, {"0.32"}), 0.2, 0.2},
        {"U1 at the maximum", printer({"0.4"}, {"0.08"}, {"0.32"}), 0.32, 0.32},
        {"a smaller second nozzle rules", printer({"0.4", "0.2"}, {"0.08", "0.04"}, {"0.32", "0.16"}), 0.3, 0.16},
        {"the largest minimum rules", printer({"0.4", "0.2"}, {"0.08", "0.04"}, {"0.32", "0.16"}), 0.06, 0.08},
        {"a maximum above the nozzle", printer({"0.2"}, nullptr, {"0.32"}), 0.28, 0.2},
        {"a minimum above the nozzle", printer({"0.2"}, {"0.28"}, nullptr), 0.1, 0.2},
        {"the nozzle alone", printer({0.4}, nullptr, nullptr), 0.48, 0.4},
        {"the nozzle alone, no minimum", printer({0.4}, nullptr, nullptr), 0.01, 0.01},
        {"lone values", printer("0.6", "0.12", "0.42"), 0.5, 0.42},
        {"nothing known", printer(nullptr, nullptr, nullptr), 0.48, 0.48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(layer_limits(c.printer).fit(c.height), c.fitted);
    }
}

TEST(LayerLimits, TheFirstLayerMayGoUpToTheProfilesOwn) {
    // Bambu's A1 0.2 mm nozzle profile: a 0.2 mm first layer above its 0.14 mm maximum.
    Json a1 = printer({"0.2"}, {"0.04"}, {"0.14"});
    a1["initial_layer_print_height"] = "0.2";
    EXPECT_DOUBLE_EQ(first_layer_limits(a1, a1).fit(0.2), 0.2);
    EXPECT_DOUBLE_EQ(first_layer_limits(a1, a1).fit(0.3), 0.2);  // never above the nozzle
    // The profile's higher first layer does not loosen the limit for the other layers.
    EXPECT_DOUBLE_EQ(layer_limits(a1).fit(0.2), 0.14);
    // The U1's own first layer is inside its range: the range stands.
    Json u1 = printer({"0.4"}, {"0.08"}, {"0.32"});
    u1["initial_layer_print_height"] = "0.25";
    // A first layer of 0.25 can only widen the range, so it does not pull the maximum of 0.32
    // down.
    EXPECT_DOUBLE_EQ(first_layer_limits(u1, u1).fit(0.5), 0.32);
    // Without a first layer height in the second argument, the ordinary range applies.
    EXPECT_DOUBLE_EQ(first_layer_limits(u1, Json::object()).fit(0.5), 0.32);
}

const LayerLimits U1{0.4, 0.08, 0.32};

TEST(ObjectLayerHeights, OnlyTheHeightsBeyondTheLimitsChangeAndEveryOtherByteStays) {
    // Object 6 has a part with a name of its own, object 7 has no name and puts value before key,
    // and object 8 is already within the limits.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n"
        "  <object id=\"6\">\n    <metadata key=\"name\" value=\"Top\"/>\n"
        "    <metadata key=\"layer_height\" value=\"0.48\"/>\n"
        "    <part id=\"1\" subtype=\"normal_part\"><metadata key=\"name\" value=\"Body1\"/></part>\n  </object>\n"
        "  <object id=\"7\">\n    <metadata value=\"0.04\" key=\"layer_height\"/>\n  </object>\n"
        "  <object id=\"8\">\n    <metadata key=\"name\" value=\"Fine\"/>\n"
        "    <metadata key=\"layer_height\" value=\"0.12\"/>\n  </object>\n"
        "  <plate><metadata key=\"plater_id\" value=\"1\"/></plate>\n</config>\n";
    std::vector<LayerHeightChange> changes;
    // The expected text is the input with two values swapped, so a change in white space or
    // attribute order fails too. The length of 6 takes in both quotes.
    std::string expected = doc;
    expected.replace(expected.find("\"0.48\""), 6, "\"0.32\"");
    expected.replace(expected.find("\"0.04\""), 6, "\"0.08\"");
    EXPECT_EQ(fit_object_layer_heights(doc, U1, &changes), expected);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].object, "Top");  // the object's name, not its part's
    EXPECT_DOUBLE_EQ(changes[0].from, 0.48);
    EXPECT_DOUBLE_EQ(changes[0].to, 0.32);
    // An object without a name is reported by its id.
    EXPECT_EQ(changes[1].object, "object 7");
    // The height belongs to the whole object, so there is no range to name.
    EXPECT_EQ(changes[1].where, "");

    // The object element is never closed. Text that does not parse comes back as it was, although
    // 0.5 is above the limit; leaving out the change list is allowed as well.
    const std::string malformed = "<config><object id=\"1\"><metadata key=\"layer_height\" value=\"0.5\"/></config>";
    EXPECT_EQ(fit_object_layer_heights(malformed, U1), malformed);
}

TEST(RangeLayerHeights, TheOptionTextIsFittedInPlaceAndTheObjectNamedByItsPlace) {
    // The extruder option holds 0.5, which is above the limit but is no layer height. The blanks
    // around 0.48 must survive the edit.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<objects>\n"
        " <object id=\"2\">\n  <range min_z=\"0\" max_z=\"5\">\n"
        "   <option opt_key=\"extruder\">0.5</option>\n"
        "   <option opt_key=\"layer_height\"> 0.48 </option>\n  </range>\n"
        "  <range min_z=\"5\" max_z=\"9.5\">\n   <option opt_key=\"layer_height\">0.2</option>\n  </range>\n"
        " </object>\n</objects>\n";
    // The id 2 in the document means the second entry of this list, so the change belongs to Vase
    // even though its own id is 9.
    const std::vector<LayeredObject> objects = {{"3", "Base", {}, false, false}, {"9", "Vase", {}, true, false}};
    std::vector<LayerHeightChange> changes;
    std::string expected = doc;
    expected.replace(expected.find(" 0.48 "), 6, " 0.32 ");
    EXPECT_EQ(fit_range_layer_heights(doc, U1, objects, &changes), expected);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].object, "Vase");
    EXPECT_EQ(changes[0].where, "0–5 mm");

    // This lists the height of each range, including 0.2, which needs no change. With no objects
    // to look up, the name falls back to the document's id.
    const auto found = writer::range_layer_heights(doc, {});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].object, "object 2");
    EXPECT_EQ(found[1].where, "5–9.5 mm");
    EXPECT_DOUBLE_EQ(found[1].from, 0.2);
}

TEST(ProfileLayerHeights, HeightsChangeAndHeightsOnly) {
    // z;height pairs: the z of 10 mm is no layer height, the heights of 0.6 and 0.05 are.
    const std::string doc = "object_id=1|0.000000;0.600000;10.000000;0.050000;12.000000;0.200000\n"
                            "object_id=2|0.000000;0.200000;4.000000;0.200000\n";
    std::vector<LayerHeightChange> changes;
    // Only the replaced heights get the short form; numbers left alone keep their six decimals.
    // Object 2 has no entry in the list, and its line passes through unchanged.
    EXPECT_EQ(fit_profile_layer_heights(doc, U1, {{"5", "Tower", {}, false, true}}, &changes),
              "object_id=1|0.000000;0.32;10.000000;0.08;12.000000;0.200000\n"
              "object_id=2|0.000000;0.200000;4.000000;0.200000\n");
    // The step from 0.6 to 0.32 is 0.28 wide and the one from 0.05 to 0.08 only 0.03, so the first
    // is reported.
    ASSERT_EQ(changes.size(), 1u);  // one per object: its widest change
    EXPECT_EQ(changes[0].object, "Tower");
    EXPECT_DOUBLE_EQ(changes[0].from, 0.6);
    EXPECT_DOUBLE_EQ(changes[0].to, 0.32);
}

TEST(ProjectLayering, PlatesObjectsAndWhatTheRangeAndProfileDocumentsGiveThem) {
    const std::string settings =
        "<config><object id=\"3\"><metadata key=\"name\" value=\"Base\"/></object>"
        "<object id=\"9\"><metadata key=\"name\" value=\"Vase\"/><metadata key=\"layer_height\" value=\"0.12\"/></object>"
        "<object id=\"11\"/>"
        "<plate><metadata key=\"plater_id\" value=\"1\"/>"
        "<model_instance><metadata key=\"object_id\" value=\"3\"/><metadata key=\"instance_id\" value=\"0\"/></model_instance>"
        "<model_instance><metadata key=\"object_id\" value=\"3\"/><metadata key=\"instance_id\" value=\"1\"/></model_instance>"
        "<model_instance><metadata key=\"object_id\" value=\"9\"/></model_instance></plate>"
        "<plate><metadata key=\"plater_id\" value=\"2\"/>"
        "<model_instance><metadata key=\"object_id\" value=\"11\"/></model_instance>"
        "<model_instance><metadata key=\"object_id\" value=\"404\"/></model_instance></plate></config>";
    // Objects are named by their place among the model settings' objects, not by their id.
    const std::string ranges = "<objects><object id=\"2\"><range min_z=\"0\" max_z=\"1\">"
                               "<option opt_key=\"layer_height\">0.1</option></range></object>"
                               "<object id=\"3\"/></objects>";
    const std::string profile = "object_id=3|0;0.2;5;0.1\nobject_id=1|0;0.2\n";  // the second is too short to count
    const ProjectLayering layering = read_layering(settings, ranges, profile);
    ASSERT_TRUE(layering.listed);
    // Stops on a wrong count, since the checks below index into the objects.
    ASSERT_EQ(layering.objects.size(), 3u);
    EXPECT_EQ(layering.objects[0].name, "Base");
    EXPECT_FALSE(layering.objects[0].layer_height);
    EXPECT_FALSE(layering.objects[0].height_ranges);
    EXPECT_FALSE(layering.objects[0].height_profile);
    // value_or gives 0 when the height is missing, so the check fails cleanly where reading an
    // empty optional would be undefined.
    EXPECT_DOUBLE_EQ(layering.objects[1].layer_height.value_or(0), 0.12);
    EXPECT_TRUE(layering.objects[1].height_ranges);
    EXPECT_EQ(layering.objects[2].name, "object 11");
    EXPECT_FALSE(layering.objects[2].height_ranges);  // an object entry without a range
    EXPECT_TRUE(layering.objects[2].height_profile);
    ASSERT_EQ(layering.plates.size(), 2u);
    EXPECT_EQ(layering.plates[0].id, "1");
    // Plates hold positions in the object list, not ids: instances of ids 3, 3 and 9 give 0 and 1.
    EXPECT_EQ(layering.plates[0].objects, (std::vector<std::size_t>{0, 1}));  // two instances, one object
    // Id 404 belongs to no listed object and is skipped; id 11 is the third object, at position 2.
    EXPECT_EQ(layering.plates[1].objects, (std::vector<std::size_t>{2}));

    const ProjectLayering no_plates = read_layering("<config><object id=\"1\"/><object id=\"2\"/></config>", "", "");
    // Without a plate element, a single plate holds all the objects.
    ASSERT_EQ(no_plates.plates.size(), 1u);
    EXPECT_EQ(no_plates.plates[0].objects, (std::vector<std::size_t>{0, 1}));
    // Ranges and profiles cannot stand in for the model settings, which are the source of the
    // object list.
    EXPECT_FALSE(read_layering("", ranges, profile).listed);
}

}  // namespace
}  // namespace plyv::stages
