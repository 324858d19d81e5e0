// Site endpoints over HTTP: configuration, robots and sitemap, feedback box, privacy page, update check and install.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <ctime>
#include <regex>
#include <thread>

#include "backend/service/endpoints/endpoints.hpp"
#include "backend/support/text.hpp"
#include "backend/update/updater.hpp"
#include "http/endpoint_support.hpp"
#include "support/http_sink.hpp"
#include "support/release_key.hpp"
#include "support/tls_server.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::body_json;
using testing::bundled_env;
using testing::detail_of;
using testing::Fields;
using testing::HttpResponse;
using testing::MultipartBody;
using testing::read_file;
using testing::TempDir;
using testing::TestService;
using testing::TlsServer;
using testing::write_file;

// The update client reads its settings once; tests that change them read them again, before and after.
struct UpdaterSettings {
    // Loads the environment as it stands at this point. A test that sets variables later has to
    // call reload_settings itself before the client sees them.
    UpdaterSettings() { update::reload_settings(); }
    // Reads whatever is set when it runs. Locals are destroyed in reverse order, so an object
    // declared before a ScopedEnv runs this after the variables are put back.
    ~UpdaterSettings() { update::reload_settings(); }
};

// Sends just the fields it is given, so a caller can leave one out to see how the endpoint treats
// a missing field.
HttpResponse post_feedback(TestService& svc, const Fields& fields) {
    MultipartBody form;
    for (const auto& [name, value] : fields) form.field(name, value);
    return svc.request("POST", "/api/feedback", {{"Content-Type", form.content_type()}}, form.finish());
}

// Reads the file straight from the service's folder. Trimming removes the final newline, which
// would otherwise add an empty last entry and upset the line counts.
std::vector<std::string> feedback_lines(const TestService& svc) {
    return text::split(text::trim(read_file(svc.root() / "feedback" / "feedback.jsonl")), "\n");
}

// Uses local time, not UTC, as the sitemap's date is compared with it. The text takes ten
// characters and a terminator, so the buffer of 16 is enough.
std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return date;
}

TEST(ConfigEndpointTest, DesktopAndPublicSettings) {
    struct Case {
        testing::EnvList env;
        json::Value expected;
    };
    const std::vector<Case> cases{
        {{{"PLYV_DESKTOP", "1"}, {"PLYV_APP_VERSION", "1.4.0"}, {"PLYV_UPDATE_URL", "https://u.example/m.json"}},
         json::parse(R"({"locale": "fr", "desktop": true, "local_app": true, "rules_readonly": false,
             "max_upload_mb": 100, "app_name": "Plyvane U1", "version": "1.4.0", "updates_enabled": true,
             "update_manifest_url": "https://u.example/m.json",
             "api_title": "Plyvane U1: Bambu to Snapmaker U1 3MF project converter", "api_version": "0.2.2"})")},
        {{{"RULES_READONLY", "yes"}, {"MAX_UPLOAD_MB", "42"}},
         json::parse(R"({"locale": "en", "desktop": false, "local_app": false, "rules_readonly": true,
             "max_upload_mb": 42, "app_name": "Plyvane U1", "version": "0.2.2", "updates_enabled": true,
             "update_manifest_url": "https://updates.plyvane.app/apps/PlyvaneU1/latest.php",
             "api_title": "Plyvane U1: Bambu to Snapmaker U1 3MF project converter", "api_version": "0.2.2"})")},
    };
    for (const auto& c : cases) {
        UpdaterSettings restore;  // read again once the environment below is restored
        testing::ScopedEnv env;
        // Cleared so that values from the machine running the tests cannot reach the second case,
        // which expects the built-in version and manifest address.
        env.set("PLYV_APP_VERSION", std::nullopt);
        env.set("PLYV_UPDATE_URL", std::nullopt);
        // The update client reads the process environment, so the case's variables are set here
        // before the reload; the service then gets the same list.
        for (const auto& [name, value] : c.env) env.set(name, value);
        update::reload_settings();
        TestService svc(c.env);
        HttpResponse r = svc.get("/api/config");
        ASSERT_EQ(r.status, 200);
        // Compares the whole object, so an extra or missing key fails too.
        EXPECT_EQ(body_json(r), c.expected);
    }
}

TEST(SiteFilesTest, RobotsAndSitemapOnThePublicSite) {
    // The trailing slash is deliberate: if it were kept, the sitemap address in robots.txt would
    // contain a double slash.
    TestService svc(testing::EnvList{{"DOMAINHOST", "example.org/"}});
    HttpResponse robots = svc.get("/robots.txt");
    ASSERT_EQ(robots.status, 200);
    EXPECT_EQ(robots.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\nSitemap: https://example.org/sitemap.xml\n");

    // The date is taken on both sides of the request, since midnight may pass in between; a
    // sitemap carrying either date is accepted.
    const std::string before = today();
    HttpResponse sitemap = svc.get("/sitemap.xml");
    const std::string after = today();
    ASSERT_EQ(sitemap.status, 200);
    EXPECT_EQ(sitemap.header("Content-Type"), "application/xml");
    auto expected = [](const std::string& date) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
               "  <url>\n    <loc>https://example.org/</loc>\n    <lastmod>" + date + "</lastmod>\n"
               "    <changefreq>weekly</changefreq>\n    <priority>1.0</priority>\n  </url>\n"
               "  <url>\n    <loc>https://example.org/privacy.html</loc>\n    <lastmod>" + date + "</lastmod>\n"
               "    <changefreq>monthly</changefreq>\n    <priority>0.3</priority>\n  </url>\n"
               "</urlset>";
    };
    EXPECT_TRUE(sitemap.body == expected(before) || sitemap.body == expected(after)) << sitemap.body;
}

TEST(SiteFilesTest, DesktopLeavesRobotsAndSitemapToTheUserInterface) {
    TempDir ui;
    write_file(ui / "index.html", "<html></html>");
    // This text differs from the generated robots.txt, so the body shows which source answered. No
    // sitemap.xml is written, hence the 404 below.
    write_file(ui / "robots.txt", "User-agent: nobody\n");
    TestService svc(testing::EnvList{{"PLYV_DESKTOP", "true"}, {"PLYV_FRONTEND_DIST", ui.path().string()}});
    HttpResponse robots = svc.get("/robots.txt");
    EXPECT_EQ(robots.status, 200);
    EXPECT_EQ(robots.body, "User-agent: nobody\n");
    EXPECT_EQ(svc.get("/sitemap.xml").status, 404);
}

TEST(FeedbackEndpointTest, EntriesAreCutEscapedAndStampedOnePerLine) {
    TestService svc;
    const std::string page(100, 'p');
    const std::string message = "Très bien \"merci\"\n" + std::string(3000, 'm');
    ASSERT_EQ(post_feedback(svc, {{"page", page}, {"message", message}, {"email", "a@b.c"}}).status, 200);
    HttpResponse second = post_feedback(svc, {{"page", "convert"}, {"message", "  é  "}});
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(body_json(second), json::parse(R"({"ok": true})"));

    auto lines = feedback_lines(svc);
    ASSERT_EQ(lines.size(), 2u);
    // Group 1 is the timestamp, group 2 its optional fraction and group 3 the remaining fields.
    // The raw text is compared because parsing the JSON would hide the escaping and the order of
    // the keys.
    const std::regex shape(R"re(^\{"ts": "(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)", (.*)\}$)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    // The opening text, from "Très" to the newline, is 18 characters, so a cut at 2000 leaves 1982
    // of the 3000 m's. The limit counts characters before escaping: "è" counts once, though it
    // takes two bytes in UTF-8 and six characters in the file.
    const std::string cut_message = "Tr\\u00e8s bien \\\"merci\\\"\\n" + std::string(2000 - 18, 'm');
    EXPECT_EQ(m[3].str(), "\"page\": \"" + std::string(64, 'p') + "\", \"message\": \"" + cut_message + "\", \"email\": \"a@b.c\"");
    ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
    // Not trimmed, and the file stays ASCII.
    EXPECT_EQ(m[3].str(), R"("page": "convert", "message": "  \u00e9  ", "email": "")");
}

TEST(FeedbackEndpointTest, RefusalsAndTheFullBox) {
    TestService svc;
    HttpResponse blank = post_feedback(svc, {{"page", "about"}, {"message", " \t\n "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(detail_of(blank), "message requis");
    // A missing page is a form error with status 422, unlike the blank message above, which is
    // present but refused with 400.
    EXPECT_EQ(post_feedback(svc, {{"message", "hello"}}).status, 422);

    const fs::path file = svc.root() / "feedback" / "feedback.jsonl";
    // Fills the file to exactly 5 MiB (5 * 1024 * 1024 bytes). At that size one more entry is
    // still taken; it pushes the file past the limit, and the next post gets 429.
    write_file(file, std::string(5242880, 'x'));
    EXPECT_EQ(post_feedback(svc, {{"page", "about"}, {"message", "last one"}}).status, 200);
    HttpResponse full = post_feedback(svc, {{"page", "about"}, {"message", "one too many"}});
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(detail_of(full), "boite de feedback pleine");
}

TEST(FeedbackEndpointTest, ConcurrentPostsNeverInterleave) {
    // Eight threads send 20 posts each. The default of 60 requests per 60 seconds would turn many
    // of the 160 away and spoil the count.
    TestService svc(testing::EnvList{{"RATE_LIMIT_REQUESTS", "100000"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&svc, t] {
            // The status is not looked at here; a lost post shows up as a missing line after the
            // join. Each thread repeats its own letter.
            for (int i = 0; i < 20; ++i) post_feedback(svc, {{"page", "p" + std::to_string(t)}, {"message", std::string(1500, 'a' + t)}});
        });
    }
    for (auto& th : threads) th.join();
    auto lines = feedback_lines(svc);
    ASSERT_EQ(lines.size(), 160u);
    // A line mixed from two posts would fail to parse or give a message of the wrong length.
    for (const auto& line : lines) EXPECT_EQ(json::parse(line)["message"].get<std::string>().size(), 1500u);
}

TEST(PrivacyPageTest, OnlyConfiguredAnalyticsKeepTheirPassages) {
    TempDir ui;
    // The analytics section appears twice, once over several lines and once inline, so removing
    // just the first match or stopping at a line break would be noticed.
    const std::string page = "<p>intro</p>\n<!--BEGIN_GA_SECTION-->\n<p>Google Analytics</p>\n<!--END_GA_SECTION-->\n"
                             "<p>middle</p>\n<!--BEGIN_CF_SECTION--><p>Cloudflare</p><!--END_CF_SECTION-->\n"
                             "<!--BEGIN_GA_SECTION--><p>GA again</p><!--END_GA_SECTION--><p>end</p>\n";
    write_file(ui / "privacy.html", page);
    struct Case {
        testing::EnvList env;
        std::string expected;
    };
    // A removed passage takes its markers with it but leaves the line breaks around it, hence the
    // blank lines. A kept passage keeps its markers too, so with both services configured the page
    // comes back unchanged.
    const std::vector<Case> cases{
        {{}, "<p>intro</p>\n\n<p>middle</p>\n\n<p>end</p>\n"},
        {{{"GA_MEASUREMENT_ID", "G-TEST123"}},
         "<p>intro</p>\n<!--BEGIN_GA_SECTION-->\n<p>Google Analytics</p>\n<!--END_GA_SECTION-->\n<p>middle</p>\n\n"
         "<!--BEGIN_GA_SECTION--><p>GA again</p><!--END_GA_SECTION--><p>end</p>\n"},
        {{{"GA_MEASUREMENT_ID", "G-TEST123"}, {"CF_BEACON_TOKEN", "token"}}, page},
    };
    for (const auto& c : cases) {
        testing::EnvList env = c.env;
        env.emplace_back("PLYV_FRONTEND_DIST", ui.path().string());
        TestService svc(env);
        HttpResponse r = svc.get("/privacy.html");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(r.header("X-Frame-Options").has_value());  // an endpoint answer, not the static file
        EXPECT_EQ(r.body, c.expected);
    }
    TestService without_ui;
    HttpResponse missing = without_ui.get("/privacy.html");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "not found");
}

TEST(PrivacyPageTest, AnUnclosedSectionStays) {
    EXPECT_EQ(render_privacy_html("a<!--BEGIN_CF_SECTION-->b", "", ""), "a<!--BEGIN_CF_SECTION-->b");
    // The first section is closed and goes; the second has no end marker, so its start marker and
    // everything after it stay.
    EXPECT_EQ(render_privacy_html("<!--BEGIN_CF_SECTION-->x<!--END_CF_SECTION--><!--BEGIN_CF_SECTION-->y", "", ""),
              "<!--BEGIN_CF_SECTION-->y");
}

// The update endpoints against a local HTTPS update server, with a stand-in relay.
class UpdateEndpointTest : public ::testing::Test {
protected:
    // Created on first use and shared by all tests of this fixture, so answers stay in place from
    // one test to the next; each test has to publish what it relies on.
    static TlsServer& tls() {
        static TlsServer server;
        return server;
    }

    void SetUp() override {
        // The running version that manifests are measured against: 0.3.0 counts as an update,
        // 0.2.2 does not.
        env_.set("PLYV_APP_VERSION", "0.2.2");
        env_.set("PLYV_UPDATE_URL", tls().url("manifest.json"));
        // Points the client at the test server's own certificate, so that its HTTPS connection to
        // the local server can be verified.
        env_.set("PLYV_UPDATE_CA_BUNDLE", tls().cert().string());
        env_.set("PLYV_UPDATE_TRUSTED_DOMAIN", std::nullopt);
        env_.set("PLYV_UPDATE_PUBLIC_KEY", testing::release_key().public_hex());
        // Downloads go below this folder, so they land in the temporary directory where
        // installer() looks for them.
        env_.set("LOCALAPPDATA", data_.path().string());
        // The relay records its arguments; the application path makes the client start it.
        write_file(data_ / "relay.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record().string() +
                                           ".part' && mv '" + record().string() + ".part' '" + record().string() + "'\n");
        // The script needs the execute permission, as the client starts it as a program.
        fs::permissions(data_ / "relay.sh", fs::perms::owner_all);
        env_.set("PLYV_RELAYBOX", (data_ / "relay.sh").string());
        fs::create_directories(data_ / "app");  // the relay's working folder
        env_.set("PLYV_EXE_PATH", (data_ / "app" / "PlyvaneU1").string());
        // Has to come last: the client keeps the settings it read, so variables set after this
        // call would go unseen.
        update::reload_settings();
    }
    // The relay writes to a ".part" file and renames it to this path, so once the file exists its
    // content is complete.
    fs::path record() const { return data_ / "record.txt"; }
    fs::path installer() const { return data_ / "PlyvaneU1" / "updates" / "PlyvaneU1-0.3.0.exe"; }

    // The download keeps its 0.3.0 file name whatever version is announced. A second call replaces
    // both answers, and the digest is a parameter so that a test can announce a wrong one.
    void publish(const std::string& version, const std::string& sha256) {
        tls().put("PlyvaneU1-0.3.0.exe", TlsServer::answer(installer_bytes_));
        tls().put("manifest.json", TlsServer::answer(testing::signed_manifest(
                                       R"({"version": ")" + version + R"(", "download_url": ")" +
                                       tls().url("PlyvaneU1-0.3.0.exe") + R"(", "sha256": ")" + sha256 +
                                       R"(", "notes_en": "Faster"})")));
    }
    // Hashes a separate copy of the bytes in the temporary folder, so it works before anything has
    // been downloaded.
    std::string good_digest() const {
        write_file(data_ / "expected", installer_bytes_);
        return update::sha256_file(data_ / "expected");
    }

    UpdaterSettings reload_;  // destroyed last: reads the restored environment
    // Members are destroyed from the bottom up: the temporary folder goes first, then the
    // variables are put back, and only then does reload_ read them. Reordering these members
    // breaks that.
    testing::ScopedEnv env_;
    TempDir data_;
    const std::string installer_bytes_ = std::string(300000, 'i') + "end";
};

TEST_F(UpdateEndpointTest, CheckServesTheCacheUnlessForced) {
    publish("0.3.0", good_digest());
    TestService svc;
    json::Value first = body_json(svc.get("/api/updates/check"));
    EXPECT_EQ(first["available"], true) << first.dump();
    EXPECT_EQ(first["latest_version"], "0.3.0");
    EXPECT_EQ(first["download_url"], tls().url("PlyvaneU1-0.3.0.exe"));
    EXPECT_EQ(first["notes_en"], "Faster");
    EXPECT_EQ(first["manifest_url"], tls().url("manifest.json"));
    EXPECT_EQ(first["app_id"], "PlyvaneU1");

    // The server now offers 0.4.0, so an answer of 0.3.0 can only come from the cache. Only
    // force=true goes past it, and a value that is not a boolean is refused with 422.
    publish("0.4.0", good_digest());
    EXPECT_EQ(body_json(svc.get("/api/updates/check"))["latest_version"], "0.3.0");
    EXPECT_EQ(body_json(svc.get("/api/updates/check?force=false"))["latest_version"], "0.3.0");
    EXPECT_EQ(body_json(svc.get("/api/updates/check?force=true"))["latest_version"], "0.4.0");
    EXPECT_EQ(svc.get("/api/updates/check?force=perhaps").status, 422);
}

TEST_F(UpdateEndpointTest, InstallDownloadsVerifiesAndStartsTheRelay) {
    publish("0.3.0", good_digest());
    // Installing is allowed for a local application; without this flag the endpoint answers 403,
    // as a later test shows.
    TestService svc(testing::EnvList{{"PLYV_LOCAL_APP", "yes"}});
    HttpResponse r = svc.request("POST", "/api/updates/install");
    ASSERT_EQ(r.status, 200) << r.body;
    // The service runs inside the test process, so the pid in the answer is the test's own.
    EXPECT_EQ(body_json(r), json::parse(R"({"status": "launched", "installer": ")" + installer().string() +
                                        R"(", "version": "0.3.0", "quit_required": true, "mode": "helper", "helper": ")" +
                                        (data_ / "relay.sh").string() + R"(", "pid": )" + std::to_string(getpid()) + "}"));
    EXPECT_EQ(read_file(installer()), installer_bytes_);
    // The relay is a process of its own and may finish after the answer has arrived. The wait ends
    // as soon as the record exists, after 500 * 20 ms = 10 seconds at most.
    for (int i = 0; i < 500 && !fs::exists(record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text::split(text::trim(read_file(record())), "\n"),
              (std::vector<std::string>{installer().string(), (data_ / "app" / "PlyvaneU1").string(), std::to_string(getpid())}));
}

TEST_F(UpdateEndpointTest, InstallRefusesABadDigestAndNoUpdate) {
    // Has the length of a SHA-256 digest in hex, so the refusal comes from the comparison with the
    // downloaded bytes and not from a malformed value.
    const std::string wrong(64, '0');
    publish("0.3.0", wrong);
    TestService svc(testing::EnvList{{"PLYV_LOCAL_APP", "1"}});
    HttpResponse bad = svc.request("POST", "/api/updates/install");
    EXPECT_EQ(bad.status, 500);
    // The message shows just the first 12 characters of each digest, followed by an ellipsis.
    EXPECT_EQ(detail_of(bad), "empreinte SHA-256 invalide (attendu 000000000000\u2026, obtenu " +
                                  good_digest().substr(0, 12) + "\u2026)");
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_FALSE(fs::exists(record()));

    // Announcing the running version means there is nothing newer, so the install ends in 404
    // before the wrong digest matters. It also shows that the second install does not act on the
    // earlier 0.3.0 manifest.
    publish("0.2.2", wrong);
    HttpResponse none = svc.request("POST", "/api/updates/install");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(detail_of(none), "aucune mise a jour disponible");
}

TEST_F(UpdateEndpointTest, PublicSiteRefusesInstallWithoutAskingTheUpdateServer) {
    testing::HttpSink sink;
    sink.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    env_.set("PLYV_UPDATE_URL", sink.url() + "/manifest.json");
    // SetUp already loaded the address of the TLS server; without a second read the client would
    // never turn to the sink, and the empty request list would prove nothing.
    update::reload_settings();
    TestService svc;
    HttpResponse r = svc.request("POST", "/api/updates/install");
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(sink.requests().empty());
    // The same server is reachable: a check does ask it.
    EXPECT_EQ(svc.get("/api/updates/check").status, 200);
    EXPECT_EQ(sink.requests().size(), 1u);
}

// An update host that takes connections and never answers (a TLS handshake that never comes back).
class SilentHost {
public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname then fills in the
        // real number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 128) != 0)
            throw std::runtime_error("silent host: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Accepts connections until accept fails, which is how the destructor ends the thread.
        thread_ = std::thread([this] {
            while (true) {
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                // Locked only after accept has returned, so connections() is not held up while the
                // thread waits for a client.
                std::lock_guard lock(mutex_);
                // The socket is kept open on purpose: closing it would give the client an
                // immediate error instead of silence.
                held_.push_back(client);
            }
        });
    }
    ~SilentHost() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Joined before the loop below, so the list can be read without the lock: nothing adds to
        // it any more.
        thread_.join();
        for (int client : held_) ::close(client);
    }
    std::uint16_t port() const { return port_; }
    // Sockets stay in the list until destruction, so this is the total number accepted so far, not
    // the number still in use.
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Guards held_, which the accepting thread fills while the test thread asks for its size.
    std::mutex mutex_;
    std::vector<int> held_;
};

// Forty clients forcing the update check while the update host does not answer: a conversion started
// meanwhile is answered before any of the checks, the host is asked once, and every check ends with the
// failure once the fetch's own time is up.
TEST(UpdateCheckIsolationTest, ASilentUpdateHostHoldsNoConversion) {
    // Declared first and so destroyed last: the host stays silent but connected for as long as the
    // service exists.
    SilentHost host;
    testing::ScopedEnv env;
    env.set("PLYV_UPDATE_URL", "https://localhost:" + std::to_string(host.port()) + "/manifest.json");
    env.set("PLYV_UPDATE_CA_BUNDLE", std::nullopt);
    env.set("PLYV_APP_VERSION", "0.2.2");
    // Created after the variables are set, so its constructor makes the client read the silent
    // host's address.
    UpdaterSettings reload;
    TestService svc(bundled_env({{"RATE_LIMIT_REQUESTS", "100000"}}));

    std::atomic<int> answered{0};
    // One slot per client, sized before the threads start; each thread writes only its own slot,
    // so no lock is needed.
    std::vector<std::string> errors(40);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        clients.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole test program; here it
            // becomes a failure of this test.
            try {
                HttpResponse r = svc.get("/api/updates/check?force=true");
                // Any status other than 200 leaves the slot empty, which the final loop over the
                // errors reports.
                if (r.status == 200) errors[i] = body_json(r).at("error").get<std::string>();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "check " << i << ": " << e.what();
            }
            ++answered;
        });
    }
    while (host.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sent only once the host has seen a connection, so at least one update fetch is under way
    // while the conversion runs.
    HttpResponse converted = testing::post_fixture(svc, "/api/convert", "bambu/multicolor-test-coin.3mf",
                                                   {{"reference_profile", "0.20mm Standard"}});
    // Has to be read before the joins; afterwards it would be 40 in every run.
    const int checks_done_by_then = answered.load();
    for (auto& c : clients) c.join();

    EXPECT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(checks_done_by_then, 0);
    // Forty forced checks led to a single connection, so they shared one fetch instead of each
    // opening their own.
    EXPECT_EQ(host.connections(), 1u);
    for (const auto& error : errors) EXPECT_FALSE(error.empty());
    // The failure is remembered: the next check does not wait on the host again.
    json::Value again = body_json(svc.get("/api/updates/check"));
    EXPECT_FALSE(again.at("error").get<std::string>().empty());
    EXPECT_EQ(host.connections(), 1u);
}

}  // namespace
}  // namespace plyv::service
