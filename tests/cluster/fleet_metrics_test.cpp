// A real Prometheus scraping three servers of a fleet: what its query API says the fleet converted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/support/json.hpp"
#include "http/http_client.hpp"
#include "support/redis_server.hpp"
#include "support/server_fleet.hpp"

namespace plyv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Percent-encodes every byte except letters, digits, "_", "." and "-", so that a query expression
// can stand in a URL. For "{", 0x7B, the high half is 7 and the low half 11, which gives "%7B".
std::string url_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum needs a value in that range and a negative char would give an
    // index outside hex.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-') out += static_cast<char>(ch);
        else out += {'%', hex[ch >> 4], hex[ch & 15]};
    }
    return out;
}

// Prometheus in the foreground on its own port and storage, scraping the given targets every second.
class Prometheus {
public:
    static bool available() { return !find_program("prometheus").empty(); }

    explicit Prometheus(const std::vector<std::uint16_t>& targets) : port_(free_loopback_port()) {
        std::string list;
        for (auto p : targets) list += (list.empty() ? "'127.0.0.1:" : ", '127.0.0.1:") + std::to_string(p) + "'";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the process that reads it starts.
        std::ofstream(dir_ / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                               << "scrape_configs:\n  - job_name: plyvane\n"
                                               << "    static_configs:\n      - targets: [" << list << "]\n";
        process_ = std::make_unique<ChildProcess>(
            find_program("prometheus"),
            std::vector<std::string>{"--config.file=" + (dir_ / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir_ / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            dir_ / "prometheus.log");
        // Holds the constructor until the port answers, for up to 60 seconds, so queries don't
        // meet a server that is still starting.
        process_->wait_until([&] { return port_accepts(port_); }, "prometheus start", 60s);
    }
    ~Prometheus() { process_->stop(SIGTERM); }

    // The single value of an instant query; nothing while the query has no sample.
    std::optional<double> query(const std::string& expression) const {
        HttpResponse r = http_get(port_, "/api/v1/query?query=" + url_encoded(expression));
        // Any other status counts as no value yet, so eventually just asks again.
        if (r.status != 200) return std::nullopt;
        const auto body = json::parse(r.body);
        const auto& result = body["data"]["result"];
        // Exactly one series is accepted. An expression that matches several gives nothing, which
        // is why the tests wrap theirs in sum or count.
        if (!result.is_array() || result.size() != 1) return std::nullopt;
        // Prometheus returns a sample as a pair of time and value, with the value written as a
        // string.
        return std::stod(result[0]["value"][1].get<std::string>());
    }

    // Waits for the query to give the value (the scrapes come once a second).
    bool eventually(const std::string& expression, double value, std::chrono::seconds limit = 40s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // An empty optional is unequal to any number, so a missing sample keeps the loop
            // going. Exact comparison works because the values waited for are whole counts.
            if (query(expression) == value) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    std::string log() const { return process_->output(); }

private:
    // Declared first and so destroyed last: the process object is gone before the directory with
    // its settings, storage and log.
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

// Sends six good and two refused conversions through the proxy, then lets Prometheus add up what
// the three servers counted. The sums must hold however the proxy shared out the requests.
TEST(FleetMetricsTest, PrometheusCountsTheConversionsOfEveryServer) {
    if (!fs::exists(server_program())) GTEST_SKIP() << "plyvane-server is not built";
    if (!ReverseProxy::available() || !RedisServer::available() || !Prometheus::available()) {
        GTEST_SKIP() << "nginx, redis-server or prometheus is not installed (scripts/setup.sh)";
    }
    RedisServer redis;
    TempDir outputs;
    ServerFleet fleet(3, {{"PLYV_REDIS_URL", redis.url()},
                          {"PLYV_SHARED_OUTPUTS", outputs.path().string()},
                          {"RATE_LIMIT_REQUESTS", "100000"}});
    const std::string source = read_file(fixture("plain/pyramid_vertexcolor.3mf"));
    // Posts the same model through the proxy with the given profile and returns just the HTTP
    // status.
    auto convert = [&](const std::string& profile) {
        MultipartBody form;
        form.field("reference_profile", profile).file("file", "pyramid.3mf", source);
        return http_request(fleet.proxy_port(), "POST", "/api/convert", {{"Content-Type", form.content_type()}},
                            form.finish())
            .status;
    };
    for (int i = 0; i < 6; ++i) ASSERT_EQ(convert("0.20mm Standard"), 200) << "conversion " << i;
    // An unknown profile is answered with 404; these two are the refusals counted below.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(convert("no such profile"), 404);

    // Started after the requests: the counters are running totals, so the first scrape already has
    // them. It scrapes each server's own port, as a scrape through the proxy would reach one
    // server at a time.
    Prometheus prometheus({fleet.server_port(0), fleet.server_port(1), fleet.server_port(2)});
    // up is Prometheus's own series for each target; the filter keeps those at 1, so 3 means that
    // every server was scraped.
    EXPECT_TRUE(prometheus.eventually("count(up{job=\"plyvane\"} == 1)", 3)) << prometheus.log();
    EXPECT_TRUE(prometheus.eventually("sum(plyvane_conversions_total{mode=\"u1\",outcome=\"success\"})", 6))
        << prometheus.log();
    EXPECT_TRUE(prometheus.eventually("sum(plyvane_conversions_total{outcome=\"refused\"})", 2));
    // Six and not eight: the two refused requests add nothing to the durations.
    EXPECT_TRUE(prometheus.eventually("sum(plyvane_conversion_duration_seconds_count)", 6));
    // Each server reports 1 while it has Redis, so the three add up to 3.
    EXPECT_TRUE(prometheus.eventually("sum(plyvane_redis_up)", 3));
    // least_conn spreads sequential requests: more than one server did some of the work.
    EXPECT_GE(prometheus.query("count(plyvane_conversions_total{outcome=\"success\"} > 0)").value_or(0), 2);
}

}  // namespace
}  // namespace plyv::testing
