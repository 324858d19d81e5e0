// The plate grids of Bambu Studio / Orca and of PrusaSlicer 2.9.
#include "backend/project/plate_grid.hpp"

#include <algorithm>
#include <cmath>

#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"

namespace plyv::project {
namespace {

// Gap between neighbouring plates, as a share of the bed (Bambu Studio's LOGICAL_PART_PLATE_GAP).
constexpr double PLATE_GAP = 1.0 / 5.0;

// Edges count as contact, so a box that only meets the bed's border still touches. Height is
// ignored.
bool touches(const Box& box, const Rect& bed) {
    return box.min[0] <= bed.max_x && box.max[0] >= bed.min_x && box.min[1] <= bed.max_y && box.max[1] >= bed.min_y;
}

// PrusaSlicer's bed numbering within the quadrant of non-negative columns and rows.
int prusa_index(int x, int y) {
    // Beds fill square shells: shell a holds the cells whose larger coordinate is a - 1 and ends
    // at index a * a - 1, its corner. The new column comes first, then the new row: (1,0) is 1,
    // (0,1) is 2, (1,1) is 3, (2,0) is 4.
    const int a = std::max(x, y) + 1;
    if (x + 1 == a && y + 1 == a) return a * a - 1;
    if (x + 1 == a) return a * a - 2 * (a - 1) + y - 1;
    return a * a - (a - 1) + x - 1;
}

// Inverse of prusa_index; the two must change together. Index 6 gives id 7, a = 2 and rest 3, past
// the column's two cells, so the cell is (0,2).
std::array<int, 2> prusa_cell(int index) {
    if (index <= 0) return {0, 0};
    const int id = index + 1;
    // The strict comparison keeps a perfect square in the shell it completes: id 4 stays at a = 1
    // and yields the corner (1,1).
    int a = 1;
    while ((a + 1) * (a + 1) < id) ++a;
    const int rest = id - a * a;
    if (rest <= a) return {a, rest - 1};
    return {rest - a - 1, a};
}

std::string metadata_value(const xml::Node& node, std::string_view key) {
    for (xml::Node m = node.child("metadata"); m; m = m.next_sibling("metadata")) {
        if (std::string_view(m.attribute("key").value()) == key) return m.attribute("value").value();
    }
    return {};
}

}  // namespace

std::vector<std::vector<InstanceRef>> plate_lists(std::string_view model_settings) {
    std::vector<std::vector<InstanceRef>> out;
    auto doc = xml::Document::parse(model_settings);
    if (!doc) return out;
    for (xml::Node plate = doc->root().child("plate"); plate; plate = plate.next_sibling("plate")) {
        // Added before any instance is read, so a plate without instances keeps its place and list
        // positions match plate order.
        auto& list = out.emplace_back();
        for (xml::Node instance = plate.child("model_instance"); instance;
             instance = instance.next_sibling("model_instance")) {
            const auto index = text::parse_int(metadata_value(instance, "instance_id"));
            // A missing or unreadable instance_id counts as instance 0.
            list.push_back({metadata_value(instance, "object_id"), index ? static_cast<int>(*index) : 0});
        }
    }
    return out;
}

// The square root rounded up: 4 plates give 2 columns, 5 give 3.
int plate_columns(int plates) {
    const double root = std::sqrt(static_cast<double>(std::max(plates, 1)));
    const double rounded = std::round(root);
    return static_cast<int>(root > rounded ? rounded + 1 : rounded);
}

std::array<double, 2> PlateGrid::stride() const {
    return {std::round(bed.max_x - bed.min_x) * (1 + PLATE_GAP), std::round(bed.max_y - bed.min_y) * (1 + PLATE_GAP)};
}

// Plates run left to right, then down towards negative y. With 5 plates on a 256 x 256 bed the
// stride is 307.2, so plate 4 sits in column 1, row 1, at (307.2, -307.2).
std::array<double, 2> PlateGrid::origin(int plate) const {
    const int cols = plate_columns(plates);
    const auto [sx, sy] = stride();
    return {(plate % cols) * sx, -(plate / cols) * sy};
}

Rect PlateGrid::bed_of(int plate) const {
    const auto [x, y] = origin(plate);
    return {bed.min_x + x, bed.min_y + y, bed.max_x + x, bed.max_y + y};
}

std::optional<int> PlateGrid::plate_touching(const Box& box) const {
    if (box.empty() || plates < 1) return std::nullopt;
    // Only the rows and columns the box reaches, in plate order: rows first, then columns.
    const int cols = plate_columns(plates), rows = (plates + cols - 1) / cols;
    const auto [sx, sy] = stride();
    // A bed side under half a unit rounds to a zero stride, which the divisions below cannot take.
    if (sx <= 0 || sy <= 0) return touches(box, bed) ? std::optional<int>(0) : std::nullopt;
    // Rows descend, so the box's top bounds the first row and its bottom the last. A box lying
    // wholly in a gap gives first > last, and the loop does not run.
    const double first_row = std::max(0.0, std::ceil((bed.min_y - box.max[1]) / sy));
    const double last_row = std::min<double>(rows - 1, std::floor((bed.max_y - box.min[1]) / sy));
    const double first_col = std::max(0.0, std::ceil((box.min[0] - bed.max_x) / sx));
    const double last_col = std::min<double>(cols - 1, std::floor((box.max[0] - bed.min_x) / sx));
    for (double row = first_row; row <= last_row; ++row) {
        for (double col = first_col; col <= last_col; ++col) {
            const int plate = static_cast<int>(row) * cols + static_cast<int>(col);
            // The last row may be partly filled, so a cell inside the grid can still lie past the
            // last plate.
            if (plate < plates && touches(box, bed_of(plate))) return plate;
        }
    }
    return std::nullopt;
}

// The box must lie within the plate in x and y, give or take the tolerance; an empty box passes.
bool PlateGrid::on_bed(const Box& box, int plate, double tolerance) const {
    const Rect b = bed_of(plate);
    return box.min[0] >= b.min_x - tolerance && box.max[0] <= b.max_x + tolerance && box.min[1] >= b.min_y - tolerance &&
           box.max[1] <= b.max_y + tolerance;
}

// Capped at 100: a 300 x 300 bed would otherwise get about 127.
double PrusaBeds::gap() const { return std::min(100.0, 0.3 * std::hypot(bed.max_x - bed.min_x, bed.max_y - bed.min_y)); }

std::array<double, 2> PrusaBeds::origin(int index) const {
    const auto [x, y] = prusa_cell(index);
    return {x * (bed.max_x - bed.min_x + gap()), y * (bed.max_y - bed.min_y + gap())};
}

// The box's centre decides, and each bed's cell reaches half a gap beyond its edges, so a centre
// between beds goes to the nearer one. On a 300 wide bed starting at 0, x = 340 is column 0 and x
// = 360 is column 1.
std::optional<int> PrusaBeds::bed_of(const Box& box) const {
    if (box.empty()) return std::nullopt;
    const double g = gap();
    const double cx = (box.min[0] + box.max[0]) / 2, cy = (box.min[1] + box.max[1]) / 2;
    const double col = std::floor((cx - (bed.min_x - g / 2)) / (bed.max_x - bed.min_x + g));
    const double row = std::floor((cy - (bed.min_y - g / 2)) / (bed.max_y - bed.min_y + g));
    // Far beyond any bed a slicer offers: not a bed at all.
    if (col < 0 || row < 0 || col > 1000 || row > 1000) return std::nullopt;
    return prusa_index(static_cast<int>(col), static_cast<int>(row));
}

}  // namespace plyv::project
