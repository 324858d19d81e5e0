// PlyvaneU1 as a person meets it: a real window on a private X server, the page and its bridge,
// a second start, busy ports, and the installed tree.
// GoogleTest comes before Xlib, whose macros (None, Bool) clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "platform/platform.hpp"
#include "x11_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <set>

namespace plyv::desktop {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The pixel value of the background #123456 in TEST_PAGE. wait_for_page compares against it, so
// the two have to change together.
constexpr unsigned long PAGE_COLOUR = 0x123456;

// The page the tests serve in place of the real user interface (its script is a file of its own, as
// the service's content-security policy refuses inline scripts). It reports what the bridge answers,
// may try to leave, and quits through the bridge once the test drops quit.txt beside it.
constexpr const char* TEST_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>desktop test</title>
<style>html,body{margin:0;height:100%;background:#123456;color:#f8fafc;font:32px sans-serif}
body{display:flex;align-items:center;justify-content:center;text-align:center;padding:40px;box-sizing:border-box}</style>
</head><body><div id="out">Plyvane U1 desktop test</div><script src="/test.js"></script></body></html>
)HTML";

// Builds the page's script. Both arguments are placed unescaped between double quotes, so they
// must contain no quote, backslash or line break. An empty argument is false in JavaScript and
// switches its step off. The lines passed to console.log are what output() and page_report look
// for in the launcher's output.
std::string test_script(const std::string& leave_to = {}, const std::string& download = {}) {
    // The raw string begins in the middle of a JavaScript line: its first two characters close the
    // DOWNLOAD literal.
    return "const LEAVE_TO = \"" + leave_to + "\";\nconst DOWNLOAD = \"" + download + R"JS(";
const report = (line) => { console.log(line); document.getElementById("out").textContent = line; };
const waitForQuit = () => setInterval(async () => {
  const answer = await fetch("/quit.txt", {cache: "no-store"}).catch(() => null);
  if (answer && answer.ok) window.plyvane.quit_app();
}, 200);
(async () => {
  const result = {bridge: typeof window.plyvane};
  try {
    result.version = await window.plyvane.get_version();
    result.exe = await window.plyvane.get_exe_path();
  } catch (e) { result.error = String(e); }
  report("BRIDGE " + JSON.stringify(result));
  if (DOWNLOAD) {
    const link = document.createElement("a");
    link.href = "/sample.3mf";
    link.download = DOWNLOAD;
    document.body.appendChild(link);
    link.click();
  }
  if (LEAVE_TO) {
    window.open(LEAVE_TO, "_blank");
    location.href = LEAVE_TO;
    setTimeout(() => { report("STILL " + location.origin); waitForQuit(); }, 1500);
  } else {
    waitForQuit();
  }
})();
)JS";
}

// A page that is one big project field: once a file is picked it says so and downloads a converted copy.
constexpr const char* PICK_SCRIPT = R"JS(
const field = document.createElement("input");
field.type = "file";
field.accept = ".3mf,model/3mf,application/vnd.ms-package.3dmanufacturing-3dmodel+xml";
field.style.cssText = "position:fixed;inset:0;width:100%;height:100%;opacity:0;cursor:pointer";
field.addEventListener("change", () => {
  const name = field.files.length ? field.files[0].name : "";
  console.log("PICKED " + name);
  const link = document.createElement("a");
  link.href = "/sample.3mf";
  link.download = name.replace(/\.3mf$/, " (U1).3mf");
  document.body.appendChild(link);
  link.click();
});
document.body.appendChild(field);
console.log("READY");
setInterval(async () => {
  const answer = await fetch("/quit.txt", {cache: "no-store"}).catch(() => null);
  if (answer && answer.ok) window.plyvane.quit_app();
}, 200);
)JS";

// Listeners held by the test on loopback ports, as other programs would hold them.
class PortHolder {
public:
    // Returns false, with the socket closed again, if the port is taken; otherwise the descriptor
    // stays in fds_ and keeps the port busy until the holder is destroyed. Listening is part of
    // holding: on Linux, two sockets with SO_REUSEADDR can bind the same port as long as neither
    // listens.
    bool hold(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connections of earlier runs still winding down (TIME_WAIT) must not keep us off a port.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            return false;
        }
        fds_.push_back(fd);
        return true;
    }
    // A listener on a port the system picks; returns the port.
    std::uint16_t hold_any() {
        // Port 0 lets the system choose. The new listener is the last in fds_, and getsockname on
        // it gives the real number.
        hold(0);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fds_.back(), reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    // Connections waiting on the last listener.
    int pending_connections() {
        // Needs a listener held beforehand. It is made non-blocking so that accept returns -1 once
        // the queue is empty and does not wait. Counted connections are taken off the queue and
        // closed, so a second call would count newcomers only.
        int count = 0;
        ::fcntl(fds_.back(), F_SETFL, O_NONBLOCK);
        for (int c; (c = ::accept(fds_.back(), nullptr, nullptr)) >= 0; ++count) ::close(c);
        return count;
    }
    ~PortHolder() {
        for (int fd : fds_) ::close(fd);
    }

private:
    std::vector<int> fds_;
};

// Starts the real launcher in a scratch installation and watches it from outside: its windows
// through the X session, its files, its output and its exit code. One X server serves the whole
// suite, while each test has its own session and folders. A test lays out the tree first, then
// starts the program, since the launcher reads the page and seeds from there.
class LauncherWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        // The launchers of these tests compete for the same loopback ports: one test at a time.
        serial_ = ::open("/tmp/plyv-desktop-window-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ::flock(serial_, LOCK_EX);
        // Opened once the lock is held. The lock's descriptor is close-on-exec, so a launcher
        // cannot inherit it and keep the lock after the test has closed it.
        x_ = std::make_unique<XSession>(xvfb_->display());
    }
    // Closing the descriptor releases the lock. The launchers are locals of the test bodies and
    // are destroyed before this runs, so the next holder of the lock starts after them.
    void TearDown() override {
        x_.reset();
        ::close(serial_);
    }

    // A tree laid out as an installation: bin/PlyvaneU1 and share/plyvane with the test page.
    void lay_out(const std::string& script = test_script()) {
        fs::create_directories(exe_.parent_path());
        std::error_code ec;
        // A hard link avoids copying the binary but fails across file systems, hence the copy as a
        // fallback. Either way the program has a path of its own under prefix_, from which
        // share/plyvane is found; a symbolic link could be resolved back to the build folder.
        fs::create_hard_link(PLYV_LAUNCHER_EXE, exe_, ec);
        if (ec) fs::copy_file(PLYV_LAUNCHER_EXE, exe_);
        write_text(dist() / "index.html", TEST_PAGE);
        write_text(dist() / "test.js", script);
        write_text(share() / "rules_seed" / "pla.yaml", "name: pla\n");
        fs::create_directories(share() / "desktop");
        fs::copy_file(fs::path(PLYV_SOURCE_DIR) / "desktop" / "app.ico", share() / "desktop" / "app.ico");
    }

    fs::path share() const { return prefix_ / "share" / "plyvane"; }
    fs::path dist() const { return share() / "frontend" / "dist"; }

    // Points the home, data, cache and configuration folders into the scratch folder, so a run
    // neither picks up nor changes the tester's own. An entry with nullopt removes the variable;
    // without WAYLAND_DISPLAY the window goes to the private X server even when the tests run in a
    // Wayland session.
    EnvChanges env() const {
        return {{"DISPLAY", xvfb_->display()},     {"HOME", (dir_ / "home").string()},
                {"XDG_DATA_HOME", (dir_ / "xdg").string()}, {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"NO_AT_BRIDGE", "1"},
                {"WAYLAND_DISPLAY", std::nullopt},    {"LOCALAPPDATA", std::nullopt}};
    }

    // The test's changes are applied after the common ones and win over them; that is how a test
    // takes DISPLAY away again.
    std::unique_ptr<Child> start(const fs::path& program, EnvChanges changes = {}) {
        EnvChanges all = env();
        for (auto& [k, v] : changes) all[k] = v;
        return std::make_unique<Child>(program, std::vector<std::string>{}, all, output_);
    }

    // The title alone is not enough, as message boxes carry it too. The width of 900 tells them
    // apart: it lies below the main window's minimum of 960 and above a box. The result is empty
    // if the limit passes.
    std::optional<TopWindow> wait_for_main_window(std::chrono::milliseconds limit = 30s) {
        std::optional<TopWindow> found;
        wait_until([&] { return (found = x_->shown("Plyvane U1", 900)).has_value(); }, limit);
        return found;
    }

    // Reads one pixel at the window's centre in screen coordinates: a window at x = 100 with width
    // 1280 is sampled at x = 740. A window may be shown well before its page is painted, so
    // finding it is not enough.
    bool wait_for_page(const TopWindow& w) {
        return wait_until([&] { return x_->pixel(w.x + w.width / 2, w.y + w.height / 2) == PAGE_COLOUR; }, 30s);
    }

    std::string output() const { return read_text(output_); }

    // The JSON a page line "<tag> {...}" carries, once the page has written it.
    std::optional<nlohmann::json> page_report(const std::string& tag) {
        std::optional<nlohmann::json> found;
        wait_until([&] {
            const std::string out = output();
            const auto at = out.find(tag + " {");
            if (at == std::string::npos) return false;
            const auto start = at + tag.size() + 1;
            // start skips the tag and the space: with BRIDGE found at offset 0 it is 7, the
            // position of the brace. Exceptions are turned off, so broken JSON gives a discarded
            // value that fails the caller's comparison; if the tag never appears, the optional
            // stays empty.
            found = nlohmann::json::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
            return true;
        });
        return found;
    }

    // Saved in the build folder, since the scratch folder belongs to a single test.
    void screenshot(const std::string& name) {
        const fs::path file = fs::path(PLYV_DESKTOP_BINARY_DIR) / "desktop-screenshots" / (name + ".png");
        x_->screenshot(file);
        std::cout << "screenshot: " << file.string() << "\n";
    }

    static Xvfb* xvfb_;
    int serial_ = -1;
    std::unique_ptr<XSession> x_;
    // Members are initialised in declaration order, so this has to stand before the paths built
    // from it. data_ is where the XDG_DATA_HOME set in env() leads the launcher, which adds
    // PlyvaneU1 to it.
    ScratchDir dir_;
    fs::path prefix_ = dir_ / "prefix";
    fs::path exe_ = prefix_ / "bin" / "PlyvaneU1";
    fs::path data_ = dir_ / "xdg" / "PlyvaneU1";
    fs::path log_ = data_ / "app.log";
    fs::path output_ = dir_ / "launcher.out";
};

Xvfb* LauncherWindow::xvfb_ = nullptr;

TEST_F(LauncherWindow, ShowsTheServicePageWithItsBridgeAndQuitsThroughIt) {
    lay_out();
    const auto started = std::chrono::steady_clock::now();
    auto app = start(exe_);
    const auto window = wait_for_main_window();
    ASSERT_TRUE(window) << output();
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 860);
    EXPECT_EQ(x_->minimum_size(window->id), std::make_pair(960, 640));
    EXPECT_THAT(x_->icon_sizes(window->id), ::testing::Contains(std::make_pair(256L, 256L))) << "the shipped icon";
    ASSERT_TRUE(wait_for_page(*window)) << "the page never painted";
    const auto painted = std::chrono::steady_clock::now();
    const auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count(); };
    std::cout << "window shown after " << ms(shown) << " ms, page painted after " << ms(painted) << " ms\n";
    RecordProperty("window_shown_ms", std::to_string(ms(shown)));
    RecordProperty("page_painted_ms", std::to_string(ms(painted)));

    const auto report = page_report("BRIDGE");
    ASSERT_TRUE(report) << output();
    // Compares the whole object, so an error key added by the script's catch branch fails the test
    // too.
    EXPECT_EQ(*report, (nlohmann::json{{"bridge", "object"}, {"version", "0.2.2"}, {"exe", exe_.string()}}));
    screenshot("bridge-page");

    // The port the launcher really took; it need not be 8765 if another program holds that one.
    const std::string port = read_text(data_ / "port.txt");
    EXPECT_EQ(read_text(data_ / "rules" / "pla.yaml"), "name: pla\n");
    // The page asks for this file every 200 ms and calls quit_app once it is served, so the exit
    // below goes through the bridge and not through the window's close button.
    write_text(dist() / "quit.txt", "quit");
    EXPECT_EQ(app->wait(15s), 0);
    // ElementsAre checks the complete log in order, so an additional entry fails as well.
    EXPECT_THAT(log_messages(log_), ElementsAre("démarrage serveur http://127.0.0.1:" + port + "/",
                                                "serveur OK — ouverture fenêtre native", "quit demandé par UI",
                                                "fenêtre fermée — arrêt serveur"));
}

TEST_F(LauncherWindow, SecondStartBringsTheFirstForwardAndEnds) {
    lay_out();
    auto first = start(exe_);
    const auto window = wait_for_main_window();
    ASSERT_TRUE(window) << output();
    ASSERT_TRUE(wait_for_page(*window));

    // Hides the first window and takes the focus from it. Without this the window would already be
    // in front, and the check after the second start would prove nothing.
    const Window other = x_->cover_screen();
    ASSERT_TRUE(wait_until([&] { return x_->topmost() && x_->topmost()->id == other && x_->has_focus(other); }));

    auto second = start(exe_);
    // The second process has to end by itself and with success: finding a running instance is not
    // an error.
    EXPECT_EQ(second->wait(15s), 0);
    EXPECT_TRUE(wait_until([&] { return x_->topmost() && x_->topmost()->id == window->id && x_->has_focus(window->id); }))
        << "the running window did not come forward";
    screenshot("second-start");
    EXPECT_TRUE(first->running());

    x_->request_close(window->id);
    EXPECT_EQ(first->wait(15s), 0);
    const auto messages = log_messages(log_);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "instance déjà en cours — focus fenêtre"), 1);
    // rfind with position 0 tests for a prefix, as the rest of the entry holds the port. A count
    // of one shows that the second start launched no server of its own.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("démarrage serveur ", 0) == 0; }),
              1);
    EXPECT_EQ(messages.back(), "fenêtre fermée — arrêt serveur");
}

TEST_F(LauncherWindow, BusyFirstPortMovesToTheNextFree) {
    lay_out();
    PortHolder holder;
    // Another program may hold the port for a moment; it has to be ours for the whole start.
    ASSERT_TRUE(wait_until([&] { return holder.hold(8765); }, 10s)) << "8765 stays taken";
    // Looked up with the real probe and not fixed at 8766, because other programs may hold ports
    // too: with 8766 busy and 8767 free, 8767 is expected. If nothing is free the loop stops at
    // 8825, which the assertion below catches.
    std::uint16_t expected = 8766;
    while (expected <= 8824 && !platform::loopback_port_free(expected)) ++expected;
    ASSERT_LE(expected, 8824);

    auto app = start(exe_);
    const auto window = wait_for_main_window();
    ASSERT_TRUE(window) << output();
    EXPECT_EQ(read_text(data_ / "port.txt"), std::to_string(expected));
    x_->request_close(window->id);
    EXPECT_EQ(app->wait(15s), 0);
    EXPECT_EQ(log_messages(log_).front(), "démarrage serveur http://127.0.0.1:" + std::to_string(expected) + "/");
}

TEST_F(LauncherWindow, NoFreePortIsAStartupFailure) {
    lay_out();
    PortHolder holder;
    // A port another program listens on is busy already; should it let go meanwhile, we take it then.
    std::vector<std::uint16_t> others;
    for (std::uint16_t port = 8765; port <= 8824; ++port)
        if (!holder.hold(port)) others.push_back(port);
    // Retries the ports that could not be taken at first, for at most 20 rounds of 50 ms, about
    // one second in all.
    for (int round = 0; round < 20 && !others.empty(); ++round) {
        std::this_thread::sleep_for(50ms);
        // The predicate does the work: a port that can now be held leaves the list, and the others
        // stay for the next round.
        std::erase_if(others, [&](std::uint16_t port) { return holder.hold(port); });
    }

    auto app = start(exe_);
    std::optional<TopWindow> box;
    // Searched without a minimum width, because the box has the main window's title and is
    // narrower.
    ASSERT_TRUE(wait_until([&] { return (box = x_->shown("Plyvane U1")).has_value(); })) << output();
    EXPECT_LT(box->width, 900) << "a message box, not the main window";
    screenshot("no-free-port");
    // The launcher stays up behind its message box, so the box has to be closed before the exit
    // code can be read.
    x_->request_close(box->id);
    EXPECT_EQ(app->wait(15s), 1);
    EXPECT_THAT(log_messages(log_), ElementsAre("FATAL startup:\naucun port local libre"));
    // The file would otherwise name a port on which no service was ever started.
    EXPECT_FALSE(fs::exists(data_ / "port.txt"));
}

TEST_F(LauncherWindow, RefusesToLeaveTheServicesOrigin) {
    PortHolder foreign;
    // A real listener on the same host but another port: it differs from the service's origin by
    // the port alone, and a page that did leave would connect and be counted.
    const std::uint16_t port = foreign.hold_any();
    lay_out(test_script("http://127.0.0.1:" + std::to_string(port) + "/"));
    auto app = start(exe_);
    ASSERT_TRUE(wait_until([&] { return output().find("STILL ") != std::string::npos; })) << output();
    // The origin in the line is read by the page after its attempts, so it shows where the page
    // really is.
    EXPECT_THAT(output(), HasSubstr("STILL http://127.0.0.1:" + read_text(data_ / "port.txt")));
    EXPECT_EQ(foreign.pending_connections(), 0) << "the window went to the foreign address";
    write_text(dist() / "quit.txt", "quit");
    EXPECT_EQ(app->wait(15s), 0);
    EXPECT_FALSE(x_->shown("Plyvane U1", 900).has_value());
}

TEST_F(LauncherWindow, DownloadAsksWhereToSaveAndSaves) {
    lay_out(test_script({}, "Cube (U1).3mf"));
    write_text(dist() / "sample.3mf", "PK converted project");
    // The user's download folder, as the desktop's user-dirs.dirs names it.
    write_text(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    const fs::path downloads = dir_ / "home" / "Téléchargements";
    fs::create_directories(downloads);
    // An older file under the suggested name forces the question about replacing it, and its
    // different text shows whether the replacement happened.
    write_text(downloads / "Cube (U1).3mf", "an older download");

    // The file manager the window's "Ouvrir le dossier" starts: it notes the folder it was asked to show.
    const fs::path opened = dir_ / "opened.txt";
    // Placed first in PATH below, so it is found before a real xdg-open. It writes each argument
    // on a line of its own.
    write_script(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened.string() + "\"\n");
    const char* path = std::getenv("PATH");
    auto app = start(exe_, {{"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
    std::optional<TopWindow> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = x_->shown("Enregistrer le fichier")).has_value(); })) << output();
    screenshot("download-dialog");
    x_->press_key(XK_Return);  // save under the suggested name
    std::optional<TopWindow> confirm;
    ASSERT_TRUE(wait_until([&] {
        // The question is recognised by what it is not: neither the save dialog nor a window as
        // wide as the main one. The assignment stores the window and yields true, which ends the
        // wait.
        for (const auto& w : x_->windows())
            if (w.viewable && w.id != dialog->id && w.width < 900 && w.title != "Enregistrer le fichier") return (confirm = w).has_value();
        return false;
    })) << "no question before replacing the older file";
    screenshot("download-replace");
    x_->press_key(XK_Tab);  // "Cancel" has the focus; the replace button comes next
    x_->press_key(XK_Return);
    EXPECT_TRUE(wait_until([&] { return read_text(downloads / "Cube (U1).3mf") == "PK converted project"; }))
        << read_text(downloads / "Cube (U1).3mf");

    // The window says where the file went and offers its folder, the button ready for the keyboard.
    const std::string saved = "enregistré : " + (downloads / "Cube (U1).3mf").string();
    // The file's content can be complete before the launcher has logged the save, so the log entry
    // is awaited separately.
    ASSERT_TRUE(wait_until([&] {
        const auto messages = log_messages(log_);
        return std::find(messages.begin(), messages.end(), saved) != messages.end();
    })) << read_text(log_);
    std::this_thread::sleep_for(300ms);  // the bar paints
    screenshot("download-saved");
    x_->press_key(XK_Return);
    // The exact text means one argument, the folder itself; the file's path or a further argument
    // would not match.
    EXPECT_TRUE(wait_until([&] { return read_text(opened) == downloads.string() + "\n"; })) << read_text(opened);

    write_text(dist() / "quit.txt", "quit");
    EXPECT_EQ(app->wait(15s), 0);
}

// No display is not a missing WebKitGTK: the message names the display and asks for no installation.
// A project chosen in the page's file field, then its converted copy: the save dialog starts in the
// project's folder, so that pressing Enter puts the copy beside the original.
TEST_F(LauncherWindow, SaveStartsInTheFolderOfTheOpenedProject) {
    lay_out(PICK_SCRIPT);
    write_text(dist() / "sample.3mf", "PK converted project");
    const fs::path projects = dir_ / "home" / "Impressions";
    write_text(projects / "Coin.3mf", "PK original");
    auto app = start(exe_);
    const auto window = wait_for_main_window();
    ASSERT_TRUE(window) << output();
    ASSERT_TRUE(wait_for_page(*window));
    ASSERT_TRUE(wait_until([&] { return output().find("READY") != std::string::npos; })) << output();
    x_->click(window->x + window->width / 2, window->y + window->height / 2);  // the field covers the page
    std::optional<TopWindow> open;
    ASSERT_TRUE(wait_until([&] { return (open = x_->shown("Ouvrir un projet")).has_value(); })) << output();
    std::this_thread::sleep_for(500ms);
    screenshot("open-dialog");
    x_->type_text((projects / "Coin.3mf").string());
    std::this_thread::sleep_for(300ms);
    x_->press_key(XK_Return);
    ASSERT_TRUE(wait_until([&] { return output().find("PICKED Coin.3mf") != std::string::npos; })) << output();

    std::optional<TopWindow> save;
    ASSERT_TRUE(wait_until([&] { return (save = x_->shown("Enregistrer le fichier")).has_value(); })) << output();
    std::this_thread::sleep_for(500ms);
    screenshot("save-dialog");
    x_->press_key(XK_Return);
    EXPECT_TRUE(wait_until([&] { return read_text(projects / "Coin (U1).3mf") == "PK converted project"; }))
        << "not saved beside the project; home holds: " << read_text(dir_ / "home" / "Coin (U1).3mf");
    write_text(dist() / "quit.txt", "quit");
    EXPECT_EQ(app->wait(15s), 0);
}

TEST_F(LauncherWindow, WithoutDisplayTheMessageNamesTheDisplay) {
    lay_out();
    struct Case {
        std::optional<std::string> display;
        std::string named;
    };
    // Unset, and set to a server that does not exist.
    for (const Case& c : {Case{std::nullopt, "DISPLAY non défini"}, Case{":97", "DISPLAY=:97"}}) {
        fs::remove(log_);
        std::ofstream(output_, std::ios::trunc).close();
        auto app = start(exe_, {{"DISPLAY", c.display}});
        EXPECT_EQ(app->wait(60s), 1);
        const auto messages = log_messages(log_);
        ASSERT_FALSE(messages.empty()) << c.named;
        EXPECT_EQ(messages.back(), "FATAL affichage:\nimpossible d'ouvrir l'affichage (" + c.named + ")");
        EXPECT_THAT(output(), HasSubstr("Plyvane U1: Aucun affichage graphique disponible (" + c.named + ").\n"));
        EXPECT_THAT(output(), ::testing::Not(HasSubstr("Installez"))) << "nothing to install";
    }
}

TEST_F(LauncherWindow, UnpreparableDataFolderIsAStartupFailure) {
    lay_out();
    // A regular file named rules blocks the creation of the folder of that name, so preparation
    // fails before a port is chosen.
    write_text(data_ / "rules", "a file where the rules folder belongs");
    // Without a display the message box text goes to standard error.
    auto app = start(exe_, {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(app->wait(30s), 1);
    const auto messages = log_messages(log_);
    // One failure is logged twice, first as prepare and then as startup. The size is asserted
    // because both entries are indexed below.
    ASSERT_EQ(messages.size(), 2u) << read_text(log_);
    EXPECT_THAT(messages[0], ::testing::StartsWith("FATAL prepare:\n"));
    EXPECT_THAT(messages[0], HasSubstr("rules"));
    // Cuts the first entry's heading off and puts the startup heading in its place, so both
    // entries must give the same reason without fixing the wording of the system's message.
    EXPECT_EQ(messages[1], "FATAL startup:\n" + messages[0].substr(std::string("FATAL prepare:\n").size()));
    EXPECT_THAT(output(), HasSubstr("Plyvane U1: Erreur au démarrage de Plyvane U1.\nDétails dans " + log_.string()));
    EXPECT_FALSE(fs::exists(data_ / "port.txt"));
}

TEST_F(LauncherWindow, InstalledTreeFindsItsData) {
    // As the packages lay it out: the data comes with plyvane, the program with plyvane-desktop.
    for (const char* component : {"plyvane", "desktop"}) {
        Child install(PLYV_CMAKE_COMMAND, {"--install", PLYV_BINARY_DIR, "--component", component, "--prefix", prefix_.string()},
                      {}, dir_ / "install.out");
        ASSERT_EQ(install.wait(120s), 0) << read_text(dir_ / "install.out");
    }

    const fs::path installed = prefix_ / "bin" / "PlyvaneU1";
    ASSERT_TRUE(fs::exists(prefix_ / "bin" / "relaybox"));
    EXPECT_THAT(read_text(prefix_ / "share" / "applications" / "plyvane-u1.desktop"),
                HasSubstr("\nExec=\"" + installed.string() + "\"\n"));
    EXPECT_TRUE(fs::exists(prefix_ / "share" / "icons" / "hicolor" / "256x256" / "apps" / "plyvane-u1.png"));

    auto app = start(installed);
    const auto window = wait_for_main_window();
    ASSERT_TRUE(window) << output();
    std::set<std::string> seeds, seeded;
    for (const auto& e : fs::directory_iterator(share() / "rules_seed")) seeds.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(data_ / "rules")) seeded.insert(e.path().filename().string());
    EXPECT_FALSE(seeds.empty());
    EXPECT_EQ(seeded, seeds);
    // Whatever the built user interface shows (or the service's 404 without one), for a person to look at.
    std::this_thread::sleep_for(2s);
    screenshot("installed");
    x_->request_close(window->id);
    EXPECT_EQ(app->wait(15s), 0);
}

// A laptop's 1280 x 800 screen: the window asks for 1280 x 860 and must fit it.
class LauncherWindowSmallScreen : public LauncherWindow {
protected:
    static void SetUpTestSuite() { xvfb_ = new Xvfb("1280x800x24"); }
};

TEST_F(LauncherWindowSmallScreen, FitsTheScreenAndSoDoesTheOpenDialog) {
    lay_out(PICK_SCRIPT);
    auto app = start(exe_);
    const auto window = wait_for_main_window();
    ASSERT_TRUE(window) << output();
    ASSERT_TRUE(wait_for_page(*window));
    EXPECT_GE(window->x, 0);
    EXPECT_GE(window->y, 0);
    EXPECT_LE(window->x + window->width, 1280);
    EXPECT_LE(window->y + window->height, 800);
    EXPECT_EQ(window->height, 800) << "the whole height, no more";
    EXPECT_LE(x_->minimum_size(window->id).second, 800);
    screenshot("small-screen");

    // GTK's file chooser picks its own first size, taller than this screen: its buttons must stay on it.
    ASSERT_TRUE(wait_until([&] { return output().find("READY") != std::string::npos; })) << output();
    x_->click(window->x + window->width / 2, window->y + window->height / 2);
    std::optional<TopWindow> open;
    ASSERT_TRUE(wait_until([&] { return (open = x_->shown("Ouvrir un projet")).has_value(); })) << output();
    std::this_thread::sleep_for(500ms);
    open = x_->shown("Ouvrir un projet");
    ASSERT_TRUE(open);
    EXPECT_GE(open->y, 0);
    EXPECT_LE(open->y + open->height, 800);
    screenshot("small-screen-open-dialog");
    x_->press_key(XK_Escape);
    write_text(dist() / "quit.txt", "quit");
    EXPECT_EQ(app->wait(15s), 0);
}

}  // namespace
}  // namespace plyv::desktop
