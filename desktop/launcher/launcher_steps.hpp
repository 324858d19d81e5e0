// The desktop launcher's steps as plain functions: paths, data folder, rule seeding, the service's
// environment, port choice, icon search and the user-facing texts.
#pragma once

#include "backend/support/language.hpp"
#include "backend/support/version.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plyv::desktop {

inline constexpr const char* APP_NAME = "PlyvaneU1";
inline constexpr const char* APP_TITLE = "Plyvane U1";
inline constexpr const char* APP_VERSION = PROGRAM_VERSION;
inline constexpr const char* UPDATE_MANIFEST_URL = "https://updates.plyvane.app/apps/PlyvaneU1/latest.php";

namespace detail {
inline constexpr std::uint16_t BASE_PORT = 8765;
inline constexpr int PORT_COUNT = 60;
}  // namespace detail

// A start-up step failed; what() is the detail written to the log.
struct LauncherError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LauncherPaths {
    std::filesystem::path base;        // read-only data shipped with the program
    std::filesystem::path data_root;   // the user's data folder
    std::filesystem::path executable;  // the installed executable
    bool packaged = false;             // running from an installation rather than a build tree
};

// The installed data folder beside the executable (<exe folder>/../share/plyvane) when it exists, else nothing.
std::optional<std::filesystem::path> installed_resource_root(const std::filesystem::path& executable);

// An installed run takes its data from the installation; a development run from the source tree.
LauncherPaths locate(const std::filesystem::path& executable, const std::filesystem::path& source_dir,
                     const std::filesystem::path& data_root);

using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables that configure the in-process service, in the order they are set. The service speaks the
// user's language: PLYV_LOCALE when the user set it, else the system's.
Environment service_environment(const LauncherPaths& paths, plyv::Language language = plyv::language_of_environment());

// The six folders of the data folder that the service uses.
void create_data_folders(const std::filesystem::path& data_root);

// Copies the shipped *.yaml rules into the user's rules folder; never replaces a file already there.
void seed_rules(const std::filesystem::path& base, const std::filesystem::path& data_root);

// Folders, rule seeds, then the environment. Throws on the first failure.
void prepare_environment(const LauncherPaths& paths);

// The first port from 8765 on (60 in all) for which `port_free` holds; throws LauncherError
// "aucun port local libre" when there is none.
std::uint16_t choose_port(const std::function<bool(std::uint16_t)>& port_free);

// port.txt: the port in decimal, no line end.
void write_port_file(const std::filesystem::path& data_root, std::uint16_t port);

std::string ui_origin(std::uint16_t port);  // "http://127.0.0.1:8765"
std::string ui_url(std::uint16_t port);     // "http://127.0.0.1:8765/"

// Whether a health answer is our service's: status 200 and the body {"status": "ok"}.
bool is_service_health(const platform::HttpAnswer& answer);

// The first window icon that exists, if any.
std::optional<std::filesystem::path> find_window_icon(const LauncherPaths& paths);

// Texts of the message boxes, in the user's language as the window and the service speak it.
std::string startup_failure_text(plyv::Language language = plyv::language_of_environment());
std::string service_failure_text(plyv::Language language = plyv::language_of_environment());
std::string webview_missing_text(const platform::WebViewComponent& component,
                                 plyv::Language language = plyv::language_of_environment());
std::string window_failure_text(const platform::WebViewComponent& component,
                                plyv::Language language = plyv::language_of_environment());
// No graphical session to show the window in: names the display tried (empty: none is set), and asks for no
// installation; in the user's language, as the window and the service speak.
std::string no_display_text(const std::string& display, plyv::Language language = plyv::language_of_environment());

}  // namespace plyv::desktop
