// Report records: counts, the builder's live report and the JSON forms.
#include <gtest/gtest.h>

#include "backend/report/report.hpp"
#include "backend/rules/rule_definition.hpp"
#include "support/scoped_env.hpp"

namespace plyv {
namespace {

// A builder with nothing recorded still writes each of its nine counters as 0, so a reader of the
// JSON finds the keys without checking for absence. The whole text is compared, which fixes the
// key order too.
TEST(ConversionReport, FreshCountsAreNineZeros) {
    report::ReportBuilder builder("a.3mf", "a-U1.3mf", "ref");
    auto counts = builder.report().counts();
    EXPECT_EQ(json::write_compact(counts),
              R"({"identity_swaps":0,"gcode_swaps":0,"keys_dropped":0,"values_clamped":0,"rules_matched":0,)"
              R"("slot_remaps":0,"slice_artifacts_stripped":0,)"
              R"("advanced_overrides_applied":0,"swap_instructions":0})");
}

// The reference early is taken before anything is recorded and read again afterwards, so report()
// has to hand out the builder's own record, not a snapshot.
TEST(ReportBuilder, BuildIsLiveAndRepeatedOverrideKeepsFirstPosition) {
    report::ReportBuilder builder("a.3mf", "a-U1.3mf", "ref");
    report::ConversionReport& early = builder.report();
    builder.record_advanced_override("x", Json("1"));
    builder.record_advanced_override("y", Json(2));
    // Recording x again replaces its value in place: "1" becomes "3", x stays ahead of y, and the
    // count is 2, not 3.
    builder.record_advanced_override("x", Json("3"));
    // A remap without a filament id is written with null rather than losing the key, and a target
    // of -1 passes through unchanged.
    builder.extend_slot_remaps({{0, 0, std::string("Bambu PLA")}, {1, -1, std::nullopt}});
    EXPECT_EQ(early.counts()["advanced_overrides_applied"], 2);
    EXPECT_EQ(json::write_compact(early.advanced_overrides_applied), R"({"x":"3","y":2})");
    EXPECT_EQ(json::write_compact(to_json_list(early.slot_remaps)),
              R"([{"from_index":0,"to_index":0,"filament_id":"Bambu PLA"},)"
              R"({"from_index":1,"to_index":-1,"filament_id":null}])");
}

// Every way a value enters the report is capped: identity swaps, rule and advanced overrides. A value at the
// cap is kept whole; past it, the first 256 characters and the whole size, in the report's language.
TEST(ReportBuilder, ValuesPastTheCapAreShownShortenedWithTheirSize) {
    testing::ScopedEnv env;
    // The suffix on a shortened value is worded in the user's language, so the locale has to be
    // fixed before the first value is recorded.
    env.set("PLYV_LOCALE", "en").set("PLYV_DESKTOP", std::nullopt).set("PLYV_LOCAL_APP", std::nullopt);
    const std::string at_cap(report::MAX_REPORT_VALUE_BYTES, 'g');
    // The 256th character is two bytes long: the cut keeps it whole.
    const std::string past_cap = std::string(255, 'a') + "\u00e9" + std::string(report::MAX_REPORT_VALUE_BYTES, 'b');
    // The cut counts characters but the printed size counts bytes: 255 letters plus the two-byte
    // one are 256 characters in 257 bytes, and the size is 257 plus the cap.
    const std::string shown = std::string(255, 'a') + "\u00e9\u2026 (" + std::to_string(past_cap.size());
    Json long_list = Json::array();
    // The compact text is 2000 numbers of 6 digits, 1999 commas and 2 brackets, 14001 bytes, which
    // puts the list past the cap.
    for (int i = 0; i < 2000; ++i) long_list.push_back(123456);
    const std::string past_shown = shown + " bytes)";

    report::ReportBuilder builder("a.3mf", "a-U1.3mf", "ref");
    builder.record_identity_swap("machine_start_gcode", past_cap, at_cap);
    // A list is measured and cut as its compact JSON text, so a long one ends up in the report as
    // a string.
    builder.record_identity_swap("bed_exclude_area", long_list, Json(1));
    builder.record_advanced_override("filament_start_gcode", past_cap);
    report::RuleMatch match;
    match.rule_name = "big";
    match.overrides_applied["start"] = past_cap;
    // A small value keeps its JSON kind: 40 is still a number in the report, not the text "40".
    match.overrides_applied["speed"] = 40;
    builder.extend_rules_matched({match});

    const report::ConversionReport& report = builder.report();
    EXPECT_EQ(report.identity_swaps[0].from_value, past_shown);
    EXPECT_EQ(report.identity_swaps[0].to_value, at_cap);
    const std::string list_text = json::write_compact(long_list);
    // Cutting by bytes with substr equals cutting by characters here, because the list text is
    // plain ASCII.
    EXPECT_EQ(report.identity_swaps[1].from_value,
              list_text.substr(0, 256) + "\u2026 (" + std::to_string(list_text.size()) + " bytes)");
    EXPECT_EQ(report.advanced_overrides_applied["filament_start_gcode"], past_shown);
    EXPECT_EQ(report.rules_matched[0].overrides_applied["start"], past_shown);
    EXPECT_EQ(report.rules_matched[0].overrides_applied["speed"], 40);

    // With the three variables unset the wording falls back to French. The value is shortened
    // afresh here, since the recorded ones already carry the English suffix.
    env.set("PLYV_LOCALE", std::nullopt);
    EXPECT_EQ(report::report_value(past_cap), shown + " octets)");
}

TEST(ConversionReport, JsonFormListsFieldsInOrder) {
    report::ReportBuilder builder("s.3mf", "s-U1.3mf", "0.20mm Standard - Cube");
    builder.record_identity_swap("printer_model", nullptr, "Snapmaker U1");
    builder.report().swap_instructions.push_back({0.8, 1, 1, 5, "#FF0000", "", "T1: #FF0000 → ?"});
    auto j = to_json(builder.report());
    // Keys are collected by iterating, so the order is checked as well as the presence; sections
    // with nothing recorded are listed too.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source_filename", "output_filename", "reference_profile",
                                              "identity_swaps", "gcode_swaps", "keys_dropped", "values_clamped",
                                              "rules_matched", "slot_remaps",
                                              "slice_artifacts_stripped", "advanced_overrides_applied",
                                              "swap_instructions", "swap_pauses_skipped_painted", "placement",
                                              "warnings", "settings_carried_over", "settings_not_carried",
                                              "height_gcode_carried"}));
    EXPECT_EQ(json::write_compact(j["identity_swaps"]),
              R"([{"key":"printer_model","from_value":null,"to_value":"Snapmaker U1"}])");
    EXPECT_EQ(json::write_compact(j["swap_instructions"][0]),
              R"({"z":0.8,"toolhead":1,"from_slot":1,"to_slot":5,"from_colour":"#FF0000","to_colour":"",)"
              R"("label":"T1: #FF0000 → ?"})");
}

TEST(RuleRecords, NameIsTrimmedAndMustNotBeEmpty) {
    EXPECT_EQ(rules::validated_rule_name("  TPU slow \t"), "TPU slow");
    try {
        // Blanks are trimmed before the emptiness check, so a name made of spaces is refused like
        // an empty one.
        rules::validated_rule_name("   ");
        FAIL();
    } catch (const rules::ValidationError& e) {
        EXPECT_STREQ(e.what(), "rule name cannot be empty");
    }
    // Conditions that are not set are left out of the JSON, unlike the null filament id of a slot
    // remap.
    rules::RuleMatchConditions c;
    c.filament_type = "PETG";
    EXPECT_EQ(json::write_compact(to_json(c)), R"({"filament_type":"PETG"})");
}

}  // namespace
}  // namespace plyv
