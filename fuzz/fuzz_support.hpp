// What the fuzz targets share: a scratch file per process and the property check that ends a run loudly.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <unistd.h>

namespace plyv::fuzz {

// A file of this process's own, rewritten for every input (the readers take paths) and removed at exit.
inline std::string scratch_path(std::string_view suffix) {
    static std::vector<std::string> made;
    if (made.empty()) {
        std::atexit([] {
            std::error_code ignored;
            for (const auto& path : made) std::filesystem::remove(path, ignored);
        });
    }
    made.push_back((std::filesystem::temp_directory_path() /
                    ("plyv-fuzz-" + std::to_string(::getpid()) + "-" + std::string(suffix)))
                       .string());
    return made.back();
}

inline void write_scratch(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A broken property: libFuzzer keeps the input that got here as a crash.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace plyv::fuzz
