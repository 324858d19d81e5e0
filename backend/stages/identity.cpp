// The printer identity: the reference's printer keys replace the source's.
#include "backend/stages/identity.hpp"

#include <algorithm>
#include <string>

#include "backend/project/option_groups.hpp"
#include "backend/report/setting_table.hpp"
#include "backend/stages/gcode_swapper.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {
namespace {

bool is_gcode_block(const std::string& key) { return report::has_role(key, report::SettingRole::gcode_block); }

bool is_identity_copy_key(const std::string& key) {
    return std::find(IDENTITY_COPY_KEYS.begin(), IDENTITY_COPY_KEYS.end(), key) != IDENTITY_COPY_KEYS.end();
}

}  // namespace

const std::vector<std::string>& IDENTITY_COPY_KEYS = report::identity_copy_keys();

Outcome swap_identity(SettingsMap working, const Context& context) {
    Events events;
    json::MemberIndex members(working);
    auto take = [&](const std::string& key, const Json& target) {
        const Json* old = members.find(key);
        Json from = old ? *old : Json(nullptr);
        if (from != target) events.identity_swaps.push_back({key, std::move(from), target});
        members.set(key, target);
    };
    for (const std::string& key : IDENTITY_COPY_KEYS) {
        if (const Json* target = json::find(context.reference, key)) take(key, *target);
    }
    // The rest of the machine: a project prints on the printer it is for, so every printer-owned and
    // per-extruder value is the target's. Custom G-code blocks are the block swap's to report.
    for (auto it = context.reference.begin(); it != context.reference.end(); ++it) {
        const std::string& key = it.key();
        if (!project::belongs_to_printer(key) || is_identity_copy_key(key) || is_gcode_block(key)) continue;
        take(key, *it);
    }
    if (Json* process = members.find("print_settings_id"); process && json::has_content(*process)) {
        *process = json::printed_form(*process) + std::string(CONVERTED_SUFFIX);
    }
    events.log_lines.push_back(
        text::printf("STAGE  identity-swap: %d keys updated", static_cast<int>(events.identity_swaps.size())));
    return {std::move(working), std::move(events)};
}

}  // namespace plyv::stages
