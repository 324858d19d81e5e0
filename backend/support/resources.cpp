// Resource root lookup shared by the command line, the update client and the desktop program.
#include "backend/support/resources.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

#ifndef PLYV_DATA_FROM_BIN
// Taken relative to the executable's folder; a build can define another value.
#define PLYV_DATA_FROM_BIN "../share/plyvane"
#endif

namespace plyv {

std::optional<std::filesystem::path> running_executable() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A result as long as the buffer means the path was cut off, so it is treated as unknown.
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    buffer.resize(n);
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where /proc is not available the caller gets nullopt, not an exception.
    if (ec) return std::nullopt;
    return exe;
#endif
}

std::optional<std::filesystem::path> installed_resource_root(const std::filesystem::path& executable) {
    std::error_code ec;
    // Resolves the ".." so that /usr/bin/app leads to /usr/share/plyvane. The path need not exist
    // for this step, hence the directory test after it.
    const auto candidate = std::filesystem::weakly_canonical(executable.parent_path() / PLYV_DATA_FROM_BIN, ec);
    if (!ec && std::filesystem::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
}

std::filesystem::path resource_root() {
    if (auto exe = running_executable()) {
        if (auto installed = installed_resource_root(*exe)) return *installed;
    }
    // Reached when the executable is unknown or has no data folder beside it; the path is fixed at
    // compile time.
    return std::filesystem::path(PLYV_SOURCE_DIR);
}

}  // namespace plyv
