// Profile suggestion over HTTP: facts about real and tiny projects, refusals, retention and the log line.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/project/profile_loader.hpp"
#include "backend/project/project_facts.hpp"
#include "backend/service/endpoints/endpoints.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::body_json;
using testing::bundled_env;
using testing::detail_of;
using testing::entries_of;
using testing::HttpResponse;
using testing::post_fixture;
using testing::post_upload;
using testing::read_file;
using testing::TempDir;
using testing::TestService;

// A tiny project: its settings and a model whose build items sit at the given x, y translations.
std::string tiny_project(const json::Value& settings, const std::vector<std::string>& transforms = {}) {
    // With no transforms the build element stays empty, so the project has no placed items at all.
    // The items name object 1 although the model defines no objects, which is enough for
    // suggestions but not for a conversion.
    std::string model = "<model><build>";
    for (const auto& t : transforms) model += "<item objectid=\"1\" transform=\"" + t + "\"/>";
    model += "</build></model>";
    TempDir dir;
    // The two entries take their names from the project constants, so the upload is recognised as
    // a project. The bytes are returned as a string, so callers need no folder of their own.
    testing::make_archive(dir / "p.3mf", {{project::PROJECT_SETTINGS, json::write_pretty(settings)}, {project::MODEL_3D, model}});
    return read_file(dir / "p.3mf");
}

// The first nine numbers are the identity matrix and the last three the translation, with z fixed
// at 0: at(500, 0) gives "1 0 0 0 1 0 0 0 1 500 0 0".
std::string at(double x, double y) { return "1 0 0 0 1 0 0 0 1 " + text::format_g(x) + " " + text::format_g(y) + " 0"; }

TEST(SuggestEndpointTest, RealProjectsGetAProfileAndTheirFacts) {
    TestService svc(bundled_env());
    struct Case {
        const char* source;
        const char* profile_id;
        const char* source_printer;
        bool already_converted;
        // A JSON value rather than text because the answer may be null: the Snapmaker and Bambu
        // rows expect null, the others a name.
        json::Value source_slicer;
        std::size_t filaments;
        bool painted;
    };
    // The rows differ in what the file can tell. An unknown printer is an empty string, not null,
    // and a bare model still gets a profile while listing no filaments.
    const std::vector<Case> cases{
        {"snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf", "0.08mm-extra-fine---cube", "Snapmaker U1", true, nullptr, 4, true},
        {"prusa/seam_test_object.3mf", "0.20mm-standard---cube", "", false, "PrusaSlicer", 1, false},
        {"bambu/CubesWithAll5Modifiers.3mf", "0.08mm-extra-fine---cube", "Bambu Lab A1", false, nullptr, 1, false},
        {"other/CrealityToleranceTest.3mf", "0.20mm-standard---cube", "K1C", false, "K1C", 2, true},
        {"cura/UMS5_frame.3mf", "0.20mm-standard---cube", "", false, "Cura", 1, false},  // its one enabled extruder
        {"plain/only_3dmodel_file.3mf", "0.20mm-standard---cube", "", false, "Unknown", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        HttpResponse r = post_fixture(svc, "/api/suggest-profile", c.source);
        // Stops the whole test on a refusal, since the body would then lack the members compared
        // below.
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value body = body_json(r);
        EXPECT_EQ(body["profile_id"], c.profile_id);
        EXPECT_EQ(body["source_printer"], c.source_printer);
        EXPECT_EQ(body["already_converted"], c.already_converted);
        EXPECT_EQ(body["source_slicer"], c.source_slicer);
        EXPECT_EQ(body["filaments"].size(), c.filaments);
        EXPECT_EQ(body["is_painted_model"], c.painted);
        EXPECT_EQ(body["is_multiplate"], false);
        EXPECT_EQ(body["is_oversized"], false);
        // The upload stays under its token for the conversion that follows, and only it.
        const auto kept = entries_of(svc.root() / "tmp");
        // Counted rather than compared with the whole listing, because one service handles every
        // row and the folders of earlier uploads are still in tmp.
        EXPECT_EQ(std::count(kept.begin(), kept.end(), body["upload_token"].get<std::string>()), 1);
        // The folder holds the upload under its base name and nothing else:
        // "prusa/seam_test_object.3mf" leaves just "seam_test_object.3mf".
        EXPECT_EQ(entries_of(svc.root() / "tmp" / body["upload_token"].get<std::string>()),
                  std::vector<std::string>{fs::path(c.source).filename().string()});
    }
    json::Value u1 = body_json(post_fixture(svc, "/api/suggest-profile", "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf"));
    EXPECT_EQ(u1["display_name"], "0.08mm Extra Fine");
    // Compared as a whole object, so an additional member would fail too. The raw string needs its
    // j delimiter because the text contains a closing parenthesis followed by a quote, which would
    // end a plain raw string early.
    EXPECT_EQ(u1["matched_on"], json::parse(R"j({"layer_height": "0.08",
                                                  "print_settings_id": "0.08 Extra Fine @Snapmaker U1 (0.4 nozzle)"})j"));
    // The index here counts from 0, whereas the filament numbers in filament_usage count from 1.
    EXPECT_EQ(u1["filaments"][0], json::parse(R"({"index": 0, "settings_id": "Generic PLA", "filament_type": "PLA",
                                                   "vendor": "Generic", "colour": "#0000FF"})"));
}

// What the model prints with, as the page's slot map reads it; facts per fixture.
TEST(SuggestEndpointTest, FilamentUsageOfRealProjects) {
    TestService svc(bundled_env());
    // The status check is an EXPECT because ASSERT returns without a value, which a lambda
    // returning JSON cannot do. The deduced return type is a value, so the member is copied out
    // before the parsed body is destroyed.
    const auto usage = [&](const char* source) {
        HttpResponse r = post_fixture(svc, "/api/suggest-profile", source);
        EXPECT_EQ(r.status, 200) << r.body;
        return body_json(r)["filament_usage"];
    };
    // The coin: four PLAs print side by side, its TPU prints nothing.
    const json::Value coin = usage("bambu/multicolor-test-coin.3mf");
    EXPECT_EQ(coin["known"], true);
    EXPECT_EQ(coin["used"], json::parse("[1, 2, 3, 4]"));
    // Each pair appears once with the lower number first, so four filaments give 4 * 3 / 2 = 6
    // pairs.
    EXPECT_EQ(coin["together"], json::parse("[[1, 2], [1, 3], [1, 4], [2, 3], [2, 4], [3, 4]]"));
    EXPECT_EQ(coin["most_at_once"], 4);
    // Shares are keyed by the filament number as text, and a filament that prints nothing has no
    // key rather than a share of zero.
    EXPECT_FALSE(coin["shares"].contains("5"));
    // PrusaSlicer's two volumes, one per filament, on separate objects that never share a height.
    const json::Value idex = usage("prusa/superslicer_IDEX Calibration.3mf");
    EXPECT_EQ(idex["used"], json::parse("[1, 2]"));
    // Using two filaments does not put them together: without a shared height the list is empty,
    // and most_at_once stays 1.
    EXPECT_EQ(idex["together"], json::Value::array());
    EXPECT_EQ(idex["most_at_once"], 1);
    // Shares are fractions of one whole, so two equal volumes give 0.5 each, compared with a
    // tolerance because they are floating point.
    EXPECT_NEAR(idex["shares"]["1"].get<double>(), 0.5, 1e-9);
    // Six filaments listed, two of them printed, at one height.
    const json::Value tag = usage("bambu/TagCustomization.3mf");
    // Numbers keep their position in the project's filament list; the two printed ones are not
    // renumbered to 1 and 2.
    EXPECT_EQ(tag["used"], json::parse("[3, 5]"));
    EXPECT_EQ(tag["together"], json::parse("[[3, 5]]"));
    // One filament: nothing to plan.
    EXPECT_EQ(usage("prusa/seam_test_object.3mf"), json::parse(R"({"known": false})"));
}

TEST(SuggestEndpointTest, FactsOfTinyProjects) {
    TestService svc(bundled_env());
    struct Case {
        const char* name;
        json::Value settings;
        std::vector<std::string> transforms;
        json::Value expected;  // the members checked
    };
    // In the first row the ids, types and colours number two, one and three. Two filaments come
    // out, as many as there are ids: the missing type becomes null and the third colour is
    // dropped. In the malformed bed row, counting "500" as a coordinate would make the bed
    // oversized; with the bad points skipped, 0 to 270 remains, which still fits.
    const std::vector<Case> cases{
        {"filament lists of unequal length",
         json::parse(R"({"printer_model": "Creality K1C", "filament_settings_id": ["A", "B"], "filament_type": ["PLA"],
                         "filament_colour": ["#FFFFFF", "#000000", "#FF0000"], "filament_is_mixed": ["0", "1"]})"),
         {},
         json::parse(R"({"source_slicer": "Creality K1C", "is_colour_mixed": true, "filaments": [
             {"index": 0, "settings_id": "A", "filament_type": "PLA", "vendor": null, "colour": "#FFFFFF"},
             {"index": 1, "settings_id": "B", "filament_type": null, "vendor": null, "colour": "#000000"}]})")},
        // Any printer model holding "snapmaker" counts as converted; only "1" means mixed.
        {"converted for another Snapmaker", json::parse(R"({"printer_model": "Snapmaker J1", "filament_is_mixed": [1, "0"]})"), {},
         json::parse(R"({"already_converted": true, "source_slicer": null, "is_colour_mixed": false})")},
        {"Bambu printer in an Orca-format project", json::parse(R"({"printer_model": "Bambu Lab P1S"})"), {},
         json::parse(R"({"already_converted": false, "source_slicer": null})")},
        {"no printer", json::parse(R"({})"), {}, json::parse(R"({"source_printer": "", "source_slicer": "Unknown slicer"})")},
        {"two build items 500 mm apart", json::parse("{}"), {at(0, 0), at(500, 0)}, json::parse(R"({"is_multiplate": true})")},
        {"a transform of nine numbers is ignored", json::parse("{}"), {at(0, 0), "1 0 0 0 1 0 0 0 1"},
         json::parse(R"({"is_multiplate": false})")},
        {"a translation that is no number is ignored", json::parse("{}"), {at(0, 0), "1 0 0 0 1 0 0 0 1 far 0 0"},
         json::parse(R"({"is_multiplate": false})")},
        {"a bed of 300 mm in y",
         json::parse(R"({"printable_area": ["0x0", "250x0", "250x300", "0x300"]})"), {}, json::parse(R"({"is_oversized": true})")},
        {"malformed bed points are ignored",
         json::parse(R"({"printable_area": ["0x0", "oops", "500", "ax9", "270x270"]})"), {},
         json::parse(R"({"is_oversized": false})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = post_upload(svc, "/api/suggest-profile", "tiny.3mf", tiny_project(c.settings, c.transforms));
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value body = body_json(r);
        // Walks the expected members only, so a row names just the facts it is about. A listed
        // member is compared whole, including every field of a filaments array.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(body[it.key()], it.value()) << it.key();
    }
}

TEST(SuggestFactsTest, MultiplateNeedsTwelveNumbersAndASpreadOverFourHundred) {
    struct Case {
        std::vector<std::string> transforms;
        bool multiplate;
    };
    // The spread is taken per axis and must exceed 400, so exactly 400 stays a single plate. The
    // fourth row spreads 260 in x and 150 in y: their sum is 410, yet neither axis passes. The
    // fifth spreads 201 + 200 = 401 in y and does. Eleven numbers disqualify an item, while 9e2 is
    // read as 900.
    for (const auto& c : std::vector<Case>{{{}, false},
                                           {{at(0, 0), at(400, 0)}, false},
                                           {{at(0, 0), at(400.5, 0)}, true},
                                           {{at(-250, 10), at(10, 160)}, false},
                                           {{at(10, -200), at(10, 201)}, true},
                                           {{at(0, 0), "1 0 0 0 1 0 0 0 1 900 0"}, false},
                                           {{at(0, 0), "1 0 0 0 1 0 0 0 1 9e2 0 0"}, true}}) {
        // Bare item elements with no model or build around them are enough, as the function is
        // called directly on the text.
        std::string model;
        for (const auto& t : c.transforms) model += "<item transform=\"" + t + "\"/>\n";
        EXPECT_EQ(project::is_multiplate(model), c.multiplate) << model;
    }
}

TEST(SuggestFactsTest, OversizedWhenTheBedSpreadsBeyondTheU1) {
    struct Case {
        const char* settings;
        bool oversized;
    };
    // The limit is 270 on either axis and must be exceeded. What counts is the distance from
    // lowest to highest, not the largest coordinate: -150 to 150 in y spreads 300 and is
    // oversized. Points that do not parse are skipped, and a string in place of the list counts as
    // no bed.
    for (const auto& c : std::vector<Case>{{R"({})", false},
                                           {R"({"printable_area": []})", false},
                                           {R"({"printable_area": ["0x0", "270x270"]})", false},
                                           {R"({"printable_area": ["0x0", "270.1x0"]})", true},
                                           {R"({"printable_area": ["-20x-150", "0x150"]})", true},
                                           {R"({"printable_area": ["0x0", "x", "300"]})", false},
                                           {R"({"printable_area": "0x0,300x300"})", false}}) {
        EXPECT_EQ(project::is_oversized(json::parse(c.settings)), c.oversized) << c.settings;
    }
}

TEST(SuggestEndpointTest, RefusalsKeepOrRemoveTheWorkDirectoryAsTheyShould) {
    TestService svc(bundled_env({{"RETAIN_FAILED_FILES", "yes"}}));
    const fs::path tmp = svc.root() / "tmp";

    HttpResponse stl = post_upload(svc, "/api/suggest-profile", "part.stl", "solid");
    EXPECT_EQ(stl.status, 400);
    EXPECT_EQ(detail_of(stl), "fichier .3mf attendu");

    // An archive that is no project: counted, retained with its error, refused with the reader's text.
    TempDir dir;
    testing::make_archive(dir / "notes.3mf", {{"readme.txt", "hello"}});
    HttpResponse unrecognised = post_upload(svc, "/api/suggest-profile", "notes.3mf", read_file(dir / "notes.3mf"));
    EXPECT_EQ(unrecognised.status, 400);
    EXPECT_EQ(detail_of(unrecognised), "notes.3mf: unrecognised 3mf format");
    // Checked after both refusals, so neither the wrong extension nor the unreadable archive
    // leaves a work folder in tmp.
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
    auto retained = entries_of(svc.root() / "tmp_failed");
    // One folder after two refusals: the wrong extension is turned away without being retained.
    // The assertion also guards the indexing of retained below.
    ASSERT_EQ(retained.size(), 1u);
    json::Value error = json::parse(read_file(svc.root() / "tmp_failed" / retained[0] / "error.json"));
    EXPECT_EQ(error["endpoint"], "/api/suggest-profile");
    EXPECT_EQ(error["error_type"], "ProfileLoadError");
    // A suggestion takes no reference profile, so the field is present but empty, and request_meta
    // is likewise an empty object.
    EXPECT_EQ(error["reference_profile"], "");
    EXPECT_EQ(error["request_meta"], json::Value::object());
}

// A refused upload is not kept for the sweep: under load those minutes of leftovers fill the disk.
TEST(SuggestEndpointTest, OverBudgetArchiveLeavesNothingBehind) {
    // A budget of zero megabytes makes an ordinary fixture exceed it, so no huge archive is
    // needed.
    TestService svc(bundled_env({{"MAX_ZIP_TOTAL_MB", "0"}}));
    HttpResponse r = post_fixture(svc, "/api/suggest-profile", "bambu/modifierGroup.3mf");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
}

TEST(SuggestEndpointTest, WithoutReferenceProfilesThereIsNothingToSuggest) {
    // Declared before the service so that it is destroyed after it, keeping the folder in place
    // while the service runs.
    TempDir empty;
    TestService svc(bundled_env({{"PLYV_PROFILES", empty.path().string()}}));
    HttpResponse r = post_fixture(svc, "/api/suggest-profile", "bambu/modifierGroup.3mf");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "no profiles available");
    // The archive itself was acceptable, but with no suggestion there is no conversion to follow,
    // so its folder goes as well.
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
}

TEST(SuggestEndpointTest, LogsOneSuggestLine) {
    TestService svc(bundled_env());
    // Capturing starts before the request, so the line it logs is caught.
    log::Capture logs;
    ASSERT_EQ(post_fixture(svc, "/api/suggest-profile", "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").status, 200);
    std::vector<std::string> lines;
    for (const auto& m : logs.messages("plyv"))
        if (text::starts_with(m, "SUGGEST")) lines.push_back(m);
    // Guards lines[0] and fails if the request logs the summary twice.
    ASSERT_EQ(lines.size(), 1u);
    // The match is exact: two spaces between fields, booleans written True or False, and the
    // profile's display name, not its id, after the arrow.
    EXPECT_EQ(lines[0],
              "SUGGEST  file=PeggyPalette38+Mini+BRYW.3mf  layer_height=0.08  "
              "print_settings_id=0.08 Extra Fine @Snapmaker U1 (0.4 nozzle)  printer=Snapmaker U1  "
              "already_converted=True  filaments=4  painted=True  -> 0.08mm Extra Fine");
}

}  // namespace
}  // namespace plyv::service
