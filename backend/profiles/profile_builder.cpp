// Reference profile archives made by our own code, so maintainers can review settings as JSON and rebuild.
#include "backend/profiles/profile_builder.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "backend/writer/metadata_helpers.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"

namespace plyv::profiles {
namespace {

const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    " <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    " <Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
    " <Default Extension=\"png\" ContentType=\"image/png\"/>\n"
    "</Types>\n";

// The target must name the member that build_profile_archive stores the cube under
// (project::MODEL_3D); a reader starting from the package root finds the model through this link.
const char* kRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    " <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel-1\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n"
    "</Relationships>\n";

// Object id 1 here and in the plate's model_instance must stay the id that cube_model_xml gives
// its object, or these settings describe no mesh. The matrix is the identity, so the part keeps
// its place in the object.
const char* kModelSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config>\n"
    "  <object id=\"1\">\n"
    "    <metadata key=\"name\" value=\"Cube\"/>\n"
    "    <metadata key=\"extruder\" value=\"1\"/>\n"
    "    <part id=\"1\" subtype=\"normal_part\">\n"
    "      <metadata key=\"name\" value=\"Cube\"/>\n"
    "      <metadata key=\"matrix\" value=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/>\n"
    "    </part>\n"
    "  </object>\n"
    "  <plate>\n"
    "    <metadata key=\"plater_id\" value=\"1\"/>\n"
    "    <metadata key=\"plater_name\" value=\"\"/>\n"
    "    <metadata key=\"locked\" value=\"false\"/>\n"
    "    <model_instance>\n"
    "      <metadata key=\"object_id\" value=\"1\"/>\n"
    "      <metadata key=\"instance_id\" value=\"0\"/>\n"
    "      <metadata key=\"identify_id\" value=\"1\"/>\n"
    "    </model_instance>\n"
    "  </plate>\n"
    "</config>\n";


// Centre of the bed outline ("XxY" points); a 256 mm bed when the settings have none.
std::pair<double, double> bed_centre(const SettingsMap& settings) {
    // An empty list has to be caught here as well: the loop would leave the starting extremes
    // untouched, their sums would be 0, and the cube would land at (0, 0).
    if (!settings.contains("printable_area") || !settings["printable_area"].is_array() ||
        settings["printable_area"].empty()) {
        return {128.0, 128.0};
    }
    double min_x = std::numeric_limits<double>::max(), min_y = min_x;
    // lowest() is the most negative double; min() would be the smallest positive one and would
    // give a wrong maximum for an outline lying wholly below zero.
    double max_x = std::numeric_limits<double>::lowest(), max_y = max_x;
    for (const auto& point : settings["printable_area"]) {
        auto parts = text::split(json::text_form(point), "x");
        std::optional<double> x, y;
        if (parts.size() == 2) {
            x = text::parse_real(parts[0]);
            y = text::parse_real(parts[1]);
        }
        // One unreadable point refuses the whole outline, since skipping it could shift the centre
        // unnoticed.
        if (!x || !y) throw std::runtime_error("printable_area point '" + json::text_form(point) + "' is not XxY");
        min_x = std::min(min_x, *x);
        max_x = std::max(max_x, *x);
        min_y = std::min(min_y, *y);
        max_y = std::max(max_y, *y);
    }
    // Middle of the bounding box, not the centroid: "0x0", "270x0", "270x270" and "0x270" give
    // (135, 135), and extra points inside those extremes change nothing.
    return {(min_x + max_x) / 2.0, (min_y + max_y) / 2.0};
}

}  // namespace

// The mesh is centred on the origin in x and y and stands on z = 0; only the build item's
// transform moves it to (cx, cy). With size 20 the corners run from -10 to 10 sideways and from 0
// to 20 in height.
std::string cube_model_xml(double cx, double cy, double size) {
    double h = size / 2.0;
    // Corners 0-3 go round the bottom and 4-7 are the same corners at the top, so corner i + 4
    // lies above corner i. The triangles index this order: {0, 2, 1} runs clockwise seen from
    // above, so it faces down. Reordering the corners means rewriting the triangles.
    const double v[8][3] = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0},
                            {-h, -h, size}, {h, -h, size}, {h, h, size}, {-h, h, size}};
    // Outward-facing triangles, counter-clockwise seen from outside.
    const int t[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                          {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<model unit=\"millimeter\" xml:lang=\"en-US\" "
        "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
        "xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\">\n"
        " <metadata name=\"Application\">Plyvane U1</metadata>\n"
        " <metadata name=\"BambuStudio:3mfVersion\">1</metadata>\n"
        " <resources>\n"
        "  <object id=\"1\" type=\"model\">\n"
        "   <mesh>\n"
        "    <vertices>\n";
    for (const auto& p : v) {
        out += text::printf("     <vertex x=\"%g\" y=\"%g\" z=\"%g\"/>\n", p[0], p[1], p[2]);
    }
    out += "    </vertices>\n    <triangles>\n";
    for (const auto& tri : t) out += text::printf("     <triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>\n", tri[0], tri[1], tri[2]);
    out += "    </triangles>\n   </mesh>\n  </object>\n </resources>\n <build>\n";
    // A 3MF transform is twelve numbers: nine for rotation and scale, here the identity, then the
    // shift in x, y and z. The z shift stays 0 because the mesh already stands on the bed.
    out += text::printf("  <item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 %g %g 0\" printable=\"1\"/>\n", cx, cy);
    out += " </build>\n</model>\n";
    return out;
}

// Settings that are not an object and bad bed outlines are refused before the writer is given the
// output path. The settings are then stored whole, while the bed centre and printer model are only
// derived from them for the cube and the slice info.
void build_profile_archive(const SettingsMap& settings, const std::string& output_path) {
    if (!settings.is_object()) throw std::runtime_error("profile settings must be a JSON object");
    auto [cx, cy] = bed_centre(settings);
    std::string printer = settings.contains("printer_model") ? json::text_form(settings["printer_model"]) : "";
    zip::Writer writer(output_path);
    writer.add("[Content_Types].xml", kContentTypes);
    writer.add("_rels/.rels", kRels);
    writer.add(project::MODEL_3D, cube_model_xml(cx, cy));
    writer.add(project::PROJECT_SETTINGS, json::write_pretty(settings));
    writer.add(project::MODEL_SETTINGS, kModelSettings);
    writer.add(project::SLICE_INFO, writer::minimal_slice_info(printer));
    writer.close();
}

}  // namespace plyv::profiles
