// The output archive: settings replaced, model part and metadata rewritten, everything else copied raw.
#include "backend/writer/archive_writer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "backend/project/archive_members.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/xml_walk.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::converter::detail {
namespace {

constexpr const char* LOGGER = "plyv.converter";


const std::vector<std::string> ORIGIN_ONLY = {"0x0"};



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

// `archive_name` is the archive's file name only: messages may reach the user, folders must not.
std::string read_text(const zip::Reader& archive, const std::string& archive_name, const zip::EntryInfo& entry) {
    try {
        return utf8::decode_strict(archive.read(entry));
    } catch (const utf8::DecodeError& e) {
        throw MemberEncodingError("member " + entry.name + " of " + archive_name + " is not valid UTF-8: " + e.what());
    }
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

std::vector<std::string> source_outline(const zip::Reader& source, const std::string& source_name) {
    const auto* entry = source.find(PROJECT_SETTINGS);
    if (entry == nullptr) return ORIGIN_ONLY;
    SettingsMap settings;
    try {
        settings = json::parse(read_text(source, source_name, *entry));
    } catch (const json::ParseError&) {
        return ORIGIN_ONLY;  // the settings reader has already refused such a project; nothing to shift from
    }
    return outline_of(json::find(settings, "printable_area"));
}

struct Origin {
    double x, y;
};

Origin origin_of(const std::vector<std::string>& outline) {
    if (outline.empty()) throw BedOutlineError("bed outline has no points");
    Origin origin{INFINITY, INFINITY};
    for (const auto& point : outline) {
        std::optional<double> x, y;
        if (std::count(point.begin(), point.end(), 'x') == 1) {
            const std::size_t at = point.find('x');
            x = text::parse_real(std::string_view(point).substr(0, at));
            y = text::parse_real(std::string_view(point).substr(at + 1));
        }
        if (!x || !y) throw BedOutlineError("bed outline point '" + point + "' is not two numbers joined by x");
        origin.x = std::min(origin.x, *x);
        origin.y = std::min(origin.y, *y);
    }
    return origin;
}

// Whether the attribute at `at` belongs to a build item's start tag (<item …> or <prefix:item …>).
bool in_build_item_tag(std::string_view xml, std::size_t at) {
    const std::size_t open = xml.rfind('<', at);
    if (open == std::string_view::npos) return false;
    std::size_t end = open + 1;
    while (end < at && xml[end] != ' ' && xml[end] != '\t' && xml[end] != '\n' && xml[end] != '\r') ++end;
    std::string_view tag = xml.substr(open + 1, end - open - 1);
    return tag == "item" || text::ends_with(tag, ":item");
}

// The twelve numbers of a 3MF affine transform, or nothing for any other value.
std::optional<std::vector<std::string>> twelve_numbers(std::string_view value, std::array<double, 12>* numbers) {
    auto parts = text::split_ws(value);
    if (parts.size() != 12) return std::nullopt;
    for (std::size_t i = 0; i < 12; ++i) {
        auto v = text::parse_real(parts[i]);
        if (!v) return std::nullopt;
        (*numbers)[i] = *v;
    }
    return parts;
}

const re::Regex& transform_attribute() {
    static const re::Regex regex(R"re(transform="([^"]+)")re");
    return regex;
}

std::string replace_first(std::string text, const re::Regex& regex,
                          const std::function<std::string(const re::Match&)>& fn) {
    auto m = regex.find(text);
    if (!m) return text;
    const std::size_t start = m->start(), length = m->end() - m->start();
    std::string replacement = fn(*m);
    text.replace(start, length, replacement);
    return text;
}

// A metadata element's value, "" when it has none.
std::string_view value_of(const xml::Node& element) { return element.attribute("value").value(); }

}  // namespace

std::optional<std::string_view> remapped_value(std::string_view key, std::string_view value) {
    auto values = VALUE_REMAP.find(key);
    if (values == VALUE_REMAP.end()) return std::nullopt;
    auto found = values->second.find(value);
    if (found == values->second.end()) return std::nullopt;
    return std::string_view(found->second);
}

bool is_slice_artifact(std::string_view name) {
    static const std::vector<re::Regex> patterns = [] {
        std::vector<re::Regex> compiled;
        for (auto pattern : SLICE_ARTIFACT_PATTERNS) compiled.emplace_back(pattern);
        return compiled;
    }();
    return std::any_of(patterns.begin(), patterns.end(), [&](const re::Regex& p) { return p.search(name); });
}

std::string rewrite_model_settings(std::string_view xml_text, const SlotRemap& remap) {
    auto doc = xml::Document::parse(xml_text);
    if (!doc) return std::string(xml_text);
    const xml::Node root = doc->root();

    // Objects that disagree on raft layers all lose their raft; an object without the setting has none.
    std::vector<xml::Node> rafts;
    std::set<std::string> raft_values;
    for_each_named(root, "metadata", [&](xml::Node element) {
        if (std::string_view(element.attribute("key").value()) != "raft_layers") return;
        rafts.push_back(element);
        raft_values.insert(element.attribute("value") ? element.attribute("value").value() : "0");
    });
    std::size_t objects = 0;
    for_each_named(root, "object", [&](xml::Node) { ++objects; });
    if (rafts.size() < objects) raft_values.insert("0");
    if (raft_values.size() > 1) {
        for (auto& element : rafts) xml::set_attribute(element, "value", "0");
    }

    for_each_named(root, "metadata", [&](xml::Node element) {
        const std::string_view key = element.attribute("key").value();
        if (auto renamed = remapped_value(key, value_of(element))) {
            xml::set_attribute(element, "value", *renamed);
        }
        if (key == "extruder" && element.attribute("value")) {
            auto slot = text::parse_int(value_of(element));
            if (!slot) return;
            if (*slot < 1 || *slot > INT32_MAX) return;  // 0 and the like name no source slot
            auto mapped = remap.find(static_cast<int>(*slot - 1));
            if (mapped != remap.end()) {
                xml::set_attribute(element, "value", std::to_string(mapped->second < 0 ? 1 : mapped->second + 1));
            }
        } else if (key == "filament_maps") {
            const std::size_t count = text::split_ws(value_of(element)).size();
            if (count == 0) return;
            std::vector<std::string> toolheads;
            for (std::size_t i = 0; i < count; ++i) toolheads.push_back(std::to_string(i % U1_TOOLHEADS_DEFAULT + 1));
            xml::set_attribute(element, "value", text::join(toolheads, " "));
        }
    });
    return doc->serialise();
}

std::pair<std::string, bool> bed_shift(std::string model_xml, const std::vector<std::string>& src_printable_area,
                                       const std::vector<std::string>& ref_printable_area) {
    struct Transform {
        std::size_t start, end;  // of the attribute's value
        std::vector<std::string> parts;
        double x, y;
        bool build_item;
    };
    std::vector<Transform> transforms;
    std::array<double, 12> numbers{};
    for (const auto& m : transform_attribute().find_all(model_xml)) {
        auto parts = twelve_numbers(m.group(1), &numbers);
        if (parts) {
            transforms.push_back({m.start(1), m.end(1), std::move(*parts), numbers[9], numbers[10],
                                  in_build_item_tag(model_xml, m.start())});
        }
    }
    if (transforms.empty()) return {std::move(model_xml), false};
    const auto [min_x, max_x] = std::minmax_element(transforms.begin(), transforms.end(),
                                                    [](const Transform& a, const Transform& b) { return a.x < b.x; });
    const auto [min_y, max_y] = std::minmax_element(transforms.begin(), transforms.end(),
                                                    [](const Transform& a, const Transform& b) { return a.y < b.y; });
    if (max_x->x - min_x->x > MULTIPLATE_SPAN_MM || max_y->y - min_y->y > MULTIPLATE_SPAN_MM) {
        return {std::move(model_xml), false};
    }

    const Origin source = origin_of(src_printable_area), target = origin_of(ref_printable_area);
    const double dx = target.x - source.x + BED_MARGIN_MM;
    const double dy = target.y - source.y + BED_MARGIN_MM;
    if (std::fabs(dx) < 1e-06 && std::fabs(dy) < 1e-06) return {std::move(model_xml), false};

    // Only build items move: component transforms place parts inside their object, so moving them as well
    // would carry every object twice the distance.
    std::vector<TextEdit> edits;
    edits.reserve(transforms.size());
    for (auto& t : transforms) {
        if (!t.build_item) continue;
        t.parts[9] = text::format_g(t.x + dx);
        t.parts[10] = text::format_g(t.y + dy);
        edits.push_back({t.start, t.end, text::join(t.parts, " ")});
    }
    if (edits.empty()) return {std::move(model_xml), false};
    apply_edits(model_xml, edits);
    return {std::move(model_xml), true};
}

std::string translate_prusa_model(std::string model_xml) {
    auto [model, painted] = metadata::translate_prusa_mmu_paint(std::move(model_xml));

    static const re::Regex namespace_declaration(R"re(\s+xmlns:slic3rpe="[^"]*")re");
    static const re::Regex prusa_attribute(R"re(\s+slic3rpe:\w+="[^"]*")re");
    static const re::Regex prusa_metadata(R"re(\s*<metadata\s+name="slic3rpe:[^"]*">[^<]*</metadata>)re");
    const auto remove = [](const re::Match&) { return std::string(); };
    model = replace_literal_led(std::move(model), {namespace_declaration, "xmlns:slic3rpe=\"", end_after_second_quote},
                                remove);
    model = replace_literal_led(std::move(model), {prusa_attribute, "slic3rpe:", end_after_second_quote}, remove);
    model = replace_literal_led(std::move(model), {prusa_metadata, "<metadata", end_of_metadata_element}, remove);

    static const re::Regex application(R"re(<metadata name="Application">[^<]*</metadata>)re");
    model = replace_first(std::move(model), application, [](const re::Match&) {
        return std::string(R"(<metadata name="Application">BambuStudio-2.3.1</metadata>)");
    });
    static const re::Regex model_start(R"re((<model\b[^>]*)(>))re");
    model = replace_first(std::move(model), model_start, [](const re::Match& m) {
        // A second declaration of the prefix would make the model part malformed.
        if (text::contains(m.group(1), "xmlns:BambuStudio=")) return m.str(0);
        return m.str(1) + " xmlns:BambuStudio=\"" + std::string(BAMBU_STUDIO_NAMESPACE) + "\">";
    });
    if (!text::contains(model, "BambuStudio:3mfVersion")) {
        const std::size_t at = model.find("<resources>");
        if (at != std::string::npos) {
            model.replace(at, std::string_view("<resources>").size(),
                          "<metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n <resources>");
        }
    }
    if (painted != 0) {
        log::info(LOGGER, text::printf("STAGE  prusa-paint: %zu mmu_segmentation attrs → paint_color", painted));
    }
    return std::move(model);
}

void write_output_archive(const OutputArchiveArgs& args) {
    const SettingsMap& merged = args.new_project_settings;
    const std::string settings_bytes = json::write_pretty(merged);

    std::optional<zip::Reader> opened;
    const zip::Reader& source = args.source_archive ? *args.source_archive : opened.emplace(args.source_path);
    const std::string source_name = file_name(args.source_path);
    const std::vector<std::string> names = source.names();
    const bool has_settings = source.has(PROJECT_SETTINGS);
    const bool has_model_settings = source.has(MODEL_SETTINGS);
    const bool has_slice_info = source.has(SLICE_INFO);
    const std::vector<std::string> src_outline =
        has_settings && args.source_settings ? outline_of(json::find(*args.source_settings, "printable_area"))
                                             : source_outline(source, source_name);
    const std::vector<std::string> ref_outline = outline_of(json::find(merged, "printable_area"));

    zip::Writer out(args.output_path);
    // The reference lends its model settings only to a project that has settings but no model settings.
    std::optional<std::string> reference_model_settings;
    if (has_settings && !has_model_settings) {
        zip::Reader reference(args.reference_path);
        if (const auto* entry = reference.find(MODEL_SETTINGS))
            reference_model_settings = read_text(reference, file_name(args.reference_path), *entry);
    }
    Json plate = Json::object();
    if (auto raw = source.read_if_present(PLATE_DOCUMENT)) {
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

    // Generated model settings need the model part's ids: take them while its text is in hand.
    const bool generates_model_settings = !has_settings && !has_model_settings;
    std::optional<metadata::detail::ModelIds> model_ids;

    for (const zip::EntryInfo& entry : source.entries()) {
        const std::string& name = entry.name;
        if (escapes_root(name)) continue;
        if (is_slice_artifact(name) || (!bambu_mode && listed(BAMBU_ONLY_FILES, name)) ||
            listed(PRUSA_ONLY_FILES, name) || text::starts_with(name, "Cura/")) {
            args.diff.record_slice_artifact_stripped(name);
            continue;
        }
        if (name == PROJECT_SETTINGS) {
            out.add(name, settings_bytes);
        } else if (name == MODEL_3D && !bambu_mode) {
            std::string model = read_text(source, source_name, entry);
            if (generates_model_settings && !model_ids) model_ids = metadata::detail::model_ids(model);
            if (text::contains(model, "xmlns:slic3rpe=")) model = translate_prusa_model(std::move(model));
            auto [moved, shifted] = bed_shift(std::move(model), src_outline, ref_outline);
            log::info(LOGGER, shifted ? "STAGE  bed-shift: build items shifted to U1 bed origin"
                                      : "STAGE  bed-shift: skipped (multi-plate or no shift needed)");
            out.add_with_header(entry, std::move(moved));
        } else if (name == MODEL_SETTINGS && !bambu_mode) {
            out.add(name, rewrite_model_settings(read_text(source, source_name, entry), args.remap));
        } else if (name == SLICE_INFO) {
            out.add(name,
                    metadata::rewrite_slice_info(read_text(source, source_name, entry), args.target_printer_model));
        } else if (name == CUSTOM_GCODE_PER_LAYER) {
            out.add(name, args.custom_gcode_xml_override ? *args.custom_gcode_xml_override
                                                         : metadata::rewrite_custom_gcode_per_layer(
                                                               read_text(source, source_name, entry), pause_gcode));
        } else {
            out.copy_raw(source, entry);
        }
    }

    Json plate_out = Json::object();
    const Json* colours = json::find(merged, "filament_colour");
    const Json* profiles = json::find(merged, "filament_settings_id");
    plate_out["filament_colors"] = colours && colours->is_array() ? *colours : Json::array();
    plate_out["filament_ids"] = profiles && profiles->is_array() ? *profiles : Json::array();
    plate_out["first_extruder"] = 0;
    plate_out["is_seq_print"] = plate.contains("is_seq_print") && json::has_content(plate["is_seq_print"]);
    plate_out["bed_type"] = plate.contains("bed_type") ? plate["bed_type"] : Json("");
    plate_out["version"] = 2;
    out.add(PLATE_DOCUMENT, json::write_line(plate_out));

    if (!has_settings) {
        out.add(PROJECT_SETTINGS, settings_bytes);
        if (!has_model_settings) {
            out.add(MODEL_SETTINGS, model_ids
                                        ? metadata::detail::minimal_model_settings(*model_ids, names, args.source_path)
                                        : metadata::minimal_model_settings(names, args.source_path));
        }
        if (!has_slice_info) out.add(SLICE_INFO, metadata::minimal_slice_info(args.target_printer_model));
    } else if (!has_model_settings && reference_model_settings) {
        out.add(MODEL_SETTINGS, std::move(*reference_model_settings));
    }
    out.close();
}

}  // namespace plyv::converter::detail
