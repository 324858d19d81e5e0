// The HTTP service on RESTinio: one event loop for the middleware and async endpoints, worker threads
// for blocking handlers, and a graceful stop that lets requests in flight finish.
#include "backend/service/server.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <restinio/all.hpp>

#include "backend/service/guarded_socket.hpp"
#include "backend/service/http.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/limits.hpp"
#include "backend/service/metrics.hpp"
#include "backend/service/middleware.hpp"
#include "backend/service/recovery.hpp"
#include "backend/service/rule_writes.hpp"
#include "backend/service/redis_jobs.hpp"
#include "backend/service/routes.hpp"
#include "backend/service/security.hpp"
#include "backend/service/settings.hpp"
#include "backend/service/static_files.hpp"
#include "backend/service/telemetry.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

using namespace std::chrono_literals;

// RESTinio's own diagnostics: client-side failures (resets, bad requests) are warnings at most.
struct LogBridge {
    template <class Builder>
    void trace(Builder&&) const noexcept {}
    template <class Builder>
    void info(Builder&&) const noexcept {}
    template <class Builder>
    void warn(Builder&& builder) const noexcept {
        try {
            log::write(log::Level::Debug, "restinio", builder());
        } catch (...) {
        }
    }
    template <class Builder>
    void error(Builder&& builder) const noexcept {
        try {
            log::warning("restinio", builder());
        } catch (...) {
        }
    }
};

using ServerTraits = restinio::traits_t<restinio::asio_timer_manager_t, LogBridge, restinio::default_request_handler_t,
                                        restinio::noop_strand_t, detail::GuardedSocket>;
using HttpServer = restinio::http_server_t<ServerTraits>;

// Long enough for a conversion that first waits its 120 s for a slot.
constexpr auto HANDLE_REQUEST_TIMEOUT = 600s;
constexpr auto READ_REQUEST_TIMEOUT = 300s;
constexpr auto WRITE_RESPONSE_TIMEOUT = 300s;
// Multipart framing and the text fields beside the file.
constexpr std::uint64_t BODY_SLACK_BYTES = 1024 * 1024;

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Request Entity Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return status < 400 ? "OK" : "Error";
    }
}

// Telemetry comes up before the settings are read, as the first step of the start.
bool start_telemetry() {
    telemetry::setup();
    set_http_error_hook([](int status, const std::string& path) {
        telemetry::http_errors_counter().add(1, {{"status", std::to_string(status)}, {"path", path}});
    });
    return telemetry::otel_enabled();
}

// One server span per request, named after the matched route so that job ids do not make every name unique.
Layer server_span_layer(const Router& router) {
    return [&router](RequestPtr request, Reply reply, const Next& next) {
        std::string route;
        if (auto [outcome, matched] = router.find(*request); outcome == Router::Outcome::Matched) {
            route = text::join(matched->segments, "/");
        }
        auto span = std::make_shared<telemetry::Span>(
            route.empty() ? request->method : request->method + " " + route,
            telemetry::Attributes{{"http.request.method", request->method},
                                  {"url.path", request->path},
                                  {"url.scheme", request->scheme}});
        if (!route.empty()) span->set_attribute("http.route", route);
        next(std::move(request), [reply = std::move(reply), span](Response response) {
            span->set_attribute("http.response.status_code", std::to_string(response.status));
            if (response.status >= 500) span->set_status(telemetry::StatusCode::Error);
            span->end();
            reply(std::move(response));
        });
    };
}

}  // namespace

namespace {

// Redis may be away at start: the server starts all the same and takes work once it answers.
std::unique_ptr<SharedStore> connect_shared_store(const ServiceSettings& settings) {
    // Short time-outs: the rate limit asks Redis on the event loop.
    redis::Options options{std::chrono::milliseconds(300), std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
    auto store = std::make_unique<SharedStore>(redis::parse_url(settings.redis_url), "plyv:", options);
    if (store->available()) log::info("plyv", "jobs and rate limits shared through Redis at " + store->address());
    else log::warning("plyv", "Redis at " + store->address() + " does not answer: new conversions are refused until it does");
    return store;
}

// How long past its job's expiry a shared file stays for a download that found the job just before.
double shared_output_grace(const ServiceSettings& settings) {
    return std::min(60.0, static_cast<double>(std::max<std::int64_t>(1, settings.cleanup_after_seconds)));
}

}  // namespace

struct Server::Impl {
    Impl(ServerOptions opts, std::function<void(Router&, Service&)> extra_routes);
    ~Impl();

    // Serving, on the calling thread. bound is told the outcome of binding.
    void serve(std::promise<void>* bound);
    void begin_stop();
    void request_finished();
    restinio::request_handling_status_t on_request(restinio::request_handle_t req);
    void dispatch(RequestPtr request, Reply reply);
    void answer_failure(std::exception_ptr error, const RequestPtr& request, const Reply& reply);

    ServerOptions options;
    bool traced;  // a server span per request
    ServiceSettings settings;
    metrics::Exposure metrics_exposure = metrics::read_exposure(settings.desktop_mode);
    // The slots outlive the event loop: coroutines destroyed with it may still hold permits.
    std::unique_ptr<asio::io_context> loop_holder = std::make_unique<asio::io_context>(1);
    asio::io_context& loop = *loop_holder;
    Workers workers;
    // Upload bodies are received and written on a thread of their own, away from the event loop.
    std::unique_ptr<BodyReceiver> receiver = std::make_unique<BodyReceiver>();
    JobRegistry jobs;
    RateLimiter limiter;
    Security security;
    ConversionSlots slots;
    Router router;
    std::optional<StaticFiles> static_ui;
    Next chain;
    // Several servers behind one address: jobs and rate windows in Redis, outputs on the shared folder.
    std::unique_ptr<SharedStore> shared_store = settings.shared() ? connect_shared_store(settings) : nullptr;
    std::unique_ptr<SharedOutputs> shared_outputs =
        shared_store ? std::make_unique<SharedOutputs>(settings.shared_outputs_dir,
                                                       static_cast<double>(settings.cleanup_after_seconds),
                                                       shared_output_grace(settings))
                     : nullptr;
    std::unique_ptr<RedisJobStore> redis_jobs =
        shared_store ? std::make_unique<RedisJobStore>(*shared_store, *shared_outputs, settings) : nullptr;
    std::unique_ptr<RedisRateLimiter> redis_limiter =
        shared_store ? std::make_unique<RedisRateLimiter>(*shared_store, settings.rate_limit_requests,
                                                          settings.rate_limit_window_s, settings.trusted_proxies)
                     : nullptr;
    std::unique_ptr<SharedSweepLoop> shared_sweep;
    WorkArea work_area{settings.tmp_dir, settings.max_work_bytes(), jobs, shared_outputs.get()};
    Service service{settings,  jobs,
                    slots,     workers,
                    security,  work_area,
                    redis_jobs ? static_cast<JobStore&>(*redis_jobs) : jobs,
                    shared_store.get(), shared_outputs.get(), is_loopback_host(options.host)};
    std::unique_ptr<CleanupLoop> cleanup;
    std::unique_ptr<metrics::Listener> metrics_listener;  // PLYV_METRICS=<port>

    std::unique_ptr<HttpServer> http;
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<bool> stop_requested{false};
    bool stopping = false;  // event loop only
    std::atomic<int> in_flight{0};
    std::optional<asio::steady_timer> grace_timer;
    std::thread background;
    std::mutex run_mutex;
    bool ran = false;
};

namespace {

// One request from arrival to the end of its answer's write.
struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(Server::Impl& server, restinio::request_handle_t handle) : impl(server), req(std::move(handle)) {
        impl.in_flight.fetch_add(1);
    }
    ~Exchange() { impl.request_finished(); }

    void send(Response response);

    Server::Impl& impl;
    restinio::request_handle_t req;
    bool sent = false;
};

void Exchange::send(Response response) {
    if (sent) return;
    sent = true;
    const bool head = req->header().method() == restinio::http_method_head();
    auto builder = req->create_response<restinio::user_controlled_output_t>(
        restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
                                     reason_phrase(response.status)});
    for (auto& [name, value] : response.headers) builder.append_header(name, value);
    try {
        if (response.file) {
            auto file = restinio::sendfile(response.file->string());
            builder.set_content_length(static_cast<std::size_t>(file.size()));
            if (!head) builder.set_body(std::move(file));
        } else {
            builder.set_content_length(response.body.size());
            if (!head) builder.set_body(std::move(response.body));
        }
    } catch (const std::exception& e) {
        log::error("plyv", std::string("cannot send file: ") + e.what());
        sent = false;
        send(internal_error_response());
        return;
    }
    if (impl.options.access_log) {
        const auto& ep = req->remote_endpoint();
        std::string line = text::printf("%s:%u - \"%s %s HTTP/%d.%d\" %d", ep.address().to_string().c_str(),
                                        static_cast<unsigned>(ep.port()),
                                        std::string(req->header().method().c_str()).c_str(),
                                        std::string(req->header().request_target()).c_str(),
                                        req->header().http_major(), req->header().http_minor(), response.status);
        // Health polls and scrapes leave no access-log lines.
        if (line.find("\"GET /api/health ") == std::string::npos && line.find("\"GET /metrics ") == std::string::npos) {
            log::info("plyv.access", line);
        }
    }
    builder.done([keep = shared_from_this()](const asio::error_code&) {});
}

std::string first_forwarded(std::string_view value) {
    return text::lower(text::trim(value.substr(0, value.find(','))));
}

}  // namespace

Server::Impl::Impl(ServerOptions opts, std::function<void(Router&, Service&)> extra_routes)
    : options(std::move(opts)),
      traced(start_telemetry()),
      settings(read_service_settings()),
      workers(std::max<std::size_t>(8, std::thread::hardware_concurrency())),
      jobs(settings),
      limiter(settings.rate_limit_requests, settings.rate_limit_window_s, settings.trusted_proxies),
      security(settings),
      slots(loop.get_executor(), settings.max_concurrent_conversions,
            std::chrono::seconds(std::max<std::int64_t>(0, settings.conversion_wait_seconds))) {
    create_service_directories(settings);
    clean_after_restart(settings, jobs);
    cleanup = std::make_unique<CleanupLoop>(jobs);
    if (shared_store) {
        shared_store->start_probe();
        shared_sweep = std::make_unique<SharedSweepLoop>(*shared_store, *shared_outputs,
                                                         shared_sweep_interval(settings.cleanup_after_seconds));
    }

    std::vector<Layer> layers;
    // First of all: a scrape is never rate-limited, logged or traced, and every refusal is counted.
    if (metrics_exposure.enabled) layers.push_back(metrics::metrics_layer(service, !metrics_exposure.port));
    if (traced) layers.push_back(server_span_layer(router));
    layers.push_back(request_log_layer());
    if (settings.desktop_mode) layers.push_back(local_guard_layer(bound_port));
    layers.push_back(cors_layer(settings.desktop_mode));
    layers.push_back(error_counter_layer());
    layers.push_back(rate_limit_layer(redis_limiter ? static_cast<RequestLimiter&>(*redis_limiter) : limiter));
    layers.push_back(security_headers_layer(security.SECURITY_HEADERS, settings.desktop_mode));
    chain = compose(std::move(layers), [this](RequestPtr request, Reply reply) { dispatch(std::move(request), std::move(reply)); });

    add_routes(router, service);
    if (extra_routes) extra_routes(router, service);
    std::error_code ec;
    if (std::filesystem::is_directory(settings.frontend_dist, ec)) static_ui.emplace(settings.frontend_dist);
}

Server::Impl::~Impl() {
    metrics_listener.reset();
    // Blocking jobs still running post their answers to the loop: it must outlive them.
    workers.join();
    // Its connections hand their outcome to the event loop, and their destructors reach the loop's intake.
    receiver.reset();
    shared_sweep.reset();
    cleanup.reset();
    http.reset();
    grace_timer.reset();
    loop_holder.reset();
}

void Server::Impl::serve(std::promise<void>* bound) {
    {
        std::lock_guard lock(run_mutex);
        if (ran) throw std::logic_error("the server runs only once");
        ran = true;
    }
    std::uint64_t body_limit = BODY_SLACK_BYTES;
    if (settings.max_upload_mb > 0) body_limit += settings.max_upload_bytes();
    auto& intake = asio::use_service<IntakeService>(loop);
    intake.limits->max_body_bytes = body_limit;
    intake.limits->max_connections_total = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_connections));
    intake.limits->max_connections_per_client =
        static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_connections_per_client));
    intake.limits->max_uploads_total = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_uploads));
    intake.limits->max_uploads_per_client =
        static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_uploads_per_client));
    intake.limits->stall_timeout = std::chrono::seconds(std::max<std::int64_t>(1, settings.upload_stall_seconds));
    intake.spool_dir = settings.spool_dir;
    intake.trusted_proxies = settings.trusted_proxies;
    intake.writers = &workers.pool();
    intake.receiver = receiver.get();
    intake.access_log = options.access_log;
    // Early answers never know the scheme for sure: no HSTS there.
    for (const auto& header : security.SECURITY_HEADERS) {
        if (header.first != "Strict-Transport-Security") intake.security_headers.push_back(header);
    }

    restinio::server_settings_t<ServerTraits> config;
    config.port(options.port)
        .address(options.host)
        .request_handler([this](restinio::request_handle_t req) { return on_request(std::move(req)); })
        .read_next_http_message_timelimit(READ_REQUEST_TIMEOUT)
        .write_http_response_timelimit(WRITE_RESPONSE_TIMEOUT)
        .handle_request_timeout(HANDLE_REQUEST_TIMEOUT)
        .max_pipelined_requests(1)
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(body_limit))
        .socket_options_setter([](restinio::socket_options_t& socket) {
            // Small answers would otherwise wait for the peer's delayed ACK.
            socket.set_option(asio::ip::tcp::no_delay{true});
        })
        .acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& acceptor) {
            bound_port = acceptor.local_endpoint().port();
        });
    http = std::make_unique<HttpServer>(restinio::external_io_context(loop), std::move(config));
    if (metrics_exposure.enabled && metrics_exposure.port) {
        // The gauges are read on the event loop, which owns the slots.
        metrics_listener = std::make_unique<metrics::Listener>(options.host, *metrics_exposure.port, [this] {
            auto done = std::make_shared<std::promise<std::string>>();
            auto text = done->get_future();
            asio::post(loop, [this, done] { done->set_value(metrics::exposition(service)); });
            return text.wait_for(5s) == std::future_status::ready ? text.get() : std::string();
        });
    }

    std::exception_ptr bind_error;
    http->open_async(
        [this, bound] {
            if (bound) bound->set_value();
            if (stop_requested) begin_stop();
        },
        [this, bound, &bind_error](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                error = std::make_exception_ptr(StartupError("cannot listen on " + options.host + ":" +
                                                             std::to_string(options.port) + ": " + e.what()));
            } catch (...) {
            }
            bind_error = error;
            if (bound) bound->set_exception(error);
            loop.stop();
        });
    loop.run();
    if (bind_error && !bound) std::rethrow_exception(bind_error);
}

void Server::Impl::begin_stop() {
    if (stopping) return;
    stopping = true;
    if (http) http->close_sync();  // no new connections
    if (in_flight.load() == 0) {
        loop.stop();
        return;
    }
    grace_timer.emplace(loop, HANDLE_REQUEST_TIMEOUT);
    grace_timer->async_wait([this](const asio::error_code& ec) {
        if (!ec) loop.stop();
    });
}

void Server::Impl::request_finished() {
    if (in_flight.fetch_sub(1) == 1 && stop_requested) {
        asio::post(loop, [this] {
            if (stopping && in_flight.load() == 0) loop.stop();
        });
    }
}

restinio::request_handling_status_t Server::Impl::on_request(restinio::request_handle_t req) {
    auto exchange = std::make_shared<Exchange>(*this, req);
    auto request = std::make_shared<Request>();
    const auto& header = req->header();
    request->method = std::string(header.method().c_str());
    request->target = std::string(header.request_target());
    request->path = percent_decode(header.path());
    request->query_string = std::string(header.query());
    request->http_major = header.http_major();
    request->http_minor = header.http_minor();
    header.for_each_field([&](const restinio::http_header_field_t& field) {
        request->headers.emplace_back(field.name(), field.value());
    });
    request->body = req->body();
    request->storage = req;
    if (auto token = request->header(INTAKE_HEADER)) {
        if (auto intake = asio::use_service<IntakeService>(loop).counters->take(*token)) {
            request->spool = intake->spool;
            request->client_gone = intake->client_gone;
        }
        request->headers.erase(std::remove_if(request->headers.begin(), request->headers.end(),
                                              [](const auto& h) { return text::lower(h.first) == "x-plyv-intake"; }),
                               request->headers.end());
    }
    request->peer = req->remote_endpoint().address().to_string();
    if (detail::is_trusted_proxy(request->peer, settings.trusted_proxies)) {
        if (auto proto = request->header("X-Forwarded-Proto"); proto && first_forwarded(*proto) == "https") {
            request->scheme = "https";
        }
    }
    std::weak_ptr<Exchange> weak = exchange;
    request->send_internal_error = [weak] {
        if (auto ex = weak.lock()) ex->send(internal_error_response());
    };
    chain(std::move(request), [exchange](Response response) { exchange->send(std::move(response)); });
    return restinio::request_accepted();
}

void Server::Impl::answer_failure(std::exception_ptr error, const RequestPtr& request, const Reply& reply) {
    Response response;
    try {
        response = response_for_exception(error);
    } catch (const std::exception& e) {
        log::error("plyv", "unhandled error on " + request->method + " " + request->path + "\n" + e.what());
        request->send_internal_error();
        return;
    } catch (...) {
        log::error("plyv", "unhandled error on " + request->method + " " + request->path);
        request->send_internal_error();
        return;
    }
    reply(std::move(response));
}

void Server::Impl::dispatch(RequestPtr request, Reply reply) {
    auto [outcome, route] = router.find(*request);
    const bool read_method = request->method == "GET" || request->method == "HEAD";
    if (outcome != Router::Outcome::Matched) {
        if (static_ui) {
            reply(read_method ? static_ui->serve(*request) : Response::error(405, "Method Not Allowed"));
        } else {
            reply(outcome == Router::Outcome::WrongMethod ? Response::error(405, "Method Not Allowed")
                                                          : Response::error(404, "Not Found"));
        }
        return;
    }
    if (route->async) {
        try {
            asio::co_spawn(loop, route->async(request),
                           [this, request, reply](std::exception_ptr error, Response response) {
                               if (error) answer_failure(error, request, reply);
                               else reply(std::move(response));
                           });
        } catch (...) {
            answer_failure(std::current_exception(), request, reply);
        }
        return;
    }
    if (route->execution == Execution::EventLoop) {
        Response response;
        try {
            response = route->sync(*request);
        } catch (...) {
            answer_failure(std::current_exception(), request, reply);
            return;
        }
        reply(std::move(response));
        return;
    }
    asio::post(workers.pool(), [this, route = route, request = std::move(request), reply = std::move(reply)]() mutable {
        Response response;
        std::exception_ptr error;
        try {
            response = route->sync(*request);
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(loop, [this, request = std::move(request), reply = std::move(reply), response = std::move(response),
                          error = std::move(error)]() mutable {
            if (error) answer_failure(error, request, reply);
            else reply(std::move(response));
        });
    });
}

Server::Server(ServerOptions options) : Server(std::move(options), {}) {}

Server::Server(ServerOptions options, std::function<void(Router&, Service&)> extra_routes)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(extra_routes))) {}

Server::~Server() {
    stop();
    join();
}

void Server::run() { impl_->serve(nullptr); }

void Server::start_background() {
    // A second thread would replace a joinable one, which ends the process.
    if (impl_->background.joinable()) throw std::logic_error("the server runs only once");
    // Shared with the thread: it answers the promise on every way out, and may do so after this call returns.
    auto bound = std::make_shared<std::promise<void>>();
    auto ready = bound->get_future();
    impl_->background = std::thread([this, bound] {
        auto answer = [&bound](std::exception_ptr error) {
            try {
                if (error) bound->set_exception(error);
                else bound->set_value();
            } catch (const std::future_error&) {
                // already answered by the bind
            }
        };
        try {
            impl_->serve(bound.get());
            answer(nullptr);
        } catch (const std::exception& e) {
            log::error("plyv", std::string("server stopped: ") + e.what());
            answer(std::current_exception());
        } catch (...) {
            answer(std::current_exception());
        }
    });
    try {
        ready.get();
    } catch (...) {
        impl_->background.join();
        throw;
    }
}

void Server::stop() {
    impl_->stop_requested = true;
    asio::post(impl_->loop, [impl = impl_.get()] {
        if (impl->http) impl->begin_stop();
    });
}

void Server::join() {
    if (impl_->background.joinable()) impl_->background.join();
}

std::uint16_t Server::port() const {
    std::uint16_t bound = impl_->bound_port.load();
    return bound ? bound : impl_->options.port;
}

}  // namespace plyv::service
