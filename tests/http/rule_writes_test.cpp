// Who may write rules over HTTP: the operator's bearer token, or, without one, a server only this machine reaches.
#include <gtest/gtest.h>

#include "backend/service/rule_writes.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::bundled_env;
using testing::detail_of;
using testing::HttpResponse;
using testing::TestService;

// The "\n" pairs stay two characters inside the raw string, so it is the JSON parser on the server
// that turns them into YAML line breaks. The tests below depend on the name: "Hot PLA" is stored
// as Hot_PLA.yaml and addressed as /api/rules/Hot%20PLA.
const std::string RULE = R"({"yaml_text": "name: Hot PLA\nmatch:\n  filament_type: PLA\noverrides:\n  nozzle_temperature: '350'\n"})";

// The header list is taken by value, so the content type is appended without touching the caller's
// list; with no list given, the write carries no credentials.
HttpResponse create_rule(TestService& svc, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return svc.request("POST", "/api/rules", headers, RULE);
}

TEST(RuleWriteGuardTest, LoopbackAddresses) {
    for (const auto& [host, loopback] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"[::1]", true}, {"localhost", true},
             {"0.0.0.0", false}, {"::", false}, {"192.168.1.10", false}, {"127.0.0.1.evil.example", false},
             {"1127.0.0.1", false}, {"", false}}) {
        EXPECT_EQ(is_loopback_host(host), loopback) << host;
    }
}

// A server other machines reach and no token: every write is refused and nothing lands on disk; reads still work.
TEST(RuleWriteGuardTest, ReachableServerWithoutTokenRefusesEveryWrite) {
    TestService svc(bundled_env({{"PLYV_LOCALE", "en"}}), {}, "0.0.0.0");
    const fs::path rules = svc.root() / "rules";
    // PUT and DELETE need a real target, so that a 403 cannot stand for a missing rule and an
    // unwanted change would show on disk.
    testing::write_file(rules / "keep.yaml", "name: keep\n");
    const std::string refusal =
        "rule editing is closed: this server is reachable from other machines and PLYV_RULES_TOKEN is not set";
    HttpResponse created = create_rule(svc);
    EXPECT_EQ(created.status, 403) << created.body;
    EXPECT_EQ(detail_of(created), refusal);
    HttpResponse put = svc.request("PUT", "/api/rules/keep", {{"Content-Type", "application/json"}},
                                   R"({"yaml_text": "name: keep\npriority: 9\n"})");
    EXPECT_EQ(put.status, 403);
    EXPECT_EQ(svc.request("DELETE", "/api/rules/keep").status, 403);
    // The listing shows that POST added nothing and DELETE removed nothing; the content check
    // after it shows that PUT left the file alone.
    EXPECT_EQ(testing::entries_of(rules), std::vector<std::string>{"keep.yaml"});
    EXPECT_EQ(testing::read_file(rules / "keep.yaml"), "name: keep\n");
    EXPECT_EQ(svc.get("/api/rules").status, 200);
}

// With a token configured it is required wherever the server listens, loopback included.
TEST(RuleWriteGuardTest, ConfiguredTokenIsRequiredAndChecked) {
    struct Case {
        const char* what;
        // Empty optional means the header is not sent at all, unlike "Bearer ", which is sent
        // without a token.
        std::optional<std::string> authorization;
        int status;
        std::string detail;
    };
    // Without a usable bearer token the answer is 401; a token that is present but different gets
    // 403. The wrong ones differ in the last letter, stop early or run on, so a comparison of the
    // shared length alone would fail here.
    const std::vector<Case> cases{
        {"no header", std::nullopt, 401, "operator token required (Authorization: Bearer …) to change rules"},
        {"other scheme", "Basic s3cret-token", 401, "operator token required (Authorization: Bearer …) to change rules"},
        {"empty bearer", "Bearer ", 401, "operator token required (Authorization: Bearer …) to change rules"},
        {"wrong token", "Bearer s3cret-tokem", 403, "operator token refused"},
        {"prefix of the token", "Bearer s3cret", 403, "operator token refused"},
        {"token and more", "Bearer s3cret-token-and-more", 403, "operator token refused"},
        {"right token", "Bearer s3cret-token", 200, ""},
    };
    for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(host + ": " + c.what);
            // A new server for each host and case keeps the rule written by one case from
            // satisfying the disk check of the next. The configured token is padded with spaces,
            // yet "s3cret-token" must match it.
            TestService svc(bundled_env({{"PLYV_LOCALE", "en"}, {"PLYV_RULES_TOKEN", " s3cret-token "}}), {}, host);
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
            HttpResponse r = create_rule(svc, headers);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.status == 401) {
                EXPECT_EQ(r.header("WWW-Authenticate"), std::optional<std::string>("Bearer realm=\"rules\""));
            }
            if (!c.detail.empty()) {
                EXPECT_EQ(detail_of(r), c.detail);
            }
            const bool written = fs::exists(svc.root() / "rules" / "Hot_PLA.yaml");
            // Checked in both directions: a refusal that still wrote the file fails, and so does a
            // 200 that wrote none.
            EXPECT_EQ(written, c.status == 200);
        }
    }
}

TEST(RuleWriteGuardTest, TokenOpensPutAndDeleteAndTheSchemeIgnoresCase) {
    TestService svc(bundled_env({{"PLYV_RULES_TOKEN", "abc"}}), {}, "0.0.0.0");
    // Lower-case scheme and three spaces before the token: both must be tolerated.
    const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "bearer   abc"},
                                                                {"Content-Type", "application/json"}};
    // Asserted, since the PUT and DELETE below need this rule to exist.
    ASSERT_EQ(svc.request("POST", "/api/rules", auth, RULE).status, 200);
    EXPECT_EQ(svc.request("PUT", "/api/rules/Hot%20PLA", auth, RULE).status, 200);
    EXPECT_EQ(svc.request("DELETE", "/api/rules/Hot%20PLA", {{"Authorization", "Bearer abc"}}).status, 200);
    EXPECT_EQ(testing::entries_of(svc.root() / "rules"), std::vector<std::string>{});
}

}  // namespace
}  // namespace plyv::service
