// Where the program's shipped data (profiles, rule seeds, web interface) lives at run time.
#pragma once

#include <filesystem>

namespace plyv {

// The folder of the running executable.
std::filesystem::path executable_dir();

// Installed layout first (<prefix>/share/plyvane beside <prefix>/bin), then the source tree of a development build.
std::filesystem::path resource_root();

}  // namespace plyv
