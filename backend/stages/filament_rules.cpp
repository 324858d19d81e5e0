// The user's filament rules, matched on the source's filaments, applied to the working map.
#include "backend/stages/filament_rules.hpp"

#include "backend/rules/rules_engine.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {

Outcome apply_filament_rules(SettingsMap working, const Context& context) {
    const bool wanted = context.settings.apply_rules;
    if (!wanted || context.rules.empty()) {
        Outcome skipped{std::move(working), {}};
        skipped.events.log_lines.push_back(text::printf("STAGE  rules: skipped (apply_rules=%s, n_rules=%d)",
                                                        wanted ? "True" : "False",
                                                        static_cast<int>(context.rules.size())));
        return skipped;
    }
    auto [ruled, matches] = apply_rules(working, context.rules, FilamentContext::from_settings(context.source));
    Outcome out{std::move(ruled), {}};
    for (const auto& match : matches) {
        out.events.log_lines.push_back(text::printf("RULE   %s (priority %lld) matched — %d overrides applied",
                                                    text::quoted(match.rule_name).c_str(),
                                                    static_cast<long long>(match.priority),
                                                    static_cast<int>(match.overrides_applied.size())));
    }
    if (matches.empty()) out.events.log_lines.push_back("STAGE  rules: no rules matched");
    out.events.rules_matched = std::move(matches);
    return out;
}

}  // namespace plyv::stages
