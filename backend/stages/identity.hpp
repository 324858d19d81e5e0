// The printer half of the settings: the target printer's values replace the source printer's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/stages/stage.hpp"

namespace plyv::stages {

// Copied from the reference into the working map, in this order: the setting table's numbered identity keys.
extern const std::vector<std::string>& IDENTITY_COPY_KEYS;

inline constexpr std::string_view CONVERTED_SUFFIX = " (converted)";

// Each identity key, then every printer-owned and per-extruder key the reference holds, takes the reference's
// value (one IdentitySwap per value that changes); custom G-code blocks are left to the block swap. The process
// name gets the converted suffix.
Outcome swap_identity(SettingsMap working, const Context& context);

}  // namespace plyv::stages
