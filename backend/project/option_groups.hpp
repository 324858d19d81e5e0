// Which settings belong to the printer, to each extruder, to each filament: everything else is the process.
// The facts are the setting table's groups (data/settings.json, with where they came from), built into the program.
#pragma once

#include <string_view>

namespace plyv::project {

enum class OptionOwner {
    process,   // taken from the source project
    printer,   // the machine, machine limits included: taken from the target printer
    extruder,  // printer too, one list entry per extruder (toolhead)
    filament,  // one list entry per filament slot
};

// A key listed both as printer and per-extruder is per-extruder.
OptionOwner owner_of(std::string_view key);

inline bool belongs_to_printer(std::string_view key) {
    const OptionOwner owner = owner_of(key);
    return owner == OptionOwner::printer || owner == OptionOwner::extruder;
}
inline bool is_filament_key(std::string_view key) { return owner_of(key) == OptionOwner::filament; }

// One list entry per filament slot: the filament group, and any key named filament_* (the slicer keeps its
// filament bookkeeping, such as filament_self_index, under that prefix too).
inline bool is_per_filament(std::string_view key) {
    return key.substr(0, 9) == "filament_" || is_filament_key(key);
}

}  // namespace plyv::project
