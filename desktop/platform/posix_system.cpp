// Linux side of the platform layer for files, processes and loopback sockets (no GUI here).
#include "platform/http_answer.hpp"
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

// Wraps the system calls for folders, child processes and loopback sockets, turning most failures
// into PlatformError. Both ways of starting a program go through spawn, which hands the child this
// process's environment and clean signal settings; they differ in who waits for it, the caller or
// a background thread. The HTTP request runs on a non-blocking socket, with one deadline shared by
// connecting, sending and receiving, and leaves the reading of the answer to the HTTP parser.
extern char** environ;

namespace plyv::desktop::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::filesystem::path home_folder() {
    // An empty HOME counts as unset; the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so found must be tested too. The texts
    // in entry lie in buffer, and the returned path copies the folder before buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    throw PlatformError("dossier personnel introuvable (HOME non défini)");
}

// Closes a descriptor on every way out of a scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Builds the null-terminated argument array with the program path as argument 0. The pointers in
// argv lead into storage, so a copy of this object would still point at the strings of the first
// one.
struct SpawnArgs {
    std::vector<std::string> storage;
    std::vector<char*> argv;
    SpawnArgs(const std::filesystem::path& program, const std::vector<std::string>& args) {
        storage.push_back(program.string());
        storage.insert(storage.end(), args.begin(), args.end());
        // Pointers are taken only after storage is complete, since a growing vector moves its
        // strings.
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
};

// Children start with default signal handling and nothing blocked, whatever this process changed.
void reset_signals(posix_spawnattr_t& attr, short extra_flags) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all_default;
    sigemptyset(&all_default);
    // Handlers fall back to the default on exec anyway, but ignored signals stay ignored in the
    // new program unless listed here.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&all_default, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    // setflags replaces the whole flag set, so the caller's extra flags must go into this one
    // call.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path* working_dir, bool new_session) {
    SpawnArgs spawn_args(program, args);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    reset_signals(attr, new_session ? POSIX_SPAWN_SETSID : 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes folder before the program is loaded, so a relative program path is
    // resolved against working_dir.
    if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and does not search PATH.
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, spawn_args.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) throw PlatformError(program.string() + ": " + errno_text(err));
    return pid;
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll takes a negative time-out as "wait for ever", so a passed deadline must become 0.
    return left > 0 ? static_cast<int>(left) : 0;
}

void wait_ready(int fd, short events, Clock::time_point deadline, const char* what) {
    // A signal only restarts the wait, with the time left worked out anew, so repeated signals do
    // not extend the deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        // Error and hang-up events end the wait as well; the caller's next socket call brings out
        // the cause.
        if (n > 0) return;
        if (n == 0) throw PlatformError(std::string(what) + ": délai dépassé");
        if (errno != EINTR) throw PlatformError(std::string(what) + ": " + errno_text(errno));
    }
}

}  // namespace

std::filesystem::path user_data_root() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "PlyvaneU1";
    return home_folder() / ".local" / "share" / "PlyvaneU1";
}

std::string log_location_hint() {
    const std::string log = (user_data_root() / "app.log").string();
    const char* home = std::getenv("HOME");
    // The closing slash limits the match to whole folder names: with HOME=/home/u, /home/u/x
    // becomes ~/x, while /home/u2/x stays as it is.
    const std::string prefix = home && *home ? std::string(home) + "/" : std::string();
    if (!prefix.empty() && log.rfind(prefix, 0) == 0) return "~/" + log.substr(prefix.size());
    return log;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // Needs argc to be at least 1, or the range would begin after its end.
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path running_executable() {
    std::error_code ec;
    // The kernel's link gives the real file, however the program was called.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw PlatformError("/proc/self/exe: " + ec.message());
    return exe;
}

void ensure_standard_streams() {
    // open returns the lowest free descriptor, so going upwards from 0 it normally lands on the
    // missing one itself. The null device is opened without close-on-exec, because children need
    // these streams too.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

void set_environment_variable(const std::string& name, const std::string& value) {
    // setenv may move the environment while another thread reads it, so call this before such
    // threads exist.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw PlatformError("setenv " + name + ": " + errno_text(errno));
}

ProcessId current_process_id() { return ::getpid(); }

bool process_alive(ProcessId pid) {
    // kill gives 0 and negative ids a meaning for process groups, and a larger value would be cut
    // down to some other process's id.
    if (pid <= 0 || pid > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) return false;
    // Any error, a refused permission included, counts as not alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const pid_t pid = spawn(program, args, nullptr, false);
    int status = 0;
    // A signal may interrupt the wait while the child is still running, so EINTR tries again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw PlatformError("waitpid: " + errno_text(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Exit code 3 returns 3; an end by SIGTERM, signal 15, returns -15.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir) {
    // The new session takes the child away from this terminal, so closing the terminal does not
    // hang it up.
    const pid_t pid = spawn(program, args, &working_dir, true);
    // Reaps the child when it ends, so that a long-lived caller collects no zombies.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

namespace {

// The first executable file of that name in PATH, as a shell would find it.
std::filesystem::path find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    // For "/a::/b" the ranges are 0 to 2, 3 to 3 and 4 to 6; start then becomes 7, past the size
    // of 6, and the loop ends. The empty entry is skipped, not read as the current folder.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        // access also grants X_OK for folders that may be entered, hence the test for a regular
        // file.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
            return candidate;
        start = end + 1;
    }
    throw PlatformError(name + " introuvable dans PATH");
}

}  // namespace

void open_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // An absolute path never reads as an option of the opener.
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    // Tested beforehand because the opener runs detached and its exit code is dropped, so a later
    // failure would not be seen here.
    if (ec || !std::filesystem::is_directory(absolute, ec)) throw PlatformError("dossier introuvable : " + folder.string());
    start_detached(find_in_path("xdg-open"), {absolute.string()}, absolute);
}

std::vector<std::string> relaunch_file_names() { return {"PlyvaneU1"}; }

bool loopback_port_free(std::uint16_t port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return false;
    // Only a listener makes a port busy. Connections of the previous run still in TIME_WAIT do not:
    // the server binds with SO_REUSEADDR as well, and a restart keeps its port (and the page's storage,
    // which belongs to the origin and so to the port).
    const int yes = 1;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in addr = loopback_address(port);
    // The answer holds only for this moment: the socket closes on return, and another process may
    // take the port before the server does.
    return ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// path goes into the request line unchanged, so it must begin with "/" and be percent-encoded
// already.
HttpAnswer http_get_loopback(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0) throw PlatformError("socket: " + errno_text(errno));
    const sockaddr_in addr = loopback_address(port);
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) throw PlatformError("connect: " + errno_text(errno));
        // A non-blocking connect finishes in the background. Writability only says that it has
        // ended; SO_ERROR then tells whether it succeeded.
        wait_ready(sock.fd, POLLOUT, deadline, "connect");
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw PlatformError("connect: " + errno_text(err));
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    // send may take only part of the request, so sent marks where the next call goes on.
    while (sent < request.size()) {
        const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            wait_ready(sock.fd, POLLOUT, deadline, "send");
        } else {
            throw PlatformError("send: " + errno_text(errno));
        }
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            raw.append(buffer, static_cast<std::size_t>(n));
            // Stops as soon as the body is whole, even if the server keeps the connection open.
            // Each call scans everything received so far, which suits small answers.
            if (http_answer_complete(raw)) break;
        } else if (n == 0) {
            // The peer has closed: a regular end for a body without a stated length. For any
            // other, parse_http_answer finds out whether something is missing.
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            wait_ready(sock.fd, POLLIN, deadline, "recv");
        } else {
            throw PlatformError("recv: " + errno_text(errno));
        }
    }
    return parse_http_answer(raw);
}

}  // namespace plyv::desktop::platform
