// Variable layer heights break the prime tower, and a height profile breaks tree supports, on the target.
#pragma once

#include <string_view>

#include "backend/project/archive_members.hpp"
#include "backend/stages/stage.hpp"

namespace plyv::stages {

Outcome guard_variable_layer_height(SettingsMap working, const Context& context);

}  // namespace plyv::stages
