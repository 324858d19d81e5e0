// Which printer a project is checked against: a profile named by path or id, else the one the project names.
#pragma once

#include <optional>
#include <string>

#include "backend/check/checker.hpp"

namespace plyv::check {

struct ProfileFolders {
    std::string profiles_dir;                // the bundled U1 profiles
    std::optional<std::string> user_dir;     // user profiles, shadowing bundled ones by id
    std::optional<std::string> bambu_dir;    // the bundled Bambu profiles
};

// The printer of one reference profile archive; ProfileLoadError when it cannot be read.
Printer printer_of_profile(const std::string& profile_path, const std::string& fallback_name);

// `requested` is a profile path, or an id or display name of the folders (U1 first, then Bambu).
// Without one: the first profile whose printer model is the project's, else the first U1 profile.
// ProfileNotFoundError when nothing matches what was asked for, or no profile exists.
Printer choose_printer(const std::optional<std::string>& requested, const std::string& project_path,
                       const ProfileFolders& folders);

}  // namespace plyv::check
