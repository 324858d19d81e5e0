// A real project made for a 0.6 mm nozzle (0.48 mm layers, 0.5 mm first layer) through the checker and the
// conversion to 0.4 mm nozzles.
#include <gtest/gtest.h>

#include "backend/check/checker.hpp"
#include "backend/check/printer_choice.hpp"
#include "backend/converter/converter.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;

const char* P1S_06 = "orca/p1s-0.6-nozzle-0.48-layer.3mf";

fs::path u1_standard() { return plyv::testing::source_dir() / "profiles" / "0.20mm Standard - Cube.3mf"; }
fs::path p1s_04() { return plyv::testing::source_dir() / "bambu_profiles" / "Bambu Lab P1S 0.4 nozzle - Cube.3mf"; }

std::vector<std::string> layer_findings(const check::Report& report) {
    std::vector<std::string> out;
    for (const auto& f : report.findings) {
        if (text::starts_with(f.code, "check.layer")) {
            out.push_back(std::string(check::severity_name(f.severity)) + " " + f.code + " " + f.evidence.key);
        }
    }
    return out;
}

struct Retarget {
    const char* name;
    fs::path reference;
    bool bambu;
    const char* layer_height;
    const char* first_layer;
};

class P1s06 : public ::testing::TestWithParam<Retarget> {};

TEST_P(P1s06, ComesOutWithLayersTheTargetSlicesAndSaysSo) {
    const Retarget& c = GetParam();
    plyv::testing::TempDir dir;
    const fs::path output = dir / "out.3mf";
    log::Capture quiet;
    const auto result = converter::convert({plyv::testing::fixture(P1S_06).string(), c.reference.string(),
                                            output.string(), stages::ConversionSettings{}, {}, c.bambu});
    const SettingsMap settings = project::read_project_settings(output.string());
    EXPECT_EQ(settings["layer_height"], c.layer_height);
    EXPECT_EQ(settings["initial_layer_print_height"], c.first_layer);
    EXPECT_EQ(settings["enable_prime_tower"], "1");  // one object on its plate

    std::vector<std::string> fitted;
    for (const auto& w : result.diff.warnings) {
        if (w.code == "layers.height_fitted") {
            fitted.push_back(w.evidence["key"].get<std::string>() + " " + w.evidence["from"].get<std::string>() + "→" +
                             w.evidence["to"].get<std::string>());
        }
        EXPECT_NE(w.code, "layers.object_heights_fitted");  // its objects set no height of their own
        EXPECT_NE(w.code, "layers.prime_tower_off");
    }
    EXPECT_EQ(fitted, (std::vector<std::string>{std::string("layer_height 0.48→") + c.layer_height,
                                                std::string("initial_layer_print_height 0.5→") + c.first_layer}));
    // The output passes, read back from the file as from the conversion's own check.
    const check::Printer target = check::printer_of_profile(c.reference.string(), "target");
    EXPECT_TRUE(layer_findings(check::check_project(output.string(), target)).empty());
    EXPECT_TRUE(layer_findings(result.output_check).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, P1s06,
    ::testing::Values(Retarget{"U1", u1_standard(), false, "0.32", "0.32"},
                      Retarget{"P1S04", p1s_04(), true, "0.28", "0.28"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// As it is, the project cannot slice on 0.4 mm nozzles: the checker says so for both layers, whichever printer.
TEST(P1s06AsItIs, IsFlaggedForLayersAboveTheNozzle) {
    for (const fs::path& profile : {u1_standard(), p1s_04()}) {
        SCOPED_TRACE(profile.filename().string());
        const check::Report report =
            check::check_project(plyv::testing::fixture(P1S_06).string(), check::printer_of_profile(profile.string(), "it"));
        EXPECT_EQ(layer_findings(report),
                  (std::vector<std::string>{"error check.layer_above_nozzle layer_height",
                                            "error check.layer_above_nozzle initial_layer_print_height"}));
        EXPECT_TRUE(report.has_error());
    }
}

}  // namespace
}  // namespace plyv
