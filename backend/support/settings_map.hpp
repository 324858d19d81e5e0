// The two names every folder uses for settings: a JSON value, and a JSON object of settings in key order.
#pragma once

#include "backend/support/json.hpp"

namespace plyv {

using Json = json::Value;  // an "any" value: text, number, boolean, list, map or null
using SettingsMap = json::Value;  // a JSON object, key order kept

}  // namespace plyv
