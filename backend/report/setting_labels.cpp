// The setting names of data/setting_labels.json, parsed once.
#include "backend/report/setting_labels.hpp"

#include "backend/support/json.hpp"

namespace plyv::report {
namespace detail {
extern const char* const SETTING_LABELS_JSON;
}  // namespace detail

std::optional<std::string> setting_label(const std::string& key, bool french) {
    static const json::Value table = json::parse(detail::SETTING_LABELS_JSON)["labels"];
    const std::string name = key.substr(0, key.find('['));
    const json::Value* entry = json::find(table, name);
    if (!entry) return std::nullopt;
    const json::Value* text = json::find(*entry, french ? "fr" : "en");
    if (!text || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

}  // namespace plyv::report
