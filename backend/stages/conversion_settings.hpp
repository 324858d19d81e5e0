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
    explicit RequestOptionError(std::string code, json::Value params = json::Value::object())
        : Refusal(RefusalKind::bad_input, std::move(code), std::move(params)) {}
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
