// The report of one conversion and the builder the pipeline collects its events with.
#pragma once

#include <string>
#include <vector>

#include "backend/report/events.hpp"

namespace plyv::report {

// The report of one conversion: what it read, what it changed and what the maker must check.
struct ConversionReport {
    std::string source_filename;
    std::string output_filename;
    std::string reference_profile;
    std::vector<IdentitySwap> identity_swaps;
    std::vector<GcodeSwapEvent> gcode_swaps;
    std::vector<KeyDropEvent> keys_dropped;
    std::vector<ClampEvent> values_clamped;
    std::vector<RuleMatch> rules_matched;
    std::vector<SlotRemapEvent> slot_remaps;
    std::vector<std::string> slice_artifacts_stripped;
    Json advanced_overrides_applied = Json::object();
    std::vector<SwapInstruction> swap_instructions;
    bool swap_pauses_skipped_painted = false;
    // Where the build items went on the target bed: rule, move, layout before and after, message.
    Json placement = Json::object();
    std::vector<Warning> warnings;
    std::vector<SettingCarriedOver> settings_carried_over;
    std::vector<SettingNotCarried> settings_not_carried;
    std::vector<HeightGcodeCarried> height_gcode_carried;

    // The nine counts, in report order.
    Json counts() const;
};

Json to_json(const ConversionReport& r);

// Collects the events of one conversion into its report.
class ReportBuilder {
public:
    ReportBuilder(std::string source_filename, std::string output_filename, std::string reference_profile);

    void record_identity_swap(const std::string& key, Json from_value, Json to_value);
    void extend_gcode_swaps(const std::vector<GcodeSwapEvent>& events);
    void extend_keys_dropped(const std::vector<KeyDropEvent>& events);
    void extend_values_clamped(const std::vector<ClampEvent>& events);
    void extend_rules_matched(const std::vector<RuleMatch>& events);
    void extend_slot_remaps(const std::vector<SlotRemapEvent>& events);
    void record_slice_artifact_stripped(const std::string& name);
    void record_advanced_override(const std::string& key, Json value);
    void add_warning(Warning warning);
    void extend_settings_carried_over(const std::vector<SettingCarriedOver>& events);
    void extend_settings_not_carried(const std::vector<SettingNotCarried>& events);
    void record_height_gcode_carried(HeightGcodeCarried entry);

    // The live report under construction, not a copy: later events stay visible through it.
    ConversionReport& report() { return report_; }

private:
    ConversionReport report_;
};

}  // namespace plyv::report
