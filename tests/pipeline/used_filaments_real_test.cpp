// Real projects through the slot plan: a U1 project with mixed filaments comes back as itself.
#include <gtest/gtest.h>

#include "backend/converter/converter.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using plyv::testing::fixture;

std::vector<std::string> extruder_references(const fs::path& archive) {
    static const re::Regex extruder(R"re(key="extruder"\s+value="(\d+)")re");
    std::vector<std::string> out;
    const std::string text = zip::Reader(archive.string()).read("Metadata/model_settings.config");
    for (const auto& m : extruder.find_all(text)) out.push_back(m.str(1));
    return out;
}

// Its objects and parts name the four physical filaments and 34 of its 40 mixed ones (5 to 38); converted with
// itself as the reference, every reference and every filament list stays.
TEST(UsedFilamentsReal, TheU1ProjectKeepsItsMixedFilamentReferences) {
    const fs::path source = fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf");
    plyv::testing::TempDir dir;
    const fs::path reference = dir / "reference.3mf";
    fs::copy_file(source, reference);
    const fs::path output = dir / "out.3mf";
    log::Capture quiet;
    const auto result = converter::convert({source.string(), reference.string(), output.string(), {}, {}, false});

    const auto before = extruder_references(source);
    const auto after = extruder_references(output);
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& n) { return std::stoi(n) > 4; }), 35);
    std::set<std::string> mixed(after.begin(), after.end());
    std::erase_if(mixed, [](const std::string& n) { return std::stoi(n) <= 4; });
    EXPECT_EQ(mixed.size(), 34u);

    const SettingsMap in = project::read_project_settings(source.string());
    const SettingsMap out = project::read_project_settings(output.string());
    for (const char* key : {"mixed_filament_definitions", "filament_settings_id", "filament_colour", "filament_type"}) {
        EXPECT_EQ(out[key], in[key]) << key;
    }
    for (const auto& e : result.diff.slot_remaps) EXPECT_EQ(e.to_index, e.from_index);
    for (const auto& w : result.diff.warnings) {
        EXPECT_NE(w.code, "filament_reference_dropped") << w.message;
        EXPECT_FALSE(w.code.rfind("slots.", 0) == 0) << w.message;
    }
    const std::string model_settings = zip::Reader(output.string()).read("Metadata/model_settings.config");
    EXPECT_NE(model_settings.find("<metadata key=\"filament_map_mode\" value=\"Auto For Flush\"/>"), std::string::npos);
    EXPECT_NE(model_settings.find("<metadata key=\"filament_maps\" value=\"1 1 1 1\"/>"), std::string::npos);
}

// Five MMU3 filaments print together only where the base's embossed digits are, its bottom 0.6 mm: PrusaSlicer's
// volumes are measured on their own triangles, so the conversion and the check of its output name the same heights.
TEST(UsedFilamentsReal, TheMmu3ProjectIsCrowdedOnlyWhereItsDigitsAre) {
    plyv::testing::TempDir dir;
    const fs::path output = dir / "out.3mf";
    log::Capture quiet;
    const auto result = converter::convert({fixture("prusa/prusaslicer29-mmu3-painted-repeated-members.3mf").string(),
                                            (plyv::testing::source_dir() / "profiles/0.20mm Standard - Cube.3mf").string(),
                                            output.string(), {}, {}, false});
    const auto crowded = std::find_if(result.diff.warnings.begin(), result.diff.warnings.end(),
                                      [](const report::Warning& w) { return w.code == "slots.crowded_height"; });
    ASSERT_NE(crowded, result.diff.warnings.end());
    EXPECT_EQ(crowded->evidence["plate"], 1);
    EXPECT_EQ(crowded->evidence["most"], 5);
    ASSERT_EQ(crowded->evidence["heights"].size(), 1u);
    EXPECT_NEAR(crowded->evidence["heights"][0][0].get<double>(), 0.0, 1e-3);
    EXPECT_NEAR(crowded->evidence["heights"][0][1].get<double>(), 0.6, 1e-3);

    std::vector<std::string> errors;
    for (const auto& f : result.output_check.findings) {
        if (f.severity == check::Severity::error) errors.push_back(f.code + ": " + f.message);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().rfind("check.tool_crowded_height", 0), 0u) << errors.front();
    EXPECT_NE(errors.front().find("0.6"), std::string::npos) << errors.front();
}

}  // namespace
}  // namespace plyv
