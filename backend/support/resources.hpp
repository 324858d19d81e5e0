// Where the program's shipped data (profiles, rule seeds, web interface) lives at run time.
#pragma once

#include <filesystem>
#include <optional>

namespace plyv {

// The absolute path of the running executable, when the system tells it.
std::optional<std::filesystem::path> running_executable();

// The installed data folder beside an executable (<exe folder>/../share/plyvane) when it exists.
std::optional<std::filesystem::path> installed_resource_root(const std::filesystem::path& executable);

// The installed data folder of the running program, else the source tree of a development build.
std::filesystem::path resource_root();

}  // namespace plyv
