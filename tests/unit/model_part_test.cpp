// The one-pass reader of model parts: what it keeps, what it skips, what it refuses, and the measurements on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/project/model_geometry.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"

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

// The paint_color values the painting rewrite would edit: after a blank, up to the next quote, anywhere.
TEST(ModelPartReader, PaintColorTextsAreTheRewritesOwn) {
    struct Case {
        const char* text;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {"<m><t paint_color=\"4\"/><t paint_color=\"8\"/><t paint_color=\"4\"/></m>", {"4", "8"}},
        {"<m><t\tpaint_color=\"\"/></m>", {""}},                       // a tab is a blank; empty counts
        {"<m><t xpaint_color=\"4\" s:paint_color=\"8\"/></m>", {}},   // part of a longer name
        {"<m><t paint_color='4'/><t paint_color = \"8\"/></m>", {}},    // not as the rewrite writes it
        {"<m><!-- paint_color=\"C\" --><d> paint_color=\"3\"</d></m>", {"C", "3"}},  // markup or not
        // The search goes on from the closing quote: a match inside a value hides the one after it.
        {"<m><t a=\"x paint_color=\" paint_color=\"4\"/></m>", {" paint_color="}},
        {"<m><t a=\"paint_color=\" paint_color=\"4\"/></m>", {}},
    };
    for (const auto& c : cases) {
        const auto part = read_model_part(c.text);
        ASSERT_TRUE(part) << c.text;
        EXPECT_EQ(part->paint_color_texts, c.values) << c.text;
    }
}

// Streamed from the archive, the part is the one its text gives, wherever the pieces the member is inflated in
// happen to cut it: through a multi-byte character, a tag, an attribute, the blank before a painting.
TEST(ModelPartReader, StreamedPartsAreTheirTextsWhereverPiecesCut) {
    constexpr std::size_t PIECE = std::size_t{256} << 10;  // what the streamed reader asks the archive for
    struct Case {
        const char* what;
        std::string body;    // after the padding, inside <model>
        std::string marker;  // every byte of it in turn ends up on a piece boundary
    };
    const std::string triangles = "<triangles><triangle v1=\"0\" v2=\"0\" v3=\"0\" paint_color=\"4C\"/></triangles>";
    const std::vector<Case> cases = {
        {"name", "<resources><object id=\"1\" name=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"><mesh><vertices/>" +
                     triangles + "</mesh></object></resources>",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"tag", "<resources><object id=\"1\"><mesh><vertices><vertex x=\"1.5\" y=\"-2\" z=\"3e1\"/></vertices>" +
                    triangles + "</mesh></object></resources>",
         "<vertex x=\"1.5\" y=\"-2\" z=\"3e1\"/>"},
        {"painting", "<resources><object id=\"1\"><mesh><vertices/>" + triangles + "</mesh></object></resources>",
         " paint_color=\"4C\""},
    };
    plyv::testing::TempDir dir;
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.marker.size(); ++cut) {
            SCOPED_TRACE(std::string(c.what) + ", cut after " + std::to_string(cut) + " bytes of it");
            const std::string head = "<model>";
            const std::size_t marker_at = c.body.find(c.marker);
            ASSERT_NE(marker_at, std::string::npos);
            const std::size_t pad = PIECE - cut - head.size() - marker_at;
            const std::string text = head + std::string(pad, ' ') + c.body + "</model>";
            ASSERT_EQ(text.compare(PIECE - cut, c.marker.size(), c.marker), 0);
            const auto path = plyv::testing::make_archive(dir / "part.3mf", {{"3D/3dmodel.model", text}});
            const zip::Reader archive(path.string());
            const auto streamed = read_model_part(archive, archive.entries().front());
            const auto whole = read_model_part(text);
            ASSERT_TRUE(streamed);
            ASSERT_TRUE(whole);
            ASSERT_EQ(streamed->objects.size(), 1u);
            EXPECT_EQ(streamed->objects[0].name, whole->objects[0].name);
            EXPECT_EQ(streamed->objects[0].vertices, whole->objects[0].vertices);
            ASSERT_EQ(streamed->objects[0].triangles.size(), 1u);
            EXPECT_EQ(streamed->objects[0].triangles[0].paint, whole->objects[0].triangles[0].paint);
            EXPECT_EQ(streamed->paint_color_texts, std::vector<std::string>{"4C"});
        }
    }
    EXPECT_EQ(read_model_part("<model><resources><object id=\"1\" name=\"\xC3\xA9\"/></resources></model>")
                  ->objects[0].name,
              "\xC3\xA9");
}

// Bad markup is no part, told only once the member has been read to its end: a damaged member is damage even
// where its garbage breaks the XML first, and a wrong CRC is found after markup that parsed.
TEST(ModelPartReader, StreamedPartsTellDamageFromBadMarkup) {
    plyv::testing::TempDir dir;
    const std::string good = "<model><resources><object id=\"1\"/></resources>" + std::string(600000, ' ') + "</model>";
    // Past a megabyte the member is inflated ahead of the parser.
    const std::string large = "<model><resources><object id=\"1\"/></resources>" + std::string(3 << 20, ' ') + "</model>";
    struct Case {
        const char* what;
        std::string text;
        bool flip_middle = false, wrong_crc = false;
        enum { part, no_part, damaged } expected;
    };
    const std::vector<Case> cases = {
        {"well-formed", good, false, false, Case::part},
        {"a lone lead byte at the end of a piece", std::string((std::size_t{256} << 10) - 1, ' ') + "<model a=\"\xC3\"/>", false,
         false, Case::no_part},
        {"a lead byte ending the member", "<model>\xC3", false, false, Case::no_part},
        {"an unclosed tag across pieces", "<model>" + std::string(300000, ' ') + "<object", false, false, Case::no_part},
        {"bytes flipped mid-stream", good, true, false, Case::damaged},
        {"a wrong CRC after good markup", good, false, true, Case::damaged},
        {"large, well-formed", large, false, false, Case::part},
        {"large, bytes flipped mid-stream", large, true, false, Case::damaged},
        {"large, a wrong CRC after good markup", large, false, true, Case::damaged},
        {"large, unclosed", large.substr(0, large.size() - 2), false, false, Case::no_part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = plyv::testing::make_archive(dir / "part.3mf", {{"3D/3dmodel.model", c.text}});
        if (c.wrong_crc) plyv::testing::corrupt_crc(path, "3D/3dmodel.model");
        if (c.flip_middle) {
            std::string bytes = plyv::testing::read_file(path);
            const std::size_t data = bytes.find("3D/3dmodel.model") + 16;
            for (std::size_t k = 0; k < 16; ++k) bytes[data + 40 + k] ^= 0x5A;
            plyv::testing::write_file(path, bytes);
        }
        const zip::Reader archive(path.string());
        if (c.expected == Case::damaged) {
            EXPECT_THROW(read_model_part(archive, archive.entries().front()), zip::DamagedError);
            continue;
        }
        EXPECT_EQ(read_model_part(archive, archive.entries().front()).has_value(), c.expected == Case::part);
    }
}

}  // namespace
}  // namespace plyv::project
