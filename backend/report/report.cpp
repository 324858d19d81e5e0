// The report accumulator and the report's JSON form.
#include "backend/report/report.hpp"

namespace plyv::report {
namespace {

// Gathers the events of one conversion into a single ConversionReport and renders that report as
// JSON. The builder's methods append to the lists of one shared report, so each list keeps the
// order in which the calls came in. Values of identity swaps, advanced overrides and rule matches
// go through report_value on the way in, so to_json writes them as they were stored. Fields
// without a method on the builder, such as the swap instructions and the placement, are reached
// through report(). Both counts and to_json read the state at the moment they are called, so they
// belong after the last event.
template <typename T>
void append_all(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Replaces each member's value in place; keys and their order stay as they were. A value that is
// not an object is left alone.
void shorten_values(Json& object) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) *it = report_value(std::move(*it));
}

}  // namespace

Json ConversionReport::counts() const {
    Json c = Json::object();
    c["identity_swaps"] = identity_swaps.size();
    c["gcode_swaps"] = gcode_swaps.size();
    c["keys_dropped"] = keys_dropped.size();
    c["values_clamped"] = values_clamped.size();
    c["rules_matched"] = rules_matched.size();
    c["slot_remaps"] = slot_remaps.size();
    c["slice_artifacts_stripped"] = slice_artifacts_stripped.size();
    // This is the size of a JSON object rather than a list, so it counts distinct keys: a setting
    // overridden twice counts once.
    c["advanced_overrides_applied"] = advanced_overrides_applied.size();
    c["swap_instructions"] = swap_instructions.size();
    return c;
}

Json to_json(const ConversionReport& r) {
    // Starting from an explicit array makes a report without stripped artifacts give [] here
    // rather than null.
    Json slice = Json::array();
    for (const auto& n : r.slice_artifacts_stripped) slice.push_back(n);
    // The totals of counts() are not part of this object; a caller that wants them asks for them
    // separately.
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

ReportBuilder::ReportBuilder(std::string source_filename, std::string output_filename, std::string reference_profile) {
    report_.source_filename = std::move(source_filename);
    report_.output_filename = std::move(output_filename);
    report_.reference_profile = std::move(reference_profile);
}

void ReportBuilder::record_identity_swap(const std::string& key, Json from_value, Json to_value) {
    report_.identity_swaps.push_back({key, report_value(std::move(from_value)), report_value(std::move(to_value))});
}
void ReportBuilder::extend_gcode_swaps(const std::vector<GcodeSwapEvent>& e) { append_all(report_.gcode_swaps, e); }
void ReportBuilder::extend_keys_dropped(const std::vector<KeyDropEvent>& e) { append_all(report_.keys_dropped, e); }
void ReportBuilder::extend_values_clamped(const std::vector<ClampEvent>& e) { append_all(report_.values_clamped, e); }
void ReportBuilder::extend_rules_matched(const std::vector<RuleMatch>& e) {
    // Marks where this batch starts, so only the new entries are shortened. With 3 matches stored
    // and 2 arriving, the loop touches indexes 3 and 4; earlier batches were shortened by their
    // own call.
    const std::size_t first = report_.rules_matched.size();
    append_all(report_.rules_matched, e);
    for (std::size_t i = first; i < report_.rules_matched.size(); ++i) shorten_values(report_.rules_matched[i].overrides_applied);
}
void ReportBuilder::extend_slot_remaps(const std::vector<SlotRemapEvent>& e) { append_all(report_.slot_remaps, e); }
void ReportBuilder::record_slice_artifact_stripped(const std::string& name) {
    report_.slice_artifacts_stripped.push_back(name);
}
void ReportBuilder::add_warning(Warning warning) { report_.warnings.push_back(std::move(warning)); }
void ReportBuilder::extend_settings_carried_over(const std::vector<SettingCarriedOver>& e) {
    append_all(report_.settings_carried_over, e);
}
void ReportBuilder::extend_settings_not_carried(const std::vector<SettingNotCarried>& e) {
    append_all(report_.settings_not_carried, e);
}
void ReportBuilder::record_height_gcode_carried(HeightGcodeCarried entry) {
    report_.height_gcode_carried.push_back(std::move(entry));
}

// Recording the same key again replaces its value, so the report shows the last one.
void ReportBuilder::record_advanced_override(const std::string& key, Json value) {
    report_.advanced_overrides_applied[key] = report_value(std::move(value));  // ordered_json keeps the first position
}

}  // namespace plyv::report
