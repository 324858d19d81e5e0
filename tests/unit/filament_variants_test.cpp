// Which entry of a list kept per filament and nozzle variant each filament takes, and which variants a printer has.
#include <gtest/gtest.h>

#include "backend/project/filament_variants.hpp"
#include "backend/project/profile_loader.hpp"
#include "support/fixtures.hpp"

namespace plyv::project {
namespace {

const char* STD = "Direct Drive Standard";
const char* HF = "Direct Drive High Flow";

struct PickCase {
    std::string name;
    Json source;
    std::string wanted;
    Json temperatures;            // nozzle_temperature after the pick
    std::vector<int> missing;     // filaments without the wanted variant
    std::size_t lists = 0;        // lists read per filament
};

std::vector<PickCase> pick_cases() {
    const Json ids = {"a", "b"};
    return {
        {"GroupedByFilament",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {STD, HF, STD, HF}},
          {"filament_self_index", {"1", "1", "2", "2"}}, {"nozzle_temperature", {"220", "250", "230", "260"}}},
         STD, {"220", "230"}, {}, 3},
        {"HighFlowWanted",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {STD, HF, STD, HF}},
          {"filament_self_index", {"1", "1", "2", "2"}}, {"nozzle_temperature", {"220", "250", "230", "260"}}},
         HF, {"250", "260"}, {}, 3},
        // The self index decides, not the order.
        {"InterleavedOrder",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {HF, HF, STD, STD}},
          {"filament_self_index", {"2", "1", "1", "2"}}, {"nozzle_temperature", {"260", "250", "220", "230"}}},
         STD, {"220", "230"}, {}, 3},
        // No self index: entries go filament by filament, as many each.
        {"WithoutSelfIndex",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {HF, STD, HF, STD}},
          {"nozzle_temperature", {"250", "220", "260", "230"}}},
         STD, {"220", "230"}, {}, 2},
        // Filament 2 only has High Flow values: it keeps them, and is named.
        {"WantedVariantMissing",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {STD, HF, HF}},
          {"filament_self_index", {"1", "1", "2"}}, {"nozzle_temperature", {"220", "250", "260"}}},
         STD, {"220", "260"}, {1}, 3},
        // One entry per filament already: nothing to read, but a filament of another variant is still named.
        {"OnePerFilament",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {STD, HF}},
          {"filament_self_index", {"1", "2"}}, {"nozzle_temperature", {"220", "260"}}},
         STD, {"220", "260"}, {1}, 0},
        // Fewer entries than filaments: filament 2 has none, so the layout is not trusted either.
        {"FewerEntriesThanFilaments",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {STD}}, {"filament_self_index", {"1"}},
          {"nozzle_temperature", {"220"}}},
         STD, {"220"}, {}, 0},
        {"NoVariantList", {{"filament_settings_id", ids}, {"nozzle_temperature", {"220", "250", "230"}}}, STD,
         {"220", "250", "230"}, {}, 0},
        // A self index naming a filament the project lacks: the layout is not trusted, nothing changes.
        {"UnreadableLayout",
         {{"filament_settings_id", ids}, {"filament_extruder_variant", {STD, HF, STD, HF}},
          {"filament_self_index", {"1", "1", "3", "3"}}, {"nozzle_temperature", {"220", "250", "230", "260"}}},
         STD, {"220", "250", "230", "260"}, {}, 0},
    };
}

class VariantPicks : public ::testing::TestWithParam<PickCase> {};

TEST_P(VariantPicks, EachFilamentTakesItsEntryOfTheWantedVariant) {
    const PickCase& c = GetParam();
    const VariantPick pick = pick_filament_variant(c.source, c.wanted);
    EXPECT_EQ(pick.settings["nozzle_temperature"], c.temperatures);
    EXPECT_EQ(pick.missing, c.missing);
    EXPECT_EQ(pick.keys.size(), c.lists);
    EXPECT_EQ(pick.warnings.size(), c.missing.empty() ? 0u : 1u);
    EXPECT_EQ(pick.settings["filament_settings_id"], c.source["filament_settings_id"]);
    if (c.lists > 0) {
        if (c.source.contains("filament_self_index")) { EXPECT_EQ(pick.settings["filament_self_index"], Json({"1", "2"})); }
        EXPECT_EQ(pick.settings["filament_extruder_variant"].size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, VariantPicks, ::testing::ValuesIn(pick_cases()),
                         [](const auto& test_info) { return test_info.param.name; });

TEST(FilamentVariants, FlushTablesAndPerPresetListsAreNotReadPerVariant) {
    const Json source = {{"filament_settings_id", {"a", "b"}},
                         {"filament_extruder_variant", {STD, HF, STD, HF}},
                         {"filament_self_index", {"1", "1", "2", "2"}},
                         {"flush_volumes_vector", {"140", "141", "142", "143"}},
                         {"different_settings_to_system", {"p", "f1", "f2", "m"}}};
    const VariantPick pick = pick_filament_variant(source, STD);
    EXPECT_EQ(pick.settings["flush_volumes_vector"], source["flush_volumes_vector"]);
    EXPECT_EQ(pick.settings["different_settings_to_system"], source["different_settings_to_system"]);
}

TEST(FilamentVariants, APrintersVariantsComeFromItsProfile) {
    struct Case {
        Json printer;
        std::vector<std::string> variants;
    };
    const std::vector<Case> cases = {
        {Json::object(), {STD}},
        {{{"extruder_type", {"DirectDrive"}}}, {STD}},  // the older spelling
        {{{"extruder_type", {"Bowden"}}, {"nozzle_volume_type", {"High Flow"}}}, {"Bowden High Flow"}},
        {{{"filament_settings_id", {"a", "b"}},
          {"filament_extruder_variant", {STD, HF, STD, HF}},
          {"filament_self_index", {"1", "1", "2", "2"}}},
         {STD, HF}},
    };
    for (const auto& c : cases) EXPECT_EQ(filament_variants_of(c.printer), c.variants) << c.printer.dump();

    // The bundled references: the U1 and the Bambu targets are all one standard direct-drive nozzle.
    for (const char* profile : {"profiles/0.20mm Standard - Cube.3mf", "bambu_profiles/Bambu Lab P1S 0.4 nozzle - Cube.3mf",
                                "bambu_profiles/Bambu Lab A1 0.2 nozzle - Cube.3mf"}) {
        const SettingsMap settings = project::read_project_settings((plyv::testing::source_dir() / profile).string());
        EXPECT_EQ(filament_variants_of(settings), std::vector<std::string>{STD}) << profile;
    }
}

}  // namespace
}  // namespace plyv::project
