// Stage events into the conversion report.
#include "backend/stages/stage.hpp"

namespace plyv::stages {

void record(Events events, report::ReportBuilder& diff) {
    // Values are moved into the report: a swapped value can be a whole G-code block.
    for (auto& swap : events.identity_swaps) {
        diff.record_identity_swap(swap.key, std::move(swap.from_value), std::move(swap.to_value));
    }
    if (!events.gcode_swaps.empty()) diff.extend_gcode_swaps(events.gcode_swaps);
    if (!events.keys_dropped.empty()) diff.extend_keys_dropped(events.keys_dropped);
    if (!events.values_clamped.empty()) diff.extend_values_clamped(events.values_clamped);
    if (!events.rules_matched.empty()) diff.extend_rules_matched(events.rules_matched);
    for (auto& [key, value] : events.advanced_overrides) diff.record_advanced_override(key, std::move(value));
    for (auto& warning : events.warnings) diff.add_warning(std::move(warning));
}

}  // namespace plyv::stages
