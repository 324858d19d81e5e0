// The window's first size on a given screen: the asked size where it fits, the screen's work area where not.
#pragma once

namespace plyv::desktop::platform {

// The part of a monitor that windows may use (panels and docks left out), in screen pixels.
struct WorkArea {
    int width = 0;
    int height = 0;
};

struct WindowSize {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool maximised = false;  // too big for the work area: open maximised, so the title bar stays on screen too
    bool operator==(const WindowSize&) const = default;
};

// The asked size and minimum, each cut to the work area; a work area of 0 × 0 (unknown) cuts nothing.
WindowSize fit_window(const WindowSize& asked, const WorkArea& work_area);

}  // namespace plyv::desktop::platform
