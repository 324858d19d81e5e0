// Parsing of the slot map and advanced overrides shared by the HTTP endpoints and the command line.
#include "backend/converter/request_options.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/project/toolheads.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/rules/overrides_filter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/support/yaml.hpp"

namespace plyv::converter {
namespace {

[[noreturn]] void refuse_slot_map(const std::string& why) { throw stages::RequestOptionError("slot-map-invalid", detail_params(why)); }

// A whole number from a JSON value: integers as they are, reals truncated toward zero, text of a whole number.
long long whole_number(const Json& value, const char* what) {
    // An unsigned number above INT64_MAX would turn negative if read as signed, so it is held at
    // the maximum, which the range checks then refuse.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return INT64_MAX;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // 2.9 becomes 2, and -0.5 becomes 0 and so passes as a valid number. The bounds test that
        // follows is needed because casting a real outside the range of long long is undefined.
        const double v = std::trunc(value.get<double>());
        // Far outside every toolhead either way; the range check refuses it.
        if (!(v > -9.2e18 && v < 9.2e18)) return v < 0 ? INT64_MIN : INT64_MAX;
        return static_cast<long long>(v);
    }
    if (value.is_string()) {
        if (auto parsed = text::parse_int(value.get_ref<const std::string&>())) return *parsed;
        refuse_slot_map(std::string(what) + " " + text::quoted(value.get_ref<const std::string&>()) +
                        " is not a whole number");
    }
    // Booleans, null, lists and objects end here.
    refuse_slot_map(std::string(what) + " " + json::write_compact(value) + " is not a whole number");
}

}  // namespace

namespace {

// Both slot map forms, read the same way: a JSON object of whole numbers, every entry read before any is
// range-checked. Keys keep their text for the messages.
std::vector<std::pair<std::string, std::pair<long long, long long>>> slot_map_entries(std::string_view raw) {
    // A list and not a map, because "1" and "01" are different JSON keys for the same number: both
    // are kept, and each caller decides what a repeat means.
    std::vector<std::pair<std::string, std::pair<long long, long long>>> entries;
    const std::string trimmed = text::trim(raw);
    if (trimmed.empty() || trimmed == "{}") return entries;
    Json parsed;
    try {
        parsed = json::parse(trimmed);
    } catch (const json::ParseError& e) {
        refuse_slot_map(e.what());
    }
    if (!parsed.is_object()) refuse_slot_map("must be a JSON object");
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        auto key = text::parse_int(it.key());
        if (!key) refuse_slot_map("key " + text::quoted(it.key()) + " is not a whole number");
        entries.push_back({it.key(), {*key, whole_number(*it, "value")}});
    }
    return entries;
}

}  // namespace

std::map<int, int> parse_slot_map(std::string_view raw) {
    std::map<long long, long long> converted;
    for (const auto& [key, numbers] : slot_map_entries(raw)) converted[numbers.first] = numbers.second;
    std::map<int, int> slot_map;
    for (const auto& [slot, toolhead] : converted) {
        if (toolhead < 0 || toolhead >= project::U1_TOOLHEADS) throw stages::RequestOptionError("slot-map-range");
        // A slot number no project can have changes nothing; it is left out rather than narrowed.
        if (slot >= INT32_MIN && slot <= INT32_MAX) slot_map[static_cast<int>(slot)] = static_cast<int>(toolhead);
    }
    return slot_map;
}

std::map<int, int> parse_people_slot_map(std::string_view raw) {
    std::map<int, int> slot_map;
    for (const auto& [key, numbers] : slot_map_entries(raw)) {
        const auto [filament, toolhead] = numbers;
        if (filament < 1 || filament > INT32_MAX) {
            throw stages::RequestOptionError("slot-map-not-a-filament", Json{{"filament", text::trim(key)}});
        }
        if (toolhead < 1 || toolhead > project::U1_TOOLHEADS) {
            throw stages::RequestOptionError("slot-map-not-a-toolhead",
                                              Json{{"toolhead", std::to_string(toolhead)}, {"heads", std::to_string(project::U1_TOOLHEADS)}});
        }
        slot_map[static_cast<int>(filament - 1)] = static_cast<int>(toolhead - 1);
    }
    return slot_map;
}

namespace {

// Goes down through lists and mappings, so a .nan nested inside a list is found too. Text that
// merely spells such a value is not a number and passes.
bool holds_non_finite(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (holds_non_finite(item)) return true;
        }
    }
    return false;
}

}  // namespace

Json parse_advanced_overrides(std::string_view text) {
    yaml::Node node;
    try {
        node = yaml::load(text);
    } catch (const yaml::ParseError& e) {
        throw stages::RequestOptionError("overrides-invalid", detail_params(e.what()));
    }
    if (!node.has_content()) return Json::object();
    if (!node.is_map()) throw stages::RequestOptionError("overrides-not-a-mapping");
    if (node.entries.size() > MAX_OVERRIDE_KEYS)
        throw stages::RequestOptionError("overrides-too-many-keys", Json{{"max", std::to_string(MAX_OVERRIDE_KEYS)}});
    Json overrides = yaml::to_json(node);
    // .nan and .inf are YAML numbers, but no setting takes one, and JSON cannot carry them.
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (holds_non_finite(*it))
            throw stages::RequestOptionError("overrides-not-finite", Json{{"key", it.key()}});
    }
    return rules::filter_overrides(std::move(overrides));
}

}  // namespace plyv::converter
