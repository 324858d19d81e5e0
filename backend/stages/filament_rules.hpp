// The user's filament rules, matched on the source's filaments, applied to the working map.
#pragma once

#include "backend/stages/stage.hpp"

namespace plyv::stages {

Outcome apply_filament_rules(SettingsMap working, const Context& context);

}  // namespace plyv::stages
