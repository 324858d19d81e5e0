// Fits every per-filament list of the merged settings to the target slot count and maps filaments to reference
// profiles.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "backend/report/models.hpp"

namespace plyv::converter::detail {

// The Snapmaker U1's toolheads: the default slot count, and the one used whenever the user maps slots.
inline constexpr int U1_TOOLHEADS_DEFAULT = 4;

// Profile-id words that tell filament variants apart, in the order they are tried (" hf" starts with a blank).
inline constexpr std::array<std::string_view, 5> VARIANT_KEYWORDS = {"matte", "silk", "basic", "high flow", " hf"};

// 0-based source slot -> 0-based target slot, -1 when the slot is dropped.
using SlotRemap = std::map<int, int>;

// Refits, in place, every per-filament list of `merged` to `n_target` entries indexed by target slot, and
// records one SlotRemapEvent per source slot. `slot_map` (source slot -> toolhead) may leave slots out;
// those keep their own index. Returns the slot remap over every source slot.
SlotRemap normalise_filament_arrays(SettingsMap& merged, const SettingsMap& source_cfg, DiffBuilder& diff,
                                    const std::map<int, int>& slot_map = {}, int n_target = U1_TOOLHEADS_DEFAULT);

// The reference filament profile a source slot maps to in the Bambu mode: the first whose id holds the variant
// keyword of the slot's id, else the slot's type's (its last "basic" one, else its first); none when neither is.
std::optional<std::size_t> reference_filament_of(const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                                 std::size_t slot);

// Bambu cross-printer mode: replaces filament_settings_id, filament_ids and filament_nozzle_map of `merged`
// with the reference's profiles chosen by variant keyword, then by filament type.
void map_filaments_to_reference(SettingsMap& merged, const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                int n_target = U1_TOOLHEADS_DEFAULT);

// How many entries every per-filament list gets; the first row that holds decides.
int target_slot_count(const SettingsMap& source, const SettingsMap& reference, const ConversionSettings& settings,
                      bool bambu_mode, int n_src, bool painted);

// Per-filament values stored once become one per slot where the reference keeps a list; the reference's mixed
// filaments that blend a filament the project lacks are left out. The slot-shaped lists
// that are not plain per-filament lists: flush_volumes_matrix (n_target x n_target, rows and
// columns picked through the remap), flush_volumes_vector (2 per slot), and the per-preset lists
// different_settings_to_system and inherits_group (process, one per slot, printer). Entries no source slot
// fills come from the reference; inherits_group names the reference's process and printer presets.
void fit_slot_tables(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference,
                     const SlotRemap& remap, int n_target);

// The target printer's toolheads: the entries of its nozzle_diameter, or the U1's four when it has none.
int extruder_count(const SettingsMap& reference);

// Filaments the printer cannot print as the project is set up: slots beyond its toolheads, and slots the remap
// dropped. One warning each kind, in the conversion's language, naming the filaments and the fix.
std::vector<Warning> slot_warnings(const SettingsMap& source, const SlotRemap& remap, int extruders,
                                   bool has_colour_plan);

// Bambu references store some per-filament lists with several entries per slot (one per nozzle kind); gives
// each target slot the same number of entries. Returns the reference's slot count, for the log.
int fix_filament_strides(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference, int n_target);

// The slot remap as the log prints it: {0: 0, 1: -1}.
std::string remap_text(const SlotRemap& remap);

}  // namespace plyv::converter::detail
