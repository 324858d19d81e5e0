// The service's Prometheus metrics: the counters and histograms the endpoints feed, the gauges read from the
// running service at each scrape, the text exposition, and where /metrics is answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/service/middleware.hpp"

namespace plyv::service {

struct Service;

namespace metrics {

// Where /metrics is answered (PLYV_METRICS): "on" on the service's own port (the default), "off" (the default of
// the desktop program, whose page is its only client), or a port number for a listener of its own on the
// service's address. StartupError for anything else.
struct Exposure {
    bool enabled = true;
    std::optional<std::uint16_t> port;  // a port of its own
};
Exposure read_exposure(bool desktop_mode = false);

// What the endpoints report. The counters are the process's: a program runs one service.
// mode is "u1" or "bambu"; outcome one of "success", "refused", "failed", "busy", "client_gone".
void conversion_answered(std::string_view mode, int status, double seconds);
// The conversion proper, from the prepared upload to the converted file, and the bytes either side.
void conversion_done(std::string_view mode, double seconds, std::uint64_t bytes_in, std::uint64_t bytes_out);
// An upload taken in: its form read and its file saved in the work area.
void upload_taken(std::string_view endpoint, double seconds, std::uint64_t bytes);
// The wait for a conversion slot, granted or not.
void queue_waited(double seconds);
// Bytes of a converted file handed to a download.
void download_sent(std::uint64_t bytes);

// Which outcome a conversion's answer status counts under.
std::string_view conversion_outcome(int status);

// The text format (version 0.0.4) of every metric, the service's gauges read now. Call on the event loop.
std::string exposition(const Service& service);

// Outermost layer: answers GET /metrics itself when exposed on the service's port (ahead of the rate limit and
// the request log), and counts every refusal by status and code.
Layer metrics_layer(const Service& service, bool answer_here);

// /metrics on a port of its own, served on a thread of its own; each scrape reads the gauges on the service's
// event loop through read. Stops when destroyed.
class Listener {
public:
    using Reader = std::function<std::string()>;
    Listener(const std::string& host, std::uint16_t port, Reader read);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace metrics
}  // namespace plyv::service
