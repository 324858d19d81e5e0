// Model parts walked: vertices under transforms, painted triangle states.
#include "backend/project/model_geometry.hpp"

#include <array>
#include <charconv>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <expat.h>

#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::project {
namespace {

// Element names without their namespace prefix: "p:component" is a component.
const char* local_name(const xml::Node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

bool named(const xml::Node& node, const char* name) { return std::strcmp(local_name(node), name) == 0; }

// An attribute whatever its prefix ("path" finds "p:path").
const char* attribute(const xml::Node& node, const char* name) {
    // A missing attribute and an empty one both come back as "", so callers test the first
    // character and need no null check.
    for (xml::Attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const char* colon = std::strrchr(a.name(), ':');
        if (std::strcmp(colon ? colon + 1 : a.name(), name) == 0) return a.value();
    }
    return "";
}

// The 3MF matrix order m00 m01 m02 m10 m11 m12 m20 m21 m22 m30 m31 m32, points as row vectors.
struct Affine {
    std::array<double, 12> m = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

    // Text that does not split into exactly twelve pieces gives the identity. With twelve pieces,
    // one that does not parse as a number keeps the identity's value at its own place while the
    // others are still taken.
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
        // Multiplies two 4x3 matrices whose unwritten last column is 0 0 0 1, which is why row 3
        // alone adds outer's translation. Moving by x = 1 and then scaling by 2 gives m30 = 0 +
        // 1*2 = 2, where a point at 0 ends up; the opposite order would give 1.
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

// The model part an object named by a build item or component is in: its path (p:path), else `part`.
std::string part_of(const std::string& path, const std::string& part) {
    const std::string named = !path.empty() && path.front() == '/' ? path.substr(1) : path;
    return named.empty() ? part : named;
}

std::string object_label(const ModelPart::Object& object) {
    return !object.name.empty() ? object.name : "object " + object.id;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A coordinate as strtod reads it; from_chars takes the common form, strtod what it leaves (a sign, blanks, hex).
double coordinate(const char* text) {
    const char* end = text + std::strlen(text);
    double value = 0.0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error == std::errc() && stop == end) return value;
    return std::strtod(text, nullptr);
}

// A vertex index as text::parse_int reads it, -1 for none or one beyond 32 bits.
std::int32_t vertex_index(const char* text) {
    const char* end = text + std::strlen(text);
    long long value = -1;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) value = text::parse_int(text).value_or(-1);
    return value < 0 || value > INT32_MAX ? -1 : static_cast<std::int32_t>(value);
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The values the painting rewrite edits, found in the raw text as it streams by: `paint_color="` after a blank,
// up to the next quote, the search going on from that quote. A match, its blank and its value may each straddle
// two pieces.
class PaintColorTexts {
public:
    explicit PaintColorTexts(std::vector<std::string>& out) : out_(out) {}

    void feed(std::string_view piece) {
        std::size_t i = 0;
        while (i < piece.size()) {
            if (in_value_) {
                const std::size_t quote = piece.find('"', i);
                if (quote == std::string_view::npos) {
                    if (keep_) value_.append(piece.substr(i));
                    break;
                }
                if (keep_) {
                    value_.append(piece.substr(i, quote - i));
                    if (seen_.insert(value_).second) out_.push_back(value_);
                    value_.clear();
                }
                in_value_ = false;
                i = quote;  // the quote itself cannot begin a match
            } else if (matched_ == 0) {
                const void* p = std::memchr(piece.data() + i, PATTERN[0], piece.size() - i);
                if (!p) break;
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(p) - piece.data());
                blank_before_ = at > 0 ? blank(piece[at - 1]) : (offset_ > 0 && blank(last_));
                matched_ = 1;
                i = at + 1;
            } else if (piece[i] == PATTERN[matched_]) {
                ++i;
                if (++matched_ == PATTERN.size()) {
                    matched_ = 0;
                    in_value_ = true;
                    keep_ = blank_before_;
                }
            } else {
                matched_ = 0;  // the pattern's first letter occurs in it only once: this byte may begin a match
            }
        }
        if (!piece.empty()) last_ = piece.back();
        offset_ += piece.size();
    }

private:
    static constexpr std::string_view PATTERN = "paint_color=\"";
    static bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

    std::vector<std::string>& out_;
    std::unordered_set<std::string> seen_;
    std::string value_;
    std::size_t matched_ = 0, offset_ = 0;
    char last_ = 0;
    bool blank_before_ = false, in_value_ = false, keep_ = false;
};

// The elements the measurements read; everything else is skipped with all it holds.
enum class Kind : std::uint8_t { other, root, resources, object, components, component, mesh, vertices, vertex,
                                 triangles, triangle, build, item };

class PartReader {
public:
    explicit PartReader(XML_Parser parser) : parser_(parser) {}

    ModelPart part;

    void start(const char* name, const char** attributes) {
        start(name, attributes, static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_)));
    }

    // `offset`: where the start tag begins in the text the part describes.
    void start(const char* name, const char** attributes, std::size_t offset) {
        const Kind parent = stack_.empty() ? Kind::other : stack_.back();
        const Kind kind = stack_.empty() ? Kind::root : child_kind(parent, local(name));
        stack_.push_back(kind);
        switch (kind) {
            case Kind::object: {
                auto& object = part.objects.emplace_back();
                bool id = false, label = false;
                for (const char** a = attributes; *a; a += 2) {
                    const std::string_view key = local(a[0]);
                    if (key == "id" && !id) id = true, object.id = a[1];
                    else if (key == "name" && !label) label = true, object.name = a[1];
                }
                vertices_ = triangles_ = false;
                break;
            }
            case Kind::component: {
                ModelPart::Component component;
                read_reference(attributes, component);
                part.objects.back().components.push_back(std::move(component));
                break;
            }
            case Kind::vertex: {
                std::array<double, 3> p = {0.0, 0.0, 0.0};
                bool found[3] = {false, false, false};
                for (const char** a = attributes; *a; a += 2) {
                    // The names as slicers write them, without a prefix, need no search for one.
                    const std::string_view key = a[0][0] && !a[0][1] ? std::string_view(a[0], 1) : local(a[0]);
                    if (key.size() != 1 || key[0] < 'x' || key[0] > 'z') continue;
                    const int k = key[0] - 'x';
                    if (found[k]) continue;
                    found[k] = true;
                    p[static_cast<std::size_t>(k)] = coordinate(a[1]);
                }
                part.objects.back().vertices.push_back(p);
                break;
            }
            case Kind::triangle: {
                ModelPart::Triangle triangle;
                const char* colour = nullptr;
                const char* segmentation = nullptr;
                bool corner[3] = {false, false, false};
                for (const char** a = attributes; *a; a += 2) {
                    const char* attribute = a[0];
                    const std::string_view key = attribute[0] == 'v' && attribute[1] && !attribute[2]
                                                     ? std::string_view(attribute, 2)
                                                     : local(attribute);
                    if (key.size() == 2 && key[0] == 'v' && key[1] >= '1' && key[1] <= '3') {
                        const int k = key[1] - '1';
                        if (!corner[k]) corner[k] = true, triangle.v[k] = vertex_index(a[1]);
                    } else if (key == "paint_color") {
                        if (!colour) colour = a[1];
                    } else if (key == "mmu_segmentation") {
                        if (!segmentation) segmentation = a[1];
                    }
                }
                if (colour && *colour) triangle.paint = code_index(colour) * 2 + 1;
                else if (segmentation && *segmentation) triangle.paint = code_index(segmentation) * 2;
                part.objects.back().triangles.push_back(triangle);
                break;
            }
            case Kind::item: {
                ModelPart::Item item;
                item.offset = offset;
                read_reference(attributes, item);
                part.build.push_back(std::move(item));
                break;
            }
            default: break;
        }
    }

    void end() {
        if (!stack_.empty() && stack_.back() == Kind::object) {
            const auto& object = part.objects.back();
            part.by_id[object.id] = part.objects.size() - 1;
        }
        stack_.pop_back();
    }

private:
    // One pass over the name: its end and its last colon together.
    static std::string_view local(const char* name) {
        const char* start = name;
        const char* at = name;
        for (; *at; ++at) {
            if (*at == ':') start = at + 1;
        }
        return {start, static_cast<std::size_t>(at - start)};
    }
    // A component's or build item's object, path and transform: the first of each, as written.
    template <class Reference>
    static void read_reference(const char** attributes, Reference& out) {
        bool id = false, path = false, transform = false;
        for (const char** a = attributes; *a; a += 2) {
            const std::string_view key = local(a[0]);
            if (key == "objectid" && !id) id = true, out.object_id = a[1];
            else if (key == "path" && !path) path = true, out.path = a[1];
            else if (key == "transform" && !transform) transform = true, out.transform = a[1];
        }
    }
    // Only the first resources, build, components, mesh, vertices and triangles of their parent are read.
    Kind child_kind(Kind parent, std::string_view name) {
        switch (parent) {
            case Kind::root:
                if (name == "resources" && !resources_) return resources_ = true, Kind::resources;
                if (name == "build" && !build_) return build_ = true, Kind::build;
                return Kind::other;
            case Kind::resources: return name == "object" ? Kind::object : Kind::other;
            case Kind::object: {
                auto& object = part.objects.back();
                if (name == "components" && !object.has_components) return object.has_components = true, Kind::components;
                if (name == "mesh" && !object.has_mesh) return object.has_mesh = true, Kind::mesh;
                return Kind::other;
            }
            case Kind::components: return name == "component" ? Kind::component : Kind::other;
            case Kind::mesh:
                if (name == "vertices" && !vertices_) return vertices_ = true, Kind::vertices;
                if (name == "triangles" && !triangles_) return triangles_ = true, Kind::triangles;
                return Kind::other;
            case Kind::vertices: return name == "vertex" ? Kind::vertex : Kind::other;
            case Kind::triangles: return name == "triangle" ? Kind::triangle : Kind::other;
            case Kind::build: return name == "item" ? Kind::item : Kind::other;
            default: return Kind::other;
        }
    }

    // Looked up without a copy: most painted triangles repeat a code already seen.
    std::int32_t code_index(const char* code) {
        const std::string_view text(code);
        if (auto found = code_of_.find(text); found != code_of_.end()) return found->second;
        const auto index = static_cast<std::int32_t>(part.codes.size());
        code_of_.emplace(std::string(text), index);
        part.codes.push_back(paint_states(text));
        return index;
    }

    XML_Parser parser_;
    std::vector<Kind> stack_;
    bool resources_ = false, build_ = false;
    // Whether the current object's mesh has had its vertices, its triangles; an element's first attribute of a
    // name is the one read, as everywhere else.
    bool vertices_ = false, triangles_ = false;
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> code_of_;
};

class Walker {
public:
    explicit Walker(const ModelParts& parts) : parts_(parts) {}

    // `skip`: component object ids left out at this level (the item's non-printing parts).
    void extend(Box& box, const std::string& part, const std::string& id, const Affine& transform, int depth,
                const std::set<std::string>* skip = nullptr) {
        if (depth > 16) return;  // a component cycle, or nesting no slicer writes
        const ModelPart::Object* object = find_object(part, id);
        if (!object) return;
        for (const auto& c : object->components) {
            if (skip && skip->count(c.object_id)) continue;
            extend(box, part_of(c.path, part), c.object_id, Affine::parse(c.transform.c_str()).then(transform), depth + 1);
        }
        for (const auto& v : object->vertices) {
            const auto p = transform.apply(v);
            for (int k = 0; k < 3; ++k) {
                box.min[k] = std::min(box.min[k], p[k]);
                box.max[k] = std::max(box.max[k], p[k]);
            }
        }
    }

    const ModelPart::Object* find_object(const std::string& part, const std::string& id) const {
        auto found = parts_.find(part);
        return found == parts_.end() ? nullptr : found->second.object(id);
    }

private:
    const ModelParts& parts_;
};

}  // namespace

const ModelPart::Object* ModelPart::object(const std::string& id) const {
    auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : &objects[found->second];
}

namespace {

// One expat pass with the part's reader and the paint value search beside it.
class PartParse {
public:
    PartParse() : parser_(XML_ParserCreate("UTF-8")), reader_(parser_), paint_(reader_.part.paint_color_texts) {
        if (!parser_) throw std::bad_alloc();
        XML_SetUserData(parser_, &reader_);
        XML_SetElementHandler(
            parser_,
            [](void* data, const XML_Char* name, const XML_Char** attributes) {
                static_cast<PartReader*>(data)->start(name, attributes);
            },
            [](void* data, const XML_Char*) { static_cast<PartReader*>(data)->end(); });
    }
    ~PartParse() { XML_ParserFree(parser_); }
    PartParse(const PartParse&) = delete;
    PartParse& operator=(const PartParse&) = delete;

    // The text in slices: expat copies what it is given into its own buffer, which stays a slice long.
    bool parse(std::string_view text) {
        constexpr std::size_t SLICE = std::size_t{1} << 20;
        std::size_t at = 0;
        do {
            const std::size_t size = std::min(SLICE, text.size() - at);
            const bool last = at + size == text.size();
            paint_.feed(text.substr(at, size));
            if (XML_Parse(parser_, text.data() + at, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
                return false;
            at += size;
        } while (at < text.size());
        return true;
    }

    // The member inflated into expat's own buffer a piece at a time; a large one is inflated on a second
    // thread while expat parses the piece before.
    bool parse(zip::MemberStream& stream) {
        constexpr std::size_t PIECE = std::size_t{256} << 10;
        stream.read_ahead();
        for (;;) {
            void* buffer = XML_GetBuffer(parser_, static_cast<int>(PIECE));
            if (!buffer) throw std::bad_alloc();
            const std::size_t n = stream.read(static_cast<char*>(buffer), PIECE);
            paint_.feed(std::string_view(static_cast<const char*>(buffer), n));
            if (XML_ParseBuffer(parser_, static_cast<int>(n), n == 0 ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) return false;
            if (n == 0) return true;
        }
    }

    ModelPart take() { return std::move(reader_.part); }

private:
    XML_Parser parser_;
    PartReader reader_;
    PaintColorTexts paint_;
};

}  // namespace

std::optional<ModelPart> read_model_part(std::string_view text) {
    PartParse parse;
    if (!parse.parse(text)) return std::nullopt;
    return parse.take();
}

std::optional<ModelPart> read_model_part(const zip::Reader& archive, const zip::EntryInfo& member) {
    zip::MemberStream stream = archive.open(member);
    PartParse parse;
    if (!parse.parse(stream)) {
        stream.drain();  // damage, when there is some, is what the member is refused for
        return std::nullopt;
    }
    return parse.take();
}

struct ModelPartReader::Impl {
    PartReader reader{nullptr};
};

ModelPartReader::ModelPartReader() : impl_(std::make_unique<Impl>()) {}
ModelPartReader::~ModelPartReader() = default;

void ModelPartReader::start(const char* name, const char** attributes, std::size_t offset) {
    impl_->reader.start(name, attributes, offset);
}

void ModelPartReader::end() { impl_->reader.end(); }

ModelPart ModelPartReader::take(std::string_view text) {
    PaintColorTexts paint(impl_->reader.part.paint_color_texts);
    paint.feed(text);
    return std::move(impl_->reader.part);
}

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
void each_build_item(const ModelParts& parts, const std::string& root, Visit&& visit) {
    auto doc = parts.find(root);
    if (doc == parts.end()) return;
    Walker walker(parts);
    for (const auto& item : doc->second.build) visit(item, part_of(item.path, root), walker);
}

}  // namespace

std::vector<BuildItem> build_items(const ModelParts& parts, const std::string& root, const NonPrintingParts* skip) {
    std::vector<BuildItem> items;
    each_build_item(parts, root, [&](const ModelPart::Item& item, const std::string& part, Walker& walker) {
        BuildItem out;
        out.id = item.object_id;
        out.object = "object " + out.id;
        if (const auto* object = walker.find_object(part, out.id)) out.object = object_label(*object);
        const std::set<std::string>* skipped = nullptr;
        if (skip) {
            if (auto found = skip->find(out.id); found != skip->end()) skipped = &found->second;
        }
        walker.extend(out.box, part, out.id, Affine::parse(item.transform.c_str()), 0, skipped);
        items.push_back(std::move(out));
    });
    return items;
}

// Painting codes are hex digits read from the last one: each node's nibble holds its split count in the low two
// bits; a leaf (no split) holds its state in the high two, and state 3 or more takes the next nibble plus 3.
std::optional<std::set<int>> paint_states(std::string_view code) {
    std::set<int> states;
    std::size_t i = code.size();
    // For "1C8", the 8 (binary 1000) is a leaf of state 2; the C (1100) has state 3, so it takes
    // the 1 and becomes 1 + 3 = 4. The result is {2, 4}. An empty code gives an empty set, not
    // nullopt.
    while (i > 0) {
        const int nibble = hex_value(code[--i]);
        if (nibble < 0) return std::nullopt;
        // Only the set of states is wanted, so the tree is not rebuilt: the children are read by
        // this same loop as further nibbles, and their number is not checked against the split
        // count.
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
    for (const auto& [member, part] : parts) {
        for (const auto& object : part.objects) {
            std::set<int>* states = nullptr;
            for (const auto& t : object.triangles) {
                if (t.paint < 0 || (t.paint & 1) == 0) continue;  // unpainted, or not a paint_color
                if (!states) states = &out[object_label(object)];
                if (const auto& found = part.codes[static_cast<std::size_t>(t.paint / 2)]) {
                    states->insert(found->begin(), found->end());
                }
            }
        }
    }
    return out;
}

namespace {

void count_painting(const ModelPart& part, const ModelPart::Triangle& t, std::map<int, std::size_t>& counts) {
    const std::optional<std::set<int>>* states = t.paint < 0 ? nullptr : &part.codes[static_cast<std::size_t>(t.paint / 2)];
    if (!states || !*states || (*states)->empty()) {
        ++counts[0];
        return;
    }
    for (int state : **states) ++counts[state];
}

// How many triangles of an object's own mesh hold each painting state (0: unpainted).
std::map<int, std::size_t> painted_triangles(const ModelPart& part, const ModelPart::Object& object) {
    std::map<int, std::size_t> counts;
    for (const auto& t : object.triangles) count_painting(part, t, counts);
    return counts;
}

// One volume's triangles of an object's own mesh, placed: the box of the vertices they use and their painting.
PartGeometry volume_geometry(const ModelPart& part, const ModelPart::Object& object, const Affine& placed,
                             std::size_t first, std::size_t last) {
    PartGeometry geometry;
    const auto& vertices = object.vertices;
    for (std::size_t index = first; index <= last && index < object.triangles.size(); ++index) {
        const auto& t = object.triangles[index];
        for (const std::int32_t v : t.v) {
            if (v < 0 || static_cast<std::size_t>(v) >= vertices.size()) continue;
            const auto p = placed.apply(vertices[static_cast<std::size_t>(v)]);
            for (int k = 0; k < 3; ++k) {
                geometry.box.min[k] = std::min(geometry.box.min[k], p[k]);
                geometry.box.max[k] = std::max(geometry.box.max[k], p[k]);
            }
        }
        count_painting(part, t, geometry.painted);
    }
    return geometry;
}

}  // namespace

std::string volume_part_id(std::size_t index) { return "volume " + std::to_string(index); }

std::vector<PartGeometry> part_geometry(const ModelParts& parts, const std::string& root,
                                        const TriangleRanges* volumes) {
    std::vector<PartGeometry> out;
    each_build_item(parts, root, [&](const ModelPart::Item& item, const std::string& part, Walker& walker) {
        const std::string& id = item.object_id;
        const Affine placed = Affine::parse(item.transform.c_str());
        const ModelPart::Object* object = walker.find_object(part, id);
        if (!object) return;
        for (const auto& c : object->components) {
            const std::string inner = part_of(c.path, part);
            PartGeometry geometry{id, c.object_id, {}, {}};
            walker.extend(geometry.box, inner, geometry.part_id, Affine::parse(c.transform.c_str()).then(placed), 1);
            if (const ModelPart::Object* mesh_object = walker.find_object(inner, geometry.part_id)) {
                geometry.painted = painted_triangles(parts.at(inner), *mesh_object);
            }
            out.push_back(std::move(geometry));
        }
        const ModelPart& owner = parts.at(part);
        const auto divided = volumes ? volumes->find(id) : TriangleRanges::const_iterator{};
        if (volumes && divided != volumes->end() && object->has_mesh) {
            for (std::size_t k = 0; k < divided->second.size(); ++k) {
                PartGeometry geometry =
                    volume_geometry(owner, *object, placed, divided->second[k].first, divided->second[k].second);
                geometry.object_id = id;
                geometry.part_id = volume_part_id(k);
                out.push_back(std::move(geometry));
            }
        } else if (object->has_mesh) {
            PartGeometry geometry{id, id, {}, painted_triangles(owner, *object)};
            // The object's own mesh only: its components were measured above.
            Box box;
            for (const auto& v : object->vertices) {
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
