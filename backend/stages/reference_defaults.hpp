// What the reference lends the working map after the schema filter: missing keys, mode fix-ups, list shapes.
#pragma once

#include "backend/stages/stage.hpp"

namespace plyv::stages {

// Every reference key the working map lacks, with the reference's value, appended in the reference's order; a
// per-filament list gets once per source slot the value of the reference filament of the slot's type (the Bambu
// mode: of the profile the slot maps to), else of the reference's first filament.
Outcome add_reference_defaults(SettingsMap working, const Context& context);

// The U1 mode draws a rectangular wipe tower; both modes take the reference's compatible printers.
Outcome apply_mode_fixups(SettingsMap working, const Context& context);

// Per-extruder lists the reference keeps as one value become their first element (per-filament lists excepted);
// every per-extruder list left gets one entry per toolhead of the reference (its nozzle_diameter's length).
Outcome collapse_extruder_lists(SettingsMap working, const Context& context);

}  // namespace plyv::stages
