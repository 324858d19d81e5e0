// The desktop programs' own log files (app.log, update.log): "[%Y-%m-%d %H:%M:%S] message" lines.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace plyv::desktop {

// One entry: "[" + local time as "%Y-%m-%d %H:%M:%S" + "] " + message + line end.
std::string format_log_entry(const std::tm& local_time, std::string_view message);

// Appends one entry stamped now, creating the folder first. A failure to write is ignored.
void append_log(const std::filesystem::path& file, std::string_view message);

}  // namespace plyv::desktop
