// Slot normalisation: per-filament lists fitted to the target slots, the slot remap and its events,
// and the Bambu cross-printer mapping of filaments to reference profiles.
#include "backend/stages/filament_slots.hpp"

#include <gtest/gtest.h>

namespace plyv::converter::detail {
namespace {

Json list(std::initializer_list<Json> items) { return Json(std::vector<Json>(items)); }

SettingsMap source_with_ids(int n) {
    Json ids = Json::array();
    for (int i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
    return SettingsMap{{"filament_settings_id", ids}};
}

struct Normalised {
    SlotRemap remap;
    SettingsMap merged;
    std::vector<SlotRemapEvent> events;
};

Normalised normalise(SettingsMap merged, const SettingsMap& source, const std::map<int, int>& slot_map, int n_target) {
    DiffBuilder diff("a.3mf", "b.3mf", "ref");
    SlotRemap remap = normalise_filament_arrays(merged, source, diff, slot_map, n_target);
    return {remap, merged, diff.build().slot_remaps};
}

TEST(NormaliseFilamentArrays, ThreeSlotsOntoFourRepeatTheLastEntry) {
    SettingsMap merged{{"filament_colour", list({"#1", "#2", "#3"})},
                       {"layer_height", "0.2"},
                       {"nozzle_diameter", list({"0.4", "0.4", "0.4"})},
                       {"filament_settings_id", list({"id0", "id1", "id2"})}};
    auto r = normalise(merged, source_with_ids(3), {}, 4);

    EXPECT_EQ(r.remap, (SlotRemap{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(r.merged["filament_colour"], list({"#1", "#2", "#3", "#3"}));
    EXPECT_EQ(r.merged["filament_settings_id"], list({"id0", "id1", "id2", "id2"}));
    // Only "filament_*" keys are fitted, and the key order is kept.
    EXPECT_EQ(r.merged["nozzle_diameter"], list({"0.4", "0.4", "0.4"}));
    EXPECT_EQ(r.merged.dump(),
              R"({"filament_colour":["#1","#2","#3","#3"],"layer_height":"0.2",)"
              R"("nozzle_diameter":["0.4","0.4","0.4"],"filament_settings_id":["id0","id1","id2","id2"]})");
    ASSERT_EQ(r.events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.events[i].from_index, i);
        EXPECT_EQ(r.events[i].to_index, i);
        EXPECT_EQ(r.events[i].filament_id, "id" + std::to_string(i));
    }
}

TEST(NormaliseFilamentArrays, SlotsBeyondTheTargetAreDroppedAndReported) {
    SettingsMap merged{{"filament_type", list({"A", "B", "C", "D", "E", "F"})}};
    auto r = normalise(merged, source_with_ids(6), {}, 4);

    EXPECT_EQ(r.remap, (SlotRemap{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, -1}, {5, -1}}));
    EXPECT_EQ(r.merged["filament_type"], list({"A", "B", "C", "D"}));
    ASSERT_EQ(r.events.size(), 6u);
    EXPECT_EQ(r.events[4].to_index, -1);
    EXPECT_EQ(r.events[5].to_index, -1);
    EXPECT_EQ(to_json(r.events[5]), (Json{{"from_index", 5}, {"to_index", -1}, {"filament_id", "id5"}}));
}

struct FitCase {
    const char* name;
    std::map<int, int> slot_map;
    int n_src;
    Json input;
    Json expected;
};

class FitLists : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitLists, OutputHasOneEntryPerTargetSlot) {
    const FitCase& c = GetParam();
    auto r = normalise(SettingsMap{{"filament_x", c.input}}, source_with_ids(c.n_src), c.slot_map, 4);
    EXPECT_EQ(r.merged["filament_x"], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitLists,
    ::testing::Values(
        // The lowest source slot wins a shared target; unfilled targets take the input's last entry.
        FitCase{"shared_target", {{0, 1}, {1, 1}}, 2, list({"a", "b"}), list({"b", "a", "b", "b"})},
        // Source slots past the list's end contribute nothing.
        FitCase{"short_list", {}, 4, list({"a", "b"}), list({"a", "b", "b", "b"})},
        // A null entry leaves its target open for the next source slot mapped there.
        FitCase{"null_entry", {{0, 0}, {1, 0}}, 3, list({nullptr, "b", "c"}), list({"b", "c", "c", "c"})},
        // Slots the slot map leaves out keep their index; targets past the last toolhead are dropped.
        FitCase{"partial_map", {{0, 3}, {2, 7}}, 3, list({"a", "b", "c"}), list({"c", "b", "c", "a"})},
        // Without source slots every fitted list repeats its last entry.
        FitCase{"no_source_slots", {}, 0, list({"a", "b"}), list({"b", "b", "b", "b"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormaliseFilamentArrays, ScalarsAndEmptyListsAreLeftAlone) {
    SettingsMap merged{{"filament_text", "PLA"}, {"filament_number", 3}, {"filament_empty", Json::array()}};
    auto r = normalise(merged, source_with_ids(2), {}, 4);
    EXPECT_EQ(r.merged, merged);
}

TEST(NormaliseFilamentArrays, NoSourceIdsGiveAnEmptyRemapAndNoEvents) {
    auto r = normalise(SettingsMap{{"filament_colour", list({"#1"})}}, SettingsMap::object(), {}, 2);
    EXPECT_TRUE(r.remap.empty());
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.merged["filament_colour"], list({"#1", "#1"}));
}

TEST(NormaliseFilamentArrays, UnknownFilamentIdIsNull) {
    SettingsMap source{{"filament_settings_id", list({nullptr})}};
    auto r = normalise(SettingsMap::object(), source, {}, 4);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(to_json(r.events[0])["filament_id"], nullptr);
}

// -------------------------------------------------------------------------------------------------

struct Mapped {
    Json profile_ids, filament_ids, nozzle_map;
};

Mapped map_to_reference(const SettingsMap& source, const SettingsMap& reference, int n_target,
                        SettingsMap merged = SettingsMap::object()) {
    map_filaments_to_reference(merged, source, reference, n_target);
    return {merged["filament_settings_id"], merged["filament_ids"], merged["filament_nozzle_map"]};
}

TEST(MapFilamentsToReference, TypeIndexPrefersTheLastBasicProfileElseTheFirst) {
    SettingsMap source{{"filament_type", list({"PLA"})}, {"filament_settings_id", list({"Some PLA"})}};
    SettingsMap with_basic{{"filament_type", list({"PLA", "PLA", "PLA"})},
                           {"filament_settings_id", list({"PLA Matte", "PLA Basic", "PLA Silk"})},
                           {"filament_ids", list({"M", "B", "S"})}};
    SettingsMap without_basic{{"filament_type", list({"PLA", "PLA"})},
                              {"filament_settings_id", list({"PLA Matte", "PLA Silk"})},
                              {"filament_ids", list({"M", "S"})}};

    auto a = map_to_reference(source, with_basic, 1);
    EXPECT_EQ(a.profile_ids, list({"PLA Basic"}));
    EXPECT_EQ(a.filament_ids, list({"B"}));
    EXPECT_EQ(a.nozzle_map, list({"1"}));
    EXPECT_EQ(map_to_reference(source, without_basic, 1).profile_ids, list({"PLA Matte"}));
}

TEST(MapFilamentsToReference, VariantKeywordPicksAmongTheSlotsOwnType) {
    SettingsMap reference{{"filament_type", list({"PETG", "PLA", "PLA", "PLA"})},
                          {"filament_settings_id", list({"PETG Basic", "PLA HF", "PLA Basic", "PLA Silk"})},
                          {"filament_ids", list({"G", "H", "B"})}};
    SettingsMap source{{"filament_type", list({"PLA", "PLA", "PLA", "ABS"})},
                       {"filament_settings_id", list({"Vendor PLA HF", "Vendor PLA Basic", "Vendor Silk+", "ABS Basic"})}};

    auto m = map_to_reference(source, reference, 4);
    // " hf", "basic" and "silk" each pick the first profile of the slot's type holding them: a PLA never takes
    // "PETG Basic", and an ABS with no ABS profile becomes the generic one, not another type's "basic".
    EXPECT_EQ(m.profile_ids, list({"PLA HF", "PLA Basic", "PLA Silk", "Generic ABS"}));
    // A reference filament_ids list that stops short gives an empty id.
    EXPECT_EQ(m.filament_ids, list({"H", "B", "", ""}));
    EXPECT_EQ(m.nozzle_map, list({"1", "1", "1", "0"}));
}

TEST(MapFilamentsToReference, UnknownTypeBecomesGenericAndKeepsTheFittedId) {
    SettingsMap reference{{"filament_type", list({"PLA"})}, {"filament_settings_id", list({"PLA Basic"})}};
    SettingsMap source{{"filament_type", list({"PA-CF", ""})}, {"filament_settings_id", list({"X", "Y"})}};
    SettingsMap merged{{"filament_ids", list({"GFN99", "GFN98"})}, {"filament_nozzle_map", list({"9"})}};

    auto m = map_to_reference(source, reference, 3, merged);
    // Slot 2 is past the source lists: type PLA, found in the reference.
    EXPECT_EQ(m.profile_ids, list({"Generic PA-CF", "Generic PLA", "PLA Basic"}));
    EXPECT_EQ(m.filament_ids, list({"GFN99", "GFN98", ""}));
    EXPECT_EQ(m.nozzle_map, list({"0", "0", "1"}));
}

TEST(MapFilamentsToReference, ExistingKeysKeepTheirPlaceAndNewOnesAreAppended) {
    SettingsMap merged{{"filament_ids", list({"x"})}, {"layer_height", "0.2"}};
    map_filaments_to_reference(merged, SettingsMap::object(), SettingsMap::object(), 1);
    std::vector<std::string> keys;
    for (auto it = merged.begin(); it != merged.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filament_ids", "layer_height", "filament_settings_id",
                                              "filament_nozzle_map"}));
    EXPECT_EQ(merged["filament_settings_id"], list({"Generic PLA"}));
}

// With a colour plan the fix also names its swap pauses; the words follow the language the edge chose.
TEST(SlotWarnings, BeyondTheToolheadsWithAColourPlanInBothLanguages) {
    const SettingsMap source{{"filament_settings_id", Json::array({"A", "B", "C", "D", "Silk E"})},
                             {"filament_colour", Json::array({"#111111", "#222222", "#333333", "#444444", "#FF0000"})}};
    const SlotRemap remap{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const struct {
        Language language;
        bool plan;
        std::string message;
    } cases[] = {
        {Language::en, true,
         "Filaments without a toolhead on this printer (4 toolheads): 5 (Silk E, #FF0000). To print them, put each "
         "filament on a toolhead (slot map), or turn on the colour-swap pauses of the colour plan."},
        {Language::fr, true,
         "Filaments sans tête sur cette imprimante (4 têtes) : 5 (Silk E, #FF0000). Pour les imprimer, attribuez "
         "chaque filament à une tête (correspondance des slots), ou activez les pauses de changement de bobine du "
         "plan de couleurs."},
        {Language::fr, false,
         "Filaments sans tête sur cette imprimante (4 têtes) : 5 (Silk E, #FF0000). Pour les imprimer, attribuez "
         "chaque filament à une tête (correspondance des slots)."},
    };
    for (const auto& c : cases) {
        const LanguageScope scope(c.language);
        const auto warnings = slot_warnings(source, remap, 4, c.plan);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].code, "slots.beyond_toolheads");
        EXPECT_EQ(warnings[0].message, c.message);
        EXPECT_EQ(warnings[0].evidence, Json({{"filaments", {5}}, {"toolheads", 4}}));
    }
}

}  // namespace
}  // namespace plyv::converter::detail
