// The language rule of the environment, the one of a client's request, and the language a thread builds messages in.
#include "backend/support/language.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"

namespace plyv {
namespace {

// Decides whether messages are built in French or English. A LanguageScope sets the choice for its
// own thread; without one, current_language asks the environment on each call, where PLYV_LOCALE
// goes before the system's locale variables and French is the default. language_named separately
// reads a weighted list of language tags and leaves it to the caller to apply the result.
thread_local std::optional<Language> scoped_language;

// An unset variable and a blank one both come out as empty text, so callers skip them alike.
std::string env_text(const char* name) { return text::lower(text::trim(environment::value(name).value_or(""))); }

std::optional<Language> language_tag(std::string_view tag) {
    const std::string lower = text::lower(text::trim(std::string(tag)));
    // Only the part before the first dash or underscore counts: fr-CA is French.
    const std::string primary = lower.substr(0, lower.find_first_of("-_"));
    if (primary == "fr") return Language::fr;
    if (primary == "en") return Language::en;
    return std::nullopt;
}

}  // namespace

std::string_view language_code(Language language) { return language == Language::fr ? "fr" : "en"; }

std::string system_language(const std::string& locale) { return locale.substr(0, locale.find_first_of("_.@-")); }

Language language_of_environment() {
    if (const std::string chosen = env_text("PLYV_LOCALE"); !chosen.empty()) {
        return chosen == "en" ? Language::en : Language::fr;
    }
    return language_of_system();
}

Language language_of_system() {
    // The first locale variable set, in the order the C library reads them.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const std::string locale = env_text(name); !locale.empty()) {
            // The first non-empty variable decides alone: en_US.UTF-8 gives English, while C gives
            // French without trying the next one.
            return system_language(locale) == "en" ? Language::en : Language::fr;
        }
    }
    return Language::fr;
}

std::optional<Language> language_named(std::string_view list) {
    struct Choice {
        Language language;
        double weight;
        std::size_t order;
    };
    std::vector<Choice> choices;
    std::size_t order = 0;
    for (const auto& item : text::split(std::string(list), ",")) {
        const auto parts = text::split(item, ";");
        if (parts.empty()) continue;
        const auto language = language_tag(parts[0]);
        double weight = 1.0;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string p = text::trim(parts[i]);
            // Text after q= that isn't a number reads as 0, which drops the choice below.
            if (p.rfind("q=", 0) == 0) weight = std::strtod(p.c_str() + 2, nullptr);
        }
        if (language && weight > 0) choices.push_back({*language, weight, order});
        ++order;
    }
    if (choices.empty()) return std::nullopt;
    // The heaviest; between equals, the one named first.
    return std::min_element(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
               // Heavier sorts first, so the minimum is the preferred choice: "de, en;q=0.5,
               // fr;q=0.8" gives French, as de is not a known language.
               return a.weight != b.weight ? a.weight > b.weight : a.order < b.order;
           })->language;
}

Language current_language() { return scoped_language ? *scoped_language : language_of_environment(); }

// The previous choice is saved before it is replaced, so nested scopes unwind to the outer
// language. The variable is per thread, so a scope must end on the thread that opened it.
LanguageScope::LanguageScope(Language language) : outer_(scoped_language) { scoped_language = language; }

LanguageScope::~LanguageScope() { scoped_language = outer_; }

}  // namespace plyv
