// Test helpers: paths of the shared real projects, temporary folders and tiny archives built in place.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/support/zip.hpp"

namespace plyv::testing {

namespace fs = std::filesystem;

inline fs::path fixtures_dir() { return fs::path(PLYV_FIXTURES_DIR); }
inline fs::path fixture(const std::string& relative) { return fixtures_dir() / relative; }
inline fs::path source_dir() { return fs::path(PLYV_SOURCE_DIR); }

// Every real project archive of the shared fixtures, sorted. The crafted reproducers of hostile/ are not
// projects a slicer saved: their own regression tests hold them.
inline std::vector<fs::path> all_fixture_archives() {
    std::vector<fs::path> out;
    const fs::path hostile = fixtures_dir() / "hostile";
    for (auto it = fs::recursive_directory_iterator(fixtures_dir()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path() == hostile) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".3mf") out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A fresh folder removed with its contents when the object goes.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("plyv-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Rewrites the CRC of one member in both ZIP headers, so its data no longer matches.
inline void corrupt_crc(const fs::path& archive, const std::string& member) {
    std::string bytes = read_file(archive);
    for (const std::string& signature : {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
        const std::size_t crc_offset = signature[2] == '\x03' ? 14 : 16;
        const std::size_t name_offset = signature[2] == '\x03' ? 30 : 46;
        for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
            if (bytes.compare(at + name_offset, member.size(), member) == 0) bytes[at + crc_offset] ^= 0x5A;
        }
    }
    write_file(archive, bytes);
}

// Writes a ZIP archive with the given members, in order.
inline fs::path make_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    zip::Writer writer(path.string());
    for (const auto& [name, data] : members) writer.add(name, data);
    writer.close();
    return path;
}

}  // namespace plyv::testing
