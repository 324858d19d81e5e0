// Reads the process environment; the language choice is support/language's.
#include "backend/support/environment.hpp"

#include <cstdlib>

#include "backend/support/language.hpp"

namespace plyv::environment {

std::optional<std::string> value(const char* name) {
    const char* found = std::getenv(name);
    if (!found) return std::nullopt;
    return std::string(found);
}

bool locale_fr() { return current_language() == Language::fr; }

}  // namespace plyv::environment
