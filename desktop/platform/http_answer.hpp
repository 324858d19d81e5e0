// Reading the small HTTP/1.1 answers of the service's health check, on any system.
#pragma once

#include "platform/platform.hpp"

#include <string>

namespace plyv::desktop::platform {

// Status and body of a raw answer (Content-Length, chunked or read to the end). Throws PlatformError
// when it is malformed or cut short.
HttpAnswer parse_http_answer(const std::string& raw);

// Whether `raw` holds a whole answer already, so that there is no need to wait for the peer to close.
bool http_answer_complete(const std::string& raw);

}  // namespace plyv::desktop::platform
