// The output archive: settings replaced, model part and metadata rewritten, everything else copied raw.
#include "backend/writer/archive_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <set>

#include "backend/project/archive_members.hpp"
#include "backend/project/cura_project.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/repeated_members.hpp"
#include "backend/report/setting_table.hpp"
#include "backend/stages/layer_heights.hpp"
#include "backend/writer/height_gcode.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/producer.hpp"
#include "backend/writer/prusa_volumes.hpp"
#include "backend/writer/start_tags.hpp"
#include "backend/writer/triangle_paint.hpp"
#include "backend/writer/xml_walk.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/plate_layout.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::writer {
namespace {

constexpr const char* LOGGER = "plyv.converter";


const std::vector<std::string> ORIGIN_ONLY = {"0x0"};

constexpr std::string_view CONTENT_TYPES = "[Content_Types].xml";
constexpr std::string_view PACKAGE_RELATIONSHIPS = "_rels/.rels";
constexpr std::string_view DEFAULT_CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    " <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    " <Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
    " <Default Extension=\"png\" ContentType=\"image/png\"/>\n"
    " <Default Extension=\"gcode\" ContentType=\"text/x.gcode\"/>\n"
    "</Types>\n";
constexpr std::string_view DEFAULT_PACKAGE_RELATIONSHIPS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    " <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel-1\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n"
    "</Relationships>\n";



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


std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A printable_area value as an outline; missing or empty means the origin alone.
std::vector<std::string> outline_of(const Json* area) {
    if (area == nullptr || !json::has_content(*area)) return ORIGIN_ONLY;
    std::vector<std::string> points;
    if (area->is_array()) {
        for (const auto& point : *area) points.push_back(json::text_form(point));
    } else {
        points.push_back(json::text_form(*area));
    }
    return points;
}

// Whether the source's model settings list at most one plate (a project without them has one).
bool on_one_plate(const std::optional<std::string>& model_settings) {
    if (!model_settings) return true;
    const std::size_t first = model_settings->find("<plate>");
    return first == std::string::npos || first == model_settings->rfind("<plate>");
}

const char* placement_log_line(PlacementRule rule) {
    switch (rule) {
        case PlacementRule::kept: return "STAGE  bed-shift: skipped (multi-plate or no shift needed)";
        case PlacementRule::shifted: return "STAGE  bed-shift: build items shifted to U1 bed origin";
        case PlacementRule::centred: return "STAGE  bed-shift: layout centred on the target bed";
        case PlacementRule::does_not_fit: return "STAGE  bed-shift: build items shifted; the layout is larger than the bed";
    }
    return "";
}


}  // namespace

std::optional<std::string_view> remapped_value(std::string_view key, std::string_view value) {
    return report::renamed_value(key, value);
}

bool is_slice_artifact(std::string_view name) {
    static const std::vector<re::Regex> patterns = [] {
        std::vector<re::Regex> compiled;
        for (auto pattern : SLICE_ARTIFACT_PATTERNS) compiled.emplace_back(pattern);
        return compiled;
    }();
    return std::any_of(patterns.begin(), patterns.end(), [&](const re::Regex& p) { return p.search(name); });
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

std::string remap_painting(std::string model_xml, FilamentNumbers& numbers, const std::string& where) {
    static constexpr std::string_view ATTRIBUTE = "paint_color=\"";
    std::vector<TextEdit> edits;
    for (std::size_t at = 0; (at = model_xml.find(ATTRIBUTE, at)) != std::string::npos;) {
        const std::size_t start = at + ATTRIBUTE.size();
        const std::size_t end = model_xml.find('"', start);
        if (end == std::string::npos) break;
        at = end;
        if (start == ATTRIBUTE.size() || !std::isspace(static_cast<unsigned char>(model_xml[start - ATTRIBUTE.size() - 1]))) {
            continue;  // part of a longer attribute name
        }
        const std::string_view value(model_xml.data() + start, end - start);
        // A painted face of a filament the target lacks goes back to its part's own filament (state 0).
        auto moved = remap_paint(value, [&](int state) { return state == 0 ? 0 : numbers.moved(state, 0, where); });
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
    constexpr std::string_view APPLICATION = "<metadata name=\"Application\">BambuStudio-2.3.1</metadata>";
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
                edits.push_back({metadata->from, token.end, metadata->prusa ? "" : std::string(APPLICATION)});
                metadata.reset();
            }
            keep_open_metadata();
            return;
        }
        keep_open_metadata();
        if (token.kind != xml::Token::StartTag) return;
        if (token.name == "resources" && !seen_resources) {
            seen_resources = true;
            if (!has_version) edits.push_back({token.start, token.start, "<metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n "});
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

// Source members the output carries over byte for byte, never read by the rewrites.
bool copied_raw(const zip::EntryInfo& entry, bool bambu_mode) {
    const std::string& name = entry.name;
    if (escapes_root(name) || is_slice_artifact(name) || (!bambu_mode && listed(BAMBU_ONLY_FILES, name)) ||
        listed(PRUSA_ONLY_FILES, name) || text::starts_with(name, "Cura/"))
        return false;
    if (name == project::PROJECT_SETTINGS || name == project::SLICE_INFO || name == project::CUSTOM_GCODE_PER_LAYER) return false;
    if ((name == project::MODEL_3D || name == project::MODEL_SETTINGS) && !bambu_mode) return false;
    // Model parts are read (and so checked) for their painting even when they go out as stored.
    if (text::ends_with(name, ".model") && !bambu_mode) return false;
    return true;
}

// Source members that never reach the output under their own name.
bool left_out(const std::string& name, bool bambu_mode) {
    return escapes_root(name) || listed(PRUSA_ONLY_FILES, name) || text::starts_with(name, "Cura/") ||
           is_slice_artifact(name) || (!bambu_mode && listed(BAMBU_ONLY_FILES, name));
}

// The output archive, with a record of what the checks read of it when one is asked for.
class OutputArchive {
public:
    OutputArchive(const std::string& path, project::ArchiveContents* record) : out_(path), record_(record) {}

    void add(std::string_view name, std::string data) {
        note(name, [&] { return data; });
        out_.add(name, std::move(data));
    }
    void add_with_header(const zip::EntryInfo& header, std::string data) {
        note(header.name, [&] { return data; });
        out_.add_with_header(header, std::move(data));
    }
    void copy_raw(const zip::Reader& source, const zip::EntryInfo& entry) {
        note(entry.name, [&] { return source.read(entry); });
        out_.copy_raw(source, entry);
    }
    void close() { out_.close(); }

private:
    template <class Data>
    void note(std::string_view name, const Data& data) {
        if (record_ == nullptr || (!name.empty() && name.back() == '/')) return;
        record_->members.emplace_back(name);
        // A repeated name reads back as its first member.
        if (project::is_document(name) && record_->documents.count(std::string(name)) == 0) {
            record_->documents.emplace(name, data());
        }
    }

    zip::Writer out_;
    project::ArchiveContents* record_;
};

void write_archive(const OutputArchiveArgs& args, const zip::Reader& source, const std::string& source_name);

}  // namespace

std::string read_text(const zip::Reader& archive, const std::string& archive_name, const zip::EntryInfo& entry) {
    try {
        return utf8::decode_strict(archive.read(entry));
    } catch (const utf8::DecodeError& e) {
        throw MemberEncodingError(Json{{"member", entry.name}, {"file", archive_name}, {"detail", e.what()}});
    }
}

void write_output_archive(const OutputArchiveArgs& args) {
    std::optional<zip::Reader> opened;
    const zip::Reader& source = args.source_archive ? *args.source_archive : opened.emplace(args.source_path);
    const std::string source_name = file_name(args.source_path);
    try {
        write_archive(args, source, source_name);
    } catch (const zip::DamagedError&) {
        throw project::not_a_zip(source_name);
    } catch (const zip::TooLargeError& e) {
        throw project::ProfileLoadError("project-unreadable", Json{{"file", source_name}, {"detail", e.what()}});
    }
}

namespace {

void write_archive(const OutputArchiveArgs& args, const zip::Reader& source, const std::string& source_name) {
    const SettingsMap& merged = args.new_project_settings;
    // A copied member is never inflated on the way: check its data beside the rewrites, so a damaged
    // source cannot come out as a converted project.
    std::vector<const zip::EntryInfo*> copied;
    for (const zip::EntryInfo& entry : source.entries()) {
        if (!entry.is_dir() && copied_raw(entry, args.preserve_bambu_metadata)) copied.push_back(&entry);
    }
    auto copies_checked = std::async(std::launch::async, [&] { source.verify(copied); });
    struct JoinFirst {
        std::future<void>& pending;
        ~JoinFirst() { if (pending.valid()) pending.wait(); }
    } join_first{copies_checked};

    std::string settings_bytes = json::write_pretty(merged);
    const std::vector<std::string> names = source.names();
    const bool has_settings = source.has(project::PROJECT_SETTINGS);
    const bool has_model_settings = source.has(project::MODEL_SETTINGS);
    // Read once: the plates, the parts that print nothing and the rewrite all take it.
    const std::optional<std::string> model_settings =
        has_model_settings ? std::optional<std::string>(read_text(source, source_name, *source.find(project::MODEL_SETTINGS)))
                           : std::nullopt;
    const bool has_slice_info = source.has(project::SLICE_INFO);
    const std::vector<std::string> src_outline =
        source_bed_outline(source, has_settings ? args.source_settings : nullptr);
    const std::vector<std::string> ref_outline = outline_of(json::find(merged, "printable_area"));

    OutputArchive out(args.output_path, args.written);
    // The reference lends its model settings only to a project that has settings but no model settings.
    std::optional<std::string> reference_model_settings;
    if (has_settings && !has_model_settings) {
        zip::Reader reference(args.reference_path);
        if (const auto* entry = reference.find(project::MODEL_SETTINGS))
            reference_model_settings = read_text(reference, file_name(args.reference_path), *entry);
    }
    Json plate = Json::object();
    if (auto raw = source.read_if_present(project::PLATE_DOCUMENT)) {
        try {
            Json parsed = json::parse(*raw);
            if (parsed.is_object()) plate = std::move(parsed);
        } catch (const json::ParseError&) {
            // a broken slicing summary counts as none
        }
    }
    const Json* pause = json::find(merged, "machine_pause_gcode");
    const std::string pause_gcode = pause ? json::text_form(*pause) : "M600";
    const bool bambu_mode = args.preserve_bambu_metadata;
    // The settings already hold the target's nozzles and layer limits; the documents' own heights follow them.
    const stages::LayerLimits layer_limits = stages::layer_limits(merged);
    // The root model names a producer of the target's family: the source's own when it is one, else the reference's.
    const auto producer_of = [&](const std::string& model) {
        const auto own = model_application(model);
        if (own && of_target_family(*own, bambu_mode)) return *own;
        return output_producer(own, reference_application(args.reference_path), merged, bambu_mode);
    };

    // Mixed filaments keep their numbers where the output defines them.
    FilamentNumbers numbers = filament_numbers(args.remap, target_filament_count(merged, args.remap),
                                               merged.contains("mixed_filament_definitions") ? args.source_settings : nullptr);
    std::set<std::string, std::less<>> stripped;
    for (const auto& name : names) {
        if (is_slice_artifact(name) && name != project::PLATE_DOCUMENT) stripped.insert(name);
    }

    // PrusaSlicer's volumes become parts of their object (model part, model settings and PrusaSlicer's own config).
    std::map<std::string, PrusaObject> prusa_objects;
    if (const auto* entry = source.find(project::PRUSA_MODEL_CONFIG)) prusa_objects = prusa_volumes(read_text(source, source_name, *entry));
    std::vector<SplitObject> split_objects;

    // Generated model settings need the model part's ids: take them while its text is in hand.
    const bool generates_model_settings = !has_settings && !has_model_settings;
    std::optional<writer::detail::ModelIds> model_ids;

    // Every model part as it will be written, before anything is written: the placement measures the layout on
    // the parts' trees, and the checks take their facts from the same trees, so no part is parsed twice.
    std::map<std::uint64_t, std::string> rewritten_models;  // by source entry; absent: copied as stored
    std::optional<Placement> placement;                      // of the root model
    std::optional<PlatesPlacement> plates_placement;         // instead, when the source has several plates
    std::optional<std::uint64_t> stored_root;                // a retargeted root model whose text has not changed
    {
        const bool measures_layout = on_one_plate(model_settings);
        const bool needs_trees = measures_layout || !bambu_mode || args.written != nullptr;
        // Bambu beds share their origin: a retarget keeps each item's place unless it would leave the bed.
        const double margin = bambu_mode ? 0.0 : BED_MARGIN_MM;
        bool beds_by_position = false;  // PrusaSlicer 2.9: beds are told apart by position only
        const bool from_cura = std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return text::starts_with(n, "Cura/");
        });
        project::ModelParts parts;
        std::set<std::string> malformed;
        const auto parse = [&](const std::string& name, std::string_view text) {
            if (!needs_trees || parts.count(name) || malformed.count(name)) return;  // a repeated name reads as its first
            if (args.source_parts != nullptr) args.source_parts->erase(name);  // the source's reading is stale now
            if (auto part = project::read_model_part(text)) parts.emplace(name, std::move(*part));
            else malformed.insert(name);
        };
        // A part the output keeps as stored was measured when the source was: read once, not twice.
        const auto take = [&](const std::string& name) {
            if (args.source_parts == nullptr || !needs_trees || parts.count(name) || malformed.count(name)) return false;
            auto read = args.source_parts->extract(name);
            if (read.empty()) return false;
            parts.insert(std::move(read));
            return true;
        };
        const auto take_or_parse = [&](const std::string& name, std::string_view text) {
            if (!take(name)) parse(name, text);
        };
        std::vector<std::uint64_t> roots;
        for (const zip::EntryInfo& entry : source.entries()) {
            const std::string& name = entry.name;
            if (entry.is_dir() || !project::is_model_part(name) || left_out(name, bambu_mode)) continue;
            if (name == project::MODEL_3D && !bambu_mode) {
                // Always read again once rewritten: the source's reading goes before the rewrites' copies come.
                if (args.source_parts != nullptr) args.source_parts->erase(name);
                std::string model = read_text(source, source_name, entry);
                // Read before the PrusaSlicer translation names another application.
                beds_by_position = beds_by_position || saved_with_multiple_beds(model);
                model = root_objects_for_part_items(std::move(model));
                if (from_cura) model = without_build_items(std::move(model), project::cura_modifier_meshes(model));
                if (generates_model_settings && !model_ids) model_ids = writer::detail::model_ids(model);
                const std::string producer = producer_of(model);
                if (text::contains(model, "xmlns:slic3rpe=")) model = translate_prusa_model(std::move(model));
                model = with_producer(std::move(model), producer);
                if (!prusa_objects.empty()) {
                    VolumeSplit split = split_prusa_volumes(std::move(model), prusa_objects);
                    model = std::move(split.model);
                    split_objects = std::move(split.objects);
                }
                model = remap_painting(std::move(model), numbers, file_name(name));
                parse(name, model);
                roots.push_back(entry.index);
                rewritten_models.emplace(entry.index, std::move(model));
            } else if (text::ends_with(name, ".model") && !bambu_mode) {
                std::string model = read_text(source, source_name, entry);
                std::string painted = remap_painting(model, numbers, file_name(name));
                if (painted == model) {
                    painted = std::string();  // copied as stored: only its measurements are wanted
                    take_or_parse(name, model);
                } else {
                    model = std::string();
                    parse(name, painted);
                    rewritten_models.emplace(entry.index, std::move(painted));
                }
            } else if (name == project::MODEL_3D) {
                // Retargeted as stored, unless the target would not read its producer as its own or its plates
                // lie elsewhere in the target's grid.
                std::string model = read_text(source, source_name, entry);
                std::string produced = with_producer(model, producer_of(model));
                if (produced == model) stored_root = entry.index;
                if (produced == model) take_or_parse(name, produced);
                else parse(name, produced);
                roots.push_back(entry.index);
                rewritten_models.emplace(entry.index, std::move(produced));
            } else if (needs_trees && !take(name)) {
                parse(name, source.read(entry));
            }
        }
        // Modifiers and other parts that print nothing do not count where an object lies.
        project::NonPrintingParts non_printing;
        if (model_settings) non_printing = project::non_printing_parts(*model_settings);
        for (const SplitObject& split : split_objects) {
            for (const SplitPart& part : split.parts) {
                if (part.subtype != "normal_part") non_printing[split.id].insert(part.id);
            }
        }
        if (!roots.empty()) {
            std::vector<std::vector<InstanceRef>> lists;
            if (model_settings && !measures_layout) lists = plate_lists(*model_settings);
            if (lists.size() > 1 || beds_by_position) {
                const auto items = project::build_items(parts, project::MODEL_3D, &non_printing);
                const auto plates = lists.size() > 1 ? slicer_plates(items, lists, src_outline) : prusa_beds(items, src_outline);
                // The moves go to the build items by their order: the text and the tree must agree on them.
                if (plates && items.size() == build_item_count(rewritten_models[roots.front()])) {
                    plates_placement = plan_plates(items, plates->plate_of, plates->count, plates->origin, src_outline,
                                                   ref_outline, margin);
                    if (model_ids) {
                        for (const auto& listed : instances_by_plate(items, *plates)) {
                            auto& ids = model_ids->plates.emplace_back();
                            for (const auto& instance : listed) ids.emplace_back(instance.object_id, instance.instance);
                        }
                    }
                    if (auto per_plate = per_plate_settings(merged, plates->count)) {
                        settings_bytes = json::write_pretty(*per_plate);
                    }
                }
            }
        }
        if (!roots.empty() && !plates_placement) {
            const auto layout = measures_layout ? layout_box(parts, project::MODEL_3D, &non_printing) : std::nullopt;
            placement =
                plan_placement(rewritten_models[roots.front()], layout, measures_layout, src_outline, ref_outline, margin);
        }
        const bool moves_items =
            (placement && placement->rule != PlacementRule::kept) ||
            (plates_placement && std::any_of(plates_placement->moves.begin(), plates_placement->moves.end(), [](const auto& m) {
                 return m && (std::fabs((*m)[0]) > 1e-06 || std::fabs((*m)[1]) > 1e-06);
             }));
        if (bambu_mode && !moves_items) {
            plates_placement.reset();  // nothing moves: the retargeted model keeps its bytes
            placement.reset();
            if (stored_root) rewritten_models.erase(*stored_root);
        }
        if (plates_placement) {
            auto tree = parts.find(project::MODEL_3D);
            const bool tree_follows = tree == parts.end() ||
                                      move_build_items(tree->second, rewritten_models[roots.front()], plates_placement->moves);
            for (const std::uint64_t root : roots) {
                rewritten_models[root] = move_build_items(std::move(rewritten_models[root]), plates_placement->moves);
            }
            if (!tree_follows) {
                parts.erase(tree);
                parse(project::MODEL_3D, rewritten_models[roots.front()]);
            }
        } else if (placement && placement->rule != PlacementRule::kept) {
            // The tree follows the text; where the two would not name the same items, the moved text is parsed.
            auto tree = parts.find(project::MODEL_3D);
            const bool tree_follows = tree == parts.end() ||
                                      move_build_items(tree->second, rewritten_models[roots.front()], placement->dx,
                                                       placement->dy);
            for (const std::uint64_t root : roots) {
                rewritten_models[root] = move_build_items(std::move(rewritten_models[root]), placement->dx, placement->dy);
            }
            if (!tree_follows) {
                parts.erase(tree);
                parse(project::MODEL_3D, rewritten_models[roots.front()]);
            }
        }
        if (args.written != nullptr) {
            args.written->models = project::model_facts(parts, std::move(malformed), &non_printing);
        }
    }

    const auto record_placement = [&] {
        log::info(LOGGER, placement_log_line(placement->rule));
        args.diff.report().placement = placement_record(*placement, args.target_printer_model);
        if (auto warning = placement_warning(*placement, ref_outline, args.target_printer_model)) {
            args.diff.add_warning(std::move(*warning));
        }
    };
    const auto record_plates = [&] {
        log::info(LOGGER, text::printf("STAGE  bed-shift: %zu plates laid on the target's plate grid",
                                       plates_placement->plates.size()));
        args.diff.report().placement = plates_record(*plates_placement, args.target_printer_model);
        for (auto& warning : plates_warnings(*plates_placement, ref_outline, args.target_printer_model)) {
            args.diff.add_warning(std::move(warning));
        }
    };
    for (const zip::EntryInfo& entry : source.entries()) {
        const std::string& name = entry.name;
        // Links are not project members: unpacked, one could point anywhere on the user's disk.
        if (escapes_root(name) || entry.is_symlink()) continue;
        const bool other_slicers_member = listed(PRUSA_ONLY_FILES, name) || text::starts_with(name, "Cura/");
        // A PrusaSlicer or Cura project's own settings are read and translated, not stale: they leave unreported.
        if (other_slicers_member && !has_settings) continue;
        if (is_slice_artifact(name) || (!bambu_mode && listed(BAMBU_ONLY_FILES, name)) || other_slicers_member) {
            args.diff.record_slice_artifact_stripped(name);
            continue;
        }
        if (name == PRUSA_HEIGHT_GCODE && !has_settings && !bambu_mode) {
            // The target's own plan document, when the source has one, says it all.
            if (source.has(project::CUSTOM_GCODE_PER_LAYER)) continue;
            // Written with the source's filament numbers, then moved like any plan document of the target's.
            auto plan = plan_from_prusa_heights(read_text(source, source_name, entry), pause_gcode);
            if (!plan) continue;
            for (auto& carried : plan->entries) {
                if (carried.extruder > 0) carried.extruder = numbers.target_of(static_cast<int>(carried.extruder)).value_or(1);
                args.diff.record_height_gcode_carried(std::move(carried));
            }
            log::info(LOGGER, text::printf("STAGE  height-gcode: %zu PrusaSlicer entries → custom_gcode_per_layer.xml",
                                           args.diff.report().height_gcode_carried.size()));
            out.add(project::CUSTOM_GCODE_PER_LAYER, writer::rewrite_custom_gcode_per_layer(plan->document, pause_gcode, &numbers));
            continue;
        }
        if (name == project::PROJECT_SETTINGS) {
            out.add(name, settings_bytes);
        } else if (name == project::MODEL_3D && !bambu_mode) {
            if (plates_placement) record_plates();
            else record_placement();
            out.add_with_header(entry, std::move(rewritten_models.at(entry.index)));
            rewritten_models.erase(entry.index);
        } else if (text::ends_with(name, ".model") && !bambu_mode) {
            auto rewritten = rewritten_models.find(entry.index);
            if (rewritten == rewritten_models.end()) {
                out.copy_raw(source, entry);
            } else {
                out.add_with_header(entry, std::move(rewritten->second));
                rewritten_models.erase(rewritten);
            }
        } else if (name == project::MODEL_SETTINGS && !bambu_mode) {
            out.add(name, stages::fit_object_layer_heights(
                              rewrite_model_settings(*model_settings, numbers, stripped), layer_limits));
        } else if (name == project::MODEL_SETTINGS || name == project::LAYER_CONFIG_RANGES || name == project::LAYER_HEIGHTS_PROFILE) {
            // Copied as stored unless a layer height of their own is beyond what the target slices.
            const std::string stored = source.read(entry);
            std::string fitted = stages::fit_member_layer_heights(name, stored, layer_limits);
            if (fitted == stored) out.copy_raw(source, entry);
            else out.add_with_header(entry, std::move(fitted));
        } else if (auto rewritten = rewritten_models.find(entry.index); name == project::MODEL_3D && rewritten != rewritten_models.end()) {
            if (plates_placement) record_plates();
            if (placement) record_placement();
            out.add_with_header(entry, std::move(rewritten->second));
            rewritten_models.erase(rewritten);
        } else if (name == project::SLICE_INFO) {
            out.add(name,
                    writer::rewrite_slice_info(read_text(source, source_name, entry), args.target_printer_model));
        } else if (name == project::CUSTOM_GCODE_PER_LAYER) {
            out.add(name, writer::rewrite_custom_gcode_per_layer(args.custom_gcode_xml_override
                                                                       ? *args.custom_gcode_xml_override
                                                                       : read_text(source, source_name, entry),
                                                                   pause_gcode, &numbers));
        } else {
            out.copy_raw(source, entry);
        }
    }
    // Pauses planned from the parts' heights make the colour plan of a project that had none.
    if (args.custom_gcode_xml_override && !source.has(project::CUSTOM_GCODE_PER_LAYER) && !source.has(PRUSA_HEIGHT_GCODE)) {
        out.add(project::CUSTOM_GCODE_PER_LAYER, writer::rewrite_custom_gcode_per_layer(*args.custom_gcode_xml_override, pause_gcode, &numbers));
    }
    copies_checked.get();

    Json plate_out = Json::object();
    const Json* colours = json::find(merged, "filament_colour");
    const Json* profiles = json::find(merged, "filament_settings_id");
    plate_out["filament_colors"] = colours && colours->is_array() ? *colours : Json::array();
    plate_out["filament_ids"] = profiles && profiles->is_array() ? *profiles : Json::array();
    plate_out["first_extruder"] = 0;
    plate_out["is_seq_print"] = plate.contains("is_seq_print") && json::has_content(plate["is_seq_print"]);
    plate_out["bed_type"] = plate.contains("bed_type") ? plate["bed_type"] : Json("");
    plate_out["version"] = 2;
    out.add(project::PLATE_DOCUMENT, json::write_line(plate_out));

    if (!has_settings) {
        out.add(project::PROJECT_SETTINGS, settings_bytes);
        if (!has_model_settings) {
            std::string generated =
                model_ids ? writer::detail::minimal_model_settings(*model_ids, names, args.source_path, &numbers)
                          : writer::detail::minimal_model_settings({}, names, args.source_path, &numbers);
            // PrusaSlicer objects' and parts' own settings, in the target's names.
            PartSettings own_settings;
            if (!prusa_objects.empty()) {
                const auto* config = source.find(project::PRUSA_CONFIG);
                own_settings = translate_part_settings(prusa_objects, split_objects,
                                                       config ? read_text(source, source_name, *config) : std::string());
                args.diff.extend_settings_carried_over(own_settings.carried);
                args.diff.extend_settings_not_carried(own_settings.not_carried);
            } else if (args.object_settings) {
                own_settings.objects = *args.object_settings;  // Cura's, reported when its settings were read
            }
            out.add(project::MODEL_SETTINGS, stages::fit_object_layer_heights(
                                        add_split_parts(std::move(generated), split_objects, numbers, own_settings),
                                        layer_limits));
        }
        if (!has_slice_info) out.add(project::SLICE_INFO, writer::minimal_slice_info(args.target_printer_model));
    } else if (!has_model_settings && reference_model_settings) {
        out.add(project::MODEL_SETTINGS, std::move(*reference_model_settings));
    }
    // PrusaSlicer-family readers find the parts' extruders in their own dialect; the target does not read it.
    if (!split_objects.empty()) out.add(project::PRUSA_MODEL_CONFIG, prusa_part_config(split_objects, numbers));
    // Every reader of the package needs these two; plain and Cura sources may come without them.
    if (!source.has(CONTENT_TYPES)) out.add(CONTENT_TYPES, std::string(DEFAULT_CONTENT_TYPES));
    if (!source.has(PACKAGE_RELATIONSHIPS)) out.add(PACKAGE_RELATIONSHIPS, std::string(DEFAULT_PACKAGE_RELATIONSHIPS));
    for (auto& warning : numbers.warnings()) args.diff.add_warning(std::move(warning));
    // The reader gave each repeated name once, so the output holds it once.
    if (auto warning = project::repeated_members_warning(source_name, source.repeated_names())) {
        args.diff.add_warning(std::move(*warning));
    }
    out.close();
}

}  // namespace

}  // namespace plyv::writer
