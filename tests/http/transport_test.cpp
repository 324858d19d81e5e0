// The HTTP transport against crafted clients: framing it refuses, bodies it spools, idle sockets it closes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::detail_of;
using testing::entries_of;
using testing::HttpConnection;
using testing::HttpResponse;
using testing::MultipartBody;
using testing::TestService;

// A route that counts its calls: a request smuggled inside another's body must never reach it.
struct CountingRoutes {
    // Atomic because the handler increments it while the service runs and the test thread reads
    // it.
    std::atomic<int> calls{0};
    // The hook and the route it adds capture this, so the object has to outlive the service. The
    // tests declare routes before svc, which makes the service go first at the end of the scope.
    RouteHook hook() {
        return [this](Router& router, Service& service) {
            router.add("GET", "/t/count", [this](const Request&) {
                ++calls;
                return Response::text("counted", "text/plain");
            });
            router.add_async("POST", "/t/size", [&service](RequestPtr req) -> asio::awaitable<Response> {
                Form form = parse_form(*req);
                const FilePart& file = form.required_file("file");
                json::Value body = json::Value::object();
                // A size of zero falls back to the length of data, so an empty file reports 0
                // either way.
                body["size"] = file.size ? file.size : file.data.size();
                body["spooled"] = static_cast<bool>(req->spool);
                body["note"] = form.text_or("note", "");
                (void)service;
                co_return Response::json(body);
            });
        };
    }
};

// A raw socket that sends a head and then nothing, left open until the test ends.
class IdleSocket {
public:
    explicit IdleSocket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~IdleSocket() { ::close(fd_); }
    // A copy would hold the same descriptor, and the second destructor would close it again.
    IdleSocket(const IdleSocket&) = delete;
    IdleSocket& operator=(const IdleSocket&) = delete;

    // What the server did with it within the time: closed it (with or without a 408 first) or nothing.
    // What arrived is kept across calls: the answer and the close may fall in different windows.
    enum class Fate { Open, Closed, Answered408 };
    // Polls in slices of 50 ms, so a call can overrun its time by about one slice; with zero or
    // less it returns Open without looking. An answer alone still counts as Open: the verdict
    // falls only when the connection ends.
    Fate fate(int timeout_ms) {
        std::string& got = received_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // A slice without data and an interrupted poll both go back to the deadline check.
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result, such as a reset, counts as closed
            // too. What arrived before tells whether a 408 came first.
            if (n <= 0) return got.starts_with("HTTP/1.1 408") ? Fate::Answered408 : Fate::Closed;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return Fate::Open;
    }
    // Without MSG_NOSIGNAL, writing to a socket the server has already closed would raise SIGPIPE
    // and end the whole test program. The result is ignored, since fate() reports the close.
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    int fd_ = -1;
    std::string received_;
};

TEST(TransportTest, FramingThatProxiesCouldReadOtherwiseIsA400AndTheConnectionCloses) {
    CountingRoutes routes;
    TestService svc(testing::bundled_env(), routes.hook());
    const std::string host = "Host: " + svc.host() + "\r\n";
    // A complete, valid request. Placed behind a body of ambiguous length, it is either part of
    // that body or a second request, depending on which framing a reader believes.
    const std::string smuggled = "GET /t/count HTTP/1.1\r\n" + host + "\r\n";
    // In "length then chunked" the 5 counts the bytes of the closing chunk, 0 CR LF CR LF. By
    // length, the smuggled request belongs to the body; by chunks, the body ends after those five
    // bytes and the smuggled request stands on its own. "two lengths" makes the same split with 0
    // against the full size.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"bare line feeds", "GET /t/count HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n"},
        {"bare line feeds past the head limit", "POST /api/convert HTTP/1.1\n" + std::string(100 * 1024, 'x') + "\n"},
        {"length then chunked", "POST /api/feedback HTTP/1.1\r\n" + host + "Content-Length: " +
                                    std::to_string(5 + smuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"chunked then length", "POST /api/feedback HTTP/1.1\r\n" + host +
                                    "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" + smuggled},
        {"space before the colon", "POST /api/feedback HTTP/1.1\r\n" + host +
                                       "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"chunked twice", "POST /api/feedback HTTP/1.1\r\n" + host +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"an encoding other than chunked", "POST /api/feedback HTTP/1.1\r\n" + host +
                                               "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n" + smuggled},
        {"two lengths", "POST /api/feedback HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: " +
                            std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
        {"bad chunk size", "POST /api/feedback HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n" + smuggled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, as the server is expected to close the one it refused.
        HttpConnection connection(svc.port());
        connection.send_raw(c.request);
        HttpResponse answer = connection.read_response();
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(detail_of(answer), "requête invalide");
        EXPECT_TRUE(answer.header("X-Frame-Options"));
        EXPECT_TRUE(connection.closed_by_peer());
    }
    // Checked after all cases: neither a smuggled request nor the first case's own GET for this
    // route may have been counted.
    EXPECT_EQ(routes.calls, 0);
    // The same connection with honest framing serves both requests.
    HttpConnection honest(svc.port());
    // Both requests go out in one write and are answered in order. This also shows that the zero
    // above came from the refusals and not from a route that cannot be reached.
    honest.send_raw("GET /t/count HTTP/1.1\r\n" + host + "\r\n" + smuggled);
    EXPECT_EQ(honest.read_response().body, "counted");
    EXPECT_EQ(honest.read_response().body, "counted");
    EXPECT_EQ(routes.calls, 2);
}

TEST(TransportTest, ChunkedAndLargeBodiesGoToTheSpoolAndTheNextRequestFollows) {
    CountingRoutes routes;
    TestService svc(testing::bundled_env(), routes.hook());
    MultipartBody form;
    // 300 * 1024 is the 307200 expected as size in the answers below.
    form.field("note", "hello").file("file", "a.3mf", std::string(300 * 1024, 'p'));
    const std::string body = form.finish();
    std::string chunked;
    // The body is a little over 307200 bytes, so it makes four chunks of 70000 and a shorter
    // fifth, which substr cuts at the end.
    for (std::size_t at = 0; at < body.size(); at += 70000) {
        const std::string piece = body.substr(at, 70000);
        // Chunk sizes are hexadecimal: a full piece starts with 11170;ext=1. The extension must be
        // skipped and must not end up in the file, or the size would differ.
        chunked += text::printf("%zx;ext=1\r\n", piece.size()) + piece + "\r\n";
    }
    chunked += "0\r\nX-Trailer: 1\r\n\r\n";
    const std::string head = "POST /t/size HTTP/1.1\r\nHost: " + svc.host() + "\r\nContent-Type: " + form.content_type() + "\r\n";
    HttpConnection connection(svc.port());
    // The GET follows the trailer in the same write, so it is answered only if the server stops
    // reading the body exactly at the trailer's end.
    connection.send_raw(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "GET /t/count HTTP/1.1\r\nHost: " +
                        svc.host() + "\r\n\r\n");
    EXPECT_EQ(connection.read_response().body, R"({"size":307200,"spooled":true,"note":"hello"})");
    EXPECT_EQ(connection.read_response().body, "counted");
    connection.send_raw(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(connection.read_response().body, R"({"size":307200,"spooled":true,"note":"hello"})");

    MultipartBody small;
    small.file("file", "a.3mf", "PK");
    // The head still carries the content type of form, so small must use the same boundary.
    // finish() is called twice and has to give the same bytes, or the declared length would not
    // fit.
    connection.send_raw(head + "Content-Length: " + std::to_string(small.finish().size()) + "\r\n\r\n" + small.finish());
    EXPECT_EQ(connection.read_response().body, R"({"size":2,"spooled":false,"note":""})");
    // An answer can arrive before its spool file is gone, hence a wait of up to 400 times 5 ms,
    // two seconds.
    for (int i = 0; i < 400 && !entries_of(svc.root() / "tmp_incoming").empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(entries_of(svc.root() / "tmp_incoming"), std::vector<std::string>{});
}

TEST(TransportTest, AHeadSentByteByByteIsCutOffWith408) {
    TestService svc(testing::bundled_env({{"HEAD_TIMEOUT_SECONDS", "1"}}));
    IdleSocket slow(svc.port());
    const auto start = std::chrono::steady_clock::now();
    auto fate = IdleSocket::Fate::Open;
    // 83 bytes at up to 100 ms each take about eight seconds, and the blank line that ends a head
    // never comes. If each byte renewed the one-second limit, the loop would run out with the
    // socket still open.
    for (const char c : std::string("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ") + std::string(40, 'a')) {
        slow.send(std::string(1, c));
        fate = slow.fate(100);
        if (fate != IdleSocket::Fate::Open) break;
    }
    EXPECT_EQ(fate, IdleSocket::Fate::Answered408);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(TransportTest, AThousandIdleSocketsNeitherLockOutHealthNorStayOpen) {
    TestService svc(testing::bundled_env({{"HEAD_TIMEOUT_SECONDS", "3"}}));
    // Held by pointer because an IdleSocket can be neither copied nor moved.
    std::vector<std::unique_ptr<IdleSocket>> idle;
    for (int i = 0; i < 1024; ++i) idle.push_back(std::make_unique<IdleSocket>(svc.port()));
    // Every place is taken by a socket that sent nothing; the longest idle ones make room.
    for (int i = 0; i < 5; ++i) {
        HttpResponse health = svc.get("/api/health");
        EXPECT_EQ(health.status, 200) << i;
        EXPECT_EQ(health.body, R"({"status":"ok","store":"embedded"})");
    }
    // All of them go within the head time-out, give or take a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int closed = 0, open = 0;
    for (auto& socket : idle) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // All sockets share one deadline. The minimum of 50 ms gives those checked after it a last
        // look, so a socket closed long ago is not counted as open.
        const auto fate = socket->fate(static_cast<int>(std::max<std::int64_t>(50, left.count())));
        if (fate == IdleSocket::Fate::Open) ++open;
        else ++closed;
    }
    EXPECT_EQ(closed, 1024);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(TransportTest, ControlCharactersOfARequestNeverMakeALogLineOfTheirOwn) {
    TestService svc(testing::bundled_env());
    log::Capture capture;
    EXPECT_EQ(svc.get("/api/x%0A12:00:00%20plyv%20INFO%20forged%1B[2J").status, 404);
    bool seen = false;
    // The request's log line may come after its answer, so this waits up to one second.
    for (int i = 0; i < 200 && !seen; ++i) {
        // Only the start is compared, so the line is found whether or not the rest is escaped; the
        // checks below decide that.
        for (const auto& line : capture.lines()) seen = seen || text::starts_with(line, "plyv INFO GET /api/x");
        if (!seen) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen);
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    const auto lines = capture.lines();
    // The path is logged decoded and then escaped: %20 becomes a space, while %0A becomes the four
    // visible characters \x0a.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return text::starts_with(line, "plyv INFO GET /api/x\\x0a12:00:00 plyv INFO forged\\x1b[2J -> 404");
    }));
}

TEST(LogTest, RecordsKeepTheirLineEndsIndentedAndEscapeOtherControlCharacters) {
    log::Capture capture;
    // LF and CR LF both become a line feed with two spaces of indent, the tab stays, and the bytes
    // 1b and 07 come out as visible escapes.
    log::info("t", "conversion failed\nProfileLoadError: bad\r\nnext\x1b[31m\x07\tend");
    EXPECT_EQ(capture.messages("t"), std::vector<std::string>{
                                         "conversion failed\n  ProfileLoadError: bad\n  next\\x1b[31m\\x07\tend"});
    // Unlike a log record, printable() escapes the line feed as well, so its result stays on one
    // line.
    EXPECT_EQ(log::printable("a\nb\x7f\x01"), "a\\x0ab\\x7f\\x01");
}

}  // namespace
}  // namespace plyv::service
