// The one table of what becomes of each source member in the converted archive.
#include "backend/writer/member_policy.hpp"

#include <algorithm>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/writer/height_gcode.hpp"

namespace plyv::writer {
namespace {

// An absolute name or one that climbs out of the archive root; backslashes count as separators too, since
// archives are unpacked on Windows as well.
bool escapes_root(std::string_view name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find_first_of("/\\", begin);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(begin, end - begin) == "..") return true;
        begin = end + 1;
    }
    return false;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_slice_artifact(std::string_view name) {
    static const std::vector<re::Regex> patterns = [] {
        std::vector<re::Regex> compiled;
        for (auto pattern : SLICE_ARTIFACT_PATTERNS) compiled.emplace_back(pattern);
        return compiled;
    }();
    return std::any_of(patterns.begin(), patterns.end(), [&](const re::Regex& p) { return p.search(name); });
}

MemberRole member_role(std::string_view name, bool has_settings, bool bambu_mode) {
    if (escapes_root(name)) return MemberRole::outside;
    const bool other_slicers_member = listed(PRUSA_ONLY_FILES, name) || text::starts_with(name, "Cura/");
    // A PrusaSlicer or Cura project's own settings are read and translated, not stale: they leave unreported.
    if (other_slicers_member && !has_settings) return MemberRole::translated;
    if (other_slicers_member || is_slice_artifact(name) || (!bambu_mode && listed(BAMBU_ONLY_FILES, name))) {
        return MemberRole::stripped;
    }
    if (name == PRUSA_HEIGHT_GCODE && !has_settings && !bambu_mode) return MemberRole::height_gcode;
    if (name == project::PROJECT_SETTINGS) return MemberRole::project_settings;
    if (name == project::MODEL_3D) return MemberRole::root_model;
    if (text::ends_with(name, ".model") && !bambu_mode) return MemberRole::model_part;
    // A retargeted project's model settings already name the target's slots: only their heights may change.
    if (name == project::MODEL_SETTINGS) return bambu_mode ? MemberRole::layer_document : MemberRole::model_settings;
    if (name == project::LAYER_CONFIG_RANGES || name == project::LAYER_HEIGHTS_PROFILE) return MemberRole::layer_document;
    if (name == project::SLICE_INFO) return MemberRole::slice_info;
    if (name == project::CUSTOM_GCODE_PER_LAYER) return MemberRole::colour_plan;
    return MemberRole::copied;
}

bool copied_unread(MemberRole role, bool bambu_mode) {
    switch (role) {
        case MemberRole::copied:
        case MemberRole::layer_document:
        case MemberRole::height_gcode:  // left out unread beside the target's own plan: checked all the same
            return true;
        case MemberRole::root_model: return bambu_mode;
        default: return false;
    }
}

bool left_out(MemberRole role) {
    return role == MemberRole::outside || role == MemberRole::translated || role == MemberRole::stripped;
}

}  // namespace plyv::writer
