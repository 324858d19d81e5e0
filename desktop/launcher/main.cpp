// Entry point of the desktop program PlyvaneU1: the start-up sequence, the window, the shutdown.
#include "common/app_log.hpp"
#include "launcher/launcher_steps.hpp"
#include "platform/platform.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/service/server.hpp"
#include "backend/support/environment.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

namespace plyv::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The total wait, the limit for one request and the pause between requests. An attempt refused at
// once costs about 250 ms and one that hangs 1.75 s, so the 45 seconds hold roughly 26 to 180
// attempts.
constexpr auto HEALTH_WAIT = 45s;
constexpr auto HEALTH_TIMEOUT = 1500ms;
constexpr auto HEALTH_RETRY = 250ms;
constexpr auto SHUTDOWN_GRACE = 300ms;

// Lives until the process ends: the server's threads are never waited for.
class Launcher {
public:
    // Gives the process's exit status: 0 after a normal close or when another instance is already
    // running, 1 after a failure. Each stage relies on the one before: data folder, instance lock,
    // environment, port, server, then window.
    int run() {
        platform::ensure_standard_streams();
        try {
            data_root_ = platform::user_data_root();
        } catch (const std::exception& e) {
            // The log file's path isn't known yet at this point, so the message box is the only
            // place where this failure shows.
            return startup_failure(e.what());
        }
        log_file_ = data_root_ / "app.log";

        try {
            // Taken before anything in the data folder is prepared, so a second instance leaves
            // the port file and the rules of the first alone. A null lock means another instance
            // holds it; an exception is a failure of the locking itself.
            lock_ = platform::InstanceLock::acquire(data_root_);
        } catch (const std::exception& e) {
            return startup_failure(e.what());
        }
        if (!lock_) {
            log("instance déjà en cours — focus fenêtre");
            platform::present_running_instance(data_root_, APP_TITLE);
            return 0;
        }

        try {
            paths_ = locate(platform::running_executable(), PLYV_SOURCE_DIR, data_root_);
            try {
                prepare_environment(paths_);
            } catch (const std::exception& e) {
                // Records which step failed, then rethrows so that the outer handler shows the box
                // and returns. The log therefore gets two entries for one failure.
                log(std::string("FATAL prepare:\n") + e.what());
                throw;
            }
            // The choice is stored in the member because the health check, the window's address
            // and its allowed origin must all use the same port as the server.
            port_ = choose_port(platform::loopback_port_free);
            write_port_file(data_root_, port_);
            log("démarrage serveur " + ui_url(port_));
            service::ServerOptions options;
            options.host = "127.0.0.1";
            options.port = port_;
            options.access_log = false;
            server_ = std::make_unique<service::Server>(options);
            // The server runs on its own threads from here on, while this thread goes on to poll
            // it and then to run the window.
            server_->start_background();
        } catch (const std::exception& e) {
            return startup_failure(e.what());
        }

        if (!wait_for_service()) {
            log("FATAL: healthcheck timeout");
            platform::show_error_box(APP_TITLE, service_failure_text());
            return 1;
        }
        log("serveur OK — ouverture fenêtre native");

        const auto& component = platform::webview_component();
        if (!platform::webview_available()) {
            log("FATAL: composant fenêtre native (" + component.name + ") manquant");
            platform::show_error_box(APP_TITLE, webview_missing_text(component));
            return 1;
        }

        try {
            window_ = platform::Window::create(window_options());
        } catch (const std::exception& e) {
            return startup_failure(e.what());
        }
        // The icon and the bridge are extras: a failure in either is swallowed and the window
        // still opens.
        if (const auto icon = find_window_icon(paths_)) {
            try {
                window_->set_icon(*icon);
            } catch (const std::exception&) {
                // The window keeps the default icon.
            }
        }
        try {
            window_->expose(bridge());
        } catch (const std::exception&) {
            // The window opens without the bridge.
        }
        // Registered only once window_ exists, as the callback uses it. It serves the request that
        // a second start makes through present_running_instance().
        lock_->on_present_request([this] { window_->present(); });

        // Blocks until the window is closed. On failure the box has already been shown, so only
        // the status is left to return.
        if (!run_window()) return 1;

        log("fenêtre fermée — arrêt serveur");
        try {
            // An error while stopping is ignored: the user has closed the window normally, and the
            // status stays 0.
            server_->stop();
        } catch (const std::exception&) {
        }
        // Leaves the server's threads a short time to finish before main() ends the process under
        // them.
        std::this_thread::sleep_for(SHUTDOWN_GRACE);
        return 0;
    }

private:
    void log(std::string_view message) const { append_log(log_file_, message); }

    int startup_failure(const std::string& details) {
        log("FATAL startup:\n" + details);
        // A box that can't be shown must not replace the first failure, so its exception is
        // dropped and the caller still gets status 1.
        try {
            platform::show_error_box(APP_TITLE, startup_failure_text());
        } catch (const std::exception&) {
        }
        return 1;
    }

    // Ready only when our own server answers on our port, not whatever else might listen there.
    bool wait_for_service() {
        // A steady clock keeps the wait unaffected by changes to the system time. The deadline is
        // tested only between attempts, so the last one may run a little past it.
        const auto deadline = Clock::now() + HEALTH_WAIT;
        while (Clock::now() < deadline) {
            try {
                // The port comparison comes first, so no request is sent until the server reports
                // the chosen port. An exception, such as a refused connection, only means not
                // ready yet.
                if (server_->port() == port_ &&
                    is_service_health(platform::http_get_loopback(port_, "/api/health", HEALTH_TIMEOUT)))
                    return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(HEALTH_RETRY);
        }
        return false;
    }

    platform::WindowOptions window_options() const {
        platform::WindowOptions options;
        options.title = APP_TITLE;
        options.url = ui_url(port_);
        // Built from the same port as the page's address, so the two can't differ.
        options.allowed_origin = ui_origin(port_);
        options.width = 1280;
        options.height = 860;
        options.min_width = 960;
        options.min_height = 640;
        options.background = "#0f172a";
        options.data_dir = data_root_ / "webview";
        // The window speaks as the page and the summaries do.
        const bool french = plyv::environment::locale_fr();
        options.saved_to_text = french ? "Enregistré dans " : "Saved to ";
        options.open_folder_text = french ? "Ouvrir le dossier" : "Open folder";
        options.french = french;
        // Capturing this is sound because main() never deletes the launcher, so the callback can't
        // outlive it.
        options.on_saved = [this](const std::filesystem::path& saved) { log("enregistré : " + platform::utf8_path(saved)); };
        return options;
    }

    platform::PageBridge bridge() {
        platform::PageBridge api;
        api.get_version = [] { return std::string(APP_VERSION); };
        api.get_exe_path = [this] { return platform::utf8_path(paths_.executable); };
        // Closing the window is enough: the window's run() then returns and the usual shutdown
        // follows. If closing fails, the program simply keeps running.
        api.quit_app = [this] {
            log("quit demandé par UI");
            try {
                window_->close();
            } catch (const std::exception&) {
            }
        };
        return api;
    }

    // The preferred back-end first, then any other the web-view layer offers.
    bool run_window() {
        // Returns true once the window has run and closed, and false after a failure that has been
        // logged and shown. A missing display is caught ahead of the general handler, so it
        // doesn't lead to a second attempt.
        const auto& component = platform::webview_component();
        try {
            window_->run(false);
            return true;
        } catch (const platform::NoDisplayError& e) {
            return no_display(e);
        } catch (const std::exception& e) {
            // Without a fallback this error is final. Otherwise it is only logged, and the user
            // sees a box only if the second attempt fails too.
            if (!component.has_fallback) return window_failure(e.what());
            log(component.backend + " indisponible, fallback auto:\n" + e.what());
        }
        try {
            window_->run(true);
            return true;
        } catch (const platform::NoDisplayError& e) {
            return no_display(e);
        } catch (const std::exception& e) {
            return window_failure(e.what());
        }
    }

    // Another back-end would find no display either, and there is nothing to install.
    bool no_display(const platform::NoDisplayError& e) {
        log(std::string("FATAL affichage:\n") + e.what());
        platform::show_error_box(APP_TITLE, no_display_text(e.display));
        return false;
    }

    // Reached only when no further back-end is left to try. The details go to the log, while the
    // box names the runtime the window needs.
    bool window_failure(const std::string& details) {
        log("FATAL webview:\n" + details);
        platform::show_error_box(APP_TITLE, window_failure_text(platform::webview_component()));
        return false;
    }

    std::filesystem::path data_root_;
    std::filesystem::path log_file_;
    // Null until acquired, then held until the process ends, which keeps other instances out for
    // the whole run.
    std::unique_ptr<platform::InstanceLock> lock_;
    LauncherPaths paths_;
    std::uint16_t port_ = 0;
    std::unique_ptr<service::Server> server_;
    std::unique_ptr<platform::Window> window_;
};

}  // namespace
}  // namespace plyv::desktop

int main(int argc, char** argv) {
    // Answered before a launcher exists, so asking for the version touches no data folder, lock or
    // window.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("PlyvaneU1 %s\n", plyv::PROGRAM_VERSION);
        return 0;
    }
    // Never deleted on purpose: the server's threads and the callbacks that hold its address may
    // still be active when run() returns.
    auto* launcher = new plyv::desktop::Launcher();
    const int status = launcher->run();
    // _Exit() doesn't flush the C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    // Ends at once, as the server's and the conversions' threads are not waited for.
    std::_Exit(status);
}
