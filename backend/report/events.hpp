// What a conversion did, one record per event, and the warnings the maker must act on; their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/support/settings_map.hpp"

namespace plyv::report {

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

template <typename T>
Json to_json_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Values larger than this (in bytes of their compact JSON text) are shown shortened in the report: a report
// is read by people, and a crafted project could otherwise make every answer carry megabytes.
inline constexpr std::size_t MAX_REPORT_VALUE_BYTES = 4096;
// The value itself when small enough, else text: its first 256 characters, then "… (<n> octets)" (French) or
// "… (<n> bytes)", n being the whole value's size.
Json report_value(Json value);

}  // namespace plyv::report
