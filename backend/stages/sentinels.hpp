// Values that mean "unset" or "no slot" in the source, replaced by what the target understands.
#pragma once

#include <array>
#include <string_view>

#include "backend/stages/stage.hpp"

namespace plyv::stages {

// A value of 0 in these keys means "no slot": it becomes slot 1.
inline constexpr std::array<std::string_view, 6> FILAMENT_SLOT_SENTINEL_KEYS = {
    "wall_filament", "support_filament", "wipe_tower_filament", "solid_infill_filament", "sparse_infill_filament",
    "support_interface_filament"};

// A value of -1 in these keys means "unset": it takes the reference's value.
inline constexpr std::array<std::string_view, 3> NEGATIVE_SENTINEL_KEYS = {
    "prime_tower_lift_height", "tree_support_wall_count", "raft_first_layer_expansion"};

// Slot sentinels, zero line widths, negative sentinels and renamed enumeration values, in that order.
Outcome fix_sentinels(SettingsMap working, const Context& context);

}  // namespace plyv::stages
