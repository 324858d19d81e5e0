// The output archive writer: composition, written settings and plate documents, model part translation and
// bed shift, model settings rewrite, raw copies, and every real project written back out.
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/height_gcode.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <random>

#include <cctype>
#include <cstdlib>
#include <set>

#include "backend/project/model_geometry.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/producer.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"
#include "backend/support/xml.hpp"
#include "support/fixtures.hpp"

namespace plyv::writer {
namespace {

using project::SlotRemap;

namespace fs = std::filesystem;
using Members = std::vector<std::pair<std::string, std::string>>;
using plyv::testing::make_archive;
using plyv::testing::TempDir;

// Runs small hand-made archives and the real fixture projects through write_output_archive, then
// reads the output back and compares member order, contents, compressed bytes and headers.
// WriterRun carries the settings, slot remap, mode and reference into one write and keeps the
// outcome, so a test sets its fields first, writes, and only then looks at the result. Other tests
// call the pieces of that write directly: the model translation, the bed move on text and on a
// parsed tree, and the model settings rewrite. Expected texts are exact, so a changed blank or
// attribute order fails a test.
const char* const REFERENCE_MODEL_SETTINGS = "<?xml version=\"1.0\"?>\n<config><plate/></config>\n";

// The reader is a temporary that is gone after this line, so the names are handed back by value.
std::vector<std::string> names_of(const fs::path& archive) { return zip::Reader(archive.string()).names(); }
std::string member(const fs::path& archive, const std::string& name) {
    return zip::Reader(archive.string()).read(name);
}

// unzip -t checks each member against its stored CRC without extracting it. Only exit status 0
// counts, so a mere warning from unzip, or a machine without unzip, gives false too.
bool unzip_test_passes(const fs::path& archive) {
    return std::system(("unzip -tqq '" + archive.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// Slots count from 0: two slots give {0 to 0, 1 to 1}, and zero slots give an empty map.
SlotRemap identity_remap(std::size_t slots) {
    SlotRemap remap;
    for (std::size_t i = 0; i < slots; ++i) remap[static_cast<int>(i)] = static_cast<int>(i);
    return remap;
}

// The reference's documents as the converter hands them over.
ReferenceDocuments reference_of(const fs::path& path) {
    const zip::Reader reference(path.string());
    // A reference without this member yields no model settings instead of an error, the same state
    // as a default ReferenceDocuments.
    return {.model_settings = reference.read_if_present("Metadata/model_settings.config"),
            .application = reference_application(reference)};
}

// Writes `source` through the writer against a reference holding only model settings; returns the output path.
struct WriterRun {
    TempDir dir;
    ArchiveOutcome outcome;
    // The bed's origin is 0x0. A source bed with the same origin therefore has its build items
    // moved by the margin of 3 alone.
    SettingsMap merged = SettingsMap{{"printable_area", Json::array({"0x0", "270x0", "270x270", "0x270"})}};
    // Empty unless a test fills it. An extruder whose slot is not in the map keeps its number, so
    // an empty remap changes none.
    SlotRemap remap;
    // While this is unset, the source's own per-layer document is used with its pause command
    // replaced; a value takes the place of the whole document.
    std::optional<std::string> custom_gcode_override;
    bool bambu_mode = false;
    std::string printer_model = "Snapmaker U1";
    // Only the model settings are given. The application stays empty, so a translated model part
    // can't take its producer name from the reference.
    ReferenceDocuments reference = {.model_settings = REFERENCE_MODEL_SETTINGS};

    // The fields are read when this is called, so a test changes them beforehand. Both file names
    // are fixed within the run's folder, which is why a test that needs two outputs makes two
    // runs.
    fs::path write(const Members& source) {
        make_archive(dir / "source.3mf", source);
        outcome = write_output_archive({.source_path = (dir / "source.3mf").string(),
                              .output_path = (dir / "out.3mf").string(),
                              .new_project_settings = merged,
                              .remap = remap,
                              .reference = reference,
                              .custom_gcode_xml_override = custom_gcode_override,
                              .preserve_bambu_metadata = bambu_mode,
                              .target_printer_model = printer_model});
        return dir / "out.3mf";
    }
    // Refers into the outcome of the last write, so it is empty until write() has returned and
    // changes with the next one.
    const std::vector<std::string>& stripped() { return outcome.stripped; }
};

// Already carries the target's namespace and no slic3rpe markup, so there is nothing to translate.
// Its one build item at 10 20 is what the bed move would change, which lets a test tell a copied
// part from a rewritten one.
const char* const BAMBU_MODEL =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\" xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\">\n"
    " <metadata name=\"Application\">BambuStudio-01.09.00.70</metadata>\n"
    " <metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n"
    " <build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 20 0\"/></build></model>\n";

// The order matters: it is the order the output is compared in, and one test replaces the plate
// document by its position, source[6]. Three names near the end would lead out of an extraction
// folder: an absolute one, one with ".." between slashes and one with ".." between backslashes.
Members bambu_like_source() {
    return {{"[Content_Types].xml", "<Types/>"},
            {"3D/", ""},
            {"3D/3dmodel.model", BAMBU_MODEL},
            {"Metadata/plate_1.png", "PNG"},
            {"Metadata/plate_1.gcode", "G1"},
            {"Metadata/plate_1.gcode.md5", "abc"},
            {"Metadata/plate_1.json", R"({"bed_type": "Cool Plate"})"},
            {"Metadata/_rels/model_settings.config.rels", "<Relationships/>"},
            {"Metadata/process_settings_1.config", "{}"},
            {"Metadata/project_settings.config", R"({"printable_area": ["0x0"]})"},
            {"Metadata/model_settings.config",
             "<config><object id=\"1\"><metadata key=\"extruder\" value=\"2\"/></object></config>"},
            {"Metadata/slice_info.config",
             "<config><plate><metadata key=\"printer_model_id\" value=\"C12\"/></plate></config>"},
            {"Metadata/cut_information.xml", "<objects/>"},
            {"Metadata/filament_sequence.json", "{}"},
            {"/etc/absolute.txt", "x"},
            {"3D/../../escape.txt", "x"},
            {"Metadata\\..\\..\\windows.txt", "x"},
            {"Metadata/Slic3r_PE.config", "; x = 1"},
            {"Cura/printer.cfg", "[general]"},
            {"_rels/.rels", "<Relationships/>"}};
}

TEST(WriteOutputArchive, DefaultModeStripsArtifactsAndOtherSlicersMembersInArchiveOrder) {
    WriterRun run;
    run.remap = identity_remap(2);
    auto out = run.write(bambu_like_source());

    // Kept members stay in source order and written ones follow. The plate document is in both
    // lists because the old one is dropped and a new one is added at the end. Of the 20 source
    // members, 9 are in the output and 9 are reported; plate_1.json counts in both, which leaves
    // 17, and the 3 unsafe names make up the rest.
    EXPECT_EQ(names_of(out),
              (std::vector<std::string>{"[Content_Types].xml", "3D/", "3D/3dmodel.model", "Metadata/plate_1.png",
                                        "Metadata/project_settings.config", "Metadata/model_settings.config",
                                        "Metadata/slice_info.config", "_rels/.rels", "Metadata/plate_1.json"}));
    // Unsafe names are neither written nor reported.
    EXPECT_EQ(run.stripped(), (std::vector<std::string>{
                                  "Metadata/plate_1.gcode", "Metadata/plate_1.gcode.md5", "Metadata/plate_1.json",
                                  "Metadata/_rels/model_settings.config.rels", "Metadata/process_settings_1.config",
                                  "Metadata/cut_information.xml", "Metadata/filament_sequence.json",
                                  "Metadata/Slic3r_PE.config", "Cura/printer.cfg"}));
    EXPECT_TRUE(unzip_test_passes(out));
    // The blank before "/>" shows that this document was parsed and written out again, not patched
    // in place.
    EXPECT_EQ(member(out, "Metadata/slice_info.config"),
              "<config><plate><metadata key=\"printer_model_id\" value=\"Snapmaker U1\" /></plate></config>");
    // With the identity remap extruder 2 is slot 1, which stays slot 1. As no value changes, the
    // text keeps its original spelling, without the added blank seen in the slice info.
    EXPECT_EQ(member(out, "Metadata/model_settings.config"),
              "<config><object id=\"1\"><metadata key=\"extruder\" value=\"2\"/></object></config>");
}

// Symbolic links in the source (Unix entries of mode 0120000) never reach the output, in either mode; a
// regular member with the same attributes' permission bits does.
TEST(WriteOutputArchive, SymbolicLinksAreDropped) {
    for (const bool bambu : {false, true}) {
        SCOPED_TRACE(bambu ? "bambu mode" : "default mode");
        WriterRun run;
        run.remap = identity_remap(2);
        run.bambu_mode = bambu;
        // The archive is built by hand here, because run.write() takes only names and contents and
        // the test needs to set the entries' attributes.
        const fs::path source = run.dir / "with-links.3mf";
        {
            zip::Writer writer(source.string());
            for (const auto& [name, data] : bambu_like_source()) {
                // The unsafe names are left out, so the file mode is the only new reason for a
                // member to be missing from the output.
                if (name.find("..") == std::string::npos && name.front() != '/') writer.add(name, data);
            }
            // 0120777 is a symbolic link and 0100755 a regular file with its execute bits set. The
            // first name would otherwise be copied like plate_1.png, so its absence can only come
            // from the mode.
            for (const auto& [name, mode] : std::vector<std::pair<std::string, std::uint32_t>>{
                     {"Metadata/plate_2.png", 0120777u}, {"3D/Objects/link.model", 0120777u}, {"Metadata/notes.txt", 0100755u}}) {
                zip::EntryInfo header;
                header.name = name;
                // Host system 3 is Unix in the ZIP format. It tells a reader that the upper 16
                // bits of the external attributes hold a Unix file mode.
                header.opsys = 3;
                // 0120777 is 0xA1FF, so the attributes of a link become 0xA1FF0000; the lower
                // half, which holds the DOS attributes, stays zero.
                header.external_attributes = mode << 16;
                header.mtime = 1700000000;
                // A ZIP archive stores a link's target as the contents of its entry, so this text
                // is the path the link would point to. For the regular member it is plain data.
                writer.add_with_header(header, "/etc/passwd");
            }
            // Closing writes the central directory, without which the writer under test could not
            // open this file as an archive.
            writer.close();
        }
        // Called directly, because run.write() would build a source of its own. Designated
        // initialisers leave the per-layer override at its default.
        write_output_archive({.source_path = source.string(),
                              .output_path = (run.dir / "out.3mf").string(),
                              .new_project_settings = run.merged,
                              .remap = run.remap,
                              .reference = run.reference,
                              .preserve_bambu_metadata = bambu,
                              .target_printer_model = run.printer_model});
        zip::Reader out((run.dir / "out.3mf").string());
        EXPECT_FALSE(out.has("Metadata/plate_2.png"));
        EXPECT_FALSE(out.has("3D/Objects/link.model"));
        ASSERT_TRUE(out.has("Metadata/notes.txt"));
        // Checks the attributes of the whole output as well as the two names, so a link that came
        // through under another name would also be found.
        for (const auto& entry : out.entries()) EXPECT_FALSE(entry.is_symlink()) << entry.name;
        EXPECT_TRUE(unzip_test_passes(run.dir / "out.3mf"));
    }
}

TEST(WriteOutputArchive, BambuModeKeepsBambuMembersAndTheModelByteForByte) {
    WriterRun run;
    run.bambu_mode = true;
    // Slot 1 is dropped here. In default mode this would turn extruder 2 of the model settings
    // into 1, so identical bytes below prove that the remap is not applied to them in this mode.
    run.remap = {{0, 0}, {1, -1}};
    auto source = bambu_like_source();
    auto out = run.write(source);

    auto names = names_of(out);
    EXPECT_NE(std::find(names.begin(), names.end(), "Metadata/cut_information.xml"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Metadata/filament_sequence.json"), names.end());
    // A kept member must not be reported as stripped as well; the default mode reports this very
    // one.
    EXPECT_EQ(std::count(run.stripped().begin(), run.stripped().end(), "Metadata/cut_information.xml"), 0);

    zip::Reader in((run.dir / "source.3mf").string()), written(out.string());
    for (const char* name : {"3D/3dmodel.model", "Metadata/model_settings.config"}) {
        // The raw, still compressed bytes are compared. That is stricter than comparing contents:
        // a member that was unpacked and compressed again could differ here even with the same
        // text. It also shows that the build item at 10 20 was not moved.
        EXPECT_EQ(written.read_raw(*written.find(name)), in.read_raw(*in.find(name))) << name;
    }
    // The slice info is still rewritten for the target printer.
    EXPECT_NE(written.read("Metadata/slice_info.config").find("value=\"Snapmaker U1\""), std::string::npos);
}

TEST(WriteOutputArchive, WrittenSettingsAndPlateDocument) {
    WriterRun run;
    // The keys are deliberately not in alphabetical order, as the written file has to keep the
    // order of the map. The accented name shows how each of the two documents treats text outside
    // ASCII.
    run.merged = SettingsMap{{"printable_area", Json::array({"0x0"})},
                             {"filament_colour", Json::array({"#FF0000", "#00FF00"})},
                             {"filament_settings_id", Json::array({"PLA \xC3\xA9t\xC3\xA9"})},
                             {"layer_height", 0.2},
                             {"empty", Json::array()}};
    auto source = bambu_like_source();
    // Position 6 is the plate document. The number 1 has to come out as true and version 9 as 2,
    // while the bed type is carried over.
    source[6].second = R"({"is_seq_print": 1, "bed_type": "Textured PEI Plate", "version": 9})";
    auto out = run.write(source);

    // Indented by four blanks, with non-ASCII text as plain UTF-8, an empty list on one line and
    // no line feed at the end.
    EXPECT_EQ(member(out, "Metadata/project_settings.config"),
              "{\n"
              "    \"printable_area\": [\n"
              "        \"0x0\"\n"
              "    ],\n"
              "    \"filament_colour\": [\n"
              "        \"#FF0000\",\n"
              "        \"#00FF00\"\n"
              "    ],\n"
              "    \"filament_settings_id\": [\n"
              "        \"PLA \xC3\xA9t\xC3\xA9\"\n"
              "    ],\n"
              "    \"layer_height\": 0.2,\n"
              "    \"empty\": []\n"
              "}");
    EXPECT_EQ(member(out, "Metadata/plate_1.json"),
              R"({"filament_colors": ["#FF0000", "#00FF00"], "filament_ids": ["PLA \u00e9t\u00e9"], )"
              R"("first_extruder": 0, "is_seq_print": true, "bed_type": "Textured PEI Plate", "version": 2})");
}

TEST(WriteOutputArchive, PlateDocumentOfASourceWithoutOrWithABrokenOne) {
    // The empty string stands for a source without the document. The third text is valid JSON but
    // a list, so it holds no keys to read and has to be treated like a broken one.
    for (const char* plate : {"", "{not json", "[1, 2]"}) {
        WriterRun run;
        run.merged = SettingsMap::object();
        Members source = {{"3D/3dmodel.model", BAMBU_MODEL}, {"Metadata/project_settings.config", "{}"}};
        if (*plate) source.emplace_back("Metadata/plate_1.json", plate);
        auto out = run.write(source);
        EXPECT_EQ(member(out, "Metadata/plate_1.json"),
                  R"({"filament_colors": [], "filament_ids": [], "first_extruder": 0, "is_seq_print": false, )"
                  R"("bed_type": "", "version": 2})")
            << plate;
    }
}

// Holds each kind of markup the translation handles: a namespace declaration, prefixed metadata
// before and after the kept title, a prefixed attribute on the object, and painting on two
// triangles, one of them with its attribute on a line of its own.
const char* const PRUSA_MODEL =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\" xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
    "xmlns:slic3rpe=\"http://schemas.slic3r.org/3mf/2017/06\">\n"
    " <metadata name=\"slic3rpe:Version3mf\">1</metadata>\n"
    " <metadata name=\"Title\">cube</metadata>\n"
    " <metadata name=\"Application\">PrusaSlicer-2.8.1</metadata>\n"
    " <metadata name=\"slic3rpe:MmPaintingVersion\">1</metadata>\n"
    " <resources>\n"
    "  <object id=\"1\" type=\"model\" slic3rpe:source_object_id=\"0\">\n"
    "   <mesh>\n"
    "    <triangles>\n"
    "     <triangle v1=\"0\" v2=\"1\" v3=\"2\" slic3rpe:mmu_segmentation=\"0C4\"/>\n"
    "     <triangle v1=\"0\" v2=\"1\" v3=\"2\"\n"
    "       slic3rpe:mmu_segmentation=\"8\"/>\n"
    "    </triangles>\n"
    "   </mesh>\n"
    "  </object>\n"
    " </resources>\n"
    " <build>\n"
    "  <item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 125.5 105 0\" printable=\"1\"/>\n"
    " </build>\n"
    "</model>\n";

// The namespace declaration is replaced where it stood, prefixed metadata goes together with its
// line, and the version entry comes right before the resources. The line break inside the second
// triangle becomes one blank. The transform is unchanged, since moving items is a separate, later
// step.
const char* const PRUSA_MODEL_TRANSLATED =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\" xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
    "xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\">\n"
    " <metadata name=\"Title\">cube</metadata>\n"
    " <metadata name=\"Application\">BambuStudio-2.3.1</metadata>\n"
    " <metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n"
    " <resources>\n"
    "  <object id=\"1\" type=\"model\">\n"
    "   <mesh>\n"
    "    <triangles>\n"
    "     <triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"0C4\"/>\n"
    "     <triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"8\"/>\n"
    "    </triangles>\n"
    "   </mesh>\n"
    "  </object>\n"
    " </resources>\n"
    " <build>\n"
    "  <item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 125.5 105 0\" printable=\"1\"/>\n"
    " </build>\n"
    "</model>\n";

TEST(TranslatePrusaModel, PrusaSlicerModelPartBecomesABambuStudioOne) {
    EXPECT_EQ(translate_prusa_model(PRUSA_MODEL), PRUSA_MODEL_TRANSLATED);
    // Running it again finds nothing more to do.
    EXPECT_EQ(translate_prusa_model(PRUSA_MODEL_TRANSLATED), PRUSA_MODEL_TRANSLATED);
}

// Random well-formed PrusaSlicer-like model parts, with the traps found by fuzzing (a paint_color beside the
// painting, '>' in attribute values, attribute-like text and markup in comments): the translation stays well-formed.
TEST(TranslatePrusaModel, WellFormedInputGivesWellFormedOutput) {
    // Each entry begins with its blank, so it can be appended to a tag as it is. The painting and
    // paint_color can meet in one tag; renaming the first without dropping the second would give a
    // duplicate attribute, which XML forbids.
    const std::vector<std::string> attributes = {
        " slic3rpe:mmu_segmentation=\"4\"", " paint_color=\"8\"", " note=\"a>b\"", " slic3rpe:x='1'",
        " v1=\"0\"", " xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\"", " q='\"'"};
    // Text, a comment, a CDATA section and a processing instruction that look like tags or
    // prefixed attributes. A plain search and replace would take them for markup.
    const std::vector<std::string> contents = {
        "text slic3rpe:x=\"", "<!-- <model a=\"1\"> <resources> -->", "<![CDATA[<metadata name=\"slic3rpe:a\">]]>",
        " \n ", "<metadata name=\"slic3rpe:Version3mf\">1</metadata>", "<metadata name=\"Application\">Prusa</metadata>",
        "<metadata name=\"Application\"/>", "<?pi <model?>", "&lt;model&gt;"};
    // The fixed seed makes each run produce the same models, so a failure can be repeated.
    std::mt19937 rng(10);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    // A std::function and not a plain lambda, because the body calls itself to build nested
    // elements.
    std::function<std::string(int)> element = [&](int depth) {
        static const std::vector<std::string> names = {"resources", "object", "triangle", "metadata", "build"};
        const std::string name = names[rng() % names.size()];
        std::string out = "<" + name;
        std::set<std::string> used;
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
            const std::string a = pick(attributes);
            // Takes the name between the leading blank and the equals sign: for a v1 entry the
            // sign is at position 3, so two characters from position 1 give "v1".
            const std::string attribute_name = a.substr(1, a.find('=') - 1);
            // An attribute already used in this tag is skipped, since a repeated name would make
            // the input itself malformed.
            if (used.insert(attribute_name).second) out += a;
        }
        // Ends the recursion: from depth 4 on, an element is closed at once. Above that about one
        // in three is, which keeps the models small.
        if (depth > 3 || rng() % 3 == 0) return out + (rng() % 2 ? "/>" : " />");
        out += ">";
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) out += rng() % 2 ? pick(contents) : element(depth + 1);
        return out + "</" + name + ">";
    };
    for (int round = 0; round < 2000; ++round) {
        std::string model = "<?xml version=\"1.0\"?>\n<model xmlns:slic3rpe=\"u\"";
        if (rng() % 2) model += pick(attributes);
        model += ">";
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) model += rng() % 2 ? pick(contents) : element(0);
        model += "</model>";
        // The promise only covers well-formed input, so anything else the generator might produce
        // is passed over.
        if (!xml::is_well_formed(model)) continue;
        const std::string translated = translate_prusa_model(model);
        // Stops at the first broken result and prints both texts, which is all that is needed to
        // turn the case into a fixed test.
        ASSERT_TRUE(xml::is_well_formed(translated)) << model << "\n->\n" << translated;
        // None of the generated texts and comments contains this name, so a hit can only be an
        // attribute that was not renamed.
        EXPECT_FALSE(text::contains(translated, "slic3rpe:mmu_segmentation=")) << translated;
    }
}

// The painting and PrusaSlicer's own markup go in the same pass: a tag that holds both, and painted metadata,
// come out as if the painting were renamed first and the PrusaSlicer markup removed after.
TEST(TranslatePrusaModel, PaintingAndPrusaMarkupInOneTag) {
    // Where a tag has both attributes, the painting wins: mmu_segmentation 4 replaces paint_color
    // 8, and only one paint_color is left. Its quotes stay as they were, single or double.
    const struct {
        const char* body;
        const char* translated;
    } cases[] = {
        {"<triangle slic3rpe:x=\"1\" paint_color=\"8\" slic3rpe:mmu_segmentation=\"4\" v1=\"0\"/>",
         "<triangle paint_color=\"4\" v1=\"0\"/>"},
        {"<triangle slic3rpe:mmu_segmentation='4' slic3rpe:x=\"1\" paint_color=\"8\"/>", "<triangle paint_color='4'/>"},
        // Removed whole, its painting with it.
        {"\n <metadata name=\"slic3rpe:a\" slic3rpe:mmu_segmentation=\"4\">1</metadata>", ""},
        {"<metadata name=\"Application\" slic3rpe:mmu_segmentation=\"4\">P</metadata>",
         "<metadata name=\"Application\">BambuStudio-2.3.1</metadata>"},
        // Not ended right away: it stays, painting renamed, its other attributes kept; the nested tag's go.
        {"<metadata name=\"slic3rpe:a\" slic3rpe:x=\"1\" slic3rpe:mmu_segmentation=\"4\"><b slic3rpe:y=\"2\"/></metadata>",
         "<metadata name=\"slic3rpe:a\" slic3rpe:x=\"1\" paint_color=\"4\"><b/></metadata>"},
    };
    for (const auto& c : cases) {
        // The wrapper already declares the target namespace, so the only change outside the case's
        // body is the version entry placed before the resources.
        const std::string model = "<model xmlns:BambuStudio=\"b\">" + std::string(c.body) + "<resources/></model>";
        EXPECT_EQ(translate_prusa_model(model), "<model xmlns:BambuStudio=\"b\">" + std::string(c.translated) +
                                                    "<metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n <resources/></model>")
            << c.body;
    }
}

TEST(TranslatePrusaModel, AnExistingBambuStudioDeclarationIsNotRepeated) {
    // The target namespace is already there, so the slic3rpe declaration has to be removed
    // outright; replacing it, as in the larger example, would declare the same prefix twice.
    std::string model =
        "<model xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\" xmlns:slic3rpe=\"u\">"
        "<resources></resources></model>";
    EXPECT_EQ(translate_prusa_model(model),
              "<model xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\">"
              "<metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n <resources></resources></model>");
}

TEST(WriteOutputArchive, PrusaSourceGainsTargetMembersAtTheEndAndIsTranslated) {
    WriterRun run;
    // An origin other than 0x0 makes the bed offset and the margin show up separately in the
    // result. Two filament names make this a project of two filaments.
    run.merged = SettingsMap{{"printable_area", Json::array({"0.5x1", "270.5x1", "270.5x271"})},
                             {"filament_settings_id", Json::array({"A", "B"})}};
    // Has to exist before the write, as it is there to collect the messages logged from now on.
    log::Capture logs;
    auto out = run.write({{"[Content_Types].xml", "<Types/>"},
                          {"3D/3dmodel.model", PRUSA_MODEL},
                          {"Metadata/Slic3r_PE.config", "; filament_settings_id = \"A\";\"B\"\n"},
                          {"Metadata/Slic3r_PE_model.config", "<config/>"}});

    // The source has no project settings, so the full set of target documents is added after the
    // two kept members: plate, project settings, model settings, slice info and package
    // relationships.
    EXPECT_EQ(names_of(out),
              (std::vector<std::string>{"[Content_Types].xml", "3D/3dmodel.model", "Metadata/plate_1.json",
                                        "Metadata/project_settings.config", "Metadata/model_settings.config",
                                        "Metadata/slice_info.config", "_rels/.rels"}));
    // Its own settings members were read and translated: dropped, but not reported as stale.
    EXPECT_TRUE(run.stripped().empty());
    // Translated, then moved from the source's 0x0 origin to 0.5x1 plus the margin. Neither the reference nor
    // the settings name a producer: the target slicer's own.
    EXPECT_EQ(member(out, "3D/3dmodel.model"),
              plyv::text::replace_all(plyv::text::replace_all(PRUSA_MODEL_TRANSLATED, "125.5 105 0", "129 109 0"),
                                      "BambuStudio-2.3.1", "BambuStudio-2.2.4"));
    // One line for each stage that changed something, in the order they ran: the painting is
    // renamed before the items are moved. The 2 counts the painted triangles.
    EXPECT_EQ(logs.messages("plyv.converter"),
              (std::vector<std::string>{"STAGE  prusa-paint: 2 mmu_segmentation attrs → paint_color",
                                        "STAGE  bed-shift: build items shifted to U1 bed origin"}));
    const std::string model_settings = member(out, "Metadata/model_settings.config");
    // The reference has model settings too, but these are made for this project: object 1 is the
    // one in the model part, and the two entries of the map go with the two filament names.
    EXPECT_NE(model_settings.find("<metadata key=\"filament_maps\" value=\"1 1\"/>"), std::string::npos);
    EXPECT_NE(model_settings.find("<metadata key=\"object_id\" value=\"1\"/>"), std::string::npos);
    EXPECT_EQ(member(out, "Metadata/slice_info.config"), writer::minimal_slice_info("Snapmaker U1"));
    EXPECT_EQ(member(out, "Metadata/project_settings.config"), json::write_pretty(run.merged));
}

// Project settings in the source mark it as already in the target's format. Here the reference's
// model settings are taken as they are, and no slice info is made up, unlike for a source that
// needs translating.
TEST(WriteOutputArchive, SourceWithSettingsButNoModelSettingsTakesTheReferences) {
    WriterRun run;
    auto out = run.write({{"3D/3dmodel.model", BAMBU_MODEL}, {"Metadata/project_settings.config", "{}"}});
    EXPECT_EQ(names_of(out), (std::vector<std::string>{"3D/3dmodel.model", "Metadata/project_settings.config",
                                                       "Metadata/plate_1.json", "Metadata/model_settings.config",
                                                       "[Content_Types].xml", "_rels/.rels"}));
    EXPECT_EQ(member(out, "Metadata/model_settings.config"), REFERENCE_MODEL_SETTINGS);

    WriterRun without;
    // With no reference to take them from, the output goes without model settings. The source has
    // no model part either, and the write still succeeds.
    without.reference = {};
    EXPECT_EQ(names_of(without.write({{"Metadata/project_settings.config", "{}"}})),
              (std::vector<std::string>{"Metadata/project_settings.config", "Metadata/plate_1.json",
                                        "[Content_Types].xml", "_rels/.rels"}));
}

TEST(WriteOutputArchive, PerLayerGcodeDocumentTakesTheOverrideOrThePauseCommand) {
    const std::string document =
        "<custom_gcodes_per_layer><plate><layer top_z=\"1\" type=\"1\" gcode=\"M601\"/></plate>"
        "</custom_gcodes_per_layer>";
    // An absent pause command and an empty one are different cases, so both fields are optional.
    struct Case {
        std::optional<std::string> override_text;
        std::optional<std::string> pause_gcode;  // machine_pause_gcode of the merged map
        std::string expected;
    };
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    // Without a pause command in the settings M601 becomes M600; an empty command is respected and
    // leaves the text empty. An override wins over both: PAUSE does not appear in it. In each case
    // an XML declaration is put in front.
    for (const Case& c :
         {Case{std::nullopt, std::nullopt, declaration + plyv::text::replace_all(document, "M601\"/>", "M600\"/>")},
          Case{std::nullopt, "", declaration + plyv::text::replace_all(document, "M601\"/>", "\"/>")},
          Case{"<planned/>", "PAUSE", declaration + "<planned/>"}}) {
        WriterRun run;
        run.custom_gcode_override = c.override_text;
        // The key is set only when the case has a value, because an empty value would not count as
        // missing.
        if (c.pause_gcode) run.merged["machine_pause_gcode"] = *c.pause_gcode;
        auto out =
            run.write({{"Metadata/project_settings.config", "{}"}, {"Metadata/custom_gcode_per_layer.xml", document}});
        EXPECT_EQ(member(out, "Metadata/custom_gcode_per_layer.xml"), c.expected);
    }
}

// Metadata that does not parse is passed on as it is and the write goes through. This holds for
// metadata only: a model part with broken encoding makes the write fail.
TEST(WriteOutputArchive, MalformedMetadataPassesThroughUnchanged) {
    WriterRun run;
    auto out = run.write({{"Metadata/project_settings.config", "{}"},
                          {"Metadata/model_settings.config", "<config><object>"},
                          {"Metadata/slice_info.config", "<config"}});
    EXPECT_EQ(member(out, "Metadata/model_settings.config"), "<config><object>");
    EXPECT_EQ(member(out, "Metadata/slice_info.config"), "<config");
}

TEST(WriteOutputArchive, InvalidUtf8InTheModelPartFailsNamingTheMember) {
    WriterRun run;
    try {
        // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and can't continue it. "<model>"
        // takes up bytes 0 to 6, so the reported position is 7.
        run.write({{"3D/3dmodel.model", "<model>\xC3\x28</model>"}});
        // Reached only if the write succeeds. An exception of another type is not caught below and
        // fails the test as well.
        FAIL() << "no error";
    } catch (const MemberEncodingError& e) {
        // The whole text is compared, including the archive's bare file name: the temporary folder
        // must not show up in the message.
        EXPECT_STREQ(e.what(),
                     "member 3D/3dmodel.model of source.3mf is not valid UTF-8: 'utf-8' codec can't decode byte 0xc3 "
                     "in position 7: "
                     "invalid utf-8");
    }
}

TEST(WriteOutputArchive, CopiedMembersKeepTheirCompressedBytesAndTheModelPartItsHeader) {
    const fs::path fixture = plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf");
    TempDir dir;
    // The project's own settings are also the target's, so source and target bed have the same
    // origin and the move is the margin alone.
    SettingsMap merged = json::parse(zip::Reader(fixture.string()).read("Metadata/project_settings.config"));
    const SlotRemap remap = identity_remap(4);
    write_output_archive({.source_path = fixture.string(),
                          .output_path = (dir / "out.3mf").string(),
                          .new_project_settings = merged,
                          .remap = remap});
    zip::Reader in(fixture.string()), out((dir / "out.3mf").string());

    const zip::EntryInfo& png_in = *in.find("Metadata/plate_1.png");
    const zip::EntryInfo& png_out = *out.find("Metadata/plate_1.png");
    // Equal compressed bytes show that the picture was copied without being unpacked and
    // compressed again.
    EXPECT_EQ(out.read_raw(png_out), in.read_raw(png_in));
    EXPECT_EQ(png_out.method, png_in.method);
    EXPECT_EQ(png_out.dos_datetime, png_in.dos_datetime);

    // The shifted model part: new contents under the source's header.
    const zip::EntryInfo& model_in = *in.find("3D/3dmodel.model");
    const zip::EntryInfo& model_out = *out.find("3D/3dmodel.model");
    EXPECT_EQ(model_out.dos_datetime, model_in.dos_datetime);
    EXPECT_EQ(model_out.method, model_in.method);
    EXPECT_EQ(model_out.external_attributes, model_in.external_attributes);
    // The checksum has to differ, or the equal header fields above would only show that the part
    // was copied.
    EXPECT_NE(model_out.crc, model_in.crc);
    const std::string moved = out.read(model_out);
    // Both coordinates are 3 larger than in the source, 135 becoming 138. The component below
    // keeps its 0 0, because its transform places a part inside an object that has already been
    // moved.
    EXPECT_NE(moved.find("transform=\"1 0 0 0 1 0 0 0 1 138 138 4\""), std::string::npos);  // the build item
    EXPECT_NE(moved.find("transform=\"1 0 0 0 1 0 0 0 1 0 0 -3.5\""), std::string::npos);   // a component
}

// -------------------------------------------------------------------------------------------------

std::string items_at(const std::vector<std::pair<std::string, std::string>>& xy) {
    // Each transform is twelve numbers: nine for the identity rotation, then x, y and z.
    // Coordinates are passed as text, so that a test decides how each number is spelled and can
    // compare exactly.
    std::string model = "<model><build>";
    for (const auto& [x, y] : xy)
        model += "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 " + x + " " + y + " 0\"/>";
    return model + "</build></model>";
}

// A single plate's placement applied as the writer applies it: build items moved from the source bed origin onto
// the target's, plus a margin. Returns the (possibly same) text and whether it moved.
std::pair<std::string, bool> bed_shift(std::string model_xml, const std::vector<std::string>& src_printable_area,
                                       const std::vector<std::string>& ref_printable_area) {
    const Placement placement = plan_placement(model_xml, std::nullopt, true, src_printable_area, ref_printable_area);
    // A plan that keeps the project where it is returns the text as it came, and the transforms
    // are not even reformatted.
    if (placement.rule == PlacementRule::kept) return {std::move(model_xml), false};
    // Counts the items that were really changed. It can stay 0 although a move was planned, when
    // no item has a transform that can be read, and then the text counts as not moved.
    std::size_t moved = 0;
    model_xml = move_build_items(std::move(model_xml), placement.dx, placement.dy, &moved);
    return {std::move(model_xml), moved != 0};
}

struct ShiftCase {
    // Becomes the last part of the test's name, so it must be unique within the list and made of
    // letters, digits and underscores.
    const char* name;
    std::string model;
    // Outline points written as "XxY", the first list for the source's bed and the second for the
    // target's.
    std::vector<std::string> source_area, target_area;
    std::string expected;  // empty: unchanged, not shifted
};

class BedShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(BedShift, MovesBuildItemTransforms) {
    const ShiftCase& c = GetParam();
    auto [text, shifted] = bed_shift(c.model, c.source_area, c.target_area);
    EXPECT_EQ(shifted, !c.expected.empty());
    // An empty expectation stands for the input itself, so the unchanged cases need not repeat
    // their model.
    EXPECT_EQ(text, c.expected.empty() ? c.model : c.expected);
}

// The move is target origin minus source origin plus 3. Onto 0.5x1, x 100 becomes 103.5 and y 50
// becomes 54; from 3x3 to 0x0 it is 0 - 3 + 3 = 0, so nothing moves. Items 450 apart count as
// several plates and stay. In the mixed case 123.456789 + 3 is written as 126.457, with six
// significant digits, and -3 + 3 as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BedShift,
    ::testing::Values(
        ShiftCase{"onto_offset_origin",
                  items_at({{"100", "50"}, {"150", "50"}}),
                  {"0x0", "250x0", "250x210"},
                  {"0.5x1", "270.5x271"},
                  items_at({{"103.5", "54"}, {"153.5", "54"}})},
        ShiftCase{
            "same_origin_moves_by_the_margin", items_at({{"100", "50"}}), {"0x0"}, {"0x0"}, items_at({{"103", "53"}})},
        ShiftCase{"multi_plate_stays", items_at({{"0", "0"}, {"450", "0"}}), {"0x0"}, {"10x10"}, ""},
        ShiftCase{"origin_minus_margin_needs_no_shift", items_at({{"1", "1"}}), {"3x3"}, {"0x0"}, ""},
        // An item without a transform (plain 3MF files) gains the identity with the move.
        ShiftCase{"no_transforms",
                  "<model><build><item objectid=\"1\"/></build></model>",
                  {"0x0"},
                  {"0x0"},
                  "<model><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 3 3 0\"/></build></model>"},
        ShiftCase{"no_twelve_number_transform",
                  "<model><item transform=\"1 0 0\"/><item transform=\"\"/></model>",
                  {"0x0"},
                  {"0x0"},
                  ""},
        // Only build items move: a component's transform places a part inside its object (regression: moving
        // both carried objects twice the distance). Other counts stay; only the two shifted numbers are
        // reformatted (%.6g) and the numbers are joined by single blanks.
        ShiftCase{"items_move_components_stay",
                  "<component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 -5.8 5.4 0\"/>"
                  "<p:item objectid=\"2\" transform=\"1.000000  0 0 0 1 0 0 0 1 123.456789 -3 1e-3\"/>"
                  "<item transform=\"1 2\"/><item transform=\"1 0 0 0 1 0 0 0 1 x 0 0\"/>",
                  {"0x0"},
                  {"0x0"},
                  "<component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 -5.8 5.4 0\"/>"
                  "<p:item objectid=\"2\" transform=\"1.000000 0 0 0 1 0 0 0 1 126.457 0 1e-3\"/>"
                  "<item transform=\"1 2\"/><item transform=\"1 0 0 0 1 0 0 0 1 x 0 0\"/>"},
        ShiftCase{"components_only_stay",
                  "<component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 10 0\"/>",
                  {"0x0"},
                  {"0x0"},
                  ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The move leaves no mark in the file and does not look at where the items already are, so it adds
// up: 10, then 13, then 16. A caller has to apply it just once.
TEST(BedShiftRepeat, RunningTheOutputAgainMovesItByTheMarginOnceMore) {
    auto once = bed_shift(items_at({{"10", "10"}}), {"0x0"}, {"0x0"});
    auto twice = bed_shift(once.first, {"0x0"}, {"0x0"});
    EXPECT_EQ(twice.first, items_at({{"16", "16"}}));
}

TEST(BedShiftOutline, BadPointFailsOnlyWhenTheShiftGoesAhead) {
    // One point for each way to be wrong: three numbers, a single number, a letter, a missing
    // second number and a capital X as separator.
    for (const char* bad : {"0x0x1", "10", "ax0", "0x", "1X2"}) {
        try {
            // The bad point comes second, after a good one, so the test also shows that the whole
            // outline is checked and not just its first point.
            bed_shift(items_at({{"10", "10"}}), {"0x0", bad}, {"0x0"});
            // ADD_FAILURE and not FAIL, so that the remaining bad points are still tried.
            ADD_FAILURE() << bad;
        } catch (const BedOutlineError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("bed outline point '") + bad + "' is not two numbers joined by x");
        }
        // A multi-plate project never reads the outline.
        EXPECT_FALSE(bed_shift(items_at({{"0", "0"}, {"401", "0"}}), {bad}, {"0x0"}).second);
    }
}

// The move made on a parsed model must leave a tree that measures as the moved text parses: the checks measure
// the written model from that tree. Where the tree's build items are not the tags the text move finds, it must
// decline, untouched.
struct TreeMoveCase {
    const char* name;
    std::string model;
    // True when the tree has to take the move, false when it has to decline and stay as it was.
    bool follows;
};

// Object 1 measures 10 by 20 by 5 from its two vertices alone. The \r\n line ends are on purpose:
// an XML parser turns each into a single line feed, so positions in the parsed text and in the
// file drift apart.
std::string model_with(const std::string& prologue, const std::string& build) {
    return prologue +
           "<model xmlns:p=\"urn:p\">\r\n<resources><object id=\"1\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/>"
           "<vertex x=\"10\" y=\"20\" z=\"5\"/></vertices></mesh></object></resources>\r\n" + build + "</model>";
}

// A model that does not parse gives an empty map instead of an error; the test checks for exactly
// one part. The name has to be the one measured() starts from.
project::ModelParts parsed(const std::string& model) {
    project::ModelParts parts;
    if (auto part = project::read_model_part(model)) parts.emplace("3D/3dmodel.model", std::move(*part));
    return parts;
}

std::vector<std::string> measured(const project::ModelParts& parts) {
    std::vector<std::string> out;
    for (const auto& item : project::build_items(parts, "3D/3dmodel.model")) {
        // 17 significant digits tell any two doubles apart, so equal strings mean equal values to
        // the last bit. Height is left out, as the move only changes x and y.
        out.push_back(item.object + " " + text::format_g(item.box.min[0], 17) + " " + text::format_g(item.box.min[1], 17) +
                      " " + text::format_g(item.box.max[0], 17) + " " + text::format_g(item.box.max[1], 17));
    }
    return out;
}

class TreeMove : public ::testing::TestWithParam<TreeMoveCase> {};

TEST_P(TreeMove, LeavesTheTreeTheMovedTextParsesTo) {
    const TreeMoveCase& c = GetParam();
    // Neither value is exact in binary, so a sum can carry a rounding error that the six-digit
    // text drops. The tree must hold what the text says and not the raw sum, or the two
    // measurements would differ.
    const double dx = 3.3, dy = -7.1;
    project::ModelParts parts = parsed(c.model);
    ASSERT_EQ(parts.size(), 1u);
    // Taken before the tree is changed, as the yardstick for the cases where the move is declined.
    const std::vector<std::string> before = measured(parts);
    const std::string moved_text = move_build_items(c.model, dx, dy);
    // Each case has to contain something the text move changes; otherwise the comparison would
    // pass without testing anything.
    ASSERT_NE(moved_text, c.model);
    // The tree is changed in place and gets the text from before the move, since it has to match
    // its items with the tags found there.
    EXPECT_EQ(move_build_items(parts.begin()->second, c.model, dx, dy), c.follows);
    if (c.follows) { EXPECT_EQ(measured(parts), measured(parsed(moved_text))); }
    else EXPECT_EQ(measured(parts), before);
}

// The cases that follow put obstacles between text and tree: a comment containing a build tag, a
// byte order mark, prefixes, and items whose transform is too short. In one transform &#32; is a
// blank to the parser but five characters to a scan of the text, so both sides have to agree on
// whether that item moves.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeMove,
    ::testing::Values(
        TreeMoveCase{"declaration_and_crlf",
                     model_with("<?xml version=\"1.0\"?>\r\n<!-- a <build> in a comment -->\r\n",
                                "<build>\r\n<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0.1 0.2 0\"/>"
                                "<item objectid=\"1\"/></build>"),
                     true},
        TreeMoveCase{"byte_order_mark", model_with("\xEF\xBB\xBF", "<build><item objectid=\"1\"/></build>"), true},
        TreeMoveCase{"prefixed_and_unreadable",
                     model_with("", "<p:build><p:item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 5 5 0\"/>"
                                    "<item objectid=\"1\" transform=\"1 0 0\"/>"
                                    "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 2&#32;2 0\"/></p:build>"),
                     true},
        // The text moves the last build's items, the tree measures the first build's.
        TreeMoveCase{"two_builds",
                     model_with("", "<build><item objectid=\"1\"/></build><build><item objectid=\"1\"/></build>"), false},
        // An item tag nested deeper than the build's children moves in the text only.
        TreeMoveCase{"nested_item",
                     model_with("", "<build><item objectid=\"1\"><item objectid=\"1\"/></item></build>"), false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// -------------------------------------------------------------------------------------------------

std::string settings_with_objects(const std::vector<std::string>& object_bodies) {
    std::string xml = "<config>";
    for (std::size_t i = 0; i < object_bodies.size(); ++i) {
        // Object ids start at 1: the first body, at index 0, becomes object 1.
        xml += "<object id=\"" + std::to_string(i + 1) + "\">" + object_bodies[i] + "</object>";
    }
    return xml + "</config>";
}

// An object setting unrelated to the raft. It stands for an object that says nothing about raft
// layers.
const std::string WALLS = "<metadata key=\"wall_loops\" value=\"2\" />";

std::string raft(const char* value) { return std::string("<metadata key=\"raft_layers\" value=\"") + value + "\" />"; }

TEST(RewriteModelSettings, ObjectsThatDisagreeOnRaftLayersAllLoseTheirRaft) {
    struct Case {
        std::vector<std::string> objects, expected;
    };
    // A missing raft setting counts as a different one: 3 beside an object without any becomes 0,
    // but the other object is not given an entry. An entry without a value also disagrees and is
    // filled in with 0. Equal values, like 3 and 3, are left alone.
    for (const Case& c :
         {Case{{raft("2"), raft("0")}, {raft("0"), raft("0")}}, Case{{raft("3"), raft("3")}, {raft("3"), raft("3")}},
          Case{{raft("3"), WALLS}, {raft("0"), WALLS}},
          Case{{"<metadata key=\"raft_layers\" />", raft("2")}, {raft("0"), raft("0")}}}) {
        EXPECT_EQ(rewrite_model_settings(settings_with_objects(c.objects), {}), settings_with_objects(c.expected));
    }
}

TEST(RewriteModelSettings, ExtrudersFollowTheSlotRemap) {
    // Slot 1 moves to slot 3 and slot 2 is dropped. Slots count from 0 and extruders from 1, so
    // this concerns extruders 2 and 3.
    const SlotRemap remap{{0, 0}, {1, 3}, {2, -1}};
    struct Case {
        const char* value;
        const char* expected;
    };
    // Extruder 2 is slot 1, which goes to slot 3, so it becomes 4. Extruder 3 is the dropped slot
    // and falls back to 1. 0 and -1 name no slot, 4 is slot 3 and not in the map, and "two" is no
    // number, so all of these stay. A leading blank does not keep " 2" from being read.
    for (const Case& c : {Case{"1", "1"}, Case{"2", "4"}, Case{"3", "1"}, Case{"0", "0"}, Case{"4", "4"},
                          Case{" 2", "4"}, Case{"two", "two"}, Case{"-1", "-1"}}) {
        EXPECT_EQ(rewrite_model_settings(std::string("<config><object id=\"1\"><metadata key=\"extruder\" value=\"") +
                                             c.value + "\"/></object></config>",
                                         remap),
                  std::string("<config><object id=\"1\"><metadata key=\"extruder\" value=\"") + c.expected +
                      "\"/></object></config>")
            << c.value;
    }
}

TEST(RewriteModelSettings, EnumerationValuesAndFilamentMaps) {
    // Six filament map entries become four ones, while an empty map stays empty. Values the target
    // does not know are replaced by key, in objects as well; "snug" and the metadata without a
    // value are left alone. Indentation and line breaks have to survive the rewrite.
    EXPECT_EQ(rewrite_model_settings("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<config>\n"
                                     "  <plate>\n"
                                     "    <metadata key=\"filament_maps\" value=\"2 2 1 1 3 4\"/>\n"
                                     "    <metadata key=\"filament_map_mode\" value=\"Auto For Flush\"/>\n"
                                     "  </plate>\n"
                                     "  <plate><metadata key=\"filament_maps\" value=\"\"/></plate>\n"
                                     "  <object id=\"1\">\n"
                                     "    <metadata key=\"support_style\" value=\"tree_organic\"/>\n"
                                     "    <metadata key=\"ensure_vertical_shell_thickness\" value=\"partial\"/>\n"
                                     "    <metadata key=\"extruder\"/>\n"
                                     "    <part id=\"2\"><metadata key=\"support_style\" value=\"snug\"/></part>\n"
                                     "  </object>\n"
                                     "</config>\n",
                                     {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<config>\n"
              "  <plate>\n"
              "    <metadata key=\"filament_maps\" value=\"1 1 1 1\"/>\n"
              "    <metadata key=\"filament_map_mode\" value=\"Auto For Flush\"/>\n"
              "  </plate>\n"
              "  <plate><metadata key=\"filament_maps\" value=\"\"/></plate>\n"
              "  <object id=\"1\">\n"
              "    <metadata key=\"support_style\" value=\"default\"/>\n"
              "    <metadata key=\"ensure_vertical_shell_thickness\" value=\"ensure_all\"/>\n"
              "    <metadata key=\"extruder\"/>\n"
              "    <part id=\"2\"><metadata key=\"support_style\" value=\"snug\"/></part>\n"
              "  </object>\n"
              "</config>\n");
    EXPECT_EQ(rewrite_model_settings("<config><object>", {}), "<config><object>");
}

TEST(ArchiveWriterTables, SliceArtifactsAndValueRemap) {
    for (const char* name :
         {"Metadata/plate_12.gcode", "Metadata/plate_1.gcode.md5", "Metadata/plate_3.json", "Metadata/_rels/x",
          "Metadata/process_settings_1.config", "Metadata/filament_settings_2.config"}) {
        EXPECT_TRUE(is_slice_artifact(name)) << name;
    }
    // Near misses: a plate without a number, a path that only contains the pattern further in, and
    // an extra ending. The pattern therefore has to match the name from its start to its end.
    for (const char* name :
         {"Metadata/plate_1.png", "Metadata/plate_1_small.png", "Metadata/plate_.json", "x/Metadata/plate_1.json",
          "Metadata/plate_1.gcode.bak", "Metadata/project_settings.config"}) {
        EXPECT_FALSE(is_slice_artifact(name)) << name;
    }
    EXPECT_EQ(remapped_value("ensure_vertical_shell_thickness", "disabled"), "none");
    EXPECT_EQ(remapped_value("ensure_vertical_shell_thickness", "enabled"), "ensure_all");
    EXPECT_EQ(remapped_value("support_style", "tree_organic"), "default");
    EXPECT_EQ(remapped_value("support_style", "default"), std::nullopt);
    // The value is only replaced under its own key: tree_organic means nothing for wall_loops. No
    // result means that the value is to be kept.
    EXPECT_EQ(remapped_value("wall_loops", "tree_organic"), std::nullopt);
}

// -------------------------------------------------------------------------------------------------

class RealProjects : public ::testing::TestWithParam<fs::path> {};

// Every real project written back out with its own settings and an identity remap: the result is a sound
// archive, and every member that is neither rewritten nor stripped is the source's, compressed bytes and header.
TEST_P(RealProjects, WriteBackKeepsCopiedMembersIdentical) {
    const fs::path source = GetParam();
    const fs::path reference = plyv::testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf");
    zip::Reader in(source.string());
    // An explicit empty object, so that a project without settings of this kind is still written
    // with an object as its settings.
    SettingsMap merged = SettingsMap::object();
    if (auto settings = in.read_if_present("Metadata/project_settings.config")) merged = json::parse(*settings);
    const auto ids = merged.find("filament_settings_id");
    // One slot for each filament name; a project whose names are missing or not a list gets an
    // empty remap.
    const SlotRemap remap = identity_remap(ids != merged.end() && ids->is_array() ? ids->size() : 0);

    TempDir dir;
    const ArchiveOutcome outcome = write_output_archive({.source_path = source.string(),
                          .output_path = (dir / "out.3mf").string(),
                          .new_project_settings = merged,
                          .remap = remap,
                          .reference = reference_of(reference)});
    ASSERT_TRUE(unzip_test_passes(dir / "out.3mf"));

    zip::Reader out((dir / "out.3mf").string());
    // Their contents may change on the way, so they are left out of the byte comparison; the count
    // at the end still includes them.
    const std::set<std::string> rewritten = {"Metadata/project_settings.config",
                                             "Metadata/model_settings.config",
                                             "Metadata/slice_info.config",
                                             "Metadata/custom_gcode_per_layer.xml",
                                             "3D/3dmodel.model",
                                             "Metadata/plate_1.json"};
    const auto& stripped = outcome.stripped;
    // Objects of several PrusaSlicer volumes become parts, and PrusaSlicer's volume config is written anew for them.
    const bool parts_config = out.has("Metadata/Slic3r_PE_model.config");
    std::size_t copied = 0, translated_away = 0;
    for (const auto& entry : in.entries()) {
        if (rewritten.count(entry.name) || (parts_config && entry.name == "Metadata/Slic3r_PE_model.config")) continue;
        const bool was_stripped = std::find(stripped.begin(), stripped.end(), entry.name) != stripped.end();
        // A PrusaSlicer or Cura project's settings and per-height members become the target's own documents.
        const bool translated = !in.has("Metadata/project_settings.config") &&
                                (text::starts_with(entry.name, "Cura/") || std::count(PRUSA_ONLY_FILES.begin(), PRUSA_ONLY_FILES.end(), entry.name) > 0 ||
                                 entry.name == PRUSA_HEIGHT_GCODE);
        const zip::EntryInfo* written = out.find(entry.name);
        // Checks both directions: a member may be missing only if it was reported or translated,
        // and one that was reported or translated must not be in the output.
        ASSERT_EQ(written == nullptr, was_stripped || translated) << entry.name;
        translated_away += translated;
        if (!written) continue;
        // Together with the checks below, this shows a true copy: the same compressed bytes under
        // the same method, checksum, date and attributes.
        EXPECT_EQ(out.read_raw(*written), in.read_raw(entry)) << entry.name;
        EXPECT_EQ(written->method, entry.method) << entry.name;
        EXPECT_EQ(written->crc, entry.crc) << entry.name;
        EXPECT_EQ(written->dos_datetime, entry.dos_datetime) << entry.name;
        EXPECT_EQ(written->external_attributes, entry.external_attributes) << entry.name;
        ++copied;
    }
    EXPECT_EQ(out.read("Metadata/project_settings.config"), json::write_pretty(merged));
    // The plain + 1 is the plate document: a source's own one is reported as stripped and so taken
    // off first. The other terms add documents the source lacked. For the small translated project
    // above: 4 members, 0 stripped, 2 translated, + 1 plate, + 2 for settings and slice info, + 1
    // for model settings, + 1 for the relationships, which makes 7.
    EXPECT_EQ(out.entries().size(),
              in.entries().size() - stripped.size() - translated_away + 1 +
                  (in.has(PRUSA_HEIGHT_GCODE) && !in.has("Metadata/custom_gcode_per_layer.xml")) +
                  (in.has("Metadata/project_settings.config") ? 0 : 1 + !in.has("Metadata/slice_info.config")) +
                  !in.has("Metadata/model_settings.config") + !in.has("[Content_Types].xml") + !in.has("_rels/.rels"));
    // Guards against an empty run: a project in which the loop neither compared nor dropped
    // anything would otherwise pass.
    EXPECT_GT(copied + stripped.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealProjects, ::testing::ValuesIn(plyv::testing::all_fixture_archives()),
                         [](const auto& test_info) {
                             // The folder is part of the name, so archives with the same file name
                             // in different folders stay apart, as GoogleTest needs unique names.
                             std::string name =
                                 test_info.param.parent_path().filename().string() + "_" + test_info.param.stem().string();
                             for (char& c : name) {
                                 // GoogleTest allows only letters, digits and underscores here, so
                                 // "PeggyPalette38+Mini" becomes "PeggyPalette38_Mini". The cast
                                 // is needed because isalnum is undefined for negative values,
                                 // which bytes outside ASCII can have as plain char.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace plyv::writer
