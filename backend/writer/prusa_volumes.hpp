// PrusaSlicer objects made of several volumes: PrusaSlicer keeps one mesh per object and names each volume's
// triangle range in Metadata/Slic3r_PE_model.config. The target keeps parts as components, each with its own
// mesh and its own extruder in the model settings.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/settings_translation.hpp"
#include "backend/report/events.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/start_tags.hpp"

namespace plyv::writer {

// An object's or a volume's own print settings, in PrusaSlicer's names and as written.
using PrusaSettings = std::map<std::string, std::string, std::less<>>;

struct PrusaVolume {
    std::size_t first = 0, last = 0;  // triangle indices, both included
    std::string name;
    std::string type;      // PrusaSlicer's volume_type: ModelPart, NegativeVolume, ParameterModifier, …
    int extruder = 0;      // 0: the object's own
    PrusaSettings settings;
};

struct PrusaObject {
    std::string name;
    int extruder = 0;  // 0: none set
    PrusaSettings settings;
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

using project::TargetSettings;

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

// One object of split_prusa_volumes: the edit that makes its element (its start tag `tag`, in `model_xml`) parts and
// components, new ids counted on from `next_id`; nothing when it stays as it is.
struct ObjectSplit {
    TextEdit edit;
    SplitObject object;
};
std::optional<ObjectSplit> split_prusa_object(std::string_view model_xml, const StartTag& tag, const PrusaObject& prusa,
                                              long long& next_id);

// The objects' and parts' own settings in the target's names, by object id and by part id, and what the report
// says of them.
struct PartSettings {
    std::map<std::string, TargetSettings> objects;
    std::map<std::string, TargetSettings> parts;
    std::vector<report::SettingCarriedOver> carried;
    std::vector<report::SettingNotCarried> not_carried;
};

// Each object's and each part's own settings through the PrusaSlicer translation table, a percentage being of
// the object's value or else of the print's (`print_config`: Slic3r_PE.config). An object of one volume takes
// its volume's settings over its own, as PrusaSlicer does; a part that holds no print (negative volume, support
// blocker or enforcer) has no settings to carry. A volume of an object that was not split has no part to take its
// settings: reported as not carried.
PartSettings translate_part_settings(const std::map<std::string, PrusaObject>& objects,
                                     const std::vector<SplitObject>& split, std::string_view print_config);

// The objects of a Slic3r_PE_model.config with their own layer heights, in the form of the target's model settings
// (each object with its name, and its layer_height when it sets one), for the stages that weigh the objects'
// heights before the model settings are written; empty when no object sets one. When the heights differ and the
// model (read only then) holds PrusaSlicer 2.9 beds, each bed is a plate listing the objects whose build item's
// position falls in it (`print_config`: Slic3r_PE.config, for the print's height and the bed).
std::string prusa_object_layer_heights(std::string_view model_config, std::string_view print_config,
                                       const std::function<std::string()>& model_xml);

// The model settings with each split object's parts added (name, subtype, extruder through the slot remap), and
// each object's and part's own settings after its extruder.
std::string add_split_parts(std::string model_settings, const std::vector<SplitObject>& objects,
                            FilamentNumbers& numbers, const PartSettings& settings = {});

// A Slic3r_PE_model.config for readers of PrusaSlicer's dialect: each part object on its own extruder.
std::string prusa_part_config(const std::vector<SplitObject>& objects, FilamentNumbers& numbers);

}  // namespace plyv::writer
