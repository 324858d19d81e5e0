// What the target refuses with varied layer heights: a prime tower over mixed heights, tree supports under a profile.
#pragma once

#include <string_view>

#include "backend/project/archive_members.hpp"
#include "backend/stages/stage.hpp"

namespace plyv::stages {

// The prime tower goes off, with a warning naming the plates, when the target would refuse to slice it.
Outcome guard_variable_layer_height(SettingsMap working, const Context& context);

}  // namespace plyv::stages
