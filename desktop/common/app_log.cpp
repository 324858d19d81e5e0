// Appending timestamped entries to the desktop programs' log files.
#include "common/app_log.hpp"

#include "platform/platform.hpp"

#include <fstream>

namespace plyv::desktop {
namespace {

// Line ends inside a message (a header followed by details) follow the platform's form too.
std::string with_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += platform::LINE_END;
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string format_log_entry(const std::tm& local_time, std::string_view message) {
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local_time);
    return "[" + std::string(stamp, n) + "] " + with_line_ends(message) + platform::LINE_END;
}

void append_log(const std::filesystem::path& file, std::string_view message) {
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        const std::string entry = format_log_entry(local, message);
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << entry;
    } catch (...) {
        // A log that cannot be written must never stop the program.
    }
}

}  // namespace plyv::desktop
