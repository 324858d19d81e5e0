// Layer heights the target can slice: its nozzles' and profile's limits, and the documents holding heights of their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/stages/stage.hpp"
#include "backend/writer/document_heights.hpp"

namespace plyv::stages {

// The limits and the documents' heights are the writer's, which rewrites the documents; this stage reports them.
using writer::height_text;
using writer::LayeredObject;
using writer::LayerHeightChange;
using writer::LayerLimits;

LayerLimits layer_limits(const SettingsMap& printer);
// The first layer's: up to the profile's own first layer where that is above max_layer_height, as in Bambu's
// 0.2 mm nozzle profiles (a 0.2 mm first layer, 0.14 mm at most above it); never above the nozzle either.
LayerLimits first_layer_limits(const SettingsMap& printer, const SettingsMap& profile);

// Two heights the slicer takes as one (its EPSILON).
bool same_height(double a, double b);

struct LayeredPlate {
    std::string id;                   // plater_id
    std::vector<std::size_t> objects;  // indexes into ProjectLayering::objects, each object once
};

struct ProjectLayering {
    bool listed = false;  // the project has readable model settings; without them objects and plates are unknown
    std::vector<LayeredObject> objects;
    std::vector<LayeredPlate> plates;  // one plate holding every object when the settings list none
};

// Objects and plates from the three documents (each may be absent or empty).
ProjectLayering read_layering(std::string_view model_settings, std::string_view layer_config_ranges,
                              std::string_view layer_heights_profile);
// The same, read through the context from the source archive.
ProjectLayering read_layering(const Context& context);

// Brings the project's layer heights (its own, the first layer's, its objects', its height ranges' and
// profiles') into the target's limits, warning with the old and new values. The documents themselves are
// rewritten by the archive writer with the same limits, read from the settings this stage hands on.
Outcome fit_layer_heights(SettingsMap working, const Context& context);

}  // namespace plyv::stages
