// Filament values kept once per filament and nozzle variant: the entry of the target's variant for each filament.
#include "backend/project/filament_variants.hpp"

#include <algorithm>
#include <optional>

#include "backend/project/option_groups.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"

namespace plyv::project {
namespace {

// Collapses settings lists that hold one entry per filament and variant to one entry per filament,
// and widens them again to a reference's variants. Both directions rest on layout_of, which works
// out the filament and variant of each entry, and on variant_list, which recognises a list partly
// by its length. pick_filament_variant edits its own copy of the source and reports the filaments
// it could not match. spread_filament_variants edits merged in place, going back to the raw source
// for the values of variants after the first.
constexpr const char* VARIANT_KEY = "filament_extruder_variant";
constexpr const char* SELF_INDEX_KEY = "filament_self_index";

// Shaped by filament count, not by variant: the flush tables and the per-preset lists.
bool slot_table(const std::string& key) {
    // Length alone could mistake these for variant lists: with 2 filaments a 2 by 2 flush matrix
    // has 4 values, as many as 2 filaments with 2 variants each.
    return key == "flush_volumes_matrix" || key == "flush_volumes_vector" || key == "different_settings_to_system" ||
           key == "inherits_group";
}

// Which filament and which variant each entry of a variant list is.
struct Layout {
    std::size_t entries = 0;
    std::vector<int> filament;
    std::vector<std::string> variant;

    // The entry of `wanted` for filament f, else its first entry.
    std::optional<std::size_t> entry(int f, const std::string& wanted) const {
        // Stays empty only if no entry belongs to f (0-based). layout_of refuses such layouts,
        // which is what lets callers dereference the result.
        std::optional<std::size_t> first;
        for (std::size_t j = 0; j < entries; ++j) {
            if (filament[j] != f) continue;
            if (variant[j] == wanted) return j;
            if (!first) first = j;
        }
        return first;
    }
    // entry() falls back silently, so this is how callers tell a real match from a substitute.
    bool has(int f, const std::string& wanted) const {
        for (std::size_t j = 0; j < entries; ++j) {
            if (filament[j] == f && variant[j] == wanted) return true;
        }
        return false;
    }
};

// The source's layout, or nothing when it has no variant list or one that does not name every filament.
std::optional<Layout> layout_of(const SettingsMap& settings, std::size_t filaments) {
    const Json* variants = json::find(settings, VARIANT_KEY);
    if (filaments == 0 || !variants || !variants->is_array() || variants->empty()) return std::nullopt;
    Layout layout;
    layout.entries = variants->size();
    const Json* self = json::find(settings, SELF_INDEX_KEY);
    // The self index counts only when it is as long as the variant list; otherwise the entries are
    // taken as equal consecutive runs, one per filament, so they must divide evenly.
    const bool indexed = self && self->is_array() && self->size() == layout.entries;
    if (!indexed && layout.entries % filaments != 0) return std::nullopt;
    std::vector<bool> named(filaments, false);
    for (std::size_t j = 0; j < layout.entries; ++j) {
        // Without an index, 6 entries for 3 filaments make runs of 2, so entry 3 belongs to
        // filament 1. The divisor is at least 1, since the list is not empty and divides evenly.
        int f = indexed ? 0 : static_cast<int>(j / (layout.entries / filaments));
        if (indexed) {
            const auto index = text::parse_int(json::text_form((*self)[j]));
            // Indices are 1-based in the settings and 0-based in the layout; a single unreadable
            // or out-of-range one rejects the whole layout.
            if (!index || *index < 1 || static_cast<std::size_t>(*index) > filaments) return std::nullopt;
            f = static_cast<int>(*index - 1);
        }
        named[static_cast<std::size_t>(f)] = true;
        layout.filament.push_back(f);
        layout.variant.push_back(text::trim(json::text_form((*variants)[j])));
    }
    if (std::find(named.begin(), named.end(), false) != named.end()) return std::nullopt;
    return layout;
}

std::size_t filament_count(const SettingsMap& settings) {
    const std::size_t ids = json::list_size(settings, "filament_settings_id");
    return ids > 0 ? ids : json::list_size(settings, "filament_colour");
}

bool variant_list(const std::string& key, const Json& value, std::size_t entries) {
    return is_per_filament(key) && !slot_table(key) && value.is_array() && value.size() == entries;
}

std::string first_text(const SettingsMap& printer, const char* key) {
    const Json* value = json::find(printer, key);
    if (!value) return "";
    // front() must not be called on an empty array, hence the empty text in its place.
    return text::trim(json::text_form(value->is_array() ? (value->empty() ? Json("") : value->front()) : *value));
}

}  // namespace

std::vector<std::string> filament_variants_of(const SettingsMap& printer) {
    if (auto layout = layout_of(printer, filament_count(printer))) {
        std::vector<std::string> first;
        for (std::size_t j = 0; j < layout->entries; ++j) {
            // The first filament's entries stand for the whole printer, in list order; other
            // filaments' variants are not looked at.
            if (layout->filament[j] == 0) first.push_back(layout->variant[j]);
        }
        if (!first.empty()) return first;
    }
    std::string extruder = first_text(printer, "extruder_type");
    std::string volume = first_text(printer, "nozzle_volume_type");
    if (extruder.empty() || extruder == "DirectDrive") extruder = "Direct Drive";  // older projects' spelling
    if (volume.empty()) volume = "Standard";
    return {extruder + " " + volume};
}

VariantPick pick_filament_variant(SettingsMap source, const std::string& wanted) {
    VariantPick out;
    const std::size_t n = filament_count(source);
    const auto layout = layout_of(source, n);
    // The layout keeps its own copies of the variant names, so it stays valid while the source's
    // lists, the variant list included, are rewritten below.
    if (!layout) {
        out.settings = std::move(source);
        return out;
    }
    std::vector<std::size_t> chosen;
    for (std::size_t f = 0; f < n; ++f) {
        chosen.push_back(*layout->entry(static_cast<int>(f), wanted));
        if (!layout->has(static_cast<int>(f), wanted)) out.missing.push_back(static_cast<int>(f));
    }
    // With as many entries as filaments, each filament has exactly one, so no list is shortened
    // and keys stays empty.
    if (layout->entries != n) {
        for (auto it = source.begin(); it != source.end(); ++it) {
            if (!variant_list(it.key(), *it, layout->entries)) continue;
            Json picked = Json::array();
            // With entries 1 and 3 chosen for two filaments, a list a, b, c, d becomes b, d.
            for (std::size_t j : chosen) picked.push_back((*it)[j]);
            *it = std::move(picked);
            out.keys.push_back(it.key());
        }
    }
    // The contains() test comes first because operator[] would add a missing key.
    if (Json* self = source.contains(SELF_INDEX_KEY) ? &source[SELF_INDEX_KEY] : nullptr; self && self->is_array()) {
        Json numbered = Json::array();
        for (std::size_t f = 1; f <= n; ++f) numbered.push_back(std::to_string(f));
        *self = std::move(numbered);
    }
    if (!out.missing.empty()) {
        std::vector<std::string> names;
        Json slots = Json::array(), kept = Json::array();
        // missing is 0-based, while the warning's text and data number filaments from 1.
        for (int f : out.missing) {
            names.push_back(std::to_string(f + 1) + " (" + layout->variant[chosen[static_cast<std::size_t>(f)]] + ")");
            slots.push_back(f + 1);
            kept.push_back(layout->variant[chosen[static_cast<std::size_t>(f)]]);
        }
        const std::string list = text::join(names, ", ");
        out.warnings.push_back(
            {"filaments.variant_missing",
             message_text("filaments.variant_missing", current_language(), Json{{"wanted", wanted}, {"filaments", list}}),
             Json{{"filaments", slots}, {"wanted", wanted}, {"kept", kept}}});
    }
    out.settings = std::move(source);
    return out;
}

void spread_filament_variants(SettingsMap& merged, const SettingsMap& raw_source, const SettingsMap& reference,
                              const std::map<int, int>& remap, int n_target) {
    const std::vector<std::string> variants = filament_variants_of(reference);
    const std::size_t n_ref = filament_count(reference);
    const std::size_t k = variants.size();
    if (k <= 1 || n_ref == 0 || n_target <= 0) return;
    const std::size_t slots = static_cast<std::size_t>(n_target);

    std::vector<int> from(slots, -1);  // the lowest source filament on each slot
    // The map is walked in ascending source order and a filled slot is not overwritten: with 0 and
    // 2 both going to slot 1, from[1] is 0. Negative or too large targets are ignored.
    for (const auto& [source_slot, target] : remap) {
        if (target >= 0 && static_cast<std::size_t>(target) < slots && from[static_cast<std::size_t>(target)] < 0) {
            from[static_cast<std::size_t>(target)] = source_slot;
        }
    }
    const auto source_layout = layout_of(raw_source, filament_count(raw_source));

    for (auto it = reference.begin(); it != reference.end(); ++it) {
        const std::string& key = it.key();
        // A reference with 2 variants and 3 filaments keeps 6 values in such a list; other lengths
        // are passed over, as are keys merged lacks.
        if (!variant_list(key, *it, k * n_ref) || !merged.contains(key)) continue;
        Json& mine = merged[key];
        Json spread = Json::array();
        // These two describe the layout itself, so they are generated: 2 slots with 2 variants
        // give the self index 1, 1, 2, 2.
        if (key == VARIANT_KEY || key == SELF_INDEX_KEY) {
            for (std::size_t s = 0; s < slots; ++s) {
                for (const auto& variant : variants) {
                    spread.push_back(key == VARIANT_KEY ? Json(variant) : Json(std::to_string(s + 1)));
                }
            }
            mine = std::move(spread);
            continue;
        }
        if (!mine.is_array() || mine.size() != slots) continue;  // already one per variant
        const Json* raw = json::find(raw_source, key);
        // Layout positions can index the raw list only when it is as long as the raw variant list.
        const bool per_variant = source_layout && raw && raw->is_array() && raw->size() == source_layout->entries;
        for (std::size_t s = 0; s < slots; ++s) {
            for (const auto& variant : variants) {
                // The first variant is the one the slot already holds, with what the stages did to it.
                std::optional<std::size_t> j;
                if (variant != variants.front() && per_variant && from[s] >= 0 && source_layout->has(from[s], variant)) {
                    j = source_layout->entry(from[s], variant);
                }
                // Values are grouped by slot, then variant, matching the generated index: with 2
                // variants, slot 1 fills positions 2 and 3. mine is still read here, so it is
                // replaced only after the loop.
                spread.push_back(j ? (*raw)[*j] : mine[s]);
            }
        }
        mine = std::move(spread);
    }
}

}  // namespace plyv::project
