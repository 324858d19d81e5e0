// Variable layer heights break the prime tower, and a height profile breaks tree supports, on the target.
#include "backend/stages/layer_height_guards.hpp"

#include "backend/support/text.hpp"

namespace plyv::stages {

// Looks for layer-range and height-profile members in the source archive and turns off the
// settings that clash with them. Either member disables the prime tower, while only the height
// profile turns tree supports into normal ones.
Outcome guard_variable_layer_height(SettingsMap working, const Context& context) {
    Outcome out{std::move(working), {}};
    auto& log = out.events.log_lines;
    const bool has_height_profile = context.has_member(LAYER_HEIGHTS_PROFILE);
    const bool has_vlh = context.has_member(LAYER_CONFIG_RANGES) || has_height_profile;
    log.push_back(std::string("STAGE  vlh: ") + (has_vlh ? "True" : "False"));
    if (const Json* tower = json::find(out.settings, "enable_prime_tower"); has_vlh && tower) {
        // Only text "1" or a number equal to 1 counts as on; a boolean or a list leaves the
        // setting untouched.
        const bool on = tower->is_string() ? *tower == "1" : tower->is_number() && tower->get<double>() == 1;
        if (on) {
            out.settings["enable_prime_tower"] = "0";
            log.push_back("STAGE  prime-tower: disabled — VLH present (layer_config_ranges or layer_heights_profile)");
        }
    }
    const Json* support = json::find(out.settings, "support_type");
    // Any support type whose printed form contains "tree" is replaced, "tree(auto)" for example.
    if (support && text::contains(json::printed_form(*support), "tree") && has_height_profile) {
        out.settings["support_type"] = "normal(auto)";
        log.push_back("STAGE  supports: tree→normal(auto) — layer_heights_profile.txt present (VLH conflict)");
    }
    return out;
}

}  // namespace plyv::stages
