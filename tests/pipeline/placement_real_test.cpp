// Where converted objects land, and what PrusaSlicer volumes become: every real project through the converter,
// its geometry measured before and after from the meshes themselves.
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "backend/converter/converter.hpp"
#include "backend/project/model_geometry.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/plate_layout.hpp"
#include "support/fixtures.hpp"
#include "support/real_projects.hpp"
#include "support/scoped_env.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using plyv::testing::TempDir;

constexpr const char* U1_PROJECT = "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf";
// The U1's printable area, 270 by 270 mm, is written out here and not read from the reference, so
// a reference with another bed needs new numbers.
constexpr double U1_MIN_X = 0.5, U1_MIN_Y = 1, U1_MAX_X = 270.5, U1_MAX_Y = 271;

using plyv::testing::model_parts;

// Source and output are measured by the same code from their own meshes, so the comparison does
// not depend on what the converter reports.
std::vector<project::BuildItem> items_of(const std::string& archive_path) {
    return project::build_items(model_parts(archive_path), "3D/3dmodel.model");
}

// The layout of the printing parts alone, as the slicer places objects: modifiers may reach past the bed.
project::Box printing_layout(const std::string& archive_path) {
    const auto settings = zip::Reader(archive_path).read_if_present("Metadata/model_settings.config");
    const project::NonPrintingParts skip = settings ? project::non_printing_parts(*settings) : project::NonPrintingParts{};
    project::Box layout;
    for (const auto& item : project::build_items(model_parts(archive_path), "3D/3dmodel.model", &skip)) {
        for (int k = 0; k < 3 && !item.box.empty(); ++k) {
            layout.min[k] = std::min(layout.min[k], item.box.min[k]);
            layout.max[k] = std::max(layout.max[k], item.box.max[k]);
        }
    }
    return layout;
}

// True as well when there are no model settings or they name no plate. Otherwise the first and the
// last "<plate>" must be the same one.
bool single_plate(const std::string& archive_path) {
    auto settings = zip::Reader(archive_path).read_if_present("Metadata/model_settings.config");
    if (!settings) return true;
    const auto first = settings->find("<plate>");
    return first == std::string::npos || first == settings->rfind("<plate>");
}

std::vector<fs::path> convertible_fixtures() {
    std::vector<fs::path> out;
    for (const auto& path : plyv::testing::all_fixture_archives()) {
        const std::string relative = fs::relative(path, plyv::testing::fixtures_dir()).string();
        if (text::starts_with(relative, "presets/") || text::starts_with(relative, "sliced/")) continue;
        if (path.stem() == "only_3dmodel_file" || path.stem() == "beam-lattice-only") continue;  // refused
        out.push_back(path);
    }
    return out;
}

struct Converted {
    report::ConversionReport report;
    std::string output;
};

Converted convert_for_u1(const fs::path& source, const TempDir& dir, const std::string& output_name = "out.3mf") {
    const std::string reference = (dir / "reference.3mf").string();
    if (!fs::exists(reference)) fs::copy_file(plyv::testing::fixture(U1_PROJECT), reference);
    stages::ConversionSettings settings;
    settings.reference_profile = "reference";
    log::Capture quiet;
    const std::string output = (dir / output_name).string();
    auto result = converter::convert({source.string(), reference, output, settings,
                                      rules::load_rules(plyv::testing::source_dir() / "rules_seed"), false});
    return {std::move(result.diff), output};
}

// The cases share nothing: each makes its own folder and its own copy of the reference.
class Placement : public ::testing::TestWithParam<fs::path> {};

// The 0-based plate each build item of an archive is listed on in its model settings (0 when none lists it), and
// how many plates they hold.
std::pair<std::vector<int>, std::size_t> listed_plates(const std::string& archive_path,
                                                       const std::vector<project::BuildItem>& items) {
    const auto settings = zip::Reader(archive_path).read_if_present("Metadata/model_settings.config");
    const auto lists = settings ? writer::plate_lists(*settings)
                                : std::vector<std::vector<writer::InstanceRef>>{};
    const auto instances = writer::instances_of(items);
    std::vector<int> out;
    for (const auto& instance : instances) {
        int plate = 0;
        for (std::size_t k = 0; k < lists.size(); ++k) {
            for (const auto& listed : lists[k]) {
                if (listed.object_id == instance.object_id && listed.instance == instance.instance) plate = static_cast<int>(k);
            }
        }
        out.push_back(plate);
    }
    return {out, std::max<std::size_t>(1, lists.size())};
}

// Every object keeps its shape and its place beside the others on its plate: only the build items move, those of
// one plate all by one translation on the bed plane. A single-plate layout that fits the U1 bed lies on it.
TEST_P(Placement, GeometryMovesAsOneAndLandsOnTheBedWhenItFits) {
    const fs::path source = GetParam();
    TempDir dir;
    const Converted converted = convert_for_u1(source, dir);
    const auto before = items_of(source.string()), after = items_of(converted.output);
    ASSERT_EQ(before.size(), after.size());
    ASSERT_FALSE(before.empty());
    const auto [plate_of, plates] = listed_plates(converted.output, after);

    std::map<int, std::array<double, 2>> move;  // by plate
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto &a = before[i].box, &b = after[i].box;
        ASSERT_EQ(a.empty(), b.empty()) << before[i].object;
        if (a.empty()) continue;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(b.max[k] - b.min[k], a.max[k] - a.min[k], 1e-3) << before[i].object << " axis " << k;
        }
        EXPECT_NEAR(b.min[2], a.min[2], 1e-3) << before[i].object;
        const std::array<double, 2> d = {b.min[0] - a.min[0], b.min[1] - a.min[1]};
        const auto [first, fresh] = move.try_emplace(plate_of[i], d);
        EXPECT_NEAR(d[0], first->second[0], 1e-3) << before[i].object;
        EXPECT_NEAR(d[1], first->second[1], 1e-3) << before[i].object;
    }
    const project::Box layout = printing_layout(converted.output);
    const double width = layout.max[0] - layout.min[0], depth = layout.max[1] - layout.min[1];
    const bool fits = width <= U1_MAX_X - U1_MIN_X && depth <= U1_MAX_Y - U1_MIN_Y;
    EXPECT_TRUE(converted.report.placement.contains("message"));
    if (plates > 1) {
        EXPECT_EQ(converted.report.placement["rule"], "per_plate");
        return;  // each plate on its own bed: plates_real_test
    }
    if (!single_plate(source.string()) || layout.empty()) return;
    if (fits) {
        EXPECT_GE(layout.min[0], U1_MIN_X - 1e-3);
        EXPECT_LE(layout.max[0], U1_MAX_X + 1e-3);
        EXPECT_GE(layout.min[1], U1_MIN_Y - 1e-3);
        EXPECT_LE(layout.max[1], U1_MAX_Y + 1e-3);
    } else {
        EXPECT_EQ(converted.report.placement["rule"], "does_not_fit");
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Placement, ::testing::ValuesIn(convertible_fixtures()), [](const auto& test_info) {
    std::string name;
    for (char c : test_info.param.stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// The placements the real projects measured off the U1 bed before: the Cura frame (269.5 mm on a 270 mm bed)
// is centred, plain objects at 0,0 move onto the printable area, the delta-bed cube moves by its bed's origin.
TEST(PlacementOfRealProjects, SaysWhereTheObjectsWent) {
    plyv::testing::ScopedEnv env;
    // The messages are compared word for word, so the language is fixed instead of being taken
    // from the machine.
    env.set("PLYV_LOCALE", "en");
    TempDir dir;
    const auto frame = convert_for_u1(plyv::testing::fixture("cura/UMS5_frame.3mf"), dir, "frame.3mf");
    // The frame is 269.5 mm wide, which leaves 0.25 mm on each side of the 270 mm bed: 0.5 + 0.25
    // = 0.75 and 270.5 - 0.25 = 270.25. In y it is centred on (1 + 271) / 2 = 136.
    EXPECT_EQ(frame.report.placement["rule"], "centred");
    EXPECT_EQ(frame.report.placement["after"], "x 0.75…270.25, y 33.25…238.75");
    EXPECT_EQ(frame.report.placement["message"],
              "The objects were centred on the Snapmaker U1's bed (x 0.75…270.25, y 33.25…238.75), keeping their "
              "relative positions.");
    const auto plain = convert_for_u1(plyv::testing::fixture("plain/pyramid_vertexcolor.3mf"), dir, "plain.3mf");
    // The pyramid's corner goes from 0,0 to 3.5,4, which is 3 mm inside the bed's corner at 0.5,1
    // on both axes.
    EXPECT_EQ(plain.report.placement["rule"], "shifted");
    EXPECT_EQ(plain.report.placement["before"], "x 0…10, y 0…10");
    EXPECT_EQ(plain.report.placement["after"], "x 3.5…13.5, y 4…14");
    // The delta printer's round bed is centred on 0,0: its outline's corner, not 0,0, is the origin.
    const auto delta = convert_for_u1(
        plyv::testing::fixture("prusa/slicr3d-prusaslicer261_CR-3D_Calibration_Cube.3mf"), dir, "delta.3mf");
    EXPECT_EQ(delta.report.placement["rule"], "shifted");
    EXPECT_NEAR(delta.report.placement["dx"].get<double>(), 118.5, 0.01);
}

// A tiny PrusaSlicer project built here: a delta printer (round bed around 0,0) whose 300 mm wide object cannot
// fit the U1 bed, and one whose small object sits off the U1 bed once shifted by the origin difference.
std::string prusa_project(const fs::path& path, double half_width, double x) {
    const auto f = [](double v) { return text::format_g(v); };
    // The object is a tetrahedron, twice half_width wide, 10 mm deep and 10 mm high. Its mesh is
    // centred on x = 0, so the x in the build item's transform is where its middle stands.
    const std::string model =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
        "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
        "xmlns:slic3rpe=\"http://schemas.slic3r.org/3mf/2017/06\">\n <resources>\n  <object id=\"1\" type=\"model\">\n"
        "   <mesh>\n    <vertices>\n     <vertex x=\"" + f(-half_width) + "\" y=\"-5\" z=\"0\"/>\n     <vertex x=\"" +
        f(half_width) + "\" y=\"-5\" z=\"0\"/>\n     <vertex x=\"0\" y=\"5\" z=\"0\"/>\n     <vertex x=\"0\" y=\"0\" "
        "z=\"10\"/>\n    </vertices>\n    <triangles>\n     <triangle v1=\"0\" v2=\"2\" v3=\"1\"/>\n     <triangle "
        "v1=\"0\" v2=\"1\" v3=\"3\"/>\n     <triangle v1=\"1\" v2=\"2\" v3=\"3\"/>\n     <triangle v1=\"2\" v2=\"0\" "
        "v3=\"3\"/>\n    </triangles>\n   </mesh>\n  </object>\n </resources>\n <build>\n  <item objectid=\"1\" "
        "transform=\"1 0 0 0 1 0 0 0 1 " + f(x) + " 0 0\"/>\n </build>\n</model>\n";
    std::string bed;
    // Thirty-six points, 10 degrees apart, on a circle of radius 200, so the outline reaches -200
    // on both axes. Rounding to three decimals turns a cosine that is only nearly zero into 0
    // instead of a number with an exponent.
    for (int i = 0; i < 36; ++i) {
        const double a = i * 3.14159265358979 / 18;
        bed += (i ? "," : "") + f(std::round(200 * std::cos(a) * 1000) / 1000) + "x" + f(std::round(200 * std::sin(a) * 1000) / 1000);
    }
    zip::Writer out(path.string());
    out.add("[Content_Types].xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n");
    out.add("3D/3dmodel.model", model);
    out.add("Metadata/Slic3r_PE.config", "; generated by PrusaSlicer 2.6.1\n; bed_shape = " + bed +
                                             "\n; filament_settings_id = \"Generic PLA\"\n; layer_height = 0.2\n");
    // The archive has to be complete before the path is handed back, because the caller converts
    // it at once.
    out.close();
    return path.string();
}

TEST(PlacementOfADeltaBedProject, CentresWhatFitsAndWarnsAboutWhatDoesNot) {
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    TempDir dir;
    // Shifted by the round bed's corner (-200, -200) the object at x = 150 would end near x = 350.
    const auto small = convert_for_u1(prusa_project(dir / "small.3mf", 20, 150), dir, "small-out.3mf");
    EXPECT_EQ(small.report.placement["rule"], "centred");
    EXPECT_EQ(small.report.placement["after"], "x 115.5…155.5, y 131…141");
    const auto item = items_of(small.output).at(0).box;
    EXPECT_NEAR(item.min[0], 115.5, 1e-3);
    EXPECT_NEAR(item.max[1], 141, 1e-3);

    const auto large = convert_for_u1(prusa_project(dir / "large.3mf", 150, 0), dir, "large-out.3mf");
    EXPECT_EQ(large.report.placement["rule"], "does_not_fit");
    std::vector<report::Warning> placement_warnings;
    for (const auto& w : large.report.warnings) {
        if (w.code == "placement.does_not_fit") placement_warnings.push_back(w);
    }
    ASSERT_EQ(placement_warnings.size(), 1u);
    EXPECT_EQ(placement_warnings[0].message,
              "The objects take up 300 × 10 mm and do not fit the Snapmaker U1's bed (270 × 270 mm): they stay where "
              "the move put them; rearrange or scale them before printing.");
    env.set("PLYV_LOCALE", "fr");
    const auto french = convert_for_u1(prusa_project(dir / "large.3mf", 150, 0), dir, "large-fr.3mf");
    EXPECT_NE(json::text_form(french.report.placement["message"]).find("dépassent du plateau"), std::string::npos);
}

// An archive whose model holds no object is refused before anything is written, in the user's language.
TEST(EmptyModel, IsRefusedWithAMessageInTheUsersLanguage) {
    TempDir dir;
    const fs::path source = plyv::testing::fixture("plain/only_3dmodel_file.3mf");
    for (const auto& [locale, message] : std::vector<std::pair<std::string, std::string>>{
             {"en", "only_3dmodel_file.3mf holds no object: its 3D model is empty, so there is nothing to print. Open "
                    "the project in your slicer, add the objects and save it again."},
             {"fr", "only_3dmodel_file.3mf ne contient aucun objet : son modèle 3D est vide, il n'y a rien à "
                    "imprimer. Ouvrez le projet dans votre trancheur, ajoutez-y les objets puis enregistrez-le."}}) {
        plyv::testing::ScopedEnv env;
        env.set("PLYV_LOCALE", locale);
        try {
            convert_for_u1(source, dir, "empty-" + locale + ".3mf");
            ADD_FAILURE() << "converted";
        } catch (const project::ProfileLoadError& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_FALSE(fs::exists(dir / ("empty-" + locale + ".3mf")));
    }
    // The settings reader used for suggestions still reads it.
    EXPECT_NO_THROW(project::read_source_settings(source.string()));
}

// PrusaSlicer itself reads the converted project: parts on both extruders in the source stay on both.
std::map<std::string, int> toolchanges(const fs::path& project, const TempDir& dir, const std::string& name) {
    // The name keeps the G-code and the log of the two runs apart in one folder. The settings file
    // is the same for both and is simply written again.
    const fs::path ini = dir / "two-extruders.ini", gcode = dir / (name + ".gcode");
    {
        // Two plain extruders and no custom G-code, so that only the model decides which extruder prints what.
        std::ofstream out(ini);
        // The stream ends with this block, so the file is flushed and closed before the slicer
        // opens it. The bed spans 1000 mm around 0,0 so that both the source's and the U1's
        // placement fit on it, and the wipe tower is off so that it adds no tool changes of its
        // own.
        out << "nozzle_diameter = 0.4,0.4\nextruder_offset = 0x0,0x0\nretract_length = 1,1\nstart_gcode = \n"
               "end_gcode = \ntoolchange_gcode = \nbefore_layer_gcode = \nlayer_gcode = \nstart_filament_gcode = \"\"\n"
               "end_filament_gcode = \"\"\nwipe_tower = 0\nbed_shape = -500x-500,500x-500,500x500,-500x500\n";
    }
    const std::string command = "prusa-slicer --export-gcode --load '" + ini.string() + "' -o '" + gcode.string() +
                                "' '" + project.string() + "' > '" + (dir / (name + ".log")).string() + "' 2>&1";
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and the G-code is read regardless.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, int> tools;
    std::ifstream in(gcode);
    for (std::string line; std::getline(in, line);) {
        // A tool change is a line with T and a digit. Asking for the digit keeps out other lines
        // that begin with T.
        if (line.size() >= 2 && line[0] == 'T' && std::isdigit(static_cast<unsigned char>(line[1]))) {
            ++tools[text::trim(line)];
        }
    }
    return tools;
}

TEST(PrusaVolumes, KeepTheirExtrudersForPrusaSlicerAndTheTarget) {
    // Skipped rather than failed where the slicer is missing, as it is an outside program that the
    // converter does not need.
    if (std::system("command -v prusa-slicer > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "prusa-slicer is not installed (scripts/setup.sh installs it): the converted PrusaSlicer "
                        "projects are not read back";
    }
    TempDir dir;
    const fs::path source = plyv::testing::fixture("prusa/superslicer_IDEX Calibration.3mf");
    const auto before = toolchanges(source, dir, "source");
    // If the source did not use both extruders, finding both in the output would prove nothing
    // about what the conversion kept.
    ASSERT_GT(before.count("T0"), 0u);
    ASSERT_GT(before.count("T1"), 0u);
    const Converted converted = convert_for_u1(source, dir);
    const auto after = toolchanges(converted.output, dir, "output");
    // Only the presence of each tool is compared, not the number of changes.
    EXPECT_GT(after.count("T0"), 0u);
    EXPECT_GT(after.count("T1"), 0u);

    // The target's model settings name each part and its extruder.
    const std::string settings = zip::Reader(converted.output).read("Metadata/model_settings.config");
    std::map<std::string, int> parts_by_extruder;
    // The step of one moves past the tag just found; without it, find would return the same
    // position for ever.
    for (std::size_t at = 0; (at = settings.find("<part ", at)) != std::string::npos; ++at) {
        const std::size_t extruder = settings.find("key=\"extruder\" value=\"", at);
        ASSERT_NE(extruder, std::string::npos);
        // The searched text, from key to the opening quote of the value, is 22 characters long, so
        // the number starts there and runs up to the next quote.
        ++parts_by_extruder[settings.substr(extruder + 22, settings.find('"', extruder + 22) - extruder - 22)];
    }
    EXPECT_EQ(parts_by_extruder["1"], parts_by_extruder["2"]);
    // Needed beside the equality above: a missing entry reads as 0 from the map, so an output
    // without parts would pass that check with 0 and 0.
    EXPECT_GT(parts_by_extruder["2"], 0);
}

}  // namespace
}  // namespace plyv
