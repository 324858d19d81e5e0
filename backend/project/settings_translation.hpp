// A PrusaSlicer or Cura project's own settings in the target slicer's names and units, from the built-in
// translation tables (data/translate_prusaslicer.json, data/translate_cura.json).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/report/events.hpp"

namespace plyv::project {

enum class SourceSlicer { prusaslicer, cura };

// The source's values as read: one text per key for the print, or one text per filament (extruder) for the keys
// the source keeps per filament. PrusaSlicer lists stay as written ("215,220"); the table row decides.
struct SourceValues {
    std::map<std::string, std::string, std::less<>> print;
    // Cura: one value per enabled extruder, each resolved through that extruder's stack.
    std::map<std::string, std::vector<std::string>, std::less<>> per_extruder;
    std::size_t filaments = 0;
    std::string printer;  // the source's printer as its slicer names it (Cura: the machine's name), when known
    // Values the source slicer derives from another setting the maker set (Cura's wall count from the wall
    // thickness), by the setting they come from: reported as that setting, not read as settings of their own.
    std::map<std::string, std::string, std::less<>> derived_from;
};

struct Translation {
    SettingsMap settings = SettingsMap::object();  // target keys; per-filament keys hold one entry per filament
    std::vector<report::SettingCarriedOver> carried;
    std::vector<report::SettingNotCarried> not_carried;
    std::size_t read = 0;  // source settings looked at
};

// Every row of the slicer's table applied to the values; a row whose value does not convert is reported as not
// carried, with the reason. Source keys without a row are reported as having no equivalent.
Translation translate_settings(SourceSlicer slicer, const SourceValues& values);

// The settings one object or one part sets of its own, through the same table: only its own keys are translated
// and looked at (a percentage is of the object's value of the other key, else of the print's); the per-filament
// rows do not apply, an object's settings being print settings.
// `derived_from` as in SourceValues, for values of `own` the source slicer derives.
Translation translate_object_settings(SourceSlicer slicer, const std::map<std::string, std::string, std::less<>>& own,
                                      const std::map<std::string, std::string, std::less<>>& print,
                                      const std::map<std::string, std::string, std::less<>>& derived_from = {});

// Settings of one object or part as the target's model settings write them: key and value, in table order.
using TargetSettings = std::vector<std::pair<std::string, std::string>>;

// An object's or part's translation as its model settings write it; its report records, each naming `where`
// (the object, or the object and part), are moved to the end of `carried` and `not_carried`.
TargetSettings settings_of_object(Translation translation, const std::string& where,
                                  std::vector<report::SettingCarriedOver>& carried, std::vector<report::SettingNotCarried>& not_carried);

// The keys the table of a slicer writes, for checks against a target profile.
std::vector<std::string> translation_targets(SourceSlicer slicer);

}  // namespace plyv::project
