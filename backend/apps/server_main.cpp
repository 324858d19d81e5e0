// plyvane-server: serves the HTTP service until SIGINT or SIGTERM, then stops gracefully.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "backend/service/server.hpp"

namespace {

// Exits with 2, where a failure at run time gives 1, so a script can tell a bad command line from
// a server that could not start.
int usage() {
    std::cerr << "usage: plyvane-server [--host 127.0.0.1] [--port 8765]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    plyv::service::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An option needs a value after it: a trailing --port falls through to usage().
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--host") {
                options.host = value;
            } else {
                char* end = nullptr;
                long port = std::strtol(value.c_str(), &end, 10);
                // strtol stops at the first character it cannot use: for "80a", end points at the
                // "a" and the value is refused. A number too big for long comes back as LONG_MAX,
                // beyond 65535.
                if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
                options.port = static_cast<std::uint16_t>(port);
            }
        } else {
            return usage();
        }
    }

    // Every thread started from here on inherits the mask; only sigwait below sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        plyv::service::Server server(options);
        server.start_background();
        std::printf("Plyvane U1 listening on http://%s:%u/\n", options.host.c_str(), static_cast<unsigned>(server.port()));
        // A pipe buffers stdout in full; without the flush, a parent process waiting for this line
        // would not see it.
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
        // stop() comes before join(): the wait can end only once the server has been told to stop.
        server.stop();
        server.join();
    } catch (const std::exception& e) {
        std::cerr << "plyvane-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
