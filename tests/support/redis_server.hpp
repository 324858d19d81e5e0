// Test helper: a real redis-server on a free loopback port with its data in a temporary folder. It can be
// stopped and started again on the same port and data, as an operator's restart would.
#pragma once

#include <memory>
#include <string>

#include "backend/support/redis.hpp"
#include "support/child_process.hpp"
#include "support/fixtures.hpp"

namespace plyv::testing {

class RedisServer {
public:
    // Append-only file synced every second off the main thread (a slow disk never stalls a command); stop()
    // is a clean shutdown that writes it out, so a restart finds every key again.
    RedisServer() : port_(free_loopback_port()) { start(); }
    ~RedisServer() { stop(); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    static bool available() { return !find_program("redis-server").empty(); }

    std::uint16_t port() const { return port_; }
    std::string url(int db = 0) const { return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db); }
    bool running() const { return process_ && process_->running(); }

    void start() {
        if (running()) return;
        process_ = std::make_unique<ChildProcess>(
            find_program("redis-server"),
            std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir", dir_.path().string(),
                                     "--save", "", "--appendonly", "yes", "--appendfsync", "everysec",
                                     "--protected-mode", "no", "--daemonize", "no", "--logfile", ""},
            dir_ / "redis.log");
        redis::Client probe(redis::parse_url(url()), {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(0)});
        process_->wait_until([&] { return probe.ping(); }, "redis-server on port " + std::to_string(port_));
    }

    // SIGTERM: redis-server ends its clients' connections and exits.
    void stop() {
        if (process_) process_->stop(SIGTERM);
        process_.reset();
    }

    // SIGSTOP and SIGCONT: a server that holds its connections open and answers nothing meanwhile.
    void freeze() { ::kill(process_->pid(), SIGSTOP); }
    void thaw() { ::kill(process_->pid(), SIGCONT); }

    // A client of its own, for checks a test makes behind the service's back.
    redis::Client client() const { return redis::Client(redis::parse_url(url())); }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace plyv::testing
