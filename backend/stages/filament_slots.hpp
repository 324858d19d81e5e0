// The slot stage: where each source filament goes on the target, and every per-filament list fitted to the
// target's slot count.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "backend/project/filament_usage.hpp"
#include "backend/project/toolheads.hpp"
#include "backend/report/events.hpp"
#include "backend/stages/conversion_settings.hpp"
#include "backend/stages/stage.hpp"

namespace plyv::stages {

using project::SlotRemap;

// What the slot stage decided, for the pipeline to report and the writer to apply.
struct SlotOutcome {
    SettingsMap settings;  // every per-filament list refitted to n_target entries indexed by target slot
    SlotRemap remap;       // over every source slot
    int n_target = 0;
    // The default plan's toolhead (0-based) for each used filament (1-based source number) when more filaments
    // print than there are toolheads; empty otherwise.
    std::map<int, int> toolhead_of;
    std::vector<report::SlotRemapEvent> slot_remaps;  // one per source slot
    std::vector<report::Warning> warnings;
    std::vector<std::string> log_lines;
};

// The slot stage. The user's slot map (context.settings.slot_map, refused before with check_slot_map_fits) wins;
// without one, and with the model's filament usage known, the filaments it prints with go on the toolheads
// (plan_slots); else each slot keeps its index. Mixed filaments and the settings that send a feature to a
// filament follow the remap; the Bambu mode maps the filaments to the reference's profiles.
// `painted`: the colours are painted on the model (project::is_painted_model).
SlotOutcome fit_filament_slots(SettingsMap working, const Context& context,
                               const std::optional<project::FilamentUsage>& usage, bool painted);

// Refuses, with RequestOptionError, a 0-based map the printer or the project cannot take: a toolhead outside
// 0 to U1_TOOLHEADS - 1 ("valeurs slot_map doivent etre 0-3"), a negative slot ("--slot-map: N is not a filament:
// filaments count from 1"), a slot the project lacks ("--slot-map: no filament N: <project> has M filament(s)"),
// in the user's language. A map that drops a filament silently would lose a colour from the print. The one rule
// for every entry point: the command line and the service call it before converting, the slot stage again.
// A project that lists no filament is refused only the first two.
void check_slot_map_fits(const std::map<int, int>& slot_map, int filament_count, std::string_view project);

// Profile-id words that tell filament variants apart, in the order they are tried (" hf" starts with a blank).
inline constexpr std::array<std::string_view, 5> VARIANT_KEYWORDS = {"matte", "silk", "basic", "high flow", " hf"};

// The remap over every source slot: `slot_map` (source slot -> toolhead) may leave slots out; those keep their
// own index. A slot sent beyond `n_target` or to a negative toolhead is dropped (-1).
SlotRemap remap_of(const SettingsMap& source, const std::map<int, int>& slot_map, int n_target);

// One event per source slot: where it went and its filament profile id.
std::vector<report::SlotRemapEvent> slot_remap_events(const SettingsMap& source, const SlotRemap& remap);

// Refits every per-filament list of `merged` to `n_target` entries indexed by target slot through `remap`.
SettingsMap normalise_filament_arrays(SettingsMap merged, const SlotRemap& remap, int n_target);

// The reference filament profile a source slot maps to in the Bambu mode: the first whose id holds the variant
// keyword of the slot's id, else the slot's type's (its last "basic" one, else its first); none when neither is.
std::optional<std::size_t> reference_filament_of(const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                                 std::size_t slot);

// Bambu cross-printer mode: replaces filament_settings_id, filament_ids and filament_nozzle_map of `merged`
// with the reference's profiles chosen by variant keyword, then by filament type.
void map_filaments_to_reference(SettingsMap& merged, const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                int n_target = project::U1_TOOLHEADS);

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

// Filaments the printer cannot print as the project is set up: slots beyond its toolheads, and slots the remap
// dropped. One warning each kind, in the conversion's language, naming the filaments and the fix.
std::vector<report::Warning> slot_warnings(const SettingsMap& source, const SlotRemap& remap, int extruders,
                                   bool has_colour_plan);

// Bambu references store some per-filament lists with several entries per slot (one per nozzle kind); gives
// each target slot the same number of entries. Returns the reference's slot count, for the log.
int fix_filament_strides(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference, int n_target);

// The slot remap as the log prints it: {0: 0, 1: -1}.
std::string remap_text(const SlotRemap& remap);

}  // namespace plyv::stages
