// The default slot plan: the filaments a project prints with go on the toolheads, the others leave when the used
// ones fit, and a plate that needs more filaments at one height than there are toolheads is named with the fix.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/project/filament_usage.hpp"
#include "backend/report/events.hpp"
#include "backend/stages/filament_slots.hpp"

namespace plyv::stages {

struct SlotPlan {
    SlotRemap remap;  // over every source slot
    int n_target = 0;
    std::vector<int> unused;  // 0-based source slots nothing prints with, in ascending order
    // When more filaments print than there are toolheads: the toolhead (0-based) planned for each used filament
    // (1-based source number); filaments of one toolhead never print at the same height where that can be had.
    std::map<int, int> toolhead_of;
};

// Without a slot map: the used filaments first (in source order), the toolheads going to the largest shares when
// more are used than there are toolheads; each further one joins the least busy toolhead whose filaments it never
// prints beside (toolhead_of), and takes a slot after the first four, by toolhead. The unused ones are dropped
// when the used ones fit (no plate prints more at one height than there are toolheads), else kept after them.
// Mixed filaments count as the physical ones they blend.
SlotPlan plan_slots(const project::FilamentUsage& usage, const SettingsMap& source, int toolheads);

// One warning per plate that prints more filaments at one height than `toolheads`, in the conversion's language:
// the plate, the heights, the filaments (source numbers) and the fix.
std::vector<report::Warning> crowded_height_warnings(const project::FilamentUsage& usage, const SettingsMap& source,
                                             int toolheads);

// The source's mixed filaments after the physical ones moved through `remap`: their definitions with the new
// physical numbers, and each kept mixed filament's new number (1-based source -> 1-based target). A definition
// that blends a dropped filament leaves. Nothing when the source defines none.
struct MixedRenumbering {
    std::optional<std::string> definitions;
    std::map<int, int> numbers;
};
MixedRenumbering renumber_mixed_filaments(const SettingsMap& source, const SlotRemap& remap, int n_target);

// The settings that send a feature to a filament (walls, infill, supports, the prime tower) follow their filament
// through `remap`; one whose filament was dropped goes to filament 1.
void renumber_feature_filaments(SettingsMap& merged, const SlotRemap& remap);

}  // namespace plyv::stages
