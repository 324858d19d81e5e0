// The rows of data/settings.json, parsed once and indexed by key and by role.
#include "backend/report/setting_table.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "backend/support/json.hpp"

namespace plyv::report {
namespace detail {
// Parses the embedded settings JSON into one lookup table and answers questions about a setting
// from it. The first query runs load(), which turns each entry into a Row and builds sorted key
// lists for the roles, the identity copies and the renamed values. Later queries read that same
// table, which does not change again, so the references and views handed out stay valid while the
// program runs. Queries about a single key go through row_of and fall back to a default or to
// nothing when the key has no row. An unknown group or role name throws, so a mistake in the data
// surfaces at the first query.
extern const char* const SETTINGS_JSON;
}  // namespace detail

namespace {

// Derived from the last enumerator: filament_count has the value 7, which gives 8 roles. A role
// added after it must take its place here, or the arrays sized by this count are too short for it.
constexpr std::size_t ROLE_COUNT = static_cast<std::size_t>(SettingRole::filament_count) + 1;
// Indexed by the value of SettingRole, so the names must stand in the order of the enumerators. A
// swapped pair would give settings the wrong role without any error.
constexpr std::array<std::string_view, ROLE_COUNT> ROLE_NAMES = {
    "identity", "clamp", "keep", "slot_sentinel", "unset_sentinel", "decisive", "gcode_block", "filament_count"};
constexpr std::array<std::pair<std::string_view, SettingGroup>, 5> GROUP_NAMES = {{
    {"process", SettingGroup::process},
    {"printer", SettingGroup::printer},
    {"machine_limits", SettingGroup::machine_limits},
    {"extruder", SettingGroup::extruder},
    {"filament", SettingGroup::filament},
}};

// One setting's entry. A setting that names no group keeps process, the same answer group_of gives
// for a key without a row. The transparent comparator on renames lets renamed_value search with a
// string_view without building a string.
struct Row {
    SettingGroup group = SettingGroup::process;
    std::optional<std::string> label_en, label_fr;
    std::array<bool, ROLE_COUNT> roles{};
    std::map<std::string, std::string, std::less<>> renames;
};

struct Table {
    std::unordered_map<std::string, Row> rows;
    std::array<std::vector<std::string>, ROLE_COUNT> by_role;
    std::vector<std::string> identity_copies;
    std::vector<std::string> renamed;
};

SettingGroup group_named(const std::string& name, const std::string& key) {
    for (const auto& [text, group] : GROUP_NAMES) {
        if (text == name) return group;
    }
    throw std::runtime_error("data/settings.json: " + key + " has the unknown group " + name);
}

std::size_t role_named(const std::string& name, const std::string& key) {
    for (std::size_t i = 0; i < ROLE_COUNT; ++i) {
        if (ROLE_NAMES[i] == name) return i;
    }
    throw std::runtime_error("data/settings.json: " + key + " has the unknown role " + name);
}

// A missing member and one that is not text both give nothing, so a label in one language only is
// accepted.
std::optional<std::string> text_member(const json::Value& object, const char* name) {
    const json::Value* text = json::find(object, name);
    if (!text || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

Table load() {
    const json::Value data = json::parse(detail::SETTINGS_JSON);
    Table table;
    // Per role: (place, key); an unnumbered key sorts after the numbered ones, then by key.
    std::array<std::vector<std::pair<long long, std::string>>, ROLE_COUNT> placed;
    std::vector<std::pair<long long, std::string>> copies;
    for (auto it = data.at("settings").begin(); it != data.at("settings").end(); ++it) {
        const std::string& key = it.key();
        const json::Value& entry = it.value();
        Row row;
        if (const json::Value* group = json::find(entry, "group")) row.group = group_named(group->get<std::string>(), key);
        if (const json::Value* label = json::find(entry, "label")) {
            row.label_en = text_member(*label, "en");
            row.label_fr = text_member(*label, "fr");
        }
        if (const json::Value* roles = json::find(entry, "roles")) {
            for (auto role = roles->begin(); role != roles->end(); ++role) {
                const std::size_t index = role_named(role.key(), key);
                row.roles[index] = true;
                // Only an integer gives a place; any other value still grants the role but sorts
                // last. With b at 1, c at 2 and a set to true, the role's list reads b, c, a.
                const bool numbered = role.value().is_number_integer();
                const long long place = numbered ? role.value().get<long long>() : std::numeric_limits<long long>::max();
                placed[index].emplace_back(place, key);
                // Identity keys without a number hold the role but stay out of the copy list, so
                // the number is what selects a key for copying.
                if (index == static_cast<std::size_t>(SettingRole::identity) && numbered) copies.emplace_back(place, key);
            }
        }
        if (const json::Value* renames = json::find(entry, "renames")) {
            for (auto value = renames->begin(); value != renames->end(); ++value) {
                row.renames.emplace(value.key(), value.value().get<std::string>());
            }
            table.renamed.push_back(key);
        }
        table.rows.emplace(key, std::move(row));
    }
    for (std::size_t i = 0; i < ROLE_COUNT; ++i) {
        // Pairs compare by place first and then by key, so equal places still come out in one
        // fixed order.
        std::sort(placed[i].begin(), placed[i].end());
        for (auto& entry : placed[i]) table.by_role[i].push_back(std::move(entry.second));
    }
    std::sort(copies.begin(), copies.end());
    for (auto& entry : copies) table.identity_copies.push_back(std::move(entry.second));
    std::sort(table.renamed.begin(), table.renamed.end());
    return table;
}

// The static local is initialised once, on first use, even when several threads ask at the same
// time. If load() throws, it stays uninitialised and the next call tries again.
const Table& table() {
    static const Table parsed = load();
    return parsed;
}

const Row* row_of(std::string_view key) {
    const auto& rows = table().rows;
    // The map's default hash has no string_view lookup, so the key is copied into a string for the
    // search.
    auto it = rows.find(std::string(key));
    return it == rows.end() ? nullptr : &it->second;
}

}  // namespace

SettingGroup group_of(std::string_view key) {
    const Row* row = row_of(key);
    return row ? row->group : SettingGroup::process;
}

const std::vector<std::string>& keys_with(SettingRole role) { return table().by_role[static_cast<std::size_t>(role)]; }

bool has_role(std::string_view key, SettingRole role) {
    const Row* row = row_of(key);
    return row && row->roles[static_cast<std::size_t>(role)];
}

const std::vector<std::string>& identity_copy_keys() { return table().identity_copies; }

std::optional<std::string> label_of(std::string_view key, bool french) {
    const Row* row = row_of(key);
    if (!row) return std::nullopt;
    return french ? row->label_fr : row->label_en;
}

std::optional<std::string_view> renamed_value(std::string_view key, std::string_view value) {
    const Row* row = row_of(key);
    if (!row) return std::nullopt;
    auto found = row->renames.find(value);
    if (found == row->renames.end()) return std::nullopt;
    // The view points into the table, not at the argument, so it outlives the `value` passed in.
    return std::string_view(found->second);
}

const std::vector<std::string>& keys_with_renames() { return table().renamed; }

}  // namespace plyv::report
