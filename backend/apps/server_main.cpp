// plyvane-server: serves the HTTP service until SIGINT or SIGTERM, then stops gracefully.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>
#if PLYV_SD_NOTIFY
#include <systemd/sd-daemon.h>
#else
// Outside Linux nobody waits for the readiness message.
inline int sd_notify(int, const char*) { return 0; }
#endif

#include "backend/apps/server_usage.hpp"
#include "backend/service/server.hpp"
#include "backend/service/settings.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/version.hpp"

namespace {

std::optional<std::uint16_t> parse_port(const std::string& value) {
    char* end = nullptr;
    long port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

int usage() {
    std::cerr << plyv::apps::server_usage(plyv::environment::locale_fr());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    plyv::service::ServerOptions options;
    // The unit's environment file names the address; the command line still wins.
    if (auto host = plyv::environment::value("PLYV_HOST"); host && !host->empty()) options.host = *host;
    if (auto port = plyv::environment::value("PLYV_PORT"); port && !port->empty()) {
        auto parsed = parse_port(*port);
        if (!parsed) {
            std::cerr << "plyvane-server: invalid PLYV_PORT '" << *port << "'\n";
            return 2;
        }
        options.port = *parsed;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::cout << "plyvane-server " << plyv::PROGRAM_VERSION << "\n";
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << plyv::apps::server_usage(plyv::environment::locale_fr());
            return 0;
        }
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--host") {
                options.host = value;
            } else {
                auto parsed = parse_port(value);
                if (!parsed) return usage();
                options.port = *parsed;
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
        std::fflush(stdout);
        // Under systemd (Type=notify) the unit counts as started once the socket is bound; elsewhere a no-op.
        sd_notify(0, "READY=1");
        int received = 0;
        sigwait(&signals, &received);
        sd_notify(0, "STOPPING=1");
        server.stop();
        server.join();
    } catch (const std::exception& e) {
        std::cerr << "plyvane-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
