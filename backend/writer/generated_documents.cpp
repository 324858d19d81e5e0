// The documents the converted archive holds whatever the source brought, made for the target.
#include "backend/writer/generated_documents.hpp"

#include "backend/support/json.hpp"

namespace plyv::writer {
namespace {

// Builds package documents as text without touching an archive: two fixed ones, the slicing
// summary and the model settings. The summary takes its filament lists from the merged settings
// and only two values from the source plate. The model settings grow in steps, from a minimal
// document through split parts with their own settings to the height limits, with one
// FilamentNumbers shared by the steps that write filament references.
constexpr std::string_view DEFAULT_CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    " <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    " <Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
    " <Default Extension=\"png\" ContentType=\"image/png\"/>\n"
    " <Default Extension=\"gcode\" ContentType=\"text/x.gcode\"/>\n"
    "</Types>\n";
// The relationship points at /3D/3dmodel.model, so this default fits only a package whose root
// model is stored under that path.
constexpr std::string_view DEFAULT_PACKAGE_RELATIONSHIPS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    " <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel-1\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n"
    "</Relationships>\n";

}  // namespace

std::string default_content_types() { return std::string(DEFAULT_CONTENT_TYPES); }
std::string default_package_relationships() { return std::string(DEFAULT_PACKAGE_RELATIONSHIPS); }

std::string plate_document(const SettingsMap& merged, const std::optional<std::string>& source_plate) {
    Json plate = Json::object();
    if (source_plate) {
        try {
            Json parsed = json::parse(*source_plate);
            // Valid JSON that is not an object, such as a list, also leaves `plate` empty, so the
            // lookups below fall back to their defaults.
            if (parsed.is_object()) plate = std::move(parsed);
        } catch (const json::ParseError&) {
            // a broken slicing summary counts as none
        }
    }
    // The summary starts from an empty object instead of the parsed plate, so any other key of the
    // source plate is left behind.
    Json out = Json::object();
    const Json* colours = json::find(merged, "filament_colour");
    const Json* profiles = json::find(merged, "filament_settings_id");
    out["filament_colors"] = colours && colours->is_array() ? *colours : Json::array();
    out["filament_ids"] = profiles && profiles->is_array() ? *profiles : Json::array();
    out["first_extruder"] = 0;
    // The contains test comes first, so a missing key gives false without being looked up.
    out["is_seq_print"] = plate.contains("is_seq_print") && json::has_content(plate["is_seq_print"]);
    out["bed_type"] = plate.contains("bed_type") ? plate["bed_type"] : Json("");
    out["version"] = 2;
    return json::write_line(out);
}

MadeModelSettings made_model_settings(const std::optional<detail::ModelIds>& ids,
                                      const std::vector<std::string>& member_names, const std::string& source_path,
                                      FilamentNumbers& numbers, const std::vector<SplitObject>& split_objects,
                                      const OwnSettings& own, const LayerLimits& limits) {
    MadeModelSettings made;
    std::string generated = ids ? detail::minimal_model_settings(*ids, member_names, source_path, &numbers)
                                : detail::minimal_model_settings({}, member_names, source_path, &numbers);
    // PrusaSlicer objects' and parts' own settings, in the target's names.
    PartSettings own_settings;
    // PrusaSlicer's objects take precedence; Cura's are considered only when that map is empty.
    // With neither, own_settings stays empty and the split parts are added without settings of
    // their own.
    if (!own.prusa_objects.empty()) {
        own_settings = translate_part_settings(own.prusa_objects, split_objects, own.prusa_config);
        made.carried = own_settings.carried;
        made.not_carried = own_settings.not_carried;
    } else if (own.cura_objects) {
        own_settings.objects = *own.cura_objects;  // Cura's, reported when its settings were read
    }
    // Fitting the heights comes last because the own settings merged in by add_split_parts can
    // bring layer heights too; fitted earlier, those would escape the limits.
    made.document =
        fit_object_layer_heights(add_split_parts(std::move(generated), split_objects, numbers, own_settings), limits);
    return made;
}

}  // namespace plyv::writer
