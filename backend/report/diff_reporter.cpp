// Display sections of a conversion report: fixed English titles, French or English summaries, the events as details.
#include "backend/report/diff_reporter.hpp"

#include <cstdlib>
#include <string>

#include "backend/support/json.hpp"
#include "backend/support/text.hpp"

namespace plyv {
namespace {

std::string env_text(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return text::lower(text::trim(value ? value : fallback));
}

// The desktop flags accept "1", "true" and "yes" only.
bool env_flag(const char* name) {
    const std::string v = env_text(name, "");
    return v == "1" || v == "true" || v == "yes";
}

Json section(const char* title, std::string summary, Json details) {
    return Json{{"title", title}, {"summary", std::move(summary)}, {"details", std::move(details)}};
}

std::string count_text(std::size_t n, bool fr, const char* french, const char* english) {
    return std::to_string(n) + (fr ? french : english);
}

std::string identity_summary(const std::vector<IdentitySwap>& swaps, bool fr) {
    const IdentitySwap* shown = nullptr;
    for (const auto& swap : swaps) {
        if (swap.key == "printer_model") { shown = &swap; break; }
    }
    if (!shown) {
        for (const auto& swap : swaps) {
            if (swap.key == "printer_settings_id") { shown = &swap; break; }
        }
    }
    const std::string n = std::to_string(swaps.size());
    const std::string values = swaps.size() == 1 ? (fr ? " valeur" : " value") : (fr ? " valeurs" : " values");
    if (!shown) {
        return (fr ? "Paramètres d'imprimante repris de la cible : " : "Printer settings taken from the target: ") + n +
               values;
    }
    const std::string target = json::text_form(shown->to_value);
    return (fr ? "Paramètres d'imprimante repris du " + target + " : " : "Printer settings taken from the " + target + ": ") +
           n + values;
}

std::string rules_summary(const std::vector<RuleMatch>& rules, bool fr) {
    std::vector<std::string> names;
    for (const auto& rule : rules) {
        std::string name = rule.rule_name;
        if (!rule.slots.empty()) {
            std::vector<std::string> slots;
            for (auto slot : rule.slots) slots.push_back(std::to_string(slot + 1));
            name += (slots.size() == 1 ? " (filament " : " (filaments ") + text::join(slots, ", ") + ")";
        }
        names.push_back(std::move(name));
    }
    return count_text(rules.size(), fr, " règles appliquées : ", " rules matched: ") + text::join(names, ", ");
}

std::string pauses_summary(std::size_t n, bool fr) {
    if (n == 1) return fr ? "1 pause M600 insérée" : "1 M600 pause inserted";
    return count_text(n, fr, " pauses M600 insérées", " M600 pauses inserted");
}

}  // namespace

namespace detail {

bool locale_fr() {
    const std::string locale = env_text("PLYV_LOCALE", "fr");
    if (env_flag("PLYV_DESKTOP") || env_flag("PLYV_LOCAL_APP")) return true;
    return locale != "en";
}

}  // namespace detail

Json summarise(const DiffReport& r) {
    const bool fr = detail::locale_fr();
    Json sections = Json::array();
    if (!r.warnings.empty()) {
        sections.push_back(section("Check before printing",
                                   count_text(r.warnings.size(), fr, " points à vérifier avant d'imprimer",
                                              " things to check before printing"),
                                   to_json_list(r.warnings)));
    }
    if (!r.identity_swaps.empty()) {
        sections.push_back(section("Printer identity", identity_summary(r.identity_swaps, fr), to_json_list(r.identity_swaps)));
    }
    if (!r.gcode_swaps.empty()) {
        sections.push_back(section("Custom G-code", count_text(r.gcode_swaps.size(), fr, " blocs remplacés", " blocks replaced"),
                                   to_json_list(r.gcode_swaps)));
    }
    if (!r.keys_dropped.empty()) {
        sections.push_back(section("Keys dropped",
                                   count_text(r.keys_dropped.size(), fr, " clés Bambu retirées", " Bambu-only keys removed"),
                                   to_json_list(r.keys_dropped)));
    }
    if (!r.values_clamped.empty()) {
        sections.push_back(section("Values clamped",
                                   count_text(r.values_clamped.size(), fr, " valeurs ramenées à celle du profil", " values reduced to the profile's value"),
                                   to_json_list(r.values_clamped)));
    }
    if (!r.rules_matched.empty()) {
        sections.push_back(section("Filament rules applied", rules_summary(r.rules_matched, fr), to_json_list(r.rules_matched)));
    }
    if (!r.slot_remaps.empty()) {
        sections.push_back(section("Filament slots",
                                   count_text(r.slot_remaps.size(), fr, " filaments réassignés", " filaments remapped"),
                                   to_json_list(r.slot_remaps)));
    }
    if (!r.model_keys_dropped.empty()) {
        sections.push_back(section("Model settings filtered",
                                   count_text(r.model_keys_dropped.size(), fr, " clés par objet retirées", " per-object keys dropped"),
                                   to_json_list(r.model_keys_dropped)));
    }
    if (!r.slice_artifacts_stripped.empty()) {
        Json names = Json::array();
        for (const auto& name : r.slice_artifacts_stripped) names.push_back(name);
        sections.push_back(section("Slice caches stripped",
                                   count_text(r.slice_artifacts_stripped.size(), fr, " caches de tranche retirés",
                                              " stale plate_*.gcode / plate_*.json files removed"),
                                   std::move(names)));
    }
    if (!r.advanced_overrides_applied.empty()) {
        sections.push_back(section("Advanced overrides",
                                   count_text(r.advanced_overrides_applied.size(), fr, " surcharges manuelles appliquées",
                                              " per-key overrides applied from the UI"),
                                   r.advanced_overrides_applied));
    }
    if (r.placement.contains("message")) {
        sections.push_back(section("Placement", json::text_form(r.placement["message"]), r.placement));
    }
    if (!r.swap_instructions.empty()) {
        sections.push_back(section("Filament swap pauses", pauses_summary(r.swap_instructions.size(), fr),
                                   to_json_list(r.swap_instructions)));
    }
    return sections;
}

}  // namespace plyv
