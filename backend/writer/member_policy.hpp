// What becomes of each member of the source in the converted archive: left out, rewritten as one of the
// target's documents, or copied as stored.
#pragma once

#include <array>
#include <string_view>

namespace plyv::writer {

// Slice caches and stored presets: never carried into a converted project.
inline constexpr std::array<std::string_view, 5> SLICE_ARTIFACT_PATTERNS = {
    R"re(^Metadata/plate_\d+\.gcode(\.md5)?$)re",
    R"re(^Metadata/plate_\d+\.json$)re",
    R"re(^Metadata/_rels/)re",
    R"re(^Metadata/process_settings_\d+\.config$)re",
    R"re(^Metadata/filament_settings_\d+\.config$)re",
};

// Kept only when a Bambu project is retargeted to another Bambu printer.
inline constexpr std::array<std::string_view, 3> BAMBU_ONLY_FILES = {
    "Metadata/auxiliary.xml", "Metadata/cut_information.xml", "Metadata/filament_sequence.json"};

// Always dropped, as is everything under "Cura/".
inline constexpr std::array<std::string_view, 3> PRUSA_ONLY_FILES = {
    "Metadata/Slic3r_PE.config", "Metadata/Slic3r_PE_model.config", "Metadata/Prusa_Slicer_wipe_tower_information.xml"};

bool is_slice_artifact(std::string_view name);

enum class MemberRole {
    outside,           // an absolute name or one that climbs out of the archive root: never written
    translated,        // another slicer's own settings, read into the project's: left out, unreported
    stripped,          // a slice cache, a stored preset, another slicer's or (leaving Bambu) Bambu's own member
    height_gcode,      // PrusaSlicer's per-height G-code: the source of the target's colour plan
    project_settings,  // replaced by the converted settings
    root_model,        // rewritten for the target, or (retargeting Bambu) copied unless its items move
    model_part,        // another model part: its painting follows the slot remap
    model_settings,    // rewritten for the target's slots and layer heights
    layer_document,    // copied unless a layer height of its own is beyond the target's
    slice_info,        // rewritten for the target printer
    colour_plan,       // the per-layer plan: pauses and extruders follow the target
    copied,            // as stored
};

// What the member is made of, for a source with (`has_settings`) or without project settings of the target's
// family, in a conversion for the U1 or (`bambu_mode`) a retarget to another Bambu printer. Links are not
// named here: the writer leaves them out whatever their name.
MemberRole member_role(std::string_view name, bool has_settings, bool bambu_mode);

// Whether a member of that role may go out without being inflated, its stored data only checked.
bool copied_unread(MemberRole role, bool bambu_mode);

// Whether a member of that role never reaches the output under its own name.
bool left_out(MemberRole role);

}  // namespace plyv::writer
