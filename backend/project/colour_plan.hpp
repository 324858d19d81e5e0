// The per-layer colour plan (Metadata/custom_gcode_per_layer.xml) read as a value: each plate's entries, their
// attributes as written and where each stands in the document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::project {

struct ColourPlanEntry {
    std::size_t offset = 0;                // where its start tag begins in the document
    std::optional<std::string> top_z;      // as written; nothing when absent
    std::string type;                      // "1" pause, "2" colour change, ...; empty when absent
    std::optional<std::string> extruder;   // as written; nothing when absent
    std::string colour;
};

struct ColourPlan {
    std::vector<std::vector<ColourPlanEntry>> plates;  // every plate element in document order, its own layers
};

// Nothing when the document does not parse.
std::optional<ColourPlan> read_colour_plan(std::string_view document);

// A pause the plan gains: its entry goes just before the entry at `before` (a ColourPlanEntry offset).
struct PlannedPause {
    std::size_t before = 0;
    std::string top_z;
};

// The pauses of a plan made from nothing, for one plate.
struct PlannedPlate {
    int plate = 0;               // its plate_info id
    std::vector<double> heights;  // ascending
};

}  // namespace plyv::project
