// A filament rule as stored: its conditions, its overrides and its standing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backend/support/refusal.hpp"
#include "backend/support/settings_map.hpp"

namespace plyv::rules {

// A record built from outside input is missing a field or holds one of the wrong kind.
struct ValidationError : Refusal {
    explicit ValidationError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::bad_input, "record-invalid", std::move(why))) {}
};

struct RuleMatchConditions {
    std::optional<std::string> filament_settings_id_contains;
    std::optional<std::string> filament_vendor;
    std::optional<std::string> filament_type;
    std::optional<std::string> base_profile_contains;
};

struct RuleDefinition {
    std::string name;
    std::string description;
    RuleMatchConditions match;
    Json overrides = Json::object();
    std::int64_t priority = 0;
    bool enabled = true;
    std::optional<std::string> source_path;
};

// Conditions without their null members.
Json to_json(const RuleMatchConditions& c);

// Trims the name and refuses an empty one with "rule name cannot be empty".
std::string validated_rule_name(const std::string& raw);

}  // namespace plyv::rules
