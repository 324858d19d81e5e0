// The per-layer colour plan read as a value.
#include "backend/project/colour_plan.hpp"

#include <cstring>

#include "backend/support/xml.hpp"

namespace plyv::project {
namespace {

// Every plate element below the document element, in document order (pugixml walks without recursion).
struct Plates : pugi::xml_tree_walker {
    std::vector<xml::Node> found;
    bool for_each(xml::Node& node) override {
        if (node.type() == pugi::node_element && std::strcmp(node.name(), "plate") == 0) found.push_back(node);
        return true;
    }
};

std::optional<std::string> attribute(const xml::Node& node, const char* name) {
    const xml::Attribute attr = node.attribute(name);
    return attr ? std::optional<std::string>(attr.value()) : std::nullopt;
}

}  // namespace

std::optional<ColourPlan> read_colour_plan(std::string_view document) {
    auto doc = xml::Document::parse(document);
    if (!doc) return std::nullopt;
    Plates plates;
    doc->root().traverse(plates);  // below the document element: it is not one of its own plates
    ColourPlan plan;
    for (const xml::Node& plate : plates.found) {
        auto& entries = plan.plates.emplace_back();
        for (xml::Node child = plate.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element || std::strcmp(child.name(), "layer") != 0) continue;
            entries.push_back({static_cast<std::size_t>(child.offset_debug()) - 1, attribute(child, "top_z"),
                               child.attribute("type").value(), attribute(child, "extruder"),
                               child.attribute("color").value()});
        }
    }
    return plan;
}

}  // namespace plyv::project
