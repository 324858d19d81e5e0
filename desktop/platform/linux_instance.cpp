// Single instance on Linux: flock on a lock file in the data folder, plus a Unix socket on which the
// running instance accepts "present" requests from later starts.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plyv::desktop::platform {
namespace {

// Lets one process per data folder hold an flock, and gives that process a Unix socket in the same
// folder. A later start fails to get the lock, connects to the socket and sends a fixed request;
// the holder's GLib main loop accepts it and runs the registered handler. The lock is taken before
// the socket is touched and released after the socket is gone, so only the holder creates or
// deletes the socket file.
constexpr const char* LOCK_FILE = "instance.lock";
constexpr const char* SOCKET_FILE = "instance.sock";
constexpr std::string_view PRESENT_REQUEST = "present\n";

// A socket address for `folder`/instance.sock. Paths too long for sun_path go through the folder's
// descriptor in /proc, which `folder_fd` keeps open while the address is used.
struct SocketAddress {
    sockaddr_un addr{};
    int folder_fd = -1;

    explicit SocketAddress(const std::filesystem::path& folder) {
        addr.sun_family = AF_UNIX;
        std::string path = (folder / SOCKET_FILE).string();
        // sun_path has 108 bytes on Linux, so a path of 108 characters or more leaves no room for
        // the closing zero. If the folder cannot be opened, the address names descriptor -1 and
        // bind or connect simply fails.
        if (path.size() >= sizeof addr.sun_path) {
            folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + SOCKET_FILE;
        }
        // Copies one byte less than the array holds; addr starts zeroed, so the text stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    }
    ~SocketAddress() {
        if (folder_fd >= 0) ::close(folder_fd);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
    socklen_t size() const { return sizeof addr; }
};

class UnixInstanceLock final : public InstanceLock {
public:
    // Takes ownership of lock_fd. A failure in listen() is not reported: the lock still holds,
    // only requests from later starts go unheard.
    UnixInstanceLock(int lock_fd, const std::filesystem::path& folder) : lock_fd_(lock_fd), folder_(folder) { listen(); }

    ~UnixInstanceLock() override {
        // The order matters. The source goes first because its callback uses this object and the
        // listening descriptor. The socket file is deleted while the lock is still held; after the
        // release, a new instance could already have bound its own socket under that name.
        if (source_ != 0) g_source_remove(source_);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink((folder_ / SOCKET_FILE).c_str());
        }
        ::close(lock_fd_);
    }

    void on_present_request(std::function<void()> handler) override { handler_ = std::move(handler); }

private:
    void listen() {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) return;
        // We hold the lock, so a socket file left here belongs to an instance that is gone.
        ::unlink((folder_ / SOCKET_FILE).c_str());
        const SocketAddress address(folder_);
        // The socket file gets its mode from the umask at bind, so 0077 leaves access to this user
        // alone. The umask belongs to the whole process and is put back at once.
        const mode_t old_mask = ::umask(0077);
        const bool bound = ::bind(listen_fd_, address.get(), address.size()) == 0;
        ::umask(old_mask);
        if (!bound || ::listen(listen_fd_, 8) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        // Dispatched by the UI thread's main loop, so the handler may call GTK.
        source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &UnixInstanceLock::on_incoming, this);
    }

    static gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<UnixInstanceLock*>(data);
        // Takes every waiting connection; the listening socket is non-blocking, so accept4 fails
        // once the queue is empty and the loop ends.
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            char buffer[32] = {};
            std::size_t got = 0;
            // A stream may deliver the 8 bytes in pieces, so they are gathered. Each wait is
            // limited to 200 ms because this runs on the UI thread, where a silent client would
            // freeze the window.
            while (got < PRESENT_REQUEST.size()) {
                pollfd p{client, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) break;
                const ssize_t n = ::recv(client, buffer + got, sizeof buffer - 1 - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(client);
            if (std::string_view(buffer, got) == PRESENT_REQUEST && self->handler_) self->handler_();
        }
        return G_SOURCE_CONTINUE;
    }

    int lock_fd_;
    std::filesystem::path folder_;
    int listen_fd_ = -1;
    guint source_ = 0;
    std::function<void()> handler_;
};

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_root) {
    std::filesystem::create_directories(data_root);
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this process ends. The file itself stays on disk; its presence means nothing,
    // only the flock does.
    const int fd = ::open((data_root / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw PlatformError((data_root / LOCK_FILE).string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw PlatformError("flock: " + std::string(std::strerror(err)));
    }
    return std::make_unique<UnixInstanceLock>(fd, data_root);
}

void present_running_instance(const std::filesystem::path& data_root, const std::string& /*title*/) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const SocketAddress address(data_root);
    // MSG_NOSIGNAL turns a vanished peer into an ignored error instead of a SIGPIPE that would end
    // this process.
    if (::connect(fd, address.get(), address.size()) == 0)
        (void)!::send(fd, PRESENT_REQUEST.data(), PRESENT_REQUEST.size(), MSG_NOSIGNAL);
    ::close(fd);
}

}  // namespace plyv::desktop::platform
