// Small Bambu-style projects built in the tests: boxes at chosen heights, each on its own filament and plate.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backend/support/json.hpp"
#include "backend/support/text.hpp"

namespace plyv::testing {

// One object: a 10 mm square box from `bottom` to `top`, printed with `filament` (1-based), on `plate`.
struct CraftedObject {
    // Written as the object's `extruder` value without a check against the project's filament
    // count, so a number past the count names a filament the settings don't list.
    int filament = 1;
    double bottom = 0.0;
    double top = 10.0;
    // Counts from 1 and must be at least 1, since `plate - 1` becomes an index.
    int plate = 1;
};

// The box's mesh: eight corners, twelve triangles.
inline std::string crafted_box(double bottom, double top) {
    std::string v = "<mesh><vertices>";
    for (int k = 0; k < 8; ++k) {
        // The bits of `k` choose the corner: bit 0 the x side, bit 1 the y side, bit 2 the height.
        // So k = 5 (binary 101) is x 10, y 0 at `top`.
        v += "<vertex x=\"" + std::to_string((k & 1) * 10) + "\" y=\"" + std::to_string((k >> 1 & 1) * 10) +
             "\" z=\"" + text::format_g(k & 4 ? top : bottom, 6) + "\"/>";
    }
    v += "</vertices><triangles>";
    // These indices rely on the corner numbering above. Each two triangles cover one side, in the
    // order bottom, top, y = 0, y = 10, x = 0, x = 10.
    const int faces[12][3] = {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                              {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
    for (const auto& f : faces) {
        v += "<triangle v1=\"" + std::to_string(f[0]) + "\" v2=\"" + std::to_string(f[1]) + "\" v3=\"" +
             std::to_string(f[2]) + "\"/>";
    }
    return v + "</triangles></mesh>";
}

// A Bambu P1S project with `filaments` filaments (colours #0000<10+i>) and the objects, one build item each,
// placed 20 mm apart on the bed: its settings, model and model settings members.
inline std::vector<std::pair<std::string, std::string>> crafted_project(int filaments,
                                                                       const std::vector<CraftedObject>& objects) {
    Json settings = {{"printer_model", "Bambu Lab P1S"}, {"printer_settings_id", "Bambu Lab P1S 0.4 nozzle"},
                     {"layer_height", "0.2"}, {"print_settings_id", "0.20mm Standard @BBL P1S"}};
    Json ids = Json::array(), colours = Json::array(), types = Json::array();
    for (int i = 0; i < filaments; ++i) {
        ids.push_back("Bambu PLA Basic " + std::to_string(i + 1));
        // The suffix keeps two digits, and the colour its six, for up to 90 filaments: i = 0 gives
        // #000010, i = 89 gives #000099.
        colours.push_back("#0000" + std::to_string(10 + i));
        types.push_back("PLA");
    }
    // The three lists run in parallel: entry i describes filament i + 1.
    settings["filament_settings_id"] = ids;
    settings["filament_colour"] = colours;
    settings["filament_type"] = types;

    std::string model =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
        "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>";
    // Collected apart from the resources because the loop fills both at once, while the model
    // needs all its objects before the build section.
    std::string build = "<build>";
    std::string config = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    // Entry p holds the ids of the objects on plate p + 1.
    std::vector<std::vector<std::string>> plates;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The same id ties together the mesh, its build item, its settings and its place on a
        // plate.
        const std::string id = std::to_string(i + 1);
        model += "<object id=\"" + id + "\" type=\"model\">" + crafted_box(objects[i].bottom, objects[i].top) + "</object>";
        // Rows of ten: i = 11 lands at x 40, y 40. The z shift is 0, so a box keeps its `bottom`
        // height.
        build += "<item objectid=\"" + id + "\" transform=\"1 0 0 0 1 0 0 0 1 " + std::to_string(20 + 20 * (i % 10)) + " " +
                 std::to_string(20 + 20 * (i / 10)) + " 0\"/>";
        config += "  <object id=\"" + id + "\">\n    <metadata key=\"name\" value=\"box " + id +
                  "\"/>\n    <metadata key=\"extruder\" value=\"" + std::to_string(objects[i].filament) + "\"/>\n  </object>\n";
        // Skipped plate numbers stay as empty plates: a single object on plate 3 yields three
        // plates, two without objects.
        if (plates.size() < static_cast<std::size_t>(objects[i].plate)) plates.resize(static_cast<std::size_t>(objects[i].plate));
        plates[static_cast<std::size_t>(objects[i].plate - 1)].push_back(id);
    }
    for (std::size_t p = 0; p < plates.size(); ++p) {
        config += "  <plate>\n    <metadata key=\"plater_id\" value=\"" + std::to_string(p + 1) + "\"/>\n";
        for (const auto& id : plates[p]) {
            // Instance 0 is enough, as each object has exactly one build item.
            config += "    <model_instance>\n      <metadata key=\"object_id\" value=\"" + id +
                      "\"/>\n      <metadata key=\"instance_id\" value=\"0\"/>\n    </model_instance>\n";
        }
        config += "  </plate>\n";
    }
    config += "</config>\n";
    return {{"3D/3dmodel.model", model + "</resources>" + build + "</build></model>"},
            {"Metadata/project_settings.config", settings.dump()},
            {"Metadata/model_settings.config", config}};
}

}  // namespace plyv::testing
