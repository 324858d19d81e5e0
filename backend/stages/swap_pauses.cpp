// Colour-swap pause planning over the per-layer colour plan: spool tracking per toolhead, greedy batching.
#include "backend/stages/swap_pauses.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "backend/project/colour_plan.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/pause_entries.hpp"

namespace plyv::stages {
namespace {

// Plans where a print must stop so that a spool can be changed on a toolhead shared by several
// source filaments. One path reads the per-layer document: insert_swap_pauses works out which
// slots share a head, then for each plate pause_plate lists the spool changes, groups them into
// batches and places one pause per batch. The other path, plan_part_swap_pauses, has no such
// document and compares the height spans in which filaments print. Slots are 1-based and toolheads
// 0-based throughout; toolheads become 1-based only in instructions, labels and log lines.
constexpr double DEFAULT_STEP = 0.2;

// One spool change the plan needs on a toolhead.
struct Swap {
    int first_need = 0;  // entry index that first asks for the new slot
    int last_use = -1;   // entry index of the toolhead's last use before it, -1 when none
    int toolhead = 0;    // 0-based
    int from_slot = 0;
    int to_slot = 0;
    std::string from_colour;
    std::string to_colour;
};

// Must run before slot_toolheads, whose modulo by n_physical is undefined for zero.
// insert_swap_pauses gets this check through detect_conflicts, which it calls first.
void check_toolheads(int n_physical) {
    if (n_physical <= 0) throw std::invalid_argument("n_physical must be positive");
}

// 1-based source slot -> 0-based toolhead, for every slot that reaches the printer.
std::map<int, int> slot_toolheads(const std::map<int, int>& remap, int n_physical) {
    std::map<int, int> out;
    for (const auto& [source, target] : remap) {
        // A negative target means the slot gets no toolhead. Larger targets wrap around: with
        // n_physical 4, source 4 sent to target 4 becomes slot 5 on toolhead 0.
        if (target >= 0) out[source + 1] = target % n_physical;
    }
    return out;
}

using project::ColourPlanEntry;

double height_of(const ColourPlanEntry& entry) {
    if (!entry.top_z) return 0.0;
    auto value = text::parse_real(*entry.top_z);
    if (!value) throw SwapPlanError("swap-plan-height-not-a-number", text::quoted(*entry.top_z));
    // A pause placed at an infinite height (or at NaN) cannot be written into the plan or the report.
    if (!std::isfinite(*value))
        throw SwapPlanError("swap-plan-height-not-finite", text::quoted(*entry.top_z));
    return *value;
}

int requested_slot(const ColourPlanEntry& entry) {
    if (!entry.extruder) return 0;
    auto slot = text::parse_int(*entry.extruder);
    // The range is checked before the cast below, so a number too large for int is refused and not
    // cut down to some other slot.
    if (!slot || *slot < INT32_MIN || *slot > INT32_MAX) {
        throw SwapPlanError("swap-plan-extruder-not-whole", text::quoted(*entry.extruder));
    }
    return static_cast<int>(*slot);
}

// The smallest gap between the plan's distinct entry heights; 0.2 with fewer than two heights.
double height_step(const std::vector<ColourPlanEntry>& entries) {
    // The set sorts the heights and drops repeats, so comparing neighbours is enough: 0.2, 0.4 and
    // 1.0 give 0.2. Entries of every type count, so an unreadable height throws even on an entry
    // that asks for no colour.
    std::set<double> heights;
    for (const auto& entry : entries) {
        if (entry.top_z && !entry.top_z->empty()) heights.insert(height_of(entry));
    }
    if (heights.size() < 2) return DEFAULT_STEP;
    double step = INFINITY;
    for (auto it = std::next(heights.begin()); it != heights.end(); ++it) step = std::min(step, *it - *std::prev(it));
    return step;
}

std::string colour_of(const std::vector<std::string>& colours, int slot) {
    if (slot < 1 || static_cast<std::size_t>(slot) > colours.size()) return "";
    return colours[static_cast<std::size_t>(slot - 1)];
}

// Replays the entries in document order and records a swap whenever a head is asked for a slot it
// does not hold. With slots 1 and 5 on head 0, which starts with 1, the entries 5, 1, 5 give 1 to
// 5 (last_use -1), 5 to 1 (last_use 0) and 1 to 5 (last_use 1). Heights are not compared, so the
// result depends on the entry order.
std::vector<Swap> plan_swaps(const std::vector<ColourPlanEntry>& entries, const std::map<int, int>& toolhead_of,
                             const std::map<int, int>& initial_spools, const std::vector<std::string>& colours) {
    std::map<int, int> held = initial_spools;  // toolhead -> 1-based slot on it
    std::map<int, int> last_use;               // toolhead -> entry index
    std::vector<Swap> swaps;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        const ColourPlanEntry& entry = entries[static_cast<std::size_t>(i)];
        // Skipped entries still take up an index, since first_need and last_use must point into
        // the full entry list that pause_plate reads.
        if (entry.type != "2") continue;
        const int slot = requested_slot(entry);
        auto toolhead = toolhead_of.find(slot);
        if (toolhead == toolhead_of.end()) continue;
        const int head = toolhead->second;
        if (held[head] != slot) {
            auto last = last_use.find(head);
            // Reads last_use before it is updated below, so it still names the old spool's last
            // entry. The old colour comes from the filament list, the new one from the entry
            // itself.
            swaps.push_back({i, last == last_use.end() ? -1 : last->second, head, held[head], slot,
                             colour_of(colours, held[head]), entry.colour});
            held[head] = slot;
        }
        // Also updated when the head already holds the slot: each repeat moves the old spool's end
        // later and narrows which swaps can share a pause.
        last_use[head] = i;
    }
    return swaps;
}

// Swaps that can share one pause: every old spool is done before any new one is needed.
std::vector<std::vector<Swap>> batch_swaps(const std::vector<Swap>& swaps) {
    // Greedy: each swap is tried against the newest batch only. Needs at 2 and 3 with last uses at
    // 0 and 1 share a pause, as 1 < 2; had the second last use been 2, it would open a new batch.
    // Two swaps of the same toolhead can't share one, because the later swap's last_use is never
    // before the earlier one's first_need.
    std::vector<std::vector<Swap>> batches;
    int max_last_use = 0, min_first_need = 0;
    for (const Swap& swap : swaps) {
        if (!batches.empty()) {
            const int last = std::max(max_last_use, swap.last_use);
            const int first = std::min(min_first_need, swap.first_need);
            if (last < first) {
                batches.back().push_back(swap);
                max_last_use = last;
                min_first_need = first;
                continue;
            }
        }
        batches.push_back({swap});
        max_last_use = swap.last_use;
        min_first_need = swap.first_need;
    }
    return batches;
}

// Expects the toolhead already counted from 1. An unknown colour shows as a question mark.
std::string label_of(int toolhead, const std::string& from, const std::string& to) {
    return "T" + std::to_string(toolhead) + ": " + (from.empty() ? "?" : from) + " → " + (to.empty() ? "?" : to);
}

// Plans one plate's pauses; returns the plate's instructions.
std::vector<report::SwapInstruction> pause_plate(const std::vector<ColourPlanEntry>& entries,
                                         const std::map<int, int>& toolhead_of,
                                         const std::map<int, int>& initial_spools,
                                         const std::vector<std::string>& colours,
                                         std::vector<project::PlannedPause>& pauses) {
    // Computed before the swaps are known, so a bad height ends the conversion even on a plate
    // that needs no pause.
    const double step = height_step(entries);
    const std::vector<Swap> swaps = plan_swaps(entries, toolhead_of, initial_spools, colours);
    if (swaps.empty()) return {};

    std::vector<report::SwapInstruction> instructions;
    for (const auto& batch : batch_swaps(swaps)) {
        int first_need = batch.front().first_need;
        for (const Swap& swap : batch) first_need = std::min(first_need, swap.first_need);
        const ColourPlanEntry& entry = entries[static_cast<std::size_t>(first_need)];
        // The pause goes one step below the entry that needs the new spool, but never below one
        // step: with step 0.2, a height of 1.0 gives 0.8 and a height of 0.2 stays 0.2.
        const std::string height = text::format_g(std::max(step, height_of(entry) - step));
        // Read back from the written text, so the report shows the same height as the plan,
        // rounding included.
        const double z = std::strtod(height.c_str(), nullptr);
        for (const Swap& swap : batch) {
            instructions.push_back({z, swap.toolhead + 1, swap.from_slot, swap.to_slot, swap.from_colour,
                                    swap.to_colour, label_of(swap.toolhead + 1, swap.from_colour, swap.to_colour)});
        }
        // One pause per batch, though each swap in it has its own instruction. The list is shared
        // by all plates because the pauses are written into the text in a single call.
        pauses.push_back({entry.offset, height});
    }
    return instructions;
}

}  // namespace

std::map<int, std::vector<int>> detect_conflicts(const std::map<int, int>& remap, int n_physical) {
    check_toolheads(n_physical);
    std::map<int, std::vector<int>> by_toolhead;
    // Slots arrive in ascending order, so each list is built sorted. With n_physical 4, sources 0
    // and 4 sent to targets 0 and 4 give toolhead 0 the slots 1 and 5.
    for (const auto& [slot, toolhead] : slot_toolheads(remap, n_physical)) by_toolhead[toolhead].push_back(slot);
    std::map<int, std::vector<int>> conflicts;
    for (auto& [toolhead, slots] : by_toolhead) {
        if (slots.size() > 1) conflicts.emplace(toolhead, std::move(slots));  // ascending: the map is ordered
    }
    return conflicts;
}

std::pair<std::string, std::vector<report::SwapInstruction>> insert_swap_pauses(std::string_view xml_text,
                                                                        const std::map<int, int>& remap,
                                                                        const std::vector<std::string>& filament_colours,
                                                                        std::string_view pause_gcode, int n_physical) {
    if (detect_conflicts(remap, n_physical).empty()) return {std::string(xml_text), {}};

    const std::map<int, int> toolhead_of = slot_toolheads(remap, n_physical);
    std::map<int, int> initial_spools;  // each toolhead starts with its lowest source slot
    // emplace leaves an existing key alone, so the first and therefore lowest slot stays.
    for (const auto& [slot, toolhead] : toolhead_of) initial_spools.emplace(toolhead, slot);

    const std::optional<project::ColourPlan> plan = project::read_colour_plan(xml_text);
    if (!plan) return {std::string(xml_text), {}};

    std::vector<report::SwapInstruction> instructions;
    std::vector<project::PlannedPause> pauses;
    for (const auto& entries : plan->plates) {
        // Every plate starts again from initial_spools; what a head held at the end of one plate
        // is not carried to the next.
        auto found = pause_plate(entries, toolhead_of, initial_spools, filament_colours, pauses);
        instructions.insert(instructions.end(), found.begin(), found.end());
    }
    return {writer::with_pause_entries(xml_text, pauses, pause_gcode), std::move(instructions)};
}

PausePlan plan_swap_pauses(const std::optional<std::string>& colour_plan, const SettingsMap& source,
                           const SettingsMap& working, const std::map<int, int>& remap) {
    PausePlan out;
    if (!colour_plan) {
        out.skipped_painted = true;
        out.log_lines.push_back("STAGE  swap-pauses: skipped — no custom_gcode_per_layer.xml (painted model)");
        return out;
    }
    const std::string plan = utf8::decode_strict(*colour_plan);
    const Json* pause = json::find(working, "machine_pause_gcode");
    const std::string pause_gcode = pause ? json::printed_form(*pause) : "M600";
    std::vector<std::string> colours;
    if (const Json* listed = json::find(source, "filament_colour"); listed && listed->is_array()) {
        for (const auto& colour : *listed) colours.push_back(json::printed_form(colour));
    }
    auto [paused, instructions] = insert_swap_pauses(plan, remap, colours, pause_gcode);
    // Leaves the document unset, so the source's own is treated as usual.
    if (instructions.empty()) return out;
    out.log_lines.push_back(text::printf("STAGE  swap-pauses: %d pauses inserted", static_cast<int>(instructions.size())));
    out.instructions = std::move(instructions);
    out.document = writer::rewrite_custom_gcode_per_layer(paused, pause_gcode);
    return out;
}

PausePlan plan_part_swap_pauses(const project::FilamentUsage& usage, const SettingsMap& source,
                                const SettingsMap& working, const std::map<int, int>& remap,
                                const std::map<int, int>& toolhead_of) {
    PausePlan out;
    std::map<int, std::vector<int>> conflicts;
    // A given toolhead_of is used as it stands, without the remap or the modulo.
    if (toolhead_of.empty()) {
        conflicts = detect_conflicts(remap);
    } else {
        for (const auto& [filament, toolhead] : toolhead_of) conflicts[toolhead].push_back(filament);
        std::erase_if(conflicts, [](const auto& entry) { return entry.second.size() < 2; });
    }
    if (conflicts.empty()) return out;
    const Json* pause = json::find(working, "machine_pause_gcode");
    const std::string pause_gcode = pause ? json::printed_form(*pause) : "M600";
    std::vector<std::string> colours;
    if (const Json* listed = json::find(source, "filament_colour"); listed && listed->is_array()) {
        for (const auto& colour : *listed) colours.push_back(json::printed_form(colour));
    }
    // Tolerance for heights that should be equal but differ by rounding.
    constexpr double SAME_HEIGHT = 1e-4;
    // A pause runs as its layer starts: it goes to the first layer printed above where the next filament starts.
    const auto number = [&](const char* key, double fallback) {
        const auto value = json::number_of(json::find(working, key));
        // Zero, negative, missing or non-numeric settings use the fallback; a zero layer height
        // would otherwise be a divisor below.
        return value && *value > 0 ? *value : fallback;
    };
    const double layer = number("layer_height", 0.2);
    const double first_layer = number("initial_layer_print_height", layer);
    // With both layer heights at 0.2, z 0 gives 0.2, z 0.9 gives 1.0 and z 1.0 gives 1.2, the
    // layer above and not the one at z. The 1e-6 keeps a quotient such as 3.9999999 from counting
    // as 3, and the final rounding turns 0.6000000000000001 into 0.6.
    const auto first_layer_above = [&](double z) {
        if (z < first_layer - SAME_HEIGHT) return first_layer;
        const double n = std::floor((z - first_layer) / layer + 1e-6) + 1;
        return std::round((first_layer + n * layer) * 1e6) / 1e6;
    };
    std::vector<project::PlannedPlate> plates;
    for (const auto& plate : usage.plates) {
        // A set, so toolheads that swap at the same height share one pause on the plate.
        std::set<double> heights;  // of this plate's pauses
        for (const auto& [toolhead, slots] : conflicts) {
            // The head's filaments on this plate, by the height each starts at.
            std::vector<std::pair<project::HeightRange, int>> spans;
            for (int slot : slots) {
                const auto found = plate.heights.find(slot);
                if (found == plate.heights.end() || found->second.empty()) continue;
                // Ranges are merged into one span from the first bottom to the last top, which
                // relies on their being in ascending order. Gaps count as printing: a filament at
                // 0 to 5 and 20 to 25 overlaps one at 8 to 10.
                spans.push_back({{found->second.front().bottom, found->second.back().top}, slot});
            }
            std::sort(spans.begin(), spans.end(),
                      [](const auto& a, const auto& b) { return a.first.bottom < b.first.bottom; });
            for (std::size_t k = 1; k < spans.size(); ++k) {
                const auto& [before, from] = spans[k - 1];
                const auto& [next, to] = spans[k];
                // Spans that only touch are allowed: one ending at 10.0 and the next starting at
                // 10.0 give a pause at 10.2 with 0.2 layers.
                if (before.top > next.bottom + SAME_HEIGHT) {
                    out.log_lines.push_back(text::printf(
                        "STAGE  swap-pauses: plate %d, T%d: filaments %d and %d print at the same height, no pause",
                        plate.plate, toolhead + 1, from, to));
                    continue;
                }
                const double z = first_layer_above(next.bottom);
                heights.insert(z);
                const std::string from_colour = colour_of(colours, from), to_colour = colour_of(colours, to);
                out.instructions.push_back({z, toolhead + 1, from, to, from_colour, to_colour,
                                            label_of(toolhead + 1, from_colour, to_colour)});
            }
        }
        if (!heights.empty()) plates.push_back({plate.plate, {heights.begin(), heights.end()}});
    }
    if (out.instructions.empty()) return out;
    // Instructions were added by plate, then toolhead; this orders them by height across all
    // plates, with ties in no fixed order.
    std::sort(out.instructions.begin(), out.instructions.end(),
              [](const report::SwapInstruction& a, const report::SwapInstruction& b) { return a.z < b.z; });
    out.log_lines.push_back(text::printf("STAGE  swap-pauses: %d pauses planned from the parts' heights",
                                         static_cast<int>(out.instructions.size())));
    out.document = writer::pause_plan(plates, pause_gcode);
    return out;
}

}  // namespace plyv::stages
