// Helpers for the desktop tests: scratch folders, child processes with their own environment, waits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace plyv::desktop::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "plyv-desktop-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline void write_script(const fs::path& file, const std::string& text) {
    write_text(file, text);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Lines of a log file with their "[date time] " stamp removed.
inline std::vector<std::string> log_messages(const fs::path& file) {
    std::vector<std::string> messages;
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 22 && line[0] == '[' && line[20] == ']')
            messages.push_back(line.substr(22));
        else if (!messages.empty())
            messages.back() += "\n" + line;  // continuation of a multi-line entry
    }
    return messages;
}

// Polls `done` until it holds or `limit` passes; returns whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Changes to a child's environment: a value sets the variable, nothing unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process started with this process's environment changed by `env`.
class Child {
public:
    Child(const fs::path& program, const std::vector<std::string>& args, const EnvChanges& env,
          const fs::path& output = {}) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v)
                merged[k] = *v;
            else
                merged.erase(k);
        }
        std::vector<std::string> env_storage;
        for (const auto& [k, v] : merged) env_storage.push_back(k + "=" + v);
        std::vector<std::string> arg_storage{program.string()};
        arg_storage.insert(arg_storage.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : arg_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string program_text = program.string();
        const std::string output_text = output.string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot start " + program_text);
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on. The child ends with the test, even a killed one.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (!output_text.empty()) {
                const int fd = ::open(output_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    ::dup2(fd, 1);
                    ::dup2(fd, 2);
                }
            }
            ::execve(program_text.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int s = 0;
            ::waitpid(pid_, &s, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the process ended within `limit`; the process is killed otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int s = 0;
            if (::waitpid(pid_, &s, WNOHANG) == pid_) {
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool running() {
        if (status_) return false;
        int s = 0;
        if (::waitpid(pid_, &s, WNOHANG) == pid_) {
            status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace plyv::desktop::testing
