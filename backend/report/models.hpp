// Report records, conversion options, rule records and the report accumulator shared by every stage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/support/json.hpp"
#include "backend/support/refusal.hpp"

namespace plyv {

using Json = json::Value;  // an "any" value: text, number, boolean, list, map or null
using SettingsMap = json::Value;  // a JSON object, key order kept

// A record built from outside input is missing a field or holds one of the wrong kind.
struct ValidationError : Refusal {
    explicit ValidationError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::bad_input, "record-invalid", std::move(why))) {}
};

struct ConversionSettings {
    std::string reference_profile;
    bool apply_rules = true;
    bool clamp_speeds = true;
    // Changes nothing in the conversion: carried for callers, who pass it, see it in the log and get it back with
    // a retained failure.
    bool preserve_color_painting = true;
    Json advanced_overrides = Json::object();
    std::map<int, int> slot_map;  // 0-based source slot -> 0-based target toolhead
    bool insert_swap_pauses = false;
};

struct IdentitySwap {
    std::string key;
    Json from_value;  // null when the source lacked the key
    Json to_value;
};

struct GcodeSwapEvent {
    std::string key;
    std::int64_t from_bytes = 0;
    std::int64_t to_bytes = 0;
};

struct KeyDropEvent {
    std::string key;
    std::string reason = "not-in-target-schema";
};

struct ClampEvent {
    std::string key;  // a list element is named key[i]
    Json from_value;
    Json to_value;
    Json ceiling;
};

struct RuleMatch {
    std::string rule_name;
    std::int64_t priority = 0;
    Json matched_on = Json::object();
    Json overrides_applied = Json::object();
    // 0-based source slots whose per-filament values the rule set; empty when it set them for every slot.
    std::vector<std::int64_t> slots;
    // Values an earlier rule had set that this one replaced: {"key", "slot" (0-based, null for every slot),
    // "rule" (the earlier rule's name)}. This rule is the winner.
    Json replaced = Json::array();
};

struct SlotRemapEvent {
    std::int64_t from_index = 0;
    std::int64_t to_index = 0;  // -1 when the slot is dropped
    std::optional<std::string> filament_id;
    bool unused = false;  // dropped because nothing in the model prints with it
};

struct SwapInstruction {
    double z = 0.0;
    std::int64_t toolhead = 0;  // 1-based physical toolhead
    std::int64_t from_slot = 0;
    std::int64_t to_slot = 0;
    std::string from_colour;
    std::string to_colour;
    std::string label;
};

// A source setting written into the converted project under the target's name (PrusaSlicer and Cura projects).
struct SettingCarriedOver {
    std::string source_key;
    std::string target_key;
    Json source_value;
    Json value;  // as written: a list for per-filament keys
    // The object, or "object / part", whose own setting this is; empty for the print's.
    std::string object = {};
};

// A source setting left at the reference profile's value, and why: "no-equivalent" (the target has no such
// setting), "printer-setting" (a fact of the source's printer: the target printer's stands), "not-set" (the
// source's value means "use the default"), "unmapped-value", "unreadable-value", "formula" (a Cura expression),
// "out-of-range", "no-part" (an object's or part's own setting with no part in the target to hold it: a volume
// that could not be made a part, a Cura modifier mesh).
struct SettingNotCarried {
    std::string source_key;
    Json source_value;
    std::string reason;
    std::string object = {};  // as in SettingCarriedOver
};

// One per-height entry of the source's own plan written into the target's colour-plan document.
struct HeightGcodeCarried {
    double z = 0.0;
    std::string kind;  // "colour-change", "pause", "tool-change", "template", "custom"
    std::int64_t extruder = 0;  // 1-based target slot, 0 when the entry names none
    std::string gcode;
};

// Something the maker must act on before printing: a filament without a toolhead, an object off the bed...
// `code` names the kind for programs (the web interface words it in its own language); `message` is the text in
// the conversion's language; `evidence` holds what it is about (keys, slots, objects).
struct Warning {
    std::string code;
    std::string message;
    Json evidence = Json::object();
};

struct DiffReport {
    std::string source_filename;
    std::string output_filename;
    std::string reference_profile;
    std::vector<IdentitySwap> identity_swaps;
    std::vector<GcodeSwapEvent> gcode_swaps;
    std::vector<KeyDropEvent> keys_dropped;
    std::vector<ClampEvent> values_clamped;
    std::vector<RuleMatch> rules_matched;
    std::vector<SlotRemapEvent> slot_remaps;
    std::vector<KeyDropEvent> model_keys_dropped;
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

    // The ten counts, in report order.
    Json counts() const;
};

struct RuleMatchConditions {
    std::optional<std::string> filament_settings_id_contains;
    std::optional<std::string> filament_vendor;
    std::optional<std::string> filament_type;
    std::optional<std::string> base_profile_contains;
};

struct RuleDefinition {
    std::string name;
    std::string description;
    RuleMatchConditions match;
    Json overrides = Json::object();
    std::int64_t priority = 0;
    bool enabled = true;
    std::optional<std::string> source_path;
};

struct ProfileDescriptor {
    std::string id;
    std::string display_name;
    std::string path;
    std::string source;  // "bundled" or "user"
    std::optional<std::string> layer_height;
    std::optional<std::string> printer_variant;
};

// JSON forms: members are the field names, in field order.
Json to_json(const IdentitySwap& e);
Json to_json(const GcodeSwapEvent& e);
Json to_json(const KeyDropEvent& e);
Json to_json(const ClampEvent& e);
Json to_json(const RuleMatch& e);
Json to_json(const SlotRemapEvent& e);
Json to_json(const SwapInstruction& e);
Json to_json(const Warning& w);
Json to_json(const SettingCarriedOver& e);
Json to_json(const SettingNotCarried& e);
Json to_json(const HeightGcodeCarried& e);
Json to_json(const DiffReport& r);
Json to_json(const ProfileDescriptor& p);
// Conditions without their null members.
Json to_json(const RuleMatchConditions& c);

template <typename T>
Json to_json_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Trims the name and refuses an empty one with "rule name cannot be empty".
std::string validated_rule_name(const std::string& raw);

// Values larger than this (in bytes of their compact JSON text) are shown shortened in the report: a report
// is read by people, and a crafted project could otherwise make every answer carry megabytes.
inline constexpr std::size_t MAX_REPORT_VALUE_BYTES = 4096;
// The value itself when small enough, else text: its first 256 characters, then "… (<n> octets)" (French) or
// "… (<n> bytes)", n being the whole value's size.
Json report_value(Json value);

// Collects the events of one conversion into its report.
class DiffBuilder {
public:
    DiffBuilder(std::string source_filename, std::string output_filename, std::string reference_profile);

    void record_identity_swap(const std::string& key, Json from_value, Json to_value);
    void extend_gcode_swaps(const std::vector<GcodeSwapEvent>& events);
    void extend_keys_dropped(const std::vector<KeyDropEvent>& events);
    void extend_values_clamped(const std::vector<ClampEvent>& events);
    void extend_rules_matched(const std::vector<RuleMatch>& events);
    void extend_slot_remaps(const std::vector<SlotRemapEvent>& events);
    void extend_model_keys_dropped(const std::vector<KeyDropEvent>& events);
    void record_slice_artifact_stripped(const std::string& name);
    void record_advanced_override(const std::string& key, Json value);
    void add_warning(Warning warning);
    void extend_settings_carried_over(const std::vector<SettingCarriedOver>& events);
    void extend_settings_not_carried(const std::vector<SettingNotCarried>& events);
    void record_height_gcode_carried(HeightGcodeCarried entry);

    // The live report under construction, not a copy: later events stay visible through it.
    DiffReport& build() { return report_; }
    DiffReport& report() { return report_; }

private:
    DiffReport report_;
};

}  // namespace plyv
