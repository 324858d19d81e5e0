/*
 * Builds the output file name by joining the source's stem, without its folders, to a suffix; the
 * profile's settings are read only when the target is not the U1.
 */
#include "backend/converter/output_name.hpp"

#include <filesystem>

#include "backend/profiles/profile_catalogue.hpp"

namespace plyv::converter {

std::string output_suffix(Target target, const profiles::ProfileDescriptor& profile) {
    return target == Target::U1 ? "-U1.3mf" : "-" + profiles::printer_suffix(profile) + ".3mf";
}

std::string output_name(std::string_view source_file, Target target, const profiles::ProfileDescriptor& profile) {
    return std::filesystem::path(source_file).stem().string() + output_suffix(target, profile);
}

}  // namespace plyv::converter
