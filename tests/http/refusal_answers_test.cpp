// Every refusal answers {"detail", "code"} with its kind's status, worded in the language the request asks for.
#include <gtest/gtest.h>

#include "http/endpoint_support.hpp"
#include "support/fixtures.hpp"

namespace plyv::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to send. For a GET only the method and path count; any other method sends the
// fields, and the file if there is one, as a multipart form.
struct Asked {
    std::string method;
    std::string path;
    std::string filename;  // empty: no file part
    std::string bytes;
    Fields fields;
};

// What the conversion endpoint and its neighbours refuse, and how each refusal reads in both languages.
struct Case {
    // Names the case in the trace of a failed expectation.
    const char* what;
    Asked asked;
    int status;
    const char* code;
    // The whole "detail" text, compared for equality. A refusal that reads the same in both
    // languages has its text given twice.
    std::string fr;
    std::string en;
};

// Sends the request as described, with the given headers added. A GET returns before a form is
// built, so its fields, filename and bytes are ignored.
HttpResponse send(TestService& svc, const Asked& a, const Headers& headers) {
    if (a.method == "GET") return svc.get(a.path, headers);
    MultipartBody form;
    for (const auto& [name, value] : a.fields) form.field(name, value);
    if (!a.filename.empty()) form.file("file", a.filename, a.bytes);
    // Works on a copy, because the Content-Type must name the boundary of this very form and so
    // differs from one call to the next.
    Headers all = headers;
    all.emplace_back("Content-Type", form.content_type());
    return svc.request(a.method, a.path, all, form.finish());
}

// Returns the bytes of a real archive with project settings and a well-formed model whose
// resources and build are empty, so that the missing objects are what gets it refused. The file
// name in the expected messages comes from the upload, not from the name used here.
std::string empty_project() {
    TempDir dir;
    make_archive(dir.path() / "vide.3mf",
                 {{"Metadata/project_settings.config", R"({"printer_model": "Bambu Lab P1S", "filament_settings_id": ["PLA"]})"},
                  {"3D/3dmodel.model", R"(<?xml version="1.0" encoding="UTF-8"?>
<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources/><build/></model>)"}});
    return read_file(dir.path() / "vide.3mf");
}

TEST(RefusalAnswers, StatusCodeAndMessageInTheLanguageAsked) {
    // The server's own language is French: every English answer below comes from the request alone.
    TestService svc(bundled_env({{"PLYV_LOCALE", "fr"}, {"LANG", "fr_FR.UTF-8"}}));
    // This project has five filaments, numbered 0 to 4 in a slot map; the slot map cases below
    // depend on that.
    const std::string coin = read_file(fixture("bambu/multicolor-test-coin.3mf"));
    const Fields profile{{"reference_profile", "0.20mm Standard"}};
    // Adds fields to a copy of the valid reference profile, so that a refusal comes from the added
    // field and not from a missing profile.
    const auto with = [&](Fields extra) {
        Fields f = profile;
        for (auto& e : extra) f.push_back(std::move(e));
        return f;
    };
    // Slot map keys count filaments from 0 while the message counts from 1: key 7 is reported as
    // filament 8, of 5. In {"0": 4} the key is valid and the value is one past the last toolhead,
    // 3. The token "../x" is malformed and gets 422, whereas 32 letters are well formed but match
    // no kept upload and get 410. The cases with a token leave the filename empty, so no file part
    // competes with it.
    const Case cases[] = {
        {"an upload that is no .3mf", {"POST", "/api/convert", "cube.stl", "solid\n", profile}, 400, "not-a-3mf",
         "fichier .3mf attendu", ".3mf file expected"},
        {"a project with an empty model", {"POST", "/api/convert", "vide.3mf", empty_project(), profile}, 400, "empty-model",
         "vide.3mf ne contient aucun objet : son modèle 3D est vide, il n'y a rien à imprimer. Ouvrez le projet dans "
         "votre trancheur, ajoutez-y les objets puis enregistrez-le.",
         "vide.3mf holds no object: its 3D model is empty, so there is nothing to print. Open the project in your "
         "slicer, add the objects and save it again."},
        {"a slot map naming a filament the project lacks",
         {"POST", "/api/convert", "coin.3mf", coin, with({{"slot_map", R"({"7": 0})"}})}, 400, "slot-map-no-such-filament",
         "--slot-map: pas de filament 8 : coin.3mf a 5 filaments", "--slot-map: no filament 8: coin.3mf has 5 filaments"},
        {"a slot map naming a fifth toolhead", {"POST", "/api/convert", "coin.3mf", coin, with({{"slot_map", R"({"0": 4})"}})},
         400, "slot-map-range", "valeurs slot_map doivent etre 0-3", "slot_map values must be 0-3"},
        {"overrides that are no mapping", {"POST", "/api/convert", "coin.3mf", coin, with({{"advanced_overrides", "5"}})},
         400, "overrides-not-a-mapping", "advanced_overrides invalides: must be a mapping",
         "invalid advanced_overrides: must be a mapping"},
        {"an unknown reference profile",
         {"POST", "/api/convert", "coin.3mf", coin, {{"reference_profile", "nope"}}}, 404, "profile-not-found",
         "no reference profile with id 'nope' (have: ['0.08mm-extra-fine---cube', '0.20mm-standard---cube'])",
         "no reference profile with id 'nope' (have: ['0.08mm-extra-fine---cube', '0.20mm-standard---cube'])"},
        {"a malformed upload token", {"POST", "/api/convert", "", "", with({{"upload_token", "../x"}})}, 422,
         "upload-token-invalid", "upload_token invalide", "invalid upload_token"},
        {"an upload token kept no more",
         {"POST", "/api/convert", "", "", with({{"upload_token", std::string(32, 'a')}})}, 410, "upload-expired",
         "upload expired: send the file again", "upload expired: send the file again"},
        {"a download that expired", {"GET", "/api/download/" + std::string(32, 'b'), "", "", {}}, 404, "job-not-found",
         "job expired or not found", "job expired or not found"},
        {"a rule that does not exist", {"GET", "/api/rules/nope", "", "", {}}, 404, "rule-not-found", "rule not found",
         "rule not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both languages go to the same service one after the other, so the first refusal must not
        // change how the second request is answered.
        for (const auto& [language, expected] : {std::pair{"fr", c.fr}, std::pair{"en", c.en}}) {
            SCOPED_TRACE(language);
            const HttpResponse r = send(svc, c.asked, {{"X-Plyvane-Language", language}});
            EXPECT_EQ(r.status, c.status) << r.body;
            const json::Value body = body_json(r);
            // A missing key yields the empty string, which then fails the comparison with a
            // readable message.
            EXPECT_EQ(body.value("code", ""), c.code);
            EXPECT_EQ(body.value("detail", ""), expected);
        }
    }
}

// The same refused upload is sent each time; only the server's locale and the language headers
// vary.
TEST(RefusalAnswers, TheLanguageComesFromThePageThenAcceptLanguageThenTheServer) {
    const Asked empty{"POST", "/api/convert", "vide.3mf", empty_project(), {{"reference_profile", "0.20mm Standard"}}};
    const std::string fr = "vide.3mf ne contient aucun objet";
    const std::string en = "vide.3mf holds no object";
    struct Choice {
        const char* why;
        // The value of PLYV_LOCALE, the language used when the request settles nothing.
        const char* server;
        Headers headers;
        // The opening words of the message, enough to tell the two languages apart.
        std::string starts;
    };
    // Where a header should decide, the expected language differs from the server's, so ignoring
    // the header would show. In "en;q=0.4, fr-CA;q=0.9" French wins by 0.9 to 0.4 although it
    // comes second, and its region is disregarded. The two cases that fall back to the server
    // expect different languages, so a fixed default could not pass both.
    const Choice choices[] = {
        {"the browser's languages", "fr", {{"Accept-Language", "en-GB,en;q=0.9,fr;q=0.8"}}, en},
        {"the heaviest of them", "en", {{"Accept-Language", "en;q=0.4, fr-CA;q=0.9"}}, fr},
        {"the page's switch over the browser", "fr", {{"X-Plyvane-Language", "en"}, {"Accept-Language", "fr-FR"}}, en},
        {"none of ours: the server's", "en", {{"Accept-Language", "de-DE,de;q=0.9"}}, en},
        {"nothing asked: the server's", "fr", {}, fr},
        {"an unknown switch value: the browser's", "fr", {{"X-Plyvane-Language", "xx"}, {"Accept-Language", "en"}}, en},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.why);
        // The locale is part of the service's environment, so each choice needs a service of its
        // own.
        TestService svc(bundled_env({{"PLYV_LOCALE", c.server}}));
        const HttpResponse r = send(svc, empty, c.headers);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_json(r).value("code", ""), "empty-model");
        EXPECT_TRUE(detail_of(r).starts_with(c.starts)) << detail_of(r);
    }
}

// The report is worded for the reader too: the same conversion from a French server, once per language.
TEST(RefusalAnswers, ReportTextFollowsTheRequest) {
    TestService svc(bundled_env({{"PLYV_LOCALE", "fr"}}));
    const Asked prusa{"POST", "/api/convert", "idex.3mf", read_file(fixture("prusa/superslicer_IDEX Calibration.3mf")),
                      {{"reference_profile", "0.20mm Standard"}}};
    std::map<std::string, std::string> carried;
    for (const char* language : {"fr", "en"}) {
        const HttpResponse r = send(svc, prusa, {{"X-Plyvane-Language", language}});
        ASSERT_EQ(r.status, 200) << r.body;
        const json::Value body = body_json(r);
        for (const auto& section : body["diff"]["sections"]) {
            // The section is found by its id, which is the same in both languages; only the
            // summary is translated.
            if (section["id"] == "carried") carried[language] = section["summary"].get<std::string>();
        }
    }
    // If the section was not found, the map yields an empty string and the comparison fails. The
    // count of 121 depends on this source project and on which settings the conversion carries
    // over, so a change to either alters both sentences.
    EXPECT_EQ(carried["fr"], "121 réglages repris du projet source");
    EXPECT_EQ(carried["en"], "121 settings carried over from the source project");
}

}  // namespace
}  // namespace plyv::testing
