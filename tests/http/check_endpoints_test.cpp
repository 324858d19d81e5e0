// Check endpoints over HTTP: an uploaded project's findings against a printer, the unknown names typed in an
// editor, and their refusals.
#include <gtest/gtest.h>

#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

using testing::body_json;
using testing::bundled_env;
using testing::detail_of;
using testing::entries_of;
using testing::Fields;
using testing::fixture;
using testing::HttpResponse;
using testing::post_fixture;
using testing::post_json;
using testing::post_upload;
using testing::read_file;
using testing::TestService;

// Project files given relative to the fixture folder; the tests pass them to `fixture()` or
// `post_fixture()`.
const char* const U1 = "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf";
const char* const COIN = "bambu/multicolor-test-coin.3mf";

// The refusal of a printer no profile folder holds. It is looked for in every folder; the refusal lists the
// last one, the Bambu profiles.
std::string unknown_printer_refusal() {
    try {
        profiles::resolve_profile("nope", (testing::source_dir() / "bambu_profiles").string());
    } catch (const project::ProfileNotFoundError& e) {
        return e.what();
    }
    return {};
}

// The message of the first finding with this code, or nothing.
std::string finding_message(const json::Value& body, const std::string& code) {
    // Findings are searched in the order of the answer, so with a repeated code the first one
    // wins.
    for (const auto& f : body["findings"]) {
        if (f["code"] == code) return f["message"].get<std::string>();
    }
    return "";
}

TEST(CheckEndpointTest, AProjectIsCheckedAgainstThePrinterItNamesOrTheOneAsked) {
    // The locale is fixed because the messages are compared word for word; the refusals further
    // down run without it and expect French texts.
    TestService svc(bundled_env({{"PLYV_LOCALE", "en"}}));
    struct Case {
        const char* project;
        Fields fields;
        const char* printer;
        bool ok;
        const char* code;
        const char* message;
    };
    // With no `printer` field the project is checked against the printer it names itself. The
    // field takes a profile name, yet the answer gives the printer's: "0.20mm Standard" comes back
    // as "Snapmaker U1".
    const std::vector<Case> cases{
        {U1, {}, "Snapmaker U1", true, "check.already_for_printer", "The project is already set up for the Snapmaker U1."},
        {COIN, {}, "Bambu Lab P1S", true, "check.already_for_printer", "The project is already set up for the Bambu Lab P1S."},
        // Against the U1, the coin's fifth filament has no toolhead: the project does not print as it is.
        {COIN, {{"printer", "0.20mm Standard"}}, "Snapmaker U1", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.project) + " " + (c.fields.empty() ? "" : c.fields[0].second));
        HttpResponse r = post_fixture(svc, "/api/check", c.project, c.fields);
        ASSERT_EQ(r.status, 200) << r.body;
        const json::Value body = body_json(r);
        EXPECT_EQ(body["project"], fixture(c.project).filename().string());
        EXPECT_EQ(body["printer"], c.printer);
        EXPECT_EQ(body["ok"], c.ok) << r.body;
        // A case with an empty code skips the message check and relies on `ok` and the severities
        // alone.
        if (*c.code) { EXPECT_EQ(finding_message(body, c.code), c.message) << r.body; }
        // `ok` must be false exactly when at least one finding has severity "error". A finding
        // such as `check.already_for_printer` leaves it true.
        bool has_error = false;
        for (const auto& f : body["findings"]) has_error = has_error || f["severity"] == "error";
        EXPECT_EQ(has_error, !c.ok);
    }
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{}) << "a check keeps nothing";
}

// The findings are in the reader's language: the page's switch, else the browser's, else the server's own.
TEST(CheckEndpointTest, FindingsAreInTheLanguageTheReaderAsks) {
    const std::string fr = "Le projet est réglé pour Bambu Lab P1S, pas pour la Snapmaker U1 : plateau, buses et G-code "
                           "seraient faux. Convertissez-le d'abord.";
    const std::string en = "The project is set up for Bambu Lab P1S, not the Snapmaker U1: bed, nozzles and G-code would be "
                           "wrong. Convert it first.";
    struct Case {
        const char* server;
        std::vector<std::pair<std::string, std::string>> headers;
        const std::string& expected;
    };
    const std::vector<Case> cases{
        {"fr", {{"X-Plyvane-Language", "en"}}, en},
        {"fr", {{"Accept-Language", "en-GB,en;q=0.9"}}, en},
        {"fr", {}, fr},
        {"en", {{"X-Plyvane-Language", "fr"}, {"Accept-Language", "en"}}, fr},
        {"en", {{"Accept-Language", "fr-FR,fr;q=0.9"}}, fr},
        {"en", {}, en},
    };
    const std::string coin = read_file(fixture(COIN));
    for (const char* server : {"fr", "en"}) {
        TestService svc(bundled_env({{"PLYV_LOCALE", server}}));
        for (const auto& c : cases) {
            if (std::string_view(c.server) != server) continue;
            SCOPED_TRACE(std::string(server) + (c.headers.empty() ? "" : " " + c.headers[0].first + ": " + c.headers[0].second));
            testing::MultipartBody form;
            form.field("printer", "0.20mm Standard");
            form.file("file", "coin.3mf", coin);
            auto headers = c.headers;
            headers.emplace_back("Content-Type", form.content_type());
            HttpResponse r = svc.request("POST", "/api/check", headers, form.finish());
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(finding_message(body_json(r), "check.other_printer"), c.expected);
        }
    }
}

TEST(CheckEndpointTest, RefusalsNameWhatIsWrong) {
    TestService svc(bundled_env());
    const std::string not_found = unknown_printer_refusal();
    struct Case {
        std::string filename;
        std::string bytes;
        Fields fields;
        int status;
        std::string detail;  // empty: a validation list
    };
    const std::string coin = read_file(fixture(COIN));
    // Each upload is wrong in one respect. `model.stl` carries the bytes of a valid project, so
    // only its name can be refused; `broken.3mf` has a fitting name but is no zip; the third is a
    // good project with an unknown printer.
    const std::vector<Case> cases{
        {"model.stl", coin, {}, 400, "fichier .3mf attendu"},
        {"broken.3mf", "not a zip at all", {}, 400, "fichier zip/.3mf invalide"},
        {"coin.3mf", coin, {{"printer", "nope"}}, 404, not_found},
        {"", "", {}, 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        HttpResponse r = post_upload(svc, "/api/check", c.filename, c.bytes, c.fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        // The shape of `detail` depends on the refusal: a text for 400 and 404, an array for the
        // 422 validation errors.
        if (!c.detail.empty()) { EXPECT_EQ(detail_of(r), c.detail); }
        else EXPECT_TRUE(body_json(r)["detail"].is_array()) << r.body;
    }
    // Refused uploads must leave the temporary folder as empty as accepted ones do.
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
}

TEST(CheckKeysEndpointTest, UnknownNamesComeBackWithTheNearestKnownOne) {
    TestService svc(bundled_env());
    struct Case {
        json::Value body;
        const char* printer;
        json::Value unknown;
    };
    // Known names such as `brim_width` are left out, and the unknown ones keep the order they were
    // sent in. `layer_heigth` gets `layer_height` as its nearest, while a name close to nothing
    // gets null. An empty list is a valid question with an empty answer.
    const std::vector<Case> cases{
        {{{"keys", {"layer_heigth", "layer_height", "brim_width", "zzz_not_a_setting_at_all"}}},
         "Snapmaker U1",
         json::parse(R"([{"key": "layer_heigth", "nearest": "layer_height"},
                         {"key": "zzz_not_a_setting_at_all", "nearest": null}])")},
        {{{"keys", json::Value::array()}}, "Snapmaker U1", json::Value::array()},
        // The names a Bambu printer knows: its own keys are not unknown there.
        {{{"keys", {"nozzle_temperature", "nozle_temperature"}}, {"printer", "Bambu Lab P1S 0.4 nozzle"}},
         "Bambu Lab P1S",
         json::parse(R"([{"key": "nozle_temperature", "nearest": "nozzle_temperature"}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::write_compact(c.body));
        HttpResponse r = post_json(svc, "POST", "/api/check/keys", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const json::Value body = body_json(r);
        // Without a `printer` in the body the names are checked for the Snapmaker U1.
        EXPECT_EQ(body["printer"], c.printer);
        EXPECT_EQ(body["unknown"], c.unknown);
    }
}

TEST(CheckKeysEndpointTest, RefusesABodyWithoutAListOfNames) {
    TestService svc(bundled_env());
    const std::string not_found = unknown_printer_refusal();
    struct Case {
        std::string body;
        int status;
        std::string detail;  // empty: a validation list
    };
    // One entry that is not a string refuses the whole list. Text that is not JSON also gives 422,
    // not 400. The last body is well formed, so it gets as far as the printer lookup and ends with
    // 404.
    const std::vector<Case> cases{
        {R"({"keys": "layer_height"})", 422, ""},
        {R"({"keys": ["layer_height", 3]})", 422, ""},
        {R"({})", 422, ""},
        {R"(not json)", 422, ""},
        {R"({"keys": ["layer_height"], "printer": "nope"})", 404, not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Sent as raw text, because `not json` could not be built as a `json::Value` for
        // `post_json`.
        HttpResponse r = svc.request("POST", "/api/check/keys", {{"Content-Type", "application/json"}}, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.detail.empty()) { EXPECT_EQ(detail_of(r), c.detail); }
        else EXPECT_TRUE(body_json(r)["detail"].is_array()) << r.body;
    }
}

}  // namespace
}  // namespace plyv::service
