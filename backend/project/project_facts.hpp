// What the suggestion, the telemetry and the inspection tell about a project before it is converted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/profile_loader.hpp"
#include "backend/support/settings_map.hpp"

namespace plyv::project {

// A project saved for a Snapmaker printer (its printer model names "snapmaker" in any case) or for the U1
// (names "U1" as written): converting it again changes little.
bool already_converted(std::string_view printer_model);

// Build items spread wider than one plate in the model part's transforms.
bool is_multiplate(std::string_view model_text);
// A bed (printable_area) wider or deeper than the U1's.
bool is_oversized(const SettingsMap& settings);

struct ProjectFacts {
    std::optional<std::string> printer_model;  // as text; nothing when absent or null
    bool already_converted = false;
    std::size_t filament_count = 0;            // entries of filament_settings_id
    bool painted = false;                      // colours painted on the model, no per-layer plan
    bool variable_layer_height = false;        // the archive holds a layer height profile
    bool colour_mixed = false;                 // a filament_is_mixed entry is "1"
    bool oversized = false;
};

// The facts of a project's settings and member names; reads nothing from the archive.
ProjectFacts facts_of(const SettingsMap& settings, const std::vector<std::string>& member_names);

// The facts telemetry records, read from the settings document alone: a project whose settings cannot be read
// gives the facts of an empty map, and its conversion then fails with the reader's own message.
ProjectFacts document_facts(const SourceProject& project);

// The model part's text, lossily decoded; empty when the archive has none.
std::string model_text(const SourceProject& project);

// No per-layer colour plan while the project uses several filaments: its colours are painted on the model.
bool is_painted_model(const std::vector<std::string>& archive_names, int filament_count);

}  // namespace plyv::project
