// The one reader of the process environment, and the French-or-English choice every message follows.
#pragma once

#include <optional>
#include <string>

namespace plyv::environment {

// A variable's value; nothing when unset. The service's settings and the few values read on every use (locale,
// G-code overrides, upload caps, telemetry, updates) all come through here.
std::optional<std::string> value(const char* name);

// Whether the messages built now on this thread are French: the language an edge chose for its reader
// (LanguageScope), else the environment's rule (language_of_environment); both live in support/language.hpp.
bool locale_fr();

}  // namespace plyv::environment
