// 64 concurrent clients against a real plyvane-server process for 60 s: health polls, profile lists, checks and
// conversions of a real project, uploads abandoned mid-body or left stalled, clients that leave before their
// answer, and malformed framings. Reports every answer by kind and status, and whether the server survived.
//
//   plyv_bench_http_stress [--server build/backend/plyvane-server] [--seconds 60] [--clients 64]
//
// Loopback only; bounded in time; stops the server (SIGTERM) at the end. Exit status 1 when the server died.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/http_client.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plyv::testing::HttpConnection;
using plyv::testing::HttpResponse;
using plyv::testing::MultipartBody;

// Starts a server process on a loopback port, waits until its health address answers, and then
// lets client threads send a random mix of complete, cut-off and malformed requests until the
// deadline. The main thread meanwhile polls the process and sets a flag that stops the clients if
// it ends early. Clients record their results in one shared, locked tally, which is printed after
// they have been joined. Peak memory is read before the server is told to stop, and the exit
// status is 0 only if the server then exits by itself with 0.
struct Tally {
    std::mutex mutex;
    std::map<std::string, std::map<int, long>> answers;  // kind -> status (0: no answer) -> count
    void add(const std::string& kind, int status) {
        std::lock_guard lock(mutex);
        // operator[] creates a missing kind or status with a count of zero, so nothing has to be
        // registered beforehand.
        ++answers[kind][status];
    }
};

// A file that cannot be opened gives an empty string, which main treats as a missing fixture.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

pid_t start_server(const fs::path& binary, const fs::path& root, std::uint16_t port) {
    const pid_t pid = ::fork();
    // Only the child, where fork returns 0, goes on from here; the parent gets the process id that
    // it later polls and signals.
    if (pid != 0) return pid;
    // The environment is changed after the fork, so the settings reach the server while the
    // benchmark's own environment stays as it was.
    const std::string source = PLYV_SOURCE_DIR;
    ::setenv("PLYV_APP_ROOT", root.c_str(), 1);
    ::setenv("PLYV_PROFILES", (source + "/profiles").c_str(), 1);
    ::setenv("PLYV_BAMBU_PROFILES", (source + "/bambu_profiles").c_str(), 1);
    ::setenv("PLYV_FRONTEND_DIST", (root / "no-frontend").c_str(), 1);
    ::setenv("PLYV_LOCALE", "en", 1);
    ::setenv("RATE_LIMIT_REQUESTS", "1000000", 1);
    ::setenv("MAX_CONCURRENT_CONVERSIONS", "4", 1);
    ::setenv("CONVERSION_WAIT_SECONDS", "10", 1);
    ::setenv("UPLOAD_STALL_SECONDS", "2", 1);
    ::setenv("HEAD_TIMEOUT_SECONDS", "5", 1);
    ::setenv("MAX_WORK_MB", "8192", 1);
    ::setenv("MAX_UPLOADS", "64", 1);
    const std::string port_text = std::to_string(port);
    ::execl(binary.c_str(), binary.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, since a successful call replaces this program.
    std::perror("exec plyvane-server");
    // _Exit skips the exit handlers and stream buffers copied from the parent, which are the
    // parent's to run and flush.
    std::_Exit(127);
}

// Expects a status filled in by waitpid. The signal and exit code macros give a meaningful number
// only after the matching WIF test has held.
std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
    // The default is found relative to the benchmark's own path, so it does not depend on the
    // current folder when argv[0] holds a full path.
    fs::path server = fs::path(argv[0]).parent_path() / ".." / "backend" / "plyvane-server";
    int seconds = 60;
    int clients = 64;
    // Arguments are read in pairs. A last option without a value is ignored, and so is a pair with
    // an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--server") server = argv[i + 1];
        else if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (arg == "--clients") clients = std::atoi(argv[i + 1]);
    }
    const std::string project = read_all(fs::path(PLYV_FIXTURES_DIR) / "bambu" / "multicolor-test-coin.3mf");
    if (project.empty()) {
        std::fprintf(stderr, "fixture missing\n");
        return 2;
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char root_template[] = "/tmp/plyv-stress-XXXXXX";
    const fs::path root = ::mkdtemp(root_template);
    const std::uint16_t port = plyv::testing::free_loopback_port();
    const pid_t pid = start_server(server, root, port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    bool up = false;
    // Up to 300 tries. While the server is not yet listening, each one throws and waits 100 ms,
    // which allows at least 30 s for start-up.
    for (int i = 0; i < 300 && !up; ++i) {
        try {
            up = plyv::testing::http_get(port, "/api/health", {{"Host", host}}).status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (!up) {
        std::fprintf(stderr, "server did not come up\n");
        ::kill(pid, SIGKILL);
        return 2;
    }

    MultipartBody check_form;
    check_form.file("file", "coin.3mf", project);
    // Both bodies are built once, before the threads start, and are only read afterwards, so the
    // clients share them without a lock.
    const std::string check_body = check_form.finish();
    MultipartBody convert_form;
    convert_form.field("reference_profile", "0.20mm Standard").file("file", "coin.3mf", project);
    const std::string convert_body = convert_form.finish();
    // Loopback is a trusted proxy by default: each client names itself as a proxy would, so that the per-client
    // upload cap sees 64 clients rather than one.
    auto upload_head = [&](int client, const char* path, const MultipartBody& form, std::size_t length) {
        return std::string("POST ") + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Forwarded-For: 198.51.100." +
               std::to_string(client) + "\r\nContent-Type: " + form.content_type() +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };

    Tally tally;
    // Written by the main thread while the clients read it, hence atomic.
    std::atomic<bool> died{false};
    std::atomic<long> exchanges{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // The seed depends only on the client number (client 2 gets 2 * 7919 + 17 = 15855), so
            // each client draws the same sequence in every run. How far it gets still depends on
            // timing.
            std::mt19937 random(static_cast<unsigned>(c) * 7919u + 17u);
            // The deadline is looked at between exchanges only, so one already under way can run
            // past it.
            while (Clock::now() < deadline && !died) {
                // pick runs from 0 to 99 and the bounds below are running totals: 30% health, 15%
                // profiles, 17% checks, 8% conversions, 10% abandoned, 5% stalled, 7% early
                // leavers and 8% malformed.
                const int pick = static_cast<int>(random() % 100);
                std::string kind;
                int status = 0;
                try {
                    if (pick < 30) {
                        kind = "health";
                        HttpConnection connection(port);
                        for (int i = 0; i < 5; ++i) {
                            status = connection.request("GET", "/api/health", {{"Host", host}}).status;
                            // Five requests share one connection. The first four are counted here
                            // and the fifth by the common add below, so none is counted twice; the
                            // whole group is one exchange.
                            if (i < 4) tally.add(kind, status);
                        }
                    } else if (pick < 45) {
                        kind = "profiles";
                        status = plyv::testing::http_get(port, "/api/profiles", {{"Host", host}}).status;
                    } else if (pick < 62) {
                        kind = "check";
                        HttpConnection connection(port, 120000);
                        connection.send_raw(upload_head(c, "/api/check", check_form, check_body.size()) + check_body);
                        status = connection.read_response().status;
                    } else if (pick < 70) {
                        kind = "convert";
                        HttpConnection connection(port, 120000);
                        connection.send_raw(upload_head(c, "/api/convert", convert_form, convert_body.size()) + convert_body);
                        status = connection.read_response().status;
                    } else if (pick < 80) {
                        kind = "upload abandoned mid-body";
                        HttpConnection connection(port);
                        // The cut falls between 0 and size - 1 bytes, so at least one announced
                        // byte is always missing. No answer is read, and the status stays 0.
                        connection.send_raw(upload_head(c, "/api/check", check_form, check_body.size()) +
                                            check_body.substr(0, random() % check_body.size()));
                    } else if (pick < 85) {
                        kind = "upload stalled";
                        HttpConnection connection(port, 20000);
                        // Sends at most 204800 bytes of the body and then waits on the open
                        // connection, so the status counted is the server's answer to an upload
                        // that stopped.
                        connection.send_raw(upload_head(c, "/api/check", check_form, check_body.size()) +
                                            check_body.substr(0, 200 * 1024));
                        status = connection.read_response().status;
                    } else if (pick < 92) {
                        kind = "client leaves before the answer";
                        HttpConnection connection(port);
                        connection.send_raw(upload_head(c, "/api/check", check_form, check_body.size()) + check_body);
                        // A pause of 0 to 49 ms varies how far the server has got when the client
                        // goes. As no response is read, this kind is always tallied as 0.
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
                    } else {
                        kind = "malformed framing";
                        HttpConnection connection(port);
                        // Odd picks end their lines with a bare LF. Even picks give both a
                        // Content-Length and a chunked encoding and add a second request in the
                        // same bytes; only one response is read.
                        connection.send_raw(pick % 2 ? "POST /api/feedback HTTP/1.1\nHost: x\n\n"
                                                     : "POST /api/feedback HTTP/1.1\r\nHost: " + host +
                                                           "\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                                                           "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
                        status = connection.read_response().status;
                    }
                } catch (const std::exception&) {
                    // Also clears a status left by an earlier request on the same connection, so
                    // that a health poll failing on its third request is not tallied as another
                    // 200.
                    status = 0;  // no answer: reset, closed or timed out
                }
                tally.add(kind, status);
                ++exchanges;
            }
        });
    }
    // The server is watched while the clients run: a crash ends the run at once.
    int exit_status = 0;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        // With WNOHANG the call returns 0 while the server runs. Once it returns the pid the
        // process has been reaped, so the code after the loop must not wait for it again.
        if (::waitpid(pid, &exit_status, WNOHANG) == pid) {
            died = true;
            break;
        }
    }
    // After the joins no client touches the tally any more, which is why it can be printed without
    // its lock.
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Has to be read while the process exists. After a crash it has already been reaped, the file
    // cannot be opened and the figure stays 0.
    long rss_kb = 0;
    {
        std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status_file, line)) {
            // atol skips the blanks after the label and stops at the unit: "VmHWM:   20480 kB"
            // gives 20480, printed as 20.0 MB.
            if (line.rfind("VmHWM:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
        }
    }
    std::string ending;
    if (died) {
        ending = "CRASHED: " + describe_exit(exit_status);
    } else {
        ::kill(pid, SIGTERM);
        // Polls instead of blocking, since a blocking wait could not keep to the 30 s limit.
        const auto stop_deadline = Clock::now() + 30s;
        bool stopped = false;
        while (Clock::now() < stop_deadline && !stopped) {
            stopped = ::waitpid(pid, &exit_status, WNOHANG) == pid;
            if (!stopped) std::this_thread::sleep_for(50ms);
        }
        // SIGKILL cannot be caught or ignored, so the blocking wait after it will end. The status
        // it leaves is a signal, which makes the run fail below.
        if (!stopped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &exit_status, 0);
            ending = "did not stop within 30 s of SIGTERM";
        } else {
            ending = "survived; stopped on SIGTERM: " + describe_exit(exit_status);
        }
    }
    std::printf("http_stress: %d clients, %.1f s, %ld exchanges, server peak RSS %.1f MB, %s\n", clients, elapsed,
                exchanges.load(), static_cast<double>(rss_kb) / 1024.0, ending.c_str());
    // Both maps are sorted, so kinds appear alphabetically and status 0, shown as "none", comes
    // first in its row.
    for (const auto& [kind, statuses] : tally.answers) {
        std::printf("  %-34s", kind.c_str());
        for (const auto& [status, count] : statuses) {
            std::printf(" %s=%ld", status ? std::to_string(status).c_str() : "none", count);
        }
        std::printf("\n");
    }
    // The overload with an error code does not throw on a file system error, so a failed clean-up
    // cannot change the result of the run.
    std::error_code ec;
    fs::remove_all(root, ec);
    // A server that ends through the SIGTERM signal itself, without exiting normally, also counts
    // as a failure.
    const bool clean_stop = !died && WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0;
    return clean_stop ? 0 : 1;
}
