// What route registration gets from the running service, and the function that builds the route table.
#pragma once

#include <functional>

#include "backend/service/http.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/limits.hpp"
#include "backend/service/security.hpp"
#include "backend/service/settings.hpp"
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
};

// Registers every endpoint in the order of the route table (earlier routes win).
void add_routes(Router& router, Service& service);

// GET /api/health: {"status": "ok"}.
Response api_health(const Request& request);

// Extra routes registered after add_routes (tests, benchmarks).
using RouteHook = std::function<void(Router&, Service&)>;

}  // namespace plyv::service
