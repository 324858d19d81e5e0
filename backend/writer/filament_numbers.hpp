// Filament numbers as the model part and the metadata documents write them (1-based), moved through the slot
// remap, with a record of every reference that named a filament the target does not have.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/project/toolheads.hpp"
#include "backend/report/events.hpp"

namespace plyv::writer {

class FilamentNumbers {
public:
    // `mixed`: the target's number of each source mixed filament that stays (1-based both).
    FilamentNumbers(const project::SlotRemap& remap, int n_target, std::map<int, int> mixed = {})
        : remap_(remap), n_target_(n_target), mixed_(std::move(mixed)) {}

    int target_count() const { return n_target_; }

    // The target's number for source filament `number` (1-based); nothing when its slot is dropped or lands beyond
    // the target's filaments. A slot the remap does not know keeps its number while the target has it.
    std::optional<int> target_of(int number) const;

    // target_of, or `fallback` when the reference has to go; the loss is remembered under `where`.
    int moved(int number, int fallback, const std::string& where);

    // Source filament numbers whose references were dropped, by document.
    const std::map<std::string, std::set<int>>& dropped() const { return dropped_; }

    // One warning per document that lost references, in the conversion's language.
    std::vector<report::Warning> warnings() const;

private:
    const project::SlotRemap& remap_;
    int n_target_;
    std::map<int, int> mixed_;
    std::map<std::string, std::set<int>> dropped_;
};

// The filament count of the merged settings (their filament_settings_id list), else the remap's highest target,
// else the toolheads.
int target_filament_count(const SettingsMap& merged, const project::SlotRemap& remap);

}  // namespace plyv::writer
