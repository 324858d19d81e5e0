// Load against a running plyvane-server on loopback: parallel 90 MB uploads (peak memory of the server,
// health latency), many clients converting a real project (every 200 downloads a valid archive, disk use),
// then kill -9 mid-load and a restart (no finished job lost, no orphan files), then conversions per second and
// health p50/p99 at 1, 2, 8 and 15 slots, each on a fresh server fed by three clients per slot (MAX_UPLOADS as many).
// Health is probed as a monitor does: a fresh connection per probe, every PLYV_BENCH_PROBE_MS (default 10), timed
// from when it was due. Bounded in clients and time; PLYV_BENCH_SECONDS sets the conversion phase (default 60),
// PLYV_BENCH_SLOT_SECONDS each slot count's (default 20), PLYV_BENCH_PHASES=slots runs the table alone. The work
// area is the server's own, from the environment (MAX_WORK_MB and the rest, under TMPDIR): at a few hundred
// conversions a second the default 2 GiB fills within a slot count's run, and the table then counts refusals.
// Usage: plyv_bench_service_load <plyvane-server>.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/support/json.hpp"
#include "backend/support/zip.hpp"
#include "tests/http/http_client.hpp"
#include "tests/support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plyv::testing::HttpConnection;
using plyv::testing::MultipartBody;

// Both server starts and every connection in this bench use this one fixed port; nothing picks
// another when it is taken.
constexpr std::uint16_t PORT = 18765;
constexpr int UPLOADERS = 10;
constexpr int UPLOAD_ROUNDS = 5;
// 90 x 1,048,576 = 94,371,840 bytes of file content; the multipart framing comes on top of that.
constexpr std::size_t UPLOAD_BYTES = 90u << 20;
constexpr int CONVERTERS = 32;

std::string text_printf(const char* format, double a, double b, double c, std::size_t n, int failed) {
    char out[256];
    std::snprintf(out, sizeof out, format, a, b, c, n, failed);
    return out;
}

std::string host() { return "127.0.0.1:" + std::to_string(PORT); }

pid_t start_server(const std::string& program, const fs::path& root, int slots = 0, int uploads = 0) {
    std::fflush(stdout);  // the child would print what is still buffered a second time
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("PLYV_APP_ROOT", root.c_str(), 1);
        ::setenv("PLYV_PROFILES", (fs::path(PLYV_SOURCE_DIR) / "profiles").c_str(), 1);
        ::setenv("RATE_LIMIT_REQUESTS", "1000000", 1);
        if (slots > 0) ::setenv("MAX_CONCURRENT_CONVERSIONS", std::to_string(slots).c_str(), 1);
        if (uploads > 0) ::setenv("MAX_UPLOADS", std::to_string(uploads).c_str(), 1);
        std::freopen((root / "server.log").c_str(), "a", stderr);
        std::freopen((root / "server.log").c_str(), "a", stdout);
        ::execl(program.c_str(), program.c_str(), "--port", std::to_string(PORT).c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        try {
            HttpConnection c(PORT, 1000);
            if (c.request("GET", "/api/health", {{"Host", host()}}).status == 200) return pid;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "server did not start\n");
    std::exit(1);
}

// The clients stand in for other machines: on loopback their sending costs this machine's processors, so they
// run below the server and the health probe, as they would if they were elsewhere.
void act_as_remote_client() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10); }

// Reads one KiB figure from the kernel's status file of a process. The field has to include its
// colon, as in "VmRSS:". The result is -1 when the process or the field is gone, and the callers'
// running maximum, which starts at 0, ignores that.
long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // For "VmRSS:" the offset is 6 + 1, just past the tab after the colon; strtol skips the
        // padding and stops before " kB".
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    return -1;
}

// Sums the regular files below a folder that the server is changing at the same time. The
// error_code overloads keep a folder that vanishes during the walk from throwing: the walk stops
// there and the sum so far is returned. A folder that does not exist counts as 0.
std::uint64_t tree_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_regular_file(e)) total += it->file_size(e);
    }
    return total;
}

// Health probes as a monitoring system sends them: each on a fresh connection that it closes, due on a fixed
// schedule whatever the answers take (open loop), and timed from when it was due, so a stall also counts against
// the probes that had to wait behind it. Latencies in ms.
struct HealthProbe {
    std::chrono::microseconds interval = probe_interval();
    std::atomic<bool> running{true};
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    std::thread thread{[this] {
        auto due = Clock::now();
        while (running) {
            std::this_thread::sleep_until(due);
            try {
                HttpConnection c(PORT, 5000);
                const auto r = c.request("GET", "/api/health", {{"Host", host()}, {"Connection", "close"}});
                if (r.status != 200) ++failures;
            } catch (const std::exception&) {
                ++failures;  // a killed server, or a probe over 5 s
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            due += interval;
            // Past a long outage (the kill) the schedule starts again rather than firing the missed probes at once.
            if (Clock::now() - due > 1s) due = Clock::now();
        }
    }};
    static std::chrono::microseconds probe_interval() {
        const char* ms = std::getenv("PLYV_BENCH_PROBE_MS");
        return std::chrono::microseconds(static_cast<long>((ms ? std::atof(ms) : 10.0) * 1000));
    }
    struct Figures {
        double p50 = 0, p99 = 0, max = 0;
        std::size_t probes = 0;
        int failed = 0;
    };
    Figures stop() {
        running = false;
        thread.join();
        std::sort(latencies.begin(), latencies.end());
        if (latencies.empty()) return {};
        return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back(),
                latencies.size(), failures.load()};
    }
};

void uploads_phase(pid_t pid, const fs::path& root) {
    std::string payload(UPLOAD_BYTES, '\0');
    std::mt19937 rng(7);
    for (auto& c : payload) c = static_cast<char>(rng());
    MultipartBody form;
    form.field("reference_profile", "0.20mm Standard");
    form.file("file", "big.3mf", payload);
    const std::string body = form.finish();
    payload.clear();
    payload.shrink_to_fit();
    const long rss_before = status_kib(pid, "VmRSS:");
    HealthProbe probe;
    std::atomic<bool> sampling{true};
    long peak_rss = 0;
    std::uint64_t peak_disk = 0;
    std::thread sampler([&] {
        while (sampling) {
            peak_rss = std::max(peak_rss, status_kib(pid, "VmRSS:"));
            peak_disk = std::max(peak_disk, tree_bytes(root / "tmp") + tree_bytes(root / "tmp_incoming"));
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<int> answered{0};
    const auto t0 = Clock::now();
    // Several rounds, so that the health figure rests on enough polls.
    for (int round = 0; round < UPLOAD_ROUNDS; ++round) {
        std::vector<std::thread> senders;
        for (int i = 0; i < UPLOADERS; ++i) {
            senders.emplace_back([&, i] {
                act_as_remote_client();
                try {
                    HttpConnection c(PORT, 120000);
                    auto r = c.request("POST", "/api/convert",
                                       {{"Host", host()}, {"Content-Type", form.content_type()},
                                        {"X-Forwarded-For", "10.1.0." + std::to_string(i)}},
                                       body);
                    if (r.status > 0) ++answered;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "upload %d: %s\n", i, e.what());
                }
            });
        }
        for (auto& t : senders) t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sampling = false;
    sampler.join();
    const auto health = probe.stop();
    std::printf("uploads: %d rounds of %d x %zu MiB in %.1f s, %d answered; server RSS %ld MiB before, peak %ld MiB (VmHWM %ld MiB); "
                "peak disk %.0f MiB; health p50 %.2f ms, p99 %.2f ms (%zu probes, %d failed)\n",
                UPLOAD_ROUNDS, UPLOADERS, UPLOAD_BYTES >> 20, seconds, answered.load(), rss_before / 1024, peak_rss / 1024,
                status_kib(pid, "VmHWM:") / 1024, peak_disk / 1048576.0, health.p50, health.p99, health.probes, health.failed);
}

// Ids of jobs whose download passed the archive check. Client threads append under the mutex; main
// reads the list without it after convert_phase has joined them.
struct Finished {
    std::mutex mutex;
    std::vector<std::string> jobs;
};

// True when the bytes open as a ZIP archive that has both members a project needs here. Only their
// presence is checked, not their content. The bytes go through a scratch file because the reader
// takes a path, so concurrent callers need different scratch paths.
bool valid_archive(const std::string& bytes, const fs::path& scratch) {
    {
        // The inner scope closes the stream, which flushes it, before the reader opens the file.
        std::ofstream out(scratch, std::ios::binary);
        out << bytes;
    }
    try {
        plyv::zip::Reader archive(scratch.string());
        return archive.has("3D/3dmodel.model") && archive.has("Metadata/project_settings.config");
    } catch (const std::exception&) {
        return false;
    }
}

struct PhaseFigures {
    int clients = 0;
    int converted = 0;
    int busy = 0;
    double seconds = 0;
    HealthProbe::Figures health;
};

PhaseFigures convert_phase(pid_t pid, const fs::path& root, int converters, double seconds_total, Finished& finished,
                           double kill_after) {
    const std::string project = plyv::testing::read_file(fs::path(PLYV_FIXTURES_DIR) / "bambu/multicolor-test-coin.3mf");
    MultipartBody form;
    form.field("reference_profile", "0.20mm Standard");
    form.file("file", "coin.3mf", project);
    const std::string body = form.finish();
    std::atomic<int> ok{0}, invalid{0}, busy{0}, other{0};
    std::atomic<bool> killed{false};
    std::mutex others_mutex;
    std::map<std::string, int> others;  // what the "other" answers were
    auto note_other = [&](std::string what) {
        ++other;
        std::lock_guard lock(others_mutex);
        ++others[std::move(what)];
    };
    std::uint64_t peak_disk = 0;
    long peak_rss = 0;
    HealthProbe probe;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds_total);
    std::vector<std::thread> clients;
    for (int i = 0; i < converters; ++i) {
        clients.emplace_back([&, i] {
            act_as_remote_client();
            const fs::path scratch = root / ("dl-" + std::to_string(i) + ".3mf");
            while (Clock::now() < deadline && !killed) {
                try {
                    HttpConnection c(PORT, 180000);
                    auto r = c.request("POST", "/api/convert",
                                       {{"Host", host()}, {"Content-Type", form.content_type()},
                                        {"X-Forwarded-For", "10.2.0." + std::to_string(i)}},
                                       body);
                    if (r.status == 200) {
                        std::string id = plyv::json::parse(r.body)["job_id"];
                        auto d = c.request("GET", "/api/download/" + id, {{"Host", host()}});
                        if (d.status == 200 && valid_archive(d.body, scratch)) {
                            ++ok;
                            std::lock_guard lock(finished.mutex);
                            finished.jobs.push_back(id);
                        } else if (!killed) {
                            ++invalid;
                        }
                    } else if (r.status == 503 || r.status == 429) {
                        ++busy;
                        std::this_thread::sleep_for(200ms);
                    } else {
                        note_other(std::to_string(r.status));
                    }
                } catch (const std::exception& e) {
                    if (!killed) note_other(e.what());
                }
            }
            std::error_code ec;
            fs::remove(scratch, ec);
        });
    }
    const auto started = Clock::now();
    while (Clock::now() < deadline) {
        peak_disk = std::max(peak_disk, tree_bytes(root / "tmp") + tree_bytes(root / "tmp_incoming"));
        peak_rss = std::max(peak_rss, status_kib(pid, "VmRSS:"));
        if (kill_after > 0 && std::chrono::duration<double>(Clock::now() - started).count() > kill_after) {
            killed = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const auto health = probe.stop();
    std::printf("%s: %d clients for %.0f s: %d converted and downloaded valid, %d invalid, %d busy (503/429), %d other; "
                "peak server RSS %ld MiB; peak disk %.0f MiB%s\n",
                killed ? "convert until kill -9" : "convert", converters, elapsed, ok.load(), invalid.load(), busy.load(),
                other.load(), peak_rss / 1024, peak_disk / 1048576.0,
                killed ? ""
                       : text_printf(", health p50 %.2f ms, p99 %.2f ms, max %.1f ms (%zu probes, %d failed)", health.p50,
                                     health.p99, health.max, health.probes, health.failed)
                             .c_str());
    for (const auto& [what, count] : others) std::printf("  other: %d x %s\n", count, what.c_str());
    return {converters, ok.load(), busy.load(), elapsed, health};
}

// Uploads, conversions until kill -9, the restart's checks, conversions: true when nothing was lost.
bool robustness_phases(const char* program, const fs::path& root, double seconds) {
    pid_t server = start_server(program, root);
    uploads_phase(server, root);
    // kill -9 while the work area still has room, so that there are finished jobs to lose.
    Finished before_kill;
    convert_phase(server, root, CONVERTERS, 30, before_kill, 8);  // killed 8 s in

    server = start_server(program, root);
    int lost = 0;
    for (const auto& id : before_kill.jobs) {
        HttpConnection c(PORT);
        if (c.request("GET", "/api/download/" + id, {{"Host", host()}}).status != 200) ++lost;
    }
    std::size_t orphans = 0;
    for (const auto& entry : fs::directory_iterator(root / "tmp")) {
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& f : fs::directory_iterator(entry.path())) ++files;
        if (files != 2) ++orphans;  // a job keeps its output and its record, nothing else
    }
    std::size_t spooled = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(root / "tmp_incoming")) ++spooled;
    std::printf("restart after kill -9: %zu finished jobs before the kill, %d lost; %zu work folders not a whole job; "
                "%zu spooled bodies left\n",
                before_kill.jobs.size(), lost, orphans, spooled);

    Finished finished;
    convert_phase(server, root, CONVERTERS, seconds, finished, 0);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return lost == 0 && orphans == 0 && spooled == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <plyvane-server>\n", argv[0]);
        return 2;
    }
    const auto setting = [](const char* name, double fallback) {
        const char* value = std::getenv(name);
        return value ? std::atof(value) : fallback;
    };
    bool whole = true;
    // PLYV_BENCH_PHASES=slots runs the table alone.
    if (const char* phases = std::getenv("PLYV_BENCH_PHASES"); !phases || std::string(phases) != "slots") {
        const fs::path root = fs::temp_directory_path() / ("plyv-load-" + std::to_string(::getpid()));
        fs::create_directories(root);
        whole = robustness_phases(argv[1], root, setting("PLYV_BENCH_SECONDS", 60));
        fs::remove_all(root);
    }

    // Three clients per slot, so that uploads always wait for each slot while finished clients download and send
    // again; the server takes as many uploads at once, so that only the slots bound the rate and no refusal adds
    // to the load.
    const double per_slots = setting("PLYV_BENCH_SLOT_SECONDS", 20);
    std::vector<std::pair<int, PhaseFigures>> table;
    for (const int slots : {1, 2, 8, 15}) {
        const fs::path area = fs::temp_directory_path() / ("plyv-load-" + std::to_string(::getpid()) + "-" + std::to_string(slots));
        fs::create_directories(area);
        const int clients = 3 * slots;
        const pid_t one = start_server(argv[1], area, slots, clients);
        Finished done;
        table.emplace_back(slots, convert_phase(one, area, clients, per_slots, done, 0));
        ::kill(one, SIGTERM);
        ::waitpid(one, nullptr, 0);
        fs::remove_all(area);
    }
    std::printf("slots  clients  conversions/s  busy/s  health p50 ms  health p99 ms  health max ms\n");
    for (const auto& [slots, f] : table) {
        const double seconds = f.seconds > 0 ? f.seconds : 1;
        std::printf("%5d  %7d  %13.2f  %6.1f  %13.2f  %13.2f  %13.1f\n", slots, f.clients, f.converted / seconds,
                    f.busy / seconds, f.health.p50, f.health.p99, f.health.max);
    }
    return whole ? 0 : 1;
}
