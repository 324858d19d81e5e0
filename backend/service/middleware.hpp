// The layers every request passes before its endpoint, composed from the outermost inward.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/service/http.hpp"
#include "backend/service/limits.hpp"

namespace plyv::service {

// Receives the answer, exactly once, on the event loop.
using Reply = std::function<void(Response)>;
using Next = std::function<void(RequestPtr, Reply)>;
// A layer sees the request, may answer itself, or passes it to next and may change the answer.
using Layer = std::function<void(RequestPtr, Reply, const Next&)>;

// layers[0] is the outermost: first to see a request, last to see its answer.
Next compose(std::vector<Layer> layers, Next endpoint);

// Called for every answer of status 400 or more that the chain produces (the telemetry counter).
using HttpErrorHook = std::function<void(int status, const std::string& path)>;
void set_http_error_hook(HttpErrorHook hook);

// "%s %s -> %d (%.1f ms)" at INFO on "plyv", except for /api/health.
Layer request_log_layer();
// Desktop setting: a Host other than the loopback names with our port, or a state-changing request
// from a foreign Origin, is refused with 403 (browsers cannot be trusted with a local service).
Layer local_guard_layer(const std::atomic<std::uint16_t>& port);
// Outside the desktop: a Host off the allowed names (when some are set; loopback names always pass) is a 403,
// and so is a state-changing request whose Origin is neither the Host's own nor an allowed one.
Layer site_guard_layer(std::vector<std::string> allowed_hosts, std::vector<std::string> cors_origins);
// Cross-origin rules: loopback origins on any port in the desktop setting, the configured origins otherwise (none
// by default; "*" opens reads only). Preflight answers carry the security headers like every other answer.
Layer cors_layer(bool desktop_mode, std::vector<std::string> cors_origins, const HeaderList& security_headers);
Layer error_counter_layer();
Layer rate_limit_layer(RequestLimiter& limiter);
Layer security_headers_layer(const HeaderList& security_headers, bool desktop_mode);

namespace detail {
// http://127.0.0.1 or http://localhost, with or without a port.
bool is_loopback_origin(std::string_view origin);
// Whether an Origin names the same site as a Host header: the same host and port, the scheme's default port
// written or not.
bool same_origin_as_host(std::string_view origin, std::string_view host);
}  // namespace detail

}  // namespace plyv::service
