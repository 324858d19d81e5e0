// The HTTP service as a library: the server program and the desktop launcher both start it here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace plyv::service {

// Bad settings or directories at start-up; what() is the message shown to the operator.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Router;
struct Service;

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8765;
    bool access_log = true;  // the desktop program turns the access log off
};

class Server {
public:
    // Reads every setting from the environment, creates the directories, sets up telemetry,
    // starts the clean-up thread and builds the routes. Throws StartupError.
    explicit Server(ServerOptions options);
    // The same, with extra routes registered after the service's own (tests and benchmarks).
    Server(ServerOptions options, std::function<void(Router&, Service&)> extra_routes);
    ~Server();  // stops gracefully when still running
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves on the calling thread until stop() is called.
    void run();
    // Serves on a background thread; returns once the listening socket is bound (throws when it cannot bind).
    void start_background();
    // Graceful stop: no new connections, requests in flight finish. Safe from any thread and from signal watchers.
    void stop();
    // Waits for the background thread started by start_background().
    void join();

    std::uint16_t port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace plyv::service
