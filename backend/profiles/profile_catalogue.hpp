// The catalogue of reference profiles: listing with user shadowing, resolution by id or name, suggestion.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/profiles/profile_descriptor.hpp"

namespace plyv::profiles {

inline const std::vector<std::string> QUALITY_KEYWORDS = {"extra draft", "draft", "fine", "high quality",
                                                          "optimal", "strength", "standard"};

// Every *.3mf of the bundled folder, then of the user folder (same id replaces), sorted by display name.
std::vector<ProfileDescriptor> list_profiles(const std::string& bundled_dir,
                                             const std::optional<std::string>& user_dir = std::nullopt);

// By exact id, else by display name (trimmed, case folded); ProfileNotFoundError otherwise.
ProfileDescriptor resolve_profile(const std::string& profile_id, const std::string& bundled_dir,
                                  const std::optional<std::string>& user_dir = std::nullopt);

// Why a profile was suggested, for people reading the suggestion.
enum class SuggestionReason { LayerHeightAndQuality, LayerHeight, NearestLayerHeight, Default };

struct Suggestion {
    ProfileDescriptor profile;
    SuggestionReason reason;
};

std::optional<ProfileDescriptor> suggest_profile(const std::vector<ProfileDescriptor>& profiles,
                                                 const SettingsMap& source_settings);
// The same choice with the rule that made it.
std::optional<Suggestion> suggest_profile_with_reason(const std::vector<ProfileDescriptor>& profiles,
                                                      const SettingsMap& source_settings);

// A profile's settings as read_project_settings gives them, parsed once per version of the file: kept by path and
// found again while the file keeps its size and modification time. Refusals are not kept.
std::shared_ptr<const SettingsMap> profile_settings(const std::string& profile_path);

// The last word of the profile's printer model ("Bambu Lab H2S" gives "H2S"), else the profile id: how a
// project retargeted to that printer is named.
std::string printer_suffix(const ProfileDescriptor& profile);

std::string profile_id_of(const std::string& file_stem);
std::string display_name_of(const std::string& file_stem);

namespace detail {
ProfileDescriptor descriptor(const std::string& path, const std::string& source);
// A setting as text: absent/null gives nothing, a list joins its elements' text with ",".
std::optional<std::string> setting_text(const SettingsMap& settings, const std::string& key);
}  // namespace detail

}  // namespace plyv::profiles
