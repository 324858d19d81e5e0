// Request intake: large and chunked bodies go to disk, caps and stalls are answered early.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bundled_env;
using testing::detail_of;
using testing::entries_of;
using testing::HttpConnection;
using testing::HttpResponse;
using testing::MultipartBody;
using testing::SlotHolder;
using testing::TestService;

// Requests are written by hand over raw connections, so that a body can exceed its cap, stop
// halfway or lose its sender. The tests watch tmp_incoming, where bodies are spooled as they
// arrive, and tmp, where accepted uploads get their work directories, to learn how far the server
// has come. Since the server works in parallel, they poll every 5 ms up to a limit instead of
// relying on one fixed delay. Early refusals are also checked for security headers, with
// X-Frame-Options standing for the set.
bool has_security_headers(const HttpResponse& r) { return r.header("X-Frame-Options").has_value(); }

// Each header line in extra must bring its own line ending, since the one added here is the blank
// line that closes the header block. The body, if any, is sent by the caller.
std::string upload_head(const TestService& svc, const std::string& extra) {
    return "POST /api/convert HTTP/1.1\r\nHost: " + svc.host() + "\r\nContent-Type: multipart/form-data; boundary=b\r\n" +
           extra + "\r\n";
}

TEST(IntakeTest, AChunkedBodyOverTheCapIs413WithSecurityHeadersAndALogLine) {
    TestService svc(bundled_env({{"MAX_UPLOAD_MB", "0"}}));
    log::Capture capture;
    HttpConnection connection(svc.port());
    connection.send_raw(upload_head(svc, "Transfer-Encoding: chunked\r\n"));
    const std::string chunk(256 * 1024, 'x');
    // Chunk sizes are written in hexadecimal: 256 KiB is 40000. Five chunks make 1.25 MiB, and the
    // final zero-size chunk is never sent, so the 413 has to come while the body is still open.
    connection.send_raw(text::printf("%zx\r\n", chunk.size()) + chunk + "\r\n");
    connection.send_raw(text::printf("%zx\r\n", chunk.size()) + chunk + "\r\n");
    connection.send_raw(text::printf("%zx\r\n", chunk.size()) + chunk + "\r\n");
    connection.send_raw(text::printf("%zx\r\n", chunk.size()) + chunk + "\r\n");
    connection.send_raw(text::printf("%zx\r\n", chunk.size()) + chunk + "\r\n");
    HttpResponse answer = connection.read_response();
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(detail_of(answer), "fichier trop volumineux");
    EXPECT_TRUE(has_security_headers(answer));
    EXPECT_TRUE(connection.closed_by_peer());
    // The log line and the spool's removal follow the answer; a loaded machine may take a moment.
    bool logged = false;
    for (int i = 0; i < 400 && !logged; ++i) {
        for (const auto& line : capture.lines()) logged = logged || text::starts_with(line, "plyv INFO POST /api/convert -> 413");
        if (!logged) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(logged);
    for (int i = 0; i < 400 && !entries_of(svc.root() / "tmp_incoming").empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(entries_of(svc.root() / "tmp_incoming"), std::vector<std::string>{});
    // Closing that one connection must leave the service working for others.
    EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(IntakeTest, AStalledSenderIsAnswered408AndItsSpoolRemoved) {
    // Three seconds of silence: long enough for a loaded machine to see the spool file before the time-out.
    TestService svc(bundled_env({{"UPLOAD_STALL_SECONDS", "3"}}));
    HttpConnection connection(svc.port());
    // Announces 1,000,000 bytes but sends 204,800, then falls silent while keeping the connection
    // open.
    connection.send_raw(upload_head(svc, "Content-Length: 1000000\r\n") + std::string(200 * 1024, 'x'));
    // Polls for about 2 s at most, which stays below the 3 s stall limit, so the spool file is
    // seen before the time-out removes it.
    for (int i = 0; i < 400 && entries_of(svc.root() / "tmp_incoming").empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(entries_of(svc.root() / "tmp_incoming").size(), 1u);  // on disk, not in memory
    HttpResponse answer = connection.read_response();
    EXPECT_EQ(answer.status, 408);
    EXPECT_EQ(detail_of(answer), "envoi trop lent — délai dépassé");
    EXPECT_TRUE(has_security_headers(answer));
    // The spool goes with the answer; allow the removal a moment to land.
    for (int i = 0; i < 400 && !entries_of(svc.root() / "tmp_incoming").empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(entries_of(svc.root() / "tmp_incoming"), std::vector<std::string>{});
}

// The same two uploads are refused for different reasons: one client over its own share gets 429,
// a service at its total gets 503.
TEST(IntakeTest, UploadsArriveAtMostAFewAtATimePerClientAndInTotal) {
    struct Case {
        testing::EnvList env;
        int status;
        const char* detail;
    } cases[] = {
        {{{"MAX_UPLOADS_PER_CLIENT", "1"}}, 429, "trop d'envois en cours — réessayez dans quelques instants"},
        {{{"MAX_UPLOADS", "1"}}, 503, "serveur occupé — réessayez dans quelques instants"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TestService svc(bundled_env(c.env));
        HttpConnection first(svc.port());
        first.send_raw(upload_head(svc, "Content-Length: 1000000\r\n") + std::string(100 * 1024, 'x'));
        // The second upload may start only once the first is known to hold its place; otherwise
        // either of them could be the one refused.
        for (int i = 0; i < 200 && entries_of(svc.root() / "tmp_incoming").empty(); ++i) std::this_thread::sleep_for(5ms);
        HttpConnection second(svc.port());
        second.send_raw(upload_head(svc, "Content-Length: 1000000\r\n") + std::string(100 * 1024, 'x'));
        HttpResponse refused = second.read_response();
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(detail_of(refused), c.detail);
        EXPECT_EQ(refused.header("Retry-After"), "15");
        EXPECT_TRUE(has_security_headers(refused));
        // The one file left is that of the first upload, still unfinished and still open: the
        // refused one leaves no spool behind.
        EXPECT_EQ(entries_of(svc.root() / "tmp_incoming").size(), 1u);
    }
}

TEST(IntakeTest, AnEarlyRefusalReachesAClientStillSendingItsBody) {
    // Closing on an unread body would reset the connection, and the client, still sending, would never read
    // its 503: the refused body is read and dropped until it is all in.
    TestService svc(bundled_env({{"MAX_UPLOADS", "1"}}));
    HttpConnection first(svc.port());
    first.send_raw(upload_head(svc, "Content-Length: 1000000\r\n") + std::string(100 * 1024, 'x'));
    for (int i = 0; i < 200 && entries_of(svc.root() / "tmp_incoming").empty(); ++i) std::this_thread::sleep_for(5ms);
    const std::size_t body = 32u << 20;  // far more than the socket buffers hold
    HttpConnection second(svc.port());
    second.send_raw(upload_head(svc, "Content-Length: " + std::to_string(body) + "\r\n"));
    // Sending 32 MiB can finish only if the server keeps reading, although it has already decided
    // to refuse. The answer is read afterwards, and the server closes the connection itself.
    second.send_raw(std::string(body, 'x'));
    HttpResponse refused = second.read_response();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(detail_of(refused), "serveur occupé — réessayez dans quelques instants");
    EXPECT_TRUE(second.closed_by_peer());
}

TEST(IntakeTest, ConnectionsPerClientAreCappedForDirectClientsOnly) {
    // Loopback is a trusted proxy by default; here it is a client like any other.
    TestService svc(bundled_env({{"MAX_CONNECTIONS_PER_CLIENT", "2"}, {"TRUSTED_PROXIES", "192.0.2.1"}}));
    HttpConnection a(svc.port()), b(svc.port());
    a.send_raw("GET /api/health HTTP/1.1\r\nHost: " + svc.host() + "\r\n\r\n");
    b.send_raw("GET /api/health HTTP/1.1\r\nHost: " + svc.host() + "\r\n\r\n");
    // Reading both answers proves that the two connections were accepted and counted before the
    // third arrives. They stay open under HTTP/1.1, so it is open connections that are limited,
    // not requests in progress.
    EXPECT_EQ(a.read_response().status, 200);
    EXPECT_EQ(b.read_response().status, 200);
    HttpConnection c(svc.port());
    c.send_raw("GET /api/health HTTP/1.1\r\nHost: " + svc.host() + "\r\n\r\n");
    HttpResponse refused = c.read_response();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(detail_of(refused), "trop de connexions — réessayez dans quelques instants");
}

TEST(IntakeTest, AConversionWhoseClientLeftWhileWaitingIsNeverRun) {
    // Must outlive the service, whose route points back to this object. With a single conversion
    // slot held here, the upload below can only wait.
    SlotHolder slot;
    TestService svc(bundled_env({{"MAX_CONCURRENT_CONVERSIONS", "1"}}), slot.routes());
    ASSERT_TRUE(slot.hold(svc));

    log::Capture capture;
    const fs::path project = testing::fixture("bambu/multicolor-test-coin.3mf");  // large enough to be spooled
    MultipartBody form;
    form.field("reference_profile", "0.20mm Standard");
    form.file("file", "coin.3mf", testing::read_file(project));
    const std::string body = form.finish();
    {
        // The connection lives only in this block; leaving it closes the socket without reading an
        // answer, which is how the client goes away.
        HttpConnection leaving(svc.port());
        leaving.send_raw("POST /api/convert HTTP/1.1\r\nHost: " + svc.host() + "\r\nContent-Type: " + form.content_type() +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Saved and waiting for the slot once its work directory holds the upload.
        for (int i = 0; i < 500 && entries_of(svc.root() / "tmp").empty(); ++i) std::this_thread::sleep_for(5ms);
        // Without this check the client might leave while its upload was still arriving, and the
        // test would cover a different path.
        ASSERT_EQ(entries_of(svc.root() / "tmp").size(), 1u);
    }
    std::this_thread::sleep_for(100ms);  // the close reaches the server
    // Frees the slot only after the pause. Freed earlier, it could go to the conversion before the
    // server had noticed the close, and the conversion would run.
    EXPECT_EQ(slot.release(), 200);
    bool dropped = false;
    for (int i = 0; i < 500 && !dropped; ++i) {
        // The whole line must match, including the two spaces before "file=" and the file name
        // from the form.
        for (const auto& line : capture.lines()) dropped = dropped || line == "plyv INFO conversion dropped: client left  file=coin.3mf";
        if (!dropped) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(dropped);
    // Once the drop is logged, no line may report a completed conversion, and the work directory
    // seen earlier must be gone.
    for (const auto& line : capture.lines()) EXPECT_FALSE(text::contains(line, "/api/convert -> 200")) << line;
    EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace plyv::service
