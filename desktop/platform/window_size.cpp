// Fitting the window's asked size to the screen it opens on.
#include "platform/window_size.hpp"

#include <algorithm>

namespace plyv::desktop::platform {

WindowSize fit_window(const WindowSize& asked, const WorkArea& work_area) {
    if (work_area.width <= 0 || work_area.height <= 0) return asked;
    WindowSize fitted = asked;
    fitted.width = std::min(asked.width, work_area.width);
    fitted.height = std::min(asked.height, work_area.height);
    // A minimum larger than the screen would push the window's edges off it whatever the user does.
    fitted.min_width = std::min(asked.min_width, work_area.width);
    fitted.min_height = std::min(asked.min_height, work_area.height);
    fitted.maximised = asked.maximised || fitted.width != asked.width || fitted.height != asked.height;
    return fitted;
}

}  // namespace plyv::desktop::platform
