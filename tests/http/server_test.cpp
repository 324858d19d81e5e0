// The service over loopback HTTP: health, static UI, the layer chain, refusals, uploads, slots, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "backend/service/safe_io.hpp"
#include "backend/support/log.hpp"
#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

using testing::HttpConnection;
using testing::HttpResponse;
using testing::MultipartBody;
using testing::TestService;
using namespace std::chrono_literals;

// Compared with the header as a whole, so the order of the directives and the spacing between them
// matter.
const char* const DEFAULT_CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'";

// Routes only tests register: they exercise the endpoint API the way real endpoints will.
struct TestRoutes {
    std::atomic<int> permits_taken{0};  // read by the test thread while the loop works
    std::shared_ptr<ConversionSlots> slots;  // made on the event loop at first use, short wait
    // Lets the stop test wait until the slow handler is really running.
    std::atomic<bool> slow_started{false};

    // The routes keep a pointer to this object, so it must outlive the service. Tests declare it
    // before the TestService, which is then destroyed first.
    RouteHook hook() {
        return [this](Router& router, Service& service) {
            router.add("GET", "/t/echo/{name}", [](const Request& r) { return Response::text(r.param("name"), "text/plain"); },
                       Execution::EventLoop);
            // The message holds text that must not reach the client; the test expects a generic
            // 500 body in its place.
            router.add("GET", "/t/boom", [](const Request&) -> Response { throw std::runtime_error("secret /app/ detail"); });
            // The kind decides the status, 404 here, and the code is what the answer's detail text
            // is derived from.
            router.add("GET", "/t/refuse", [](const Request&) -> Response { throw HttpError(RefusalKind::not_found, "job-not-found"); });
            router.add("GET", "/t/slow", [this](const Request&) {
                // Set before the sleep, so a test that sees the flag has about 400 ms in which the
                // request is in flight.
                slow_started = true;
                std::this_thread::sleep_for(400ms);
                return Response::text("done", "text/plain");
            });
            // Follows the order a real upload needs: form, required file, flags and file name are
            // checked before a work folder is created, so a refused request leaves no folder
            // behind.
            router.add_async("POST", "/t/upload", [&service](RequestPtr req) -> asio::awaitable<Response> {
                Form form = parse_form(*req);
                const FilePart& file = form.required_file("file");
                bool apply_rules = form.boolean_or("apply_rules", true);
                std::string name = sanitize_upload_filename(file.filename);
                std::filesystem::path dir = service.jobs.create_workdir(new_job_id());
                // The reader works on a part owned by the form; both are locals of the coroutine
                // and last until the answer is built.
                FilePartReader reader(file);
                auto saved = save_upload(reader, dir / name, service.settings.max_upload_bytes());
                json::Value body = json::Value::object();
                body["name"] = name;
                body["saved"] = saved;
                body["apply_rules"] = apply_rules;
                body["profile"] = form.text_or("reference_profile", "");
                co_return Response::json(body);
            });
            // The handler uses its captures after suspending. A coroutine lambda reads them
            // through the closure object, so that object has to stay alive until the coroutine
            // ends.
            router.add_async("POST", "/t/slot", [this, &service](RequestPtr req) -> asio::awaitable<Response> {
                // Built here rather than in the constructor because it needs the executor of the
                // running coroutine. Later requests share the same two permits, and one that finds
                // none free waits at most 300 ms.
                if (!slots) slots = std::make_shared<ConversionSlots>(co_await asio::this_coro::executor, 2, 300ms);
                // The permit is a local, so it is held until the coroutine ends, whether by an
                // answer or by an exception.
                SlotPermit permit = co_await slots->conversion_slot();
                ++permits_taken;
                int hold_ms = std::stoi(req->query("hold").value_or("0"));
                // The wait runs on the worker pool; sleeping in the coroutine itself would hold
                // the event loop and stall the other requests.
                co_await run_blocking(service.workers, [hold_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms)); });
                co_return Response::text("converted", "text/plain");
            });
        };
    }
};

// One header stands for the whole set, as a sign that the answer went through the layer that adds
// them.
bool has_security_headers(const HttpResponse& r) { return r.header("X-Frame-Options").has_value(); }

// Prefixes are matched because log lines end in parts that vary, such as a duration or a client
// port.
bool any_line_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

TEST(ServerTest, HealthAnswersOkAndLeavesNoLogLines) {
    TestRoutes routes;
    TestService svc({}, routes.hook());
    // Created after the server has started, so start-up lines do not count. The failure message
    // indexes the first line, which is evaluated only when the list is not empty.
    log::Capture capture;
    HttpResponse health = svc.get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok","store":"embedded"})");
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];

    // An ordinary request must be logged, which shows that the silence above belongs to the health
    // path and that the capture works.
    EXPECT_EQ(svc.get("/t/echo/x").status, 200);
    auto lines = capture.lines();
    EXPECT_TRUE(any_line_starts_with(lines, "plyv INFO GET /t/echo/x -> 200 (")) << lines.size();
    EXPECT_TRUE(any_line_starts_with(lines, "plyv.access INFO 127.0.0.1:"));
}

// Probes and scrapes are answered on the connection's thread: they come back, headers and all, while the event
// loop is held by another request, and that request still gets its own answer afterwards.
TEST(ServerTest, HealthAndMetricsAnswerWhileTheEventLoopIsHeld) {
    // One promise tells the test that the handler holds the loop, the other lets the handler go.
    std::promise<void> entered, release;
    // Shared because the future is copied twice, into the hook and from there into the handler; a
    // plain future cannot be copied.
    std::shared_future<void> released = release.get_future().share();
    TestService svc({}, [&entered, released](Router& router, Service&) {
        router.add("GET", "/t/hold-loop", [&entered, released](const Request&) {
            // A promise can be set once, so this route takes a single request per test.
            entered.set_value();
            released.wait();
            return Response::text("held", "text/plain");
        }, Execution::EventLoop);
    });
    // The request blocks until the release below, so it needs a thread of its own.
    std::future<HttpResponse> held = std::async(std::launch::async, [&svc] { return svc.get("/t/hold-loop"); });
    entered.get_future().wait();
    HttpResponse health, head, metrics;
    // An exception must not skip the release: leaving the test here would destroy "held", whose
    // destructor waits for a request that is itself waiting to be released.
    try {
        health = svc.get("/api/health", {{"Origin", "https://elsewhere.example"}});
        head = svc.request("HEAD", "/api/health");
        metrics = svc.get("/metrics");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer while the loop was held: " << e.what();
    }
    // Released before the answers are examined, so no failed check can leave the loop held.
    release.set_value();
    EXPECT_EQ(held.get().body, "held");

    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok","store":"embedded"})");
    EXPECT_TRUE(has_security_headers(health));
    EXPECT_FALSE(health.header("Access-Control-Allow-Origin"));  // a foreign origin still gets no grant
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("plyvane_conversion_slots_in_use 0"), std::string::npos) << metrics.body;
}

// Only a health probe, and a scrape where the service's port serves the metrics, skip the event loop.
TEST(ServerTest, AnsweredOnArrivalIsOnlyProbesAndScrapes) {
    struct Case {
        const char* method;
        const char* path;
        // True when the service's own port serves the metrics. It changes the outcome for /metrics
        // and has no say for /api/health.
        bool metrics_here;
        bool on_arrival;
    };
    for (const Case& c : std::vector<Case>{{"GET", "/api/health", false, true},
                                           {"HEAD", "/api/health", false, true},
                                           {"POST", "/api/health", true, false},  // the loop answers its 405
                                           {"OPTIONS", "/api/health", true, false},  // a preflight
                                           {"GET", "/metrics", true, true},
                                           {"HEAD", "/metrics", true, true},
                                           {"GET", "/metrics", false, false},  // its own port, or off: the router's
                                           {"GET", "/api/health/x", true, false},
                                           {"GET", "/api/config", true, false},
                                           {"POST", "/api/convert", true, false}}) {
        EXPECT_EQ(answered_on_arrival(c.method, c.path, c.metrics_here), c.on_arrival)
            << c.method << " " << c.path << " " << c.metrics_here;
    }
}

TEST(ServerTest, KeepAliveConnectionServesSeveralRequestsAndDecodesPathParameters) {
    TestRoutes routes;
    TestService svc({}, routes.hook());
    HttpConnection connection(svc.port());
    EXPECT_EQ(connection.request("GET", "/t/echo/My%20Rule", {{"Host", svc.host()}}).body, "My Rule");
    EXPECT_EQ(connection.request("GET", "/t/echo/caf%C3%A9", {{"Host", svc.host()}}).body, "café");
    // An encoded slash does not become part of the parameter: the request finds no route, although
    // "a/b" would be a possible name.
    EXPECT_EQ(connection.request("GET", "/t/echo/a%2Fb", {{"Host", svc.host()}}).status, 404);
}

TEST(ServerTest, StaticUserInterfaceInHtmlModeWithRoutesWinning) {
    // The served root is "front" and secret.txt lies beside it, so the climbing paths below point
    // at a file that exists. Their 404 therefore means refused, not absent.
    testing::TempDir dist;
    testing::write_file(dist / "front" / "index.html", "<html>home</html>");
    testing::write_file(dist / "front" / "app.js", "console.log(1)");
    testing::write_file(dist / "front" / "docs" / "index.html", "<html>docs</html>");
    // A file at the path of an API route: the health answer further down must still come from the
    // route.
    testing::write_file(dist / "front" / "api" / "health", "shadowed");
    testing::write_file(dist / "secret.txt", "outside the root");
    TestService svc(testing::EnvList{{"PLYV_FRONTEND_DIST", (dist / "front").string()}});

    HttpResponse home = svc.get("/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, "<html>home</html>");
    EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has_security_headers(home));
    EXPECT_EQ(svc.get("/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(svc.get("/docs/").body, "<html>docs</html>");
    // The slash is added by redirect so that relative links in the page resolve under /docs/.
    HttpResponse redirect = svc.get("/docs");
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.header("Location"), "/docs/");
    EXPECT_EQ(svc.get("/api/health").body, R"({"status":"ok","store":"embedded"})");

    // Plain dots, encoded dots and encoded slashes: the last target climbs from docs to front and
    // then out of it. They get the same body as a missing file, so the answer does not tell
    // whether something is there.
    for (const char* target : {"/missing.js", "/../secret.txt", "/%2e%2e/secret.txt", "/docs/..%2f..%2fsecret.txt"}) {
        HttpResponse r = svc.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, R"({"detail":"Not Found","code":"not-found"})") << target;
    }
    // The static files cover any path but can just be read, hence 405 and not 404.
    EXPECT_EQ(svc.request("POST", "/anything").status, 405);

    HttpConnection connection(svc.port());
    HttpResponse head = connection.request("HEAD", "/", {{"Host", svc.host()}});
    EXPECT_EQ(head.status, 200);
    // HEAD reports the length GET would send: "<html>home</html>" is 6 + 4 + 7 = 17 bytes.
    EXPECT_EQ(head.header("Content-Length"), "17");
    // Nothing followed the head: the next answer on the connection is clean.
    EXPECT_EQ(connection.request("GET", "/app.js", {{"Host", svc.host()}}).body, "console.log(1)");
}

TEST(ServerTest, WithoutFrontEndOnlyTheApiAnswers) {
    TestService svc;
    EXPECT_EQ(svc.get("/").status, 404);
    EXPECT_EQ(svc.get("/index.html").status, 404);
    EXPECT_EQ(svc.get("/api/health").status, 200);
    // The path is known and the method is not, so this is 405 even without static files.
    EXPECT_EQ(svc.request("POST", "/api/health").status, 405);
}

TEST(ServerTest, RefusalsAnswerDetailThroughTheChainAndUncaughtFailuresDoNot) {
    TestRoutes routes;
    TestService svc({}, routes.hook());
    // A refusal is turned into an answer inside the layer chain, so it still gets the security
    // headers and the policy.
    HttpResponse refused = svc.get("/t/refuse");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, R"({"detail":"job expired or not found","code":"job-not-found"})");
    EXPECT_TRUE(has_security_headers(refused));
    EXPECT_EQ(refused.header("Content-Security-Policy"), DEFAULT_CSP);

    // Started after the refusal, so the lines captured belong to the failing request.
    log::Capture capture;
    HttpResponse boom = svc.get("/t/boom");
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, R"({"detail":"Internal Server Error","code":"internal-error"})");
    // An uncaught exception is answered outside the layers: no security headers and no ordinary
    // request line, just the error line.
    EXPECT_FALSE(has_security_headers(boom));
    EXPECT_FALSE(any_line_starts_with(capture.lines(), "plyv INFO GET /t/boom"));
    EXPECT_TRUE(any_line_starts_with(capture.lines(), "plyv ERROR unhandled error on GET /t/boom"));
}

TEST(ServerTest, RateLimitAnswers429WithoutSecurityHeaders) {
    TestService svc(testing::EnvList{{"CORS_ORIGINS", "https://example.org"}});
    // The default allowance is 60 requests. What the endpoint answers to an empty post does not
    // matter, as long as it is not 429.
    for (int i = 0; i < 60; ++i) {
        HttpResponse r = svc.request("POST", "/api/feedback");
        ASSERT_NE(r.status, 429) << "request " << i + 1;
        EXPECT_TRUE(has_security_headers(r));
    }
    // Request 61. It carries an allowed origin because a page can read the 429, and so the waiting
    // time, only if the answer grants it access.
    HttpResponse limited = svc.request("POST", "/api/feedback", {{"Origin", "https://example.org"}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"detail":"trop de requêtes — réessayez dans une minute","code":"rate-limited","params":{"when":{"message":"time.one-minute"}}})");
    ASSERT_TRUE(limited.header("Retry-After"));
    const int retry_after = std::stoi(*limited.header("Retry-After"));
    // The window lasts a minute, so the seconds left lie between 1 and 60, depending on how long
    // the loop took.
    EXPECT_TRUE(retry_after >= 1 && retry_after <= 60) << retry_after;
    EXPECT_FALSE(has_security_headers(limited));
    EXPECT_EQ(limited.header("Access-Control-Allow-Origin"), "https://example.org");
    // The free paths stay free.
    EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(ServerTest, ForwardedForIsTheClientKeyOnlyBehindATrustedProxy) {
    {
        TestService svc(testing::EnvList{{"RATE_LIMIT_REQUESTS", "1"}});
        EXPECT_NE(svc.request("POST", "/api/feedback", {{"X-Forwarded-For", "203.0.113.1"}}).status, 429);
        EXPECT_EQ(svc.request("POST", "/api/feedback", {{"X-Forwarded-For", "203.0.113.1"}}).status, 429);
        EXPECT_NE(svc.request("POST", "/api/feedback", {{"X-Forwarded-For", "203.0.113.2"}}).status, 429);
        // Made-up entries in front of the one the proxy added change nothing.
        EXPECT_EQ(svc.request("POST", "/api/feedback", {{"X-Forwarded-For", "198.51.100.9, 203.0.113.1"}}).status, 429);
    }
    {
        TestService svc(testing::EnvList{{"RATE_LIMIT_REQUESTS", "1"}, {"TRUSTED_PROXIES", "192.0.2.10"}});
        EXPECT_NE(svc.request("POST", "/api/feedback", {{"X-Forwarded-For", "203.0.113.1"}}).status, 429);
        EXPECT_EQ(svc.request("POST", "/api/feedback", {{"X-Forwarded-For", "203.0.113.2"}}).status, 429);
    }
}

TEST(ServerTest, StrictTransportSecurityOnlyForHttpsOnThePublicSite) {
    {
        // The server itself speaks plain HTTP, so it learns of https through X-Forwarded-Proto,
        // believed here from the loopback peer.
        TestService svc;
        EXPECT_EQ(svc.get("/api/health", {{"X-Forwarded-Proto", "https"}}).header("Strict-Transport-Security"),
                  "max-age=31536000; includeSubDomains; preload");
        EXPECT_FALSE(svc.get("/api/health").header("Strict-Transport-Security"));
        EXPECT_FALSE(svc.get("/api/health", {{"X-Forwarded-Proto", "http"}}).header("Strict-Transport-Security"));
    }
    {
        // The same header from a peer that is not in the proxy list is ignored, so the connection
        // counts as plain HTTP.
        TestService svc(testing::EnvList{{"TRUSTED_PROXIES", "192.0.2.10"}});
        EXPECT_FALSE(svc.get("/api/health", {{"X-Forwarded-Proto", "https"}}).header("Strict-Transport-Security"));
    }
    {
        // Desktop mode leaves the header out even for https: a browser that remembered it would
        // send later plain-HTTP visits to that host to https.
        TestService svc(testing::EnvList{{"PLYV_DESKTOP", "1"}});
        HttpResponse r = svc.get("/api/health", {{"X-Forwarded-Proto", "https"}});
        EXPECT_TRUE(has_security_headers(r));
        EXPECT_FALSE(r.header("Strict-Transport-Security"));
    }
}

TEST(ServerTest, DesktopPreflightAdmitsLoopbackOriginsOnAnyPort) {
    TestService svc(testing::EnvList{{"PLYV_DESKTOP", "1"}});
    // Any port is accepted, or none at all; the scheme and the host decide.
    for (const char* origin : {"http://localhost:5173", "http://127.0.0.1:1", "http://localhost"}) {
        HttpResponse r = svc.request("OPTIONS", "/api/convert",
                                     {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_EQ(r.status, 200) << origin;
        EXPECT_EQ(r.body, "OK");
        // The origin is echoed, not answered with "*", so the grant holds for this page alone.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
        EXPECT_TRUE(has_security_headers(r));
        EXPECT_EQ(r.header("Content-Security-Policy"), DEFAULT_CSP);
    }
    // Four near misses: another host, the wrong scheme, a name that merely starts with localhost,
    // and a port that is not a number.
    for (const char* origin : {"http://evil.example", "https://localhost:5173", "http://localhost.evil.example",
                               "http://127.0.0.1:80x"}) {
        HttpResponse r = svc.request("OPTIONS", "/api/convert", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(r.status, 400) << origin;
        EXPECT_EQ(r.body, "Disallowed CORS origin");
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
    }
    // An ordinary read gets the grant as well, not just the preflight.
    EXPECT_EQ(svc.get("/api/health", {{"Origin", "http://localhost:3000"}}).header("Access-Control-Allow-Origin"),
              "http://localhost:3000");
    EXPECT_FALSE(svc.get("/api/health", {{"Origin", "http://evil.example"}}).header("Access-Control-Allow-Origin"));
}

TEST(ServerTest, PublicSiteAdmitsNoOtherOriginUnlessConfigured) {
    {
        TestService svc;
        HttpResponse r = svc.request("OPTIONS", "/api/convert",
                                     {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "PUT"},
                                      {"Access-Control-Request-Headers", "x-anything, content-type"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Disallowed CORS origin");
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(r.header("Access-Control-Allow-Headers"));
        EXPECT_TRUE(has_security_headers(r));
        EXPECT_FALSE(svc.get("/api/health", {{"Origin", "https://elsewhere.example"}}).header("Access-Control-Allow-Origin"));
        // The 404 shows that the request got past the host check, which would have answered 403.
        EXPECT_EQ(svc.get("/", {{"Host", "anything.example"}}).status, 404);  // no host list: any host
    }
    {
        // A named origin and "*" together: the named one gets its own grant, with the writing
        // methods, and any other page falls under "*" with the reading ones.
        TestService svc(testing::EnvList{{"CORS_ORIGINS", "https://app.example, *"}});
        HttpResponse named = svc.request("OPTIONS", "/api/rules/x",
                                         {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "PUT"},
                                          {"Access-Control-Request-Headers", "x-anything"}});
        // Asking for x-anything does not fail the preflight. The answer lists the headers that are
        // allowed, and the browser then holds the page to that list.
        EXPECT_EQ(named.status, 200);
        EXPECT_EQ(named.header("Access-Control-Allow-Origin"), "https://app.example");
        EXPECT_EQ(named.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(named.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        // The answer depends on the Origin header, so a cache must not reuse it for another page.
        EXPECT_EQ(named.header("Vary"), "Origin");
        // The origin gets through by way of "*", so the refusal names the method; PATCH is in
        // neither list.
        EXPECT_EQ(svc.request("OPTIONS", "/api/convert", {{"Origin", "https://e.example"}, {"Access-Control-Request-Method", "PATCH"}}).body,
                  "Disallowed CORS method");
        // "*" opens reads to any page, never writes.
        HttpResponse any_write = svc.request("OPTIONS", "/api/rules/x",
                                             {{"Origin", "https://other.example"}, {"Access-Control-Request-Method", "DELETE"}});
        EXPECT_EQ(any_write.status, 400);
        EXPECT_EQ(any_write.body, "Disallowed CORS method");
        HttpResponse any_read = svc.request("OPTIONS", "/api/profiles",
                                            {{"Origin", "https://other.example"}, {"Access-Control-Request-Method", "GET"}});
        EXPECT_EQ(any_read.status, 200);
        EXPECT_EQ(any_read.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(any_read.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
        EXPECT_EQ(svc.get("/api/health", {{"Origin", "https://other.example"}}).header("Access-Control-Allow-Origin"), "*");
        // Some cross-site posts are sent without a preflight, so the write itself has to be
        // refused too, and without a grant.
        HttpResponse write = svc.request("POST", "/api/feedback", {{"Origin", "https://other.example"}});
        EXPECT_EQ(write.status, 403);
        EXPECT_FALSE(write.header("Access-Control-Allow-Origin"));
    }
}

// A page of another site must not change anything: same-origin or configured origins only, on every write.
TEST(ServerTest, PublicSiteRefusesWritesFromForeignOriginsAndForeignHostsWhenListed) {
    {
        TestService svc(testing::EnvList{{"CORS_ORIGINS", "https://app.example"}});
        // The service's own origin, built from the address it is reached at, port included.
        const std::string self = "http://" + svc.host();
        struct Case {
            std::string method, path, origin;
            bool refused;
        } cases[] = {
            {"POST", "/api/rules", "http://evil.example", true},
            {"PUT", "/api/rules/pla", "http://evil.example", true},
            {"DELETE", "/api/rules/pla", "null", true},
            {"POST", "/api/feedback", "http://127.0.0.1:1", true},
            {"POST", "/api/feedback", "https://" + svc.host() + ".evil.example", true},
            {"POST", "/api/feedback", self, false},
            {"POST", "/api/feedback", "HTTP://" + svc.host(), false},
            {"POST", "/api/feedback", "https://app.example", false},
            {"POST", "/api/feedback", "", false},
            {"GET", "/api/health", "http://evil.example", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.path + " from " + c.origin);
            std::vector<std::pair<std::string, std::string>> headers;
            if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
            HttpResponse r = svc.request(c.method, c.path, headers);
            if (c.refused) {
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.body, R"({"detail":"origine non autorisée","code":"origin-not-allowed"})");
                EXPECT_TRUE(has_security_headers(r));
            } else {
                // Compared with 403 alone: the endpoint may still reject an empty request for
                // reasons of its own.
                EXPECT_NE(r.status, 403);
            }
        }
        // Behind a proxy that ends TLS the page's origin is https, the Host the same site's.
        EXPECT_NE(svc.request("POST", "/api/feedback", {{"Host", "plyvane.example"}, {"Origin", "https://plyvane.example"}}).status, 403);
        // For an https origin, port 443 in Host is the default and equals no port.
        EXPECT_NE(svc.request("POST", "/api/feedback", {{"Host", "plyvane.example:443"}, {"Origin", "https://plyvane.example"}}).status, 403);
    }
    {
        TestService svc(testing::EnvList{{"ALLOWED_HOSTS", "plyvane.example"}});
        EXPECT_EQ(svc.get("/api/health", {{"Host", "plyvane.example"}}).status, 200);
        // The list is matched on the name alone, ignoring case and port.
        EXPECT_EQ(svc.get("/api/health", {{"Host", "PLYVANE.example:8080"}}).status, 200);
        EXPECT_EQ(svc.get("/api/health").status, 200);  // loopback names always
        EXPECT_EQ(svc.get("/api/health", {{"Host", "localhost:9"}}).status, 200);
        // A longer name that begins with the listed one is refused, and so is an empty Host.
        for (const char* host : {"evil.example", "plyvane.example.evil.example", ""}) {
            HttpResponse r = svc.get("/api/health", {{"Host", host}});
            EXPECT_EQ(r.status, 403) << host;
            EXPECT_EQ(r.body, R"({"detail":"hôte non autorisé","code":"host-not-allowed"})");
        }
    }
}

TEST(ServerTest, DesktopRefusesForeignHostsAndForeignOriginsOnWrites) {
    TestService svc(testing::EnvList{{"PLYV_DESKTOP", "1"}});
    const std::string port = std::to_string(svc.port());
    // Stricter than the host list of the public site: the port must be there and be the real one.
    // A foreign name that resolves to this machine still arrives as that name in Host, and is
    // refused.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "127.0.0.1", "localhost.evil:" + port}) {
        HttpResponse r = svc.get("/api/health", {{"Host", host}});
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_EQ(r.body, R"({"detail":"hôte non autorisé","code":"host-not-allowed"})");
    }
    // Each loopback spelling works with the right port, whatever the case of the letters.
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "LOCALHOST:" + port, "[::1]:" + port}) {
        EXPECT_EQ(svc.get("/api/health", {{"Host", host}}).status, 200) << host;
    }
    HttpResponse foreign = svc.request("POST", "/api/feedback", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"detail":"origine non autorisée","code":"origin-not-allowed"})");
    // "null" counts as a foreign origin here too, and DELETE is checked like POST.
    EXPECT_EQ(svc.request("DELETE", "/api/rules/x", {{"Origin", "null"}}).status, 403);
    EXPECT_NE(svc.request("POST", "/api/feedback", {{"Origin", "http://127.0.0.1:" + port}}).status, 403);
    // No Origin header means no page of another site is known to be behind the write, so it passes
    // the check.
    EXPECT_NE(svc.request("POST", "/api/feedback").status, 403);
    // Reads are not origin-checked: the browser keeps their answers from foreign pages.
    EXPECT_EQ(svc.get("/api/health", {{"Origin", "http://evil.example"}}).status, 200);
}

// The rule every later conversion applies: a page of another site neither plants one nor deletes one.
TEST(ServerTest, AForeignPageCannotPlantOrDeleteARule) {
    // Public mode on loopback with no token configured: writes are open to this machine, so the
    // origin check is what decides below.
    TestService svc;
    const std::string rule = R"({"yaml_text": "name: Hot PLA\nmatch:\n  filament_type: PLA\noverrides:\n  nozzle_temperature: '350'\n"})";
    const std::vector<std::pair<std::string, std::string>> foreign{{"Origin", "http://evil.example"},
                                                                   {"Content-Type", "application/json"}};
    HttpResponse planted = svc.request("POST", "/api/rules", foreign, rule);
    EXPECT_EQ(planted.status, 403);
    EXPECT_EQ(planted.body, R"({"detail":"origine non autorisée","code":"origin-not-allowed"})");
    EXPECT_EQ(testing::entries_of(svc.root() / "rules"), std::vector<std::string>{});

    // The same body with the service's own origin succeeds, which shows that the refusal above was
    // about the origin and not about the rule.
    HttpResponse own = svc.request("POST", "/api/rules", {{"Origin", "http://" + svc.host()}, {"Content-Type", "application/json"}}, rule);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(testing::entries_of(svc.root() / "rules"), std::vector<std::string>{"Hot_PLA.yaml"});
    EXPECT_EQ(svc.request("DELETE", "/api/rules/Hot_PLA", {{"Origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(svc.request("PUT", "/api/rules/Hot_PLA", foreign, rule).status, 403);
    // The file outlasted the foreign DELETE. That the PUT was turned away shows in its status, as
    // a listing says nothing about content.
    EXPECT_EQ(testing::entries_of(svc.root() / "rules"), std::vector<std::string>{"Hot_PLA.yaml"});
}

TEST(ServerTest, ValidationAnswers422NamingTheField) {
    TestRoutes routes;
    TestService svc({}, routes.hook());
    MultipartBody no_file;
    // A valid form without the file part, so the missing field is the one thing to report.
    no_file.field("reference_profile", "u1");
    HttpResponse missing = svc.request("POST", "/t/upload", {{"Content-Type", no_file.content_type()}}, no_file.finish());
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body, R"({"detail":[{"loc":["body","file"],"msg":"field required","type":"value_error.missing"}],"code":"request-invalid"})");
    EXPECT_TRUE(has_security_headers(missing));

    MultipartBody bad_flag;
    // The file is present this time, which leaves the flag as the sole error.
    bad_flag.field("apply_rules", "maybe").file("file", "a.3mf", "PK");
    HttpResponse flag = svc.request("POST", "/t/upload", {{"Content-Type", bad_flag.content_type()}}, bad_flag.finish());
    EXPECT_EQ(flag.status, 422);
    EXPECT_EQ(flag.body, R"({"detail":[{"loc":["body","apply_rules"],"msg":"value could not be parsed to a boolean","type":"type_error.bool"}],"code":"request-invalid"})");

    // The declared boundary does not occur in the body, so the form cannot be parsed at all: 400,
    // not the 422 that names a field.
    HttpResponse garbled = svc.request("POST", "/t/upload", {{"Content-Type", "multipart/form-data; boundary=zz"}}, "nonsense");
    EXPECT_EQ(garbled.status, 400);
}

TEST(ServerTest, UploadsAreSavedUnderTheCapAndRefusedOneByteOver) {
    TestRoutes routes;
    TestService svc(testing::EnvList{{"MAX_UPLOAD_MB", "1"}}, routes.hook());
    // 1 << 20 is 1048576 bytes, exactly the configured 1 MB. The multipart body around it is
    // larger still, so the cap must be measured on the file and not on the request.
    const std::string exact(1 << 20, 'a');
    MultipartBody ok;
    // Also covers the clean-up of values: "OFF" reads as false, and the Windows path shrinks to
    // its last part.
    ok.field("reference_profile", "u1 0.20").field("apply_rules", "OFF").file("file", "C:\\proj\\Benchy.3mf", exact);
    HttpResponse saved = svc.request("POST", "/t/upload", {{"Content-Type", ok.content_type()}}, ok.finish());
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"name":"Benchy.3mf","saved":1048576,"apply_rules":false,"profile":"u1 0.20"})");

    MultipartBody over;
    over.file("file", "Benchy.3mf", exact + "b");
    HttpResponse refused = svc.request("POST", "/t/upload", {{"Content-Type", over.content_type()}}, over.finish());
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"detail":"fichier trop volumineux","code":"upload-too-large"})");

    // Small enough for the cap, so the refusal can just come from the extension.
    MultipartBody bad_name;
    bad_name.file("file", "model.stl", "x");
    EXPECT_EQ(svc.request("POST", "/t/upload", {{"Content-Type", bad_name.content_type()}}, bad_name.finish()).body,
              R"({"detail":"fichier .3mf attendu","code":"not-a-3mf"})");
}

TEST(ServerTest, ExpectContinueGetsAnInterimAnswerAndAnOversizedBodyA413First) {
    TestRoutes routes;
    TestService svc(testing::EnvList{{"MAX_UPLOAD_MB", "1"}}, routes.hook());
    MultipartBody small;
    small.file("file", "a.3mf", "PK");
    // Finished up front because its length has to be announced before the body goes out.
    const std::string body = small.finish();
    {
        HttpConnection connection(svc.port());
        // Sends the head alone. A client that uses Expect holds its body back until the server
        // agrees.
        connection.send_raw("POST /t/upload HTTP/1.1\r\nHost: " + svc.host() + "\r\nContent-Type: " + small.content_type() +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
        // These arguments make the call return the interim answer itself instead of reading on to
        // the final one.
        EXPECT_EQ(connection.read_response(false, true).status, 100);  // before any body byte was sent
        connection.send_raw(body);
        HttpResponse answer = connection.read_response();
        EXPECT_EQ(answer.status, 200);
        // The 100 was already consumed above, so anything listed here would be a second one.
        EXPECT_EQ(answer.interim.empty(), true);
    }
    {
        HttpConnection connection(svc.port());
        // Announces 3 MiB and sends none of it: the refusal must rest on Content-Length alone,
        // before any transfer.
        connection.send_raw("POST /t/upload HTTP/1.1\r\nHost: " + svc.host() + "\r\nContent-Type: " + small.content_type() +
                            "\r\nContent-Length: " + std::to_string(3 << 20) + "\r\nExpect: 100-continue\r\n\r\n");
        HttpResponse answer = connection.read_response();
        EXPECT_EQ(answer.status, 413);
        // No 100 may come first, as it would invite the client to send a body that is going to be
        // refused.
        EXPECT_TRUE(answer.interim.empty());
        EXPECT_EQ(answer.body, R"({"detail":"fichier trop volumineux","code":"upload-too-large"})");
        // The announced body may still arrive, and its bytes would be read as the next request;
        // closing the connection avoids that.
        EXPECT_TRUE(connection.closed_by_peer());
    }
    EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(ServerTest, ThirdConversionWaitsForASlotWithoutBlockingOthers) {
    TestRoutes routes;
    TestService svc({}, routes.hook());
    // The hold of 3000 ms is ten times the wait for a slot, so the third request gives up while
    // both permits are still taken. Each future must be kept: dropping one would block until its
    // request ends.
    auto holder = [&] { return std::async(std::launch::async, [&] { return svc.request("POST", "/t/slot?hold=3000"); }); };
    auto first = holder();
    auto second = holder();
    // Both permits are taken once neither of two quick conversions gets one at once.
    for (int i = 0; i < 200 && routes.permits_taken < 2; ++i) std::this_thread::sleep_for(10ms);
    // The loop above waits 2 seconds at most, less than the hold. With fewer than two permits
    // taken the next request would get a slot, so the test stops here.
    ASSERT_EQ(routes.permits_taken, 2);

    // Waits its 300 ms in the queue and is then turned away with a time to retry.
    HttpResponse third = svc.request("POST", "/t/slot?hold=0");
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body, R"({"detail":"serveur occupé — réessayez dans quelques instants","code":"server-busy"})");
    EXPECT_EQ(third.header("Retry-After"), std::to_string(BUSY_RETRY_AFTER_SECONDS));
    EXPECT_TRUE(has_security_headers(third));
    EXPECT_EQ(svc.get("/api/health").status, 200);  // the event loop keeps serving

    EXPECT_EQ(first.get().body, "converted");
    EXPECT_EQ(second.get().body, "converted");
    // Both permits came back when the first two requests ended.
    EXPECT_EQ(svc.request("POST", "/t/slot?hold=0").status, 200);
}

TEST(ServerTest, GracefulStopLetsTheRequestInFlightFinish) {
    TestRoutes routes;
    auto svc = std::make_unique<TestService>(testing::EnvList{}, routes.hook());
    // Kept aside to try the same port again once the server has stopped.
    const std::uint16_t port = svc->port();
    auto slow = std::async(std::launch::async, [&] { return svc->get("/t/slow"); });
    for (int i = 0; i < 500 && !routes.slow_started; ++i) std::this_thread::sleep_for(5ms);
    // Stopping before the handler runs would test an idle server instead of a request in flight.
    ASSERT_TRUE(routes.slow_started);
    // Called while the handler is still in its 400 ms sleep; the complete answer must arrive all
    // the same.
    svc->server().stop();
    HttpResponse answer = slow.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "done");
    svc->server().join();
    // After the join nothing listens on the port any more, so connecting fails.
    EXPECT_THROW(testing::HttpConnection connection(port), std::runtime_error);
    svc.reset();
}

// A second start, while serving or after the first run ended, is refused instead of waiting for ever.
TEST(ServerTest, StartingTwiceIsRefused) {
    auto svc = std::make_unique<TestService>();
    // The refused second start must leave the running server alone, which the next request
    // confirms.
    EXPECT_THROW(svc->server().start_background(), std::logic_error);
    EXPECT_EQ(svc->get("/api/health").status, 200);  // the first run goes on serving
    svc->server().stop();
    svc->server().join();
    // A server object is good for one run: having stopped and joined does not make it startable
    // again.
    EXPECT_THROW(svc->server().start_background(), std::logic_error);
    svc.reset();
}

}  // namespace
}  // namespace plyv::service
