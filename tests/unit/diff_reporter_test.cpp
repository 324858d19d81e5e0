// Conversion summary sections: order, presence, the two languages and the language rule.
#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace plyv {
namespace {

// Sets the language variables for one test and restores them afterwards.
class LanguageEnv {
public:
    // A variable passed as nullopt, which is also the default for the last two, is removed for the
    // test rather than left as it was, so a value from the developer's shell can't decide the
    // language. The environment belongs to the whole process, so two live instances must end in
    // reverse order of creation, as nested scopes do.
    LanguageEnv(std::optional<std::string> locale, std::optional<std::string> desktop = std::nullopt,
                std::optional<std::string> local = std::nullopt) {
        // All old values are saved before the first set. Each is copied into a std::string because
        // the pointer from getenv may stop being valid once setenv or unsetenv changes that
        // variable.
        for (const char* name : NAMES) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        set("PLYV_LOCALE", locale);
        set("PLYV_DESKTOP", desktop);
        set("PLYV_LOCAL_APP", local);
    }
    // A variable that was unset before the test is saved as nullopt and so gets unset again, not
    // left behind as an empty string.
    ~LanguageEnv() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

private:
    static constexpr const char* NAMES[] = {"PLYV_LOCALE", "PLYV_DESKTOP", "PLYV_LOCAL_APP"};
    static void set(const std::string& name, const std::optional<std::string>& value) {
        // The final 1 lets setenv overwrite; with 0 a variable that already exists would keep its
        // old value.
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One report with rows for nine sections. Counts differ between lists (one clamp, two rules, two
// dropped keys) so that singular and plural wording are both exercised.
report::ConversionReport full_report() {
    report::ConversionReport r;
    r.source_filename = "a.3mf";
    r.output_filename = "a-U1.3mf";
    r.reference_profile = "ref";
    // printer_model stands second on purpose of the expected text: the summary names its new
    // value, not the "U1 0.4" of the printer_settings_id row before it.
    r.identity_swaps = {{"printer_settings_id", "P1S 0.4", "U1 0.4"}, {"printer_model", "Bambu Lab P1S", "Snapmaker U1"}};
    r.gcode_swaps = {{"machine_start_gcode", 120, 50}};
    r.keys_dropped = {{"a", "not-in-target-schema"}, {"b", "not-in-target-schema"}};
    r.values_clamped = {{"travel_speed", "500", "300", "300"}};
    // The second rule has empty match and setting objects and still counts, giving "2 règles
    // appliquées : Silk PLA, TPU".
    r.rules_matched = {{"Silk PLA", 10, Json{{"matched", "unconditional"}}, Json{{"outer_wall_speed", "60"}}},
                       {"TPU", 20, Json::object(), Json::object()}};
    // Both rows count as remapped: the one whose two numbers are equal (0 and 0), and the one with
    // -1 and no material.
    r.slot_remaps = {{0, 0, "PLA"}, {1, -1, std::nullopt}};
    r.slice_artifacts_stripped = {"Metadata/plate_1.gcode"};
    r.advanced_overrides_applied = Json{{"brim_width", 5}};
    r.swap_instructions = {{0.8, 1, 1, 5, "#FF0000", "#00FF00", "T1: #FF0000 → #00FF00"}};
    // This flag is expected to add no section of its own; the tests below list nine titles with it
    // set, and none for a report that holds nothing else.
    r.swap_pauses_skipped_painted = true;
    return r;
}

// Collects one string member from every section in array order, so a single comparison checks
// presence, order and text together.
std::vector<std::string> field(const Json& sections, const char* name) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.push_back(s[name].get<std::string>());
    return out;
}

// Titles are expected in English even here; only the summaries follow the language.
TEST(DiffReporter, EverySectionInOrderFrench) {
    LanguageEnv env(std::nullopt);
    const report::ConversionReport report = full_report();
    // Serialised before summarise runs, both as the reference for the details and to show at the
    // end that the report was left unchanged.
    const Json before = to_json(report);
    const Json sections = report::summarise(report);
    // What the conversion changed comes before what it left at the profile's value.
    EXPECT_EQ(field(sections, "title"),
              (std::vector<std::string>{"Values clamped", "Filament rules applied", "Filament slots", "Advanced overrides",
                                        "Filament swap pauses", "Printer identity", "Custom G-code", "Keys dropped",
                                        "Slice caches stripped"}));
    // The five "changed" sections must form one unbroken run ahead of the four "profile" ones.
    EXPECT_EQ(field(sections, "group"),
              (std::vector<std::string>{"changed", "changed", "changed", "changed", "changed", "profile", "profile",
                                        "profile", "profile"}));
    EXPECT_EQ(field(sections, "summary"),
              (std::vector<std::string>{"1 valeur ramenée à la limite du profil", "2 règles appliquées : Silk PLA, TPU",
                                        "2 filaments réassignés", "1 surcharge manuelle appliquée",
                                        "1 pause M600 insérée", "Paramètres d'imprimante repris du Snapmaker U1 : 2 valeurs",
                                        "1 bloc remplacé", "2 clés Bambu retirées",
                                        "1 cache de tranche retiré"}));
    // Details carry the records as the report serialises them; a list of names, a map, G-code blocks in words.
    EXPECT_EQ(sections[5]["details"], before["identity_swaps"]);
    EXPECT_EQ(sections[2]["details"], before["slot_remaps"]);
    EXPECT_EQ(sections[8]["details"], Json::array({"Metadata/plate_1.gcode"}));
    EXPECT_EQ(sections[3]["details"], Json({{"brim_width", 5}}));
    EXPECT_EQ(sections[4]["details"], before["swap_instructions"]);
    // The sizes 120 and 50 are both above zero, so the block reads as "replaced"; the numbers
    // themselves don't reach the details.
    EXPECT_EQ(sections[6]["details"], Json::array({Json{{"key", "machine_start_gcode"}, {"change", "replaced"}}}));
    // Sorted keys would put "details" first, so this holds only while objects keep insertion order
    // and the id is written first.
    EXPECT_EQ(sections[0].begin().key(), "id");
    // Programs key on the ids, which no wording change moves.
    EXPECT_EQ(field(sections, "id"),
              (std::vector<std::string>{"clamped", "rules", "slots", "overrides", "pauses", "identity", "gcode",
                                        "keys-dropped", "slice-files"}));
    EXPECT_EQ(to_json(report), before);
}

TEST(DiffReporter, EverySummaryInEnglish) {
    LanguageEnv env("en");
    EXPECT_EQ(field(report::summarise(full_report()), "summary"),
              (std::vector<std::string>{"1 value brought down to the profile's limit", "2 rules matched: Silk PLA, TPU",
                                        "2 filaments remapped", "1 per-key override applied from the UI",
                                        "1 M600 pause inserted", "Printer settings taken from the Snapmaker U1: 2 values",
                                        "1 block replaced", "2 Bambu-only keys removed",
                                        "1 slicer cache file removed"}));
}

// A value that did not move and a block empty on both sides are no change: they are neither listed nor counted.
TEST(DiffReporter, RowsThatChangedNothingAreLeftOut) {
    LanguageEnv env("en");
    report::ConversionReport r;
    r.identity_swaps = {{"printable_height", 250, 250}, {"printer_model", "Bambu Lab P1S", "Snapmaker U1"}};
    // The three rows cover the zero cases: 0 to 0 is dropped, 0 to 80 is "added" and 40 to 0 is
    // "removed".
    r.gcode_swaps = {{"time_lapse_gcode", 0, 0}, {"machine_start_gcode", 0, 80}, {"machine_end_gcode", 40, 0}};
    // The only clamp row starts and ends at 300, so the whole section must vanish rather than
    // appear with a count of zero.
    r.values_clamped = {{"travel_speed", "300", "300", "300"}};
    const Json sections = report::summarise(r);
    EXPECT_EQ(field(sections, "title"), (std::vector<std::string>{"Printer identity", "Custom G-code"}));
    EXPECT_EQ(sections[0]["summary"], "Printer settings taken from the Snapmaker U1: 1 value");
    EXPECT_EQ(sections[0]["details"], Json::array({Json{{"key", "printer_model"}, {"from_value", "Bambu Lab P1S"},
                                                        {"to_value", "Snapmaker U1"}}}));
    EXPECT_EQ(sections[1]["details"], Json::array({Json{{"key", "machine_start_gcode"}, {"change", "added"}},
                                                   Json{{"key", "machine_end_gcode"}, {"change", "removed"}}}));
}

// An unset value (0) that took the profile's limit went up: it is not counted with the values brought down.
TEST(DiffReporter, ClampsSayWhetherAValueWentDownOrWasUnset) {
    // The second case mixes both kinds: 500 to 300 and 400 to 200 went down, while -1 to 5000
    // counts as unset just as 0 does. That gives two values and one, joined by a comma. Values
    // come as strings and as numbers, and both must compare correctly.
    struct Case {
        std::vector<report::ClampEvent> clamps;
        const char* english;
        const char* french;
    } cases[] = {
        {{{"inner_wall_acceleration", 0, 10000, 10000}}, "1 unset value taken from the profile",
         "1 valeur non renseignée prise du profil"},
        {{{"travel_speed", "500", "300", "300"}, {"outer_wall_speed", 400, 200, 200}, {"default_acceleration", -1, 5000, 5000}},
         "2 values brought down to the profile's limit, 1 unset value taken from the profile",
         "2 valeurs ramenées à la limite du profil, 1 valeur non renseignée prise du profil"},
    };
    for (const auto& c : cases) {
        report::ConversionReport r;
        r.values_clamped = c.clamps;
        for (const auto& [language, expected] : {std::pair{"en", c.english}, std::pair{"fr", c.french}}) {
            // The braces matter: with parentheses this line would declare a function named env,
            // and no variable would be set.
            LanguageEnv env{std::string(language)};
            EXPECT_EQ(report::summarise(r)[0]["summary"], expected) << language;
        }
    }
}

TEST(DiffReporter, WarningsComeFirstAndRulesNameTheirSlots) {
    report::ConversionReport r = full_report();
    r.warnings.push_back({"slots.beyond_toolheads", "Filaments sans tête", Json{{"filaments", {5}}}});
    // Slots count from 0 in the report and from 1 in the text, so 1 and 3 read as "filaments 2,
    // 4". The TPU rule has no slots and gets no parentheses.
    r.rules_matched[0].slots = {1, 3};
    LanguageEnv env("en");
    const Json sections = report::summarise(r);
    EXPECT_EQ(sections[0]["title"], "Check before printing");
    EXPECT_EQ(sections[0]["summary"], "1 thing to check before printing");
    EXPECT_EQ(sections[0]["details"], to_json(r)["warnings"]);
    EXPECT_EQ(sections[0]["group"], "check");
    // Index 2, because the warnings section pushes the clamps to 1 and the rules to 2.
    EXPECT_EQ(sections[2]["summary"], "2 rules matched: Silk PLA (filaments 2, 4), TPU");
}

TEST(DiffReporter, EmptyReportHasNoSections) {
    report::ConversionReport r;
    r.swap_pauses_skipped_painted = true;
    EXPECT_EQ(report::summarise(r), Json::array());
}

TEST(DiffReporter, IdentityAndPauseWording) {
    // Empty colours and a label with question marks must not keep a pause from being counted.
    const report::SwapInstruction pause{0.4, 1, 1, 2, "", "", "T1: ? → ?"};
    struct Case {
        std::vector<report::IdentitySwap> swaps;
        std::size_t pauses;
        const char* fr_identity;
        const char* en_identity;
        const char* fr_pauses;
        const char* en_pauses;
    };
    // The first case has neither printer_model nor printer_settings_id, so the wording falls back
    // to "la cible" or "the target". Its null to empty array row is still a change, which makes
    // three values.
    const Case cases[] = {
        {{{"version", "1", "2"}, {"nozzle_type", "a", "b"}, {"bed_exclude_area", nullptr, Json::array()}}, 2,
         "Paramètres d'imprimante repris de la cible : 3 valeurs", "Printer settings taken from the target: 3 values",
         "2 pauses M600 insérées", "2 M600 pauses inserted"},
        // Without printer_model, the printer preset names the target.
        {{{"version", "1", "2"}, {"printer_settings_id", nullptr, "U1"}}, 1,
         "Paramètres d'imprimante repris du U1 : 2 valeurs", "Printer settings taken from the U1: 2 values",
         "1 pause M600 insérée", "1 M600 pause inserted"},
    };
    for (const auto& c : cases) {
        report::ConversionReport r;
        r.identity_swaps = c.swaps;
        // The same record is repeated, so identical pauses must be counted one by one and not
        // merged.
        r.swap_instructions.assign(c.pauses, pause);
        {
            LanguageEnv env(std::nullopt);
            const Json s = report::summarise(r);
            // Pauses belong to the "changed" group and identity to "profile", so identity comes
            // second although it is filled first.
            EXPECT_EQ(s[1]["summary"], c.fr_identity);
            EXPECT_EQ(s[0]["summary"], c.fr_pauses);
        }
        {
            LanguageEnv env("en");
            const Json s = report::summarise(r);
            EXPECT_EQ(s[1]["summary"], c.en_identity);
            EXPECT_EQ(s[0]["summary"], c.en_pauses);
        }
    }
}

TEST(DiffReporter, LanguageRule) {
    struct Case {
        std::optional<std::string> locale, desktop, local;
        bool french;
    };
    // " EN " shows that case and surrounding spaces are ignored, while "english" shows that the
    // whole word must match, not just its start. Unset and unknown values such as "de" give
    // French.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {" EN ", std::nullopt, std::nullopt, false},
        // The desktop modes no longer force French: the launcher sets PLYV_LOCALE from the system's language.
        {"en", " yes", std::nullopt, false},
        {"en", std::nullopt, "TRUE", false},
        {std::nullopt, "1", "1", true},
        {"de", std::nullopt, std::nullopt, true},
        {"english", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.value_or("<unset>"));
        LanguageEnv env(c.locale, c.desktop, c.local);
        EXPECT_EQ(language_of_environment() == Language::fr, c.french);
        EXPECT_EQ(environment::locale_fr(), c.french);  // no edge chose a language: the environment's rule
        {
            // The scope picks the opposite of what the environment gives, so the check can't pass
            // by coincidence. The choice lasts only for this block, and the next row starts
            // without one.
            const LanguageScope chosen(c.french ? Language::en : Language::fr);
            EXPECT_EQ(environment::locale_fr(), !c.french);  // an edge's choice wins over the environment
        }
    }
}

}  // namespace
}  // namespace plyv
