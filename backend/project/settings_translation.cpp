// Applies a source slicer's translation table to the values read from its project.
#include "backend/project/settings_translation.hpp"

#include <optional>
#include <set>

#include "backend/support/json.hpp"
#include "backend/support/text.hpp"

namespace plyv::project {
namespace detail {
// The tables' JSON text is only declared here. The extern matters: a const at namespace scope
// would otherwise be local to this file.
extern const char* const TRANSLATE_PRUSASLICER_JSON;
extern const char* const TRANSLATE_CURA_JSON;
}  // namespace detail

namespace {

// Both tables are parsed on the first call, whichever slicer is asked for, and then kept, so
// references to rows stay valid for the rest of the program.
const Json& table(SourceSlicer slicer) {
    static const Json prusa = json::parse(detail::TRANSLATE_PRUSASLICER_JSON);
    static const Json cura = json::parse(detail::TRANSLATE_CURA_JSON);
    return slicer == SourceSlicer::prusaslicer ? prusa : cura;
}

// A converted value, or the reason it did not convert.
struct Converted {
    // Either the value is set and the reason is empty, or the value is absent and the reason holds
    // a code for the report. The code "ignore" is special: translate drops such a value without a
    // refusal record.
    std::optional<std::string> value;
    std::string reason;
};

Converted refused(std::string reason) { return {std::nullopt, std::move(reason)}; }

bool is_number(std::string_view text) { return text::parse_real(text).has_value(); }

// Ten significant digits keep binary rounding noise from a multiplication out of the written
// settings.
std::string number_text(double value) { return text::format_g(value, 10); }

// One text through one row: plain values, percentages of another key, enumerations, scales.
Converted convert(const Json& row, const std::string& raw, const SourceValues& values) {
    // The checks that hold for every kind of row come first, so a formula is refused as "formula"
    // and not as an unreadable number. The row's own kind is applied only to what passes them.
    const std::string value = text::trim(raw);
    if (value.empty()) return refused("not-set");
    if (const Json* skip = json::find(row, "skip")) {
        for (const auto& s : *skip) {
            if (value == s.get<std::string>()) return refused("not-set");
        }
    }
    if (text::starts_with(value, "=")) return refused("formula");
    if (value == "nil") return refused("not-set");
    const std::string kind = row.value("convert", std::string("same"));
    if (row.value("plain_number", false)) {
        if (!is_number(value)) return refused("unreadable-value");
        if (kind == "same") return {number_text(*text::parse_real(value)), ""};  // Cura writes "100.0"
    }
    // The bounds apply to the source's own value, before any scaling, and both ends are allowed.
    if (const Json* range = json::find(row, "range")) {
        auto number = text::parse_real(value);
        if (!number) return refused("unreadable-value");
        if (*number < (*range)[0].get<double>() || *number > (*range)[1].get<double>()) return refused("out-of-range");
    }
    if (kind == "same") return {value, ""};
    if (kind == "percent") {
        if (!is_number(value)) return refused("unreadable-value");
        return {number_text(*text::parse_real(value)) + "%", ""};
    }
    if (kind == "scale") {
        auto number = text::parse_real(value);
        if (!number) return refused("unreadable-value");
        return {number_text(*number * row.at("factor").get<double>()), ""};
    }
    // A plain number is already absolute and passes unchanged. A percentage is worked out from the
    // source's value of the key in `of`: "50%" with a base of "0.4" gives "0.2". A base that is
    // missing, not a number, or not above zero refuses the value.
    if (kind == "percent_of") {
        if (!text::ends_with(value, "%")) return is_number(value) ? Converted{value, ""} : refused("unreadable-value");
        auto share = text::parse_real(std::string_view(value).substr(0, value.size() - 1));
        auto base_it = values.print.find(row.at("of").get<std::string>());
        if (!share || base_it == values.print.end()) return refused("unreadable-value");
        auto base = text::parse_real(base_it->second);
        if (!base || *base <= 0) return refused("unreadable-value");
        return {number_text(*base * *share / 100.0), ""};
    }
    if (kind == "enum") {
        const Json& map = row.at("map");
        if (const Json* mapped = json::find(map, value)) return {mapped->get<std::string>(), ""};
        // A row can declare its unmapped values unimportant with "ignore"; otherwise the loss is
        // reported.
        return refused(row.value("unmapped", std::string()) == "ignore" ? "ignore" : "unmapped-value");
    }
    // A conversion kind not handled above is refused rather than copied through unconverted.
    return refused("unreadable-value");
}

// PrusaSlicer joins number lists with ',' and text lists with ';' (texts may be quoted).
std::vector<std::string> split_prusa_list(const std::string& raw) {
    // One semicolon or quote marks the whole text as a text list, so commas inside its entries
    // survive; "215,220" has neither and splits into two numbers.
    const bool texts = text::contains(raw, ";") || text::contains(raw, "\"");
    std::vector<std::string> out;
    for (const auto& piece : text::split(raw, texts ? ";" : ",")) {
        std::string p = text::trim(piece);
        if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
        out.push_back(p);
    }
    return out;
}

// The entries of a per-filament row, one per source filament: a short list repeats its last entry.
std::vector<std::string> filament_entries(const Json& row, const SourceValues& values, bool* found) {
    const std::string from = row.at("from").get<std::string>();
    std::vector<std::string> entries;
    // Values already resolved per extruder win over a print-wide text, which still has to be
    // split.
    if (auto it = values.per_extruder.find(from); it != values.per_extruder.end()) {
        entries = it->second;
    } else if (auto print = values.print.find(from); print != values.print.end()) {
        entries = split_prusa_list(print->second);
    }
    *found = !entries.empty();
    // Also guards the padding below, as back() on an empty list is undefined. With no filaments
    // the result is empty although `found` is true, so the caller checks both.
    if (entries.empty() || values.filaments == 0) return {};
    while (entries.size() < values.filaments) entries.push_back(entries.back());
    // Drops surplus entries. Two entries "215" and "220" for four filaments have by now become
    // 215, 220, 220, 220.
    entries.resize(values.filaments);
    return entries;
}

// A single entry is given as bare text, not as a list of one.
Json source_form(const std::vector<std::string>& entries) {
    if (entries.size() == 1) return entries.front();
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(e);
    return out;
}

// Every row applied to the values; given `own`, only the rows of those keys, and no per-filament row.
Translation translate(SourceSlicer slicer, const SourceValues& values, const std::set<std::string, std::less<>>* own) {
    // Works in two passes. The table's rows are applied first, filling the settings and noting
    // which source keys were carried or refused; then the source keys are walked to count them and
    // build the not-carried list. The second pass needs the complete notes, because several rows
    // may read the same key.
    Translation out;
    // Source keys that reached a target by at least one row. They are left out of the not-carried
    // list even if another row refused them.
    std::set<std::string, std::less<>> used;
    // Filled with emplace, so the first refusal of a key is the one reported.
    std::map<std::string, report::SettingNotCarried, std::less<>> refusals;
    // The last row writing a target wins, so its record replaces an earlier one.
    std::map<std::string, std::size_t, std::less<>> carried_at;

    // A source value as read: the print's text, or the per-extruder entries.
    auto source_value_of = [&](const std::string& key) -> Json {
        if (auto it = values.print.find(key); it != values.print.end()) return it->second;
        if (auto ex = values.per_extruder.find(key); ex != values.per_extruder.end()) return source_form(ex->second);
        return nullptr;
    };
    auto carry = [&](const std::string& from, const std::string& to, Json source_value, Json value) {
        // Copied, not moved, because the report record below takes the value itself.
        out.settings[to] = value;
        std::string source_key = from;
        // For a derived value the record names the setting it came from, with that setting's
        // value. Both keys are marked as used, so the origin is not also reported as lost.
        if (auto d = values.derived_from.find(from); d != values.derived_from.end()) {
            source_key = d->second;  // the maker set that one; the derived value is what the slicer made of it
            source_value = source_value_of(source_key);
            used.insert(source_key);
        }
        report::SettingCarriedOver record{source_key, to, std::move(source_value), std::move(value)};
        if (auto it = carried_at.find(to); it != carried_at.end()) {
            // Overwritten in place, so the indexes in carried_at stay valid and each target has
            // one record.
            out.carried[it->second] = std::move(record);
        } else {
            carried_at[to] = out.carried.size();
            out.carried.push_back(std::move(record));
        }
        used.insert(from);
    };

    for (const Json& row : table(slicer).at("rows")) {
        const std::string from = row.at("from").get<std::string>();
        // For an object, keys it does not set itself are skipped here; the print's values are
        // present only as bases for percentages.
        if (own && !own->count(from)) continue;
        if (own && row.contains("per")) {
            // A filament's setting on one object: the target keeps filament settings per filament only.
            refusals.emplace(from, report::SettingNotCarried{from, values.print.at(from), "no-equivalent"});
            continue;
        }
        // Settled before `to` is read, since these rows only produce a refusal and need no target.
        if (row.value("convert", std::string()) == "printer") {
            auto it = values.print.find(from);
            auto ex = values.per_extruder.find(from);
            if (it != values.print.end()) refusals.emplace(from, report::SettingNotCarried{from, it->second, "printer-setting"});
            else if (ex != values.per_extruder.end()) {
                refusals.emplace(from, report::SettingNotCarried{from, source_form(ex->second), "printer-setting"});
            }
            continue;
        }
        const std::string to = row.at("to").get<std::string>();
        const bool per_filament = row.contains("per");
        if (per_filament) {
            bool found = false;
            std::vector<std::string> entries = filament_entries(row, values, &found);
            if (!found || entries.empty()) continue;
            Json list = Json::array();
            std::string reason;
            std::optional<std::string> first_good;
            std::vector<std::optional<std::string>> converted;
            for (const auto& entry : entries) {
                Converted c = convert(row, entry, values);
                // The first converted entry serves as the fallback for other slots, and the first
                // failure gives the reason should no entry convert.
                if (c.value && !first_good) first_good = c.value;
                if (!c.value && reason.empty()) reason = c.reason;
                converted.push_back(c.value);
            }
            // The row is refused as a whole only when no filament's entry converted; otherwise the
            // gaps are filled below.
            if (!first_good) {
                if (reason != "ignore") refusals.emplace(from, report::SettingNotCarried{from, source_form(entries), reason});
                continue;
            }
            // An entry that means "not set" takes the slot's earlier value for this target; a filament override
            // left "nil" stays "nil" (the target then uses its printer's value); anything else the first set one.
            const Json* earlier = json::find(out.settings, to);
            // Entries "60", "nil" and "" with no earlier list give 60, nil, 60. Had an earlier row
            // written 55, 56, 57 to this target, the result would be 60, 56, 57. The list is
            // finished before carry replaces the one `earlier` points to.
            for (std::size_t i = 0; i < converted.size(); ++i) {
                if (converted[i]) list.push_back(*converted[i]);
                else if (earlier && earlier->is_array() && i < earlier->size()) list.push_back((*earlier)[i]);
                else if (text::trim(entries[i]) == "nil") list.push_back("nil");
                else list.push_back(*first_good);
            }
            carry(from, to, source_form(entries), std::move(list));
            continue;
        }
        // The print's own text wins over per-extruder values; a key found in neither is passed
        // over without a record.
        auto it = values.print.find(from);
        std::string raw;
        if (it != values.print.end()) {
            raw = it->second;
        } else if (auto ex = values.per_extruder.find(from); ex != values.per_extruder.end() && !ex->second.empty()) {
            raw = ex->second.front();  // a per-extruder source value for the whole print: the first extruder's
        } else {
            continue;
        }
        Converted c = convert(row, raw, values);
        if (c.value) {
            carry(from, to, raw, *c.value);
        } else if (c.reason != "ignore") {
            refusals.emplace(from, report::SettingNotCarried{from, raw, c.reason});
        }
    }

    // Every source setting looked at: those carried, those refused, those the table does not know.
    std::set<std::string, std::less<>> known;
    // Takes in all rows, even those skipped for an object, so a known key is not mistaken for one
    // without an equivalent.
    for (const Json& row : table(slicer).at("rows")) known.insert(row.at("from").get<std::string>());
    // Values the table knows but could not convert come first: they are the ones a maker set and may miss.
    std::vector<report::SettingNotCarried> without_equivalent;
    // Counts a key before looking at its outcome, so `read` covers carried and lost settings
    // alike. A known key that was neither carried nor refused, such as one with an ignored value,
    // is counted but appears in no list.
    auto consider = [&](const std::string& key, Json value) {
        if (values.derived_from.count(key)) return;  // not a setting of the source's own
        ++out.read;
        if (used.count(key)) return;
        if (auto r = refusals.find(key); r != refusals.end()) {
            out.not_carried.push_back(r->second);
        } else if (!known.count(key)) {
            without_equivalent.push_back({key, std::move(value), "no-equivalent"});
        }
    };
    // A key present in both maps is considered once, with the print's value.
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : values.print) {
        if (own && !own->count(key)) continue;
        seen.insert(key);
        consider(key, value);
    }
    // Needs no filter by `own`: translate_object_settings leaves the per-extruder map empty.
    for (const auto& [key, entries] : values.per_extruder) {
        if (seen.insert(key).second) consider(key, source_form(entries));
    }
    // Appended last, which puts keys unknown to the table after the refused ones.
    for (auto& n : without_equivalent) out.not_carried.push_back(std::move(n));
    return out;
}

}  // namespace

Translation translate_settings(SourceSlicer slicer, const SourceValues& values) {
    return translate(slicer, values, nullptr);
}

TargetSettings settings_of_object(Translation translation, const std::string& where,
                                  std::vector<report::SettingCarriedOver>& carried, std::vector<report::SettingNotCarried>& not_carried) {
    TargetSettings settings;
    // The translation is held by value, so its records can be moved out. The text form is taken
    // first, while the record still has its value.
    for (auto& c : translation.carried) {
        settings.emplace_back(c.target_key, json::text_form(c.value));
        c.object = where;
        carried.push_back(std::move(c));
    }
    for (auto& n : translation.not_carried) {
        n.object = where;
        not_carried.push_back(std::move(n));
    }
    return settings;
}

Translation translate_object_settings(SourceSlicer slicer, const std::map<std::string, std::string, std::less<>>& own,
                                      const std::map<std::string, std::string, std::less<>>& print,
                                      const std::map<std::string, std::string, std::less<>>& derived_from) {
    // The per-extruder values and the filament count stay empty, as rows per filament are refused
    // for an object.
    SourceValues values;
    values.print = print;
    values.derived_from = derived_from;
    std::set<std::string, std::less<>> keys;
    for (const auto& [key, value] : own) {
        // Laid over the copied print values, so percentages use the object's base: "50%" of a key
        // the object sets to "0.3" gives "0.15", even if the print has "0.2". It also ensures that
        // each key in `keys` is found in `print`, which translate relies on.
        values.print[key] = value;
        keys.insert(key);
    }
    return translate(slicer, values, &keys);
}

std::vector<std::string> translation_targets(SourceSlicer slicer) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const Json& row : table(slicer).at("rows")) {
        // Printer rows may have no target, and reading `to` from such a row would throw.
        if (!row.contains("to")) continue;
        std::string to = row.at("to").get<std::string>();
        // Several rows may write the same target; it is listed once, at its first row's place.
        if (seen.insert(to).second) out.push_back(std::move(to));
    }
    return out;
}

}  // namespace plyv::project
