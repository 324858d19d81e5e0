// The service's OpenAPI 3.1 document (data/openapi.json, built into the program) and its route.
#pragma once

#include <string_view>

#include "backend/service/http.hpp"

namespace plyv::service {

struct Service;

// The document as kept in the repository.
std::string_view openapi_document();

// GET /api/openapi.json.
Response api_openapi(const Service& service, const Request& request);

}  // namespace plyv::service
