// Metrics and server spans exported over OTLP/HTTP (JSON) when a collector is configured; inert otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plyv::service::telemetry {

// Attribute sets: every value is text ("true"/"false" for booleans).
using Attributes = std::map<std::string, std::string>;

namespace detail {
struct Instrument;
struct SpanData;
}  // namespace detail

// Monotonic sum. Inert until setup() switched telemetry on; never throws.
class Counter {
public:
    void add(std::int64_t value, const Attributes& attributes = {}) const noexcept;
    explicit Counter(detail::Instrument& instrument) : instrument_(&instrument) {}

private:
    detail::Instrument* instrument_;
};

// Explicit-bucket histogram with the default boundaries. Inert until setup(); never throws.
class Histogram {
public:
    void record(double value, const Attributes& attributes = {}) const noexcept;
    explicit Histogram(detail::Instrument& instrument) : instrument_(&instrument) {}

private:
    detail::Instrument* instrument_;
};

// The nine instruments. They exist for the whole process; callers record unconditionally.
Counter& conversions_counter();
Histogram& conversion_duration();
Histogram& file_size_histogram();
Histogram& keys_dropped_histogram();
Histogram& rules_matched_histogram();
Histogram& slots_histogram();
Histogram& swap_pauses_histogram();
Counter& upload_errors_counter();
Counter& http_errors_counter();

// OTEL_ENABLED is not "false"/"0"/"no" (trimmed, any case) and OTEL_EXPORTER_OTLP_ENDPOINT, trimmed, is set.
bool otel_enabled();

struct SetupOptions {
    std::chrono::milliseconds metric_interval{15000};
    std::chrono::milliseconds span_delay{5000};  // longest wait before queued spans are sent
};

// Switches export on when otel_enabled() says so; does nothing otherwise or when already on.
void setup();
void setup(const SetupOptions& options);

// Stops the export thread after a last export of metrics and queued spans, and makes every
// instrument inert again (recorded values are forgotten). Safe to call when telemetry is off.
void shutdown();

// One finished conversion. Required fields have no meaningful default.
struct ConversionRecord {
    std::string profile;          // required
    std::string status;           // required: "success" or "error"
    double duration_ms = 0;       // required
    double file_size_kb = 0;      // required
    std::int64_t keys_dropped = 0;   // required
    std::int64_t rules_matched = 0;  // required
    bool is_painted = false;
    bool has_vlh = false;
    std::int64_t n_slots = 0;
    bool swap_pauses_requested = false;
    std::int64_t swap_pauses_inserted = 0;
    bool swap_pauses_skipped = false;
    std::string source_printer = "unknown";
    bool already_converted = false;
    std::string error_reason;
};

// Writes one conversion into the seven conversion instruments; never throws.
void record_conversion(const ConversionRecord& record) noexcept;

enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

// A server span, sent when it ends (at the latest when destroyed). Costs nothing when telemetry is off.
class Span {
public:
    explicit Span(std::string name, Attributes attributes = {});
    ~Span();
    Span(Span&&) noexcept;
    Span& operator=(Span&&) noexcept;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    void set_attribute(const std::string& key, const std::string& value);
    void set_status(StatusCode code, std::string message = {});
    void end();

    bool recording() const { return data_ != nullptr; }
    std::string trace_id() const;  // 32 hex digits, "" when not recording
    std::string span_id() const;   // 16 hex digits, "" when not recording

private:
    std::unique_ptr<detail::SpanData> data_;
};

// What the next metric export would carry, for inspection: one entry per metric and attribute set.
struct PointSnapshot {
    std::string metric;
    Attributes attributes;
    std::int64_t sum_int = 0;  // counters
    std::uint64_t count = 0;   // histograms from here on
    double sum = 0;
    double min = 0;
    double max = 0;
    std::vector<std::uint64_t> bucket_counts;
};
std::vector<PointSnapshot> snapshot();

// The default explicit-bucket boundaries of OpenTelemetry.
const std::vector<double>& default_bucket_boundaries();

}  // namespace plyv::service::telemetry
