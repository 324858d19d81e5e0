// PrusaSlicer and the target slicer number the entry kinds alike (colour change 0, pause 1, tool change 2,
// template 3, custom 4); the target only wants them grouped per plate and the slots of its own project.
#include "backend/writer/height_gcode.hpp"

#include "backend/writer/start_tags.hpp"

#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"

namespace plyv::writer {
namespace {

// These values are written unchanged into the type attribute, and type_of uses the first and last
// as its range limits, so they must stay contiguous.
constexpr int COLOUR_CHANGE = 0, PAUSE = 1, TOOL_CHANGE = 2, TEMPLATE = 3, CUSTOM = 4;

const char* kind_name(int type) {
    switch (type) {
        case COLOUR_CHANGE: return "colour-change";
        case PAUSE: return "pause";
        case TOOL_CHANGE: return "tool-change";
        case TEMPLATE: return "template";
        default: return "custom";
    }
}

// Files written before the kinds were numbered say what an entry is by its G-code alone.
int type_of(const xml::Node& code) {
    // A type that is missing, not a number or outside 0 to 4 falls through to the G-code
    // comparison below.
    if (auto t = text::parse_int(code.attribute("type").value()); t && *t >= COLOUR_CHANGE && *t <= CUSTOM) {
        return static_cast<int>(*t);
    }
    const std::string gcode = text::trim(code.attribute("gcode").value());
    if (gcode == "M600") return COLOUR_CHANGE;
    if (gcode == "M601") return PAUSE;
    if (gcode == "tool_change") return TOOL_CHANGE;
    return CUSTOM;
}

// An entry naming no readable slot goes to slot 1.
std::int64_t slot_or_first(std::int64_t source_slot) {
    return source_slot < 1 || source_slot > INT32_MAX ? 1 : source_slot;
}

}  // namespace

std::optional<HeightPlan> plan_from_prusa_heights(std::string_view prusa_xml, std::string_view pause_gcode) {
    auto doc = xml::Document::parse(prusa_xml);
    if (!doc) return std::nullopt;
    const xml::Node root = doc->root();
    HeightPlan plan;
    std::string layers;
    for (xml::Node code = root.child("code"); code; code = code.next_sibling("code")) {
        const int type = type_of(code);
        const std::string z = text::trim(code.attribute("print_z").value());
        auto height = text::parse_real(z);
        if (!height) continue;
        const std::int64_t extruder = slot_or_first(text::parse_int(code.attribute("extruder").value()).value_or(0));
        std::string extra = code.attribute("extra") ? code.attribute("extra").value() : code.attribute("gcode").value();
        std::string gcode = type == PAUSE ? std::string(pause_gcode) : type == TOOL_CHANGE ? "tool_change" : extra;
        layers += "<layer top_z=\"" + attribute_text(z) + "\" type=\"" + std::to_string(type) + "\" extruder=\"" +
                  std::to_string(extruder) + "\" color=\"" + attribute_text(code.attribute("color").value()) +
                  "\" extra=\"" + attribute_text(extra) + "\" gcode=\"" + attribute_text(gcode) + "\"/>\n";
        const bool names_slot = type == COLOUR_CHANGE || type == TOOL_CHANGE;
        plan.entries.push_back({*height, kind_name(type), names_slot ? extruder : 0, gcode});
    }
    if (plan.entries.empty()) return std::nullopt;
    std::string mode = root.child("mode").attribute("value").value();
    if (mode.empty()) mode = "SingleExtruder";
    plan.document = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<custom_gcodes_per_layer>\n<plate>\n<plate_info id=\"1\"/>\n" +
                    layers + "<mode value=\"" + attribute_text(mode) + "\"/>\n</plate>\n</custom_gcodes_per_layer>\n";
    return plan;
}

}  // namespace plyv::writer
