// The conversion pipeline on tiny projects built in place: each stage's edge cases and the exact log lines.
#include "backend/converter/converter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "backend/project/model_geometry.hpp"
#include "backend/project/project_facts.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/stages/identity.hpp"
#include "backend/stages/reference_defaults.hpp"
#include "backend/stages/stage.hpp"
#include "backend/stages/swap_pauses.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/archive_writer.hpp"
#include "support/crafted_projects.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/throws.hpp"

namespace plyv::converter {
namespace {

using plyv::testing::TempDir;
using plyv::testing::make_archive;
namespace fs = std::filesystem;

using Members = std::vector<std::pair<std::string, std::string>>;

// One settings stage on its own, with nothing but the two maps in its context.
stages::Outcome run_stage(stages::Stage stage, const Json& settings, const Json& reference) {
    // Static, so these empty inputs are built once and outlive the call. A stage run through here
    // sees no archive members, no rules and default conversion settings, so its result depends on
    // the two maps alone.
    static const std::vector<std::string> no_members;
    static const stages::ConversionSettings defaults;
    static const std::vector<rules::RuleDefinition> no_rules;
    return stage(settings, {settings, reference, no_members, defaults, no_rules, false});
}

// The root model source() puts first in its archives. It has one vertex, no triangles and no
// painting, so tests that need real geometry or a painted part bring their own. Its single build
// item sits at 100, 100, 5, which gives the bed shift something to move.
const std::string MODEL =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\"><resources><object id=\"1\" type=\"model\">"
    "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/></vertices><triangles/></mesh></object></resources>"
    "<build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 100 100 5\"/></build></model>";
// A plan whose only entry is a pause (type 1), with no filament change. Its presence alone keeps a
// project of several filaments from counting as painted, which decides how many target slots it
// gets. Its M0 is there to be replaced by the target's own pause command.
const std::string PLAN_NO_CHANGES =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<custom_gcodes_per_layer><plate><layer top_z=\"0.4\" type=\"1\" "
    "extruder=\"1\" color=\"\" extra=\"\" gcode=\"M0\"/></plate></custom_gcodes_per_layer>";

// The target profile most tests convert to: four filaments on four nozzles, and a bed that starts
// at 0.5, 1 and not at the origin. It returns a fresh value on each call, so a test may add,
// change or erase keys without touching another test's reference.
Json u1_reference() {
    // Some values are chosen for the tests that compare against them: inner_wall_line_width is 0
    // so that a zero in the source finds nothing better here, and nozzle_volume is a single value
    // so that it can be seen to stay one.
    return Json{{"printer_model", "Snapmaker U1"},
                {"printer_settings_id", "Snapmaker U1 (0.4 nozzle)"},
                {"printable_area", {"0.5x1", "270.5x1", "270.5x271", "0.5x271"}},
                {"nozzle_diameter", {"0.4", "0.4", "0.4", "0.4"}},
                {"print_settings_id", "0.20mm Standard @Snapmaker U1"},
                {"layer_height", "0.2"},
                {"filament_settings_id", {"Generic PLA", "Generic PLA", "Generic PLA", "Generic PLA"}},
                {"filament_colour", {"#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF"}},
                {"filament_type", {"PLA", "PLA", "PLA", "PLA"}},
                {"machine_start_gcode", "START_PRINT"},
                {"machine_pause_gcode", "PAUSE"},
                {"travel_speed", "300"},
                {"wall_filament", "1"},
                {"line_width", "0.42"},
                {"outer_wall_line_width", "0.45"},
                {"inner_wall_line_width", "0"},
                {"top_surface_line_width", "0.42"},
                {"prime_tower_lift_height", "2"},
                {"tree_support_wall_count", "0"},
                {"ensure_vertical_shell_thickness", "ensure_all"},
                {"support_style", "default"},
                {"enable_prime_tower", "1"},
                {"support_type", "normal(auto)"},
                {"nozzle_type", "hardened_steel"},
                {"nozzle_volume", "0"},
                {"inherits_group", {"", "", ""}},
                {"wipe_tower_wall_type", "cone"}};
}

// A Bambu-style source with `n` filaments.
Json bambu_source(int n) {
    // The process name ends in the source printer's suffix, and the layer height of 0.2 is the one
    // that objects without a height of their own are compared by.
    Json s = {{"printer_model", "Bambu Lab P1S"}, {"printer_settings_id", "Bambu Lab P1S 0.4 nozzle"},
              {"layer_height", "0.2"}, {"print_settings_id", "0.20mm Standard @BBL P1S"}};
    // Started as arrays so that n = 0 stores three empty lists and not null. A test that wants the
    // keys absent has to erase them, as the slot count rows do.
    Json ids = Json::array(), colours = Json::array(), types = Json::array();
    for (int i = 0; i < n; ++i) {
        // Names count from 1 while slots count from 0: slot 4 is "Bambu PLA Basic 5".
        ids.push_back("Bambu PLA Basic " + std::to_string(i + 1));
        // Starting at 10 keeps the number at two digits, so the colour has six: slot 0 is #000010,
        // slot 4 is #000014. Warning texts and pause labels in the tests below quote these values.
        colours.push_back("#0000" + std::to_string(10 + i));
        types.push_back("PLA");
    }
    s["filament_settings_id"] = ids;
    s["filament_colour"] = colours;
    s["filament_type"] = types;
    return s;
}

// What a test can check after a run. Settings, report and log are held in memory; output and
// source are only paths, so a later run under the same file name replaces what they point to.
struct Converted {
    SettingsMap settings;  // the written project settings
    report::ConversionReport report;
    // The messages of the "plyv.converter" logger, in the order they were written.
    std::vector<std::string> log;
    fs::path output;
    fs::path source;
};

// Writes a source and a reference archive, converts them and reads the result back. GoogleTest
// builds a new fixture for each test, so tests don't share the directory, but runs inside one test
// do: a source of the same name is written over, and so is its output.
class Pipeline : public ::testing::Test {
protected:
    TempDir dir;

    // Source members: the model, the settings (when not null), then `extra`.
    fs::path source(const Json& settings, const Members& extra = {}, const std::string& name = "src.3mf") {
        // The extra members are appended without a look at their names, so they should not repeat
        // the model or the settings.
        Members members = {{"3D/3dmodel.model", MODEL}};
        // Null settings leave the member out altogether, which is different from an empty settings
        // object.
        if (!settings.is_null()) members.emplace_back("Metadata/project_settings.config", settings.dump());
        members.insert(members.end(), extra.begin(), extra.end());
        return make_archive(dir / name, members);
    }
    // Holds settings and nothing else, and has a fixed name, so every run writes it again. The
    // "ref" in the expected START log line is this file's stem.
    fs::path reference(const Json& settings) {
        return make_archive(dir / "ref.3mf", {{"Metadata/project_settings.config", settings.dump()}});
    }
    // Runs one whole conversion. Exceptions from it pass through to the caller, which is how the
    // refusal tests see them. The checks in here are EXPECT and not ASSERT because ASSERT needs a
    // function that returns void.
    Converted run(const fs::path& src, const Json& ref, stages::ConversionSettings settings = {}, bool bambu = false,
            std::vector<rules::RuleDefinition> rules = {}) {
        const fs::path ref_path = reference(ref);
        // Has to exist before convert() is called, or the first stages' lines would be missing
        // from the log.
        log::Capture capture;
        Converted r;
        r.source = src;
        // The name follows the source's stem: src.3mf gives src-out.3mf. Tests that must keep two
        // outputs apart give their sources different names.
        r.output = dir / (src.stem().string() + "-out.3mf");
        auto result = convert({src.string(), ref_path.string(), r.output.string(), settings, rules, bambu});
        EXPECT_EQ(result.output_path, r.output.string());
        r.report = result.diff;
        // Read from the written archive and not from the stages' result, so a test on the settings
        // covers the writer as well.
        r.settings = project::read_project_settings(r.output.string());
        r.log = capture.messages("plyv.converter");
        return r;
    }
};

// Checks the stage alone. The rule is that a reference value is written even when it compares
// equal to the source's, while the report gets an event only for a value that differs.
TEST_F(Pipeline, IdentitySwapRewritesEveryKeyAndReportsOnlyChanges) {
    report::ReportBuilder diff("a", "b", "c");
    // Key order matters here, since the merged map is compared as text: a key the source has keeps
    // its place, and a new one is appended.
    const Json source = {{"printer_model", "Snapmaker U1"}, {"printable_height", 250}, {"version", "2.0"},
                         {"nozzle_type", 1}, {"other", "x"}};
    const Json reference = {{"version", "2.0"}, {"printable_height", 250.0}, {"printer_model", "Snapmaker U1"},
                            {"nozzle_type", "1"}, {"printer_variant", "0.4"}};
    // The stage hands back a new map together with its events and writes to neither argument; the
    // last check of this test holds it to that.
    const auto [merged, events] = run_stage(stages::swap_identity, source, reference);
    // Events reach the report only through record(); the stage itself never touches the builder.
    stages::record(events, diff);
    // Every reference identity key is set; printer_variant is new and goes last.
    EXPECT_EQ(merged.dump(), R"({"printer_model":"Snapmaker U1","printable_height":250.0,"version":"2.0",)"
                             R"("nozzle_type":"1","other":"x","printer_variant":"0.4"})");
    // Equal values (250 and 250.0 included) are not reported; a number and its text differ.
    ASSERT_EQ(diff.report().identity_swaps.size(), 2u);
    // The report has its own order: printer_variant comes before nozzle_type, though both the
    // reference and the merged map have them the other way round. A null from_value marks a key
    // the source did not have.
    EXPECT_EQ(to_json(diff.report().identity_swaps[0]).dump(),
              R"({"key":"printer_variant","from_value":null,"to_value":"0.4"})");
    // The JSON types are kept in the report, so a reader can tell that the number 1 became the
    // text "1".
    EXPECT_EQ(to_json(diff.report().identity_swaps[1]).dump(), R"({"key":"nozzle_type","from_value":1,"to_value":"1"})");
    EXPECT_EQ(source["nozzle_type"], 1);
}

// No check is made for a suffix that is already there, so a project converted twice carries it
// twice. A name taken from the reference gets no suffix, since it already is the target's.
TEST_F(Pipeline, ConvertedSuffixIsAddedAgainAndMissingProfileNameTakesTheReferences) {
    Json twice = bambu_source(1);
    twice["print_settings_id"] = "0.20mm Standard (converted)";
    EXPECT_EQ(run(source(twice), u1_reference()).settings["print_settings_id"],
              "0.20mm Standard (converted) (converted)");

    Json unnamed = bambu_source(1);
    unnamed.erase("print_settings_id");
    EXPECT_EQ(run(source(unnamed, {}, "unnamed.3mf"), u1_reference()).settings["print_settings_id"],
              "0.20mm Standard @Snapmaker U1");
}

// How many filament slots the output gets. Three things matter: whether the project is painted (no
// colour plan), whether a slot map is given, and which kind of project the source is. Each row
// also pins where every source slot goes.
TEST_F(Pipeline, TargetSlotCountRows) {
    const Members plan = {{"Metadata/custom_gcode_per_layer.xml", PLAN_NO_CHANGES}};
    // No printer_model and no colours, only ids. Such a source keeps its six filaments even with a
    // colour plan, where the Bambu-style one is cut to four.
    Json prusa_like = {{"layer_height", "0.2"}, {"filament_settings_id", Json::array()}};
    for (int i = 0; i < 6; ++i) prusa_like["filament_settings_id"].push_back("P" + std::to_string(i));
    // bambu_source(0) still has the three lists, only empty, so they are erased here to make the
    // keys absent.
    Json no_ids = bambu_source(0);
    for (const char* key : {"filament_settings_id", "filament_colour", "filament_type"}) no_ids.erase(key);
    // An empty list and an absent key are different cases: with ref_two the first gives the
    // reference's two slots, the second gives one.
    Json empty_ids = no_ids;
    empty_ids["filament_settings_id"] = Json::array();
    // With its ids gone the reference still has four colours, four types and four nozzles, and the
    // count stays four.
    Json ref_without_ids = u1_reference();
    ref_without_ids.erase("filament_settings_id");
    // Two filament ids beside four nozzles, so the rows can tell the two counts apart. With a slot
    // map the result is four, the number of toolheads, and not the two ids.
    Json ref_two = u1_reference();
    ref_two["filament_settings_id"] = {"A", "B"};

    stages::ConversionSettings mapped;
    // Source slot 5 goes to target slot 0, both counted from 0. Slots 0 to 3 are not named and
    // keep their place; slot 4 is not named either and has no place among four, so its to_index is
    // -1.
    mapped.slot_map = {{5, 0}};
    // One row for each source, with the reference and mode it is converted with.
    const struct {
        const char* name;
        Json source;
        Members extra;
        Json reference;
        stages::ConversionSettings settings;
        bool bambu;
        int n_target;
        std::vector<int> remap;  // to_index of every source slot
    } cases[] = {
        {"orca six against four slots", bambu_source(6), plan, u1_reference(), {}, false, 4, {0, 1, 2, 3, -1, -1}},
        {"slot map gives four", bambu_source(6), plan, ref_two, mapped, false, 4, {0, 1, 2, 3, -1, 0}},
        {"painted keeps six", bambu_source(6), {}, u1_reference(), {}, false, 6, {0, 1, 2, 3, 4, 5}},
        {"prusa keeps six", prusa_like, plan, u1_reference(), {}, false, 6, {0, 1, 2, 3, 4, 5}},
        {"cura without filaments", Json{{"layer_height", "0.2"}}, {}, u1_reference(), {}, false, 1, {}},
        {"empty id list takes the reference's", empty_ids, {}, ref_two, {}, false, 2, {}},
        {"no id key at all", no_ids, {}, ref_two, {}, false, 1, {}},
        {"reference without ids counts four", bambu_source(6), plan, ref_without_ids, {}, false, 4,
         {0, 1, 2, 3, -1, -1}},
        {"bambu mode keeps the source's count", bambu_source(3), {}, u1_reference(), {}, true, 3, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name is also the file name, so each row has an archive of its own in the
        // shared directory.
        const Converted r = run(source(c.source, c.extra, std::string(c.name) + ".3mf"), c.reference, c.settings, c.bambu);
        // Must stop the test when it fails: r is const, and operator[] on a const Json may not be
        // given a key that is missing.
        ASSERT_TRUE(r.settings.contains("filament_colour"));
        EXPECT_EQ(r.settings["filament_colour"].size(), static_cast<std::size_t>(c.n_target));
        // The extruders are the printer's, whatever the filament count.
        EXPECT_EQ(r.settings["nozzle_diameter"], c.reference["nozzle_diameter"]);
        // One entry for each source filament in slot order, so a source without filament ids
        // yields an empty list.
        std::vector<int> remap;
        for (const auto& e : r.report.slot_remaps) remap.push_back(static_cast<int>(e.to_index));
        EXPECT_EQ(remap, c.remap);
    }
}

// The slot stage's own warnings, without the output check's findings that follow them.
std::vector<report::Warning> slot_warnings(const report::ConversionReport& report) {
    // Returns copies, so it can be called on the report of a temporary, as the last check of the
    // next test does.
    std::vector<report::Warning> out;
    for (const auto& w : report.warnings) {
        // Searching backwards from position 0 can only match at the start, which makes rfind a
        // prefix test.
        if (w.code.rfind("slots.", 0) == 0) out.push_back(w);
    }
    return out;
}

// The same six filaments against four heads give two different warnings. A painted project keeps
// all six and is told that two have no toolhead; a planned one is cut to four slots and is told
// which two were dropped.
TEST_F(Pipeline, FilamentsWithoutAToolheadAreNamedWithTheFix) {
    const Members plan = {{"Metadata/custom_gcode_per_layer.xml", PLAN_NO_CHANGES}};
    // One row of the test; the locale is part of it so that both languages of the wording are
    // covered.
    struct Case {
        const char* name;
        Members extra;
        const char* locale;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        // Painted: all six kept, two beyond the four heads.
        {"painted", {}, "en", "slots.beyond_toolheads",
         "Filaments without a toolhead on this printer (4 toolheads): 5 (Bambu PLA Basic 5, #000014), "
         "6 (Bambu PLA Basic 6, #000015). To print them, put each filament on a toolhead (slot map)."},
        // With a colour plan the source's count is cut to the reference's: the last two are dropped.
        {"planned", plan, "fr", "slots.dropped",
         "Filaments retirés du projet (plus de filaments que de places) : 5 (Bambu PLA Basic 5, #000014), "
         "6 (Bambu PLA Basic 6, #000015). Les pièces qui les utilisaient passent sur une autre tête ; vérifiez les "
         "couleurs ou attribuez-les avec la correspondance des slots."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the run, because the message is put into words during the conversion and
        // stored in the report. It lives inside the loop, so one row's locale does not outlast
        // that row.
        plyv::testing::ScopedEnv env;
        env.set("PLYV_LOCALE", std::string(c.locale));
        const Converted r = run(source(bambu_source(6), c.extra, std::string(c.name) + ".3mf"), u1_reference());
        const auto slots = slot_warnings(r.report);
        // Exactly one warning for both filaments together, and a guard for the index below.
        ASSERT_EQ(slots.size(), 1u);
        EXPECT_EQ(slots[0].code, c.code);
        EXPECT_EQ(slots[0].message, c.message);
        // Filament numbers in the evidence count from 1, so slots 4 and 5 are reported as 5 and 6.
        EXPECT_EQ(slots[0].evidence["filaments"], Json({5, 6}));
    }
    // Everything on a head: no warning.
    EXPECT_TRUE(slot_warnings(run(source(bambu_source(4), plan, "four.3mf"), u1_reference()).report).empty());
}

// Source values that mean "unset" or that the target does not know are replaced by the
// reference's. The source mixes text and numbers on purpose: "0" and 0 must be treated alike.
TEST_F(Pipeline, SentinelFixes) {
    Json src = bambu_source(2);
    // Next to the values to be fixed stand some that must survive: "2" is a real filament, "abc"
    // is not a number, and {"0"} is a list.
    src.update(Json{{"wall_filament", "0"}, {"support_filament", 0}, {"wipe_tower_filament", "2"},
                    {"line_width", "0"}, {"outer_wall_line_width", 0}, {"inner_wall_line_width", "0"},
                    {"top_surface_line_width", {"0"}}, {"prime_tower_lift_height", "-1"},
                    {"tree_support_wall_count", "abc"}, {"raft_first_layer_expansion", -1},
                    {"ensure_vertical_shell_thickness", "partial"}, {"support_style", "tree_organic"}});
    Json ref = u1_reference();
    // u1_reference() has none of these keys, so the replacements for them are supplied here.
    ref["support_filament"] = "1";
    ref["wipe_tower_filament"] = "1";
    ref["raft_first_layer_expansion"] = "2";
    ref["top_surface_line_width"] = {"0.42"};  // a list on both sides survives the list collapse
    const Converted r = run(source(src), ref);
    const Json& s = r.settings;
    // A filament number of 0 names no filament, since they count from 1, so the reference's 1
    // takes its place.
    EXPECT_EQ(s["wall_filament"], "1");
    EXPECT_EQ(s["support_filament"], "1");
    EXPECT_EQ(s["wipe_tower_filament"], "2");
    EXPECT_EQ(s["line_width"], "0.42");
    EXPECT_EQ(s["outer_wall_line_width"], "0.45");
    EXPECT_EQ(s["inner_wall_line_width"], "0");              // the reference's is 0 too
    EXPECT_EQ(s["top_surface_line_width"], Json({"0"}));     // a list is not read as a number
    // Below zero is the sign here: -1 becomes the reference's 2, and so does the numeric -1 of
    // raft_first_layer_expansion.
    EXPECT_EQ(s["prime_tower_lift_height"], "2");
    EXPECT_EQ(s["tree_support_wall_count"], "abc");
    EXPECT_EQ(s["raft_first_layer_expansion"], "2");
    // Neither "partial" here nor "tree_organic" below is kept as a choice for the target; the
    // reference's choice goes in.
    EXPECT_EQ(s["ensure_vertical_shell_thickness"], "ensure_all");
    EXPECT_EQ(s["support_style"], "default");
    // The two zero widths that were replaced: line_width and outer_wall_line_width. The inner wall
    // and the list are not counted, since they did not change.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "STAGE  sentinels: lw_zero=2"), r.log.end());
    // slot=2 is wall_filament and support_filament, neg=2 the lift height and the raft expansion,
    // enum=2 the shell thickness and the support style, and lw=2 the two line widths again.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "STAGE  sentinels: slot=2 neg=2 enum=2 lw=2"), r.log.end());
}

// Model settings with `objects` (id, own layer height or "", plate) as Bambu Studio writes them.
std::string model_settings(const std::vector<std::tuple<std::string, std::string, std::string>>& objects) {
    // Values are joined into the XML without escaping, so ids, heights and plates must be plain
    // text. Objects are written first, then the plates that refer to them.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    // Collects the instances by plate while the objects are written. The map sorts plates as text,
    // so their order in the document does not depend on the order of the objects.
    std::map<std::string, std::string> plates;
    for (const auto& [id, height, plate] : objects) {
        xml += "  <object id=\"" + id + "\">\n    <metadata key=\"name\" value=\"part " + id + "\"/>\n";
        // Without this line an object has no height of its own and follows the project's.
        if (!height.empty()) xml += "    <metadata key=\"layer_height\" value=\"" + height + "\"/>\n";
        xml += "  </object>\n";
        plates[plate] += "    <model_instance>\n      <metadata key=\"object_id\" value=\"" + id +
                         "\"/>\n      <metadata key=\"instance_id\" value=\"0\"/>\n    </model_instance>\n";
    }
    for (const auto& [plate, instances] : plates) {
        xml += "  <plate>\n    <metadata key=\"plater_id\" value=\"" + plate + "\"/>\n" + instances + "  </plate>\n";
    }
    return xml + "</config>\n";
}

// A height-range modifier of 0.1 mm over the first 2 mm of the object at `place` (from 1).
std::string height_ranges(int place, const std::string& height = "0.1") {
    // The height is passed as text so that it appears in the document as given; a test can then
    // look for those exact characters in the output.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<objects>\n <object id=\"" + std::to_string(place) +
           "\">\n  <range min_z=\"0\" max_z=\"2\">\n   <option opt_key=\"extruder\">0</option>\n"
           "   <option opt_key=\"layer_height\">" + height + "</option>\n  </range>\n </object>\n</objects>\n";
}

// Returns pointers into the report, so the report must outlive the result. Keep the Converted in a
// variable and don't pass the report of a temporary.
std::vector<const report::Warning*> warnings_coded(const report::ConversionReport& report, std::string_view code) {
    std::vector<const report::Warning*> out;
    for (const auto& w : report.warnings) {
        if (w.code == code) out.push_back(&w);
    }
    return out;
}

// The target slices a prime tower over several objects of a plate only when they share their layer heights, and
// their variable layer height once one has any; one object per plate always keeps it.
TEST_F(Pipeline, PrimeTowerGoesOffOnlyForAPlateWhoseObjectsDifferInLayerHeight) {
    // Begins with the tower on and tree supports, so a change to either one shows. Of the two
    // forms of variable height, only the height profile moves supports to normal(auto); height
    // ranges leave them as trees.
    Json src = bambu_source(2);
    src.update(Json{{"enable_prime_tower", "1"}, {"support_type", "tree(auto)"}});
    // Pairs of a z position and a layer height, for object 1: 0.2 mm at the bottom, 0.1 mm at 2
    // mm.
    const std::string PROFILE = "object_id=1|0.000000;0.200000;2.000000;0.100000\n";
    // The rows vary two things: whether objects share a plate, and whether their heights differ.
    // An own height of 0.2 equals the project's and counts as the same; 0.12 beside it does not.
    // When ranges exist but no objects are listed, sharing can't be ruled out and the tower goes
    // off.
    const struct {
        const char* name;
        Members extra;
        const char* prime_tower;
        const char* reason;  // of the warning, none when the tower stays
        const char* support;
    } cases[] = {
        {"one object with height ranges",
         {{"Metadata/model_settings.config", model_settings({{"1", "", "1"}})},
          {"Metadata/layer_config_ranges.xml", height_ranges(1)}},
         "1", nullptr, "tree(auto)"},
        {"one object with a height profile",
         {{"Metadata/model_settings.config", model_settings({{"1", "", "1"}})},
          {"Metadata/layer_heights_profile.txt", PROFILE}},
         "1", nullptr, "normal(auto)"},
        {"two objects of the project's height", {{"Metadata/model_settings.config", model_settings({{"1", "", "1"}, {"2", "", "1"}})}},
         "1", nullptr, "tree(auto)"},
        {"an object's own height equal to the project's",
         {{"Metadata/model_settings.config", model_settings({{"1", "0.2", "1"}, {"2", "", "1"}})}}, "1", nullptr, "tree(auto)"},
        {"an object's own height on one plate",
         {{"Metadata/model_settings.config", model_settings({{"1", "0.12", "1"}, {"2", "", "1"}})}},
         "0", "layer_heights", "tree(auto)"},
        {"objects of different heights on plates of their own",
         {{"Metadata/model_settings.config", model_settings({{"1", "0.12", "1"}, {"2", "", "2"}})},
          {"Metadata/layer_config_ranges.xml", height_ranges(2)}},
         "1", nullptr, "tree(auto)"},
        {"height ranges beside another object",
         {{"Metadata/model_settings.config", model_settings({{"1", "", "1"}, {"2", "", "1"}})},
          {"Metadata/layer_config_ranges.xml", height_ranges(2)}},
         "0", "variable_layer_height", "tree(auto)"},
        {"a height profile beside another object",
         {{"Metadata/model_settings.config", model_settings({{"1", "", "1"}, {"2", "", "1"}})},
          {"Metadata/layer_heights_profile.txt", PROFILE}},
         "0", "variable_layer_height", "normal(auto)"},
        {"height ranges in a project that does not list its objects",
         {{"Metadata/layer_config_ranges.xml", height_ranges(1)}}, "0", "objects_unknown", "tree(auto)"},
        {"no model settings, no variable height", {}, "1", nullptr, "tree(auto)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row writes the same case.3mf, so the checks have to finish with r before the next
        // round replaces the files.
        const Converted r = run(source(src, c.extra, "case.3mf"), u1_reference());
        EXPECT_EQ(r.settings["enable_prime_tower"], c.prime_tower);
        EXPECT_EQ(r.settings["support_type"], c.support);
        const auto off = warnings_coded(r.report, "layers.prime_tower_off");
        // Also guards front() below, which may not be called on an empty vector.
        ASSERT_EQ(off.size(), c.reason ? 1u : 0u);
        // Rows that keep the tower have a null reason and no warning to read, so the comparison is
        // made only when there is one.
        if (c.reason) { EXPECT_EQ(off.front()->evidence["reason"], c.reason); }
    }
}

// Plate 1 holds one object and must not be named. On plate 2 an object without a height is listed
// with the project's 0.2 mm, so the reader sees both heights that clash.
TEST_F(Pipeline, ThePrimeTowerWarningNamesThePlateAndItsObjects) {
    plyv::testing::ScopedEnv english;
    english.set("PLYV_LOCALE", "en");
    Json src = bambu_source(2);
    src["enable_prime_tower"] = "1";
    const Converted r = run(source(src, {{"Metadata/model_settings.config",
                                           model_settings({{"1", "", "1"}, {"2", "", "2"}, {"3", "0.12", "2"}})}}),
                            u1_reference());
    const auto off = warnings_coded(r.report, "layers.prime_tower_off");
    ASSERT_EQ(off.size(), 1u);
    // The raw string needs its own delimiter, j, because the text contains a closing bracket
    // followed by a quote, as in "(0.2 mm)", which would end a plain raw string.
    EXPECT_EQ(off.front()->evidence["plates"],
              Json::parse(R"j([{"plate": "2", "objects": ["part 2 (0.2 mm)", "part 3 (0.12 mm)"]}])j"));
    EXPECT_EQ(off.front()->message,
              "Prime tower turned off: the slicer builds one over several objects of a plate only when they share their "
              "layer height (and any variable layer height), which they do not on plate 2: part 2 (0.2 mm), part 3 "
              "(0.12 mm). To keep it, give them the same layer height or put them on plates of their own, then turn "
              "the tower back on.");
    // The log counts plates, not objects: two objects clash, but on one plate.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "STAGE  prime-tower: disabled — 1 plate(s) with objects of different layer heights"),
              r.log.end());
    // The same conversion for a French reader: the words change, the evidence does not.
    plyv::testing::ScopedEnv french;
    // The English setting is still in force further out, and this later one replaces it for the
    // second run. The two are destroyed in reverse order, this one first.
    french.set("PLYV_LOCALE", "fr");
    // Writes over src.3mf and its output. The first result stays usable because its report is held
    // in r, and the pointers in `off` lead there.
    const Converted fr = run(source(src, {{"Metadata/model_settings.config",
                                            model_settings({{"1", "", "1"}, {"2", "", "2"}, {"3", "0.12", "2"}})}}),
                             u1_reference());
    const auto off_fr = warnings_coded(fr.report, "layers.prime_tower_off");
    ASSERT_EQ(off_fr.size(), 1u);
    // The evidence carries the same data whatever the language, object labels included; only the
    // message is translated.
    EXPECT_EQ(off_fr.front()->evidence, off.front()->evidence);
    EXPECT_EQ(off_fr.front()->message,
              "Tour de purge désactivée : le slicer ne la construit au-dessus de plusieurs objets d'un plateau que s'ils "
              "ont la même hauteur de couche (et la même hauteur variable), ce qui n'est pas le cas sur le plateau 2 : "
              "part 2 (0.2 mm), part 3 (0.12 mm). Pour la garder, donnez-leur la même hauteur de couche ou mettez-les "
              "sur des plateaux séparés, puis réactivez la tour.");
}

// Heights the objects keep of their own are compared as the target will slice them: two that both come down to
// the profile's maximum are one height.
TEST_F(Pipeline, ObjectHeightsAreComparedAfterTheyFitTheTarget) {
    // Compared as written, 0.48 and 0.5 would differ and turn the tower off. Fitted to the maximum
    // of 0.32 they are equal, so the tower must stay. This fails if the tower stage looks at
    // heights before they are fitted.
    Json src = bambu_source(2);
    src["enable_prime_tower"] = "1";
    Json ref = u1_reference();
    ref["max_layer_height"] = {"0.32", "0.32", "0.32", "0.32"};
    const Converted r = run(source(src, {{"Metadata/model_settings.config",
                                           model_settings({{"1", "0.48", "1"}, {"2", "0.5", "1"}})}}),
                            ref);
    EXPECT_EQ(r.settings["enable_prime_tower"], "1");
    EXPECT_TRUE(warnings_coded(r.report, "layers.prime_tower_off").empty());
}

// Heights beyond the profile's range are brought to its nearest limit in four places: the project
// settings, an object's own setting, a height range and a height profile. Values inside the range
// stay as written.
TEST_F(Pipeline, LayerHeightsOfTheProjectItsObjectsRangesAndProfilesFitTheTarget) {
    plyv::testing::ScopedEnv english;
    english.set("PLYV_LOCALE", "en");
    Json src = bambu_source(1);
    // Both are above the maximum of 0.32, and above the 0.4 mm nozzle too, which the first warning
    // mentions.
    src.update(Json{{"layer_height", "0.48"}, {"initial_layer_print_height", "0.5"}});
    Json ref = u1_reference();
    ref["min_layer_height"] = {"0.08", "0.08", "0.08", "0.08"};
    ref["max_layer_height"] = {"0.32", "0.32", "0.32", "0.32"};
    // Differs from the limit on purpose: the first layer ends at 0.32, so the value is clamped and
    // not replaced by the reference's 0.25.
    ref["initial_layer_print_height"] = "0.25";
    // Object 1 is above the range and comes down to 0.32; object 2's 0.2 lies inside it and must
    // not change.
    const std::string settings_doc = model_settings({{"1", "0.6", "1"}, {"2", "0.2", "1"}});
    // Below the range this time: 0.04 goes up to the minimum of 0.08.
    const std::string ranges = height_ranges(2, "0.04");
    // Only the first height is out of range. The z positions are not heights, so 5.000000 must
    // survive although it is far above 0.32.
    const std::string profile = "object_id=1|0.000000;0.480000;5.000000;0.200000\n";
    const Members documents = {{"Metadata/model_settings.config", settings_doc},
                               {"Metadata/layer_config_ranges.xml", ranges},
                               {"Metadata/layer_heights_profile.txt", profile}};
    std::string fitted_settings = settings_doc;
    // Searches with the quotes included, so the five characters replaced are the whole attribute
    // value and nothing that merely contains 0.6.
    fitted_settings.replace(fitted_settings.find("\"0.6\""), 5, "\"0.32\"");
    // Each document keeps every byte but the heights it had beyond the limits, in both modes (a Bambu
    // retarget otherwise copies them as stored).
    for (const bool bambu : {true, false}) {
        SCOPED_TRACE(bambu ? "Bambu retarget" : "U1");
        // The two modes use different file names, so neither reads the other's output.
        const Converted r = run(source(src, documents, bambu ? "bambu.3mf" : "src.3mf"), ref, {}, bambu);
        EXPECT_EQ(r.settings["layer_height"], "0.32");
        EXPECT_EQ(r.settings["initial_layer_print_height"], "0.32");
        zip::Reader out(r.output.string());
        EXPECT_EQ(out.read("Metadata/model_settings.config"), fitted_settings);
        EXPECT_EQ(out.read("Metadata/layer_config_ranges.xml"), text::replace_all(ranges, ">0.04<", ">0.08<"));
        // The fitted height is written in its short form, 0.32, while the numbers left alone keep
        // their six decimals.
        EXPECT_EQ(out.read("Metadata/layer_heights_profile.txt"), "object_id=1|0.000000;0.32;5.000000;0.200000\n");
    }
    // A further run in the default mode, outside the loop, for the checks on the report and the
    // log.
    const Converted r = run(source(src, documents), ref);

    const auto project = warnings_coded(r.report, "layers.height_fitted");
    // One warning for each project key, in the order layer height, then first layer.
    ASSERT_EQ(project.size(), 2u);
    EXPECT_EQ(project[0]->evidence["key"], "layer_height");
    EXPECT_EQ(project[0]->evidence["from"], "0.48");
    EXPECT_EQ(project[0]->evidence["to"], "0.32");
    EXPECT_EQ(project[0]->message,
              "The layer height of 0.48 mm is more than the Snapmaker U1's 0.4 mm nozzles: the slicer would refuse to "
              "slice; it is now 0.32 mm (the profile's range: 0.08–0.32 mm).");
    EXPECT_EQ(project[1]->evidence["key"], "initial_layer_print_height");
    EXPECT_EQ(project[1]->evidence["from"], "0.5");
    const auto objects = warnings_coded(r.report, "layers.object_heights_fitted");
    // The objects' changes share a single warning, however many there are.
    ASSERT_EQ(objects.size(), 1u);
    // "where" tells the three sources apart: null for the object's own setting, a z span for a
    // height range, "profile" for the height profile. The range is traced back to its object by
    // place, so place 2 is reported as "part 2".
    EXPECT_EQ(objects.front()->evidence["changes"], Json::parse(R"([
        {"object": "part 1", "where": null, "from": "0.6", "to": "0.32"},
        {"object": "part 2", "where": "0–2 mm", "from": "0.04", "to": "0.08"},
        {"object": "part 1", "where": "profile", "from": "0.48", "to": "0.32"}])"));
    // The three object values are the ones in the list above: 0.6, 0.04 and 0.48.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "STAGE  layer-heights: layer_height 0.48→0.32, initial_layer_print_height 0.5→0.32, 3 object values"),
              r.log.end());
    // Nothing for the output's own check to find.
    for (const auto& w : r.report.warnings) EXPECT_FALSE(text::starts_with(w.code, "check.layer")) << w.message;
}

// Lists whose length or content the target dictates, checked against what each mode takes from the
// reference and what it leaves to the source.
TEST_F(Pipeline, ListsAndModeFixups) {
    Json src = bambu_source(1);
    // The source's two-entry inherits_group must not come through: the output's list is built anew
    // from the reference and the slot count.
    src.update(Json{{"inherits_group", {"a", "b"}}, {"wipe_tower_wall_type", "cone"},
                    {"print_compatible_printers", {"Bambu Lab P1S 0.4 nozzle"}}});
    Json ref = u1_reference();
    // Five nozzles beside four filaments, so a nozzle list cut or stretched to the filament count
    // would show.
    ref["nozzle_diameter"] = {"0.4", "0.4", "0.4", "0.4", "0.6"};
    ref["print_compatible_printers"] = {"Snapmaker U1 (0.4 nozzle)"};
    ref["inherits_group"] = {"0.20mm Standard @U1", "", "Snapmaker U1 (0.4 nozzle)"};
    // Only ids and no printer_model; its four filaments call for four blanks in inherits_group.
    Json prusa = {{"filament_settings_id", {"a", "b", "c", "d"}}};

    // Default mode: the nozzle list is the printer's, whatever the filament count; the wipe tower wall is forced;
    // inherits_group names the reference's process and printer around one blank per slot.
    Converted r = run(source(prusa, {}, "prusa.3mf"), ref);
    EXPECT_EQ(r.settings["nozzle_diameter"], ref["nozzle_diameter"]);
    EXPECT_EQ(r.settings["wipe_tower_wall_type"], "rectangle");
    EXPECT_EQ(r.settings["inherits_group"],
              Json({"0.20mm Standard @U1", "", "", "", "", "Snapmaker U1 (0.4 nozzle)"}));

    r = run(source(src), ref);
    // One filament, so one blank: three entries, where the four filaments above gave six.
    EXPECT_EQ(r.settings["inherits_group"], Json({"0.20mm Standard @U1", "", "Snapmaker U1 (0.4 nozzle)"}));
    EXPECT_EQ(r.settings["nozzle_diameter"], ref["nozzle_diameter"]);
    // The target slicer checks a process against its own printer: both modes take the reference's list.
    EXPECT_EQ(r.settings["print_compatible_printers"], ref["print_compatible_printers"]);

    // Bambu mode: the compatible printers come from the reference, the wall type stays the source's.
    r = run(source(src, {}, "bambu.3mf"), ref, {}, true);
    EXPECT_EQ(r.settings["print_compatible_printers"], ref["print_compatible_printers"]);
    EXPECT_EQ(r.settings["wipe_tower_wall_type"], "cone");
}

// Members read before the writer (the filaments' usage, the plates) refuse a damaged archive or a bed outline
// that does not read as the writer would: the upload's fault, never an error the service answers with 500.
TEST_F(Pipeline, ADamagedModelOrAnUnreadableBedIsTheUploadsFault) {
    // Turns the outcome into text: the message of a ProfileLoadError, or "converted" when nothing
    // was thrown. An exception of another type is not caught and fails the test, which is the
    // point here.
    const auto refusal = [&](const Members& members, const std::function<void(const fs::path&)>& spoil) {
        // The name is fixed because the expected messages quote it.
        const fs::path src = make_archive(dir / "src.3mf", members);
        // An empty function converts to false, so a case with nothing to spoil on disk passes {}.
        if (spoil) spoil(src);
        try {
            run(src, u1_reference());
        } catch (const project::ProfileLoadError& e) {
            return std::string(e.what());
        }
        return std::string("converted");
    };
    const Members two_plates = plyv::testing::crafted_project(2, {{1, 0, 10, 1}, {2, 0, 10, 2}});
    EXPECT_EQ(refusal(two_plates, [](const fs::path& f) { plyv::testing::corrupt_crc(f, "3D/3dmodel.model"); }),
              "src.3mf is not a valid zip");
    // A copy, so the edit below leaves the members of the first case as they were.
    Members bad_bed = two_plates;
    // Bound by reference, so that assigning to data changes the member in place and keeps its
    // position.
    for (auto& [name, data] : bad_bed) {
        if (name != "Metadata/project_settings.config") continue;
        Json settings = json::parse(data);
        // Only the third point is unreadable; the message has to name that one and not the outline
        // as a whole.
        settings["printable_area"] = Json({"0x0", "256x0", "256x?", "0x256"});
        data = settings.dump();
    }
    EXPECT_EQ(refusal(bad_bed, {}), "src.3mf: bed outline point '256x?' is not two numbers joined by x");
}

// Cura prints nothing of a modifier mesh: its build item leaves the output, its settings are reported as having
// no part to go to, and the object it modifies prints as before.
TEST_F(Pipeline, ACuraModifierMeshDoesNotPrint) {
    // Builds one object with the given Cura metadata. Both objects get the same box, so they
    // differ in id, name and metadata only.
    const auto object = [](int id, const std::string& name, const std::string& metadata) {
        return "<object id=\"" + std::to_string(id) + "\" name=\"" + name + "\" type=\"model\"><metadatagroup>" + metadata +
               "</metadatagroup>" + plyv::testing::crafted_box(0, 10) + "</object>";
    };
    // "part" is an ordinary object and "denser" carries cura:infill_mesh, the setting that makes
    // it a modifier. Both have a build item, so without special handling both would be printed.
    const std::string model =
        R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" )"
        R"(xmlns:cura="http://software.ultimaker.com/xml/cura/3mf/2015/10"><resources>)" +
        object(1, "part", R"(<metadata name="cura:extruder_nr">0</metadata>)") +
        object(2, "denser", R"(<metadata name="cura:infill_mesh">True</metadata><metadata name="cura:infill_sparse_density">80</metadata>)") +
        R"(</resources><build><item objectid="1" transform="1 0 0 0 1 0 0 0 1 100 100 0"/>)"
        R"(<item objectid="2" transform="1 0 0 0 1 0 0 0 1 102 102 0"/></build></model>)";
    // The real Cura 5.11 project around the crafted model, so its settings are read as Cura's.
    Members members;
    const zip::Reader cura(plyv::testing::fixture("cura/cura511-ender3-walls.3mf").string());
    for (const auto& name : cura.names()) {
        // Names ending in a slash are directory entries with no data to copy. The crafted model
        // takes the place of the project's own at the same position.
        if (name.back() != '/') members.emplace_back(name, name == "3D/3dmodel.model" ? model : cura.read(name));
    }
    const fs::path src = make_archive(dir / "cura.3mf", members);
    const Converted r = run(src, u1_reference());
    const std::string out = zip::Reader(r.output.string()).read("3D/3dmodel.model");
    // Checked together with the absence of item 2, so that an output that lost all its items would
    // not pass.
    EXPECT_NE(out.find(R"(<item objectid="1")"), std::string::npos);
    EXPECT_EQ(out.find(R"(<item objectid="2")"), std::string::npos) << out.substr(out.rfind("<build"));
    // This local hides the helper function of the same name for the rest of the test.
    const std::string model_settings = zip::Reader(r.output.string()).read("Metadata/model_settings.config");
    // The modifier must be gone from the plate as well: an instance left here would refer to an
    // object that is no longer built.
    EXPECT_EQ(model_settings.find(R"(<metadata key="object_id" value="2"/>)"), std::string::npos) << model_settings;
    // A reference into r.report, which lives to the end of the test.
    const auto& left = r.report.settings_not_carried;
    // Other settings of the project may be reported too, so the list is searched for this entry
    // and not compared as a whole.
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const report::SettingNotCarried& n) {
        return n.source_key == "infill_mesh" && n.reason == "no-part" && n.object == "denser";
    }));
}

// Asked for pauses, the colour plan is read before the writer reaches it: one that is not UTF-8 is the same
// refusal the writer gives any text member, never an error the service would answer with 500.
TEST_F(Pipeline, AColourPlanThatIsNotUtf8IsRefusedWhenPausesAreAsked) {
    // Asking for pauses is what makes the plan be read early, by the pause planning and not by the
    // writer.
    stages::ConversionSettings settings;
    settings.insert_swap_pauses = true;
    // 0xB9 can only continue a character in UTF-8, never begin one. It follows a 25-character
    // opening tag, so counted from 0 it stands at position 25, as the message says.
    const fs::path src =
        source(bambu_source(2), {{"Metadata/custom_gcode_per_layer.xml", "<custom_gcodes_per_layer>\xB9</custom_gcodes_per_layer>"}});
    try {
        run(src, u1_reference(), settings);
        // Reached only when the conversion goes through. An exception of another type is not
        // caught below and fails the test as well.
        FAIL() << "converted";
    } catch (const writer::MemberEncodingError& e) {
        EXPECT_STREQ(e.what(), "member Metadata/custom_gcode_per_layer.xml of src.3mf is not valid UTF-8: 'utf-8' codec "
                               "can't decode byte 0xb9 in position 25: invalid utf-8");
    }
}

// An object part beside the root model: measured once with the source, copied as stored while its painting
// keeps its filaments, rewritten when a filament moves, and refused by name when it is not UTF-8.
TEST_F(Pipeline, ObjectPartsAreCopiedAsStoredUnlessTheirPaintingMoves) {
    const std::string PART = "3D/Objects/painted.model";
    // One triangle is painted with code "8", which reads as filament 2, and one is not painted.
    // The name is inserted byte for byte, which is how the last case gets its bad byte into the
    // part.
    const auto part = [](const std::string& name) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\"><resources><object id=\"2\" "
               "name=\"" + name + "\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/></vertices><triangles>"
               "<triangle v1=\"0\" v2=\"0\" v3=\"0\" paint_color=\"8\"/><triangle v1=\"0\" v2=\"0\" v3=\"0\"/>"
               "</triangles></mesh></object></resources></model>";
    };
    // The slot map counts from 0 and the painted states from 1: mapping slot 1 to slot 2 must turn
    // state 2 into state 3.
    struct Case {
        const char* what;
        std::map<int, int> slot_map;
        std::set<int> painted;  // the states the output part paints with
        bool as_stored;
    };
    // The first map names both slots but moves neither, so having a map is not by itself a reason
    // to rewrite the part.
    const std::vector<Case> cases = {
        {"filaments kept", {{0, 0}, {1, 1}}, {2}, true},
        {"filament 2 onto toolhead 3", {{0, 0}, {1, 2}}, {3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stages::ConversionSettings settings;
        settings.slot_map = c.slot_map;
        const Converted r = run(source(bambu_source(2), {{PART, part("vase")}}), u1_reference(), settings);
        const zip::Reader out(r.output.string());
        const std::string written = out.read(PART);
        // Compared in both directions: identical bytes when nothing moved, and a real difference
        // when something did.
        EXPECT_EQ(written == part("vase"), c.as_stored);
        // The written part is parsed again, so the check is on the filament it paints with and not
        // on how the code is spelled.
        const auto read = project::read_model_part(written);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->codes.size(), 1u);
        EXPECT_EQ(read->codes[0], c.painted);
    }
    try {
        // 0xE9 opens a three-byte character in UTF-8, but the attribute's closing quote follows
        // it, so the sequence is broken.
        run(source(bambu_source(2), {{PART, part("caf\xE9")}}), u1_reference());
        FAIL() << "converted";
    } catch (const writer::MemberEncodingError& e) {
        // Only the start of the message is compared; the byte's position is left out, so the
        // part's text can change without breaking this check.
        EXPECT_EQ(std::string(e.what()).rfind("member 3D/Objects/painted.model of src.3mf is not valid UTF-8: 'utf-8' "
                                              "codec can't decode byte 0xe9",
                                              0),
                  0u)
            << e.what();
    }
}

// A list is cut to its first entry where the reference keeps one text. It stays a list where the
// reference has a list, has no such key, or is one of the per-filament cases below.
TEST_F(Pipeline, CollapseExtruderListsFollowsTheReferencesShape) {
    // The empty z_hop has no first entry to give, so the reference's "0.4" goes in. only_source
    // has no counterpart and stays as it is.
    const Json settings = {{"retraction_length", {"0.8", "1.0"}}, {"z_hop", Json::array()},
                           {"filament_type", {"PLA", "PETG"}}, {"filament_notes", {"dry first", ""}},
                           {"filament_flow_ratio", {"0.98", "0.95"}}, {"wall_loops", {"2"}}, {"only_source", {"x"}}};
    // Bambu Studio's older profiles keep filament_notes as one text; a number stored once is no such sign.
    const Json reference = {{"retraction_length", "0.5"}, {"z_hop", "0.4"}, {"filament_type", "PLA"},
                            {"filament_notes", ""}, {"filament_flow_ratio", 0.98}, {"wall_loops", {"3"}}};
    // filament_type stays a list although the reference has one text, while filament_notes
    // collapses to "dry first". filament_flow_ratio stays because the reference holds a number and
    // not a text.
    EXPECT_EQ(run_stage(stages::collapse_extruder_lists, settings, reference).settings.dump(),
              R"({"retraction_length":"0.8","z_hop":"0.4","filament_type":["PLA","PETG"],"filament_notes":"dry first",)"
              R"("filament_flow_ratio":["0.98","0.95"],"wall_loops":["2"],"only_source":["x"]})");
}

// Each source filament is matched to a profile of the reference, and the lists that hold several
// entries per filament are rebuilt for the source's count.
TEST_F(Pipeline, BambuModeMapsFilamentProfilesAndFixesStrides) {
    Json src = bambu_source(3);
    // Three outcomes: one with a profile of the same name for the target, one whose type the
    // reference lacks, and one known by its type alone.
    src["filament_settings_id"] = {"Bambu PLA Matte @BBL P1S", "Bambu PETG HF @BBL P1S", "Other"};
    src["filament_type"] = {"PLA", "PETG", "ABS"};
    Json ref = u1_reference();
    ref["printer_model"] = "Bambu Lab A1";
    // Two PLA profiles. The second has to win for the Matte filament, so taking the first of the
    // right type would fail.
    ref["filament_settings_id"] = {"Bambu PLA Basic @BBL A1", "Bambu PLA Matte @BBL A1"};
    ref["filament_ids"] = {"GFA00", "GFA01"};
    ref["filament_type"] = {"PLA", "PLA"};
    // Four entries for two filaments, so a stride of two. With three filaments in the output the
    // list must grow to six.
    ref["filament_self_index"] = {"1", "1", "2", "2"};
    ref["filament_flush_temp"] = {"0", "1", "0", "1"};
    const Converted r = run(source(src), ref, {}, true);
    const Json& s = r.settings;
    // The Matte filament finds its namesake on the A1. PETG and ABS have no profile in the
    // reference and fall back to a generic name of their type.
    EXPECT_EQ(s["filament_settings_id"], Json({"Bambu PLA Matte @BBL A1", "Generic PETG", "Generic ABS"}));
    // "1" is the index of the matched profile among the reference's two, counted from 0; the two
    // filaments without a match have "0".
    EXPECT_EQ(s["filament_nozzle_map"], Json({"1", "0", "0"}));
    EXPECT_EQ(s["filament_self_index"], Json({"1", "1", "2", "2", "3", "3"}));
    // The pair 0, 1 is repeated for the third filament, so the order inside a filament's group is
    // kept.
    EXPECT_EQ(s["filament_flush_temp"], Json({"0", "1", "0", "1", "0", "1"}));
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "STAGE  filament-stride-fix: done (n_ref_slots=2)"), r.log.end());
}

// A filament value the source lacks comes from the reference filament like the slot's: of its type in the U1
// mode, of the profile the slot maps to in the Bambu mode; where the reference keeps it per nozzle variant, from
// that profile's entries.
TEST_F(Pipeline, MissingFilamentValuesComeFromTheReferenceFilamentLikeTheSlot) {
    // Has no hot_plate_temp and no flush temperatures, so what the output holds for them can only
    // come from the reference.
    Json src = bambu_source(3);
    src["filament_type"] = {"PETG", "PLA", "TPU"};
    src["filament_settings_id"] = {"Generic PETG", "Bambu PLA Matte @BBL P1S", "Generic TPU"};
    Json ref = u1_reference();
    ref["filament_type"] = {"PLA", "PETG", "PLA", "PLA"};
    ref["filament_settings_id"] = {"Generic PLA", "Generic PETG", "Generic PLA Silk", "Generic PLA Matte"};
    // Four different values, so the result shows which reference filament was read for each slot.
    ref["hot_plate_temp"] = {"60", "80", "61", "62"};
    Converted r = run(source(src), ref);
    // PETG from the PETG filament; PLA from the first PLA; no TPU in the reference: its first filament.
    EXPECT_EQ(r.settings["hot_plate_temp"], Json({"80", "60", "60"}));

    // The same reference is now converted to in Bambu mode, with a stride of two in the lists
    // added next.
    ref["printer_model"] = "Bambu Lab A1";
    ref["filament_self_index"] = {"1", "1", "2", "2", "3", "3", "4", "4"};
    // Distinct pairs for the second and fourth profile show that a slot takes its profile's whole
    // group, at index times two.
    ref["filament_flush_temp"] = {"0", "1", "200", "201", "0", "1", "210", "211"};
    r = run(source(src), ref, {}, true);
    // The Matte PLA maps to the Matte profile by its keyword, not to the first PLA.
    EXPECT_EQ(r.settings["filament_settings_id"], Json({"Generic PETG", "Generic PLA Matte", "Generic TPU"}));
    // PETG takes entry 1 (80), the Matte PLA entry 3 (62), and TPU, which has no match, the first
    // entry (60).
    EXPECT_EQ(r.settings["hot_plate_temp"], Json({"80", "62", "60"}));
    // The same choice on the stride of two: 200, 201 for PETG, 210, 211 for Matte, and 0, 1 for
    // the fallback.
    EXPECT_EQ(r.settings["filament_flush_temp"], Json({"200", "201", "210", "211", "0", "1"}));
}

// Lists a Bambu Studio 2.x project keeps per filament and nozzle variant: each filament takes its entry of the
// target's variant; a filament without it keeps its own first entry, and the report says so.
TEST_F(Pipeline, VariantListsGiveEachFilamentItsOwnValues) {
    // Three filaments with five entries, since the last has only one variant. Taking every second
    // entry, or the first three, would mix the filaments up.
    Json src = bambu_source(3);
    src["filament_type"] = {"PETG", "PETG", "PLA"};
    src["filament_extruder_variant"] = {"Direct Drive Standard", "Direct Drive High Flow", "Direct Drive Standard",
                                        "Direct Drive High Flow", "Direct Drive High Flow"};
    // Tells which filament, from 1, each of the five entries belongs to; the variant list gives
    // the nozzle variant at the same index.
    src["filament_self_index"] = {"1", "1", "2", "2", "3"};
    src["nozzle_temperature"] = {"250", "260", "251", "261", "215"};
    src["filament_max_volumetric_speed"] = {"18", "21", "17", "22", "12"};
    src["flush_volumes_vector"] = {"140", "140", "140", "140", "140", "140"};  // 2 per filament, not per variant
    plyv::testing::ScopedEnv english;
    english.set("PLYV_LOCALE", "en");
    Json u1 = u1_reference();
    // Calls the array type's count constructor for four equal entries; a braced list of 4 and
    // "220" would be an array of those two values.
    u1["nozzle_temperature"] = Json::array_t(4, "220");
    u1["filament_max_volumetric_speed"] = Json::array_t(4, "15");
    u1["flush_volumes_vector"] = Json::array_t(8, "140");
    Converted r = run(source(src), u1);
    // For the Standard variant, filament 1 gives entry 0 (250) and filament 2 entry 2 (251).
    // Filament 3 has no Standard entry and keeps its own first one (215).
    EXPECT_EQ(r.settings["nozzle_temperature"], Json({"250", "251", "215"}));
    EXPECT_EQ(r.settings["filament_max_volumetric_speed"], Json({"18", "17", "12"}));
    EXPECT_EQ(r.settings["flush_volumes_vector"].size(), 6u);
    const auto missing = std::find_if(r.report.warnings.begin(), r.report.warnings.end(),
                                      [](const report::Warning& w) { return w.code == "filaments.variant_missing"; });
    // Must stop the test when nothing is found, since the iterator is dereferenced next.
    ASSERT_NE(missing, r.report.warnings.end());
    // Counted from 1, as in the slot warnings; "kept" names the variant whose values the filament
    // goes on using.
    EXPECT_EQ(missing->evidence["filaments"], Json({3}));
    EXPECT_EQ(missing->evidence["kept"], Json({"Direct Drive High Flow"}));
    // Four source lists have five entries: variants, self index, nozzle temperature and volumetric
    // speed. flush_volumes_vector has six and is not among them.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "STAGE  filament-variants: 4 lists read for Direct Drive Standard"),
              r.log.end());

    // A Bambu target that itself keeps two variants per filament gets two per slot again, each the source's
    // entry of that variant (the filament's first where it lacks one).
    Json ref = u1_reference();
    // The reference changes to two filaments with two variants apiece, so four entries per list,
    // while the source still has three filaments.
    ref["printer_model"] = "Bambu Lab H2D";
    ref["filament_settings_id"] = {"Generic PLA", "Generic PETG"};
    ref["filament_type"] = {"PLA", "PETG"};
    ref["filament_colour"] = {"#FFFFFF", "#FFFFFF"};
    ref["filament_extruder_variant"] = {"Direct Drive Standard", "Direct Drive High Flow", "Direct Drive Standard",
                                        "Direct Drive High Flow"};
    ref["filament_self_index"] = {"1", "1", "2", "2"};
    ref["nozzle_temperature"] = {"220", "230", "240", "250"};
    ref["filament_max_volumetric_speed"] = {"15", "25", "14", "24"};
    ref["filament_flush_temp"] = {"0", "1", "2", "3"};
    r = run(source(src), ref, {}, true);
    // Six entries, two for each filament. The third has High Flow only, so its 215 fills the
    // Standard place too.
    EXPECT_EQ(r.settings["nozzle_temperature"], Json({"250", "260", "251", "261", "215", "215"}));
    EXPECT_EQ(r.settings["filament_max_volumetric_speed"], Json({"18", "21", "17", "22", "12", "12"}));
    // Labels follow the target's layout even for the third filament, whose Standard values are
    // borrowed from its High Flow entry.
    EXPECT_EQ(r.settings["filament_extruder_variant"],
              Json({"Direct Drive Standard", "Direct Drive High Flow", "Direct Drive Standard",
                    "Direct Drive High Flow", "Direct Drive Standard", "Direct Drive High Flow"}));
    EXPECT_EQ(r.settings["filament_self_index"], Json({"1", "1", "2", "2", "3", "3"}));
    // A key the source lacks: the stride fix's, from the profile each slot maps to (PETG, PETG, PLA).
    EXPECT_EQ(r.settings["filament_flush_temp"], Json({"2", "3", "2", "3", "0", "1"}));
}

// Per-extruder lists of a reference that disagree: each gets one entry per nozzle_diameter entry.
TEST_F(Pipeline, PerExtruderListsTakeTheReferencesToolheadCount) {
    // Four lists for the extruders with five, two, six and one entries. nozzle_diameter is the one
    // the others are fitted to.
    Json ref = u1_reference();
    ref["nozzle_diameter"] = {"0.4", "0.4", "0.4", "0.4", "0.6"};
    ref["nozzle_type"] = {"hardened_steel", "stainless_steel"};
    ref["retraction_length"] = {"0.8", "0.9", "1.0", "1.1", "1.2", "1.3"};
    ref["extruder_colour"] = {"#FCE94F"};
    const Converted r = run(source(bambu_source(2)), ref);
    EXPECT_EQ(r.settings["nozzle_diameter"], ref["nozzle_diameter"]);
    // The missing three entries are filled with the first value and not the last one,
    // "stainless_steel".
    EXPECT_EQ(r.settings["nozzle_type"],
              Json({"hardened_steel", "stainless_steel", "hardened_steel", "hardened_steel", "hardened_steel"}));
    // Six entries against five nozzles: the surplus one at the end is dropped.
    EXPECT_EQ(r.settings["retraction_length"], Json({"0.8", "0.9", "1.0", "1.1", "1.2"}));
    EXPECT_EQ(r.settings["extruder_colour"], Json(Json::array_t(5, "#FCE94F")));
    EXPECT_EQ(r.settings["nozzle_volume"], "0");  // a value the reference keeps once stays one value
}

// Three runs with pauses asked for: no plan to write in, a plan but no shared toolhead, and two
// filaments on one toolhead.
TEST_F(Pipeline, SwapPauses) {
    stages::ConversionSettings pauses;
    pauses.insert_swap_pauses = true;

    // Painted: nothing to plan in.
    Converted r = run(source(bambu_source(5), {}, "painted.3mf"), u1_reference(), pauses);
    // The skip is flagged in the report, so an empty list of instructions can be told from a
    // project that needs no swap.
    EXPECT_TRUE(r.report.swap_pauses_skipped_painted);
    EXPECT_TRUE(r.report.swap_instructions.empty());
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "STAGE  swap-pauses: skipped — no custom_gcode_per_layer.xml (painted model)"),
              r.log.end());

    // No two slots share a toolhead: no instructions, but the writer still sets the pause commands.
    const Members plan = {{"Metadata/custom_gcode_per_layer.xml", PLAN_NO_CHANGES}};
    r = run(source(bambu_source(2), plan, "apart.3mf"), u1_reference(), pauses);
    // Two filaments on two heads: the planning ran and found nothing to do, so this is not a skip.
    EXPECT_FALSE(r.report.swap_pauses_skipped_painted);
    EXPECT_TRUE(r.report.swap_instructions.empty());
    // The plan's M0 has become PAUSE, the reference's machine_pause_gcode.
    EXPECT_NE(zip::Reader(r.output.string()).read("Metadata/custom_gcode_per_layer.xml").find("gcode=\"PAUSE\""),
              std::string::npos);

    // Slot 3 mapped onto toolhead 1: one pause before the change to slot 3, with the target's pause command; the
    // change itself now names toolhead 1's filament.
    const Members changes = {{"Metadata/custom_gcode_per_layer.xml",
                              "<custom_gcodes_per_layer><plate><layer top_z=\"0.6\" type=\"2\" extruder=\"3\" "
                              "color=\"#00AA00\" extra=\"\" gcode=\"T2\"/></plate></custom_gcodes_per_layer>"}};
    // Slot 2, counted from 0, goes to toolhead 0. In the plan, where extruders count from 1, that
    // turns extruder 3 into 1.
    pauses.slot_map = {{2, 0}};
    r = run(source(bambu_source(3), changes, "shared.3mf"), u1_reference(), pauses);
    ASSERT_EQ(r.report.swap_instructions.size(), 1u);
    // The colour to load is the plan entry's own #00AA00, not the #000012 that filament 3 has in
    // the settings. The colour to take off is filament 1's.
    EXPECT_EQ(r.report.swap_instructions[0].label, "T1: #000010 → #00AA00");
    // The pause stands at 0.4, one layer of 0.2 below the change at 0.6. In the change itself only
    // the extruder is rewritten; its gcode stays T2.
    EXPECT_EQ(zip::Reader(r.output.string()).read("Metadata/custom_gcode_per_layer.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<custom_gcodes_per_layer><plate><layer top_z=\"0.4\" "
              "type=\"1\" extruder=\"1\" color=\"\" extra=\"\" gcode=\"PAUSE\" /><layer top_z=\"0.6\" type=\"2\" "
              "extruder=\"1\" color=\"#00AA00\" extra=\"\" gcode=\"T2\"/></plate></custom_gcodes_per_layer>");
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "STAGE  swap-pauses: 1 pauses inserted"), r.log.end());
}

// Pins the whole log of one conversion, line by line and in order, so a stage that is added, moved
// or reworded shows up here.
TEST_F(Pipeline, LogLinesOfASmallConversion) {
    // The values are picked so that the stages have something to count: bambu_only is the key to
    // be dropped, wall_filament and line_width are zero, and the shell thickness is a word to
    // replace. The apostrophe in the second name tests the quoting in the SOURCE line.
    Json src = {{"printer_model", "Bambu Lab P1S"},
                {"printer_settings_id", "Bambu Lab P1S 0.4 nozzle"},
                {"layer_height", "0.2"},
                {"print_settings_id", "0.20mm Standard @BBL P1S"},
                {"filament_settings_id", {"Bambu PLA Basic", "it's PETG"}},
                {"filament_colour", {"#FF0000", "#00FF00"}},
                {"filament_type", {"PLA", "PETG"}},
                {"machine_start_gcode", "G28"},
                {"travel_speed", "500"},
                {"wall_filament", "0"},
                {"bambu_only", "x"},
                {"line_width", "0"},
                {"ensure_vertical_shell_thickness", "enabled"}};
    rules::RuleDefinition rule;
    rule.name = "PETG tune";
    rule.priority = 5;
    // One filament of the matching type is enough: the project also holds PLA, and the rule still
    // applies to the process settings.
    rule.match.filament_type = "PETG";
    rule.overrides = Json{{"travel_speed", 250}};
    stages::ConversionSettings settings;
    // A number that stays a number in the output, unlike the rule's 250, which is written as the
    // text "250".
    settings.advanced_overrides = Json{{"brim_width", 5}};
    const fs::path src_path = source(src, {{"Metadata/custom_gcode_per_layer.xml", PLAN_NO_CHANGES}});
    const Converted r = run(src_path, u1_reference(), settings, false, {rule});

    std::vector<std::string> log = r.log;
    // Stops the test before back() is called on an empty vector.
    ASSERT_FALSE(log.empty());
    static const re::Regex elapsed(R"(elapsed=\d+ ms)");
    // The time differs from run to run, so its digits are replaced before the comparison.
    log.back() = elapsed.replace(log.back(), [](const re::Match&) { return std::string("elapsed=N ms"); });
    // Sizes depend on the compressed archives, so they are taken from the files and formatted with
    // one decimal like the log's.
    const auto kb = [](const fs::path& p) { return text::printf("%.1f", static_cast<double>(fs::file_size(p)) / 1024.0); };
    // The order shown matters for the values: speeds are clamped before the rule runs, so its 250
    // is what remains of the source's 500, and advanced overrides come after both.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "START  src.3mf  (" + kb(src_path) + " KB)  profile=ref  rules=True  clamp=True",
                       "SOURCE printer=Bambu Lab P1S  layer_height=0.2  filaments=['Bambu PLA Basic', \"it's PETG\"]",
                       "STAGE  identity-swap: 6 keys updated",
                       "STAGE  gcode-swap: 2 blocks replaced",
                       "STAGE  key-filter: 1 keys dropped",
                       "STAGE  collapse-lists: done",
                       "STAGE  sentinels: lw_zero=1",
                       "STAGE  sentinels: slot=1 neg=0 enum=1 lw=1",
                       "STAGE  clamp: 1 values clamped",
                       "STAGE  vlh: False",
                       "RULE   'PETG tune' (priority 5) matched — 1 overrides applied",
                       "STAGE  advanced-overrides: 1 keys",
                       "STAGE  filament-normalise: remap={0: 0, 1: 1}",
                       "STAGE  bed-shift: build items shifted to U1 bed origin",
                       "DONE   src-out.3mf  (" + kb(r.output) +
                           " KB)  elapsed=N ms  identity=6  gcode=2  dropped=1  clamped=1  rules=1  slots=2",
                   }));
    EXPECT_EQ(r.settings["travel_speed"], "250");
    EXPECT_EQ(r.settings["brim_width"], 5);
    EXPECT_EQ(r.report.advanced_overrides_applied, Json({{"brim_width", 5}}));
}

// A stage that does not run still leaves a line. For the rules it shows both conditions: they are
// switched on by default, but none were given.
TEST_F(Pipeline, SkippedStagesLogTheirReason) {
    stages::ConversionSettings settings;
    settings.clamp_speeds = false;
    Json src = bambu_source(1);
    // Three times the reference's 300, and still in the output because clamping is off.
    src["travel_speed"] = "900";
    const Converted r = run(source(src), u1_reference(), settings);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "STAGE  clamp: skipped"), r.log.end());
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "STAGE  rules: skipped (apply_rules=True, n_rules=0)"), r.log.end());
    EXPECT_EQ(r.settings["travel_speed"], "900");
}

// Errors of the loader and of the pause planning leave convert() with their type, code and text
// unchanged.
TEST_F(Pipeline, FailuresPropagate) {
    const fs::path not_zip = dir / "not-a-zip.3mf";
    plyv::testing::write_file(not_zip, "hello");
    EXPECT_REFUSAL(run(not_zip, u1_reference()), project::ProfileLoadError, "not-a-zip",
                   "not-a-zip.3mf is not a valid zip");
    // The next case calls convert() directly, since run() would write a reference that exists;
    // this capture stands in for the one run() opens.
    log::Capture quiet;
    EXPECT_REFUSAL(convert({source(bambu_source(1)).string(), (dir / "missing.3mf").string(), (dir / "o.3mf").string(),
                            {}, {}, false}),
                   project::ProfileNotFoundError, "profile-file-missing", (dir / "missing.3mf").string());

    stages::ConversionSettings pauses;
    pauses.insert_swap_pauses = true;
    // Both filaments share toolhead 0, so the change in the plan needs a pause. Working out where
    // it goes is what requires top_z to be a number.
    pauses.slot_map = {{1, 0}};
    // The root element has another name here and the entry is still found, so the error is about
    // the height and not about the document's root.
    const Members bad_plan = {{"Metadata/custom_gcode_per_layer.xml",
                               "<p><plate><layer top_z=\"high\" type=\"2\" extruder=\"2\"/></plate></p>"}};
    EXPECT_REFUSAL(run(source(bambu_source(2), bad_plan, "bad-plan.3mf"), u1_reference(), pauses), stages::SwapPlanError,
                   "swap-plan-height-not-a-number", "custom_gcode_per_layer.xml: top_z 'high' is not a number");
}

TEST(PaintedModel, PlanMissingAndSeveralFilaments) {
    // Judged from the member names and the filament count alone; the painting itself is not looked
    // at. No plan with two filaments counts as painted, one filament does not, and a plan rules it
    // out even with five.
    EXPECT_TRUE(project::is_painted_model({"3D/3dmodel.model"}, 2));
    EXPECT_FALSE(project::is_painted_model({"3D/3dmodel.model"}, 1));
    EXPECT_FALSE(project::is_painted_model({"Metadata/custom_gcode_per_layer.xml"}, 5));
}

}  // namespace
}  // namespace plyv::converter
