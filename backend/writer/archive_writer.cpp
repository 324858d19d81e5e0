// The output archive: settings replaced, model part and metadata rewritten, everything else copied raw.
#include "backend/writer/archive_writer.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "backend/project/archive_members.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/repeated_members.hpp"
#include "backend/report/setting_table.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/generated_documents.hpp"
#include "backend/writer/height_gcode.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/model_parts.hpp"
#include "backend/writer/producer.hpp"
#include "backend/writer/prusa_volumes.hpp"
#include "backend/writer/start_tags.hpp"
#include "backend/writer/triangle_paint.hpp"
#include "backend/writer/xml_walk.hpp"

namespace plyv::writer {
namespace {

constexpr const char* LOGGER = "plyv.converter";

}  // namespace

std::optional<std::string_view> remapped_value(std::string_view key, std::string_view value) {
    return report::renamed_value(key, value);
}

std::string rewrite_model_settings(std::string_view xml_text, FilamentNumbers& numbers,
                                   const std::set<std::string, std::less<>>& stripped_members) {
    if (!xml::is_well_formed(xml_text)) return std::string(xml_text);
    const std::vector<StartTag> metadata = start_tags(xml_text, "metadata");
    std::vector<TextEdit> edits;
    const auto set = [&](const StartTag& tag, std::string_view value) {
        if (const auto* attribute = tag.attribute("value")) {
            edits.push_back(set_value(*attribute, value));
            return;
        }
        // No value yet: it goes after the last attribute.
        const std::size_t at = tag.attributes.empty() ? tag.start + 1 + tag.name.size() : tag.attributes.back().value_end + 1;
        edits.push_back({at, at, " value=\"" + attribute_text(value) + "\""});
    };
    const auto value_of = [](const StartTag& tag) {
        const auto* attribute = tag.attribute("value");
        return attribute ? std::string_view(attribute->value) : std::string_view();
    };
    const auto key_of = [](const StartTag& tag) {
        const auto* attribute = tag.attribute("key");
        return attribute ? std::string_view(attribute->value) : std::string_view();
    };

    // Objects that disagree on raft layers all lose their raft; an object without the setting has none.
    std::vector<const StartTag*> rafts;
    std::set<std::string> raft_values;
    for (const auto& tag : metadata) {
        if (key_of(tag) != "raft_layers") continue;
        rafts.push_back(&tag);
        raft_values.insert(tag.attribute("value") ? std::string(value_of(tag)) : "0");
    }
    if (rafts.size() < start_tags(xml_text, "object").size()) raft_values.insert("0");
    const bool level_rafts = raft_values.size() > 1;

    for (const auto& tag : metadata) {
        const std::string_view key = key_of(tag);
        if (level_rafts && key == "raft_layers") {
            set(tag, "0");
        } else if (auto renamed = remapped_value(key, value_of(tag))) {
            set(tag, *renamed);
        } else if (key == "extruder" && tag.attribute("value")) {
            auto slot = text::parse_int(value_of(tag));
            if (!slot || *slot < 1 || *slot > INT32_MAX) continue;  // 0 and the like name no source slot
            const int moved = numbers.moved(static_cast<int>(*slot), 1, "model_settings.config");
            if (moved != *slot) set(tag, std::to_string(moved));
        } else if (key == "filament_maps") {
            if (text::split_ws(value_of(tag)).empty()) continue;
            // A nozzle group per filament, not a toolhead: the U1 has one group, as its own projects write.
            set(tag, text::join(std::vector<std::string>(static_cast<std::size_t>(numbers.target_count()), "1"), " "));
        } else if (key == "filament_map_mode") {
            set(tag, "Auto For Flush");
        } else if (stripped_members.count(value_of(tag)) != 0) {
            set(tag, "");  // the member it names (the source's sliced G-code) is not in the output
        }
    }
    std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
    std::string out(xml_text);
    apply_edits(out, edits);
    return out;
}

std::string rewrite_model_settings(std::string_view xml_text, const project::SlotRemap& remap, int n_target) {
    FilamentNumbers numbers(remap, n_target);
    return rewrite_model_settings(xml_text, numbers, {});
}

// Scans the text for the attribute instead of parsing the part. When no value changes, the text
// comes back identical, and write_archive() relies on that to decide whether a part can be copied
// as stored.
std::string remap_painting(std::string model_xml, FilamentNumbers& numbers, const std::string& where) {
    static constexpr std::string_view ATTRIBUTE = "paint_color=\"";
    std::vector<TextEdit> edits;
    for (std::size_t at = 0; (at = model_xml.find(ATTRIBUTE, at)) != std::string::npos;) {
        const std::size_t start = at + ATTRIBUTE.size();
        const std::size_t end = model_xml.find('"', start);
        // An unclosed quote ends the scan; edits found before it are still applied.
        if (end == std::string::npos) break;
        // Continuing from the closing quote guarantees progress and keeps the search out of the
        // value just read.
        at = end;
        // The first test covers a match at offset 0, where there is no character before the
        // attribute to look at. Otherwise a blank must precede the name, which rules out names
        // that merely end in the same letters.
        if (start == ATTRIBUTE.size() || !std::isspace(static_cast<unsigned char>(model_xml[start - ATTRIBUTE.size() - 1]))) {
            continue;  // part of a longer attribute name
        }
        // The views point into model_xml, so the text must stay untouched until the loop is done.
        const std::string_view value(model_xml.data() + start, end - start);
        // A painted face of a filament the target lacks goes back to its part's own filament (state 0).
        auto moved = remap_paint(value, [&](int state) { return state == 0 ? 0 : numbers.moved(state, 0, where); });
        // No result from remap_paint() leaves the attribute as it stands; an unchanged one adds no
        // edit.
        if (moved && *moved != value) edits.push_back({start, end, std::move(*moved)});
    }
    apply_edits(model_xml, edits);
    return model_xml;
}

std::string translate_prusa_model(std::string model) {
    // One pass over the markup renames the painting and drops PrusaSlicer's own metadata together. Every change
    // is made on the markup itself: text, comments and attribute values that only look like the patterns stay
    // as they are, and the output is well-formed whenever the input is.
    const std::size_t painted = writer::mmu_paint_count(model);
    const bool has_version = text::contains(model, "BambuStudio:3mfVersion");
    std::vector<TextEdit> edits;
    bool seen_root = false, seen_application = false, seen_resources = false;
    std::size_t trailing_blanks = std::string::npos;  // where the blanks ending the last text token start
    struct OpenMetadata {
        std::size_t from = 0;
        bool prusa = false;
        std::vector<TextEdit> paint;  // its own tag's painting, kept only when the element stays
    };
    std::optional<OpenMetadata> metadata;
    // A metadata element that does not end right away stays, painting renamed.
    const auto keep_open_metadata = [&] {
        if (!metadata) return;
        for (auto& edit : metadata->paint) edits.push_back(std::move(edit));
        metadata.reset();
    };
    const bool whole = xml::tokenize(model, [&](const xml::Token& token) {
        const std::size_t blanks_before = trailing_blanks;
        trailing_blanks = std::string::npos;
        if (token.kind == xml::Token::Text) {
            std::size_t at = token.end;
            while (at > token.start && std::isspace(static_cast<unsigned char>(model[at - 1]))) --at;
            trailing_blanks = at;
            return;
        }
        if (token.kind == xml::Token::EndTag) {
            if (metadata && token.name == "metadata") {
                edits.push_back({metadata->from, token.end, metadata->prusa ? "" : std::string(TRANSLATED_APPLICATION)});
                metadata.reset();
            }
            keep_open_metadata();
            return;
        }
        keep_open_metadata();
        if (token.kind != xml::Token::StartTag) return;
        if (token.name == "resources" && !seen_resources) {
            seen_resources = true;
            if (!has_version) edits.push_back({token.start, token.start, std::string(TRANSLATED_VERSION)});
        }
        if (token.name == "metadata" && !token.self_closing) {
            if (const auto* name = token.attribute("name")) {
                const bool prusa = text::starts_with(name->value, "slic3rpe:");
                if (prusa || (name->value == "Application" && !seen_application)) {
                    if (!prusa) seen_application = true;
                    metadata = OpenMetadata{prusa && blanks_before != std::string::npos ? blanks_before : token.start, prusa, {}};
                    if (painted != 0) writer::mmu_paint_edits(token, model, metadata->paint);
                    return;
                }
            }
        }
        // A painted tag's attributes are renamed; PrusaSlicer's other attributes go.
        const bool paint = painted != 0 && token.attribute("slic3rpe:mmu_segmentation") != nullptr;
        for (const auto& a : token.attributes) {
            if (paint && writer::mmu_paint_edit(a, model, edits)) continue;
            if (a.name == "xmlns:slic3rpe" || text::starts_with(a.name, "slic3rpe:")) edits.push_back({a.start, a.end, ""});
        }
        if (!seen_root) {
            seen_root = true;
            // A second declaration of the prefix would make the model part malformed.
            if (token.name == "model" && token.attribute("xmlns:BambuStudio") == nullptr) {
                edits.push_back({token.attributes_end, token.attributes_end,
                                 " xmlns:BambuStudio=\"" + std::string(BAMBU_STUDIO_NAMESPACE) + "\""});
            }
        }
    });
    if (whole) {
        keep_open_metadata();
        apply_edits(model, edits);
    }
    if (painted != 0) {
        log::info(LOGGER, text::printf("STAGE  prusa-paint: %zu mmu_segmentation attrs → paint_color", painted));
    }
    return model;
}

namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A printable_area value as an outline; missing or empty means the origin alone.
std::vector<std::string> outline_of(const Json* area) {
    if (area == nullptr || !json::has_content(*area)) return {"0x0"};
    std::vector<std::string> points;
    if (area->is_array()) {
        for (const auto& point : *area) points.push_back(json::text_form(point));
    } else {
        points.push_back(json::text_form(*area));
    }
    return points;
}

const char* placement_log_line(PlacementRule rule) {
    // There is no default case, so a compiler that checks enum switches can point here when a rule
    // is added; the empty string after the switch is for values outside the enum.
    switch (rule) {
        case PlacementRule::kept: return "STAGE  bed-shift: skipped (multi-plate or no shift needed)";
        case PlacementRule::shifted: return "STAGE  bed-shift: build items shifted to U1 bed origin";
        case PlacementRule::centred: return "STAGE  bed-shift: layout centred on the target bed";
        case PlacementRule::does_not_fit: return "STAGE  bed-shift: build items shifted; the layout is larger than the bed";
    }
    return "";
}

// The output archive, with a record of what the checks read of it when one is asked for.
class OutputArchive {
public:
    // The record is borrowed and may be null, which turns the noting off.
    OutputArchive(const std::string& path, project::ArchiveContents* record) : out_(path), record_(record) {}

    void add(std::string_view name, std::string data) {
        // Must come before the move below, which empties the data. The callable postpones the copy
        // until note() knows that it wants one.
        note(name, [&] { return data; });
        out_.add(name, std::move(data));
    }
    void add_with_header(const zip::EntryInfo& header, std::string data) {
        note(header.name, [&] { return data; });
        out_.add_with_header(header, std::move(data));
    }
    void copy_raw(const zip::Reader& source, const zip::EntryInfo& entry) {
        // The member is decompressed only if the record needs its text; the copy itself passes the
        // stored bytes along.
        note(entry.name, [&] { return source.read(entry); });
        out_.copy_raw(source, entry);
    }
    void close() { out_.close(); }

private:
    template <class Data>
    void note(std::string_view name, const Data& data) {
        if (record_ == nullptr || (!name.empty() && name.back() == '/')) return;
        // Repeated names are listed as often as they are written, while their text is kept from
        // the first one; directory entries are not noted.
        record_->members.emplace_back(name);
        // A repeated name reads back as its first member.
        if (project::is_document(name) && record_->documents.count(std::string(name)) == 0) {
            record_->documents.emplace(name, data());
        }
    }

    zip::Writer out_;
    project::ArchiveContents* record_;
};

// A copied member is never inflated on the way: its data is checked beside the rewrites, so a damaged source
// cannot come out as a converted project.
class CopiesChecked {
public:
    CopiesChecked(const zip::Reader& source, const std::function<MemberRole(const std::string&)>& role_of, bool bambu_mode) {
        for (const zip::EntryInfo& entry : source.entries()) {
            if (!entry.is_dir() && copied_unread(role_of(entry.name), bambu_mode)) copied_.push_back(&entry);
        }
        checked_ = std::async(std::launch::async, [&source, this] { source.verify(copied_); });
    }
    ~CopiesChecked() {
        if (checked_.valid()) checked_.wait();
    }
    // Rethrows what the check found.
    void wait() { checked_.get(); }

private:
    std::vector<const zip::EntryInfo*> copied_;
    std::future<void> checked_;
};

// One conversion's archive: the source's members in order, each as its role says, then the documents the
// target needs beside them.
class ArchiveWriting {
public:
    ArchiveWriting(const OutputArchiveArgs& args, const zip::Reader& source, const std::string& source_name)
        : args_(args),
          source_(source),
          source_name_(source_name),
          merged_(args.new_project_settings),
          bambu_mode_(args.preserve_bambu_metadata),
          has_settings_(source.has(project::PROJECT_SETTINGS)),
          copies_(source, [this](const std::string& name) { return role_of(name); }, bambu_mode_),
          names_(source.names()),
          has_model_settings_(source.has(project::MODEL_SETTINGS)),
          // Read once: the plates, the parts that print nothing and the rewrite all take it.
          model_settings_(has_model_settings_ ? std::optional<std::string>(read_text(source, source_name,
                                                                                      *source.find(project::MODEL_SETTINGS)))
                                              : std::nullopt),
          src_outline_(source_bed_outline(source, has_settings_ ? args.source_settings : nullptr)),
          ref_outline_(outline_of(json::find(merged_, "printable_area"))),
          out_(args.output_path, args.written),
          source_plate_(source.read_if_present(project::PLATE_DOCUMENT)),
          pause_gcode_(pause_gcode_of(merged_)),
          // Mixed filaments keep their numbers where the output defines them.
          numbers_(args.remap, target_filament_count(merged_, args.remap), args.mixed_filaments) {
        for (const auto& name : names_) {
            if (is_slice_artifact(name) && name != project::PLATE_DOCUMENT) stripped_.insert(name);
        }
        // PrusaSlicer's volumes become parts of their object (model part, model settings and PrusaSlicer's own config).
        if (const auto* entry = source.find(project::PRUSA_MODEL_CONFIG)) {
            prusa_objects_ = prusa_volumes(read_text(source, source_name, *entry));
        }
    }

    ArchiveOutcome run() {
        plan_models();
        for (const zip::EntryInfo& entry : source_.entries()) {
            // Links are not project members: unpacked, one could point anywhere on the user's disk.
            if (entry.is_symlink()) continue;
            switch (role_of(entry.name)) {
                case MemberRole::outside:
                case MemberRole::translated: break;
                case MemberRole::stripped: outcome_.stripped.push_back(entry.name); break;
                case MemberRole::height_gcode: write_height_gcode(entry); break;
                case MemberRole::project_settings: out_.add(entry.name, settings_bytes_); break;
                case MemberRole::root_model: write_root_model(entry); break;
                case MemberRole::model_part: write_model_part(entry); break;
                case MemberRole::model_settings: write_model_settings(entry); break;
                case MemberRole::layer_document: write_layer_document(entry); break;
                case MemberRole::slice_info: write_slice_info(entry); break;
                case MemberRole::colour_plan: write_colour_plan(entry); break;
                case MemberRole::copied: out_.copy_raw(source_, entry); break;
            }
        }
        // Pauses planned from the parts' heights make the colour plan of a project that had none.
        if (args_.custom_gcode_xml_override && !source_.has(project::CUSTOM_GCODE_PER_LAYER) &&
            !source_.has(PRUSA_HEIGHT_GCODE)) {
            out_.add(project::CUSTOM_GCODE_PER_LAYER, colour_plan(*args_.custom_gcode_xml_override));
        }
        copies_.wait();

        out_.add(project::PLATE_DOCUMENT, plate_document(merged_, source_plate_));
        if (!has_settings_) {
            out_.add(project::PROJECT_SETTINGS, settings_bytes_);
            if (!has_model_settings_) write_made_model_settings();
            if (!source_.has(project::SLICE_INFO)) {
                out_.add(project::SLICE_INFO, minimal_slice_info(args_.target_printer_model));
            }
        } else if (!has_model_settings_ && args_.reference.model_settings) {
            // The reference lends its model settings only to a project that has settings but no model settings.
            out_.add(project::MODEL_SETTINGS, *args_.reference.model_settings);
        }
        // PrusaSlicer-family readers find the parts' extruders in their own dialect; the target does not read it.
        if (!models_.split_objects.empty()) {
            out_.add(project::PRUSA_MODEL_CONFIG, prusa_part_config(models_.split_objects, numbers_));
        }
        if (!source_.has(CONTENT_TYPES)) out_.add(CONTENT_TYPES, default_content_types());
        if (!source_.has(PACKAGE_RELATIONSHIPS)) out_.add(PACKAGE_RELATIONSHIPS, default_package_relationships());

        for (auto& warning : numbers_.warnings()) outcome_.warnings.push_back(std::move(warning));
        // The reader gave each repeated name once, so the output holds it once.
        if (auto warning = project::repeated_members_warning(source_name_, source_.repeated_names())) {
            outcome_.warnings.push_back(std::move(*warning));
        }
        out_.close();
        return std::move(outcome_);
    }

private:
    static std::string pause_gcode_of(const SettingsMap& merged) {
        const Json* pause = json::find(merged, "machine_pause_gcode");
        return pause ? json::text_form(*pause) : "M600";
    }

    MemberRole role_of(const std::string& name) const { return member_role(name, has_settings_, bambu_mode_); }

    // The root model names a producer of the target's family: the source's own when it is one, else the reference's.
    std::string producer_of(const std::string& model) const {
        const auto own = model_application(model);
        if (own && of_target_family(*own, bambu_mode_)) return *own;
        return output_producer(own, args_.reference.application, merged_, bambu_mode_);
    }

    // Every model part as it will be written, before anything is written.
    void plan_models() {
        models_ = plan_model_parts(
            {.source = source_,
             .source_name = source_name_,
             .bambu_mode = bambu_mode_,
             .has_settings = has_settings_,
             .model_settings = model_settings_,
             // Generated model settings need the model part's ids: taken while its text is in hand.
             .generates_model_settings = !has_settings_ && !has_model_settings_,
             .prusa_objects = prusa_objects_,
             .producer_of = [this](const std::string& model) { return producer_of(model); },
             .src_outline = src_outline_,
             .ref_outline = ref_outline_,
             .merged = merged_,
             .source_parts = args_.source_parts,
             .records_facts = args_.written != nullptr},
            numbers_);
        settings_bytes_ = json::write_pretty(models_.per_plate_settings ? *models_.per_plate_settings : merged_);
        if (args_.written != nullptr && models_.facts) args_.written->models = std::move(*models_.facts);
    }

    // What the report says of the placement, taken as the root model is written.
    void record_placement() {
        const std::string& printer = args_.target_printer_model;
        if (models_.plates) {
            log::info(LOGGER, text::printf("STAGE  bed-shift: %zu plates laid on the target's plate grid",
                                           models_.plates->plates.size()));
            outcome_.placement = plates_record(*models_.plates, printer);
            for (auto& warning : plates_warnings(*models_.plates, ref_outline_, printer)) {
                outcome_.warnings.push_back(std::move(warning));
            }
        } else if (models_.placement) {
            log::info(LOGGER, placement_log_line(models_.placement->rule));
            outcome_.placement = placement_record(*models_.placement, printer);
            if (auto warning = placement_warning(*models_.placement, ref_outline_, printer)) {
                outcome_.warnings.push_back(std::move(*warning));
            }
        }
    }

    // The root model as planned; a retargeted one whose items stay goes out as stored.
    void write_root_model(const zip::EntryInfo& entry) {
        auto rewritten = models_.rewritten.find(entry.index);
        if (rewritten == models_.rewritten.end()) return out_.copy_raw(source_, entry);
        record_placement();
        out_.add_with_header(entry, std::move(rewritten->second));
        models_.rewritten.erase(rewritten);
    }

    void write_model_part(const zip::EntryInfo& entry) {
        auto rewritten = models_.rewritten.find(entry.index);
        if (rewritten == models_.rewritten.end()) return out_.copy_raw(source_, entry);
        out_.add_with_header(entry, std::move(rewritten->second));
        models_.rewritten.erase(rewritten);
    }

    void write_model_settings(const zip::EntryInfo& entry) {
        out_.add(entry.name, fit_object_layer_heights(rewrite_model_settings(*model_settings_, numbers_, stripped_),
                                                      args_.layer_limits));
    }

    // Copied as stored unless a layer height of their own is beyond what the target slices.
    void write_layer_document(const zip::EntryInfo& entry) {
        const std::string stored = source_.read(entry);
        std::string fitted = fit_member_layer_heights(entry.name, stored, args_.layer_limits);
        if (fitted == stored) out_.copy_raw(source_, entry);
        else out_.add_with_header(entry, std::move(fitted));
    }

    void write_slice_info(const zip::EntryInfo& entry) {
        out_.add(entry.name, rewrite_slice_info(read_text(source_, source_name_, entry), args_.target_printer_model));
    }

    std::string colour_plan(std::string_view document) {
        return rewrite_custom_gcode_per_layer(document, pause_gcode_, &numbers_);
    }

    void write_colour_plan(const zip::EntryInfo& entry) {
        out_.add(entry.name, colour_plan(args_.custom_gcode_xml_override ? *args_.custom_gcode_xml_override
                                                                          : read_text(source_, source_name_, entry)));
    }

    // PrusaSlicer's per-height G-code as the target's colour plan, unless the source has the target's own plan,
    // which says it all.
    void write_height_gcode(const zip::EntryInfo& entry) {
        if (source_.has(project::CUSTOM_GCODE_PER_LAYER)) return;
        // Written with the source's filament numbers, then moved like any plan document of the target's.
        auto plan = plan_from_prusa_heights(read_text(source_, source_name_, entry), pause_gcode_);
        if (!plan) return;
        for (auto& carried : plan->entries) {
            if (carried.extruder > 0) carried.extruder = numbers_.target_of(static_cast<int>(carried.extruder)).value_or(1);
            outcome_.height_gcode_carried.push_back(std::move(carried));
        }
        log::info(LOGGER, text::printf("STAGE  height-gcode: %zu PrusaSlicer entries → custom_gcode_per_layer.xml",
                                       outcome_.height_gcode_carried.size()));
        out_.add(project::CUSTOM_GCODE_PER_LAYER, colour_plan(plan->document));
    }

    void write_made_model_settings() {
        std::string prusa_config;
        if (!prusa_objects_.empty()) {
            if (const auto* config = source_.find(project::PRUSA_CONFIG)) prusa_config = read_text(source_, source_name_, *config);
        }
        MadeModelSettings made =
            made_model_settings(models_.model_ids, names_, args_.source_path, numbers_, models_.split_objects,
                                {prusa_objects_, prusa_config, args_.object_settings}, args_.layer_limits);
        outcome_.settings_carried = std::move(made.carried);
        outcome_.settings_not_carried = std::move(made.not_carried);
        out_.add(project::MODEL_SETTINGS, std::move(made.document));
    }

    const OutputArchiveArgs& args_;
    const zip::Reader& source_;
    const std::string& source_name_;
    const SettingsMap& merged_;
    const bool bambu_mode_;
    const bool has_settings_;
    CopiesChecked copies_;
    const std::vector<std::string> names_;
    const bool has_model_settings_;
    const std::optional<std::string> model_settings_;
    const std::vector<std::string> src_outline_;
    const std::vector<std::string> ref_outline_;
    OutputArchive out_;
    const std::optional<std::string> source_plate_;
    const std::string pause_gcode_;
    FilamentNumbers numbers_;
    std::set<std::string, std::less<>> stripped_;  // slice caches the model settings may name
    std::map<std::string, PrusaObject> prusa_objects_;
    ModelPlan models_;
    std::string settings_bytes_;
    ArchiveOutcome outcome_;
};

}  // namespace

std::string read_text(const zip::Reader& archive, const std::string& archive_name, const zip::EntryInfo& entry) {
    try {
        return utf8::decode_strict(archive.read(entry));
    } catch (const utf8::DecodeError& e) {
        throw MemberEncodingError(Json{{"member", entry.name}, {"file", archive_name}, {"detail", e.what()}});
    }
}

ArchiveOutcome write_output_archive(const OutputArchiveArgs& args) {
    std::optional<zip::Reader> opened;
    const zip::Reader& source = args.source_archive ? *args.source_archive : opened.emplace(args.source_path);
    const std::string source_name = file_name(args.source_path);
    try {
        return ArchiveWriting(args, source, source_name).run();
    } catch (const zip::DamagedError&) {
        throw project::not_a_zip(source_name);
    } catch (const zip::TooLargeError& e) {
        throw project::ProfileLoadError("project-unreadable", Json{{"file", source_name}, {"detail", e.what()}});
    }
}

}  // namespace plyv::writer
