// The documents the converted archive holds whatever the source brought: the slicing summary, and for sources
// from other slicers the model settings and the package's own parts, made for the target.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/report/events.hpp"
#include "backend/support/settings_map.hpp"
#include "backend/writer/document_heights.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/prusa_volumes.hpp"

namespace plyv::writer {

// Every reader of the package needs these two; plain and Cura sources may come without them.
inline constexpr std::string_view CONTENT_TYPES = "[Content_Types].xml";
inline constexpr std::string_view PACKAGE_RELATIONSHIPS = "_rels/.rels";
std::string default_content_types();
std::string default_package_relationships();

// Metadata/plate_1.json: the target's filament colours and profiles, the source plate's sequence and bed type
// (`source_plate`: the source's own, unreadable or absent counting as none).
std::string plate_document(const SettingsMap& merged, const std::optional<std::string>& source_plate);

// What model settings made for a source without any say, beside the document.
struct MadeModelSettings {
    std::string document;
    std::vector<report::SettingCarriedOver> carried;  // PrusaSlicer objects' and parts' own settings
    std::vector<report::SettingNotCarried> not_carried;
};

// The objects' and parts' own settings a source without model settings brings: PrusaSlicer's volumes (and its
// print settings, `prusa_config`, for their percentages), else Cura's objects' already in the target's names.
struct OwnSettings {
    const std::map<std::string, PrusaObject>& prusa_objects;
    const std::string& prusa_config;
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>>* cura_objects = nullptr;
};

// Model settings for a source that has neither settings of the target's family nor model settings: the minimal
// document for its objects (`ids` when the root model's were taken, else read from `source_path`), the split
// objects' parts, their own settings, and layer heights within `limits`.
MadeModelSettings made_model_settings(const std::optional<detail::ModelIds>& ids,
                                      const std::vector<std::string>& member_names, const std::string& source_path,
                                      FilamentNumbers& numbers, const std::vector<SplitObject>& split_objects,
                                      const OwnSettings& own, const LayerLimits& limits);

}  // namespace plyv::writer
