// Replaces the source project's custom G-code blocks with the reference profile's blocks.
#include "backend/stages/gcode_swapper.hpp"

#include "backend/report/setting_table.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {

// Serves as the default key list of swap_gcode, so a call without keys covers each block of the
// table.
const std::vector<std::string>& GCODE_KEYS = report::keys_with(report::SettingRole::gcode_block);

namespace detail {

// A null pointer and a JSON null both count 0, so the size alone can't tell a missing block from
// an empty one; swap_gcode keeps a separate flag for that.
std::int64_t byte_len(const Json* value) {
    if (value == nullptr || value->is_null()) return 0;
    if (value->is_string()) return static_cast<std::int64_t>(value->get_ref<const std::string&>().size());
    if (value->is_array()) {
        std::int64_t total = 0;
        for (const auto& item : *value) {
            // Only text elements count, with nothing added for separators: ["G28", "M104 S0"]
            // gives 3 + 7 = 10.
            if (item.is_string()) total += static_cast<std::int64_t>(item.get_ref<const std::string&>().size());
        }
        return total;
    }
    return static_cast<std::int64_t>(json::text_form(*value).size());
}

}  // namespace detail

std::pair<SettingsMap, std::vector<report::GcodeSwapEvent>> swap_gcode(SettingsMap source, const SettingsMap& reference,
                                                                const std::vector<std::string>& keys) {
    SettingsMap out = std::move(source);
    std::vector<report::GcodeSwapEvent> events;
    for (const auto& key : keys) {
        const Json* current = json::find(out, key);
        const Json* wanted = json::find(reference, key);
        // Presence and old size are taken before the write below, because current points into out
        // and the assignment or erase changes what it points at.
        const bool had = current != nullptr;
        const std::int64_t from_bytes = detail::byte_len(current);
        std::int64_t to_bytes = 0;
        if (wanted != nullptr) {
            out[key] = *wanted;  // an existing key keeps its place, a new one goes last
            to_bytes = detail::byte_len(wanted);
        } else if (had) {
            out.erase(key);
        }
        // Equal blocks on both sides still produce an event; a removed block reports 0 as its new
        // size.
        if (had || wanted != nullptr) events.push_back({key, from_bytes, to_bytes});
    }
    return {std::move(out), std::move(events)};
}

Outcome swap_gcode_blocks(SettingsMap working, const Context& context) {
    auto [swapped, events] = swap_gcode(std::move(working), context.reference);
    Outcome out{std::move(swapped), {}};
    // The count must be read before the events are moved out below. It includes removed blocks and
    // blocks whose text did not change.
    out.events.log_lines.push_back(
        text::printf("STAGE  gcode-swap: %d blocks replaced", static_cast<int>(events.size())));
    out.events.gcode_swaps = std::move(events);
    return out;
}

}  // namespace plyv::stages
