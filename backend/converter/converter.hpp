// One conversion from start to end: source and reference settings through every stage into the output archive.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "backend/report/models.hpp"

namespace plyv::converter {

// Copied from the reference into the merged settings by the identity swap, in this order.
inline constexpr std::array<std::string_view, 12> IDENTITY_COPY_KEYS = {
    "printer_settings_id", "printer_model",   "printer_variant",       "printable_area",
    "printable_height",    "nozzle_diameter", "nozzle_type",           "nozzle_volume",
    "compatible_printers", "compatible_printers_condition", "bed_exclude_area", "version"};

struct ConvertArgs {
    std::string source_path;     // the uploaded source project
    std::string reference_path;  // the reference profile archive
    std::string output_path;     // the archive to create
    ConversionSettings settings;
    std::vector<RuleDefinition> rules;  // already loaded by the caller
    // The Bambu cross-printer mode: retarget a Bambu project to another Bambu printer, keeping its Bambu members.
    bool preserve_bambu_metadata = false;
};

struct ConversionResult {
    std::string output_path;
    DiffReport diff;
};

// Runs every stage in order and writes the output archive. Reader, archive, encoding, colour-plan and write
// failures propagate unchanged; after a failure inside the writer the output file may exist, incomplete.
ConversionResult convert(const ConvertArgs& args);

// No per-layer colour plan while the project uses several filaments: its colours are painted on the model.
bool is_painted_model(const std::vector<std::string>& archive_names, int filament_count);

namespace detail {

// A value of 0 in these keys means "no slot": it becomes slot 1.
inline constexpr std::array<std::string_view, 6> FILAMENT_SLOT_SENTINEL_KEYS = {
    "wall_filament", "support_filament", "wipe_tower_filament", "solid_infill_filament", "sparse_infill_filament",
    "support_interface_filament"};

// A value of -1 in these keys means "unset": it takes the reference's value.
inline constexpr std::array<std::string_view, 3> NEGATIVE_SENTINEL_KEYS = {
    "prime_tower_lift_height", "tree_support_wall_count", "raft_first_layer_expansion"};

// A copy of the source settings with the reference's printer identity; one IdentitySwap per changed value.
SettingsMap apply_identity_swap(const SettingsMap& source_cfg, const SettingsMap& reference_cfg, DiffBuilder& diff);

// Per-extruder lists the reference keeps as one value become their first element (per-filament lists excepted).
SettingsMap collapse_extruder_lists(SettingsMap settings, const SettingsMap& reference);

}  // namespace detail
}  // namespace plyv::converter
