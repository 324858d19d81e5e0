// Replaces the source project's custom G-code blocks with the reference profile's blocks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/report/events.hpp"
#include "backend/stages/stage.hpp"

namespace plyv::stages {

// Block keys, in the order their events are reported: the setting table's G-code blocks.
extern const std::vector<std::string>& GCODE_KEYS;

// Every listed block takes the reference's value (empty text included); blocks the reference lacks
// are removed. One event per key present on either side. The map is taken by value, so a caller that moves it
// in pays no copy.
std::pair<SettingsMap, std::vector<report::GcodeSwapEvent>> swap_gcode(SettingsMap source, const SettingsMap& reference,
                                                                const std::vector<std::string>& keys = GCODE_KEYS);

// Every custom G-code block from the reference.
Outcome swap_gcode_blocks(SettingsMap working, const Context& context);

namespace detail {
// UTF-8 size of a block: text by bytes, lists by their text elements, other scalars by their text form.
std::int64_t byte_len(const Json* value);
}  // namespace detail

}  // namespace plyv::stages
