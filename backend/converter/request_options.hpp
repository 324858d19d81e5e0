// Conversion options posted as text (form fields, command-line values): the slot map and the advanced overrides.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string_view>

#include "backend/stages/conversion_settings.hpp"
#include "backend/support/refusal.hpp"
#include "backend/support/settings_map.hpp"

namespace plyv::converter {


// JSON object of source slot -> toolhead 0-3; empty text or "{}" is no map. Keys are whole numbers written
// as text, values numbers (reals truncated toward zero) or whole numbers written as text. Refused with
// "slot_map invalide: <why>" or "valeurs slot_map doivent etre 0-3".
std::map<int, int> parse_slot_map(std::string_view text);

// The slot map as people number things, filament 1-n -> toolhead 1-4 (the command line's form), turned into
// the 0-based map above. Refused, in the user's language, with "--slot-map: N is not a toolhead: the U1 has
// toolheads 1 to 4" or "--slot-map: N is not a filament: filaments count from 1", besides parse_slot_map's.
std::map<int, int> parse_people_slot_map(std::string_view text);

// YAML (or JSON) mapping of setting key -> value, with the G-code policy applied (filter_overrides).
// Anything that reads as false (empty text, null, false, 0, [] or {}) is no overrides. Refused with
// "advanced_overrides invalides: must be a mapping" or "advanced_overrides invalides: <parser message>".
// More keys than MAX_OVERRIDE_KEYS (the target knows far fewer settings) are refused with
// "advanced_overrides invalides: more than <n> keys".
inline constexpr std::size_t MAX_OVERRIDE_KEYS = 5000;
Json parse_advanced_overrides(std::string_view text);

}  // namespace plyv::converter
