// The members of a project archive that the converter reads or writes by name.
#pragma once

namespace plyv::project {

// Gives one spelling to the archive paths of members that are looked up by name. Filament usage,
// for example, hands MODEL_SETTINGS, CUSTOM_GCODE_PER_LAYER and PRUSA_MODEL_CONFIG to the archive
// reader and MODEL_3D to part_geometry. The paths are relative to the archive's root, with forward
// slashes and no leading slash.
inline constexpr const char* PROJECT_SETTINGS = "Metadata/project_settings.config";
inline constexpr const char* MODEL_SETTINGS = "Metadata/model_settings.config";
inline constexpr const char* SLICE_INFO = "Metadata/slice_info.config";
inline constexpr const char* PLATE_DOCUMENT = "Metadata/plate_1.json";
inline constexpr const char* CUSTOM_GCODE_PER_LAYER = "Metadata/custom_gcode_per_layer.xml";
inline constexpr const char* LAYER_CONFIG_RANGES = "Metadata/layer_config_ranges.xml";
inline constexpr const char* LAYER_HEIGHTS_PROFILE = "Metadata/layer_heights_profile.txt";
inline constexpr const char* PRUSA_CONFIG = "Metadata/Slic3r_PE.config";
inline constexpr const char* PRUSA_MODEL_CONFIG = "Metadata/Slic3r_PE_model.config";
inline constexpr const char* MODEL_3D = "3D/3dmodel.model";

}  // namespace plyv::project
