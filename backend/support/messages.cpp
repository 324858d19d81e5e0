// The message catalogue of data/messages.json, parsed once, and the filling of its {name} places.
#include "backend/support/messages.hpp"

namespace plyv {
namespace detail {
// Looks up message codes in a JSON catalogue embedded in the program and builds their text in one
// language. message_text does the filling and calls itself for parameters that are pieces, the
// small objects message_piece and printer_piece build. Pieces carry codes instead of words, so the
// same parameters can be worded later in either language.
extern const char* const MESSAGES_JSON;
}  // namespace detail

const json::Value& message_catalogue() {
    // Parsed on the first call, with the language guaranteeing a single initialisation across
    // threads; later calls share the same table by reference.
    static const json::Value table = json::parse(detail::MESSAGES_JSON)["messages"];
    return table;
}

bool has_message(std::string_view code) { return json::find(message_catalogue(), std::string(code)) != nullptr; }

std::string message_text(std::string_view code, Language language, const json::Value& params) {
    const json::Value* entry = json::find(message_catalogue(), std::string(code));
    const json::Value* text = entry ? json::find(*entry, std::string(language_code(language))) : nullptr;
    // An unknown code, a language the entry lacks and a non-string text all end here.
    if (!text || !text->is_string()) return std::string(code);
    const std::string& pattern = text->get_ref<const std::string&>();
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size();) {
        // In "Hi {name}!" the brace is at 3 and close is 8, so the name is the 4 characters from 4
        // and copying resumes at 9. Inserted values are not scanned again, so braces inside them
        // stay as text.
        const std::size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
        if (close != std::string::npos) {
            const std::string name = pattern.substr(i + 1, close - i - 1);
            if (const json::Value* value = params.is_object() ? json::find(params, name) : nullptr) {
                const json::Value* inner = value->is_object() ? json::find(*value, "message") : nullptr;
                if (inner && inner->is_string()) {
                    // A piece worded by its own code, in the same language: parameters stay free of any language.
                    const json::Value* inner_params = json::find(*value, "params");
                    out += message_text(inner->get_ref<const std::string&>(), language,
                                        inner_params ? *inner_params : json::Value::object());
                } else {
                    out += value->is_string() ? value->get<std::string>() : value->dump();
                }
                i = close + 1;
                continue;
            }
        }
        // Also reached by a "{" without a "}" or with a name params lacks: only the brace is
        // copied, and the scan goes on right after it.
        out += pattern[i++];
    }
    return out;
}

json::Value message_piece(std::string code, json::Value params) {
    json::Value piece = json::Value::object();
    piece["message"] = std::move(code);
    if (params.is_object() && !params.empty()) piece["params"] = std::move(params);
    return piece;
}

json::Value printer_piece(std::string_view printer_name) {
    if (printer_name.empty()) return message_piece("printer.the");
    return message_piece("printer.the-named", json::Value{{"printer", std::string(printer_name)}});
}

}  // namespace plyv
