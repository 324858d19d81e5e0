// The refusal type: its text comes from the message catalogue by code.
#include "backend/support/refusal.hpp"

#include "backend/support/messages.hpp"

namespace plyv {

// Turns a refusal's code and parameters into an exception whose what() is fixed at construction,
// in the current thread's language. Refusal::message words the same code and parameters again for
// another language. kind_name gives each kind a text name, with "bad_input" for a value outside
// the enumeration.
std::string_view kind_name(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::bad_input: return "bad_input";
        case RefusalKind::invalid_field: return "invalid_field";
        case RefusalKind::unauthorized: return "unauthorized";
        case RefusalKind::forbidden: return "forbidden";
        case RefusalKind::not_found: return "not_found";
        case RefusalKind::conflict: return "conflict";
        case RefusalKind::gone: return "gone";
        case RefusalKind::too_large: return "too_large";
        case RefusalKind::too_many_requests: return "too_many_requests";
        case RefusalKind::busy: return "busy";
        case RefusalKind::storage_full: return "storage_full";
        case RefusalKind::server_data: return "server_data";
    }
    return "bad_input";
}

json::Value detail_params(std::string detail) {
    json::Value params = json::Value::object();
    // The key must match the {detail} place in the catalogue's text, or the detail is not filled
    // in.
    params["detail"] = std::move(detail);
    return params;
}

// The base class is initialised before the members, so message_text reads the code and parameters
// before they are moved from. The arguments' own names keep them distinct from the members, which
// are not yet built at that point.
Refusal::Refusal(RefusalKind refusal_kind, std::string refusal_code, json::Value refusal_params)
    : std::runtime_error(message_text(refusal_code, current_language(), refusal_params)),
      kind(refusal_kind),
      code(std::move(refusal_code)),
      params(std::move(refusal_params)) {}

Refusal Refusal::with_detail(RefusalKind refusal_kind, std::string refusal_code, std::string detail) {
    return Refusal(refusal_kind, std::move(refusal_code), detail_params(std::move(detail)));
}

std::string Refusal::message(Language language) const { return message_text(code, language, params); }

}  // namespace plyv
