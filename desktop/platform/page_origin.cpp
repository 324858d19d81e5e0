// Origin comparison for the desktop window's navigation and bridge checks.
#include "platform/page_origin.hpp"

#include <algorithm>
#include <cctype>

namespace plyv::desktop::platform {
namespace {

// Reduces a URL to one canonical text of scheme, host and port, so that two origins can be
// compared as plain strings. navigation_allowed puts both the target and the allowed origin
// through origin_of, so differences in case, default port or leading zeros do not matter. An empty
// result means "no origin" and matches nothing.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return {};
}

}  // namespace

std::string origin_of(std::string_view url) {
    if (lower(url.substr(0, 5)) == "blob:") url.remove_prefix(5);
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string scheme = lower(url.substr(0, colon));
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return {};
    if (url.substr(colon + 1, 2) != "//") return {};
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials may hold a colon of their own, which would be taken for the one before the port.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

    std::string_view host = rest;
    std::string_view port;
    // An IPv6 host such as [::1]:8765 has colons inside its brackets, so the port is looked for
    // only after the closing one.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return {};
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return {};
            port = after.substr(1);
        }
    } else if (const auto p = rest.rfind(':'); p != std::string_view::npos) {
        host = rest.substr(0, p);
        port = rest.substr(p + 1);
    }
    if (host.empty()) return {};
    std::string port_text = port.empty() ? default_port(scheme) : std::string(port);
    // A scheme without a known default port needs an explicit one.
    if (port_text.empty() || !all_digits(port_text)) return {};
    // "0080" becomes "80". For "000" the search finds nothing and the minimum, size - 1, leaves a
    // single "0".
    port_text.erase(0, std::min(port_text.find_first_not_of('0'), port_text.size() - 1));
    return scheme + "://" + lower(host) + ":" + port_text;
}

bool navigation_allowed(std::string_view url, std::string_view allowed_origin) {
    const std::string plain = lower(url.substr(0, url.find_first_of("?#")));
    if (plain == "about:blank" || plain == "about:srcdoc") return true;
    const std::string origin = origin_of(url);
    // The test for empty keeps two URLs without an origin from counting as equal.
    return !origin.empty() && origin == origin_of(allowed_origin);
}

}  // namespace plyv::desktop::platform
