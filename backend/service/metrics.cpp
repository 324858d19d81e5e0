// Counters, histograms and gauges of the service in the Prometheus text format, and the /metrics answers.
#include "backend/service/metrics.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "backend/service/routes.hpp"
#include "backend/service/server.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/version.hpp"

namespace plyv::service::metrics {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Escapes the three characters that the text format reserves inside a quoted label value; other
// bytes pass unchanged.
std::string escape_label(std::string_view value) {
    std::string out;
    for (char ch : value) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

// `extra` is a ready-made pair, appended without escaping; the histograms use it for their bound.
// A mode label of x with the bound 0.5 gives {mode="x",le="0.5"}, and no labels at all give an
// empty string rather than empty braces.
std::string label_text(const Labels& labels, const std::string& extra = {}) {
    std::string out;
    for (const auto& [name, value] : labels) out += (out.empty() ? "" : ",") + name + "=\"" + escape_label(value) + "\"";
    if (!extra.empty()) out += (out.empty() ? "" : ",") + extra;
    return out.empty() ? "" : "{" + out + "}";
}

// 3.0 is written as 3 and 0.25 by its shortest form. Infinity is handled first because it equals
// its own floor and would otherwise get past the whole-number comparison; the 1e15 limit keeps the
// cast within range.
std::string number(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    return json::shortest_real(value);
}

// Writes the two heading lines that must come once, before the family's samples. The help text is
// copied as it is, so it must not contain a line break.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, std::string_view name, const Labels& labels, double value) {
    out += name;
    out += label_text(labels);
    out += ' ' + number(value) + '\n';
}

// Labels are an ordered vector used as the map key, so callers must give the same names in the
// same order or they open a second series. A series appears at its first add and stays for the
// life of the process, so label values should come from a small set. Before any add, only the
// heading is written.
class CounterFamily {
public:
    CounterFamily(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
    void add(const Labels& labels, double value) {
        std::lock_guard lock(mutex_);
        values_[labels] += value;
    }
    void write(std::string& out) const {
        std::lock_guard lock(mutex_);
        family(out, name_, "counter", help_);
        for (const auto& [labels, value] : values_) sample(out, name_, labels, value);
    }

private:
    std::string name_, help_;
    mutable std::mutex mutex_;
    std::map<Labels, double> values_;
};

// Buckets are made cumulative when a value is observed, so writing needs no running sum. With the
// conversion bounds, 7 s raises the buckets from 10 to 600, while 700 s raises none of them and
// shows only in the count and the +Inf line.
class HistogramFamily {
public:
    HistogramFamily(std::string name, std::string help, std::vector<double> bounds)
        : name_(std::move(name)), help_(std::move(help)), bounds_(std::move(bounds)) {}
    void observe(const Labels& labels, double value) {
        std::lock_guard lock(mutex_);
        auto& h = values_[labels];
        // The first observation for a label set sizes its buckets; write indexes them by bound and
        // relies on this.
        if (h.buckets.empty()) h.buckets.assign(bounds_.size(), 0);
        for (std::size_t i = 0; i < bounds_.size(); ++i) {
            if (value <= bounds_[i]) ++h.buckets[i];
        }
        h.sum += value;
        ++h.count;
    }
    void write(std::string& out) const {
        std::lock_guard lock(mutex_);
        family(out, name_, "histogram", help_);
        for (const auto& [labels, h] : values_) {
            for (std::size_t i = 0; i < bounds_.size(); ++i) {
                out += name_ + "_bucket" + label_text(labels, "le=\"" + number(bounds_[i]) + "\"") + ' ' +
                       number(static_cast<double>(h.buckets[i])) + '\n';
            }
            // The +Inf bucket is the count itself, so the two agree, as the format requires.
            out += name_ + "_bucket" + label_text(labels, "le=\"+Inf\"") + ' ' + number(static_cast<double>(h.count)) + '\n';
            sample(out, name_ + "_sum", labels, h.sum);
            sample(out, name_ + "_count", labels, static_cast<double>(h.count));
        }
    }

private:
    struct Values {
        std::vector<std::uint64_t> buckets;  // cumulative: observations at or below each bound
        double sum = 0;
        std::uint64_t count = 0;
    };
    std::string name_, help_;
    std::vector<double> bounds_;
    mutable std::mutex mutex_;
    std::map<Labels, Values> values_;
};

// Seconds from a tenth of a second to the 600 s a request may take.
const std::vector<double> CONVERSION_BOUNDS = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
const std::vector<double> SHORT_BOUNDS = {0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// Each family has its own mutex, so a scrape sees each one consistent in itself but not all of
// them at the same instant. Dashboards and alerts refer to these names and labels, so renaming one
// breaks their queries.
struct Instruments {
    CounterFamily conversions{"plyvane_conversions_total", "Conversion requests answered, by mode and outcome."};
    HistogramFamily conversion_seconds{"plyvane_conversion_duration_seconds",
                                       "Time the converter took on one project, by mode.", CONVERSION_BOUNDS};
    HistogramFamily request_seconds{"plyvane_conversion_request_duration_seconds",
                                    "Time from a conversion request's handling to its answer, slot wait included.",
                                    CONVERSION_BOUNDS};
    HistogramFamily upload_seconds{"plyvane_upload_duration_seconds",
                                   "Time to read an upload's form and save its file in the work area, by endpoint.",
                                   SHORT_BOUNDS};
    HistogramFamily queue_seconds{"plyvane_conversion_queue_wait_seconds",
                                  "Time a conversion waited for a slot, granted or refused.", SHORT_BOUNDS};
    CounterFamily bytes_in{"plyvane_conversion_bytes_in_total", "Bytes of the source projects converted, by mode."};
    CounterFamily bytes_out{"plyvane_conversion_bytes_out_total", "Bytes of the converted projects written, by mode."};
    CounterFamily upload_bytes{"plyvane_upload_bytes_total", "Bytes of the uploads saved in the work area, by endpoint."};
    CounterFamily download_bytes{"plyvane_download_bytes_total", "Bytes of converted projects handed to downloads."};
    CounterFamily refusals{"plyvane_refusals_total", "Answers with a status of 400 or more, by status and refusal code."};
};

Instruments& instruments() {
    // Built on first use, with initialisation guarded by the language against concurrent first
    // calls. That first use must come after this file's bounds vectors are initialised, since the
    // histograms copy them.
    static Instruments all;
    return all;
}

// Holds no state: the caller passes the value read at scrape time, and the heading is written with
// its single sample. Calling it twice for one name would repeat the heading.
void gauge(std::string& out, std::string_view name, std::string_view help, double value, const Labels& labels = {}) {
    family(out, name, "gauge", help);
    sample(out, name, labels, value);
}

// The refusal's stable code when its answer carries one ({"detail", "code"}).
std::string refusal_code(const Response& response) {
    // File answers and bodies that do not start like a JSON object are skipped without parsing. A
    // body that fails to parse, or whose code is not a string, also yields an empty code, so the
    // answer is still counted, under an empty label.
    if (response.file || response.body.empty() || response.body.front() != '{') return {};
    try {
        const auto body = json::parse(response.body);
        if (const auto* code = json::find(body, "code"); code && code->is_string()) return code->get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
}

Response metrics_response(const Service& service) {
    return Response::text(exposition(service), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

// Unset, the variable means off in desktop mode and on otherwise. Case and surrounding blanks are
// ignored, so " ON " reads as on.
Exposure read_exposure(bool desktop_mode) {
    const std::string raw =
        text::lower(text::trim(environment::value("PLYV_METRICS").value_or(desktop_mode ? "off" : "on")));
    // Returns the type's own default values, so changing those defaults changes what "on" means.
    if (raw.empty() || raw == "on") return {};
    if (raw == "off") return {.enabled = false};
    auto port = text::parse_int(raw);
    // The range check also protects the narrowing cast below: 70000 would otherwise wrap to port
    // 4464.
    if (!port || *port < 1 || *port > 65535) {
        throw StartupError("PLYV_METRICS must be on, off or a port number: '" + raw + "'");
    }
    return {.enabled = true, .port = static_cast<std::uint16_t>(*port)};
}

// The specific codes are tested before the ranges that contain them: 499 and 429 would otherwise
// count as refused and 503 as failed. Thus 302 is a success, 422 refused and 500 failed.
std::string_view conversion_outcome(int status) {
    if (status < 400) return "success";
    if (status == 499) return "client_gone";
    if (status == 429 || status == 503) return "busy";
    if (status < 500) return "refused";
    return "failed";
}

// The outcome labels only the counter. The duration histogram is split by mode alone, so quick
// refusals and full conversions share its buckets.
void conversion_answered(std::string_view mode, int status, double seconds) {
    instruments().conversions.add({{"mode", std::string(mode)}, {"outcome", std::string(conversion_outcome(status))}}, 1);
    instruments().request_seconds.observe({{"mode", std::string(mode)}}, seconds);
}

void conversion_done(std::string_view mode, double seconds, std::uint64_t bytes_in, std::uint64_t bytes_out) {
    // One label set serves the three families, which lets their series be joined on mode, for
    // example to relate bytes to seconds.
    const Labels labels{{"mode", std::string(mode)}};
    instruments().conversion_seconds.observe(labels, seconds);
    instruments().bytes_in.add(labels, static_cast<double>(bytes_in));
    instruments().bytes_out.add(labels, static_cast<double>(bytes_out));
}

void upload_taken(std::string_view endpoint, double seconds, std::uint64_t bytes) {
    const Labels labels{{"endpoint", std::string(endpoint)}};
    instruments().upload_seconds.observe(labels, seconds);
    instruments().upload_bytes.add(labels, static_cast<double>(bytes));
}

// Empty labels give one series for all waits, whatever the mode or result.
void queue_waited(double seconds) { instruments().queue_seconds.observe({}, seconds); }

void download_sent(std::uint64_t bytes) { instruments().download_bytes.add({}, static_cast<double>(bytes)); }

// Stored counters and histograms are written first, then gauges computed from the service's
// current state. It may run on the listener's thread, so what it reads must tolerate access from a
// thread other than the one changing it.
std::string exposition(const Service& service) {
    std::string out;
    family(out, "plyvane_build_info", "gauge", "The running program's version; always 1.");
    // The version travels as a label because a sample's value can only be a number.
    sample(out, "plyvane_build_info", {{"version", PROGRAM_VERSION}}, 1);
    auto& all = instruments();
    all.conversions.write(out);
    all.conversion_seconds.write(out);
    all.request_seconds.write(out);
    all.upload_seconds.write(out);
    all.queue_seconds.write(out);
    all.bytes_in.write(out);
    all.bytes_out.write(out);
    all.upload_bytes.write(out);
    all.download_bytes.write(out);
    all.refusals.write(out);

    const auto capacity = static_cast<double>(service.settings.max_concurrent_conversions);
    gauge(out, "plyvane_conversion_slots", "Conversion slots (MAX_CONCURRENT_CONVERSIONS).", capacity);
    // Derived rather than counted: with 4 slots and 1 available, 3 are in use. This holds only
    // while the semaphore is created with the same number of permits as the setting.
    gauge(out, "plyvane_conversion_slots_in_use", "Conversion slots held by running conversions.",
          capacity - static_cast<double>(service.slots.available()));
    gauge(out, "plyvane_conversion_queue_length", "Conversions waiting for a slot.",
          static_cast<double>(service.slots.waiting()));
    gauge(out, "plyvane_work_area_capacity_bytes", "Bytes the work area may hold (MAX_WORK_MB), 0 for no limit.",
          static_cast<double>(service.work_area.capacity_bytes()));
    gauge(out, "plyvane_work_area_reserved_bytes", "Bytes of the work area reserved by uploads and outputs in flight.",
          static_cast<double>(service.work_area.reserved_bytes()));
    gauge(out, "plyvane_job_store_bytes", "Bytes of the converted files this server keeps for download.",
          static_cast<double>(service.jobs.stored_bytes()));
    gauge(out, "plyvane_job_store_jobs", "Finished jobs this server keeps for download.",
          static_cast<double>(service.jobs.job_count()));
    gauge(out, "plyvane_redis_configured", "1 when jobs and rate limits are shared through Redis.",
          service.shared_store ? 1 : 0);
    // Without a shared store the series is left out, so a server that uses no Redis is not
    // reported as having one that is down.
    if (service.shared_store) {
        gauge(out, "plyvane_redis_up", "1 while the shared Redis answers.", service.shared_store->available() ? 1 : 0);
    }
    return out;
}

// The service is captured by reference and must outlive the layer. Wrapping the reply means that
// refusals from layers further in are counted, while those made by layers outside this one are
// not.
Layer metrics_layer(const Service& service, bool answer_here) {
    return [&service, answer_here](RequestPtr request, Reply reply, const Next& next) {
        // Answered before the request is passed on, so a scrape does not go through the inner
        // layers. When answer_here is false, /metrics is treated like any other path.
        if (answer_here && request->path == "/metrics" && (request->method == "GET" || request->method == "HEAD")) {
            reply(metrics_response(service));
            return;
        }
        next(std::move(request), [reply = std::move(reply)](Response response) {
            if (response.status >= 400) {
                // The code is read before the response is moved into the reply below.
                std::string code = refusal_code(response);
                instruments().refusals.add({{"status", std::to_string(response.status)}, {"code", code}}, 1);
            }
            reply(std::move(response));
        });
    };
}

// A single thread runs the context, so its handlers never overlap and need no lock. The acceptor
// is built from the context and must be declared after it, so that it is also destroyed first.
struct Listener::Impl {
    asio::io_context context{1};
    asio::ip::tcp::acceptor acceptor{context};
    Reader read;
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec) return;  // closed
            answer(std::move(socket));
            // Each accept arms the next one, which also keeps the context supplied with work so
            // that run() does not return.
            accept();
        });
    }

    // One request per connection, answered and closed: a scraper's GET /metrics, anything else 404.
    void answer(asio::ip::tcp::socket socket) {
        // The socket and buffer are shared with the handlers, which keeps them alive after this
        // function returns; the connection closes when the last handler lets go.
        auto peer = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        // Caps the request head at 16 KiB: when no blank line arrives within it, the read ends in
        // an error and the connection is dropped without an answer.
        auto buffer = std::make_shared<asio::streambuf>(16 * 1024);
        asio::async_read_until(*peer, *buffer, "\r\n\r\n", [this, peer, buffer](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;
            std::string head(asio::buffers_begin(buffer->data()), asio::buffers_end(buffer->data()));
            const std::string line = head.substr(0, head.find("\r\n"));
            std::string status = "404 Not Found", body = "not found\n";
            // The blank or question mark after the path keeps /metricsx from matching.
            if (line.rfind("GET /metrics ", 0) == 0 || line.rfind("GET /metrics?", 0) == 0) {
                status = "200 OK";
                // Runs on the listener's thread, so other scrapes wait until it returns.
                body = read();
            }
            // The write does not copy its buffer, so the completion handler holds this string
            // until the write has ended.
            auto answer = std::make_shared<std::string>("HTTP/1.1 " + status +
                                                        "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"
                                                        "\r\nContent-Length: " + std::to_string(body.size()) +
                                                        "\r\nConnection: close\r\n\r\n" + body);
            asio::async_write(*peer, asio::buffer(*answer), [peer, answer](const boost::system::error_code&, std::size_t) {
                boost::system::error_code ignored;
                peer->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            });
        });
    }
};

// Opening and binding happen in the caller's thread, so a port already taken surfaces here as a
// StartupError instead of being lost in the background. The host must be a numeric address, as no
// name lookup is made.
Listener::Listener(const std::string& host, std::uint16_t port, Reader read) : impl_(std::make_unique<Impl>()) {
    impl_->read = std::move(read);
    try {
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
        impl_->acceptor.open(endpoint.protocol());
        // Must be set before bind to have an effect; it lets a restarted service take the port
        // while old connections are still winding down.
        impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(endpoint);
        impl_->acceptor.listen();
    } catch (const std::exception& e) {
        throw StartupError("cannot listen for metrics on " + host + ":" + std::to_string(port) + ": " + e.what());
    }
    // Queued before the thread starts: run() returns at once when the context has no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

Listener::~Listener() {
    // The close is posted so that the acceptor is touched only by the thread that runs it.
    // Stopping the context abandons connections still open.
    asio::post(impl_->context, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->context.stop();
    });
    // The join must finish before impl_ is freed, because the thread works on it through a raw
    // pointer.
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket rather than remembering the argument, so a listener opened on port 0 reports the
// port the system chose.
std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace plyv::service::metrics
