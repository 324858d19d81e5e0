// Reads the print settings of project archives: reference profiles strictly, uploaded sources of any kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/project/model_geometry.hpp"
#include "backend/report/events.hpp"
#include "backend/support/refusal.hpp"
#include "backend/support/zip.hpp"

namespace plyv::project {

// The named profile does not exist.
struct ProfileNotFoundError : Refusal {
    explicit ProfileNotFoundError(std::string refusal_code, json::Value refusal_params = json::Value::object())
        : Refusal(RefusalKind::not_found, std::move(refusal_code), std::move(refusal_params)) {}
};
// The file exists but cannot be used as a project; `file` names it in the parameters.
struct ProfileLoadError : Refusal {
    explicit ProfileLoadError(std::string refusal_code, json::Value refusal_params = json::Value::object())
        : Refusal(RefusalKind::bad_input, std::move(refusal_code), std::move(refusal_params)) {}
};

// The source lists more filaments than any slicer supports: refused before anything is sized by that count.
struct TooManyFilamentsError : ProfileLoadError {
    using ProfileLoadError::ProfileLoadError;
};

// "{file} is not a valid zip", the one answer to an archive the readers cannot open or find damaged.
ProfileLoadError not_a_zip(const std::string& file);

// Real settings documents stay far below this (the largest seen is about 60 KB); a larger one is refused
// before it is parsed, since its tree takes many times its size and the pipeline copies it.
inline constexpr std::uint64_t MAX_SETTINGS_BYTES = std::uint64_t{4} << 20;
// More filament slots than any slicer offers.
inline constexpr std::size_t MAX_FILAMENTS = 256;

// Which kind of source read_source_settings found: nothing for Orca-family JSON settings.
using DetectedSlicer = std::optional<std::string>;  // "PrusaSlicer", "Cura" or "Unknown"

using SourceSettings = std::pair<SettingsMap, DetectedSlicer>;

// What reading a PrusaSlicer or Cura project's own settings carried over and left out. The translated values
// sit in the source settings as the source's own values would, per-filament keys as one entry per filament.
struct SourceTranslation {
    std::vector<report::SettingCarriedOver> carried;
    std::vector<report::SettingNotCarried> not_carried;
    std::size_t settings_read = 0;  // source settings looked at (0 for Orca-family projects, read as they are)
    // The printer the source was made for, as its slicer names it; empty when unknown. Not a setting of the
    // converted project: the target printer's identity replaces it.
    std::string source_printer;
    // A Cura project's objects' own settings in the target's names, by object id (their records are in carried and
    // not_carried, named by object). PrusaSlicer's are read with its volumes, when the archive is written.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> object_settings;
};

// The settings map of a reference profile (or any Orca-family project).
SettingsMap read_project_settings(const std::string& profile_path);

// The settings document of an Orca-family project from its bytes, as the readers take it from the archive: the
// same map and the same refusals (too large, not UTF-8, not a JSON map, too many filaments).
SettingsMap parse_settings_document(const std::string& archive_name, std::string bytes);

// The settings map of an uploaded project of any supported kind, with the kind found.
SourceSettings read_source_settings(const std::string& source_path);

// An uploaded project with its archive opened once for the whole request: facts, settings and the writer all
// read from this one opening, and its settings document is parsed once. Not for use by two threads at a time.
class SourceProject {
public:
    // ProfileLoadError "<name> is not a valid zip" when the file is no archive.
    explicit SourceProject(std::string path);

    const std::string& path() const { return path_; }
    const zip::Reader& archive() const { return archive_; }
    const std::vector<std::string>& names() const { return names_; }

    // Metadata/project_settings.config as a map; nothing when absent, not JSON, not text or not a map.
    const SettingsMap* settings_document() const;
    // As read_source_settings: the settings of whatever kind the project is, or its refusal (every call).
    const SourceSettings& settings() const;
    // What the settings' translation carried over; read with the settings.
    const SourceTranslation& translation() const;

    // The model parts as the measurements read them, each read once; parts that are not well-formed are left out.
    const project::ModelParts& model_parts() const;
    // The parts read so far, handed over (nothing when none were): the writer keeps those it leaves as they are.
    std::optional<project::ModelParts> take_model_parts() const;

private:
    const SettingsMap& parsed_document() const;
    SourceSettings read_settings() const;

    std::string path_;
    zip::Reader archive_;
    std::vector<std::string> names_;
    mutable std::optional<SettingsMap> document_;
    mutable std::exception_ptr document_error_;
    mutable std::optional<SourceSettings> settings_;
    mutable std::exception_ptr settings_error_;
    mutable SourceTranslation translation_;
    mutable std::optional<project::ModelParts> model_parts_;
};

// Refuses, before a conversion, an archive whose model holds no object, or only objects whose shapes the slicer
// cannot read (reject_source_without_triangles): there would be nothing to print. The message is in the
// conversion's language.
void reject_source_without_objects(const SourceProject& project);

namespace detail {
// Refuses archives that hold sliced plate G-code but no editable geometry.
// Reads the model part only when the archive holds plate G-code, so big models cost nothing here.
void reject_sliced_gcode_without_geometry(const std::string& filename, const zip::Reader& archive,
                                          const std::vector<std::string>& names);
}  // namespace detail

// The settings a PrusaSlicer project keeps as comment lines in Metadata/Slic3r_PE.config.
SettingsMap prusa_settings(const std::string& config_text);
// Every "; key = value" line of a PrusaSlicer configuration, values trimmed.
std::map<std::string, std::string, std::less<>> prusa_lines(const std::string& config_text);

}  // namespace plyv::project
