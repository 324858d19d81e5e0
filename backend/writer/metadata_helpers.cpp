// Generated and rewritten metadata documents: model settings, slice info, per-layer G-code, PrusaSlicer painting.
#include "backend/writer/metadata_helpers.hpp"

#include <algorithm>

#include "backend/project/archive_members.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/xml_walk.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::metadata {
namespace {

constexpr std::string_view MMU_ATTRIBUTE = "slic3rpe:mmu_segmentation";

bool lists(const std::vector<std::string>& names, std::string_view member) {
    return std::find(names.begin(), names.end(), member) != names.end();
}

std::vector<std::string> first_groups(const re::Regex& regex, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& m : regex.find_all(text)) out.push_back(m.str(1));
    return out;
}

// Attribute-value escaping of the serialised form, for the one caller-supplied value we write ourselves.
std::string escape_attribute(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#09;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string render_model_settings(const detail::ModelIds& ids, const std::map<std::string, std::string>& extruders,
                                  int filament_count) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<config>\n"
        " <plate>\n"
        "  <metadata key=\"plater_id\" value=\"1\"/>\n"
        "  <metadata key=\"plater_name\" value=\"plate-1\"/>\n"
        "  <metadata key=\"locked\" value=\"false\"/>\n"
        "  <metadata key=\"filament_map_mode\" value=\"Auto For Flush\"/>\n";
    if (filament_count > 1) {
        std::vector<std::string> maps;
        for (int i = 0; i < filament_count; ++i) maps.push_back(std::to_string(i % U1_TOOLHEADS_DEFAULT + 1));
        out += "  <metadata key=\"filament_maps\" value=\"" + text::join(maps, " ") + "\"/>\n";
    }
    for (const auto& id : ids.build_ids.empty() ? ids.object_ids : ids.build_ids) {
        out += "  <model_instance>\n";
        out += "   <metadata key=\"object_id\" value=\"" + id + "\"/>\n";
        out += "   <metadata key=\"instance_id\" value=\"0\"/>\n";
        out += "   <metadata key=\"identify_id\" value=\"" + id + "\"/>\n";
        out += "  </model_instance>\n";
    }
    out += " </plate>\n";
    for (const auto& id : ids.object_ids) {
        auto extruder = extruders.find(id);
        out += "  <object id=\"" + id + "\">\n";
        out += "   <metadata key=\"extruder\" value=\"" + (extruder != extruders.end() ? extruder->second : "1") +
               "\"/>\n";
        out += "  </object>\n";
    }
    out += "</config>\n";
    return out;
}

}  // namespace

namespace detail {

std::string read_zip_text(const std::string& archive_path, std::string_view member) {
    zip::Reader archive(archive_path);
    return utf8::decode_lossy(archive.read(member));
}

std::vector<std::string> model_object_ids(std::string_view model_xml) {
    static const re::Regex object_id(R"re(<object\b[^>]*\bid=["'](\d+)["'])re");
    return first_groups(object_id, model_xml);
}

std::vector<std::string> build_object_ids(std::string_view model_xml) {
    static const re::Regex item_object_id(R"re(<item\b[^>]*\bobjectid=["'](\d+)["'])re");
    return first_groups(item_object_id, model_xml);
}

std::map<std::string, std::string> prusa_object_extruders(std::string_view prusa_model_config) {
    static const re::Regex object_extruder(
        R"re(<object\s+id="(\d+)"[^>]*>.*?<metadata\s+type="object"\s+key="extruder"\s+value="(\d+)")re", re::kDotAll);
    std::map<std::string, std::string> out;
    for (const auto& m : object_extruder.find_all(prusa_model_config)) out[m.str(1)] = m.str(2);
    return out;
}

int source_filament_count(std::string_view prusa_config) {
    static const re::Regex ids_line(R"re(^; filament_settings_id = (.+)$)re", re::kMultiline);
    auto m = ids_line.find(prusa_config);
    if (!m) return 0;
    int count = 0;
    for (const auto& part : text::split(m->group(1), ";")) {
        if (!text::trim(part).empty()) ++count;
    }
    return count;
}

ModelIds model_ids(std::string_view model_xml) { return {model_object_ids(model_xml), build_object_ids(model_xml)}; }

std::vector<std::string> model_object_ids(const std::vector<std::string>& member_names,
                                          const std::string& archive_path) {
    if (!lists(member_names, MODEL_3D)) return {};
    return model_object_ids(read_zip_text(archive_path, MODEL_3D));
}

std::vector<std::string> build_object_ids(const std::vector<std::string>& member_names,
                                          const std::string& archive_path) {
    if (!lists(member_names, MODEL_3D)) return {};
    return build_object_ids(read_zip_text(archive_path, MODEL_3D));
}

std::map<std::string, std::string> prusa_object_extruders(const std::vector<std::string>& member_names,
                                                          const std::string& archive_path) {
    if (!lists(member_names, PRUSA_MODEL_CONFIG)) return {};
    return prusa_object_extruders(read_zip_text(archive_path, PRUSA_MODEL_CONFIG));
}

int source_filament_count(const std::vector<std::string>& member_names, const std::string& archive_path) {
    if (!lists(member_names, PRUSA_CONFIG)) return 0;
    return source_filament_count(read_zip_text(archive_path, PRUSA_CONFIG));
}

std::string minimal_model_settings(const ModelIds& ids, const std::vector<std::string>& member_names,
                                   const std::string& archive_path) {
    return render_model_settings(ids, prusa_object_extruders(member_names, archive_path),
                                 source_filament_count(member_names, archive_path));
}

}  // namespace detail

std::string minimal_model_settings(const std::vector<std::string>& member_names, const std::string& archive_path) {
    detail::ModelIds ids;
    // One read of the model part serves both id lists.
    if (lists(member_names, MODEL_3D)) ids = detail::model_ids(detail::read_zip_text(archive_path, MODEL_3D));
    return detail::minimal_model_settings(ids, member_names, archive_path);
}

std::pair<std::string, std::size_t> translate_prusa_mmu_paint(std::string model_xml) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = model_xml.find(MMU_ATTRIBUTE, at)) != std::string::npos;
         at += MMU_ATTRIBUTE.size()) {
        ++count;
    }
    if (count == 0) return {std::move(model_xml), 0};
    static const re::Regex painting(R"re(\s+slic3rpe:mmu_segmentation="([^"]*)")re");
    const converter::detail::LiteralLedPattern pattern{painting, "slic3rpe:mmu_segmentation=\"",
                                                       converter::detail::end_after_second_quote};
    std::string out = converter::detail::replace_literal_led(std::move(model_xml), pattern, [](const re::Match& m) {
        std::string attribute = " paint_color=\"";
        attribute += m.group(1);
        attribute += '"';
        return attribute;
    });
    return {std::move(out), count};
}

std::string minimal_slice_info(std::string_view printer_model) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<config>\n"
           " <header>\n"
           "  <header_item key=\"X-BBL-Client-Type\" value=\"slicer\"/>\n"
           "  <header_item key=\"X-BBL-Client-Version\" value=\"02.00.00.00\"/>\n"
           " </header>\n"
           " <plate>\n"
           "  <metadata key=\"index\" value=\"1\"/>\n"
           "  <metadata key=\"printer_model_id\" value=\"" +
           escape_attribute(printer_model) +
           "\"/>\n"
           " </plate>\n"
           "</config>\n";
}

std::string rewrite_slice_info(std::string_view xml_text, std::string_view printer_model) {
    auto doc = xml::Document::parse(xml_text);
    if (!doc) return std::string(xml_text);
    converter::detail::for_each_element(doc->root(), [&](xml::Node element) {
        if (std::string_view(element.attribute("key").value()) == "printer_model_id") {
            xml::set_attribute(element, "value", printer_model);
        }
    });
    return doc->serialise();
}

std::string rewrite_custom_gcode_per_layer(std::string_view xml_text, std::string_view pause_gcode) {
    auto doc = xml::Document::parse(xml_text);
    if (!doc) return std::string(xml_text);
    converter::detail::for_each_named(doc->root(), "layer", [&](xml::Node layer) {
        if (std::string_view(layer.attribute("type").value()) == "1") xml::set_attribute(layer, "gcode", pause_gcode);
    });
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + doc->serialise();
}

}  // namespace plyv::metadata
