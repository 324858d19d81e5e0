// What the service records when telemetry is on: error counts, upload refusals, conversions and server spans.
#include <gtest/gtest.h>

#include "backend/service/telemetry.hpp"
#include "backend/support/text.hpp"
#include "http/endpoint_support.hpp"
#include "support/http_sink.hpp"

namespace plyv::service {
namespace {

using telemetry::Attributes;
using testing::bundled_env;
using testing::post_fixture;
using testing::post_upload;
using testing::TempDir;
using testing::TestService;

// Telemetry is process-wide: whatever happens, the next test finds it inert again.
struct TelemetryOff {
    // A destructor also runs when a failed ASSERT leaves the test early, which a call at the end
    // of the body would not.
    ~TelemetryOff() { telemetry::shutdown(); }
};

// A metric may have several points, told apart by their attributes. They are copied out of the
// snapshot, so the result stands on its own.
std::vector<telemetry::PointSnapshot> points_of(const std::string& metric) {
    std::vector<telemetry::PointSnapshot> out;
    for (auto& p : telemetry::snapshot())
        if (p.metric == metric) out.push_back(p);
    return out;
}

// Returns the first point carrying every pair in subset, ignoring its other attributes, or null
// when none does. The pointer refers into points, so that vector must outlive it.
const telemetry::PointSnapshot* point_with(const std::vector<telemetry::PointSnapshot>& points, const Attributes& subset) {
    for (const auto& p : points) {
        bool all = true;
        // The count test comes first because at throws on a missing key.
        for (const auto& [k, v] : subset) all = all && p.attributes.count(k) && p.attributes.at(k) == v;
        if (all) return &p;
    }
    return nullptr;
}

// A conversion needs at least one object in the model.
constexpr const char* ONE_OBJECT_MODEL =
    "<model><resources><object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/>"
    "</vertices><triangles/></mesh></object></resources><build><item objectid=\"1\"/></build></model>";

TEST(TelemetryWiringTest, ResponsesUploadsAndConversionsAreRecordedAndRequestsTraced) {
    // Declared first, so it is destroyed last, after the service has stopped.
    TelemetryOff off;
    testing::HttpSink collector;
    // The nullopt entry stands for an unset OTEL_ENABLED, and the endpoint directs the export to
    // the local collector.
    TestService svc(bundled_env({{"OTEL_ENABLED", std::nullopt}, {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()},
                                 {"OTEL_SERVICE_NAME", "plyv-test"}}));

    EXPECT_EQ(svc.get("/api/download/feedfeedfeedfeedfeedfeedfeedfeed").status, 404);
    EXPECT_EQ(post_upload(svc, "/api/suggest-profile", "part.stl", "solid").status, 400);
    TempDir dir;
    testing::make_archive(dir / "notes.3mf", {{"readme.txt", "hello"}});
    EXPECT_EQ(post_upload(svc, "/api/suggest-profile", "notes.3mf", testing::read_file(dir / "notes.3mf")).status, 400);
    // The coin is painted and also asks for swap pauses, which is what produces the
    // skipped_painted point checked further down.
    ASSERT_EQ(post_fixture(svc, "/api/convert", "bambu/multicolor-test-coin.3mf",
                           {{"reference_profile", "0.20mm Standard"}, {"insert_swap_pauses", "true"}})
                  .status,
              200);
    // The printer test is a plain substring test: any model naming "U1" counts as converted.
    testing::make_archive(dir / "clone.3mf", {{"Metadata/project_settings.config", R"({"printer_model": "XU1 clone"})"},
                                              {"3D/3dmodel.model", ONE_OBJECT_MODEL}});
    EXPECT_EQ(post_upload(svc, "/api/convert", "clone.3mf", testing::read_file(dir / "clone.3mf"),
                          {{"reference_profile", "0.20mm-standard---cube"}})
                  .status,
              200);
    EXPECT_EQ(post_fixture(svc, "/api/convert", "sliced/orcaslicer_v2.4.0-alpha.3mf", {{"reference_profile", "0.20mm Standard"}})
                  .status,
              400);

    auto errors = points_of("plyv.http_errors");
    const auto* not_found = point_with(errors, {{"status", "404"}, {"path", "/api/download/feedfeedfeedfeedfeedfeedfeedfeed"}});
    ASSERT_NE(not_found, nullptr);
    EXPECT_EQ(not_found->sum_int, 1);
    ASSERT_NE(point_with(errors, {{"status", "400"}, {"path", "/api/suggest-profile"}}), nullptr);
    // Both refusals share status and path, so they add up in one point, although upload_errors
    // separates them by reason.
    EXPECT_EQ(point_with(errors, {{"status", "400"}, {"path", "/api/suggest-profile"}})->sum_int, 2);

    auto uploads = points_of("plyv.upload_errors");
    // The missing download and the refused sliced project add nothing here; they are not counted
    // as upload errors.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(point_with(uploads, {{"reason", "bad_extension"}})->sum_int, 1);
    EXPECT_EQ(point_with(uploads, {{"reason", "unrecognised_file"}})->sum_int, 1);

    auto conversions = points_of("plyv.conversions");
    // The three conversions differ in their attributes, so each has its own point.
    ASSERT_EQ(conversions.size(), 3u);
    EXPECT_NE(point_with(conversions, {{"profile", "0.20mm Standard"}, {"status", "success"}, {"painted", "true"},
                                       {"vlh", "false"}, {"source_printer", "Bambu Lab P1S"},
                                       {"already_converted", "false"}}),
              nullptr);
    EXPECT_NE(point_with(conversions, {{"profile", "0.20mm-standard---cube"}, {"source_printer", "XU1 clone"},
                                       {"already_converted", "true"}}),
              nullptr);
    const auto* failed = point_with(conversions, {{"status", "error"}, {"error_reason", "sliced-project"}});
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->attributes.at("source_printer"), "Flashforge Adventurer 5M Pro");  // read before the refusal
    auto slots = points_of("plyv.slots");
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].sum, 5);  // the coin's five filaments; the clone has none and failures pass none
    auto pauses = points_of("plyv.swap_pauses");
    ASSERT_EQ(pauses.size(), 1u);
    // Compares the complete attribute set, unlike point_with. Only the coin's request asked for
    // pauses, hence the single point.
    EXPECT_EQ(pauses[0].attributes, (Attributes{{"status", "success"}, {"skipped_painted", "true"}}));

    telemetry::shutdown();  // sends the queued spans
    ASSERT_TRUE(collector.wait_for("/v1/traces"));
    std::string traces;
    // Spans may arrive in more than one request, so the bodies are joined before searching.
    for (const auto& r : collector.requests())
        if (r.path == "/v1/traces") traces += r.body;
    // Spans are named by route pattern, with {job_id} in place of the id, while the error metric
    // above carries the actual path. The added quotes make the whole name match, not just part of
    // a longer one.
    for (const char* name : {"GET /api/download/{job_id}", "POST /api/suggest-profile", "POST /api/convert"}) {
        EXPECT_TRUE(text::contains(traces, std::string("\"") + name + "\"")) << name;
    }
}

}  // namespace
}  // namespace plyv::service
