// Request log, local-service guard, cross-origin rules, error counter, rate limit and security headers.
#include "backend/service/middleware.hpp"

#include <chrono>
#include <mutex>

#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

// Builds the chain of layers around an endpoint. Each layer receives the request, a reply callback
// and the next step; it either answers at once through reply or passes the request on, often with
// reply wrapped so that it can log, count or amend the response on its way back. Requests
// therefore meet the layers in list order and responses in reverse. The port, limiter and security
// header list are held by reference and must outlive the chain. The error hook is shared by the
// whole process and guarded by this mutex.
std::mutex g_hook_mutex;
HttpErrorHook g_http_error_hook;

// Copies the hook under the lock and calls it outside, so a slow hook blocks nobody and a hook may
// itself call set_http_error_hook. A hook just replaced can still receive one last call.
void count_http_error(int status, const std::string& path) {
    HttpErrorHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_http_error_hook;
    }
    if (hook) hook(status, path);
}

// Announced to browsers in preflight answers; keep it in step with allowed_method, which does the
// actual test.
constexpr const char* ALLOWED_METHODS = "GET, POST, PUT, DELETE, OPTIONS";

bool allowed_method(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// host[:digits] after the scheme, host being one of the given names.
bool origin_on_hosts(std::string_view origin, std::initializer_list<std::string_view> hosts) {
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

}  // namespace

namespace detail {
bool is_loopback_origin(std::string_view origin) { return origin_on_hosts(origin, {"127.0.0.1", "localhost"}); }
}  // namespace detail

Next compose(std::vector<Layer> layers, Next endpoint) {
    Next next = std::move(endpoint);
    // Wraps from the last layer inwards to the first outwards: layers A, B give A(B(endpoint)).
    // With no layers the endpoint is returned as it is.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        next = [layer = std::move(*it), inner = std::move(next)](RequestPtr request, Reply reply) {
            layer(std::move(request), std::move(reply), inner);
        };
    }
    return next;
}

void set_http_error_hook(HttpErrorHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_http_error_hook = std::move(hook);
}

Layer request_log_layer() {
    return [](RequestPtr request, Reply reply, const Next& next) {
        auto start = std::chrono::steady_clock::now();
        // Method and path are copied because the request has been moved away by the time the reply
        // runs.
        auto method = request->method;
        auto path = request->path;
        next(std::move(request), [reply = std::move(reply), start, method, path](Response response) {
            if (path != "/api/health") {
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                log::info("plyv", text::printf("%s %s -> %d (%.1f ms)", method.c_str(), path.c_str(), response.status, ms));
            }
            reply(std::move(response));
        });
    };
}

Layer local_guard_layer(const std::atomic<std::uint16_t>& port) {
    return [&port](RequestPtr request, Reply reply, const Next& next) {
        // Read on each request, so the port may be set after the chain is built.
        const std::string p = std::to_string(port.load());
        std::string host = text::lower(request->header("Host").value_or(""));
        // Host must be a loopback name with this exact port. A page whose own domain name resolves
        // to this machine still sends that name and gets 403, as does a request without Host.
        if (host != "127.0.0.1:" + p && host != "localhost:" + p && host != "[::1]:" + p) {
            reply(Response::error(403, "hôte non autorisé"));
            return;
        }
        const std::string& m = request->method;
        // Only these methods have their Origin checked. A request without one passes, as clients
        // other than browsers usually send none.
        if (m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH") {
            if (auto origin = request->header("Origin");
                origin && !origin_on_hosts(*origin, {"127.0.0.1", "localhost", "[::1]"})) {
                reply(Response::error(403, "origine non autorisée"));
                return;
            }
        }
        next(std::move(request), std::move(reply));
    };
}

Layer cors_layer(bool desktop_mode) {
    return [desktop_mode](RequestPtr request, Reply reply, const Next& next) {
        auto origin_header = request->header("Origin");
        if (!origin_header) {
            next(std::move(request), std::move(reply));
            return;
        }
        const std::string origin(*origin_header);
        // Outside desktop mode every origin is accepted.
        const bool origin_ok = !desktop_mode || detail::is_loopback_origin(origin);

        // A preflight is answered here and never reaches the inner layers; an OPTIONS request
        // without the second header goes on like any other.
        if (request->method == "OPTIONS" && request->header("Access-Control-Request-Method")) {
            Response response = Response::text("OK", "text/plain; charset=utf-8");
            // The desktop answer depends on the origin, so caches must keep one per origin; "*" is
            // the same for all.
            if (desktop_mode) response.headers.emplace_back("Vary", "Origin");
            else response.headers.emplace_back("Access-Control-Allow-Origin", "*");
            response.headers.emplace_back("Access-Control-Allow-Methods", ALLOWED_METHODS);
            response.headers.emplace_back("Access-Control-Max-Age", "600");
            // Both checks run before answering, so a single 400 can name both: "Disallowed CORS
            // origin, method".
            std::vector<std::string> failures;
            if (origin_ok) {
                if (desktop_mode) response.headers.emplace_back("Access-Control-Allow-Origin", origin);
            } else {
                failures.push_back("origin");
            }
            if (!allowed_method(*request->header("Access-Control-Request-Method"))) failures.push_back("method");
            if (auto requested = request->header("Access-Control-Request-Headers")) {
                response.headers.emplace_back("Access-Control-Allow-Headers", std::string(*requested));
            }
            if (!failures.empty()) {
                response.status = 400;
                response.body = "Disallowed CORS " + text::join(failures, ", ");
            }
            reply(std::move(response));
            return;
        }

        next(std::move(request), [reply = std::move(reply), desktop_mode, origin_ok, origin](Response response) {
            if (!desktop_mode) {
                response.set_header("Access-Control-Allow-Origin", "*");
            } else if (origin_ok) {
                response.set_header("Access-Control-Allow-Origin", origin);
                // Appended rather than set, so that a Vary from further in is kept.
                response.headers.emplace_back("Vary", "Origin");
            }
            reply(std::move(response));
        });
    };
}

Layer error_counter_layer() {
    return [](RequestPtr request, Reply reply, const Next& next) {
        auto path = request->path;
        next(std::move(request), [reply = std::move(reply), path](Response response) {
            // Sees only what comes back from the layers inside this one; a refusal by an outer
            // layer is not counted.
            if (response.status >= 400) count_http_error(response.status, path);
            reply(std::move(response));
        });
    };
}

Layer rate_limit_layer(RequestLimiter& limiter) {
    return [&limiter](RequestPtr request, Reply reply, const Next& next) {
        // The check comes before next, so a refused request does no further work. Exceptions other
        // than HttpError pass on to the caller.
        try {
            limiter.check_rate_limit(*request);
        } catch (const HttpError&) {
            reply(response_for_exception(std::current_exception()));
            return;
        }
        next(std::move(request), std::move(reply));
    };
}

Layer security_headers_layer(const HeaderList& security_headers, bool desktop_mode) {
    return [&security_headers, desktop_mode](RequestPtr request, Reply reply, const Next& next) {
        // A copy for this request, since the erase below must not alter the shared list.
        HeaderList headers = security_headers;
        // Browsers ignore this header over plain HTTP. The name is compared exactly, including
        // case.
        if (desktop_mode || request->scheme != "https") {
            std::erase_if(headers, [](const auto& h) { return h.first == "Strict-Transport-Security"; });
        }
        next(std::move(request), [reply = std::move(reply), headers = std::move(headers)](Response response) {
            // Applied after the inner layers have answered, on error responses too.
            for (const auto& [name, value] : headers) response.set_header(name, value);
            reply(std::move(response));
        });
    };
}

}  // namespace plyv::service
