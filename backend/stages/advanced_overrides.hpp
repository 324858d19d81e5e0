// The user's own key/value overrides, set as given (a number stays a number).
#pragma once

#include "backend/stages/stage.hpp"

namespace plyv::stages {

Outcome apply_advanced_overrides(SettingsMap working, const Context& context);

}  // namespace plyv::stages
