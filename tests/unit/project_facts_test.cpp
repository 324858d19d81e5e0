// What is told about a project before converting it: the one "already converted" rule, and the facts of a
// project whose settings cannot be read.
#include <gtest/gtest.h>

#include "backend/project/project_facts.hpp"
#include "backend/support/json.hpp"
#include "support/fixtures.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

TEST(ProjectFacts, AlreadyConvertedByUOneOrSnapmakerInTheModel) {
    struct Case {
        const char* printer;
        bool converted;
    };
    for (const auto& c : std::vector<Case>{{"Snapmaker U1", true},
                                           {"XU1 clone", true},  // a plain substring, letter case kept
                                           {"Snapmaker J1", true},
                                           {"SNAPMAKER A350", true},
                                           {"u1", false},
                                           {"Bambu Lab X1 Carbon", false},
                                           {"", false}}) {
        EXPECT_EQ(project::already_converted(c.printer), c.converted) << c.printer;
    }
}

TEST(ProjectFacts, UnreadableSettingsGiveTheFactsOfAnEmptyMapAndTheMembersStillCount) {
    testing::TempDir dir;
    const auto path = testing::make_archive(dir / "p.3mf", {{project::PROJECT_SETTINGS, "{not json"},
                                                            {project::LAYER_HEIGHTS_PROFILE, "0 0.2"},
                                                            {project::MODEL_3D, "<model/>"}});
    const project::SourceProject project(path.string());
    EXPECT_EQ(project.settings_document(), nullptr);
    const project::ProjectFacts facts = project::document_facts(project);
    EXPECT_EQ(facts.printer_model, std::nullopt);
    EXPECT_FALSE(facts.already_converted);
    EXPECT_EQ(facts.filament_count, 0u);
    EXPECT_TRUE(facts.variable_layer_height);
    // The conversion reads the same opening and refuses it with the reader's message, every time it asks.
    for (int ask = 0; ask < 2; ++ask) {
        EXPECT_REFUSAL(project.settings(), project::ProfileLoadError, "malformed-settings",
                       "p.3mf has malformed project_settings.config");
    }
}

TEST(ProjectFacts, ReadableSettingsAreParsedOnceForFactsAndConversion) {
    testing::TempDir dir;
    const auto path = testing::make_archive(
        dir / "p.3mf", {{project::PROJECT_SETTINGS, R"({"printer_model": "Snapmaker U1", "filament_settings_id": ["A", "B"],
                                              "filament_is_mixed": ["0", "1"]})"},
                        {project::MODEL_3D, "<model/>"}});
    const project::SourceProject project(path.string());
    const project::ProjectFacts facts = project::document_facts(project);
    EXPECT_EQ(facts.printer_model, "Snapmaker U1");
    EXPECT_TRUE(facts.already_converted);
    EXPECT_EQ(facts.filament_count, 2u);
    EXPECT_TRUE(facts.painted);  // two filaments and no per-layer plan
    EXPECT_TRUE(facts.colour_mixed);
    const SettingsMap& settings = project.settings().first;
    EXPECT_EQ(project.settings_document(), &settings);
    EXPECT_EQ(project.settings().second, std::nullopt);
}

}  // namespace
}  // namespace plyv
