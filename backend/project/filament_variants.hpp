// Filament values kept once per filament and nozzle variant (Bambu Studio 2.x): which entry each filament takes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backend/report/events.hpp"

namespace plyv::project {

// The variant a printer without variant keys is: the slicer's defaults for extruder_type and nozzle_volume_type.
inline constexpr const char* DEFAULT_EXTRUDER_VARIANT = "Direct Drive Standard";

// The nozzle variants a printer's profile keeps per filament, in order: those of its first filament in
// filament_extruder_variant when it has them, else the one variant of its first extruder (extruder_type and
// nozzle_volume_type, the slicer's defaults where absent). Never empty.
std::vector<std::string> filament_variants_of(const SettingsMap& printer);

struct VariantPick {
    SettingsMap settings;            // the source with one entry per filament in every list it kept per variant
    std::vector<std::string> keys;   // those lists, in the source's order
    std::vector<int> missing;        // 0-based filaments without the wanted variant: they keep their first one
    std::vector<report::Warning> warnings;   // one naming the missing filaments, when there are any
};

// Reads every per-filament list the source keeps per variant (as long as filament_extruder_variant, whose
// filament_self_index says which filament each entry belongs to) as one entry per filament: the entry of the
// `wanted` variant, else the filament's first. A source without variant lists comes back unchanged.
VariantPick pick_filament_variant(SettingsMap source, const std::string& wanted);

// For a target whose profile keeps several variants per filament: every list the reference keeps per variant
// gets, for each target slot, one entry per target variant, taken from the raw source's entry of that variant
// for the slot's filament (through the remap) where the source had it, else the slot's single value.
// filament_extruder_variant and filament_self_index follow the target's layout. Nothing changes otherwise.
void spread_filament_variants(SettingsMap& merged, const SettingsMap& raw_source, const SettingsMap& reference,
                              const std::map<int, int>& remap, int n_target);

}  // namespace plyv::project
