// The filaments a project prints with, over which heights, and the slot plan built on them: used filaments on the
// toolheads, unused ones left out, crowded heights named, mixed filaments renumbered.
#include "backend/stages/slot_plan.hpp"

#include <gtest/gtest.h>

#include "backend/converter/converter.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/project/filament_usage.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/log.hpp"
#include "backend/support/zip.hpp"
#include "support/crafted_projects.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::stages {
namespace {

namespace fs = std::filesystem;
using plyv::testing::CraftedObject;
using plyv::testing::crafted_project;
using plyv::testing::make_archive;
using plyv::testing::TempDir;
using Members = std::vector<std::pair<std::string, std::string>>;

// The project is a temporary that is gone once the call returns, so the usage handed back has to
// stand on its own.
project::FilamentUsage usage_of(const fs::path& archive) { return project::filament_usage(project::SourceProject(archive.string())); }

// Collects the filaments that have an entry on the plate, whatever their heights. Plates are
// matched by their number, not by position, and a plate that is not listed gives an empty set.
std::set<int> used_on(const project::FilamentUsage& usage, int plate) {
    std::set<int> out;
    for (const auto& p : usage.plates) {
        if (p.plate != plate) continue;
        for (const auto& [f, ranges] : p.heights) out.insert(f);
    }
    return out;
}

// Turns the ranges into plain pairs of bottom and top, which can be compared with literals. A
// filament that does not print on the plate gives an empty list.
std::vector<std::pair<double, double>> heights_of(const project::FilamentUsage& usage, int plate, int filament) {
    std::vector<std::pair<double, double>> out;
    for (const auto& p : usage.plates) {
        if (p.plate != plate) continue;
        if (auto it = p.heights.find(filament); it != p.heights.end()) {
            for (const auto& r : it->second) out.emplace_back(r.bottom, r.top);
        }
    }
    return out;
}

// A model whose object 1 has three parts (components of meshes in 3D/Objects), set up in its model settings.
Members parts_project(const std::string& part_settings, const std::string& paint = "") {
    // The model and the model settings are replaced below by position, as members 0 and 2, so this
    // depends on the order in which crafted_project lists its members.
    Members members = crafted_project(4, {});
    std::string objects = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\"><resources>";
    // Bottom and top of parts 1 to 3 in mm. Part 3 lies within the heights of part 1, which the
    // cases use: on the same filament it adds no range, and as a modifier it has something to act
    // on.
    const double ranges[3][2] = {{0, 10}, {10, 30}, {5, 8}};
    for (int k = 0; k < 3; ++k) {
        std::string mesh = plyv::testing::crafted_box(ranges[k][0], ranges[k][1]);
        // Only one triangle of the first part is painted. If the box no longer held this exact
        // text, find would return npos and replace would throw, so the test cannot go on with an
        // unpainted mesh.
        if (k == 0 && !paint.empty()) {
            const std::string at = "<triangle v1=\"0\" v2=\"1\" v3=\"3\"";
            mesh.replace(mesh.find(at), at.size(), at + " paint_color=\"" + paint + "\"");
        }
        // The ids 1 to 3 link three places: these meshes, the components that refer to them, and
        // the part entries in the model settings.
        objects += "<object id=\"" + std::to_string(k + 1) + "\" type=\"model\">" + mesh + "</object>";
    }
    objects += "</resources></model>";
    // The build item moves the object by 50 mm in x and y but not in z, so the heights of the
    // meshes are also the heights on the plate.
    members[0].second =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\">"
        "<resources><object id=\"7\" type=\"model\"><components>"
        "<component p:path=\"/3D/Objects/a.model\" objectid=\"1\"/><component p:path=\"/3D/Objects/a.model\" objectid=\"2\"/>"
        "<component p:path=\"/3D/Objects/a.model\" objectid=\"3\"/></components></object></resources>"
        "<build><item objectid=\"7\" transform=\"1 0 0 0 1 0 0 0 1 50 50 0\"/></build></model>";
    // The object itself is set to filament 1, which a part without an extruder of its own falls
    // back on. The part entries go inside the object element, and the object stands on plate 1.
    members[2].second = "<config><object id=\"7\"><metadata key=\"extruder\" value=\"1\"/>" + part_settings +
                        "</object><plate><metadata key=\"plater_id\" value=\"1\"/><model_instance><metadata "
                        "key=\"object_id\" value=\"7\"/></model_instance></plate></config>";
    members.emplace_back("3D/Objects/a.model", objects);
    return members;
}

TEST(FilamentUsage, PartsPaintingAndColourPlanSayWhichFilamentsPrintWhere) {
    TempDir dir;
    const std::string part2 = "<part id=\"2\" subtype=\"normal_part\"><metadata key=\"extruder\" value=\"3\"/></part>";
    struct Case {
        const char* name;
        Members members;
        std::map<int, std::vector<std::pair<double, double>>> heights;  // plate 1
    };
    // In the first case part 3 takes the object's filament 1, and its 5 to 10 mm neighbourhood is
    // already covered: 5 to 8 falls inside 0 to 10, leaving one range. In the second, filament 3
    // must not appear, since a negative part prints nothing. In the third, one painted triangle
    // gives filament 2 the whole 0 to 10 of its part, not just the triangle's height.
    const std::vector<Case> cases = {
        {"parts on their own filaments, the third on the object's",
         parts_project(part2 + "<part id=\"3\" subtype=\"normal_part\"/>"),
         {{1, {{0, 10}}}, {3, {{10, 30}}}}},
        {"a modifier prints only inside the object, a negative part not at all",
         parts_project("<part id=\"2\" subtype=\"negative_part\"><metadata key=\"extruder\" value=\"3\"/></part>"
                       "<part id=\"3\" subtype=\"modifier_part\"><metadata key=\"extruder\" value=\"4\"/></part>"),
         {{1, {{0, 10}}}, {4, {{5, 8}}}}},
        // State 2 is painted on one triangle of part 1 (code "8": a leaf of state 2).
        {"painted states are filaments over their part's heights", parts_project(part2, "8"),
         {{1, {{0, 10}}}, {2, {{0, 10}}}, {3, {{10, 30}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto usage = usage_of(make_archive(dir / "p.3mf", c.members));
        // The heights mean something only when the usage could be worked out, so the test stops
        // here if it could not.
        ASSERT_TRUE(usage.known);
        // Built from every filament found on the plate, so a filament too many fails the
        // comparison just as a missing one does.
        std::map<int, std::vector<std::pair<double, double>>> got;
        for (int f : used_on(usage, 1)) got[f] = heights_of(usage, 1, f);
        EXPECT_EQ(got, c.heights);
    }
}

TEST(FilamentUsage, ToolChangesOfTheColourPlanStackFilamentsOverOneObject) {
    TempDir dir;
    // Each object is given as filament, bottom, top and plate: filament 2 from 0 to 12 mm on plate
    // 1, filament 5 from 0 to 3 mm on plate 2.
    Members members = crafted_project(6, {{2, 0, 12, 1}, {5, 0, 3, 2}});
    // Changes at 4 and 8 mm cut the object's 0 to 12 into three stretches for filaments 2, 3 and
    // 6. The pause at 6 mm names extruder 4 and is listed after the change at 8, yet it must
    // neither split a stretch nor add a filament.
    members.emplace_back("Metadata/custom_gcode_per_layer.xml",
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<custom_gcodes_per_layer><plate><plate_info id=\"1\"/>"
                         "<layer top_z=\"4\" type=\"2\" extruder=\"3\" color=\"\" extra=\"\" gcode=\"\"/>"
                         "<layer top_z=\"8\" type=\"2\" extruder=\"6\" color=\"\" extra=\"\" gcode=\"\"/>"
                         "<layer top_z=\"6\" type=\"1\" extruder=\"4\" color=\"\" extra=\"\" gcode=\"M0\"/></plate>"
                         "</custom_gcodes_per_layer>");
    const auto usage = usage_of(make_archive(dir / "plan.3mf", members));
    EXPECT_EQ(used_on(usage, 1), (std::set<int>{2, 3, 6}));  // the pause (type 1) names no filament that prints
    EXPECT_EQ(heights_of(usage, 1, 2), (std::vector<std::pair<double, double>>{{0, 4}}));
    EXPECT_EQ(heights_of(usage, 1, 3), (std::vector<std::pair<double, double>>{{4, 8}}));
    EXPECT_EQ(heights_of(usage, 1, 6), (std::vector<std::pair<double, double>>{{8, 12}}));
    // The plan's plate 1 leaves plate 2 alone.
    EXPECT_EQ(used_on(usage, 2), (std::set<int>{5}));
    // Even with a single head nothing is crowded: the stretches only touch at 4 and 8 mm, and a
    // shared boundary is not an overlap.
    EXPECT_TRUE(project::crowded_plates(usage, 1, 6, {}).empty());
}

TEST(FilamentUsage, CrowdedHeightsAreWhereMoreFilamentsPrintThanHeads) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<CraftedObject> objects;
        std::vector<std::pair<double, double>> crowded;  // plate 1; empty: none
        std::set<int> filaments;
    };
    // In the first case filaments 1 to 4 overlap from 2 mm and the fifth joins at 6, so five print
    // until three of them end at 10. In the third, filaments 1 to 4 print up to 5 mm and 3 to 6
    // above it, four each time. The last has five at the same heights, but split three and two
    // between plates, which are counted apart.
    const std::vector<Case> cases = {
        {"five overlap from 6 to 10 mm", {{1, 0, 10}, {2, 0, 10}, {3, 0, 20}, {4, 2, 10}, {5, 6, 20}}, {{6, 10}}, {1, 2, 3, 4, 5}},
        {"the fifth starts where the others end", {{1, 0, 10}, {2, 0, 10}, {3, 0, 10}, {4, 0, 10}, {5, 10, 20}}, {}, {}},
        {"six on one plate, four at most at once", {{1, 0, 5}, {2, 0, 5}, {3, 0, 12}, {4, 0, 12}, {5, 5, 12}, {6, 5, 12}}, {}, {}},
        {"five on two plates", {{1, 0, 10, 1}, {2, 0, 10, 1}, {3, 0, 10, 1}, {4, 0, 10, 2}, {5, 0, 10, 2}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto usage = usage_of(make_archive(dir / "p.3mf", crafted_project(6, c.objects)));
        const auto crowded = project::crowded_plates(usage, 4, 6, {});
        // An empty expectation means that no plate is reported, which is checked here because the
        // lines below read the first one.
        if (c.crowded.empty()) {
            EXPECT_TRUE(crowded.empty());
            continue;
        }
        ASSERT_EQ(crowded.size(), 1u);
        EXPECT_EQ(crowded[0].plate, 1);
        std::vector<std::pair<double, double>> heights;
        for (const auto& h : crowded[0].heights) heights.emplace_back(h.bottom, h.top);
        EXPECT_EQ(heights, c.crowded);
        EXPECT_EQ(crowded[0].filaments, c.filaments);
        // The 5 is fixed because just one case gets this far; a further crowded case with another
        // peak would need a field for it.
        EXPECT_EQ(crowded[0].most, 5);
    }
}

TEST(SlotPlan, UsedFilamentsGoOnTheHeadsAndTheLargestSharesWinThem) {
    TempDir dir;
    struct Case {
        const char* name;
        int filaments;
        std::vector<CraftedObject> objects;
        // One target for each source slot, counted from 0, with -1 for a filament that is left
        // out. The unused list counts from 0 as well, so filament 2 appears there as 1.
        std::vector<int> remap;  // by source slot
        std::vector<int> unused;
    };
    // When six are used, the four 9 mm objects on filaments 1, 3, 4 and 6 take targets 0 to 3 in
    // their old order, and the two 1 mm ones follow as 4 and 5. Unused filaments are dropped
    // except in the last case, where five print at once and the sixth is kept as slot 5 and not
    // listed as unused.
    const std::vector<Case> cases = {
        {"twelve, two used", 12, {{1, 0, 10}, {3, 0, 10}}, {0, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"four used of five keep their places", 5, {{1}, {2}, {3}, {4}}, {0, 1, 2, 3, -1}, {4}},
        {"nothing names a filament: the first prints", 3, {}, {0, -1, -1}, {1, 2}},
        // Six used: the smallest two (filaments 2 and 5, 1 mm tall) go after the four largest; nothing is unused.
        {"six used", 6, {{1, 0, 9}, {2, 9, 10}, {3, 0, 9}, {4, 0, 9}, {5, 9, 10}, {6, 0, 9}}, {0, 4, 1, 2, 5, 3}, {}},
        // The same and an unused seventh: the six fit four toolheads with swaps, the seventh leaves.
        {"six of seven used", 7, {{1, 0, 9}, {2, 9, 10}, {3, 0, 9}, {4, 0, 9}, {5, 9, 10}, {6, 0, 9}},
         {0, 4, 1, 2, 5, 3, -1}, {6}},
        // Five at once: the unused sixth stays, after the used ones, for the maker's merge.
        {"five at once of six", 6, {{1}, {2}, {3}, {4}, {5}}, {0, 1, 2, 3, 4, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = make_archive(dir / "p.3mf", crafted_project(c.filaments, c.objects));
        const project::SourceProject source(path.string());
        // The 4 is the number of toolheads the plan has to fit.
        const SlotPlan plan = plan_slots(project::filament_usage(source), source.settings().first, 4);
        std::vector<int> remap;
        // Only the targets are collected, so the comparison also fails if a source slot has no
        // entry; dropped ones must be there as -1.
        for (const auto& [from, to] : plan.remap) remap.push_back(to);
        EXPECT_EQ(remap, c.remap);
        EXPECT_EQ(plan.unused, c.unused);
    }
}

// Six used, at most four at once: filaments 4, 5 and 6 print one above the other and share the fourth toolhead.
TEST(SlotPlan, FilamentsThatNeverMeetShareAToolhead) {
    TempDir dir;
    // Filaments 1 to 3 print all the way up and take a head each. The ranges 0 to 8, 8 to 14 and
    // 14 to 20 of the other three meet only at their ends, so at each height one head is enough
    // for them.
    const fs::path path = make_archive(dir / "p.3mf", crafted_project(6, {{1, 0, 20}, {2, 0, 20}, {3, 0, 20}, {4, 0, 8}, {5, 8, 14}, {6, 14, 20}}));
    const project::SourceProject source(path.string());
    const SlotPlan plan = plan_slots(project::filament_usage(source), source.settings().first, 4);
    // Keys are filament numbers from 1 and values are toolheads from 0, so filaments 4, 5 and 6
    // all sit on head 3, the fourth.
    EXPECT_EQ(plan.toolhead_of, (std::map<int, int>{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 3}}));
    std::vector<int> remap;
    for (const auto& [from, to] : plan.remap) remap.push_back(to);
    EXPECT_EQ(remap, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Sharing a head is not a merge: the six filaments keep six slots of their own, and only the
    // head is common.
    EXPECT_EQ(plan.n_target, 6);
}

TEST(SlotPlan, MixedFilamentsFollowTheirPhysicalOnes) {
    // Entries are separated by semicolons, and the first two fields of each name physical
    // filaments, counted from 1. The second entry also ends in a pattern, 1434, whose digits are
    // filament numbers. Mixed filaments are numbered after the physical ones, so with four of
    // those these three are 5, 6 and 7.
    const std::string definitions = "1,2,0,0,50,0,g,w,m2,d1,o1,u1;3,4,1,1,13,0,g,w,m2,d0,o0,u2,1434;2,3,0,0,50";
    const SettingsMap source = {{"filament_settings_id", {"A", "B", "C", "D"}}, {"mixed_filament_definitions", definitions}};
    // Unchanged slots: the very text, every mixed filament where it was.
    const auto same = renumber_mixed_filaments(source, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 4);
    EXPECT_EQ(same.definitions, definitions);
    // Maps each surviving mixed filament's old number to its new one; here nothing changes.
    EXPECT_EQ(same.numbers, (std::map<int, int>{{5, 5}, {6, 6}, {7, 7}}));
    // Filament 1 dropped, the others moved down: the blend of 1 and 2 goes, the others follow and renumber.
    // The second one's pattern (1434) names filament 1 too.
    const auto moved = renumber_mixed_filaments(source, {{0, -1}, {1, 0}, {2, 1}, {3, 2}}, 3);
    // Only the blend of 2 and 3 is left, now 1 and 2. Three physical filaments remain, so it takes
    // number 4, and the two that went have no entry in the map.
    EXPECT_EQ(moved.definitions, "1,2,0,0,50");
    EXPECT_EQ(moved.numbers, (std::map<int, int>{{7, 4}}));
    // A pattern follows its filaments: 3 and 4 swapped.
    const auto swapped = renumber_mixed_filaments(source, {{0, 0}, {1, 1}, {2, 3}, {3, 2}}, 4);
    // The swap reaches the pattern digit by digit: 1434 becomes 1343. Fields that name no filament
    // stay as they were, and 3,4 becomes 4,3 without being sorted.
    EXPECT_EQ(swapped.definitions, "1,2,0,0,50,0,g,w,m2,d1,o1,u1;4,3,1,1,13,0,g,w,m2,d0,o0,u2,1343;2,4,0,0,50");
    // The same drop without a pattern: the blend of 3 and 4 now survives, because nothing in it
    // names filament 1. The two left take 4 and 5 in their old order.
    const SettingsMap plain = {{"filament_settings_id", {"A", "B", "C", "D"}}, {"mixed_filament_definitions", "1,2,0;3,4,0;2,3,0"}};
    const auto renumbered = renumber_mixed_filaments(plain, {{0, -1}, {1, 0}, {2, 1}, {3, 2}}, 3);
    EXPECT_EQ(renumbered.definitions, "2,3,0;1,2,0");
    EXPECT_EQ(renumbered.numbers, (std::map<int, int>{{6, 4}, {7, 5}}));
    // Settings without the key give no definitions at all.
    EXPECT_FALSE(renumber_mixed_filaments(SettingsMap{{"filament_settings_id", {"A"}}}, {{0, 0}}, 1).definitions);
}

// A small stand-alone target: four nozzles, and lists of four for the filaments, in line with the
// 4 toolheads that the warnings below speak of.
Json u1_reference() {
    return Json{{"printer_model", "Snapmaker U1"},
                {"printer_settings_id", "Snapmaker U1 (0.4 nozzle)"},
                {"printable_area", {"0x0", "270x0", "270x270", "0x270"}},
                {"printable_height", "270"},
                {"nozzle_diameter", {"0.4", "0.4", "0.4", "0.4"}},
                {"layer_height", "0.2"},
                {"filament_settings_id", {"Generic PLA", "Generic PLA", "Generic PLA", "Generic PLA"}},
                {"filament_colour", {"#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF"}},
                {"filament_type", {"PLA", "PLA", "PLA", "PLA"}}};
}

// The settings and the model settings are read back from the written archive, so the tests check
// what a slicer would open and not only the result in memory.
struct Converted {
    converter::ConversionResult result;
    SettingsMap settings;
    std::string model_settings;
};

// Runs a whole conversion under fixed file names in dir. A second call with the same dir
// overwrites out.3mf, so anything needed from the first output must be read before it. The name
// crafted.3mf also shows up in an error message that a test below expects.
Converted convert_crafted(const TempDir& dir, const Members& members, stages::ConversionSettings settings = {},
                          const std::vector<rules::RuleDefinition>& rules = {}) {
    const fs::path source = make_archive(dir / "crafted.3mf", members);
    const fs::path reference = make_archive(dir / "ref.3mf", {{"Metadata/project_settings.config", u1_reference().dump()}});
    const fs::path output = dir / "out.3mf";
    // Needs a name: an unnamed capture would be destroyed at the end of this line, before the
    // conversion starts.
    log::Capture quiet;
    Converted c{converter::convert({source.string(), reference.string(), output.string(), settings, rules, false}), {}, {}};
    zip::Reader written(output.string());
    c.settings = json::parse(written.read("Metadata/project_settings.config"));
    c.model_settings = written.read("Metadata/model_settings.config");
    return c;
}

// Keeps the order and any repeats, so comparing with a list of one code also shows that the
// warning came once.
std::vector<std::string> codes_starting(const report::ConversionReport& report, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& w : report.warnings) {
        if (text::starts_with(w.code, prefix)) out.push_back(w.code);
    }
    return out;
}

TEST(SlotPlanConversion, TwelveFilamentsOfWhichTwoPrintBecomeTwoWithTheRestListed) {
    TempDir dir;
    plyv::testing::ScopedEnv env;
    // The summary is compared as English text, so the language is fixed here and does not depend
    // on the machine.
    env.set("PLYV_LOCALE", std::string("en"));
    const auto c = convert_crafted(dir, crafted_project(12, {{1, 0, 10}, {3, 0, 5}}));
    // Names and colours carry the source position: the second entry left is filament 3, whose
    // colour ends in 12 because the first one's ends in 10.
    EXPECT_EQ(c.settings["filament_settings_id"], Json({"Bambu PLA Basic 1", "Bambu PLA Basic 3"}));
    EXPECT_EQ(c.settings["filament_colour"], Json({"#000010", "#000012"}));
    // Object 2 printed with filament 3, now the second.
    EXPECT_NE(c.model_settings.find("value=\"box 2\"/>\n    <metadata key=\"extruder\" value=\"2\""), std::string::npos);
    std::vector<int> unused;
    for (const auto& e : c.result.diff.slot_remaps) {
        if (e.unused) unused.push_back(static_cast<int>(e.from_index) + 1);
        // The flag and the target must agree for every slot: unused exactly when there is no
        // target.
        EXPECT_EQ(e.unused, e.to_index < 0);
    }
    EXPECT_EQ(unused, (std::vector<int>{2, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Leaving out filaments that nothing uses is reported in the remaps and the summary, and must
    // raise no warning.
    EXPECT_EQ(codes_starting(c.result.diff, "slots."), std::vector<std::string>{});
    EXPECT_EQ(codes_starting(c.result.diff, "filament_reference"), std::vector<std::string>{});
    const Json sections = report::summarise(c.result.diff);
    EXPECT_NE(sections.dump().find("Filaments nothing in the model prints with, left out: 2 (Bambu PLA Basic 2), 4 ("),
              std::string::npos);
}

// A rule matches the filaments the model prints with: a TPU left unused in the list must not slow a PLA print.
TEST(SlotPlanConversion, RulesMatchOnlyTheFilamentsThatPrint) {
    rules::RuleDefinition tpu;
    tpu.name = "TPU";
    tpu.match.filament_type = "TPU";
    tpu.overrides = Json{{"outer_wall_speed", "25"}};
    // In the second pair the user's map gives the TPU a slot although no object prints with it.
    // Being in the output is then not enough for the rule to match.
    for (const auto& [tpu_prints, mapped] : std::vector<std::pair<bool, bool>>{{false, false}, {false, true}, {true, false}}) {
        SCOPED_TRACE(std::string(tpu_prints ? "TPU prints" : "TPU unused") + (mapped ? ", the user's map puts it on T2" : ""));
        TempDir dir;
        Members members = crafted_project(2, tpu_prints ? std::vector<CraftedObject>{{1, 0, 10}, {2, 0, 10}}
                                                        : std::vector<CraftedObject>{{1, 0, 10}});
        // The crafted settings are rewritten in place, before the archive is made, to turn the
        // second filament into TPU.
        for (auto& [name, data] : members) {
            if (name != "Metadata/project_settings.config") continue;
            Json settings = json::parse(data);
            settings["filament_type"] = Json({"PLA", "TPU"});
            data = settings.dump();
        }
        stages::ConversionSettings settings;
        if (mapped) settings.slot_map = {{0, 0}, {1, 1}};
        const auto c = convert_crafted(dir, members, settings, {tpu});
        EXPECT_EQ(c.result.diff.rules_matched.size(), tpu_prints ? 1u : 0u);
        const Json* speed = json::find(c.settings, "outer_wall_speed");
        // The speed may be absent or hold some other value when the rule does not match; only 25
        // shows that the override was applied.
        EXPECT_EQ(speed != nullptr && *speed == Json("25"), tpu_prints) << (speed ? speed->dump() : "absent");
    }
}

TEST(SlotPlanConversion, FiveFilamentsAtOneHeightAreNamedWithTheHeightsAndTheFix) {
    TempDir dir;
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", std::string("en"));
    // Filaments 1-4 from the bed, 5 from 6 mm up; on plate 2 filament 6 alone.
    const auto c = convert_crafted(dir, crafted_project(6, {{1, 0, 10}, {2, 0, 10}, {3, 0, 20}, {4, 2, 10}, {5, 6, 20}, {6, 0, 5, 2}}));
    EXPECT_EQ(c.settings["filament_settings_id"].size(), 6u);  // all used, none dropped
    const auto& warnings = c.result.diff.warnings;
    const auto crowded = std::find_if(warnings.begin(), warnings.end(), [](const report::Warning& w) { return w.code == "slots.crowded_height"; });
    ASSERT_NE(crowded, warnings.end());
    // Neighbouring colours differ by one step of blue, and of these equally close pairs the
    // message names the first, 1 and 2.
    EXPECT_EQ(crowded->message,
              "Plate 1 prints 5 filaments at one height (6.00 to 10.00 mm) and the printer has only 4 toolheads: "
              "filaments 1 (#000010), 2 (#000011), 3 (#000012), 4 (#000013), 5 (#000014). To print it, merge "
              "filaments of close colours onto one toolhead with a slot map (closest: 1 and 2).");
    EXPECT_EQ(crowded->evidence["plate"], 1);
    EXPECT_EQ(crowded->evidence["heights"], Json::parse("[[6.0, 10.0]]"));
    EXPECT_EQ(codes_starting(c.result.diff, "slots."), std::vector<std::string>{"slots.crowded_height"});
    // The output's own check finds it too, and the report does not say it twice.
    const auto& findings = c.result.output_check.findings;
    // The finding must stay in the output check, once, while the report's own warnings leave it
    // out.
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(), [](const auto& f) { return f.code == "check.tool_crowded_height"; }), 1);
    EXPECT_EQ(codes_starting(c.result.diff, "check.tool_crowded"), std::vector<std::string>{});
}

TEST(SlotPlanConversion, EveryCrowdedStretchOfAPlateIsNamedInFrench) {
    TempDir dir;
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", std::string("fr"));
    // Five at once below 5 mm and above 10 mm, four in between; filaments 1 and 6 never meet.
    const auto c = convert_crafted(dir, crafted_project(6, {{1, 0, 5}, {2, 0, 20}, {3, 0, 20}, {4, 0, 20}, {5, 0, 20}, {6, 10, 20}}));
    const auto& warnings = c.result.diff.warnings;
    const auto crowded = std::find_if(warnings.begin(), warnings.end(), [](const report::Warning& w) { return w.code == "slots.crowded_height"; });
    ASSERT_NE(crowded, warnings.end());
    EXPECT_EQ(crowded->message,
              "Le plateau 1 imprime 5 filaments à la même hauteur (de 0.00 à 5.00 mm, de 10.00 à 20.00 mm) alors que "
              "l'imprimante n'a que 4 têtes : filaments 1 (#000010), 2 (#000011), 3 (#000012), 4 (#000013), 5 (#000014), "
              "6 (#000015). Pour l'imprimer, fusionnez des filaments de couleurs proches sur une tête avec la "
              "correspondance des slots (les plus proches : 1 et 2).");
    // The evidence holds plain numbers, the same in any language, so callers need not take the
    // heights from the message.
    EXPECT_EQ(crowded->evidence["heights"], Json::parse("[[0.0, 5.0], [10.0, 20.0]]"));
}

// The same six: two spool swaps on toolhead 4, as the first layer above each start begins (0.2 mm layers), in a
// colour plan of the output's own.
TEST(SlotPlanConversion, PartsSharingAToolheadGetColourSwapPauses) {
    TempDir dir;
    stages::ConversionSettings pauses;
    pauses.insert_swap_pauses = true;
    const auto c = convert_crafted(dir, crafted_project(6, {{1, 0, 20}, {2, 0, 20}, {3, 0, 20}, {4, 0, 8}, {5, 8, 14}, {6, 14, 20}}),
                                   pauses);
    const auto& swaps = c.result.diff.swap_instructions;
    // ASSERT, because both entries are read by index below.
    ASSERT_EQ(swaps.size(), 2u);
    // Filament 5 starts at 8 mm, and with 0.2 mm layers the first layer above that has its top at
    // 8.2. In the same way the start at 14 gives 14.2.
    EXPECT_DOUBLE_EQ(swaps[0].z, 8.2);
    // The toolhead is counted from 1 here, to match the T4 of the label, whereas the slot plan
    // counts the same head as 3.
    EXPECT_EQ(swaps[0].toolhead, 4);
    EXPECT_EQ(swaps[0].from_slot, 4);
    EXPECT_EQ(swaps[0].to_slot, 5);
    EXPECT_EQ(swaps[0].label, "T4: #000013 → #000014");
    EXPECT_DOUBLE_EQ(swaps[1].z, 14.2);
    EXPECT_EQ(swaps[1].label, "T4: #000014 → #000015");
    // Read now, because the second conversion below writes to the same path.
    const std::string document = zip::Reader(c.result.output_path).read("Metadata/custom_gcode_per_layer.xml");
    EXPECT_NE(document.find("<plate_info id=\"1\"/>\n<layer top_z=\"8.2\" type=\"1\""), std::string::npos) << document;
    EXPECT_NE(document.find("<layer top_z=\"14.2\" type=\"1\""), std::string::npos) << document;
    // Four at most print at once, so the shared head calls for swaps but not for a warning about
    // crowded heights.
    EXPECT_EQ(codes_starting(c.result.diff, "slots."), std::vector<std::string>{});

    // Without pauses asked for, no colour plan appears.
    const auto plain = convert_crafted(dir, crafted_project(6, {{1, 0, 20}, {2, 0, 20}, {3, 0, 20}, {4, 0, 8}, {5, 8, 14}, {6, 14, 20}}));
    EXPECT_FALSE(zip::Reader(plain.result.output_path).has("Metadata/custom_gcode_per_layer.xml"));
}

TEST(SlotPlanConversion, TheUsersSlotMapWinsAndOneNamingNoFilamentIsRefused) {
    TempDir dir;
    stages::ConversionSettings mapped;
    // Pairs of source slot and target, both counted from 0.
    mapped.slot_map = {{0, 0}, {2, 1}, {5, 2}};  // filament 6 is unused, yet the user put it on head 3
    const auto c = convert_crafted(dir, crafted_project(12, {{1, 0, 10}, {3, 0, 5}}), mapped);
    std::vector<int> remap;
    for (const auto& e : c.result.diff.slot_remaps) remap.push_back(static_cast<int>(e.to_index));
    // Slots 0, 2 and 5 go where the map sends them. Slots 1 and 3 are not in the map and keep
    // their own index, so slot 1 shares target 1 with slot 2. Slot 4 and those from 6 on get -1.
    // The highest target is 3, so four filaments are written.
    EXPECT_EQ(remap, (std::vector<int>{0, 1, 1, 3, -1, 2, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(c.settings["filament_settings_id"].size(), 4u);

    stages::ConversionSettings beyond;
    // Slot 9 is filament 10 when counted from 1, which is how the message puts it; the project has
    // just five.
    beyond.slot_map = {{9, 1}};
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", std::string("en"));
    // Caught by hand because the message is compared as well. FAIL covers the case where nothing
    // is thrown, and an exception of another type passes through and fails the test.
    try {
        convert_crafted(dir, crafted_project(5, {{1}}), beyond);
        FAIL() << "a slot map naming filament 10 of five was accepted";
    } catch (const stages::RequestOptionError& e) {
        EXPECT_STREQ(e.what(), "--slot-map: no filament 10: crafted.3mf has 5 filaments");
    }
}

}  // namespace
}  // namespace plyv::stages
