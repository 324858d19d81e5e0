// A private X server (Xvfb) for the window tests, and what a person would see on it: the windows,
// their stacking and focus, and screenshots.
#pragma once

#include "desktop_test_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>
#include <vector>

namespace plyv::desktop::testing {

class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1600x1000x24") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        // -displayfd makes the server pick a free display and tell us its number.
        const std::string fd_text = std::to_string(fds[1]);
        server_ = std::make_unique<Child>("/usr/bin/Xvfb",
                                          std::vector<std::string>{"-displayfd", fd_text, "-screen", "0", screen,
                                                                   "-nolisten", "tcp", "-noreset"},
                                          EnvChanges{});
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

struct TopWindow {
    Window id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

class XSession {
public:
    explicit XSession(const std::string& display) {
        // Windows come and go while the tests look at them (WebKit's short-lived helpers, a closing app):
        // a query on a window that vanished must fail that query, not end the test process as Xlib's default
        // handler does.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open display " + display);
        root_ = DefaultRootWindow(dpy_);
    }
    ~XSession() {
        if (own_window_) XDestroyWindow(dpy_, own_window_);
        XCloseDisplay(dpy_);
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Top-level windows, bottom of the stack first.
    std::vector<TopWindow> windows() {
        XSync(dpy_, False);
        Window root_ret, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<TopWindow> out;
        if (!XQueryTree(dpy_, root_, &root_ret, &parent, &children, &count)) return out;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(dpy_, children[i], &attrs)) continue;
            TopWindow w;
            w.id = children[i];
            w.title = title_of(children[i]);
            w.x = attrs.x;
            w.y = attrs.y;
            w.width = attrs.width;
            w.height = attrs.height;
            w.viewable = attrs.map_state == IsViewable;
            out.push_back(w);
        }
        if (children) XFree(children);
        return out;
    }

    // The shown window with this title whose width is at least `min_width`.
    std::optional<TopWindow> shown(const std::string& title, int min_width = 0) {
        for (const auto& w : windows())
            if (w.viewable && w.title == title && w.width >= min_width) return w;
        return std::nullopt;
    }

    // The topmost shown window, ignoring GTK's tiny helper windows.
    std::optional<TopWindow> topmost() {
        const auto all = windows();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->viewable && it->width > 50) return *it;
        return std::nullopt;
    }

    // Whether the keyboard focus is on `w` or inside it.
    bool has_focus(Window w) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        while (focus && focus != PointerRoot && focus != root_) {
            if (focus == w) return true;
            Window root_ret, parent;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(dpy_, focus, &root_ret, &parent, &children, &count)) return false;
            if (children) XFree(children);
            focus = parent;
        }
        return false;
    }

    // The minimum size a window asks the window manager for, or 0 x 0.
    std::pair<int, int> minimum_size(Window w) {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
        return {hints.min_width, hints.min_height};
    }

    // Width and height of each icon image a window offers (_NET_WM_ICON).
    std::vector<std::pair<long, long>> icon_sizes(Window w) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<std::pair<long, long>> sizes;
        const Atom icon = XInternAtom(dpy_, "_NET_WM_ICON", False);
        if (XGetWindowProperty(dpy_, w, icon, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
            !data)
            return sizes;
        const long* values = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
        for (unsigned long i = 0; i + 1 < count;) {
            const long width = values[i], height = values[i + 1];
            sizes.emplace_back(width, height);
            i += 2 + static_cast<unsigned long>(width * height);
        }
        XFree(data);
        return sizes;
    }

    // Maps a plain window of our own over everything and gives it the focus, as another program would.
    Window cover_screen() {
        own_window_ = XCreateSimpleWindow(dpy_, root_, 0, 0, 1600, 1000, 0, 0, 0x808080);
        XStoreName(dpy_, own_window_, "other program");
        XMapRaised(dpy_, own_window_);
        XSync(dpy_, False);
        wait_until([&] {
            XWindowAttributes a;
            return XGetWindowAttributes(dpy_, own_window_, &a) && a.map_state == IsViewable;
        });
        XSetInputFocus(dpy_, own_window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        return own_window_;
    }

    // Asks a window to close as a window manager's close button does.
    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XSync(dpy_, False);
    }

    // Clicks the first mouse button at a point of the screen, as a person would.
    void click(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, x, y, 0);
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XSync(dpy_, False);
    }

    // Types plain text on the focused window, one key at a time, with Shift where the character needs it.
    void type_text(const std::string& text) {
        for (const char c : text) {
            const KeySym sym = c == '/' ? XK_slash : c == '.' ? XK_period : c == '-' ? XK_minus : c == ' ' ? XK_space
                                                                                       : static_cast<KeySym>(c);
            const KeyCode code = XKeysymToKeycode(dpy_, sym);
            const bool shift = XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
            const KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
            if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, 0);
            XTestFakeKeyEvent(dpy_, code, True, 0);
            XTestFakeKeyEvent(dpy_, code, False, 0);
            if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, 0);
            XSync(dpy_, False);
        }
    }

    // Presses and releases a key as the keyboard would, on whatever window has the focus.
    void press_key(KeySym key) {
        const KeyCode code = XKeysymToKeycode(dpy_, key);
        XTestFakeKeyEvent(dpy_, code, True, 0);
        XTestFakeKeyEvent(dpy_, code, False, 0);
        XSync(dpy_, False);
    }

    // The colour at a point of the screen as 0xRRGGBB.
    unsigned long pixel(int x, int y) {
        XImage* image = XGetImage(dpy_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }

    // Saves the whole screen as PNG.
    void screenshot(const fs::path& file) {
        XWindowAttributes attrs;
        XGetWindowAttributes(dpy_, root_, &attrs);
        XImage* image = XGetImage(dpy_, root_, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
        if (!image) throw std::runtime_error("XGetImage failed");
        std::vector<guchar> rgb(static_cast<std::size_t>(attrs.width) * attrs.height * 3);
        for (int y = 0; y < attrs.height; ++y)
            for (int x = 0; x < attrs.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                guchar* out = &rgb[(static_cast<std::size_t>(y) * attrs.width + x) * 3];
                out[0] = (p >> 16) & 0xFF;
                out[1] = (p >> 8) & 0xFF;
                out[2] = p & 0xFF;
            }
        XDestroyImage(image);
        fs::create_directories(file.parent_path());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height,
                                                     attrs.width * 3, nullptr, nullptr);
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            const std::string message = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("cannot save screenshot: " + message);
        }
    }

private:
    std::string title_of(Window w) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string title;
        const Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
        if (XGetWindowProperty(dpy_, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
            data) {
            title.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
            return title;
        }
        char* name = nullptr;
        if (XFetchName(dpy_, w, &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

    Display* dpy_ = nullptr;
    Window root_ = 0;
    Window own_window_ = 0;
};

}  // namespace plyv::desktop::testing
