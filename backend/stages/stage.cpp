// Stage events into the conversion report.
#include "backend/stages/stage.hpp"

namespace plyv::stages {

void record(const Events& events, DiffBuilder& diff) {
    for (const auto& swap : events.identity_swaps) diff.record_identity_swap(swap.key, swap.from_value, swap.to_value);
    if (!events.gcode_swaps.empty()) diff.extend_gcode_swaps(events.gcode_swaps);
    if (!events.keys_dropped.empty()) diff.extend_keys_dropped(events.keys_dropped);
    if (!events.values_clamped.empty()) diff.extend_values_clamped(events.values_clamped);
    if (!events.rules_matched.empty()) diff.extend_rules_matched(events.rules_matched);
    for (const auto& [key, value] : events.advanced_overrides) diff.record_advanced_override(key, value);
    for (const auto& warning : events.warnings) diff.add_warning(warning);
}

}  // namespace plyv::stages
