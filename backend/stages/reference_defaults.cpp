// What the reference lends the working map after the schema filter: missing keys, mode fix-ups, list shapes.
#include "backend/stages/reference_defaults.hpp"

#include <algorithm>

#include "backend/project/option_groups.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {
using project::is_per_filament;

Outcome add_reference_defaults(SettingsMap working, const Context& context) {
    // A per-filament list the source lacks gets the reference's first filament's value for every source slot,
    // so that it is indexed by source slot like the source's own lists and travels with them when slots move.
    const std::size_t source_slots = std::max<std::size_t>(json::list_size(context.source, "filament_settings_id"), 1);
    json::MemberIndex members(working);
    for (auto it = context.reference.begin(); it != context.reference.end(); ++it) {
        if (members.find(it.key())) continue;
        if (is_per_filament(it.key()) && it->is_array() && !it->empty()) {
            members.set(it.key(), Json(Json::array_t(source_slots, it->front())));
        } else {
            members.set(it.key(), *it);
        }
    }
    return {std::move(working), {}};
}

Outcome apply_mode_fixups(SettingsMap working, const Context& context) {
    if (!context.bambu_mode) working["wipe_tower_wall_type"] = "rectangle";
    // The target slicer checks a process against the printer it is used with, in both modes.
    if (const Json* printers = json::find(context.reference, "print_compatible_printers")) {
        working["print_compatible_printers"] = *printers;
    }
    return {std::move(working), {}};
}

Outcome collapse_extruder_lists(SettingsMap working, const Context& context) {
    json::MemberIndex members(working);
    for (auto it = context.reference.begin(); it != context.reference.end(); ++it) {
        if (text::starts_with(it.key(), "filament_") || it->is_array()) continue;
        Json* own = members.find(it.key());
        if (!own || !own->is_array()) continue;
        *own = own->empty() ? *it : Json(std::move((*own)[0]));
    }
    Outcome out{std::move(working), {}};
    out.events.log_lines.push_back("STAGE  collapse-lists: done");
    return out;
}

}  // namespace plyv::stages
