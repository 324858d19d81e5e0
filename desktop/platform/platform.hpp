// What the desktop launcher and the update relay need from the operating system; one implementation per system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plyv::desktop::platform {

// A system call failed; what() says which one and why.
struct PlatformError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No graphical session to open a window on (no display set, or it refused us); `display` names what was
// tried, e.g. "DISPLAY=:0", empty when no display is set. Nothing to install: the program needs a desktop session.
struct NoDisplayError : PlatformError {
    NoDisplayError(const std::string& what, std::string display_name)
        : PlatformError(what), display(std::move(display_name)) {}
    std::string display;
};

// ---- folders, files, environment ------------------------------------------------------------

// What ends a line in the text files the desktop programs write.
#ifdef _WIN32
inline constexpr const char* LINE_END = "\r\n";
#else
inline constexpr const char* LINE_END = "\n";
#endif

// A path as UTF-8 text and back; the plain narrow form of a Windows path is in the ANSI code page.
inline std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The program's arguments as UTF-8, program name excluded (Windows passes them as UTF-16).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// How message boxes name the launcher's log so that a user can find it.
std::string log_location_hint();

// The per-user data folder of the program: %LOCALAPPDATA%\PlyvaneU1 on Windows, the XDG data folder
// ($XDG_DATA_HOME/PlyvaneU1, else ~/.local/share/PlyvaneU1) elsewhere. Not created here.
std::filesystem::path user_data_root();

// Absolute, resolved path of the running executable.
std::filesystem::path running_executable();

// Replaces any missing standard stream by the null device, so that later writes succeed.
void ensure_standard_streams();

// Sets a variable in this process's environment, replacing any value; child processes inherit it.
void set_environment_variable(const std::string& name, const std::string& value);

// ---- processes ------------------------------------------------------------------------------

using ProcessId = long long;

ProcessId current_process_id();

// Whether a process with this id runs; ids of 0 or below are never alive.
bool process_alive(ProcessId pid);

// Starts `program` with `args` (each passed as one argument, no shell) and waits for it.
// Returns its exit code (the negated signal number when a signal ended it); throws PlatformError
// when it cannot be started.
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` with `args` in `working_dir` as a process of its own that outlives this one.
// Throws PlatformError when it cannot be started.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir);

// Shows `folder` in the system's file manager and returns at once: xdg-open found in PATH, started with the
// folder as its one argument (no shell), on Linux; the shell's "open" verb on Windows. Only for folders this
// program wrote into itself. Throws PlatformError when the folder is missing or the file manager cannot start.
void open_folder(const std::filesystem::path& folder);

// File names, in the installation folder, under which the relay may find the main program again.
std::vector<std::string> relaunch_file_names();

// ---- loopback networking --------------------------------------------------------------------

// Whether an IPv4 TCP socket binds to 127.0.0.1:port right now (the socket is closed at once).
bool loopback_port_free(std::uint16_t port);

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// GET http://127.0.0.1:port<path>. Throws PlatformError on connection failure, time-out or a
// malformed answer.
HttpAnswer http_get_loopback(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout);

// ---- single instance ------------------------------------------------------------------------

// Held for the life of the running instance.
class InstanceLock {
public:
    // Takes the per-user instance lock; nullptr when another instance holds it.
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& data_root);
    virtual ~InstanceLock() = default;
    // Called on the UI thread whenever a later start asks this instance to come forward.
    virtual void on_present_request(std::function<void()> handler) = 0;
};

// Brings the running instance's window (titled `title`) forward. Errors are ignored.
void present_running_instance(const std::filesystem::path& data_root, const std::string& title);

// ---- messages -------------------------------------------------------------------------------

// A modal error box with one OK button and no owner window; standard error when no display exists.
void show_error_box(const std::string& title, const std::string& text);

// ---- file dialogs ---------------------------------------------------------------------------

// One entry of a dialog's file-type list: shell patterns ("*.3mf") and MIME types, either may be empty.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
    std::vector<std::string> mime_types;
    bool operator==(const FileFilter&) const = default;
};

struct OpenFileRequest {
    std::string title;
    std::filesystem::path start_folder;
    std::vector<FileFilter> filters;  // the first one is selected
    bool multiple = false;
};

struct SaveFileRequest {
    std::string title;
    std::filesystem::path start_folder;
    std::string suggested_name;
    std::vector<FileFilter> filters;
};

// The system's file dialogs, modal on the program's window. An empty answer means the user cancelled.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual std::vector<std::filesystem::path> choose_open(const OpenFileRequest& request) = 0;
    // The dialog has asked before replacing an existing file.
    virtual std::optional<std::filesystem::path> choose_save(const SaveFileRequest& request) = 0;
};

// The user's usual folders, for dialogs to start in when nothing better is known; empty when unknown.
struct UserFolders {
    std::filesystem::path home;
    std::filesystem::path documents;
    std::filesystem::path downloads;
};

// ---- window with web view -------------------------------------------------------------------

// The web-view component this system's windows depend on, for the user-facing texts.
struct WebViewComponent {
    std::string name;          // short name, e.g. "WebView2"
    std::string runtime_name;  // what the user installs, e.g. "Microsoft Edge WebView2 Runtime"
    std::string download_url;  // empty when the system's package manager provides it
    std::string backend;       // the preferred back-end's name, e.g. "edgechromium"
    bool has_fallback = false; // whether another back-end can be tried when the preferred one fails
};
const WebViewComponent& webview_component();

// Whether the web-view layer can be loaded at all.
bool webview_available();

struct WindowOptions {
    std::string title;
    std::string url;
    std::string allowed_origin;  // e.g. "http://127.0.0.1:8765": the only origin the window shows and the bridge answers
    // The asked size; a screen whose work area is smaller gets a window that fits it (window_size.hpp).
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string background;  // "#rrggbb", shown until the page paints
    std::filesystem::path data_dir;  // where the web view keeps its storage
    // After a download is saved, the window says where, in the user's language, and offers to open the folder.
    std::string saved_to_text = "Enregistré dans ";  // followed by the saved file's path
    std::string open_folder_text = "Ouvrir le dossier";
    std::function<void(const std::filesystem::path& saved)> on_saved;  // called on the UI thread, for the log
    bool french = true;  // the language of the window's own dialogs
};

// Functions the displayed page may call. They run on the UI thread.
struct PageBridge {
    std::function<std::string()> get_version;
    std::function<std::string()> get_exe_path;
    std::function<void()> quit_app;
};

class Window {
public:
    static std::unique_ptr<Window> create(WindowOptions options);
    virtual ~Window() = default;

    // Throws PlatformError when the icon cannot be used.
    virtual void set_icon(const std::filesystem::path& icon) = 0;
    // Offers the bridge to pages of the allowed origin.
    virtual void expose(PageBridge bridge) = 0;
    // Opens the window and runs the event loop until it is closed. `fallback` lets the web-view layer
    // choose any available back-end instead of the preferred one. Throws PlatformError when the
    // window or its web view cannot be opened.
    virtual void run(bool fallback) = 0;
    // Closes the window as the user would; safe from any thread.
    virtual void close() = 0;
    // Restores the window and brings it to the front; UI thread only.
    virtual void present() = 0;
};

}  // namespace plyv::desktop::platform
