// HTTP client over libcurl: plain GET and POST, streamed GET in fixed-size chunks, guarded redirects.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plyv::http {

// The request could not be completed: bad address, connection refused, TLS failure, time-out,
// or an aborted transfer. what() says which.
struct HttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A streamed GET whose final answer is not 2xx; what() is "HTTP Error <status>: <reason>".
struct HttpStatusError : HttpError {
    HttpStatusError(long status, const std::string& reason);
    long status;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Redirects are not followed unless a domain is allowed; then each hop is followed only while its host
// is one of the domains or a subdomain of one, and never from https down to http.
struct RedirectPolicy {
    std::vector<std::string> allowed_domains;
    int max_redirects = 5;
};

struct RequestOptions {
    Headers headers;
    // Connection and stall time-out, like a socket time-out: the transfer fails when connecting takes
    // longer or no byte arrives for that long. A large download may take longer in all.
    double timeout_s = 30;
    // Upper bound on the whole transfer; 0 means none.
    double max_time_s = 0;
    RedirectPolicy redirects;
    // PEM file of trusted certificates replacing the system store (tests with their own authority).
    std::string ca_bundle;
};

struct Response {
    long status = 0;
    std::string reason;  // reason phrase of the status line ("" for HTTP/2)
    Headers headers;     // of the final answer, in arrival order
    std::string body;    // empty for streamed requests
    std::string url;     // address of the final answer after followed redirects

    // First header of that name, letter case ignored.
    std::optional<std::string> header(std::string_view name) const;
};

// A GET that reads the whole body. Any status is returned; an unfollowed 3xx comes back as is.
Response get(const std::string& url, const RequestOptions& options = {});

// A POST of `body` with the given media type; any status is returned.
Response post(const std::string& url, std::string_view body, std::string_view content_type,
              const RequestOptions& options = {});

// A GET whose body goes to `on_chunk` in pieces of exactly `chunk_size` bytes (the last one shorter).
// `on_head` sees the final answer's status and headers before the first chunk; a final status other than
// 2xx throws HttpStatusError before either callback runs. An exception from a callback aborts the
// transfer and reaches the caller unchanged. Returns the head (body left empty).
Response get_stream(const std::string& url, const RequestOptions& options, std::size_t chunk_size,
                    const std::function<void(const Response& head)>& on_head,
                    const std::function<void(std::string_view chunk)>& on_chunk);

// Scheme and host of an absolute address, both lower-cased; nothing when it does not parse.
struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets for IPv6 literals
};
std::optional<UrlParts> parse_url(const std::string& url);

// Host equals the domain or ends with "." + domain, letter case ignored.
bool host_in_domain(std::string_view host, std::string_view domain);

}  // namespace plyv::http
