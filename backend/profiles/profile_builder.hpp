// Builds a reference profile archive from a settings file: the settings plus a small cube project around them.
#pragma once

#include <string>

#include "backend/support/settings_map.hpp"

namespace plyv::profiles {

// Writes a project archive that the target slicer opens: project settings, a 20 mm cube centred on the
// printer's bed, model settings and slice info. Throws on unreadable bed outlines or write errors.
void build_profile_archive(const SettingsMap& settings, const std::string& output_path);

// The 3MF model part of that cube, centred at (x, y).
std::string cube_model_xml(double centre_x, double centre_y, double size_mm = 20.0);

}  // namespace plyv::profiles
