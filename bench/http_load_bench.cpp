// Loopback load on GET /api/health: requests per second and latency percentiles, idle and with both
// conversion slots held by slow requests. Bounded in count and time; prints one line per scenario.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "backend/service/routes.hpp"
#include "backend/service/server.hpp"
#include "backend/support/log.hpp"
#include "tests/http/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a server inside this process and times health requests against it from several client
// threads. The same load runs three times: once as a discarded warm-up, once with the server idle,
// and once while two slow requests occupy the conversion slots through a route added just for
// this. A shared counter tells the main thread when both slots are really taken and whether they
// still are when the load ends. The exit status reflects the two slow requests; failed health
// requests are only printed.
constexpr int CONNECTIONS = 8;
constexpr int REQUESTS_PER_CONNECTION = 5000;
constexpr auto TIME_CAP = 10s;

// requests counts the answers received, whatever their status. failures adds one for each answer
// other than 200 and one for a connection that ends in an exception.
struct Figures {
    std::size_t requests = 0;
    double seconds = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    int failures = 0;
};

Figures health_load(std::uint16_t port) {
    // Each thread appends only to its own vector, and the outer one never grows while they run, so
    // no lock is needed.
    std::vector<std::vector<double>> latencies(CONNECTIONS);
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    const auto deadline = start + TIME_CAP;
    std::vector<std::thread> threads;
    for (int c = 0; c < CONNECTIONS; ++c) {
        threads.emplace_back([&, c] {
            // An exception leaving a thread function would terminate the process; here it ends
            // just this connection's share of the load.
            try {
                plyv::testing::HttpConnection connection(port);
                const std::string host = "127.0.0.1:" + std::to_string(port);
                // The deadline is checked between requests, so one already under way can run past
                // it.
                for (int i = 0; i < REQUESTS_PER_CONNECTION && Clock::now() < deadline; ++i) {
                    auto t0 = Clock::now();
                    auto r = connection.request("GET", "/api/health", {{"Host", host}});
                    latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (r.status != 200) ++failures;
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    // The latencies may be read only once every thread has finished.
    for (auto& t : threads) t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    f.requests = all.size();
    f.failures = failures;
    if (!all.empty()) {
        // With all 40000 samples, p50 is the sorted entry at index 20000 and p99 the one at 39600.
        f.p50_ms = all[all.size() / 2];
        f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        f.max_ms = all.back();
    }
    return f;
}

void print(const char* scenario, const Figures& f) {
    std::printf("%-34s %7zu requests  %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  failures %d\n", scenario,
                f.requests, static_cast<double>(f.requests) / f.seconds, f.p50_ms, f.p99_ms, f.max_ms, f.failures);
}

}  // namespace

int main() {
    const auto root = std::filesystem::temp_directory_path() / ("plyv-http-bench-" + std::to_string(getpid()));
    // The environment is set before the server is built and before other threads start, as
    // changing it beside threads that read it is a data race.
    setenv("PLYV_APP_ROOT", root.c_str(), 1);
    setenv("PLYV_FRONTEND_DIST", (root / "none").c_str(), 1);
    setenv("MAX_CONCURRENT_CONVERSIONS", "2", 1);
    plyv::log::set_min_level(plyv::log::Level::Warning);  // no request lines in the measurement

    // Declared before the server, and so destroyed after it, because the route handler keeps a
    // reference to it.
    std::atomic<int> holding{0};
    plyv::service::ServerOptions options;
    // Port 0 lets the system choose a free port; the real number is read back after the start.
    options.port = 0;
    options.access_log = false;
    plyv::service::Server server(options, [&](plyv::service::Router& router, plyv::service::Service& service) {
        // A stand-in conversion: holds a real conversion slot while a worker thread sleeps.
        router.add_async("POST", "/bench/hold", [&](plyv::service::RequestPtr req) -> asio::awaitable<plyv::service::Response> {
            // The permit lives until the coroutine ends. Counting up only after it is granted
            // means that a count of 2 proves both slots are taken.
            auto permit = co_await service.slots.conversion_slot();
            ++holding;
            int ms = std::atoi(req->query("ms").value_or("0").c_str());
            co_await plyv::service::run_blocking(service.workers, [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
            --holding;
            co_return plyv::service::Response::text("held", "text/plain");
        });
    });
    server.start_background();
    const std::uint16_t port = server.port();

    health_load(port);  // warm-up
    Figures idle = health_load(port);
    print("GET /api/health, idle", idle);

    // The slow requests outlast the second run: three times the idle run, at most 12 s.
    const int hold_ms = std::min(12000, static_cast<int>(idle.seconds * 3000) + 1000);
    // Each request blocks until its hold ends, so it needs a thread of its own. An idle run of 2 s
    // gives a hold of 7000 ms.
    auto hold = [&] {
        return std::async(std::launch::async, [port, hold_ms] {
            return plyv::testing::http_request(port, "POST", "/bench/hold?ms=" + std::to_string(hold_ms),
                                               {{"Host", "127.0.0.1"}}).status;
        });
    };
    auto first = hold();
    auto second = hold();
    while (holding < 2) std::this_thread::sleep_for(1ms);
    Figures held = health_load(port);
    // Sampled right after the load: had either hold ended by then, part of the run would have had
    // a free slot, and the label says so.
    const bool still_held = holding == 2;
    print(still_held ? "GET /api/health, both slots held" : "GET /api/health, slots freed early", held);
    // Waits for both slow requests before the server is stopped; two answers of 200 add up to the
    // 400 tested below.
    int statuses = first.get() + second.get();
    server.stop();
    server.join();
    std::filesystem::remove_all(root);
    return statuses == 400 ? 0 : 1;
}
