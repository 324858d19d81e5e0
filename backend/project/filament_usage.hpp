// Which filaments each plate of a project prints with, and over which heights: from the objects' and parts'
// filaments, their painting and the colour plan's tool changes, measured on the meshes under the build.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/model_geometry.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/settings_map.hpp"

namespace plyv::project {

// From `bottom` to `top`, in millimetres above the bed.
struct HeightRange {
    double bottom = 0.0;
    double top = 0.0;
};

struct PlateFilaments {
    int plate = 1;  // plater_id
    // 1-based filament number, as the project names it (mixed filaments too) -> where it prints, ascending.
    std::map<int, std::vector<HeightRange>> heights;
    // 1-based filament number -> how much of the plate it prints (cubic millimetres of the parts' boxes).
    std::map<int, double> share;
};

struct FilamentUsage {
    // Whether the project says which filament each object prints with (model settings, PrusaSlicer's model
    // config). Without it nothing is known about the filaments beyond the first.
    bool known = false;
    std::vector<PlateFilaments> plates;

    // Every filament number some plate prints with.
    std::set<int> used() const;
    // Each used filament's share over every plate.
    std::map<int, double> shares() const;
};

// The members the usage is read from; a missing one is nothing.
struct UsageSources {
    const std::vector<PartGeometry>* parts = nullptr;
    std::optional<std::string_view> model_settings;  // Metadata/model_settings.config
    std::optional<std::string_view> colour_plan;     // Metadata/custom_gcode_per_layer.xml
    std::optional<std::string_view> prusa_config;    // Metadata/Slic3r_PE_model.config
};

FilamentUsage filament_usage(const UsageSources& sources);

// The usage of a source project, read from its model parts, model settings and colour plan.
FilamentUsage filament_usage(const SourceProject& project);

// Snapmaker Orca's mixed filaments, numbered after the physical ones: the physical filaments (1-based) each
// definition of mixed_filament_definitions prints with, in order. Empty when the settings define none.
std::vector<std::set<int>> mixed_components(const SettingsMap& settings);

// A plate and the heights at which it prints with more filaments than the printer has toolheads.
struct CrowdedPlate {
    int plate = 1;
    std::vector<HeightRange> heights;  // ascending, merged
    std::set<int> filaments;           // physical, 1-based: every one printing at some of those heights
    int most = 0;                      // the most physical filaments printing together there
};

// `physical` is the project's physical filament count; mixed filaments count as the physical ones they blend.
std::vector<CrowdedPlate> crowded_plates(const FilamentUsage& usage, int toolheads, int physical,
                                         const std::vector<std::set<int>>& mixed);

// Whether two filaments of a plate ever print at the same height (mixed ones by their physical filaments).
bool print_together(const PlateFilaments& plate, int a, int b, int physical, const std::vector<std::set<int>>& mixed);

}  // namespace plyv::project
