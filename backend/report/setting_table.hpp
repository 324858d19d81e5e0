// What the program knows about each setting (data/settings.json, built into the program): group, name, roles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::report {

// The part of a project a setting belongs to; a key the table does not list is the process's.
enum class SettingGroup { process, printer, machine_limits, extruder, filament };

// What the conversion does with a setting. The table's "roles" member describes each one.
enum class SettingRole {
    identity,        // the printer's identity, kept by the schema filter
    clamp,           // reference value is an upper bound
    keep,            // kept by the schema filter outside the target schema
    slot_sentinel,   // 0 means no slot
    unset_sentinel,  // -1 means unset
    decisive,        // a different printer value is an error in the check
    gcode_block,     // custom G-code taken from the reference
    filament_count,  // a list the slicer counts filaments by
};

SettingGroup group_of(std::string_view key);

// The keys holding the role: in the role's order where the table numbers them (identity copies, G-code blocks),
// keys without a number after them in key order.
const std::vector<std::string>& keys_with(SettingRole role);
bool has_role(std::string_view key, SettingRole role);
// The identity keys the identity stage copies from the reference, in the order it copies them.
const std::vector<std::string>& identity_copy_keys();

// The slicer's name for a setting in French or English, or nothing where the table has none.
std::optional<std::string> label_of(std::string_view key, bool french);

// The target's name for an enumeration value of the key, or nothing when the target names it the same.
std::optional<std::string_view> renamed_value(std::string_view key, std::string_view value);
// Every key with renamed values, in key order.
const std::vector<std::string>& keys_with_renames();

}  // namespace plyv::report
