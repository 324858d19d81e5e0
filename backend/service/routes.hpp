// What route registration gets from the running service, and the function that builds the route table.
#pragma once

#include <functional>
#include <string_view>

#include "backend/service/http.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/limits.hpp"
#include "backend/service/security.hpp"
#include "backend/service/settings.hpp"
#include "backend/service/shared_outputs.hpp"
#include "backend/service/shared_store.hpp"
#include "backend/service/work_area.hpp"

namespace plyv::service {

// The service's shared state, alive while the server runs. Handlers capture it by reference.
struct Service {
    const ServiceSettings& settings;
    JobRegistry& jobs;
    ConversionSlots& slots;  // use on the event loop (async handlers)
    Workers& workers;        // for run_blocking
    const Security& security;
    WorkArea& work_area;
    // Where downloads are looked up: `jobs` itself, or the store a fleet shares.
    JobStore& job_store;
    const SharedStore* shared_store = nullptr;  // when several servers share their state
    const SharedOutputs* shared_outputs = nullptr;
    // The server listens on a loopback address only: without a token, rule writes are this machine's.
    bool loopback_listener = false;
};

// Registers every endpoint in the order of the route table (earlier routes win).
void add_routes(Router& router, Service& service);

// GET /api/health: {"status": "ok", "store": "embedded"}; with a shared store also "redis": "up", or
// status 503 {"status": "unavailable", "store": "redis", "redis": "down"} while Redis does not answer.
Response api_health(const Service& service, const Request& request);

// Whether a request is answered on the connection's own thread instead of the event loop's: a health probe, and a
// scrape when the metrics are served on the service's port (`metrics_here`). A monitoring system's request then
// never waits behind the loop's work for conversions; what they read is safe from any thread.
bool answered_on_arrival(std::string_view method, std::string_view path, bool metrics_here);

// Extra routes registered after add_routes (tests, benchmarks).
using RouteHook = std::function<void(Router&, Service&)>;

}  // namespace plyv::service
