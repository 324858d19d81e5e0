// A conversion checks its output from what the writer kept of it; the checker reading the written file must find
// exactly the same, finding for finding, on real projects of every kind and on the crafted cases below.
#include <algorithm>

#include <gtest/gtest.h>

#include "backend/check/checker.hpp"
#include "backend/converter/converter.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "support/fixtures.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* label;
    fs::path source;
    fs::path reference;
    bool bambu = false;
};

fs::path u1() { return plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf"); }
fs::path standard() { return plyv::testing::source_dir() / "profiles" / "0.20mm Standard - Cube.3mf"; }
fs::path a1() { return plyv::testing::source_dir() / "bambu_profiles" / "Bambu Lab A1 0.2 nozzle - Cube.3mf"; }
fs::path fixture(const char* relative) { return plyv::testing::fixture(relative); }

check::Printer printer_of(const fs::path& reference) {
    SettingsMap settings = project::read_project_settings(reference.string());
    const Json* model = json::find(settings, "printer_model");
    return {model ? json::printed_form(*model) : reference.stem().string(), std::move(settings)};
}

Json findings_of(const check::Report& report) { return check::to_json(report)["findings"]; }

void expect_same_findings(const Case& c) {
    plyv::testing::TempDir dir;
    const fs::path output = dir / "out.3mf";
    log::Capture quiet;
    converter::ConvertArgs args{c.source.string(), c.reference.string(), output.string(), {}, {}, c.bambu};
    const converter::ConversionResult result = converter::convert(args);
    const check::Report on_file = check::check_project(output.string(), printer_of(c.reference));
    EXPECT_EQ(result.output_check.project, on_file.project);
    EXPECT_EQ(findings_of(result.output_check), findings_of(on_file))
        << "in-process:\n" << json::write_pretty(findings_of(result.output_check)) << "\non the file:\n"
        << json::write_pretty(findings_of(on_file));
}

class OutputCheck : public ::testing::TestWithParam<Case> {};

TEST_P(OutputCheck, FindsWhatTheCheckerFindsOnTheWrittenFile) { expect_same_findings(GetParam()); }

// Each kind of source and each way the writer treats a model part: rewritten, painted, split into parts, copied
// as stored, moved on the bed or not, mapped beyond the toolheads.
INSTANTIATE_TEST_SUITE_P(
    RealProjects, OutputCheck,
    ::testing::Values(
        Case{"u1_against_itself", u1(), u1()},
        Case{"coin_against_standard", fixture("bambu/multicolor-test-coin.3mf"), standard()},
        Case{"painted_beyond_toolheads", fixture("bambu/TagCustomization.3mf"), u1()},
        Case{"bambu_large_object_model", fixture("bambu/A1 Azura V2_4_12.X1.3mf"), u1()},
        Case{"bambu_modifiers", fixture("bambu/CubesWithAll5Modifiers.3mf"), standard()},
        Case{"bambu_mode_copies_models", fixture("bambu/modifierGroup.3mf"), a1(), true},
        Case{"prusa_volumes_split", fixture("prusa/superslicer_CR-3D_Dual_Calibration_Cube_Extruder.3mf"), u1()},
        Case{"prusa_large_mesh", fixture("prusa/seam_test_object.3mf"), standard()},
        Case{"prusa_idex", fixture("prusa/superslicer_IDEX Calibration.3mf"), u1()},
        Case{"cura", fixture("cura/UMS5_frame.3mf"), u1()},
        Case{"orca_nine_objects", fixture("orca/Orca_stringhell.3mf"), u1()},
        Case{"orca_without_settings", fixture("orca/arc.3mf"), standard()},
        Case{"creality", fixture("other/CrealityToleranceTest.3mf"), u1()},
        Case{"plain_geometry_only", fixture("plain/pyramid_vertexcolor.3mf"), u1()},
        Case{"hostile_duplicate_paint", fixture("hostile/dup_paint_color.3mf"), u1()},
        Case{"hostile_markup_in_attributes", fixture("hostile/gt_in_model_attribute.3mf"), u1()}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

// A model whose parsed tree and text name different build items: the text move also takes an item tag nested in
// the build item, which the checks do not measure. The build item starts off the bed and is centred on it; the
// check must measure it where the written text puts it.
// A second model part is malformed, a third is named in upper case: both reach the output and the checks.
TEST(OutputCheckCrafted, MeasuresTheWrittenTextWhereTheTreeWouldMoveOtherItems) {
    plyv::testing::TempDir dir;
    const std::string cube =
        "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
        "<vertex x=\"0\" y=\"10\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10\"/></vertices>"
        "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/>"
        "<triangle v1=\"0\" v2=\"2\" v3=\"3\"/><triangle v1=\"1\" v2=\"2\" v3=\"3\"/></triangles></mesh>";
    const std::string model =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
        "<resources><object id=\"1\" name=\"off_the_bed\" type=\"model\">" + cube + "</object></resources>"
        "<build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 -50 20 0\">"
        "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 -50 20 0\"/></item></build></model>";
    const fs::path source = plyv::testing::make_archive(
        dir / "crafted.3mf", {{"3D/3dmodel.model", model},
                              {"3D/Objects/broken.model", "<model><resources></model>"},
                              {"3D/Objects/UPPER.MODEL", "<model><resources/></model>"}});
    expect_same_findings({"crafted", source, u1()});
}

// The coin has five filaments and prints with four (its parts use 1 to 4, the TPU none): the four go on the
// toolheads, the TPU leaves and is listed, and neither the conversion nor the checks speak of missing toolheads.
TEST(OutputCheckReport, TheCoinsUnusedFilamentLeavesWithoutAToolheadWarning) {
    plyv::testing::TempDir dir;
    const fs::path output = dir / "coin.3mf";
    log::Capture quiet;
    const auto result = converter::convert(
        {fixture("bambu/multicolor-test-coin.3mf").string(), standard().string(), output.string(), {}, {}, false});
    std::vector<int> remap, unused;
    for (const auto& e : result.diff.slot_remaps) {
        remap.push_back(static_cast<int>(e.to_index));
        if (e.unused) unused.push_back(static_cast<int>(e.from_index) + 1);
    }
    EXPECT_EQ(remap, (std::vector<int>{0, 1, 2, 3, -1}));
    EXPECT_EQ(unused, std::vector<int>{5});
    const SettingsMap written = project::read_project_settings(output.string());
    EXPECT_EQ(written["filament_type"], Json({"PLA", "PLA", "PLA", "PLA"}));
    const auto speaks_of_toolheads = [](const auto& list) {
        return std::count_if(list.begin(), list.end(), [](const auto& item) {
            return text::starts_with(item.code, "slots.") || item.code == "check.filaments_beyond_toolheads" ||
                   item.code == "check.tool_beyond_toolheads" || item.code == "check.tool_crowded_height" ||
                   item.code == "filament_reference_dropped";
        });
    };
    EXPECT_EQ(speaks_of_toolheads(result.diff.warnings), 0);
    EXPECT_EQ(speaks_of_toolheads(result.output_check.findings), 0);
    // Nor does the check of the source itself, five filaments and all.
    const auto source_check = check::check_project(fixture("bambu/multicolor-test-coin.3mf").string(), printer_of(standard()));
    EXPECT_EQ(speaks_of_toolheads(source_check.findings), 0);
}

}  // namespace
}  // namespace plyv
