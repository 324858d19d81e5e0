// The language a reader gets messages in, chosen once by each edge (command line, HTTP request, desktop).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plyv {

enum class Language { fr, en };

// "fr" or "en".
std::string_view language_code(Language language);

// The command line's and the server's rule, read from the environment: English when PLYV_LOCALE is "en", French
// when it holds anything else; without PLYV_LOCALE (or with blanks only), language_of_system(). The desktop
// program sets PLYV_LOCALE for its service from the system's language.
Language language_of_environment();

// The system's: English when the system locale (LC_ALL, else LC_MESSAGES, else LANG) is an English one ("en",
// "en_GB.UTF-8"), French for any other, for "C" and when none is set.
Language language_of_system();

// The language part of a system locale name: "en" of "en_GB.UTF-8", "fr" of "fr_FR@euro", "c" of "C.UTF-8".
std::string system_language(const std::string& locale);

// A language a client names: "fr", "en", "en-GB", or an Accept-Language list ("en-US,en;q=0.9,fr;q=0.8"), whose
// first French or English entry by weight wins. Nothing when it names neither.
std::optional<Language> language_named(std::string_view text);

// The language of the messages built on this thread: the innermost LanguageScope's, else the environment's rule.
Language current_language();

// Sets the language of the messages built on this thread while it lives; an edge opens one per reader.
class LanguageScope {
public:
    explicit LanguageScope(Language language);
    ~LanguageScope();
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::optional<Language> outer_;
};

}  // namespace plyv
