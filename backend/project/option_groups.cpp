// Which settings belong to the printer, to each extruder, to each filament, from the built-in data.
#include "backend/project/option_groups.hpp"

#include <string>
#include <unordered_map>

#include "backend/support/json.hpp"

namespace plyv::project {
namespace detail {
extern const char* const OPTION_GROUPS_JSON;
}

namespace {

using Owners = std::unordered_map<std::string, OptionOwner>;

Owners load_owners() {
    const json::Value groups = json::parse(detail::OPTION_GROUPS_JSON);
    Owners owners;
    auto add = [&](const char* group, OptionOwner owner) {
        for (const auto& key : groups.at(group)) owners[key.get<std::string>()] = owner;
    };
    add("printer", OptionOwner::printer);
    add("machine_limits", OptionOwner::printer);
    add("extruder", OptionOwner::extruder);  // after the printer list: shared names are per-extruder
    add("filament", OptionOwner::filament);
    return owners;
}

const Owners& owners() {
    static const Owners table = load_owners();
    return table;
}

}  // namespace

OptionOwner owner_of(std::string_view key) {
    auto it = owners().find(std::string(key));
    return it == owners().end() ? OptionOwner::process : it->second;
}

}  // namespace plyv::project
