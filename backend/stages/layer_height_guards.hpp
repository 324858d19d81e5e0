// Objects of one plate with different layer heights break the prime tower, and a height profile tree supports.
#pragma once

#include <string_view>

#include "backend/project/archive_members.hpp"
#include "backend/stages/stage.hpp"

namespace plyv::stages {

// The prime tower goes off, with a warning naming the plates, when the target would refuse to slice it.
Outcome guard_variable_layer_height(SettingsMap working, const Context& context);

}  // namespace plyv::stages
