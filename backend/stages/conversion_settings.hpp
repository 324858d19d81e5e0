// What a conversion is asked to do, as every entry point passes it to the stages.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "backend/support/refusal.hpp"
#include "backend/support/settings_map.hpp"

namespace plyv::stages {

// A refused option (HTTP 400, command-line error); its codes start "slot-map-" or "overrides-".
struct RequestOptionError : Refusal {
    explicit RequestOptionError(std::string refusal_code, json::Value refusal_params = json::Value::object())
        : Refusal(RefusalKind::bad_input, std::move(refusal_code), std::move(refusal_params)) {}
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
