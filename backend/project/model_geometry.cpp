// Model parts walked: vertices under transforms, painted triangle states.
#include "backend/project/model_geometry.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "backend/support/text.hpp"

namespace plyv::project {
namespace {

// Element names without their namespace prefix: "p:component" is a component.
const char* local_name(const xml::Node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

bool named(const xml::Node& node, const char* name) { return std::strcmp(local_name(node), name) == 0; }

xml::Node child_named(const xml::Node& node, const char* name) {
    for (xml::Node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && named(child, name)) return child;
    }
    return {};
}

// An attribute whatever its prefix ("path" finds "p:path").
const char* attribute(const xml::Node& node, const char* name) {
    for (xml::Attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const char* colon = std::strrchr(a.name(), ':');
        if (std::strcmp(colon ? colon + 1 : a.name(), name) == 0) return a.value();
    }
    return "";
}

// The 3MF matrix order m00 m01 m02 m10 m11 m12 m20 m21 m22 m30 m31 m32, points as row vectors.
struct Affine {
    std::array<double, 12> m = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

    static Affine parse(const char* text) {
        Affine a;
        if (!*text) return a;
        const auto numbers = text::split_ws(text);
        if (numbers.size() != 12) return a;
        for (std::size_t i = 0; i < 12; ++i) a.m[i] = text::parse_real(numbers[i]).value_or(a.m[i]);
        return a;
    }
    std::array<double, 3> apply(const std::array<double, 3>& p) const {
        return {p[0] * m[0] + p[1] * m[3] + p[2] * m[6] + m[9], p[0] * m[1] + p[1] * m[4] + p[2] * m[7] + m[10],
                p[0] * m[2] + p[1] * m[5] + p[2] * m[8] + m[11]};
    }
    // First this, then `outer`.
    Affine then(const Affine& outer) const {
        Affine r;
        for (int row = 0; row < 4; ++row) {
            for (int col = 0; col < 3; ++col) {
                double v = row == 3 ? outer.m[9 + col] : 0.0;
                for (int k = 0; k < 3; ++k) v += m[row * 3 + k] * outer.m[k * 3 + col];
                r.m[row * 3 + col] = v;
            }
        }
        return r;
    }
};

// The model part the object of a build item or component is in: its path (p:path), else `part`, the one naming it.
std::string item_part(const xml::Node& item, const std::string& part) {
    std::string path = attribute(item, "path");
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    return path.empty() ? part : path;
}

std::string object_label(const xml::Node& object) {
    const char* name = attribute(object, "name");
    return *name ? std::string(name) : "object " + std::string(attribute(object, "id"));
}

class Walker {
public:
    Walker(const ModelParts& parts, VertexCache& vertices) : parts_(parts), vertices_(vertices.by_object) {}

    // `skip`: component object ids left out at this level (the item's non-printing parts).
    void extend(Box& box, const std::string& part, const std::string& id, const Affine& transform, int depth,
                const std::set<std::string>* skip = nullptr) {
        if (depth > 16) return;  // a component cycle, or nesting no slicer writes
        const xml::Node object = find_object(part, id);
        if (!object) return;
        if (const xml::Node components = child_named(object, "components")) {
            for (xml::Node c = components.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element || !named(c, "component")) continue;
                if (skip && skip->count(attribute(c, "objectid"))) continue;
                std::string path = attribute(c, "path");
                if (!path.empty() && path.front() == '/') path.erase(0, 1);
                extend(box, path.empty() ? part : path, attribute(c, "objectid"),
                       Affine::parse(attribute(c, "transform")).then(transform), depth + 1);
            }
        }
        for (const auto& v : vertices(part, id, object)) {
            const auto p = transform.apply(v);
            for (int k = 0; k < 3; ++k) {
                box.min[k] = std::min(box.min[k], p[k]);
                box.max[k] = std::max(box.max[k], p[k]);
            }
        }
    }

    xml::Node find_object(const std::string& part, const std::string& id) {
        auto [it, fresh] = objects_.try_emplace(part);
        if (fresh) {
            auto doc = parts_.find(part);
            if (doc != parts_.end()) {
                if (const xml::Node resources = child_named(doc->second.root(), "resources")) {
                    for (xml::Node o = resources.first_child(); o; o = o.next_sibling()) {
                        if (o.type() == pugi::node_element && named(o, "object")) it->second[attribute(o, "id")] = o;
                    }
                }
            }
        }
        auto found = it->second.find(id);
        return found == it->second.end() ? xml::Node() : found->second;
    }

    const std::vector<std::array<double, 3>>& own_vertices(const std::string& part, const std::string& id,
                                                           const xml::Node& object) {
        return vertices(part, id, object);
    }

private:
    const std::vector<std::array<double, 3>>& vertices(const std::string& part, const std::string& id,
                                                       const xml::Node& object) {
        auto [it, fresh] = vertices_.try_emplace(part + "\n" + id);
        if (!fresh) return it->second;
        const xml::Node list = child_named(child_named(object, "mesh"), "vertices");
        for (xml::Node v = list.first_child(); v; v = v.next_sibling()) {
            if (v.type() != pugi::node_element || !named(v, "vertex")) continue;
            it->second.push_back({std::strtod(attribute(v, "x"), nullptr), std::strtod(attribute(v, "y"), nullptr),
                                  std::strtod(attribute(v, "z"), nullptr)});
        }
        return it->second;
    }

    const ModelParts& parts_;
    std::unordered_map<std::string, std::unordered_map<std::string, xml::Node>> objects_;
    std::unordered_map<std::string, std::vector<std::array<double, 3>>>& vertices_;
};

// The painting code of a triangle: Bambu's paint_color, PrusaSlicer's slic3rpe:mmu_segmentation.
const char* paint_code(const xml::Node& triangle) {
    const char* code = attribute(triangle, "paint_color");
    return *code ? code : attribute(triangle, "mmu_segmentation");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

NonPrintingParts non_printing_parts(std::string_view model_settings) {
    NonPrintingParts out;
    const auto doc = xml::Document::parse(model_settings);
    if (!doc) return out;
    for (xml::Node object = doc->root().first_child(); object; object = object.next_sibling()) {
        if (object.type() != pugi::node_element || !named(object, "object")) continue;
        for (xml::Node part = object.first_child(); part; part = part.next_sibling()) {
            if (part.type() != pugi::node_element || !named(part, "part")) continue;
            const std::string_view subtype = attribute(part, "subtype");
            if (!subtype.empty() && subtype != "normal_part") out[attribute(object, "id")].insert(attribute(part, "id"));
        }
    }
    return out;
}

namespace {

// Calls visit(item, its model part, walker) for every build item of the root model, in order.
template <class Visit>
void each_build_item(const ModelParts& parts, const std::string& root, VertexCache* cache, Visit&& visit) {
    auto doc = parts.find(root);
    if (doc == parts.end()) return;
    VertexCache own;
    Walker walker(parts, cache ? *cache : own);
    const xml::Node build = child_named(doc->second.root(), "build");
    for (xml::Node item = build.first_child(); item; item = item.next_sibling()) {
        if (item.type() == pugi::node_element && named(item, "item")) visit(item, item_part(item, root), walker);
    }
}

}  // namespace

std::vector<BuildItem> build_items(const ModelParts& parts, const std::string& root, VertexCache* cache,
                                   const NonPrintingParts* skip) {
    std::vector<BuildItem> items;
    each_build_item(parts, root, cache, [&](const xml::Node& item, const std::string& part, Walker& walker) {
        BuildItem out;
        out.id = attribute(item, "objectid");
        out.object = "object " + out.id;
        if (auto objects = parts.find(part); objects != parts.end()) {
            if (const xml::Node resources = child_named(objects->second.root(), "resources")) {
                for (xml::Node o = resources.first_child(); o; o = o.next_sibling()) {
                    if (o.type() == pugi::node_element && named(o, "object") &&
                        std::strcmp(attribute(o, "id"), attribute(item, "objectid")) == 0) {
                        out.object = object_label(o);
                    }
                }
            }
        }
        const std::set<std::string>* skipped = nullptr;
        if (skip) {
            if (auto found = skip->find(out.id); found != skip->end()) skipped = &found->second;
        }
        walker.extend(out.box, part, out.id, Affine::parse(attribute(item, "transform")), 0, skipped);
        items.push_back(std::move(out));
    });
    return items;
}

// Painting codes are hex digits read from the last one: each node's nibble holds its split count in the low two
// bits; a leaf (no split) holds its state in the high two, and state 3 or more takes the next nibble plus 3.
std::optional<std::set<int>> paint_states(std::string_view code) {
    std::set<int> states;
    std::size_t i = code.size();
    while (i > 0) {
        const int nibble = hex_value(code[--i]);
        if (nibble < 0) return std::nullopt;
        if ((nibble & 0b11) != 0) continue;  // a split node: its children follow
        int state = nibble >> 2;
        if (state == 3) {
            if (i == 0) return std::nullopt;
            const int next = hex_value(code[--i]);
            if (next < 0) return std::nullopt;
            state = next + 3;
        }
        states.insert(state);
    }
    return states;
}

std::map<std::string, std::set<int>> painted_states(const ModelParts& parts) {
    std::map<std::string, std::set<int>> out;
    for (const auto& [member, doc] : parts) {
        const xml::Node resources = child_named(doc.root(), "resources");
        for (xml::Node o = resources.first_child(); o; o = o.next_sibling()) {
            if (o.type() != pugi::node_element || !named(o, "object")) continue;
            const xml::Node triangles = child_named(child_named(o, "mesh"), "triangles");
            std::set<int>* states = nullptr;
            for (xml::Node t = triangles.first_child(); t; t = t.next_sibling()) {
                const char* code = attribute(t, "paint_color");
                if (!*code) continue;
                if (!states) states = &out[object_label(o)];
                if (auto found = paint_states(code)) states->insert(found->begin(), found->end());
            }
        }
    }
    return out;
}

namespace {

// How many triangles of an object's own mesh hold each painting state (0: unpainted).
std::map<int, std::size_t> painted_triangles(const xml::Node& object) {
    std::map<int, std::size_t> counts;
    const xml::Node triangles = child_named(child_named(object, "mesh"), "triangles");
    for (xml::Node t = triangles.first_child(); t; t = t.next_sibling()) {
        if (t.type() != pugi::node_element || !named(t, "triangle")) continue;
        const char* code = paint_code(t);
        std::optional<std::set<int>> states = *code ? paint_states(code) : std::nullopt;
        if (!states || states->empty()) {
            ++counts[0];
            continue;
        }
        for (int state : *states) ++counts[state];
    }
    return counts;
}

// One volume's triangles of an object's own mesh, placed: the box of the vertices they use and their painting.
PartGeometry volume_geometry(const xml::Node& object, const std::vector<std::array<double, 3>>& vertices,
                             const Affine& placed, std::size_t first, std::size_t last) {
    PartGeometry geometry;
    const xml::Node triangles = child_named(child_named(object, "mesh"), "triangles");
    std::size_t index = 0;
    for (xml::Node t = triangles.first_child(); t && index <= last; t = t.next_sibling()) {
        if (t.type() != pugi::node_element || !named(t, "triangle")) continue;
        if (index++ < first) continue;
        for (const char* corner : {"v1", "v2", "v3"}) {
            const auto v = text::parse_int(attribute(t, corner));
            if (!v || *v < 0 || static_cast<std::size_t>(*v) >= vertices.size()) continue;
            const auto p = placed.apply(vertices[static_cast<std::size_t>(*v)]);
            for (int k = 0; k < 3; ++k) {
                geometry.box.min[k] = std::min(geometry.box.min[k], p[k]);
                geometry.box.max[k] = std::max(geometry.box.max[k], p[k]);
            }
        }
        const char* code = paint_code(t);
        std::optional<std::set<int>> states = *code ? paint_states(code) : std::nullopt;
        if (!states || states->empty()) {
            ++geometry.painted[0];
        } else {
            for (int state : *states) ++geometry.painted[state];
        }
    }
    return geometry;
}

}  // namespace

std::string volume_part_id(std::size_t index) { return "volume " + std::to_string(index); }

std::vector<PartGeometry> part_geometry(const ModelParts& parts, const std::string& root, VertexCache* cache,
                                        const TriangleRanges* volumes) {
    std::vector<PartGeometry> out;
    each_build_item(parts, root, cache, [&](const xml::Node& item, const std::string& part, Walker& walker) {
        const std::string id = attribute(item, "objectid");
        const Affine placed = Affine::parse(attribute(item, "transform"));
        const xml::Node object = walker.find_object(part, id);
        if (!object) return;
        if (const xml::Node components = child_named(object, "components")) {
            for (xml::Node c = components.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element || !named(c, "component")) continue;
                const std::string inner = item_part(c, part);
                PartGeometry geometry{id, attribute(c, "objectid"), {}, {}};
                walker.extend(geometry.box, inner, geometry.part_id, Affine::parse(attribute(c, "transform")).then(placed), 1);
                if (const xml::Node mesh_object = walker.find_object(inner, geometry.part_id)) {
                    geometry.painted = painted_triangles(mesh_object);
                }
                out.push_back(std::move(geometry));
            }
        }
        const auto divided = volumes ? volumes->find(id) : TriangleRanges::const_iterator{};
        if (volumes && divided != volumes->end() && child_named(object, "mesh")) {
            const auto& own = walker.own_vertices(part, id, object);
            for (std::size_t k = 0; k < divided->second.size(); ++k) {
                PartGeometry geometry = volume_geometry(object, own, placed, divided->second[k].first, divided->second[k].second);
                geometry.object_id = id;
                geometry.part_id = volume_part_id(k);
                out.push_back(std::move(geometry));
            }
        } else if (child_named(object, "mesh")) {
            PartGeometry geometry{id, id, {}, painted_triangles(object)};
            // The object's own mesh only: its components were measured above.
            Box box;
            for (const auto& v : walker.own_vertices(part, id, object)) {
                const auto p = placed.apply(v);
                for (int k = 0; k < 3; ++k) {
                    box.min[k] = std::min(box.min[k], p[k]);
                    box.max[k] = std::max(box.max[k], p[k]);
                }
            }
            geometry.box = box;
            out.push_back(std::move(geometry));
        }
    });
    return out;
}

}  // namespace plyv::project
