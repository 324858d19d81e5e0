// Settings by the names the target slicer shows them under, so a report reads in words rather than keys.
#pragma once

#include <optional>
#include <string>

namespace plyv::report {

// The slicer's name for a setting in French or English, or nothing for a key the table does not name.
// A per-element key ("outer_wall_speed[2]") is named after its setting.
std::optional<std::string> setting_label(const std::string& key, bool french);

}  // namespace plyv::report
