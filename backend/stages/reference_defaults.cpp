// What the reference lends the working map after the schema filter: missing keys, mode fix-ups, list shapes.
#include "backend/stages/reference_defaults.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "backend/project/option_groups.hpp"
#include "backend/report/setting_table.hpp"
#include "backend/stages/filament_slots.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {
using project::is_per_filament;

namespace {

// The reference filament each source slot borrows missing values from: the profile the Bambu mode maps the slot
// to, else the first of the slot's type, else the reference's first filament.
std::vector<std::size_t> lending_filaments(const Context& context, std::size_t source_slots) {
    const Json* source_types = json::find(context.source, "filament_type");
    const Json* ref_types = json::find(context.reference, "filament_type");
    std::vector<std::size_t> out;
    for (std::size_t slot = 0; slot < source_slots; ++slot) {
        std::optional<std::size_t> chosen;
        if (context.bambu_mode) chosen = reference_filament_of(context.source, context.reference, slot);
        if (!chosen && source_types && source_types->is_array() && slot < source_types->size() && ref_types &&
            ref_types->is_array()) {
            const std::string type = text::trim(json::text_form((*source_types)[slot]));
            for (std::size_t j = 0; j < ref_types->size() && !chosen; ++j) {
                if (text::lower(text::trim(json::text_form((*ref_types)[j]))) == text::lower(type)) chosen = j;
            }
        }
        out.push_back(chosen.value_or(0));
    }
    return out;
}
}  // namespace

Outcome add_reference_defaults(SettingsMap working, const Context& context) {
    // A per-filament list the source lacks gets, for every source slot, the value of the reference filament the
    // slot resembles, so that it is indexed by source slot like the source's own lists and travels with them
    // when slots move.
    const std::size_t source_slots = std::max<std::size_t>(json::list_size(context.source, "filament_settings_id"), 1);
    const std::vector<std::size_t> lenders = lending_filaments(context, source_slots);
    const std::size_t ref_slots = json::list_size(context.reference, "filament_settings_id");
    json::MemberIndex members(working);
    for (auto it = context.reference.begin(); it != context.reference.end(); ++it) {
        if (members.find(it.key())) continue;
        if (is_per_filament(it.key()) && it->is_array() && !it->empty()) {
            // Bambu profiles keep some lists once per filament and nozzle variant: a filament's first entry.
            const std::size_t stride =
                ref_slots > 0 && it->size() % ref_slots == 0 ? std::max<std::size_t>(it->size() / ref_slots, 1) : 1;
            Json lent = Json::array();
            for (std::size_t j : lenders) lent.push_back(j * stride < it->size() ? (*it)[j * stride] : it->front());
            members.set(it.key(), std::move(lent));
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
        // A filament list stays one per filament, unless the target keeps that setting as one text (Bambu Studio's
        // filament_notes in older profiles): a list there would stop the slicer reading the settings. The lists the
        // filament count is read from always stay.
        const bool filament_list = text::starts_with(it.key(), "filament_");
        if (it->is_array() || (filament_list && (!it->is_string() || report::has_role(it.key(), report::SettingRole::filament_count)))) continue;
        Json* own = members.find(it.key());
        if (!own || !own->is_array()) continue;
        *own = own->empty() ? *it : Json(std::move((*own)[0]));
    }
    // Every per-extruder list holds one entry per toolhead of the target, as its nozzle_diameter counts them:
    // a short one repeats its first entry (the slicer's own reading past the end), a long one is cut. The
    // printer's suggested filament profiles are the exception: the target's own projects save them once.
    const std::size_t toolheads = static_cast<std::size_t>(project::extruder_count(context.reference));
    for (auto it = working.begin(); it != working.end(); ++it) {
        if (project::owner_of(it.key()) != project::OptionOwner::extruder || !it->is_array() || it->empty()) continue;
        if (it->size() == toolheads || it.key() == "default_filament_profile") continue;
        Json fitted = Json::array();
        for (std::size_t i = 0; i < toolheads; ++i) fitted.push_back(i < it->size() ? (*it)[i] : it->front());
        *it = std::move(fitted);
    }
    Outcome out{std::move(working), {}};
    out.events.log_lines.push_back("STAGE  collapse-lists: done");
    return out;
}

}  // namespace plyv::stages
