// The API document: the routes it describes are the router's, it is served as kept, and its checker refuses
// answers it does not describe.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include "backend/service/openapi.hpp"
#include "backend/support/text.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::TestService;

fs::path document_path() { return testing::source_dir() / "data" / "openapi.json"; }

// Turns each operation into one "METHOD path" string, the same form the test below builds from the
// router's routes, so the two sets can be compared directly.
std::set<std::string> documented_routes() {
    std::set<std::string> routes;
    const auto doc = json::parse(testing::read_file(document_path()));
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, operation] : item.items()) {
            std::string upper = method;
            // std::toupper is undefined for negative values other than EOF, hence the cast to
            // unsigned char first.
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // A path item may hold "parameters" beside its methods, shared by its operations; it
            // is not a route. Another key that is no method, such as "summary", would be counted
            // as a route and fail the comparison.
            if (method != "parameters") routes.insert(upper + " " + path);
        }
    }
    return routes;
}

TEST(OpenApiTest, TheDocumentDescribesEveryRouteOfTheRouterAndNothingElse) {
    std::set<std::string> registered;
    // The callback fills the set by reference, and the set is read right after this statement, so
    // it relies on the constructor having run the callback.
    TestService svc({}, [&registered](Router& router, Service&) {
        for (const auto& route : router.routes()) {
            registered.insert(route.method + " " + text::join(route.segments, "/"));
        }
    });
    // Stops early when few or no routes were collected, so that this is not reported as a long
    // difference between two sets.
    ASSERT_GT(registered.size(), 20u);
    // GET /metrics is answered ahead of the router, by the outermost layer.
    registered.insert("GET /metrics");
    EXPECT_EQ(documented_routes(), registered);
}

TEST(OpenApiTest, TheServedDocumentIsTheOneKeptInTheRepository) {
    TestService svc;
    testing::HttpResponse r = svc.get("/api/openapi.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    const auto served = json::parse(r.body);
    // Parsed values are compared, so a difference in white space alone does not count.
    EXPECT_EQ(served, json::parse(testing::read_file(document_path())));
    EXPECT_EQ(served["openapi"], "3.1.0");
    // The document's version and the configuration's "api_version" must change together.
    EXPECT_EQ(served["info"]["version"], json::parse(svc.get("/api/config").body)["api_version"]);
}

// scripts/check-openapi.py on answers written here; its exit status and what it printed.
std::pair<int, std::string> check_answers(const std::vector<json::Value>& answers) {
    testing::TempDir dir;
    std::string lines;
    // One answer per line: compact JSON escapes a line feed inside a body, so it cannot split an
    // answer.
    for (const auto& a : answers) lines += json::write_compact(a) + "\n";
    testing::write_file(dir / "answers.jsonl", lines);
    // The quotes keep paths with spaces whole. "2>&1" comes after the redirection so that error
    // output lands in the same file.
    const std::string command = "/usr/bin/python3 '" + (testing::source_dir() / "scripts" / "check-openapi.py").string() +
                                "' '" + document_path().string() + "' '" + (dir / "answers.jsonl").string() + "' > '" +
                                (dir / "out.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: on Linux, exit code 1 arrives as 256.
    return {WEXITSTATUS(status), testing::read_file(dir / "out.txt")};
}

// The body stays a string, so a JSON body is JSON text inside JSON. Content-Type is the only
// header given.
json::Value answer(std::string method, std::string target, int status, std::string body,
                   std::string content_type = "application/json") {
    return {{"method", method}, {"target", target}, {"status", status},
            {"headers", {{"Content-Type", content_type}}}, {"body", body}};
}

TEST(OpenApiTest, TheCheckerRefusesAnswersTheDocumentDoesNotDescribe) {
    auto good = check_answers({answer("GET", "/api/health", 200, R"({"status": "ok", "store": "embedded"})"),
                               answer("GET", "/api/rules/abs.yaml", 200, R"({"name": "abs.yaml", "yaml_text": "x"})")});
    EXPECT_EQ(good.first, 0) << good.second;

    // Each entry pairs one faulty answer with a piece of the message expected for it.
    const std::vector<std::pair<json::Value, std::string>> faults = {
        {answer("GET", "/api/health", 200, R"({"status": 5, "store": "embedded"})"), "status: 5 is not one of"},
        {answer("GET", "/api/health", 418, R"({"detail": "x"})"), "status not documented"},
        {answer("POST", "/api/convert", 400, R"({"code": "X"})"), "'detail' is a required property"},
        {answer("GET", "/api/download/abc", 200, "", "application/octet-stream"), "header Content-Disposition missing"},
        {answer("GET", "/api/profiles", 200, "[]", "text/html"), "content type 'text/html' not documented"},
    };
    for (const auto& [bad, expected] : faults) {
        // One run per fault, so the exit status and the output belong to that answer alone.
        auto [status, out] = check_answers({bad});
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace plyv::service
