// The messages a reader sees, by stable code, from data/messages.json (built into the program).
#pragma once

#include <string>
#include <string_view>

#include "backend/support/json.hpp"
#include "backend/support/language.hpp"

namespace plyv {

// The text of `code` in `language`, its {name} places filled from `params` (text as is, numbers in their JSON
// form; a parameter {"message": code, "params": {…}} is that code's text in the same language). A code the
// catalogue lacks reads as the code itself, so that a missing entry shows rather than hides.
std::string message_text(std::string_view code, Language language, const json::Value& params = json::Value::object());

// The parameter that words a piece by its code: {"message": code, "params": params}.
json::Value message_piece(std::string code, json::Value params = json::Value::object());

// "the Snapmaker U1" as a piece in the text's words, or "the printer" when the name is empty.
json::Value printer_piece(std::string_view printer_name);

// Whether the catalogue has `code`.
bool has_message(std::string_view code);

// The whole catalogue: {"code": {"fr": …, "en": …}, …}.
const json::Value& message_catalogue();

}  // namespace plyv
