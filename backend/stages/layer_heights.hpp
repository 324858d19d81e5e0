// Layer heights the target can slice: its nozzles' and profile's limits, and the documents holding heights of their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/stages/stage.hpp"

namespace plyv::stages {

// The slicer refuses a layer above the smallest nozzle; the profile's min/max_layer_height say what it is
// tuned for. Over several extruders the tightest entry counts, since any object may print on any of them.
struct LayerLimits {
    std::optional<double> nozzle;   // the smallest nozzle_diameter
    std::optional<double> lowest;   // the largest min_layer_height
    std::optional<double> highest;  // the smallest max_layer_height

    // The highest height the target takes: max_layer_height, never above the nozzle.
    std::optional<double> top() const;
    // The height brought into [lowest, top]; unchanged when inside or when no limit is known.
    double fit(double height) const;
};

LayerLimits layer_limits(const SettingsMap& printer);
// The first layer's: up to the profile's own first layer where that is above max_layer_height, as in Bambu's
// 0.2 mm nozzle profiles (a 0.2 mm first layer, 0.14 mm at most above it); never above the nozzle either.
LayerLimits first_layer_limits(const SettingsMap& printer, const SettingsMap& profile);

// Two heights the slicer takes as one (its EPSILON).
bool same_height(double a, double b);

// A height shown to the maker: "0.32".
std::string height_text(double height);

// An object as the model settings list it. Its place among them, from 1, is the id the height-range and
// height-profile documents give it.
struct LayeredObject {
    std::string id;    // the model settings' object id
    std::string name;  // its name, else "object <id>"
    std::optional<double> layer_height;  // its own, when it sets one
    bool height_ranges = false;          // a height-range modifier in layer_config_ranges.xml
    bool height_profile = false;         // a variable layer height profile in layer_heights_profile.txt
};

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

// A layer height a document holds, before and after it was brought into the limits.
struct LayerHeightChange {
    std::string object;  // the object's name
    std::string where;   // empty for the object's own height, "1–5 mm" for a height range, "profile"
    double from = 0, to = 0;
};

// The documents with every layer height outside the limits brought into them and every other byte kept; the
// changes when asked for. `objects` names the objects of the range and profile documents (may be empty).
// Text that does not read as its document comes back unchanged.
std::string fit_object_layer_heights(std::string_view model_settings, const LayerLimits& limits,
                                     std::vector<LayerHeightChange>* changes = nullptr);
std::string fit_range_layer_heights(std::string_view layer_config_ranges, const LayerLimits& limits,
                                    const std::vector<LayeredObject>& objects = {},
                                    std::vector<LayerHeightChange>* changes = nullptr);
std::string fit_profile_layer_heights(std::string_view layer_heights_profile, const LayerLimits& limits,
                                      const std::vector<LayeredObject>& objects = {},
                                      std::vector<LayerHeightChange>* changes = nullptr);
// Every layer height of the objects' own and of the height ranges, as found (`to` is `from`).
std::vector<LayerHeightChange> object_layer_heights(std::string_view model_settings);
std::vector<LayerHeightChange> range_layer_heights(std::string_view layer_config_ranges,
                                                   const std::vector<LayeredObject>& objects = {});
// The one of the three that `member` names; any other member comes back unchanged.
std::string fit_member_layer_heights(std::string_view member, std::string_view text, const LayerLimits& limits);

// Brings the project's layer heights (its own, the first layer's, its objects', its height ranges' and
// profiles') into the target's limits, warning with the old and new values. The documents themselves are
// rewritten by the archive writer with the same limits, read from the settings this stage hands on.
Outcome fit_layer_heights(SettingsMap working, const Context& context);

}  // namespace plyv::stages
