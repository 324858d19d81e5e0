// Slot normalisation of the merged settings: one entry per target slot in every per-filament list.
#include "backend/stages/filament_slots.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/project/option_groups.hpp"
#include "backend/stages/slot_plan.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {

namespace {

// Works out how many filament slots the target gets and which source slot feeds each one, then
// reshapes the settings to match. fit_filament_slots drives the steps: a usage plan or the slot
// map yields the count and the remap, plain per-filament lists are refitted, and the tables with
// other shapes are rebuilt. After that, Bambu mode puts in the reference's profiles, while the
// other mode renumbers mixed filaments and feature settings. The remap ties the steps together: it
// maps 0-based source slots to 0-based target slots, with -1 for a dropped one.
const Json EMPTY_LIST = Json::array();

// The key's value when it is a list, else an empty list (absent keys and scalars alike).
const Json& list_at(const SettingsMap& map, const char* key) {
    const Json* value = json::find(map, key);
    // The result refers into the map or to the file-wide empty list, so callers can test size()
    // without a null check. Replacing the key in the map changes what an earlier result shows.
    return value && value->is_array() ? *value : EMPTY_LIST;
}


std::optional<std::string> filament_id_of(const Json& v) {
    // A null id is reported as no id at all, which keeps it distinct from an id that is an empty
    // text.
    if (v.is_null()) return std::nullopt;
    return json::text_form(v);
}

}  // namespace

SlotRemap remap_of(const SettingsMap& source, const std::map<int, int>& slot_map, int n_target) {
    // The length of filament_settings_id alone defines the number of source slots, so entries of
    // slot_map past it have no effect.
    const int n_src = static_cast<int>(list_at(source, "filament_settings_id").size());
    SlotRemap remap;
    for (int i = 0; i < n_src; ++i) {
        auto mapped = slot_map.find(i);
        // Slots left out of the map keep their index, so two sources can share a target: three
        // filaments with the map {0: 2} and four target slots give {0: 2, 1: 1, 2: 2}.
        int target = mapped != slot_map.end() ? mapped->second : i;
        // A negative toolhead can only mean "nowhere"; keep the remap's single dropped marker.
        if (target >= n_target || target < 0) target = -1;
        remap[i] = target;
    }
    return remap;
}

std::vector<report::SlotRemapEvent> slot_remap_events(const SettingsMap& source, const SlotRemap& remap) {
    const Json& source_ids = list_at(source, "filament_settings_id");
    std::vector<report::SlotRemapEvent> events;
    for (const auto& [from, to] : remap) {
        const auto at = static_cast<std::size_t>(from);
        events.push_back({from, to, at < source_ids.size() ? filament_id_of(source_ids[at]) : std::nullopt});
    }
    return events;
}

SettingsMap normalise_filament_arrays(SettingsMap merged, const SlotRemap& remap, int n_target) {
    const std::size_t width = n_target > 0 ? static_cast<std::size_t>(n_target) : 0;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        // Scalars are left for fit_slot_tables to widen. Empty lists are skipped because the
        // padding below needs a last element to copy.
        if (!project::is_per_filament(it.key()) || !it->is_array() || it->empty()) continue;
        const Json& input = *it;
        std::vector<std::optional<Json>> output(width);
        // The rule that the lowest source slot wins rests on the remap being walked in ascending
        // order. Source slots past the end of this particular list are passed over, as lists may
        // be shorter than the slot count.
        for (const auto& [from, to] : remap) {
            if (to < 0 || static_cast<std::size_t>(from) >= input.size()) continue;
            auto& slot = output[static_cast<std::size_t>(to)];
            // The lowest source slot wins; a null entry leaves the slot open for the next one.
            if (!slot && !input[static_cast<std::size_t>(from)].is_null()) slot = input[static_cast<std::size_t>(from)];
        }
        Json fitted = Json::array();
        // A target slot that nothing filled repeats the list's last entry: PLA, PETG with {0: 0,
        // 1: 1} and four slots becomes PLA, PETG, PETG, PETG. The new list is built aside because
        // input still refers to the one being replaced.
        for (auto& slot : output) fitted.push_back(slot ? std::move(*slot) : input.back());
        *it = std::move(fitted);
    }
    return merged;
}

std::optional<std::size_t> reference_filament_of(const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                                 std::size_t slot) {
    const Json& source_types = list_at(source_cfg, "filament_type");
    const Json& source_ids = list_at(source_cfg, "filament_settings_id");
    const Json& ref_types = list_at(reference_cfg, "filament_type");
    const Json& ref_ids = list_at(reference_cfg, "filament_settings_id");

    // A type's profile: its last "basic" one, else its first.
    std::map<std::string, std::size_t> by_type;
    // Stopping at the shorter list keeps each recorded index valid for the id list, which
    // map_filaments_to_reference reads without a bounds check.
    for (std::size_t j = 0; j < std::min(ref_types.size(), ref_ids.size()); ++j) {
        std::string type = json::text_form(ref_types[j]);
        auto found = by_type.find(type);
        // With the ids PLA Matte, PLA Basic, PETG HF and the types PLA, PLA, PETG, the entry for
        // PLA starts at 0 and moves to 1, and PETG stays at 2.
        if (found == by_type.end())
            by_type.emplace(std::move(type), j);
        else if (text::contains(text::lower(json::text_form(ref_ids[j])), "basic"))
            found->second = j;
    }
    // A slot the source does not describe counts as PLA with an empty id, so it matches no keyword
    // and is chosen by type alone.
    const std::string type = slot < source_types.size() ? json::text_form(source_types[slot]) : "PLA";
    const std::string id = slot < source_ids.size() ? text::lower(json::text_form(source_ids[slot])) : "";
    // A keyword's profile: the first of the slot's own type whose id holds it ("PETG Basic" is no "PLA Basic");
    // any type when the reference names none.
    for (std::string_view keyword : VARIANT_KEYWORDS) {
        if (!text::contains(id, keyword)) continue;
        for (std::size_t j = 0; j < ref_ids.size(); ++j) {
            const bool same_type = ref_types.empty() || (j < ref_types.size() && json::text_form(ref_types[j]) == type);
            if (same_type && text::contains(text::lower(json::text_form(ref_ids[j])), keyword)) return j;
        }
    }
    // Reached when the id holds no keyword, or when no eligible reference id shares one. A silk
    // filament therefore still gets its type's ordinary profile if the reference has no silk one.
    auto found = by_type.find(type);
    if (found != by_type.end()) return found->second;
    return std::nullopt;
}

void map_filaments_to_reference(SettingsMap& merged, const SettingsMap& source_cfg, const SettingsMap& reference_cfg,
                                int n_target) {
    const Json& source_types = list_at(source_cfg, "filament_type");
    const Json& ref_ids = list_at(reference_cfg, "filament_settings_id");
    const Json& ref_filament_ids = list_at(reference_cfg, "filament_ids");
    const Json& fitted_filament_ids = list_at(merged, "filament_ids");
    Json profile_ids = Json::array(), filament_ids = Json::array(), nozzle_map = Json::array();
    // The count is clamped before the cast, since a negative one would turn into a huge unsigned
    // bound. The three lists grow together, one entry each per turn, so they stay aligned by slot.
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(n_target, 0)); ++i) {
        const std::string type = i < source_types.size() ? json::text_form(source_types[i]) : "PLA";
        const std::optional<std::size_t> chosen = reference_filament_of(source_cfg, reference_cfg, i);
        if (chosen) {
            profile_ids.push_back(ref_ids[*chosen]);
            // The reference may list fewer filament_ids than profiles, in which case the slot gets
            // an empty id instead of a read past the end.
            filament_ids.push_back(*chosen < ref_filament_ids.size() ? ref_filament_ids[*chosen] : Json(""));
            nozzle_map.push_back("1");
        } else {
            // Without a reference profile the name is made from the type, such as Generic PETG, or
            // Generic PLA when the type is empty. The filament id already fitted to this slot is
            // kept where there is one.
            profile_ids.push_back("Generic " + (type.empty() ? std::string("PLA") : type));
            filament_ids.push_back(i < fitted_filament_ids.size() ? fitted_filament_ids[i] : Json(""));
            nozzle_map.push_back("0");
        }
    }
    // The lists are stored only after the loop because fitted_filament_ids refers into merged, and
    // replacing filament_ids sooner would lose the ids the fallback copies.
    merged["filament_settings_id"] = std::move(profile_ids);
    merged["filament_ids"] = std::move(filament_ids);
    merged["filament_nozzle_map"] = std::move(nozzle_map);
}

int target_slot_count(const SettingsMap& source, const SettingsMap& reference, const ConversionSettings& settings,
                      bool bambu_mode, int n_src, bool painted) {
    // A reference that lists no filaments counts as having one per toolhead.
    const int n_ref_listed = static_cast<int>(json::list_size(reference, "filament_settings_id"));
    const int n_ref = n_ref_listed > 0 ? n_ref_listed : project::U1_TOOLHEADS;
    // The order of these tests sets their precedence: in Bambu mode a project with filaments keeps
    // its own count even when a slot map is given.
    if (bambu_mode && n_src > 0) return n_src;
    if (!settings.slot_map.empty()) return project::U1_TOOLHEADS;
    if (painted) return n_src;
    if (n_src > 0 && json::find(source, "printer_model") == nullptr) return n_src;  // PrusaSlicer, Cura, unrecognised
    // Five source filaments against a reference with four give 4 here, so remap_of drops the
    // fifth. The same project painted, with no slot map, returned 5 above and keeps them all.
    if (n_src > 0) return std::min(n_src, n_ref);
    // From here on the source has no filaments to count. A source that at least has the key takes
    // the reference's count, and one without it gets a single slot.
    if (json::find(source, "filament_settings_id") != nullptr) return n_ref;
    return 1;
}

// The lowest source slot sent to each target slot, or -1 where none is.
std::vector<int> source_of_target(const SlotRemap& remap, int n_target) {
    std::vector<int> sources(static_cast<std::size_t>(std::max(n_target, 0)), -1);
    // The first source to claim a target keeps it, in line with normalise_filament_arrays. {0: 2,
    // 1: 1, 2: 2} with four targets gives -1, 1, 0, -1. Each target in the remap must be below
    // n_target, as the index is not checked.
    for (const auto& [from, to] : remap) {
        if (to >= 0 && sources[static_cast<std::size_t>(to)] < 0) sources[static_cast<std::size_t>(to)] = from;
    }
    return sources;
}

void fit_slot_tables(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference,
                     const SlotRemap& remap, int n_target) {
    const std::size_t n = static_cast<std::size_t>(std::max(n_target, 0));
    // The remap holds one entry per source slot, dropped ones included, so its size is the
    // source's filament count. The shape tests below depend on that.
    const std::size_t n_src = remap.size();
    const std::vector<int> from = source_of_target(remap, n_target);
    const Json& ref_matrix = list_at(reference, "flush_volumes_matrix");
    const Json& src_matrix = list_at(source, "flush_volumes_matrix");
    const std::size_t n_ref = json::list_size(reference, "filament_settings_id");

    // A per-filament value the source stored once (PrusaSlicer-style, or Bambu's "" notes) is one per slot on
    // the target: the slicer reads these lists by filament index.
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (!project::is_per_filament(it.key()) || it->is_array() || it->is_object()) continue;
        // Only the reference tells whether a key is meant to be a list; a value it lacks or stores
        // as a scalar stays a scalar. An empty text with n at 4 becomes four empty texts.
        const Json* shape = json::find(reference, it.key());
        if (shape && shape->is_array()) *it = Json(Json::array_t(n, *it));
    }

    // The reference's mixed filaments (Snapmaker Orca blends two physical filaments into one more to pick) name
    // the reference's filaments; a project that did not define its own keeps those its filaments can make.
    if (Json* mixed = merged.contains("mixed_filament_definitions") ? &merged["mixed_filament_definitions"] : nullptr;
        mixed && mixed->is_string() && !json::find(source, "mixed_filament_definitions")) {
        std::vector<std::string> kept;
        for (const auto& definition : text::split(mixed->get<std::string>(), ";")) {
            const auto fields = text::split(definition, ",");
            bool fits = !text::trim(definition).empty();
            // The first two fields are the blended filaments, counted from 1, so n itself is still
            // allowed. With two slots, a definition starting 1,2 is kept and one starting 1,3
            // goes. A field that is not a number does not disqualify it.
            for (std::size_t k = 0; k < 2 && k < fields.size() && fits; ++k) {
                const auto component = text::parse_int(fields[k]);
                fits = !component || (*component >= 0 && static_cast<std::size_t>(*component) <= n);
            }
            if (fits) kept.push_back(definition);
        }
        *mixed = text::join(kept, ";");
    }

    if (json::find(merged, "flush_volumes_matrix")) {
        // A matrix is indexed by row and column only when its size is exactly the square of the
        // filament count; any other size would make the arithmetic read the wrong pair.
        const bool square_source = n_src > 0 && src_matrix.size() == n_src * n_src;
        const bool square_reference = n_ref > 0 && ref_matrix.size() == n_ref * n_ref;
        Json matrix = Json::array();
        for (std::size_t row = 0; row < n; ++row) {
            for (std::size_t col = 0; col < n; ++col) {
                const int r = from[row], c = from[col];
                if (square_source && r >= 0 && c >= 0) {
                    // Rows and columns both go through the remap. With three source filaments,
                    // target 0 fed by source 2 and target 1 fed by source 0, cell (0, 1) takes
                    // source entry 2 * 3 + 0 = 6.
                    matrix.push_back(src_matrix[static_cast<std::size_t>(r) * n_src + static_cast<std::size_t>(c)]);
                } else if (row == col) {
                    matrix.push_back("0");  // no purge from a filament into itself
                } else if (square_reference) {
                    // Targets past the reference's count wrap around: with four reference
                    // filaments, row 4 and column 1 read row 0 and column 1, which is entry 1.
                    matrix.push_back(ref_matrix[(row % n_ref) * n_ref + col % n_ref]);
                } else {
                    matrix.push_back(ref_matrix.empty() ? Json("0") : ref_matrix.back());
                }
            }
        }
        merged["flush_volumes_matrix"] = std::move(matrix);
    }

    if (json::find(merged, "flush_volumes_vector")) {
        const Json& src_vector = list_at(source, "flush_volumes_vector");
        const Json& ref_vector = list_at(reference, "flush_volumes_vector");
        // Each slot owns two neighbouring values, so a target fed by source slot 2 copies entries
        // 4 and 5. A source list of any other length is not used.
        const bool paired = n_src > 0 && src_vector.size() == 2 * n_src;
        Json vector = Json::array();
        for (std::size_t slot = 0; slot < n; ++slot) {
            for (std::size_t k = 0; k < 2; ++k) {
                if (paired && from[slot] >= 0) {
                    vector.push_back(src_vector[2 * static_cast<std::size_t>(from[slot]) + k]);
                } else if (!ref_vector.empty()) {
                    // Past the end of the reference's list its last value repeats: with eight
                    // values, slot 4 asks for 8 and 9 and gets entry 7 twice.
                    vector.push_back(ref_vector[std::min(2 * slot + k, ref_vector.size() - 1)]);
                } else {
                    vector.push_back("140");
                }
            }
        }
        merged["flush_volumes_vector"] = std::move(vector);
    }

    // Process first, one per filament, printer last.
    auto per_preset = [&](const char* key, bool names) {
        // A key that neither side has is not introduced. One that only the reference has is still
        // added, shaped for this project's slots.
        if (!json::find(merged, key) && !json::find(reference, key)) return;
        const Json& src = list_at(source, key);
        const Json& ref = list_at(reference, key);
        // Two source filaments make four entries: process, filament 1, filament 2, printer. Only a
        // list of exactly that length can be read by position.
        const bool aligned = n_src > 0 && src.size() == n_src + 2;
        Json out = Json::array();
        out.push_back(names ? (ref.empty() ? Json("") : ref.front()) : (aligned ? src.front() : Json("")));
        for (std::size_t slot = 0; slot < n; ++slot) {
            const bool from_source = !names && aligned && from[slot] >= 0;
            // The added 1 steps over the process entry, so a target fed by source slot 1 reads
            // entry 2. Preset names are left blank for filaments, as are slots that no source
            // feeds.
            out.push_back(from_source ? src[1 + static_cast<std::size_t>(from[slot])] : Json(""));
        }
        // At least two entries are required because in a list of one the last entry is also the
        // first, which stands for the process.
        out.push_back(ref.size() >= 2 ? ref.back() : Json(""));
        merged[key] = std::move(out);
    };
    per_preset("different_settings_to_system", false);
    per_preset("inherits_group", true);
}

namespace {

std::string filament_label(const SettingsMap& source, int slot) {
    const Json& ids = list_at(source, "filament_settings_id");
    const Json& colours = list_at(source, "filament_colour");
    // Labels count from 1, so slot 1 with the id PETG and the colour #FF0000 reads as 2 (PETG,
    // #FF0000). With neither known, it is just the number.
    std::string label = std::to_string(slot + 1);
    std::vector<std::string> facts;
    if (static_cast<std::size_t>(slot) < ids.size() && !json::printed_form(ids[static_cast<std::size_t>(slot)]).empty()) {
        facts.push_back(json::printed_form(ids[static_cast<std::size_t>(slot)]));
    }
    if (static_cast<std::size_t>(slot) < colours.size()) facts.push_back(json::printed_form(colours[static_cast<std::size_t>(slot)]));
    if (!facts.empty()) label += " (" + text::join(facts, ", ") + ")";
    return label;
}

}  // namespace

std::vector<report::Warning> slot_warnings(const SettingsMap& source, const SlotRemap& remap, int extruders,
                                   bool has_colour_plan) {
    const Language language = current_language();
    std::vector<report::Warning> out;
    std::vector<std::string> beyond, dropped;
    Json beyond_slots = Json::array(), dropped_slots = Json::array();
    // With four extruders, {0: 0, 4: 4, 5: -1} reports filament 5 as beyond the toolheads and
    // filament 6 as dropped. A slot falls in one group at most.
    for (const auto& [from, to] : remap) {
        if (to < 0) {
            dropped.push_back(filament_label(source, from));
            dropped_slots.push_back(from + 1);
        } else if (to >= extruders) {
            beyond.push_back(filament_label(source, from));
            beyond_slots.push_back(from + 1);
        }
    }
    if (!beyond.empty()) {
        const Json params{{"heads", extruders}, {"filaments", text::join(beyond, ", ")}};
        // A colour plan changes only the wording; the warning's code stays the same, and its data
        // lists the filaments as numbers instead of labels.
        out.push_back({"slots.beyond_toolheads",
                       message_text(has_colour_plan ? "slots.beyond_toolheads.with-colour-plan" : "slots.beyond_toolheads",
                                    language, params),
                       Json{{"filaments", beyond_slots}, {"toolheads", extruders}}});
    }
    if (!dropped.empty()) {
        out.push_back({"slots.dropped", message_text("slots.dropped", language, Json{{"filaments", text::join(dropped, ", ")}}),
                       Json{{"filaments", dropped_slots}}});
    }
    return out;
}

int fix_filament_strides(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference, int n_target) {
    const int n_ref_slots = static_cast<int>(json::list_size(reference, "filament_settings_id"));
    // Leaving here also keeps a zero count out of the divisions below.
    if (n_ref_slots <= 0) return n_ref_slots;
    // The reference profile each slot was mapped to, else the reference's first: its entries fill the slot.
    std::vector<std::size_t> lenders;
    for (int slot = 0; slot < n_target; ++slot) {
        lenders.push_back(reference_filament_of(source, reference, static_cast<std::size_t>(slot)).value_or(0));
    }
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        const std::string& key = it.key();
        if (!text::starts_with(key, "filament_") || !it->is_array()) continue;
        // A list the source filled in itself is left as it stands in merged, so only values that
        // came from elsewhere are regrouped.
        if (const Json* own = json::find(source, key); own && json::has_content(*own)) continue;
        const std::size_t length = it->size();
        // A length that does not divide evenly cannot be split into equal groups per slot. A
        // stride of 1 has nothing to regroup.
        if (length % static_cast<std::size_t>(n_ref_slots) != 0) continue;
        const std::size_t stride = length / static_cast<std::size_t>(n_ref_slots);
        if (stride <= 1) continue;
        Json fitted = Json::array();
        for (int slot = 1; slot <= n_target; ++slot) {
            // Eight entries over four reference slots give a stride of 2, so a target whose lender
            // is 3 copies entries 6 and 7.
            const std::size_t lender = lenders[static_cast<std::size_t>(slot - 1)] * stride;
            for (std::size_t k = 0; k < stride; ++k) {
                // This key numbers the slot itself, so copying the lender's entries would point at
                // the wrong filament. Two target slots with a stride of 2 give 1, 1, 2, 2.
                fitted.push_back(key == "filament_self_index" ? Json(std::to_string(slot)) : (*it)[lender + k]);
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

void check_slot_map_fits(const std::map<int, int>& slot_map, int filament_count, std::string_view project) {
    // Checking stops at the first bad pair in slot order, and the toolhead is tested before the
    // slot, so a pair wrong on both counts is reported as slot-map-range.
    for (const auto& [slot, toolhead] : slot_map) {
        if (toolhead < 0 || toolhead >= project::U1_TOOLHEADS) throw RequestOptionError("slot-map-range");
        if (slot < 0) {
            throw RequestOptionError("slot-map-not-a-filament",
                                     Json{{"filament", std::to_string(static_cast<long long>(slot) + 1)}});
        }
        // A project that lists no filament: its count is the target's to decide.
        if (filament_count <= 0 || slot < filament_count) continue;
        // A project with a single filament has its own code so the message can be worded in the
        // singular. Slot 4 in a project of four is refused as filament 5.
        throw RequestOptionError(filament_count == 1 ? "slot-map-no-such-filament-of-one" : "slot-map-no-such-filament",
                                 Json{{"filament", std::to_string(slot + 1)},
                                      {"project", std::string(project)},
                                      {"count", std::to_string(filament_count)}});
    }
}

SlotOutcome fit_filament_slots(SettingsMap working, const Context& context,
                               const std::optional<project::FilamentUsage>& usage, bool painted) {
    const SettingsMap& source = context.source;
    const SettingsMap& reference = context.reference;
    const ConversionSettings& settings = context.settings;
    const bool bambu_mode = context.bambu_mode;
    const int n_src = static_cast<int>(json::list_size(source, "filament_settings_id"));
    const int toolheads = project::extruder_count(reference);
    // The user's slot map wins; without one the filaments the model prints with go on the toolheads.
    std::optional<SlotPlan> plan;
    // A plan exists only when the usage is known and the user gave no map. Its presence decides
    // the count, the remap and the kind of warnings from here on.
    if (usage && settings.slot_map.empty()) plan = plan_slots(*usage, source, toolheads);

    SlotOutcome out;
    out.n_target = plan ? plan->n_target : target_slot_count(source, reference, settings, bambu_mode, n_src, painted);
    out.remap = plan ? plan->remap : remap_of(source, settings.slot_map, out.n_target);
    out.slot_remaps = slot_remap_events(source, out.remap);
    SettingsMap merged = normalise_filament_arrays(std::move(working), out.remap, out.n_target);
    fit_slot_tables(merged, source, reference, out.remap, out.n_target);
    out.log_lines.push_back("STAGE  filament-normalise: remap=" + remap_text(out.remap));
    if (plan) {
        for (auto& event : out.slot_remaps) {
            // The search needs plan->unused in ascending order and in the same 0-based numbering
            // as from_index.
            event.unused = std::binary_search(plan->unused.begin(), plan->unused.end(), static_cast<int>(event.from_index));
        }
        out.warnings = crowded_height_warnings(*usage, source, toolheads);
        out.log_lines.push_back(text::printf("STAGE  filament-plan: %zu of %d filaments used, %zu unused dropped",
                                             usage->used().size(), n_src, plan->unused.size()));
        out.toolhead_of = plan->toolhead_of;
    } else if (!bambu_mode) {
        // Warnings about slots that do not fit are raised only outside Bambu mode, and only
        // without a plan, which brings its own crowding warnings.
        out.warnings = slot_warnings(source, out.remap, toolheads, context.has_member(project::CUSTOM_GCODE_PER_LAYER));
    }
    if (!bambu_mode) {
        // Definitions are renumbered from the source's, since their filament numbers refer to
        // source slots. The result replaces the merged text only where that key is present.
        const auto mixed = renumber_mixed_filaments(source, out.remap, out.n_target);
        if (mixed.definitions && merged.contains("mixed_filament_definitions")) {
            merged["mixed_filament_definitions"] = *mixed.definitions;
        }
        renumber_feature_filaments(merged, out.remap);
    } else {
        // Both calls rely on the refit above: the first falls back on filament_ids already fitted
        // per slot, and the second must come later because normalise_filament_arrays would cut a
        // list with several entries per slot down to one each.
        map_filaments_to_reference(merged, source, reference, out.n_target);
        out.log_lines.push_back("STAGE  filament-profile-remap: done");
        const int n_ref_slots = fix_filament_strides(merged, source, reference, out.n_target);
        out.log_lines.push_back(text::printf("STAGE  filament-stride-fix: done (n_ref_slots=%d)", n_ref_slots));
    }
    out.settings = std::move(merged);
    return out;
}

}  // namespace plyv::stages
