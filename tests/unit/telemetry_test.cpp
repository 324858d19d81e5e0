// Telemetry: the enabled test, inert instruments, what record_conversion writes, and the OTLP/HTTP export.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "backend/service/telemetry.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "support/child_process.hpp"
#include "support/http_sink.hpp"
#include "support/scoped_env.hpp"

namespace plyv::service {
namespace {

using telemetry::Attributes;
using telemetry::PointSnapshot;

using testing::HttpSink;

// A loopback port on which nothing listens.
std::string closed_endpoint() { return "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()); }

// Returns one point per attribute set recorded for the metric, and an empty list if nothing was
// recorded, which is how the tests check that an instrument stayed untouched.
std::vector<PointSnapshot> points_of(const std::string& metric) {
    std::vector<PointSnapshot> out;
    for (auto& p : telemetry::snapshot())
        if (p.metric == metric) out.push_back(p);
    return out;
}

// The numbers all differ, so a value written to the wrong instrument shows up in the comparison.
// Designated initialisers must keep the order in which the struct declares its fields.
telemetry::ConversionRecord full_record() {
    return {.profile = "u1_pla",
            .status = "error",
            .duration_ms = 1234.5,
            .file_size_kb = 88.25,
            .keys_dropped = 17,
            .rules_matched = 2,
            .is_painted = true,
            .has_vlh = false,
            .n_slots = 4,
            .swap_pauses_requested = true,
            .swap_pauses_inserted = 3,
            .swap_pauses_skipped = true,
            .source_printer = "Bambu Lab X1 Carbon",
            .already_converted = false,
            .error_reason = "bad_archive"};
}

// The switch is trimmed and compared without regard to case, and only the listed negative words
// turn telemetry off: "off" is not one of them and leaves it on. A missing or blank endpoint turns
// it off whatever the switch says.
TEST(TelemetryEnabled, SwitchAndEndpoint) {
    struct Case {
        std::optional<std::string> enabled;
        std::optional<std::string> endpoint;
        bool on;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "http://collector:4318", true},
                                           {"  No ", "http://collector:4318", false},
                                           {"FALSE", "http://collector:4318", false},
                                           {"0", "http://collector:4318", false},
                                           {"off", "http://collector:4318", true},
                                           {"yes", " http://collector:4318 ", true},
                                           {"true", std::nullopt, false},
                                           {"true", "   ", false},
                                           {std::nullopt, std::nullopt, false}}) {
        // Declared inside the loop so that each row has its own environment guard.
        testing::ScopedEnv env;
        env.set("OTEL_ENABLED", c.enabled).set("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint);
        EXPECT_EQ(telemetry::otel_enabled(), c.on) << c.enabled.value_or("<unset>") << " / "
                                                   << c.endpoint.value_or("<unset>");
    }
}

// The endpoint is a working sink, so silence here can only come from the switch. The 10 ms
// intervals give a wrongly started exporter every chance to send something.
TEST(TelemetryOff, EveryCallSucceedsAndRecordsNothing) {
    HttpSink sink;
    testing::ScopedEnv env;
    env.set("OTEL_ENABLED", "false").set("OTEL_EXPORTER_OTLP_ENDPOINT", sink.url());
    log::Capture logs;
    telemetry::setup({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
    telemetry::record_conversion(full_record());
    telemetry::http_errors_counter().add(1, {{"status", "404"}, {"path", "/x"}});
    telemetry::upload_errors_counter().add(1, {{"reason", "bad_extension"}});
    telemetry::slots_histogram().record(3);
    telemetry::Span span("GET /api/health");
    span.set_attribute("http.route", "/api/health");
    span.end();
    // A span made while telemetry is off still accepts attributes and end(), but it has no trace
    // id, so callers need no check of their own before using one.
    EXPECT_FALSE(span.recording());
    EXPECT_EQ(span.trace_id(), "");
    EXPECT_TRUE(telemetry::snapshot().empty());
    EXPECT_TRUE(logs.messages("telemetry").empty());
    // Shutdown comes before the sink is checked because it flushes: anything held back would have
    // been sent by then.
    telemetry::shutdown();
    EXPECT_TRUE(sink.requests().empty());
}

// Starts telemetry afresh for each test and stops it afterwards. Several tests expect exactly one
// point for a metric, so they depend on setup beginning with empty aggregates when they run in the
// same process.
class TelemetryOn : public ::testing::Test {
protected:
    void SetUp() override {
        // The switch is unset on purpose, since an endpoint alone is enough to turn telemetry on.
        env_.set("OTEL_ENABLED", std::nullopt).set("OTEL_EXPORTER_OTLP_ENDPOINT", sink_.url());
        env_.set("OTEL_SERVICE_NAME", std::nullopt);
        // Long intervals: these tests look at the aggregation, not at the export.
        telemetry::setup({std::chrono::hours(1), std::chrono::hours(1)});
    }
    // Runs before the members are destroyed, so the final flush still finds the sink listening. It
    // also runs when an ASSERT has ended the test early.
    void TearDown() override { telemetry::shutdown(); }

    // Declared before env_, so it is destroyed after it.
    HttpSink sink_;
    testing::ScopedEnv env_;
};

TEST_F(TelemetryOn, RecordConversionWritesEachInstrumentWithItsAttributeSet) {
    telemetry::record_conversion(full_record());
    // The full set belongs to the conversion counter and the duration histogram only. The other
    // instruments carry a reduced set, which keeps down the number of separate series. Booleans
    // are written as the strings "true" and "false".
    Attributes common{{"profile", "u1_pla"},          {"status", "error"},
                      {"painted", "true"},            {"vlh", "false"},
                      {"source_printer", "Bambu Lab X1 Carbon"}, {"already_converted", "false"},
                      {"error_reason", "bad_archive"}};
    struct Expected {
        const char* metric;
        Attributes attributes;
        double value;
    };
    for (const auto& e : std::vector<Expected>{
             {"plyv.conversion_duration_ms", common, 1234.5},
             {"plyv.file_size_kb", {{"status", "error"}, {"painted", "true"}}, 88.25},
             {"plyv.keys_dropped", {{"status", "error"}}, 17},
             {"plyv.rules_matched", {{"status", "error"}}, 2},
             {"plyv.slots", {{"status", "error"}}, 4},
             {"plyv.swap_pauses", {{"status", "error"}, {"skipped_painted", "true"}}, 3}}) {
        auto points = points_of(e.metric);
        // Stops the test before points[0] is read from an empty list, and also catches a record
        // that was split over two attribute sets.
        ASSERT_EQ(points.size(), 1u) << e.metric;
        EXPECT_EQ(points[0].attributes, e.attributes) << e.metric;
        EXPECT_EQ(points[0].count, 1u) << e.metric;
        EXPECT_DOUBLE_EQ(points[0].sum, e.value) << e.metric;
    }
    auto conversions = points_of("plyv.conversions");
    ASSERT_EQ(conversions.size(), 1u);
    EXPECT_EQ(conversions[0].attributes, common);
    // Counters are read through sum_int, histograms through sum.
    EXPECT_EQ(conversions[0].sum_int, 1);
}

// Records two conversions in turn. The first must leave the slots and pauses instruments
// untouched; the second must write a pause count although that count is zero.
TEST_F(TelemetryOn, OptionalInstrumentsFollowTheirConditions) {
    // Failure paths: no slots, pauses not requested (whatever the inserted count says), no reason.
    telemetry::record_conversion({.profile = "p", .status = "error", .duration_ms = 1, .file_size_kb = 1,
                                  .keys_dropped = 0, .rules_matched = 0, .n_slots = 0,
                                  .swap_pauses_requested = false, .swap_pauses_inserted = 5});
    EXPECT_TRUE(points_of("plyv.slots").empty());
    EXPECT_TRUE(points_of("plyv.swap_pauses").empty());
    // Has to run before the second record, whose different status adds a second point to this
    // counter.
    ASSERT_EQ(points_of("plyv.conversions").size(), 1u);
    // An absent reason leaves the attribute out altogether, while an absent printer is filled in
    // as "unknown".
    EXPECT_EQ(points_of("plyv.conversions")[0].attributes.count("error_reason"), 0u);
    EXPECT_EQ(points_of("plyv.conversions")[0].attributes.at("source_printer"), "unknown");

    // Requested with none inserted still records a 0.
    telemetry::record_conversion({.profile = "p", .status = "success", .duration_ms = 1, .file_size_kb = 1,
                                  .keys_dropped = 0, .rules_matched = 0, .swap_pauses_requested = true});
    auto pauses = points_of("plyv.swap_pauses");
    // The first record left no point here, so this one comes from the second record alone.
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].attributes, (Attributes{{"status", "success"}, {"skipped_painted", "false"}}));
    EXPECT_EQ(pauses[0].count, 1u);
    EXPECT_EQ(pauses[0].sum, 0.0);
    // The first bucket takes values up to and including 0, so the zero is counted there and stays
    // distinct from no recording at all.
    EXPECT_EQ(pauses[0].bucket_counts[0], 1u);
}

TEST_F(TelemetryOn, HistogramBucketsAreUpperInclusiveWithTheDefaultBounds) {
    // The values sit on and just past the bounds: 5.0 still belongs to the bucket ending at 5
    // while 5.5 moves to the next, and 10000 is the last value before the overflow bucket.
    for (double v : {0.0, 5.0, 5.5, 10000.0, 10001.0, 10001.0}) telemetry::slots_histogram().record(v);
    auto points = points_of("plyv.slots");
    ASSERT_EQ(points.size(), 1u);
    // Fifteen bounds give sixteen buckets, the last one open-ended.
    std::vector<std::uint64_t> expected(16, 0);
    expected[0] = 1;   // (-inf, 0]
    expected[1] = 1;   // (0, 5]
    expected[2] = 1;   // (5, 10]
    expected[14] = 1;  // (7500, 10000]
    expected[15] = 2;  // (10000, +inf)
    EXPECT_EQ(points[0].bucket_counts, expected);
    EXPECT_EQ(points[0].count, 6u);
    EXPECT_EQ(points[0].min, 0.0);
    EXPECT_EQ(points[0].max, 10001.0);
}

// Each distinct attribute set keeps its own sum: the two 404 steps add up to 2, and the 500 series
// stays at 1 because the step of -3 is ignored.
TEST_F(TelemetryOn, CountersSumPerAttributeSet) {
    auto& errors = telemetry::http_errors_counter();
    errors.add(1, {{"status", "404"}, {"path", "/a"}});
    errors.add(1, {{"status", "404"}, {"path", "/a"}});
    errors.add(1, {{"status", "500"}, {"path", "/a"}});
    errors.add(-3, {{"status", "500"}, {"path", "/a"}});  // a monotonic sum ignores negative steps
    auto points = points_of("plyv.http_errors");
    ASSERT_EQ(points.size(), 2u);
    // The checks by index need the 404 point first. That fits both the order of first use and
    // sorted order, so keep it in mind when adding another attribute set.
    EXPECT_EQ(points[0].attributes.at("status"), "404");
    EXPECT_EQ(points[0].sum_int, 2);
    EXPECT_EQ(points[1].sum_int, 1);
}

// Expects exactly one message, with the endpoint trimmed. The empty service name leaves nothing
// between "service=" and the two spaces that follow, so no default name is put in its place.
TEST(TelemetrySetup, LogsTheActiveLine) {
    HttpSink sink;
    testing::ScopedEnv env;
    env.set("OTEL_ENABLED", "true").set("OTEL_EXPORTER_OTLP_ENDPOINT", "  " + sink.url() + "  ");
    env.set("OTEL_SERVICE_NAME", "");  // set but empty stays empty
    // Must exist before setup, which is the call that writes the line.
    log::Capture logs;
    telemetry::setup();
    telemetry::shutdown();
    EXPECT_EQ(logs.messages("telemetry"),
              std::vector<std::string>{"OpenTelemetry active  service=  endpoint=" + sink.url()});
}

// Reads the attribute list of the OTLP JSON form back into a map.
Attributes attributes_from(const json::Value& list) {
    Attributes out;
    // at() throws when a key is missing, so an attribute that is not a string value fails the test
    // instead of being skipped.
    for (const auto& a : list) out[a.at("key").get<std::string>()] = a.at("value").at("stringValue").get<std::string>();
    return out;
}

// The pointer refers into the array passed in, so the parsed document must outlive it. It is null
// when no metric has that name, and callers check this before using it.
const json::Value* find_metric(const json::Value& metrics, const std::string& name) {
    for (const auto& m : metrics)
        if (m.at("name") == name) return &m;
    return nullptr;
}

// Accepts lower-case digits only and an exact length, so the empty id of an inert span does not
// pass.
bool all_hex(const std::string& s, std::size_t length) {
    return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Follows data from the instruments through the periodic export to the request bodies, then checks
// the OTLP JSON field by field. The short intervals let the export happen while telemetry is still
// running.
TEST(TelemetryExport, PostsOtlpJsonMetricsAndSpans) {
    HttpSink sink;
    testing::ScopedEnv env;
    env.set("OTEL_ENABLED", std::nullopt).set("OTEL_EXPORTER_OTLP_ENDPOINT", sink.url());
    env.set("OTEL_SERVICE_NAME", "converter-test");
    telemetry::setup({std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    telemetry::http_errors_counter().add(1, {{"status", "404"}, {"path", "/missing"}});
    telemetry::record_conversion(full_record());
    {
        // Nothing calls end() on this span. Leaving the block destroys it, and that is what ends
        // it and makes it ready for export, so the block must close before the wait for traces.
        telemetry::Span span("POST /api/convert", {{"http.method", "POST"}});
        span.set_attribute("http.status_code", "500");
        span.set_status(telemetry::StatusCode::Error, "boom");
        EXPECT_TRUE(all_hex(span.trace_id(), 32));
        EXPECT_TRUE(all_hex(span.span_id(), 16));
    }
    // The periodic reader sends on its own, before any shutdown.
    ASSERT_TRUE(sink.wait_for("/v1/metrics"));
    ASSERT_TRUE(sink.wait_for("/v1/traces"));
    telemetry::shutdown();

    const HttpSink::Request* metrics_request = nullptr;
    const HttpSink::Request* traces_request = nullptr;
    // Kept in a local variable because the two pointers above refer to its elements and are used
    // until the end of the test.
    auto requests = sink.requests();
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("content-type"), "application/json");
        // Keeps the first request for each path. With a 50 ms interval and the shutdown flush
        // there may be several.
        if (r.path == "/v1/metrics" && !metrics_request) metrics_request = &r;
        if (r.path == "/v1/traces" && !traces_request) traces_request = &r;
    }
    ASSERT_TRUE(metrics_request && traces_request);

    auto body = json::parse(metrics_request->body);
    const auto& resource_metrics = body.at("resourceMetrics").at(0);
    EXPECT_EQ(attributes_from(resource_metrics.at("resource").at("attributes")),
              (Attributes{{"service.name", "converter-test"}}));
    const auto& scope = resource_metrics.at("scopeMetrics").at(0);
    EXPECT_EQ(scope.at("scope").at("name"), "plyv");
    const auto& metrics = scope.at("metrics");

    std::set<std::string> names;
    for (const auto& m : metrics) names.insert(m.at("name").get<std::string>());
    // Comparing the whole set also shows that an instrument nobody used, such as the upload error
    // counter, is not exported. The order of the metrics does not matter.
    EXPECT_EQ(names, (std::set<std::string>{"plyv.conversions", "plyv.conversion_duration_ms", "plyv.file_size_kb",
                                            "plyv.keys_dropped", "plyv.rules_matched", "plyv.slots",
                                            "plyv.swap_pauses", "plyv.http_errors"}));

    const json::Value* errors = find_metric(metrics, "plyv.http_errors");
    ASSERT_TRUE(errors);
    EXPECT_EQ(errors->at("description"), "HTTP 4xx/5xx responses by status code and path");
    // This counter has no unit, and the field is then left out, not sent as an empty string.
    EXPECT_FALSE(errors->contains("unit"));
    const auto& sum = errors->at("sum");
    EXPECT_EQ(sum.at("isMonotonic"), true);
    // In OTLP, 2 means cumulative: each export carries the total since the start time, not the
    // change since the last export.
    EXPECT_EQ(sum.at("aggregationTemporality"), 2);
    const auto& point = sum.at("dataPoints").at(0);
    // The JSON form of protobuf writes 64-bit integers as strings, so counts and timestamps are
    // quoted while floating-point values such as the histogram sum are plain numbers.
    EXPECT_EQ(point.at("asInt"), "1");
    EXPECT_EQ(attributes_from(point.at("attributes")), (Attributes{{"status", "404"}, {"path", "/missing"}}));
    EXPECT_TRUE(point.at("startTimeUnixNano").is_string());
    EXPECT_TRUE(point.at("timeUnixNano").is_string());
    // Converted to numbers first, since comparing the strings would go character by character.
    // Equal times are allowed, as both may fall on the same clock reading.
    EXPECT_LE(std::stoull(point.at("startTimeUnixNano").get<std::string>()),
              std::stoull(point.at("timeUnixNano").get<std::string>()));

    const json::Value* keys = find_metric(metrics, "plyv.keys_dropped");
    ASSERT_TRUE(keys);
    const auto& histogram = keys->at("histogram");
    EXPECT_EQ(histogram.at("aggregationTemporality"), 2);
    // Only one conversion was recorded, so the single value 17 is at once the sum, the minimum and
    // the maximum.
    const auto& hp = histogram.at("dataPoints").at(0);
    EXPECT_EQ(hp.at("explicitBounds"),
              json::parse("[0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000]"));
    json::Value buckets = json::Value::array();
    // The counts are strings as well, so the expected array is filled with "0" and not with
    // numbers.
    for (int i = 0; i < 16; ++i) buckets.push_back("0");
    buckets[3] = "1";  // 17 lies in (10, 25]
    EXPECT_EQ(hp.at("bucketCounts"), buckets);
    EXPECT_EQ(hp.at("count"), "1");
    EXPECT_EQ(hp.at("sum"), 17.0);
    EXPECT_EQ(hp.at("min"), 17.0);
    EXPECT_EQ(hp.at("max"), 17.0);
    EXPECT_EQ(attributes_from(hp.at("attributes")), (Attributes{{"status", "error"}}));

    auto traces = json::parse(traces_request->body);
    const auto& resource_spans = traces.at("resourceSpans").at(0);
    EXPECT_EQ(attributes_from(resource_spans.at("resource").at("attributes")),
              (Attributes{{"service.name", "converter-test"}}));
    const auto& scope_spans = resource_spans.at("scopeSpans").at(0);
    EXPECT_EQ(scope_spans.at("scope").at("name"), "plyv");
    const auto& span = scope_spans.at("spans").at(0);
    EXPECT_EQ(span.at("name"), "POST /api/convert");
    // OTLP kind 2 is a server span.
    EXPECT_EQ(span.at("kind"), 2);
    EXPECT_TRUE(all_hex(span.at("traceId").get<std::string>(), 32));
    EXPECT_TRUE(all_hex(span.at("spanId").get<std::string>(), 16));
    // Code 2 is the OTLP error status, and the message is the text given to set_status.
    EXPECT_EQ(span.at("status"), json::parse(R"({"code": 2, "message": "boom"})"));
    // Attributes given to the constructor and those set later end up in one list.
    EXPECT_EQ(attributes_from(span.at("attributes")),
              (Attributes{{"http.method", "POST"}, {"http.status_code", "500"}}));
    EXPECT_LE(std::stoull(span.at("startTimeUnixNano").get<std::string>()),
              std::stoull(span.at("endTimeUnixNano").get<std::string>()));
}

// The signal path is appended without joining slashes: an endpoint ending in "/" followed by
// "/v1/metrics" gives the double slash expected below.
TEST(TelemetryExport, TrailingSlashEndpointIsConcatenatedAsIs) {
    HttpSink sink;
    testing::ScopedEnv env;
    env.set("OTEL_ENABLED", std::nullopt).set("OTEL_EXPORTER_OTLP_ENDPOINT", sink.url() + "/");
    // With intervals of an hour, the flush in shutdown is the only export, so the exact request
    // count below holds.
    telemetry::setup({std::chrono::hours(1), std::chrono::hours(1)});
    telemetry::upload_errors_counter().add(1, {{"reason", "bad_extension"}});
    telemetry::shutdown();  // flushes
    auto requests = sink.requests();
    // A single request also shows that no traces request is sent when no span was recorded.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "//v1/metrics");
}

TEST(TelemetryExport, UnreachableCollectorWarnsOnceAndNeverFailsTheCaller) {
    testing::ScopedEnv env;
    // Nothing listens on this port, so each export attempt fails to connect.
    env.set("OTEL_ENABLED", std::nullopt).set("OTEL_EXPORTER_OTLP_ENDPOINT", closed_endpoint());
    log::Capture logs;
    telemetry::setup({std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    telemetry::upload_errors_counter().add(1, {{"reason", "unrecognised_file"}});
    // Counts warning lines under the telemetry logger's name, reading the log afresh on each call
    // so that it can be polled.
    auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : logs.lines())
            if (text::starts_with(line, "telemetry WARNING ")) ++n;
        return n;
    };
    // Waits for the first failed export and gives up after 500 rounds of 20 ms, about ten seconds.
    // It stops as soon as a warning appears, so a normal run is short.
    for (int i = 0; i < 500 && warnings() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Recorded after the first warning, so that later exports have something to fail on.
    telemetry::upload_errors_counter().add(1, {{"reason", "unrecognised_file"}});
    telemetry::Span("GET /").end();
    telemetry::shutdown();  // more failed exports: metrics and the span
    // Metrics and spans share the one warning: further failures of either kind stay quiet. Zero
    // here would mean that the wait above ran out and shutdown logged nothing either.
    EXPECT_EQ(warnings(), 1u);
}

}  // namespace
}  // namespace plyv::service
