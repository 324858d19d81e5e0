// Our own small OpenTelemetry layer: cumulative aggregation in process, OTLP/HTTP JSON export on one thread.
#include "backend/service/telemetry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "backend/service/settings.hpp"
#include "backend/support/curl_http.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service::telemetry {

namespace detail {

// Aggregates measurements in memory and posts them, along with finished server spans, as OTLP JSON
// from one background thread. Counter::add and Histogram::record find the point for an attribute
// set and update it under the instrument's mutex; the Exporter thread later reads the same points
// without resetting them. Ended spans take another path, through a bounded queue that the thread
// drains in batches. setup() has to come first because g_active gates recording, and shutdown()
// empties the points only after the thread has made its last export.
struct HistogramPoint {
    std::uint64_t count = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
    std::vector<std::uint64_t> buckets;
};

// name and description are kept as bare pointers, so they must outlive the instrument; the
// registry passes string literals. The histogram flag decides which of the two maps is filled and
// how the export reads it, and the other map stays empty.
struct Instrument {
    Instrument(const char* n, const char* d, bool h) : name(n), description(d), histogram(h) {}
    const char* name;
    const char* description;
    bool histogram;
    // Guards both maps. Each instrument has its own, so recording into one does not wait for
    // another.
    std::mutex mutex;
    std::map<Attributes, std::int64_t> sums;
    std::map<Attributes, HistogramPoint> points;
};

// The header only forward-declares this type, so Span's destructor and moves have to be defined in
// this file, where it is complete.
struct SpanData {
    std::string name;
    Attributes attributes;
    std::string trace_id;
    std::string span_id;
    // Both times are wall-clock nanoseconds since the Unix epoch, the form OTLP expects.
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    StatusCode code = StatusCode::Unset;
    std::string message;
};

}  // namespace detail

namespace {

using detail::HistogramPoint;
using detail::Instrument;
using detail::SpanData;

constexpr const char* LOGGER = "telemetry";
constexpr const char* SCOPE_NAME = "plyv";
// As the OpenTelemetry SDKs: attribute sets beyond this many per instrument fold into one overflow set,
// so a flood of distinct paths cannot grow memory without end.
constexpr std::size_t CARDINALITY_LIMIT = 2000;
// Four full batches (4 x 512). Once that many spans wait, new ones are dropped and the queued ones
// kept.
constexpr std::size_t SPAN_QUEUE_LIMIT = 2048;
// Serves both as the largest number of spans in one post and as the queue length that wakes the
// thread early.
constexpr std::size_t SPAN_BATCH = 512;
// Applied to each post. stop() joins the export thread, so a slow collector holds up shutdown for
// the posts still to be made.
constexpr double EXPORT_TIMEOUT_S = 10;
// OTLP's JSON form writes enums as their numbers, here and for the span kind below.
constexpr int AGGREGATION_CUMULATIVE = 2;
constexpr int SPAN_KIND_SERVER = 2;

// Only a cheap gate in front of recording, so relaxed reads are enough: the data behind it is
// protected by the mutexes.
std::atomic<bool> g_active{false};

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

const Attributes& overflow_set() {
    static const Attributes set{{"otel.metric.overflow", "true"}};
    return set;
}

std::string setting_or(const char* name, const char* fallback) {
    return environment::value(name).value_or(fallback);
}

// Returns two digits per byte, so 16 bytes give a 32-digit trace id and 8 bytes a 16-digit span
// id. The generator is per thread and needs no lock. bytes must be above zero, since an empty
// result counts as all zeros and the loop would never end.
std::string random_hex(std::size_t bytes) {
    thread_local std::mt19937_64 rng([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    static const char* digits = "0123456789abcdef";
    std::string out;
    do {
        out.clear();
        for (std::size_t i = 0; i < bytes; i += 8) {
            std::uint64_t r = rng();
            // Eight bytes come from each 64-bit draw, lowest byte first and high digit first
            // within it: a draw ending in 0x3a starts with "3a".
            for (std::size_t j = 0; j < 8 && i + j < bytes; ++j, r >>= 8) {
                out += digits[(r >> 4) & 0xF];
                out += digits[r & 0xF];
            }
        }
    } while (out.find_first_not_of('0') == std::string::npos);  // all-zero ids are invalid
    return out;
}

json::Value attributes_json(const Attributes& attributes) {
    json::Value list = json::Value::array();
    for (const auto& [key, value] : attributes)
        list.push_back({{"key", key}, {"value", {{"stringValue", value}}}});
    return list;
}

// The handles keep pointers to the instruments beside them, so the registry must stay at one
// address; it lives as a static in registry().
struct Registry {
    Instrument conversions{"plyv.conversions", "Total conversion requests completed", false};
    Instrument duration{"plyv.conversion_duration_ms", "End-to-end conversion pipeline duration in milliseconds",
                        true};
    Instrument file_size{"plyv.file_size_kb", "Input .3mf file size in kilobytes", true};
    Instrument keys_dropped{"plyv.keys_dropped", "Bambu-only keys removed per conversion", true};
    Instrument rules_matched{"plyv.rules_matched", "Filament rules matched per conversion", true};
    Instrument slots{"plyv.slots", "Filament slot count in source file", true};
    Instrument swap_pauses{"plyv.swap_pauses", "Filament swap pause markers inserted per conversion", true};
    Instrument upload_errors{"plyv.upload_errors", "Rejected uploads (bad file type, unrecognised format, oversized)",
                             false};
    Instrument http_errors{"plyv.http_errors", "HTTP 4xx/5xx responses by status code and path", false};

    Counter conversions_handle{conversions};
    Histogram duration_handle{duration};
    Histogram file_size_handle{file_size};
    Histogram keys_dropped_handle{keys_dropped};
    Histogram rules_matched_handle{rules_matched};
    Histogram slots_handle{slots};
    Histogram swap_pauses_handle{swap_pauses};
    Counter upload_errors_handle{upload_errors};
    Counter http_errors_handle{http_errors};

    // Export, clear() and snapshot() all walk this list. An instrument missing from it would still
    // record but would never be sent or reset.
    std::vector<Instrument*> all() {
        return {&conversions, &duration,    &file_size,     &keys_dropped, &rules_matched,
                &slots,       &swap_pauses, &upload_errors, &http_errors};
    }

    // Locks one instrument at a time and drops only the points; instruments and handles stay valid
    // for callers that hold them.
    void clear() {
        for (Instrument* i : all()) {
            std::lock_guard lock(i->mutex);
            i->sums.clear();
            i->points.clear();
        }
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

// The export side: a span queue and the thread that posts metrics and spans.
class Exporter {
public:
    // The start time is taken once and sent with each metric point as the beginning of its
    // cumulative window.
    Exporter(std::string endpoint, std::string service, SetupOptions options)
        : endpoint_(std::move(endpoint)),
          service_(std::move(service)),
          options_(options),
          start_ns_(now_ns()),
          thread_([this] { loop(); }) {}

    // Needed because destroying a thread that is still joinable terminates the process; after an
    // earlier stop() it changes nothing.
    ~Exporter() { stop(); }

    // Returns after the last export; later spans are ignored.
    void stop() {
        {
            // Set under the mutex so the loop cannot test the flag, miss the change and then sleep
            // through the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A separate mutex lets several callers stop at once: the first joins, the others wait
        // here and then find nothing to join. mutex_ must be free by now, because the thread takes
        // it for its last export.
        std::lock_guard join_lock(join_mutex_);
        if (thread_.joinable()) thread_.join();
    }

    void enqueue(SpanData span) {
        bool full_batch = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || spans_.size() >= SPAN_QUEUE_LIMIT) return;  // dropped, as a batch processor does
            spans_.push_back(std::move(span));
            full_batch = spans_.size() >= SPAN_BATCH;
        }
        // Shorter queues wake nobody and wait for the span deadline. Notifying after the unlock
        // spares the woken thread an immediate wait for the mutex.
        if (full_batch) wake_.notify_all();
    }

    std::uint64_t start_ns() const { return start_ns_; }

private:
    void loop() {
        using clock = std::chrono::steady_clock;
        // Deadlines use the steady clock, so changes to the system time neither delay nor rush an
        // export.
        auto next_metrics = clock::now() + options_.metric_interval;
        auto next_spans = clock::now() + options_.span_delay;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // Sleeps until the earlier deadline, a full batch or a stop. With the default options
            // the first wake is at 5 s for spans, and metrics follow at about 15 s.
            wake_.wait_until(lock, std::min(next_metrics, next_spans),
                             [&] { return stopping_ || spans_.size() >= SPAN_BATCH; });
            if (stopping_) break;
            auto now = clock::now();
            bool spans_due = now >= next_spans || spans_.size() >= SPAN_BATCH;
            // Counted from now and not from the missed deadline, so slow posts do not leave a
            // backlog of overdue exports.
            if (spans_due) next_spans = now + options_.span_delay;
            bool metrics_due = now >= next_metrics;
            if (metrics_due) next_metrics = now + options_.metric_interval;
            // Posting happens without the lock, so requests can go on queueing spans while the
            // collector is slow. export_spans() also takes this mutex itself and would deadlock if
            // it were still held.
            lock.unlock();
            // Sends one batch at most. If 512 or more spans remain, the wait condition already
            // holds and the next round follows at once.
            if (spans_due) export_spans(false);
            if (metrics_due) export_metrics();
            lock.lock();
        }
        lock.unlock();
        // Last export when stopping, so nothing recorded before shutdown() is lost.
        export_spans(true);
        export_metrics();
    }

    void export_metrics() {
        json::Value metrics = json::Value::array();
        std::uint64_t now = now_ns();
        // OTLP's JSON form carries 64-bit integers as decimal strings, hence the conversions here
        // and for the counts below.
        std::string start = std::to_string(start_ns_);
        std::string time = std::to_string(now);
        for (Instrument* inst : registry().all()) {
            json::Value points = json::Value::array();
            {
                // Held only while this instrument is turned into JSON; the post comes after all
                // locks are released, so recording never waits for the network.
                std::lock_guard lock(inst->mutex);
                if (!inst->histogram) {
                    // Sums are read and not reset. Each export carries the totals since setup(),
                    // so a failed post is made up for by the next successful one.
                    for (const auto& [attrs, sum] : inst->sums)
                        points.push_back({{"attributes", attributes_json(attrs)},
                                          {"startTimeUnixNano", start},
                                          {"timeUnixNano", time},
                                          {"asInt", std::to_string(sum)}});
                } else {
                    for (const auto& [attrs, p] : inst->points) {
                        json::Value buckets = json::Value::array();
                        for (auto c : p.buckets) buckets.push_back(std::to_string(c));
                        points.push_back({{"attributes", attributes_json(attrs)},
                                          {"startTimeUnixNano", start},
                                          {"timeUnixNano", time},
                                          {"count", std::to_string(p.count)},
                                          {"sum", p.sum},
                                          {"bucketCounts", std::move(buckets)},
                                          {"explicitBounds", default_bucket_boundaries()},
                                          {"min", p.min},
                                          {"max", p.max}});
                    }
                }
            }
            // An instrument with nothing recorded is left out, and when that holds for all of them
            // no request is made.
            if (points.empty()) continue;
            json::Value metric = {{"name", inst->name}, {"description", inst->description}};
            if (inst->histogram)
                metric["histogram"] = {{"dataPoints", std::move(points)},
                                       {"aggregationTemporality", AGGREGATION_CUMULATIVE}};
            else
                metric["sum"] = {{"dataPoints", std::move(points)},
                                 {"aggregationTemporality", AGGREGATION_CUMULATIVE},
                                 {"isMonotonic", true}};
            metrics.push_back(std::move(metric));
        }
        if (metrics.empty()) return;
        send("/v1/metrics", envelope("resourceMetrics", "scopeMetrics", "metrics", std::move(metrics)));
    }

    // With all set, repeats until the queue is empty. That ends because stop() has already set
    // stopping_, which makes enqueue() refuse new spans.
    void export_spans(bool all) {
        for (;;) {
            std::vector<SpanData> batch;
            {
                std::lock_guard lock(mutex_);
                // Spans leave the queue before they are posted, so a batch whose post fails is not
                // sent again.
                while (!spans_.empty() && batch.size() < SPAN_BATCH) {
                    batch.push_back(std::move(spans_.front()));
                    spans_.pop_front();
                }
            }
            if (batch.empty()) return;
            json::Value spans = json::Value::array();
            for (const auto& s : batch) {
                json::Value status = {{"code", static_cast<int>(s.code)}};
                if (!s.message.empty()) status["message"] = s.message;
                // No parent id is written: each Span draws its own trace id and is therefore the
                // root of its own trace.
                spans.push_back({{"traceId", s.trace_id},
                                 {"spanId", s.span_id},
                                 {"name", s.name},
                                 {"kind", SPAN_KIND_SERVER},
                                 {"startTimeUnixNano", std::to_string(s.start_ns)},
                                 {"endTimeUnixNano", std::to_string(s.end_ns)},
                                 {"attributes", attributes_json(s.attributes)},
                                 {"status", std::move(status)}});
            }
            send("/v1/traces", envelope("resourceSpans", "scopeSpans", "spans", std::move(spans)));
            if (!all) return;
        }
    }

    // {resource*: [{resource, scope*: [{scope: {name}, items}]}]}: one resource, one scope.
    json::Value envelope(const char* resource_key, const char* scope_key, const char* items_key,
                         json::Value items) const {
        json::Value scope = json::Value::object();
        scope["scope"] = {{"name", SCOPE_NAME}};
        scope[items_key] = std::move(items);
        json::Value resource = json::Value::object();
        resource["resource"] = {{"attributes", attributes_json({{"service.name", service_}})}};
        resource[scope_key] = json::Value::array({std::move(scope)});
        json::Value body = json::Value::object();
        body[resource_key] = json::Value::array({std::move(resource)});
        return body;
    }

    // Turns a non-2xx status and a thrown error into the same failure text, so a collector that is
    // down does not end the export thread.
    void send(const char* path, const json::Value& body) {
        std::string url = endpoint_ + path;  // plain concatenation: a trailing "/" gives "//v1"
        std::string failure;
        try {
            http::RequestOptions options;
            options.timeout_s = EXPORT_TIMEOUT_S;
            options.max_time_s = EXPORT_TIMEOUT_S;
            auto response = http::post(url, json::write_compact(body), "application/json", options);
            if (response.status < 200 || response.status >= 300)
                failure = "HTTP " + std::to_string(response.status);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The flag is touched only on failure, so the first failure of this exporter is logged and
        // later ones stay silent, even after a success in between.
        if (!failure.empty() && !warned_.exchange(true))
            log::warning(LOGGER, "OpenTelemetry export to " + url + " failed: " + failure);
    }

    const std::string endpoint_;
    const std::string service_;
    const SetupOptions options_;
    const std::uint64_t start_ns_;
    // Guards spans_ and stopping_. The const members above are read by the thread without a lock.
    std::mutex mutex_;
    std::mutex join_mutex_;
    std::condition_variable wake_;
    std::deque<SpanData> spans_;
    bool stopping_ = false;
    std::atomic<bool> warned_{false};
    std::thread thread_;  // last member: started once everything above exists
};

std::mutex g_setup_mutex;
std::shared_ptr<Exporter> g_exporter;  // guarded by g_setup_mutex; spans take a copy to enqueue

// The returned copy keeps the exporter alive while a span is handed over, even if shutdown()
// removes it meanwhile; enqueue() then sees stopping_ and drops the span.
std::shared_ptr<Exporter> current_exporter() {
    std::lock_guard lock(g_setup_mutex);
    return g_exporter;
}

// Stops the export thread when the process ends without shutdown().
struct ExitGuard {
    ~ExitGuard() {
        g_active = false;
        std::shared_ptr<Exporter> e;
        {
            // The exporter is taken out under the lock but stopped outside it, so threads ending
            // spans are not blocked behind the final posts.
            std::lock_guard lock(g_setup_mutex);
            e.swap(g_exporter);
        }
        if (e) e->stop();
    }
};

void record_histogram(Instrument& inst, double value, const Attributes& attributes) {
    // One NaN or infinity would spoil the running sum for good, and JSON has no number for either.
    if (!std::isfinite(value)) return;
    const auto& bounds = default_bucket_boundaries();
    std::lock_guard lock(inst.mutex);
    auto it = inst.points.find(attributes);
    if (it == inst.points.end()) {
        // Sets already known were found above and keep their own point. With 2000 stored, only a
        // new set is redirected to the overflow point.
        const Attributes& key = inst.points.size() >= CARDINALITY_LIMIT ? overflow_set() : attributes;
        it = inst.points.try_emplace(key).first;
        // The overflow point may already exist, and filling its buckets again would wipe its
        // counts. The extra bucket takes values above the last bound: 15 bounds make 16 buckets.
        if (it->second.buckets.empty()) it->second.buckets.assign(bounds.size() + 1, 0);
    }
    HistogramPoint& p = it->second;
    // The first value has to set both ends; otherwise the initial 0 would remain as the minimum of
    // positive values.
    if (p.count == 0) {
        p.min = value;
        p.max = value;
    } else {
        p.min = std::min(p.min, value);
        p.max = std::max(p.max, value);
    }
    ++p.count;
    p.sum += value;
    // Buckets hold (previous bound, bound]: the first bound not below the value.
    auto index = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    // With the default bounds 5 goes to index 1, the bucket (0, 5], 7 to index 2, and 20000 to
    // index 15, the last one.
    ++p.buckets[index];
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

void Counter::add(std::int64_t value, const Attributes& attributes) const noexcept {
    if (!g_active.load(std::memory_order_relaxed) || value < 0) return;  // a monotonic sum never goes down
    // The function is noexcept, so a failed allocation in the map would end the process if it were
    // not swallowed here. The measurement is lost instead.
    try {
        std::lock_guard lock(instrument_->mutex);
        auto it = instrument_->sums.find(attributes);
        if (it == instrument_->sums.end()) {
            const Attributes& key = instrument_->sums.size() >= CARDINALITY_LIMIT ? overflow_set() : attributes;
            it = instrument_->sums.try_emplace(key, 0).first;
        }
        it->second += value;
    } catch (...) {
    }
}

void Histogram::record(double value, const Attributes& attributes) const noexcept {
    if (!g_active.load(std::memory_order_relaxed)) return;
    try {
        record_histogram(*instrument_, value, attributes);
    } catch (...) {
    }
}

Counter& conversions_counter() { return registry().conversions_handle; }
Histogram& conversion_duration() { return registry().duration_handle; }
Histogram& file_size_histogram() { return registry().file_size_handle; }
Histogram& keys_dropped_histogram() { return registry().keys_dropped_handle; }
Histogram& rules_matched_histogram() { return registry().rules_matched_handle; }
Histogram& slots_histogram() { return registry().slots_handle; }
Histogram& swap_pauses_histogram() { return registry().swap_pauses_handle; }
Counter& upload_errors_counter() { return registry().upload_errors_handle; }
Counter& http_errors_counter() { return registry().http_errors_handle; }

const std::vector<double>& default_bucket_boundaries() {
    // Must stay in ascending order for the binary search in record_histogram(). The same list is
    // exported as explicitBounds, so bucket counts and bounds keep matching.
    static const std::vector<double> bounds{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
    return bounds;
}

bool otel_enabled() {
    std::string flag = text::lower(text::trim(setting_or("OTEL_ENABLED", "")));
    // Only these three words switch telemetry off; other text, such as "off", leaves the decision
    // to the endpoint.
    if (flag == "false" || flag == "0" || flag == "no") return false;
    return !text::trim(setting_or("OTEL_EXPORTER_OTLP_ENDPOINT", "")).empty();
}

void setup() { setup(SetupOptions{}); }

void setup(const SetupOptions& options) {
    if (!otel_enabled()) return;
    std::string endpoint = text::trim(setting_or("OTEL_EXPORTER_OTLP_ENDPOINT", ""));
    std::string service = setting_or("OTEL_SERVICE_NAME", "plyv-converter");
    registry();
    static ExitGuard exit_guard;  // constructed after the registry, so destroyed before it
    {
        std::lock_guard lock(g_setup_mutex);
        // A second call keeps the running exporter, and its new options are ignored.
        if (g_exporter) return;
        registry().clear();
        g_exporter = std::make_shared<Exporter>(endpoint, service, options);
        // Set last, so recording opens only on emptied points with a running exporter, and stays
        // closed if the thread could not be started.
        g_active = true;
    }
    log::info(LOGGER, text::printf("OpenTelemetry active  service=%s  endpoint=%s", service.c_str(), endpoint.c_str()));
}

void shutdown() {
    std::shared_ptr<Exporter> exporter;
    {
        std::lock_guard lock(g_setup_mutex);
        // Taking the pointer out lets only one of several concurrent callers go on; the others
        // find it null and return.
        exporter.swap(g_exporter);
    }
    if (!exporter) return;
    g_active = false;
    exporter->stop();
    // Has to follow stop(), whose last export still reads these points.
    registry().clear();
}

void record_conversion(const ConversionRecord& r) noexcept {
    if (!g_active.load(std::memory_order_relaxed)) return;
    try {
        // The full set goes only to the counter and the duration. The other instruments get the
        // status alone or with one flag, which keeps their number of distinct points small.
        Attributes common{{"profile", r.profile},
                          {"status", r.status},
                          {"painted", bool_text(r.is_painted)},
                          {"vlh", bool_text(r.has_vlh)},
                          {"source_printer", r.source_printer},
                          {"already_converted", bool_text(r.already_converted)}};
        // The key is absent when there is no reason, not present with an empty value.
        if (!r.error_reason.empty()) common["error_reason"] = r.error_reason;
        Attributes status_only{{"status", r.status}};
        conversions_counter().add(1, common);
        conversion_duration().record(r.duration_ms, common);
        file_size_histogram().record(r.file_size_kb, {{"status", r.status}, {"painted", bool_text(r.is_painted)}});
        keys_dropped_histogram().record(static_cast<double>(r.keys_dropped), status_only);
        rules_matched_histogram().record(static_cast<double>(r.rules_matched), status_only);
        // A conversion without a slot count adds no point, so this histogram can count fewer
        // conversions than the counter does.
        if (r.n_slots > 0) slots_histogram().record(static_cast<double>(r.n_slots), status_only);
        if (r.swap_pauses_requested)
            swap_pauses_histogram().record(static_cast<double>(r.swap_pauses_inserted),
                                           {{"status", r.status}, {"skipped_painted", bool_text(r.swap_pauses_skipped)}});
    } catch (...) {
    }
}

// Spans

Span::Span(std::string name, Attributes attributes) {
    // A null data_ is the "not recording" state that the other methods test, so a span created
    // while telemetry is off stays inert even if setup() runs later.
    if (!g_active.load(std::memory_order_relaxed)) return;
    try {
        data_ = std::make_unique<SpanData>();
        data_->name = std::move(name);
        data_->attributes = std::move(attributes);
        data_->trace_id = random_hex(16);
        data_->span_id = random_hex(8);
        data_->start_ns = now_ns();
    } catch (...) {
        // Drops a half-filled span, so a failure here leaves one that is not recording and the
        // caller's request carries on.
        data_.reset();
    }
}

Span::~Span() { end(); }
// The source is left with a null data_, so its destructor sends nothing and the span is queued
// once.
Span::Span(Span&&) noexcept = default;
Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        // The span being replaced is finished and queued first; otherwise its data would be lost.
        end();
        data_ = std::move(other.data_);
    }
    return *this;
}

void Span::set_attribute(const std::string& key, const std::string& value) {
    if (data_) data_->attributes[key] = value;
}

void Span::set_status(StatusCode code, std::string message) {
    if (!data_) return;
    data_->code = code;
    // Only an error keeps its text. A later call with another code also clears an earlier error
    // message.
    data_->message = code == StatusCode::Error ? std::move(message) : std::string();
}

void Span::end() {
    if (!data_) return;
    // Taken out first, so a second end() or the destructor finds nothing to send, even if queueing
    // fails.
    std::unique_ptr<SpanData> data = std::move(data_);
    try {
        data->end_ns = now_ns();
        // After shutdown() there is no exporter and the span is discarded.
        if (auto exporter = current_exporter()) exporter->enqueue(std::move(*data));
    } catch (...) {
    }
}

// Both ids are gone once end() has run, so read them before it.
std::string Span::trace_id() const { return data_ ? data_->trace_id : std::string(); }
std::string Span::span_id() const { return data_ ? data_->span_id : std::string(); }

std::vector<PointSnapshot> snapshot() {
    std::vector<PointSnapshot> out;
    for (Instrument* inst : registry().all()) {
        // Locked per instrument, so under load the entries of different metrics may stem from
        // slightly different moments.
        std::lock_guard lock(inst->mutex);
        for (const auto& [attrs, sum] : inst->sums) {
            PointSnapshot p;
            p.metric = inst->name;
            p.attributes = attrs;
            p.sum_int = sum;
            out.push_back(std::move(p));
        }
        for (const auto& [attrs, h] : inst->points) {
            PointSnapshot p;
            p.metric = inst->name;
            p.attributes = attrs;
            p.count = h.count;
            p.sum = h.sum;
            p.min = h.min;
            p.max = h.max;
            p.bucket_counts = h.buckets;
            out.push_back(std::move(p));
        }
    }
    return out;
}

}  // namespace plyv::service::telemetry
