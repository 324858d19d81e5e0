// JSON forms of the report records and the shortening of large values.
#include "backend/report/events.hpp"

#include <algorithm>

#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv::report {
namespace {

// An absent text is written as null, so the member is there either way, unlike "unused" and
// "object", which are left out when they say nothing.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Bytes of the value's text, counting stopped once past `limit` so a huge list is not walked to its end.
std::size_t bounded_size(const Json& value, std::size_t limit) {
    // A text counts its raw bytes, without quotes or escapes. A number, boolean or null counts a
    // flat 32, so the result is an estimate and the value need not be written out to get it.
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (!value.is_array() && !value.is_object()) return 32;
    std::size_t total = 2;
    for (auto it = value.begin(); it != value.end() && total <= limit; ++it) {
        if (value.is_object()) total += it.key().size() + 4;
        // A nested value gets only the room that is left. The min keeps the unsigned subtraction
        // from wrapping when a long key has already taken the total past the limit: at 4100 of
        // 4096 the child gets 0.
        total += bounded_size(*it, limit - std::min(total, limit)) + 1;
    }
    return total;
}

}  // namespace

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

Json to_json(const Warning& w) {
    return Json{{"code", w.code}, {"message", w.message}, {"evidence", w.evidence}};
}

Json to_json(const SettingCarriedOver& e) {
    Json out{{"source_key", e.source_key}, {"target_key", e.target_key}, {"source_value", e.source_value},
             {"value", e.value}};
    // Present only for a setting of an object or part; a row without it belongs to the whole
    // print.
    if (!e.object.empty()) out["object"] = e.object;
    return out;
}
Json to_json(const SettingNotCarried& e) {
    Json out{{"source_key", e.source_key}, {"source_value", e.source_value}, {"reason", e.reason}};
    // Same rule as for a carried setting: no "object" member means the print's own setting.
    if (!e.object.empty()) out["object"] = e.object;
    return out;
}
Json to_json(const HeightGcodeCarried& e) {
    return Json{{"z", e.z}, {"kind", e.kind}, {"extruder", e.extruder}, {"gcode", e.gcode}};
}

Json report_value(Json value) {
    // A value within the limit keeps its JSON type. A number in a list counts 33, so 124 of them
    // make 4094 and pass, while 125 make 4127 and are shortened.
    if (bounded_size(value, MAX_REPORT_VALUE_BYTES) <= MAX_REPORT_VALUE_BYTES) return value;
    // Past the limit the result is text even for a list or map, so readers must accept a string
    // there. A string is taken as it is, since writing it as JSON would add quotes and escapes.
    const std::string text = value.is_string() ? value.get<std::string>() : json::write_compact(value);
    return utf8::truncate(text, 256) + "\u2026 " +
           message_text("report.value-cut", current_language(), Json{{"size", text.size()}});
}

}  // namespace plyv::report
