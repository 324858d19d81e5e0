// A Cura project's settings as Cura itself would resolve them: each enabled extruder's container stack, then the
// global stack, with the extruder's material profile in between.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backend/project/settings_translation.hpp"

namespace plyv::project {

// Member name and text of every Cura member of the archive (names under "Cura/").
using CuraMembers = std::vector<std::pair<std::string, std::string>>;

// One resolved value per enabled extruder for every setting the project's containers hold, and the material's own
// facts under material_* names (material_name, material_type, material_colour, material_density, ...).
SourceValues cura_values(const CuraMembers& members);

}  // namespace plyv::project
