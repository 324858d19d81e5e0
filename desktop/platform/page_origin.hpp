// Which addresses the desktop window may show: only pages of the local service's own origin.
#pragma once

#include <string>
#include <string_view>

namespace plyv::desktop::platform {

// "scheme://host:port" of an absolute URL, lower-cased, with the scheme's default port filled in;
// a blob: URL has the origin of the URL it wraps. Empty when the URL has no such origin.
std::string origin_of(std::string_view url);

// Whether the window may navigate to `url`: pages of `allowed_origin`, and the empty documents
// (about:blank, about:srcdoc) that frames of such pages start with.
bool navigation_allowed(std::string_view url, std::string_view allowed_origin);

}  // namespace plyv::desktop::platform
