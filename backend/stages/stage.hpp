// The one shape every settings stage has: the working map in (by value), a read-only context, the new map and
// the stage's events out. The pipeline hands the events to the report and the log; stages touch neither.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/report/report.hpp"
#include "backend/rules/rule_definition.hpp"
#include "backend/stages/conversion_settings.hpp"

namespace plyv::stages {

// What a stage may read besides the working map. Every member is owned by the caller and outlives the stage.
struct Context {
    const SettingsMap& source;     // the source project's settings, as read
    const SettingsMap& reference;  // the reference profile's settings: schema, defaults and ceilings
    const std::vector<std::string>& member_names;  // the source archive's members
    const ConversionSettings& settings;
    const std::vector<rules::RuleDefinition>& rules;
    bool bambu_mode = false;  // retarget a Bambu project to another Bambu printer
    // A source member's bytes, nothing when absent, for stages that read the project's metadata documents.
    std::function<std::optional<std::string>(std::string_view)> read_member = {};
    // 0-based source slots nothing in the model prints with, ascending: no filament rule matches them.
    std::vector<int> unused_filaments = {};

    bool has_member(std::string_view name) const {
        return std::find(member_names.begin(), member_names.end(), name) != member_names.end();
    }
    std::optional<std::string> member(std::string_view name) const {
        return read_member && has_member(name) ? read_member(name) : std::nullopt;
    }
};

// Everything a stage reports, in the order it happened within each kind.
struct Events {
    std::vector<report::IdentitySwap> identity_swaps;
    std::vector<report::GcodeSwapEvent> gcode_swaps;
    std::vector<report::KeyDropEvent> keys_dropped;
    std::vector<report::ClampEvent> values_clamped;
    std::vector<report::RuleMatch> rules_matched;
    std::vector<std::pair<std::string, Json>> advanced_overrides;
    std::vector<report::Warning> warnings;
    std::vector<std::string> log_lines;  // written to the conversion log in this order
};

struct Outcome {
    SettingsMap settings;
    Events events;
};

using Stage = Outcome (*)(SettingsMap working, const Context& context);

// Hands a stage's events to the conversion's report.
void record(Events events, report::ReportBuilder& diff);

}  // namespace plyv::stages
