// The route table, in registration order: earlier routes win, the static user interface comes after all of them.
#include "backend/service/routes.hpp"

#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/openapi.hpp"

namespace plyv::service {
namespace {

using EndpointFn = Response (*)(const Service&, const Request&);
using UploadFn = asio::awaitable<Response> (*)(Service&, RequestPtr);

// Whatever the endpoint words, it words in the reader's language.
SyncHandler endpoint(Service& service, EndpointFn fn) {
    // The handler keeps a reference to the service, which must outlive the router. The scope
    // covers the whole call, since fn returns a finished response.
    return [&service, fn](const Request& request) {
        LanguageScope scope(request_language(request));
        return fn(service, request);
    };
}

AsyncHandler upload_endpoint(Service& service, UploadFn fn) {
    // No language scope is opened here: fn returns an awaitable that runs after this lambda has
    // returned, so a scope in the lambda would be over before the endpoint's work began. The
    // request pointer is moved into the coroutine for the same reason.
    return [&service, fn](RequestPtr request) { return fn(service, std::move(request)); };
}

}  // namespace

Response api_health(const Service& service, const Request&) {
    json::Value body = json::Value::object();
    // A server without a shared store depends on no Redis and reports itself up; its answer then
    // has no "redis" field.
    const bool up = !service.shared_store || service.shared_store->available();
    body["status"] = up ? "ok" : "unavailable";
    body["store"] = service.job_store.kind();
    if (service.shared_store) body["redis"] = up ? "up" : "down";
    // A balancer's health check takes the server out while it cannot take work.
    return Response::json(body, up ? 200 : 503);
}

bool answered_on_arrival(std::string_view method, std::string_view path, bool metrics_here) {
    // Both GET and HEAD qualify, as probes use either. The paths must match exactly, so
    // "/api/health/" goes the ordinary way.
    if (method != "GET" && method != "HEAD") return false;
    return path == "/api/health" || (metrics_here && path == "/metrics");
}

void add_routes(Router& router, Service& service) {
    // Where a fixed path and a "{name}" pattern could both match, their order here decides, so a
    // new route must go before any pattern that would swallow it.
    router.add("GET", "/api/profiles", endpoint(service, api_list_profiles));
    router.add("GET", "/api/bambu-profiles", endpoint(service, api_list_bambu_profiles));
    router.add("GET", "/api/rules", endpoint(service, api_list_rules));
    router.add("GET", "/api/rules/{name}", endpoint(service, api_get_rule));
    router.add("PUT", "/api/rules/{name}", endpoint(service, api_put_rule));
    router.add("POST", "/api/rules", endpoint(service, api_create_rule));
    router.add("DELETE", "/api/rules/{name}", endpoint(service, api_delete_rule));
    // Shares its shape with "/api/rules/{name}", but that pattern is registered for GET, PUT and
    // DELETE only, so a POST still arrives here.
    router.add_async("POST", "/api/rules/test-match", upload_endpoint(service, api_test_match));
    router.add_async("POST", "/api/suggest-profile", upload_endpoint(service, api_suggest_profile));
    router.add_async("POST", "/api/convert", upload_endpoint(service, api_convert));
    router.add_async("POST", "/api/convert-bambu", upload_endpoint(service, api_convert_bambu));
    // Written out instead of wrapped by endpoint(): the service is passed on as non-const, and no
    // language scope is opened here.
    router.add("GET", "/api/download/{job_id}", [&service](const Request& request) { return api_download(service, request); });
    router.add_async("POST", "/api/check", upload_endpoint(service, api_check));
    router.add("POST", "/api/check/keys", endpoint(service, api_check_keys));
    // Named for the event loop explicitly, like the feedback route below; the other plain routes
    // keep the router's default.
    router.add("GET", "/api/health", endpoint(service, api_health), Execution::EventLoop);
    router.add("GET", "/api/config", endpoint(service, api_config));
    router.add("GET", "/api/openapi.json", endpoint(service, api_openapi));
    router.add_async("GET", "/api/updates/check", upload_endpoint(service, api_updates_check));
    router.add("POST", "/api/updates/install", endpoint(service, api_updates_install));
    // In the desktop program these paths fall through to the static user interface.
    if (!service.settings.desktop_mode) {
        router.add("GET", "/robots.txt", endpoint(service, robots_txt));
        router.add("GET", "/sitemap.xml", endpoint(service, sitemap_xml));
    }
    // On the event loop, one append at a time.
    router.add("POST", "/api/feedback", endpoint(service, api_feedback), Execution::EventLoop);
    // Registered in desktop mode too, unlike the two paths above.
    router.add("GET", "/privacy.html", endpoint(service, privacy_page));
}

}  // namespace plyv::service
