// Update client against a local HTTPS server: versions, manifest rules, cache, verified download, relay start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "backend/support/curl_http.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/update/updater.hpp"
#include "support/fixtures.hpp"
#include "support/http_sink.hpp"
#include "support/release_key.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_server.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TlsServer;
using testing::release_key;
using testing::signed_manifest;
using testing::TestReleaseKey;
using testing::write_file;
using update::UpdateInfo;

// A function-local static, so the server starts on the first call and is then shared by the tests
// of this process. The fixture doesn't clear what it serves, so a test puts its own answer under a
// name before it asks for it.
TlsServer& server() {
    static TlsServer instance;
    return instance;
}

// The seed is fixed, so the same length gives the same bytes on each run and a failure can be
// repeated. The cast keeps the low 8 bits of each 32-bit number.
std::string random_bytes(std::size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Digest of a text, via the client's own file hashing.
std::string sha256_of(const std::string& bytes) {
    // The folder has to outlive the hashing. The digest string is built before tmp goes out of
    // scope, so nothing refers to the file afterwards.
    TempDir tmp;
    write_file(tmp / "f", bytes);
    return update::sha256_file(tmp / "f");
}

// Gives each test its own environment and data folder, then has the client read its settings
// again. Tests that change a setting later through env_ call reload_settings() themselves if that
// setting is kept between calls, as the public key is.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        // The spaces around the version are deliberate: the tests expect a plain 0.2.2, so
        // trimming is exercised throughout. The std::nullopt entries keep values from the
        // developer's own shell out of the tests.
        env_.set("PLYV_APP_VERSION", " 0.2.2 ")
            .set("PLYV_UPDATE_URL", server().url("manifest.json"))
            .set("PLYV_UPDATE_TRUSTED_DOMAIN", std::nullopt)
            .set("PLYV_UPDATE_CA_BUNDLE", server().cert().string())
            .set("LOCALAPPDATA", data_.path().string())
            .set("PLYV_RELAYBOX", std::nullopt)
            .set("PLYV_EXE_PATH", std::nullopt)
            .set("PLYV_APP_ROOT", std::nullopt)
            .set("PLYV_UPDATE_PUBLIC_KEY", release_key().public_hex());
        // Has to come after the variables are set, because the settings are read here and then
        // kept. The cache and throttle tests also count on starting without an answer from an
        // earlier test, as their first check must reach the server.
        update::reload_settings();
    }

    // Served signed with the test release key, as the maker's release tooling would.
    void manifest(const std::string& json) const { server().put("manifest.json", TlsServer::answer(signed_manifest(json))); }
    // Serves the text exactly as given. Tests that have signed their manifest themselves, changed
    // it after signing or used another key go through here, as manifest() would sign it afresh and
    // hide the difference.
    void unsigned_manifest(const std::string& json) const { server().put("manifest.json", TlsServer::answer(json)); }

    // Builds an offer by hand, so the download tests need no manifest and can pass values a check
    // would refuse or normalise. A size of 0 means no size was announced: downloads made with it
    // have neither a signed limit nor a fallback total for progress.
    UpdateInfo available_info(const std::string& name, const std::string& sha256, std::int64_t size = 0) const {
        UpdateInfo::Fields f;
        f.available = true;
        f.current_version = "0.2.2";
        f.latest_version = "0.3.0";
        f.download_url = server().url(name);
        f.sha256 = sha256;
        f.size_bytes = size;
        return UpdateInfo(f);
    }

    // Members go in reverse order: the environment is restored first, then the settings read again.
    struct Reload {
        ~Reload() { update::reload_settings(); }
    } reload_;
    ScopedEnv env_;
    TempDir data_;
};

// Text that doesn't parse gives 0.0.0 with the text itself in the fourth field, so "1.2" becomes
// {0, 0, 0, "1.2"}. A lower-case v, outer blanks and leading zeros are accepted; a capital V, an
// empty suffix, an underscore or an inner space is not.
TEST(UpdaterVersions, ParseSemver) {
    using update::SemVer;
    struct Case {
        // Optional, so that an absent version can be told from an empty one in the input; both
        // must give 0.0.0 with an empty suffix.
        std::optional<std::string> text;
        SemVer expected;
    };
    // Suffixes after "-" and after "+" land in the same field, so "rc.1" and "build5" are treated
    // alike from here on. The build case in IsNewer follows from this.
    for (const auto& c : std::vector<Case>{{"v1.2.3", {1, 2, 3, ""}},
                                           {"V1.2.3", {0, 0, 0, "V1.2.3"}},
                                           {"  1.2.3-rc.1\n", {1, 2, 3, "rc.1"}},
                                           {"1.2.3+build5", {1, 2, 3, "build5"}},
                                           {"01.002.0003", {1, 2, 3, ""}},
                                           {"1.2", {0, 0, 0, "1.2"}},
                                           {"1.2.3-", {0, 0, 0, "1.2.3-"}},
                                           {"1.2.3-rc_1", {0, 0, 0, "1.2.3-rc_1"}},
                                           {"1.2.3 beta", {0, 0, 0, "1.2.3 beta"}},
                                           {"", {0, 0, 0, ""}},
                                           {std::nullopt, {0, 0, 0, ""}}}) {
        EXPECT_EQ(update::parse_semver(c.text), c.expected) << c.text.value_or("<null>");
    }
}

// The three numbers are compared as numbers, so 0.10.0 is newer than 0.9.9. With equal numbers, a
// version without a suffix is newer than one with a suffix, which puts 0.2.2 above 0.2.2-beta.
TEST(UpdaterVersions, IsNewer) {
    struct Case {
        const char* remote;
        const char* local;
        bool newer;
    };
    // Two suffixes are compared as text, not by their numbers: "rc.2" comes out newer than "rc.10"
    // because '2' sorts after '1'. A build suffix ranks like a pre-release, so 1.2.3 is newer than
    // 1.2.3+build5.
    for (const auto& c : std::vector<Case>{{"0.2.3", "0.2.2", true},
                                           {"0.2.2", "0.2.2", false},
                                           {"0.3.0-beta", "0.2.2", true},
                                           {"0.2.2", "0.2.2-beta", true},
                                           {"0.2.2-beta", "0.2.2", false},
                                           {"0.2.2-rc.2", "0.2.2-rc.10", true},
                                           {"0.2.2-rc.10", "0.2.2-rc.2", false},
                                           {"1.2.3", "1.2.3+build5", true},
                                           {"0.10.0", "0.9.9", true},
                                           {"1.0.0", "0.99.99", true},
                                           {"0.2.1", "0.2.2", false}}) {
        EXPECT_EQ(update::is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
    }
}

TEST(UpdaterSettings, DefaultsAndTrimming) {
    ScopedEnv env;
    env.set("PLYV_APP_VERSION", std::nullopt).set("PLYV_UPDATE_URL", std::nullopt);
    env.set("PLYV_UPDATE_TRUSTED_DOMAIN", std::nullopt);
    // The getters return what was last read, so each change of the environment in this test needs
    // its own reload before the values are compared.
    update::reload_settings();
    EXPECT_EQ(update::APP_VERSION(), "0.2.2");
    EXPECT_EQ(update::DEFAULT_MANIFEST_URL(), "https://updates.plyvane.app/apps/PlyvaneU1/latest.php");
    EXPECT_EQ(update::trusted_download_domain(), "plyvane.app");
    env.set("PLYV_APP_VERSION", " 1.4.0 ").set("PLYV_UPDATE_URL", " https://example.org/m.json\t");
    // Besides being trimmed, the domain is put in lower case, since host names don't depend on
    // case. The address above is only trimmed.
    env.set("PLYV_UPDATE_TRUSTED_DOMAIN", " Example.ORG ");
    update::reload_settings();
    EXPECT_EQ(update::APP_VERSION(), "1.4.0");
    EXPECT_EQ(update::DEFAULT_MANIFEST_URL(), "https://example.org/m.json");
    EXPECT_EQ(update::trusted_download_domain(), "example.org");
}

// Uses a raw sink instead of the TLS server because the request itself is under test: the sink
// records the method, path and headers it received.
TEST_F(Updater, FetchJsonSendsTheClientHeaders) {
    testing::HttpSink sink;
    // Content-Length has to match the body exactly: {"a": 1} is 8 bytes. A larger number would
    // leave the client waiting for bytes that don't come.
    sink.answer("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n{\"a\": 1}");
    EXPECT_EQ(update::fetch_json(sink.url() + "/latest.php"), json::parse(R"({"a": 1})"));
    auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/latest.php");
    // The version in this header comes from the setting " 0.2.2 ", so the trimmed value is what
    // goes out; a stray space would show here.
    EXPECT_EQ(requests[0].header("user-agent"), "PlyvaneU1/0.2.2");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
}

// Covers three stages in turn: the status, the text encoding, then the JSON. The first two surface
// as UpdateError with a fixed message, while a body that is text but not JSON surfaces as the
// parser's own error.
TEST_F(Updater, FetchJsonRefusesErrorsAndBadBodies) {
    testing::HttpSink sink;
    struct Case {
        std::string answer;
        std::string message;
    };
    // The 404 carries "{}", which is valid JSON, so the status must be looked at before the body.
    // In the second case the byte 0xff can't occur in UTF-8; with its two quotes the body is 3
    // bytes long.
    for (const auto& c : std::vector<Case>{
             {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", "HTTP Error 404: Not Found"},
             {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n\"\xff\"", "update manifest is not UTF-8 text"}}) {
        sink.answer(c.answer);
        try {
            update::fetch_json(sink.url() + "/m");
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const update::UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // "nope" is valid UTF-8, so it passes the encoding test and fails only in the parser.
    sink.answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
    EXPECT_THROW(update::fetch_json(sink.url() + "/m"), json::ParseError);
}

// Each manifest is served signed, so the outcome depends on the version, address and digest rules
// alone. A refused address or a version that isn't newer gives no offer and no error, whereas a
// missing digest is reported as an error.
TEST_F(Updater, ManifestRules) {
    const std::string digest = std::string(64, 'A');
    struct Case {
        const char* name;
        std::string manifest;
        bool available;
        std::string download_url;
        std::string error;
    };
    std::string good_url = server().url("setup.exe");
    for (const auto& c : std::vector<Case>{
             {"newer, https, trusted, digest",
              R"({"version": " 0.3.0 ", "download_url": " )" + good_url + R"( ", "sha256": ")" + digest + R"("})", true,
              good_url, ""},
             {"subdomain of the trusted domain",
              R"({"version": "0.3.0", "download_url": "https://dl.plyvane.app/s.exe", "sha256": "ab"})", true,
              "https://dl.plyvane.app/s.exe", ""},
             {"plain http", R"({"version": "0.3.0", "download_url": "http://dl.plyvane.app/s.exe", "sha256": "ab"})",
              false, "", ""},
             {"foreign host", R"({"version": "0.3.0", "download_url": "https://evil.example/s.exe", "sha256": "ab"})",
              false, "", ""},
             {"look-alike host",
              R"({"version": "0.3.0", "download_url": "https://plyvane.app.evil.example/s.exe", "sha256": "ab"})",
              false, "", ""},
             {"user part naming the domain",
              R"({"version": "0.3.0", "download_url": "https://plyvane.app@evil.example/s.exe", "sha256": "ab"})",
              false, "", ""},
             {"same version", R"({"version": "0.2.2", "download_url": ")" + good_url + R"(", "sha256": "ab"})", false,
              "", ""},
             {"no version", R"({"download_url": ")" + good_url + R"(", "sha256": "ab"})", false, "", ""},
             {"no digest", R"({"version": "0.3.0", "download_url": ")" + good_url + R"("})", false, "",
              "manifest has no sha256 digest; update refused"}}) {
        manifest(c.manifest);
        // Forced, because an unforced check could be answered from the cache with the result of
        // the case before.
        UpdateInfo info = update::check_for_update(true);
        EXPECT_EQ(info.available(), c.available) << c.name;
        // The address is blank whenever nothing is offered, even if the manifest held a valid one,
        // as in the "same version" case.
        EXPECT_EQ(info.download_url(), c.download_url) << c.name;
        EXPECT_EQ(info.error(), c.error) << c.name;
    }
}

// Shows how loosely typed fields are normalised: the text "1234" becomes the number 1234, 1
// becomes true, a null channel becomes "stable", and the digest is trimmed and put in lower case.
// The general "notes" fills the language that has no text of its own, here notes_en.
TEST_F(Updater, ManifestFieldsAndAnswerMap) {
    const std::string digest = std::string(64, 'C');
    manifest(R"({"version": "0.3.0", "download_url": ")" + server().url("setup.exe") + R"(", "sha256": " )" + digest +
             R"( ", "notes": "both", "notes_fr": "en français", "size_bytes": "1234", "mandatory": 1,
               "released_at": "2025-01-02", "channel": null, "extra": true})");
    json::Value d = update::check_for_update(true).to_json();
    // The keys are compared as a list, so their order counts as well as their names. "extra" is
    // missing from it: unknown manifest fields are not passed on.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "current_version", "latest_version", "notes_fr", "notes_en",
                                              "download_url", "sha256", "size_bytes", "mandatory", "released_at",
                                              "channel", "error", "manifest_url", "app_id"}));
    EXPECT_EQ(d["available"], true);
    EXPECT_EQ(d["current_version"], "0.2.2");
    EXPECT_EQ(d["latest_version"], "0.3.0");
    EXPECT_EQ(d["notes_fr"], "en français");
    EXPECT_EQ(d["notes_en"], "both");
    EXPECT_EQ(d["sha256"], std::string(64, 'c'));
    EXPECT_EQ(d["size_bytes"], 1234);
    EXPECT_EQ(d["mandatory"], true);
    EXPECT_EQ(d["released_at"], "2025-01-02");
    EXPECT_EQ(d["channel"], "stable");
    EXPECT_EQ(d["manifest_url"], server().url("manifest.json"));
    EXPECT_EQ(d["app_id"], "PlyvaneU1");

    // Without a version the answer falls back to the running one, 0.2.2, so latest_version is
    // filled even when there is nothing to offer.
    manifest(R"({"download_url": "http://x/y"})");
    d = update::check_for_update(true).to_json();
    EXPECT_EQ(d["latest_version"], "0.2.2");
    EXPECT_EQ(d["mandatory"], false);
    EXPECT_EQ(d["notes_fr"], "");
}

// A manifest that arrives but has the wrong shape makes check_for_update throw; a fetch that fails
// is instead returned in error(), as FailedCheckIsReportedAndCachedBriefly shows. Callers have to
// handle both.
TEST_F(Updater, MalformedManifestsThrow) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"(["0.3.0"])", "update manifest is not a JSON object"},
        {R"({"version": "0.3.0", "size_bytes": "big"})", "update manifest: \"size_bytes\" is not a whole number"},
        {R"({"version": "0.3.0", "size_bytes": 1.5})", "update manifest: \"size_bytes\" is not a whole number"},
    };
    for (const auto& c : cases) {
        manifest(c.text);
        EXPECT_REFUSAL(update::check_for_update(true), update::UpdateError, "update-step-failed", c.message) << c.text;
    }
}

// The manifest is changed between checks, so the version returned tells where the answer came
// from: 0.3.0 means the cache, 0.4.0 the server.
TEST_F(Updater, CacheServesUnforcedChecksAndForcedChecksFetch) {
    manifest(R"({"version": "0.3.0"})");
    EXPECT_EQ(update::check_for_update().latest_version(), "0.3.0");
    manifest(R"({"version": "0.4.0"})");
    EXPECT_EQ(update::check_for_update().latest_version(), "0.3.0");  // served from the cache
    EXPECT_EQ(update::check_for_update(true).latest_version(), "0.4.0");
    EXPECT_EQ(update::check_for_update().latest_version(), "0.4.0");  // the forced result replaced it
}

TEST_F(Updater, FailedCheckIsReportedAndCachedBriefly) {
    // The third argument replaces the status line; the second, true, keeps the Content-Length
    // header, which other tests leave out with false.
    server().put("manifest.json", TlsServer::answer("down", true, "503 Service Unavailable"));
    // Created before the check, so that the single warning the check writes is caught.
    log::Capture logs;
    UpdateInfo failed = update::check_for_update();
    EXPECT_FALSE(failed.available());
    EXPECT_EQ(failed.error(), "HTTP Error 503: Service Unavailable");
    // A failed check still gives a complete answer: the running version stands in as the latest
    // and the channel has its default, so a caller can show it without special handling.
    EXPECT_EQ(failed.latest_version(), "0.2.2");
    EXPECT_EQ(failed.channel(), "stable");
    EXPECT_EQ(logs.messages("plyv.updater"),
              std::vector<std::string>{"update check failed: HTTP Error 503: Service Unavailable"});

    // The host is not asked again at once: the failure stands until it expires or a check is forced.
    manifest(R"({"version": "0.3.0"})");
    EXPECT_EQ(update::check_for_update().error(), "HTTP Error 503: Service Unavailable");
    // The forced check replaces the cached failure, and the error from the earlier attempt must
    // not linger in the new answer.
    UpdateInfo next = update::check_for_update(true);
    EXPECT_EQ(next.error(), "");
    EXPECT_EQ(next.latest_version(), "0.3.0");
}

// A client's forced checks reach the host once per interval; the others get the last answer.
TEST_F(Updater, ClientsForcedChecksAreThrottled) {
    manifest(R"({"version": "0.3.0"})");
    EXPECT_EQ(update::check_for_update_on_request(true).latest_version(), "0.3.0");
    manifest(R"({"version": "0.4.0"})");
    // The second forced request falls within the interval, so it gets 0.3.0 although the server
    // already has 0.4.0. This relies on the interval being longer than the time between the two
    // calls.
    EXPECT_EQ(update::check_for_update_on_request(true).latest_version(), "0.3.0");
    EXPECT_EQ(update::check_for_update_on_request(false).latest_version(), "0.3.0");
    // The program's own forced check (before an install) is not a client's.
    EXPECT_EQ(update::check_for_update(true).latest_version(), "0.4.0");
}

// The name is the last part of the address once trailing slashes are dropped. Letters, digits,
// dot, dash and underscore are kept and other bytes become "_"; if nothing is left, a default name
// is used.
TEST(UpdaterFileName, Rules) {
    struct Case {
        const char* url;
        const char* name;
    };
    // The query counts as part of the name and replacement works byte by byte: in "get?f=é.exe"
    // the "?" gives one underscore, then "=" and the two UTF-8 bytes of "é" give three, hence
    // "get_f___.exe".
    for (const auto& c : std::vector<Case>{{"https://plyvane.app/dl/a b.exe", "a_b.exe"},
                                           {"https://plyvane.app/dl/Setup-1.2_x.exe/", "Setup-1.2_x.exe"},
                                           {"https://plyvane.app/dl/setup.exe//", "setup.exe"},
                                           {"https://plyvane.app/get?f=é.exe", "get_f___.exe"},
                                           {"/", "PlyvaneU1-update.exe"}}) {
        EXPECT_EQ(update::download_file_name(c.url), c.name) << c.url;
    }
}

// Progress is called once per chunk of 262144 bytes with the running total, and the last call
// carries the remainder: 262144, 524288, then 600000 after a final 75712 bytes.
TEST_F(Updater, DownloadReportsProgressPerChunkAndVerifies) {
    std::string body = random_bytes(600000);
    server().put("setup.exe", TlsServer::answer(body));
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // The "dl" folder doesn't exist yet, so the download has to create it. The announced 700000 is
    // more than the body's 600000, which is allowed: the signed size is an upper limit, not an
    // exact length.
    fs::path path = update::download_update(available_info("setup.exe", sha256_of(body), 700000), data_.path() / "dl",
                                             [&](std::int64_t w, std::int64_t t) { calls.emplace_back(w, t); });
    EXPECT_EQ(path, data_.path() / "dl" / "setup.exe");
    EXPECT_EQ(read_file(path), body);
    // Content-Length wins over size_bytes.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {262144, 600000}, {524288, 600000}, {600000, 600000}}));
}

TEST_F(Updater, DownloadWithoutLength) {
    std::string body = random_bytes(300000);
    // With false the server sends no Content-Length, so the client can't learn the total from the
    // answer.
    server().put("nolength.exe", TlsServer::answer(body, false));
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    auto progress = [&](std::int64_t w, std::int64_t t) { calls.emplace_back(w, t); };

    // The manifest's size stands in for the missing length...
    update::download_update(available_info("nolength.exe", sha256_of(body), 300000), std::nullopt, progress);
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{262144, 300000}, {300000, 300000}}));

    // ...and with neither there is no progress at all. The default folder is under LOCALAPPDATA.
    calls.clear();
    // Downloads the same name again with no size given. The file from the first call is already
    // there and must be replaced without an error.
    fs::path path = update::download_update(available_info("nolength.exe", sha256_of(body)), std::nullopt, progress);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(path, data_.path() / "PlyvaneU1" / "updates" / "nolength.exe");
    EXPECT_EQ(read_file(path), body);
}

// With an empty body no chunk arrives, so a file opened only on the first chunk would never
// appear. The digest of zero bytes still has to match.
TEST_F(Updater, EmptyInstallerIsStillWritten) {
    server().put("empty.exe", TlsServer::answer(""));
    fs::path path = update::download_update(available_info("empty.exe", sha256_of("")), data_.path());
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// available_info() hands the digest over unchanged, so the capitals reach download_update itself;
// a check would already have put them in lower case.
TEST_F(Updater, DigestInCapitalsMatches) {
    std::string body = "installer bytes";
    server().put("caps.exe", TlsServer::answer(body));
    std::string upper = sha256_of(body);
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fs::path path = update::download_update(available_info("caps.exe", upper), data_.path());
    EXPECT_EQ(read_file(path), body);
}

TEST_F(Updater, DigestMismatchDeletesTheFile) {
    std::string body = "tampered installer";
    server().put("bad.exe", TlsServer::answer(body));
    // The expected digest is well formed but belongs to other bytes, so the refusal comes from
    // comparing contents and not from the digest's format.
    std::string expected = sha256_of("the real installer");
    std::string actual = sha256_of(body);
    try {
        update::download_update(available_info("bad.exe", expected), data_.path());
        FAIL() << "mismatch accepted";
    } catch (const update::UpdateError& e) {
        // The message shows the first 12 digits of the expected digest, then of the one obtained,
        // each followed by an ellipsis; the order matters to whoever reads it.
        EXPECT_EQ(std::string(e.what()), "empreinte SHA-256 invalide (attendu " + expected.substr(0, 12) +
                                             "\u2026, obtenu " + actual.substr(0, 12) + "\u2026)");
    }
    // The file is written before its digest can be known, so a mismatch has to remove it;
    // otherwise a refused installer would remain under its normal name.
    EXPECT_FALSE(fs::exists(data_.path() / "bad.exe"));
}

// What the manifest signs bounds the download: a body past the signed size, announced or streamed, is cut
// off and leaves no file; a verified installer is left executable.
TEST_F(Updater, DownloadIsBoundedBySignedSizeAndLeftExecutable) {
    const std::string body = random_bytes(300000);
    server().put("big.exe", TlsServer::answer(body));
    server().put("big-nolength.exe", TlsServer::answer(body, false));
    // The first name announces 300000 bytes against a signed 1000, so the header gives it away;
    // the second has no length and must be caught while bytes are counted. The digest is right in
    // both cases, so size alone causes the refusal.
    for (const char* name : {"big.exe", "big-nolength.exe"}) {
        SCOPED_TRACE(name);
        try {
            update::download_update(available_info(name, sha256_of(body), 1000), data_.path());
            FAIL() << "oversized installer accepted";
        } catch (const update::UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), "installer larger than announced; update refused");
        }
        EXPECT_FALSE(fs::exists(data_.path() / name));
    }
    // A body of exactly the signed size is accepted: the limit excludes only what goes past it.
    const fs::path path = update::download_update(available_info("big.exe", sha256_of(body), 300000), data_.path());
    EXPECT_EQ(read_file(path), body);
    // The mask keeps the nine permission bits. 0755 lets the owner write and everyone read and
    // execute, so the installer can be started directly.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// An update is offered only when its manifest is signed by the release key over what it says.
TEST_F(Updater, ManifestSignatureDecidesWhetherAnUpdateIsOffered) {
    const std::string digest(64, 'a');
    const std::string good = R"({"version": "0.3.0", "download_url": ")" + server().url("setup.exe") +
                             R"(", "sha256": ")" + digest + R"(", "size_bytes": 1234})";
    // A second key pair, used to make a signature that is well formed but doesn't belong to the
    // public key in the settings.
    TestReleaseKey other;
    // The signed manifest is parsed and then changed, so it keeps the signature made over the
    // earlier values. The digest and the size are altered separately to show that both are covered
    // by the signature.
    json::Value tampered = json::parse(signed_manifest(good));
    tampered["sha256"] = std::string(64, 'b');
    json::Value resized = json::parse(signed_manifest(good));
    resized["size_bytes"] = 99999999;
    // Signed as is, but the line end lets the signed text read as other fields.
    const std::string split = R"({"version": "0.3.0", "download_url": ")" + server().url("setup.exe") +
                              R"(", "sha256": ")" + digest + R"(\n1234"})";
    json::Value garbled = json::parse(signed_manifest(good));
    // Two characters are replaced by two others, so the signature keeps its length and only its
    // digits are wrong.
    garbled["signature"] = "zz" + garbled["signature"].get<std::string>().substr(2);
    struct Case {
        const char* what;
        std::string served;
        bool available;
    };
    // In the split case the "\n" sits in a raw string, so it is a JSON escape that turns into a
    // real line end on parsing. The digest then reads as 64 digits, a line end and 1234, much like
    // a digest followed by a size.
    for (const auto& c : std::vector<Case>{{"signed by the release key", signed_manifest(good), true},
                                           {"unsigned", good, false},
                                           {"signed by another key", signed_manifest(good, other.secret_key), false},
                                           {"digest changed after signing", tampered.dump(), false},
                                           {"size changed after signing", resized.dump(), false},
                                           {"signature not hexadecimal", garbled.dump(), false},
                                           {"line end inside a signed field", signed_manifest(split), false}}) {
        SCOPED_TRACE(c.what);
        // The cases are already signed, or deliberately not, so they are served as they are.
        unsigned_manifest(c.served);
        UpdateInfo info = update::check_for_update(true);
        EXPECT_EQ(info.available(), c.available);
        // The refusals share one message whatever the cause, and the address is blanked with them
        // so that nothing can be downloaded from the answer.
        EXPECT_EQ(info.error(), c.available ? "" : "update manifest signature missing or invalid; update refused");
        EXPECT_EQ(info.download_url(), c.available ? server().url("setup.exe") : "");
    }
    // A key given in the setting that is not one refuses everything.
    env_.set("PLYV_UPDATE_PUBLIC_KEY", "not-a-key");
    // The manifest below is correctly signed with the test key, so a refusal proves that an
    // unreadable setting isn't replaced by some other key.
    update::reload_settings();
    unsigned_manifest(signed_manifest(good));
    EXPECT_FALSE(update::check_for_update(true).available());
}

// The release tooling's own key pair and signature are what the update check accepts; it refuses to sign
// what the check would refuse anyway.
TEST_F(Updater, ReleaseToolingSignsWhatTheCheckAccepts) {
    // Makes a fresh pair and puts its public half in the settings, so the check has to agree with
    // the tooling on key format, signed text and signature format at once.
    const update::ReleaseKeyPair pair = update::make_release_key_pair();
    env_.set("PLYV_UPDATE_PUBLIC_KEY", pair.public_hex);
    update::reload_settings();
    json::Value manifest = json::parse(R"({"version": "0.3.0", "download_url": ")" + server().url("setup.exe") +
                                       R"(", "sha256": ")" + std::string(64, 'a') + R"(", "size_bytes": 1234})");
    unsigned_manifest(update::sign_manifest(manifest, pair.secret_hex).dump());
    UpdateInfo info = update::check_for_update(true);
    EXPECT_TRUE(info.available()) << info.error();
    EXPECT_EQ(info.latest_version(), "0.3.0");

    // Returns the message of the refusal, or "signed" if there was none, so a comparison fails
    // with readable text. The manifest is captured by reference, so the change to its version
    // below is seen by the next call.
    auto refusal = [&](std::string_view secret) -> std::string {
        try {
            update::sign_manifest(manifest, secret);
        } catch (const update::UpdateError& e) {
            return e.what();
        }
        return "signed";
    };
    EXPECT_EQ(refusal("abc"), "the release secret key is not 128 hexadecimal digits");
    // An ordinary string literal, so the value holds a real line end. The secret key is valid
    // here, which leaves the version as the sole reason to refuse.
    manifest["version"] = "0.3.0\n9.9.9";
    EXPECT_EQ(refusal(pair.secret_hex), "update manifest: \"version\" holds a line end");
}

// Each set of fields breaks one rule, and the refusal must come before anything is fetched or
// written, which the final test of the empty folder confirms.
TEST_F(Updater, DownloadRefusals) {
    // Fields start out as not available, so this one is refused for that reason although it has an
    // address and a digest.
    UpdateInfo::Fields none;
    none.download_url = server().url("setup.exe");
    none.sha256 = "ab";
    // Takes the fields of a valid offer and changes one thing, so the message can be traced to
    // that change.
    UpdateInfo::Fields no_digest = available_info("setup.exe", "").fields();
    UpdateInfo::Fields plain_http = available_info("setup.exe", "ab").fields();
    plain_http.download_url = "http://localhost/setup.exe";
    UpdateInfo::Fields foreign = available_info("setup.exe", "ab").fields();
    foreign.download_url = "https://evil.example/setup.exe";
    struct Case {
        UpdateInfo::Fields fields;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{{none, "aucune mise à jour disponible"},
                                           {no_digest, "manifest has no sha256 digest; update refused"},
                                           {plain_http, "download address not trusted; update refused"},
                                           {foreign, "download address not trusted; update refused"}}) {
        try {
            update::download_update(UpdateInfo(c.fields), data_.path());
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const update::UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(fs::is_empty(data_.path()));
}

// A redirect is followed only if its target meets the same rules as the first address. Otherwise
// it is not followed and the 302 itself comes back as an HttpStatusError.
TEST_F(Updater, RedirectsStayOnTheTrustedDomainAndOnHttps) {
    std::string body = "the installer";
    server().put("real.exe", TlsServer::answer(body));
    server().put("moved.exe", TlsServer::answer("", true, "302 Found", "Location: " + server().url("real.exe") + "\r\n"));
    server().put("away.exe", TlsServer::answer("", true, "302 Found", "Location: https://evil.example/x.exe\r\n"));
    // A real listener for the plain http target: if the client followed that redirect, the request
    // would be recorded here instead of failing unnoticed.
    testing::HttpSink plain;
    server().put("down.exe", TlsServer::answer("", true, "302 Found", "Location: http://localhost:" + std::to_string(plain.port()) + "/x.exe\r\n"));

    fs::path path = update::download_update(available_info("moved.exe", sha256_of(body)), data_.path());
    // The file is named after the address in the offer, not after the redirect's target, so the
    // server can't choose the name on disk.
    EXPECT_EQ(path.filename(), "moved.exe");
    EXPECT_EQ(read_file(path), body);

    for (const char* name : {"away.exe", "down.exe"}) {
        try {
            update::download_update(available_info(name, sha256_of(body)), data_.path());
            ADD_FAILURE() << "followed " << name;
        } catch (const http::HttpStatusError& e) {
            EXPECT_EQ(e.status, 302) << name;
        }
        EXPECT_FALSE(fs::exists(data_.path() / name));
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Updater, ErrorStatusCreatesNoFile) {
    server().put("gone.exe", TlsServer::answer("no", true, "404 Not Found"));
    // The status is judged before the file is created and before the digest matters, so the
    // meaningless "ab" is never compared.
    EXPECT_THROW(update::download_update(available_info("gone.exe", "ab"), data_.path()), http::HttpStatusError);
    EXPECT_FALSE(fs::exists(data_.path() / "gone.exe"));
}

// LOCALAPPDATA comes first on every platform, then XDG_DATA_HOME, then .local/share under HOME. An
// empty LOCALAPPDATA counts as unset, and a relative XDG_DATA_HOME is ignored, as the XDG rules
// ask.
TEST(UpdaterFolders, DefaultDownloadDir) {
    struct Case {
        std::optional<std::string> local, xdg, home;
        fs::path expected;
    };
    for (const auto& c : std::vector<Case>{{"/la", "/xdg", "/home/u", "/la/PlyvaneU1/updates"},
                                           {std::nullopt, "/xdg", "/home/u", "/xdg/PlyvaneU1/updates"},
                                           {"", "relative", "/home/u", "/home/u/.local/share/PlyvaneU1/updates"}}) {
        // Made anew for each case, so variables are restored before the next one. No reload is
        // needed, as the folder is worked out from the environment at the time of the call.
        ScopedEnv env;
        env.set("LOCALAPPDATA", c.local).set("XDG_DATA_HOME", c.xdg).set("HOME", c.home);
        EXPECT_EQ(update::default_download_dir(), c.expected);
    }
}

// A stand-in relay: records its arguments, working folder, standard input, whether fd `probe_fd` leaked
// into it and its session id, then renames the record into place so the test never reads half of it.
fs::path write_fake_relay(const fs::path& script, const fs::path& record, int probe_fd) {
    // "$$" stays the script's own process id even inside $(...), so /proc is read for the relay
    // and not for a subshell. The session id is the sixth blank-separated field of stat, and the
    // script's name is the second, so a script name with a space would shift it. The record's path
    // is put in single quotes and must not contain one.
    write_file(script, "#!/bin/sh\n"
                       "{\n"
                       "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
                       "  echo \"cwd=$(pwd -P)\"\n"
                       "  echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                       "  if [ -e /proc/$$/fd/" + std::to_string(probe_fd) + " ]; then echo leaked=yes; else echo leaked=no; fi\n"
                       "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                       "} > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n");
    // The launcher executes the script directly, which needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<std::string> wait_for_record(const fs::path& record) {
    // Waits at most 500 times 20 ms, about 10 seconds, because the relay runs on its own and the
    // launcher doesn't wait for it.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Trimming first drops the final line end, so the list has no empty entry at its end and its
    // size is the number of lines written.
    return text::split(text::trim(read_file(record)), "\n");
}

// A descriptor without close-on-exec, as a careless library might leave open.
struct OpenDescriptor {
    // Opened without O_CLOEXEC, so the descriptor would pass into a started program unless the
    // launcher closes or marks it.
    OpenDescriptor() : fd(open("/dev/null", O_RDONLY)) {}
    ~OpenDescriptor() { close(fd); }
    int fd;
};

// Starts a script in place of the relay and reads back what it saw: its arguments, folder,
// standard input, open descriptors and session.
TEST_F(Updater, LaunchStartsTheRelayDetached) {
    TempDir work;
    fs::path record = work / "record.txt";
    // Has to stay open during the launch, since its number is written into the script, which looks
    // for that very descriptor.
    OpenDescriptor probe;
    fs::path relay = write_fake_relay(work / "relay.sh", record, probe.fd);
    // The space in the folder name shows that paths reach the relay as single arguments and aren't
    // split by a shell.
    fs::path app_dir = work / "Plyvane U1";
    fs::create_directories(app_dir);
    fs::path installer = work / "updates" / "setup.exe";
    write_file(installer, "x");
    // Only the folder of the application path exists, not the program itself; the path is passed
    // on and its parent becomes the relay's working folder.
    env_.set("PLYV_RELAYBOX", relay.string()).set("PLYV_EXE_PATH", (app_dir / "PlyvaneU1").string());

    log::Capture logs;
    json::Value result = update::launch_installer(installer);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(result, json::parse(R"({"mode": "helper", "helper": ")" + relay.string() + R"(", "pid": )" + pid + "}"));
    auto lines = wait_for_record(record);
    // Three arguments plus the folder, standard input, descriptor and session lines make seven.
    // The first six are compared exactly; the session id isn't known beforehand, so it is only
    // required to differ from the test's own.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
              (std::vector<std::string>{"arg=" + installer.string(), "arg=" + (app_dir / "PlyvaneU1").string(),
                                        "arg=" + pid, "cwd=" + app_dir.string(), "stdin=/dev/null", "leaked=no"}));
    EXPECT_NE(lines.back(), "sid=" + std::to_string(getsid(0)));  // a session of its own
    ASSERT_EQ(logs.messages("plyv.updater").size(), 1u);
    EXPECT_TRUE(text::contains(logs.messages("plyv.updater")[0], relay.string()));
}

// With no application path there is nothing for a relay to be given, so the installer is run
// directly. The script here plays the installer, and the answer has a null helper and no pid.
TEST_F(Updater, LaunchWithoutApplicationPathStartsTheInstallerItself) {
    TempDir work;
    fs::path record = work / "record.txt";
    OpenDescriptor probe;
    fs::path installer = write_fake_relay(work / "setup.sh", record, probe.fd);
    env_.set("PLYV_EXE_PATH", "");  // and the test runs from a build tree: a development run
    EXPECT_EQ(update::launch_installer(installer), json::parse(R"({"mode": "direct", "helper": null})"));
    auto lines = wait_for_record(record);
    ASSERT_FALSE(lines.empty());
    // The script prints its arguments first, so a first line starting with "cwd=" means that there
    // were none.
    EXPECT_EQ(lines[0].substr(0, 4), "cwd=");  // no arguments
}

// The error's text is just the path, so a caller that shows it has to add its own wording.
TEST_F(Updater, LaunchNeedsTheInstaller) {
    fs::path missing = data_.path() / "nothing.exe";
    try {
        update::launch_installer(missing);
        FAIL();
    } catch (const update::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), missing.string());
    }
}

// The files are all present at first and are removed one at a time, so each answer shows the next
// place in the order: the setting, the application's folder, then the application root.
TEST_F(Updater, FindRelayboxOrder) {
    TempDir work;
    fs::path chosen = work / "chosen";
    fs::path exe_dir = work / "app";
    fs::path root = work / "root";
    // Empty files without an execute bit are enough: the search looks for presence and doesn't try
    // to run them.
    write_file(chosen, "");
    write_file(exe_dir / "relaybox", "");
    write_file(root / "relaybox", "");
    env_.set("PLYV_RELAYBOX", chosen.string()).set("PLYV_EXE_PATH", (exe_dir / "PlyvaneU1").string());
    env_.set("PLYV_APP_ROOT", root.string());
    EXPECT_EQ(update::find_relaybox(), chosen);
    fs::remove(chosen);
    // The setting still names the removed file. A stale setting therefore falls through to the
    // next place instead of ending the search.
    EXPECT_EQ(update::find_relaybox(), exe_dir / "relaybox");
    fs::remove(exe_dir / "relaybox");
    EXPECT_EQ(update::find_relaybox(), root / "relaybox");
}

// Runs the whole chain: a forced check of a signed manifest, the download into the default folder,
// the digest comparison and the start of the relay.
TEST_F(Updater, ApplyDownloadsVerifiesAndStartsTheRelay) {
    TempDir work;
    fs::path record = work / "record.txt";
    OpenDescriptor probe;
    fs::path relay = write_fake_relay(work / "relay.sh", record, probe.fd);
    fs::path app = work / "PlyvaneU1";
    env_.set("PLYV_RELAYBOX", relay.string()).set("PLYV_EXE_PATH", app.string());
    std::string body = random_bytes(1000);
    server().put("PlyvaneU1-0.3.0.exe", TlsServer::answer(body));
    manifest(R"({"version": "0.3.0", "download_url": ")" + server().url("PlyvaneU1-0.3.0.exe") + R"(", "sha256": ")" +
             sha256_of(body) + R"("})");

    // When this returns, the installer is in place and the relay has been started, so the file can
    // be read without waiting; only the relay's record has to be waited for.
    json::Value result = update::apply_update_async(update::check_for_update(true));
    fs::path installer = data_.path() / "PlyvaneU1" / "updates" / "PlyvaneU1-0.3.0.exe";
    std::string pid = std::to_string(getpid());
    // The answer joins what launch_installer returns (mode, helper, pid) with the status, the
    // installer's path, the version and the request to quit.
    EXPECT_EQ(result, json::parse(R"({"status": "launched", "installer": ")" + installer.string() +
                                  R"(", "version": "0.3.0", "quit_required": true, "mode": "helper", "helper": ")" +
                                  relay.string() + R"(", "pid": )" + pid + "}"));
    EXPECT_EQ(read_file(installer), body);
    auto lines = wait_for_record(record);
    // Only the arguments matter here; the folder, descriptors and session are covered by the
    // launch test, so a lower bound is enough before indexing.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "arg=" + installer.string());
    EXPECT_EQ(lines[1], "arg=" + app.string());
    EXPECT_EQ(lines[2], "arg=" + pid);
}

}  // namespace
}  // namespace plyv
