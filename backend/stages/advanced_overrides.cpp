// The user's own key/value overrides, set as given (a number stays a number).
#include "backend/stages/advanced_overrides.hpp"

#include "backend/support/text.hpp"

namespace plyv::stages {

// Writes each member of the advanced_overrides object into the working map and records the same
// pair in the events, from which the logged count is taken. Anything but a non-empty object
// returns the map unchanged and logs nothing.
Outcome apply_advanced_overrides(SettingsMap working, const Context& context) {
    Outcome out{std::move(working), {}};
    const Json& overrides = context.settings.advanced_overrides;
    if (!overrides.is_object() || overrides.empty()) return out;
    json::MemberIndex members(out.settings);
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        members.set(it.key(), *it);
        out.events.advanced_overrides.emplace_back(it.key(), *it);
    }
    out.events.log_lines.push_back(
        text::printf("STAGE  advanced-overrides: %d keys", static_cast<int>(out.events.advanced_overrides.size())));
    return out;
}

}  // namespace plyv::stages
