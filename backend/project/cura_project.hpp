// A Cura project's settings as Cura itself would resolve them: each enabled extruder's container stack, then the
// global stack, with the extruder's material profile in between.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/project/settings_translation.hpp"

namespace plyv::project {

// Member name and text of every Cura member of the archive (names under "Cura/").
using CuraMembers = std::vector<std::pair<std::string, std::string>>;

// One resolved value per enabled extruder for every setting the project's containers hold, and the material's own
// facts under material_* names (material_name, material_type, material_colour, material_density, ...).
SourceValues cura_values(const CuraMembers& members);

// An object of a Cura model with the settings Cura keeps for it alone (its "cura:" metadata, prefix removed).
struct CuraObject {
    std::string name;
    std::map<std::string, std::string, std::less<>> settings;
};

// The model's objects that carry settings of their own, by object id.
std::map<std::string, CuraObject> cura_objects(std::string_view model_xml);

// The objects Cura uses as modifier meshes (infill, cutting, support and anti-overhang meshes): Cura prints
// nothing of them, so the target must not either.
std::set<std::string> cura_modifier_meshes(std::string_view model_xml);

// One object's own settings ready for the translation: as written, with Cura's wall count where the object gives
// its walls as a thickness (its line widths, else the project's first extruder's, else Cura's defaults).
SourceValues cura_object_values(const CuraObject& object, const SourceValues& project);

// The target's object settings of a Cura model and what the report says of them (records named by object): an
// object Cura uses as a modifier (infill, cutting, support or anti-overhang mesh) has no part to go to.
struct CuraObjectSettings {
    std::map<std::string, TargetSettings> objects;
    std::vector<report::SettingCarriedOver> carried;
    std::vector<report::SettingNotCarried> not_carried;
};
CuraObjectSettings translate_cura_objects(std::string_view model_xml, const SourceValues& project);

}  // namespace plyv::project
