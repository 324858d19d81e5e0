// The launcher's plain steps: log entries, data folder, rule seeding, environment, port, icon, health.
#include "common/app_log.hpp"
#include "desktop_test_support.hpp"
#include "launcher/launcher_steps.hpp"
#include "platform/page_origin.hpp"
#include "support/throws.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

namespace plyv::desktop {
namespace {

using testing::ScratchDir;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// The time is passed in as a tm, so the whole entry can be compared byte for byte without
// depending on the clock.
TEST(AppLog, EntryHasStampMessageAndLineEnd) {
    std::tm t{};
    // A tm counts years from 1900 and months from 0, so tm_mon 4 must print as 05. The one-digit
    // month, day, hour, minute and second also show that each is padded to two digits, which keeps
    // the stamp at a fixed width.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(format_log_entry(t, "démarrage serveur http://127.0.0.1:8765/"),
              "[2024-05-01 09:03:07] démarrage serveur http://127.0.0.1:8765/\n");
    // A line break inside the message stays as it is and the second line gets no stamp.
    // log_messages depends on this: it joins a line without a stamp to the entry before it.
    EXPECT_EQ(format_log_entry(t, "FATAL startup:\naucun port local libre"),
              "[2024-05-01 09:03:07] FATAL startup:\naucun port local libre\n");
}

// Neither "a" nor "b" exists before the first call, so append_log has to create both levels. The
// second call must add to the file rather than truncate it.
TEST(AppLog, AppendsAndCreatesFolders) {
    ScratchDir dir;
    const fs::path log = dir / "a" / "b" / "app.log";
    append_log(log, "one");
    append_log(log, "two");
    // log_messages cuts 22 characters from each stamped line: the opening bracket, 19 characters
    // of date and time, the closing bracket and a space. What is left is the bare message.
    EXPECT_EQ(testing::log_messages(log), (std::vector<std::string>{"one", "two"}));
    // The whole line, stamp included, has the documented form.
    EXPECT_THAT(read_text(log), ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] one
\[[0-9-]{10} [0-9:]{8}\] two
)"));
}

TEST(AppLog, UnwritableFileIsIgnored) {
    ScratchDir dir;
    // A regular file stands where the log's folder would have to be, so opening the log fails
    // whatever rights the user has. A folder made read-only would not stop a test run as root.
    write_text(dir / "file", "x");
    EXPECT_NO_THROW(append_log(dir / "file" / "app.log", "lost"));
}

// The base and data members are just paths; a folder appears once a test writes into it. They are
// built from dir, so dir must stay declared before them, as members are initialised in declaration
// order.
class RuleSeeding : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path base = dir / "base";
    fs::path data = dir / "data";
};

TEST_F(RuleSeeding, CopiesYamlFilesWithoutReplacingTheUsersOwn) {
    // The seed has CRLF line ends and the copy is expected with plain LF, so seeding converts the
    // text instead of copying its bytes.
    write_text(base / "rules_seed" / "petg.yaml", "name: petg\r\npriority: 1\r\n");
    write_text(base / "rules_seed" / "abs.yaml", "name: abs\n");
    write_text(base / "rules_seed" / "notes.txt", "not a rule");
    // Seeding looks at the top level of the seed folder. A YAML file in a subfolder must not turn
    // up directly in the user's rules folder.
    write_text(base / "rules_seed" / "nested" / "deep.yaml", "name: deep\n");
    write_text(data / "rules" / "abs.yaml", "name: mine\n");
    write_text(data / "rules" / "only_mine.yaml", "name: only\n");

    seed_rules(base, data);

    EXPECT_EQ(read_text(data / "rules" / "petg.yaml"), "name: petg\npriority: 1\n");
    EXPECT_EQ(read_text(data / "rules" / "abs.yaml"), "name: mine\n");
    EXPECT_EQ(read_text(data / "rules" / "only_mine.yaml"), "name: only\n");
    EXPECT_FALSE(fs::exists(data / "rules" / "notes.txt"));
    EXPECT_FALSE(fs::exists(data / "rules" / "deep.yaml"));

    // A second start changes nothing, even after the user edited a seeded file.
    write_text(data / "rules" / "petg.yaml", "name: edited\n");
    // The file seeded by the first call now has other content. Its presence alone must protect it;
    // a comparison with the seed would find a difference and might overwrite the edit.
    seed_rules(base, data);
    EXPECT_EQ(read_text(data / "rules" / "petg.yaml"), "name: edited\n");
}

TEST_F(RuleSeeding, DanglingLinkOfTheSameNameCountsAsTheUsers) {
    write_text(base / "rules_seed" / "tpu.yaml", "name: tpu\n");
    fs::create_directories(data / "rules");
    fs::create_symlink(dir / "gone.yaml", data / "rules" / "tpu.yaml");
    seed_rules(base, data);
    EXPECT_TRUE(fs::is_symlink(data / "rules" / "tpu.yaml"));
    EXPECT_FALSE(fs::exists(dir / "gone.yaml"));
}

// The two source folders are alternatives and are not merged: once rules_seed exists, b.yaml from
// the rules folder is left out.
TEST_F(RuleSeeding, RulesSeedWinsOverRulesFolder) {
    write_text(base / "rules_seed" / "a.yaml", "from seed\n");
    write_text(base / "rules" / "b.yaml", "from rules\n");
    seed_rules(base, data);
    EXPECT_TRUE(fs::exists(data / "rules" / "a.yaml"));
    EXPECT_FALSE(fs::exists(data / "rules" / "b.yaml"));
}

TEST_F(RuleSeeding, FallsBackToRulesFolderAndToleratesNone) {
    write_text(base / "rules" / "b.yaml", "from rules\n");
    seed_rules(base, data);
    EXPECT_EQ(read_text(data / "rules" / "b.yaml"), "from rules\n");

    ScratchDir other;
    // Here even the base folder is missing. Seeding must not throw, and it still creates the
    // user's rules folder, empty.
    seed_rules(other / "empty_base", other / "data");
    EXPECT_TRUE(fs::is_directory(other / "data" / "rules"));
}

TEST_F(RuleSeeding, RefusesSeedThatIsNotUtf8) {
    // Byte E9 opens a three-byte sequence in UTF-8, but a line end follows it, so the text is
    // invalid. The backslash after it also ends the hex escape, which would otherwise take in
    // further hex digits.
    write_text(base / "rules_seed" / "bad.yaml", "name: caf\xe9\n");
    EXPECT_THROW_MSG(seed_rules(base, data), LauncherError, "règle non UTF-8: " + (base / "rules_seed" / "bad.yaml").string());
    // The check of the text has to come before the target is created. A file left behind here
    // would count as the user's own at the next start and would block the corrected seed.
    EXPECT_FALSE(fs::exists(data / "rules" / "bad.yaml"));
}

TEST(DataFolders, CreatesTheSixFolders) {
    ScratchDir dir;
    create_data_folders(dir / "data");
    // Directory iteration has no fixed order, so the names go into a set. Comparing whole sets
    // fails on an extra folder as well as on a missing one.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "data"))
        if (e.is_directory()) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"user_profiles", "rules", "tmp", "tmp_failed", "feedback", "bambu_profiles"}));
}

TEST(ServiceEnvironment, TableInOrder) {
    LauncherPaths paths{"/opt/plyvane/share/plyvane", "/home/u/.local/share/PlyvaneU1", "/opt/plyvane/bin/PlyvaneU1", true};
    const Environment expected = {
        {"PLYV_APP_ROOT", "/opt/plyvane/share/plyvane"},
        {"PLYV_PROFILES", "/opt/plyvane/share/plyvane/profiles"},
        {"PLYV_FRONTEND_DIST", "/opt/plyvane/share/plyvane/frontend/dist"},
        {"PLYV_USER_PROFILES", "/home/u/.local/share/PlyvaneU1/user_profiles"},
        {"PLYV_RULES", "/home/u/.local/share/PlyvaneU1/rules"},
        {"PLYV_TMP", "/home/u/.local/share/PlyvaneU1/tmp"},
        {"PLYV_FAILED_TMP", "/home/u/.local/share/PlyvaneU1/tmp_failed"},
        {"PLYV_FEEDBACK", "/home/u/.local/share/PlyvaneU1/feedback"},
        {"PLYV_BAMBU_PROFILES", "/home/u/.local/share/PlyvaneU1/bambu_profiles"},
        {"OTEL_ENABLED", "false"},
        {"PLYV_DESKTOP", "1"},
        {"PLYV_LOCAL_APP", "1"},
        {"PLYV_LOCALE", "fr"},
        {"PLYV_APP_VERSION", "0.2.2"},
        {"PLYV_UPDATE_URL", "https://updates.plyvane.app/apps/PlyvaneU1/latest.php"},
        {"PLYV_EXE_PATH", "/opt/plyvane/bin/PlyvaneU1"},
        {"DOMAINHOST", "localhost"},
        {"GA_MEASUREMENT_ID", ""},
        {"CF_BEACON_TOKEN", ""},
        {"MAX_UPLOAD_MB", "200"},
        {"MAX_CONCURRENT_CONVERSIONS", "2"},
        {"RATE_LIMIT_REQUESTS", "120"},
        {"ALLOW_GCODE_OVERRIDES", "false"},
        {"RETAIN_FAILED_FILES", "false"},
    };
    EXPECT_EQ(service_environment(paths, plyv::Language::fr), expected);
    // An English system gets an English service; nothing else changes.
    Environment english = expected;
    // One value is changed in a copy of the French table, so the comparison also proves that the
    // other values do not depend on the language.
    for (auto& [name, value] : english) {
        if (name == "PLYV_LOCALE") value = "en";
    }
    EXPECT_EQ(service_environment(paths, plyv::Language::en), english);
}

TEST(ServiceEnvironment, ShippedBambuProfilesWinWhenPresent) {
    ScratchDir dir;
    LauncherPaths paths{dir / "base", dir / "data", dir / "bin" / "PlyvaneU1", false};
    fs::create_directories(dir / "base" / "bambu_profiles");
    // This creates bambu_profiles under the data folder too. Both candidates then exist, and the
    // first check shows which one wins rather than which one is there.
    create_data_folders(paths.data_root);
    // The table is built anew at each call because service_environment looks at the disk. Removing
    // the shipped folder between two calls therefore changes the answer.
    const auto value = [&] {
        for (const auto& [k, v] : service_environment(paths))
            if (k == "PLYV_BAMBU_PROFILES") return v;
        return std::string();
    };
    EXPECT_EQ(value(), (dir / "base" / "bambu_profiles").string());
    fs::remove(dir / "base" / "bambu_profiles");
    EXPECT_EQ(value(), (dir / "data" / "bambu_profiles").string());
}

TEST(ServiceEnvironment, PrepareSetsEveryVariableReplacingOldValues) {
    ScratchDir dir;
    ::setenv("MAX_UPLOAD_MB", "1", 1);
    ::setenv("PLYV_DESKTOP", "no", 1);
    LauncherPaths paths{dir / "base", dir / "data", dir / "bin" / "PlyvaneU1", false};
    // This writes into the test process's own environment, where the values stay for tests that
    // run later in the same process. A test that depends on one of these variables sets it itself
    // through EnvGuard, as MessageTexts does with PLYV_LOCALE.
    prepare_environment(paths);
    for (const auto& [name, value] : service_environment(paths)) {
        const char* actual = std::getenv(name.c_str());
        // The test must stop on a null pointer, since the next line compares it with a std::string
        // and would read through it.
        ASSERT_NE(actual, nullptr) << name;
        EXPECT_EQ(actual, value) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "data" / "tmp_failed"));
}

TEST(ResourceRoot, InstalledDataBesideTheExecutableElseSourceTree) {
    ScratchDir dir;
    fs::create_directories(dir / "prefix" / "bin");
    // No file is created at this path. The choice between the two bases rests on the share/plyvane
    // folder beside bin, which is missing for the first call and present for the second.
    const fs::path exe = dir / "prefix" / "bin" / "PlyvaneU1";
    const LauncherPaths dev = locate(exe, dir / "src", dir / "data");
    EXPECT_EQ(dev.base, dir / "src");
    EXPECT_FALSE(dev.packaged);

    fs::create_directories(dir / "prefix" / "share" / "plyvane");
    const LauncherPaths installed = locate(exe, dir / "src", dir / "data");
    // The base comes back with links resolved, so the expected path is made canonical too; the
    // temporary folder may itself be reached through a link. The executable's path is returned as
    // it was given.
    EXPECT_EQ(installed.base, fs::canonical(dir / "prefix" / "share" / "plyvane"));
    EXPECT_TRUE(installed.packaged);
    EXPECT_EQ(installed.executable, exe);
}

TEST(PortChoice, FirstFreePortInTheRange) {
    std::vector<std::uint16_t> asked;
    // Builds a fake port check that reports every port from first upwards as free and notes each
    // port asked about. The inner lambda copies first, a parameter that is gone once the outer one
    // returns, but refers to asked, which lives as long as the test.
    const auto free_from = [&](std::uint16_t first) {
        return [&, first](std::uint16_t port) {
            asked.push_back(port);
            return port >= first;
        };
    };
    EXPECT_EQ(choose_port(free_from(8765)), 8765);
    EXPECT_EQ(choose_port(free_from(8766)), 8766);
    EXPECT_EQ(choose_port(free_from(8824)), 8824);
    // The three searches above filled the list as well. It is emptied so that the counts below
    // cover the failing search alone.
    asked.clear();
    try {
        choose_port(free_from(8825));
        FAIL() << "no port expected";
    } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), "aucun port local libre");
    }
    // The range has both ends included: 8824 - 8765 + 1 = 60 ports. The size is asserted first
    // because front and back are undefined on an empty vector.
    ASSERT_EQ(asked.size(), 60u);
    EXPECT_EQ(asked.front(), 8765);
    EXPECT_EQ(asked.back(), 8824);
}

TEST(PortChoice, LoopbackListenerMakesPortBusy) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one and getsockname then writes it
    // back into addr. It is stored in network byte order, hence ntohs wherever it is used.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_FALSE(platform::loopback_port_free(ntohs(addr.sin_port)));
    ::close(sock);
    // No connection was made to this listener, so closing it leaves nothing behind and the port is
    // free at once.
    EXPECT_TRUE(platform::loopback_port_free(ntohs(addr.sin_port)));
}

TEST(PortChoice, ClosedConnectionsOfAnEarlierRunLeaveThePortFree) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;  // as the service's own listener has it
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int served = ::accept(listener, nullptr, nullptr);
    // The server side closing first leaves its end in TIME_WAIT on the listening port.
    ::close(served);
    // The read waits for the end of the stream, which arrives when the server's close reaches the
    // client. Only then does the client close, so the server side is surely the one that closed
    // first and holds the TIME_WAIT state.
    char byte;
    (void)!::read(client, &byte, 1);
    ::close(client);
    ::close(listener);
    // A plain bind to this port would be refused while TIME_WAIT lasts, so a check without
    // SO_REUSEADDR would call it busy and a quick restart would move to another port.
    EXPECT_TRUE(platform::loopback_port_free(ntohs(addr.sin_port)));
}

TEST(PortFile, DecimalWithoutLineEnd) {
    ScratchDir dir;
    write_port_file(dir.path(), 8766);
    EXPECT_EQ(read_text(dir / "port.txt"), "8766");
    // The second number has to replace the first; appending would give 87668765. With no line end,
    // a reader can put the text straight into an address, as the window tests do.
    write_port_file(dir.path(), 8765);
    EXPECT_EQ(read_text(dir / "port.txt"), "8765");
}

TEST(HealthAnswer, OnlyOurServicesOk) {
    struct Case {
        int status;
        std::string body;
        bool ours;
    };
    // Both the status code and the parsed body count. The array holds the same two words as the
    // good answer, so a mere text search would accept it, and the variant with a space would
    // defeat an exact comparison.
    const std::vector<Case> cases = {
        {200, R"({"status":"ok"})", true},
        {200, R"({"status": "ok"})", true},
        {200, R"({"status":"starting"})", false},
        {200, R"(["status","ok"])", false},
        {200, "<html>ok</html>", false},
        {200, "", false},
        {503, R"({"status":"ok"})", false},
        {404, R"({"detail":"Not Found"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_service_health({c.status, c.body}), c.ours) << c.status << " " << c.body;
}

// Candidates are added from the lowest priority to the highest and the earlier files stay in
// place. Each new file must therefore take over from the one before, which fixes the whole order
// in one run.
TEST(WindowIcon, FirstExistingCandidate) {
    ScratchDir dir;
    LauncherPaths paths{dir / "base", dir / "data", dir / "bin" / "PlyvaneU1", false};
    EXPECT_EQ(find_window_icon(paths), std::nullopt);
    // The content is no image at all: the search goes by existence and does not open the file.
    write_text(dir / "bin" / "app.ico", "x");
    EXPECT_EQ(find_window_icon(paths), std::nullopt) << "the executable's folder counts only when installed";
    paths.packaged = true;
    EXPECT_EQ(find_window_icon(paths), dir / "bin" / "app.ico");
    write_text(dir / "base" / "frontend" / "dist" / "favicon.ico", "x");
    EXPECT_EQ(find_window_icon(paths), dir / "base" / "frontend" / "dist" / "favicon.ico");
    write_text(dir / "base" / "app.ico", "x");
    EXPECT_EQ(find_window_icon(paths), dir / "base" / "app.ico");
    write_text(dir / "base" / "desktop" / "app.ico", "x");
    EXPECT_EQ(find_window_icon(paths), dir / "base" / "desktop" / "app.ico");
}

TEST(WindowIcon, ShippedIconsLoad) {
    for (const char* name : {"app.ico", "app.png"}) {
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((fs::path(PLYV_SOURCE_DIR) / "desktop" / name).c_str(), &error);
        // On failure the loader returns null and fills error, whose text goes into the message. On
        // success the caller owns the pixbuf and must release it, as the end of the loop does.
        ASSERT_NE(pixbuf, nullptr) << name << ": " << (error ? error->message : "");
        EXPECT_GE(gdk_pixbuf_get_width(pixbuf), 256) << name;
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf)) << name;
        g_object_unref(pixbuf);
    }
}

TEST(PageOrigin, OnlyTheServicesOriginIsShown) {
    const std::string ours = "http://127.0.0.1:8765";
    struct Case {
        const char* url;
        bool allowed;
    };
    // The rows separate comparing origins from comparing text. An address may begin with our
    // origin yet continue into a longer host name, or carry it in the query or after a '#', where
    // it is no part of the host. Port 08765 is the same number as 8765, a missing port means 80
    // for http, and a blob address counts by the origin inside it.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8765/", true},
        {"http://127.0.0.1:8765/api/download/abc?x=1#top", true},
        {"HTTP://127.0.0.1:8765", true},
        {"http://127.0.0.1:08765/", true},
        {"blob:http://127.0.0.1:8765/0f7c-11", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"http://127.0.0.1:8766/", false},
        {"https://127.0.0.1:8765/", false},
        {"http://localhost:8765/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:8765.evil.example/", false},
        {"http://evil.example/?http://127.0.0.1:8765/", false},
        {"http://evil.example#@127.0.0.1:8765", false},
        {"https://updates.plyvane.app/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"javascript:alert(1)", false},
        {"about:config", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::navigation_allowed(c.url, ours), c.allowed) << c.url;
}

TEST(PageOrigin, OriginForm) {
    EXPECT_EQ(platform::origin_of("http://User@127.0.0.1:8765/x"), "http://127.0.0.1:8765");
    // The host is put in lower case and the default port written out, so two spellings of one
    // origin give equal strings. User names are dropped, IPv6 brackets are kept, and an address
    // without a host gives an empty string.
    EXPECT_EQ(platform::origin_of("https://Example.ORG/a"), "https://example.org:443");
    EXPECT_EQ(platform::origin_of("http://[::1]:8765/"), "http://[::1]:8765");
    EXPECT_EQ(platform::origin_of("mailto:someone@example.org"), "");
}

// Sets an environment variable for one scope (nothing unsets it) and restores the old value.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change, because the pointer from getenv
        // may no longer be valid after setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        // An empty optional means the variable did not exist before, so it is removed again
        // instead of being left with an empty value.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Just the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataRoot, XdgDataHomeElseHome) {
    EnvGuard home("HOME", "/home/ana");
    {
        EnvGuard xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(platform::user_data_root(), "/srv/data/PlyvaneU1");
    }
    {
        // A relative XDG_DATA_HOME is treated as if it were unset, so the data does not end up in
        // a place that depends on the working directory.
        EnvGuard xdg("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(platform::user_data_root(), "/home/ana/.local/share/PlyvaneU1");
    }
    {
        EnvGuard xdg("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(platform::user_data_root(), "/home/ana/.local/share/PlyvaneU1");
        // The hint is text for a person: it keeps the short "~" form even though HOME is known.
        EXPECT_EQ(platform::log_location_hint(), "~/.local/share/PlyvaneU1/app.log");
    }
}

TEST(MessageTexts, NameTheComponent) {
    // The component is filled in by hand with the Windows values, so these texts can be checked on
    // a system that uses another web view.
    const platform::WebViewComponent windows{"WebView2", "Microsoft Edge WebView2 Runtime",
                                             "https://developer.microsoft.com/microsoft-edge/webview2/", "edgechromium", true};
    EXPECT_EQ(webview_missing_text(windows), "Composant fenêtre native (WebView2) manquant.\nRéinstallez Plyvane U1.");
    EXPECT_EQ(webview_missing_text(windows, plyv::Language::en),
              "The native window component (WebView2) is missing.\nReinstall Plyvane U1.");
    EXPECT_EQ(window_failure_text(windows, plyv::Language::en),
              "The application window could not open.\n"
              "Install \"Microsoft Edge WebView2 Runtime\" and try again.\n"
              "https://developer.microsoft.com/microsoft-edge/webview2/");
    EXPECT_EQ(window_failure_text(windows),
              "Impossible d'ouvrir la fenêtre de l'application.\n"
              "Installez « Microsoft Edge WebView2 Runtime » puis réessayez.\n"
              "https://developer.microsoft.com/microsoft-edge/webview2/");
    // No display is no missing component: the text names the display and asks for no installation, in the
    // user's language.
    EXPECT_EQ(no_display_text("", plyv::Language::fr),
              "Aucun affichage graphique disponible (DISPLAY non défini).\n"
              "Plyvane U1 s'ouvre dans une session de bureau ; sans écran, utilisez la commande « plyvane ».");
    EXPECT_EQ(no_display_text("", plyv::Language::en),
              "No graphical display available (DISPLAY not set).\n"
              "Plyvane U1 opens in a desktop session; without a screen, use the \"plyvane\" command.");
    // The caller passes the setting as "NAME=value" and it appears unchanged in the brackets; an
    // empty text becomes the "not set" wording.
    EXPECT_EQ(no_display_text("WAYLAND_DISPLAY=wayland-0", plyv::Language::en),
              "No graphical display available (WAYLAND_DISPLAY=wayland-0).\n"
              "Plyvane U1 opens in a desktop session; without a screen, use the \"plyvane\" command.");
    for (const auto language : {plyv::Language::fr, plyv::Language::en}) {
        EXPECT_THAT(no_display_text("DISPLAY=:7", language), ::testing::HasSubstr("(DISPLAY=:7)"));
        // Leaving out the first letter lets one pattern match "Install", "install", "Installez"
        // and "Réinstallez", so it serves both languages.
        EXPECT_THAT(no_display_text("DISPLAY=:7", language), ::testing::Not(::testing::HasSubstr("nstall")));
    }
    {
        // Without a language asked, the system's: the service and the window follow the same rule.
        EnvGuard locale("PLYV_LOCALE", nullptr);
        // LC_ALL takes precedence over LANG and the other LC_ variables, so the result does not
        // depend on the locale of the machine running the test.
        EnvGuard all("LC_ALL", "en_GB.UTF-8");
        EXPECT_THAT(no_display_text(""), ::testing::StartsWith("No graphical display available (DISPLAY not set)."));
    }
    // Declared at the level of the test rather than in a block, so the guard covers all the texts
    // below that name the log file.
    EnvGuard xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(startup_failure_text(), "Erreur au démarrage de Plyvane U1.\nDétails dans /srv/data/PlyvaneU1/app.log");
    EXPECT_EQ(startup_failure_text(plyv::Language::en), "Plyvane U1 failed to start.\nDetails in /srv/data/PlyvaneU1/app.log");
    EXPECT_EQ(service_failure_text(plyv::Language::fr),
              "Impossible de démarrer le moteur interne de Plyvane U1.\nConsultez /srv/data/PlyvaneU1/app.log");
    EXPECT_EQ(service_failure_text(plyv::Language::en),
              "Plyvane U1's internal engine could not start.\nSee /srv/data/PlyvaneU1/app.log");
}

}  // namespace
}  // namespace plyv::desktop
