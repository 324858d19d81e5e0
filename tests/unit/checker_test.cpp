// The project checker on hand-made broken projects (one per finding family), on the genuine U1 project and on
// the bundled profiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>

#include "backend/check/checker.hpp"
#include "backend/project/option_groups.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/model_geometry.hpp"
#include "backend/support/json.hpp"
#include "backend/support/language.hpp"
#include "backend/support/text.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::check {
namespace {

namespace fs = std::filesystem;
using plyv::testing::TempDir;
using project::paint_states;

// Relative to the source directory. This profile is both the reference the checks compare with and
// the source of the hand-made project's settings, so an undamaged project differs from its printer
// only where valid_project() says so.
const std::string PROFILE = "profiles/0.20mm Standard - Cube.3mf";

// The profile is read on the first call and kept for the whole run. The reference stays valid, so
// tests may hold on to it or take its address, but what they want to change they must copy.
const Printer& u1() {
    static const Printer printer{"Snapmaker U1",
                                 project::read_project_settings((plyv::testing::source_dir() / PROFILE).string())};
    return printer;
}

// A small valid U1 project: one 20 mm cube in the middle of the bed, two parts on filaments 1 and 2.
struct Project {
    // Empty until valid_project() fills it; write() turns it into project_settings.config.
    SettingsMap settings;
    // The ModelWithoutContentType case damages this by replacing the text Extension="model", so
    // that spelling has to stay in the literal or the case would damage nothing.
    std::string content_types =
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/></Types>)";
    // RelationshipToMissingModel and SlicedOutput replace the target /3D/3dmodel.model in this
    // text, so it must keep matching what they search for.
    std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Target="/3D/3dmodel.model" Id="rel-1" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";
    // In millimetres, from z 0 upwards. Only the height varies; x and y always run from -10 to 10
    // before the item transform.
    double cube_height = 20;
    // Twelve numbers: a 3 × 3 matrix row by row, then the shift in x, y and z. The shift 135, 136
    // puts the cube at x 125 to 145 and y 126 to 146, well inside the printable area of 0.5 to
    // 270.5 by 1 to 271.
    std::string item_transform = "1 0 0 0 1 0 0 0 1 135 136 0";
    std::string paint_color;  // on the first triangle
    // A filament number counted from 1, which overrides the object's own "1" in model_settings().
    std::string part_extruder = "2";
    // Raw XML placed inside the object element, so it must be well formed unless a case means to
    // break the file.
    std::string object_settings;  // further metadata of the object, in model settings
    std::vector<std::pair<std::string, std::string>> extra;  // further members
    // Full member names, compared exactly. They are taken out after `extra` has been added, so a
    // name listed here removes members from either source.
    std::vector<std::string> without;                        // members left out
    // Raw XML again. The default plate lists no object, so the cube belongs to a plate only by
    // where it lies.
    std::string plates = R"(<plate><metadata key="plater_id" value="1"/></plate>)";
    std::string wide_part_subtype;  // when set, a second part 400 mm wide of that subtype

    // A single triangle, 400 mm wide and 5 mm high. With the default shift of 135 it spans x -65
    // to 335 and so passes the bed on both sides, while the cube beside it stays inside.
    std::string wide_part() const {
        if (wide_part_subtype.empty()) return "";
        return R"(<object id="3" type="model"><mesh><vertices><vertex x="-200" y="-1" z="0"/><vertex x="200" y="-1" z="0"/>)"
               R"(<vertex x="0" y="1" z="5"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)";
    }

    // Object 1 holds the mesh and object 2, named cube, is an assembly that refers to it; only
    // object 2 is placed on the bed. Cases therefore expect "object 1" as evidence for paint,
    // which sits on mesh triangles, and "cube" for position and height.
    std::string model() const {
        std::string vertices;
        // The three low bits of i choose the corner: bit 0 gives x, bit 1 gives y and bit 2 gives
        // z. For i = 5 that is x 10, y -10 and z cube_height. The two triangles below use corners
        // 0, 1, 2 and 4, 5, 6, one at the bottom and one at the top, which is enough to span the
        // full extent of the cube.
        for (int i = 0; i < 8; ++i) {
            vertices += "<vertex x=\"" + std::to_string(i & 1 ? 10 : -10) + "\" y=\"" + std::to_string(i & 2 ? 10 : -10) +
                        "\" z=\"" + text::format_g(i & 4 ? cube_height : 0) + "\"/>";
        }
        // Without a paint code the attribute is left out altogether rather than written empty.
        const std::string paint = paint_color.empty() ? "" : " paint_color=\"" + paint_color + "\"";
        return R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02">)"
               R"(<resources><object id="1" type="model"><mesh><vertices>)" + vertices +
               R"(</vertices><triangles><triangle v1="0" v2="1" v3="2")" + paint +
               R"(/><triangle v1="4" v2="5" v3="6"/></triangles></mesh></object>)"
               + wide_part() +
               R"(<object id="2" name="cube" type="model"><components><component objectid="1"/>)" +
               (wide_part_subtype.empty() ? "" : R"(<component objectid="3"/>)") + R"(</components></object>)"
               R"(</resources><build><item objectid="2" transform=")" + item_transform + R"("/></build></model>)";
    }
    // The ids must agree with model(): object 2 is the assembly, and parts 1 and 3 are the mesh
    // objects it refers to. The object's name and the part's name give the evidence "cube / top"
    // for a finding on the part.
    std::string model_settings() const {
        return R"(<?xml version="1.0" encoding="UTF-8"?><config><object id="2"><metadata key="name" value="cube"/>)"
               R"(<metadata key="extruder" value="1"/>)" + object_settings +
               R"(<part id="1" subtype="normal_part"><metadata key="name" value="top"/>)"
               R"(<metadata key="extruder" value=")" + part_extruder + R"("/></part>)" +
               (wide_part_subtype.empty() ? "" : R"(<part id="3" subtype=")" + wide_part_subtype + R"("/>)") + "</object>"
               + plates + "</config>";
    }
    // The members are built from the fields at the moment of the call, so every change to a
    // project has to be made before it. Damage to the finished archive itself, such as a wrong
    // checksum, can only follow afterwards.
    fs::path write(const fs::path& path) const {
        std::vector<std::pair<std::string, std::string>> members = {
            {"[Content_Types].xml", content_types},
            {"_rels/.rels", rels},
            {"3D/3dmodel.model", model()},
            {"Metadata/project_settings.config", json::write_pretty(settings)},
            {"Metadata/model_settings.config", model_settings()},
        };
        for (const auto& m : extra) members.push_back(m);
        // This runs last so that a case can drop one of the five standard members as well as one
        // it added.
        std::erase_if(members, [&](const auto& m) { return std::count(without.begin(), without.end(), m.first) > 0; });
        return plyv::testing::make_archive(path, members);
    }
};

// Each call hands out a fresh project with its own copy of the settings, so the damage of one case
// cannot reach the next one or the shared reference in u1().
Project valid_project() {
    Project p;
    p.settings = u1().settings;
    p.settings["mixed_filament_definitions"] = "";  // exactly the four physical filaments
    return p;
}

// One more filament slot in every per-filament list and the flush tables.
void add_filament(SettingsMap& s) {
    for (auto it = s.begin(); it != s.end(); ++it) {
        // The new slot repeats the last filament's value, so it brings no odd value of its own.
        // Empty lists are passed over because back() on an empty array is undefined.
        if (project::is_filament_key(it.key()) && it->is_array() && !it->empty()) it->push_back(it->back());
    }
    // The flush tables do not grow by one entry per filament, so they are built anew for five: 5 ×
    // 5 = 25 values in the matrix and 2 × 5 = 10 in the vector. The sizes are fixed, so this fits
    // a project that starts with four filaments and is extended once.
    s["flush_volumes_matrix"] = Json::array();
    for (int i = 0; i < 25; ++i) s["flush_volumes_matrix"].push_back("0");
    s["flush_volumes_vector"] = Json::array();
    for (int i = 0; i < 10; ++i) s["flush_volumes_vector"].push_back("140");
}

// Two plates, the cube (object 2) listed on the plate named by `first` or `second` ("2") or on neither.
std::string two_plates(const std::string& first, const std::string& second) {
    // An empty object id yields a plate without a model_instance, that is, a plate that lists
    // nothing. two_plates("", "2") thus gives an empty plate 1 and a plate 2 that holds the cube.
    const auto plate = [](int id, const std::string& object) {
        const std::string instance = object.empty() ? std::string() :
            R"(<model_instance><metadata key="object_id" value=")" + object +
            R"("/><metadata key="instance_id" value="0"/></model_instance>)";
        return R"(<plate><metadata key="plater_id" value=")" + std::to_string(id) + "\"/>" + instance + "</plate>";
    };
    return plate(1, first) + plate(2, second);
}

// One row of the damage table. `damage` alters a valid project in memory, the project is written,
// `after_write` may then spoil the file, and the check must report `code` once with this severity
// and evidence. The name becomes part of the test name, so it has to be unique and made of letters
// and digits.
struct BrokenCase {
    std::string name;
    std::function<void(Project&)> damage;
    // Other findings may come along with this one; the tests look at those carrying this code.
    std::string code;
    Severity severity;
    // Filled in the order key, member, object. An empty string is compared like any other, so it
    // demands that the finding leaves that field empty.
    Evidence evidence;
    std::string message_part = "";  // a piece the message must hold
    // For damage that only a finished archive can have; most cases leave it out, hence the null
    // test before each call.
    std::function<void(const fs::path&)> after_write = nullptr;
};

// GoogleTest finds this function by its name and argument type and prints the case's name in
// failures, instead of a dump of the struct's bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// Each row should cause its own finding exactly once, so a change that trips the same check in two
// places needs a counter-change. Where a message part is given it is the English wording, and
// numbers in it follow from the values set in the row.
std::vector<BrokenCase> broken_cases() {
    const std::string SETTINGS = project::PROJECT_SETTINGS;
    return {
        {"DamagedMember", [](Project& p) { p.extra.push_back({"Metadata/notes.txt", std::string(200, 'n')}); },
         "check.member_damaged", Severity::error, {"", "Metadata/notes.txt", ""}, "damaged",
         [](const fs::path& f) { plyv::testing::corrupt_crc(f, "Metadata/notes.txt"); }},
        {"NoContentTypes", [](Project& p) { p.without.push_back("[Content_Types].xml"); }, "check.content_types_missing",
         Severity::error, {"", "[Content_Types].xml", ""}},
        {"ModelWithoutContentType",
         [](Project& p) { p.content_types = text::replace_all(p.content_types, "Extension=\"model\"", "Extension=\"mdl\""); },
         "check.content_type_absent", Severity::error, {"", "3D/3dmodel.model", ""}},
        {"NoRootRelationships", [](Project& p) { p.without.push_back("_rels/.rels"); }, "check.rels_missing",
         Severity::error, {"", "_rels/.rels", ""}},
        {"RelationshipToMissingModel",
         [](Project& p) { p.rels = text::replace_all(p.rels, "/3D/3dmodel.model", "/3D/Objects/gone.model"); },
         "check.rel_target_missing", Severity::error, {"", "_rels/.rels", ""}, "3D/Objects/gone.model"},
        {"MalformedXml", [](Project& p) { p.extra.push_back({"Metadata/slice_info.config", "<config><plate></config>"}); },
         "check.xml_malformed", Severity::error, {"", "Metadata/slice_info.config", ""}},
        {"MalformedJson", [](Project& p) { p.extra.push_back({"Metadata/filament_settings_1.config", "{\"a\": "}); },
         "check.json_malformed", Severity::error, {"", "Metadata/filament_settings_1.config", ""}},
        // The message quotes the value as the slicer reads it.
        {"NumberWhereTextIsKept", [](Project& p) { p.settings["layer_height"] = 0.2; }, "check.setting_form",
         Severity::error, {"layer_height", SETTINGS, ""}, "layer_height is 0.2 without quotes; the slicer reads it only as \"0.2\"."},
        {"OtherPrinter", [](Project& p) { p.settings["printer_model"] = "Bambu Lab X1 Carbon"; }, "check.other_printer",
         Severity::error, {"printer_model", SETTINGS, ""}, "Bambu Lab X1 Carbon"},
        {"GcodeFlavor", [](Project& p) { p.settings["gcode_flavor"] = "marlin"; }, "check.printer_setting",
         Severity::error, {"gcode_flavor", SETTINGS, ""}, "marlin"},
        {"SingleExtruderSwitch", [](Project& p) { p.settings["single_extruder_multi_material"] = "1"; },
         "check.printer_setting", Severity::error, {"single_extruder_multi_material", SETTINGS, ""}},
        {"TunedPrinterSetting", [](Project& p) { p.settings["extruder_clearance_radius"] = "50"; },
         "check.printer_setting", Severity::warning, {"extruder_clearance_radius", SETTINGS, ""}},
        {"OtherStartGcode",
         [](Project& p) { p.settings["machine_start_gcode"] = p.settings["machine_start_gcode"].get<std::string>() + "\nG28 X"; },
         "check.printer_gcode", Severity::warning, {"machine_start_gcode", SETTINGS, ""}},
        {"PrinterSettingMissing", [](Project& p) { p.settings.erase("printable_height"); },
         "check.printer_setting_missing", Severity::warning, {"printable_height", SETTINGS, ""}},
        {"OneExtruderList",
         [](Project& p) { p.settings["retraction_length"] = Json::array({"0.8"}); }, "check.extruder_count",
         Severity::error, {"retraction_length", SETTINGS, ""}, "4 toolheads"},
        {"FilamentListTooShort",
         [](Project& p) { p.settings["filament_type"].erase(p.settings["filament_type"].begin()); },
         "check.filament_count", Severity::error, {"filament_type", SETTINGS, ""}, "3 values for 4 filaments"},
        {"FilamentListOfOne", [](Project& p) { p.settings["fan_max_speed"] = Json::array({"100"}); },
         "check.filament_count", Severity::warning, {"fan_max_speed", SETTINGS, ""}},
        {"FilamentListsPerNozzleVariant",
         [](Project& p) {
             // Bambu Studio 2.x keeps these once per filament and nozzle variant: 8 for 4 filaments.
             Json variants = Json::array(), temperatures = Json::array();
             // The order is filament first, then variant, so both lists get 4 × 2 = 8 entries.
             // Filament f has its Standard value at index 2f and its High Flow value at 2f + 1,
             // giving temperatures of 220, 250, 220, 250 and so on.
             for (int f = 0; f < 4; ++f) {
                 for (const char* v : {"Direct Drive Standard", "Direct Drive High Flow"}) variants.push_back(v);
                 for (const char* t : {"220", "250"}) temperatures.push_back(t);
             }
             // The variant list goes in with the temperatures because it explains their length:
             // the case expects check.filament_variants and a message naming the variant, where a
             // list of the wrong length alone gives check.filament_count.
             p.settings["filament_extruder_variant"] = variants;
             p.settings["nozzle_temperature"] = temperatures;
         },
         "check.filament_variants", Severity::error, {"nozzle_temperature", SETTINGS, ""}, "Direct Drive Standard"},
        {"FlushMatrix", [](Project& p) { p.settings["flush_volumes_matrix"].erase(p.settings["flush_volumes_matrix"].begin()); },
         "check.flush_size", Severity::error, {"flush_volumes_matrix", SETTINGS, ""}, "n × n"},
        {"FlushVector", [](Project& p) { p.settings["flush_volumes_vector"].push_back("140"); }, "check.flush_size",
         Severity::error, {"flush_volumes_vector", SETTINGS, ""}, "2 × n"},
        {"ColdPetg",
         [](Project& p) {
             // Index 1 is the second filament, reported as "filament 2". The first-layer
             // temperature is set to 230, a value that raises no finding for PETG, so that only
             // the 215 of the other layers is reported and the code appears once.
             p.settings["filament_type"][1] = "PETG";
             p.settings["nozzle_temperature"][1] = "215";
             p.settings["nozzle_temperature_initial_layer"][1] = "230";
         },
         "check.filament_temperature", Severity::warning, {"nozzle_temperature", SETTINGS, "filament 2"}, "PETG"},
        {"HotPla", [](Project& p) { p.settings["nozzle_temperature_initial_layer"][0] = "250"; },
         "check.filament_temperature", Severity::warning, {"nozzle_temperature_initial_layer", SETTINGS, "filament 1"},
         "250"},
        {"PartOnMissingFilament", [](Project& p) { p.part_extruder = "5"; }, "check.tool_object", Severity::error,
         {"extruder", project::MODEL_SETTINGS, "cube / top"}, "filament 5"},
        {"ColourChangeOnMissingFilament",
         [](Project& p) {
             // The project has four filaments and the change asks for number 6. Its height, top_z
             // 2.4, is what the finding must cite as "z=2.4".
             p.extra.push_back({"Metadata/custom_gcode_per_layer.xml",
                                R"(<?xml version="1.0" encoding="utf-8"?><custom_gcodes_per_layer><plate><plate_info id="1"/>)"
                                R"(<layer top_z="2.4" type="0" extruder="6" color="#FF0000" extra="" gcode="M600"/>)"
                                R"(</plate><mode value="MultiAsSingle"/></custom_gcodes_per_layer>)"});
         },
         "check.tool_colour_plan", Severity::error, {"", "Metadata/custom_gcode_per_layer.xml", "z=2.4"}},
        {"PaintOnMissingFilament", [](Project& p) { p.paint_color = "4C"; },  // a leaf of state 7
         "check.tool_paint", Severity::error, {"paint_color", project::MODEL_3D, "object 1"}, "filament 7"},
        // The part on filament 5, its first triangle painted with 1 to 4 (a four-way split): five at once.
        {"FiveFilamentsAtOneHeight",
         [](Project& p) {
             // The fifth filament has to exist first; otherwise the part would be on a missing
             // filament, which is the PartOnMissingFilament case instead.
             add_filament(p.settings);
             p.part_extruder = "5";
             // The code is read from its right end: 3 is the split, then come 4 for state 1, 8 for
             // state 2, 0C for state 3 and 1C for state 4. With the part itself on 5 that makes
             // the five filaments the message lists.
             p.paint_color = "1C0C843";
         },
         "check.tool_crowded_height", Severity::error, {"extruder", project::MODEL_SETTINGS, "plate 1"},
         "Plate 1 prints 5 filaments at one height (0–20 mm); the Snapmaker U1 has only 4 toolheads: filaments 1, 2, 3, 4, 5."},
        {"MixedFilamentOfMissingOne",
         [](Project& p) { p.settings["mixed_filament_definitions"] = "1,2,0,0,50,0,g,w,m2,d1,o1,u1;1,6,0,0,50,0,g,w,m2,d1,o1,u2"; },
         "check.tool_mixed_filament", Severity::error, {"mixed_filament_definitions", SETTINGS, "filament 6"}},
        {"OffTheBed", [](Project& p) { p.item_transform = "1 0 0 0 1 0 0 0 1 265 136 0"; }, "check.outside_bed",
         Severity::error, {"", project::MODEL_3D, "cube"}, "x 255…275"},
        {"RotatedOffTheBed",  // 90° about z: the cube's own x extent becomes y
         [](Project& p) { p.item_transform = "0 1 0 -1 0 0 0 0 1 135 5 0"; }, "check.outside_bed", Severity::error,
         {"", project::MODEL_3D, "cube"}, "y -5…15"},
        // Two plates: the U1's second plate has its origin 324 mm along x (1.2 × 270).
        {"OnTheFirstPlateListedOnTheSecond",
         [](Project& p) { p.plates = two_plates("", "2"); }, "check.outside_bed", Severity::error,
         {"", project::MODEL_3D, "cube"}, "outside plate 2 of the Snapmaker U1 (x 125…145, y 126…146; that plate's printable "
                                 "area x 324.5…594.5, y 1…271)"},
        {"BetweenThePlates",
         [](Project& p) {
             // Neither plate lists the cube, so only its position can tell where it belongs.
             // Shifted to 297 it spans x 287 to 307, past the first plate's edge at 270.5 and
             // short of the second plate's start at 324.5.
             p.plates = two_plates("", "");
             p.item_transform = "1 0 0 0 1 0 0 0 1 297 136 0";
         },
         "check.outside_bed", Severity::error, {"", project::MODEL_3D, "cube"}, "lies on none of the Snapmaker U1's 2 plates"},
        {"TooTall", [](Project& p) { p.cube_height = 300; }, "check.too_tall", Severity::error,
         {"printable_height", project::MODEL_3D, "cube"}, "300 mm"},
        {"LayerAboveTheNozzle", [](Project& p) { p.settings["layer_height"] = "0.48"; }, "check.layer_above_nozzle",
         Severity::error, {"layer_height", SETTINGS, ""}, "0.4 mm nozzles"},
        {"FirstLayerAboveTheProfile", [](Project& p) { p.settings["initial_layer_print_height"] = "0.36"; },
         "check.layer_outside_range", Severity::warning, {"initial_layer_print_height", SETTINGS, ""}, "0.08–0.32 mm"},
        {"ObjectLayerAboveTheNozzle",
         [](Project& p) { p.object_settings = R"(<metadata key="layer_height" value="0.42"/>)"; },
         "check.layer_above_nozzle", Severity::error, {"layer_height", project::MODEL_SETTINGS, "cube"}, "0.42 mm"},
        {"RangeBelowTheProfile",
         [](Project& p) {
             // The height range carries its own layer height of 0.04 mm, below the 0.08 mm at
             // which the profile's range begins, while the project-wide layer height stays valid.
             p.extra.push_back({"Metadata/layer_config_ranges.xml",
                                R"(<?xml version="1.0" encoding="utf-8"?><objects><object id="1"><range min_z="0" max_z="5">)"
                                R"(<option opt_key="layer_height">0.04</option></range></object></objects>)"});
         },
         "check.layer_outside_range", Severity::warning, {"layer_height", "Metadata/layer_config_ranges.xml", "cube"},
         "range 0–5 mm"},
        {"MisspeltSetting", [](Project& p) { p.settings["layer_heigth"] = "0.2"; }, "check.unknown_setting",
         Severity::warning, {"layer_heigth", SETTINGS, ""}, "layer_heigth → layer_height?"},
        {"SlicedOutput",
         [](Project& p) {
             // The model is left out and the root relationship turned to the G-code member, so the
             // relationship still has an existing target and the archive reads as sliced output
             // rather than as a project with a broken link.
             p.without = {"3D/3dmodel.model"};
             p.rels = text::replace_all(p.rels, "/3D/3dmodel.model", "/Metadata/plate_1.gcode");
             p.extra.push_back({"Metadata/plate_1.gcode", "G28\n"});
         },
         "check.sliced_output", Severity::error, {"", "", ""}},
    };
}

// It adds nothing to the base class; it only gives the two parameterised tests below a common
// suite, so that one instantiation runs both over the whole table.
class BrokenProjects : public ::testing::TestWithParam<BrokenCase> {};

// Runs a row of the table from damage to finding and compares each field of the result. Every row
// is written to its own temporary directory, so the shared file name causes no clash.
TEST_P(BrokenProjects, AreCaughtWithTheirEvidence) {
    const BrokenCase& c = GetParam();
    plyv::testing::ScopedEnv english;
    // The message parts in the table are English, so the language is fixed here and does not
    // depend on the machine that runs the test.
    english.set("PLYV_LOCALE", "en");
    TempDir dir;
    Project project = valid_project();
    c.damage(project);
    const fs::path path = project.write(dir / "broken.3mf");
    if (c.after_write) c.after_write(path);

    const Report report = check_project(path.string(), u1());
    // Pointers into the report's own findings; they hold because the report is const and outlives
    // them.
    std::vector<const Finding*> hits;
    for (const auto& f : report.findings) {
        if (f.code == c.code) hits.push_back(&f);
    }
    // One finding and no more: a repeat of the same fault would fail as surely as silence. The
    // whole report is printed on failure, and the test must stop here because the next line takes
    // the first hit.
    ASSERT_EQ(hits.size(), 1u) << json::write_pretty(to_json(report));
    const Finding& f = *hits.front();
    EXPECT_EQ(f.severity, c.severity);
    EXPECT_EQ(f.evidence.key, c.evidence.key);
    EXPECT_EQ(f.evidence.member, c.evidence.member);
    EXPECT_EQ(f.evidence.object, c.evidence.object);
    if (!c.message_part.empty()) {
        EXPECT_TRUE(text::contains(f.message, c.message_part)) << f.message;
    }
    // Only one direction is tested. A row that expects a warning says nothing about has_error(),
    // since its damage may cause errors under other codes.
    if (c.severity == Severity::error) {
        EXPECT_TRUE(report.has_error());
    }
}

// Each finding reads in the language of the reader the check is for, whatever the environment says, worded from
// the catalogue: an entry or a parameter missing there would show as its code or as a {place}.
TEST_P(BrokenProjects, AreWordedInTheReadersLanguage) {
    const BrokenCase& c = GetParam();
    plyv::testing::ScopedEnv environment;
    // French in the environment, while the lambda below asks for both languages: the English
    // message can only come out right if the reader's language wins over the environment.
    environment.set("PLYV_LOCALE", "fr");
    TempDir dir;
    Project project = valid_project();
    c.damage(project);
    const fs::path path = project.write(dir / "broken.3mf");
    if (c.after_write) c.after_write(path);
    const auto message = [&](Language language) {
        // The scope has to be open while check_project runs, since the wording is part of the
        // finding it returns.
        const LanguageScope reader(language);
        for (const auto& f : check_project(path.string(), u1()).findings) {
            if (f.code == c.code) return f.message;
        }
        // An absent finding comes back as an empty string, which the loop below rejects.
        return std::string();
    };
    const std::string fr = message(Language::fr), en = message(Language::en);
    // Matches an unfilled place such as {value} or a bare catalogue code such as check.too_tall.
    // Both patterns are static, so they are compiled once and not for each row of the table.
    static const std::regex unworded(R"(\{[a-z_]+\}|\b(check|printer|filament-type)\.[a-z])");
    // std::regex on a std::string compares single bytes, and in UTF-8 these letters take two.
    // Inside a bracket class their lead bytes would match on their own, and "×" shares its lead
    // byte with "é"; alternatives match the whole letter.
    static const std::regex french_letters("é|è|à|ç|ê|ô|û|î|â|«|»");  // whole letters: "°" and "×" are both languages'
    for (const std::string* text : {&fr, &en}) {
        EXPECT_FALSE(text->empty());
        EXPECT_FALSE(std::regex_search(*text, unworded)) << *text;
    }
    EXPECT_NE(fr, en);
    // Only the English text is searched for French letters. A French sentence may well have no
    // accent, so for that one it is enough that it differs from the English.
    EXPECT_FALSE(std::regex_search(en, french_letters)) << en;
    if (!c.message_part.empty()) {
        EXPECT_TRUE(text::contains(en, c.message_part)) << en;
    }
}

// The last argument names each test after its row, so a failure shows as, say,
// Families/BrokenProjects.AreCaughtWithTheirEvidence/TooTall instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Families, BrokenProjects, ::testing::ValuesIn(broken_cases()),
                         [](const auto& test_info) { return test_info.param.name; });

// A filament beyond the toolheads is no fault while no height prints more than four, nor is one nothing uses.
TEST(Checker, FilamentsBeyondTheToolheadsAloneAreFine) {
    TempDir dir;
    // With "5" the part prints on the fifth filament alone, one filament at any height; with "2"
    // the fifth is there but unused.
    for (const char* extruder : {"5", "2"}) {
        SCOPED_TRACE(extruder);
        Project p = valid_project();
        add_filament(p.settings);
        p.part_extruder = extruder;
        const Report report = check_project(p.write(dir / "five.3mf").string(), u1());
        std::vector<std::string> codes;
        for (const auto& f : report.findings) codes.push_back(f.code);
        // Comparing the whole list also rules out any further finding. ALREADY_FOR_PRINTER is the
        // one remark that a faultless project for this printer still receives.
        EXPECT_EQ(codes, std::vector<std::string>{ALREADY_FOR_PRINTER});
    }
}

// The control for the damage table: since the untouched project yields nothing but the remark that
// it is already for this printer, whatever a broken case reports comes from its damage. If this
// test fails, look here before the table.
TEST(Checker, TheHandMadeProjectIsValid) {
    TempDir dir;
    const Report report = check_project(valid_project().write(dir / "valid.3mf").string(), u1());
    std::vector<std::string> codes;
    for (const auto& f : report.findings) codes.push_back(f.code);
    EXPECT_EQ(codes, std::vector<std::string>{ALREADY_FOR_PRINTER});
}

// On the bed of the plate that lists it, whatever plate that is: the second plate's bed starts 324 mm along x,
// the third (a 2 × 2 grid) 324 mm below the first.
TEST(Checker, AnObjectOnTheBedOfItsOwnPlateIsNoFinding) {
    TempDir dir;
    // The shifts follow from the plate origins: 135 + 324 = 459 along x for the second plate, 136
    // - 324 = -188 along y for the third. The first row lists the cube on plate 2, the second
    // lists it nowhere and relies on its position, and the third needs three plates for the grid
    // to gain a second row.
    for (const auto& [plates, transform] : std::vector<std::pair<std::string, std::string>>{
             {two_plates("", "2"), "1 0 0 0 1 0 0 0 1 459 136 0"},
             {two_plates("", ""), "1 0 0 0 1 0 0 0 1 459 136 0"},
             {two_plates("", "") + R"(<plate><metadata key="plater_id" value="3"/><model_instance>)"
                                   R"(<metadata key="object_id" value="2"/><metadata key="instance_id" value="0"/>)"
                                   R"(</model_instance></plate>)",
              "1 0 0 0 1 0 0 0 1 135 -188 0"}}) {
        Project project = valid_project();
        project.plates = plates;
        project.item_transform = transform;
        const Report report = check_project(project.write(dir / "plates.3mf").string(), u1());
        std::vector<std::string> codes;
        for (const auto& f : report.findings) codes.push_back(f.code);
        // The transform is printed because it tells apart the rows that differ in position; the
        // first two share it and differ only in the plate list.
        EXPECT_EQ(codes, std::vector<std::string>{ALREADY_FOR_PRINTER}) << transform;
    }
}

// The slicer places an object by its printing parts: a modifier or blocker reaching past the bed is no finding.
TEST(Checker, OnlyPrintingPartsCountWhereAnObjectLies) {
    TempDir dir;
    // All four rows use the same wide triangle and the same position, so the subtype alone decides
    // the outcome. The normal part is the counter-proof that this geometry does leave the bed.
    for (const auto& [subtype, off_bed] : std::vector<std::pair<std::string, bool>>{
             {"modifier_part", false}, {"support_blocker", false}, {"negative_part", false}, {"normal_part", true}}) {
        Project project = valid_project();
        project.wide_part_subtype = subtype;
        const Report report = check_project(project.write(dir / (subtype + ".3mf")).string(), u1());
        // Only the bed finding is looked for, so anything else the additional part might cause
        // does not disturb the test.
        const bool flagged = std::any_of(report.findings.begin(), report.findings.end(),
                                         [](const Finding& f) { return f.code == "check.outside_bed"; });
        EXPECT_EQ(flagged, off_bed) << subtype;
    }
}

TEST(Checker, ACommentOnlyGcodeDifferenceIsNoFinding) {
    TempDir dir;
    Project project = valid_project();
    // A semicolon starts a comment in G-code, so inserting text after each one changes the
    // comments and leaves the commands as they were. The OtherStartGcode case is the opposite: it
    // adds a real command and must be reported.
    project.settings["machine_start_gcode"] =
        text::replace_all(project.settings["machine_start_gcode"].get<std::string>(), ";", "; re-encoded ");
    const Report report = check_project(project.write(dir / "p.3mf").string(), u1());
    for (const auto& f : report.findings) EXPECT_NE(f.code, "check.printer_gcode") << f.message;
}

TEST(Checker, TheGenuineU1ProjectPassesAgainstTheBundledProfiles) {
    // The same project is held against two profiles with different layer heights, so a pass shows
    // that the choice of print profile for the printer does not matter to the result.
    for (const std::string profile : {"0.20mm Standard - Cube.3mf", "0.08mm Extra Fine - Cube.3mf"}) {
        const Printer printer{"Snapmaker U1",
                              project::read_project_settings((plyv::testing::source_dir() / "profiles" / profile).string())};
        const Report report =
            check_project(plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").string(), printer);
        std::vector<std::string> codes;
        for (const auto& f : report.findings) codes.push_back(f.code);
        EXPECT_EQ(codes, std::vector<std::string>{ALREADY_FOR_PRINTER}) << profile;
        EXPECT_FALSE(report.has_error());
    }
}

// Bambu's own A1 0.2 mm nozzle profile prints a first layer above its max_layer_height: a profile's own first
// layer is within its range.
TEST(Checker, TheBundledProfilesOwnLayerHeightsAreWithinTheirRange) {
    for (const char* profile : {"profiles/0.20mm Standard - Cube.3mf", "profiles/0.08mm Extra Fine - Cube.3mf",
                                "bambu_profiles/Bambu Lab A1 0.2 nozzle - Cube.3mf"}) {
        SCOPED_TRACE(profile);
        const std::string path = (plyv::testing::source_dir() / profile).string();
        // The file serves as project and as reference at once, so nothing can differ between the
        // two and only rules about the values themselves could object. The printer's name is a
        // filler that matters to the wording alone.
        const Report report = check_project(path, Printer{"it", project::read_project_settings(path)});
        // The prefix covers both layer findings, check.layer_above_nozzle and
        // check.layer_outside_range; findings of other kinds are left to the other tests.
        for (const auto& f : report.findings) EXPECT_FALSE(text::starts_with(f.code, "check.layer")) << f.message;
    }
}

TEST(Checker, AnArchiveThatIsNoZipIsOneFinding) {
    TempDir dir;
    plyv::testing::write_file(dir / "text.3mf", "not a zip at all");
    const Report report = check_project((dir / "text.3mf").string(), u1());
    // The unreadable file must end in a report with a single entry, not in an exception or a
    // string of follow-up findings. The size is asserted first because the next line reads element
    // 0.
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.findings[0].code, "check.not_readable");
    EXPECT_TRUE(report.has_error());
}

TEST(Checker, MessagesFollowTheLanguage) {
    TempDir dir;
    Project project = valid_project();
    project.settings["layer_heigth"] = "0.2";
    const fs::path path = project.write(dir / "p.3mf");
    // Each call runs the check again on the same file, so the two results differ only through the
    // language in force at that moment.
    auto message = [&] {
        for (const auto& f : check_project(path.string(), u1()).findings) {
            if (f.code == "check.unknown_setting") return f.message;
        }
        return std::string();
    };
    {
        // The inner block ends the French setting before the English one is made, so the two never
        // overlap.
        plyv::testing::ScopedEnv french;
        french.set("PLYV_LOCALE", "fr");
        EXPECT_EQ(message(), "Réglage inconnu de l'imprimante, ignoré par le slicer : layer_heigth (layer_heigth → layer_height?)");
    }
    plyv::testing::ScopedEnv english;
    english.set("PLYV_LOCALE", "en");
    EXPECT_EQ(message(), "Setting unknown to the printer, ignored by the slicer: layer_heigth (layer_heigth → layer_height?)");
}

// French elides the article before a material that starts with a vowel.
TEST(Checker, TemperatureMessagesReadAsFrench) {
    TempDir dir;
    // The material name also names the file, so the two calls write separate archives.
    const auto message = [&](const std::string& type, const std::string& temperature) {
        Project project = valid_project();
        // Only the second filament is changed, which the sentences then call "filament 2".
        project.settings["filament_type"][1] = type;
        project.settings["nozzle_temperature"][1] = temperature;
        const fs::path path = project.write(dir / (type + ".3mf"));
        for (const auto& f : check_project(path.string(), u1()).findings) {
            // The first-layer temperature is checked under the same code and may be out of range
            // for the new material as well, so the key is needed to pick the right message.
            if (f.code == "check.filament_temperature" && f.evidence.key == "nozzle_temperature") return f.message;
        }
        return std::string();
    };
    plyv::testing::ScopedEnv french;
    french.set("PLYV_LOCALE", "fr");
    // Both places where the material appears are covered: "de l'ABS" after the verb and "l'ABS" as
    // the subject. The PETG message below must read "du PETG" and "le PETG" in the same places.
    EXPECT_EQ(message("ABS", "200"), "Le filament 2 est de l'ABS à 200 °C (nozzle_temperature) : l'ABS s'imprime d'habitude "
                                     "entre 230 et 270 °C.");
    const std::string petg = message("PETG", "200");
    // Tested in two pieces, so the usual temperature range for PETG is not fixed by this test.
    EXPECT_TRUE(text::contains(petg, "Le filament 2 est du PETG à 200 °C") && text::contains(petg, " : le PETG s'imprime")) << petg;
}

// The printer goes into the sentence with its article in French ("la Snapmaker U1"), with its possessive in English;
// a profile that names no printer reads as "the printer".
TEST(Checker, ThePrinterIsNamedWithItsArticle) {
    TempDir dir;
    Project project = valid_project();
    // One project raises both findings: 300 mm is above the printable height of 270.05 mm, and the
    // shift of 265 puts the cube at x 255 to 275, past the edge at 270.5.
    project.cube_height = 300;
    project.item_transform = "1 0 0 0 1 0 0 0 1 265 136 0";
    const fs::path path = project.write(dir / "tall.3mf");
    // The same settings under an empty name, so any difference in the messages comes from the name
    // alone.
    const Printer unnamed{"", u1().settings};
    struct Case {
        // Points to the shared printer or to the local unnamed one, both of which outlive the
        // table.
        const Printer* printer;
        Language language;
        const char* too_tall;
        const char* outside_bed;
    };
    const Case cases[] = {
        {&u1(), Language::fr, "L'objet cube mesure 300 mm de haut ; la Snapmaker U1 imprime jusqu'à 270.05 mm.",
         "L'objet cube dépasse du plateau de la Snapmaker U1 (x 255…275, y 126…146 ; zone imprimable x 0.5…270.5, y 1…271)."},
        {&u1(), Language::en, "The object cube is 300 mm tall; the Snapmaker U1 prints up to 270.05 mm.",
         "The object cube lies outside the Snapmaker U1's bed (x 255…275, y 126…146; printable area x 0.5…270.5, y 1…271)."},
        {&unnamed, Language::fr, "L'objet cube mesure 300 mm de haut ; l'imprimante imprime jusqu'à 270.05 mm.",
         "L'objet cube dépasse du plateau de l'imprimante (x 255…275, y 126…146 ; zone imprimable x 0.5…270.5, y 1…271)."},
        {&unnamed, Language::en, "The object cube is 300 mm tall; the printer prints up to 270.05 mm.",
         "The object cube lies outside the printer's bed (x 255…275, y 126…146; printable area x 0.5…270.5, y 1…271)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printer->name + " " + std::string(language_code(c.language)));
        const LanguageScope reader(c.language);
        // Keyed by code so both messages come from a single check. A finding that is absent reads
        // as an empty string below and fails the comparison without further tests.
        std::map<std::string, std::string> said;
        for (const auto& f : check_project(path.string(), *c.printer).findings) said[f.code] = f.message;
        EXPECT_EQ(said["check.too_tall"], c.too_tall);
        EXPECT_EQ(said["check.outside_bed"], c.outside_bed);
    }
}

TEST(SettingNames, NearestNameIsATypoAwayOrNothing) {
    const SettingsMap& schema = u1().settings;
    // No value for `nearest` means that no known name is close enough to suggest, as for
    // "my_own_setting" and the single letter "x".
    struct Case { std::string typed; std::optional<std::string> nearest; };
    for (const auto& c : std::vector<Case>{{"layer_heigth", "layer_height"},
                                           {"brim_widht", "brim_width"},
                                           {"Layer_Height", "layer_height"},  // letter case is a typo too
                                           {"wall_loop", "wall_loops"},
                                           {"my_own_setting", std::nullopt},
                                           {"x", std::nullopt}}) {
        EXPECT_EQ(nearest_name(c.typed, schema), c.nearest) << c.typed;
    }
    // The correctly spelt layer_height must pass in silence, which leaves one finding. The third
    // argument is the source to cite and comes back as the evidence's member, here a file that is
    // not part of any archive.
    const auto findings = check_setting_names({"layer_height", "brim_widht"}, schema, "pla.yaml");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence.key, "brim_widht");
    EXPECT_EQ(findings[0].evidence.member, "pla.yaml");
    EXPECT_EQ(findings[0].severity, Severity::warning);
}

TEST(PaintStates, LeavesAndSplitsOfThePaintingCode) {
    // An empty optional stands for a code that cannot be read, which is not the same as an empty
    // set of states.
    struct Case { std::string code; std::optional<std::set<int>> states; };
    // Codes are read from the right. 4 and 8 are complete leaves for states 1 and 2, while C
    // announces a second digit that is added to 3: "0C" gives 3 + 0 = 3 and "4C" gives 3 + 4 = 7.
    // "C" alone therefore ends too soon, and "4Z" fails because Z is no hexadecimal digit.
    for (const auto& c : std::vector<Case>{{"4", std::set<int>{1}},
                                           {"8", std::set<int>{2}},
                                           {"0C", std::set<int>{3}},
                                           {"4C", std::set<int>{7}},
                                           {"483", std::set<int>{1, 2}},  // a split node, then leaves of states 2 and 1
                                           {"C", std::nullopt},           // the second nibble is missing
                                           {"4Z", std::nullopt}}) {
        EXPECT_EQ(paint_states(c.code), c.states) << c.code;
    }
}

TEST(Findings, JsonAndReportWarningCarryTheEvidence) {
    const Finding f{Severity::error, "check.too_tall", "tall", {"printable_height", "3D/3dmodel.model", "cube"}};
    const Json j = to_json(f);
    EXPECT_EQ(j["severity"], "error");
    EXPECT_EQ(j["evidence"]["object"], "cube");
    // With no evidence at all the JSON must hold null for the key, not an empty string, so a
    // reader can tell that nothing is cited.
    const Finding bare{Severity::warning, "check.no_settings", "none", {}};
    EXPECT_TRUE(to_json(bare)["evidence"]["key"].is_null());
    const report::Warning w = to_warning(f);
    EXPECT_EQ(w.code, "check.too_tall");
    // The severity travels inside the warning's evidence, next to the member, so it is still there
    // once a finding has become a report warning.
    EXPECT_EQ(w.evidence["severity"], "error");
    EXPECT_EQ(w.evidence["member"], "3D/3dmodel.model");
}

// Into a conversion's report: errors first, the output's being for its printer left unsaid, and a finding the
// conversion has already given with its fix said once, by the conversion.
TEST(Findings, AConversionReportSaysEachThingOnce) {
    // The error stands last on purpose, so the expected order can only come from sorting and not
    // from the order given here.
    const Report report{"out.3mf",
                        {{Severity::warning, "check.filaments_beyond_toolheads", "five for four", {}},
                         {Severity::warning, ALREADY_FOR_PRINTER, "already", {}},
                         {Severity::error, "check.too_tall", "tall", {}}}};
    struct Case {
        std::vector<std::string> conversion_warnings;
        std::vector<std::string> expected;
    };
    // With no earlier warning the error moves to the front and the remark ALREADY_FOR_PRINTER is
    // dropped. slots.beyond_toolheads takes the place of check.filaments_beyond_toolheads, which
    // is then left out. slots.dropped has no counterpart among the findings, so both of them
    // follow it.
    for (const Case& c : std::vector<Case>{
             {{}, {"check.too_tall", "check.filaments_beyond_toolheads"}},
             {{"slots.beyond_toolheads"}, {"slots.beyond_toolheads", "check.too_tall"}},
             {{"slots.dropped"}, {"slots.dropped", "check.too_tall", "check.filaments_beyond_toolheads"}},
         }) {
        report::ReportBuilder diff("in.3mf", "out.3mf", "reference");
        // The conversion's own warnings have to be in the builder before the findings are added,
        // because they decide which findings would be repeats; they also keep their place at the
        // front.
        for (const auto& code : c.conversion_warnings) diff.add_warning({code, "said", Json::object()});
        add_to_report(report, diff);
        std::vector<std::string> codes;
        for (const auto& w : diff.report().warnings) codes.push_back(w.code);
        EXPECT_EQ(codes, c.expected) << text::join(c.conversion_warnings, ", ");
    }
}

}  // namespace
}  // namespace plyv::check
