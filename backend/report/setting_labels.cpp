// The setting names of the setting table (data/settings.json).
#include "backend/report/setting_labels.hpp"

#include "backend/report/setting_table.hpp"

namespace plyv::report {

std::optional<std::string> setting_label(const std::string& key, bool french) {
    return label_of(std::string_view(key).substr(0, key.find('[')), french);
}

}  // namespace plyv::report
