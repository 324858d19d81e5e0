// Request log, local-service guard, cross-origin rules, error counter, rate limit and security headers.
#include "backend/service/middleware.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

// Builds the chain a request runs through: compose nests the layers around an endpoint, and each
// layer factory returns a closure that either replies at once or hands the request inward. Layers
// that act on the answer wrap the Reply they pass to next, so their second half runs when the
// endpoint or an inner layer replies, possibly long after the layer itself has returned. Several
// closures hold references to the port, the limiter or the security headers, which must outlive
// the chain. The error hook is process-wide state, guarded by a mutex.
std::mutex g_hook_mutex;
HttpErrorHook g_http_error_hook;

// The hook is copied under the lock and called after it is released, so a slow hook holds up no
// other thread here and a hook may itself call set_http_error_hook without deadlock. An empty hook
// means nothing is counted.
void count_http_error(int status, const std::string& path) {
    HttpErrorHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_http_error_hook;
    }
    if (hook) hook(status, path);
}

constexpr const char* ALLOWED_METHODS = "GET, POST, PUT, DELETE, OPTIONS";
constexpr const char* READ_METHODS = "GET, HEAD, OPTIONS";
// The request headers a page may send across origins; what it asks for is never echoed.
constexpr const char* ALLOWED_HEADERS = "Content-Type, Authorization";

// PATCH belongs here although allowed_method leaves it out: the guards must check its Origin
// whether or not a preflight would grant it.
bool state_changing(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool allowed_method(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

// An empty string is refused, so an origin ending in a bare colon does not pass as one with a
// port. The value is not range-checked.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// host[:digits] after the scheme, host being one of the given names.
bool origin_on_hosts(std::string_view origin, std::initializer_list<std::string_view> hosts) {
    // Only plain http matches, and the comparison is case-sensitive.
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = origin.substr(scheme.size());
    for (auto host : hosts) {
        if (rest.substr(0, host.size()) != host) continue;
        std::string_view tail = rest.substr(host.size());
        if (tail.empty() || (tail[0] == ':' && all_digits(tail.substr(1)))) return true;
    }
    return false;
}

// "host" or "host:port" in lower case with the port dropped when it is the scheme's default.
std::string normal_authority(std::string_view authority, std::string_view default_port) {
    std::string out = text::lower(authority);
    const std::string suffix = ":" + std::string(default_port);
    // The colon is part of the suffix, so with default port 80 "example.org:80" becomes
    // "example.org" while "example.org:8080" stays whole. An authority that is nothing but the
    // suffix is kept as it is.
    if (out.size() > suffix.size() && out.ends_with(suffix)) {
        out.resize(out.size() - suffix.size());
    }
    return out;
}

// The host of a Host header, without its port.
std::string host_name(std::string_view host) {
    std::string out = text::lower(text::trim(std::string(host)));
    // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8000" gives
    // "[::1]". Without a closing bracket, find returns npos, the length wraps to 0 and the name is
    // empty.
    if (!out.empty() && out[0] == '[') return out.substr(0, out.find(']') + 1);
    return out.substr(0, out.find(':'));
}

bool is_loopback_name(std::string_view name) { return name == "127.0.0.1" || name == "localhost" || name == "[::1]"; }

bool listed(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Brings an Origin to the form the configured list is compared in, lower case with no trailing
// slash; listed compares exactly, so the entries must already have that form.
std::string normal_origin(std::string_view origin) {
    std::string out = text::lower(origin);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

namespace detail {
bool is_loopback_origin(std::string_view origin) { return origin_on_hosts(origin, {"127.0.0.1", "localhost"}); }

bool same_origin_as_host(std::string_view raw_origin, std::string_view host) {
    // The views below point into this string, so it has to live until the function returns.
    const std::string lowered = text::lower(raw_origin);
    const std::string_view origin = lowered;
    std::string_view scheme, default_port;
    if (origin.starts_with("http://")) {
        scheme = "http://";
        default_port = "80";
    } else if (origin.starts_with("https://")) {
        scheme = "https://";
        default_port = "443";
    } else {
        // Other schemes end here, as does the literal "null" that browsers send for an opaque
        // origin.
        return false;
    }
    const std::string_view authority = origin.substr(scheme.size());
    // An origin is scheme, host and port only; a path, query, fragment or user part makes it no
    // match.
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
    const std::string wanted = normal_authority(text::trim(std::string(host)), default_port);
    return !wanted.empty() && normal_authority(authority, default_port) == wanted;
}
}  // namespace detail

Next compose(std::vector<Layer> layers, Next endpoint) {
    Next next = std::move(endpoint);
    // Wrapping runs from the last layer to the first, so layers[0] ends up outermost: for A, B and
    // endpoint E, the first pass makes B around E and the second A around that. Each closure owns
    // its layer and the rest of the chain, and the Next reference a layer receives is valid only
    // while the composed chain lives.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        next = [layer = std::move(*it), inner = std::move(next)](RequestPtr request, Reply reply) {
            layer(std::move(request), std::move(reply), inner);
        };
    }
    return next;
}

// Replaces the previous hook; an empty function turns counting off. A call that has already copied
// the old hook may still run it after this returns, so what that hook captures must not be
// destroyed at once.
void set_http_error_hook(HttpErrorHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_http_error_hook = std::move(hook);
}

Layer request_log_layer() {
    return [](RequestPtr request, Reply reply, const Next& next) {
        auto start = std::chrono::steady_clock::now();
        // Method and path are copied because the request is moved inward before the answer is
        // logged. The time runs until the reply is called, so it includes asynchronous work.
        auto method = request->method;
        auto path = request->path;
        next(std::move(request), [reply = std::move(reply), start, method, path](Response response) {
            if (path != "/api/health") {
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                log::info("plyv", text::printf("%s %s -> %d (%.1f ms)", log::printable(method).c_str(),
                                               log::printable(path).c_str(), response.status, ms));
            }
            reply(std::move(response));
        });
    };
}

Layer local_guard_layer(const std::atomic<std::uint16_t>& port) {
    return [&port](RequestPtr request, Reply reply, const Next& next) {
        // The port is read on each request, not when the layer is built, so a port stored later
        // still takes effect.
        const std::string p = std::to_string(port.load());
        std::string host = text::lower(request->header("Host").value_or(""));
        // The port must be written out and match; a missing Host becomes an empty string and is
        // refused.
        if (host != "127.0.0.1:" + p && host != "localhost:" + p && host != "[::1]:" + p) {
            reply(Response::error(403, "hôte non autorisé", "host-not-allowed"));
            return;
        }
        if (state_changing(request->method)) {
            // A request without an Origin header passes, as non-browser clients usually send none.
            // A loopback origin may have any port.
            if (auto origin = request->header("Origin");
                origin && !origin_on_hosts(*origin, {"127.0.0.1", "localhost", "[::1]"})) {
                reply(Response::error(403, "origine non autorisée", "origin-not-allowed"));
                return;
            }
        }
        next(std::move(request), std::move(reply));
    };
}

Layer site_guard_layer(std::vector<std::string> allowed_hosts, std::vector<std::string> cors_origins) {
    return [allowed_hosts = std::move(allowed_hosts), cors_origins = std::move(cors_origins)](
               RequestPtr request, Reply reply, const Next& next) {
        const std::string host(request->header("Host").value_or(""));
        // With no allowed names the Host goes unchecked, but the Origin check below still applies.
        if (!allowed_hosts.empty()) {
            const std::string name = host_name(host);
            if (!is_loopback_name(name) && !listed(allowed_hosts, name)) {
                reply(Response::error(403, "hôte non autorisé", "host-not-allowed"));
                return;
            }
        }
        // A page of another site may send a form here; only its Origin tells it apart.
        if (state_changing(request->method)) {
            if (auto origin = request->header("Origin");
                origin && !detail::same_origin_as_host(*origin, host) && !listed(cors_origins, normal_origin(*origin))) {
                reply(Response::error(403, "origine non autorisée", "origin-not-allowed"));
                return;
            }
        }
        next(std::move(request), std::move(reply));
    };
}

Layer cors_layer(bool desktop_mode, std::vector<std::string> cors_origins, const HeaderList& security_headers) {
    // Has to be worked out before the list is moved into the closure.
    const bool any_reader = listed(cors_origins, "*");
    return [desktop_mode, cors_origins = std::move(cors_origins), any_reader, &security_headers](
               RequestPtr request, Reply reply, const Next& next) {
        auto origin_header = request->header("Origin");
        if (!origin_header) {
            next(std::move(request), std::move(reply));
            return;
        }
        // A copy, since the answer needs the origin after the request has been moved on.
        const std::string origin(*origin_header);
        // Named origins may write; "*" lets any page read, and only read.
        const bool named = desktop_mode ? detail::is_loopback_origin(origin) : listed(cors_origins, normal_origin(origin));
        const bool reader = named || (!desktop_mode && any_reader);

        // A preflight is answered here and never reaches next; an OPTIONS request without the
        // request-method header goes on like any other.
        if (request->method == "OPTIONS" && request->header("Access-Control-Request-Method")) {
            Response response = Response::text("OK", "text/plain; charset=utf-8");
            for (const auto& header : security_headers) {
                if (header.first != "Strict-Transport-Security" || (!desktop_mode && request->scheme == "https")) {
                    response.headers.push_back(header);
                }
            }
            response.headers.emplace_back("Vary", "Origin");
            const std::string wanted(*request->header("Access-Control-Request-Method"));
            std::vector<std::string> failures;
            if (!reader) failures.push_back("origin");
            // An origin admitted only through "*" that asks for PUT fails on "method" alone; an
            // unlisted origin asking for PATCH, with no "*", gets "Disallowed CORS origin,
            // method".
            if (!allowed_method(wanted) || (reader && !named && wanted != "GET" && wanted != "HEAD")) {
                failures.push_back("method");
            }
            if (failures.empty()) {
                response.headers.emplace_back("Access-Control-Allow-Origin", named ? origin : "*");
                response.headers.emplace_back("Access-Control-Allow-Methods", named ? ALLOWED_METHODS : READ_METHODS);
                response.headers.emplace_back("Access-Control-Allow-Headers", ALLOWED_HEADERS);
                response.headers.emplace_back("Access-Control-Max-Age", "600");
            } else {
                response.status = 400;
                response.body = "Disallowed CORS " + text::join(failures, ", ");
            }
            reply(std::move(response));
            return;
        }

        const bool read = request->method == "GET" || request->method == "HEAD";
        // An origin with no rights is not refused here: the request still runs, and the answer
        // merely lacks the header a browser needs to let the page read it. A named origin is
        // echoed, so the answer varies by Origin for caches.
        next(std::move(request), [reply = std::move(reply), named, reader, read, origin](Response response) {
            if (named) {
                response.set_header("Access-Control-Allow-Origin", origin);
                response.headers.emplace_back("Vary", "Origin");
            } else if (reader && read) {
                response.set_header("Access-Control-Allow-Origin", "*");
            }
            reply(std::move(response));
        });
    };
}

// Sees only answers coming back from further in, refusals of inner layers included; what an outer
// layer refuses never passes here. The hook runs before the reply, so a slow one delays the
// answer.
Layer error_counter_layer() {
    return [](RequestPtr request, Reply reply, const Next& next) {
        auto path = request->path;
        next(std::move(request), [reply = std::move(reply), path](Response response) {
            if (response.status >= 400) count_http_error(response.status, path);
            reply(std::move(response));
        });
    };
}

Layer rate_limit_layer(RequestLimiter& limiter) {
    return [&limiter](RequestPtr request, Reply reply, const Next& next) {
        // Only the limiter's check is inside the try, so an HttpError thrown further down the
        // chain is not taken for a rate-limit refusal. The request has not been moved yet, so its
        // language can still be read in the handler.
        try {
            limiter.check_rate_limit(*request);
        } catch (const HttpError&) {
            reply(response_for_exception(std::current_exception(), request_language(*request)));
            return;
        }
        next(std::move(request), std::move(reply));
    };
}

Layer security_headers_layer(const HeaderList& security_headers, bool desktop_mode) {
    return [&security_headers, desktop_mode](RequestPtr request, Reply reply, const Next& next) {
        // A copy for each request, filtered now because the scheme is out of reach once the
        // request has moved on; the shared list stays untouched. Strict-Transport-Security remains
        // only for https outside the desktop setting.
        HeaderList headers = security_headers;
        if (desktop_mode || request->scheme != "https") {
            std::erase_if(headers, [](const auto& h) { return h.first == "Strict-Transport-Security"; });
        }
        next(std::move(request), [reply = std::move(reply), headers = std::move(headers)](Response response) {
            for (const auto& [name, value] : headers) response.set_header(name, value);
            reply(std::move(response));
        });
    };
}

}  // namespace plyv::service
