// Pause entries written into the per-layer colour plan.
#include "backend/writer/pause_entries.hpp"

#include <algorithm>

#include "backend/support/text.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/start_tags.hpp"

namespace plyv::writer {

// Builds colour plan text that carries pauses, in two independent ways. The first collects one
// zero-width insertion per pause at its byte offset `before`, orders them and applies them
// together, so offsets measured in the original document keep their meaning. The second assembles
// a complete document from strings alone, grouped by plate.
std::string with_pause_entries(std::string_view document, const std::vector<project::PlannedPause>& pauses,
                               std::string_view pause_gcode) {
    std::vector<TextEdit> insertions;
    for (const auto& pause : pauses) {
        insertions.push_back({pause.before, pause.before,
                              "<layer top_z=\"" + attribute_text(pause.top_z) +
                                  "\" type=\"1\" extruder=\"1\" color=\"\" extra=\"\" gcode=\"" +
                                  attribute_text(pause_gcode) + "\" />"});
    }
    std::string out(document);
    std::sort(insertions.begin(), insertions.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    apply_edits(out, insertions);
    // Comes after the edits because a declaration put in front shifts every byte behind it, which
    // would put the pauses' offsets out.
    if (!text::starts_with(out, "<?xml")) out.insert(0, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    return out;
}

std::string pause_plan(const std::vector<project::PlannedPlate>& plates, std::string_view pause_gcode) {
    std::string listed;
    for (const auto& plate : plates) {
        listed += "<plate>\n<plate_info id=\"" + std::to_string(plate.plate) + "\"/>\n";
        for (double z : plate.heights) {
            // The height is a number here and only needs formatting; the G-code is free text and
            // must be escaped to sit inside an attribute.
            listed += "<layer top_z=\"" + text::format_g(z) + "\" type=\"1\" extruder=\"1\" color=\"\" extra=\"\" gcode=\"" +
                      attribute_text(pause_gcode) + "\"/>\n";
        }
        listed += "<mode value=\"MultiExtruder\"/>\n</plate>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<custom_gcodes_per_layer>\n" + listed +
           "</custom_gcodes_per_layer>\n";
}

}  // namespace plyv::writer
