// The one reader of the process environment, and the language rule every message follows.
#pragma once

#include <optional>
#include <string>

namespace plyv::environment {

// A variable's value; nothing when unset. The service's settings and the few values read on every use (locale,
// G-code overrides, upload caps, telemetry, updates) all come through here.
std::optional<std::string> value(const char* name);

// The one language rule of every message, summary and help text; read at every call. French in the desktop and
// local-app modes; otherwise English when PLYV_LOCALE is "en", French when it holds anything else; without
// PLYV_LOCALE (or with blanks only), English when the system locale (LC_ALL, else LC_MESSAGES, else LANG) is an
// English one ("en", "en_GB.UTF-8"), French for any other, for "C" and when none is set.
bool locale_fr();

}  // namespace plyv::environment
