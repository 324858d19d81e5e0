// The conversion pipeline: read both projects, run the settings stages in order, fit the filament slots, write
// the archive. Each stage lives in backend/stages/; this file only sequences them and feeds report and log.
#include "backend/converter/converter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "backend/check/checker.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/project/filament_usage.hpp"
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/filament_variants.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/project_facts.hpp"
#include "backend/stages/advanced_overrides.hpp"
#include "backend/stages/filament_rules.hpp"
#include "backend/stages/filament_slots.hpp"
#include "backend/stages/gcode_swapper.hpp"
#include "backend/stages/identity.hpp"
#include "backend/stages/key_filter.hpp"
#include "backend/stages/layer_height_guards.hpp"
#include "backend/stages/layer_heights.hpp"
#include "backend/stages/reference_defaults.hpp"
#include "backend/stages/sentinels.hpp"
#include "backend/stages/slot_plan.hpp"
#include "backend/stages/stage.hpp"
#include "backend/stages/swap_pauses.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/producer.hpp"

namespace plyv::converter {
namespace {

namespace fs = std::filesystem;
using project::SlotRemap;

constexpr const char* LOGGER = "plyv.converter";

// The settings stages, in pipeline order.
constexpr std::array<stages::Stage, 12> SETTINGS_STAGES = {
    stages::swap_identity,
    stages::swap_gcode_blocks,
    stages::filter_schema,
    stages::add_reference_defaults,
    stages::apply_mode_fixups,
    stages::collapse_extruder_lists,
    stages::fix_sentinels,
    stages::clamp_ceilings,
    stages::fit_layer_heights,
    stages::guard_variable_layer_height,
    stages::apply_filament_rules,
    stages::apply_advanced_overrides,
};

// Writes one line to the log. It is not the two-language say of the command line, which takes a
// French and an English text.
void say(const std::string& line) { log::info(LOGGER, line); }

const char* bool_word(bool value) { return value ? "True" : "False"; }

// Gives an empty list for a missing key and also for a value that isn't an array: a lone string is
// not wrapped into a list of one.
std::vector<std::string> list_texts(const SettingsMap& map, std::string_view key) {
    std::vector<std::string> out;
    const Json* value = json::find(map, key);
    if (value && value->is_array()) {
        for (const auto& item : *value) out.push_back(json::printed_form(item));
    }
    return out;
}

// Divides by 1024, so 1536 bytes are logged as 1.5 KB.
double kib(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1024.0; }

struct Inputs {
    std::shared_ptr<const project::SourceProject> project;
    const SettingsMap& source;
    std::shared_ptr<const SettingsMap> reference;
    std::optional<std::string> colour_plan;  // raw bytes of the per-layer plan, read only when pauses are asked for
};

// The source, opened once for the whole conversion, and the reference's settings, kept parsed by the profile
// catalogue. A reference read for the first time is parsed beside the source; failures still surface as if read
// in turn: the source's first, then the reference's.
Inputs read_inputs(const ConvertArgs& args) {
    auto reference = std::async(std::launch::async, [&] { return profiles::profile_settings(args.reference_path); });
    std::shared_ptr<const project::SourceProject> project;
    const SettingsMap* source = nullptr;
    try {
        project = args.source_project ? args.source_project : std::make_shared<const project::SourceProject>(args.source_path);
        source = &project->settings().first;
        project::reject_source_without_objects(*project);  // from the same opening, not a second one
    } catch (...) {
        reference.wait();
        throw;
    }
    std::optional<std::string> colour_plan;
    // Read as the writer reads text members, so a plan that is not UTF-8 is refused before pauses are planned on it.
    const auto* plan = args.settings.insert_swap_pauses ? project->archive().find(project::CUSTOM_GCODE_PER_LAYER) : nullptr;
    if (plan) colour_plan = writer::read_text(project->archive(), fs::path(args.source_path).filename().string(), *plan);
    return {project, *source, reference.get(), std::move(colour_plan)};
}

// What the writer takes from the reference's archive, from one opening of it: its model settings only for a
// source that has settings but none of its own, the one case they are lent.
writer::ReferenceDocuments reference_documents(const std::string& reference_path, const zip::Reader& source) {
    const bool lends_model_settings = source.has(project::PROJECT_SETTINGS) && !source.has(project::MODEL_SETTINGS);
    writer::ReferenceDocuments documents;
    std::optional<zip::Reader> reference;
    try {
        reference.emplace(reference_path);
    } catch (const std::exception&) {
        if (lends_model_settings) throw;
        return documents;  // its settings were read from it: its model alone cannot stop a conversion
    }
    const std::string reference_name = fs::path(reference_path).filename().string();
    if (lends_model_settings) {
        if (const auto* entry = reference->find(project::MODEL_SETTINGS))
            documents.model_settings = writer::read_text(*reference, reference_name, *entry);
    }
    documents.application = writer::reference_application(*reference);
    return documents;
}

// The writer's account into the report.
void record(writer::ArchiveOutcome outcome, report::ReportBuilder& diff) {
    for (const auto& name : outcome.stripped) diff.record_slice_artifact_stripped(name);
    for (auto& entry : outcome.height_gcode_carried) diff.record_height_gcode_carried(std::move(entry));
    if (outcome.placement) diff.report().placement = std::move(*outcome.placement);
    diff.extend_settings_carried_over(outcome.settings_carried);
    diff.extend_settings_not_carried(outcome.settings_not_carried);
    for (auto& warning : outcome.warnings) diff.add_warning(std::move(warning));
}

SettingsMap run_stage(stages::Stage stage, SettingsMap working, const stages::Context& context, report::ReportBuilder& diff) {
    stages::Outcome out = stage(std::move(working), context);
    for (const auto& line : out.events.log_lines) say(line);
    stages::record(std::move(out.events), diff);
    return std::move(out.settings);
}

}  // namespace

namespace {

ConversionResult convert_project(const ConvertArgs& args);

}  // namespace

// A damaged member or a bed outline that does not read is the upload's fault wherever the conversion meets it
// (the usage and layer stages read members before the writer does): refused as the writer refuses them.
ConversionResult convert(const ConvertArgs& args) {
    const std::string source_name = fs::path(args.source_path).filename().string();
    try {
        return convert_project(args);
    } catch (const zip::DamagedError&) {
        throw project::not_a_zip(source_name);
    } catch (const zip::TooLargeError& e) {
        throw project::ProfileLoadError("project-unreadable", Json{{"file", source_name}, {"detail", e.what()}});
    } catch (const writer::BedOutlineError& e) {
        throw project::ProfileLoadError("project-unreadable", Json{{"file", source_name}, {"detail", e.what()}});
    }
}

namespace {

ConversionResult convert_project(const ConvertArgs& args) {
    const auto started = std::chrono::steady_clock::now();
    const stages::ConversionSettings& settings = args.settings;
    const bool bambu_mode = args.preserve_bambu_metadata;
    const std::string source_name = fs::path(args.source_path).filename().string();
    const std::string reference_stem = fs::path(args.reference_path).stem().string();

    say(text::printf("START  %s  (%.1f KB)  profile=%s  rules=%s  clamp=%s", source_name.c_str(),
                     kib(fs::file_size(args.source_path)), reference_stem.c_str(), bool_word(settings.apply_rules),
                     bool_word(settings.clamp_speeds)));

    const Inputs inputs = read_inputs(args);
    const SettingsMap& reference = *inputs.reference;
    // Lists kept per filament and nozzle variant read as one entry per filament from here on: the target's.
    const std::vector<std::string> target_variants = project::filament_variants_of(reference);
    project::VariantPick variant_pick = project::pick_filament_variant(inputs.source, target_variants.front());
    const SettingsMap& source = variant_pick.settings;
    const std::vector<std::string>& names = inputs.project->names();
    const int n_src = static_cast<int>(json::list_size(source, "filament_settings_id"));
    const bool painted = project::is_painted_model(names, n_src);
    const Json* printer = json::find(source, "printer_model");
    const Json* layer_height = json::find(source, "layer_height");
    say(text::printf("SOURCE printer=%s  layer_height=%s  filaments=%s", printer ? json::printed_form(*printer).c_str() : "?",
                     layer_height ? json::printed_form(*layer_height).c_str() : "?",
                     text::quoted_list(list_texts(source, "filament_settings_id")).c_str()));

    report::ReportBuilder diff(source_name, fs::path(args.output_path).filename().string(), reference_stem);
    if (!variant_pick.keys.empty()) {
        say(text::printf("STAGE  filament-variants: %zu lists read for %s", variant_pick.keys.size(),
                         target_variants.front().c_str()));
    }
    for (auto& warning : variant_pick.warnings) diff.add_warning(std::move(warning));
    const project::SourceTranslation& translation = inputs.project->translation();
    diff.extend_settings_carried_over(translation.carried);
    diff.extend_settings_not_carried(translation.not_carried);
    if (translation.settings_read > 0) {
        say(text::printf("STAGE  source-settings: %zu read, %zu carried over, %zu left at the profile's value",
                         translation.settings_read, translation.carried.size(), translation.not_carried.size()));
    }
    if (!bambu_mode && !settings.slot_map.empty()) stages::check_slot_map_fits(settings.slot_map, n_src, source_name);
    // The heights each filament prints at also place the pauses of a project without a colour plan.
    const bool part_pauses = settings.insert_swap_pauses && !inputs.colour_plan;
    std::optional<project::FilamentUsage> usage;
    if (!bambu_mode && n_src > 1) {
        usage = project::filament_usage(*inputs.project);
        if (!usage->known) usage.reset();
    }
    // What nothing prints with, whoever places the filaments: the user's map may still put one on a toolhead.
    std::vector<int> unused;
    if (usage) unused = stages::plan_slots(*usage, source, project::extruder_count(reference)).unused;

    const zip::Reader& archive = inputs.project->archive();
    const stages::Context context{source, reference, names, settings, args.rules, bambu_mode,
                                  [&archive](std::string_view name) { return archive.read_if_present(name); },
                                  std::move(unused)};

    SettingsMap merged = source;
    for (stages::Stage stage : SETTINGS_STAGES) merged = run_stage(stage, std::move(merged), context, diff);
    stages::SlotOutcome slots = stages::fit_filament_slots(std::move(merged), context, usage, painted);
    for (const auto& line : slots.log_lines) say(line);
    diff.extend_slot_remaps(slots.slot_remaps);
    for (auto& warning : slots.warnings) diff.add_warning(std::move(warning));
    merged = std::move(slots.settings);
    const SlotRemap& remap = slots.remap;
    const int n_target = slots.n_target;
    if (bambu_mode) project::spread_filament_variants(merged, inputs.source, reference, remap, n_target);

    std::optional<std::string> pause_document;
    if (settings.insert_swap_pauses) {
        stages::PausePlan plan = part_pauses && usage ? stages::plan_part_swap_pauses(*usage, source, merged, remap, slots.toolhead_of)
                                              : stages::plan_swap_pauses(inputs.colour_plan, source, merged, remap);
        // Nothing to plan from the parts' heights: reported as before, as pauses a colour plan was missing for.
        if (part_pauses && usage && plan.instructions.empty()) {
            plan.skipped_painted = true;
            plan.log_lines.push_back("STAGE  swap-pauses: skipped — no custom_gcode_per_layer.xml (painted model)");
        }
        for (const auto& line : plan.log_lines) say(line);
        if (plan.skipped_painted) diff.report().swap_pauses_skipped_painted = true;
        if (!plan.instructions.empty()) diff.report().swap_instructions = std::move(plan.instructions);
        pause_document = std::move(plan.document);
    }

    const Json* target_model = json::find(reference, "printer_model");
    project::ArchiveContents written;
    std::optional<project::ModelParts> source_parts = inputs.project->take_model_parts();
    const int n_written = writer::target_filament_count(merged, remap);
    writer::ArchiveOutcome outcome = writer::write_output_archive({
        .source_path = args.source_path,
        .output_path = args.output_path,
        .new_project_settings = merged,
        .remap = remap,
        .reference = reference_documents(args.reference_path, archive),
        .custom_gcode_xml_override = std::move(pause_document),
        .preserve_bambu_metadata = bambu_mode,
        .target_printer_model = target_model ? json::printed_form(*target_model) : "",
        // The settings already hold the target's nozzles and layer limits; the documents' own heights follow them.
        .layer_limits = stages::layer_limits(merged),
        // Mixed filaments keep their numbers where the output defines them.
        .mixed_filaments = merged.contains("mixed_filament_definitions")
                               ? stages::renumber_mixed_filaments(source, remap, n_written).numbers
                               : std::map<int, int>(),
        .source_settings = &source,
        .source_archive = &archive,
        .written = &written,
        .source_parts = source_parts ? &*source_parts : nullptr,
        .object_settings = &translation.object_settings});
    record(std::move(outcome), diff);
    // Checked from what the writer kept of the archive: reading it back would inflate and parse it all again.
    const check::Printer target{target_model ? json::printed_form(*target_model) : reference_stem, reference};
    check::Report output_check = check::check_written(fs::path(args.output_path).filename().string(), written, target);
    check::add_to_report(output_check, diff);

    const report::ConversionReport& report = diff.report();
    const Json counts = report.counts();
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto count = [&](const char* key) { return counts[key].get<int>(); };
    say(text::printf("DONE   %s  (%.1f KB)  elapsed=%.0f ms  identity=%d  gcode=%d  dropped=%d  clamped=%d  rules=%d  slots=%d",
                     report.output_filename.c_str(), kib(fs::file_size(args.output_path)), elapsed_ms,
                     count("identity_swaps"), count("gcode_swaps"), count("keys_dropped"), count("values_clamped"),
                     count("rules_matched"), count("slot_remaps")));
    return {args.output_path, std::move(diff.report()), std::move(output_check)};
}

}  // namespace

}  // namespace plyv::converter
