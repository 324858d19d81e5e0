// Resource root lookup shared by the command line, the server program and the desktop program.
#include "backend/resources.hpp"

#include <system_error>

namespace plyv {

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

std::filesystem::path resource_root() {
    std::error_code ec;
    auto installed = executable_dir() / ".." / "share" / "plyvane";
    if (std::filesystem::is_directory(installed / "profiles", ec)) return std::filesystem::weakly_canonical(installed, ec);
    return std::filesystem::path(PLYV_SOURCE_DIR);
}

}  // namespace plyv
