// Keeps custom G-code out of user-supplied overrides unless the operator allows it.
#pragma once

#include <string>
#include <string_view>

#include "backend/support/settings_map.hpp"

namespace plyv::rules {

// The variable (or `fallback` when unset), trimmed and lower-cased, is "1", "true", "yes" or "on".
// Read on every call.
bool env_flag_on(const char* name, std::string_view fallback = "false");

// ALLOW_GCODE_OVERRIDES, read afresh on every call.
bool allow_gcode_overrides();

// One of the G-code block keys, or a key holding "gcode" as a whole underscore-delimited segment.
bool is_gcode_key(std::string_view key);

// A new map without the G-code keys (all entries when G-code overrides are allowed); order kept.
Json filter_overrides(const Json& overrides);

}  // namespace plyv::rules
