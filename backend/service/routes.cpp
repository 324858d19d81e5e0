// The route table, in registration order; endpoint units add their routes here.
#include "backend/service/routes.hpp"

namespace plyv::service {

Response api_health(const Request&) {
    json::Value body = json::Value::object();
    body["status"] = "ok";
    return Response::json(body);
}

void add_routes(Router& router, Service& service) {
    (void)service;
    // GET /api/profiles, /api/bambu-profiles, /api/rules... (profile and rule endpoints)
    // POST /api/convert, /api/convert-bambu, GET /api/download/{job_id} (conversion endpoints)
    router.add("GET", "/api/health", api_health, Execution::EventLoop);
    // GET /api/config, /api/updates/..., /robots.txt, /sitemap.xml, POST /api/feedback, GET /privacy.html
}

}  // namespace plyv::service
