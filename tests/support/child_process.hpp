// Test helper: a started program with its output captured, stopped and reaped when the object goes,
// and free loopback ports for the programs a test starts.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace plyv::testing {

// A port nothing listens on right now (the kernel's pick for a socket bound to port 0, then closed).
inline std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port now.
inline bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The first program of that name in PATH, /usr/sbin or /usr/bin; empty when none.
inline std::filesystem::path find_program(const std::string& name) {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        std::size_t start = 0;
        while (start <= all.size()) {
            auto end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) dirs.emplace_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    dirs.emplace_back("/usr/sbin");
    dirs.emplace_back("/usr/bin");
    for (const auto& dir : dirs) {
        auto candidate = dir / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Standard output and error go to files (a full pipe would stall a chatty program); extra environment
// entries are added to the test's own.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                 const std::filesystem::path& output_file,
                 const std::vector<std::pair<std::string, std::string>>& extra_env = {})
        : output_file_(output_file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string program_text = program.string();
        std::vector<char*> argv{program_text.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const auto& [name, value] : extra_env) replaced |= entry.rfind(name + "=", 0) == 0;
            if (!replaced) env_text.push_back(entry);
        }
        for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        int rc = posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + program_text);
    }
    ~ChildProcess() { stop(SIGKILL); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_status_ = status;
            return false;
        }
        return true;
    }

    // Waits for the end; the exit status, or -1 when a signal ended it.
    int wait_exit_code() {
        if (pid_ > 0) {
            ::waitpid(pid_, &exit_status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
    }

    // Sends the signal and waits for the end; SIGKILL when it has not ended after the grace period.
    void stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        auto deadline = std::chrono::steady_clock::now() + grace;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string output() const {
        std::string text;
        if (FILE* f = std::fopen(output_file_.c_str(), "rb")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        return text;
    }

    // Polls until the predicate holds; throws with the program's output when it ends or the time is up.
    template <typename Predicate>
    void wait_until(Predicate ready, const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (!running()) throw std::runtime_error(what + ": the program ended:\n" + output());
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(what + ": timed out:\n" + output());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t pid_ = -1;
    int exit_status_ = 0;
    std::filesystem::path output_file_;
};

}  // namespace plyv::testing
