// The printer identity: the reference's printer keys replace the source's.
#include "backend/stages/identity.hpp"

#include "backend/support/text.hpp"

namespace plyv::stages {

Outcome swap_identity(SettingsMap working, const Context& context) {
    Events events;
    json::MemberIndex members(working);
    for (std::string_view key : IDENTITY_COPY_KEYS) {
        const Json* target = json::find(context.reference, key);
        if (target == nullptr) continue;
        const Json* old = members.find(std::string(key));
        Json from = old ? *old : Json(nullptr);
        if (from != *target) events.identity_swaps.push_back({std::string(key), std::move(from), *target});
        members.set(std::string(key), *target);
    }
    if (Json* process = members.find("print_settings_id"); process && json::has_content(*process)) {
        *process = json::printed_form(*process) + std::string(CONVERTED_SUFFIX);
    }
    events.log_lines.push_back(
        text::printf("STAGE  identity-swap: %d keys updated", static_cast<int>(events.identity_swaps.size())));
    return {std::move(working), std::move(events)};
}

}  // namespace plyv::stages
