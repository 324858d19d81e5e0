// Keeps custom G-code out of user-supplied overrides unless the operator allows it.
#include "backend/rules/overrides_filter.hpp"

#include <array>
#include <cstdlib>

#include "backend/support/environment.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"

namespace plyv::rules {
namespace {

// Recognises settings that carry G-code and removes them from an override map. filter_overrides
// first asks the environment whether such overrides are allowed and then returns the map
// unchanged; otherwise it tests each key with is_gcode_key, which tries this exact list before the
// pattern.
constexpr std::array<std::string_view, 9> GCODE_KEY_EXACT = {
    "machine_start_gcode",   "machine_end_gcode",     "before_layer_change_gcode",
    "layer_change_gcode",    "change_filament_gcode", "machine_pause_gcode",
    "template_custom_gcode", "printing_by_object_gcode", "time_lapse_gcode",
};

// Compiled once, on first use. "gcode" must fill a whole segment between underscores:
// "start_gcode" and "gcode_flavor" match, "gcodes" does not.
const re::Regex& gcode_key_re() {
    static const re::Regex pattern("(^|_)gcode($|_)", re::kCaseless);
    return pattern;
}

}  // namespace

bool env_flag_on(const char* name, std::string_view fallback) {
    const auto raw = environment::value(name);
    return text::is_yes(raw ? std::string_view(*raw) : fallback, {.on_means_yes = true});
}

bool allow_gcode_overrides() { return env_flag_on("ALLOW_GCODE_OVERRIDES", "false"); }

bool is_gcode_key(std::string_view key) {
    for (auto exact : GCODE_KEY_EXACT) {
        if (key == exact) return true;
    }
    return gcode_key_re().search(key);
}

Json filter_overrides(const Json& overrides) {
    if (allow_gcode_overrides()) return overrides;
    Json out = Json::object();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (is_gcode_key(it.key())) continue;
        // Keys of the input are unique, so the ordered map's key search can be skipped.
        static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>()).emplace_back(it.key(), it.value());
    }
    return out;
}


}  // namespace plyv::rules
