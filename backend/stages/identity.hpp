// The printer identity: the reference's printer keys replace the source's.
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

// Each identity key the reference holds takes its value (one IdentitySwap per value that changes); the process
// name gets the converted suffix.
Outcome swap_identity(SettingsMap working, const Context& context);

}  // namespace plyv::stages
