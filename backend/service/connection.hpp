// The service's HTTP transport on Boost.Beast: the listening socket and one connection object per client.
//
// Each connection runs on a strand of its own, on the transport's threads, never on the event loop. It reads a
// request head first (one parser, with the head and body limits of IntakeLimits for every message), decides
// from the head alone whether the request may come in (413 for a declared size over the cap, 429/503 for too
// many uploads, 400 for framing that cannot be trusted), then streams the body: small ones into memory, large
// or chunked ones straight into a spool file through SpoolBody. Only the whole request goes on to the server (the
// event loop, or for a health probe this same thread); its answer comes back to the connection, which writes it. Early refusals are written with the security
// headers and a lingering close, so a client still sending its body reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "backend/service/asio.hpp"
#include "backend/service/http.hpp"
#include "backend/service/intake.hpp"

namespace plyv::service {

struct TransportOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    IntakeLimits limits;
    std::filesystem::path spool_dir;         // empty: bodies that must be spooled are refused 413
    std::vector<std::string> trusted_proxies;
    IntakeHeaders security_headers;          // on every early answer
    asio::thread_pool* writers = nullptr;    // removes spool files off the transport; nullptr removes in place
    bool access_log = true;
    std::size_t threads = 2;
    std::chrono::seconds write_timeout{300};
};

// Hands a whole request to the server. Called on a connection's strand; reply may be called from any thread,
// once, even before request returns. finished is called once per request handed over, when its answer is written or the connection is gone.
struct TransportHandlers {
    std::function<void(RequestPtr, std::function<void(Response)> reply)> request;
    std::function<void()> finished;
};

class Connection;

class HttpTransport {
public:
    HttpTransport(TransportOptions options, TransportHandlers handlers);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Binds and starts accepting; returns the bound port. Throws boost::system::system_error.
    std::uint16_t open();
    // No new connections; those open go on. Thread-safe.
    void close_acceptor();
    // Closes every connection and stops the transport's threads. Blocking; call once the event loop is done.
    void shutdown();

    IntakeCounters& counters() { return *counters_; }
    const TransportOptions& options() const { return options_; }
    const TransportHandlers& handlers() const { return handlers_; }

private:
    friend class Connection;
    void accept();
    void enlist(const std::shared_ptr<Connection>& connection);
    void discharge(std::uint64_t id);

    TransportOptions options_;
    TransportHandlers handlers_;
    std::shared_ptr<IntakeCounters> counters_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex mutex_;  // guards open_ and stopped_
    std::map<std::uint64_t, std::weak_ptr<Connection>> open_;
    bool stopped_ = false;
    // Last: connections its destruction still holds reach the members above.
    asio::thread_pool pool_;
};

}  // namespace plyv::service
