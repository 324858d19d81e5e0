// PrusaSlicer objects made of several volumes: PrusaSlicer keeps one mesh per object and names each volume's
// triangle range in Metadata/Slic3r_PE_model.config. The target keeps parts as components, each with its own
// mesh and its own extruder in the model settings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/writer/filament_numbers.hpp"

namespace plyv::converter::detail {

struct PrusaVolume {
    std::size_t first = 0, last = 0;  // triangle indices, both included
    std::string name;
    std::string type;      // PrusaSlicer's volume_type: ModelPart, NegativeVolume, ParameterModifier, …
    int extruder = 0;      // 0: the object's own
};

struct PrusaObject {
    int extruder = 0;  // 0: none set
    std::vector<PrusaVolume> volumes;
};

// The objects of a Slic3r_PE_model.config by object id; empty for a malformed document.
std::map<std::string, PrusaObject> prusa_volumes(std::string_view model_config);

struct SplitPart {
    std::string id;  // the component object's id
    std::string name;
    std::string subtype;  // the target's part subtype: normal_part, negative_part, modifier_part, …
    int extruder = 0;     // source slot; 0: the object's
    std::size_t triangles = 0;
};

struct SplitObject {
    std::string id;
    int extruder = 0;
    std::vector<SplitPart> parts;
};

struct VolumeSplit {
    std::string model;                 // the model part, every object of two or more volumes as components
    std::vector<SplitObject> objects;  // the objects split, in model order
};

// Objects of two or more volumes become component objects: each volume's triangles (attributes kept) and the
// vertices they use move to a new object of its own, defined just before its parent, placed by the identity.
// Other objects, and every object when the volumes do not match the mesh, stay as they are.
VolumeSplit split_prusa_volumes(std::string model_xml, const std::map<std::string, PrusaObject>& objects);

// The model settings with each split object's parts added (name, subtype, extruder through the slot remap).
std::string add_split_parts(std::string model_settings, const std::vector<SplitObject>& objects,
                            FilamentNumbers& numbers);

// A Slic3r_PE_model.config for readers of PrusaSlicer's dialect: each part object on its own extruder.
std::string prusa_part_config(const std::vector<SplitObject>& objects, FilamentNumbers& numbers);

}  // namespace plyv::converter::detail
