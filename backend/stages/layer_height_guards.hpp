// Variable layer heights break the prime tower, and a height profile breaks tree supports, on the target.
#pragma once

#include <string_view>

#include "backend/stages/stage.hpp"

namespace plyv::stages {

inline constexpr std::string_view LAYER_CONFIG_RANGES = "Metadata/layer_config_ranges.xml";
inline constexpr std::string_view LAYER_HEIGHTS_PROFILE = "Metadata/layer_heights_profile.txt";

Outcome guard_variable_layer_height(SettingsMap working, const Context& context);

}  // namespace plyv::stages
