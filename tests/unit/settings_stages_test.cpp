// Each settings stage through its own entry point: a tiny working map and context in, the stage's map and events out.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/stages/advanced_overrides.hpp"
#include "backend/stages/filament_rules.hpp"
#include "backend/stages/gcode_swapper.hpp"
#include "backend/stages/key_filter.hpp"
#include "backend/stages/layer_height_guards.hpp"
#include "backend/stages/layer_heights.hpp"
#include "backend/stages/reference_defaults.hpp"
#include "backend/stages/sentinels.hpp"

namespace plyv::stages {
namespace {

// What a stage reads besides the working map; members are the source archive's, by name.
struct Inputs {
    // Both maps start as an empty object rather than null, so a test that sets neither still gives
    // the stage a map to look keys up in.
    SettingsMap source = SettingsMap::object();
    SettingsMap reference = SettingsMap::object();
    // Serves twice in run(): its keys become the list of member names and its values the texts the
    // reader returns, so the two can't disagree.
    std::map<std::string, std::string> members;
    ConversionSettings settings;
    std::vector<rules::RuleDefinition> rules;
    bool bambu_mode = false;
    // Positions in the source's filament lists, counted from 0: {1} names the second filament, the
    // "tpu" of the filament rules test.
    std::vector<int> unused_filaments;

    // Packs these inputs into a Context and calls the stage directly, with no other stage before
    // or after it. It is const and takes the working map by value, so a test can run the same
    // Inputs again after changing one field, and a map passed by name stays as it was for later
    // comparison.
    Outcome run(Stage stage, SettingsMap working) const {
        // A local list, because the Context takes the names apart from the texts. It must live
        // until the stage has returned, which is why the stage is called inside this function.
        // Names come out in the sorted order of the map.
        std::vector<std::string> names;
        for (const auto& [name, text] : members) names.push_back(name);
        // The values go in by position, so their order has to follow the Context's own fields. The
        // reader captures this object by pointer and looks a member up when the stage asks for it.
        const Context context{source, reference, names, settings, rules, bambu_mode,
                              [this](std::string_view name) -> std::optional<std::string> {
                                  // The map is keyed by std::string with the default comparison,
                                  // which can't search by a string_view, hence the copy.
                                  auto it = members.find(std::string(name));
                                  // An absent member is nullopt, which a stage can tell from a
                                  // member that is present with empty text.
                                  if (it == members.end()) return std::nullopt;
                                  return it->second;
                              },
                              unused_filaments};
        return stage(std::move(working), context);
    }
};

// Keeps order and repeats, so comparing the result with a list also checks how many warnings came
// and in which order.
std::vector<std::string> codes(const Events& events) {
    std::vector<std::string> out;
    for (const auto& w : events.warnings) out.push_back(w.code);
    return out;
}

// Every case starts from the same two keys. An override value that isn't an object, such as the
// array here, must act like no overrides: same map, no log line, nothing listed.
TEST(AdvancedOverridesStage, SetsEachKeyAsGivenAndListsIt) {
    const struct {
        const char* name;
        Json overrides;
        SettingsMap expected;
        std::vector<std::string> log;
    } cases[] = {
        {"none", Json::object(), {{"brim_width", "3"}, {"layer_height", "0.2"}}, {}},
        {"not a mapping", Json::array({"brim_width"}), {{"brim_width", "3"}, {"layer_height", "0.2"}}, {}},
        // A number stays a number over the project's text; a key the map lacks comes last.
        {"replaced and added", Json{{"brim_width", 5}, {"fuzzy_skin", "none"}},
         {{"brim_width", 5}, {"layer_height", "0.2"}, {"fuzzy_skin", "none"}},
         {"STAGE  advanced-overrides: 2 keys"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.settings.advanced_overrides = c.overrides;
        const Outcome out = in.run(apply_advanced_overrides, {{"brim_width", "3"}, {"layer_height", "0.2"}});
        // Comparing the dumped text makes both the key order and the type of each value count: 5
        // and "5" dump differently, so a number turned into text would fail here.
        EXPECT_EQ(out.settings.dump(), c.expected.dump());
        EXPECT_EQ(out.events.log_lines, c.log);
        // The array case has a size of 1 yet must list nothing, so the expected count is taken
        // from the overrides only when they are an object. Being an ASSERT, it also stops the test
        // before the loop below could look up a key in an array.
        ASSERT_EQ(out.events.advanced_overrides.size(), c.overrides.is_object() ? c.overrides.size() : 0u);
        for (const auto& [key, value] : out.events.advanced_overrides) EXPECT_EQ(value, c.overrides[key]) << key;
    }
}

TEST(SentinelsStage, UnsetAndNoSlotValuesBecomeWhatTheTargetReads) {
    // Each entry serves one branch: a positive width that can be borrowed, a zero width that
    // can't, and a value to put in place of -1. tree_support_wall_count is left out on purpose, so
    // its -1 has nothing to become and must stay.
    const SettingsMap reference = {{"line_width", "0.42"}, {"outer_wall_line_width", "0"}, {"prime_tower_lift_height", "2"}};
    const struct {
        const char* name;
        SettingsMap working, expected;
        std::vector<std::string> log;
    } cases[] = {
        {"no slot, as text or number", {{"wall_filament", "0"}, {"support_filament", 0}, {"sparse_infill_filament", "2"}},
         {{"wall_filament", "1"}, {"support_filament", "1"}, {"sparse_infill_filament", "2"}},
         {"STAGE  sentinels: slot=2 neg=0 enum=0 lw=0"}},
        // A zero line width takes the reference's only where that one is positive.
        {"zero line widths", {{"line_width", 0}, {"outer_wall_line_width", "0"}, {"inner_wall_line_width", "0.45"}},
         {{"line_width", "0.42"}, {"outer_wall_line_width", "0"}, {"inner_wall_line_width", "0.45"}},
         {"STAGE  sentinels: lw_zero=1"}},
        // -1 takes the reference's value where it has one; a key of no such role keeps its -1.
        {"unset", {{"prime_tower_lift_height", "-1"}, {"tree_support_wall_count", -1}, {"raft_layers", -1}},
         {{"prime_tower_lift_height", "2"}, {"tree_support_wall_count", -1}, {"raft_layers", -1}},
         {"STAGE  sentinels: slot=0 neg=1 enum=0 lw=0"}},
        {"renamed choices", {{"support_style", "tree_organic"}, {"ensure_vertical_shell_thickness", "partial"}},
         {{"support_style", "default"}, {"ensure_vertical_shell_thickness", "ensure_all"}},
         {"STAGE  sentinels: slot=0 neg=0 enum=2 lw=0"}},
        {"nothing to fix", {{"wall_filament", "3"}, {"support_style", "snug"}}, {{"wall_filament", "3"}, {"support_style", "snug"}}, {}},
    };
    // The log tells the repairs apart. Slot, unset and renamed values share one line of counters,
    // while the case that changes line widths alone expects the short lw_zero form. Counters count
    // changed values: "slot=2" covers "0" and 0, which both become the text "1", but not the "2"
    // that already names a slot. A map with nothing to repair logs nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.reference = reference;
        const Outcome out = in.run(fix_sentinels, c.working);
        EXPECT_EQ(out.settings.dump(), c.expected.dump());
        EXPECT_EQ(out.events.log_lines, c.log);
        // These repairs show up in the log alone; none of them is worth a warning to the reader.
        EXPECT_TRUE(out.events.warnings.empty());
    }
}

TEST(SchemaFilterStage, KeepsTheReferencesKeysTheIdentityAndWhatTheTargetNeeds) {
    Inputs in;
    // Only the keys matter to the filter: layer_height keeps the project's 0.28 although the
    // reference says 0.2. printer_model is in the reference but not in the working map, and its
    // absence from the expected result shows that the filter removes keys and doesn't add any.
    in.reference = {{"layer_height", "0.2"}, {"printer_model", "Snapmaker U1"}};
    const Outcome out = in.run(filter_schema, {{"layer_height", "0.28"},
                                               {"bambu_only_fan", "1"},
                                               {"printer_settings_id", "X1C"},  // identity, not in the reference
                                               {"custom_gcode_per_layer", "x"},  // outside the schema, yet read
                                               {"enable_wrapping", "0"}});
    EXPECT_EQ(out.settings.dump(),
              SettingsMap({{"layer_height", "0.28"}, {"printer_settings_id", "X1C"}, {"custom_gcode_per_layer", "x"}}).dump());
    // Stops the test if the count is wrong, since the lines below index the list directly.
    ASSERT_EQ(out.events.keys_dropped.size(), 2u);
    EXPECT_EQ(out.events.keys_dropped[0].key, "bambu_only_fan");
    EXPECT_EQ(out.events.keys_dropped[1].key, "enable_wrapping");
    EXPECT_EQ(out.events.keys_dropped[1].reason, "not-in-target-schema");
    EXPECT_EQ(out.events.log_lines, std::vector<std::string>{"STAGE  key-filter: 2 keys dropped"});
}

// The same working map is run with clamping on and off, so the second case can expect exactly what
// went in. Of the five keys three change: travel_speed 900 goes to 500, the first outer_wall_speed
// goes from 300 to 200 while its 100 is already under the ceiling, and inner_wall_speed 0 goes to
// 150.
TEST(ClampStage, HoldsSpeedsUnderTheReferenceUnlessTurnedOff) {
    const SettingsMap reference = {{"travel_speed", "500"}, {"outer_wall_speed", Json::array({"200"})},
                                   {"inner_wall_speed", "150"}, {"layer_height", "0.2"}, {"bridge_speed", "0"}};
    const SettingsMap working = {{"travel_speed", "900"}, {"outer_wall_speed", Json::array({"300", "100"})},
                                 {"inner_wall_speed", "0"}, {"layer_height", "0.3"}, {"bridge_speed", "80"}};
    // One expected clamp event. A value inside a list is named by key and position, as in
    // "outer_wall_speed[0]", so a list gives one event per changed element and "3 values clamped"
    // counts elements, not keys.
    struct Clamped {
        std::string key;
        Json from, to;
    };
    const struct {
        bool clamp;
        SettingsMap expected;
        std::vector<Clamped> clamped;
        std::vector<std::string> log;
    } cases[] = {
        // The list is held element by element against the reference's last entry; an unset speed takes the
        // ceiling; the reference's 0 is no ceiling; a key of no speed role is left alone.
        {true,
         {{"travel_speed", "500"}, {"outer_wall_speed", Json::array({"200", "100"})}, {"inner_wall_speed", "150"},
          {"layer_height", "0.3"}, {"bridge_speed", "80"}},
         {{"travel_speed", "900", "500"}, {"outer_wall_speed[0]", "300", "200"}, {"inner_wall_speed", "0", "150"}},
         {"STAGE  clamp: 3 values clamped"}},
        {false, working, {}, {"STAGE  clamp: skipped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clamp);
        Inputs in;
        in.reference = reference;
        // Turning the setting off still leaves a "skipped" line in the log, which tells that case
        // from a run that found nothing to clamp.
        in.settings.clamp_speeds = c.clamp;
        const Outcome out = in.run(clamp_ceilings, working);
        EXPECT_EQ(out.settings.dump(), c.expected.dump());
        EXPECT_EQ(out.events.log_lines, c.log);
        // The events are compared by position below, so the counts must agree first and the order
        // of the events is part of what is checked.
        ASSERT_EQ(out.events.values_clamped.size(), c.clamped.size());
        for (std::size_t i = 0; i < c.clamped.size(); ++i) {
            EXPECT_EQ(out.events.values_clamped[i].key, c.clamped[i].key);
            EXPECT_EQ(out.events.values_clamped[i].from_value, c.clamped[i].from);
            EXPECT_EQ(out.events.values_clamped[i].to_value, c.clamped[i].to);
        }
    }
}

TEST(GcodeBlocksStage, TakesTheReferencesBlocksAndSaysWhichChanged) {
    Inputs in;
    // layer_height is here with a value unlike the project's, to show that the stage takes G-code
    // blocks from the reference and leaves ordinary settings alone: 0.3 must survive.
    in.reference = {{"machine_start_gcode", "G28 ; U1"}, {"machine_end_gcode", "M84"}, {"layer_height", "0.2"}};
    const Outcome out = in.run(swap_gcode_blocks, {{"machine_start_gcode", "G28 X1C start"},
                                                   {"layer_height", "0.3"},
                                                   {"time_lapse_gcode", "M971"}});
    // A block the project had keeps its place; one it lacked comes last; one the reference lacks goes.
    EXPECT_EQ(out.settings.dump(), SettingsMap({{"machine_start_gcode", "G28 ; U1"}, {"layer_height", "0.3"},
                                                {"machine_end_gcode", "M84"}}).dump());
    // Gathered by key so that the order of the events doesn't matter. Sizes are the byte lengths
    // of the texts: "G28 X1C start" is 13 and "G28 ; U1" is 8. A side that has no block counts as
    // 0, so an added end block reads {0, 3} and a removed time-lapse block {4, 0}; all three count
    // as replaced in the log.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sizes;
    for (const auto& e : out.events.gcode_swaps) sizes[e.key] = {e.from_bytes, e.to_bytes};
    const std::map<std::string, std::pair<std::int64_t, std::int64_t>> expected = {
        {"machine_start_gcode", {13, 8}}, {"machine_end_gcode", {0, 3}}, {"time_lapse_gcode", {4, 0}}};
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(out.events.log_lines, std::vector<std::string>{"STAGE  gcode-swap: 3 blocks replaced"});
}

// A plain missing key is copied whole, but a filament list is built anew with one entry for each
// source slot. In "by type", petg finds the reference's PETG despite the case and gets 12, ABS has
// no match and falls back to the first filament's 21, and PLA gets 21. The reference has two
// filaments and the result three entries, because the source has three slots.
TEST(ReferenceDefaultsStage, MissingKeysComeFromTheReferenceAndFilamentListsFromTheSlotsType) {
    const SettingsMap reference = {{"layer_height", "0.2"},
                                   {"brim_width", "5"},
                                   {"filament_settings_id", Json::array({"U1 PLA", "U1 PETG"})},
                                   {"filament_type", Json::array({"PLA", "PETG"})},
                                   {"filament_max_volumetric_speed", Json::array({"21", "12"})}};
    const struct {
        const char* name;
        SettingsMap source;
        SettingsMap added;  // after the source's own keys and layer_height, in the reference's order
    } cases[] = {
        // Each source slot borrows from the reference filament of its type, else from the first.
        {"by type", {{"filament_settings_id", Json::array({"a", "b", "c"})}, {"filament_type", Json::array({"petg", "ABS", "PLA"})}},
         {{"brim_width", "5"}, {"filament_max_volumetric_speed", Json::array({"12", "21", "21"})}}},
        {"no types", {{"filament_settings_id", Json::array({"a", "b"})}},
         {{"brim_width", "5"}, {"filament_type", Json::array({"PLA", "PLA"})},
          {"filament_max_volumetric_speed", Json::array({"21", "21"})}}},
        // No filament listed: one slot, the reference's first filament.
        {"no filaments", SettingsMap::object(),
         {{"brim_width", "5"}, {"filament_settings_id", Json::array({"U1 PLA"})}, {"filament_type", Json::array({"PLA"})},
          {"filament_max_volumetric_speed", Json::array({"21"})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.reference = reference;
        in.source = c.source;
        // The stage reads the source for its slots and types and fills gaps in the working map, so
        // both are given the same filament lists. layer_height is then set to a value unlike the
        // reference's, so that overwriting it would show.
        SettingsMap working = c.source;
        working["layer_height"] = "0.28";
        SettingsMap expected = working;  // the project's own values stay, layer_height among them
        // Assigning a key the map lacks puts it at the end, so this loop builds the order the
        // stage must produce as well as its values.
        for (auto it = c.added.begin(); it != c.added.end(); ++it) expected[it.key()] = *it;
        const Outcome out = in.run(add_reference_defaults, working);
        EXPECT_EQ(out.settings.dump(), expected.dump());
        EXPECT_TRUE(out.events.log_lines.empty());
    }
}

// The two fixups don't depend on each other. The tower wall becomes a rectangle only when
// bambu_mode is off, while the printer list follows the reference in either mode, and the
// project's X1C stays where the reference has no such list.
TEST(ModeFixupsStage, RectangularTowerForTheU1AndTheReferencesPrinters) {
    const struct {
        bool bambu;
        bool reference_names_printers;
        SettingsMap expected;
    } cases[] = {
        {false, true, {{"wipe_tower_wall_type", "rectangle"}, {"print_compatible_printers", Json::array({"Snapmaker U1"})}}},
        {false, false, {{"wipe_tower_wall_type", "rectangle"}, {"print_compatible_printers", Json::array({"X1C"})}}},
        {true, true, {{"wipe_tower_wall_type", "cone"}, {"print_compatible_printers", Json::array({"Snapmaker U1"})}}},
    };
    for (const auto& c : cases) {
        // Both flags side by side name the case in a failure: "01" is bambu_mode off with printers
        // named by the reference.
        SCOPED_TRACE(std::to_string(c.bambu) + std::to_string(c.reference_names_printers));
        Inputs in;
        in.bambu_mode = c.bambu;
        if (c.reference_names_printers) in.reference["print_compatible_printers"] = Json::array({"Snapmaker U1"});
        const Outcome out = in.run(apply_mode_fixups, {{"wipe_tower_wall_type", "cone"},
                                                       {"print_compatible_printers", Json::array({"X1C"})}});
        EXPECT_EQ(out.settings.dump(), c.expected.dump());
    }
}

// Makes a rule with just the fields these tests need. Without a filament type the match condition
// stays unset, and the tests rely on such a rule applying to the whole project.
rules::RuleDefinition rule(const char* name, std::int64_t priority, Json overrides,
                           std::optional<std::string> filament_type = std::nullopt) {
    rules::RuleDefinition r;
    r.name = name;
    r.priority = priority;
    r.overrides = std::move(overrides);
    r.match.filament_type = std::move(filament_type);
    return r;
}

TEST(FilamentRulesStage, AppliesMatchingRulesToTheFilamentsInUseAndWarnsOfConflicts) {
    // The filament types are given in the source and not in the working map: the stage has to find
    // there that slot 1 is TPU, and then change position 1 of the working list.
    const SettingsMap source = {{"filament_settings_id", Json::array({"pla", "tpu"})},
                                {"filament_type", Json::array({"PLA", "TPU"})}};
    const SettingsMap working = {{"filament_max_volumetric_speed", Json::array({"20", "20"})}, {"travel_speed", "300"}};
    const auto tpu = rule("TPU", 5, Json{{"filament_max_volumetric_speed", "3.5"}}, "TPU");
    const auto slow = rule("slow", 1, Json{{"travel_speed", "150"}});
    // The higher priority is applied later and so wins. The conflict case passes slower before
    // slow, yet expects them matched as slow, slower with a final travel_speed of 100, which shows
    // that priority decides and not the order of the list.
    const auto slower = rule("slower", 2, Json{{"travel_speed", "100"}});
    const struct {
        const char* name;
        std::vector<rules::RuleDefinition> rules;
        bool apply;
        // With slot 1 unused, the TPU rule has no slot left to match, so the map stays whole and
        // the rule isn't reported as matched.
        std::vector<int> unused;
        SettingsMap expected;
        std::vector<std::string> matched;
        std::vector<std::string> warnings;
    } cases[] = {
        {"turned off", {tpu}, false, {}, working, {}, {}},
        {"no rules", {}, true, {}, working, {}, {}},
        // The rule sets the matched slot's value only.
        {"matched slot", {tpu}, true, {}, {{"filament_max_volumetric_speed", Json::array({"20", "3.5"})}, {"travel_speed", "300"}},
         {"TPU"}, {}},
        // A filament nothing prints with matches no rule.
        {"unused filament", {tpu}, true, {1}, working, {}, {}},
        {"two rules, one key", {slower, slow}, true, {}, {{"filament_max_volumetric_speed", Json::array({"20", "20"})}, {"travel_speed", "100"}},
         {"slow", "slower"}, {"rules.conflict"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.source = source;
        in.rules = c.rules;
        in.settings.apply_rules = c.apply;
        in.unused_filaments = c.unused;
        const Outcome out = in.run(apply_filament_rules, working);
        EXPECT_EQ(out.settings.dump(), c.expected.dump());
        std::vector<std::string> matched;
        for (const auto& m : out.events.rules_matched) matched.push_back(m.rule_name);
        EXPECT_EQ(matched, c.matched);
        EXPECT_EQ(codes(out.events), c.warnings);
    }
}

TEST(FilamentRulesStage, SaysWhyItDidNothingAndWhichRuleWonInTheReadersLanguage) {
    Inputs in;
    // No source filaments are set in this test, so this rule for TPU can't match anything. The
    // first run stops at the setting, and the second gets as far as matching and finds nothing;
    // each has its own log line.
    in.rules = {rule("TPU", 5, Json{{"travel_speed", "100"}}, "TPU")};
    in.settings.apply_rules = false;
    EXPECT_EQ(in.run(apply_filament_rules, {{"travel_speed", "300"}}).events.log_lines,
              std::vector<std::string>{"STAGE  rules: skipped (apply_rules=False, n_rules=1)"});
    in.settings.apply_rules = true;
    EXPECT_EQ(in.run(apply_filament_rules, {{"travel_speed", "300"}}).events.log_lines,
              std::vector<std::string>{"STAGE  rules: no rules matched"});

    // These two rules name no filament type, so they match even though the source is empty.
    in.rules = {rule("slow", 1, Json{{"travel_speed", "150"}}), rule("slower", 2, Json{{"travel_speed", "100"}})};
    for (const auto& [language, message] :
         {std::pair{Language::fr, "Les règles « slow » et « slower » règlent toutes deux travel_speed pour tout le projet : "
                                  "« slower » l'emporte (appliquée après)."},
          std::pair{Language::en, "Rules 'slow' and 'slower' both set travel_speed for the whole project: 'slower' wins "
                                  "(applied later)."}}) {
        // The stage writes its message while it runs, so the language must be set before the call.
        // The scope ends with each turn of the loop, and the next one sets its own.
        const LanguageScope scope(language);
        const Outcome out = in.run(apply_filament_rules, {{"travel_speed", "300"}});
        ASSERT_EQ(out.events.warnings.size(), 1u);
        EXPECT_EQ(out.events.warnings[0].message, message);
        // The evidence is the same in both languages, so code can read it without parsing the
        // message. The slot is null because travel_speed is one value for the whole project and
        // not a list by filament.
        EXPECT_EQ(out.events.warnings[0].evidence,
                  Json({{"key", "travel_speed"}, {"slot", nullptr}, {"winner", "slower"}, {"overridden", "slow"}}));
    }
}

// Builds a small model settings document from pairs of name and layer height. Objects get ids 1,
// 2, 3 in list order and all stand on one plate, so their heights can be compared with each other.
// Names and heights go into the XML as they are and must hold no quotes, ampersands or angle
// brackets.
std::string model_settings(const std::vector<std::pair<std::string, std::string>>& objects) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    int id = 1;
    for (const auto& [name, height] : objects) {
        xml += "  <object id=\"" + std::to_string(id++) + "\">\n    <metadata key=\"name\" value=\"" + name + "\"/>\n";
        // An empty height leaves the entry out altogether, which makes the object take the
        // project's layer_height.
        if (!height.empty()) xml += "    <metadata key=\"layer_height\" value=\"" + height + "\"/>\n";
        xml += "  </object>\n";
    }
    return xml + "  <plate>\n    <metadata key=\"plater_id\" value=\"1\"/>\n" +
           [&] {
               std::string instances;
               // By now the loop above has moved id one past the last object: with two objects it
               // is 3, and the plate lists instances 1 and 2.
               for (int i = 1; i < id; ++i) {
                   instances += "    <model_instance>\n      <metadata key=\"object_id\" value=\"" + std::to_string(i) +
                                "\"/>\n    </model_instance>\n";
               }
               return instances;
           }() +
           "  </plate>\n</config>\n";
}

// A tower goes off in two ways here: a variable height profile with no model settings to say where
// the objects stand, or a plate with unequal heights. In the latter A has 0.12 and B, having none
// of its own, takes the project's 0.2; with A at 0.2 they agree and the tower stays. A tower that
// was already off gives no warning, since nothing changed.
TEST(PrimeTowerGuardStage, TurnsTheTowerOffWhereTheSlicerWouldNotBuildIt) {
    const struct {
        const char* name;
        std::map<std::string, std::string> members;
        SettingsMap working;
        const char* tower;     // enable_prime_tower after the stage
        // Null where the case has no support_type in its working map, so the check is skipped.
        const char* supports;  // support_type after the stage
        std::vector<std::string> warnings;
    } cases[] = {
        {"no variable heights", {}, {{"enable_prime_tower", "1"}, {"support_type", "tree(auto)"}}, "1", "tree(auto)", {}},
        {"objects unknown", {{project::LAYER_HEIGHTS_PROFILE, "object_id=1|0.2;0.1"}},
         {{"enable_prime_tower", "1"}, {"support_type", "tree(auto)"}}, "0", "normal(auto)",
         {"layers.prime_tower_off"}},
        {"tower already off", {{project::LAYER_HEIGHTS_PROFILE, "object_id=1|0.2;0.1"}},
         {{"enable_prime_tower", "0"}, {"support_type", "normal(auto)"}}, "0", "normal(auto)", {}},
        // Two objects of one plate with different layer heights: the slicer builds no tower over them.
        {"heights differ on a plate", {{project::MODEL_SETTINGS, model_settings({{"A", "0.12"}, {"B", ""}})}},
         {{"enable_prime_tower", "1"}, {"layer_height", "0.2"}}, "0", nullptr, {"layers.prime_tower_off"}},
        {"heights agree", {{project::MODEL_SETTINGS, model_settings({{"A", "0.2"}, {"B", ""}})}},
         {{"enable_prime_tower", "1"}, {"layer_height", "0.2"}}, "1", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.members = c.members;
        const Outcome out = in.run(guard_variable_layer_height, c.working);
        EXPECT_EQ(out.settings["enable_prime_tower"], c.tower);
        // The result is const, and looking up a key it lacks is not allowed there, so support_type
        // is read only where the case expects one.
        if (c.supports) {
            EXPECT_EQ(out.settings["support_type"], c.supports);
        }
        EXPECT_EQ(codes(out.events), c.warnings);
    }
}

TEST(LayerHeightsStage, BringsHeightsIntoTheTargetsRangeAndSaysWhy) {
    const SettingsMap u1 = {{"printer_model", "Snapmaker U1"}, {"nozzle_diameter", Json::array({"0.4", "0.4"})},
                            {"min_layer_height", Json::array({"0.08"})}, {"max_layer_height", Json::array({"0.28"})}};
    // Copies the base profile and lays the case's keys over it, so an extra max_layer_height of
    // 0.6 replaces the 0.28. With named false the printer_model goes, which leads to the messages
    // that say "the printer".
    const auto with = [&](SettingsMap extra, bool named = true) {
        SettingsMap map = u1;
        if (!named) map.erase("printer_model");
        for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = *it;
        return map;
    };
    const struct {
        const char* name;
        SettingsMap working;
        Language language;
        // Lists just the keys worth checking; the rest of the map isn't compared.
        std::map<std::string, std::string> heights;  // after the stage
        std::vector<std::string> messages;
    } cases[] = {
        {"inside", with({{"layer_height", "0.2"}, {"initial_layer_print_height", "0.2"}}), Language::fr,
         {{"layer_height", "0.2"}, {"initial_layer_print_height", "0.2"}}, {}},
        {"above and below", with({{"layer_height", "0.32"}, {"initial_layer_print_height", "0.05"}}), Language::fr,
         {{"layer_height", "0.28"}, {"initial_layer_print_height", "0.08"}},
         {"La hauteur de couche de 0.32 mm dépasse le maximum du profil de la Snapmaker U1 ; elle passe à 0.28 mm "
          "(plage du profil : 0.08–0.28 mm).",
          "La hauteur de la première couche de 0.05 mm est sous le minimum du profil de la Snapmaker U1 ; elle passe "
          "à 0.08 mm (plage du profil : 0.08–0.28 mm)."}},
        {"above and below, in English", with({{"layer_height", "0.32"}, {"initial_layer_print_height", "0.05"}}),
         Language::en, {{"layer_height", "0.28"}, {"initial_layer_print_height", "0.08"}},
         {"The layer height of 0.32 mm is above the Snapmaker U1 profile's maximum; it is now 0.28 mm (the profile's "
          "range: 0.08–0.28 mm).",
          "The first layer height of 0.05 mm is below the Snapmaker U1 profile's minimum; it is now 0.08 mm (the "
          "profile's range: 0.08–0.28 mm)."}},
        {"over the nozzle", with({{"layer_height", "0.5"}, {"max_layer_height", Json::array({"0.6"})}}), Language::en,
         {{"layer_height", "0.4"}},
         {"The layer height of 0.5 mm is more than the Snapmaker U1's 0.4 mm nozzles: the slicer would refuse to "
          "slice; it is now 0.4 mm (the profile's range: 0.08–0.4 mm)."}},
        // A profile that names no printer model is "the printer", in words that still read.
        {"printer unnamed", with({{"layer_height", "0.5"}, {"max_layer_height", Json::array({"0.6"})}}, false),
         Language::fr, {{"layer_height", "0.4"}},
         {"La hauteur de couche de 0.5 mm dépasse les buses de 0.4 mm de l'imprimante : le slicer refuserait de "
          "trancher ; elle passe à 0.4 mm (plage du profil : 0.08–0.4 mm)."}},
        {"printer unnamed, in English", with({{"layer_height", "0.32"}}, false), Language::en, {{"layer_height", "0.28"}},
         {"The layer height of 0.32 mm is above the printer profile's maximum; it is now 0.28 mm (the profile's range: "
          "0.08–0.28 mm)."}},
    };
    // The upper bound is the lower of the profile's maximum and the nozzle diameter. With a
    // maximum of 0.6 and 0.4 mm nozzles, a height of 0.5 is inside the profile but becomes 0.4,
    // the message blames the nozzles, and the range it quotes ends at 0.4. With the usual 0.28 the
    // profile is the limit, so 0.32 becomes 0.28.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LanguageScope scope(c.language);
        Inputs in;
        const Outcome out = in.run(fit_layer_heights, c.working);
        for (const auto& [key, height] : c.heights) EXPECT_EQ(out.settings[key], height) << key;
        std::vector<std::string> messages;
        for (const auto& w : out.events.warnings) {
            EXPECT_EQ(w.code, "layers.height_fitted");
            messages.push_back(w.message);
        }
        // Compares whole texts in order: the layer height is reported before the first layer's,
        // and a height already in range must give no message.
        EXPECT_EQ(messages, c.messages);
    }
}

TEST(LayerHeightsStage, ObjectsOwnHeightsAreReportedWithTheRangeTheyWereBroughtInto) {
    Inputs in;
    // One object above the range, one inside and one below. Cube goes from 0.5 to 0.28 and Pin
    // from 0.04 to 0.08, while Cone's 0.16 fits and must not be named, which is why two changes
    // are expected for three objects.
    in.members = {{project::MODEL_SETTINGS, model_settings({{"Cube", "0.5"}, {"Cone", "0.16"}, {"Pin", "0.04"}})}};
    // The project's own 0.2 is in range, so any warning here comes from the objects alone.
    const SettingsMap working = {{"printer_model", "Snapmaker U1"}, {"nozzle_diameter", Json::array({"0.4"})},
                                 {"min_layer_height", Json::array({"0.08"})}, {"max_layer_height", Json::array({"0.28"})},
                                 {"layer_height", "0.2"}};
    for (const auto& [language, message] :
         {std::pair{Language::fr, "Hauteurs de couche propres aux objets ramenées dans les 0.08–0.28 mm que tranche la "
                                  "Snapmaker U1 : Cube 0.5 → 0.28 mm; Pin 0.04 → 0.08 mm."},
          std::pair{Language::en, "Objects' own layer heights brought into the 0.08–0.28 mm the Snapmaker U1 slices: "
                                  "Cube 0.5 → 0.28 mm; Pin 0.04 → 0.08 mm."}}) {
        const LanguageScope scope(language);
        const Outcome out = in.run(fit_layer_heights, working);
        EXPECT_EQ(out.settings.dump(), working.dump());  // the documents are the writer's to rewrite
        // Checks that there is exactly one warning for all the objects together, and stops the
        // test before the lines below read the first one.
        ASSERT_EQ(codes(out.events), std::vector<std::string>{"layers.object_heights_fitted"});
        EXPECT_EQ(out.events.warnings[0].message, message);
        EXPECT_EQ(out.events.warnings[0].evidence["changes"].size(), 2u);
        EXPECT_EQ(out.events.log_lines, std::vector<std::string>{"STAGE  layer-heights: 2 object values"});
    }
}

}  // namespace
}  // namespace plyv::stages
