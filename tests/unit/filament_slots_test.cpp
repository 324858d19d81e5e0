// Slot normalisation: per-filament lists fitted to the target slots, the slot remap and its events,
// and the Bambu cross-printer mapping of filaments to reference profiles.
#include "backend/stages/filament_slots.hpp"

#include <gtest/gtest.h>
#include "support/scoped_env.hpp"
#include "support/throws.hpp"

namespace plyv::stages {
namespace {

// Checks how per-filament settings are fitted to a printer's slots, from single lists up to the
// whole stage. The first tests go through normalise(), which derives one remap from the source's
// filament ids and feeds it to both the list fitting and the event report. The stage tests then
// run fit_filament_slots on Bambu projects against a four-slot reference, and the remaining ones
// cover slot map validation, the mapping to reference profiles and the warnings. Slots count from
// 0 in maps and events, while error and warning texts count filaments from 1.
Json list(std::initializer_list<Json> items) { return Json(std::vector<Json>(items)); }

// The length of filament_settings_id sets how many source slots the remap holds, so n is the slot
// count. With n = 0 the key is still present, as an empty array.
SettingsMap source_with_ids(int n) {
    Json ids = Json::array();
    for (int i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
    return SettingsMap{{"filament_settings_id", ids}};
}

// Keeps the remap beside the results built from it, so a test can tell a wrong mapping from a
// wrong fitting.
struct Normalised {
    SlotRemap remap;
    SettingsMap merged;
    std::vector<report::SlotRemapEvent> events;
};

// The remap depends on source and slot_map, not on merged, so a list in merged may be longer or
// shorter than the number of source slots. merged is taken by value, which leaves the caller's map
// intact for a later comparison.
Normalised normalise(SettingsMap merged, const SettingsMap& source, const std::map<int, int>& slot_map, int n_target) {
    const SlotRemap remap = remap_of(source, slot_map, n_target);
    return {remap, normalise_filament_arrays(std::move(merged), remap, n_target), slot_remap_events(source, remap)};
}

// Three ids give the remap 0 to 0, 1 to 1 and 2 to 2. No source slot reaches target 3, so it takes
// the last entry, "#3" for the colours and "id2" for the ids.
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
    // Comparing the serialised text pins the key order as well as the values.
    EXPECT_EQ(r.merged.dump(),
              R"({"filament_colour":["#1","#2","#3","#3"],"layer_height":"0.2",)"
              R"("nozzle_diameter":["0.4","0.4","0.4"],"filament_settings_id":["id0","id1","id2","id2"]})");
    // A wrong count has to stop the test here, because the loop below indexes the events directly.
    ASSERT_EQ(r.events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.events[i].from_index, i);
        EXPECT_EQ(r.events[i].to_index, i);
        EXPECT_EQ(r.events[i].filament_id, "id" + std::to_string(i));
    }
}

// Without a slot map each slot keeps its index, so slots 4 and 5 fall outside targets 0 to 3 and
// get -1. They stay in the remap and still produce events, which is how a lost filament remains
// visible in the report.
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

// n_src is separate from the input's length so that a case can have more source slots than list
// entries, as short_list does with 4 slots and 2 entries.
struct FitCase {
    const char* name;
    // Source slot to target slot, both counted from 0; it may cover just some of the slots.
    std::map<int, int> slot_map;
    int n_src;
    Json input;
    Json expected;
};

class FitLists : public ::testing::TestWithParam<FitCase> {};

// The target count is fixed at 4 for these cases. In partial_map, slot 0 puts "a" on target 3,
// slot 1 keeps its index and puts "b" on target 1, and slot 2 is dropped because target 7 does not
// exist. Targets 0 and 2 are then open and take the last entry "c", which gives c, b, c, a.
TEST_P(FitLists, OutputHasOneEntryPerTargetSlot) {
    const FitCase& c = GetParam();
    auto r = normalise(SettingsMap{{"filament_x", c.input}}, source_with_ids(c.n_src), c.slot_map, 4);
    EXPECT_EQ(r.merged["filament_x"], c.expected);
}

// The lambda at the end makes each case's name part of the test name, so names must be unique
// within the suite and free of spaces and dashes.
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
    [](const auto& test_info) { return std::string(test_info.param.name); });

// An empty list has no last entry to repeat, so it stays empty instead of growing to four entries.
// A scalar is not spread over the slots either.
TEST(NormaliseFilamentArrays, ScalarsAndEmptyListsAreLeftAlone) {
    SettingsMap merged{{"filament_text", "PLA"}, {"filament_number", 3}, {"filament_empty", Json::array()}};
    auto r = normalise(merged, source_with_ids(2), {}, 4);
    EXPECT_EQ(r.merged, merged);
}

// Fitting does not depend on the remap having entries: with no slots to place, both targets are
// filled from the list's last entry.
TEST(NormaliseFilamentArrays, NoSourceIdsGiveAnEmptyRemapAndNoEvents) {
    auto r = normalise(SettingsMap{{"filament_colour", list({"#1"})}}, SettingsMap::object(), {}, 2);
    EXPECT_TRUE(r.remap.empty());
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.merged["filament_colour"], list({"#1", "#1"}));
}

// A null id still counts as a source slot, so it yields one event, and the JSON form carries null
// rather than an empty string. merged is empty here, which shows that the events need just the
// source and the remap.
TEST(NormaliseFilamentArrays, UnknownFilamentIdIsNull) {
    SettingsMap source{{"filament_settings_id", list({nullptr})}};
    auto r = normalise(SettingsMap::object(), source, {}, 4);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(to_json(r.events[0])["filament_id"], nullptr);
}

// ---- the stage through its entry point -------------------------------------------------------------

struct StageCase {
    // The fields up to bambu_mode are the stage's input; those after it are what it must return.
    const char* name;
    SettingsMap source;
    std::map<int, int> slot_map;
    bool bambu_mode;
    int n_target;
    SlotRemap remap;
    Json colours;  // filament_colour as written
    // Compared as a whole list, so an unexpected extra warning fails the case too.
    std::vector<std::string> warning_codes;
    std::vector<std::string> log_lines;
};

// The "#R" colours differ from the "#1" style of the sources, so a colour wrongly taken from the
// reference would show up in the result.
SettingsMap u1_reference() {
    return SettingsMap{{"printer_model", "Snapmaker U1"},
                       {"nozzle_diameter", list({"0.4", "0.4", "0.4", "0.4"})},
                       {"filament_settings_id", list({"U1 PLA", "U1 PLA", "U1 PLA", "U1 PLA"})},
                       {"filament_type", list({"PLA", "PLA", "PLA", "PLA"})},
                       {"filament_colour", list({"#R1", "#R2", "#R3", "#R4"})}};
}

// Ids and types are generated to the length of colours, so the number of colours alone sets how
// many filaments the project has.
SettingsMap bambu_source(std::initializer_list<Json> colours) {
    Json ids = Json::array(), types = Json::array();
    for (std::size_t i = 0; i < colours.size(); ++i) {
        ids.push_back("Bambu PLA Basic @BBL X1C");
        types.push_back("PLA");
    }
    return SettingsMap{{"printer_model", "Bambu Lab X1 Carbon"}, {"filament_settings_id", ids},
                       {"filament_type", types}, {"filament_colour", list(colours)}};
}

class FilamentSlotStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(FilamentSlotStage, ReturnsItsPlanAndLeavesTheSourceAlone) {
    const StageCase& c = GetParam();
    const SettingsMap reference = u1_reference();
    const std::vector<std::string> members = {"3D/3dmodel.model"};
    stages::ConversionSettings settings;
    settings.slot_map = c.slot_map;
    const std::vector<rules::RuleDefinition> rules;
    const Context context{c.source, reference, members, settings, rules, c.bambu_mode};
    // Copied before the call, so that the last check can prove the stage worked on its own copy of
    // the settings.
    const SettingsMap before = c.source;

    const SlotOutcome out = fit_filament_slots(c.source, context, std::nullopt, false);
    EXPECT_EQ(out.n_target, c.n_target);
    EXPECT_EQ(out.remap, c.remap);
    EXPECT_EQ(out.settings["filament_colour"], c.colours);
    // One event per source slot is expected, dropped slots included.
    ASSERT_EQ(out.slot_remaps.size(), c.remap.size());
    // at() throws for a slot the remap does not hold, so an event with an invented from_index
    // fails the test instead of comparing against a default.
    for (const auto& event : out.slot_remaps) EXPECT_EQ(event.to_index, c.remap.at(static_cast<int>(event.from_index)));
    std::vector<std::string> codes;
    for (const auto& w : out.warnings) codes.push_back(w.code);
    EXPECT_EQ(codes, c.warning_codes);
    EXPECT_EQ(out.log_lines, c.log_lines);
    EXPECT_TRUE(out.toolhead_of.empty());
    EXPECT_EQ(c.source, before);
}

// In the first case slots 0 and 2 both land on toolhead 2. Slot 0 wins it with "#1", slot 1 gives
// "#2" to toolhead 0, and toolheads 1 and 3 are filled with the last entry "#3". In the Bambu case
// the target count is 5, the number of filaments, although the reference has 4 slots.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilamentSlotStage,
    ::testing::Values(
        // A user's map: four slots whatever the project lists; the lowest source slot wins a shared toolhead.
        StageCase{"user_map_shares_a_toolhead", bambu_source({"#1", "#2", "#3"}), {{0, 2}, {1, 0}}, false, 4,
                  {{0, 2}, {1, 0}, {2, 2}}, list({"#2", "#3", "#1", "#3"}), {},
                  {"STAGE  filament-normalise: remap={0: 2, 1: 0, 2: 2}"}},
        // Six filaments of a Bambu printer on four toolheads, usage unknown: the last two leave, with a warning.
        StageCase{"more_filaments_than_slots", bambu_source({"#1", "#2", "#3", "#4", "#5", "#6"}), {}, false, 4,
                  {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, -1}, {5, -1}}, list({"#1", "#2", "#3", "#4"}),
                  {"slots.dropped"},
                  {"STAGE  filament-normalise: remap={0: 0, 1: 1, 2: 2, 3: 3, 4: -1, 5: -1}"}},
        // The Bambu mode keeps every filament and maps them to the reference's profiles; no slot warning.
        StageCase{"bambu_mode_keeps_every_filament", bambu_source({"#1", "#2", "#3", "#4", "#5"}), {}, true, 5,
                  {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, list({"#1", "#2", "#3", "#4", "#5"}), {},
                  {"STAGE  filament-normalise: remap={0: 0, 1: 1, 2: 2, 3: 3, 4: 4}",
                   "STAGE  filament-profile-remap: done", "STAGE  filament-stride-fix: done (n_ref_slots=4)"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The one slot-map rule of every entry point, with the text the user reads.
TEST(CheckSlotMapFits, RefusesWhatNoEntryPointMayPass) {
    // Map keys count from 0 and messages from 1: key 8 is reported as filament 9, and key -1 as
    // filament 0.
    struct Case {
        std::map<int, int> map;
        int filaments;
        const char* message;  // empty: accepted
    };
    // With 5 filaments, key 4 is the highest accepted. A filament count of 0 switches off that
    // upper limit, so key 7 passes, but toolhead values must still lie in 0 to 3 and negative keys
    // are still refused.
    const std::vector<Case> cases = {
        {{{0, 1}, {4, 0}}, 5, ""},
        {{}, 0, ""},
        {{{7, 3}}, 0, ""},  // a project that lists no filament: the target decides its count
        {{{0, 1}, {8, 0}}, 5, "--slot-map: no filament 9: coin.3mf has 5 filaments"},
        {{{1, 0}}, 1, "--slot-map: no filament 2: coin.3mf has 1 filament"},
        {{{0, 4}}, 5, "slot_map values must be 0-3"},
        {{{0, -1}}, 0, "slot_map values must be 0-3"},
        {{{-1, 0}}, 0, "--slot-map: 0 is not a filament: filaments count from 1"},
    };
    // The expected messages are English, so the locale is set before the first check rather than
    // taken from the machine running the test.
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (*c.message == '\0') {
            EXPECT_NO_THROW(check_slot_map_fits(c.map, c.filaments, "coin.3mf"));
        } else {
            EXPECT_THROW_MSG(check_slot_map_fits(c.map, c.filaments, "coin.3mf"), stages::RequestOptionError, c.message);
        }
    }
}

// -------------------------------------------------------------------------------------------------

struct Mapped {
    Json profile_ids, filament_ids, nozzle_map;
};

// merged stands for settings that were already fitted. The mapping edits it in place, and the
// by-value parameter keeps those edits away from the caller.
Mapped map_to_reference(const SettingsMap& source, const SettingsMap& reference, int n_target,
                        SettingsMap merged = SettingsMap::object()) {
    map_filaments_to_reference(merged, source, reference, n_target);
    return {merged["filament_settings_id"], merged["filament_ids"], merged["filament_nozzle_map"]};
}

// "Some PLA" holds no variant keyword, so the choice falls back to the filament type. With a Basic
// profile present that one wins although it is not first; without one, "PLA Matte" is taken for
// being first.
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
    // "1" goes with a filament that found a reference profile; the tests below expect "0" for one
    // that became generic.
    EXPECT_EQ(a.nozzle_map, list({"1"}));
    EXPECT_EQ(map_to_reference(source, without_basic, 1).profile_ids, list({"PLA Matte"}));
}

TEST(MapFilamentsToReference, VariantKeywordPicksAmongTheSlotsOwnType) {
    // filament_ids is one entry shorter than the profiles. "Vendor Silk+" picks "PLA Silk" at
    // index 3, which has no id there, hence the empty string for that slot.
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

// An empty type becomes "Generic PLA" with nozzle entry "0", even though the reference has a PLA
// profile, whereas a slot past the source lists counts as PLA and does find it.
TEST(MapFilamentsToReference, UnknownTypeBecomesGenericAndKeepsTheFittedId) {
    SettingsMap reference{{"filament_type", list({"PLA"})}, {"filament_settings_id", list({"PLA Basic"})}};
    SettingsMap source{{"filament_type", list({"PA-CF", ""})}, {"filament_settings_id", list({"X", "Y"})}};
    // The two ids must survive for the generic slots, while the nozzle map holding "9" must be
    // replaced completely.
    SettingsMap merged{{"filament_ids", list({"GFN99", "GFN98"})}, {"filament_nozzle_map", list({"9"})}};

    auto m = map_to_reference(source, reference, 3, merged);
    // Slot 2 is past the source lists: type PLA, found in the reference.
    EXPECT_EQ(m.profile_ids, list({"Generic PA-CF", "Generic PLA", "PLA Basic"}));
    EXPECT_EQ(m.filament_ids, list({"GFN99", "GFN98", ""}));
    EXPECT_EQ(m.nozzle_map, list({"0", "0", "1"}));
}

// With empty source and reference the single slot defaults to type PLA and finds no profile, so it
// becomes generic. filament_ids stays first, and the two missing keys go after layer_height.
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
    // Slot 4 is kept at target 4 rather than dropped with -1, so it lies past toolheads 0 to 3.
    // That is the situation reported as slots.beyond_toolheads instead of slots.dropped.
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
        // The scope needs a name: an unnamed temporary would end before slot_warnings builds its
        // text.
        const LanguageScope scope(c.language);
        const auto warnings = slot_warnings(source, remap, 4, c.plan);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].code, "slots.beyond_toolheads");
        EXPECT_EQ(warnings[0].message, c.message);
        // The evidence is the same in both languages and names the filament as 5, counted from 1
        // like the message.
        EXPECT_EQ(warnings[0].evidence, Json({{"filaments", {5}}, {"toolheads", 4}}));
    }
}

}  // namespace
}  // namespace plyv::stages
