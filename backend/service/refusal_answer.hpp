// The HTTP answer of every refusal: its status by kind, {"detail": text, "code": code} in the reader's language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/support/json.hpp"
#include "backend/support/language.hpp"
#include "backend/support/refusal.hpp"

namespace plyv::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request;
struct Response;

// A refusal the service itself raises (an upload's name, a busy slot, a rule that exists...); answered as every
// refusal is.
struct HttpError : Refusal {
    HttpError(RefusalKind kind, std::string code, json::Value params = json::Value::object());
    HeaderList headers;  // sent with the answer besides Retry-After, e.g. WWW-Authenticate
};

// A refusal that tells the client when to come back (busy, too many requests): Retry-After in whole seconds, at least 1.
HttpError retry_later(RefusalKind kind, std::string code, std::int64_t retry_after_seconds,
                      json::Value params = json::Value::object());

// The one mapping of refusal kinds to statuses.
int http_status(RefusalKind kind);

// The reader's language for one request: the page's own choice (X-Plyvane-Language), else Accept-Language, else
// the server's rule (PLYV_LOCALE, the system language).
Language request_language(const Request& request);

// {"detail": message in `language`, "code": code, "params": {...} when it has any} with the kind's status,
// Retry-After when the refusal has one and a service refusal's own headers.
Response refusal_response(const Refusal& refusal, Language language);

}  // namespace plyv::service
