// Reference profile catalogue: ids and names, shadowing, resolution and the suggestion rules.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "support/fixtures.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

using testing::TempDir;

// Checks how reference profiles are named, read, listed, resolved and suggested. The tests that
// read files build small archives with make_profile in their own temporary folders, so no test
// depends on another's files. The suggestion tests touch no disk: profile() builds descriptors in
// memory, with the same id and name functions the first test checks. Settings are kept between
// calls by path, so the order of writes, time changes and reads inside the settings test matters.
void make_profile(const std::filesystem::path& path, const std::string& layer_height,
                  const std::string& variant = "0.4") {
    std::filesystem::create_directories(path.parent_path());
    // Both values are spliced in as JSON strings without escaping, so a quote or backslash in an
    // argument would break the member. Heights are passed as text because the file stores them as
    // text.
    std::string settings = R"({"layer_height": ")" + layer_height + R"(", "printer_variant": ")" + variant + "\"}";
    testing::make_archive(path, {{project::PROJECT_SETTINGS, settings}});
}

profiles::ProfileDescriptor profile(const std::string& name, std::optional<std::string> lh) {
    // The path is a bare file name that is never created, which is enough for the suggestion rules
    // because they work from the descriptor's name and height.
    return {profiles::profile_id_of(name), profiles::display_name_of(name), name + ".3mf", "bundled", std::move(lh), std::nullopt};
}

TEST(ProfileNames, IdsAndDisplayNames) {
    struct Case { const char* stem; const char* id; const char* display; };
    // The id is trimmed and lower-cased, and a run of spaces becomes one hyphen, so " - " turns
    // into "---". The display name loses only what follows the last " - ", so "A - B - C" gives "A
    // - B". A tail with a dot in it, as in "X - a.b", is not cut. Inner double spaces survive in
    // the display name but not in the id.
    for (auto c : std::vector<Case>{{"0.20mm Standard - Cube", "0.20mm-standard---cube", "0.20mm Standard"},
                                    {"  0.20mm  standard - cube ", "0.20mm-standard---cube", "0.20mm  standard"},
                                    {"A - B - C", "a---b---c", "A - B"},
                                    {"X - a.b", "x---a.b", "X - a.b"},
                                    {"0.12mm Fine - Würfel", "0.12mm-fine---würfel", "0.12mm Fine"}}) {
        EXPECT_EQ(profiles::profile_id_of(c.stem), c.id) << c.stem;
        EXPECT_EQ(profiles::display_name_of(c.stem), c.display) << c.stem;
    }
}

// Kept settings are the file's current ones: a rewrite of the same size shows through its time, a new size at
// once, and a refusal is not kept past the repair.
TEST(ProfileSettings, KeptWhileTheFileStaysTheSame) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path path = dir / "p.3mf";
    make_profile(path, "0.2");
    const auto first = profiles::profile_settings(path.string());
    EXPECT_EQ(profiles::profile_settings(path.string()), first);  // the same parsed map, not a second parse

    // Two quick writes can get the same time on a coarse file system. Moving the time two seconds
    // past the old stamp makes the change visible, since "0.2" and "0.3" have the same length.
    const auto stamp = fs::last_write_time(path);
    make_profile(path, "0.3");  // same size
    fs::last_write_time(path, stamp + std::chrono::seconds(2));
    EXPECT_EQ((*profiles::profile_settings(path.string()))["layer_height"], "0.3");

    // One more digit changes the size, so the time needs no help here.
    make_profile(path, "0.28");
    EXPECT_EQ((*profiles::profile_settings(path.string()))["layer_height"], "0.28");

    testing::write_file(path, "not a zip");
    EXPECT_REFUSAL(profiles::profile_settings(path.string()), project::ProfileLoadError, "not-a-zip",
                   path.filename().string() + " is not a valid zip");
    // The same path was refused just before. If the refusal were kept, the repaired file would
    // still be reported as broken.
    make_profile(path, "0.12");
    EXPECT_EQ((*profiles::profile_settings(path.string()))["layer_height"], "0.12");
    // A missing file must win over the settings kept from the last read. This error names the full
    // path, while the zip error names only the file.
    fs::remove(path);
    EXPECT_REFUSAL(profiles::profile_settings(path.string()), project::ProfileNotFoundError, "profile-file-missing",
                   path.string());
}

TEST(ListProfiles, UserShadowsBundledInPlaceAndBrokenProfilesStayListed) {
    TempDir dir;
    make_profile(dir / "bundled/0.20mm Standard - Cube.3mf", "0.2");
    make_profile(dir / "bundled/0.08mm Extra Fine - Cube.3mf", "0.08");
    testing::write_file(dir / "bundled/Broken - Cube.3mf", "not a zip");
    testing::write_file(dir / "bundled/notes.txt", "ignored");
    // The same file name gives the same id as the bundled profile. The different variant shows
    // that the whole descriptor was replaced, not only its source.
    make_profile(dir / "user/0.20mm Standard - Cube.3mf", "0.2", "user-variant");
    auto list = profiles::list_profiles((dir / "bundled").string(), (dir / "user").string());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].display_name, "0.08mm Extra Fine");
    EXPECT_EQ(list[1].display_name, "0.20mm Standard");
    EXPECT_EQ(list[1].source, "user");
    EXPECT_EQ(list[1].printer_variant, std::string("user-variant"));
    EXPECT_EQ(list[2].display_name, "Broken");
    // A file that cannot be read keeps its place under the name taken from its stem, and only the
    // values from its settings are empty.
    EXPECT_FALSE(list[2].layer_height.has_value());
    EXPECT_TRUE(profiles::list_profiles((dir / "missing").string()).empty());
}

TEST(ListProfiles, SameIdInOneFolderLaterFileWins) {
    TempDir dir;
    // Both names reduce to the id "0.20mm-standard---cube". The archive written first sorts last,
    // so the result follows from name order and not from the order of creation.
    make_profile(dir / "0.20mm Standard - Cube.3mf", "0.2", "first");
    make_profile(dir / "0.20mm  standard - cube.3mf", "0.2", "second");
    auto list = profiles::list_profiles(dir.path().string());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].printer_variant, std::string("first"));  // "0.20mm  s..." sorts before "0.20mm S..."
}

TEST(ResolveProfile, ByIdThenDisplayNameElseExactMessage) {
    TempDir dir;
    make_profile(dir / "a.3mf", "0.2");
    make_profile(dir / "b.3mf", "0.2");
    make_profile(dir / "0.20mm Standard - Cube.3mf", "0.2");
    EXPECT_EQ(profiles::resolve_profile("a", dir.path().string()).id, "a");
    // This text is no id: turned into one it would lack the "---cube" tail. It matches the display
    // name once outer spaces and letter case are ignored.
    EXPECT_EQ(profiles::resolve_profile("  0.20MM standard ", dir.path().string()).id, "0.20mm-standard---cube");
    try {
        profiles::resolve_profile("x", dir.path().string());
        FAIL();
    } catch (const project::ProfileNotFoundError& e) {
        // The message lists the known ids in sorted order, so a caller can pick a valid one.
        EXPECT_STREQ(e.what(), "no reference profile with id 'x' (have: ['0.20mm-standard---cube', 'a', 'b'])");
    }
    TempDir empty;
    try {
        profiles::resolve_profile("x", empty.path().string());
        FAIL();
    } catch (const project::ProfileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "no reference profile with id 'x' (have: [])");
    }
}

TEST(SuggestProfile, Rules) {
    std::vector<profiles::ProfileDescriptor> heights = {profile("0.08mm Extra Fine", "0.08"), profile("0.16mm Fine", "0.16"),
                                              profile("0.20mm Standard", "0.2"), profile("0.28mm Draft", "0.28")};
    // Equal heights leave only the quality word in print_settings_id to choose by. Without such a
    // word the first of the two wins.
    std::vector<profiles::ProfileDescriptor> twins = {profile("0.20mm Standard", "0.2"), profile("0.20mm Optimal", "0.2")};
    struct Case { const char* what; const std::vector<profiles::ProfileDescriptor>* list; const char* source; const char* expected;
                  profiles::SuggestionReason reason; };
    // Heights are compared as numbers, so "0.20" meets "0.2". For 0.18 the neighbours look equally
    // far, but in doubles 0.18 - 0.16 comes out just under 0.02 and 0.2 - 0.18 just over, so 0.16
    // wins. A list is not taken as a height and falls to the default.
    const std::vector<Case> cases = {
        {"quality keyword", &twins, R"({"layer_height": "0.20", "print_settings_id": "0.20mm Optimal @X"})",
         "0.20mm Optimal", profiles::SuggestionReason::LayerHeightAndQuality},
        {"no keyword", &twins, R"({"layer_height": "0.20", "print_settings_id": "Mine"})", "0.20mm Standard",
         profiles::SuggestionReason::LayerHeight},
        {"nearest in double precision", &heights, R"({"layer_height": "0.18"})", "0.16mm Fine",
         profiles::SuggestionReason::NearestLayerHeight},
        {"number value", &heights, R"({"layer_height": 0.08})", "0.08mm Extra Fine", profiles::SuggestionReason::LayerHeight},
        {"no layer height", &heights, R"({})", "0.20mm Standard", profiles::SuggestionReason::Default},
        {"list layer height", &heights, R"({"layer_height": ["0.2"]})", "0.20mm Standard", profiles::SuggestionReason::Default},
    };
    for (const auto& c : cases) {
        auto s = profiles::suggest_profile_with_reason(*c.list, json::parse(c.source));
        // This has to stop the test, because the next lines dereference the suggestion.
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->profile.display_name, c.expected) << c.what;
        EXPECT_EQ(s->reason, c.reason) << c.what;
    }
    std::vector<profiles::ProfileDescriptor> no_standard = {profile("Fast", "0.3"), profile("Slow", "0.1")};
    // With no height to match and no "Standard" among the names, the first entry is the default.
    EXPECT_EQ(profiles::suggest_profile(no_standard, json::parse("{}"))->display_name, "Fast");
    EXPECT_FALSE(profiles::suggest_profile({}, json::parse("{}")).has_value());
}

TEST(SuggestProfile, UnparsableProfileHeightsAreFarAway) {
    std::vector<profiles::ProfileDescriptor> list = {profile("Joined", "0.2,0.3"), profile("Missing", std::nullopt),
                                           profile("Real", "0.3")};
    // Real is 0.05 away. If "0.2,0.3" were read as 0.2, Joined would be about as near and stand
    // earlier in the list.
    EXPECT_EQ(profiles::suggest_profile(list, json::parse(R"({"layer_height": "0.25"})"))->display_name, "Real");
    // A missing height still takes part. Counted as 0 it is 0.1 away, nearer than Real at 0.2,
    // while Joined loses again although it comes first.
    EXPECT_EQ(profiles::suggest_profile(list, json::parse(R"({"layer_height": "0.1"})"))->display_name, "Missing");
}

}  // namespace
}  // namespace plyv
