// Settings ownership: the built-in lists against the names they classify and the genuine U1 project's shapes.
#include "backend/project/option_groups.hpp"

#include <gtest/gtest.h>

#include "backend/support/json.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"

namespace plyv::project {
namespace {

TEST(OptionGroups, ClassifiesEachKind) {
    const struct {
        const char* key;
        OptionOwner owner;
    } cases[] = {
        {"gcode_flavor", OptionOwner::printer},        {"machine_max_speed_x", OptionOwner::printer},
        {"nozzle_diameter", OptionOwner::extruder},    {"z_hop_types", OptionOwner::extruder},  // on both lists
        {"nozzle_temperature", OptionOwner::filament}, {"filament_colour", OptionOwner::filament},
        {"layer_height", OptionOwner::process},        {"print_compatible_printers", OptionOwner::process},
    };
    for (const auto& c : cases) EXPECT_EQ(owner_of(c.key), c.owner) << c.key;
    EXPECT_TRUE(is_per_filament("filament_self_index"));  // filament bookkeeping outside the group
    EXPECT_FALSE(is_per_filament("flush_volumes_matrix"));
}

// The genuine project has four filaments on four toolheads: every per-filament list it holds has four entries.
TEST(OptionGroups, AgreeWithTheGenuineU1Project) {
    const auto settings = json::parse(zip::Reader(plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").string())
                                          .read("Metadata/project_settings.config"));
    std::size_t filament_lists = 0;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (!is_per_filament(it.key())) continue;
        ASSERT_TRUE(it->is_array()) << it.key();
        EXPECT_EQ(it->size(), 4u) << it.key();
        ++filament_lists;
    }
    EXPECT_GT(filament_lists, 90u);
    EXPECT_EQ(settings["nozzle_diameter"].size(), 4u);
}

}  // namespace
}  // namespace plyv::project
