// The printer half of the settings: the target printer's values replace the source printer's.
#pragma once

#include <array>
#include <string_view>

#include "backend/stages/stage.hpp"

namespace plyv::stages {

// Copied from the reference into the working map, in this order.
inline constexpr std::array<std::string_view, 12> IDENTITY_COPY_KEYS = {
    "printer_settings_id", "printer_model",   "printer_variant",       "printable_area",
    "printable_height",    "nozzle_diameter", "nozzle_type",           "nozzle_volume",
    "compatible_printers", "compatible_printers_condition", "bed_exclude_area", "version"};

inline constexpr std::string_view CONVERTED_SUFFIX = " (converted)";

// Each identity key, then every printer-owned and per-extruder key the reference holds, takes the reference's
// value (one IdentitySwap per value that changes); custom G-code blocks are left to the block swap. The process
// name gets the converted suffix.
Outcome swap_identity(SettingsMap working, const Context& context);

}  // namespace plyv::stages
