// Which plate of a multi-plate source each build item is on (Bambu Studio and Orca plates, PrusaSlicer 2.9 beds),
// and what the target needs beside the moved items: one wipe tower position per plate, one object per build item
// that names another model part's object.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/project/model_geometry.hpp"
#include "backend/project/plate_grid.hpp"
#include "backend/support/settings_map.hpp"

namespace plyv::writer {

using project::InstanceRef;
using project::plate_lists;

// Each build item's instance, in build order.
std::vector<InstanceRef> instances_of(const std::vector<project::BuildItem>& items);

// Whether the model part was saved by PrusaSlicer 2.9 or later, whose projects may hold several beds.
bool saved_with_multiple_beds(std::string_view model_xml);

// The plates of a multi-plate source; nothing for a single-plate one.
struct SourcePlates {
    int count = 1;
    std::vector<std::optional<int>> plate_of;              // by build item; nothing: on no plate
    std::function<std::array<double, 2>(int)> origin;      // plate k's origin in the source's world
};

// A Bambu Studio or Orca source: each item on the plate that lists it, else on the first plate of the source's
// grid (its own bed size) whose bed it touches. `lists` as plate_lists gives them.
std::optional<SourcePlates> slicer_plates(const std::vector<project::BuildItem>& items,
                                          const std::vector<std::vector<InstanceRef>>& lists,
                                          const std::vector<std::string>& src_outline);

// A PrusaSlicer 2.9 source: each item on the bed its position falls in; as many plates as the highest bed used.
std::optional<SourcePlates> prusa_beds(const std::vector<project::BuildItem>& items,
                                       const std::vector<std::string>& src_outline);

// The instances of each plate, for the target's model settings; items on no plate go to the first.
std::vector<std::vector<InstanceRef>> instances_by_plate(const std::vector<project::BuildItem>& items,
                                                         const SourcePlates& plates);

// The settings with wipe_tower_x and wipe_tower_y holding one entry per plate (short lists take their first entry
// again, long ones are cut); nothing when they already do or hold nothing.
std::optional<SettingsMap> per_plate_settings(const SettingsMap& settings, int plates);

// The root model without the build items (self-closing ones, as slicers write them) of the objects named: they
// stay defined but print nothing. Any other text comes back unchanged.
std::string without_build_items(std::string model_xml, const std::set<std::string>& object_ids);

// The root model with every build item that names an object of another model part (p:path) given an object of its
// own that holds that object as its one component: the target reads build items of the root model only, and its
// model settings name each object by a root id. Any other text comes back unchanged.
std::string root_objects_for_part_items(std::string model_xml);

}  // namespace plyv::writer
