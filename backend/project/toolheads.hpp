// What the program knows of a target printer's toolheads, for every folder that counts slots.
#pragma once

#include <map>

#include "backend/support/json.hpp"

namespace plyv::project {

// The Snapmaker U1's toolheads: a slot map names toolheads 0 to U1_TOOLHEADS - 1, and a printer that lists no
// nozzle is taken for a U1.
inline constexpr int U1_TOOLHEADS = 4;

// 0-based source slot -> 0-based target slot, -1 when the slot is dropped.
using SlotRemap = std::map<int, int>;

// A printer's toolheads: the entries of its nozzle_diameter, or the U1's four when it lists none.
int extruder_count(const json::Value& printer);

}  // namespace plyv::project
