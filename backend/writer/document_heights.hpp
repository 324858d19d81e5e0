// Layer heights held in the project's documents (model settings, height ranges, height profiles): the target's
// limits, and those documents read and rewritten within them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::writer {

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

}  // namespace plyv::writer
