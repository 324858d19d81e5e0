// User tuning rules: YAML rule files, the filament context of a project, matching and applying overrides.
#include "backend/rules/rules_engine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "backend/project/option_groups.hpp"
#include "backend/rules/overrides_filter.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv::rules {
namespace {

using Kind = yaml::Node::Kind;

// Loads YAML rule files into RuleDefinition records and applies the matching ones to a project's
// settings. Parsing gathers a rule's problems in one Report and throws after the last field, and
// load_rule_file puts the file name in front. To apply rules, a caller builds a FilamentContext
// from the settings and hands both to apply_rules. That finds the matches, orders them by
// ascending priority and writes their overrides in turn, so a later rule overwrites an earlier
// one. Each matched rule yields one event with its evidence and the overrides it applied.
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Int:
        case Kind::Float: return "a number";
        case Kind::String: return "text";
        case Kind::Seq: return "a list";
        case Kind::Map: return "a mapping";
    }
    return "unknown";
}

// Collects one reason per failing key, reported together so a user fixes a file in one pass.
class Report {
public:
    void add(const std::string& key, const std::string& reason) { lines_.push_back(key + ": " + reason); }
    bool empty() const { return lines_.empty(); }
    std::string text() const { return text::join(lines_, "; "); }

private:
    std::vector<std::string> lines_;
};

// A YAML string, or a reason for the report. YAML that reads as a number or boolean must be quoted.
std::optional<std::string> text_value(const yaml::Node& node, const std::string& key, Report& report) {
    if (node.is_string()) return node.text;
    report.add(key, std::string("must be text, not ") + kind_name(node.kind) +
                        (node.kind == Kind::Int || node.kind == Kind::Float || node.kind == Kind::Bool
                             ? " (quote the value)"
                             : ""));
    return std::nullopt;
}

// Accepts a number in several spellings as long as it is whole: 5.0 gives 5, while 5.5 differs
// from its truncated value and is refused. Nothing is rounded, so the caller can report the field
// instead of storing a changed priority.
std::optional<std::int64_t> whole_number(const yaml::Node& node) {
    switch (node.kind) {
        case Kind::Int:
            if (node.big_integer) return std::nullopt;
            return node.integer;
        case Kind::Float: {
            const double r = node.real;
            // 2^63 is exact as a double, so the bounds keep the cast defined.
            if (!std::isfinite(r) || r != std::trunc(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(r);
        }
        case Kind::String: {
            auto parsed = text::parse_int(node.text);
            if (!parsed) return std::nullopt;
            return static_cast<std::int64_t>(*parsed);
        }
        default: return std::nullopt;
    }
}

std::optional<bool> boolean_value(const yaml::Node& node) {
    switch (node.kind) {
        case Kind::Bool: return node.boolean;
        case Kind::Int:
            // Only 0 and 1 stand for a boolean; 2 is refused rather than taken as true.
            if (!node.big_integer && (node.integer == 0 || node.integer == 1)) return node.integer == 1;
            return std::nullopt;
        case Kind::String: return text::yes_or_no(node.text);
        default: return std::nullopt;
    }
}

// The conditions a rule may name; a misspelt one would otherwise leave the rule matching every project.
constexpr std::array<std::string_view, 4> MATCH_CONDITIONS = {"filament_settings_id_contains", "filament_vendor",
                                                               "filament_type", "base_profile_contains"};

// The condition a typo most likely meant: the fewest single-letter edits, within a third of its length.
std::optional<std::string_view> nearest_condition(std::string_view key) {
    std::optional<std::string_view> best;
    // Starts one above the largest distance allowed, because the loop accepts only a smaller one.
    // For "filament_vender", 15 letters long, the limit is 5 and the start 6; filament_vendor is 1
    // edit away and wins. For keys under 9 letters the limit stays at 2. On a tie the condition
    // listed first is kept.
    std::size_t best_distance = std::max<std::size_t>(2, key.size() / 3) + 1;
    for (const std::string_view known : MATCH_CONDITIONS) {
        const std::size_t distance = text::edit_distance(key, known);
        if (distance < best_distance) {
            best_distance = distance;
            best = known;
        }
    }
    return best;
}

RuleMatchConditions parse_conditions(const yaml::Node& node, Report& report) {
    RuleMatchConditions match;
    // This pass looks only for unknown names; the known ones are read below by name. Both passes
    // add to the same report, so a misspelt condition and a wrongly typed one show up together.
    for (const auto& [key, value] : node.entries) {
        const std::string& name = key.text;
        if (std::find(MATCH_CONDITIONS.begin(), MATCH_CONDITIONS.end(), name) != MATCH_CONDITIONS.end()) continue;
        const auto near = nearest_condition(name);
        report.add("match." + name, near ? "unknown condition; did you mean " + std::string(*near) + "?"
                                         : "unknown condition; a rule matches on filament_settings_id_contains, "
                                           "filament_vendor, filament_type or base_profile_contains");
    }
    auto condition = [&](const char* key, std::optional<std::string>& field) {
        const yaml::Node* value = node.get(key);
        if (value == nullptr || value->is_null()) return;  // no condition
        // A value that is not text leaves the field empty, which would mean no condition, but the
        // report entry made by text_value keeps such a rule from being returned.
        field = text_value(*value, std::string("match.") + key, report);
    };
    condition("filament_settings_id_contains", match.filament_settings_id_contains);
    condition("filament_vendor", match.filament_vendor);
    condition("filament_type", match.filament_type);
    condition("base_profile_contains", match.base_profile_contains);
    return match;
}

Json parse_overrides(const yaml::Node& node, Report& report) {
    Json overrides = Json::object();
    json::MemberIndex members(overrides);
    for (const auto& [key, value] : node.entries) {
        if (!key.is_string()) {
            // Stops at the first key that is not text. The empty object returned here is not
            // applied, because the report entry makes parse_rule_mapping throw.
            report.add("overrides", std::string("setting keys must be text, not ") + kind_name(key.kind) + " (" +
                                        key.text + ")");
            return Json::object();
        }
        members.set(key.text, yaml::to_json(value));
    }
    return overrides;
}

std::string read_utf8_file(const std::filesystem::path& path) {
    // On some platforms a stream opens on a directory without complaint, so this case is refused
    // before opening.
    if (std::filesystem::is_directory(path)) {
        throw std::filesystem::filesystem_error("cannot read rule file", path,
                                                std::make_error_code(std::errc::is_a_directory));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::filesystem::filesystem_error("cannot read rule file", path,
                                                std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::filesystem::filesystem_error("cannot read rule file", path, std::make_error_code(std::errc::io_error));
    }
    return utf8::decode_strict(std::move(bytes));
}

// Directory order for loading: by file name, ignoring letter case where the file system does.
bool path_before(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    return text::lower(a.string()) < text::lower(b.string());
#else
    return a.native() < b.native();
#endif
}

Json override_value(const Json& value) {
    // Settings hold numbers as text; booleans are not numbers and stay as they are.
    if (value.is_number()) return Json(json::text_form(value));
    return value;
}

}  // namespace

// Reads each known field on its own, so a bad one does not hide the next. A field that is absent
// keeps its default from RuleDefinition: priority 0, enabled, no overrides, and no conditions,
// which makes the rule match every project.
RuleDefinition parse_rule_mapping(const yaml::Node& node) {
    if (!node.is_map()) throw ValidationError("top-level must be a mapping");
    Report report;
    RuleDefinition rule;

    // Only source_path may be written without a value.
    auto field = [&](const char* key) -> const yaml::Node* {
        const yaml::Node* value = node.get(key);
        if (value != nullptr && value->is_null()) {
            report.add(key, "must have a value");
            return nullptr;
        }
        return value;
    };

    // field() returns null both for a missing key and for a key without a value, so absence is
    // tested first with node.get. That gives the two cases different messages.
    if (const yaml::Node* name = node.get("name"); name == nullptr) {
        report.add("name", "field required");
    } else if ((name = field("name")) != nullptr) {
        if (auto raw = text_value(*name, "name", report)) {
            // The exception for an empty name is turned into a report line here, so the remaining
            // fields are still checked.
            try {
                rule.name = validated_rule_name(*raw);
            } catch (const ValidationError& e) {
                report.add("name", e.what());
            }
        }
    }
    if (const yaml::Node* description = field("description")) {
        if (auto value = text_value(*description, "description", report)) rule.description = *value;
    }
    if (const yaml::Node* match = field("match")) {
        if (match->is_map()) {
            rule.match = parse_conditions(*match, report);
        } else {
            report.add("match", std::string("must be a mapping of conditions, not ") + kind_name(match->kind));
        }
    }
    if (const yaml::Node* overrides = field("overrides")) {
        if (overrides->is_map()) {
            rule.overrides = parse_overrides(*overrides, report);
        } else {
            report.add("overrides", std::string("must be a mapping of settings, not ") + kind_name(overrides->kind));
        }
    }
    if (const yaml::Node* priority = field("priority")) {
        if (auto value = whole_number(*priority)) {
            rule.priority = *value;
        } else {
            report.add("priority", "must be a whole number");
        }
    }
    if (const yaml::Node* enabled = field("enabled")) {
        if (auto value = boolean_value(*enabled)) {
            rule.enabled = *value;
        } else {
            report.add("enabled", "must be a boolean (true or false)");
        }
    }
    // Read with node.get instead of field(), because a null is allowed here and simply leaves the
    // path unset.
    if (const yaml::Node* source_path = node.get("source_path"); source_path != nullptr && !source_path->is_null()) {
        if (auto value = text_value(*source_path, "source_path", report)) rule.source_path = *value;
    }

    // Nothing is returned once a single line has been reported, so callers do not see a
    // half-filled rule.
    if (!report.empty()) throw ValidationError(report.text());
    return rule;
}

// Syntax errors and invalid fields come out as RuleLoadError with the file name in front; errors
// from reading the file keep their own type. A caller that wants to survive any bad file has to
// handle both.
RuleDefinition load_rule_file(const std::filesystem::path& path) {
    const std::string file_name = path.filename().string();
    const std::string text = read_utf8_file(path);  // read and decoding failures pass through
    yaml::Node document;
    try {
        document = yaml::load(text);
    } catch (const yaml::ParseError& e) {
        throw RuleLoadError(file_name + ": invalid YAML \u2014 " + e.what());
    }
    if (!document.is_map()) throw RuleLoadError(file_name + ": top-level must be a mapping");
    RuleDefinition rule;
    try {
        rule = parse_rule_mapping(document);
    } catch (const ValidationError& e) {
        throw RuleLoadError(file_name + ": " + e.what());
    }
    // The path the rule was loaded from replaces a source_path written inside the file.
    rule.source_path = path.string();
    return rule;
}

// A missing folder means no rules and is not an error. A file that fails to load ends the whole
// call with its exception, so no partial list is returned.
std::vector<RuleDefinition> load_rules(const std::filesystem::path& rules_dir) {
    if (!std::filesystem::exists(rules_dir)) return {};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(rules_dir)) {
        const std::string ext = text::lower(entry.path().extension().string());
        if (ext == ".yaml" || ext == ".yml") files.push_back(entry.path());
    }
    // The directory iterator gives files in no defined order. Sorting matters beyond tidiness:
    // find_matches keeps list order among equal priorities, so file names decide which of two such
    // rules is applied last.
    std::sort(files.begin(), files.end(), path_before);
    std::vector<RuleDefinition> rules;
    rules.reserve(files.size());
    for (const auto& file : files) rules.push_back(load_rule_file(file));
    return rules;
}

// Leaves source_path out, since load_rule_file sets it from the file's location. Conditions that
// are not set are left out by to_json.
std::string dump_rule(const RuleDefinition& rule) {
    Json doc = Json::object();
    doc["name"] = rule.name;
    doc["description"] = rule.description;
    doc["match"] = to_json(rule.match);
    doc["overrides"] = rule.overrides;
    doc["priority"] = rule.priority;
    doc["enabled"] = rule.enabled;
    return yaml::emit_block(doc);
}

FilamentContext FilamentContext::from_settings(const SettingsMap& settings) {
    // Gives one text per filament slot. A single value counts as a list of one, and a missing or
    // null setting gives an empty list, so a project without filament settings has no slots.
    auto texts = [&](const char* key) {
        std::vector<std::string> out;
        const Json* it = json::find(settings, key);
        if (it == nullptr || it->is_null()) return out;
        if (it->is_array()) {
            out.reserve(it->size());
            for (const auto& item : *it) out.push_back(json::text_form(item));
        } else {
            out.push_back(json::text_form(*it));
        }
        return out;
    };
    FilamentContext ctx;
    ctx.settings_ids = texts("filament_settings_id");
    ctx.vendors = texts("filament_vendor");
    ctx.types = texts("filament_type");
    auto profile = settings.find("print_settings_id");
    ctx.base_profile = profile == settings.end() ? std::string() : json::text_form(*profile);
    return ctx;
}

// The lists may differ in length, and the longest decides: 2 settings ids and 4 types make 4
// slots. Code that walks the slots must therefore check the length of each list before indexing
// it.
std::size_t FilamentContext::slot_count() const {
    return std::max({settings_ids.size(), vendors.size(), types.size()});
}

namespace detail {

// All conditions must hold for the same slot: a vendor found in slot 0 and a type found in slot 1
// do not add up to a match. The settings id is searched as part of the text without regard to
// letter case, while vendor and type must be equal exactly.
bool filament_matches(const RuleMatchConditions& match, const FilamentContext& ctx, std::size_t slot) {
    auto at = [slot](const std::vector<std::string>& list) -> const std::string& {
        // Static because the lambda returns a reference, which must stay valid after the call when
        // the slot lies beyond the end of the list.
        static const std::string empty;
        return slot < list.size() ? list[slot] : empty;
    };
    const std::string needle = text::lower(match.filament_settings_id_contains.value_or(""));
    // An empty search text sets no limit, the same as leaving the condition out of this test.
    if (!needle.empty() && !text::contains(text::lower(at(ctx.settings_ids)), needle)) return false;
    if (match.filament_vendor && *match.filament_vendor != at(ctx.vendors)) return false;
    if (match.filament_type && *match.filament_type != at(ctx.types)) return false;
    return true;
}

// An empty object means no match, so every matching path must leave at least one member in the
// evidence. The profile condition and the filament conditions must both hold when both are given.
Json rule_matches(const RuleDefinition& rule, const FilamentContext& ctx) {
    const RuleMatchConditions& match = rule.match;
    Json evidence = Json::object();

    if (match.base_profile_contains && !match.base_profile_contains->empty()) {
        // The profile name is compared as written, without the lower-casing used for the settings
        // id.
        if (!text::contains(ctx.base_profile, *match.base_profile_contains)) return Json::object();
        evidence["base_profile"] = ctx.base_profile;
    }

    if (match.filament_settings_id_contains || match.filament_vendor || match.filament_type) {
        std::optional<std::size_t> hit;
        Json slots = Json::array();
        for (std::size_t i = 0; i < ctx.slot_count(); ++i) {
            if (!filament_matches(match, ctx, i)) continue;
            // The first matching slot supplies the evidence, and the full list is added only for
            // several hits. With the types PLA, PETG, PLA and a rule for PLA, filament_index is 0
            // and filament_indexes is [0, 2].
            if (!hit) hit = i;
            slots.push_back(static_cast<std::int64_t>(i));
        }
        if (!hit) return Json::object();
        const std::size_t i = *hit;
        evidence["filament_index"] = static_cast<std::int64_t>(i);
        evidence["filament_settings_id"] = i < ctx.settings_ids.size() ? Json(ctx.settings_ids[i]) : Json(nullptr);
        if (i < ctx.vendors.size()) evidence["filament_vendor"] = ctx.vendors[i];
        if (i < ctx.types.size()) evidence["filament_type"] = ctx.types[i];
        if (slots.size() > 1) evidence["filament_indexes"] = std::move(slots);
    }

    // Reached without evidence when the rule sets no filament condition and its profile condition
    // is absent or empty. The marker keeps find_matches from taking the empty object for a miss.
    if (evidence.empty()) evidence["matched"] = "unconditional";
    return evidence;
}

}  // namespace detail

// The result points into `rules`, so that vector must stay alive and unchanged while the matches
// are in use. Disabled rules are skipped before any condition is tested.
std::vector<MatchedRule> find_matches(const std::vector<RuleDefinition>& rules, const FilamentContext& ctx) {
    std::vector<MatchedRule> matches;
    for (const auto& rule : rules) {
        if (!rule.enabled) continue;
        Json evidence = detail::rule_matches(rule, ctx);
        if (!evidence.empty()) matches.push_back({&rule, std::move(evidence)});
    }
    // Ascending order puts the highest priority last, where it overwrites the others. Stable
    // sorting keeps list order among equals: priorities 10, 0, 10 become 0, then the first 10,
    // then the second.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const MatchedRule& a, const MatchedRule& b) { return a.rule->priority < b.rule->priority; });
    return matches;
}

namespace {

// The entry of an override meant for one slot: a list gives its entry at the slot (its last one when shorter).
const Json* slot_value(const Json& value, std::size_t slot) {
    if (!value.is_array()) return &value;
    // Tested before size() - 1 is computed, which would wrap around for an empty list. The caller
    // skips the slot on null.
    if (value.empty()) return nullptr;
    return &value[std::min(slot, value.size() - 1)];
}

// Who set each value so far: key -> slot (-1: the whole key) -> rule name.
using Setters = std::unordered_map<std::string, std::map<std::int64_t, std::string>>;

void note_setter(Setters& setters, const std::string& key, std::int64_t slot, const std::string& rule, Json& replaced) {
    auto& by_slot = setters[key];
    auto record = [&](std::int64_t at, const std::string& earlier) {
        // Overwriting a value set under the same rule name is not reported as a replacement.
        if (earlier == rule) return;
        replaced.push_back(Json{{"key", key}, {"slot", at < 0 ? Json(nullptr) : Json(at)}, {"rule", earlier}});
    };
    if (slot < 0) {
        // Writing the whole key replaces the value of every slot, so each earlier setter is
        // reported and then forgotten. If rule A set slots 0 and 2 and rule B now sets the key,
        // two entries name A, one for each slot.
        for (const auto& [at, earlier] : by_slot) record(at, earlier);
        by_slot.clear();
    } else {
        if (auto whole = by_slot.find(-1); whole != by_slot.end()) record(slot, whole->second);
        else if (auto own = by_slot.find(slot); own != by_slot.end()) record(slot, own->second);
    }
    by_slot[slot] = rule;
}

}  // namespace

// For a rule that find_matches accepted, an empty result means it has no filament condition, since
// a filament condition without a matching slot would have ruled it out. apply_rules relies on this
// to choose between writing single slots and writing the whole key.
std::vector<std::int64_t> matched_slots(const RuleDefinition& rule, const FilamentContext& ctx) {
    const RuleMatchConditions& match = rule.match;
    std::vector<std::int64_t> slots;
    if (!match.filament_settings_id_contains && !match.filament_vendor && !match.filament_type) return slots;
    for (std::size_t i = 0; i < ctx.slot_count(); ++i) {
        if (detail::filament_matches(match, ctx, i)) slots.push_back(static_cast<std::int64_t>(i));
    }
    return slots;
}

std::pair<SettingsMap, std::vector<report::RuleMatch>> apply_rules(SettingsMap settings,
                                                           const std::vector<RuleDefinition>& rules,
                                                           const FilamentContext& ctx) {
    SettingsMap out = std::move(settings);
    std::vector<report::RuleMatch> events;
    // All matching is done before the first override is written. A rule that changes
    // filament_type, for example, does not alter which later rules match, because they were tested
    // against the same context.
    auto matches = find_matches(rules, ctx);
    if (matches.empty()) return {std::move(out), std::move(events)};

    json::MemberIndex members(out);
    Setters setters;
    const std::size_t n_slots = std::max<std::size_t>(ctx.slot_count(), 1);

    for (auto& [rule, evidence] : matches) {
        // Filtered G-code keys reach neither the settings nor the event, so the report lists only
        // what was applied.
        const Json allowed = filter_overrides(rule->overrides);
        const std::vector<std::int64_t> slots = matched_slots(*rule, ctx);
        report::RuleMatch event{rule->name, rule->priority, std::move(evidence), Json::object(), {}, Json::array()};
        // Refers into `event`, so the event may be moved into the list only after the last
        // override has been added.
        auto& applied_members =
            static_cast<Json::object_t::Container&>(event.overrides_applied.get_ref<Json::object_t&>());
        bool per_slot = false;
        for (auto it = allowed.begin(); it != allowed.end(); ++it) {
            // Converts a single number to text. A list passes through unchanged, and its entries
            // are converted one by one below when they are written per slot.
            Json value = override_value(it.value());
            Json* current = members.find(it.key());
            // A filament rule tunes the filaments it matched, not every toolhead.
            if (!slots.empty() && project::is_per_filament(it.key()) && current != nullptr) {
                // A single value is spread over all slots first, so that one slot can change
                // without touching the rest. With 3 slots, a current value of "200" and an
                // override of 215 for slot 1, the list becomes "200", "215", "200".
                Json list = current->is_array() ? *current : Json(Json::array_t(n_slots, *current));
                // An empty list is filled with empty texts before the padding below, which repeats
                // the last entry and needs one to exist. The padding also guarantees that every
                // matched slot is a valid index.
                if (list.empty()) list = Json(Json::array_t(n_slots, Json("")));
                while (list.size() < n_slots) list.push_back(list.back());
                for (std::int64_t slot : slots) {
                    // The entry is picked by the project's slot number, not by its position among
                    // the matched slots: an override of [200, 210, 220] gives 220 to a match on
                    // slot 2.
                    const Json* entry = slot_value(value, static_cast<std::size_t>(slot));
                    if (!entry) continue;
                    list[static_cast<std::size_t>(slot)] = override_value(*entry);
                    note_setter(setters, it.key(), slot, rule->name, event.replaced);
                }
                *current = std::move(list);
                per_slot = true;
            } else {
                // Taken by rules without a filament condition, by settings that are not per
                // filament, and by keys the project does not hold yet. The value is written as the
                // rule gives it, for the key as a whole.
                members.set(it.key(), value);
                note_setter(setters, it.key(), -1, rule->name, event.replaced);
            }
            // The event keeps the rule's own value, not the merged list. The move comes last
            // because both branches above still read `value`.
            applied_members.emplace_back(it.key(), std::move(value));  // a rule's keys are unique
        }
        // Slots are reported only if at least one override was written per slot; a rule that
        // matched filaments but changed only whole keys leaves them empty.
        if (per_slot) event.slots = slots;
        events.push_back(std::move(event));
    }
    return {std::move(out), std::move(events)};
}

}  // namespace plyv::rules
