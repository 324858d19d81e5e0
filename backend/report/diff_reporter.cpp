// Display sections of a conversion report: fixed English titles, summaries from the message catalogue, the events as details.
#include "backend/report/diff_reporter.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "backend/report/setting_labels.hpp"
#include "backend/support/json.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"

namespace plyv::report {
namespace {

// `id` is what programs key on; the English title stays for readers of older reports.
Json section(const char* id, const char* title, std::string summary, Json details) {
    // The "group" member is not set here; summarise adds it when it files the section, so it comes
    // last in the object.
    return Json{{"id", id}, {"title", title}, {"summary", std::move(summary)}, {"details", std::move(details)}};
}

// A count and its words from the catalogue: `code`, or `code`.one for one thing (in French also for none).
std::string count_text(std::size_t n, Language language, const std::string& code, Json params = Json::object()) {
    // With n = 0, French picks `code`.one and English plain `code`; with n = 1 both pick
    // `code`.one. The count is written into the parameters afterwards, so it replaces any "count"
    // the caller put there.
    const bool one = language == Language::fr ? n <= 1 : n == 1;
    params["count"] = n;
    return message_text(one ? code + ".one" : code, language, params);
}

// Names the target printer by one swapped key: printer_model when it is in the list, else
// printer_settings_id. With neither, the "of-target" wording is used and no "target" parameter is
// given.
std::string identity_summary(const std::vector<IdentitySwap>& swaps, Language language) {
    const IdentitySwap* shown = nullptr;
    for (const auto& swap : swaps) {
        if (swap.key == "printer_model") { shown = &swap; break; }
    }
    // A separate second pass, so that a printer_settings_id standing earlier in the list does not
    // win over a printer_model further down.
    if (!shown) {
        for (const auto& swap : swaps) {
            if (swap.key == "printer_settings_id") { shown = &swap; break; }
        }
    }
    const std::string code = shown ? "report.identity" : "report.identity.of-target";
    Json params{{"count", swaps.size()}};
    if (shown) params["target"] = json::text_form(shown->to_value);
    // Only one swap takes the singular, in both languages. count_text's French rule for none is
    // not needed, since summarise calls this with a list that has at least one swap.
    return message_text(swaps.size() == 1 ? code + ".one" : code, language, params);
}

// One line that counts the matched rules and lists their names, each followed by the filaments it
// was limited to.
std::string rules_summary(const std::vector<RuleMatch>& rules, Language language) {
    std::vector<std::string> names;
    for (const auto& rule : rules) {
        std::string name = rule.rule_name;
        // Slots are stored from 0 and shown from 1: a rule "Silk" with slots {0, 2} reads "Silk
        // (filaments 1, 3)". An empty list means the rule set its values for every slot, so the
        // name stands alone.
        if (!rule.slots.empty()) {
            std::vector<std::string> slots;
            for (auto slot : rule.slots) slots.push_back(std::to_string(slot + 1));
            name += (slots.size() == 1 ? " (filament " : " (filaments ") + text::join(slots, ", ") + ")";
        }
        names.push_back(std::move(name));
    }
    return count_text(rules.size(), language, "report.rules", Json{{"rules", text::join(names, ", ")}});
}

// Each row is the record's own JSON with a "name" added for display; target_key stays in the row
// for programs that key on it.
Json carried_details(const std::vector<SettingCarriedOver>& carried, Language language) {
    Json out = Json::array();
    for (const auto& c : carried) {
        Json row = to_json(c);
        // The slicer's own name where it has one; the rest show their target key.
        row["name"] = setting_label(c.target_key, language == Language::fr).value_or(c.target_key);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

namespace {

// A G-code block as a maker reads its change: the target's block replaced the project's, or there was none before
// or after. Byte counts tell a maker nothing.
const char* gcode_change(const GcodeSwapEvent& e) {
    // Only sizes are compared: 0 to 120 bytes is "added", 300 to 0 is "removed", 300 to 300 is
    // "replaced". A block of 0 bytes on both sides would come out as "added", so the list must go
    // through real_blocks first.
    if (e.from_bytes == 0) return "added";
    if (e.to_bytes == 0) return "removed";
    return "replaced";
}

Json gcode_details(const std::vector<GcodeSwapEvent>& swaps) {
    Json out = Json::array();
    for (const auto& e : swaps) out.push_back(Json{{"key", e.key}, {"change", gcode_change(e)}});
    return out;
}

// Rows whose value did not move say nothing; a block empty before and after neither.
std::vector<IdentitySwap> real_swaps(const std::vector<IdentitySwap>& swaps) {
    // Values are compared as JSON, type included: the text "1" and the number 1 differ. A null
    // from_value, for a key the source lacked, differs from whatever value the target brings, so
    // that row stays.
    std::vector<IdentitySwap> out;
    for (const auto& s : swaps) if (s.from_value != s.to_value) out.push_back(s);
    return out;
}

// A row goes only when both sizes are 0. Equal sizes above 0 are kept, because the size alone
// cannot tell whether the text changed.
std::vector<GcodeSwapEvent> real_blocks(const std::vector<GcodeSwapEvent>& swaps) {
    std::vector<GcodeSwapEvent> out;
    for (const auto& s : swaps) if (s.from_bytes != 0 || s.to_bytes != 0) out.push_back(s);
    return out;
}

// Has to run before clamp_summary, which counts a row that did not rise as reduced; an unmoved
// value would be counted there.
std::vector<ClampEvent> real_clamps(const std::vector<ClampEvent>& clamps) {
    std::vector<ClampEvent> out;
    for (const auto& c : clamps) if (c.from_value != c.to_value) out.push_back(c);
    return out;
}

// A value above the profile's limit is brought down to it; an unset one (0 or -1) takes it. Both are counted
// apart, so that a value that went up is never called reduced.
std::string clamp_summary(const std::vector<ClampEvent>& clamps, Language language) {
    // Worked case: 300 to 200, 0 to 150 and -1 to 5000 give filled = 2 and reduced = 1, and the
    // summary joins both parts with a comma.
    std::size_t filled = 0;
    for (const auto& c : clamps) {
        // A row counts as filled only when both sides read as numbers and the value rose. If
        // either side gives no number, the row falls under reduced.
        const auto from = json::number_of(&c.from_value), to = json::number_of(&c.to_value);
        if (from && to && *from < *to) ++filled;
    }
    // Taken by subtraction, so the two counts add up to the number of rows listed in the details.
    const std::size_t reduced = clamps.size() - filled;
    std::vector<std::string> parts;
    if (reduced > 0) parts.push_back(count_text(reduced, language, "report.clamped.reduced"));
    if (filled > 0) parts.push_back(count_text(filled, language, "report.clamped.filled"));
    return text::join(parts, ", ");
}

}  // namespace

// Files each non-empty field of the report into one of four groups, then joins the groups. The
// order of the blocks below is the order of the sections inside a group. The language is read
// once, so that every summary built here is in the same one.
Json summarise(const ConversionReport& r) {
    const Language language = current_language();
    Json check = Json::array(), changed = Json::array(), carried = Json::array(), kept = Json::array();
    // The array and the published group name are passed apart because they can differ: sections in
    // `kept` are published as "profile".
    auto in = [](Json& group, const char* name, Json s) {
        s["group"] = name;
        group.push_back(std::move(s));
    };
    if (!r.warnings.empty()) {
        in(check, "check",
           section("check", "Check before printing",
                   count_text(r.warnings.size(), language, "report.check"),
                   to_json_list(r.warnings)));
    }
    // What this conversion changed on purpose comes before what it took from the target profile.
    if (const auto clamps = real_clamps(r.values_clamped); !clamps.empty()) {
        // Summary and details both use the filtered list, so the count matches the rows shown, and
        // a report whose clamps changed nothing has no such section.
        in(changed, "changed",
           section("clamped", "Values clamped", clamp_summary(clamps, language), to_json_list(clamps)));
    }
    if (!r.rules_matched.empty()) {
        in(changed, "changed", section("rules", "Filament rules applied", rules_summary(r.rules_matched, language), to_json_list(r.rules_matched)));
    }
    if (!r.slot_remaps.empty()) {
        in(changed, "changed",
           section("slots", "Filament slots", count_text(r.slot_remaps.size(), language, "report.slots"),
                   to_json_list(r.slot_remaps)));
    }
    // Slots dropped as unused get a section of their own. They also stay in "slots" above and are
    // counted there.
    if (std::any_of(r.slot_remaps.begin(), r.slot_remaps.end(), [](const SlotRemapEvent& e) { return e.unused; })) {
        Json unused = Json::array();
        std::vector<std::string> names;
        for (const auto& e : r.slot_remaps) {
            if (!e.unused) continue;
            unused.push_back(to_json(e));
            // Shown from 1, with the filament's id when there is one: from_index 2 reads "3 (id)",
            // or just "3" without an id.
            names.push_back(std::to_string(e.from_index + 1) + (e.filament_id ? " (" + *e.filament_id + ")" : ""));
        }
        in(changed, "changed",
           section("unused-filaments", "Unused filaments",
                   message_text("report.unused-filaments", language, Json{{"filaments", text::join(names, ", ")}}),
                   std::move(unused)));
    }
    // The overrides are a JSON object, so size() counts its keys, and the object itself becomes
    // the details instead of a list of rows.
    if (!r.advanced_overrides_applied.empty()) {
        in(changed, "changed",
           section("overrides", "Advanced overrides",
                   count_text(r.advanced_overrides_applied.size(), language, "report.overrides"),
                   r.advanced_overrides_applied));
    }
    // Placement data without a "message" gives no section. The test also protects the lookup: `r`
    // is const, and reading a missing key from a const object is not allowed.
    if (r.placement.contains("message")) {
        in(changed, "changed", section("placement", "Placement", json::text_form(r.placement["message"]), r.placement));
    }
    if (!r.swap_instructions.empty()) {
        in(changed, "changed",
           section("pauses", "Filament swap pauses", count_text(r.swap_instructions.size(), language, "report.pauses"), to_json_list(r.swap_instructions)));
    }
    // What the source project's own slicer settings brought along (PrusaSlicer, Cura).
    if (!r.settings_carried_over.empty()) {
        in(carried, "carried",
           section("carried", "Settings carried over",
                   count_text(r.settings_carried_over.size(), language, "report.carried"),
                   carried_details(r.settings_carried_over, language)));
    }
    if (!r.height_gcode_carried.empty()) {
        in(carried, "carried",
           section("height-gcode", "Per-height G-code",
                   count_text(r.height_gcode_carried.size(), language, "report.height-gcode"),
                   to_json_list(r.height_gcode_carried)));
    }
    if (!r.settings_not_carried.empty()) {
        in(kept, "profile",
           section("not-carried", "Left at the profile's value",
                   count_text(r.settings_not_carried.size(), language, "report.not-carried"),
                   to_json_list(r.settings_not_carried)));
    }
    if (const auto swaps = real_swaps(r.identity_swaps); !swaps.empty()) {
        in(kept, "profile", section("identity", "Printer identity", identity_summary(swaps, language), to_json_list(swaps)));
    }
    if (const auto blocks = real_blocks(r.gcode_swaps); !blocks.empty()) {
        in(kept, "profile",
           section("gcode", "Custom G-code", count_text(blocks.size(), language, "report.gcode"), gcode_details(blocks)));
    }
    if (!r.keys_dropped.empty()) {
        in(kept, "profile",
           section("keys-dropped", "Keys dropped",
                   count_text(r.keys_dropped.size(), language, "report.keys-dropped"),
                   to_json_list(r.keys_dropped)));
    }
    // The names are plain strings without a to_json of their own, so the array is filled by hand
    // instead of through to_json_list.
    if (!r.slice_artifacts_stripped.empty()) {
        Json names = Json::array();
        for (const auto& name : r.slice_artifacts_stripped) names.push_back(name);
        in(kept, "profile",
           section("slice-files", "Slice caches stripped",
                   count_text(r.slice_artifacts_stripped.size(), language, "report.slice-files"),
                   std::move(names)));
    }
    Json sections = Json::array();
    // Pointers let the loop move sections out of the arrays themselves; a list of Json values
    // would hold copies. An empty group adds nothing, and a report with nothing to show gives an
    // empty array.
    for (Json* group : {&check, &changed, &carried, &kept}) {
        for (auto& s : *group) sections.push_back(std::move(s));
    }
    return sections;
}

}  // namespace plyv::report
