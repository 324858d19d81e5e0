// The root model's single pass gives the bytes and the measurements of the rewrites one by one, or hands over.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/project/model_geometry.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/model_rewrite.hpp"

namespace plyv::writer {
namespace {

using project::SlotRemap;

// Kept apart from the two heads so that a case can leave it out, or put a processing instruction
// or a document type between it and the root element.
const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Opens the model element and leaves it open: mesh() brings the closing tag, so a case can slip
// more metadata in between. On the way out the slic3rpe namespace and the two slic3rpe entries go,
// and the Application value is replaced, which frees some bytes at the front of the text.
const std::string PRUSA_ROOT =
    "<model unit=\"millimeter\" xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
    "xmlns:slic3rpe=\"http://schemas.slic3r.org/3mf/2017/06\">\n"
    " <metadata name=\"slic3rpe:Version3mf\">1</metadata>\n"
    " <metadata name=\"Application\">PrusaSlicer-2.8.1</metadata>\n"
    " <metadata name=\"slic3rpe:MmPaintingVersion\">1</metadata>\n";
// The opposite start: nothing here can be taken out, so the producer, version and namespace that
// get added can only lengthen the head.
const std::string PLAIN_ROOT = "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n";

// One object with painted triangles (state 2 is filament 2, "8" the first of the extended states), and its item.
std::string mesh(const std::string& triangles) {
    // The triangles go in verbatim and each must end in its own newline. With three vertices, the
    // indices 0 to 2 are the valid ones. The object id "1" is the key that the cases' volume maps
    // use, and the escaped ampersand in the name lets a test see that the part holds the decoded
    // text, "cube & co". The closing model tag is here, so nothing may follow this text in a
    // well-formed case.
    return " <resources>\n  <object id=\"1\" name=\"cube &amp; co\" type=\"model\">\n   <mesh>\n    <vertices>\n"
           "     <vertex x=\"0\" y=\"0\" z=\"0\"/>\n     <vertex x=\"10\" y=\"0\" z=\"0\"/>\n"
           "     <vertex x=\"0\" y=\"10\" z=\"5\"/>\n    </vertices>\n    <triangles>\n" +
           triangles +
           "    </triangles>\n   </mesh>\n  </object>\n </resources>\n"
           " <build>\n  <item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 20 30 0\" printable=\"1\"/>\n </build>\n"
           "</model>\n";
}

// One triangle for each way a face can be painted: by segmentation alone, by both attributes, by a
// segmentation in apostrophes, and not at all. The third is the odd one: its attribute gets the
// new name but its value stays '8', where the same value in double quotes becomes "4" under the
// default remap.
const std::string PAINTED =
    "     <triangle v1=\"0\" v2=\"1\" v3=\"2\" slic3rpe:mmu_segmentation=\"8\"/>\n"
    "     <triangle v1=\"0\" v2=\"2\" v3=\"1\" paint_color=\"4\" slic3rpe:mmu_segmentation=\"0C\"/>\n"
    "     <triangle v1=\"1\" v2=\"2\" v3=\"0\" slic3rpe:mmu_segmentation='8'/>\n"
    "     <triangle v1=\"2\" v2=\"1\" v3=\"0\"/>\n";

// The rows are filled by position, so the order of the fields matters, and a row that sets a late
// field has to spell out the ones before it. That is why rows with volumes repeat the default
// remap and target count.
struct Case {
    const char* what;
    std::string model;
    bool one_pass;  // the pass takes it, else the rewrites one by one do
    // By default source filament 2 goes to toolhead 1 and the target has one filament: state 3 and beyond go
    // (slots counted from 0).
    SlotRemap remap = {{0, 0}, {1, 0}};
    int targets = 1;
    // Keyed by the object's id in the model text. The first two numbers of a volume are its first
    // and last triangle, both included: 0 and 1 make a part of two triangles.
    std::map<std::string, PrusaObject> objects = {};  // PrusaSlicer's volumes
    bool from_cura = false;
};

// Runs one case either through the separate rewrites or through the single pass, with the separate
// rewrites as the fallback when the pass declines. The caller tells the two outcomes apart by the
// one_pass flag of the result. The dropped states are handed out only when a map is given.
RootModel rewrite(const Case& c, bool by_passes, std::map<std::string, std::set<int>>* dropped = nullptr) {
    // Made anew on each call, so the states dropped by one run can't leak into the other. Within a
    // call the fallback shares it with the pass that declined, so a state noted only by that pass
    // would show up when the two runs' dropped maps are compared.
    FilamentNumbers numbers(c.remap, c.targets);
    // Gives the same producer whatever it is asked, so the output can be compared byte for byte
    // with a fixed text.
    const ProducerOf producer = [](const std::string&) { return std::string("BambuStudio-02.03.01.51"); };
    const RootModelInputs inputs{c.from_cura, true, true, c.objects, producer};
    RootModel out;
    if (by_passes) {
        out = root_model_by_passes(c.model, numbers, inputs, "3dmodel.model");
    } else {
        // The pass gets a copy because it may write over or empty the text it is given. The case's
        // own model must stay whole for the check below and for the fallback.
        std::string text = c.model;
        if (auto one = rewrite_root_model(text, numbers, inputs, "3dmodel.model")) {
            out = std::move(*one);
        } else {
            // Handed over as it was, or emptied once written over: never half rewritten.
            EXPECT_TRUE(text.empty() || text == c.model);
            // Starts again from the case's model and not from the copy, which may be empty by now.
            out = root_model_by_passes(c.model, numbers, inputs, "3dmodel.model");
        }
    }
    // Read last, so that it covers whichever of the two ways produced the result.
    if (dropped) *dropped = numbers.dropped();
    return out;
}

// Compares index by index, so the order of objects, triangles and items counts as well as their
// content. A failed ASSERT leaves only this helper, and the calling test goes on. The sizes are
// asserted before each loop so that no index runs past the shorter list.
void expect_same_part(const project::ModelPart& a, const project::ModelPart& b) {
    ASSERT_EQ(a.objects.size(), b.objects.size());
    for (std::size_t i = 0; i < a.objects.size(); ++i) {
        EXPECT_EQ(a.objects[i].id, b.objects[i].id);
        EXPECT_EQ(a.objects[i].name, b.objects[i].name);
        EXPECT_EQ(a.objects[i].vertices, b.objects[i].vertices);
        ASSERT_EQ(a.objects[i].triangles.size(), b.objects[i].triangles.size());
        for (std::size_t t = 0; t < a.objects[i].triangles.size(); ++t) {
            EXPECT_EQ(a.objects[i].triangles[t].paint, b.objects[i].triangles[t].paint) << "triangle " << t;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(a.objects[i].triangles[t].v[k], b.objects[i].triangles[t].v[k]);
        }
    }
    EXPECT_EQ(a.codes, b.codes);
    EXPECT_EQ(a.paint_color_texts, b.paint_color_texts);
    ASSERT_EQ(a.build.size(), b.build.size());
    for (std::size_t i = 0; i < a.build.size(); ++i) {
        EXPECT_EQ(a.build[i].object_id, b.build[i].object_id);
        EXPECT_EQ(a.build[i].transform, b.build[i].transform);
        // The offset is the item's position in the rewritten text, not in the input, so it can
        // agree only if both ways put the same number of bytes before the item.
        EXPECT_EQ(a.build[i].offset, b.build[i].offset);
    }
}

TEST(RootModelRewrite, OnePassGivesTheBytesAndMeasurementsOfTheRewritesOneByOne) {
    // Triangles 0-1 and 2-3 of object 1, each volume a part of its own.
    const PrusaObject two_volumes{"cube", 2, {}, {{0, 1, "a", "ModelPart", 0, {}}, {2, 3, "b", "ParameterModifier", 1, {}}}};
    // State 1 ("4") becomes state 6, a digit longer: past what the PrusaSlicer head gave up, the text no longer
    // fits where it was read.
    const std::string growing = [] {
        // With the remap {0, 5}, state 1 is slot 0, which goes to slot 5, state 6; six targets
        // make that slot a valid one. At one more digit each, 200 triangles add 200 bytes, while
        // the two metadata entries dropped from the PrusaSlicer head free only about a hundred. A
        // much shorter list would still fit and miss the case.
        std::string t;
        for (int i = 0; i < 200; ++i) t += "     <triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"4\"/>\n";
        return t;
    }();
    // The flag says whether the pass must take the model. Near neighbours mark the border: empty
    // resources are taken, missing ones are not, and a painting pattern is accepted as a
    // triangle's attribute but not in a comment or in text. The volumes past the mesh ask for
    // triangles 2 to 9 of a mesh that has 0 to 3, and the malformed model breaks off before its
    // triangles begin.
    const Case cases[] = {
        {"PrusaSlicer painting, metadata and namespace", DECLARATION + PRUSA_ROOT + mesh(PAINTED), true},
        {"plain model: producer, version and namespace added", DECLARATION + PLAIN_ROOT + mesh(PAINTED), true},
        {"no declaration, empty application", PLAIN_ROOT + " <metadata name=\"Application\"/>\n" + mesh(PAINTED), true},
        {"painting that grows past the room the head left", DECLARATION + PRUSA_ROOT + mesh(growing), true,
         {{0, 5}}, 6},
        {"painting that grows, written beside the input from the head on", DECLARATION + PLAIN_ROOT + mesh(growing),
         true, {{0, 5}}, 6},
        {"PrusaSlicer metadata holding markup stays",
         DECLARATION + PRUSA_ROOT + " <metadata name=\"slic3rpe:x\"><b/></metadata>\n" + mesh(PAINTED), true},
        {"painting attribute quoted with apostrophes is left as written",
         DECLARATION + PLAIN_ROOT + mesh("     <triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color='8'/>\n"), true},
        {"Bambu model already of the family", DECLARATION +
             "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
             "xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\">\n"
             " <metadata name=\"Application\">BambuStudio-02.03.01.51</metadata>\n"
             " <metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n" + mesh(PAINTED), true},
        {"volumes made parts", DECLARATION + PRUSA_ROOT + mesh(PAINTED), true, {{0, 0}, {1, 0}}, 1,
         {{"1", two_volumes}}},
        {"volumes of an empty object stay", DECLARATION + PRUSA_ROOT +
             " <resources>\n  <object id=\"1\" type=\"model\"/>\n </resources>\n <build/>\n</model>\n", true,
         {{0, 0}, {1, 0}}, 1, {{"1", two_volumes}}},
        {"volumes past the mesh stay", DECLARATION + PRUSA_ROOT + mesh(PAINTED), true, {{0, 0}, {1, 0}}, 1,
         {{"1", PrusaObject{"", 0, {}, {{0, 1, "a", "", 0, {}}, {2, 9, "b", "", 0, {}}}}}}},
        {"objects inside an object", DECLARATION + PRUSA_ROOT +
             " <resources>\n  <object id=\"1\"><object id=\"2\"/></object>\n </resources>\n <build/>\n</model>\n",
         false, {{0, 0}, {1, 0}}, 1, {{"1", two_volumes}}},
        {"empty resources", DECLARATION + PRUSA_ROOT + " <resources/>\n <build/>\n</model>\n", true},
        {"comment", DECLARATION + PRUSA_ROOT + " <!-- paint_color=\"8\" -->\n" + mesh(PAINTED), false},
        {"CDATA", DECLARATION + PLAIN_ROOT + " <metadata name=\"Title\"><![CDATA[a<b]]></metadata>\n" + mesh(PAINTED), false},
        {"processing instruction", DECLARATION + "<?app data?>\n" + PLAIN_ROOT + mesh(PAINTED), false},
        {"document type", DECLARATION + "<!DOCTYPE model>\n" + PLAIN_ROOT + mesh(PAINTED), false},
        {"painting pattern in text", DECLARATION + PLAIN_ROOT +
             " <metadata name=\"Title\"> paint_color=\"8\"</metadata>\n" + mesh(PAINTED), false},
        {"painting pattern closing another value", DECLARATION + PLAIN_ROOT +
             mesh("     <triangle v1=\"0\" v2=\"1\" v3=\"2\" title=\" paint_color=\" paint_color=\"8\"/>\n"), false},
        {"painting on PrusaSlicer metadata that goes", DECLARATION + PRUSA_ROOT +
             " <metadata name=\"slic3rpe:y\" paint_color=\"8\">1</metadata>\n" + mesh(PAINTED), false},
        {"no resources", DECLARATION + PLAIN_ROOT + " <build/>\n</model>\n", false},
        {"malformed", DECLARATION + PRUSA_ROOT + mesh(PAINTED).substr(0, 200), false},
    };
    // Where the pass declines, both runs end in the separate rewrites, so the comparisons below
    // mainly show that the failed attempt left nothing behind. A failed ASSERT in this body ends
    // the whole test, and the cases after it don't run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::set<int>> dropped_one, dropped_passes;
        const RootModel one = rewrite(c, false, &dropped_one);
        const RootModel passes = rewrite(c, true, &dropped_passes);
        EXPECT_EQ(one.one_pass, c.one_pass);
        EXPECT_EQ(one.model, passes.model);
        EXPECT_EQ(dropped_one, dropped_passes);
        // Having no part is a valid outcome as long as both ways agree on it, so the parts are
        // compared only where there is one.
        ASSERT_EQ(one.part.has_value(), passes.part.has_value());
        if (one.part) expect_same_part(*one.part, *passes.part);
        ASSERT_TRUE(one.model_ids && passes.model_ids);
        EXPECT_EQ(one.model_ids->object_ids, passes.model_ids->object_ids);
        EXPECT_EQ(one.model_ids->build_ids, passes.model_ids->build_ids);
        // Ids and triangle counts of the split objects are checked on their own because they are
        // reported beside the model text and equal bytes would not prove them equal.
        ASSERT_EQ(one.split_objects.size(), passes.split_objects.size());
        for (std::size_t i = 0; i < one.split_objects.size(); ++i) {
            EXPECT_EQ(one.split_objects[i].id, passes.split_objects[i].id);
            ASSERT_EQ(one.split_objects[i].parts.size(), passes.split_objects[i].parts.size());
            for (std::size_t k = 0; k < one.split_objects[i].parts.size(); ++k) {
                EXPECT_EQ(one.split_objects[i].parts[k].id, passes.split_objects[i].parts[k].id);
                EXPECT_EQ(one.split_objects[i].parts[k].triangles, passes.split_objects[i].parts[k].triangles);
            }
        }
    }
}

// Pins the exact bytes. The comparison of the two ways can't do that, since it would also hold if
// both made the same mistake.
TEST(RootModelRewrite, PrusaSlicerModelComesOutInTheTargetsDialect) {
    const Case c{"PrusaSlicer", DECLARATION + PRUSA_ROOT + mesh(PAINTED), true};
    std::map<std::string, std::set<int>> dropped;
    const RootModel out = rewrite(c, false, &dropped);
    ASSERT_TRUE(out.one_pass);
    // The blank that ends the metadata lines stands in for the one substr(1) cuts from the front
    // of mesh(), so the text runs on as if mesh() had been appended whole.
    const std::string expected =
        DECLARATION +
        "<model unit=\"millimeter\" xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
        "xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\">\n"
        " <metadata name=\"Application\">BambuStudio-02.03.01.51</metadata>\n"
        " <metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n " +
        mesh("     <triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"4\"/>\n"
             "     <triangle v1=\"0\" v2=\"2\" v3=\"1\" paint_color=\"0\"/>\n"
             "     <triangle v1=\"1\" v2=\"2\" v3=\"0\" paint_color='8'/>\n"
             "     <triangle v1=\"2\" v2=\"1\" v3=\"0\"/>\n")
            .substr(1);
    EXPECT_EQ(out.model, expected);
    // "8" is state 2 (filament 2, on toolhead 1 now: state 1, "4"); "0C" holds state 3, which the target lacks: the
    // face goes back to its part's own filament ("0"). The paint_color the painted face held gives way to it.
    EXPECT_EQ(dropped, (std::map<std::string, std::set<int>>{{"3dmodel.model", {3}}}));
    ASSERT_TRUE(out.part);
    ASSERT_EQ(out.part->build.size(), 1u);
    // There is a single item, so the first "<item" in the output is the one meant. The head
    // changed length during the rewrite, so an offset taken from the input would not fit here.
    EXPECT_EQ(out.part->build[0].offset, out.model.find("<item"));
    EXPECT_EQ(out.part->objects[0].name, "cube & co");
    EXPECT_EQ(out.model_ids->object_ids, std::vector<std::string>{"1"});
    EXPECT_EQ(out.model_ids->build_ids, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace plyv::writer

namespace plyv::writer {
namespace {

TEST(RootModelRewrite, VolumesBecomePartsWithinThePass) {
    // Two volumes share the four painted triangles, 0 to 1 and 2 to 3, so the mesh is used up with
    // none left over.
    const Case c{"volumes", DECLARATION + PRUSA_ROOT + mesh(PAINTED), true, {{0, 0}, {1, 0}}, 1,
                 {{"1", PrusaObject{"cube", 2, {}, {{0, 1, "a", "ModelPart", 0, {}}, {2, 3, "b", "ParameterModifier", 1, {}}}}}}};
    const RootModel out = rewrite(c, false);
    ASSERT_TRUE(out.one_pass);
    ASSERT_EQ(out.split_objects.size(), 1u);
    EXPECT_EQ(out.split_objects[0].id, "1");
    ASSERT_EQ(out.split_objects[0].parts.size(), 2u);
    // Id 1 belongs to the object being split and stays with it, because the build item refers to
    // it; the parts take the free numbers 2 and 3.
    EXPECT_EQ(out.split_objects[0].parts[0].id, "2");
    EXPECT_EQ(out.split_objects[0].parts[1].id, "3");
    EXPECT_EQ(out.split_objects[0].parts[1].subtype, "modifier_part");
    // The parts' objects come before the object that names them, which keeps no mesh of its own.
    ASSERT_TRUE(out.part);
    ASSERT_EQ(out.part->objects.size(), 3u);
    EXPECT_EQ(out.part->objects[0].id, "2");
    EXPECT_EQ(out.part->objects[0].triangles.size(), 2u);
    EXPECT_EQ(out.part->objects[2].id, "1");
    EXPECT_TRUE(out.part->objects[2].vertices.empty());
    ASSERT_EQ(out.part->objects[2].components.size(), 2u);
    EXPECT_EQ(out.part->objects[2].components[1].object_id, "3");
    // The parts' objects are written ahead of the item and push it back, so the offset has to
    // count the inserted text too.
    EXPECT_EQ(out.part->build[0].offset, out.model.find("<item"));
    // The first part's painting, remapped once the parts are written: "8" (state 2) is on toolhead 1 now.
    EXPECT_NE(out.model.find("<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"4\"/>"), std::string::npos);
}

}  // namespace
}  // namespace plyv::writer

#include "backend/support/zip.hpp"
#include "tests/support/fixtures.hpp"

namespace plyv::writer {
namespace {

// Real projects: which ones the pass takes, and the same bytes and measurements either way.
TEST(RootModelRewrite, RealProjectsGiveTheSameRootModelEitherWay) {
    // The flag is part of what is tested: a project that quietly fell back to the separate
    // rewrites would still give equal models, and only the flag would tell.
    const struct {
        const char* fixture;
        bool one_pass;
    } projects[] = {
        {"prusa/prusaslicer29-five-beds-modifiers.3mf", true},        // modifier volumes made parts
        {"prusa/prusaslicer29-mmu3-painted-repeated-members.3mf", true},
        {"prusa/superslicer_IDEX Calibration.3mf", true},
        {"prusa/zfish-molds-print-settings.3mf", true},
        {"bambu/multicolor-test-coin.3mf", true},
        {"orca/p1s-0.6-nozzle-0.48-layer.3mf", true},                 // Bambu painting
        {"plain/production-17-model-files.3mf", false},               // items naming other parts' objects
        {"cura/UMS5_frame.3mf", false},
    };
    for (const auto& project : projects) {
        SCOPED_TRACE(project.fixture);
        const zip::Reader archive(testing::fixture(project.fixture).string());
        const std::string model = archive.read("3D/3dmodel.model");
        // A project without this member gets an empty volume map, so none of its objects is split.
        const auto config = archive.read_if_present("Metadata/Slic3r_PE_model.config");
        // Slots 0 and 1 stay where they are and the target has two filaments, unlike the default
        // remap, which merges both into one.
        Case c{project.fixture, model, project.one_pass, {{0, 0}, {1, 1}}, 2,
               config ? prusa_volumes(*config) : std::map<std::string, PrusaObject>{}, archive.has("Cura/")};
        // An archive need not hold an entry for the folder itself, so one file under "Cura/" is
        // enough to count.
        for (const auto& name : archive.names()) c.from_cura = c.from_cura || name.rfind("Cura/", 0) == 0;
        const RootModel one = rewrite(c, false);
        const RootModel passes = rewrite(c, true);
        EXPECT_EQ(one.one_pass, project.one_pass);
        // Compared as a plain condition, so a failure doesn't print two whole models of a real
        // project.
        EXPECT_TRUE(one.model == passes.model);
        ASSERT_TRUE(one.part && passes.part);
        expect_same_part(*one.part, *passes.part);
        // Only the number of split objects is compared here; the table of small models above goes
        // into their ids and parts.
        EXPECT_EQ(one.split_objects.size(), passes.split_objects.size());
    }
}

}  // namespace
}  // namespace plyv::writer
