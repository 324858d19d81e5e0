// PrusaSlicer's per-height custom G-code (colour changes, pauses, custom blocks, tool changes at a height) as
// the target slicer's per-layer colour plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/report/events.hpp"

namespace plyv::writer {

inline constexpr std::string_view PRUSA_HEIGHT_GCODE = "Metadata/Prusa_Slicer_custom_gcode_per_print_z.xml";

struct HeightPlan {
    std::string document;  // Metadata/custom_gcode_per_layer.xml
    std::vector<report::HeightGcodeCarried> entries;
};

// One plate of `layer` entries in source order, each with its source slot (slot 1 where it names none);
// pauses run `pause_gcode`, tool changes "tool_change", the rest their own G-code, multi-line blocks intact.
// Nothing when the document is malformed or holds no entry.
std::optional<HeightPlan> plan_from_prusa_heights(std::string_view prusa_xml, std::string_view pause_gcode);

}  // namespace plyv::writer
