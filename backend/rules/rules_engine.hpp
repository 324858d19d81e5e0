// User tuning rules: YAML rule files, the filament context of a project, matching and applying overrides.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/report/events.hpp"
#include "backend/rules/rule_definition.hpp"
#include "backend/support/refusal.hpp"
#include "backend/support/yaml.hpp"

namespace plyv::rules {

// A rule file that cannot be used; the message names the file and the problem.
// A rule file of the service's own is its operator's to fix (server data); the rule editor answers its user's
// text as bad input instead.
struct RuleLoadError : Refusal {
    explicit RuleLoadError(std::string why, RefusalKind refusal_kind = RefusalKind::server_data)
        : Refusal(Refusal::with_detail(refusal_kind, "rule-file-invalid", std::move(why))) {}
};

// Builds a rule from a parsed YAML mapping under the rule file format. Throws ValidationError whose
// message lists each failing key with its reason ("priority: must be a whole number; ...").
RuleDefinition parse_rule_mapping(const yaml::Node& node);

// One rule file, with source_path set to the path. RuleLoadError for bad YAML or a bad rule;
// a file that cannot be read or is not UTF-8 fails with the read or decoding error itself.
RuleDefinition load_rule_file(const std::filesystem::path& path);

// Every *.yaml / *.yml file of the directory (not recursive) in file-name order; no rules when the
// directory does not exist. The first failing file fails the whole call.
std::vector<RuleDefinition> load_rules(const std::filesystem::path& rules_dir);

// Block-style YAML of the rule without its source path; only the conditions that are set.
std::string dump_rule(const RuleDefinition& rule);

// What the rules are matched against: the source project's filaments and print profile.
struct FilamentContext {
    std::vector<std::string> settings_ids;  // filament_settings_id
    std::vector<std::string> vendors;       // filament_vendor
    std::vector<std::string> types;         // filament_type
    std::string base_profile;               // print_settings_id

    static FilamentContext from_settings(const SettingsMap& settings);
    // Filament slots the context describes: its longest list.
    std::size_t slot_count() const;
};

// An enabled rule that matched, with the evidence of why. Points into the list given to find_matches.
struct MatchedRule {
    const RuleDefinition* rule = nullptr;
    Json evidence = Json::object();
};

// Enabled matching rules, by ascending priority; equal priorities keep their input order.
std::vector<MatchedRule> find_matches(const std::vector<RuleDefinition>& rules, const FilamentContext& ctx);

// The 0-based source slots a rule matches through its filament conditions; empty when it has none (it then
// applies to the whole project).
std::vector<std::int64_t> matched_slots(const RuleDefinition& rule, const FilamentContext& ctx);

// Writes the overrides of every matching rule, in application order, into the settings (taken by value); one event per
// matching rule, even when the G-code policy left it nothing to write. A rule matched through a filament sets the
// per-filament values of the slots it matched only (the settings' lists are indexed by source slot); its
// process values, and every value of a rule without filament conditions, apply to the whole project. Each event
// names the slots it touched and the values of earlier rules it replaced.
std::pair<SettingsMap, std::vector<report::RuleMatch>> apply_rules(SettingsMap settings,
                                                           const std::vector<RuleDefinition>& rules,
                                                           const FilamentContext& ctx);

namespace detail {
// Whether source slot `slot` meets the rule's filament conditions (all of those that are set).
bool filament_matches(const RuleMatchConditions& match, const FilamentContext& ctx, std::size_t slot);
// The evidence map of a match; an empty map when the rule does not match.
Json rule_matches(const RuleDefinition& rule, const FilamentContext& ctx);
}  // namespace detail

}  // namespace plyv::rules
