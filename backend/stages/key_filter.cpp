// Keeps only the keys the target schema knows, and holds speeds and accelerations under the reference's ceilings.
#include "backend/stages/key_filter.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "backend/report/setting_table.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {

namespace {

KeySet key_set_with(report::SettingRole role) {
    const auto& keys = report::keys_with(role);
    return KeySet(keys.begin(), keys.end());
}

}  // namespace

// The printer's identity as the identity stage copies it, and the process preset's name, which that stage
// marks as converted: kept whether or not the reference lists them.
const KeySet IDENTITY_KEYS = key_set_with(report::SettingRole::identity);

const KeySet DEFAULT_CLAMP_KEYS = key_set_with(report::SettingRole::clamp);

namespace detail {

std::optional<double> to_float(const Json* value) { return json::number_of(value); }

// Writes value in the form that replaced had: with a limit of 300, "500" becomes "300" and 500
// becomes 300. Text keeps a fraction to six significant digits, while an integer drops it, so
// 250.7 gives 250. Only an integer facing a non-finite value yields nothing, and callers then
// leave the setting as it was.
std::optional<Json> preserve_type(const Json& replaced, double value) {
    const bool whole = std::isfinite(value) && value == std::trunc(value);
    if (replaced.is_string()) {
        if (!whole) return Json(text::format_g(value, 6));
        if (value == 0.0) return Json("0");  // never "-0"
        // %.0f prints the exact decimal expansion, so large whole values keep every digit.
        return Json(text::printf("%.0f", value));
    }
    if (replaced.is_number_integer()) {
        if (!std::isfinite(value)) return std::nullopt;
        const double t = std::trunc(value);
        // 2^63 and 2^64 are exact doubles; comparing against them keeps the casts defined.
        if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return Json(static_cast<std::int64_t>(t));
        // Takes whole values from 2^63 up to just under 2^64, such as 1e19, which the signed range
        // above cannot hold.
        if (t >= 0.0 && t < 18446744073709551616.0) return Json(static_cast<std::uint64_t>(t));
        return Json(t);  // beyond 64 bits whole numbers are kept as reals, as the JSON reader does
    }
    return Json(value);
}

}  // namespace detail

namespace {

// The reference's value as a ceiling. Orca-family profiles write 0 for "no limit here, the machine limits
// apply": 0, a negative value or anything that is not a finite number sets no ceiling.
std::optional<double> ceiling_of(const Json& value) {
    auto limit = detail::to_float(&value);
    if (!limit || !std::isfinite(*limit) || *limit <= 0.0) return std::nullopt;
    return limit;
}

// Appends a member known not to be present yet, without the ordered map's linear key search.
void append_new_member(Json& object, const std::string& key, Json value) {
    auto& members = object.get_ref<Json::object_t&>();
    // The base vector makes no uniqueness check, so a key that is already present would be stored
    // twice.
    static_cast<Json::object_t::Container&>(members).emplace_back(key, std::move(value));
}

void clamp_list(const std::string& key, Json& current, const Json& ceilings, std::vector<report::ClampEvent>& events) {
    Json replaced = current;
    bool changed = false;
    for (std::size_t i = 0; i < current.size(); ++i) {
        const Json& element = current[i];
        const Json& ceiling = i < ceilings.size() ? ceilings[i] : ceilings.back();
        auto number = detail::to_float(&element);
        auto limit = ceiling_of(ceiling);
        if (!number || !limit || !(*number > *limit)) continue;
        auto written = detail::preserve_type(element, *limit);
        if (!written) continue;
        events.push_back({key + "[" + std::to_string(i) + "]", element, *written, ceiling});
        replaced[i] = std::move(*written);
        changed = true;
    }
    if (changed) current = std::move(replaced);
}

void clamp_scalar(const std::string& key, Json& current, const Json& ceiling, std::vector<report::ClampEvent>& events) {
    auto number = detail::to_float(&current);
    auto limit = ceiling_of(ceiling);
    if (!number || !limit) return;
    const bool unset = *number == 0.0 || *number == -1.0;
    if (!unset && !(*number > *limit)) return;
    auto written = detail::preserve_type(current, *limit);
    if (!written) return;
    events.push_back({key, current, *written, ceiling});
    current = std::move(*written);
}

}  // namespace

std::pair<SettingsMap, std::vector<report::KeyDropEvent>> filter_to_schema(SettingsMap source, const KeySet& schema_keys,
                                                                   const KeySet& keep_keys) {
    SettingsMap out = Json::object();
    // Reserved up front: growing a vector of pairs with const keys copies every key.
    static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>()).reserve(source.size());
    std::vector<report::KeyDropEvent> events;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const std::string& key = it.key();
        if (schema_keys.count(key) || keep_keys.count(key) || IDENTITY_KEYS.count(key)) {
            append_new_member(out, key, std::move(it.value()));  // source keys are unique
        } else {
            events.push_back({key, "not-in-target-schema"});
        }
    }
    return {std::move(out), std::move(events)};
}

std::pair<SettingsMap, std::vector<report::ClampEvent>> clamp_numeric_ceilings(SettingsMap settings,
                                                                       const SettingsMap& reference,
                                                                       const KeySet& clamp_keys) {
    SettingsMap out = std::move(settings);
    std::vector<report::ClampEvent> events;
    for (auto it = out.begin(); it != out.end(); ++it) {
        const std::string& key = it.key();
        if (!clamp_keys.count(key)) continue;
        auto ref = reference.find(key);
        if (ref == reference.end()) continue;
        Json& current = it.value();
        if (current.is_array() && ref->is_array() && !ref->empty()) {
            clamp_list(key, current, *ref, events);
        } else {
            clamp_scalar(key, current, *ref, events);
        }
    }
    return {std::move(out), std::move(events)};
}

const KeySet SCHEMA_KEEP_KEYS = key_set_with(report::SettingRole::keep);

Outcome filter_schema(SettingsMap working, const Context& context) {
    KeySet schema;
    // Only the presence of a key matters here: one the reference holds with a null or empty value
    // still belongs to the schema.
    for (auto it = context.reference.begin(); it != context.reference.end(); ++it) schema.insert(it.key());
    auto [filtered, dropped] = filter_to_schema(std::move(working), schema, SCHEMA_KEEP_KEYS);
    Outcome out{std::move(filtered), {}};
    out.events.log_lines.push_back(text::printf("STAGE  key-filter: %d keys dropped", static_cast<int>(dropped.size())));
    out.events.keys_dropped = std::move(dropped);
    return out;
}

Outcome clamp_ceilings(SettingsMap working, const Context& context) {
    if (!context.settings.clamp_speeds) {
        Outcome skipped{std::move(working), {}};
        skipped.events.log_lines.push_back("STAGE  clamp: skipped");
        return skipped;
    }
    auto [clamped, events] = clamp_numeric_ceilings(std::move(working), context.reference);
    Outcome out{std::move(clamped), {}};
    out.events.log_lines.push_back(text::printf("STAGE  clamp: %d values clamped", static_cast<int>(events.size())));
    out.events.values_clamped = std::move(events);
    return out;
}

}  // namespace plyv::stages
