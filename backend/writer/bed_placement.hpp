// Where the build items of a converted project go on the target bed: the source's bed read from whichever slicer
// saved it, the layout moved by the bed-origin difference, and centred on the target bed when that move would
// leave it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/model_geometry.hpp"
#include "backend/project/plate_grid.hpp"
#include "backend/support/zip.hpp"
#include "backend/report/events.hpp"

namespace plyv::writer {

// Added to the bed-origin difference on each axis (millimetres).
inline constexpr double BED_MARGIN_MM = 3.0;

// The source's bed outline as "XxY" points: printable_area from its settings (`settings` when the caller has
// them), else PrusaSlicer's bed_shape, else Cura's machine size; the origin alone when the source names none.
std::vector<std::string> source_bed_outline(const zip::Reader& source, const SettingsMap* settings);

// The points of a PrusaSlicer configuration's bed_shape line; empty when it has none.
std::vector<std::string> prusa_bed_shape(std::string_view prusa_config);

// The bed outline of a Cura project's machine (machine_width, machine_depth, machine_center_is_zero from the
// machine's definition and its definition changes); empty when the archive holds no Cura machine.
std::vector<std::string> cura_bed_outline(const zip::Reader& source);

struct BedRect {
    double min_x, min_y, max_x, max_y;
};

// The bounding rectangle of an outline. Throws BedOutlineError for a point that is not two numbers joined by x.
BedRect outline_rect(const std::vector<std::string>& outline);

enum class PlacementRule {
    kept,           // nothing moves: a multi-plate project, no build item, or no shift needed
    shifted,        // moved by the bed-origin difference plus the margin, and on the bed
    centred,        // the shift would leave the bed but the layout fits: its bounding box is centred on the bed
    does_not_fit,   // shifted, but the layout is larger than the bed
};

struct Placement {
    PlacementRule rule = PlacementRule::kept;
    double dx = 0, dy = 0;
    std::optional<project::Box> layout;  // the source layout's bounding box, when its meshes were readable
};

// The single-plate rule for a layout in source bed coordinates: moved by the bed-origin difference plus the margin,
// centred when that leaves the target bed and the layout fits, does_not_fit when it cannot fit.
Placement place_layout(const std::optional<project::Box>& layout, const std::vector<std::string>& src_outline,
                       const std::vector<std::string>& ref_outline, double margin = BED_MARGIN_MM);

// The move of every build item. `layout` is the bounding box of all build items in source coordinates
// (nothing when the model holds no vertex); `single_plate` is false when the source's model settings list more
// than one plate; `margin` as for place_layout. Throws BedOutlineError for a bad outline point once a move goes ahead.
Placement plan_placement(std::string_view model_xml, const std::optional<project::Box>& layout, bool single_plate,
                         const std::vector<std::string>& src_outline, const std::vector<std::string>& ref_outline,
                         double margin = BED_MARGIN_MM);

// One plate of a multi-plate project: the single-plate rule over its items, in the plate's own coordinates (its
// layout measured from its source plate's origin, its move before the target plate's origin is added).
struct PlatePlacement {
    int plate = 0;          // 0-based
    std::size_t items = 0;  // build items on it
    Placement placement;    // kept, with no layout, when the plate holds no item
};

// Each build item's move, in build order; nothing: it stays.
using ItemMoves = std::vector<std::optional<std::array<double, 2>>>;

struct PlatesPlacement {
    std::vector<PlatePlacement> plates;  // one per plate, in plate order
    ItemMoves moves;
};

// Every plate's items moved onto the same plate of the target's grid (the reference outline's size, `plates`
// plates): `plate_of[i]` is build item i's 0-based plate (nothing: it stays where it is), `source_origin(k)` the
// origin of plate k in the source's own grid. `margin` is added to the bed-origin difference of each plate's move
// (a retarget between Bambu printers, whose beds share their origin, keeps each item's place on its plate with
// none). Throws BedOutlineError for a bad outline point.
PlatesPlacement plan_plates(const std::vector<project::BuildItem>& items, const std::vector<std::optional<int>>& plate_of,
                            int plates, const std::function<std::array<double, 2>(int)>& source_origin,
                            const std::vector<std::string>& src_outline, const std::vector<std::string>& ref_outline,
                            double margin = BED_MARGIN_MM);

// Every build item (<item>, <prefix:item>) of the model moved by its own move, by build order.
std::string move_build_items(std::string model_xml, const ItemMoves& moves, std::size_t* moved = nullptr);
bool move_build_items(project::ModelPart& model, std::string_view model_xml, const ItemMoves& moves);

// How many build items the text move finds: the moves are counted against them.
std::size_t build_item_count(std::string_view model_xml);

// Every build item (<item>, <prefix:item>) of the model moved by dx, dy: the translation of its transform
// changed, or an identity transform with that translation added where the item has none. Items whose transform
// is not twelve numbers stay. `moved`, when given, receives the number of items moved.
std::string move_build_items(std::string model_xml, double dx, double dy, std::size_t* moved = nullptr);

// The same move on the tree parsed from `model_xml`, attribute for attribute as the text version writes them, so
// that the tree reads as the moved text would parse. Only when the tree's build items are the very tags the text
// version moves (the same places in the text): false, and the tree untouched, otherwise.
bool move_build_items(project::ModelPart& model, std::string_view model_xml, double dx, double dy);

// The union of every build item's box; nothing when no item has a vertex.
std::optional<project::Box> layout_box(const project::ModelParts& parts, const std::string& root,
                                       const project::NonPrintingParts* skip = nullptr);

// What the report says about the placement (rule, move, layout before and after, message in the conversion's
// language), and the warning a layout larger than the bed gets.
Json placement_record(const Placement& placement, std::string_view printer_name);
std::optional<report::Warning> placement_warning(const Placement& placement, const std::vector<std::string>& ref_outline,
                                         std::string_view printer_name);

// The same for a multi-plate project: rule "per_plate", one record per plate (plate-relative spans) and a message
// that says what became of each plate; one warning per plate whose layout is larger than the bed.
Json plates_record(const PlatesPlacement& placement, std::string_view printer_name);
std::vector<report::Warning> plates_warnings(const PlatesPlacement& placement, const std::vector<std::string>& ref_outline,
                                     std::string_view printer_name);

}  // namespace plyv::writer
