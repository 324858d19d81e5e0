// Every converted real project through the checker: the errors each output has today are recorded below, and any
// other error fails.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "backend/converter/converter.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "support/fixtures.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;

// Known errors of each converted fixture (U1 target, the genuine U1 project as reference), as
// "<code without check.> <evidence key, else object, else member>".
const std::map<std::string, std::set<std::string>> KNOWN_ERRORS = {
    {"A1 Azura V2_4_12.X1", {}},
    {"CrealityToleranceTest", {}},
    {"CubesWithAll5Modifiers", {}},
    {"Orca_stringhell", {}},
    {"PeggyPalette38+Mini+BRYW", {}},
    // Six filaments listed, its parts on 3 and 5: those two alone come out, on the first two toolheads.
    {"TagCustomization", {}},
    {"UMS5_frame", {}},
    {"a1mini-three-plates", {}},
    // Filament lists kept per nozzle variant: each filament's own standard-nozzle values, one per filament.
    {"h2d-two-nozzle-variants", {}},
    {"production-17-model-files", {}},
    {"prusaslicer29-five-beds-modifiers", {}},
    {"arc", {}},
    {"dodeca_chain_loop_color", {}},
    {"modifierGroup", {}},
    {"multicolor-test-coin", {}},
    // Made for a 0.6 mm nozzle: its 0.48 mm layers come down to what the U1's 0.4 mm nozzles slice.
    {"p1s-0.6-nozzle-0.48-layer", {}},
    // Five MMU3 filaments printing together on four toolheads: the conversion warns and names the heights. The
    // keychain tops' embossed logo modifiers reach past their objects, but modifiers do not place an object.
    {"prusaslicer29-mmu3-painted-repeated-members", {"tool_crowded_height extruder"}},
    // Walls given as a thickness: Cura's own wall count comes out.
    {"cura511-ender3-walls", {}},
    {"pyramid_vertexcolor", {}},
    {"seam_test_object", {}},
    {"slicr3d-prusaslicer261_CR-3D_Calibration_Cube", {}},
    {"superslicer_CR-3D_Dual_Calibration_Cube_Extruder", {}},
    {"superslicer_IDEX Calibration", {}},
    {"superslicer_Temperature calibration", {}},
    {"zfish-molds-print-settings", {}},
};

std::vector<fs::path> convertible_fixtures() {
    std::vector<fs::path> out;
    for (const auto& path : plyv::testing::all_fixture_archives()) {
        const std::string folder = path.parent_path().filename().string();
        // Sliced outputs, an archive without objects and one without triangles are refused before any output exists.
        if (folder != "sliced" && path.stem() != "only_3dmodel_file" && path.stem() != "beam-lattice-only" && !text::starts_with(fs::relative(path, plyv::testing::fixtures_dir()).string(), "presets/")) {
            out.push_back(path);
        }
    }
    return out;
}

class CheckedOutputs : public ::testing::TestWithParam<fs::path> {};

TEST_P(CheckedOutputs, HaveNoErrorBeyondTheKnownOnes) {
    const fs::path source = GetParam();
    plyv::testing::TempDir dir;
    const std::string reference = (dir / "reference.3mf").string();
    fs::copy_file(plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf"), reference);
    stages::ConversionSettings settings;
    settings.reference_profile = "reference";
    log::Capture quiet;
    const auto result = converter::convert({source.string(), reference, (dir / "out.3mf").string(), settings,
                                            rules::load_rules(plyv::testing::source_dir() / "rules_seed"), false});

    auto known = KNOWN_ERRORS.find(source.stem().string());
    ASSERT_NE(known, KNOWN_ERRORS.end()) << "no entry for " << source.stem().string();
    std::set<std::string> errors;
    for (const auto& w : result.diff.warnings) {
        if (!text::starts_with(w.code, "check.") || w.evidence.value("severity", "") != "error") continue;
        std::string label;
        for (const char* field : {"key", "object", "member"}) {
            if (label.empty() && w.evidence[field].is_string()) label = w.evidence[field].get<std::string>();
        }
        const std::string entry = w.code.substr(6) + " " + label;
        errors.insert(entry);
        EXPECT_TRUE(known->second.count(entry)) << "new error: " << entry << " — " << w.message;
    }
    for (const auto& entry : known->second) {
        if (!errors.count(entry)) std::cout << "  fixed since recorded: " << entry << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckedOutputs, ::testing::ValuesIn(convertible_fixtures()), [](const auto& test_info) {
    std::string name;
    for (char c : test_info.param.stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
}  // namespace plyv
