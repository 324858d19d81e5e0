// The default slot plan from the project's filament usage, its warnings, and the mixed filaments renumbered.
#include "backend/support/messages.hpp"
#include "backend/stages/slot_plan.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "backend/report/diff_reporter.hpp"
#include "backend/report/setting_table.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {
namespace {

// This count is also the border in the filament numbering: 1 to n are physical filaments, and n +
// 1 onwards are the mixed ones in the order of their definitions.
int filament_count(const SettingsMap& source) {
    return static_cast<int>(json::list_size(source, "filament_settings_id"));
}

// The filaments the settings send supports and the prime tower to, 1-based. Walls and infill follow each object's
// own filament, which every part of these projects names.
std::set<int> feature_filaments(const SettingsMap& source) {
    std::set<int> out;
    // Support counts as enabled when the setting is a nonzero number, a true boolean or the text
    // "true"; a missing setting counts as disabled.
    const Json* enable = json::find(source, "enable_support");
    const bool supports = enable && (json::number_of(enable).value_or(0) != 0 || (enable->is_boolean() && enable->get<bool>()) ||
                                     json::text_form(*enable) == "true");
    for (std::string_view key : {"support_filament", "support_interface_filament", "wipe_tower_filament"}) {
        // The prime tower's filament counts whether or not supports are enabled; the two support
        // filaments count only with them.
        if (key != "wipe_tower_filament" && !supports) continue;
        const Json* value = json::find(source, key);
        if (!value) continue;
        // 0 names no filament and is left out. The upper bound keeps the conversion to int in
        // range, and a fraction is cut off.
        if (auto n = json::number_of(value); n && *n >= 1 && *n < 1000) out.insert(static_cast<int>(*n));
    }
    return out;
}

// Every physical filament (1-based) the project prints with.
std::set<int> used_physical(const project::FilamentUsage& usage, const SettingsMap& source) {
    const int n_src = filament_count(source);
    const auto mixed = project::mixed_components(source);
    std::set<int> used;
    // With 4 physical filaments, number 5 is mixed[0] and 6 is mixed[1]; such a number adds its
    // components instead of itself. Components outside 1 to n_src are ignored, so a blend is not
    // followed into another blend, and numbers past the last definition add nothing.
    auto add = [&](int filament) {
        if (filament >= 1 && filament <= n_src) {
            used.insert(filament);
        } else if (filament > n_src && filament - n_src <= static_cast<int>(mixed.size())) {
            for (int c : mixed[static_cast<std::size_t>(filament - n_src - 1)]) {
                if (c >= 1 && c <= n_src) used.insert(c);
            }
        }
    };
    for (int filament : usage.used()) add(filament);
    for (int filament : feature_filaments(source)) add(filament);
    // A project that names no usable filament still gets filament 1, so the plan keeps a slot
    // whenever the source has one.
    if (used.empty() && n_src > 0) used.insert(1);
    return used;
}

// Gives the number with its colour from filament_colour in brackets, or the number alone when the
// list has no entry for it.
std::string filament_label(const SettingsMap& source, int number) {
    const Json* colours = json::find(source, "filament_colour");
    std::string label = std::to_string(number);
    if (colours && colours->is_array() && static_cast<std::size_t>(number - 1) < colours->size()) {
        label += " (" + json::printed_form((*colours)[static_cast<std::size_t>(number - 1)]) + ")";
    }
    return label;
}

// Reads "#RRGGBB" for a 1-based filament: "#FF8000" gives 255, 128, 0. Characters after the
// seventh are ignored; a missing entry or another form gives nothing.
std::optional<std::array<int, 3>> rgb(const SettingsMap& source, int number) {
    const Json* colours = json::find(source, "filament_colour");
    if (!colours || !colours->is_array() || static_cast<std::size_t>(number - 1) >= colours->size()) return std::nullopt;
    const std::string text = json::text_form((*colours)[static_cast<std::size_t>(number - 1)]);
    if (text.size() < 7 || text[0] != '#') return std::nullopt;
    std::array<int, 3> out{};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string pair = text.substr(1 + 2 * k, 2);
        // Both digits are checked before the conversion because std::stoi throws on text without a
        // leading hex digit and would read "1G" as 1.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return std::nullopt;
        }
        out[k] = std::stoi(pair, nullptr, 16);
    }
    return out;
}

// The two filaments of `candidates` whose colours are closest; nothing without two readable colours.
std::optional<std::pair<int, int>> closest_colours(const SettingsMap& source, const std::set<int>& candidates) {
    std::optional<std::pair<int, int>> best;
    double best_distance = 1e300;
    for (int a : candidates) {
        for (int b : candidates) {
            // Takes each pair once, with the smaller number first.
            if (b <= a) continue;
            const auto ca = rgb(source, a), cb = rgb(source, b);
            if (!ca || !cb) continue;
            double d = 0;
            // The squared distance is enough for comparing, so no root is taken: #000000 and
            // #030400 are 9 + 16 = 25 apart. On a tie the pair met first, in ascending order,
            // stays.
            for (int k = 0; k < 3; ++k) d += std::pow((*ca)[k] - (*cb)[k], 2);
            if (d < best_distance) {
                best_distance = d;
                best = {a, b};
            }
        }
    }
    return best;
}

std::string heights_text(const std::vector<project::HeightRange>& heights, Language language) {
    std::vector<std::string> parts;
    for (const auto& h : heights) {
        parts.push_back(message_text("slots.crowded_height.range", language,
                                     Json{{"bottom", text::printf("%.2f", h.bottom)}, {"top", text::printf("%.2f", h.top)}}));
    }
    return text::join(parts, ", ");
}

}  // namespace

// Builds `order`, the source filaments in the sequence of their target slots, then turns it into
// the remap. toolheads must be at least 1, since a surplus filament needs a toolhead to join.
SlotPlan plan_slots(const project::FilamentUsage& usage, const SettingsMap& source, int toolheads) {
    const int n_src = filament_count(source);
    const std::set<int> used = used_physical(usage, source);
    const auto mixed = project::mixed_components(source);
    std::vector<int> order;  // 1-based source filaments in target order
    SlotPlan plan;
    // The set iterates in ascending order, so the filaments keep their source order and close the
    // gaps. toolhead_of stays empty in this case.
    if (static_cast<int>(used.size()) <= toolheads) {
        order.assign(used.begin(), used.end());
    } else {
        // The largest shares take the toolheads; mixed filaments lend their share to what they blend.
        std::map<int, double> share;
        for (const auto& [filament, amount] : usage.shares()) {
            if (filament <= n_src) {
                share[filament] += amount;
            } else if (filament - n_src <= static_cast<int>(mixed.size())) {
                const auto& components = mixed[static_cast<std::size_t>(filament - n_src - 1)];
                // A blend's amount is divided evenly: 6 over two components adds 3 to each, and a
                // component listed twice receives both parts.
                for (int c : components) share[c] += amount / static_cast<double>(components.size());
            }
        }
        std::vector<int> by_share(used.begin(), used.end());
        // The sort is stable over an ascending list, so equal shares favour the lower number. A
        // filament without a recorded share, such as one used only for supports, reads as 0 here.
        std::stable_sort(by_share.begin(), by_share.end(), [&](int a, int b) { return share[a] > share[b]; });
        // More filaments are used than there are toolheads in this branch, which keeps the end
        // iterator in range. The set puts the winners back in source order, so the largest share
        // does not necessarily get the first toolhead.
        std::set<int> on_heads(by_share.begin(), by_share.begin() + toolheads);
        order.assign(on_heads.begin(), on_heads.end());
        // Slot k shares toolhead k mod toolheads: every further filament joins a toolhead whose filaments it never
        // prints beside (the least busy such one), so that spool swaps between them can be planned.
        const auto together = [&](int a, int b) {
            return std::any_of(usage.plates.begin(), usage.plates.end(), [&](const project::PlateFilaments& plate) {
                return project::print_together(plate, a, b, n_src, mixed);
            });
        };
        std::vector<std::vector<int>> heads;
        for (int f : order) heads.push_back({f});
        for (int f : used) {
            if (on_heads.count(f)) continue;
            // heads.size() stands for "no toolhead found yet".
            std::size_t best = heads.size();
            for (std::size_t h = 0; h < heads.size(); ++h) {
                // The filament is compared with everything already on the toolhead, including
                // those added in earlier rounds, so the result depends on the ascending order of
                // the outer loop. Equal loads go to the lowest toolhead.
                const bool apart = std::none_of(heads[h].begin(), heads[h].end(), [&](int g) { return together(f, g); });
                if (apart && (best == heads.size() || heads[h].size() < heads[best].size())) best = h;
            }
            if (best == heads.size()) {  // it prints beside every toolhead's: the least busy one takes it
                best = static_cast<std::size_t>(std::min_element(heads.begin(), heads.end(), [](const auto& x, const auto& y) {
                                                    return x.size() < y.size();
                                                }) - heads.begin());
            }
            heads[best].push_back(f);
        }
        // The toolheads' first filaments keep slots 1 to 4; the others follow by toolhead, each toolhead's in the
        // order they start printing.
        order.clear();
        // Heads {1,5}, {2}, {3,6}, {4} give the order 1, 2, 3, 4, 5, 6, with toolhead_of sending 5
        // to toolhead 0 and 6 to toolhead 2. Its keys are 1-based source numbers, its values
        // 0-based toolheads.
        for (std::size_t h = 0; h < heads.size(); ++h) {
            order.push_back(heads[h].front());
            plan.toolhead_of[heads[h].front()] = static_cast<int>(h);
        }
        for (std::size_t h = 0; h < heads.size(); ++h) {
            for (std::size_t k = 1; k < heads[h].size(); ++k) {
                order.push_back(heads[h][k]);
                plan.toolhead_of[heads[h][k]] = static_cast<int>(h);
            }
        }
        // A plate that prints more at one height than there are toolheads needs the maker to merge filaments:
        // the unused ones stay for that.
        if (!project::crowded_plates(usage, toolheads, n_src, mixed).empty()) {
            // These come after all the used ones, in ascending order, and get no entry in
            // toolhead_of.
            for (int f = 1; f <= n_src; ++f) {
                if (!used.count(f)) order.push_back(f);
            }
        }
    }
    // Every source slot is first marked as dropped, then the planned ones are overwritten; the
    // order matters. `order` is 1-based and the remap 0-based on both sides: {2, 4} out of four
    // filaments gives 0 to -1, 1 to 0, 2 to -1 and 3 to 1, so unused is {0, 2} and n_target 2.
    for (int slot = 0; slot < n_src; ++slot) plan.remap[slot] = -1;
    for (std::size_t k = 0; k < order.size(); ++k) plan.remap[order[k] - 1] = static_cast<int>(k);
    for (const auto& [slot, target] : plan.remap) {
        if (target < 0) plan.unused.push_back(slot);
    }
    // The target keeps one slot even when the source lists no filament.
    plan.n_target = std::max(static_cast<int>(order.size()), 1);
    return plan;
}

// Uses the same crowded_plates test as plan_slots, so a warning appears under the condition that
// makes the plan keep unused filaments. Each warning carries the facts twice: formatted in its
// message and as plain values in its data.
std::vector<report::Warning> crowded_height_warnings(const project::FilamentUsage& usage, const SettingsMap& source,
                                             int toolheads) {
    const Language language = current_language();
    const int n_src = filament_count(source);
    const auto mixed = project::mixed_components(source);
    std::vector<report::Warning> out;
    for (const auto& crowded : project::crowded_plates(usage, toolheads, n_src, mixed)) {
        std::vector<std::string> labels;
        Json filaments = Json::array();
        for (int f : crowded.filaments) {
            labels.push_back(filament_label(source, f));
            filaments.push_back(f);
        }
        Json params{{"plate", crowded.plate},
                    {"most", crowded.most},
                    {"heights", heights_text(crowded.heights, language)},
                    {"heads", toolheads},
                    {"filaments", text::join(labels, ", ")}};
        const auto pair = closest_colours(source, crowded.filaments);
        // a and b are filled in only when two colours could be compared, and the message variant
        // that uses them is chosen by the same test below. The warning's own key is the same
        // either way.
        if (pair) {
            params["a"] = pair->first;
            params["b"] = pair->second;
        }
        std::string message = message_text(pair ? "slots.crowded_height.closest" : "slots.crowded_height", language, params);
        Json heights = Json::array();
        for (const auto& h : crowded.heights) heights.push_back(Json::array({h.bottom, h.top}));
        out.push_back({"slots.crowded_height", std::move(message),
                       Json{{"plate", crowded.plate},
                            {"heights", std::move(heights)},
                            {"filaments", std::move(filaments)},
                            {"most", crowded.most},
                            {"toolheads", toolheads}}});
    }
    return out;
}

// Rewrites the definitions one by one and drops those that can no longer be expressed. Source and
// target numbers both start after their own physical count, n_src and n_target, so a mixed
// filament can change number even if its components do not move.
MixedRenumbering renumber_mixed_filaments(const SettingsMap& source, const SlotRemap& remap, int n_target) {
    MixedRenumbering out;
    const Json* value = json::find(source, "mixed_filament_definitions");
    if (!value || !value->is_string()) return out;
    const int n_src = filament_count(source);
    bool unchanged = n_target == n_src;
    for (const auto& [from, to] : remap) unchanged = unchanged && from == to;
    // Takes and returns 1-based numbers around the 0-based remap; 0 means the filament was dropped
    // or is not in the remap.
    const auto target_of = [&](int physical) -> int {
        const auto found = remap.find(physical - 1);
        return found == remap.end() || found->second < 0 ? 0 : found->second + 1;
    };
    // Nothing moved, so the text is handed back exactly as it was and each mixed filament maps to
    // itself; a rebuild would lose empty parts.
    if (unchanged) {
        const int defined = static_cast<int>(project::mixed_components(source).size());
        for (int k = 1; k <= defined; ++k) out.numbers[n_src + k] = n_src + k;
        out.definitions = value->get<std::string>();
        return out;
    }
    std::vector<std::string> kept;
    int index = 0;
    for (const auto& definition : text::split(value->get<std::string>(), ";")) {
        if (text::trim(definition).empty()) continue;
        // The index also advances for definitions that are dropped later, because source numbers
        // count them: with n_src 4 the second definition is 6 whatever happens to the first. Blank
        // parts are not counted.
        const int number = n_src + ++index;
        auto fields = text::split(definition, ",");
        bool fits = true;
        // The first two fields are component numbers. A field that is not a number is left alone,
        // while a number outside 1 to n_src, or one whose filament was dropped, removes the whole
        // definition.
        for (std::size_t k = 0; k < 2 && k < fields.size() && fits; ++k) {
            const auto component = text::parse_int(text::trim(fields[k]));
            if (!component) continue;
            const int moved = *component >= 1 && *component <= n_src ? target_of(static_cast<int>(*component)) : 0;
            fits = moved > 0;
            fields[k] = std::to_string(moved);
        }
        // Only a definition with more than 12 fields has its last field treated as a pattern, and
        // only when that field is all digits; otherwise it is kept as written.
        if (fits && fields.size() > 12) {
            std::string& pattern = fields.back();
            const std::string digits = text::trim(pattern);
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
                std::string moved;
                for (char c : digits) {
                    // Each digit is a physical filament and 0 stays 0. With 1 and 2 swapped,
                    // "1122" becomes "2211". A target above 9 does not fit in one digit, so the
                    // definition is dropped then.
                    const int target = c == '0' ? 0 : target_of(c - '0');
                    fits = fits && (c == '0' || (target > 0 && target <= 9));
                    moved += static_cast<char>('0' + target);
                }
                pattern = moved;
            }
        }
        if (!fits) continue;
        kept.push_back(text::join(fields, ","));
        // Numbered by position among the kept ones: with n_src 4 and n_target 3, if definition 5
        // is dropped and 6 kept, 6 becomes 4. Dropped definitions have no entry in numbers.
        out.numbers[number] = n_target + static_cast<int>(kept.size());
    }
    // definitions is set here even if none was kept, which tells this case from a source without
    // definitions, where it stays empty.
    out.definitions = text::join(kept, ";");
    return out;
}

// Each setting is read and written once, so swapped filaments do not collide. The pass must run
// only once per remap, as a second run would move the numbers again.
void renumber_feature_filaments(SettingsMap& merged, const SlotRemap& remap) {
    for (const std::string& key : report::keys_with(report::SettingRole::slot_sentinel)) {
        // Tested first because operator[] would create the missing key.
        if (!merged.contains(key)) continue;
        Json& value = merged[key];
        const auto n = json::number_of(&value);
        // 0, negative and fractional values name no filament and stay as they are.
        if (!n || *n < 1 || *n != std::floor(*n)) continue;
        const auto found = remap.find(static_cast<int>(*n) - 1);
        // Numbers beyond the physical filaments are not in the remap and stay unchanged: with four
        // source slots, 6 looks up slot 5 and finds nothing.
        if (found == remap.end()) continue;
        const int moved = found->second < 0 ? 1 : found->second + 1;
        if (moved == static_cast<int>(*n)) continue;
        // Text stays text and a number stays a number, so the setting keeps the form it had in the
        // merged map.
        value = value.is_string() ? Json(std::to_string(moved)) : Json(moved);
    }
}

}  // namespace plyv::stages
