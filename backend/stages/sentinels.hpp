// Values that mean "unset" or "no slot" in the source, replaced by what the target understands.
#pragma once

#include "backend/stages/stage.hpp"

namespace plyv::stages {

// The setting table's slot sentinels (0 means "no slot": it becomes slot 1), its unset sentinels (-1 means
// "unset": it takes the reference's value), then zero line widths and renamed enumeration values.
// Slot sentinels, zero line widths, negative sentinels and renamed enumeration values, in that order.
Outcome fix_sentinels(SettingsMap working, const Context& context);

}  // namespace plyv::stages
