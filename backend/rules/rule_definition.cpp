// The JSON form of a rule's conditions and the rule name's one rule.
#include "backend/rules/rule_definition.hpp"

#include "backend/support/text.hpp"

namespace plyv::rules {

Json to_json(const RuleMatchConditions& c) {
    Json out = Json::object();
    if (c.filament_settings_id_contains) out["filament_settings_id_contains"] = *c.filament_settings_id_contains;
    if (c.filament_vendor) out["filament_vendor"] = *c.filament_vendor;
    if (c.filament_type) out["filament_type"] = *c.filament_type;
    if (c.base_profile_contains) out["base_profile_contains"] = *c.base_profile_contains;
    return out;
}

std::string validated_rule_name(const std::string& raw) {
    std::string name = text::trim(raw);
    if (name.empty()) throw ValidationError("rule name cannot be empty");
    return name;
}

}  // namespace plyv::rules
