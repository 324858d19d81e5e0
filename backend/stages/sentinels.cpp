// Values that mean "unset" or "no slot" in the source, replaced by what the target understands.
#include "backend/stages/sentinels.hpp"

#include "backend/report/setting_table.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {
namespace {

// A setting may be stored as text or as a number, so both forms are tested. The text has to match
// exactly: "0" counts, while "00" or " 0" does not, and a list, boolean or null matches neither
// form.
bool is_text_or_number(const Json& value, const char* text, int number) {
    if (value.is_string()) return value.get_ref<const std::string&>() == text;
    return value.is_number() && value.get<double>() == number;
}

int fix_slot_sentinels(SettingsMap& working) {
    int fixed = 0;
    for (const std::string& key : report::keys_with(report::SettingRole::slot_sentinel)) {
        auto it = working.find(key);
        // A missing key is left missing. The replacement is written as text even where the source
        // held the number 0.
        if (it == working.end() || !is_text_or_number(*it, "0", 0)) continue;
        *it = "1";
        ++fixed;
    }
    return fixed;
}

// Goes over the map's own keys instead of the setting table, so it covers line_width and whatever
// key ends in _line_width.
int fix_zero_line_widths(SettingsMap& working, const SettingsMap& reference) {
    int fixed = 0;
    for (auto it = working.begin(); it != working.end(); ++it) {
        const std::string& key = it.key();
        if (key != "line_width" && !text::ends_with(key, "_line_width")) continue;
        auto value = json::number_of(&*it);
        if (!value || *value != 0.0) continue;
        const Json* fallback = json::find(reference, key);
        auto positive = json::number_of(fallback);
        // A reference width that is absent, zero or negative cannot replace the zero, so the
        // source's value stays and is not counted.
        if (!positive || !(*positive > 0.0)) continue;
        *it = *fallback;
        ++fixed;
    }
    return fixed;
}

// Differs from the line widths in taking the reference's value whatever it is; without one in the
// reference the -1 stays.
int fix_negative_sentinels(SettingsMap& working, const SettingsMap& reference) {
    int fixed = 0;
    for (const std::string& key : report::keys_with(report::SettingRole::unset_sentinel)) {
        auto it = working.find(key);
        const Json* fallback = json::find(reference, key);
        if (it == working.end() || fallback == nullptr) continue;
        auto value = json::number_of(&*it);
        // Only exactly -1 means unset here; -2 or -0.5 is kept as a real value.
        if (!value || *value != -1.0) continue;
        *it = *fallback;
        ++fixed;
    }
    return fixed;
}

// Renames text values alone; a value without an entry in the rename table passes through
// unchanged.
int remap_enumerations(SettingsMap& working) {
    int fixed = 0;
    for (const std::string& key : report::keys_with_renames()) {
        auto it = working.find(key);
        if (it == working.end() || !it->is_string()) continue;
        auto renamed = report::renamed_value(key, it->get_ref<const std::string&>());
        if (!renamed) continue;
        *it = std::string(*renamed);
        ++fixed;
    }
    return fixed;
}

}  // namespace

Outcome fix_sentinels(SettingsMap working, const Context& context) {
    // The map is moved into the outcome first, so the helpers below edit the settings that are
    // returned and working must not be read after this.
    Outcome out{std::move(working), {}};
    const int slot = fix_slot_sentinels(out.settings);
    const int lw = fix_zero_line_widths(out.settings, context.reference);
    if (lw != 0) out.events.log_lines.push_back(text::printf("STAGE  sentinels: lw_zero=%d", lw));
    const int neg = fix_negative_sentinels(out.settings, context.reference);
    const int enums = remap_enumerations(out.settings);
    // Zero line widths alone do not bring this summary, since they have a line of their own: lw=2
    // with the other counts at 0 logs one line, while lw=2 with slot=1 logs both.
    if (slot != 0 || neg != 0 || enums != 0) {
        out.events.log_lines.push_back(
            text::printf("STAGE  sentinels: slot=%d neg=%d enum=%d lw=%d", slot, neg, enums, lw));
    }
    return out;
}

}  // namespace plyv::stages
