// Remapped filament references and the warning for the ones that could not stay.
#include "backend/writer/filament_numbers.hpp"

#include <algorithm>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"

namespace plyv::writer {

// Turns the source's 1-based filament numbers into the target's and reports those with no place
// there. moved asks target_of and files each failure in dropped_, which warnings reads, so
// warnings belongs after the last moved call. The remap counts slots from 0 on both sides: with 0
// mapped to 2 and four target filaments, number 1 becomes 3.
std::optional<int> FilamentNumbers::target_of(int number) const {
    if (number < 1) return std::nullopt;
    // Mixed filaments win over the remap, and their number is returned without a check against
    // n_target_.
    if (auto mixed = mixed_.find(number); mixed != mixed_.end()) return mixed->second;
    auto found = remap_.find(number - 1);
    // A slot the source's settings never listed keeps its number while the target has it.
    if (found == remap_.end()) return number <= n_target_ ? std::optional<int>(number) : std::nullopt;
    if (found->second < 0 || found->second >= n_target_) return std::nullopt;
    return found->second + 1;
}

int FilamentNumbers::moved(int number, int fallback, const std::string& where) {
    if (auto target = target_of(number)) return *target;
    // The set keeps a number once per document, however often it is referenced.
    dropped_[where].insert(number);
    return fallback;
}

std::vector<report::Warning> FilamentNumbers::warnings() const {
    std::vector<report::Warning> out;
    const Language language = current_language();
    for (const auto& [where, numbers] : dropped_) {
        std::vector<std::string> listed;
        for (int n : numbers) listed.push_back(std::to_string(n));
        const std::string list = text::join(listed, ", ");
        std::string message = message_text("filament_reference_dropped", language,
                                           Json{{"count", n_target_}, {"document", where}, {"filaments", list}});
        Json evidence = Json::object();
        evidence["document"] = where;
        evidence["source_filaments"] = Json(std::vector<int>(numbers.begin(), numbers.end()));
        evidence["target_filaments"] = n_target_;
        out.push_back({"filament_reference_dropped", std::move(message), std::move(evidence)});
    }
    return out;
}

int target_filament_count(const SettingsMap& merged, const project::SlotRemap& remap) {
    const std::size_t listed = json::list_size(merged, "filament_settings_id");
    if (listed > 0) return static_cast<int>(listed);
    int highest = 0;
    // A negative target marks a dropped slot and cannot raise the maximum: {0 to 2, 1 to -1} gives
    // 3, while a remap of only -1 entries falls through to the toolheads.
    for (const auto& [from, to] : remap) highest = std::max(highest, to + 1);
    return highest > 0 ? highest : project::U1_TOOLHEADS;
}

}  // namespace plyv::writer
