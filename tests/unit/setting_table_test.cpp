// The setting table: the facts the stages ask it for, and a data file every row of which the program can read.
#include "backend/report/setting_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/report/setting_labels.hpp"
#include "backend/support/json.hpp"
#include "support/fixtures.hpp"

namespace plyv::report {
namespace {

using Keys = std::vector<std::string>;

// The ordered roles come out in the table's order, the others in key order.
TEST(SettingTable, RolesListTheirKeysInTheirOrder) {
    EXPECT_EQ(identity_copy_keys(),
              (Keys{"printer_settings_id", "printer_model", "printer_variant", "printable_area", "printable_height",
                    "nozzle_diameter", "nozzle_type", "nozzle_volume", "compatible_printers",
                    "compatible_printers_condition", "bed_exclude_area", "version"}));
    // The process preset's name is identity (the schema filter keeps it) but is not copied: it comes last.
    Keys identity = identity_copy_keys();
    identity.push_back("print_settings_id");
    EXPECT_EQ(keys_with(SettingRole::identity), identity);
    EXPECT_EQ(keys_with(SettingRole::gcode_block),
              (Keys{"machine_start_gcode", "machine_end_gcode", "before_layer_change_gcode", "layer_change_gcode",
                    "change_filament_gcode", "machine_pause_gcode", "template_custom_gcode",
                    "printing_by_object_gcode", "time_lapse_gcode"}));
    EXPECT_EQ(keys_with(SettingRole::slot_sentinel),
              (Keys{"solid_infill_filament", "sparse_infill_filament", "support_filament",
                    "support_interface_filament", "wall_filament", "wipe_tower_filament"}));
    EXPECT_EQ(keys_with(SettingRole::unset_sentinel),
              (Keys{"prime_tower_lift_height", "raft_first_layer_expansion", "tree_support_wall_count"}));
    EXPECT_EQ(keys_with(SettingRole::keep), (Keys{"custom_gcode_per_layer", "internal_bridge_support_thickness"}));
    EXPECT_EQ(keys_with(SettingRole::decisive),
              (Keys{"bed_exclude_area", "extruder_offset", "extruder_printable_height", "gcode_flavor",
                    "nozzle_diameter", "printable_area", "printable_height", "printer_technology",
                    "single_extruder_multi_material"}));
    EXPECT_EQ(keys_with(SettingRole::filament_count),
              (Keys{"filament_colour", "filament_diameter", "filament_settings_id", "filament_type"}));
    EXPECT_EQ(keys_with(SettingRole::clamp).size(), 26u);
}

// One row carries several facts; a key the table does not list has none of them.
TEST(SettingTable, RowsJoinGroupLabelRolesAndRenames) {
    EXPECT_EQ(group_of("printable_area"), SettingGroup::printer);
    EXPECT_EQ(group_of("machine_max_speed_x"), SettingGroup::machine_limits);
    EXPECT_EQ(group_of("nozzle_diameter"), SettingGroup::extruder);
    EXPECT_EQ(group_of("filament_type"), SettingGroup::filament);
    EXPECT_EQ(group_of("wall_filament"), SettingGroup::process);
    EXPECT_EQ(group_of("no_such_setting"), SettingGroup::process);

    EXPECT_TRUE(has_role("printable_area", SettingRole::identity));
    EXPECT_TRUE(has_role("printable_area", SettingRole::decisive));
    EXPECT_FALSE(has_role("printable_area", SettingRole::clamp));
    EXPECT_FALSE(has_role("no_such_setting", SettingRole::identity));

    EXPECT_EQ(label_of("printable_area", false), "Printable area");
    EXPECT_EQ(label_of("printable_area", true), "Zone imprimable");
    EXPECT_EQ(setting_label("outer_wall_speed[2]", false), label_of("outer_wall_speed", false));
    EXPECT_TRUE(label_of("outer_wall_speed", false).has_value());
    EXPECT_EQ(label_of("no_such_setting", false), std::nullopt);

    EXPECT_EQ(renamed_value("ensure_vertical_shell_thickness", "partial"), "ensure_all");
    EXPECT_EQ(renamed_value("ensure_vertical_shell_thickness", "disabled"), "none");
    EXPECT_EQ(renamed_value("support_style", "tree_organic"), "default");
    EXPECT_EQ(renamed_value("support_style", "tree_slim"), std::nullopt);
    EXPECT_EQ(renamed_value("no_such_setting", "partial"), std::nullopt);
    EXPECT_EQ(keys_with_renames(), (Keys{"ensure_vertical_shell_thickness", "support_style"}));
}

// The data file as a maker edits it: each role a row names is one the table describes and the program knows,
// each group is a described one, and the numbered roles number their keys once each from 1.
TEST(SettingTable, DataFileNamesOnlyDescribedRolesAndGroups) {
    std::ifstream in(plyv::testing::source_dir() / "data" / "settings.json");
    ASSERT_TRUE(in) << "data/settings.json";
    const json::Value data = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const json::Value& described = data.at("roles");
    const json::Value& groups = data.at("groups");
    std::map<std::string, std::set<long long>> places;
    std::map<std::string, std::size_t> numbered;
    for (auto it = data.at("settings").begin(); it != data.at("settings").end(); ++it) {
        if (const json::Value* group = json::find(*it, "group")) {
            EXPECT_TRUE(groups.contains(group->get<std::string>())) << it.key();
        }
        const json::Value* roles = json::find(*it, "roles");
        if (!roles) continue;
        for (auto role = roles->begin(); role != roles->end(); ++role) {
            EXPECT_TRUE(described.contains(role.key())) << it.key() << ": " << role.key();
            EXPECT_TRUE(role->is_boolean() ? role->get<bool>() : role->is_number_integer()) << it.key();
            if (role->is_number_integer()) {
                places[role.key()].insert(role->get<long long>());
                ++numbered[role.key()];
            }
        }
    }
    EXPECT_EQ(described.size(), static_cast<std::size_t>(SettingRole::filament_count) + 1);
    for (const auto& [role, numbers] : places) {
        EXPECT_EQ(numbers.size(), numbered[role]) << role << ": a place given twice";
        EXPECT_EQ(*numbers.begin(), 1) << role;
        EXPECT_EQ(*numbers.rbegin(), static_cast<long long>(numbers.size())) << role << ": a gap in the places";
    }
}

// The checker only weighs printer settings: a decisive role elsewhere would never be read. The slot sentinels
// name a slot of the process, and the G-code blocks are the printer's.
TEST(SettingTable, RolesSitInTheGroupsThatReadThem) {
    for (const auto& key : keys_with(SettingRole::decisive)) {
        const SettingGroup group = group_of(key);
        EXPECT_TRUE(group == SettingGroup::printer || group == SettingGroup::extruder) << key;
    }
    for (const auto& key : keys_with(SettingRole::slot_sentinel)) EXPECT_EQ(group_of(key), SettingGroup::process) << key;
    for (const auto& key : keys_with(SettingRole::gcode_block)) EXPECT_EQ(group_of(key), SettingGroup::printer) << key;
    for (const auto& key : keys_with(SettingRole::filament_count)) EXPECT_EQ(group_of(key), SettingGroup::filament) << key;
}

}  // namespace
}  // namespace plyv::report
