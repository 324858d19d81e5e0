// Multi-plate layouts: the plate grids of the target and of PrusaSlicer 2.9, each plate's move onto the target's
// grid, the per-plate settings and model settings, and build items that name another model part's object.
#include <gtest/gtest.h>

#include "backend/project/plate_grid.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/plate_layout.hpp"
#include "support/scoped_env.hpp"

namespace plyv::writer {
namespace {

project::Box box(double x0, double y0, double x1, double y1) {
    project::Box b;
    b.min[0] = x0, b.min[1] = y0, b.min[2] = 0;
    b.max[0] = x1, b.max[1] = y1, b.max[2] = 10;
    return b;
}

TEST(PlateGrid, ColumnsAreTheRoundedRootPlusOneWhenItRoundedDown) {
    for (const auto& [plates, columns] :
         std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {7, 3}, {9, 3}, {10, 4}, {36, 6}}) {
        EXPECT_EQ(project::plate_columns(plates), columns) << plates;
    }
}

// The strides the target slicer uses: 1.2 × the bed's whole millimetres; rows grow towards −y.
TEST(PlateGrid, OriginsFollowTheBedSize) {
    struct Case {
        project::Rect bed;
        int plates, plate;
        double x, y;
    };
    for (const Case& c : std::vector<Case>{
             {{0.5, 1, 270.5, 271}, 3, 1, 324, 0},
             {{0.5, 1, 270.5, 271}, 3, 2, 0, -324},
             {{0.5, 1, 270.5, 271}, 5, 2, 648, 0},
             {{0.5, 1, 270.5, 271}, 5, 4, 324, -324},
             {{0, 0, 180, 180}, 2, 1, 216, 0},
             {{0, 0, 256, 256}, 4, 3, 307.2, -307.2},
             {{0, 0, 350, 320}, 4, 3, 420, -384},
         }) {
        const project::PlateGrid grid{c.bed, c.plates};
        const auto origin = grid.origin(c.plate);
        EXPECT_NEAR(origin[0], c.x, 1e-9) << c.plates << " plates, plate " << c.plate;
        EXPECT_NEAR(origin[1], c.y, 1e-9) << c.plates << " plates, plate " << c.plate;
    }
}

TEST(PlateGrid, AnInstanceGoesToTheFirstPlateItsBoxTouches) {
    const project::PlateGrid grid{{0.5, 1, 270.5, 271}, 3};
    EXPECT_EQ(grid.plate_touching(box(10, 10, 20, 20)), 0);
    EXPECT_EQ(grid.plate_touching(box(400, 10, 420, 20)), 1);
    EXPECT_EQ(grid.plate_touching(box(10, -300, 20, -290)), 2);
    // Straddling plates 1 and 2: the first.
    EXPECT_EQ(grid.plate_touching(box(260, 10, 330, 20)), 0);
    EXPECT_EQ(grid.plate_touching(box(280, 10, 300, 20)), std::nullopt);  // in the gap
    EXPECT_TRUE(grid.on_bed(box(324.5, 1, 594.5, 271), 1, 0));
    EXPECT_FALSE(grid.on_bed(box(324, 1, 594.5, 271), 1, 0));
}

// PrusaSlicer 2.9 numbers its beds in growing squares: bed 1 right of bed 0, bed 2 above it, bed 3 diagonal,
// bed 4 two to the right, and so on. A 210 × 211 mm bed leaves a gap of 0.3 × its diagonal (89.308 mm).
TEST(PrusaBeds, CellsAndGapFollowPrusaSlicer) {
    const project::PrusaBeds beds{{0, 0, 210, 211}};
    EXPECT_NEAR(beds.gap(), 89.3078, 1e-4);
    const std::vector<std::array<int, 2>> cells = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0},
                                                    {2, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 0}};
    for (int index = 0; index < static_cast<int>(cells.size()); ++index) {
        const auto origin = beds.origin(index);
        EXPECT_NEAR(origin[0], cells[index][0] * 299.3078, 1e-3) << index;
        EXPECT_NEAR(origin[1], cells[index][1] * 300.3078, 1e-3) << index;
        // An object in the middle of that bed is on it; one near its edge too.
        EXPECT_EQ(beds.bed_of(box(origin[0] + 100, origin[1] + 100, origin[0] + 110, origin[1] + 110)), index);
        EXPECT_EQ(beds.bed_of(box(origin[0] + 200, origin[1] + 1, origin[0] + 230, origin[1] + 5)), index);
    }
    EXPECT_EQ(beds.bed_of(box(-300, 10, -290, 20)), std::nullopt);
    // A large bed's gap stops at 100 mm.
    EXPECT_DOUBLE_EQ((project::PrusaBeds{{0, 0, 400, 400}}.gap()), 100);
}

project::BuildItem item(const std::string& id, const project::Box& b) {
    project::BuildItem i;
    i.object = "object " + id;
    i.id = id;
    i.box = b;
    return i;
}

const std::vector<std::string> A1_MINI = {"0x0", "180x0", "180x180", "0x180"};
const std::vector<std::string> U1 = {"0.5x1", "270.5x1", "270.5x271", "0.5x271"};

// Three A1 mini plates (stride 216 mm): each plate's items keep their place on the plate, move by the bed-origin
// difference plus the margin (3.5, 4) and land on the same plate of the U1 grid (stride 324 mm).
TEST(PlanPlates, EachPlateMovesOntoItsOwnPlate) {
    const std::vector<project::BuildItem> items = {
        item("1", box(10, 10, 50, 50)), item("2", box(226, 20, 300, 60)), item("3", box(20, -206, 40, -190)),
        item("4", box(1000, 1000, 1010, 1010))};
    const project::PlateGrid source{{0, 0, 180, 180}, 3};
    const auto plan = plan_plates(items, {0, 1, 2, std::nullopt}, 3, [&](int k) { return source.origin(k); }, A1_MINI, U1);
    ASSERT_EQ(plan.plates.size(), 3u);
    ASSERT_EQ(plan.moves.size(), 4u);
    EXPECT_NEAR((*plan.moves[0])[0], 3.5, 1e-9);
    EXPECT_NEAR((*plan.moves[0])[1], 4, 1e-9);
    EXPECT_NEAR((*plan.moves[1])[0], 3.5 - 216 + 324, 1e-9);
    EXPECT_NEAR((*plan.moves[1])[1], 4, 1e-9);
    EXPECT_NEAR((*plan.moves[2])[0], 3.5, 1e-9);
    EXPECT_NEAR((*plan.moves[2])[1], 4 + 216 - 324, 1e-9);
    EXPECT_FALSE(plan.moves[3]);  // on no plate: it stays
    for (const auto& plate : plan.plates) {
        EXPECT_EQ(plate.items, 1u);
        EXPECT_EQ(plate.placement.rule, PlacementRule::shifted);
    }
}

TEST(PlanPlates, APlateTooLargeIsSaidAndAnEmptyOneIsNoMove) {
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    const std::vector<project::BuildItem> items = {item("1", box(0, 0, 300, 20)), item("2", box(200, 100, 240, 140))};
    const project::PlateGrid source{{0, 0, 180, 180}, 3};
    // Object 2 lies off the A1 mini's bed of plate 2 (x 216…396): its plate is centred on the U1 bed.
    const auto plan = plan_plates(items, {0, 1}, 3, [&](int k) { return source.origin(k); }, A1_MINI, U1);
    ASSERT_EQ(plan.plates.size(), 3u);
    EXPECT_EQ(plan.plates[0].placement.rule, PlacementRule::does_not_fit);
    EXPECT_EQ(plan.plates[1].placement.rule, PlacementRule::centred);
    EXPECT_EQ(plan.plates[2].items, 0u);
    const Json record = plates_record(plan, "Snapmaker U1");
    EXPECT_EQ(record["rule"], "per_plate");
    EXPECT_EQ(record["plates"].size(), 3u);
    EXPECT_EQ(record["plates"][1]["before"], "x -16…24, y 100…140");
    EXPECT_EQ(record["plates"][2]["objects"], 0);
    EXPECT_EQ(record["message"],
              "Each plate keeps its objects, laid on the same plate of the Snapmaker U1 (3 plates, positions on each "
              "plate): plate 1 (1 object) moved by 3.5 mm, 4 mm, too large for the bed (x 3.5…303.5, y 4…24); plate 2 "
              "(1 object) centred (x 115.5…155.5, y 116…156); plate 3 empty.");
    env.set("PLYV_LOCALE", "fr");
    EXPECT_TRUE(text::contains(json::text_form(plates_record(plan, "Snapmaker U1")["message"]),
                               "Chaque plateau garde ses objets, posés sur le même plateau de la Snapmaker U1 (3 plateaux"));
    env.set("PLYV_LOCALE", "en");
    const auto warnings = plates_warnings(plan, U1, "Snapmaker U1");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, "placement.does_not_fit");
    EXPECT_EQ(warnings[0].evidence["plate"], 1);
    EXPECT_TRUE(text::contains(warnings[0].message, "plate 1 take up 300 × 20 mm")) << warnings[0].message;
}

TEST(MoveBuildItems, EachItemByItsOwnMove) {
    const std::string model = "<model><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 10 0\"/>"
                              "<item objectid=\"2\"/><item objectid=\"3\" transform=\"1 0 0 0 1 0 0 0 1 5 5 0\"/>"
                              "</build></model>";
    const ItemMoves moves = {std::array<double, 2>{324, 0}, std::array<double, 2>{1, -324}, std::nullopt};
    std::size_t moved = 0;
    EXPECT_EQ(move_build_items(model, moves, &moved),
              "<model><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 334 10 0\"/>"
              "<item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 1 -324 0\"/><item objectid=\"3\" "
              "transform=\"1 0 0 0 1 0 0 0 1 5 5 0\"/></build></model>");
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(build_item_count(model), 3u);
}

TEST(SourcePlates, ListedInstancesFirstThenPosition) {
    const std::string settings =
        "<config><plate><model_instance><metadata key=\"object_id\" value=\"7\"/><metadata key=\"instance_id\" "
        "value=\"1\"/></model_instance></plate><plate><model_instance><metadata key=\"object_id\" value=\"7\"/>"
        "<metadata key=\"instance_id\" value=\"0\"/></model_instance></plate></config>";
    const auto lists = plate_lists(settings);
    ASSERT_EQ(lists.size(), 2u);
    // Object 7's first instance is listed on plate 2 although it lies on plate 1; its second on plate 1; object 8
    // is listed nowhere and lies on plate 2 of the A1 mini's grid.
    const std::vector<project::BuildItem> items = {item("7", box(10, 10, 20, 20)), item("7", box(30, 10, 40, 20)),
                                                   item("8", box(230, 10, 240, 20)), item("9", box(190, 10, 200, 20))};
    const auto plates = slicer_plates(items, lists, A1_MINI);
    ASSERT_TRUE(plates);
    EXPECT_EQ(plates->count, 2);
    EXPECT_EQ(plates->plate_of, (std::vector<std::optional<int>>{1, 0, 1, std::nullopt}));
    EXPECT_NEAR(plates->origin(1)[0], 216, 1e-9);
    const auto listed = instances_by_plate(items, *plates);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(listed[0].size(), 2u);  // the one on no plate is listed on the first
    EXPECT_EQ(listed[0][0].instance, 1);
    EXPECT_EQ(listed[0][1].object_id, "9");
    EXPECT_FALSE(slicer_plates(items, {lists[0]}, A1_MINI));
    EXPECT_FALSE(slicer_plates(items, lists, {"0x0"}));  // no bed: no grid to read positions by
}

TEST(SourcePlates, PrusaSlicerBedsByPositionOnlyFromVersion29) {
    const std::vector<std::string> bed = {"0x0", "210x0", "210x211", "0x211"};
    const auto plates = prusa_beds({item("1", box(10, 10, 50, 50)), item("2", box(610, 10, 650, 50))}, bed);
    ASSERT_TRUE(plates);
    EXPECT_EQ(plates->count, 5);  // bed 4 is the highest used: beds 1 to 3 stay empty
    EXPECT_EQ(plates->plate_of, (std::vector<std::optional<int>>{0, 4}));
    EXPECT_FALSE(prusa_beds({item("1", box(10, 10, 50, 50)), item("2", box(60, 10, 90, 50))}, bed));
    for (const auto& [application, multiple] : std::vector<std::pair<std::string, bool>>{
             {"PrusaSlicer-2.9.1", true}, {"PrusaSlicer-2.10.0-alpha", true}, {"PrusaSlicer-3.0", true},
             {"PrusaSlicer-2.8.1", false}, {"SuperSlicer-2.5", false}, {"BambuStudio-02.05.00.66", false}}) {
        const std::string model = "<model><metadata name=\"Application\">" + application + "</metadata></model>";
        EXPECT_EQ(saved_with_multiple_beds(model), multiple) << application;
    }
}

TEST(PerPlateSettings, OneWipeTowerPositionPerPlate) {
    SettingsMap settings = {{"wipe_tower_x", Json::array({"127.5"})},
                            {"wipe_tower_y", Json::array({"1", "2", "3", "4"})},
                            {"layer_height", "0.2"}};
    const auto three = per_plate_settings(settings, 3);
    ASSERT_TRUE(three);
    EXPECT_EQ((*three)["wipe_tower_x"], Json::array({"127.5", "127.5", "127.5"}));
    EXPECT_EQ((*three)["wipe_tower_y"], Json::array({"1", "2", "3"}));
    EXPECT_EQ((*three)["layer_height"], "0.2");
    EXPECT_FALSE(per_plate_settings(settings, 1));
    settings["wipe_tower_x"] = "15";
    settings["wipe_tower_y"] = Json::array({"1", "2"});
    const auto two = per_plate_settings(settings, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)["wipe_tower_x"], Json::array({"15", "15"}));
    EXPECT_FALSE(per_plate_settings(*two, 2));
}

TEST(MinimalModelSettings, OnePlatePerListWithPlateIdsFromOne) {
    writer::detail::ModelIds ids{{"1", "2", "3"}, {"1", "2", "3"}, {{{"1", 0}}, {}, {{"2", 0}, {"3", 0}}}};
    const std::string settings = writer::detail::minimal_model_settings(ids, {}, "unused.3mf");
    const auto lists = plate_lists(settings);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].size(), 1u);
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2][1].object_id, "3");
    for (const char* id : {"1", "2", "3"}) {
        EXPECT_TRUE(text::contains(settings, std::string("<metadata key=\"plater_id\" value=\"") + id + "\"/>"));
        EXPECT_TRUE(text::contains(settings, std::string("<object id=\"") + id + "\">"));
    }
    EXPECT_FALSE(text::contains(settings, "value=\"4\""));
}

// A production file's build items each name object 1 of their own model part: each gets a root object of its own.
TEST(PartItems, GetARootObjectEach) {
    const std::string model =
        "<model xmlns:p=\"urn:p\">\n <resources/>\n <build p:UUID=\"b\">\n"
        "  <item objectid=\"1\" p:path=\"/3D/Objects/a.model\" p:UUID=\"u1\" />\n"
        "  <item objectid=\"1\" p:path=\"/3D/Objects/b.model\" transform=\"1 0 0 0 1 0 0 0 1 5 5 0\"/>\n </build>\n</model>";
    EXPECT_EQ(root_objects_for_part_items(model),
              "<model xmlns:p=\"urn:p\">\n <resources>\n"
              "  <object id=\"1\" p:UUID=\"00000001-61cb-4c03-9d28-80fed5dfa1dc\" type=\"model\">\n   <components>\n"
              "    <component p:path=\"/3D/Objects/a.model\" objectid=\"1\" p:UUID=\"00010000-b206-40ff-9872-83e8017abed1\"/>\n"
              "   </components>\n  </object>\n"
              "  <object id=\"2\" type=\"model\">\n   <components>\n"
              "    <component p:path=\"/3D/Objects/b.model\" objectid=\"1\"/>\n   </components>\n  </object>\n </resources>\n"
              " <build p:UUID=\"b\">\n  <item objectid=\"1\" p:UUID=\"u1\"/>\n"
              "  <item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 5 5 0\"/>\n </build>\n</model>");
    // Root objects already there keep their ids; the new ones follow them.
    const std::string with_objects =
        "<model><resources><object id=\"4\" type=\"model\"/></resources><build><item objectid=\"4\"/>"
        "<item objectid=\"2\" p:path=\"/3D/Objects/c.model\"/></build></model>";
    const std::string wrapped = root_objects_for_part_items(with_objects);
    EXPECT_TRUE(text::contains(wrapped, "<object id=\"5\" type=\"model\">")) << wrapped;
    EXPECT_TRUE(text::contains(wrapped, "<item objectid=\"4\"/><item objectid=\"5\"/>")) << wrapped;
    EXPECT_TRUE(text::contains(wrapped, "<component p:path=\"/3D/Objects/c.model\" objectid=\"2\"/>")) << wrapped;
    const std::string plain = "<model><resources><object id=\"1\"/></resources><build><item objectid=\"1\"/></build></model>";
    EXPECT_EQ(root_objects_for_part_items(plain), plain);
}

}  // namespace
}  // namespace plyv::writer
