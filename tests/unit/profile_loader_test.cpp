// Project settings reader over every real fixture and small archives that show each rule.
#include <gtest/gtest.h>

#include "backend/project/profile_loader.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "support/fixtures.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

using testing::TempDir;
using testing::make_archive;

// Checks how settings are read out of 3MF archives, first on real projects and then on small
// archives built for one rule at a time. read_source_settings returns the settings with the
// detected slicer and refuses sliced outputs, while read_project_settings reads just the JSON
// member and accepts them. prusa_settings is also called directly on config text, without an
// archive. Refusals are mostly compared by their full message, so a change of wording in the
// reader shows up here. printer_of gives "-" for a map without a printer, which lets a table row
// state that there is none.
std::string printer_of(const SettingsMap& s) { return s.value("printer_model", std::string("-")); }

TEST(ReadSourceSettings, EveryRealFixtureGivesTheKindAPersonWouldExpect) {
    // An empty slicer means the settings came from the JSON member, and a name means another route
    // was taken. A printer of "-" and a filament count of 0 state that the key is absent.
    struct Case { const char* file; project::DetectedSlicer slicer; const char* printer; std::size_t filaments; };
    // The "Unknown" rows are accepted projects with no settings to offer. They differ from
    // archives that hold no model at all, which are refused further down.
    const std::vector<Case> cases = {
        {"bambu/A1 Azura V2_4_12.X1.3mf", std::nullopt, "Bambu Lab X1 Carbon", 4},
        {"bambu/CubesWithAll5Modifiers.3mf", std::nullopt, "Bambu Lab A1", 1},
        {"bambu/TagCustomization.3mf", std::nullopt, "Bambu Lab X1 Carbon", 6},
        {"bambu/modifierGroup.3mf", std::nullopt, "Bambu Lab A1", 1},
        {"bambu/multicolor-test-coin.3mf", std::nullopt, "Bambu Lab P1S", 5},
        {"orca/arc.3mf", std::nullopt, "Bambu Lab X1 Carbon", 4},
        {"other/CrealityToleranceTest.3mf", std::nullopt, "K1C", 2},
        {"snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf", std::nullopt, "Snapmaker U1", 4},
        {"cura/UMS5_frame.3mf", std::string("Cura"), "-", 1},  // one enabled extruder, one material
        {"orca/Orca_stringhell.3mf", std::string("Unknown"), "-", 0},
        {"plain/dodeca_chain_loop_color.3mf", std::string("Unknown"), "-", 0},
        {"plain/only_3dmodel_file.3mf", std::string("Unknown"), "-", 0},
        {"plain/pyramid_vertexcolor.3mf", std::string("Unknown"), "-", 0},
        {"prusa/seam_test_object.3mf", std::string("PrusaSlicer"), "-", 1},
        {"prusa/superslicer_IDEX Calibration.3mf", std::string("PrusaSlicer"), "-", 2},
        {"prusa/zfish-molds-print-settings.3mf", std::string("PrusaSlicer"), "-", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto [settings, slicer] = project::read_source_settings(testing::fixture(c.file).string());
        EXPECT_EQ(slicer, c.slicer);
        EXPECT_EQ(printer_of(settings), c.printer);
        // The key is looked for first so that a project without filaments counts as 0. Otherwise
        // the length of the list is the number of filaments.
        std::size_t n = settings.contains("filament_settings_id") ? settings["filament_settings_id"].size() : 0;
        EXPECT_EQ(n, c.filaments);
    }
}

TEST(ReadSourceSettings, PrusaAndCuraValues) {
    // The reader's own keys come first, as they always did; the translated settings follow them.
    auto [idex, s1] = project::read_source_settings(testing::fixture("prusa/superslicer_IDEX Calibration.3mf").string());
    // The walk follows the map's own order, so this fails if the reader's keys move behind the
    // translated ones. The end check comes before the count so that a shorter map stops the loop
    // and shows up as a mismatch.
    std::vector<std::string> first;
    for (auto it = idex.begin(); it != idex.end() && first.size() < 6; ++it) first.push_back(it.key());
    EXPECT_EQ(first, (std::vector<std::string>{"layer_height", "filament_settings_id", "filament_type",
                                               "filament_colour", "single_extruder_multi_material",
                                               "enable_prime_tower"}));
    // One colour for each of the two filaments, in extruder order.
    EXPECT_EQ(idex["filament_colour"], Json::array({"#007577", "#C0C0C0"}));
    // Single values stay text: the switch is the string "0", not a number or a boolean.
    EXPECT_EQ(idex["enable_prime_tower"], "0");
    EXPECT_EQ(idex["nozzle_temperature_initial_layer"], Json::array({"260", "260"}));
    // 0 there sends no temperature after the first layer: the nozzle holds the first layer's.
    EXPECT_EQ(idex["nozzle_temperature"], Json::array({"260", "260"}));
    // An empty extruder colour shows the filament's: #FF8000 is what the maker saw in PrusaSlicer.
    auto [seam, s2] = project::read_source_settings(testing::fixture("prusa/seam_test_object.3mf").string());
    EXPECT_EQ(seam["filament_colour"], Json::array({"#FF8000"}));
    EXPECT_EQ(seam["filament_settings_id"], Json::array({"Prusament PLA @PGIS"}));
    auto [cura, s3] = project::read_source_settings(testing::fixture("cura/UMS5_frame.3mf").string());
    EXPECT_EQ(cura.begin().key(), "layer_height");
    EXPECT_EQ(cura["layer_height"], "0.2");
}

TEST(ReadSourceSettings, SlicedOutputsAreRefusedButStillReadableAsProfiles) {
    // The folder is walked instead of listed by name, so a sliced fixture added later is checked
    // without a change here.
    for (const auto& entry : std::filesystem::directory_iterator(testing::fixture("sliced"))) {
        SCOPED_TRACE(entry.path().string());
        std::string name = entry.path().filename().string();
        try {
            project::read_source_settings(entry.path().string());
            // A non-fatal failure lets the loop go on to the remaining files when one is wrongly
            // accepted.
            ADD_FAILURE() << "accepted";
        } catch (const project::ProfileLoadError& e) {
            EXPECT_EQ(std::string(e.what()),
                      name + " appears to be a sliced G-code 3MF with no model geometry. Upload the original "
                             "project .3mf instead; if you only have STL/model files, open them in a slicer and "
                             "export a project .3mf first.");
        }
        // The same archive that was just refused as a project must still give its full settings
        // through the other reader. This is what allows a sliced output to serve as a profile.
        EXPECT_GT(project::read_project_settings(entry.path().string()).size(), 100u);
    }
}

// The call is passed as a closure so that it throws inside message_of, which hands back the text
// of the error for an exact comparison.
std::string load_error(const std::function<void()>& call) { return testing::message_of<project::ProfileLoadError>(call); }

TEST(ReadSettings, ErrorsCarryTheFileNameAndExactReason) {
    TempDir dir;
    // Returns the full path for the reader, while the expected messages hold only the file name.
    // That difference shows that load errors leave the folder out.
    auto write = [&](const std::string& name, const std::string& bytes) {
        testing::write_file(dir / name, bytes);
        return (dir / name).string();
    };
    std::string not_zip = write("text.3mf", "just text");
    std::string empty = write("empty.3mf", "");
    // Behind the three byte order mark bytes the JSON is valid, so the mark alone causes the
    // refusal.
    std::string bom = make_archive(dir / "bom.3mf", {{project::PROJECT_SETTINGS, "\xEF\xBB\xBF{}"}}).string();
    std::string junk = make_archive(dir / "junk.3mf", {{project::PROJECT_SETTINGS, "{\"a\": "}}).string();
    std::string bare = make_archive(dir / "bare.3mf", {{"readme.txt", "x"}}).string();
    // This is valid JSON, but settings must be an object, so a list counts as malformed just like
    // broken text.
    std::string list = make_archive(dir / "list.3mf", {{project::PROJECT_SETTINGS, "[1, 2]"}}).string();
    std::string gcode_only = make_archive(dir / "g.3mf", {{"Metadata/plate_1.gcode", "G1"}}).string();

    EXPECT_EQ(load_error([&] { project::read_source_settings(not_zip); }), "text.3mf is not a valid zip");
    EXPECT_EQ(load_error([&] { project::read_project_settings(empty); }), "empty.3mf is not a valid zip");
    EXPECT_EQ(load_error([&] { project::read_project_settings(bom); }), "bom.3mf has malformed project_settings.config");
    EXPECT_EQ(load_error([&] { project::read_source_settings(junk); }), "junk.3mf has malformed project_settings.config");
    EXPECT_EQ(load_error([&] { project::read_source_settings(list); }), "list.3mf has malformed project_settings.config");
    // The same archive gets two messages. This reader wants one member and names it, while the
    // other first looks for further formats and then reports that it recognises none.
    EXPECT_EQ(load_error([&] { project::read_project_settings(bare); }),
              "bare.3mf is missing Metadata/project_settings.config");
    EXPECT_EQ(load_error([&] { project::read_source_settings(bare); }), "bare.3mf: unrecognised 3mf format");
    // A project folder zipped by the desktop (the folder's name first, macOS metadata beside it) gets a hint.
    const std::string folder_hint =
        ": unrecognised 3mf format (this archive holds a folder with the project inside: upload the project .3mf "
        "file itself, not a zip of its folder)";
    std::string zipped_folder = make_archive(dir / "folder.3mf", {{"Benchy/3D/3dmodel.model", "<model/>"},
                                                                  {"Benchy/Metadata/project_settings.config", "{}"}})
                                    .string();
    // There is no project inside this folder, and the hint is still given. It follows from the
    // layout, with the members under a folder and macOS metadata beside it. In bare.3mf the readme
    // lies at the top, so no hint appears.
    std::string mac_folder = make_archive(dir / "mac.3mf", {{"Benchy/readme.txt", "x"}, {"__MACOSX/._Benchy", "x"}})
                                 .string();
    EXPECT_EQ(load_error([&] { project::read_source_settings(zipped_folder); }), "folder.3mf" + folder_hint);
    EXPECT_EQ(load_error([&] { project::read_source_settings(mac_folder); }), "mac.3mf" + folder_hint);
    // Only the start is compared, because the full text of this refusal is checked in the sliced
    // tests.
    EXPECT_TRUE(text::starts_with(load_error([&] { project::read_source_settings(gcode_only); }),
                                  "g.3mf appears to be a sliced G-code 3MF"));
    // A reference that is not there is named by its path.
    EXPECT_REFUSAL(project::read_project_settings((dir / "missing.3mf").string()), project::ProfileNotFoundError,
                   "profile-file-missing", (dir / "missing.3mf").string());
    // Here the parent folder is missing too, and the result is the same refusal with the whole
    // path.
    EXPECT_REFUSAL(project::read_project_settings("/no/such/profile.3mf"), project::ProfileNotFoundError,
                   "profile-file-missing", "/no/such/profile.3mf");
}

// A settings member that is not UTF-8 is the uploader's fault, like broken JSON: a load error, not a crash.
TEST(ReadSettings, InvalidUtf8SettingsAreMalformed) {
    TempDir dir;
    // The string and the braces are closed properly, so the byte FF, which never occurs in UTF-8,
    // is the only thing wrong.
    auto path = make_archive(dir / "bad.3mf", {{project::PROJECT_SETTINGS, "{\"a\": \"\xFF\"}"}});
    EXPECT_EQ(load_error([&] { project::read_project_settings(path.string()); }), "bad.3mf has malformed project_settings.config");
    // The text config is held to the same rule, and the message names the member that failed.
    auto prusa = make_archive(dir / "prusa.3mf", {{"Metadata/Slic3r_PE.config", "; layer_height = 0.2\xFF\n"}});
    EXPECT_EQ(load_error([&] { project::read_source_settings(prusa.string()); }), "prusa.3mf has malformed Slic3r_PE.config");
}

TEST(ReadSourceSettings, SlicedGcodeCheck) {
    TempDir dir;
    const std::string gcode = "Metadata/plate_1.gcode";
    struct Case { const char* name; std::vector<std::pair<std::string, std::string>> members; bool refused; };
    // A project is refused when it has G-code and no object anywhere. A second model file counts
    // as geometry even if the main model only has an empty build. The object element is found
    // under a namespace prefix as well. A checksum member ending in .gcode.md5 is not G-code, so
    // the last archive passes with an empty model.
    const std::vector<Case> cases = {
        {"build-only.3mf", {{gcode, "G1"}, {project::MODEL_3D, "<model><build/></model>"}}, true},
        {"external.3mf", {{gcode, "G1"}, {project::MODEL_3D, "<model><build/></model>"}, {"3D/Objects/object_1.model", "<m/>"}},
         false},
        {"prefixed.3mf", {{gcode, "G1"}, {project::MODEL_3D, "<m:model><m:object id=\"1\"/></m:model>"}}, false},
        {"md5-only.3mf", {{"Metadata/plate_1.gcode.md5", "x"}, {project::MODEL_3D, "<model/>"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = make_archive(dir / c.name, c.members).string();
        if (c.refused) {
            EXPECT_REFUSAL(project::read_source_settings(path), project::ProfileLoadError, "sliced-project",
                           std::string(c.name) +
                               " appears to be a sliced G-code 3MF with no model geometry. Upload the original project "
                               ".3mf instead; if you only have STL/model files, open them in a slicer and export a "
                               "project .3mf first.");
        }
        else EXPECT_NO_THROW(project::read_source_settings(path));
    }
}

TEST(ReadSourceSettings, JsonWinsOverPrusaAndKeepsKeyOrder) {
    TempDir dir;
    // "z" stands before "a" on purpose: a map sorted by key would begin with "a" and fail the last
    // check.
    auto path = make_archive(dir / "both.3mf", {{project::PROJECT_SETTINGS, R"({"z": "1", "a": "2"})"},
                                                {"Metadata/Slic3r_PE.config", "; layer_height = 0.2\n"}});
    auto [settings, slicer] = project::read_source_settings(path.string());
    // No slicer is reported although the text config is present, which shows that the JSON member
    // decides alone.
    EXPECT_FALSE(slicer.has_value());
    EXPECT_EQ(settings.begin().key(), "z");
}

TEST(PrusaSettings, LineRules) {
    struct Case { const char* config; const char* expected; };
    // Lists are split at semicolons, then trimmed and unquoted. The trailing semicolon after
    // "PETG" therefore gives an empty third entry. The colour list is as long as the longer of its
    // two sources: one empty extruder colour with two filament colours gives two. When no entry
    // has a colour, the key is left out instead of holding empty strings.
    const std::vector<Case> cases = {
        {"; layer_height = 0.2\r\n", "{}"},  // a carriage return stops the number pattern
        {"; layer_height = 0.25\n; wipe_tower = 1\n", R"({"layer_height":"0.25","enable_prime_tower":"1"})"},
        {"; extruder_colour = \"\";\"\"\n; filament_colour = #FF8000;#00AA00\n",
         R"({"filament_colour":["#FF8000","#00AA00"]})"},
        {"; extruder_colour = #FF8000\n; filament_colour = #FF8000FF\n", R"({"filament_colour":["#FF8000"]})"},
        // Each extruder on its own: its colour when set, else its filament's, else none.
        {"; extruder_colour = #112233;\"\";\"\"\n; filament_colour = #FF8000;#00AA00\n",
         R"({"filament_colour":["#112233","#00AA00",""]})"},
        {"; extruder_colour = \"\"\n; filament_colour = #29B2B2;#FF8000\n", R"({"filament_colour":["#29B2B2","#FF8000"]})"},
        {"; extruder_colour = \"\";\"\"\n", "{}"},
        {"; filament_type = PLA; \"PETG\" ;\n", R"({"filament_type":["PLA","PETG",""]})"},
        {"nothing here\n", "{}"},
    };
    for (const auto& c : cases) {
        // Comparing the written JSON checks key order and the text form of the values along with
        // the values themselves.
        EXPECT_EQ(json::write_compact(project::prusa_settings(c.config)), c.expected) << c.config;
    }
}

TEST(ReadSourceSettings, FirstCuraMemberWithALayerLineWins) {
    TempDir dir;
    // The first member has no layer height and is passed over. The third would also match, without
    // spaces round the sign, but the search has ended at 0.15 by then.
    auto path = make_archive(dir / "cura.3mf", {{"Cura/a.cfg", "[x]\nfoo = 1\n"},
                                                {"Cura/b.cfg", "layer_height = 0.15\n"},
                                                {"Cura/c.cfg", "layer_height=0.3\n"}});
    EXPECT_EQ(json::write_compact(project::read_source_settings(path.string()).first), R"({"layer_height":"0.15"})");
    // The folder name is enough to recognise the slicer. With no layer line the result is an empty
    // map and not a refusal.
    auto none = make_archive(dir / "cura2.3mf", {{"Cura/a.cfg", "x"}});
    auto [settings, slicer] = project::read_source_settings(none.string());
    EXPECT_TRUE(settings.empty());
    EXPECT_EQ(slicer, std::string("Cura"));
}

}  // namespace
}  // namespace plyv
