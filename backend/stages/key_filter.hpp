// Keeps only the keys the target schema knows, and holds speeds and accelerations under the reference's ceilings.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/report/events.hpp"
#include "backend/stages/stage.hpp"

namespace plyv::stages {

using KeySet = std::set<std::string, std::less<>>;

// The setting table's identity keys (the ones the identity stage copies and the process preset name): kept by the
// filter even when the schema lacks them.
extern const KeySet IDENTITY_KEYS;
// Speed and acceleration keys whose reference value is an upper bound: the table's clamp keys.
extern const KeySet DEFAULT_CLAMP_KEYS;

// Keeps the keys of schema ∪ keep ∪ identity in source order (moved, not copied: the map is taken by value); one event per dropped key, same order.
std::pair<SettingsMap, std::vector<report::KeyDropEvent>> filter_to_schema(SettingsMap source, const KeySet& schema_keys,
                                                                   const KeySet& keep_keys = {});

// Lowers values above the reference's and replaces the unset markers 0 and -1 of scalars by it.
// Keys are visited in the settings map's order, so the events come in that order too.
std::pair<SettingsMap, std::vector<report::ClampEvent>> clamp_numeric_ceilings(SettingsMap settings,
                                                                       const SettingsMap& reference,
                                                                       const KeySet& clamp_keys = DEFAULT_CLAMP_KEYS);

// Outside the target schema, yet needed by the target slicer: kept by the schema filter (the table's keep keys).
extern const KeySet SCHEMA_KEEP_KEYS;
// Keys the reference does not know are dropped (the keep keys and identity keys excepted).
Outcome filter_schema(SettingsMap working, const Context& context);
// Speeds and accelerations held under the reference's ceilings, when the options ask for it.
Outcome clamp_ceilings(SettingsMap working, const Context& context);

namespace detail {
// The value as a number: whole and real numbers, or text that reads as one. Booleans never count.
std::optional<double> to_float(const Json* value);
// The new number in the kind of the value it replaces: text, whole number or real. Nothing when a whole
// number cannot take it (infinite or nan).
std::optional<Json> preserve_type(const Json& replaced, double value);
}  // namespace detail

}  // namespace plyv::stages
