// What a conversion is asked to do, as every entry point passes it to the stages.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "backend/support/settings_map.hpp"

namespace plyv::stages {

// A refused option; the message is the exact text shown to the user (HTTP 400, command-line error).
struct RequestOptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ConversionSettings {
    std::string reference_profile;
    bool apply_rules = true;
    bool clamp_speeds = true;
    Json advanced_overrides = Json::object();
    std::map<int, int> slot_map;  // 0-based source slot -> 0-based target toolhead
    bool insert_swap_pauses = false;
};

}  // namespace plyv::stages
