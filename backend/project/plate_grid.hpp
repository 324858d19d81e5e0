// Where slicers lay the plates of a multi-plate project out in world coordinates: the plate grid of Bambu Studio
// and Orca (the target's), and the bed grid of PrusaSlicer 2.9, and the instances model settings list on each plate. The writer and the
// checker place by them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/model_geometry.hpp"

namespace plyv::project {

// An instance as model settings name it: the object id and the instance's index among that object's build items.
struct InstanceRef {
    std::string object_id;
    int instance = 0;
};

// The instances each <plate> of a model settings document lists, one list per plate in document order; empty for
// a document that does not parse.
std::vector<std::vector<InstanceRef>> plate_lists(std::string_view model_settings);

struct Rect {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// The columns of a grid of `plates` plates: the square root rounded, plus one when it rounded down.
int plate_columns(int plates);

// Bambu Studio's and Orca's grid: plate i (0-based) has its origin at x = (i mod cols) · 1.2 · W,
// y = −⌊i / cols⌋ · 1.2 · D, W × D the printable area's size in whole millimetres; its bed is the printable area
// moved by that origin.
struct PlateGrid {
    Rect bed;        // the printable area (of the first plate)
    int plates = 1;  // how many plates the grid holds: it decides the columns

    std::array<double, 2> stride() const;
    std::array<double, 2> origin(int plate) const;
    Rect bed_of(int plate) const;
    // The first plate whose bed the box touches, as the slicer assigns an instance; nothing when it touches none.
    std::optional<int> plate_touching(const Box& box) const;
    // Whether the box lies on the plate's bed, `tolerance` millimetres allowed on each side.
    bool on_bed(const Box& box, int plate, double tolerance) const;
};

// PrusaSlicer 2.9's beds: a gap of min(100 mm, 0.3 × the bed's diagonal) between beds; bed 0 at the origin and the
// others filling squares around it, growing towards +x and +y (bed 1 at column 1, bed 2 at row 1, bed 3 at 1,1,
// bed 4 at column 2, …).
struct PrusaBeds {
    Rect bed;  // the bed shape's bounding rectangle

    double gap() const;
    std::array<double, 2> origin(int index) const;
    // The bed whose cell holds the box's centre; nothing when the centre lies left of or below bed 0's cell.
    std::optional<int> bed_of(const Box& box) const;
};

}  // namespace plyv::project
