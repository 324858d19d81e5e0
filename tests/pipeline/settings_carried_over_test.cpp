// PrusaSlicer, SuperSlicer and Cura projects converted for the U1: what their makers set up is what the converted
// project holds, the report says so, and PrusaSlicer itself prints it the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "backend/converter/converter.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/settings_translation.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using plyv::testing::TempDir;

// Handed to each conversion below as the reference the output is built on, so the expected values
// that come from the profile rather than the source belong to this project. The path is relative;
// fixture() resolves it.
const char* U1_PROJECT = "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf";

// What one conversion left behind, held in two forms: the settings as written into the archive,
// and the report the converter returned. Tests compare the two, so a value that was reported but
// not written, or written but not reported, shows up.
struct Converted {
    // Read back from the finished output rather than taken from the converter's result, so
    // expectations on it also cover the writing of the archive.
    SettingsMap settings;
    report::ConversionReport report;
    // Lies inside the TempDir the caller passed in, so that directory has to outlive any later
    // reading of the archive.
    fs::path output;
};

// The output name comes from the fixture's stem, so "prusa/a.3mf" becomes "a-U1.3mf". Fixtures
// with different stems can therefore share one TempDir without overwriting each other, while
// converting the same fixture twice in one directory reuses the name. Without rules passed in, the
// conversion runs with an empty rule list.
Converted convert_fixture(const std::string& relative, const TempDir& dir, std::vector<rules::RuleDefinition> rules = {}) {
    const fs::path output = dir.path() / (fs::path(relative).stem().string() + "-U1.3mf");
    // Holds the converter's log output for the rest of the function, which takes in the reading
    // back of the settings as well.
    log::Capture quiet;
    auto result = converter::convert({plyv::testing::fixture(relative).string(),
                                      plyv::testing::fixture(U1_PROJECT).string(), output.string(), stages::ConversionSettings{},
                                      std::move(rules)});
    return {project::read_project_settings(output.string()), std::move(result.diff), output};
}

// Flattens a setting so one expected string serves scalars and lists. A list ["260","260"] gives
// "260,260", a list of one gives the same text as the bare value, and an empty list gives "". The
// comma without a space is also the form as_prusa_project writes back into the source's
// configuration.
std::string text_of(const Json& value) {
    if (!value.is_array()) return json::text_form(value);
    std::vector<std::string> parts;
    for (const auto& v : value) parts.push_back(json::text_form(v));
    return text::join(parts, ",");
}

// Table-driven: each project is converted once and a selection of target keys is compared as text
// through text_of. The entries cover renamed keys, changed vocabularies (organic supports become
// tree(auto)), derived counts and values deliberately left at the profile's. To add a project, add
// a row with the values its source states.
TEST(SettingsCarriedOver, RealProjectsKeepTheirPrint) {
    struct Case {
        const char* fixture;
        std::vector<std::pair<const char*, const char*>> expected;  // target key -> value (lists joined by ",")
    };
    // Source values in the comments, as the source project states them.
    const std::vector<Case> cases = {
        {"prusa/slicr3d-prusaslicer261_CR-3D_Calibration_Cube.3mf",
         {{"filament_type", "ABS"},
          {"nozzle_temperature", "245"},                // temperature = 245
          {"nozzle_temperature_initial_layer", "245"},  // first_layer_temperature = 245
          {"hot_plate_temp", "100"},                    // bed_temperature = 100
          {"textured_plate_temp_initial_layer", "100"},
          {"sparse_infill_pattern", "gyroid"},
          {"skirt_loops", "2"},
          {"brim_type", "no_brim"}}},  // brim_width = 0
        {"prusa/superslicer_Temperature calibration.3mf",
         {{"filament_type", "ABS"}, {"nozzle_temperature", "245"}, {"hot_plate_temp", "100"}}},
        {"prusa/zfish-molds-print-settings.3mf",
         {{"enable_support", "1"},
          {"support_type", "tree(auto)"},  // support_material_style = organic
          {"sparse_infill_density", "5%"},
          {"sparse_infill_pattern", "gyroid"},
          {"top_shell_layers", "8"},
          {"bottom_shell_layers", "5"},
          {"layer_height", "0.1"},
          {"nozzle_temperature", "215"},
          {"hot_plate_temp", "60"},
          {"brim_type", "outer_only"},
          {"brim_width", "5"},
          {"filament_max_volumetric_speed", "15"},
          {"filament_colour", "#FF8000"}}},  // extruder_colour = "": PrusaSlicer shows filament_colour
        {"prusa/superslicer_IDEX Calibration.3mf",
         {{"sparse_infill_density", "0%"},
          {"nozzle_temperature_initial_layer", "260,260"},  // one entry per source filament
          {"initial_layer_print_height", "0.25"},
          {"enable_prime_tower", "0"}}},
        {"cura/UMS5_frame.3mf",
         {{"sparse_infill_density", "100%"},  // infill_sparse_density = 100 (extruder user settings)
          {"raft_layers", "4"},               // adhesion_type = raft (machine user settings)
          {"brim_type", "no_brim"},
          {"filament_type", "PLA"},           // Tough PLA
          {"filament_colour", "#00A95C"},
          {"nozzle_temperature", "215"},      // =default_material_print_temperature -10, the material's 225
          {"hot_plate_temp", "60"},
          {"sparse_infill_speed", "100"},     // speed_print = 100
          {"filament_diameter", "1.75"}}},    // the source's 2.85 mm is left: the U1 takes 1.75 mm filament
        {"cura/cura511-ender3-walls.3mf",
         {{"wall_loops", "3"},                 // wall_thickness = 1.2 with 0.4 mm lines, Cura's own count
          {"sparse_infill_density", "10%"},
          {"sparse_infill_pattern", "triangles"},
          {"filament_colour", "#FFC924"}}},
    };
    // One directory serves all cases, which works because their fixture stems differ.
    TempDir dir;
    for (const auto& c : cases) {
        // The assertions below sit in a shared loop, so the trace is what ties a failure to its
        // project.
        SCOPED_TRACE(c.fixture);
        const Converted out = convert_fixture(c.fixture, dir);
        for (const auto& [key, value] : c.expected) {
            // The key has to exist before it is indexed. Being an ASSERT, a key that is not there
            // ends the whole test, and the cases after it do not run.
            ASSERT_TRUE(out.settings.contains(key)) << key;
            EXPECT_EQ(text_of(out.settings[key]), value) << key;
        }
        // Nothing of the source's own settings is called a stale slicing file.
        for (const auto& name : out.report.slice_artifacts_stripped) {
            EXPECT_FALSE(text::starts_with(name, "Cura/") || text::starts_with(name, "Metadata/Slic3r_PE")) << name;
        }
        // Both lists must hold something: these projects mix settings that have a counterpart on
        // the target with settings that stay behind, and an empty list would mean the report had
        // stopped recording one of the two kinds.
        EXPECT_FALSE(out.report.settings_carried_over.empty());
        EXPECT_FALSE(out.report.settings_not_carried.empty());
    }
}

// The tower is useful only if its temperature changes stay at their heights, so the written plan
// is read as XML and compared step by step, then the report's list is checked against the same
// four steps.
TEST(SettingsCarriedOver, TemperatureTowerKeepsItsStepsAsPerHeightEntries) {
    TempDir dir;
    const Converted out = convert_fixture("prusa/superslicer_Temperature calibration.3mf", dir);
    const std::string plan = zip::Reader(out.output.string()).read("Metadata/custom_gcode_per_layer.xml");
    auto doc = xml::Document::parse(plan);
    ASSERT_TRUE(doc) << plan;
    std::vector<std::string> steps;
    // Walks the layer siblings of the first plate in document order and folds each into "top_z
    // type gcode", so that one vector comparison covers the heights, the kinds, the commands and
    // their order. Heights are compared as text: "10" would not equal "10.0".
    for (xml::Node layer = doc->root().child("plate").child("layer"); layer; layer = layer.next_sibling("layer")) {
        steps.push_back(std::string(layer.attribute("top_z").value()) + " " + layer.attribute("type").value() + " " +
                        layer.attribute("gcode").value());
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"10 4 M104 S255 ; floor 1 of the temp tower set",
                                               "20 4 M104 S245 ; floor 2 of the temp tower set",
                                               "30 4 M104 S235 ; floor 3 of the temp tower set",
                                               "40 4 M104 S225 ; floor 4 of the temp tower set"}));
    EXPECT_EQ(std::string(doc->root().child("plate").child("plate_info").attribute("id").value()), "1");
    // The size is asserted first because the next lines index the third entry. That entry is the
    // 30 mm step, the one written to the plan as "30 4 M104 S235".
    ASSERT_EQ(out.report.height_gcode_carried.size(), 4u);
    EXPECT_EQ(out.report.height_gcode_carried[2].z, 30.0);
    EXPECT_EQ(out.report.height_gcode_carried[2].kind, "custom");
    // The source's own document does not travel on beside the target's.
    EXPECT_FALSE(zip::Reader(out.output.string()).has("Metadata/Prusa_Slicer_custom_gcode_per_print_z.xml"));
}

// Checks the readable summary rather than the raw report: titles, localised sentences, and the
// source and target names of a setting. The conversion runs once, outside the locale blocks, and
// the same report is then summarised in French and in English, so the language has to be chosen
// when summarising.
TEST(SettingsCarriedOver, SummaryNamesWhatWasCarriedAndWhatWasLeft) {
    TempDir dir;
    const Converted out = convert_fixture("prusa/zfish-molds-print-settings.3mf", dir);
    std::map<std::string, Json> by_title;
    {
        plyv::testing::ScopedEnv fr;
        fr.set("PLYV_LOCALE", std::string("fr"));
        // Indexed by title, which stays in English under the French locale while the summary and
        // the setting names are translated. The lookups below depend on that split.
        for (const auto& s : report::summarise(out.report)) by_title[s["title"].get<std::string>()] = s;
    }
    ASSERT_TRUE(by_title.count("Settings carried over"));
    ASSERT_TRUE(by_title.count("Left at the profile's value"));
    EXPECT_TRUE(text::contains(by_title["Settings carried over"]["summary"].get<std::string>(), "réglages repris"));
    EXPECT_TRUE(text::contains(by_title["Left at the profile's value"]["summary"].get<std::string>(),
                               "laissés à la valeur du profil"));
    // The expectations inside the loop run only when the density entry is found. Without this
    // flag, a summary that had dropped the entry would pass unnoticed.
    bool named = false;
    for (const auto& d : by_title["Settings carried over"]["details"]) {
        if (d["target_key"] == "sparse_infill_density") {
            EXPECT_EQ(d["name"], "Densité du remplissage");
            EXPECT_EQ(d["source_key"], "fill_density");
            EXPECT_EQ(d["source_value"], "5%");
            named = true;
        }
    }
    EXPECT_TRUE(named);
    // The printer's own retraction is a printer fact: left at the profile's value, with the reason.
    std::string retraction_reason;
    // Leaves the string empty when no retract_length record exists, so the comparison below fails
    // in that case as well as for a different reason.
    for (const auto& d : out.report.settings_not_carried) {
        if (d.source_key == "retract_length") retraction_reason = d.reason;
    }
    EXPECT_EQ(retraction_reason, "printer-setting");
    {
        plyv::testing::ScopedEnv en;
        en.set("PLYV_LOCALE", std::string("en"));
        for (const auto& s : report::summarise(out.report)) {
            if (s["title"] == "Settings carried over") {
                EXPECT_TRUE(text::contains(s["summary"].get<std::string>(), "settings carried over"));
            }
        }
    }
}

// "key=value" of an element's own metadata, the extruder and name left out.
std::vector<std::string> own_settings(const xml::Node& node) {
    std::vector<std::string> out;
    // Looks at direct metadata children, so an object's list does not take in the settings of its
    // nested parts; those come from calling this on each part. Document order is kept, and the
    // expected vectors rely on it.
    for (xml::Node m = node.child("metadata"); m; m = m.next_sibling("metadata")) {
        const std::string key = m.attribute("key").value();
        if (key != "extruder" && key != "name") out.push_back(key + "=" + m.attribute("value").value());
    }
    return out;
}

// Follows settings at three levels of one project: those of an object, those of a modifier inside
// it, and those of the whole print. The written model settings are checked first, then the
// report's per-object records, then the prime tower, which depends on how the objects share
// plates.
TEST(SettingsCarriedOver, PrusaSlicerObjectsAndModifiersKeepTheirOwnSettings) {
    using Settings = std::vector<std::string>;
    TempDir dir;
    const Converted out = convert_fixture("prusa/prusaslicer29-five-beds-modifiers.3mf", dir);
    auto doc = xml::Document::parse(zip::Reader(out.output.string()).read("Metadata/model_settings.config"));
    ASSERT_TRUE(doc);
    std::map<std::string, Settings> objects;
    std::vector<std::string> parts;  // "object: subtype name settings…" in order
    for (xml::Node o = doc->root().child("object"); o; o = o.next_sibling("object")) {
        const std::string id = o.attribute("id").value();
        objects[id] = own_settings(o);
        for (xml::Node p = o.child("part"); p; p = p.next_sibling("part")) {
            // Objects are all recorded, but parts are collected for object 3 alone, since it is
            // the one with modifiers and a negative volume.
            if (id != "3") continue;
            // The name is taken from the part's first metadata child, so the expected lines also
            // require the name to be written ahead of the part's other metadata.
            std::string line = std::string(p.attribute("subtype").value()) + " " + p.child("metadata").attribute("value").value();
            for (const auto& s : own_settings(p)) line += " " + s;
            parts.push_back(line);
        }
    }
    // Slic3r_PE_model.config: case.stl sets layer height, perimeters and shells; pcb_screws.stl also 20 % gyroid.
    EXPECT_EQ(objects["1"], (Settings{"layer_height=0.3", "wall_loops=6", "top_shell_layers=4", "bottom_shell_layers=3"}));
    EXPECT_EQ(objects["2"], Settings{});
    // These belong to the object as a whole. Its normal part is therefore expected below without
    // settings of its own, while each modifier states the values that differ inside its volume.
    EXPECT_EQ(objects["3"], (Settings{"layer_height=0.3", "wall_loops=2", "top_shell_layers=0", "bottom_shell_layers=0",
                                      "sparse_infill_density=20%", "sparse_infill_pattern=gyroid"}));
    EXPECT_EQ(objects["4"], Settings{});
    EXPECT_EQ(objects["5"], Settings{});
    // pcb_screws.stl's modifiers: solid, six walls for the first box, three for the rest; the negative volume's
    // settings print nothing in PrusaSlicer and are not carried.
    const std::string solid = " top_shell_layers=4 bottom_shell_layers=3 sparse_infill_density=100% sparse_infill_pattern=zig-zag";
    // Order matters, because two boxes share a name and so do three cylinders. The first box is
    // told from the second by its wall count, 6 against 3. The negative part must end right after
    // its name, with no settings behind it.
    EXPECT_EQ(parts, (std::vector<std::string>{"normal_part pcb_screws.stl", "negative_part Generic-Cylinder",
                                               "modifier_part Generic-Box wall_loops=6" + solid,
                                               "modifier_part Generic-Box wall_loops=3" + solid,
                                               "modifier_part Generic-Cylinder wall_loops=3" + solid,
                                               "modifier_part Generic-Cylinder wall_loops=3" + solid,
                                               "modifier_part Generic-Cylinder wall_loops=3" + solid}));
    // The report names each object's and part's own settings; every one of them has an equivalent here.
    std::map<std::string, std::string> carried;
    // Keyed by object label and target key. The "(part N)" in the label keeps parts with the same
    // name apart; without it the two Generic-Box entries would overwrite each other and the count
    // below would come out lower.
    for (const auto& c : out.report.settings_carried_over) {
        if (!c.object.empty()) carried[c.object + " " + c.target_key] = json::text_form(c.value);
    }
    // The sum of the lists above: 4 settings on object 1, 6 on object 3, and 5 on each of the five
    // modifiers (walls, top shells, bottom shells, density, pattern), so 4 + 6 + 25 = 35.
    EXPECT_EQ(carried.size(), 35u);
    EXPECT_EQ(carried["case.stl wall_loops"], "6");
    EXPECT_EQ(carried["pcb_screws.stl / Generic-Box (part 3) wall_loops"], "6");
    EXPECT_EQ(carried["pcb_screws.stl / Generic-Box (part 4) sparse_infill_density"], "100%");
    // Records with an empty object belong to the whole print and may well be left behind; one that
    // names an object here would mean a per-object setting was lost.
    for (const auto& n : out.report.settings_not_carried) EXPECT_EQ(n.object, "") << n.source_key;
    // Its objects differ in layer height but each has a bed of its own: the prime tower stays.
    EXPECT_EQ(out.settings["enable_prime_tower"], "1");  // wipe_tower = 1
    for (const auto& w : out.report.warnings) EXPECT_NE(w.code, "layers.prime_tower_off") << w.message;
}

TEST(SettingsCarriedOver, AnObjectsSettingWithoutEquivalentIsReportedWithItsPart) {
    TempDir dir;
    const Converted out = convert_fixture("prusa/superslicer_Temperature calibration.3mf", dir);
    std::vector<std::string> left;
    // Keeps the records that name an object and sets aside those of the whole print. Each becomes
    // one "label: source key reason" line, so a single comparison checks the part, the key and the
    // reason together.
    for (const auto& n : out.report.settings_not_carried) {
        if (!n.object.empty()) left.push_back(n.object + ": " + n.source_key + " " + n.reason);
    }
    // SuperSlicer's per-volume first-layer extruder, on each of the tower's nine volumes.
    ASSERT_EQ(left.size(), 9u);
    EXPECT_EQ(left.front(), "smart_compact_temp_calibration / t265.amf (part 2): first_layer_extruder no-equivalent");
    std::map<std::string, std::string> carried;
    // Keyed by the target key alone, unlike the previous test: the same setting on several volumes
    // collapses into one entry holding the value recorded last. The map therefore shows which
    // settings were carried, not how many volumes had them.
    for (const auto& c : out.report.settings_carried_over) {
        if (!c.object.empty()) carried[c.target_key] = json::text_form(c.value);
    }
    EXPECT_EQ(carried, (std::map<std::string, std::string>{{"layer_height", "0.2"}, {"wall_loops", "1"},
                                                           {"top_shell_layers", "3"}, {"bottom_shell_layers", "2"},
                                                           {"sparse_infill_density", "7%"},
                                                           {"top_surface_pattern", "zig-zag"},
                                                           {"gap_fill_target", "nowhere"}, {"brim_width", "3.2"},
                                                           {"ironing_type", "no ironing"}}));
}

// An object's own layer height goes through the target's layer limits and prime tower rule like any other.
TEST(SettingsCarriedOver, PrusaSlicerObjectsLayerHeightsMeetTheTargetsLimits) {
    // Built by hand to bring two rules together in one small project: an object height beyond the
    // nozzle's reach, and two heights on a plate that uses two filaments.
    TempDir dir;
    // One triangle spanning 10 × 10 × 5 mm, shared by both objects. The build items put them 30 mm
    // apart in x, which leaves 20 mm between them on the same plate.
    const std::string mesh = "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
                             "<vertex x=\"0\" y=\"10\" z=\"5\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" "
                             "v3=\"2\"/></triangles></mesh>";
    const std::string model =
        "<?xml version=\"1.0\"?>\n<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
        "xmlns:slic3rpe=\"http://schemas.slic3r.org/3mf/2017/06\"><metadata name=\"Application\">PrusaSlicer-2.9.0</metadata>"
        "<resources><object id=\"1\" type=\"model\">" + mesh + "</object><object id=\"2\" type=\"model\">" + mesh +
        "</object></resources><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 100 100 0\"/>"
        "<item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 130 100 0\"/></build></model>";
    // The print-level values: 0.2 mm layers, two filaments and the wipe tower switched on. The
    // tower has to start on, or finding it off in the output would show nothing.
    const std::string config = "; layer_height = 0.2\n; filament_settings_id = \"A\";\"B\"\n; filament_colour = #FF0000;#00FF00\n"
                               "; wipe_tower = 1\n; perimeters = 2\n";
    // Object 1 asks for 0.5 mm layers on extruder 1; object 2 uses extruder 2 and sets no height,
    // so it follows the print. Each volume covers triangles 0 to 0, matching the one-triangle
    // mesh; these ids have to change if the mesh gains triangles.
    const std::string model_config =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n"
        " <object id=\"1\" instances_count=\"1\"><metadata type=\"object\" key=\"name\" value=\"tall\"/>"
        "<metadata type=\"object\" key=\"layer_height\" value=\"0.5\"/><metadata type=\"object\" key=\"extruder\" value=\"1\"/>"
        "<volume firstid=\"0\" lastid=\"0\"><metadata type=\"volume\" key=\"volume_type\" value=\"ModelPart\"/></volume></object>\n"
        " <object id=\"2\" instances_count=\"1\"><metadata type=\"object\" key=\"name\" value=\"plain\"/>"
        "<metadata type=\"object\" key=\"extruder\" value=\"2\"/>"
        "<volume firstid=\"0\" lastid=\"0\"><metadata type=\"volume\" key=\"volume_type\" value=\"ModelPart\"/></volume></object>\n"
        "</config>\n";
    const fs::path project = plyv::testing::make_archive(dir / "heights.3mf", {{"3D/3dmodel.model", model},
                                                                             {"Metadata/Slic3r_PE.config", config},
                                                                             {"Metadata/Slic3r_PE_model.config", model_config}});
    const fs::path output = dir.path() / "heights-U1.3mf";
    // Declared outside the block so that the report survives it, while the log capture ends with
    // the conversion.
    report::ConversionReport report;
    {
        log::Capture quiet;
        report = converter::convert({project.string(), plyv::testing::fixture(U1_PROJECT).string(), output.string(),
                                     stages::ConversionSettings{}, {}})
                     .diff;
    }
    auto doc = xml::Document::parse(zip::Reader(output.string()).read("Metadata/model_settings.config"));
    ASSERT_TRUE(doc);
    std::map<std::string, std::vector<std::string>> objects;
    for (xml::Node o = doc->root().child("object"); o; o = o.next_sibling("object")) {
        objects[o.attribute("id").value()] = own_settings(o);
    }
    // 0.5 mm is more than the U1's 0.4 mm nozzles: brought to the profile's 0.32 mm maximum.
    EXPECT_EQ(objects["1"], std::vector<std::string>{"layer_height=0.32"});
    // Bringing object 1 within the limits must not write a height onto an object that never had
    // one.
    EXPECT_EQ(objects["2"], std::vector<std::string>{});
    std::set<std::string> codes;
    for (const auto& w : report.warnings) codes.insert(w.code);
    EXPECT_TRUE(codes.count("layers.object_heights_fitted"));
    // Two filaments and two layer heights on one plate: the target would refuse its prime tower.
    EXPECT_TRUE(codes.count("layers.prime_tower_off"));
    // The source asked for the tower, so the "0" comes from the conversion. Fitting object 1's
    // height does not restore it: 0.32 mm still differs from the height object 2 takes from the
    // print. The warning and the written setting have to agree.
    EXPECT_EQ(project::read_project_settings(output.string())["enable_prime_tower"], "0");
}

// The real Cura 5.11 project's containers with a model whose objects carry settings of their own, as Cura writes
// them (the fixture's own objects set none).
TEST(SettingsCarriedOver, CuraObjectsKeepTheirOwnSettings) {
    TempDir dir;
    const fs::path source = plyv::testing::fixture("cura/cura511-ender3-walls.3mf");
    zip::Reader real(source.string());
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& name : real.names()) {
        // The original model is left out because a replacement under the same name is added below;
        // copying it too would put two members with one name into the archive. The remaining
        // members go over unchanged, so the print-level settings are still those of the real
        // project.
        if (name != "3D/3dmodel.model") members.emplace_back(name, real.read(name));
    }
    const std::string mesh = "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
                             "<vertex x=\"0\" y=\"10\" z=\"5\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" "
                             "v3=\"2\"/></triangles></mesh>";
    // The object settings sit in each object's metadatagroup under the cura: prefix. Object 0
    // mixes three slicing settings with drop_to_buildplate, and object 1 has print_order alone.
    // The expectations below want the slicing settings carried and nothing written for the other
    // two.
    members.emplace_back(
        "3D/3dmodel.model",
        "<?xml version=\"1.0\"?>\n<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
        "xmlns:cura=\"http://software.ultimaker.com/xml/cura/3mf/2015/10\"><resources>"
        "<object id=\"0\" name=\"Bottom case\" type=\"model\"><metadatagroup>"
        "<metadata name=\"cura:drop_to_buildplate\">True</metadata><metadata name=\"cura:wall_thickness\">2.0</metadata>"
        "<metadata name=\"cura:infill_sparse_density\">35.0</metadata><metadata name=\"cura:infill_pattern\">gyroid</metadata>"
        "</metadatagroup>" + mesh + "</object>"
        "<object id=\"1\" name=\"Top case\" type=\"model\"><metadatagroup><metadata name=\"cura:print_order\">2</metadata>"
        "</metadatagroup>" + mesh + "</object></resources><build><item objectid=\"0\" transform=\"1 0 0 0 1 0 0 0 1 100 100 0\"/>"
        "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 130 100 0\"/></build>"
        "<metadata name=\"Application\">UltiMaker Cura</metadata></model>");
    const fs::path project = plyv::testing::make_archive(dir / "cura-objects.3mf", members);
    const fs::path output = dir.path() / "cura-objects-U1.3mf";
    report::ConversionReport report;
    {
        log::Capture quiet;
        report = converter::convert({project.string(), plyv::testing::fixture(U1_PROJECT).string(), output.string(),
                                     stages::ConversionSettings{}, {}})
                     .diff;
    }
    auto doc = xml::Document::parse(zip::Reader(output.string()).read("Metadata/model_settings.config"));
    ASSERT_TRUE(doc);
    std::map<std::string, std::vector<std::string>> objects;
    for (xml::Node o = doc->root().child("object"); o; o = o.next_sibling("object")) {
        objects[o.attribute("id").value()] = own_settings(o);
    }
    // 2 mm of walls in the project's 0.4 mm lines: 5 walls; the print's own are the 1.2 mm's 3.
    EXPECT_EQ(objects["0"], (std::vector<std::string>{"wall_loops=5", "sparse_infill_density=35%",
                                                       "sparse_infill_pattern=gyroid"}));
    EXPECT_EQ(objects["1"], std::vector<std::string>{});
    // The print keeps its own 3 walls beside object 0's 5, so an object's setting must not spill
    // over into the project's.
    EXPECT_EQ(project::read_project_settings(output.string())["wall_loops"], "3");
    // Collected in report order, which is expected to follow the order of the metadata in object
    // 0. Because the whole vector is compared, an extra record for either object fails too.
    std::vector<std::string> carried;
    for (const auto& c : report.settings_carried_over) {
        if (!c.object.empty()) carried.push_back(c.object + ": " + c.source_key + " -> " + c.target_key);
    }
    EXPECT_EQ(carried, (std::vector<std::string>{"Bottom case: wall_thickness -> wall_loops",
                                                 "Bottom case: infill_sparse_density -> sparse_infill_density",
                                                 "Bottom case: infill_pattern -> sparse_infill_pattern"}));
}

// --- PrusaSlicer itself ------------------------------------------------------------------------------------

bool has_prusa_slicer() { return std::system("command -v prusa-slicer > /dev/null 2>&1") == 0; }

// The few facts by which two sliced files are compared. Whole files would differ in details
// unrelated to the settings, so each field is something a carried setting can change. Fields stay
// at their defaults when nothing in the file matches.
struct GcodeFacts {
    std::string first_nozzle;  // the first M109 S value
    std::string bed;           // the first M190 S value
    // Counts the lines that are exactly ";LAYER_CHANGE", so a changed layer height shows up here
    // as a different count.
    int layers = 0;
    std::vector<std::string> height_lines;  // the per-height "M104 S… ; floor" lines in order
    bool supports = false;
};

// One pass over the file, line by line. A file that cannot be opened yields no lines and thus
// default facts, which is why the caller checks that the source's nozzle temperature is not empty.
GcodeFacts facts_of(const fs::path& gcode) {
    std::ifstream in(gcode);
    GcodeFacts out;
    // The tool number is optional, so "M109 S245" and "M109 T0 S245" both give "245". Only the
    // digits directly after S are captured.
    static const re::Regex nozzle(R"(^M109 (?:T\d+ )?S(\d+))");
    static const re::Regex bed(R"(^M190 S(\d+))");
    std::string line;
    while (std::getline(in, line)) {
        if (line == ";LAYER_CHANGE") ++out.layers;
        if (line == ";TYPE:Support material") out.supports = true;
        // The empty check keeps the first match; later waits for temperature, such as those after
        // the first layer, do not replace it.
        if (auto m = nozzle.find(line); m && out.first_nozzle.empty()) out.first_nozzle = m->str(1);
        if (auto m = bed.find(line); m && out.bed.empty()) out.bed = m->str(1);
        // The "; floor" remark comes from the tower's own G-code, as in "M104 S255 ; floor 1 of
        // the temp tower set". Requiring it keeps the slicer's ordinary temperature changes out of
        // the list.
        if (text::starts_with(line, "M104 S") && text::contains(line, "; floor")) out.height_lines.push_back(line);
    }
    return out;
}

// Needed because the XML parser hands back decoded text, which has to be encoded again before it
// goes between double quotes. Each source character is handled once, so the & of a new entity is
// not escaped a second time. A line break becomes &#10; because XML parsers turn a literal one
// inside an attribute into a space, which would join two G-code commands.
std::string attribute_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else if (c == '<') out += "&lt;";
        else if (c == '\n') out += "&#10;";
        else out.push_back(c);
    }
    return out;
}

// The converted project's print as PrusaSlicer can read it: its per-height plan and the source's configuration with
// every setting carried over set to the converted project's value (read back through the same table), on the
// source's model and bed (the geometry's own conversion is the writer's tests' business).
fs::path as_prusa_project(const fs::path& source, const Converted& converted, const TempDir& dir) {
    zip::Reader out(converted.output.string());
    zip::Reader in(source.string());
    // Starts as the source's configuration and is edited in place, so a setting that is not
    // written back below keeps the source's value.
    std::string config = in.read("Metadata/Slic3r_PE.config");
    auto set_line = [&](const std::string& key, const std::string& value) {
        // Multiline mode lets ^ and $ match at each line of the configuration. The first line for
        // the key is replaced in full, and a key the configuration does not have is left out
        // rather than added. The value goes in by position, not as a regex replacement, so
        // characters such as % or $ stay literal.
        re::Regex line("^; " + key + " = .*$", re::kMultiline);
        if (auto m = line.find(config)) config.replace(m->start(), m->end() - m->start(), "; " + key + " = " + value);
    };
    // The temporary stream lives until the end of this full expression, long enough for the string
    // to be filled from its buffer. The {} is the end iterator.
    const Json table = json::parse(std::string(
        std::istreambuf_iterator<char>(std::ifstream(plyv::testing::source_dir() / "data/translate_prusaslicer.json").rdbuf()),
        {}));
    // Holds source and target key together, so a table row is applied only if the report names
    // that exact pairing.
    std::set<std::pair<std::string, std::string>> carried;
    for (const auto& c : converted.report.settings_carried_over) {
        if (c.object.empty()) carried.emplace(c.source_key, c.target_key);  // the print's, not an object's
    }
    for (const auto& row : table["rows"]) {
        // Rows marked "same" can go back by copying the target's text under the source's key. Rows
        // with another conversion would need it reversed, so they are skipped and their settings
        // are not put to the test by the slicing.
        if (row["convert"] != "same") continue;
        const std::string to = row["to"].get<std::string>();
        if (!carried.count({row["from"].get<std::string>(), to})) continue;
        set_line(row["from"].get<std::string>(), text_of(converted.settings[to]));
    }

    // Translates the per-height plan back into the source's format. The frame is written even when
    // the output has no plan, which then gives an empty list of steps.
    std::string heights = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<custom_gcodes_per_print_z>\n";
    if (auto plan = out.read_if_present("Metadata/custom_gcode_per_layer.xml")) {
        auto doc = xml::Document::parse(*plan);
        // A layer with top_z 10 and type 4 becomes a code element with print_z 10 and type 4. The
        // extra and gcode texts are free-form and get escaped; color is written empty.
        for (xml::Node l = doc->root().child("plate").child("layer"); l; l = l.next_sibling("layer")) {
            heights += std::string("<code print_z=\"") + l.attribute("top_z").value() + "\" type=\"" +
                       l.attribute("type").value() + "\" extruder=\"" + l.attribute("extruder").value() +
                       "\" color=\"\" extra=\"" + attribute_escaped(l.attribute("extra").value()) + "\" gcode=\"" +
                       attribute_escaped(l.attribute("gcode").value()) + "\"/>\n";
        }
    }
    heights += "<mode value=\"SingleExtruder\"/>\n</custom_gcodes_per_print_z>\n";

    // The prefix carries on into the name sliced() derives: the source gives "X.gcode" and this
    // project "prusa-X-U1.gcode", so the two results do not overwrite each other in the shared
    // directory.
    const fs::path project = dir.path() / ("prusa-" + converted.output.filename().string());
    plyv::testing::make_archive(project, {{"[Content_Types].xml", in.read("[Content_Types].xml")},
                                          {"_rels/.rels", in.read("_rels/.rels")},
                                          {"3D/3dmodel.model", in.read("3D/3dmodel.model")},
                                          {"Metadata/Slic3r_PE.config", config},
                                          // its objects' volumes, as the unchanged geometry still has them
                                          {"Metadata/Slic3r_PE_model.config", in.read("Metadata/Slic3r_PE_model.config")},
                                          {"Metadata/Prusa_Slicer_custom_gcode_per_print_z.xml", heights}});
    return project;
}

fs::path sliced(const fs::path& project, const TempDir& dir) {
    const fs::path gcode = dir.path() / (project.stem().string() + ".gcode");
    // The quotes keep paths with spaces in one piece for the shell, as "superslicer_Temperature
    // calibration" needs. The slicer's output goes to a .log file beside the G-code.
    const std::string command = "prusa-slicer --export-gcode -o '" + gcode.string() + "' '" + project.string() +
                                "' > '" + gcode.string() + ".log' 2>&1";
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    // The path is therefore returned even after a failed run.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return gcode;
}

// Slices the source and the project rebuilt from the conversion with the same program, then
// compares the facts read from both G-code files. Model and volumes come from the source in both
// runs, so a difference points to the settings or the per-height plan.
TEST(SettingsCarriedOver, PrusaSlicerPrintsTheConvertedProjectAsTheSource) {
    if (!has_prusa_slicer()) GTEST_SKIP() << "prusa-slicer is not installed (scripts/setup.sh installs it)";
    TempDir dir;
    // Debian's PrusaSlicer 2.5 reads these two (the 2.6 projects' G-code templates are newer than it).
    for (const char* fixture : {"prusa/superslicer_Temperature calibration.3mf", "prusa/zfish-molds-print-settings.3mf"}) {
        SCOPED_TRACE(fixture);
        const fs::path source = plyv::testing::fixture(fixture);
        const Converted converted = convert_fixture(fixture, dir);
        const GcodeFacts before = facts_of(sliced(source, dir));
        const GcodeFacts after = facts_of(sliced(as_prusa_project(source, converted, dir), dir));
        // Two runs that produced nothing would compare equal below. Requiring a temperature in the
        // source's G-code rules that out, and the equality after it extends the demand to the
        // converted one.
        EXPECT_FALSE(before.first_nozzle.empty());
        EXPECT_EQ(after.first_nozzle, before.first_nozzle);
        EXPECT_EQ(after.bed, before.bed);
        EXPECT_EQ(after.layers, before.layers);
        EXPECT_EQ(after.height_lines, before.height_lines);
        EXPECT_EQ(after.supports, before.supports);
    }
}

}  // namespace
}  // namespace plyv
