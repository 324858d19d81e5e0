// Which settings belong to the printer, to each extruder, to each filament, from the setting table.
#include "backend/project/option_groups.hpp"

#include "backend/report/setting_table.hpp"

namespace plyv::project {

OptionOwner owner_of(std::string_view key) {
    switch (report::group_of(key)) {
        case report::SettingGroup::printer:
        case report::SettingGroup::machine_limits: return OptionOwner::printer;
        case report::SettingGroup::extruder: return OptionOwner::extruder;
        case report::SettingGroup::filament: return OptionOwner::filament;
        case report::SettingGroup::process: break;
    }
    return OptionOwner::process;
}

}  // namespace plyv::project
