// Profile lists and the rule editor over HTTP: life cycle, refusals, read-only mode and the dry run.
#include <gtest/gtest.h>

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
using testing::post_json;
using testing::read_file;
using testing::TempDir;
using testing::TestService;
using testing::write_file;

// The body the rule editor expects: the rule's YAML source as one string, not as parsed JSON.
json::Value payload(const std::string& yaml_text) { return json::Value{{"yaml_text", yaml_text}}; }

// The name holds a space so that name and file name differ, and '60' is quoted so that it stays a
// string. Saved files are compared with this text byte for byte.
const std::string MY_RULE = "name: My Rule\ndescription: cooler PLA\nmatch:\n  filament_type: PLA\noverrides:\n"
                            "  fan_min_speed: '60'\npriority: 5\n";

TEST(ProfileListTest, ProfilesShowIdsInsteadOfPaths) {
    TestService svc(bundled_env());
    HttpResponse r = svc.get("/api/profiles");
    ASSERT_EQ(r.status, 200);
    json::Value list = body_json(r);
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list) {
        EXPECT_EQ(p["path"], p["id"]);
        EXPECT_EQ(p["source"], "bundled");
    }
    // The position is part of the check: this profile comes second. Layer height and nozzle are
    // strings here, unlike the numeric nozzle diameter of the Bambu list.
    EXPECT_EQ(list[1], json::parse(R"({"id": "0.20mm-standard---cube", "display_name": "0.20mm Standard",
        "path": "0.20mm-standard---cube", "source": "bundled", "layer_height": "0.2", "printer_variant": "0.4"})"));
}

TEST(ProfileListTest, BambuProfilesAreNamedByPrinterModelOrElseByDisplayName) {
    TempDir bambu;
    fs::copy_file(testing::source_dir() / "bambu_profiles" / "Bambu Lab P1S 0.4 nozzle - Cube.3mf",
                  bambu / "Bambu Lab P1S 0.4 nozzle - Cube.3mf");
    // An unreadable profile stays in the list, with a name taken from its file name and no nozzle
    // diameter, and leaves a message in the log.
    write_file(bambu / "Broken Printer.3mf", "not an archive");
    TestService svc(bundled_env({{"PLYV_BAMBU_PROFILES", bambu.path().string()}}));
    // Must exist before the request, or the message logged while the list is built would be
    // missed.
    log::Capture logs;
    HttpResponse r = svc.get("/api/bambu-profiles");
    ASSERT_EQ(r.status, 200);
    // The id is the file name without its extension, in lower case and with hyphens for spaces: "
    // - " becomes "---", and the dot of 0.4 stays. The name of the first entry leaves out the
    // nozzle and the "Cube" that its file name carries.
    EXPECT_EQ(body_json(r), json::parse(R"([{"id": "bambu-lab-p1s-0.4-nozzle---cube", "name": "Bambu Lab P1S", "nozzles": 1, "nozzle_diameter": 0.4},
                                            {"id": "broken-printer", "name": "Broken Printer", "nozzles": 1, "nozzle_diameter": null}])"));
    EXPECT_EQ(logs.messages("plyv").at(0), "could not read printer_model from " + (bambu / "Broken Printer.3mf").string());
}

TEST(RuleEditorTest, LifeCycleThroughHttp) {
    TestService svc(bundled_env());
    const fs::path rules = svc.root() / "rules";

    HttpResponse created = post_json(svc, "POST", "/api/rules", payload(MY_RULE));
    ASSERT_EQ(created.status, 200) << created.body;
    // The space becomes an underscore in the file name, and the path is given without its
    // directory.
    EXPECT_EQ(body_json(created), (json::Value{{"status", "ok"}, {"name", "My Rule"}, {"path", "My_Rule.yaml"}}));
    // The text is stored as it was sent, not written anew from the parsed rule.
    EXPECT_EQ(read_file(rules / "My_Rule.yaml"), MY_RULE);
    EXPECT_EQ(entries_of(rules), std::vector<std::string>{"My_Rule.yaml"});  // no temporary left behind

    HttpResponse listed = svc.get("/api/rules");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(body_json(listed), json::parse(R"([{"name": "My Rule", "file_key": "My_Rule", "description": "cooler PLA",
        "enabled": true, "priority": 5, "match": {"filament_type": "PLA"}, "overrides": {"fan_min_speed": "60"},
        "source_path": "My_Rule.yaml"}])"));

    // The name and the file key both lead to the same file. The answer's "name" echoes the decoded
    // URL, so asking for My_Rule gives "My_Rule" and not the name inside the YAML.
    for (const std::string name : {"My%20Rule", "My_Rule"}) {
        HttpResponse got = svc.get("/api/rules/" + name);
        ASSERT_EQ(got.status, 200) << name;
        EXPECT_EQ(body_json(got), (json::Value{{"name", percent_decode(name)}, {"yaml_text", MY_RULE}}));
    }
    // Line ends come back as line feeds whatever the file holds.
    write_file(rules / "My_Rule.yaml", text::replace_all(MY_RULE, "\n", "\r\n"));
    EXPECT_EQ(body_json(svc.get("/api/rules/My_Rule"))["yaml_text"], MY_RULE);

    // PUT may create a rule, but not under a name other than the one in its YAML. The directory
    // listing after the deletion also shows that no Other.yaml was written.
    HttpResponse mismatch = post_json(svc, "PUT", "/api/rules/Other", payload(MY_RULE));
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(detail_of(mismatch), "yaml name 'My Rule' doesn't match URL 'Other'");

    // POST only creates; replacing an existing rule takes a PUT, as below.
    HttpResponse again = post_json(svc, "POST", "/api/rules", payload(MY_RULE));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(detail_of(again), "rule with that name already exists");

    // The quotes are part of the search text, so only the override's value changes and the name
    // still matches the URL.
    const std::string updated = text::replace_all(MY_RULE, "'60'", "'80'");
    HttpResponse put = post_json(svc, "PUT", "/api/rules/My%20Rule", payload(updated));
    ASSERT_EQ(put.status, 200);
    EXPECT_EQ(body_json(put), (json::Value{{"status", "ok"}, {"path", "My_Rule.yaml"}}));
    EXPECT_EQ(read_file(rules / "My_Rule.yaml"), updated);

    // A name without a file yet is created by PUT.
    const std::string fresh = "name: Fresh\noverrides: {}\n";
    EXPECT_EQ(post_json(svc, "PUT", "/api/rules/Fresh", payload(fresh)).status, 200);
    EXPECT_EQ(read_file(rules / "Fresh.yaml"), fresh);

    HttpResponse deleted = svc.request("DELETE", "/api/rules/My%20Rule");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(body_json(deleted), (json::Value{{"status", "deleted"}}));
    // Deleting one rule leaves the other file in place.
    EXPECT_EQ(entries_of(rules), std::vector<std::string>{"Fresh.yaml"});
    // Once the file is gone, its file key finds nothing either, and a second DELETE is answered
    // 404 rather than repeating the success.
    for (const char* method : {"GET", "DELETE"}) {
        HttpResponse missing = svc.request(method, "/api/rules/My_Rule");
        EXPECT_EQ(missing.status, 404) << method;
        EXPECT_EQ(detail_of(missing), "rule not found");
    }
}

TEST(RuleEditorTest, InvalidRulesAndNamesAreRefusedAndNothingIsWritten) {
    TestService svc(bundled_env());
    struct Case {
        const char* method;
        std::string path;
        json::Value body;
        int status;
        std::string detail;  // a prefix when it ends in ": "
    };
    // Where PUT is given a bad name, the URL and the YAML carry the same one, so a mismatch cannot
    // be the reason for the refusal. "%2E%2E" decodes to "..", which shows that the check sees the
    // decoded name. The quoted ' .hidden' shows that a leading space does not hide the dot. The
    // last two bodies are valid JSON of the wrong shape, one lacking yaml_text and one giving an
    // array for it, and get 422 instead of 400.
    const std::vector<Case> cases{
        {"POST", "/api/rules", payload("name: [oops"), 400, "invalid YAML: "},
        {"POST", "/api/rules", payload("- a\n- b\n"), 400, "top-level must be a mapping"},
        {"POST", "/api/rules", payload("name: Speedy\npriority: high\n"), 400, "priority: must be a whole number"},
        {"POST", "/api/rules", payload("name: A+B\n"), 400, "nom de règle invalide"},
        {"PUT", "/api/rules/A+B", payload("name: A+B\n"), 400, "nom de règle invalide"},
        {"PUT", "/api/rules/Good", payload("name: [oops"), 400, "invalid YAML: "},
        {"POST", "/api/rules", payload("name: '.'\n"), 400, "nom de règle invalide"},
        {"POST", "/api/rules", payload("name: '..'\n"), 400, "nom de règle invalide"},
        {"POST", "/api/rules", payload("name: ' .hidden'\n"), 400, "nom de règle invalide"},
        {"POST", "/api/rules", payload("name: " + std::string(300, 'a') + "\n"), 400, "nom de règle invalide"},
        {"PUT", "/api/rules/%2E%2E", payload("name: '..'\n"), 400, "nom de règle invalide"},
        {"PUT", "/api/rules/" + std::string(121, 'b'), payload("name: " + std::string(121, 'b') + "\n"), 400,
         "nom de règle invalide"},
        {"POST", "/api/rules", json::Value{{"text", "name: x"}}, 422, ""},
        {"POST", "/api/rules", json::Value{{"yaml_text", json::Value::array()}}, 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.dump());
        HttpResponse r = post_json(svc, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A detail ending in ": " is followed by wording this table does not pin down, so only the
        // beginning is compared. An empty detail, as in the 422 cases, leaves just the status to
        // check.
        if (text::ends_with(c.detail, ": ")) {
            EXPECT_TRUE(text::starts_with(detail_of(r), c.detail)) << r.body;
        } else if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(r), c.detail);
        }
        // Checked after each case, so the trace names the first request that left a file behind.
        EXPECT_EQ(entries_of(svc.root() / "rules"), std::vector<std::string>{});
    }
    // Reading applies the same name rule as writing: a bad name is 400, not the 404 of a rule that
    // does not exist.
    HttpResponse bad_get = svc.get("/api/rules/a+b");
    EXPECT_EQ(bad_get.status, 400);
    EXPECT_EQ(detail_of(bad_get), "nom de règle invalide");
}

TEST(RuleEditorTest, ReadOnlyRefusesEditsBeforeParsingOrTouchingFilesAndStillReads) {
    // The spaces and the capital letter are deliberate input: the setting must be recognised all
    // the same.
    TestService svc(bundled_env({{"RULES_READONLY", " True "}}));
    const fs::path keep = svc.root() / "rules" / "keep.yaml";
    write_file(keep, "name: keep\n");
    const std::string refusal = "édition des règles désactivée (RULES_READONLY=true)";
    // The last path holds a name that would otherwise get 400, so its 403 shows that the refusal
    // also comes before the name check.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/api/rules/keep"}, {"POST", "/api/rules"}, {"DELETE", "/api/rules/keep"}, {"DELETE", "/api/rules/a+b"}}) {
        // The body is not even JSON: the refusal comes first.
        HttpResponse r = svc.request(method, path, {{"Content-Type", "application/json"}}, "{not json");
        EXPECT_EQ(r.status, 403) << method << " " << path;
        EXPECT_EQ(detail_of(r), refusal);
    }
    EXPECT_EQ(read_file(keep), "name: keep\n");
    // Listing and reading single rules stay available in this mode.
    EXPECT_EQ(svc.get("/api/rules").status, 200);
    EXPECT_EQ(body_json(svc.get("/api/rules/keep"))["yaml_text"], "name: keep\n");
}

// The list takes in .yml files, but reading, deleting and saving a single rule look only for the
// .yaml name.
TEST(RuleEditorTest, YmlFilesAreListedButEditedUnderTheirYamlName) {
    TestService svc(bundled_env());
    const fs::path rules = svc.root() / "rules";
    write_file(rules / "old.yml", "name: old\n");
    json::Value listed = body_json(svc.get("/api/rules"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["file_key"], "old");
    EXPECT_EQ(svc.get("/api/rules/old").status, 404);
    EXPECT_EQ(svc.request("DELETE", "/api/rules/old").status, 404);
    // Since old.yaml does not exist yet, this PUT creates it and leaves old.yml where it was, so
    // the directory then holds both.
    EXPECT_EQ(post_json(svc, "PUT", "/api/rules/old", payload("name: old\npriority: 1\n")).status, 200);
    EXPECT_EQ(entries_of(rules), (std::vector<std::string>{"old.yaml", "old.yml"}));
}

// One rule file that does not load fails the whole list, even though a.yaml is fine; the message
// starts with the name of the file at fault.
TEST(RuleEditorTest, ListAnswers500NamingTheRuleFileThatDoesNotLoad) {
    TestService svc(bundled_env());
    write_file(svc.root() / "rules" / "a.yaml", "name: fine\n");
    write_file(svc.root() / "rules" / "b.yaml", "name: bad\npriority: soon\n");
    HttpResponse r = svc.get("/api/rules");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail_of(r), "b.yaml: priority: must be a whole number");
}

TEST(RuleDryRunTest, MatchesInPriorityOrderWithEvidenceAndLeavesNoUpload) {
    TestService svc(bundled_env());
    const fs::path rules = svc.root() / "rules";
    // The file names run against the priorities: a.yaml has 30 and b.yaml has 1. Early PLA coming
    // first in the answer therefore shows an order by priority, lowest number first, and not by
    // file name.
    write_file(rules / "a.yaml", "name: Late TPU\npriority: 30\nmatch:\n  filament_type: TPU\noverrides:\n  brim_width: '3'\n");
    write_file(rules / "b.yaml", "name: Early PLA\npriority: 1\nmatch:\n  filament_type: PLA\noverrides:\n  brim_width: '1'\n");
    // Its match would fit the PLA filaments, so only "enabled: false" keeps it out of the result.
    write_file(rules / "c.yaml", "name: Disabled\nenabled: false\nmatch:\n  filament_type: PLA\n");
    // Enabled, but it asks for a vendor that none of the project's filaments has.
    write_file(rules / "d.yaml", "name: Never\nmatch:\n  filament_vendor: Nobody\n");

    HttpResponse r = post_fixture(svc, "/api/rules/test-match", "bambu/multicolor-test-coin.3mf");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value body = body_json(r);
    // One type per filament, in slot order; the slot numbers checked below are positions in this
    // list.
    EXPECT_EQ(body["context"]["types"], json::parse(R"(["PLA", "PLA", "PLA", "PLA", "TPU"])"));
    EXPECT_EQ(body["context"]["settings_ids"].size(), 5u);
    EXPECT_TRUE(body["context"]["base_profile"].is_string());
    // Two of the four rules remain: the disabled one and the one without a matching vendor are
    // left out.
    ASSERT_EQ(body["matches"].size(), 2u);
    EXPECT_EQ(body["matches"][0]["rule_name"], "Early PLA");
    EXPECT_EQ(body["matches"][0]["priority"], 1);
    EXPECT_EQ(body["matches"][0]["overrides"], json::parse(R"({"brim_width": "1"})"));
    EXPECT_FALSE(body["matches"][0]["evidence"].empty());
    EXPECT_EQ(body["matches"][0]["slots"], json::parse("[0, 1, 2, 3]"));  // the four PLAs, 0-based
    EXPECT_EQ(body["matches"][1]["rule_name"], "Late TPU");
    // The TPU is the fifth filament, hence slot 4.
    EXPECT_EQ(body["matches"][1]["slots"], json::parse("[4]"));

    // Only projects with Orca-family settings qualify.
    HttpResponse prusa = post_fixture(svc, "/api/rules/test-match", "prusa/seam_test_object.3mf");
    EXPECT_EQ(prusa.status, 400);
    EXPECT_EQ(detail_of(prusa), "seam_test_object.3mf is missing Metadata/project_settings.config");
    // Checked after one accepted and one refused upload, so neither outcome may leave a file in
    // the temporary directory.
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});

    // Written only now because a rule file that does not load fails the whole dry run instead of
    // being skipped, which would have spoiled the checks above.
    write_file(rules / "e.yaml", "- not a rule\n");
    HttpResponse broken = post_fixture(svc, "/api/rules/test-match", "bambu/multicolor-test-coin.3mf");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(detail_of(broken), "e.yaml: top-level must be a mapping");
}

}  // namespace
}  // namespace plyv::service
