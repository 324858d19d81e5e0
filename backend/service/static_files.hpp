// The built web user interface served from a directory in HTML mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/service/http.hpp"

namespace plyv::service {

class StaticFiles {
public:
    explicit StaticFiles(std::filesystem::path root);

    // A directory serves its index.html; nothing outside the root is ever served; 404 when missing.
    Response serve(const Request& request) const;

private:
    std::filesystem::path root_;
};

// Content-Type for a file name by its extension.
std::string content_type_for(const std::filesystem::path& path);

}  // namespace plyv::service
