// Three plyvane-server processes sharing a real Redis and one output folder, behind the real nginx: any server
// answers any download, a client's limit holds across them, a Redis outage refuses new work and loses no
// finished job, and concurrent sweeps never take a file that can still be downloaded.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "backend/support/json.hpp"
#include "http/http_client.hpp"
#include "support/redis_server.hpp"
#include "support/server_fleet.hpp"

namespace plyv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const PROJECT = "plain/pyramid_vertexcolor.3mf";

HttpResponse convert_on(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    static const std::string bytes = read_file(fixture(PROJECT));
    MultipartBody form;
    form.field("reference_profile", "0.20mm Standard");
    form.file("file", "pyramid.3mf", bytes);
    auto all = headers;
    all.emplace_back("Content-Type", form.content_type());
    return http_request(port, "POST", "/api/convert", all, form.finish());
}

std::string job_of(const HttpResponse& r) { return json::parse(r.body).at("job_id").get<std::string>(); }

HttpResponse download_on(std::uint16_t port, const std::string& job) { return http_get(port, "/api/download/" + job); }

json::Value health_on(std::uint16_t port) { return json::parse(http_get(port, "/api/health").body); }

// Polls until the predicate holds or the time is up; returns whether it held.
template <typename Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SharedFleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(server_program())) GTEST_SKIP() << "plyvane-server is not built";
        if (!ReverseProxy::available() || !RedisServer::available()) {
            GTEST_SKIP() << "nginx or redis-server is not installed (scripts/setup.sh)";
        }
        redis = std::make_unique<RedisServer>();
    }
    ProcessEnv shared_env(ProcessEnv extra = {}) {
        ProcessEnv env{{"PLYV_REDIS_URL", redis->url()},
                       {"PLYV_SHARED_OUTPUTS", outputs.path().string()},
                       {"RATE_LIMIT_REQUESTS", "100000"}};
        for (auto& e : extra) {
            std::erase_if(env, [&](const auto& kept) { return kept.first == e.first; });
            env.push_back(std::move(e));
        }
        return env;
    }
    std::unique_ptr<RedisServer> redis;
    TempDir outputs;
};

TEST_F(SharedFleetTest, AJobMadeOnOneServerDownloadsFromEveryOther) {
    ServerFleet fleet(3, shared_env());
    for (std::size_t origin = 0; origin < fleet.size(); ++origin) {
        HttpResponse made = convert_on(fleet.server_port(origin));
        ASSERT_EQ(made.status, 200) << made.body;
        const std::string job = job_of(made);
        std::string first;
        for (std::size_t other = 0; other < fleet.size(); ++other) {
            HttpResponse got = download_on(fleet.server_port(other), job);
            ASSERT_EQ(got.status, 200) << "made on " << origin << ", asked " << other << ": " << got.body;
            if (first.empty()) first = got.body;
            EXPECT_EQ(got.body, first);
        }
        EXPECT_GT(first.size(), 1000u);
        EXPECT_TRUE(fs::is_regular_file(outputs / job / json::parse(made.body).at("download_name").get<std::string>()));
    }
    // Through the one address, wherever nginx sends each request.
    for (int i = 0; i < 6; ++i) {
        HttpResponse made = convert_on(fleet.proxy_port());
        ASSERT_EQ(made.status, 200) << made.body;
        for (int j = 0; j < 3; ++j) EXPECT_EQ(download_on(fleet.proxy_port(), job_of(made)).status, 200);
    }
    EXPECT_EQ(download_on(fleet.proxy_port(), std::string(32, 'a')).status, 404);

    // The upload a suggestion kept on one server converts on another by its token.
    MultipartBody suggest;
    suggest.file("file", "pyramid.3mf", read_file(fixture(PROJECT)));
    HttpResponse suggested = http_request(fleet.server_port(0), "POST", "/api/suggest-profile",
                                          {{"Content-Type", suggest.content_type()}}, suggest.finish());
    ASSERT_EQ(suggested.status, 200) << suggested.body;
    MultipartBody by_token;
    by_token.field("reference_profile", "0.20mm Standard");
    by_token.field("upload_token", json::parse(suggested.body).at("upload_token").get<std::string>());
    HttpResponse converted = http_request(fleet.server_port(2), "POST", "/api/convert",
                                          {{"Content-Type", by_token.content_type()}}, by_token.finish());
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(download_on(fleet.server_port(1), job_of(converted)).status, 200);

    json::Value health = health_on(fleet.server_port(1));
    EXPECT_EQ(health.at("status"), "ok");
    EXPECT_EQ(health.at("store"), "redis");
    EXPECT_EQ(health.at("redis"), "up");
}

TEST_F(SharedFleetTest, AClientsLimitHoldsAcrossServers) {
    ServerFleet fleet(3, shared_env({{"RATE_LIMIT_REQUESTS", "5"}, {"RATE_LIMIT_WINDOW_S", "60"}}));
    // The servers trust loopback as their proxy, so the forwarded address is the client.
    auto ask = [&](std::size_t server, const std::string& client) {
        return http_get(fleet.server_port(server), "/api/rules/none.yaml", {{"X-Forwarded-For", client}});
    };
    for (int i = 0; i < 5; ++i) EXPECT_NE(ask(static_cast<std::size_t>(i) % 3, "198.51.100.7").status, 429) << i;
    for (std::size_t server = 0; server < 3; ++server) {
        HttpResponse refused = ask(server, "198.51.100.7");
        EXPECT_EQ(refused.status, 429) << "server " << server;
        auto retry = refused.header("Retry-After");
        ASSERT_TRUE(retry);
        EXPECT_GE(std::stoi(*retry), 1);
        EXPECT_LE(std::stoi(*retry), 60);
    }
    EXPECT_NE(ask(2, "198.51.100.8").status, 429);  // another client has its own window
    // Through nginx, which appends the address it saw (loopback, trusted) to the client's header.
    HttpResponse via_proxy = http_get(fleet.proxy_port(), "/api/rules/none.yaml", {{"X-Forwarded-For", "198.51.100.7"}});
    EXPECT_EQ(via_proxy.status, 429);
}

TEST_F(SharedFleetTest, RedisOutageRefusesNewWorkAndLosesNoFinishedJob) {
    ServerFleet fleet(3, shared_env());
    std::vector<std::string> jobs;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        HttpResponse made = convert_on(fleet.server_port(i));
        ASSERT_EQ(made.status, 200) << made.body;
        jobs.push_back(job_of(made));
    }

    redis->stop();
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        HttpResponse refused = convert_on(fleet.server_port(i));
        EXPECT_EQ(refused.status, 503) << refused.body;
        auto retry = refused.header("Retry-After");
        ASSERT_TRUE(retry) << "server " << i;
        EXPECT_GE(std::stoi(*retry), 1);
    }
    EXPECT_EQ(convert_on(fleet.proxy_port()).status, 503);
    ASSERT_TRUE(eventually([&] { return health_on(fleet.server_port(0)).at("redis") == "down"; }));
    HttpResponse health = http_get(fleet.server_port(0), "/api/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(json::parse(health.body).at("store"), "redis");
    // A download no server can look up now is "try again", never "not found".
    EXPECT_EQ(download_on(fleet.server_port(1), jobs[0]).status, 503);

    redis->start();
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return convert_on(fleet.server_port(i)).status == 200; })) << "server " << i;
        EXPECT_EQ(health_on(fleet.server_port(i)).at("redis"), "up");
    }
    for (const auto& job : jobs) {
        for (std::size_t i = 0; i < fleet.size(); ++i) EXPECT_EQ(download_on(fleet.server_port(i), job).status, 200) << job;
    }
}

// Servers and Redis start in any order: a server that finds no Redis starts, refuses work, then takes it.
TEST_F(SharedFleetTest, AServerStartedBeforeRedisTakesWorkOnceItAnswers) {
    redis->stop();
    ServerFleet fleet(1, shared_env());
    EXPECT_EQ(convert_on(fleet.server_port(0)).status, 503);
    EXPECT_EQ(http_get(fleet.server_port(0), "/api/health").status, 503);
    redis->start();
    EXPECT_TRUE(eventually([&] { return convert_on(fleet.server_port(0)).status == 200; }));
    EXPECT_EQ(http_get(fleet.server_port(0), "/api/health").status, 200);
}

// Both servers sweep the shared folder every fraction of a job's short lifetime while a client keeps
// converting and downloading through nginx: every download of a job still alive is whole, and expired jobs go.
TEST_F(SharedFleetTest, ConcurrentSweepsNeverTakeAFileThatCanStillBeDownloaded) {
    ServerFleet fleet(2, shared_env({{"CLEANUP_TEMP_AFTER_SECONDS", "3"}}));
    std::vector<std::string> early;
    int downloads = 0;
    auto until = std::chrono::steady_clock::now() + 9s;
    while (std::chrono::steady_clock::now() < until || early.size() < 3) {
        HttpResponse made = convert_on(fleet.proxy_port());
        ASSERT_EQ(made.status, 200) << made.body;
        const std::string job = job_of(made);
        if (early.size() < 3) early.push_back(job);
        std::string first;
        for (int k = 0; k < 3; ++k) {
            HttpResponse got = download_on(fleet.proxy_port(), job);
            ASSERT_EQ(got.status, 200) << got.body;
            if (first.empty()) first = got.body;
            ASSERT_EQ(got.body, first);
            ASSERT_GT(got.body.size(), 1000u);
            ++downloads;
        }
    }
    EXPECT_GE(downloads, 9);
    // The early jobs expired seconds ago: their keys are gone and a sweeper removed their files.
    for (const auto& job : early) {
        EXPECT_EQ(download_on(fleet.proxy_port(), job).status, 404);
        EXPECT_TRUE(eventually([&] { return !fs::exists(outputs / job); })) << job;
    }
    // Each folder went in exactly one sweep: the sweeps of the two servers took turns.
    for (const auto& job : early) {
        std::size_t removals = 0;
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            const std::string log = fleet.server(i).process().output();
            for (auto at = log.find("removed shared output " + job); at != std::string::npos;
                 at = log.find("removed shared output " + job, at + 1)) {
                ++removals;
            }
        }
        EXPECT_EQ(removals, 1u) << job;
    }
}

std::uint64_t folder_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// MAX_WORK_MB holds for the folder the servers share: two servers taking turns fill it to the cap (an 8 MiB
// cap takes five 1.2 MiB outputs: a sixth conversion's reservation, twice its upload, no longer fits), then both refuse with the work
// area's 503 until jobs expire; the folder never grows past the cap by more than one output.
TEST_F(SharedFleetTest, TheWorkAreaCapHoldsOnTheSharedFolder) {
    ServerFleet fleet(2, shared_env({{"MAX_WORK_MB", "8"}}));
    const std::uint64_t cap = 8 * 1024 * 1024;
    std::uint64_t largest_output = 0;
    int made = 0;
    int refused = 0;
    static const std::string coin = read_file(fixture("bambu/multicolor-test-coin.3mf"));  // 1.25 MB out
    for (int i = 0; i < 40 && refused < 4; ++i) {
        MultipartBody form;
        form.field("reference_profile", "0.20mm Standard");
        form.file("file", "coin.3mf", coin);
        HttpResponse r = http_request(fleet.server_port(static_cast<std::size_t>(i % 2)), "POST", "/api/convert",
                                      {{"Content-Type", form.content_type()}}, form.finish());
        if (r.status == 200) {
            ++made;
            largest_output = std::max<std::uint64_t>(largest_output, download_on(fleet.server_port(0), job_of(r)).body.size());
        } else {
            ASSERT_EQ(r.status, 503) << r.body;
            EXPECT_EQ(json::parse(r.body).at("detail"), "espace de travail plein — réessayez dans quelques instants");
            EXPECT_TRUE(r.header("Retry-After"));
            ++refused;
        }
        ASSERT_LE(folder_bytes(outputs.path()), cap + largest_output) << "after " << made << " jobs";
    }
    // Five fit; a sixth may pass while the other server's last output is not yet seen by this one.
    EXPECT_GE(made, 5);
    EXPECT_LE(made, 6);
    EXPECT_EQ(refused, 4);
}

// Conversions admitted before Redis stops finish during the outage, and the server that made them is killed
// before Redis returns: every job a client was told about still downloads from the other server, first from
// the record kept beside its output, then from Redis once a sweep has recorded it.
TEST_F(SharedFleetTest, AServerKilledDuringARedisOutageLosesNoJob) {
    ServerFleet fleet(2, shared_env({{"MAX_CONCURRENT_CONVERSIONS", "1"}, {"CLEANUP_TEMP_AFTER_SECONDS", "60"},
                                     {"MAX_UPLOADS_PER_CLIENT", "16"}}));
    const std::size_t clients = 8;
    // About a second of conversion each: most finish while Redis is away.
    static const std::string coin = read_file(fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf"));
    std::vector<HttpResponse> answers(clients);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            MultipartBody form;
            form.field("reference_profile", "0.20mm Standard");
            form.file("file", "coin.3mf", coin);
            // Eight conversions queue on one slot: the last may wait well past a plain request's time-out.
            HttpConnection connection(fleet.server_port(0), 120000);
            answers[i] = connection.request("POST", "/api/convert", {{"Content-Type", form.content_type()}},
                                            form.finish());
        });
    }
    // Every request has passed the rate window (Redis counted it): the conversions wait for the one slot.
    redis::Client spy = redis->client();
    const bool admitted = eventually([&] {
        auto count = spy.get("plyv:rate:127.0.0.1");
        return count && *count == std::to_string(clients);
    }, 30s);
    redis->stop();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(admitted);

    std::vector<std::string> jobs;
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        jobs.push_back(job_of(a));
    }
    std::size_t kept_on_disk = 0;
    for (const auto& job : jobs) kept_on_disk += fs::exists(outputs / job / ".pending-record.json");
    // Most finish during the outage (a loaded machine may finish one or two before Redis has stopped).
    EXPECT_GE(kept_on_disk, clients / 2) << "the jobs must have finished during the outage";

    ::kill(fleet.server(0).process().pid(), SIGKILL);
    redis->start();
    ASSERT_TRUE(eventually([&] { return health_on(fleet.server_port(1)).at("redis") == "up"; }));
    for (const auto& job : jobs) {
        HttpResponse got = download_on(fleet.server_port(1), job);
        EXPECT_EQ(got.status, 200) << job << " " << got.body;
        EXPECT_GT(got.body.size(), 1000u);
    }
    // A sweep records them in Redis and the kept records go.
    for (const auto& job : jobs) {
        EXPECT_TRUE(eventually([&] { return spy.get("plyv:job:" + job).has_value(); }, 40s)) << job;
        EXPECT_TRUE(eventually([&] { return !fs::exists(outputs / job / ".pending-record.json"); })) << job;
    }
}

// DELETE_AFTER_DOWNLOAD across the fleet: the first download, from any server, takes the job from every server.
TEST_F(SharedFleetTest, ADownloadedJobIsGoneFromEveryServer) {
    ServerFleet fleet(2, shared_env({{"DELETE_AFTER_DOWNLOAD", "true"}}));
    HttpResponse made = convert_on(fleet.server_port(0));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string job = job_of(made);
    HttpResponse first = download_on(fleet.server_port(1), job);
    EXPECT_EQ(first.status, 200);
    EXPECT_GT(first.body.size(), 1000u);
    for (std::size_t i = 0; i < fleet.size(); ++i) EXPECT_EQ(download_on(fleet.server_port(i), job).status, 404) << i;
    EXPECT_FALSE(redis->client().get("plyv:job:" + job).has_value());
    EXPECT_TRUE(fs::exists(outputs / job / ".downloaded"));  // the sweep takes the folder once the grace is over
}

}  // namespace
}  // namespace plyv::testing
