// The one-pass reader of model parts: what it keeps, what it skips, what it refuses, and the measurements on it.
#include <gtest/gtest.h>

#include <string>

#include "backend/project/model_geometry.hpp"

namespace plyv::project {
namespace {

const std::string ROOT = "3D/3dmodel.model";

ModelParts parts_of(const std::string& text) {
    ModelParts parts;
    if (auto part = read_model_part(text)) parts.emplace(ROOT, std::move(*part));
    return parts;
}

TEST(ModelPartReader, RefusesWhatIsNotWellFormed) {
    for (const char* bad : {"", "<model>", "<model></mode>", "<model/><model/>", "<model a=\"1\" a=\"2\"/>",
                            "<model>&undefined;</model>", "<model><resources></model></resources>"}) {
        EXPECT_FALSE(read_model_part(bad).has_value()) << bad;
    }
    EXPECT_TRUE(read_model_part("<?xml version=\"1.0\"?>\n<m:model xmlns:m=\"urn:m\"/>\n<!-- tail -->").has_value());
}

TEST(ModelPartReader, KeepsTheFirstMeshVerticesAndTrianglesOfEachObject) {
    const auto part = read_model_part(
        "<model><resources>"
        "<object id=\"1\" name=\"cube\"><mesh><vertices><vertex x=\"1\" y=\"2\" z=\"3\"/><other x=\"9\"/></vertices>"
        "<vertices><vertex x=\"7\" y=\"7\" z=\"7\"/></vertices>"
        "<triangles><triangle v1=\"0\" v2=\"+0\" v3=\"-1\"/><triangle v1=\"x\" v2=\"99999999999\" v3=\"0\"/></triangles>"
        "</mesh><mesh><vertices><vertex x=\"5\" y=\"5\" z=\"5\"/></vertices></mesh></object>"
        "<object id=\"2\"><components><component objectid=\"1\" p:path=\"/3D/b.model\" transform=\"t\"/></components>"
        "<components><component objectid=\"3\"/></components></object>"
        "</resources><build><item objectid=\"2\"/></build><build><item objectid=\"1\"/></build></model>");
    ASSERT_TRUE(part);
    ASSERT_EQ(part->objects.size(), 2u);
    const auto& cube = part->objects[0];
    ASSERT_EQ(cube.vertices.size(), 1u);
    EXPECT_EQ(cube.vertices[0], (std::array<double, 3>{1, 2, 3}));
    ASSERT_EQ(cube.triangles.size(), 2u);
    EXPECT_EQ(cube.triangles[0].v[0], 0);
    EXPECT_EQ(cube.triangles[0].v[1], 0);  // a sign, read as the settings' integers read it
    EXPECT_EQ(cube.triangles[0].v[2], -1);
    EXPECT_EQ(cube.triangles[1].v[0], -1);
    EXPECT_EQ(cube.triangles[1].v[1], -1);  // beyond any index
    const auto& holder = part->objects[1];
    ASSERT_EQ(holder.components.size(), 1u);
    EXPECT_EQ(holder.components[0].path, "/3D/b.model");  // the prefix does not matter
    EXPECT_FALSE(holder.has_mesh);
    ASSERT_EQ(part->build.size(), 1u);
    EXPECT_EQ(part->build[0].object_id, "2");
}

TEST(ModelPartReader, CoordinatesReadAsStrtodReadsThem) {
    struct Case {
        const char* text;
        double value;
    };
    for (const Case& c : {Case{"12.5", 12.5}, Case{"-0.25", -0.25}, Case{"+3", 3.0}, Case{" 4", 4.0},
                          Case{"1e2", 100.0}, Case{"0x10", 16.0}, Case{"5mm", 5.0}, Case{"", 0.0}, Case{"abc", 0.0}}) {
        const auto part = read_model_part(std::string("<model><resources><object id=\"1\"><mesh><vertices><vertex x=\"") +
                                          c.text + "\" y=\"0\" z=\"0\"/></vertices></mesh></object></resources></model>");
        ASSERT_TRUE(part) << c.text;
        EXPECT_EQ(part->objects[0].vertices.at(0)[0], c.value) << c.text;
    }
}

TEST(ModelPartReader, TheLastObjectOfAnIdIsTheOneNamed) {
    const auto parts = parts_of(
        "<model><resources>"
        "<object id=\"1\" name=\"first\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/></vertices></mesh></object>"
        "<object id=\"1\" name=\"second\"><mesh><vertices><vertex x=\"10\" y=\"0\" z=\"0\"/></vertices></mesh></object>"
        "</resources><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 5 0 0\"/></build></model>");
    const auto items = build_items(parts, ROOT);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].object, "second");
    EXPECT_EQ(items[0].box.min[0], 15.0);
    EXPECT_EQ(items[0].box.max[0], 15.0);
}

// Painting: a paint_color counts for the painted states and the triangle counts, a PrusaSlicer segmentation for the
// counts alone, and a paint_color wins over a segmentation on the same triangle.
TEST(ModelPartReader, PaintingOfBothDialects) {
    const auto parts = parts_of(
        "<model xmlns:s=\"urn:s\"><resources><object id=\"1\" name=\"coin\"><mesh><vertices>"
        "<vertex x=\"0\" y=\"0\" z=\"0\"/></vertices><triangles>"
        "<triangle v1=\"0\" v2=\"0\" v3=\"0\" paint_color=\"8\"/>"
        "<triangle v1=\"0\" v2=\"0\" v3=\"0\" s:mmu_segmentation=\"4\"/>"
        "<triangle v1=\"0\" v2=\"0\" v3=\"0\" paint_color=\"8\" s:mmu_segmentation=\"4\"/>"
        "<triangle v1=\"0\" v2=\"0\" v3=\"0\" paint_color=\"zz\"/>"
        "<triangle v1=\"0\" v2=\"0\" v3=\"0\"/>"
        "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>");
    const auto painted = painted_states(parts);
    ASSERT_EQ(painted.count("coin"), 1u);
    EXPECT_EQ(painted.at("coin"), (std::set<int>{2}));
    const auto geometry = part_geometry(parts, ROOT);
    ASSERT_EQ(geometry.size(), 1u);
    EXPECT_EQ(geometry[0].painted, (std::map<int, std::size_t>{{0, 2}, {1, 1}, {2, 2}}));
}

}  // namespace
}  // namespace plyv::project
