// plyv-manual: writes the manual pages (English and French) and the bash completion at build time.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "backend/cli/manual.hpp"

namespace {

namespace fs = std::filesystem;

// Renders the manual pages once per language, then a single completion file, under the directory
// given as the only argument. Each text is streamed by a writer function straight into its file,
// whose folders are created first.
void write(const fs::path& path, void (*writer)(std::ostream&)) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    writer(out);
    // A stream that failed to open stays failed, so this test covers opening as well as writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: plyv-manual OUTPUT_DIR\n";
        return 2;
    }
    const fs::path dir = argv[1];
    try {
        // The writers take no language argument, so PLYV_LOCALE must be set before each pair of
        // pages.
        for (const char* language : {"en", "fr"}) {
            ::setenv("PLYV_LOCALE", language, 1);
            const fs::path pages = std::string(language) == "en" ? dir / "man1" : dir / "fr" / "man1";
            write(pages / "plyvane.1", plyv::cli::write_cli_manual);
            write(pages / "plyvane-server.1", plyv::cli::write_server_manual);
        }
        write(dir / "completion" / "plyvane", plyv::cli::write_completion);
    } catch (const std::exception& e) {
        std::cerr << "plyv-manual: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
