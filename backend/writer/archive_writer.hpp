// Writes the converted project archive: member by member from the source, rewritten, copied raw or dropped.
#pragma once

#include <array>
#include <map>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/project/archive_contents.hpp"
#include "backend/project/toolheads.hpp"
#include "backend/report/events.hpp"
#include "backend/writer/document_heights.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/member_policy.hpp"
#include "backend/support/refusal.hpp"
#include "backend/support/zip.hpp"

namespace plyv::writer {

// A bed outline point that is not two numbers joined by one letter x.
struct BedOutlineError : Refusal {
    explicit BedOutlineError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::bad_input, "bed-outline-invalid", std::move(why))) {}
};
// A member that has to be read as text is not valid UTF-8: {member}, {file}, the decoder's {detail}.
struct MemberEncodingError : Refusal {
    explicit MemberEncodingError(json::Value member_params)
        : Refusal(RefusalKind::bad_input, "member-not-utf8", std::move(member_params)) {}
};

// A member's bytes as text. MemberEncodingError, naming the member and `archive_name` (the file name only:
// messages may reach the user, folders must not), when they are not UTF-8.
std::string read_text(const zip::Reader& archive, const std::string& archive_name, const zip::EntryInfo& entry);

// The target's name for an enumeration value (the setting table's renames), or nothing when it has the same name.
std::optional<std::string_view> remapped_value(std::string_view key, std::string_view value);

// A larger spread of build item positions than this marks a multi-plate project (millimetres).
inline constexpr double MULTIPLATE_SPAN_MM = 400.0;

// The package namespace Bambu Studio declares for its "BambuStudio" prefix.
inline constexpr std::string_view BAMBU_STUDIO_NAMESPACE = "http://schemas.bambulab.com/package/2021";

// Model settings for the target, edited in place: raft layers levelled, enumeration values renamed, object and
// part extruders moved through the slot remap, filament_maps nozzle group 1 for every target
// filament and filament_map_mode "Auto For Flush" (as the U1's own projects), values naming a
// stripped member emptied. Malformed XML comes back unchanged.
std::string rewrite_model_settings(std::string_view xml_text, FilamentNumbers& numbers,
                                   const std::set<std::string, std::less<>>& stripped_members);
std::string rewrite_model_settings(std::string_view xml_text, const project::SlotRemap& remap,
                                   int n_target = project::U1_TOOLHEADS);

// Every paint_color state of a model part moved through the slot remap; painting of a filament the target lacks
// is removed (the face takes its part's filament). Unreadable streams stay as they are.
std::string remap_painting(std::string model_xml, FilamentNumbers& numbers, const std::string& where);

// What a translated PrusaSlicer model part says of itself, in its place of PrusaSlicer's metadata.
inline constexpr std::string_view TRANSLATED_APPLICATION = "<metadata name=\"Application\">BambuStudio-2.3.1</metadata>";
inline constexpr std::string_view TRANSLATED_VERSION = "<metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n ";

// A PrusaSlicer model part made readable for the target slicer: painting renamed, slic3rpe attributes and
// metadata removed, the application and the BambuStudio namespace declared.
std::string translate_prusa_model(std::string model_xml);

// What the writer takes from the reference profile's archive, read by the caller with the reference's settings.
struct ReferenceDocuments {
    // Its model settings, lent to a source that has settings but no model settings.
    std::optional<std::string> model_settings;
    // The producer its root model names.
    std::optional<std::string> application;
};

struct OutputArchiveArgs {
    std::string source_path;
    std::string output_path;
    const SettingsMap& new_project_settings;  // the merged map
    const project::SlotRemap& remap;
    ReferenceDocuments reference = {};
    std::optional<std::string> custom_gcode_xml_override = std::nullopt;
    bool preserve_bambu_metadata = false;
    std::string target_printer_model = "Snapmaker U1";
    // The target's layer limits, as the settings stages read them: the documents' own heights are brought in.
    LayerLimits layer_limits = {};
    // The target's number of each source mixed filament that stays (1-based both), when the output defines them.
    std::map<int, int> mixed_filaments = {};
    // The source's settings as already read, when the caller has them: spares parsing them a second time.
    const SettingsMap* source_settings = nullptr;
    // The source archive as already opened, when the caller has it: spares opening it a second time.
    const zip::Reader* source_archive = nullptr;
    // When given, receives what the checks read of the written archive, taken while writing it: its members,
    // its documents and the facts of its model parts, each part parsed once for these and the placement alike.
    project::ArchiveContents* written = nullptr;
    // The source's model parts as already read, by name: those the output keeps as they are taken from here
    // instead of being read again.
    project::ModelParts* source_parts = nullptr;
    // A Cura project's objects' own settings in the target's names, by object id, for the model settings.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>>* object_settings = nullptr;
};

// What writing the archive did, for the conversion's report.
struct ArchiveOutcome {
    std::vector<std::string> stripped;  // members left out as slice caches or other slicers' files, in archive order
    std::optional<Json> placement;      // where the build items went, when the output holds the root model
    std::vector<report::HeightGcodeCarried> height_gcode_carried;  // PrusaSlicer's per-height entries, in order
    std::vector<report::SettingCarriedOver> settings_carried;       // PrusaSlicer objects' and parts' own
    std::vector<report::SettingNotCarried> settings_not_carried;
    std::vector<report::Warning> warnings;  // placement, dropped filament references, repeated members
};

// The converted archive at output_path, complete on return, and what was done to make it.
// Archive, encoding and outline failures propagate; the output file may then remain incomplete.
ArchiveOutcome write_output_archive(const OutputArchiveArgs& args);

}  // namespace plyv::writer
