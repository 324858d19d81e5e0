// How a converted project is named, the same for the command line and the service.
#pragma once

#include <string>
#include <string_view>

#include "backend/profiles/profile_descriptor.hpp"

namespace plyv::converter {

// The printer a project is converted for: the U1, or (cross-printer mode) the Bambu printer of the profile.
enum class Target { U1, Bambu };

// "-U1.3mf", or for a Bambu printer "-" + the last word of its printer model + ".3mf" (e.g. "-H2S.3mf").
// Reads the profile for a Bambu printer: its refusals (ProfileNotFoundError, ProfileLoadError) pass through.
std::string output_suffix(Target target, const profiles::ProfileDescriptor& profile);

// The source's file name without its extension, then the suffix: "Benchy.3mf" gives "Benchy-U1.3mf".
std::string output_name(std::string_view source_file, Target target, const profiles::ProfileDescriptor& profile);

}  // namespace plyv::converter
