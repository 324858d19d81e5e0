// The bundled reference profiles read back as the printers they stand for, and match their settings files.
#include <gtest/gtest.h>

#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/text.hpp"
#include "support/fixtures.hpp"

namespace plyv {
namespace {

TEST(BundledProfiles, U1ProfilesCarryTheCompleteU1Identity) {
    auto list = profiles::list_profiles((testing::source_dir() / "profiles").string());
    // The checks sit in a loop over the listing, so the test stops here rather than pass on a
    // folder with nothing to loop over.
    ASSERT_GE(list.size(), 2u);
    std::vector<std::string> names;
    for (const auto& p : list) {
        names.push_back(p.display_name);
        auto s = project::read_project_settings(p.path);
        SCOPED_TRACE(p.path);
        // The count is exact, so adding or dropping a key in a bundled profile means changing this
        // number too. It is taken before the lookups below, because indexing a mutable JSON object
        // with a missing key adds that key.
        EXPECT_EQ(s.size(), 567u);
        EXPECT_EQ(s["printer_model"], "Snapmaker U1");
        EXPECT_EQ(s["printer_settings_id"], "Snapmaker U1 (0.4 nozzle)");
        EXPECT_EQ(s["printable_area"], Json::array({"0.5x1", "270.5x1", "270.5x271", "0.5x271"}));
        EXPECT_EQ(s["filament_settings_id"].size(), 4u);
        EXPECT_EQ(s["nozzle_diameter"], Json::array({"0.4", "0.4", "0.4", "0.4"}));
        // Numbers and booleans must be kept as quoted text: a bare 0.2 is what the checker reports
        // as check.setting_form.
        for (auto it = s.begin(); it != s.end(); ++it) {
            EXPECT_TRUE(it.value().is_string() || it.value().is_array()) << it.key();
        }
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "0.20mm Standard"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "0.08mm Extra Fine"), names.end());
}

TEST(BundledProfiles, BambuTargetsCarryFilamentCatalogues) {
    auto list = profiles::list_profiles((testing::source_dir() / "bambu_profiles").string());
    ASSERT_GE(list.size(), 2u);
    for (const auto& p : list) {
        SCOPED_TRACE(p.path);
        auto s = project::read_project_settings(p.path);
        EXPECT_TRUE(text::starts_with(s["printer_model"].get<std::string>(), "Bambu Lab "));
        // The three lists run in parallel, one entry per filament. The minimum of one keeps three
        // empty lists from counting as a match.
        const auto n = s["filament_settings_id"].size();
        ASSERT_GE(n, 1u);
        EXPECT_EQ(s["filament_type"].size(), n);
        EXPECT_EQ(s["filament_ids"].size(), n);
    }
}

TEST(BundledProfiles, ArchivesMatchTheirSettingsFiles) {
    for (const char* dir : {"profiles", "bambu_profiles"}) {
        for (const auto& entry : std::filesystem::directory_iterator(testing::source_dir() / dir)) {
            // The folder also holds the src directory with the settings files, which is skipped
            // here.
            if (entry.path().extension() != ".3mf") continue;
            SCOPED_TRACE(entry.path().string());
            // stem() drops the last extension only, so the dot in "0.20mm" survives: "0.20mm
            // Standard - Cube.3mf" pairs with "src/0.20mm Standard - Cube.json".
            auto source = testing::source_dir() / dir / "src" / (entry.path().stem().string() + ".json");
            ASSERT_TRUE(std::filesystem::exists(source));
            EXPECT_EQ(project::read_project_settings(entry.path().string()), json::parse(testing::read_file(source)));
        }
    }
}

}  // namespace
}  // namespace plyv
