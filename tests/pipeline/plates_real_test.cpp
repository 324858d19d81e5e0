// Multi-plate projects converted for the U1: every object of every plate on its own plate's bed in the U1's plate
// grid, measured from the written build items and meshes and named on that plate in the written model settings;
// the checker agrees, and flags an object moved off its plate.
#include <array>
#include <map>

#include <gtest/gtest.h>

#include "backend/check/checker.hpp"
#include "backend/converter/converter.hpp"
#include "backend/project/model_geometry.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/plate_layout.hpp"
#include "support/fixtures.hpp"
#include "support/real_projects.hpp"
#include "support/scoped_env.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using plyv::testing::TempDir;

using plyv::testing::model_parts;

std::map<std::string, project::Box> boxes_by_object(const std::string& archive_path) {
    std::map<std::string, project::Box> out;
    for (const auto& item : project::build_items(model_parts(archive_path), "3D/3dmodel.model")) out[item.id] = item.box;
    return out;
}

struct Converted {
    report::ConversionReport report;
    std::string output;
};

Converted convert_for_u1(const fs::path& source, const TempDir& dir) {
    const std::string reference = (dir / "reference.3mf").string();
    if (!fs::exists(reference)) fs::copy_file(plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf"), reference);
    stages::ConversionSettings settings;
    settings.reference_profile = "reference";
    log::Capture quiet;
    const std::string output = (dir / (source.stem().string() + "-out.3mf")).string();
    auto result = converter::convert({source.string(), reference, output, settings,
                                      rules::load_rules(plyv::testing::source_dir() / "rules_seed"), false});
    return {std::move(result.diff), output};
}

const check::Printer& u1() {
    static const check::Printer printer{
        "Snapmaker U1",
        project::read_project_settings((plyv::testing::source_dir() / "profiles/0.20mm Standard - Cube.3mf").string())};
    return printer;
}

std::vector<std::string> outside_bed(const std::string& archive_path) {
    std::vector<std::string> objects;
    for (const auto& f : check::check_project(archive_path, u1()).findings) {
        if (f.code == "check.outside_bed") objects.push_back(f.evidence.object);
    }
    return objects;
}

// The archive again with one build item (the first naming `object`) moved along x.
fs::path with_item_moved(const std::string& archive_path, const std::string& object, double dx, const fs::path& out) {
    zip::Reader archive(archive_path);
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& name : archive.names()) {
        if (name.back() == '/') continue;
        std::string data = archive.read(name);
        if (name == "3D/3dmodel.model") {
            const std::size_t item = data.find("<item objectid=\"" + object + "\"");
            const std::size_t start = data.find("transform=\"", item) + 11;
            const std::size_t end = data.find('"', start);
            auto numbers = text::split_ws(data.substr(start, end - start));
            numbers[9] = text::format_g(*text::parse_real(numbers[9]) + dx, 12);
            data.replace(start, end - start, text::join(numbers, " "));
        }
        members.emplace_back(name, std::move(data));
    }
    return plyv::testing::make_archive(out, members);
}

struct PlateCase {
    std::string fixture;
    std::map<std::string, int> plate_of;                  // object id -> 1-based plate
    std::vector<std::array<double, 2>> source_origins;    // of each plate in the source's own grid
    std::vector<std::array<double, 2>> target_origins;    // of each plate in the U1's grid (stride 324 mm)
    std::string misplaced;  // an object moved 324 mm along x in the output for the checker to flag
};

void PrintTo(const PlateCase& c, std::ostream* os) { *os << c.fixture; }

class PlatesOnTheU1 : public ::testing::TestWithParam<PlateCase> {};

TEST_P(PlatesOnTheU1, EveryObjectLiesOnItsOwnPlatesBed) {
    const PlateCase& c = GetParam();
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    TempDir dir;
    const fs::path source = plyv::testing::fixture(c.fixture);
    const Converted converted = convert_for_u1(source, dir);
    const auto before = boxes_by_object(source.string()), after = boxes_by_object(converted.output);
    ASSERT_EQ(after.size(), c.plate_of.size());
    const std::size_t plates = c.target_origins.size();

    for (const auto& [object, plate] : c.plate_of) {
        ASSERT_TRUE(after.count(object)) << object;
        const project::Box &was = before.at(object), &is = after.at(object);
        const auto& to = c.target_origins[plate - 1];
        const auto& from = c.source_origins[plate - 1];
        // On the U1 bed of its plate: x 0.5…270.5, y 1…271 from the plate's origin.
        EXPECT_GE(is.min[0], to[0] + 0.5 - 1e-3) << "object " << object;
        EXPECT_LE(is.max[0], to[0] + 270.5 + 1e-3) << "object " << object;
        EXPECT_GE(is.min[1], to[1] + 1 - 1e-3) << "object " << object;
        EXPECT_LE(is.max[1], to[1] + 271 + 1e-3) << "object " << object;
        // Its place on the plate kept, moved by the bed-origin difference (0.5, 1) plus the 3 mm margin.
        EXPECT_NEAR(is.min[0] - to[0], was.min[0] - from[0] + 3.5, 1e-3) << "object " << object;
        EXPECT_NEAR(is.min[1] - to[1], was.min[1] - from[1] + 4, 1e-3) << "object " << object;
        EXPECT_NEAR(is.min[2], was.min[2], 1e-3) << "object " << object;
    }

    // The model settings list each object on its plate, the plates numbered 1…N.
    const std::string settings = zip::Reader(converted.output).read("Metadata/model_settings.config");
    const auto lists = writer::plate_lists(settings);
    ASSERT_EQ(lists.size(), plates);
    for (std::size_t k = 0; k < plates; ++k) {
        EXPECT_TRUE(text::contains(settings, "<metadata key=\"plater_id\" value=\"" + std::to_string(k + 1) + "\"/>"));
        for (const auto& listed : lists[k]) {
            EXPECT_EQ(c.plate_of.at(listed.object_id), static_cast<int>(k + 1)) << "object " << listed.object_id;
        }
    }
    std::size_t listed = 0;
    for (const auto& list : lists) listed += list.size();
    EXPECT_EQ(listed, c.plate_of.size());
    const Json project = json::parse(zip::Reader(converted.output).read("Metadata/project_settings.config"));
    EXPECT_EQ(project["wipe_tower_x"].size(), plates);
    EXPECT_EQ(project["wipe_tower_y"].size(), plates);

    // The report says the plates moved, plate by plate.
    EXPECT_EQ(converted.report.placement["rule"], "per_plate");
    EXPECT_EQ(converted.report.placement["plates"].size(), plates);
    const std::string message = json::text_form(converted.report.placement["message"]);
    EXPECT_FALSE(text::contains(message, "keep their position")) << message;
    EXPECT_TRUE(text::contains(message, "plate " + std::to_string(plates) + " (1 object) moved by 3.5 mm, 4 mm"))
        << message;

    // The checker finds every object on its plate, and flags one moved off it.
    EXPECT_EQ(outside_bed(converted.output), std::vector<std::string>{});
    const fs::path moved = with_item_moved(converted.output, c.misplaced, 324, dir / "misplaced.3mf");
    const auto flagged = outside_bed(moved.string());
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0], "object " + c.misplaced);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PlatesOnTheU1,
    ::testing::Values(
        // Three plates laid out for a 180 mm bed (stride 216 mm); the U1's grid of three has two columns.
        PlateCase{"bambu/a1mini-three-plates.3mf",
                  {{"2", 1}, {"5", 1}, {"8", 2}, {"12", 2}, {"14", 3}},
                  {{0, 0}, {216, 0}, {0, -216}},
                  {{0, 0}, {324, 0}, {0, -324}},
                  "8"},
        // Five PrusaSlicer beds of 210 × 211 mm, 89.308 mm apart: beds 0, 1 (right), 2 (above), 3 (diagonal),
        // 4 (two to the right); the U1's grid of five has three columns.
        PlateCase{"prusa/prusaslicer29-five-beds-modifiers.3mf",
                  {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}},
                  {{0, 0}, {299.3078, 0}, {0, 300.3078}, {299.3078, 300.3078}, {598.6157, 0}},
                  {{0, 0}, {324, 0}, {648, 0}, {0, -324}, {324, -324}},
                  "3"}),
    [](const auto& test_info) {
        std::string name;
        for (char c : fs::path(test_info.param.fixture).stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A Bambu retarget keeps each object's place on its plate, the plates laid on the target's grid: the A1 mini's
// 216 mm stride becomes the P1S's 307.2 mm. A single-plate project already on the bed keeps its model's bytes.
TEST(PlatesOnABambuTarget, KeepTheirPlacesOnTheTargetsGrid) {
    TempDir dir;
    const std::string reference =
        (plyv::testing::source_dir() / "bambu_profiles/Bambu Lab P1S 0.4 nozzle - Cube.3mf").string();
    const auto retarget = [&](const std::string& fixture) {
        log::Capture quiet;
        const std::string output = (dir / (fs::path(fixture).stem().string() + "-P1S.3mf")).string();
        converter::convert({plyv::testing::fixture(fixture).string(), reference, output, {}, {}, true});
        return output;
    };
    const fs::path source = plyv::testing::fixture("bambu/a1mini-three-plates.3mf");
    const auto before = boxes_by_object(source.string()), after = boxes_by_object(retarget("bambu/a1mini-three-plates.3mf"));
    const std::map<std::string, int> plate_of = {{"2", 0}, {"5", 0}, {"8", 1}, {"12", 1}, {"14", 2}};
    const std::vector<std::array<double, 2>> from = {{0, 0}, {216, 0}, {0, -216}}, to = {{0, 0}, {307.2, 0}, {0, -307.2}};
    for (const auto& [object, plate] : plate_of) {
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(after.at(object).min[k] - to[plate][k], before.at(object).min[k] - from[plate][k], 1e-3)
                << "object " << object << " axis " << k;
        }
    }
    const std::string coin = retarget("bambu/multicolor-test-coin.3mf");
    EXPECT_EQ(zip::Reader(coin).read("3D/3dmodel.model"),
              zip::Reader(plyv::testing::fixture("bambu/multicolor-test-coin.3mf").string()).read("3D/3dmodel.model"));
}

// Seventeen build items, each naming object 1 of its own model part: the output gives each a root object, and
// its model settings list the seventeen objects and their instances; the geometry stays the same size.
TEST(ProductionFile, ListsEveryObject) {
    TempDir dir;
    const fs::path source = plyv::testing::fixture("plain/production-17-model-files.3mf");
    const Converted converted = convert_for_u1(source, dir);
    const std::string settings = zip::Reader(converted.output).read("Metadata/model_settings.config");
    const auto lists = writer::plate_lists(settings);
    ASSERT_EQ(lists.size(), 1u);
    std::set<std::string> instances, objects;
    for (const auto& instance : lists[0]) instances.insert(instance.object_id);
    for (std::size_t at = settings.find("<object id=\""); at != std::string::npos; at = settings.find("<object id=\"", at + 1)) {
        objects.insert(settings.substr(at + 12, settings.find('"', at + 12) - at - 12));
    }
    EXPECT_EQ(lists[0].size(), 17u);
    EXPECT_EQ(instances.size(), 17u);
    EXPECT_EQ(objects, instances);

    const auto before = project::build_items(model_parts(source.string()), "3D/3dmodel.model");
    const auto after = project::build_items(model_parts(converted.output), "3D/3dmodel.model");
    ASSERT_EQ(after.size(), 17u);
    ASSERT_EQ(before.size(), 17u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(instances.count(after[i].id)) << after[i].id;
        ASSERT_FALSE(after[i].box.empty()) << i;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(after[i].box.max[k] - after[i].box.min[k], before[i].box.max[k] - before[i].box.min[k], 1e-3);
        }
    }
    EXPECT_EQ(outside_bed(converted.output), std::vector<std::string>{});
}

}  // namespace
}  // namespace plyv
