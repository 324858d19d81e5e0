// plyvane-server tells systemd (Type=notify) it is ready once it listens, and that it stops on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>

#include "support/child_process.hpp"
#include "support/fixtures.hpp"

namespace plyv::testing {
namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path.string());
        }
    }
    ~NotifySocket() { ::close(fd_); }

    // The next message, or nothing after the time limit.
    std::optional<std::string> next(int milliseconds = 20000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) != 1) return std::nullopt;
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST(ServerReadiness, ReadyOnceListeningAndStoppingOnSigterm) {
    const std::filesystem::path server = std::filesystem::path(PLYV_BINARY_DIR) / "backend" / "plyvane-server";
    TempDir dir;
    NotifySocket notify(dir / "notify");
    ChildProcess process(server, {"--host", "127.0.0.1", "--port", "0"}, dir / "server.log",
                         {{"NOTIFY_SOCKET", (dir / "notify").string()}, {"PLYV_APP_ROOT", (dir / "app").string()},
                          {"PLYV_FRONTEND_DIST", (dir / "none").string()}});
    const auto ready = notify.next();
    ASSERT_EQ(ready, "READY=1") << process.output();
    // Ready means reachable: the port is bound when the message leaves.
    std::smatch m;
    const std::string out = process.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+)/)"))) << out;
    EXPECT_TRUE(port_accepts(static_cast<std::uint16_t>(std::stoi(m[1]))));
    process.stop(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
}

}  // namespace
}  // namespace plyv::testing
