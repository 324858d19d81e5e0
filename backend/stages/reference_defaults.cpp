// What the reference lends the working map after the schema filter: missing keys, mode fix-ups, list shapes.
#include "backend/stages/reference_defaults.hpp"

#include "backend/support/text.hpp"

namespace plyv::stages {

Outcome add_reference_defaults(SettingsMap working, const Context& context) {
    json::MemberIndex members(working);
    for (auto it = context.reference.begin(); it != context.reference.end(); ++it) {
        if (!members.find(it.key())) members.set(it.key(), *it);
    }
    return {std::move(working), {}};
}

Outcome apply_mode_fixups(SettingsMap working, const Context& context) {
    if (!context.bambu_mode) {
        working["wipe_tower_wall_type"] = "rectangle";
    } else if (const Json* printers = json::find(context.reference, "print_compatible_printers")) {
        working["print_compatible_printers"] = *printers;
    }
    return {std::move(working), {}};
}

Outcome blank_inherits_group(SettingsMap working, const Context&) {
    auto it = working.find("inherits_group");
    if (it != working.end()) {
        const std::size_t n = it->is_array() ? it->size() : 0;
        *it = Json::array();
        for (std::size_t i = 0; i < n; ++i) it->push_back("");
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
