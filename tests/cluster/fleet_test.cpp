// Several plyvane-server processes behind the real nginx with the deployed proxy settings.
#include <gtest/gtest.h>

#include "http/http_client.hpp"
#include "support/server_fleet.hpp"

namespace plyv::testing {
namespace {

namespace fs = std::filesystem;

// Runs several server processes behind a real nginx and judges the result from outside, by HTTP
// status and by what each process printed. SetUp skips the tests where a program is absent, and
// the configuration check starts nginx alone without servers. The traffic test first shows that
// each server gets requests, then kills one and expects clients to notice nothing.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class FleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(server_program())) GTEST_SKIP() << "plyvane-server is not built";
        if (!ReverseProxy::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
    }
};

// The example an operator copies must be one nginx accepts as it stands.
TEST_F(FleetTest, DeployedConfigurationIsValid) {
    TempDir prefix;
    ChildProcess check(ReverseProxy::program(),
                       {"-t", "-q", "-p", prefix.path().string() + "/", "-c", (source_dir() / "deploy" / "nginx.conf").string(),
                        "-e", "stderr"},
                       prefix / "check.log");
    EXPECT_EQ(check.wait_exit_code(), 0) << check.output();
}

TEST_F(FleetTest, ProxySpreadsRequestsAndSkipsAServerThatIsDown) {
    ServerFleet fleet(3, {});
    for (int i = 0; i < 30; ++i) {
        HttpResponse r = http_get(fleet.proxy_port(), "/api/profiles");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        // The space after the path keeps longer paths such as /api/profiles/x from being counted.
        EXPECT_GE(count_of(fleet.server(i).process().output(), "\"GET /api/profiles "), 1u) << "server " << i << " got none";
    }

    // SIGKILL leaves the process no chance to shut down in order, so the proxy must discover the
    // loss by itself.
    fleet.server(1).process().stop(SIGKILL);
    for (int i = 0; i < 12; ++i) {
        HttpResponse r = http_get(fleet.proxy_port(), "/api/health");
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

}  // namespace
}  // namespace plyv::testing
