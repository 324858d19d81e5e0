// GET /metrics: what the counters say after real requests, the text format promtool accepts, and where it answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "backend/service/metrics.hpp"
#include "backend/service/server.hpp"
#include "http/endpoint_support.hpp"
#include "support/child_process.hpp"
#include "support/throws.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::bundled_env;
using testing::fixture;
using testing::HttpResponse;
using testing::post_fixture;
using testing::post_upload;
using testing::TestService;

// Sends real requests to a test service and checks what they do to the text of /metrics. scrape
// fetches that text, sample picks one value out of it, and promtool_check has the external
// promtool judge the whole. Counters are mostly compared as the difference between a scrape before
// and one after, so earlier counts do not matter, while gauges are read as they stand. The
// remaining tests cover the rate limit, the PLYV_METRICS setting and the mapping from status to
// outcome.
const char* const STANDARD = "0.20mm Standard";
const char* const SMALL = "plain/pyramid_vertexcolor.3mf";

// The value of one sample, named with its labels as the exposition writes them; 0 when absent.
double sample(const std::string& text, const std::string& key) {
    // The space added to the key ends the name, so plyvane_conversion_slots does not match
    // plyvane_conversion_slots_in_use.
    std::size_t at = 0;
    while ((at = text.find(key + " ", at)) != std::string::npos) {
        // Only a match at the start of a line is a sample; in a "# HELP" or "# TYPE" line the name
        // follows a space and is skipped.
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + key.size() + 1));
        at += key.size();
    }
    // An absent sample and one with the value 0 look alike to the caller, so a test for absence
    // has to search the text itself.
    return 0;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; the body
// comes back even after a failed check.
std::string scrape(TestService& svc) {
    HttpResponse r = svc.get("/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
}

// promtool's verdict on a scrape (Debian's prometheus package).
std::string promtool_check(const std::string& text) {
    // Lives until the function returns, so the output file can still be read for the failure
    // message.
    testing::TempDir dir;
    testing::write_file(dir / "metrics.txt", text);
    const std::string command = "promtool check metrics < '" + (dir / "metrics.txt").string() + "' > '" +
                                (dir / "out.txt").string() + "' 2>&1";
    // A non-zero status also covers a promtool that is not installed: the shell's own complaint
    // then lands in out.txt. An empty result means the text was accepted.
    const int status = std::system(command.c_str());
    return status == 0 ? std::string() : "promtool failed: " + testing::read_file(dir / "out.txt");
}

TEST(MetricsTest, ConversionsRefusalsAndDownloadsAreCountedAndPromtoolAcceptsTheText) {
    TestService svc(bundled_env());
    // The reference for the differences below, taken before the first conversion request.
    const std::string before = scrape(svc);
    const std::string success = R"(plyvane_conversions_total{mode="u1",outcome="success"})";
    const std::string refused = R"(plyvane_conversions_total{mode="u1",outcome="refused"})";

    HttpResponse converted = post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", STANDARD}});
    ASSERT_EQ(converted.status, 200) << converted.body;
    const std::string job = json::parse(converted.body)["job_id"].get<std::string>();
    HttpResponse download = svc.get("/api/download/" + job);
    ASSERT_EQ(download.status, 200);
    // A profile nobody has, and a form without its file: one refusal after the upload, one before.
    EXPECT_EQ(post_fixture(svc, "/api/convert", SMALL, {{"reference_profile", "nope"}}).status, 404);
    EXPECT_EQ(post_upload(svc, "/api/convert", "", "", {{"reference_profile", STANDARD}}).status, 422);
    EXPECT_EQ(svc.get("/api/download/unknown").status, 404);

    const std::string after = scrape(svc);
    EXPECT_EQ(sample(after, success) - sample(before, success), 1);
    // The unknown profile and the form without a file make 2. The failed download is no conversion
    // and shows up only among the refusals by code.
    EXPECT_EQ(sample(after, refused) - sample(before, refused), 2);
    const std::string seconds = R"(plyvane_conversion_duration_seconds_count{mode="u1"})";
    // Three conversion requests were sent, but only the one that ran is timed.
    EXPECT_EQ(sample(after, seconds) - sample(before, seconds), 1);
    const std::string queued = "plyvane_conversion_queue_wait_seconds_count";
    EXPECT_EQ(sample(after, queued) - sample(before, queued), 1);  // refusals of the form come before the queue
    const std::string in = R"(plyvane_conversion_bytes_in_total{mode="u1"})";
    // The request with the unknown profile uploaded the same file, yet adds nothing; otherwise the
    // difference would be twice the file's size.
    EXPECT_EQ(sample(after, in) - sample(before, in), static_cast<double>(fs::file_size(fixture(SMALL))));
    const std::string out = R"(plyvane_conversion_bytes_out_total{mode="u1"})";
    const std::string sent = "plyvane_download_bytes_total";
    // The output was downloaded once, so bytes produced and bytes sent both equal the size of that
    // one body.
    EXPECT_EQ(sample(after, out) - sample(before, out), static_cast<double>(download.body.size()));
    EXPECT_EQ(sample(after, sent) - sample(before, sent), static_cast<double>(download.body.size()));
    // Each refusal under its own code.
    const std::string no_profile = R"(plyvane_refusals_total{status="404",code="profile-not-found"})";
    EXPECT_EQ(sample(after, no_profile) - sample(before, no_profile), 1);
    const std::string no_job = R"(plyvane_refusals_total{status="404",code="job-not-found"})";
    EXPECT_EQ(sample(after, no_job) - sample(before, no_job), 1);
    const std::string invalid = R"(plyvane_refusals_total{status="422",code="request-invalid"})";
    EXPECT_EQ(sample(after, invalid) - sample(before, invalid), 1);

    // The gauges read from the service itself: the job kept, no slot held, the bundled limits.
    EXPECT_EQ(sample(after, "plyvane_job_store_jobs"), 1);
    EXPECT_EQ(sample(after, "plyvane_job_store_bytes"), static_cast<double>(download.body.size()));
    EXPECT_EQ(sample(after, "plyvane_conversion_slots"), 2);
    EXPECT_EQ(sample(after, "plyvane_conversion_slots_in_use"), 0);
    // 2048 MiB is 2147483648 bytes. The 2048.0 keeps the product in floating point, as it is one
    // more than a 32-bit int can hold.
    EXPECT_EQ(sample(after, "plyvane_work_area_capacity_bytes"), 2048.0 * 1024 * 1024);
    EXPECT_EQ(sample(after, "plyvane_redis_configured"), 0);
    // Searched in the text, because sample would return 0 for a missing gauge as well.
    EXPECT_EQ(after.find("plyvane_redis_up"), std::string::npos);
    EXPECT_EQ(sample(after, "plyvane_build_info{version=\"" PLYV_PROGRAM_VERSION "\"}"), 1);
    EXPECT_EQ(promtool_check(after), "");
}

TEST(MetricsTest, ScrapesPassTheRateLimitUncountedAndALimitedClientIsCountedByItsCode) {
    // Two requests per 600 s: the window is long enough that no request drops out of it while the
    // test runs.
    TestService svc(bundled_env({{"RATE_LIMIT_REQUESTS", "2"}, {"RATE_LIMIT_WINDOW_S", "600"}}));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(svc.get("/metrics").status, 200) << "scrape " << i;
    int limited = 0;
    // Each comparison adds 0 or 1. With a budget of 2, the first two calls get through and the
    // other two are refused, provided the six scrapes before them used up nothing.
    for (int i = 0; i < 4; ++i) limited += svc.get("/api/rules/absent.yaml").status == 429;  // a limited route
    EXPECT_EQ(limited, 2);
    const std::string text = scrape(svc);
    std::smatch m;
    // Accepts whatever code the 429 line carries and captures its count. The match points into
    // text, which therefore has to outlive it.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(plyvane_refusals_total\{status="429",code="[^"]*"\} (\d+))")))
        << text;
    EXPECT_EQ(m[1], "2");
}

TEST(MetricsTest, OffOrOnAPortOfItsOwn) {
    {
        TestService svc(bundled_env({{"PLYV_METRICS", "off"}}));
        EXPECT_EQ(svc.get("/metrics").status, 404);
    }
    {
        testing::ScopedEnv env;
        // With the variable unset the argument decides: on for the server, off for the desktop
        // program. An explicit "on" below overrides the desktop default.
        env.set("PLYV_METRICS", std::nullopt);
        EXPECT_TRUE(metrics::read_exposure(false).enabled);
        EXPECT_FALSE(metrics::read_exposure(true).enabled);  // the desktop program's page is its only client
        env.set("PLYV_METRICS", "on");
        EXPECT_TRUE(metrics::read_exposure(true).enabled);
    }
    {
        // A port number as the value moves the metrics to a listener of their own, and that
        // listener answers nothing else, not even /api/health.
        const std::uint16_t port = testing::free_loopback_port();
        TestService svc(bundled_env({{"PLYV_METRICS", std::to_string(port)}}));
        EXPECT_EQ(svc.get("/metrics").status, 404);  // not on the service's port
        HttpResponse own = testing::http_get(port, "/metrics");
        ASSERT_EQ(own.status, 200);
        // The line break after the 2 pins the whole value, so 20 or 2.5 would not pass.
        EXPECT_NE(own.body.find("plyvane_conversion_slots 2\n"), std::string::npos) << own.body;
        EXPECT_EQ(promtool_check(own.body), "");
        EXPECT_EQ(testing::http_get(port, "/api/health").status, 404);
    }
    // Neither on nor off, port 0, a number above 65535, and digits followed by a letter: each has
    // to stop the start with a message quoting the value.
    for (const char* bad : {"yes", "0", "70000", "80a"}) {
        testing::ScopedEnv env;
        env.set("PLYV_METRICS", bad);
        EXPECT_THROW_MSG(metrics::read_exposure(), StartupError,
                         std::string("PLYV_METRICS must be on, off or a port number: '") + bad + "'");
    }
}

TEST(MetricsTest, OutcomesOfConversionAnswers) {
    // The first digit of the status does not settle the outcome: 429 and 503 are both busy, 499
    // stands apart from the other 4xx, and 500 and 507 count as failed.
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "success"}, {400, "refused"}, {404, "refused"}, {422, "refused"}, {413, "refused"},
        {429, "busy"},    {503, "busy"},    {499, "client_gone"}, {500, "failed"}, {507, "failed"}};
    for (const auto& [status, outcome] : cases) EXPECT_EQ(metrics::conversion_outcome(status), outcome) << status;
}

}  // namespace
}  // namespace plyv::service
