// What the model parts of a 3MF archive hold: the extent of each build item from its mesh vertices under the
// build and component transforms, and the filaments painted on its triangles. The checker and the writer read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/support/zip.hpp"

namespace plyv::project {

struct Box {
    double min[3] = {1e300, 1e300, 1e300};
    double max[3] = {-1e300, -1e300, -1e300};
    bool empty() const { return min[0] > max[0]; }
};

struct BuildItem {
    std::string object;  // the object's name, else "object <id>"
    std::string id;      // the object id the item names (its objectid)
    Box box;             // in bed coordinates; empty when the object holds no vertex
};

// One model part as the measurements read it, gathered in one streaming pass: the root element's first
// resources (its objects: components, the first mesh's vertices and triangles) and its first build. Only what
// the measurements use is kept, so a part costs a fraction of its text and no tree of it is ever built.
struct ModelPart {
    struct Component {
        std::string object_id, path, transform;  // attributes as written (entities expanded)
    };
    struct Triangle {
        std::int32_t v[3] = {-1, -1, -1};  // vertex indices; -1: not a readable index
        // Index into `codes` of the triangle's painting, times two, plus one when it is a paint_color (not a
        // PrusaSlicer mmu_segmentation); -1: unpainted.
        std::int32_t paint = -1;
    };
    struct Object {
        std::string id, name;
        bool has_components = false, has_mesh = false;
        std::vector<Component> components;
        std::vector<std::array<double, 3>> vertices;
        std::vector<Triangle> triangles;
    };
    struct Item {
        std::string object_id, path, transform;
        std::size_t offset = 0;  // where its start tag begins in the text
    };
    std::vector<Object> objects;                          // in document order
    std::unordered_map<std::string, std::size_t> by_id;   // the last object of each id
    std::vector<Item> build;
    std::vector<std::optional<std::set<int>>> codes;      // each distinct painting code's states, once
    // Every distinct value of a paint_color attribute as the markup writes it, in order of first use: a
    // `paint_color="` after a blank, anywhere in the text, up to the next quote. The painting rewrite edits
    // exactly these, so they tell it ahead whether a part would change at all.
    std::vector<std::string> paint_color_texts;

    const Object* object(const std::string& id) const;
};

// The part, or nothing when the text is not well-formed XML (the same pass is the check).
std::optional<ModelPart> read_model_part(std::string_view text);
// The same, the member inflated straight into the parser a piece at a time, so its text is never held whole.
// A damaged member throws the archive's DamagedError (its data is read to the end even once the XML fails, so
// damage is told apart from bad markup); TooLargeError past the archive's member limit.
std::optional<ModelPart> read_model_part(const zip::Reader& archive, const zip::EntryInfo& member);

// The reading behind read_model_part, fed element by element by a pass that writes the part as it reads it:
// each start tag with its attributes (names as written, values with entities expanded) and where the tag begins
// in the text the part describes, each end tag in turn; take() is given that text whole, for its painting values.
class ModelPartReader {
public:
    ModelPartReader();
    ~ModelPartReader();
    ModelPartReader(const ModelPartReader&) = delete;
    ModelPartReader& operator=(const ModelPartReader&) = delete;

    void start(const char* name, const char** attributes, std::size_t offset);
    void end();
    ModelPart take(std::string_view text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Read model parts by member name ("3D/3dmodel.model", "3D/Objects/a.model").
using ModelParts = std::map<std::string, ModelPart>;

// The components of root objects that print nothing themselves (modifiers, negative parts, support blockers and
// enforcers), by root object id: the slicer lays out and plates an object by its printing parts alone, so a
// modifier reaching past the object never puts it off the bed.
using NonPrintingParts = std::map<std::string, std::set<std::string>>;

// The parts a model settings document gives a subtype other than normal_part; empty for one that does not parse.
NonPrintingParts non_printing_parts(std::string_view model_settings);

// Every build item of the root model, in order; objects found through components in other parts count, but the
// components `skip` names for the item's object.
std::vector<BuildItem> build_items(const ModelParts& parts, const std::string& root,
                                   const NonPrintingParts* skip = nullptr);

// The painted states used on each object's triangles (paint_color), by object name. State k is filament k.
std::map<std::string, std::set<int>> painted_states(const ModelParts& parts);

// The states of one triangle's paint_color text; nothing when the text is not a painting code.
std::optional<std::set<int>> paint_states(std::string_view code);

// One printing volume of a build item: a component of the item's object (a Bambu part, named by the component's
// object id), or the object's own mesh (named by the object's id).
struct PartGeometry {
    std::string object_id;  // the build item's object in the root model
    std::string part_id;
    Box box;                             // in bed coordinates
    std::map<int, std::size_t> painted;  // painting state -> triangles that hold it; 0 counts unpainted ones
};

// PrusaSlicer keeps one mesh per object and names each volume by its triangles: object id -> the first and last
// triangle of each volume, in order.
using TriangleRanges = std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>>;

// Every build item's parts in build order. An object whose own mesh `volumes` divides
// gives one part per volume, named "volume <k>" from 0, measured on that volume's triangles alone.
std::vector<PartGeometry> part_geometry(const ModelParts& parts, const std::string& root,
                                        const TriangleRanges* volumes = nullptr);

// The part name part_geometry gives a volume.
std::string volume_part_id(std::size_t index);

// What the checks read from an archive's model parts, taken from one parse of each, so that the parsed trees
// need not outlive it.
struct ModelFacts {
    std::vector<BuildItem> items;                  // build_items of the root model
    std::map<std::string, std::set<int>> painted;  // painted_states of every part
    std::set<std::string> malformed;               // model parts that are not well-formed XML
    std::vector<PartGeometry> parts;               // part_geometry of the root model
};

}  // namespace plyv::project
