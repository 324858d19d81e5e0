// HTTP client over libcurl. Redirects are followed here, hop by hop, so every hop passes the policy.
#include "backend/support/curl_http.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "backend/support/text.hpp"

namespace plyv::http {
namespace {

// Fetches and posts over HTTP with a new libcurl handle for each hop, after a one-time library
// setup. get and post collect the whole body through run_buffered, while get_stream passes it on
// in chunks. Both loops call perform_once for a single request, whose callbacks fill a fresh
// Transfer, and then ask follows whether the redirect may be taken. Buffered calls return error
// statuses as ordinary answers, whereas streaming throws HttpStatusError for a final status
// outside 2xx.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Buffer gathers the body in the response; Stream hands it to the caller's callbacks and keeps
// none of it.
enum class Mode { Buffer, Stream };

// Everything the callbacks of one transfer (one hop) write to.
struct Transfer {
    // Set only while the request runs. Null afterwards tells send_head to use the status stored in
    // the response.
    CURL* handle = nullptr;
    Mode mode = Mode::Buffer;
    Response response;
    // streaming
    std::size_t chunk_size = 0;
    const std::function<void(const Response&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_chunk = nullptr;
    // Body bytes received but not yet handed on, because they do not fill a chunk.
    std::string pending;
    bool head_sent = false;
    bool discard = false;        // body of a redirect or an error answer
    bool status_refused = false;  // transfer stopped because the status is not 2xx
    // An exception from a caller's callback, kept here until libcurl has returned, since it must
    // not unwind through C code.
    std::exception_ptr failure;
};

long current_status(CURL* h) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after "100 Continue", say): only the last one's headers count.
        t->response.headers.clear();
        t->response.reason.clear();
        // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found",
        // and a status line without a second space gives none.
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) t->response.reason = std::string(line.substr(second + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Only the first colon splits the line, so a value that contains colons, such as a time,
        // stays whole.
        t->response.headers.emplace_back(text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    }
    // libcurl aborts the transfer when the callback reports any other number of bytes.
    return size * count;
}

void send_head(Transfer* t) {
    // Both on_body and the end of get_stream call this, and the caller must see the head only
    // once.
    if (t->head_sent) return;
    t->head_sent = true;
    if (t->handle) t->response.status = current_status(t->handle);
    if (t->on_head && *t->on_head) (*t->on_head)(t->response);
}

void flush_chunks(Transfer* t, bool all) {
    // With a chunk size of 4 and 10 bytes waiting, two chunks of 4 go out and 2 bytes stay until
    // more arrive or all is set. A chunk size of 0 would loop forever, which is why get_stream
    // raises it to 1.
    while (t->pending.size() >= t->chunk_size || (all && !t->pending.empty())) {
        std::size_t n = std::min(t->pending.size(), t->chunk_size);
        if (*t->on_chunk) (*t->on_chunk)(std::string_view(t->pending.data(), n));
        t->pending.erase(0, n);
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->mode == Mode::Buffer) {
        t->response.body.append(data, n);
        return n;
    }
    long status = current_status(t->handle);
    // Claiming the bytes as read lets the hop end normally, so that its redirect target can be
    // examined.
    if (is_redirect(status)) return n;  // the hop's own body is of no interest
    if (status < 200 || status >= 300) {
        // Returning 0 makes libcurl report a write error; this flag lets perform_once tell the
        // refusal from a real failure.
        t->status_refused = true;
        return 0;  // no need to read an error page
    }
    try {
        // The head goes out before the first chunk, and only once the status is known to be 2xx.
        send_head(t);
        t->pending.append(data, n);
        flush_chunks(t, false);
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

struct Hop {
    Response response;
    std::string redirect_url;  // Location resolved against the request, "" when none
};

Hop perform_once(const std::string& url, const RequestOptions& options, Transfer& t,
                 const std::string* post_body, std::string_view content_type) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw HttpError("could not create an HTTP transfer");
    CURL* h = easy.get();
    t.handle = h;

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl then only reports the redirect target, which is read after the transfer, and leaves
    // the decision to follows.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // At least 1 ms, because 0 would select libcurl's own default. A timeout of 2.5 s gives 2500
    // ms for connecting and, rounded up, 3 s for the stall limit below.
    long timeout_ms = static_cast<long>(std::max(1.0, options.timeout_s * 1000.0));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Ends a transfer that stays under 1 byte per second for the set time, so a long download may
    // go on as long as data keeps coming.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(options.timeout_s))));
    // This limit covers one hop: each redirect starts again with a new handle and the full time.
    if (options.max_time_s > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.max_time_s * 1000.0));
    if (!options.ca_bundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle.c_str());
        // Clears the default certificate directory, so that the given bundle is not supplemented
        // by it.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add_header = [&](const std::string& line) {
        // On failure the append returns null and the old list still belongs to the guard. On
        // success it returns the list's head, often the same pointer, so the guard must let go
        // before reset or it would free the list in use.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw HttpError("out of memory building request headers");
        (void)list.release();
        list.reset(next);
    };
    for (const auto& [name, value] : options.headers) add_header(name + ": " + value);
    if (post_body) {
        add_header("Content-Type: " + std::string(content_type));
        add_header("Expect:");  // no 100-continue round trip
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so the string must live until the transfer ends. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(h);
    long status = current_status(h);
    t.handle = nullptr;  // the handle goes with this hop
    // A callback exception and a refused status both surface as a write error in rc, so they are
    // checked first to throw the real cause.
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.status_refused) throw HttpStatusError(status, t.response.reason);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw HttpError(text::trim(detail) + " (" + url + ")");
    }

    Hop hop;
    t.response.status = status;
    // The URLs read here belong to the handle and are copied into strings before it is released.
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    t.response.url = effective ? effective : url;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) hop.redirect_url = location;
    hop.response = std::move(t.response);
    return hop;
}

bool redirect_allowed(const std::string& from, const std::string& to, const RedirectPolicy& policy) {
    // An empty domain list means that no redirect is followed at all.
    if (policy.allowed_domains.empty()) return false;
    auto target = parse_url(to);
    auto origin = parse_url(from);
    if (!target || !origin) return false;
    if (target->scheme != "https" && target->scheme != "http") return false;
    // A redirect may move from http to https but not back.
    if (origin->scheme == "https" && target->scheme != "https") return false;
    return std::any_of(policy.allowed_domains.begin(), policy.allowed_domains.end(),
                       [&](const std::string& d) { return host_in_domain(target->host, d); });
}

bool follows(const Hop& hop, const std::string& current, int hops, const RequestOptions& options) {
    // The hop count starts at 0, so a max_redirects of 5 permits five redirects and six requests.
    return is_redirect(hop.response.status) && !hop.redirect_url.empty() && hops < options.redirects.max_redirects &&
           redirect_allowed(current, hop.redirect_url, options.redirects);
}

// Runs hops until an answer is final: not a redirect, or one the policy does not follow. POSTs never follow.
Response run_buffered(const std::string& url, const RequestOptions& options, const std::string* post_body,
                      std::string_view content_type) {
    std::string current = url;
    for (int hops = 0;; ++hops) {
        // A new Transfer for each hop keeps the headers and body of a redirect out of the final
        // answer.
        Transfer t;
        Hop hop = perform_once(current, options, t, post_body, content_type);
        // A redirect that is not followed is returned as it is, with its 3xx status, for the
        // caller to judge.
        if (post_body || !follows(hop, current, hops, options)) return std::move(hop.response);
        current = hop.redirect_url;
    }
}

}  // namespace

HttpStatusError::HttpStatusError(long status_code, const std::string& reason)
    : HttpError("HTTP Error " + std::to_string(status_code) + (reason.empty() ? "" : ": " + reason)),
      status(status_code) {}

std::optional<std::string> Response::header(std::string_view name) const {
    std::string wanted = text::lower(name);
    // Names are compared without regard to case, and the first match wins when a header is
    // repeated.
    for (const auto& [key, value] : headers)
        if (text::lower(key) == wanted) return value;
    return std::nullopt;
}

Response get(const std::string& url, const RequestOptions& options) {
    return run_buffered(url, options, nullptr, {});
}

Response post(const std::string& url, std::string_view body, std::string_view content_type,
              const RequestOptions& options) {
    std::string copy(body);
    return run_buffered(url, options, &copy, content_type);
}

Response get_stream(const std::string& url, const RequestOptions& options, std::size_t chunk_size,
                    const std::function<void(const Response& head)>& on_head,
                    const std::function<void(std::string_view chunk)>& on_chunk) {
    if (chunk_size == 0) chunk_size = 1;
    std::string current = url;
    for (int hops = 0;; ++hops) {
        Transfer t;
        t.mode = Mode::Stream;
        t.chunk_size = chunk_size;
        t.on_head = &on_head;
        t.on_chunk = &on_chunk;
        Hop hop = perform_once(current, options, t, nullptr, {});
        if (follows(hop, current, hops, options)) {
            current = hop.redirect_url;
            continue;
        }
        long status = hop.response.status;
        // on_body sees the status only when body bytes arrive, so errors with an empty body and
        // redirects that were not followed are caught here.
        if (status < 200 || status >= 300) throw HttpStatusError(status, hop.response.reason);
        // perform_once moved the response out of t, so it is copied back for send_head, which does
        // nothing if the head went out earlier.
        t.response = hop.response;  // headers for an empty body that never reached on_body
        send_head(&t);
        // Delivers the last piece, which may be shorter than a chunk.
        flush_chunks(&t, true);
        hop.response.body.clear();
        return std::move(hop.response);
    }
}

std::optional<UrlParts> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    // With no flags set libcurl does not guess a scheme, so text without one is rejected.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* value = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &value, 0) != CURLUE_OK) return std::nullopt;
    parts.scheme = text::lower(value);
    curl_free(value);
    value = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string host = value;
    curl_free(value);
    // An IPv6 host comes in brackets: "[::1]" becomes "::1", to compare with plain names.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    parts.host = text::lower(host);
    return parts;
}

bool host_in_domain(std::string_view host, std::string_view domain) {
    std::string h = text::lower(host);
    std::string d = text::lower(domain);
    if (d.empty() || h.empty()) return false;
    if (h == d) return true;
    // The character before the suffix must be a dot: host "a.b" lies in domain "b", while "ab"
    // does not.
    return h.size() > d.size() && text::ends_with(h, d) && h[h.size() - d.size() - 1] == '.';
}

}  // namespace plyv::http
