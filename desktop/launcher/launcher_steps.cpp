// The desktop launcher's steps, kept apart from any window code so that tests can run them.
#include "launcher/launcher_steps.hpp"

#include "backend/support/messages.hpp"
#include "backend/support/resources.hpp"
#include "backend/support/utf8.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace plyv::desktop {
namespace fs = std::filesystem;


namespace {

// Opened in binary so that line ends arrive as stored and with_platform_line_ends() can deal with
// them. An empty file gives an empty string, not an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw LauncherError("lecture impossible: " + platform::utf8_path(file));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces any existing content and writes the bytes as given, so the caller settles the line ends
// first. The flush is checked too, because a full disk may show only when the buffered bytes go
// out.
void write_file(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out || !(out << content) || !(out.flush())) throw LauncherError("écriture impossible: " + platform::utf8_path(file));
}

// Reading as text folds every line end to "\n"; writing gives the platform's.
std::string with_platform_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // Skips the second half of a "\r\n" pair so that it counts as one line end:
            // "a\r\nb\rc" has two. The bounds test covers a text that ends in "\r".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += platform::LINE_END;
        } else if (c == '\n') {
            out += platform::LINE_END;
        } else {
            out += c;
        }
    }
    return out;
}

// The match is case-sensitive, so "a.YAML" and "a.yml" are left out. The length is tested first
// because the subtraction would wrap around for names shorter than five characters.
bool is_yaml_name(const fs::path& file) {
    const std::string name = platform::utf8_path(file.filename());
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0;
}

}  // namespace

std::optional<fs::path> installed_resource_root(const fs::path& executable) {
    // The qualification selects the backend's function of the same name; without it, this function
    // would call itself.
    return plyv::installed_resource_root(executable);
}

LauncherPaths locate(const fs::path& executable, const fs::path& source_dir, const fs::path& data_root) {
    LauncherPaths paths;
    paths.executable = executable;
    paths.data_root = data_root;
    // The presence of the installed folder alone decides the mode: source_dir is used only without
    // it, and packaged then stays false, which also shortens the icon search in
    // find_window_icon().
    if (auto installed = installed_resource_root(executable)) {
        paths.base = *installed;
        paths.packaged = true;
    } else {
        paths.base = source_dir;
    }
    return paths;
}

// Only builds the list; prepare_environment() applies it. Shipped data is taken from base, while
// the user's rules, profiles, temporary files and feedback are placed under the data folder.
Environment service_environment(const LauncherPaths& paths, plyv::Language language) {
    const fs::path& base = paths.base;
    const fs::path& data = paths.data_root;
    std::error_code ec;
    // Shipped profiles win over the user's folder. With the error code, a path that can't be
    // examined counts as absent instead of throwing.
    const fs::path bambu = fs::is_directory(base / "bambu_profiles", ec) ? base / "bambu_profiles" : data / "bambu_profiles";
    return {
        {"PLYV_APP_ROOT", platform::utf8_path(base)},
        {"PLYV_PROFILES", platform::utf8_path(base / "profiles")},
        {"PLYV_FRONTEND_DIST", platform::utf8_path(base / "frontend" / "dist")},
        {"PLYV_USER_PROFILES", platform::utf8_path(data / "user_profiles")},
        {"PLYV_RULES", platform::utf8_path(data / "rules")},
        {"PLYV_TMP", platform::utf8_path(data / "tmp")},
        {"PLYV_FAILED_TMP", platform::utf8_path(data / "tmp_failed")},
        {"PLYV_FEEDBACK", platform::utf8_path(data / "feedback")},
        {"PLYV_BAMBU_PROFILES", platform::utf8_path(bambu)},
        {"OTEL_ENABLED", "false"},
        {"PLYV_DESKTOP", "1"},
        {"PLYV_LOCAL_APP", "1"},
        {"PLYV_LOCALE", std::string(plyv::language_code(language))},
        {"PLYV_APP_VERSION", APP_VERSION},
        {"PLYV_UPDATE_URL", UPDATE_MANIFEST_URL},
        {"PLYV_EXE_PATH", platform::utf8_path(paths.executable)},
        {"DOMAINHOST", "localhost"},
        {"GA_MEASUREMENT_ID", ""},
        {"CF_BEACON_TOKEN", ""},
        {"MAX_UPLOAD_MB", "200"},
        {"MAX_CONCURRENT_CONVERSIONS", "2"},
        {"RATE_LIMIT_REQUESTS", "120"},
        {"ALLOW_GCODE_OVERRIDES", "false"},
        {"RETAIN_FAILED_FILES", "false"},
    };
}

// Folders that already exist are no error, so this can run at every start. A real failure throws
// and ends the preparation. The names must stay in step with the paths in service_environment().
void create_data_folders(const fs::path& data_root) {
    // bambu_profiles is made even when the shipped folder is the one in use.
    for (const char* name : {"user_profiles", "rules", "tmp", "tmp_failed", "feedback", "bambu_profiles"})
        fs::create_directories(data_root / name);
}

void seed_rules(const fs::path& base, const fs::path& data_root) {
    std::error_code ec;
    // A rules_seed folder is preferred, and the plain rules folder serves when there is none.
    const fs::path seed = fs::is_directory(base / "rules_seed", ec) ? base / "rules_seed" : base / "rules";
    const fs::path rules = data_root / "rules";
    fs::create_directories(rules);
    // With no shipped rules there is nothing to copy, and the start-up goes on with the user's
    // folder as it is.
    if (!fs::is_directory(seed, ec)) return;
    for (const auto& entry : fs::directory_iterator(seed)) {
        // Only regular files directly in the seed folder are considered; subfolders are not
        // searched.
        if (!entry.is_regular_file() || !is_yaml_name(entry.path())) continue;
        const fs::path target = rules / entry.path().filename();
        // Any entry of that name, even a dangling link, is the user's and stays.
        if (fs::exists(fs::symlink_status(target))) continue;
        // The text is read and checked before the target is opened, so a rule that isn't valid
        // UTF-8 leaves no file behind. One that did would be skipped as the user's own at the next
        // start.
        std::string text = read_file(entry.path());
        if (!utf8::is_valid(text)) throw LauncherError("règle non UTF-8: " + platform::utf8_path(entry.path()));
        write_file(target, with_platform_line_ends(text));
    }
}

// The variables are set last, so a failure with the folders or the rules leaves the environment
// unchanged. The launcher calls this before it creates the server.
void prepare_environment(const LauncherPaths& paths) {
    create_data_folders(paths.data_root);
    seed_rules(paths.base, paths.data_root);
    for (const auto& [name, value] : service_environment(paths)) platform::set_environment_variable(name, value);
}

std::uint16_t choose_port(const std::function<bool(std::uint16_t)>& port_free) {
    // Tries 8765 up to 8824 in order and stops at the first free one, so the port stays the same
    // from run to run as long as 8765 is free.
    for (int i = 0; i < detail::PORT_COUNT; ++i) {
        const auto port = static_cast<std::uint16_t>(detail::BASE_PORT + i);
        if (port_free(port)) return port;
    }
    throw LauncherError("aucun port local libre");
}

void write_port_file(const fs::path& data_root, std::uint16_t port) {
    write_file(data_root / "port.txt", std::to_string(port));
}

// Has no trailing slash, as an origin is only scheme, host and port; the window takes this form as
// its allowed origin and ui_url() as the page to open.
std::string ui_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string ui_url(std::uint16_t port) { return ui_origin(port) + "/"; }

bool is_service_health(const platform::HttpAnswer& answer) {
    if (answer.status != 200) return false;
    // Exceptions are turned off, so a body that isn't JSON gives a discarded value, which is not
    // an object, and the answer is simply false.
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    // The key is tested before it is read, because reading a missing key of a constant object is
    // undefined. Other members beside "status" are accepted.
    return body.is_object() && body.contains("status") && body["status"] == "ok";
}

std::optional<fs::path> find_window_icon(const LauncherPaths& paths) {
    // Order is preference: the desktop folder's icon, then one directly in base, then the web
    // page's favicon.
    std::vector<fs::path> candidates = {paths.base / "desktop" / "app.ico", paths.base / "app.ico",
                                        paths.base / "frontend" / "dist" / "favicon.ico"};
    // The executable's own folder is searched only for an installed program, and last.
    if (paths.packaged) candidates.push_back(paths.executable.parent_path() / "app.ico");
    for (const auto& candidate : candidates) {
        // A candidate that can't be examined is passed over like a missing one, so the search
        // itself doesn't stop on it.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string startup_failure_text(plyv::Language language) {
    return plyv::message_text("desktop.startup-failed", language, plyv::json::Value{{"log", platform::log_location_hint()}});
}

std::string service_failure_text(plyv::Language language) {
    return plyv::message_text("desktop.service-failed", language, plyv::json::Value{{"log", platform::log_location_hint()}});
}

std::string webview_missing_text(const platform::WebViewComponent& component, plyv::Language language) {
    return plyv::message_text("desktop.webview-missing", language, plyv::json::Value{{"component", component.name}});
}

std::string window_failure_text(const platform::WebViewComponent& component, plyv::Language language) {
    std::string text =
        plyv::message_text("desktop.window-failed", language, plyv::json::Value{{"runtime", component.runtime_name}});
    // The address goes on a line of its own, and the text ends without it when the component has
    // none.
    if (!component.download_url.empty()) text += "\n" + component.download_url;
    return text;
}

std::string no_display_text(const std::string& display, plyv::Language language) {
    // An empty name is replaced by a message piece instead of plain text, so that the wording for
    // an unset display can follow the chosen language as well.
    return plyv::message_text("desktop.no-display", language,
                              plyv::json::Value{{"display", display.empty() ? plyv::message_piece("desktop.display-unset")
                                                                            : plyv::json::Value(display)}});
}

}  // namespace plyv::desktop
