// Reads the process environment: plain values and the language rule.
#include "backend/support/environment.hpp"

#include <cstdlib>

#include "backend/support/text.hpp"

namespace plyv::environment {
namespace {

std::string lowered(const char* name) { return text::lower(text::trim(value(name).value_or(""))); }

// The desktop flags accept "1", "true" and "yes" only.
bool flag(const char* name) { return text::is_yes(lowered(name)); }

// The language part of a system locale name: "en" of "en_GB.UTF-8", "fr" of "fr_FR@euro", "c" of "C.UTF-8".
std::string system_language(const std::string& locale) { return locale.substr(0, locale.find_first_of("_.@-")); }

}  // namespace

std::optional<std::string> value(const char* name) {
    const char* found = std::getenv(name);
    if (!found) return std::nullopt;
    return std::string(found);
}

bool locale_fr() {
    if (flag("PLYV_DESKTOP") || flag("PLYV_LOCAL_APP")) return true;
    if (const std::string chosen = lowered("PLYV_LOCALE"); !chosen.empty()) return chosen != "en";
    // Without our own setting, the system's: the first locale variable set, in the order the C library reads them.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const std::string locale = lowered(name); !locale.empty()) return system_language(locale) != "en";
    }
    return true;
}

}  // namespace plyv::environment
