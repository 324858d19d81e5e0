// Conversion endpoints over HTTP: real projects converted and downloaded, field refusals, failures and retention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::body_json;
using testing::bundled_env;
using testing::detail_of;
using testing::entries_of;
using testing::Fields;
using testing::fixture;
using testing::HttpResponse;
using testing::post_fixture;
using testing::post_upload;
using testing::read_file;
using testing::TempDir;
using testing::TestService;

const char* const STANDARD = "0.20mm Standard";
const char* const COIN = "bambu/multicolor-test-coin.3mf";     // P1S, five filaments, painted
const char* const SMALL = "plain/pyramid_vertexcolor.3mf";     // geometry only
const char* const SLICED = "sliced/orcaslicer_v2.4.0-alpha.3mf";  // plate G-code without geometry

fs::path tmp_dir(const TestService& svc) { return svc.root() / "tmp"; }
fs::path failed_dir(const TestService& svc) { return svc.root() / "tmp_failed"; }

// The settings of a downloaded archive.
SettingsMap settings_of_download(const std::string& bytes) {
    TempDir dir;
    testing::write_file(dir / "out.3mf", bytes);
    zip::Reader archive((dir / "out.3mf").string());
    return json::parse(archive.read(project::PROJECT_SETTINGS));
}

// A settings member that is not UTF-8: the reader's decoding failure is not a profile error.
// A settings member that is not UTF-8: the reader refuses it as malformed.
std::string undecodable_settings_project() {
    TempDir dir;
    testing::make_archive(dir / "p.3mf", {{project::PROJECT_SETTINGS, "{\"printer_model\": \"Caf\xe9\"}"}, {project::MODEL_3D, "<model/>"}});
    return read_file(dir / "p.3mf");
}

// A model part that is not UTF-8: found only while writing, a server-side failure.
std::string undecodable_model_project() {
    TempDir dir;
    testing::make_archive(dir / "p.3mf", {{project::PROJECT_SETTINGS, "{}"},
                                          {project::MODEL_3D, "<model name=\"Caf\xe9\"><resources><object id=\"1\"/></resources></model>"}});
    return read_file(dir / "p.3mf");
}

// DELETE_AFTER_DOWNLOAD: the first download is whole, the next finds no job; without it both are whole.
TEST(ConvertEndpointTest, DeleteAfterDownloadTakesTheJobWithTheFirstDownload) {
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "removed once downloaded" : "kept for its lifetime");
        TestService svc(bundled_env({{"DELETE_AFTER_DOWNLOAD", remove ? "true" : "false"}}));
        HttpResponse r = post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}});
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string job_id = body_json(r)["job_id"];
        HttpResponse first = svc.get("/api/download/" + job_id);
        EXPECT_EQ(first.status, 200);
        EXPECT_GT(first.body.size(), 1000u);
        HttpResponse second = svc.get("/api/download/" + job_id);
        EXPECT_EQ(second.status, remove ? 404 : 200);
        if (!remove) {
            EXPECT_EQ(second.body, first.body);
        }
        EXPECT_EQ(fs::exists(svc.root() / "tmp" / job_id / "job.json"), !remove);
    }
}

TEST(ConvertEndpointTest, RealProjectsConvertAgainstTheStandardProfileAndDownloadTwice) {
    TestService svc(bundled_env());
    const SettingsMap reference = project::read_project_settings((testing::source_dir() / "profiles" / "0.20mm Standard - Cube.3mf").string());
    for (const char* source : {COIN, "orca/arc.3mf", "prusa/slicr3d-prusaslicer261_CR-3D_Calibration_Cube.3mf",
                               "cura/UMS5_frame.3mf", SMALL}) {
        SCOPED_TRACE(source);
        HttpResponse r = post_fixture(svc, "/api/convert", source, {{"reference_profile", STANDARD}});
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value body = body_json(r);
        const std::string job_id = body["job_id"];
        EXPECT_TRUE(std::regex_match(job_id, std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(body["download_name"], fs::path(source).stem().string() + "-U1.3mf");
        EXPECT_EQ(body["diff"]["counts"]["identity_swaps"], body["diff"]["report"]["identity_swaps"].size());
        EXPECT_TRUE(body["diff"]["sections"].is_array());
        EXPECT_EQ(body["diff"]["report"]["source_filename"], fs::path(source).filename().string());

        HttpResponse first = svc.get("/api/download/" + job_id);
        ASSERT_EQ(first.status, 200);
        EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(first.header("Content-Disposition"),
                  "attachment; filename=\"" + body["download_name"].get<std::string>() + "\"");
        const SettingsMap converted = settings_of_download(first.body);
        EXPECT_EQ(converted["printer_model"], reference["printer_model"]);
        EXPECT_EQ(converted["printer_settings_id"], reference["printer_settings_id"]);
        // Downloading does not end the job.
        EXPECT_EQ(svc.get("/api/download/" + job_id).body, first.body);
    }
}

TEST(ConvertEndpointTest, TheSuggestionsTokenStandsInForASecondUploadUntilItIsSwept) {
    TestService svc(bundled_env());
    const std::string token = body_json(post_fixture(svc, "/api/suggest-profile", COIN))["upload_token"];
    for (int round = 0; round < 2; ++round) {  // the token serves again: a second try with other options
        HttpResponse r = post_upload(svc, "/api/convert", "", "", {{"reference_profile", STANDARD}, {"upload_token", token}});
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value body = body_json(r);
        EXPECT_EQ(body["download_name"], "multicolor-test-coin-U1.3mf");
        EXPECT_EQ(body["diff"]["report"]["source_filename"], "multicolor-test-coin.3mf");
        EXPECT_EQ(svc.get("/api/download/" + body["job_id"].get<std::string>()).status, 200);
    }
    // A file sent with a token wins: the token is only a stand-in for it.
    HttpResponse both = post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}, {"upload_token", token}});
    ASSERT_EQ(both.status, 200) << both.body;
    EXPECT_EQ(body_json(both)["download_name"], "pyramid_vertexcolor-U1.3mf");

    fs::remove_all(tmp_dir(svc) / token);  // what the sweep does once the lifetime has passed
    struct Case {
        std::string token;
        int status;
        const char* detail;
    };
    for (const Case& c : std::vector<Case>{{token, 410, "upload expired: send the file again"},
                                           {"../../etc", 422, "upload_token invalide"},
                                           {std::string(32, 'A'), 422, "upload_token invalide"}}) {
        SCOPED_TRACE(c.token);
        HttpResponse r = post_upload(svc, "/api/convert", "", "", {{"reference_profile", STANDARD}, {"upload_token", c.token}});
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(detail_of(r), c.detail);
    }
    const auto left = entries_of(tmp_dir(svc));
    EXPECT_EQ(left.size(), 3u) << "the three finished jobs only; refused requests leave nothing";
}

TEST(ConvertEndpointTest, BambuRetargetNamesTheOutputAfterThePrinterModelOrTheProfileId) {
    // A copy of a bundled Bambu profile without printer_model falls back to its id.
    TempDir bambu;
    const fs::path p1s = testing::source_dir() / "bambu_profiles" / "Bambu Lab P1S 0.4 nozzle - Cube.3mf";
    fs::copy_file(p1s, bambu / "Bambu Lab P1S 0.4 nozzle - Cube.3mf");
    {
        zip::Reader original(p1s.string());
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& name : original.names()) {
            std::string data = original.read(name);
            if (name == project::PROJECT_SETTINGS) {
                SettingsMap settings = json::parse(data);
                settings.erase("printer_model");
                data = json::write_pretty(settings);
            }
            members.emplace_back(name, data);
        }
        testing::make_archive(bambu / "Anonymous.3mf", members);
    }
    TestService svc(bundled_env({{"PLYV_BAMBU_PROFILES", bambu.path().string()}}));
    const std::string source = read_file(fixture("bambu/CubesWithAll5Modifiers.3mf"));  // an A1 project

    struct Case {
        const char* profile;
        const char* download_name;
        const char* printer_model;
    };
    for (const auto& c : std::vector<Case>{{"Bambu Lab P1S 0.4 nozzle", "Benchy-P1S.3mf", "Bambu Lab P1S"},
                                           {"anonymous", "Benchy-anonymous.3mf", "Bambu Lab A1"}}) {
        SCOPED_TRACE(c.profile);
        HttpResponse r = post_upload(svc, "/api/convert-bambu", "Benchy.3mf", source, {{"reference_profile", c.profile}});
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value body = body_json(r);
        EXPECT_EQ(body["download_name"], c.download_name);
        HttpResponse download = svc.get("/api/download/" + body["job_id"].get<std::string>());
        ASSERT_EQ(download.status, 200);
        EXPECT_EQ(download.header("Content-Disposition"), std::string("attachment; filename=\"") + c.download_name + "\"");
        EXPECT_EQ(settings_of_download(download.body)["printer_model"], c.printer_model);
    }
    // The Bambu endpoint looks among the Bambu profiles only.
    EXPECT_EQ(post_upload(svc, "/api/convert-bambu", "Benchy.3mf", source, {{"reference_profile", STANDARD}}).status, 404);
}

TEST(ConvertEndpointTest, TheBambuTabRefusesAProjectNotMadeForABambuPrinter) {
    TestService svc(bundled_env());
    const std::string refusal =
        "not a Bambu Lab project: the Bambu tab only retargets projects made for a Bambu Lab printer; convert this one "
        "for the U1";
    struct Case {
        const char* source;
        int status;
        std::string detail;
    };
    for (const auto& c : std::vector<Case>{{"prusa/slicr3d-prusaslicer261_CR-3D_Calibration_Cube.3mf", 400, refusal},
                                           {"cura/UMS5_frame.3mf", 400, refusal},
                                           {"snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf", 400, refusal},
                                           // An OrcaSlicer project for an X1 Carbon is for a Bambu printer.
                                           {"orca/arc.3mf", 200, ""},
                                           {"bambu/CubesWithAll5Modifiers.3mf", 200, ""}}) {
        SCOPED_TRACE(c.source);
        HttpResponse r = post_fixture(svc, "/api/convert-bambu", c.source, {{"reference_profile", "Bambu Lab P1S 0.4 nozzle"}});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) { EXPECT_EQ(detail_of(r), c.detail); }
    }
    EXPECT_EQ(entries_of(tmp_dir(svc)).size(), 2u) << "a refused project leaves nothing behind";
}

TEST(ConvertEndpointTest, FieldRefusalsComeBeforeAnyWorkDirectory) {
    TestService svc(bundled_env());
    std::string not_found;
    try {
        profiles::resolve_profile("nope", (testing::source_dir() / "profiles").string(), (svc.root() / "user_profiles").string());
    } catch (const project::ProfileNotFoundError& e) {
        not_found = e.what();
    }
    struct Case {
        const char* path;
        std::string filename;
        Fields fields;
        int status;
        std::string detail;  // a prefix when it ends in ": "
    };
    const std::vector<Case> cases{
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"slot_map", R"({"0": 4})"}}, 400, "valeurs slot_map doivent etre 0-3"},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"slot_map", R"({"0": -1})"}}, 400, "valeurs slot_map doivent etre 0-3"},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"slot_map", R"({"a": 1})"}}, 400, "slot_map invalide: "},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"slot_map", R"({"0": null})"}}, 400, "slot_map invalide: "},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"slot_map", "{bad"}}, 400, "slot_map invalide: "},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"slot_map", "[1, 2]"}}, 400, "slot_map invalide: must be a JSON object"},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"advanced_overrides", "5"}}, 400, "advanced_overrides invalides: must be a mapping"},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"advanced_overrides", "a: ["}}, 400, "advanced_overrides invalides: "},
        {"/api/convert-bambu", "a.3mf", {{"reference_profile", "Bambu Lab P1S 0.4 nozzle"}, {"advanced_overrides", "- x"}}, 400, "advanced_overrides invalides: must be a mapping"},
        {"/api/convert", "a.3mf", {{"reference_profile", "nope"}}, 404, not_found},
        {"/api/convert", "model.stl", {{"reference_profile", STANDARD}}, 400, "fichier .3mf attendu"},
        {"/api/convert", "a.3mf", {{"reference_profile", STANDARD}, {"apply_rules", "maybe"}}, 422, ""},
        {"/api/convert", "a.3mf", {}, 422, ""},
        {"/api/convert", "", {{"reference_profile", STANDARD}}, 422, ""},
    };
    const std::string bytes = read_file(fixture(SMALL));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + json::write_compact(json::Value(c.fields)));
        HttpResponse r = post_upload(svc, c.path, c.filename, bytes, c.fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (text::ends_with(c.detail, ": ")) {
            EXPECT_TRUE(text::starts_with(detail_of(r), c.detail)) << r.body;
            EXPECT_GT(detail_of(r).size(), c.detail.size());
        } else if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(r), c.detail);
        }
        EXPECT_EQ(entries_of(tmp_dir(svc)), std::vector<std::string>{});
    }
}

// The command line's refusal of the same text (tests/cli): one rule for both, here with the service's 0-based
// slots, so slot 9 is filament 10. Nothing of the refused request is kept.
TEST(ConvertEndpointTest, ASlotMapNamingAFilamentTheProjectLacksIsRefused) {
    TestService svc(bundled_env());
    HttpResponse r = post_fixture(svc, "/api/convert", COIN, {{"reference_profile", STANDARD}, {"slot_map", R"({"9":1})"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(detail_of(r), "--slot-map: pas de filament 10 : multicolor-test-coin.3mf a 5 filaments");
    EXPECT_EQ(entries_of(tmp_dir(svc)), std::vector<std::string>{});
    EXPECT_EQ(entries_of(failed_dir(svc)), std::vector<std::string>{});
}

TEST(ConvertEndpointTest, AcceptedOptionFormsReachThePipeline) {
    TestService svc(bundled_env());
    struct Case {
        Fields fields;
        std::function<void(const json::Value& report)> check;
    };
    auto remap_of = [](const json::Value& report, int from) {
        for (const auto& e : report["slot_remaps"])
            if (e["from_index"] == from) return e["to_index"].get<int>();
        return -100;
    };
    const std::vector<Case> cases{
        // No map: the coin's fifth filament (TPU) is printed by nothing and leaves.
        {{{"slot_map", ""}}, [&](const json::Value& r) { EXPECT_EQ(remap_of(r, 4), -1); }},
        {{{"slot_map", "   "}}, [&](const json::Value& r) { EXPECT_EQ(remap_of(r, 4), -1); }},
        {{{"slot_map", "{}"}}, [&](const json::Value& r) { EXPECT_EQ(remap_of(r, 4), -1); }},
        {{{"slot_map", R"({"4": 2.9})"}}, [&](const json::Value& r) { EXPECT_EQ(remap_of(r, 4), 2); }},
        {{{"slot_map", R"({" 4 ": "1"})"}}, [&](const json::Value& r) { EXPECT_EQ(remap_of(r, 4), 1); }},
        {{{"advanced_overrides", ""}}, [](const json::Value& r) { EXPECT_EQ(r["advanced_overrides_applied"], json::Value::object()); }},
        {{{"advanced_overrides", "[]"}}, [](const json::Value& r) { EXPECT_EQ(r["advanced_overrides_applied"], json::Value::object()); }},
        {{{"advanced_overrides", "0"}}, [](const json::Value& r) { EXPECT_EQ(r["advanced_overrides_applied"], json::Value::object()); }},
        // G-code keys are dropped unless the operator allows them.
        {{{"advanced_overrides", "brim_width: '7'\nmachine_start_gcode: G28"}},
         [](const json::Value& r) { EXPECT_EQ(r["advanced_overrides_applied"], json::parse(R"({"brim_width": "7"})")); }},
        // The coin is painted: pauses asked for are skipped, and only the text "true" asks for them.
        {{{"insert_swap_pauses", "TRUE"}}, [](const json::Value& r) { EXPECT_EQ(r["swap_pauses_skipped_painted"], true); }},
        {{{"insert_swap_pauses", "1"}}, [](const json::Value& r) { EXPECT_EQ(r["swap_pauses_skipped_painted"], false); }},
        {{{"insert_swap_pauses", "yes"}}, [](const json::Value& r) { EXPECT_EQ(r["swap_pauses_skipped_painted"], false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::write_compact(json::Value(c.fields)));
        Fields fields = c.fields;
        fields.emplace_back("reference_profile", STANDARD);
        HttpResponse r = post_fixture(svc, "/api/convert", COIN, fields);
        ASSERT_EQ(r.status, 200) << r.body;
        c.check(body_json(r)["diff"]["report"]);
    }
}

TEST(ConvertEndpointTest, FailedConversionsAreRetainedOrDeletedAndAnsweredWithTheirPublicText) {
    struct Case {
        bool retain;
        const char* path;
        const char* profile;
        std::string filename;
        std::string bytes;
        int status;
        std::string detail;
        const char* error_type;
        const char* profile_id;
        json::Value meta;
    };
    const std::string sliced = read_file(fixture(SLICED));
    const std::string sliced_message =
        "sliced.3mf appears to be a sliced G-code 3MF with no model geometry. Upload the original project .3mf "
        "instead; if you only have STL/model files, open them in a slicer and export a project .3mf first.";
    const std::string MODEL_NOT_UTF8 = "member 3D/3dmodel.model of cafe.3mf is not valid UTF-8: 'utf-8' codec can't "
                                       "decode byte 0xe9 in position 16: invalid utf-8";
    const std::vector<Case> cases{
        {true, "/api/convert", STANDARD, "sliced.3mf", sliced, 400, sliced_message, "ProfileLoadError",
         "0.20mm-standard---cube",
         json::parse(R"({"apply_rules": false, "clamp_speeds": true, "insert_swap_pauses": true,
                         "slot_map": {"1": 2}})")},
        {true, "/api/convert", STANDARD, "cafe.3mf", undecodable_model_project(), 400, MODEL_NOT_UTF8,
         "MemberEncodingError", "0.20mm-standard---cube",
         json::parse(R"({"apply_rules": false, "clamp_speeds": true, "insert_swap_pauses": true,
                         "slot_map": {"1": 2}})")},
        {true, "/api/convert", STANDARD, "cafe.3mf", undecodable_settings_project(), 400,
         "cafe.3mf has malformed project_settings.config", "ProfileLoadError", "0.20mm-standard---cube",
         json::parse(R"({"apply_rules": false, "clamp_speeds": true, "insert_swap_pauses": true,
                         "slot_map": {"1": 2}})")},
        {true, "/api/convert-bambu", "Bambu Lab A1 0.2 nozzle", "sliced.3mf", sliced, 400, sliced_message,
         "ProfileLoadError", "bambu-lab-a1-0.2-nozzle---cube",
         json::parse(R"({"apply_rules": false, "clamp_speeds": true, "insert_swap_pauses": true})")},
        {false, "/api/convert", STANDARD, "sliced.3mf", sliced, 400, sliced_message, "", "", {}},
        {false, "/api/convert", STANDARD, "cafe.3mf", undecodable_model_project(), 400, MODEL_NOT_UTF8, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.filename + (c.retain ? " retained" : " deleted"));
        TestService svc(bundled_env({{"RETAIN_FAILED_FILES", c.retain ? "true" : "false"}}));
        log::Capture logs;
        HttpResponse r = post_upload(svc, c.path, c.filename, c.bytes,
                                     {{"reference_profile", c.profile}, {"apply_rules", "false"},
                                      {"slot_map", R"({"1": 2})"}, {"insert_swap_pauses", "true"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(detail_of(r), c.detail);
        EXPECT_EQ(entries_of(tmp_dir(svc)), std::vector<std::string>{});
        const auto lines = logs.lines();
        const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return text::starts_with(line, "plyv ERROR conversion failed\n");
        });
        EXPECT_EQ(logged, c.status == 500);

        auto retained = entries_of(failed_dir(svc));
        if (!c.retain) {
            EXPECT_TRUE(retained.empty());
            continue;
        }
        ASSERT_EQ(retained.size(), 1u);
        const fs::path dir = failed_dir(svc) / retained[0];
        std::vector<std::string> expected{c.filename, "error.json"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries_of(dir), expected);
        json::Value error = json::parse(read_file(dir / "error.json"));  // written with sorted keys
        EXPECT_EQ(retained[0], std::to_string(error["retained_at"].get<long long>()) + "-" +
                                   error["job_id"].get<std::string>());
        EXPECT_EQ(error["endpoint"], c.path);
        EXPECT_EQ(error["error_type"], c.error_type);
        EXPECT_EQ(error["filename"], c.filename);
        EXPECT_EQ(error["reference_profile"], c.profile_id);
        EXPECT_EQ(error["detail"], c.detail);
        EXPECT_EQ(error["request_meta"], c.meta);
    }
}

// A colour plan the planner cannot read is the upload's fault: a 400 with the planner's message, no server error.
TEST(ConvertEndpointTest, UnreadableColourPlanIsAClientError) {
    TestService svc(bundled_env());
    log::Capture logs;
    HttpResponse r = post_fixture(svc, "/api/convert", "hostile/swap_inf.3mf",
                                  {{"reference_profile", STANDARD}, {"apply_rules", "false"},
                                   {"insert_swap_pauses", "true"}, {"slot_map", R"({"4": 0})"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), "custom_gcode_per_layer.xml: top_z '-inf' is not a finite number");
    for (const auto& line : logs.lines()) EXPECT_FALSE(text::starts_with(line, "plyv ERROR")) << line;
}

// With every worker held, a conversion whose overrides are parsed on a worker gets no answer while health keeps
// answering; parsed on the event loop, its refusal would come back at once.
TEST(ConvertEndpointTest, OverridesAreParsedOnAWorkerWhileTheEventLoopKeepsAnswering) {
    using namespace std::chrono_literals;
    service::Service* running = nullptr;
    TestService svc(bundled_env(), [&running](service::Router&, service::Service& s) { running = &s; });
    ASSERT_NE(running, nullptr);
    const std::size_t threads = std::max<std::size_t>(8, std::thread::hardware_concurrency());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Held workers are let go however the test ends, or the service could not stop.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!done) promise.set_value();
            done = true;
        }
        ~Release() { now(); }
    } release_workers{release};
    std::atomic<std::size_t> held{0};
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(running->workers.pool(), [&held, released] {
            ++held;
            released.wait();
        });
    }
    while (held < threads) std::this_thread::sleep_for(1ms);

    std::string overrides;  // about 300 KB, refused on its last key
    for (int i = 0; i < 4000; ++i) overrides += "key_" + std::to_string(i) + ": \"" + std::string(64, 'x') + "\"\n";
    overrides += "brim_width: .nan\n";
    auto convert = std::async(std::launch::async, [&svc, &overrides] {
        return post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}, {"advanced_overrides", overrides}});
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(svc.get("/api/health").status, 200);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(convert.wait_for(0s), std::future_status::timeout);
    release_workers.now();
    const HttpResponse r = convert.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), "advanced_overrides invalides: brim_width is not a finite number");
}

TEST(ConvertEndpointTest, RuleFileThatDoesNotLoadIsNamedInTheRefusal) {
    TestService svc(bundled_env());
    testing::write_file(svc.root() / "rules" / "broken.yaml", "name: [unclosed\n");
    HttpResponse r = post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(text::starts_with(detail_of(r), "broken.yaml: invalid YAML \u2014 ")) << r.body;
}

TEST(ConvertEndpointTest, DownloadRefusesUnknownAndCleanedUpJobs) {
    TestService svc(bundled_env());
    HttpResponse unknown = svc.get("/api/download/0123456789abcdef0123456789abcdef");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "job expired or not found");

    json::Value body = body_json(post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}}));
    const std::string job_id = body["job_id"];
    fs::remove(tmp_dir(svc) / job_id / body["download_name"].get<std::string>());
    HttpResponse gone = svc.get("/api/download/" + job_id);
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(detail_of(gone), "output file was cleaned up");
}

}  // namespace
}  // namespace plyv::service
