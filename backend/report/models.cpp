// JSON forms of the report records and the report accumulator.
#include "backend/report/models.hpp"

#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv {
namespace {

// Copies `from` behind what is already there, so events stay in the order they were recorded and
// the caller keeps its list. The two must be different vectors: inserting a vector's own range
// into itself is undefined.
template <typename T>
void append_all(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Keeps the member in the object with null for an absent value, so readers can look it up without
// testing for the key.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Bytes of the value's text, counting stopped once past `limit` so a huge list is not walked to its end.
std::size_t bounded_size(const Json& value, std::size_t limit) {
    // Strings count their raw bytes, other single values a flat 32; only lists and maps are
    // walked. That makes the result an estimate, good for the comparison with the limit but not
    // for display.
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (!value.is_array() && !value.is_object()) return 32;
    std::size_t total = 2;
    for (auto it = value.begin(); it != value.end() && total <= limit; ++it) {
        if (value.is_object()) total += it.key().size() + 4;
        // What is left of the limit is handed down, so nested lists stop early too. The min gives
        // 0 when the key just added has passed the limit; a plain unsigned subtraction would wrap
        // to a huge number.
        total += bounded_size(*it, limit - std::min(total, limit)) + 1;
    }
    return total;
}

// Shortens each member on its own, leaving keys and their order alone. The limit holds per member,
// so a map of many small values stays whole. A value that is not an object is left as it is.
void shorten_values(Json& object) {
    if (!object.is_object()) return;
    // The value is moved out and the result put back in the same place, so a small one is not
    // copied.
    for (auto it = object.begin(); it != object.end(); ++it) *it = report_value(std::move(*it));
}

}  // namespace

// A list without events is written as 0, not left out. For the advanced overrides, a JSON object,
// the size is its number of distinct keys.
Json DiffReport::counts() const {
    Json c = Json::object();
    c["identity_swaps"] = identity_swaps.size();
    c["gcode_swaps"] = gcode_swaps.size();
    c["keys_dropped"] = keys_dropped.size();
    c["values_clamped"] = values_clamped.size();
    c["rules_matched"] = rules_matched.size();
    c["slot_remaps"] = slot_remaps.size();
    c["slice_artifacts_stripped"] = slice_artifacts_stripped.size();
    c["advanced_overrides_applied"] = advanced_overrides_applied.size();
    c["swap_instructions"] = swap_instructions.size();
    return c;
}

Json to_json(const IdentitySwap& e) {
    return Json{{"key", e.key}, {"from_value", e.from_value}, {"to_value", e.to_value}};
}
Json to_json(const GcodeSwapEvent& e) {
    return Json{{"key", e.key}, {"from_bytes", e.from_bytes}, {"to_bytes", e.to_bytes}};
}
Json to_json(const KeyDropEvent& e) { return Json{{"key", e.key}, {"reason", e.reason}}; }
Json to_json(const ClampEvent& e) {
    return Json{{"key", e.key}, {"from_value", e.from_value}, {"to_value", e.to_value}, {"ceiling", e.ceiling}};
}
Json to_json(const RuleMatch& e) {
    return Json{{"rule_name", e.rule_name},
                {"priority", e.priority},
                {"matched_on", e.matched_on},
                {"overrides_applied", e.overrides_applied},
                {"slots", e.slots},
                {"replaced", e.replaced}};
}
Json to_json(const SlotRemapEvent& e) {
    Json out{{"from_index", e.from_index}, {"to_index", e.to_index}, {"filament_id", optional_text(e.filament_id)}};
    if (e.unused) out["unused"] = true;  // only said when so, for readers of the earlier form
    return out;
}
Json to_json(const SwapInstruction& e) {
    return Json{{"z", e.z},
                {"toolhead", e.toolhead},
                {"from_slot", e.from_slot},
                {"to_slot", e.to_slot},
                {"from_colour", e.from_colour},
                {"to_colour", e.to_colour},
                {"label", e.label}};
}

// The report's full JSON form. Lists without events are written as empty arrays; placement and the
// advanced overrides are JSON already and go in unchanged. The stripped file names are plain
// strings, so their array is built first by hand.
Json to_json(const DiffReport& r) {
    Json slice = Json::array();
    for (const auto& n : r.slice_artifacts_stripped) slice.push_back(n);
    return Json{{"source_filename", r.source_filename},
                {"output_filename", r.output_filename},
                {"reference_profile", r.reference_profile},
                {"identity_swaps", to_json_list(r.identity_swaps)},
                {"gcode_swaps", to_json_list(r.gcode_swaps)},
                {"keys_dropped", to_json_list(r.keys_dropped)},
                {"values_clamped", to_json_list(r.values_clamped)},
                {"rules_matched", to_json_list(r.rules_matched)},
                {"slot_remaps", to_json_list(r.slot_remaps)},
                {"slice_artifacts_stripped", slice},
                {"advanced_overrides_applied", r.advanced_overrides_applied},
                {"swap_instructions", to_json_list(r.swap_instructions)},
                {"swap_pauses_skipped_painted", r.swap_pauses_skipped_painted},
                {"placement", r.placement},
                {"warnings", to_json_list(r.warnings)},
                {"settings_carried_over", to_json_list(r.settings_carried_over)},
                {"settings_not_carried", to_json_list(r.settings_not_carried)},
                {"height_gcode_carried", to_json_list(r.height_gcode_carried)}};
}

Json to_json(const Warning& w) {
    return Json{{"code", w.code}, {"message", w.message}, {"evidence", w.evidence}};
}

Json to_json(const SettingCarriedOver& e) {
    Json out{{"source_key", e.source_key}, {"target_key", e.target_key}, {"source_value", e.source_value},
             {"value", e.value}};
    // Left out for a setting of the whole print, so the presence of "object" tells the two kinds
    // of row apart.
    if (!e.object.empty()) out["object"] = e.object;
    return out;
}
Json to_json(const SettingNotCarried& e) {
    Json out{{"source_key", e.source_key}, {"source_value", e.source_value}, {"reason", e.reason}};
    if (!e.object.empty()) out["object"] = e.object;
    return out;
}
Json to_json(const HeightGcodeCarried& e) {
    return Json{{"z", e.z}, {"kind", e.kind}, {"extruder", e.extruder}, {"gcode", e.gcode}};
}

// Layer height and printer variant are written as null when unknown, so the object has the same
// members for every profile.
Json to_json(const ProfileDescriptor& p) {
    return Json{{"id", p.id},
                {"display_name", p.display_name},
                {"path", p.path},
                {"source", p.source},
                {"layer_height", optional_text(p.layer_height)},
                {"printer_variant", optional_text(p.printer_variant)}};
}

// Only conditions that are set appear, and a rule with none gives an empty object. The test is on
// the optional, not its text, so a condition set to an empty string is still written.
Json to_json(const RuleMatchConditions& c) {
    Json out = Json::object();
    if (c.filament_settings_id_contains) out["filament_settings_id_contains"] = *c.filament_settings_id_contains;
    if (c.filament_vendor) out["filament_vendor"] = *c.filament_vendor;
    if (c.filament_type) out["filament_type"] = *c.filament_type;
    if (c.base_profile_contains) out["base_profile_contains"] = *c.base_profile_contains;
    return out;
}

// Trimming comes before the test, so a name of nothing but blanks is refused as well. Use the
// returned name, not `raw`, which may still carry the blanks.
std::string validated_rule_name(const std::string& raw) {
    std::string name = text::trim(raw);
    if (name.empty()) throw ValidationError("rule name cannot be empty");
    return name;
}

// Sets the three names only; the rest of the report starts from the defaults of DiffReport, with
// empty lists and maps.
DiffBuilder::DiffBuilder(std::string source_filename, std::string output_filename, std::string reference_profile) {
    report_.source_filename = std::move(source_filename);
    report_.output_filename = std::move(output_filename);
    report_.reference_profile = std::move(reference_profile);
}

Json report_value(Json value) {
    // Small values come back unchanged, with their type. Past the limit the result is text,
    // whatever the value was.
    if (bounded_size(value, MAX_REPORT_VALUE_BYTES) <= MAX_REPORT_VALUE_BYTES) return value;
    const std::string text = value.is_string() ? value.get<std::string>() : json::write_compact(value);
    const std::string unit = environment::locale_fr() ? " octets)" : " bytes)";
    // A plain string of 5000 bytes ends in "… (5000 bytes)" after its shortened start. The size is
    // that of the whole text, taken before the cut.
    return utf8::truncate(text, 256) + "\u2026 (" + std::to_string(text.size()) + unit;
}

// Each side is shortened by itself before it is stored, so one may be text while the other keeps
// its JSON type.
void DiffBuilder::record_identity_swap(const std::string& key, Json from_value, Json to_value) {
    report_.identity_swaps.push_back({key, report_value(std::move(from_value)), report_value(std::move(to_value))});
}
void DiffBuilder::extend_gcode_swaps(const std::vector<GcodeSwapEvent>& e) { append_all(report_.gcode_swaps, e); }
void DiffBuilder::extend_keys_dropped(const std::vector<KeyDropEvent>& e) { append_all(report_.keys_dropped, e); }
// Clamp events are stored as they come. In this class only identity swaps, the overrides of
// matched rules and advanced overrides go through report_value.
void DiffBuilder::extend_values_clamped(const std::vector<ClampEvent>& e) { append_all(report_.values_clamped, e); }
void DiffBuilder::extend_rules_matched(const std::vector<RuleMatch>& e) {
    // Marks where the new rules begin, so that only they are shortened. With 2 rules held and 3
    // added, the loop runs over indexes 2 to 4; the first two were handled when they were added.
    const std::size_t first = report_.rules_matched.size();
    append_all(report_.rules_matched, e);
    // The work is done on the report's own copies, so the caller's rules keep their full values.
    // Only overrides_applied is shortened; matched_on and replaced stay as given.
    for (std::size_t i = first; i < report_.rules_matched.size(); ++i) shorten_values(report_.rules_matched[i].overrides_applied);
}
void DiffBuilder::extend_slot_remaps(const std::vector<SlotRemapEvent>& e) { append_all(report_.slot_remaps, e); }
void DiffBuilder::record_slice_artifact_stripped(const std::string& name) {
    report_.slice_artifacts_stripped.push_back(name);
}
void DiffBuilder::add_warning(Warning warning) { report_.warnings.push_back(std::move(warning)); }
void DiffBuilder::extend_settings_carried_over(const std::vector<SettingCarriedOver>& e) {
    append_all(report_.settings_carried_over, e);
}
void DiffBuilder::extend_settings_not_carried(const std::vector<SettingNotCarried>& e) {
    append_all(report_.settings_not_carried, e);
}
void DiffBuilder::record_height_gcode_carried(HeightGcodeCarried entry) {
    report_.height_gcode_carried.push_back(std::move(entry));
}

// Recording a key again replaces its value, so the report holds the last one and the key counts
// once in counts().
void DiffBuilder::record_advanced_override(const std::string& key, Json value) {
    report_.advanced_overrides_applied[key] = report_value(std::move(value));  // ordered_json keeps the first position
}

}  // namespace plyv
