// The plyvane-server program: listening line, start-up errors, stop on SIGTERM and SIGINT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "http/test_server.hpp"

// Runs the real server program as a child process and judges it by its output and exit status. The
// fixture prepares the environment before the spawn, because the child receives a copy of it at
// that moment. A test then reads the listening line, sends a signal, waits for the exit and only
// afterwards collects standard error, which is read until the child has closed its end.
extern char** environ;

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

fs::path server_program() { return fs::path(PLYV_BINARY_DIR) / "backend" / "plyvane-server"; }

// A started plyvane-server with its standard output and error captured through pipes.
class ServerProcess {
public:
    // The arguments are taken by value because posix_spawn wants writable char pointers, and these
    // must stay valid until the call returns.
    explicit ServerProcess(std::vector<std::string> args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child: the write ends become descriptors 1 and 2, and the read
        // ends are closed there.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::string program = server_program().string();
        std::vector<char*> argv{program.data()};
        for (auto& a : args) argv.push_back(a.data());
        // The argument array has to end with a null pointer.
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + program);
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copies of the write ends. While one stayed open, reading would
        // never reach end of file and stderr_text would hang.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServerProcess() {
        // Covers a test that leaves early on a failed assertion. Once the child has been waited
        // for, its process id may belong to another process, so it must not be signalled again.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line of standard output, or empty when the program ended without one.
    std::string first_line() {
        std::string text;
        char c;
        pollfd p{out_, POLLIN, 0};
        // Reads one byte at a time so that nothing after the newline is consumed. The 10 second
        // limit applies to each byte, and a timeout returns the text so far.
        while (poll(&p, 1, 10000) > 0 && read(out_, &c, 1) == 1) {
            if (c == '\n') return text;
            text += c;
        }
        return text;
    }
    void signal(int sig) { kill(pid_, sig); }
    int wait_exit_code() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        // Death by a signal gives -1, so an expected 0 proves that the program handled SIGTERM
        // itself and ended normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Blocks until the child closes standard error, so call it after the exit.
    std::string stderr_text() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
};

class ServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(server_program())) GTEST_SKIP() << "plyvane-server is not built";
        // Unset so that settings from the developer's shell cannot reach the child.
        for (const auto& name : testing::service_variables()) env.set(name, std::nullopt);
        env.set("PLYV_APP_ROOT", root.path().string());
    }
    testing::ScopedEnv env;
    testing::TempDir root;
};

TEST_F(ServerProgramTest, ServesUntilSigtermThenExitsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Port 0 lets the system choose a free port, which the test then takes from the listening
        // line.
        ServerProcess server({"--host", "127.0.0.1", "--port", "0"});
        std::smatch m;
        std::string line = server.first_line();
        // The match results point into line, so it has to be a named string that outlives them.
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Plyvane U1 listening on http://127\.0\.0\.1:(\d+)/)"))) << line;
        auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
        EXPECT_EQ(testing::http_get(port, "/api/health", {{"Host", "127.0.0.1"}}).body, R"({"status":"ok","store":"embedded"})");
        server.signal(sig);
        EXPECT_EQ(server.wait_exit_code(), 0);
        EXPECT_EQ(server.stderr_text().find("/api/health"), std::string::npos);  // health polls leave no lines
    }
}

TEST_F(ServerProgramTest, StartupErrorsExitWithStatusOne) {
    // "two" is not an integer, so start-up must fail before serving; the message names the
    // variable and quotes the value.
    env.set("MAX_CONCURRENT_CONVERSIONS", "two");
    ServerProcess bad_setting({"--port", "0"});
    EXPECT_EQ(bad_setting.wait_exit_code(), 1);
    EXPECT_EQ(bad_setting.stderr_text(), "plyvane-server: invalid integer for MAX_CONCURRENT_CONVERSIONS: 'two'\n");
    env.set("MAX_CONCURRENT_CONVERSIONS", std::nullopt);

    // A port that is already taken.
    testing::TestService holder;
    // The in-process service already holds this port, so the child's bind fails.
    ServerProcess busy({"--port", std::to_string(holder.port())});
    EXPECT_EQ(busy.wait_exit_code(), 1);
    std::string expected = "plyvane-server: cannot listen on 127.0.0.1:" + std::to_string(holder.port()) + ": bind: ";
    std::string text = busy.stderr_text();
    // Only the beginning is checked, which leaves the system's own wording after "bind: " open.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

}  // namespace
}  // namespace plyv::service
