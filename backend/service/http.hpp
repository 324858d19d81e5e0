// What endpoints see of HTTP: requests, responses, refusals, forms and the route table they register in.
//
// Writing an endpoint (backend/service/endpoints_*.cpp, registered from routes.cpp):
//
//   // Blocking work (files, profiles, rules): runs on a worker thread, answers from there.
//   router.add("GET", "/api/rules/{name}", [&svc](const Request& req) {
//       return Response::json({{"name", req.param("name")}});
//   });
//
//   // Upload endpoints: a coroutine on the event loop; only the conversion leaves it.
//   router.add_async("POST", "/api/convert", [&svc](RequestPtr req) -> asio::awaitable<Response> {
//       Form form = parse_form(*req);                       // 400 on a malformed body
//       const FilePart& file = form.required_file("file");  // 422 when missing
//       std::string profile = form.required_text("reference_profile");
//       ...save_upload(file_reader, dst, limit)...
//       SlotPermit permit = co_await svc.slots.conversion_slot();   // 503 after the wait
//       auto report = co_await run_blocking(svc.workers, [&] { return convert(...); });
//       co_return Response::json(...);
//   });
//
// Throw a Refusal (HttpError{kind, code} for the service's own) to refuse: the answer is {"detail": text,
// "code": code} with the kind's status (refusal_answer.hpp) and passes through the middleware chain (security
// headers, error counter). Missing or ill-typed fields
// throw RequestValidationError (422). Any other exception becomes the generic 500 answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/service/asio.hpp"
#include "backend/service/intake.hpp"
#include "backend/service/refusal_answer.hpp"
#include "backend/support/json.hpp"

namespace plyv::service {


// A missing or ill-typed request field: 422 with the list of errors, FastAPI style:
// {"detail": [{"loc": ["body", "file"], "msg": "field required", "type": "value_error.missing"}]}.
struct RequestValidationError : std::runtime_error {
    explicit RequestValidationError(json::Value errors);
    // where is "body", "query" or "path".
    static RequestValidationError missing(std::string_view where, std::string_view field);
    static RequestValidationError invalid(std::string_view where, std::string_view field, std::string_view msg,
                                          std::string_view type);
    json::Value errors;  // the "detail" list
};

// One request as the service sees it. Header names compare without regard to case.
struct Request {
    std::string method;        // as sent, e.g. "GET"
    std::string target;        // path and query as sent
    std::string path;          // percent-decoded path without the query
    std::string query_string;  // after "?", still encoded
    HeaderList headers;
    std::string_view body;     // the whole body when small, kept alive by `storage`; empty when spooled
    // A large or chunked body, on disk: the intake wrote it there as it arrived.
    std::shared_ptr<const UploadSpool> spool;
    // Set by the intake when the client closed its connection; never set for requests it did not watch.
    std::shared_ptr<const std::atomic<bool>> client_gone;
    std::string peer;          // host of the connection's peer, empty when unknown
    std::string scheme = "http";  // "https" only when a trusted proxy says so
    int http_major = 1;
    int http_minor = 1;
    std::map<std::string, std::string, std::less<>> params;  // {name} parts of the route, decoded
    std::shared_ptr<const void> storage;

    std::optional<std::string_view> header(std::string_view name) const;
    std::uint64_t body_size() const;
    // Whether the client has gone: work for it can be dropped.
    bool client_left() const { return client_gone && client_gone->load(); }
    // Query parameter, decoded ('+' is a space); the first one when repeated.
    std::optional<std::string> query(std::string_view name) const;
    // A path parameter of the matched route; std::out_of_range when the route has none of that name.
    const std::string& param(std::string_view name) const;

    // Set by the server: answers the generic 500 straight to the client, outside the middleware chain.
    std::function<void()> send_internal_error;
};
using RequestPtr = std::shared_ptr<Request>;

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::optional<std::filesystem::path> file;  // when set, the body is this file's contents

    static Response json(const json::Value& value, int status = 200);
    // {"detail": detail, "code": code}: the transport's own answers (no route, wrong method); refusals answer
    // through refusal_response.
    static Response error(int status, std::string_view detail, std::string_view code);
    static Response text(std::string body, std::string content_type, int status = 200);
    // The file's bytes, optionally as an attachment with that download name.
    static Response file_download(std::filesystem::path path, std::string content_type,
                                  std::string attachment_name = {});

    std::optional<std::string_view> header(std::string_view name) const;
    void set_header(std::string name, std::string value);  // replaces a header of the same name
    void remove_header(std::string_view name);
};

// The generic answer for failures no endpoint handles.
Response internal_error_response();
// The answer of a refusal or validation failure, its text in `language`; other exceptions are rethrown.
Response response_for_exception(std::exception_ptr error, Language language);

// ---- forms -----------------------------------------------------------------------------------

// A file part of a multipart form. Its bytes stay inside the request body, in memory or in the spool.
struct FilePart {
    std::optional<std::string> filename;  // absent when the part had no filename parameter
    std::string content_type;
    std::string_view data;  // in-memory bodies
    std::shared_ptr<const UploadSpool> spool;  // spooled bodies: the bytes are [offset, offset + size)
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads an uploaded file piece by piece, the way save_upload consumes it.
class UploadReader {
public:
    virtual ~UploadReader() = default;
    // Up to max_bytes; an empty view at the end of the data.
    virtual std::string_view read(std::size_t max_bytes) = 0;
};

class FilePartReader final : public UploadReader {
public:
    explicit FilePartReader(const FilePart& part);
    ~FilePartReader() override;
    FilePartReader(const FilePartReader&) = delete;
    FilePartReader& operator=(const FilePartReader&) = delete;
    // std::system_error (without the path) when the spool cannot be read.
    std::string_view read(std::size_t max_bytes) override;

private:
    std::string_view rest_;
    std::FILE* spool_file_ = nullptr;
    std::uint64_t spool_left_ = 0;
    std::string buffer_;
};

// Fields of a multipart or URL-encoded form. Accessors refuse with RequestValidationError.
class Form {
public:
    std::map<std::string, std::string, std::less<>> fields;
    std::map<std::string, FilePart, std::less<>> files;

    const std::string& required_text(std::string_view name) const;
    std::string text_or(std::string_view name, std::string_view fallback) const;
    // true/false, 1/0, yes/no, on/off in any letter case; another value is a 422.
    bool boolean_or(std::string_view name, bool fallback) const;
    const FilePart& required_file(std::string_view name) const;
};

// multipart/form-data or application/x-www-form-urlencoded; a malformed body is a 400.
Form parse_form(const Request& request);

// A JSON object body; a body that is not JSON, or not an object, is a 422.
json::Value json_body(const Request& request);
// A required text member of a JSON body (422 when missing or not text).
std::string required_json_text(const json::Value& body, std::string_view field);

// Boolean query parameter with the same forms as Form::boolean_or.
bool query_boolean_or(const Request& request, std::string_view name, bool fallback);

// ---- blocking work -----------------------------------------------------------------------------

// How much lower than the event loop the workers run (a nice value: 0 same, 19 lowest).
inline constexpr int WORKER_NICE = 10;

// The worker threads that run blocking handlers and conversions, below the event loop's priority.
class Workers {
public:
    explicit Workers(std::size_t threads);
    ~Workers();
    asio::thread_pool& pool() { return pool_; }
    void join();

private:
    asio::thread_pool pool_;
};

// Runs a blocking function on a worker thread and resumes the calling coroutine on its own executor
// with the result (or the exception). The event loop keeps serving meanwhile.
namespace detail {

// Runs fn on the pool and completes handler on the awaiting coroutine's executor with (error[, result]).
template <class R, class F, class Handler>
void post_blocking(Workers& workers, F fn, Handler handler) {
    asio::post(workers.pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            // Moved, not copied: the exception is then released on the awaiting side only.
            asio::dispatch(executor, [handler = std::move(handler), error = std::move(error)]() mutable { handler(error); });
        } else {
            R result{};
            try {
                result = fn();
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            asio::dispatch(executor, [handler = std::move(handler), error = std::move(error),
                                      result = std::move(result)]() mutable {
                handler(error, std::move(result));
            });
        }
    });
}

}  // namespace detail

// Deliberately not a coroutine itself, so the function travels in ordinary lambdas and only the result is
// awaited. Callers: pass a named function object (`auto work = [...]{...}; co_await run_blocking(w, std::move(work))`),
// not a temporary lambda with owning captures: GCC 12 destroys such temporaries wrongly across a co_await.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(Workers& workers, F fn) {
    using R = std::invoke_result_t<F>;
    static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                  "run_blocking needs a default-constructible result");
    auto initiate = [&workers](auto handler, F work) {
        detail::post_blocking<R>(workers, std::move(work), std::move(handler));
    };
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiate), asio::use_awaitable, std::move(fn));
    } else {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            std::move(initiate), asio::use_awaitable, std::move(fn));
    }
}

// ---- routes ------------------------------------------------------------------------------------

enum class Execution {
    Worker,     // blocking work: runs on a worker thread
    EventLoop,  // short and non-blocking: runs on the event loop
};

using SyncHandler = std::function<Response(const Request&)>;
using AsyncHandler = std::function<asio::awaitable<Response>(RequestPtr)>;

// Routes in registration order; the first whose method and pattern match wins. Patterns are paths
// whose segments may be {name} placeholders, each matching one non-empty segment. HEAD requests
// match GET routes and are answered without a body.
class Router {
public:
    void add(std::string method, std::string pattern, SyncHandler handler, Execution execution = Execution::Worker);
    void add_async(std::string method, std::string pattern, AsyncHandler handler);

    struct Route {
        std::string method;
        std::vector<std::string> segments;
        SyncHandler sync;
        AsyncHandler async;
        Execution execution = Execution::Worker;
    };
    enum class Outcome { Matched, WrongMethod, NoRoute };
    // Fills the request's params on a match.
    std::pair<Outcome, const Route*> find(Request& request) const;
    // Every route in registration order (the API document's test compares them).
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// Percent-decoding of a URL path ('+' stays); invalid escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace plyv::service
