// Colour-swap pauses: when several source colours share one toolhead, plan the spool swaps in the per-layer plan.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/project/filament_usage.hpp"
#include "backend/project/toolheads.hpp"
#include "backend/report/events.hpp"

namespace plyv::stages {

// The colour plan holds an entry the planner cannot read (a height that is not a number, a colour change to a
// slot that is not a whole number). It ends the conversion.
struct SwapPlanError : Refusal {
    SwapPlanError(std::string refusal_code, std::string value)
        : Refusal(RefusalKind::bad_input, std::move(refusal_code), json::Value{{"value", std::move(value)}}) {}
};

// 0-based toolhead -> ascending 1-based source slots sent to it, only for toolheads that receive more than one.
std::map<int, std::vector<int>> detect_conflicts(const std::map<int, int>& remap, int n_physical = project::U1_TOOLHEADS);

// Follows which source slot each toolhead holds through every plate of Metadata/custom_gcode_per_layer.xml,
// batches the spool swaps into as few pauses as possible and inserts one pause entry per batch. Without a shared
// toolhead, or for a document that does not parse, the text comes back unchanged with no instructions.
// Throws SwapPlanError for an unreadable entry.
std::pair<std::string, std::vector<report::SwapInstruction>> insert_swap_pauses(std::string_view xml_text,
                                                                        const std::map<int, int>& remap,
                                                                        const std::vector<std::string>& filament_colours,
                                                                        std::string_view pause_gcode,
                                                                        int n_physical = project::U1_TOOLHEADS);

// What the pipeline does with a requested pause plan: the rewritten colour-plan document, when pauses were
// inserted, and the report's pause fields.
struct PausePlan {
    std::optional<std::string> document;  // nothing: the writer treats the source's document as usual
    std::vector<report::SwapInstruction> instructions;
    bool skipped_painted = false;  // no per-layer document to plan in
    std::vector<std::string> log_lines;
};

// `colour_plan` holds the raw bytes of the source's per-layer document, when it has one. Colours are looked up
// in the source's filament_colour list; the pause command is the working map's machine_pause_gcode, else M600.
PausePlan plan_swap_pauses(const std::optional<std::string>& colour_plan, const SettingsMap& source,
                           const SettingsMap& working, const std::map<int, int>& remap);

// The same for a project whose colours are its parts' and painting, without a colour plan: on each plate, a
// pause where a toolhead that several source filaments share passes from one that has ended to the next, as the
// first layer above where the next one starts begins (from layer_height and initial_layer_print_height). The
// document is a new colour plan holding only those pauses; nothing when no toolhead is shared. Filaments of one
// toolhead that print at the same height cannot be swapped: they are left out, and logged.
// `toolhead_of` (1-based source filament -> 0-based toolhead) says which toolhead each filament prints on; without
// it, the remap's target modulo the toolheads does.
PausePlan plan_part_swap_pauses(const project::FilamentUsage& usage, const SettingsMap& source,
                                const SettingsMap& working, const std::map<int, int>& remap,
                                const std::map<int, int>& toolhead_of = {});

}  // namespace plyv::stages
