// The HTTP service: connections on the transport's threads (connection.hpp), one event loop for the middleware
// and async endpoints, worker threads for blocking handlers, and a graceful stop that lets requests in flight finish.
// Health probes and scrapes run the middleware on the connection's thread instead, without the event loop.
#include "backend/service/server.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/service/connection.hpp"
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

// Long enough for a conversion that first waits its 120 s for a slot.
constexpr auto HANDLE_REQUEST_TIMEOUT = 600s;
constexpr auto WRITE_RESPONSE_TIMEOUT = 300s;
// Multipart framing and the text fields beside the file.
constexpr std::uint64_t BODY_SLACK_BYTES = 1024 * 1024;
// The transport's threads: they read heads, spool bodies, write answers and answer health probes, nothing slower.
// A quarter of the cores, so that a probe finds one free while uploads and downloads stream on the others.
std::size_t transport_threads() {
    return std::clamp<std::size_t>((std::thread::hardware_concurrency() + 3) / 4, 2, 8);
}

// Telemetry comes up before the settings are read, as the first step of the start.
bool start_telemetry() {
    // The error hook is installed whether or not tracing turns out to be enabled; the returned
    // flag decides just about the span layer.
    telemetry::setup();
    set_http_error_hook([](int status, const std::string& path) {
        telemetry::http_errors_counter().add(1, {{"status", std::to_string(status)}, {"path", path}});
    });
    return telemetry::otel_enabled();
}

// One server span per request, named after the matched route so that job ids do not make every name unique.
Layer server_span_layer(const Router& router) {
    // Holds the router by reference and searches it per request, so routes added after the layer
    // is built are found too. The router has to outlive the chain.
    return [&router](RequestPtr request, Reply reply, const Next& next) {
        std::string route;
        // This lookup serves the span's name alone; dispatch() searches again for the handler.
        if (auto [outcome, matched] = router.find(*request); outcome == Router::Outcome::Matched) {
            route = text::join(matched->segments, "/");
        }
        // Joined segments carry no leading slash: GET with the segments "api" and "health" is
        // named "GET api/health". Without a match the name is the bare method. The span is shared
        // because the reply callback ends it, possibly long after this function has returned.
        auto span = std::make_shared<telemetry::Span>(
            route.empty() ? request->method : request->method + " " + route,
            telemetry::Attributes{{"http.request.method", request->method},
                                  {"url.path", request->path},
                                  {"url.scheme", request->scheme}});
        if (!route.empty()) span->set_attribute("http.route", route);
        // The request is moved away here, so everything the span needs from it has to be read
        // above.
        next(std::move(request), [reply = std::move(reply), span](Response response) {
            span->set_attribute("http.response.status_code", std::to_string(response.status));
            // A 404 or 422 is the client's doing and leaves the span unmarked; 500 and above flag
            // it as an error.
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
    // The probe decides just which line is logged; the store is returned either way.
    if (store->available()) log::info("plyv", "jobs and rate limits shared through Redis at " + store->address());
    else log::warning("plyv", "Redis at " + store->address() + " does not answer: new conversions are refused until it does");
    return store;
}

// How long past its job's expiry a shared file stays for a download that found the job just before.
double shared_output_grace(const ServiceSettings& settings) {
    // Follows the clean-up delay but stays between 1 and 60 seconds: a delay of 300 gives 60, 20
    // gives 20, and 0 gives 1.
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
    void on_request(RequestPtr request, std::function<void(Response)> send);
    TransportOptions transport_options();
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

    std::unique_ptr<HttpTransport> http;
    // Zero until the socket is bound. Atomic because port() may read it from another thread.
    std::atomic<std::uint16_t> bound_port{0};
    // Set by stop() on the caller's thread; stopping is its counterpart on the loop and marks that
    // the shutdown has begun.
    std::atomic<bool> stop_requested{false};
    bool stopping = false;  // event loop only
    // Number of living Exchange objects. It falls when an answer has been written, not when it is
    // handed over.
    std::atomic<int> in_flight{0};
    std::optional<asio::steady_timer> grace_timer;
    std::thread background;
    std::mutex run_mutex;
    // Guarded by run_mutex.
    bool ran = false;
};

namespace {

// Proxies append to the list, so the first entry is the one nearest the client: "HTTPS , http"
// gives "https". Without a comma the whole value is used.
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
            std::chrono::seconds(std::max<std::int64_t>(0, settings.conversion_wait_seconds)),
            settings.memory_budget_bytes) {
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
    layers.push_back(cors_layer(settings.desktop_mode, settings.cors_origins, security.SECURITY_HEADERS));
    layers.push_back(error_counter_layer());
    layers.push_back(rate_limit_layer(redis_limiter ? static_cast<RequestLimiter&>(*redis_limiter) : limiter));
    layers.push_back(security_headers_layer(security.SECURITY_HEADERS, settings.desktop_mode));
    // Inside the security headers: its refusals carry them like any answer.
    if (!settings.desktop_mode) layers.push_back(site_guard_layer(settings.allowed_hosts, settings.cors_origins));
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
    // Connections still waiting for an answer hold handlers of the loop's: they go first.
    http.reset();
    shared_sweep.reset();
    cleanup.reset();
    grace_timer.reset();
    loop_holder.reset();
}

TransportOptions Server::Impl::transport_options() {
    TransportOptions transport;
    transport.host = options.host;
    transport.port = options.port;
    std::uint64_t body_limit = BODY_SLACK_BYTES;
    if (settings.max_upload_mb > 0) body_limit += settings.max_upload_bytes();
    auto& limits = transport.limits;
    limits.max_body_bytes = body_limit;
    limits.max_connections_total = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_connections));
    limits.max_connections_per_client =
        static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_connections_per_client));
    limits.max_uploads_total = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_uploads));
    limits.max_uploads_per_client = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.max_uploads_per_client));
    limits.stall_timeout = std::chrono::seconds(std::max<std::int64_t>(1, settings.upload_stall_seconds));
    limits.head_timeout = std::chrono::seconds(std::max<std::int64_t>(1, settings.head_timeout_seconds));
    transport.spool_dir = settings.spool_dir;
    transport.trusted_proxies = settings.trusted_proxies;
    transport.writers = &workers.pool();
    transport.access_log = options.access_log;
    transport.threads = transport_threads();
    transport.write_timeout = WRITE_RESPONSE_TIMEOUT;
    // Early answers never know the scheme for sure: no HSTS there.
    for (const auto& header : security.SECURITY_HEADERS) {
        if (header.first != "Strict-Transport-Security") transport.security_headers.push_back(header);
    }
    return transport;
}

void Server::Impl::serve(std::promise<void>* bound) {
    {
        std::lock_guard lock(run_mutex);
        if (ran) throw std::logic_error("the server runs only once");
        ran = true;
    }
    TransportHandlers handlers;
    const bool metrics_here = metrics_exposure.enabled && !metrics_exposure.port;
    handlers.request = [this, metrics_here](RequestPtr request, std::function<void(Response)> send) {
        in_flight.fetch_add(1);
        if (answered_on_arrival(request->method, request->path, metrics_here)) {
            on_request(std::move(request), std::move(send));
            return;
        }
        asio::post(loop, [this, request = std::move(request), send = std::move(send)]() mutable {
            on_request(std::move(request), std::move(send));
        });
    };
    handlers.finished = [this] { request_finished(); };
    http = std::make_unique<HttpTransport>(transport_options(), std::move(handlers));
    try {
        bound_port = http->open();
    } catch (const std::exception& e) {
        auto error = std::make_exception_ptr(StartupError("cannot listen on " + options.host + ":" +
                                                          std::to_string(options.port) + ": " + e.what()));
        http.reset();
        if (!bound) std::rethrow_exception(error);
        bound->set_exception(error);
        return;
    }
    if (metrics_exposure.enabled && metrics_exposure.port) {
        // The gauges may be read from any thread: the scrape is answered on the listener's own.
        metrics_listener = std::make_unique<metrics::Listener>(options.host, *metrics_exposure.port,
                                                               [this] { return metrics::exposition(service); });
    }
    if (bound) bound->set_value();
    asio::post(loop, [this] {
        if (stop_requested) begin_stop();
    });
    auto work = asio::make_work_guard(loop);
    loop.run();
    // Every answer in flight is written: what is left are idle connections and answers that will never come.
    http->shutdown();
}

void Server::Impl::begin_stop() {
    if (stopping) return;
    stopping = true;
    if (http) http->close_acceptor();  // no new connections
    if (in_flight.load() == 0) {
        loop.stop();
        return;
    }
    grace_timer.emplace(loop, HANDLE_REQUEST_TIMEOUT);
    grace_timer->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) loop.stop();
    });
}

void Server::Impl::request_finished() {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last request.
    // The check moves to the loop because stopping belongs there, and it counts again since
    // another request may have arrived meanwhile. If begin_stop() has not run yet, nothing happens
    // here and begin_stop() finds the zero itself.
    if (in_flight.fetch_sub(1) == 1 && stop_requested) {
        asio::post(loop, [this] {
            if (stopping && in_flight.load() == 0) loop.stop();
        });
    }
}

void Server::Impl::on_request(RequestPtr request, std::function<void(Response)> send) {
    if (detail::is_trusted_proxy(request->peer, settings.trusted_proxies)) {
        if (auto proto = request->header("X-Forwarded-Proto"); proto && first_forwarded(*proto) == "https") {
            request->scheme = "https";
        }
    }
    // Held by whoever may still answer; the request itself only points at it, or the two would keep each other.
    struct Answer {
        std::function<void(Response)> send;
        bool sent = false;  // on the thread that runs the request: the event loop, or the connection's
        void operator()(Response response) {
            if (!std::exchange(sent, true)) send(std::move(response));
        }
    };
    auto answer = std::make_shared<Answer>(Answer{std::move(send)});
    std::weak_ptr<Answer> weak = answer;
    request->send_internal_error = [weak] {
        if (auto a = weak.lock()) (*a)(internal_error_response());
    };
    chain(std::move(request), [answer](Response response) { (*answer)(std::move(response)); });
}

void Server::Impl::answer_failure(std::exception_ptr error, const RequestPtr& request, const Reply& reply) {
    Response response;
    try {
        response = response_for_exception(error, request_language(*request));
    } catch (const std::exception& e) {
        log::error("plyv", "unhandled error on " + log::printable(request->method) + " " + log::printable(request->path) +
                               "\n" + e.what());
        request->send_internal_error();
        return;
    } catch (...) {
        log::error("plyv", "unhandled error on " + log::printable(request->method) + " " + log::printable(request->path));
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
            reply(read_method ? static_ui->serve(*request) : Response::error(405, "Method Not Allowed", "method-not-allowed"));
        } else {
            reply(outcome == Router::Outcome::WrongMethod ? Response::error(405, "Method Not Allowed", "method-not-allowed")
                                                          : Response::error(404, "Not Found", "not-found"));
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

// Joining before impl_ goes away matters, because the background thread works on it until the loop
// has ended.
Server::~Server() {
    stop();
    join();
}

// A bind failure comes out of this call as a StartupError.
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
            // Gets the raw pointer; the lambda's own shared reference keeps the promise alive
            // meanwhile.
            impl_->serve(bound.get());
            // Normally the bind has answered already and the second answer is swallowed. It counts
            // when the loop ends before the bind reported anything: the caller would otherwise
            // wait forever.
            answer(nullptr);
        } catch (const std::exception& e) {
            log::error("plyv", std::string("server stopped: ") + e.what());
            answer(std::current_exception());
        } catch (...) {
            answer(std::current_exception());
        }
    });
    try {
        // Returns on a successful bind and rethrows whatever made the start fail. The thread is
        // joined first, because destroying a joinable std::thread ends the process.
        ready.get();
    } catch (...) {
        impl_->background.join();
        throw;
    }
}

void Server::stop() {
    // Set before posting, so that the open callback and request_finished() also see the wish to
    // stop.
    impl_->stop_requested = true;
    // Returns at once; the loop does the work. Before serve() runs, the handler simply waits in
    // the queue. http is looked at on the loop, not here, because serve() may be assigning it on
    // another thread.
    asio::post(impl_->loop, [impl = impl_.get()] {
        if (impl->http) impl->begin_stop();
    });
}

void Server::join() {
    // Does nothing after run() or after an earlier join.
    if (impl_->background.joinable()) impl_->background.join();
}

std::uint16_t Server::port() const {
    // Loaded once, so that the test and the result use the same value. Before the bind this is the
    // configured port.
    std::uint16_t bound = impl_->bound_port.load();
    return bound ? bound : impl_->options.port;
}

}  // namespace plyv::service
