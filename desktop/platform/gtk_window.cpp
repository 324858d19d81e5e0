// Linux GUI side of the platform layer: GTK 3 window hosting a WebKitGTK view, its page bridge,
// and the error box. Every GTK call happens on the main thread; other threads go through g_idle_add.
#include "platform/page_origin.hpp"
#include "platform/platform.hpp"
#include "platform/project_dialogs.hpp"
#include "platform/window_size.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace plyv::desktop::platform {
namespace {

// Opens one GTK window around a WebKit view, keeps it on pages of the allowed origin, and serves
// the page's calls, file fields and downloads. Window::create() just stores the options; run()
// initialises GTK, builds the widgets and blocks in the main loop until the window's destruction
// clears window_ and quits the loop. Signal handlers that need state receive the GtkWebWindow as
// their data pointer and share window_, view_ and dialogs_. File choices pass through
// ProjectDialogs, which is built over GtkFileDialogs. A finished download that did not fail ends
// in the bar under the page.
constexpr const char* BRIDGE_HANDLER = "plyvane";

// Gives the page window.plyvane, whose functions return promises answered by the program.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.plyvane;
  if (!handler || window.plyvane) return;
  const call = (name) => handler.postMessage(name);
  Object.defineProperty(window, "plyvane", {
    value: Object.freeze({
      get_version: () => call("get_version"),
      get_exe_path: () => call("get_exe_path"),
      quit_app: () => call("quit_app").then(() => undefined),
    }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// gtk_init_check reports a missing display by returning FALSE, where gtk_init would end the
// process. Both run() and show_error_box() come through here before their other GTK calls, so it
// has to bear repeated calls: a program name already set is kept.
bool display_ready() {
    // Names the windows' class (WM_CLASS), which desktop entries match.
    if (!g_get_prgname()) g_set_prgname("PlyvaneU1");
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

// Empty when neither is set.
std::string display_name() {
    // An empty variable counts as unset: with WAYLAND_DISPLAY empty and DISPLAY set to ":0" the
    // result is "DISPLAY=:0". When both are set, the Wayland one is reported.
    for (const char* var : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* v = std::getenv(var); v && *v) return std::string(var) + "=" + v;
    return "";
}

// g_get_user_special_dir returns null for a folder that is not configured, and a path cannot be
// built from a null pointer, so such a folder becomes an empty path. GLib keeps ownership of the
// strings, which are copied here and must not be freed.
UserFolders user_folders() {
    const auto folder = [](GUserDirectory which) {
        const char* path = g_get_user_special_dir(which);
        return path ? std::filesystem::path(path) : std::filesystem::path();
    };
    return {g_get_home_dir(), folder(G_USER_DIRECTORY_DOCUMENTS), folder(G_USER_DIRECTORY_DOWNLOAD)};
}

// The work area of the monitor the window opens on (the primary one, else the first).
WorkArea work_area() {
    GdkDisplay* display = gdk_display_get_default();
    // There may be no primary monitor, notably under Wayland, so the first one listed stands in.
    // Without any display or monitor an empty area comes back, and callers must cope with that, as
    // make() does by testing for sizes above zero.
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.width, area.height};
}

// Builds one GTK filter per entry; a file passes a filter when at least one of its patterns or
// MIME types matches. The order of `filters` is the order shown, and the first entry is
// preselected.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& wanted : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const auto& pattern : wanted.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        for (const auto& mime : wanted.mime_types) gtk_file_filter_add_mime_type(filter, mime.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
    }
    // The chooser returns a new list of filters that it still owns, so the list is freed but not
    // its elements. It is null when no filter was asked for.
    const GSList* first = gtk_file_chooser_list_filters(chooser);
    if (first) {
        gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(first->data));
        g_slist_free(const_cast<GSList*>(first));
    }
}

// GTK's own file chooser, modal on the window.
class GtkFileDialogs final : public FileDialogs {
public:
    // Takes the address of the window pointer because this object is made before the window
    // exists. Each dialog reads the pointer when it opens, and finds null before the window is
    // built and after it is destroyed.
    GtkFileDialogs(GtkWidget** parent, bool french) : parent_(parent), french_(french) {}

    // Waits in a nested main loop, so other events and idle callbacks are still handled while the
    // dialog is open. Any response but accept, such as closing the dialog, gives an empty list.
    std::vector<std::filesystem::path> choose_open(const OpenFileRequest& request) override {
        GtkWidget* dialog = make(request.title, GTK_FILE_CHOOSER_ACTION_OPEN, french_ ? "_Ouvrir" : "_Open");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, request.multiple);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (!request.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
        add_filters(chooser, request.filters);
        std::vector<std::filesystem::path> chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<char*>(f->data));
            g_slist_free_full(files, g_free);
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }

    std::optional<std::filesystem::path> choose_save(const SaveFileRequest& request) override {
        GtkWidget* dialog = make(request.title, GTK_FILE_CHOOSER_ACTION_SAVE, french_ ? "_Enregistrer" : "_Save");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // on_decide_destination() lets WebKit overwrite the chosen file, so without this question
        // an existing file would be replaced silently.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
        add_filters(chooser, request.filters);
        if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        std::optional<std::filesystem::path> chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(chooser)) {
                chosen = std::filesystem::path(file);
                g_free(file);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }

private:
    // Creates the dialog without showing it; the caller runs it and must destroy it. The variable
    // arguments are pairs of button label and response, ended by the null pointer, and the
    // underscore in a label marks its keyboard mnemonic.
    GtkWidget* make(const std::string& title, GtkFileChooserAction action, const char* accept) {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), *parent_ ? GTK_WINDOW(*parent_) : nullptr, action,
                                                        french_ ? "_Annuler" : "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // GTK's own first size is taller than a 1280 x 800 screen: the buttons would fall off its bottom.
        const WorkArea area = work_area();
        // Limits the dialog to 90% of the work area's width and 85% of its height: 1280 x 800
        // gives 1152 x 680. The multiplication has to come first, since 9 / 10 and 17 / 20 are 0
        // in integer arithmetic. With an unknown area no limit is set.
        if (area.width > 0 && area.height > 0) {
            GdkGeometry hints{};
            hints.max_width = area.width * 9 / 10;
            hints.max_height = area.height * 17 / 20;
            gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &hints, GDK_HINT_MAX_SIZE);
        }
        return dialog;
    }

    GtkWidget** parent_;
    bool french_;
};

// Owns one reference to a GObject and releases it when the scope ends, also on an exception. Keep
// one holder per reference: a copy would release the same reference twice.
template <typename T>
struct GObjectRef {
    T* ptr = nullptr;
    ~GObjectRef() {
        if (ptr) g_object_unref(ptr);
    }
};

class GtkWebWindow final : public Window {
public:
    // Touches no GTK yet, so the object can be made before a display is known to exist. The french
    // flag is read from options_, because the parameter has been moved from by then.
    explicit GtkWebWindow(WindowOptions options)
        : options_(std::move(options)), file_dialogs_(&window_, options_.french) {}

    ~GtkWebWindow() override {
        if (icon_) g_object_unref(icon_);
    }

    // Works before or after the window exists: icon_ is kept for build() and is also applied at
    // once if the window is open. The former icon is released after the new one has loaded, so a
    // failed call leaves it in place.
    void set_icon(const std::filesystem::path& icon) override {
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon.c_str(), &error);
        if (!pixbuf) {
            const std::string message = error ? error->message : "icône illisible";
            g_clear_error(&error);
            throw PlatformError(icon.string() + ": " + message);
        }
        if (icon_) g_object_unref(icon_);
        icon_ = pixbuf;
        if (window_) gtk_window_set_icon(GTK_WINDOW(window_), icon_);
    }

    // Must come before run(): build() installs the bridge only if has_bridge_ is set by then, so a
    // first call made later reaches no page.
    void expose(PageBridge bridge) override {
        bridge_ = std::move(bridge);
        has_bridge_ = true;
    }

    // Returns once the window is destroyed, since that handler quits the main loop. The fallback
    // flag is ignored, in line with has_fallback being false in webview_component().
    void run(bool /*fallback*/) override {
        if (!display_ready()) {
            const std::string display = display_name();
            throw NoDisplayError("impossible d'ouvrir l'affichage (" + (display.empty() ? "DISPLAY non défini" : display) + ")",
                                 display);
        }
        build();
        gtk_main();
    }

    // g_idle_add may be called from any thread and runs the callback in the main loop, where GTK
    // may be used. This object must still exist by then; the window itself may be gone, hence the
    // test on window_.
    void close() override {
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkWebWindow*>(data);
                if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void present() override {
        if (!window_) return;
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_deiconify(window);
        guint32 timestamp = GDK_CURRENT_TIME;
        // Window managers refuse focus to requests without a recent time; the server's own clock is recent.
        if (GdkWindow* native = gtk_widget_get_window(window_); native && GDK_IS_X11_WINDOW(native))
            timestamp = gdk_x11_get_server_time(native);
        gtk_window_present_with_time(window, timestamp);
    }

private:
    // Order matters here: the dialogs and the signal handlers are in place before load_uri starts
    // the first navigation, so that one passes the origin check too. Needs display_ready() to have
    // succeeded.
    void build() {
        g_set_application_name(options_.title.c_str());

        // GTK's own pieces (the list a <select> opens, the file dialogs, the saved bar) match the dark page.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
        dialogs_.emplace(file_dialogs_, user_folders(), dialog_texts(options_.french));

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, options_.title.c_str());
        const WindowSize size = fit_window({options_.width, options_.height, options_.min_width, options_.min_height, false},
                                           work_area());
        gtk_window_set_default_size(window, size.width, size.height);
        GdkGeometry hints{};
        hints.min_width = size.min_width;
        hints.min_height = size.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (size.maximised) gtk_window_maximize(window);
        gtk_window_set_focus_on_map(window, TRUE);
        if (icon_) gtk_window_set_icon(window, icon_);
        // Clearing window_ is what tells close(), present(), on_download_finished() and the file
        // dialogs that no window is left. Quitting the loop then lets run() return.
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<GtkWebWindow*>(data)->window_ = nullptr;
                             gtk_main_quit();
                         }),
                         this);

        GdkRGBA background{};
        if (!gdk_rgba_parse(&background, options_.background.c_str())) gdk_rgba_parse(&background, "black");
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "window { background-color: " + options_.background + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        // The objects built from these take their own references, so the local ones can be dropped
        // at the end of build().
        GObjectRef<WebKitWebsiteDataManager> data;
        data.ptr = webkit_website_data_manager_new(
            "base-data-directory", (options_.data_dir / "data").c_str(),
            "base-cache-directory", (options_.data_dir / "cache").c_str(), nullptr);
        GObjectRef<WebKitWebContext> context;
        context.ptr = webkit_web_context_new_with_website_data_manager(data.ptr);
        g_signal_connect(context.ptr, "download-started", G_CALLBACK(&GtkWebWindow::on_download_started), this);
        GObjectRef<WebKitUserContentManager> content;
        content.ptr = webkit_user_content_manager_new();
        if (has_bridge_) install_bridge(content.ptr);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.ptr,
                                             "user-content-manager", content.ptr, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Page console lines go to standard output, where a packaged run discards them.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        webkit_web_view_set_background_color(view_, &background);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
        g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&GtkWebWindow::on_run_file_chooser), this);
        g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                             return nullptr;  // never a second window, never an external browser
                         }),
                         nullptr);

        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(column), build_saved_notice(), FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window_), column);
        webkit_web_view_load_uri(view_, options_.url.c_str());
        // Shows the children of the saved bar as well, which is why the bar has to be hidden
        // afterwards and why show_saved() needs to show just the bar itself.
        gtk_widget_show_all(window_);
        gtk_widget_hide(saved_notice_);  // until something is saved
        gtk_window_present(window);
    }

    // A bar under the page: "saved to <path>" and a button that opens the folder the file went to.
    GtkWidget* build_saved_notice() {
        saved_notice_ = gtk_info_bar_new();
        GtkInfoBar* bar = GTK_INFO_BAR(saved_notice_);
        gtk_info_bar_set_message_type(bar, GTK_MESSAGE_INFO);
        gtk_info_bar_set_show_close_button(bar, TRUE);
        saved_label_ = gtk_label_new("");
        gtk_label_set_ellipsize(GTK_LABEL(saved_label_), PANGO_ELLIPSIZE_MIDDLE);  // a long path keeps both ends
        gtk_label_set_xalign(GTK_LABEL(saved_label_), 0.0f);
        gtk_label_set_selectable(GTK_LABEL(saved_label_), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)), saved_label_);
        open_folder_button_ = gtk_info_bar_add_button(bar, options_.open_folder_text.c_str(), OPEN_FOLDER);
        // Closing hides the bar and keeps it for the next save; opening the folder leaves it up.
        // The exception is caught here because it must not unwind through the GTK C code that
        // called this handler.
        g_signal_connect(saved_notice_, "response", G_CALLBACK(+[](GtkInfoBar*, gint response, gpointer data) {
                             auto* self = static_cast<GtkWebWindow*>(data);
                             if (response == OPEN_FOLDER && !self->saved_folder_.empty()) {
                                 try {
                                     open_folder(self->saved_folder_);
                                 } catch (const std::exception& e) {
                                     std::fprintf(stderr, "%s\n", e.what());
                                 }
                             }
                             if (response == GTK_RESPONSE_CLOSE) gtk_widget_hide(self->saved_notice_);
                         }),
                         this);
        return saved_notice_;
    }

    // Only the destination our own save dialog chose ever reaches here: the page names no folder.
    void show_saved(const std::filesystem::path& saved) {
        // For /home/u/part.3mf this is /home/u. The bar's button reads it when pressed, so after a
        // second save it opens the newer folder.
        saved_folder_ = saved.parent_path();
        const std::string text = options_.saved_to_text + saved.string();
        gtk_label_set_text(GTK_LABEL(saved_label_), text.c_str());
        gtk_widget_set_tooltip_text(saved_label_, saved.c_str());
        gtk_widget_show(saved_notice_);
        gtk_widget_grab_focus(open_folder_button_);
        if (options_.on_saved) options_.on_saved(saved);
    }

    void install_bridge(WebKitUserContentManager* content) {
        // The script only enters pages of our host; the handler checks the port as well.
        const std::string host_pattern = "http://127.0.0.1/*";
        const char* allow[] = {host_pattern.c_str(), nullptr};
        // Injected at document start, so window.plyvane exists before the page's own scripts run,
        // and in the top frame alone, so embedded frames do not get it.
        WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // The part after :: is the handler's name and must equal both BRIDGE_HANDLER and the name
        // used in BRIDGE_SCRIPT. Connecting before registering leaves no moment when a message
        // could arrive with nobody listening.
        g_signal_connect(content, "script-message-with-reply-received::plyvane",
                         G_CALLBACK(&GtkWebWindow::on_bridge_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, nullptr);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!uri || !navigation_allowed(uri, self->options_.allowed_origin)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // Converted projects are downloads: the user picks where each one goes, as in any browser.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkWebWindow::on_decide_destination), data);
        // "finished" follows "failed" and a cancel too: only a download that did not fail was saved.
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                             g_object_set_data(G_OBJECT(d), "plyvane-failed", GINT_TO_POINTER(1));
                         }),
                         nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(&GtkWebWindow::on_download_finished), data);
    }

    static void on_download_finished(WebKitDownload* download, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (g_object_get_data(G_OBJECT(download), "plyvane-failed") || !self->window_) return;
        const char* uri = webkit_download_get_destination(download);
        gchar* file = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
        if (!file) return;
        self->show_saved(std::filesystem::path(file));
        g_free(file);
    }

    // WebKit waits for the destination while the save dialog is open. Cancelling the dialog
    // cancels the download, and so does a path that cannot be turned into a URI.
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        const auto chosen = self->dialogs_->save(suggested ? suggested : "");
        if (chosen) {
            gchar* uri = g_filename_to_uri(chosen->c_str(), nullptr, nullptr);
            // The dialog has asked before replacing a file.
            webkit_download_set_allow_overwrite(download, TRUE);
            if (uri) webkit_download_set_destination(download, uri);
            g_free(uri);
            if (!uri) webkit_download_cancel(download);
        } else {
            webkit_download_cancel(download);
        }
        return TRUE;
    }

    // The page's file fields open our dialog: 3MF projects listed first, starting where the last project was.
    static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        std::vector<std::string> accept;
        if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request))
            for (; *types; ++types) accept.emplace_back(*types);
        const auto chosen = self->dialogs_->open(accept, webkit_file_chooser_request_get_select_multiple(request));
        if (chosen.empty()) {
            webkit_file_chooser_request_cancel(request);
            return TRUE;
        }
        // Holds pointers into `chosen`, which must stay alive and unchanged until select_files has
        // been called. That function finds the end of the array by the null entry.
        std::vector<const gchar*> files;
        for (const auto& file : chosen) files.push_back(file.c_str());
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, files.data());
        return TRUE;
    }

    // Each message is one function name, and the reply settles the promise the page got: a value
    // resolves it, an error message rejects it. A message that is not a string leaves the name
    // empty and, like a function the program did not supply, ends in the unknown-function error.
    // An exception from a bridge function also becomes a rejection.
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
        if (!page || origin_of(page) != origin_of(self->options_.allowed_origin)) {
            webkit_script_message_reply_return_error_message(reply, "refusé");
            return TRUE;
        }
        std::string name;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            name = text;
            g_free(text);
        }
        JSCContext* js = jsc_value_get_context(value);
        try {
            if (name == "get_version" && self->bridge_.get_version) {
                reply_text(reply, js, self->bridge_.get_version());
            } else if (name == "get_exe_path" && self->bridge_.get_exe_path) {
                reply_text(reply, js, self->bridge_.get_exe_path());
            } else if (name == "quit_app" && self->bridge_.quit_app) {
                // The answer goes out first, since quitting may take away the page that awaits it.
                // The script turns this null into undefined.
                JSCValue* nothing = jsc_value_new_null(js);
                webkit_script_message_reply_return_value(reply, nothing);
                g_object_unref(nothing);
                self->bridge_.quit_app();
            } else {
                webkit_script_message_reply_return_error_message(reply, ("fonction inconnue: " + name).c_str());
            }
        } catch (const std::exception& e) {
            webkit_script_message_reply_return_error_message(reply, e.what());
        }
        return TRUE;
    }

    static void reply_text(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
        JSCValue* result = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
    }

    // GTK's predefined responses, such as GTK_RESPONSE_CLOSE, are negative, so a positive id
    // cannot collide with them.
    static constexpr gint OPEN_FOLDER = 1;

    WindowOptions options_;
    // Must stay declared after options_, which its construction reads, and before dialogs_, which
    // is built over it and is therefore destroyed first.
    GtkFileDialogs file_dialogs_;
    std::optional<ProjectDialogs> dialogs_;
    PageBridge bridge_;
    GtkWidget* saved_notice_ = nullptr;
    GtkWidget* saved_label_ = nullptr;
    GtkWidget* open_folder_button_ = nullptr;
    std::filesystem::path saved_folder_;
    bool has_bridge_ = false;
    GdkPixbuf* icon_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace

const WebViewComponent& webview_component() {
    static const WebViewComponent component{"WebKitGTK", "WebKitGTK 4.1 (libwebkit2gtk-4.1-0)", "", "webkitgtk", false};
    return component;
}

// The program links WebKitGTK; without it the system's loader refuses to start it at all.
bool webview_available() { return true; }

std::unique_ptr<Window> Window::create(WindowOptions options) { return std::make_unique<GtkWebWindow>(std::move(options)); }

// Needs no running main loop, since gtk_dialog_run brings its own, so it can report a failure from
// before or after run(). It returns when the user has answered the box.
void show_error_box(const std::string& title, const std::string& text) {
    if (!display_ready()) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
        return;
    }
    // The text is passed as an argument and not as the format, so a % in it is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // GTK 3 message dialogs no longer show their type's icon unless it is given explicitly.
    GtkWidget* image = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(image);
    gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-error");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The box may stay on screen until the events this causes are handled; the loop below does
    // that, as no main loop need follow.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace plyv::desktop::platform
