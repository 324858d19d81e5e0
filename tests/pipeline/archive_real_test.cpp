// Archives as readers take them, through the whole conversion: member names an archive repeats, models the slicer
// cannot print, and the producer every converted project names for the target slicer.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "backend/check/checker.hpp"
#include "backend/converter/converter.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"
#include "support/real_projects.hpp"
#include "support/scoped_env.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using plyv::testing::TempDir;

constexpr const char* U1_PROJECT = "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf";
constexpr const char* REPEATED = "prusa/prusaslicer29-mmu3-painted-repeated-members.3mf";
constexpr const char* LATTICE = "plain/beam-lattice-only.3mf";

// A conversion against `reference` (the genuine U1 project when empty), or its refusal.
converter::ConversionResult convert(const fs::path& source, const TempDir& dir, const std::string& output_name,
                                    fs::path reference = {}, bool bambu = false) {
    if (reference.empty()) {
        reference = dir / "reference.3mf";
        if (!fs::exists(reference)) fs::copy_file(plyv::testing::fixture(U1_PROJECT), reference);
    }
    stages::ConversionSettings settings;
    settings.reference_profile = reference.stem().string();
    log::Capture quiet;
    return converter::convert({source.string(), reference.string(), (dir / output_name).string(), settings,
                               rules::load_rules(plyv::testing::source_dir() / "rules_seed"), bambu});
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

bool installed(const char* program) { return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0; }

// The five emboss SVGs of the MMU3 project are each stored eight times, all copies alike. The conversion takes each
// once, says so, and writes an archive every reader takes as it is.
TEST(RepeatedMembers, EachIsWrittenOnceFromItsLastCopyAndTheReportNamesThem) {
    const fs::path source = plyv::testing::fixture(REPEATED);
    const std::vector<std::string> svgs = {"3D/6582f05437cbe4ed544fd968_Aztec Logo - Lockup Light.svg", "3D/0.svg",
                                           "3D/3.svg", "3D/1.svg", "3D/2.svg"};
    TempDir dir;
    const auto result = convert(source, dir, "out.3mf");
    const fs::path output = dir / "out.3mf";

    std::vector<report::Warning> repeated;
    for (const auto& w : result.diff.warnings) {
        if (w.code == "archive.repeated_members") repeated.push_back(w);
    }
    ASSERT_EQ(repeated.size(), 1u);
    for (const auto& svg : svgs) {
        EXPECT_NE(repeated[0].message.find(svg + " (8 copies)"), std::string::npos) << repeated[0].message;
        EXPECT_EQ(repeated[0].evidence["copies"][svg], 8) << svg;
    }
    EXPECT_EQ(repeated[0].evidence["copies"].size(), 5u);
    EXPECT_EQ(repeated[0].evidence["identical"], true);

    // Read back by other readers: unzip finds no damage and lists each name once.
    EXPECT_EQ(std::system(("unzip -tqq '" + output.string() + "' > /dev/null").c_str()), 0);
    const std::string listing = run("unzip -Z1 '" + output.string() + "'");
    std::multiset<std::string> names;
    for (const auto& line : text::split(listing, "\n")) {
        if (!line.empty()) names.insert(line);
    }
    EXPECT_EQ(names.size(), 14u) << listing;
    for (const auto& name : names) EXPECT_EQ(names.count(name), 1u) << name;
    for (const auto& svg : svgs) {
        // unzip prints every copy of the source's name: eight times what the output holds once.
        const std::string once = run("unzip -p '" + output.string() + "' '" + svg + "'");
        ASSERT_FALSE(once.empty()) << svg;
        std::string eight;
        for (int i = 0; i < 8; ++i) eight += once;
        EXPECT_EQ(run("unzip -p '" + source.string() + "' '" + svg + "'"), eight) << svg;
    }
    // The checker reads the output as a project, as it now reads the source.
    const SettingsMap reference = project::read_project_settings(plyv::testing::fixture(U1_PROJECT).string());
    for (const fs::path& archive : {output, source}) {
        for (const auto& finding : check::check_project(archive.string(), {"Snapmaker U1", reference}).findings) {
            EXPECT_NE(finding.code, "check.not_readable") << archive << ": " << finding.message;
        }
    }
    if (installed("prusa-slicer")) {
        EXPECT_NE(run("prusa-slicer --info '" + output.string() + "'").find("number_of_facets"), std::string::npos);
    }
}

// The beam lattice sample of the 3MF Consortium: nothing a triangle slicer prints, refused before any output.
TEST(UnprintableModels, TheBeamLatticeSampleIsRefusedSayingWhyInTheUsersLanguage) {
    TempDir dir;
    for (const auto& [locale, message] : plyv::testing::beam_lattice_refusal()) {
        SCOPED_TRACE(locale);
        plyv::testing::ScopedEnv env;
        env.set("PLYV_LOCALE", locale);
        const std::string output = std::string("lattice-") + locale + ".3mf";
        try {
            convert(plyv::testing::fixture(LATTICE), dir, output);
            ADD_FAILURE() << "converted";
        } catch (const project::ProfileLoadError& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_FALSE(fs::exists(dir / output));
    }
}

constexpr const char* CORE = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
constexpr const char* BEAMS = "http://schemas.microsoft.com/3dmanufacturing/beamlattice/2017/02";
constexpr const char* SLICES = "http://schemas.microsoft.com/3dmanufacturing/slice/2015/07";
constexpr const char* PRODUCTION = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06";
const std::string VERTICES = "<vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
                             "<vertex x=\"0\" y=\"10\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10\"/></vertices>";
const std::string TRIANGLES = "<triangles><triangle v1=\"0\" v2=\"2\" v3=\"1\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/>"
                              "</triangles>";
const std::string LATTICE_OF_TWO = "<b:beamlattice radius=\"1\" minlength=\"0.0001\" cap=\"sphere\"><b:beams>"
                                   "<b:beam v1=\"0\" v2=\"3\"/><b:beam v1=\"1\" v2=\"2\"/></b:beams></b:beamlattice>";

// A root model with one object; `extensions` lists prefix=namespace pairs, `required` its requiredextensions.
std::string model(const std::string& mesh, const std::string& extensions, const std::string& required) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xmlns=\"" + std::string(CORE) +
           "\"" + extensions + (required.empty() ? "" : " requiredextensions=\"" + required + "\"") +
           "><resources><object id=\"1\" type=\"model\"><mesh>" + mesh +
           "</mesh></object></resources><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 50 50 0\"/>"
           "</build></model>";
}

// Only shapes the slicer cannot read are refused; a triangle anywhere, or empty meshes alone, go on as before.
TEST(UnprintableModels, ShapesTheSlicerCannotReadAreRefusedAndTrianglesAnywhereAreNot) {
    const std::string beams_ns = std::string(" xmlns:b=\"") + BEAMS + "\"";
    const std::string slices_ns = std::string(" xmlns:s=\"") + SLICES + "\"";
    const std::string production_ns = std::string(" xmlns:p=\"") + PRODUCTION + "\"";
    const std::string refusal_end =
        ". Export the model as a triangle mesh (STL, or 3MF with meshes) from the program that made it, open it in "
        "your slicer and save the project.";
    struct Case {
        const char* why;
        std::vector<std::pair<std::string, std::string>> members;
        std::string refusal;  // empty: converts
    };
    const std::vector<Case> cases = {
        {"beams only, their extension required",
         {{"3D/3dmodel.model", model(VERTICES + "<triangles/>" + LATTICE_OF_TWO, beams_ns, "b")}},
         "m.3mf holds nothing the slicer can print: its objects are a beam lattice only, without a single triangle, "
         "and the slicer prints triangle meshes only; the file also requires 3MF extensions the slicer does not "
         "support (beam lattice)" + refusal_end},
        {"shapes held as slices only",
         {{"3D/3dmodel.model", model("<vertices/><triangles/>", slices_ns + production_ns, "p s")}},
         "m.3mf holds nothing the slicer can print: its objects have no triangles, the file describes their shapes "
         "through 3MF extensions the slicer does not support (slices)" + refusal_end},
        {"a lattice in a part of its own, an undeclared extension named as written",
         {{"3D/3dmodel.model",
           "<model xmlns=\"" + std::string(CORE) + "\"" + production_ns + " requiredextensions=\"p q\"><resources>"
           "<object id=\"2\"><components><component p:path=\"/3D/Objects/lattice.model\" objectid=\"1\"/>"
           "</components></object></resources><build><item objectid=\"2\"/></build></model>"},
          {"3D/Objects/lattice.model", model(VERTICES + LATTICE_OF_TWO, beams_ns, "")}},
         "m.3mf holds nothing the slicer can print: its objects are a beam lattice only, without a single triangle, "
         "and the slicer prints triangle meshes only; the file also requires 3MF extensions the slicer does not "
         "support (q)" + refusal_end},
        {"a lattice beside triangles", {{"3D/3dmodel.model", model(VERTICES + TRIANGLES + LATTICE_OF_TWO, beams_ns, "b")}},
         ""},
        {"empty meshes and nothing else", {{"3D/3dmodel.model", model("<vertices/><triangles/>", "", "")}}, ""},
        {"triangles in another part", {{"3D/3dmodel.model",
                                        "<model xmlns=\"" + std::string(CORE) + "\"" + production_ns +
                                            " requiredextensions=\"p\"><resources><object id=\"2\"><components>"
                                            "<component p:path=\"/3D/Objects/mesh.model\" objectid=\"1\"/>"
                                            "</components></object></resources><build><item objectid=\"2\"/></build>"
                                            "</model>"},
                                       {"3D/Objects/mesh.model", model(VERTICES + TRIANGLES, "", "")}},
         ""},
    };
    plyv::testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const fs::path source = plyv::testing::make_archive(dir / "m.3mf", c.members);
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(convert(source, dir, "out.3mf"));
            EXPECT_TRUE(fs::exists(dir / "out.3mf"));
            continue;
        }
        try {
            convert(source, dir, "out.3mf");
            ADD_FAILURE() << "converted";
        } catch (const project::ProfileLoadError& e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
        EXPECT_FALSE(fs::exists(dir / "out.3mf"));
    }
}

// Every Application metadata the root model of an archive names, in document order.
std::vector<std::string> producers_of(const fs::path& archive) {
    static const re::Regex application(R"re(<metadata\s+name="Application"\s*>([^<]*)</metadata>)re");
    const std::string root = zip::Reader(archive.string()).read("3D/3dmodel.model");
    const std::string head = root.substr(0, root.find("<resources"));  // the matches point into it
    std::vector<std::string> out;
    for (const auto& m : application.find_all(head)) out.push_back(m.str(1));
    return out;
}

// The producer each converted real project names. The target slicer reads a project as its own (settings loaded,
// an object with several instances kept as one) only for a producer of its family: every source from another
// slicer takes the reference's, Bambu Studio and Orca sources keep theirs, and what was PrusaSlicer no longer
// says so.
TEST(Producer, EveryConvertedProjectNamesOneOfTheTargetsFamily) {
    struct Case {
        const char* source;
        std::string before, after;  // the source's producer, the output's
    };
    const std::string target = "BambuStudio-2.2.4";  // what the genuine U1 project, the reference here, names
    const std::vector<Case> cases = {
        {"cura/UMS5_frame.3mf", "", target},
        {"cura/cura511-ender3-walls.3mf", "", target},
        {"plain/pyramid_vertexcolor.3mf", "", target},
        {"plain/dodeca_chain_loop_color.3mf", "", target},
        {"plain/production-17-model-files.3mf", "", target},
        {"other/CrealityToleranceTest.3mf", "Creality_Print V5.2.0 Alpha", target},
        {"prusa/seam_test_object.3mf", "PrusaSlicer-2.8.0-alpha3", target},
        {"prusa/slicr3d-prusaslicer261_CR-3D_Calibration_Cube.3mf", "SliCR-3D-V2-2.6.1", target},
        {"prusa/superslicer_CR-3D_Dual_Calibration_Cube_Extruder.3mf", "SuperSlicer-2.4", target},
        {REPEATED, "PrusaSlicer-2.9.2", target},
        {"bambu/TagCustomization.3mf", "BambuStudio-01.04.00.10", "BambuStudio-01.04.00.10"},
        {"bambu/multicolor-test-coin.3mf", "BambuStudio-01.10.01.50", "BambuStudio-01.10.01.50"},
        {"orca/arc.3mf", "BambuStudio-2.0.0", "BambuStudio-2.0.0"},
        {U1_PROJECT, target, target},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path source = plyv::testing::fixture(c.source);
        EXPECT_EQ(producers_of(source), c.before.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.before});
        convert(source, dir, "out.3mf");
        const std::string root = zip::Reader((dir / "out.3mf").string()).read("3D/3dmodel.model");
        EXPECT_EQ(producers_of(dir / "out.3mf"), std::vector<std::string>{c.after});
        EXPECT_FALSE(text::contains(root.substr(0, root.find("<resources")), "PrusaSlicer"));
        EXPECT_TRUE(text::contains(root, "<metadata name=\"BambuStudio:3mfVersion\">"));
    }
}

// A bundled reference profile names the program that built it: the producer comes from the slicer version its
// settings carry. Retargeted to a Bambu printer, a project of another slicer names Bambu Studio at the profile's
// version, and a Bambu project keeps its model byte for byte.
TEST(Producer, ComesFromTheProfilesVersionWhenTheProfileNamesNoSlicer) {
    const fs::path standard = plyv::testing::source_dir() / "profiles" / "0.20mm Standard - Cube.3mf";
    const fs::path p1s = plyv::testing::source_dir() / "bambu_profiles" / "Bambu Lab P1S 0.4 nozzle - Cube.3mf";
    const fs::path a1 = plyv::testing::source_dir() / "bambu_profiles" / "Bambu Lab A1 0.2 nozzle - Cube.3mf";
    ASSERT_EQ(producers_of(standard), std::vector<std::string>{"Plyvane U1"});
    struct Case {
        const char* source;
        fs::path reference;
        bool bambu;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"cura/UMS5_frame.3mf", standard, false, "BambuStudio-2.2.4"},
        {"prusa/seam_test_object.3mf", standard, false, "BambuStudio-2.2.4"},
        {"cura/UMS5_frame.3mf", p1s, true, "BambuStudio-01.10.01.50"},
        {"other/CrealityToleranceTest.3mf", p1s, true, "BambuStudio-01.10.01.50"},
        {"bambu/multicolor-test-coin.3mf", a1, true, "BambuStudio-01.10.01.50"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " → " + c.reference.stem().string());
        const fs::path source = plyv::testing::fixture(c.source);
        convert(source, dir, "out.3mf", c.reference, c.bambu);
        EXPECT_EQ(producers_of(dir / "out.3mf"), std::vector<std::string>{c.after});
    }
    const zip::Reader coin(plyv::testing::fixture("bambu/multicolor-test-coin.3mf").string());
    const zip::Reader retargeted((dir / "out.3mf").string());
    EXPECT_EQ(retargeted.read_raw(*retargeted.find("3D/3dmodel.model")), coin.read_raw(*coin.find("3D/3dmodel.model")));
}

}  // namespace
}  // namespace plyv
