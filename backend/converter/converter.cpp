// The conversion pipeline: one stage per call, in the order of the log lines it writes.
#include "backend/converter/converter.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "backend/writer/archive_writer.hpp"
#include "backend/stages/filament_slots.hpp"
#include "backend/stages/gcode_swapper.hpp"
#include "backend/stages/key_filter.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"
#include "backend/stages/swap_pauses.hpp"

namespace plyv::converter {
namespace {

namespace fs = std::filesystem;
using detail::SlotRemap;

constexpr const char* LOGGER = "plyv.converter";
constexpr const char* CUSTOM_GCODE_PER_LAYER = "Metadata/custom_gcode_per_layer.xml";
constexpr const char* LAYER_CONFIG_RANGES = "Metadata/layer_config_ranges.xml";
constexpr const char* LAYER_HEIGHTS_PROFILE = "Metadata/layer_heights_profile.txt";
constexpr const char* CONVERTED_SUFFIX = " (converted)";

// Outside the target schema, yet needed by the target slicer: kept by the schema filter.
const KeySet SCHEMA_KEEP_KEYS = {"custom_gcode_per_layer", "internal_bridge_support_thickness"};

// Per-nozzle lists fitted to the target slot count like the per-filament ones.
constexpr std::array<const char*, 3> NOZZLE_LIST_KEYS = {"nozzle_diameter", "nozzle_type", "nozzle_volume"};

void say(const std::string& line) { log::info(LOGGER, line); }

const char* py_bool(bool value) { return value ? "True" : "False"; }

const Json* find(const SettingsMap& map, std::string_view key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Python str() of a settings value, the form the log lines and the text tests use.
std::string py_str(const Json& value);

std::string py_repr_value(const Json& value) {
    return value.is_string() ? text::py_repr(value.get_ref<const std::string&>()) : py_str(value);
}

std::string py_str(const Json& value) {
    if (value.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : value) items.push_back(py_repr_value(item));
        return "[" + text::join(items, ", ") + "]";
    }
    if (value.is_object()) {
        std::vector<std::string> items;
        for (auto it = value.begin(); it != value.end(); ++it) {
            items.push_back(text::py_repr(it.key()) + ": " + py_repr_value(*it));
        }
        return "{" + text::join(items, ", ") + "}";
    }
    return value.is_string() ? value.get<std::string>() : json::text_form(value);
}


// The value's text form read as a real number: numbers and numeric text; nothing for anything else.
std::optional<double> number_of(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return text::parse_real(value->get_ref<const std::string&>());
    return std::nullopt;
}

// Entries of a list setting, 0 for anything that is not a list.
int list_size(const SettingsMap& map, std::string_view key) {
    const Json* value = find(map, key);
    return value && value->is_array() ? static_cast<int>(value->size()) : 0;
}

std::vector<std::string> list_texts(const SettingsMap& map, std::string_view key) {
    std::vector<std::string> out;
    const Json* value = find(map, key);
    if (value && value->is_array()) {
        for (const auto& item : *value) out.push_back(py_str(item));
    }
    return out;
}

bool is_text_or_number(const Json* value, const char* text, int number) {
    if (value == nullptr) return false;
    if (value->is_string()) return value->get_ref<const std::string&>() == text;
    return value->is_number() && value->get<double>() == number;
}

std::string remap_text(const SlotRemap& remap) {
    std::vector<std::string> pairs;
    for (const auto& [from, to] : remap) pairs.push_back(std::to_string(from) + ": " + std::to_string(to));
    return "{" + text::join(pairs, ", ") + "}";
}

double kib(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1024.0; }

// What the pipeline needs from the source archive itself, read in one visit.
struct SourceArchive {
    std::vector<std::string> names;
    std::optional<std::string> colour_plan;  // raw bytes of the per-layer plan, read only when pauses are asked for

    bool has(std::string_view name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};

SourceArchive read_source_archive(const std::string& path, bool wants_colour_plan) {
    const zip::Reader archive(path);
    SourceArchive out{archive.names(), std::nullopt};
    if (wants_colour_plan) out.colour_plan = archive.read_if_present(CUSTOM_GCODE_PER_LAYER);
    return out;
}

struct Inputs {
    SettingsMap source;
    SettingsMap reference;
    SourceArchive archive;
};

// Both settings documents and the source's member list. The reference is read beside the source, since parsing
// a settings document is the larger part of reading either; failures still surface as if read in turn: the
// source's first, then the reference's.
Inputs read_inputs(const ConvertArgs& args) {
    auto second = std::async(std::launch::async, [&] {
        SettingsMap reference = read_project_settings(args.reference_path);
        return std::make_pair(std::move(reference), read_source_archive(args.source_path, args.settings.insert_swap_pauses));
    });
    SettingsMap source;
    try {
        source = read_source_settings(args.source_path).first;
    } catch (...) {
        second.wait();
        throw;
    }
    auto [reference, archive] = second.get();
    return {std::move(source), std::move(reference), std::move(archive)};
}

// ---- settings stages, in pipeline order ----

void mark_converted(SettingsMap& merged) {
    auto it = merged.find("print_settings_id");
    if (it != merged.end() && json::truthy(*it)) *it = py_str(*it) + CONVERTED_SUFFIX;
}

SettingsMap add_reference_defaults(SettingsMap merged, const SettingsMap& reference) {
    json::MemberIndex members(merged);
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        if (!members.find(it.key())) members.set(it.key(), *it);
    }
    return merged;
}

void apply_mode_fixups(SettingsMap& merged, const SettingsMap& reference, bool bambu_mode) {
    if (!bambu_mode) {
        merged["wipe_tower_wall_type"] = "rectangle";
    } else if (const Json* printers = find(reference, "print_compatible_printers")) {
        merged["print_compatible_printers"] = *printers;
    }
}

// The source's preset inheritance means nothing on the target; keep the list's shape only.
void blank_inherits_group(SettingsMap& merged) {
    auto it = merged.find("inherits_group");
    if (it == merged.end()) return;
    const std::size_t n = it->is_array() ? it->size() : 0;
    Json blanks = Json::array();
    for (std::size_t i = 0; i < n; ++i) blanks.push_back("");
    *it = std::move(blanks);
}

int fix_slot_sentinels(SettingsMap& merged) {
    int fixed = 0;
    for (std::string_view key : detail::FILAMENT_SLOT_SENTINEL_KEYS) {
        auto it = merged.find(key);
        if (it == merged.end() || !is_text_or_number(&*it, "0", 0)) continue;
        *it = "1";
        ++fixed;
    }
    return fixed;
}

int fix_zero_line_widths(SettingsMap& merged, const SettingsMap& reference) {
    int fixed = 0;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        const std::string& key = it.key();
        if (key != "line_width" && !text::ends_with(key, "_line_width")) continue;
        auto value = number_of(&*it);
        if (!value || *value != 0.0) continue;
        const Json* fallback = find(reference, key);
        auto positive = number_of(fallback);
        if (!positive || !(*positive > 0.0)) continue;
        *it = *fallback;
        ++fixed;
    }
    return fixed;
}

int fix_negative_sentinels(SettingsMap& merged, const SettingsMap& reference) {
    int fixed = 0;
    for (std::string_view key : detail::NEGATIVE_SENTINEL_KEYS) {
        auto it = merged.find(key);
        const Json* fallback = find(reference, key);
        if (it == merged.end() || fallback == nullptr) continue;
        auto value = number_of(&*it);
        if (!value || *value != -1.0) continue;
        *it = *fallback;
        ++fixed;
    }
    return fixed;
}

int remap_enumerations(SettingsMap& merged) {
    int fixed = 0;
    for (const auto& [key, values] : detail::VALUE_REMAP) {
        auto it = merged.find(key);
        if (it == merged.end() || !it->is_string()) continue;
        auto renamed = values.find(it->get_ref<const std::string&>());
        if (renamed == values.end()) continue;
        *it = renamed->second;
        ++fixed;
    }
    return fixed;
}

// Variable layer heights break the prime tower, and a height profile breaks tree supports, on the target.
void guard_variable_layer_height(SettingsMap& merged, const SourceArchive& archive) {
    const bool has_vlh = archive.has(LAYER_CONFIG_RANGES) || archive.has(LAYER_HEIGHTS_PROFILE);
    say(text::printf("STAGE  vlh: %s", py_bool(has_vlh)));
    if (has_vlh && is_text_or_number(find(merged, "enable_prime_tower"), "1", 1)) {
        merged["enable_prime_tower"] = "0";
        say("STAGE  prime-tower: disabled — VLH present (layer_config_ranges or layer_heights_profile)");
    }
    const Json* support = find(merged, "support_type");
    if (support && text::contains(py_str(*support), "tree") && archive.has(LAYER_HEIGHTS_PROFILE)) {
        merged["support_type"] = "normal(auto)";
        say("STAGE  supports: tree→normal(auto) — layer_heights_profile.txt present (VLH conflict)");
    }
}

SettingsMap run_rules(SettingsMap merged, const SettingsMap& source, const ConvertArgs& args, DiffBuilder& diff) {
    if (!args.settings.apply_rules || args.rules.empty()) {
        say(text::printf("STAGE  rules: skipped (apply_rules=%s, n_rules=%d)", py_bool(args.settings.apply_rules),
                         static_cast<int>(args.rules.size())));
        return merged;
    }
    auto [ruled, matches] = apply_rules(merged, args.rules, FilamentContext::from_settings(source));
    diff.extend_rules_matched(matches);
    for (const auto& match : matches) {
        say(text::printf("RULE   %s (priority %lld) matched — %d overrides applied", text::py_repr(match.rule_name).c_str(),
                         static_cast<long long>(match.priority), static_cast<int>(match.overrides_applied.size())));
    }
    if (matches.empty()) say("STAGE  rules: no rules matched");
    return std::move(ruled);
}

void apply_advanced_overrides(SettingsMap& merged, const Json& overrides, DiffBuilder& diff) {
    if (!overrides.is_object()) return;
    int applied = 0;
    json::MemberIndex members(merged);
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        members.set(it.key(), *it);
        diff.record_advanced_override(it.key(), *it);
        ++applied;
    }
    if (applied > 0) say(text::printf("STAGE  advanced-overrides: %d keys", applied));
}

// How many entries every per-filament list gets; the first row that holds decides.
int target_slot_count(const SettingsMap& source, const SettingsMap& reference, const ConvertArgs& args, int n_src,
                      bool painted) {
    const int n_ref_listed = list_size(reference, "filament_settings_id");
    const int n_ref = n_ref_listed > 0 ? n_ref_listed : detail::U1_TOOLHEADS_DEFAULT;
    if (args.preserve_bambu_metadata && n_src > 0) return n_src;
    if (!args.settings.slot_map.empty()) return detail::U1_TOOLHEADS_DEFAULT;
    if (painted) return n_src;
    if (n_src > 0 && find(source, "printer_model") == nullptr) return n_src;  // PrusaSlicer, Cura, unrecognised
    if (n_src > 0) return std::min(n_src, n_ref);
    if (find(source, "filament_settings_id") != nullptr) return n_ref;
    return 1;
}

void fit_nozzle_lists(SettingsMap& merged, int n_target) {
    for (const char* key : NOZZLE_LIST_KEYS) {
        auto it = merged.find(key);
        if (it == merged.end() || !it->is_array() || it->empty()) continue;
        const std::size_t n = static_cast<std::size_t>(n_target);
        if (it->size() > n) it->erase(it->begin() + static_cast<std::ptrdiff_t>(n), it->end());
        while (it->size() < n) it->push_back(it->back());
    }
}

// Bambu references store some per-filament lists with several entries per slot (one per nozzle kind); give each
// target slot the same number of entries.
void fix_filament_strides(SettingsMap& merged, const SettingsMap& source, const SettingsMap& reference, int n_target) {
    const int n_ref_slots = list_size(reference, "filament_settings_id");
    if (n_ref_slots > 0) {
        for (auto it = reference.begin(); it != reference.end(); ++it) {
            const std::string& key = it.key();
            if (!text::starts_with(key, "filament_") || !it->is_array()) continue;
            if (const Json* own = find(source, key); own && json::truthy(*own)) continue;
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
    }
    say(text::printf("STAGE  filament-stride-fix: done (n_ref_slots=%d)", n_ref_slots));
}

// The colour-swap pause document, when the plan needs one. Sets the report's pause fields.
std::optional<std::string> plan_swap_pauses(const SourceArchive& archive, const SettingsMap& source,
                                            const SettingsMap& merged, const SlotRemap& remap, DiffBuilder& diff) {
    if (!archive.colour_plan) {
        diff.report().swap_pauses_skipped_painted = true;
        say("STAGE  swap-pauses: skipped — no custom_gcode_per_layer.xml (painted model)");
        return std::nullopt;
    }
    const std::string plan = utf8::decode_strict(*archive.colour_plan);
    const Json* pause = find(merged, "machine_pause_gcode");
    const std::string pause_gcode = pause ? py_str(*pause) : "M600";
    auto [paused, instructions] = insert_swap_pauses(plan, remap, list_texts(source, "filament_colour"), pause_gcode);
    if (instructions.empty()) return std::nullopt;
    const int inserted = static_cast<int>(instructions.size());
    diff.report().swap_instructions = std::move(instructions);
    say(text::printf("STAGE  swap-pauses: %d pauses inserted", inserted));
    return metadata::rewrite_custom_gcode_per_layer(paused, pause_gcode);
}

}  // namespace

bool is_painted_model(const std::vector<std::string>& archive_names, int filament_count) {
    const bool has_plan =
        std::find(archive_names.begin(), archive_names.end(), CUSTOM_GCODE_PER_LAYER) != archive_names.end();
    return !has_plan && filament_count > 1;
}

namespace detail {

SettingsMap apply_identity_swap(const SettingsMap& source_cfg, const SettingsMap& reference_cfg, DiffBuilder& diff) {
    SettingsMap merged = source_cfg;
    for (std::string_view key : IDENTITY_COPY_KEYS) {
        const Json* target = find(reference_cfg, key);
        if (target == nullptr) continue;
        const Json* old = find(merged, key);
        const Json from = old ? *old : Json(nullptr);
        if (from != *target) diff.record_identity_swap(std::string(key), from, *target);
        merged[std::string(key)] = *target;
    }
    return merged;
}

SettingsMap collapse_extruder_lists(SettingsMap settings, const SettingsMap& reference) {
    json::MemberIndex members(settings);
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        if (text::starts_with(it.key(), "filament_") || it->is_array()) continue;
        Json* own = members.find(it.key());
        if (!own || !own->is_array()) continue;
        *own = own->empty() ? *it : Json(std::move((*own)[0]));
    }
    return settings;
}

}  // namespace detail

ConversionResult convert(const ConvertArgs& args) {
    const auto started = std::chrono::steady_clock::now();
    const ConversionSettings& settings = args.settings;
    const bool bambu_mode = args.preserve_bambu_metadata;
    const std::string source_name = fs::path(args.source_path).filename().string();
    const std::string reference_stem = fs::path(args.reference_path).stem().string();

    say(text::printf("START  %s  (%.1f KB)  profile=%s  rules=%s  clamp=%s  painting=%s", source_name.c_str(),
                     kib(fs::file_size(args.source_path)), reference_stem.c_str(), py_bool(settings.apply_rules),
                     py_bool(settings.clamp_speeds), py_bool(settings.preserve_color_painting)));

    const auto [source, reference, archive] = read_inputs(args);
    const int n_src = list_size(source, "filament_settings_id");
    const bool painted = is_painted_model(archive.names, n_src);
    const Json* printer = find(source, "printer_model");
    const Json* layer_height = find(source, "layer_height");
    say(text::printf("SOURCE printer=%s  layer_height=%s  filaments=%s", printer ? py_str(*printer).c_str() : "?",
                     layer_height ? py_str(*layer_height).c_str() : "?",
                     text::py_list(list_texts(source, "filament_settings_id")).c_str()));

    DiffBuilder diff(source_name, fs::path(args.output_path).filename().string(), reference_stem);

    SettingsMap merged = detail::apply_identity_swap(source, reference, diff);
    mark_converted(merged);
    say(text::printf("STAGE  identity-swap: %d keys updated", static_cast<int>(diff.build().identity_swaps.size())));

    auto [swapped, gcode_events] = swap_gcode(merged, reference);
    merged = std::move(swapped);
    diff.extend_gcode_swaps(gcode_events);
    say(text::printf("STAGE  gcode-swap: %d blocks replaced", static_cast<int>(gcode_events.size())));

    KeySet schema;
    for (auto it = reference.begin(); it != reference.end(); ++it) schema.insert(it.key());
    auto [filtered, dropped] = filter_to_schema(merged, schema, SCHEMA_KEEP_KEYS);
    merged = std::move(filtered);
    diff.extend_keys_dropped(dropped);
    say(text::printf("STAGE  key-filter: %d keys dropped", static_cast<int>(dropped.size())));

    merged = add_reference_defaults(std::move(merged), reference);
    apply_mode_fixups(merged, reference, bambu_mode);
    blank_inherits_group(merged);
    merged = detail::collapse_extruder_lists(std::move(merged), reference);
    say("STAGE  collapse-lists: done");

    const int slot = fix_slot_sentinels(merged);
    const int lw = fix_zero_line_widths(merged, reference);
    if (lw != 0) say(text::printf("STAGE  sentinels: lw_zero=%d", lw));
    const int neg = fix_negative_sentinels(merged, reference);
    const int enums = remap_enumerations(merged);
    if (slot != 0 || neg != 0 || enums != 0) {
        say(text::printf("STAGE  sentinels: slot=%d neg=%d enum=%d lw=%d", slot, neg, enums, lw));
    }

    if (settings.clamp_speeds) {
        auto [clamped, clamp_events] = clamp_numeric_ceilings(merged, reference);
        merged = std::move(clamped);
        diff.extend_values_clamped(clamp_events);
        say(text::printf("STAGE  clamp: %d values clamped", static_cast<int>(clamp_events.size())));
    } else {
        say("STAGE  clamp: skipped");
    }

    guard_variable_layer_height(merged, archive);
    merged = run_rules(std::move(merged), source, args, diff);
    apply_advanced_overrides(merged, settings.advanced_overrides, diff);

    const int n_target = target_slot_count(source, reference, args, n_src, painted);
    const SlotRemap remap = detail::normalise_filament_arrays(merged, source, diff, settings.slot_map, n_target);
    fit_nozzle_lists(merged, n_target);
    say("STAGE  filament-normalise: remap=" + remap_text(remap));

    if (bambu_mode) {
        detail::map_filaments_to_reference(merged, source, reference, n_target);
        say("STAGE  filament-profile-remap: done");
        fix_filament_strides(merged, source, reference, n_target);
    }

    std::optional<std::string> pause_document;
    if (settings.insert_swap_pauses) pause_document = plan_swap_pauses(archive, source, merged, remap, diff);

    const Json* target_model = find(reference, "printer_model");
    detail::write_output_archive({args.source_path, args.reference_path, args.output_path, merged, remap, diff,
                                  std::move(pause_document), bambu_mode, target_model ? py_str(*target_model) : "",
                                  &source});

    const DiffReport& report = diff.build();
    const Json counts = report.counts();
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto count = [&](const char* key) { return counts[key].get<int>(); };
    say(text::printf("DONE   %s  (%.1f KB)  elapsed=%.0f ms  identity=%d  gcode=%d  dropped=%d  clamped=%d  rules=%d  slots=%d",
                     report.output_filename.c_str(), kib(fs::file_size(args.output_path)), elapsed_ms,
                     count("identity_swaps"), count("gcode_swaps"), count("keys_dropped"), count("values_clamped"),
                     count("rules_matched"), count("slot_remaps")));
    return {args.output_path, std::move(diff.build())};
}

}  // namespace plyv::converter
