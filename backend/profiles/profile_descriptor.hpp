// A reference profile as the catalogue lists it.
#pragma once

#include <optional>
#include <string>

#include "backend/support/settings_map.hpp"

namespace plyv::profiles {

struct ProfileDescriptor {
    std::string id;
    std::string display_name;
    std::string path;
    std::string source;  // "bundled" or "user"
    std::optional<std::string> layer_height;
    std::optional<std::string> printer_variant;
};

Json to_json(const ProfileDescriptor& p);

}  // namespace plyv::profiles
