// The user's filament rules, matched on the source's filaments, applied to the working map.
#include "backend/support/messages.hpp"
#include "backend/stages/filament_rules.hpp"

#include "backend/report/diff_reporter.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {

// Runs the user's rules over the working settings and turns the engine's result into log lines,
// conflict warnings and the list of matches. Rules are matched on filament data read from the
// source, with the slots in context.unused_filaments blanked first. With rules switched off or
// none given, the map comes back unchanged with a single log line. The matches are read twice, for
// the log and for the conflicts, before they are moved into the outcome.
Outcome apply_filament_rules(SettingsMap working, const Context& context) {
    const bool wanted = context.settings.apply_rules;
    if (!wanted || context.rules.empty()) {
        Outcome skipped{std::move(working), {}};
        skipped.events.log_lines.push_back(text::printf("STAGE  rules: skipped (apply_rules=%s, n_rules=%d)",
                                                        wanted ? "True" : "False",
                                                        static_cast<int>(context.rules.size())));
        return skipped;
    }
    // A filament nothing prints with sets nothing: a TPU left in the list must not slow a PLA print.
    rules::FilamentContext filaments = rules::FilamentContext::from_settings(context.source);
    // Entries are emptied, not erased, so later slots keep their index: with slot 1 unused, PLA,
    // TPU, PETG becomes PLA, blank, PETG. The bound is tested per list because the three can
    // differ in length.
    for (const int slot : context.unused_filaments) {
        for (auto* list : {&filaments.settings_ids, &filaments.vendors, &filaments.types}) {
            if (slot >= 0 && static_cast<std::size_t>(slot) < list->size()) (*list)[static_cast<std::size_t>(slot)].clear();
        }
    }
    auto [ruled, matches] = rules::apply_rules(std::move(working), context.rules, filaments);
    Outcome out{std::move(ruled), {}};
    for (const auto& match : matches) {
        out.events.log_lines.push_back(text::printf("RULE   %s (priority %lld) matched — %d overrides applied",
                                                    text::quoted(match.rule_name).c_str(),
                                                    static_cast<long long>(match.priority),
                                                    static_cast<int>(match.overrides_applied.size())));
    }
    if (matches.empty()) out.events.log_lines.push_back("STAGE  rules: no rules matched");
    const Language language = current_language();
    // The match that holds a replaced record is the winner, and the record names the rule that
    // lost. Each replaced value gets its own warning, so one rule can raise several.
    for (const auto& match : matches) {
        for (const auto& earlier : match.replaced) {
            const std::string key = earlier["key"].get<std::string>();
            const std::string loser = earlier["rule"].get<std::string>();
            // A null slot means the value applied to the whole project. Otherwise slot 0 is shown
            // as filament 1 in the text, while the warning's data keeps the raw 0-based slot.
            const std::string where =
                earlier["slot"].is_null()
                    ? message_text("rules.conflict.whole-project", language)
                    : message_text("rules.conflict.of-filament", language,
                                   Json{{"n", earlier["slot"].get<std::int64_t>() + 1}});
            out.events.warnings.push_back(
                {"rules.conflict",
                 message_text("rules.conflict", language,
                              Json{{"key", key}, {"where", where}, {"winner", match.rule_name}, {"overridden", loser}}),
                 Json{{"key", key}, {"slot", earlier["slot"]}, {"winner", match.rule_name}, {"overridden", loser}}});
        }
    }
    out.events.rules_matched = std::move(matches);
    return out;
}

}  // namespace plyv::stages
