// The translation tables and the rules every row follows, on small inputs that show each rule.
#include <gtest/gtest.h>

#include "backend/project/cura_project.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/settings_translation.hpp"
#include "backend/support/json.hpp"
#include "support/fixtures.hpp"

namespace plyv::project {
namespace {

// Finds the first carried entry that wrote the target key. The pointer leads into t.carried, so it
// holds only while that Translation lives; null means no row wrote the key, and callers must check
// for it before reading a field.
const report::SettingCarriedOver* carried(const Translation& t, const std::string& target) {
    for (const auto& c : t.carried) {
        if (c.target_key == target) return &c;
    }
    return nullptr;
}

// Looks up by source key, where carried() looks up by target key. An empty result means the key is
// not among those left behind, so comparing with "" checks for absence, not for an empty reason.
std::string reason_left(const Translation& t, const std::string& source) {
    for (const auto& n : t.not_carried) {
        if (n.source_key == source) return n.reason;
    }
    return "";
}

// The check runs one way: a table key absent from the real U1 project fails, while a project key
// that no table writes passes.
TEST(TranslationTables, EveryTargetKeyIsOneTheU1ProjectHolds) {
    const SettingsMap u1 = project::read_project_settings(plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").string());
    for (SourceSlicer slicer : {SourceSlicer::prusaslicer, SourceSlicer::cura}) {
        const auto targets = translation_targets(slicer);
        // Without a minimum size, an empty table would pass the loop below without checking
        // anything.
        EXPECT_GT(targets.size(), 40u);
        for (const auto& key : targets) EXPECT_TRUE(u1.contains(key)) << key;
    }
}

TEST(TranslateSettings, PrusaSlicerRowsConvertOrSayWhyNot) {
    SourceValues v;
    // Per-filament lists in the result get this length. With three slots and the temperatures
    // "200,210", the third slot repeats the last value given, so 200, 210, 210 is expected.
    v.filaments = 3;
    v.print = {{"layer_height", "0.2"},
               {"first_layer_height", "75%"},          // of layer_height
               {"external_perimeter_speed", "50%"},    // of perimeter_speed
               {"perimeter_speed", "40"},
               {"fill_pattern", "stars"},
               {"top_fill_pattern", "spiral-ish"},     // no such value in the target
               {"brim_width", "0"},                    // no brim, whatever brim_type says
               {"brim_type", "outer_only"},
               {"ironing", "0"},
               {"ironing_type", "top"},
               {"temperature", "200,210"},             // two filaments' worth for three slots
               {"bed_temperature", "0,0,0"},           // 0: the source leaves the bed alone
               {"filament_retract_length", "nil;1.2;nil"},
               {"filament_diameter", "2.85"},
               {"bed_shape", "0x0,200x0,200x200"},
               {"wipe_into_support", "1"}};
    const Translation t = translate_settings(SourceSlicer::prusaslicer, v);
    // The expected value is Json so that its type counts too: "0.15" must be a string, and
    // per-filament values must be arrays of strings.
    struct Case { const char* target; Json value; };
    // The percentages are resolved against their base rows: 75% of 0.2 gives 0.15, and 50% of 40
    // gives 20. Brim and ironing each combine two source keys: a width of 0 and an ironing of 0
    // win over the type set beside them.
    const std::vector<Case> cases = {
        {"initial_layer_print_height", "0.15"},
        {"outer_wall_speed", "20"},
        {"inner_wall_speed", "40"},
        {"sparse_infill_pattern", "tri-hexagon"},
        {"brim_type", "no_brim"},
        {"ironing_type", "no ironing"},
        {"nozzle_temperature", Json::array({"200", "210", "210"})},
        {"filament_retraction_length", Json::array({"nil", "1.2", "nil"})},  // nil: the printer's own
    };
    for (const auto& c : cases) {
        // ASSERT ends the test on a missing row, since the next line dereferences the pointer.
        ASSERT_TRUE(carried(t, c.target)) << c.target;
        // The report entry and the settings to be written must hold the same value, so both are
        // compared with the one expectation.
        EXPECT_EQ(carried(t, c.target)->value, c.value) << c.target;
        EXPECT_EQ(t.settings[c.target], c.value) << c.target;
    }
    // The report keeps the value as it was written, "75%", and not the 0.15 worked out from it.
    // The loop above has already shown that this entry exists.
    EXPECT_EQ(carried(t, "initial_layer_print_height")->source_value, "75%");
    // Each way of not being carried has its own reason: a value the row cannot map, a 0 that means
    // unset, a number outside the range, a key that belongs to the printer, and a key with no
    // counterpart.
    EXPECT_EQ(reason_left(t, "top_fill_pattern"), "unmapped-value");
    EXPECT_EQ(reason_left(t, "bed_temperature"), "not-set");
    EXPECT_EQ(reason_left(t, "filament_diameter"), "out-of-range");
    EXPECT_EQ(reason_left(t, "bed_shape"), "printer-setting");
    EXPECT_EQ(reason_left(t, "wipe_into_support"), "no-equivalent");
    // A row that is refused must write no target key at all, not an empty or default one.
    EXPECT_FALSE(t.settings.contains("hot_plate_temp"));
    EXPECT_FALSE(t.settings.contains("top_surface_pattern"));
    // Every source key counts as read, whether it was carried or left behind: 16 here.
    EXPECT_EQ(t.read, v.print.size());
}

// PrusaSlicer's temperature 0 sends no temperature after the first layer: the nozzle stays at the first layer's.
TEST(TranslateSettings, AnUnsetTemperatureHoldsTheFirstLayers) {
    // The fallback works slot by slot. In the second case slot 1 has 0 and takes 260 from the
    // first layer, while slot 2 keeps its own 215 and not the first layer's 220. In the third, a
    // first layer of 0 takes nothing away from a temperature that is set.
    struct Case { const char* temperature; const char* first_layer; Json nozzle; };
    for (const auto& c : std::vector<Case>{{"0,0", "260,255", Json::array({"260", "255"})},
                                           {"0,215", "260,220", Json::array({"260", "215"})},
                                           {"230,215", "0,0", Json::array({"230", "215"})}}) {
        SourceValues v;
        v.filaments = 2;
        v.print = {{"temperature", c.temperature}, {"first_layer_temperature", c.first_layer}};
        const Translation t = translate_settings(SourceSlicer::prusaslicer, v);
        EXPECT_EQ(t.settings["nozzle_temperature"], c.nozzle) << c.temperature << " / " << c.first_layer;
    }
}

TEST(TranslateSettings, AnObjectsOwnSettingsAloneAreTranslated) {
    // The print's values serve only as a base for the object's percentages. Those here that the
    // object also sets differ from the object's, so that a mix-up would show in the result.
    const std::map<std::string, std::string, std::less<>> print = {
        {"layer_height", "0.2"}, {"perimeters", "2"}, {"perimeter_speed", "40"}, {"temperature", "215"},
        {"fill_density", "15%"}};
    const std::map<std::string, std::string, std::less<>> own = {
        {"perimeters", "6"},
        {"external_perimeter_speed", "50%"},  // of the print's perimeter_speed: the object sets none
        {"first_layer_height", "50%"},        // of the object's own layer height
        {"layer_height", "0.3"},
        {"fill_pattern", "stars"},
        {"temperature", "230"},               // a filament setting: not one an object holds
        {"bed_shape", "0x0,200x0"},
        {"wipe_into_support", "1"}};
    // The object's own value is the base where it has one: 50% of its layer height 0.3 gives 0.15,
    // where the print's 0.2 would give 0.1. It sets no perimeter_speed, so 50% is taken of the
    // print's 40, giving 20.
    const Translation t = translate_object_settings(SourceSlicer::prusaslicer, own, print);
    // The whole result is compared, so a print value that slipped in, such as the 15% infill
    // density or the speed of 40, would fail as an extra key.
    EXPECT_EQ(t.settings, Json::parse(R"({"layer_height":"0.3","initial_layer_print_height":"0.15","wall_loops":"6",
                                          "sparse_infill_pattern":"tri-hexagon","outer_wall_speed":"20"})"));
    // Only the object's eight keys count: five are carried and three are left, as the size check
    // at the end confirms.
    EXPECT_EQ(t.read, own.size());
    EXPECT_EQ(reason_left(t, "bed_shape"), "printer-setting");
    EXPECT_EQ(reason_left(t, "wipe_into_support"), "no-equivalent");
    EXPECT_EQ(reason_left(t, "temperature"), "no-equivalent");
    EXPECT_EQ(reason_left(t, "fill_density"), "");  // the print's, not the object's: neither carried nor left
    EXPECT_EQ(t.not_carried.size(), 3u);
}

TEST(TranslateSettings, AFilamentOverrideKeepsAnEarlierRowsEntryForItsUnsetSlots) {
    // The Cura table writes nozzle_temperature from the material's default, then from the project's own value.
    SourceValues v;
    // Two rows write the same target, and their order matters: the default gives 225 and 240, then
    // the project's value replaces slot 1 with 215. Its empty second entry must leave the 240 in
    // place instead of blanking it.
    v.filaments = 2;
    v.per_extruder = {{"default_material_print_temperature", {"225", "240"}},
                      {"material_print_temperature", {"215", ""}}};  // the second extruder does not override it
    const Translation t = translate_settings(SourceSlicer::cura, v);
    EXPECT_EQ(t.settings["nozzle_temperature"], Json::array({"215", "240"}));
}

TEST(TranslateSettings, CuraValuesConvertByKind) {
    SourceValues v;
    v.filaments = 1;
    // One value for each kind of conversion: a bare number gains a percent sign, a percentage
    // becomes a ratio (95 to 0.95), True becomes "1", and 100.0 loses its needless decimals.
    v.per_extruder = {{"infill_sparse_density", {"100"}},
                      {"material_flow", {"95"}},
                      {"support_enable", {"True"}},
                      {"adhesion_type", {"raft"}},
                      {"speed_print", {"100.0"}},
                      {"speed_wall", {"=math.ceil(speed_print * 30 / 70)"}},
                      {"gantry_height", {"60"}}};
    const Translation t = translate_settings(SourceSlicer::cura, v);
    EXPECT_EQ(t.settings["sparse_infill_density"], "100%");
    EXPECT_EQ(t.settings["filament_flow_ratio"], Json::array({"0.95"}));
    EXPECT_EQ(t.settings["enable_support"], "1");
    // A single source value can write more than one target key: raft sets the number of raft
    // layers and also turns the brim off.
    EXPECT_EQ(t.settings["raft_layers"], "4");
    EXPECT_EQ(t.settings["brim_type"], "no_brim");
    EXPECT_EQ(t.settings["sparse_infill_speed"], "100");
    EXPECT_EQ(reason_left(t, "gantry_height"), "printer-setting");
    EXPECT_EQ(reason_left(t, "speed_wall"), "no-equivalent");  // no row: the table has speed_wall_0 and _x
}

TEST(CuraValues, ResolvedAsCuraStacksItsContainers) {
    // The material gives temperatures at three depths. The bed's 80 is replaced by the machine's
    // 85, and the nozzle's 240 by the 245 of the hotend whose id equals the variant's name, N 0.4.
    // The 260 belongs to another hotend and must not be picked.
    const std::string material = R"(<?xml version="1.0"?>
<fdmmaterial xmlns="http://www.ultimaker.com/material" version="1.3">
  <metadata><name><brand>Acme</brand><material>PETG</material><color>Red</color><label>Red PETG</label></name>
    <color_code>#ff0000</color_code></metadata>
  <properties><density>1.27</density><diameter>1.75</diameter></properties>
  <settings>
    <setting key="print temperature">240</setting>
    <setting key="heated bed temperature">80</setting>
    <machine><machine_identifier manufacturer="x" product="Test Printer"/>
      <setting key="heated bed temperature">85</setting>
      <hotend id="N 0.4"><setting key="print temperature">245</setting></hotend>
      <hotend id="N 0.8"><setting key="print temperature">260</setting></hotend>
    </machine>
  </settings>
</fdmmaterial>)";
    // Containers are listed with the strongest first, so index 0, the user's changes, wins over
    // the quality profile below it. The stack names acme_petg_test while the material's member is
    // acme_petg.xml.fdm_material, so the lookup cannot rely on equal names.
    const CuraMembers members = {
        {"Cura/Printer.global.cfg", "[containers]\n0 = Printer_user\n1 = quality_global\n2 = test_printer\n"},
        {"Cura/Printer_user.inst.cfg", "[values]\nadhesion_type = brim\nlayer_height = 0.3\n"},
        {"Cura/quality_global.inst.cfg", "[values]\nlayer_height = 0.2\nadhesion_type = skirt\n"},
        {"Cura/left.extruder.cfg",
         "[metadata]\nposition = 0\nenabled = True\n[containers]\n0 = left_user\n1 = left_quality\n2 = acme_petg_test\n"
         "3 = nozzle04\n"},
        {"Cura/left_user.inst.cfg", "[values]\ninfill_sparse_density = 40\n"},
        {"Cura/left_quality.inst.cfg",
         "[values]\ninfill_sparse_density = 20\nmaterial_print_temperature = =default_material_print_temperature - 5\n"},
        {"Cura/nozzle04.inst.cfg", "[general]\nname = N 0.4\n[metadata]\ntype = variant\n[values]\nbrim_width = 7\n"},
        {"Cura/right.extruder.cfg", "[metadata]\nposition = 1\nenabled = False\n[containers]\n0 = right_user\n"},
        {"Cura/right_user.inst.cfg", "[values]\ninfill_sparse_density = 90\n"},
        {"Cura/acme_petg.xml.fdm_material", material},
    };
    const SourceValues v = cura_values(members);
    EXPECT_EQ(v.filaments, 1u);  // the right extruder is disabled
    // Returns the first extruder's value, which is enough because only one is enabled. A missing
    // key and an empty list both read as "(none)", so a failure prints that text instead of
    // dereferencing the end iterator.
    auto one = [&](const char* key) {
        auto it = v.per_extruder.find(key);
        return it == v.per_extruder.end() || it->second.empty() ? std::string("(none)") : it->second.front();
    };
    EXPECT_EQ(one("infill_sparse_density"), "40");   // the extruder's user value over its quality
    EXPECT_EQ(one("layer_height"), "0.3");           // the global user value over the global quality
    EXPECT_EQ(one("adhesion_type"), "brim");
    EXPECT_EQ(one("brim_width"), "7");               // from the nozzle variant
    EXPECT_EQ(one("default_material_print_temperature"), "245");  // this machine, this nozzle
    // The formula is worked out on the resolved value: 245 - 5 = 240. Had the material's general
    // 240 been the base, the result would be 235.
    EXPECT_EQ(one("material_print_temperature"), "240");          // "=default_material_print_temperature - 5"
    EXPECT_EQ(one("default_material_bed_temperature"), "85");
    EXPECT_EQ(one("material_type"), "PETG");
    EXPECT_EQ(one("material_colour"), "#FF0000");
    EXPECT_EQ(one("material_name"), "Acme Red PETG");
}

// Walls given as a thickness become Cura's own count, reported as the thickness the maker set.
TEST(CuraValues, WallThicknessGivesCurasWallCount) {
    // The user and nozzle texts are appended straight after a [values] line, so each setting in
    // them needs its own line end. An empty text leaves the section without values.
    struct Case {
        const char* name;
        const char* user;     // the extruder's user values
        const char* nozzle;   // the variant's values
        const char* walls;    // wall_loops written, "(none)" when nothing is
    };
    // The count is 1 + round((thickness - outer width) / inner width). For 1.2 and 0.4 that is 1 +
    // 2 = 3. The half-way case is 1 + round(2.5), which gives 3 when rounded to even and 4 when
    // rounded up. A thickness of 0.1 would come out as 0, so a wall count of at least one has to
    // be enforced for it.
    const std::vector<Case> cases = {
        {"widths from the nozzle", "wall_thickness = 1.2\n", "machine_nozzle_size = 0.4\n", "3"},
        {"no nozzle: Cura's 0.4 mm", "wall_thickness = 2\n", "", "5"},
        {"outer and inner widths of their own", "wall_thickness = 2\nwall_line_width_0 = 0.4\nwall_line_width_x = 0.5\n",
         "machine_nozzle_size = 0.6\n", "4"},  // 1 + round(1.6 / 0.5)
        {"line_width for every wall", "wall_thickness = 1.5\nline_width = 0.5\n", "machine_nozzle_size = 0.4\n", "3"},
        {"a width that is a reference", "wall_thickness = 1.2\nwall_line_width = =line_width\nline_width = 0.3\n", "", "4"},
        {"half way rounds to even, as Python does", "wall_thickness = 1.75\n", "machine_nozzle_size = 0.5\n", "3"},
        {"thinner than one line is one wall", "wall_thickness = 0.1\n", "machine_nozzle_size = 0.4\n", "1"},
        {"no thickness: no walls", "wall_thickness = 0\n", "", "0"},
        {"spiral: one wall", "wall_thickness = 2\nmagic_spiralize = True\n", "", "1"},
        {"a count set beside wins", "wall_thickness = 1.2\nwall_line_count = 5\n", "machine_nozzle_size = 0.4\n", "5"},
        {"a formula thickness is not followed", "wall_thickness = =line_width * 2\n", "", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's container stands above the nozzle's, so its widths win over the nozzle size.
        // The extruder has no enabled line and still counts as enabled.
        const CuraMembers members = {
            {"Cura/Printer.global.cfg", "[general]\nname = My Ender\n[containers]\n0 = Printer_user\n1 = ender\n"},
            {"Cura/Printer_user.inst.cfg", "[values]\nlayer_height = 0.2\n"},
            {"Cura/e0.extruder.cfg", "[metadata]\nposition = 0\n[containers]\n0 = e0_user\n1 = nozzle\n"},
            {"Cura/e0_user.inst.cfg", std::string("[values]\n") + c.user},
            {"Cura/nozzle.inst.cfg", std::string("[general]\nname = 0.4mm Nozzle\n[metadata]\ntype = variant\n[values]\n") +
                                         c.nozzle},
        };
        const SourceValues v = cura_values(members);
        EXPECT_EQ(v.printer, "My Ender");
        const Translation t = translate_settings(SourceSlicer::cura, v);
        // The key is asked for before it is read, because the formula case writes no wall_loops.
        EXPECT_EQ(t.settings.contains("wall_loops") ? t.settings["wall_loops"].get<std::string>() : "(none)", c.walls);
        // A count worked out from the thickness must be reported under wall_thickness, the key the
        // maker set. The case with a wall_line_count of its own is excluded, as its count does not
        // come from the thickness.
        if (const report::SettingCarriedOver* walls = carried(t, "wall_loops"); walls && std::string(c.user).find("wall_line_count") == std::string::npos) {
            EXPECT_EQ(walls->source_key, "wall_thickness");
            EXPECT_EQ(reason_left(t, "wall_thickness"), "");  // carried, not "no equivalent"
        }
        for (const auto& n : t.not_carried) EXPECT_NE(n.source_key, "wall_line_count");  // not a setting of the maker's
    }
}

TEST(CuraObjects, AnObjectsOwnSettingsInTheTargetsNames) {
    const std::string model = R"(<?xml version="1.0"?>
<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" xmlns:cura="http://software.ultimaker.com/xml/cura/3mf/2015/10">
 <resources>
  <object id="1" name="walls" type="model">
   <metadatagroup>
    <metadata name="cura:drop_to_buildplate">True</metadata>
    <metadata name="cura:extruder_nr">0</metadata>
    <metadata name="cura:wall_thickness">2.0</metadata>
    <metadata name="cura:wall_line_width_x">0.5</metadata>
    <metadata name="cura:infill_sparse_density">35.0</metadata>
    <metadata name="cura:support_enable">True</metadata>
    <metadata name="cura:meshfix_union_all">False</metadata>
   </metadatagroup>
   <mesh/>
  </object>
  <object id="2" name="plain" type="model"><metadatagroup><metadata name="cura:print_order">2</metadata></metadatagroup><mesh/></object>
  <object id="3" name="denser" type="model">
   <metadatagroup>
    <metadata name="cura:infill_mesh">True</metadata>
    <metadata name="cura:infill_sparse_density">80</metadata>
   </metadatagroup>
   <mesh/>
  </object>
  <object id="4" type="model"><metadatagroup><metadata name="cura:wall_line_count">4</metadata></metadatagroup><mesh/></object>
 </resources>
 <build><item objectid="1"/><item objectid="2"/><item objectid="3"/><item objectid="4"/></build>
</model>)";
    // The project supplies what an object lacks: its 0.6 nozzle becomes the outer wall's width.
    // Its thickness of 1.2 must give way to the object's 2.0.
    SourceValues project;
    project.filaments = 1;
    project.per_extruder = {{"machine_nozzle_size", {"0.6"}}, {"wall_thickness", {"1.2"}}};
    // With those widths the sum is 1 + round(1.4 / 0.5) = 1 + round(2.8) = 4. Objects 2 and 3 must
    // have no entry at all, not an empty one.
    const CuraObjectSettings out = translate_cura_objects(model, project);
    // walls: 1 + round((2.0 - 0.6) / 0.5), the outer line the nozzle's width, the inner the object's own.
    EXPECT_EQ(out.objects, (std::map<std::string, TargetSettings>{
                               {"1", {{"wall_loops", "4"}, {"sparse_infill_density", "35%"},
                                      {"inner_wall_line_width", "0.5"}, {"enable_support", "1"}}},
                               {"4", {{"wall_loops", "4"}}}}));
    // Both lists are flattened to text so that one comparison covers object, key and value or
    // reason. An object without a name is called by its id, as in "object 4".
    std::vector<std::string> carried, left;
    for (const auto& c : out.carried) carried.push_back(c.object + ": " + c.source_key + "=" + json::text_form(c.source_value));
    for (const auto& n : out.not_carried) left.push_back(n.object + ": " + n.source_key + " " + n.reason);
    // Order counts in this comparison, and it is not the model's order: infill_sparse_density
    // comes before wall_line_width_x, though the object lists them the other way round.
    EXPECT_EQ(carried, (std::vector<std::string>{"walls: wall_thickness=2.0", "walls: infill_sparse_density=35.0",
                                                 "walls: wall_line_width_x=0.5", "walls: support_enable=True",
                                                 "object 4: wall_line_count=4"}));
    // Placement facts (build plate, print order, extruder) are no settings; the modifier mesh has no part in the
    // target.
    EXPECT_EQ(left, (std::vector<std::string>{"walls: meshfix_union_all no-equivalent", "denser: infill_mesh no-part"}));
}

}  // namespace
}  // namespace plyv::project
