// Test helper: several plyvane-server processes on loopback and a real nginx in front of them on one port,
// with the proxy settings of deploy/plyvane-proxy.conf.
#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/fixtures.hpp"

namespace plyv::testing {

// Starts several servers, collects the port each one reports, and writes an nginx configuration
// that balances over those ports. Every constructor waits until its process is ready, so the
// servers have to be up before the proxy can be configured. A fleet's members are destroyed in
// reverse order: the proxy first, then the servers, and last the folder that holds their logs and
// data.
inline std::filesystem::path server_program() {
    return std::filesystem::path(PLYV_BINARY_DIR) / "backend" / "plyvane-server";
}

using ProcessEnv = std::vector<std::pair<std::string, std::string>>;

// One plyvane-server on a port the kernel picks; its first output line tells which.
class ServerInstance {
public:
    ServerInstance(const std::filesystem::path& log_file, const ProcessEnv& env) {
        process_ = std::make_unique<ChildProcess>(server_program(),
                                                  std::vector<std::string>{"--host", "127.0.0.1", "--port", "0"},
                                                  log_file, env);
        // Static, so the pattern is compiled once for all instances.
        static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/)");
        process_->wait_until(
            [&] {
                std::smatch m;
                std::string text = process_->output();
                if (!std::regex_search(text, m, listening)) return false;
                port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
                return true;
            },
            "plyvane-server start");
    }
    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// nginx in the foreground with its own prefix, configuration and temporary folders in a fresh folder.
class ReverseProxy {
public:
    static std::filesystem::path program() { return find_program("nginx"); }
    static bool available() { return !program().empty(); }

    // The port is chosen before the body runs because the configuration text contains it. At least
    // one upstream port is needed, as nginx rejects an upstream block without servers.
    explicit ReverseProxy(const std::vector<std::uint16_t>& upstream_ports, int worker_processes = 2)
        : port_(free_loopback_port()) {
        std::string servers;
        for (auto p : upstream_ports) servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=2 fail_timeout=5s;\n";
        // Workers of a master started as root would switch to an account that cannot write this folder.
        std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before nginx starts. "daemon off" keeps the master as the direct child, which is what
        // lets the signal in the destructor reach it. The relative temporary paths are resolved
        // against the -p prefix.
        std::ofstream(dir_ / "nginx.conf") << user << "worker_processes " << worker_processes << ";\n"
            << "pid nginx.pid;\nerror_log stderr warn;\ndaemon off;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n"
            << "  client_body_temp_path body;\n  proxy_temp_path proxy;\n  fastcgi_temp_path fastcgi;\n"
            << "  uwsgi_temp_path uwsgi;\n  scgi_temp_path scgi;\n"
            << "  upstream plyvane {\n    least_conn;\n" << servers << "    keepalive 32;\n  }\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << "    location / {\n      proxy_pass http://plyvane;\n"
            << "      include " << (source_dir() / "deploy" / "plyvane-proxy.conf").string() << ";\n    }\n  }\n}\n";
        // The -e option sends messages to stderr even before the configuration's own error_log is
        // read.
        process_ = std::make_unique<ChildProcess>(
            program(), std::vector<std::string>{"-p", dir_.path().string() + "/", "-c", (dir_ / "nginx.conf").string(), "-e", "stderr"},
            dir_ / "nginx.log");
        // An accepted connection shows that nginx is listening; it does not show that a server
        // behind it answers.
        process_->wait_until([&] { return port_accepts(port_); }, "nginx start");
    }
    // SIGQUIT is nginx's graceful stop: workers finish the requests they hold before they exit.
    ~ReverseProxy() { process_->stop(SIGQUIT); }

    std::uint16_t port() const { return port_; }
    std::string log() const { return process_->output(); }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

// N servers, each with its own application folder below one test folder and the same extra environment,
// behind one proxy.
class ServerFleet {
public:
    ServerFleet(int count, const ProcessEnv& shared_env) {
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < count; ++i) {
            auto root = dir_ / ("server-" + std::to_string(i));
            std::filesystem::create_directories(root);
            // The no-frontend folder is not created here. The loopback address is the trusted
            // proxy because nginx connects to the servers from there.
            ProcessEnv env{{"PLYV_APP_ROOT", root.string()},
                           {"PLYV_FRONTEND_DIST", (root / "no-frontend").string()},
                           {"PLYV_PROFILES", (source_dir() / "profiles").string()},
                           {"PLYV_BAMBU_PROFILES", (source_dir() / "bambu_profiles").string()},
                           {"TRUSTED_PROXIES", "127.0.0.1"}};
            // Appended after the fixed entries; a name that is already present is added a second
            // time, not replaced.
            for (const auto& e : shared_env) env.push_back(e);
            servers_.push_back(std::make_unique<ServerInstance>(root / "server.log", env));
            // The port is known here because the ServerInstance constructor returns after reading
            // it from the output.
            ports.push_back(servers_.back()->port());
        }
        proxy_ = std::make_unique<ReverseProxy>(ports);
    }

    std::uint16_t proxy_port() const { return proxy_->port(); }
    // An index past the end throws std::out_of_range, here and in server().
    std::uint16_t server_port(std::size_t i) const { return servers_.at(i)->port(); }
    std::size_t size() const { return servers_.size(); }
    ServerInstance& server(std::size_t i) { return *servers_.at(i); }
    // Builds the same path as the constructor without checking the index, so it must be below
    // size().
    std::filesystem::path root(std::size_t i) const { return dir_ / ("server-" + std::to_string(i)); }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    TempDir dir_;
    std::vector<std::unique_ptr<ServerInstance>> servers_;
    std::unique_ptr<ReverseProxy> proxy_;
};

}  // namespace plyv::testing
