// Slot normalisation of the merged settings: one entry per target slot in every per-filament list.
#include "backend/stages/filament_slots.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backend/support/text.hpp"

namespace plyv::converter::detail {
namespace {

const Json EMPTY_LIST = Json::array();

// The key's value when it is a list, else an empty list (absent keys and scalars alike).
const Json& list_at(const SettingsMap& map, const char* key) {
    const Json* value = json::find(map, key);
    return value && value->is_array() ? *value : EMPTY_LIST;
}


std::optional<std::string> filament_id_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::text_form(v);
}

}  // namespace

SlotRemap normalise_filament_arrays(SettingsMap& merged, const SettingsMap& source_cfg, DiffBuilder& diff,
                                    const std::map<int, int>& slot_map, int n_target) {
    const Json& source_ids = list_at(source_cfg, "filament_settings_id");
    const int n_src = static_cast<int>(source_ids.size());

    SlotRemap remap;
    for (int i = 0; i < n_src; ++i) {
        auto mapped = slot_map.find(i);
        int target = mapped != slot_map.end() ? mapped->second : i;
        // A negative toolhead can only mean "nowhere"; keep the remap's single dropped marker.
        if (target >= n_target || target < 0) target = -1;
        remap[i] = target;
    }
    for (const auto& [from, to] : remap) {
        diff.extend_slot_remaps({SlotRemapEvent{from, to, filament_id_of(source_ids[static_cast<std::size_t>(from)])}});
    }

    const std::size_t width = n_target > 0 ? static_cast<std::size_t>(n_target) : 0;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (!text::starts_with(it.key(), "filament_") || !it->is_array() || it->empty()) continue;
        const Json& input = *it;
        std::vector<std::optional<Json>> output(width);
        for (const auto& [from, to] : remap) {
            if (to < 0 || static_cast<std::size_t>(from) >= input.size()) continue;
            auto& slot = output[static_cast<std::size_t>(to)];
            // The lowest source slot wins; a null entry leaves the slot open for the next one.
            if (!slot && !input[static_cast<std::size_t>(from)].is_null()) slot = input[static_cast<std::size_t>(from)];
        }
        Json fitted = Json::array();
        for (auto& slot : output) fitted.push_back(slot ? std::move(*slot) : input.back());
        *it = std::move(fitted);
    }
    return remap;
}

void map_filaments_to_reference(SettingsMap& merged, const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                int n_target) {
    const Json& source_types = list_at(source_cfg, "filament_type");
    const Json& source_ids = list_at(source_cfg, "filament_settings_id");
    const Json& ref_types = list_at(reference_cfg, "filament_type");
    const Json& ref_ids = list_at(reference_cfg, "filament_settings_id");
    const Json& ref_filament_ids = list_at(reference_cfg, "filament_ids");

    // A type's profile: its last "basic" one, else its first.
    std::map<std::string, std::size_t> by_type;
    for (std::size_t j = 0; j < std::min(ref_types.size(), ref_ids.size()); ++j) {
        std::string type = json::text_form(ref_types[j]);
        auto found = by_type.find(type);
        if (found == by_type.end())
            by_type.emplace(std::move(type), j);
        else if (text::contains(text::lower(json::text_form(ref_ids[j])), "basic"))
            found->second = j;
    }
    // A keyword's profile: the first one whose id holds it.
    std::map<std::string_view, std::size_t> by_keyword;
    for (std::size_t j = 0; j < ref_ids.size(); ++j) {
        const std::string id = text::lower(json::text_form(ref_ids[j]));
        for (std::string_view keyword : VARIANT_KEYWORDS) {
            if (text::contains(id, keyword) && !by_keyword.count(keyword)) by_keyword.emplace(keyword, j);
        }
    }

    const Json& fitted_filament_ids = list_at(merged, "filament_ids");
    Json profile_ids = Json::array(), filament_ids = Json::array(), nozzle_map = Json::array();
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(n_target, 0)); ++i) {
        const std::string type = i < source_types.size() ? json::text_form(source_types[i]) : "PLA";
        const std::string id = i < source_ids.size() ? text::lower(json::text_form(source_ids[i])) : "";

        std::optional<std::size_t> chosen;
        for (std::string_view keyword : VARIANT_KEYWORDS) {
            auto found = by_keyword.find(keyword);
            if (text::contains(id, keyword) && found != by_keyword.end()) {
                chosen = found->second;
                break;
            }
        }
        if (!chosen) {
            auto found = by_type.find(type);
            if (found != by_type.end()) chosen = found->second;
        }

        if (chosen) {
            profile_ids.push_back(ref_ids[*chosen]);
            filament_ids.push_back(*chosen < ref_filament_ids.size() ? ref_filament_ids[*chosen] : Json(""));
            nozzle_map.push_back("1");
        } else {
            profile_ids.push_back("Generic " + (type.empty() ? std::string("PLA") : type));
            filament_ids.push_back(i < fitted_filament_ids.size() ? fitted_filament_ids[i] : Json(""));
            nozzle_map.push_back("0");
        }
    }
    merged["filament_settings_id"] = std::move(profile_ids);
    merged["filament_ids"] = std::move(filament_ids);
    merged["filament_nozzle_map"] = std::move(nozzle_map);
}

int target_slot_count(const SettingsMap& source, const SettingsMap& reference, const ConversionSettings& settings,
                      bool bambu_mode, int n_src, bool painted) {
    const int n_ref_listed = static_cast<int>(json::list_size(reference, "filament_settings_id"));
    const int n_ref = n_ref_listed > 0 ? n_ref_listed : U1_TOOLHEADS_DEFAULT;
    if (bambu_mode && n_src > 0) return n_src;
    if (!settings.slot_map.empty()) return U1_TOOLHEADS_DEFAULT;
    if (painted) return n_src;
    if (n_src > 0 && json::find(source, "printer_model") == nullptr) return n_src;  // PrusaSlicer, Cura, unrecognised
    if (n_src > 0) return std::min(n_src, n_ref);
    if (json::find(source, "filament_settings_id") != nullptr) return n_ref;
    return 1;
}

void fit_nozzle_lists(SettingsMap& merged, int n_target) {
    for (const char* key : {"nozzle_diameter", "nozzle_type", "nozzle_volume"}) {
        auto it = merged.find(key);
        if (it == merged.end() || !it->is_array() || it->empty()) continue;
        const std::size_t n = static_cast<std::size_t>(n_target);
        if (it->size() > n) it->erase(it->begin() + static_cast<std::ptrdiff_t>(n), it->end());
        while (it->size() < n) it->push_back(it->back());
    }
}

int fix_filament_strides(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference, int n_target) {
    const int n_ref_slots = static_cast<int>(json::list_size(reference, "filament_settings_id"));
    if (n_ref_slots <= 0) return n_ref_slots;
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        const std::string& key = it.key();
        if (!text::starts_with(key, "filament_") || !it->is_array()) continue;
        if (const Json* own = json::find(source, key); own && json::has_content(*own)) continue;
        const std::size_t length = it->size();
        if (length % static_cast<std::size_t>(n_ref_slots) != 0) continue;
        const std::size_t stride = length / static_cast<std::size_t>(n_ref_slots);
        if (stride <= 1) continue;
        Json fitted = Json::array();
        for (int slot = 1; slot <= n_target; ++slot) {
            for (std::size_t k = 0; k < stride; ++k) {
                fitted.push_back(key == "filament_self_index" ? Json(std::to_string(slot)) : (*it)[k]);
            }
        }
        merged[key] = std::move(fitted);
    }
    return n_ref_slots;
}

std::string remap_text(const SlotRemap& remap) {
    std::vector<std::string> pairs;
    for (const auto& [from, to] : remap) pairs.push_back(std::to_string(from) + ": " + std::to_string(to));
    return "{" + text::join(pairs, ", ") + "}";
}

}  // namespace plyv::converter::detail
