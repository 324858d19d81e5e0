// Serves the OpenAPI document built into the program.
#include "backend/service/openapi.hpp"

namespace plyv::service {
namespace detail {
extern const char* const OPENAPI_JSON;
}  // namespace detail

std::string_view openapi_document() { return detail::OPENAPI_JSON; }

Response api_openapi(const Service&, const Request&) {
    return Response::text(std::string(openapi_document()), "application/json");
}

}  // namespace plyv::service
