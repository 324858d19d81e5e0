// Rules engine: rule file validation and loading, matching evidence, application order and the seed rules.
#include "backend/rules/rules_engine.hpp"
#include "backend/project/option_groups.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "backend/rules/overrides_filter.hpp"
#include "backend/support/json.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;

// Goes from YAML text to a record without a file, so its errors are ValidationError and carry no
// file name; load_message below covers the errors of the file loader.
rules::RuleDefinition parse(const std::string& yaml_text) { return rules::parse_rule_mapping(yaml::load(yaml_text)); }

std::string validation_message(const std::string& yaml_text) {
    return testing::message_of<rules::ValidationError>([&] { parse(yaml_text); });
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run at the same time out of each
        // other's directories.
        path_ = fs::temp_directory_path() / ("plyv_rules_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing; an exception leaving a
        // destructor would end the whole test program.
        fs::remove_all(path_, ec);
    }
    // The name may include a folder, as in "sub/z.yaml", but that folder has to exist already.
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of its
    // statement, so the file is complete when the path is returned.
    fs::path write(const std::string& name, const std::string& content) const {
        fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string load_message(const fs::path& file) {
    return testing::message_of<rules::RuleLoadError>([&] { rules::load_rule_file(file); });
}

// Builds a rule directly, without YAML or validation. The defaults give a rule named "r" with no
// overrides and priority 0, so a test spells out just the parts it depends on.
rules::RuleDefinition rule_with(rules::RuleMatchConditions match, Json overrides = Json::object(), std::int64_t priority = 0,
                         std::string name = "r") {
    rules::RuleDefinition rule;
    rule.name = std::move(name);
    rule.match = std::move(match);
    rule.overrides = std::move(overrides);
    rule.priority = priority;
    return rule;
}

// Keeps ALLOW_GCODE_OVERRIDES unset for the tests that depend on the default policy.
class GcodePolicyUnset : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string before the variable is removed, because the pointer
        // from getenv need not stay valid after unsetenv.
        if (const char* old = std::getenv("ALLOW_GCODE_OVERRIDES")) saved_ = old;
        ::unsetenv("ALLOW_GCODE_OVERRIDES");
    }
    void TearDown() override {
        // Restores a value that was there before the test. If there was none, nothing is done
        // here, so a test that sets the variable has to unset it itself.
        if (saved_) ::setenv("ALLOW_GCODE_OVERRIDES", saved_->c_str(), 1);
    }

private:
    // Empty means the variable did not exist, which differs from existing with an empty value.
    std::optional<std::string> saved_;
};

// ---- record validation

TEST(RuleValidation, RejectsEachBadFieldWithItsKeyAndReason) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // Unquoted YAML scalars change kind before validation sees them: no becomes a boolean, and
    // 0.20 becomes a number whose last zero is lost. Text fields therefore refuse them and suggest
    // quotes. A priority has to be whole and fit the integer type, so 1.5, 1.0e+30 and a
    // twenty-digit number share one message. When several fields are bad, their messages are
    // joined with "; " in field order, so one attempt shows the author all three mistakes.
    const std::vector<Case> cases = {
        {"description: x", "name: field required"},
        {"name: '   '", "name: rule name cannot be empty"},
        {"name:", "name: must have a value"},
        {"name: 123", "name: must be text, not a number (quote the value)"},
        {"name: x\ndescription:", "description: must have a value"},
        {"name: x\ndescription: [a]", "description: must be text, not a list"},
        {"name: x\noverrides:", "overrides: must have a value"},
        {"name: x\noverrides: [a, b]", "overrides: must be a mapping of settings, not a list"},
        {"name: x\noverrides:\n  1: a", "overrides: setting keys must be text, not a number (1)"},
        {"name: x\nmatch:", "match: must have a value"},
        {"name: x\nmatch: PLA", "match: must be a mapping of conditions, not text"},
        {"name: x\nmatch:\n  base_profile_contains: 0.20",
         "match.base_profile_contains: must be text, not a number (quote the value)"},
        {"name: x\nmatch:\n  filament_vendor: no",
         "match.filament_vendor: must be text, not a boolean (quote the value)"},
        // A misspelt condition would leave the rule matching every project.
        {"name: x\nmatch:\n  filament_typ: PLA", "match.filament_typ: unknown condition; did you mean filament_type?"},
        {"name: x\nmatch:\n  flament_vendor: Generic\n  filament_type: PLA",
         "match.flament_vendor: unknown condition; did you mean filament_vendor?"},
        {"name: x\nmatch:\n  colour: red",
         "match.colour: unknown condition; a rule matches on filament_settings_id_contains, filament_vendor, "
         "filament_type or base_profile_contains"},
        {"name: x\npriority: 1.5", "priority: must be a whole number"},
        {"name: x\npriority: high", "priority: must be a whole number"},
        {"name: x\npriority: true", "priority: must be a whole number"},
        {"name: x\npriority: 99999999999999999999", "priority: must be a whole number"},
        {"name: x\npriority: 1.0e+30", "priority: must be a whole number"},
        {"name: x\npriority:", "priority: must have a value"},
        {"name: x\nenabled: maybe", "enabled: must be a boolean (true or false)"},
        {"name: x\nenabled: 2", "enabled: must be a boolean (true or false)"},
        {"name: x\nenabled:", "enabled: must have a value"},
        {"name: x\nsource_path: 5", "source_path: must be text, not a number (quote the value)"},
        {"name: ''\npriority: x\nenabled: []",
         "name: rule name cannot be empty; priority: must be a whole number; enabled: must be a boolean (true or false)"},
        {"- a\n- b", "top-level must be a mapping"},
    };
    // The YAML is added to the failure output, since the cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(validation_message(c.yaml), c.message) << c.yaml;
}

TEST(RuleValidation, AcceptsLenientPriorityAndEnabledForms) {
    struct Case {
        const char* yaml;
        std::int64_t priority;
        bool enabled;
    };
    // A priority may be a whole number written as text, with blanks around it, or as 4.0. Enabled
    // takes yes, off or true as text in any of the letter cases shown, and the numbers 0 and 1; 2
    // is refused in the table above.
    const std::vector<Case> cases = {
        {"name: x", 0, true},
        {"name: x\npriority: 7\nenabled: false", 7, false},
        {"name: x\npriority: '-3'\nenabled: 'yes'", -3, true},
        {"name: x\npriority: 4.0\nenabled: 0", 4, false},
        {"name: x\npriority: ' 12 '\nenabled: 1", 12, true},
        {"name: x\nenabled: 'Off'", 0, false},
        {"name: x\nenabled: 'TRUE'", 0, true},
        {"name: x\nenabled: off", 0, false},
    };
    for (const auto& c : cases) {
        rules::RuleDefinition rule = parse(c.yaml);
        EXPECT_EQ(rule.priority, c.priority) << c.yaml;
        EXPECT_EQ(rule.enabled, c.enabled) << c.yaml;
    }
}

// Unknown top-level fields are ignored; an unknown condition is refused (see the refusal cases above).
TEST(RuleValidation, BuildsTheRecordTrimmedWithOverridesInFileOrderAndIgnoresUnknownKeys) {
    // A null is handled by field: ~ under a condition means the condition is absent, and a blank
    // source_path is accepted, while a blank name or description is an error. The quoted '0.20'
    // stays text and so is a valid condition.
    rules::RuleDefinition rule = parse(R"(
name: "  PETG tuning  "
colour: blue
match:
  filament_type: PETG
  filament_vendor: ~
  base_profile_contains: '0.20'
overrides:
  z_key: '1'
  a_key: 0.2
  fan: [ '30', '30' ]
  flag: yes
  nested: {a: 1}
source_path:
)");
    EXPECT_EQ(rule.name, "PETG tuning");
    EXPECT_EQ(rule.description, "");
    EXPECT_EQ(rule.match.filament_type, "PETG");
    EXPECT_EQ(rule.match.filament_vendor, std::nullopt);
    EXPECT_EQ(rule.match.base_profile_contains, "0.20");
    EXPECT_EQ(rule.match.filament_settings_id_contains, std::nullopt);
    // Comparing the dumped text checks order as well as content: z_key stays ahead of a_key, so
    // the overrides are not sorted. The bare yes arrives as true.
    EXPECT_EQ(rule.overrides.dump(),
              R"({"z_key":"1","a_key":0.2,"fan":["30","30"],"flag":true,"nested":{"a":1}})");
    EXPECT_EQ(rule.source_path, std::nullopt);
}

// ---- files and directories

TEST(RuleFiles, LoadErrorsNameTheFile) {
    TempDir dir;
    // Messages start with the bare file name, without its directory. An empty file is treated like
    // a list or plain text, as something that is not a mapping.
    EXPECT_EQ(load_message(dir.write("list.yaml", "- a\n- b\n")), "list.yaml: top-level must be a mapping");
    EXPECT_EQ(load_message(dir.write("empty.yaml", "")), "empty.yaml: top-level must be a mapping");
    EXPECT_EQ(load_message(dir.write("text.yaml", "just text\n")), "text.yaml: top-level must be a mapping");
    EXPECT_EQ(load_message(dir.write("bare.yaml", "name: x\noverrides:\n")), "bare.yaml: overrides: must have a value");
    EXPECT_EQ(load_message(dir.write("num.yaml", "name: x\nmatch:\n  filament_type: 0.20\n")),
              "num.yaml: match.filament_type: must be text, not a number (quote the value)");
    EXPECT_NO_THROW(rules::load_rule_file(dir.write("quoted.yaml", "name: x\nmatch:\n  filament_type: '0.20'\n")));

    const std::string bad = load_message(dir.write("bad.yaml", "name: [unclosed\n"));
    // Text up to the dash is fixed by the loader; what follows comes from the YAML parser, so the
    // test requires it to exist without comparing its words.
    const std::string prefix = "bad.yaml: invalid YAML \u2014 ";
    ASSERT_EQ(bad.substr(0, prefix.size()), prefix);
    EXPECT_GT(bad.size(), prefix.size());  // the parser's own description follows
}

TEST(RuleFiles, ReadAndDecodingFailuresAreNotRuleLoadErrors) {
    TempDir dir;
    // The byte e9 followed by a line break is not valid UTF-8, so decoding fails before any YAML
    // is parsed. The exception keeps its own type and is not wrapped as a rule error.
    EXPECT_THROW(rules::load_rule_file(dir.write("latin1.yaml", "name: caf\xe9\n")), utf8::DecodeError);
    EXPECT_THROW(rules::load_rule_file(dir.path() / "missing.yaml"), fs::filesystem_error);
    fs::create_directory(dir.path() / "folder.yaml");
    EXPECT_THROW(rules::load_rule_file(dir.path() / "folder.yaml"), fs::filesystem_error);
    // Entries are picked by extension without checking that they are regular files, so a directory
    // called folder.yaml is opened and its failure reaches the caller.
    EXPECT_THROW(rules::load_rules(dir.path()), fs::filesystem_error);  // the folder has a rule extension
}

TEST(RuleFiles, LoadSetsTheSourcePathReplacingTheFilesOwn) {
    TempDir dir;
    // A source_path written in the file is valid input, but the loader overwrites it with the path
    // it really read.
    fs::path file = dir.write("r.yaml", "name: r\nsource_path: /elsewhere.yaml\n");
    EXPECT_EQ(rules::load_rule_file(file).source_path, file.string());
}

TEST(RuleFiles, LoadRulesTakesYamlFilesInNameOrderAndFailsOnTheFirstBadOne) {
    // A missing directory gives an empty list, whereas a missing file named directly throws.
    EXPECT_TRUE(rules::load_rules("/nonexistent/plyv/rules").empty());

    TempDir dir;
    // Files are created as b, a, c so that creation order cannot pass for name order. The
    // extension is matched without regard to case, which lets a.YML in.
    dir.write("b.yaml", "name: B\n");
    dir.write("a.YML", "name: A\n");
    dir.write("c.yml", "name: C\n");
    dir.write("notes.txt", "not: [a rule\n");
    // std::filesystem sees a name that is just a leading dot and letters as having no extension,
    // so this file is skipped. Its content is a list, which would raise an error if it were read.
    dir.write(".yaml", "- hidden and without extension\n");
    fs::create_directory(dir.path() / "sub");
    // The directory is not searched recursively; this list would also fail to load as a rule.
    dir.write("sub/z.yaml", "- nested files are not read\n");
    auto rules = rules::load_rules(dir.path());
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].name, "A");
    EXPECT_EQ(rules[1].name, "B");
    EXPECT_EQ(rules[2].name, "C");
    EXPECT_EQ(rules[0].source_path, (dir.path() / "a.YML").string());

    // In name order the files are now a.YML, b.yaml, b2.yaml, b3.yaml. Loading stops at b2, so the
    // broken YAML in b3 is not the error reported, and the good rules before it are not returned.
    dir.write("b2.yaml", "name: ''\n");
    dir.write("b3.yaml", "[broken\n");
    try {
        rules::load_rules(dir.path());
        FAIL() << "expected RuleLoadError";
    } catch (const rules::RuleLoadError& e) {
        EXPECT_EQ(std::string(e.what()), "b2.yaml: name: rule name cannot be empty");
    }
}

TEST(RuleFiles, HugeRuleBodiesLoadAndApply) {
    TempDir dir;
    // About 10 MB each: many override keys, and one long text value.
    std::string many = "name: many\noverrides:\n";
    // A lookup that scanned the existing keys for each new one would need billions of comparisons
    // at this size, so slow handling of overrides shows up as a very long test.
    const int keys = 400000;
    for (int i = 0; i < keys; ++i) many += "  key_" + std::to_string(i) + ": '" + std::to_string(i) + "'\n";
    rules::RuleDefinition rule = rules::load_rule_file(dir.write("many.yaml", many));
    ASSERT_EQ(rule.overrides.size(), static_cast<std::size_t>(keys));

    // One of the two settings is also a rule key, so the result has 400000 + 1 keys. key_5 takes
    // the new value but keeps its first place.
    SettingsMap settings = {{"key_5", "old"}, {"travel_speed", "300"}};
    auto [out, events] = rules::apply_rules(settings, {rule}, rules::FilamentContext{});
    ASSERT_EQ(out.size(), static_cast<std::size_t>(keys) + 1);
    EXPECT_EQ(out.begin().key(), "key_5");
    EXPECT_EQ(out.at("key_5"), "5");
    EXPECT_EQ(out.at("key_399999"), "399999");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].overrides_applied.size(), static_cast<std::size_t>(keys));

    // The shift gives 10 * 1048576, or 10485760 characters in a single quoted value.
    std::string long_text = "name: long\noverrides:\n  notes: '" + std::string(10 << 20, 'x') + "'\n";
    EXPECT_EQ(rules::load_rule_file(dir.write("long.yaml", long_text)).overrides.at("notes").get_ref<const std::string&>().size(),
              std::size_t{10} << 20);
}

// ---- dump

TEST(RuleDump, WritesBlockYamlInFieldOrderWithoutSourcePathOrNullConditions) {
    rules::RuleDefinition rule = rule_with({std::nullopt, std::nullopt, "TPU", "0.20"},
                                    {{"outer_wall_speed", "25"}, {"fan", Json::array({"30", "30"})}, {"flag", true}}, 5,
                                    "TPU \u2014 slow");
    rule.description = "Soft filament";
    rule.source_path = "/rules/tpu.yaml";
    // Text that looks like a number is written in quotes; a bare 0.20 would read back as a number
    // and be refused as a condition. The two unset conditions and the source path leave no line
    // behind.
    EXPECT_EQ(rules::dump_rule(rule),
              "name: TPU \u2014 slow\n"
              "description: Soft filament\n"
              "match:\n"
              "  filament_type: TPU\n"
              "  base_profile_contains: '0.20'\n"
              "overrides:\n"
              "  outer_wall_speed: '25'\n"
              "  fan:\n"
              "  - '30'\n"
              "  - '30'\n"
              "  flag: true\n"
              "priority: 5\n"
              "enabled: true\n");

    // Empty parts are written as '' or {} because a key with nothing after it reads as null, which
    // the loader refuses for description, match and overrides.
    rules::RuleDefinition bare = rule_with({});
    EXPECT_EQ(rules::dump_rule(bare), "name: r\ndescription: ''\nmatch: {}\noverrides: {}\npriority: 0\nenabled: true\n");
}

TEST(RuleDump, ReadsBackAsTheSameRule) {
    // Values chosen to be easily damaged on the way through YAML: "yes" must stay text and not
    // turn into a boolean, null must stay null, and the tiny number must keep its value.
    rules::RuleDefinition rule = rule_with({"pla", "Bambu Lab", std::nullopt, std::nullopt},
                                    {{"a", "yes"}, {"b", 0.00001}, {"c", nullptr}, {"d", "caf\u00e9"}}, -2);
    rule.enabled = false;
    rule.description = "multi\nline";
    rules::RuleDefinition back = parse(rules::dump_rule(rule));
    EXPECT_EQ(back.name, rule.name);
    EXPECT_EQ(back.description, rule.description);
    EXPECT_EQ(to_json(back.match), to_json(rule.match));
    // The dumped text is compared, so the order of the overrides has to survive as well.
    EXPECT_EQ(back.overrides.dump(), rule.overrides.dump());
    EXPECT_EQ(back.priority, -2);
    EXPECT_FALSE(back.enabled);
}

// ---- context and matching

TEST(FilamentContextTest, FromSettingsTakesTextFormsOfListsAndScalars) {
    rules::FilamentContext ctx = rules::FilamentContext::from_settings(
        {{"filament_settings_id", Json::array({"Bambu PLA Basic", 3, nullptr})},
         {"filament_vendor", "Generic"},
         {"filament_type", nullptr},
         {"print_settings_id", "0.20mm Standard"}});
    // Elements are turned into text one for one: 3 becomes "3" and a null inside the list becomes
    // "None", which keeps later entries at their slot index. A null in place of the list, as for
    // the type, gives no entries.
    EXPECT_EQ(ctx.settings_ids, (std::vector<std::string>{"Bambu PLA Basic", "3", "None"}));
    EXPECT_EQ(ctx.vendors, (std::vector<std::string>{"Generic"}));
    EXPECT_TRUE(ctx.types.empty());
    EXPECT_EQ(ctx.base_profile, "0.20mm Standard");

    rules::FilamentContext none = rules::FilamentContext::from_settings(Json::object());
    EXPECT_TRUE(none.settings_ids.empty() && none.vendors.empty() && none.types.empty());
    EXPECT_EQ(none.base_profile, "");
}

struct MatchCase {
    // Used as the generated test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    rules::RuleMatchConditions match;
    rules::FilamentContext ctx;
    Json evidence;  // empty: no match
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Evidence) {
    const auto& c = GetParam();
    // Both sides are compared as text, so the order of the evidence keys counts: the profile
    // first, then the index, id, vendor and type of the filament.
    EXPECT_EQ(rules::detail::rule_matches(rule_with(c.match), c.ctx).dump(), c.evidence.dump());
}

// Shorthand for the positional conditions in the table, whose order is settings id, vendor, type,
// base profile.
const std::nullopt_t none = std::nullopt;
// The lists are read side by side by index: filament 0 is Generic PETG, A, PETG and filament 1 is
// Other PLA, B, PLA.
const rules::FilamentContext kTwoFilaments{{"Generic PETG", "Other PLA"}, {"A", "B"}, {"PETG", "PLA"}, "0.20mm Standard @BBL X1C"};

// Vendor "B" with type "PETG" fails because each holds for a different filament, and one filament
// has to satisfy every filament condition. An empty profile condition counts as absent, but an
// empty vendor still needs a filament to exist. Lists may differ in length: a filament known just
// by its type gets a null id, and a missing vendor or type is left out. When several filaments
// match, the first is described and filament_indexes names them all.
INSTANTIATE_TEST_SUITE_P(
    RulesEngine, MatchTable,
    ::testing::Values(
        MatchCase{"NoConditionsIsUnconditional", {}, kTwoFilaments, {{"matched", "unconditional"}}},
        MatchCase{"EmptyProfileConditionIsAbsent", {none, none, none, ""}, {}, {{"matched", "unconditional"}}},
        MatchCase{"ProfileSubstringCaseSensitive", {none, none, none, "Standard"}, kTwoFilaments,
                  {{"base_profile", "0.20mm Standard @BBL X1C"}}},
        MatchCase{"ProfileWrongCaseFails", {none, none, none, "standard"}, kTwoFilaments, Json::object()},
        MatchCase{"SettingsIdCaseInsensitive", {"pla", none, none, none}, {{"Bambu PLA Basic"}, {}, {}, ""},
                  {{"filament_index", 0}, {"filament_settings_id", "Bambu PLA Basic"}}},
        MatchCase{"VendorCaseSensitive", {none, "bambu lab", none, none}, {{"x"}, {"Bambu Lab"}, {"PLA"}, ""},
                  Json::object()},
        MatchCase{"ConditionsMustHoldForOneFilament", {none, "B", "PETG", none}, kTwoFilaments, Json::object()},
        MatchCase{"SecondFilamentMatches", {none, "B", "PLA", none}, kTwoFilaments,
                  {{"filament_index", 1},
                   {"filament_settings_id", "Other PLA"},
                   {"filament_vendor", "B"},
                   {"filament_type", "PLA"}}},
        MatchCase{"ProfileAndFilamentEvidenceTogether", {"petg", none, none, "@BBL"}, kTwoFilaments,
                  {{"base_profile", "0.20mm Standard @BBL X1C"},
                   {"filament_index", 0},
                   {"filament_settings_id", "Generic PETG"},
                   {"filament_vendor", "A"},
                   {"filament_type", "PETG"}}},
        MatchCase{"ProfileFailureStopsBeforeFilaments", {"petg", none, none, "Draft"}, kTwoFilaments, Json::object()},
        MatchCase{"IndexWithoutVendorList", {"y", none, none, none}, {{"X", "Y"}, {}, {}, ""},
                  {{"filament_index", 1}, {"filament_settings_id", "Y"}}},
        MatchCase{"EmptyVendorMatchesMissingVendorList", {none, "", none, none}, {{"X"}, {}, {}, ""},
                  {{"filament_index", 0}, {"filament_settings_id", "X"}}},
        MatchCase{"EmptyVendorWithoutFilamentsFails", {none, "", none, none}, {}, Json::object()},
        MatchCase{"EmptySettingsIdConditionMatchesEveryFilamentAndShowsTheFirst", {"", none, none, none}, kTwoFilaments,
                  {{"filament_index", 0},
                   {"filament_settings_id", "Generic PETG"},
                   {"filament_vendor", "A"},
                   {"filament_type", "PETG"},
                   {"filament_indexes", {0, 1}}}},
        MatchCase{"IdMissingWhereTypeListIsLonger", {none, none, "PLA", none}, {{}, {}, {"PETG", "PLA"}, ""},
                  {{"filament_index", 1}, {"filament_settings_id", nullptr}, {"filament_type", "PLA"}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(RulesEngine, FindMatchesSkipsDisabledRulesAndSortsStablyByPriority) {
    std::vector<rules::RuleDefinition> rules = {rule_with({}, {}, 5, "a"), rule_with({}, {}, 0, "b"),
                                         rule_with({}, {}, 5, "c"), rule_with({}, {}, -1, "d"),
                                         rule_with({none, none, "TPU", none}, {}, 0, "no match")};
    rules::RuleDefinition off = rule_with({}, {}, 0, "off");
    off.enabled = false;
    // Inserted between b and c with the same priority as b, so it would appear in the result if
    // disabled rules were not skipped.
    rules.insert(rules.begin() + 2, off);

    std::vector<std::string> names;
    for (const auto& m : rules::find_matches(rules, kTwoFilaments)) names.push_back(m.rule->name);
    // Sorted from low to high: d has -1, b has 0, and a and c share 5 and keep their order in the
    // list. Rules written later overwrite earlier ones, so a higher priority wins.
    EXPECT_EQ(names, (std::vector<std::string>{"d", "b", "a", "c"}));
}

// ---- apply

TEST_F(GcodePolicyUnset, ApplyWritesInPriorityOrderAndRecordsEveryMatch) {
    // Listed out of order on purpose. Sorted, the writes to outer_wall_speed run 200, 30, 40, 20,
    // so the rule with priority 10 decides the final value.
    std::vector<rules::RuleDefinition> rules = {
        rule_with({}, {{"outer_wall_speed", "20"}, {"new_key", 10}}, 10, "late"),
        rule_with({}, {{"outer_wall_speed", "30"}}, 5, "a.yaml"),
        rule_with({}, {{"outer_wall_speed", "40"}, {"layer_height", 0.2}}, 5, "b.yaml"),
    };
    SettingsMap settings = {{"layer_height", "0.28"}, {"outer_wall_speed", "200"}, {"z", "1"}};
    // A copy to compare with at the end: apply_rules returns new settings and must leave its input
    // as it was.
    const Json before = settings;

    auto [out, events] = rules::apply_rules(settings, rules, kTwoFilaments);

    // Existing keys keep their places, new_key is added at the end, and the numbers 0.2 and 10 are
    // stored as text.
    EXPECT_EQ(out.dump(), R"({"layer_height":"0.2","outer_wall_speed":"20","z":"1","new_key":"10"})");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].rule_name, "a.yaml");
    // An event records what its rule wrote, even though two later rules overwrote the value.
    EXPECT_EQ(events[0].overrides_applied.dump(), R"({"outer_wall_speed":"30"})");
    EXPECT_EQ(events[1].rule_name, "b.yaml");
    EXPECT_EQ(events[2].rule_name, "late");
    EXPECT_EQ(events[2].priority, 10);
    EXPECT_EQ(events[2].matched_on.dump(), R"({"matched":"unconditional"})");
    EXPECT_EQ(settings, before);
}

TEST_F(GcodePolicyUnset, OverrideNumbersBecomeTextAndOtherValuesStay) {
    // Top-level numbers become text in the form Python prints them: 5.0 keeps its ".0", 0.00001
    // becomes 1e-05 and 1e16 becomes 1e+16. Booleans, nulls, lists and objects pass through, and
    // numbers inside them are not converted.
    Json overrides = {{"i", 10},     {"r", 0.2},      {"w", 5.0},   {"e", 0.00001}, {"big", 1e16},
                      {"neg", -3},   {"b", true},     {"n", nullptr}, {"l", Json::array({1, "2"})},
                      {"m", Json::object({{"k", 1}})}, {"t", "40"}};
    auto [out, events] = rules::apply_rules(Json::object(), {rule_with({}, overrides)}, {});
    EXPECT_EQ(out.dump(),
              R"({"i":"10","r":"0.2","w":"5.0","e":"1e-05","big":"1e+16","neg":"-3","b":true,"n":null,)"
              R"("l":[1,"2"],"m":{"k":1},"t":"40"})");
    // The event holds the converted values, so the report shows what was stored, not what the rule
    // file said.
    EXPECT_EQ(events.at(0).overrides_applied, out);
}

TEST_F(GcodePolicyUnset, GcodeOverridesOfRulesAreDroppedUnlessAllowed) {
    std::vector<rules::RuleDefinition> rules = {
        rule_with({}, {{"machine_start_gcode", "G28"}, {"travel_speed", "250"}}, 0, "mixed"),
        rule_with({}, {{"layer_change_gcode", "M117"}}, 1, "only gcode"),
    };
    SettingsMap settings = {{"machine_start_gcode", "KEEP"}};

    auto [out, events] = rules::apply_rules(settings, rules, {});
    // Keys are filtered one by one: the mixed rule loses its G-code but still sets the travel
    // speed.
    EXPECT_EQ(out.dump(), R"({"machine_start_gcode":"KEEP","travel_speed":"250"})");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].overrides_applied.dump(), R"({"travel_speed":"250"})");
    EXPECT_EQ(events[1].rule_name, "only gcode");
    // A rule left with nothing to write still yields an event, so the report shows that it
    // matched.
    EXPECT_TRUE(events[1].overrides_applied.empty());

    ::setenv("ALLOW_GCODE_OVERRIDES", "true", 1);
    // The same settings and rules now give the G-code values, so the policy is read from the
    // environment on each call and not remembered from the first.
    auto [allowed, allowed_events] = rules::apply_rules(settings, rules, {});
    EXPECT_EQ(allowed.dump(), R"({"machine_start_gcode":"G28","travel_speed":"250","layer_change_gcode":"M117"})");
    ::unsetenv("ALLOW_GCODE_OVERRIDES");
}

TEST_F(GcodePolicyUnset, FilamentRulesSetTheirOwnSlotsAndReportWhoWon) {
    // Slots are list positions: PLA is 0, PETG is 1 and ABS is 2. The vendor list is empty because
    // no rule here asks for one.
    const rules::FilamentContext three{{"Generic PLA", "Generic PETG", "Generic ABS"}, {}, {"PLA", "PETG", "ABS"}, ""};
    // The first two settings hold one entry per filament slot, while the wall speed is a single
    // value for the whole project.
    const SettingsMap settings = {{"nozzle_temperature", {"220", "220", "220"}},
                                  {"fan_max_speed", {"100", "100", "100"}},
                                  {"outer_wall_speed", "200"}};
    std::vector<rules::RuleDefinition> rules = {
        rule_with({std::nullopt, std::nullopt, "PETG", std::nullopt},
                  {{"nozzle_temperature", "245"}, {"fan_max_speed", "50"}, {"outer_wall_speed", "100"}}, 10, "PETG"),
        rule_with({std::nullopt, std::nullopt, "ABS", std::nullopt},
                  {{"nozzle_temperature", Json::array({"250", "260"})}, {"fan_max_speed", 30}}, 10, "ABS"),
    };
    // Each filament rule writes into its own slot of the lists. The ABS rule gives two
    // temperatures for slot 2, which lies past the end of its list, and the slot gets the last
    // entry, "260". Its number 30 is stored as "30".
    auto [out, events] = rules::apply_rules(settings, rules, three);
    // PETG and ABS each keep their own temperatures and fans; the PLA keeps its; process keys are project-wide.
    EXPECT_EQ(out["nozzle_temperature"], Json({"220", "245", "260"}));  // a list gives the slot's own entry
    EXPECT_EQ(out["fan_max_speed"], Json({"100", "50", "30"}));
    EXPECT_EQ(out["outer_wall_speed"], "100");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].slots, std::vector<std::int64_t>{1});
    EXPECT_EQ(events[1].slots, std::vector<std::int64_t>{2});
    // Both rules wrote the same two keys but in different slots, so neither replaced the other's
    // value.
    EXPECT_TRUE(events[0].replaced.empty());
    EXPECT_TRUE(events[1].replaced.empty());

    // A later rule on the same slot, and a project-wide one, win over the earlier rule and say so.
    rules.push_back(rule_with({"petg", std::nullopt, std::nullopt, std::nullopt}, {{"fan_max_speed", "40"}}, 20, "PETG tuned"));
    rules.push_back(rule_with({}, {{"outer_wall_speed", "90"}}, 30, "slow walls"));
    // In slot 1 the fan goes from 100 to 50 by the PETG rule and then to 40 by the tuned one,
    // whose lower-case "petg" matches the id Generic PETG.
    auto [again, later] = rules::apply_rules(settings, rules, three);
    EXPECT_EQ(again["fan_max_speed"], Json({"100", "40", "30"}));
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(later[2].replaced, Json::parse(R"([{"key":"fan_max_speed","slot":1,"rule":"PETG"}])"));
    // The wall speed belongs to no slot, so the entry has null there even though the rule it
    // replaced had matched a filament.
    EXPECT_EQ(later[3].replaced, Json::parse(R"([{"key":"outer_wall_speed","slot":null,"rule":"PETG"}])"));
    // A rule without filament conditions applies to the project and lists no slots.
    EXPECT_TRUE(later[3].slots.empty());
}

// ---- the rules delivered with the program

SettingsMap u1_project_settings() {
    // Directory order is unspecified, so any .3mf in the folder has to serve as the reference
    // project. When there is none, the throw below fails the test instead of letting it run
    // against empty settings.
    for (const auto& entry : fs::directory_iterator(fs::path(PLYV_FIXTURES_DIR) / "snapmaker_u1")) {
        if (entry.path().extension() == ".3mf") {
            return json::parse(zip::Reader(entry.path().string()).read("Metadata/project_settings.config"));
        }
    }
    throw std::runtime_error("no U1 project among the fixtures");
}

TEST_F(GcodePolicyUnset, SeedRulesLoadAndOnlySetKeysAU1ProjectHasInItsOwnKinds) {
    auto rules = rules::load_rules(fs::path(PLYV_SOURCE_DIR) / "rules_seed");
    // The lower bound matters because a missing directory loads as an empty list, and the loop
    // below would then pass without checking a single rule.
    ASSERT_GE(rules.size(), 4u);
    ASSERT_LE(rules.size(), 6u);
    const SettingsMap u1 = u1_project_settings();
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        EXPECT_FALSE(rule.description.empty());
        EXPECT_TRUE(rule.enabled);
        EXPECT_FALSE(rule.overrides.empty());
        for (auto it = rule.overrides.begin(); it != rule.overrides.end(); ++it) {
            SCOPED_TRACE(it.key());
            // Stops the test here if the key is unknown, since the lookup of the stored value
            // further down relies on it.
            ASSERT_TRUE(u1.contains(it.key()));
            // A G-code key would be dropped under the default policy, leaving a seed rule that
            // silently does less than it says.
            EXPECT_FALSE(rules::is_gcode_key(it.key()));
            const Json& stored = u1.at(it.key());
            // The stored value decides the form an override needs. A per-filament list takes one
            // text value, which is written to the matched slots; any other list is replaced whole,
            // so its length must agree; a plain setting takes text.
            if (stored.is_array() && project::is_per_filament(it.key())) {
                EXPECT_TRUE(it.value().is_string());  // set on the slots of the matched filaments
            } else if (stored.is_array()) {
                ASSERT_TRUE(it.value().is_array());
                EXPECT_EQ(it.value().size(), stored.size());
                for (const auto& element : it.value()) EXPECT_TRUE(element.is_string());
            } else {
                EXPECT_TRUE(it.value().is_string());
            }
        }
    }

    // A real multi-material project with one TPU slot picks up the TPU rule.
    rules::FilamentContext coin{{"Generic PLA", "Bambu PLA Basic @BBL X1C", "Generic TPU"},
                         {"Generic", "Bambu Lab", "Generic"},
                         {"PLA", "PLA", "TPU"},
                         "0.20mm Standard @BBL X1C"};
    auto matches = rules::find_matches(rules, coin);
    // Exactly one match also shows that no seed rule is unconditional or triggered by the two PLA
    // slots. It has to be an assertion, because the next line reads the first element.
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].evidence.at("filament_index"), 2);
}

}  // namespace
}  // namespace plyv
