// Pause entries written into the per-layer colour plan: into the source's own plan, or as a plan of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/project/colour_plan.hpp"

namespace plyv::writer {

// The document with a pause entry running `pause_gcode` inserted as text before each entry the pauses name, so
// that every other byte stays (line breaks inside custom G-code included); declared as XML when it was not.
std::string with_pause_entries(std::string_view document, const std::vector<project::PlannedPause>& pauses,
                               std::string_view pause_gcode);

// A colour plan holding only pauses: one plate element per plate listed, one pause entry per height.
std::string pause_plan(const std::vector<project::PlannedPlate>& plates, std::string_view pause_gcode);

}  // namespace plyv::writer
