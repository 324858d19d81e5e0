// YAML as users write it: rule files, advanced overrides and the slot map. Refusals are the typed ones, and
// what is accepted is bounded and finite.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "backend/converter/request_options.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/yaml.hpp"
#include "fuzz_support.hpp"

using namespace plyv;

namespace {

bool finite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    for (const auto& item : value) {
        if ((item.is_array() || item.is_object() || item.is_number_float()) && !finite(item)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Json overrides = converter::parse_advanced_overrides(text);
        if (!overrides.is_object()) fuzz::fail("overrides are not a mapping");
        if (overrides.size() > converter::MAX_OVERRIDE_KEYS) fuzz::fail("more override keys than the bound");
        if (!finite(overrides)) fuzz::fail("a non-finite override");
    } catch (const stages::RequestOptionError&) {
    }
    try {
        for (const auto& [slot, toolhead] : converter::parse_slot_map(text)) {
            if (toolhead < 0 || toolhead >= MAX_TOOLHEADS) fuzz::fail("slot map toolhead out of range");
            (void)slot;
        }
    } catch (const stages::RequestOptionError&) {
    }
    try {
        const yaml::Node node = yaml::load(text);
        const rules::RuleDefinition rule = rules::parse_rule_mapping(node);
        // A rule the service accepted is written back and read again the same way.
        const rules::RuleDefinition again = rules::parse_rule_mapping(yaml::load(rules::dump_rule(rule)));
        if (rules::dump_rule(again) != rules::dump_rule(rule)) fuzz::fail("a rule does not survive its own YAML");
    } catch (const yaml::ParseError&) {
    } catch (const rules::ValidationError&) {
    }
    return 0;
}
