// Refusals as HTTP answers, and the language each request is answered in.
#include "backend/service/refusal_answer.hpp"

#include <algorithm>

#include "backend/service/http.hpp"

namespace plyv::service {

HttpError::HttpError(RefusalKind refusal_kind, std::string refusal_code, json::Value refusal_params)
    : Refusal(refusal_kind, std::move(refusal_code), std::move(refusal_params)) {}

HttpError retry_later(RefusalKind kind, std::string code, std::int64_t retry_after_seconds, json::Value params) {
    HttpError refusal(kind, std::move(code), std::move(params));
    // A delay of 0 or less becomes 1, so a client is never told to retry at once.
    refusal.retry_after_seconds = std::max<std::int64_t>(1, retry_after_seconds);
    return refusal;
}

int http_status(RefusalKind kind) {
    // No default branch, so compilers that check enum switches can warn when a new kind has no
    // status here.
    switch (kind) {
        case RefusalKind::bad_input: return 400;
        case RefusalKind::invalid_field: return 422;
        case RefusalKind::unauthorized: return 401;
        case RefusalKind::forbidden: return 403;
        case RefusalKind::not_found: return 404;
        case RefusalKind::conflict: return 409;
        case RefusalKind::gone: return 410;
        case RefusalKind::too_large: return 413;
        case RefusalKind::too_many_requests: return 429;
        case RefusalKind::busy: return 503;
        case RefusalKind::storage_full: return 507;
        case RefusalKind::server_data: return 500;
    }
    // Reached only by a value outside the listed kinds; it is answered as a server error.
    return 500;
}

Language request_language(const Request& request) {
    for (const char* header : {"X-Plyvane-Language", "Accept-Language"}) {
        if (auto value = request.header(header)) {
            // A header whose value names no known language doesn't end the search: the next header
            // is tried, then the environment decides.
            if (auto language = language_named(*value)) return *language;
        }
    }
    return language_of_environment();
}

Response refusal_response(const Refusal& refusal, Language language) {
    json::Value body = json::Value::object();
    // Only the message depends on the language; the code stays the same, so clients should test
    // that and not the text.
    body["detail"] = refusal.message(language);
    body["code"] = refusal.code;
    // What the page words its own text with (a file name, a parser's reason); absent when there is none.
    if (refusal.params.is_object() && !refusal.params.empty()) body["params"] = refusal.params;
    Response response = Response::json(body, http_status(refusal.kind));
    if (refusal.retry_after_seconds) response.set_header("Retry-After", std::to_string(*refusal.retry_after_seconds));
    // The refusal arrives as its base type, and only HttpError carries extra headers. Callers must
    // pass the original object by reference: a copy made as a plain Refusal would lose them here.
    if (const auto* own = dynamic_cast<const HttpError*>(&refusal)) {
        for (const auto& [name, value] : own->headers) response.set_header(name, value);
    }
    return response;
}

}  // namespace plyv::service
