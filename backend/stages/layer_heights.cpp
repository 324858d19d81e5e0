// Layer heights the target can slice: limits, the documents' own heights, and the stage bringing them in.
#include "backend/stages/layer_heights.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "backend/project/archive_members.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/json.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/writer/prusa_volumes.hpp"

namespace plyv::stages {
namespace {

// The slicer's own tolerance when it compares layer heights.
constexpr double SLICER_EPSILON = 1e-4;

// Every number of a per-extruder list (or a lone value).
std::vector<double> numbers_of(const SettingsMap& settings, std::string_view key) {
    std::vector<double> out;
    const Json* value = json::find(settings, key);
    if (value == nullptr) return out;
    if (!value->is_array()) {
        // Zero and negative entries are dropped, so a 0 in the settings means no limit rather than
        // a limit of zero. Dropping them also loses positions: [0, 0.08] yields just {0.08}, so
        // the result can't be matched to extruder numbers.
        if (auto n = json::number_of(value); n && *n > 0) out.push_back(*n);
        return out;
    }
    for (const auto& item : *value) {
        if (auto n = json::number_of(&item); n && *n > 0) out.push_back(*n);
    }
    return out;
}

// Looks at direct metadata children only and returns the value of the first one with this key. A
// missing key and an empty value both come back as empty text.
std::string metadata_value(const xml::Node& node, std::string_view key) {
    for (xml::Node m = node.child("metadata"); m; m = m.next_sibling("metadata")) {
        if (std::string_view(m.attribute("key").value()) == key) return m.attribute("value").value();
    }
    return {};
}

// The places (from 1) of the objects a profile document gives a usable profile: an even count of at least
// two z/height pairs, as the slicer keeps them.
std::vector<long long> profiled_places(std::string_view profile) {
    std::vector<long long> places;
    for (const auto& line : text::split(profile, "\n")) {
        const auto bar = line.find('|');
        if (!text::starts_with(line, "object_id=") || bar == std::string::npos) continue;
        // 10 is the length of "object_id=". The prefix holds no bar, so bar is at least 10 here
        // and the subtraction can't wrap. For "object_id=2|0;0.2;5;0.2" the bar is at 11, the
        // place is "2", and the four values after it make two pairs, so place 2 is listed.
        const auto place = text::parse_int(std::string_view(line).substr(10, bar - 10));
        const auto values = text::split(text::trim(std::string_view(line).substr(bar + 1)), ";");
        if (place && values.size() >= 4 && values.size() % 2 == 0) places.push_back(*place);
    }
    return places;
}

// A source document's text; empty when absent or damaged (the archive writer names the damage).
std::string member_text(const Context& context, const char* member) {
    try {
        return context.member(member).value_or(std::string());
    } catch (const std::exception&) {
        return std::string();
    }
}

// The objects' own heights: the model settings, or a PrusaSlicer project's objects, whose settings the archive
// writer carries into the model settings it writes.
std::string object_settings_text(const Context& context) {
    // Model settings win when they have text; the PrusaSlicer documents are consulted only when
    // that text is empty and the project has such a config. The 3D model goes in as a callable, so
    // it is read only if the callee asks for it.
    std::string text = member_text(context, project::MODEL_SETTINGS);
    if (!text.empty() || !context.has_member(project::PRUSA_MODEL_CONFIG)) return text;
    return writer::prusa_object_layer_heights(member_text(context, project::PRUSA_MODEL_CONFIG),
                                                         member_text(context, project::PRUSA_CONFIG),
                                                         [&] { return member_text(context, project::MODEL_3D); });
}

}  // namespace

// Combines the extruders into the strictest limits, so that one height suits them all: the
// smallest nozzle, the largest minimum and the smallest maximum. Minimums 0.08 and 0.12 with
// maximums 0.28 and 0.42 give 0.12 to 0.28. A list without a positive number leaves its limit as
// LayerLimits starts it.
LayerLimits layer_limits(const SettingsMap& printer) {
    LayerLimits limits;
    const auto nozzles = numbers_of(printer, "nozzle_diameter");
    const auto lows = numbers_of(printer, "min_layer_height");
    const auto highs = numbers_of(printer, "max_layer_height");
    if (!nozzles.empty()) limits.nozzle = *std::min_element(nozzles.begin(), nozzles.end());
    if (!lows.empty()) limits.lowest = *std::max_element(lows.begin(), lows.end());
    if (!highs.empty()) limits.highest = *std::min_element(highs.begin(), highs.end());
    return limits;
}

LayerLimits first_layer_limits(const SettingsMap& printer, const SettingsMap& profile) {
    LayerLimits limits = layer_limits(printer);
    const auto own = json::number_of(json::find(profile, "initial_layer_print_height"));
    // The profile's own first layer may be thicker than the printer's maximum, and then becomes
    // the maximum: 0.28 with a profile value of 0.3 gives 0.3. A lower value changes nothing, and
    // a maximum that is not set stays unset.
    if (own && limits.highest && *own > *limits.highest) limits.highest = own;
    return limits;
}

// 0.2 and 0.20005 count as equal, 0.2 and 0.21 do not. The relation doesn't chain: two heights
// that each match a third may still differ from each other by more than the tolerance.
bool same_height(double a, double b) { return std::abs(a - b) <= SLICER_EPSILON; }

ProjectLayering read_layering(std::string_view model_settings, std::string_view layer_config_ranges,
                              std::string_view layer_heights_profile) {
    ProjectLayering layering;
    const auto settings = model_settings.empty() ? std::nullopt : xml::Document::parse(model_settings);
    // Without readable model settings the result stays unlisted and empty, and the other two
    // documents are not looked at. Callers use the listed flag to tell unknown objects from a
    // project with none.
    if (!settings) return layering;
    layering.listed = true;
    std::map<std::string, std::size_t> by_id;
    const xml::Node root = settings->root();
    for (xml::Node object = root.child("object"); object; object = object.next_sibling("object")) {
        LayeredObject entry;
        entry.id = object.attribute("id").value();
        entry.name = metadata_value(object, "name");
        if (entry.name.empty()) entry.name = "object " + entry.id;
        if (auto h = text::parse_real(metadata_value(object, "layer_height")); h && *h > 0) entry.layer_height = h;
        // The index is the size before the push, so this must come first; it also copies the id
        // before entry is moved away. With a duplicate id the first object keeps the lookup, but
        // the later one is still appended, so places in the list keep following document order.
        by_id.emplace(entry.id, layering.objects.size());
        layering.objects.push_back(std::move(entry));
    }
    if (!layer_config_ranges.empty()) {
        if (auto ranges = xml::Document::parse(layer_config_ranges)) {
            for (xml::Node object = ranges->root().child("object"); object; object = object.next_sibling("object")) {
                // The id in this document is used as a place counted from 1, not as the object id
                // of the model settings: id 2 marks objects[1]. Objects without a range, and
                // places outside the list, are skipped; the test for values below 1 comes before
                // the unsigned cast.
                const auto place = text::parse_int(object.attribute("id").value());
                if (!object.child("range") || !place || *place < 1 ||
                    static_cast<std::size_t>(*place) > layering.objects.size())
                    continue;
                layering.objects[static_cast<std::size_t>(*place - 1)].height_ranges = true;
            }
        }
    }
    for (const long long place : profiled_places(layer_heights_profile)) {
        if (place >= 1 && static_cast<std::size_t>(place) <= layering.objects.size()) {
            layering.objects[static_cast<std::size_t>(place - 1)].height_profile = true;
        }
    }
    for (xml::Node plate = root.child("plate"); plate; plate = plate.next_sibling("plate")) {
        LayeredPlate entry{metadata_value(plate, "plater_id"), {}};
        for (xml::Node instance = plate.child("model_instance"); instance;
             instance = instance.next_sibling("model_instance")) {
            // Plates, unlike the range and profile documents, refer to objects by id, hence the
            // map. Instances whose id matches no object are ignored.
            auto found = by_id.find(metadata_value(instance, "object_id"));
            if (found == by_id.end()) continue;
            // Several instances of one object count once, so a plate with three copies of it holds
            // a single entry and passes the prime tower check as a one-object plate.
            if (std::find(entry.objects.begin(), entry.objects.end(), found->second) == entry.objects.end()) {
                entry.objects.push_back(found->second);
            }
        }
        layering.plates.push_back(std::move(entry));
    }
    // With no plates described, all objects are put on one plate "1", so they are still compared
    // with each other.
    if (layering.plates.empty()) {
        LayeredPlate all{"1", {}};
        for (std::size_t i = 0; i < layering.objects.size(); ++i) all.objects.push_back(i);
        layering.plates.push_back(std::move(all));
    }
    return layering;
}

ProjectLayering read_layering(const Context& context) {
    return read_layering(object_settings_text(context), member_text(context, project::LAYER_CONFIG_RANGES),
                         member_text(context, project::LAYER_HEIGHTS_PROFILE));
}

// Rewrites the two height settings in the map, then works out which heights in the project's
// documents fall outside the limits and reports those. The limits come from the working map, so
// they describe the printer whose keys it holds when this stage runs; the reference only adds its
// first layer height.
Outcome fit_layer_heights(SettingsMap working, const Context& context) {
    Outcome out{std::move(working), {}};
    const LayerLimits limits = layer_limits(out.settings);
    // With neither an upper nor a lower limit there is nothing to fit to, so the documents are not
    // examined either.
    if (!limits.top() && !limits.lowest) return out;
    const LayerLimits first_limits = first_layer_limits(out.settings, context.reference);
    const Language language = current_language();
    const Json* model = json::find(out.settings, "printer_model");
    const Json printer = printer_piece(model && json::has_content(*model) ? json::printed_form(*model) : std::string());
    // Fitting 0 and a huge height makes fit itself name both ends of the range, so the text agrees
    // with the values it produces.
    const std::string span = height_text(limits.fit(0)) + "–" + height_text(limits.fit(1e9)) + " mm";
    std::vector<std::string> logged;

    for (const char* key : {"layer_height", "initial_layer_print_height"}) {
        // Checked first because operator[] on a missing key would insert a null setting.
        if (!out.settings.contains(key)) continue;
        Json& value = out.settings[key];
        const auto height = json::number_of(&value);
        // Text that is no number, and zero or negative heights, are left as they are.
        if (!height || *height <= 0) continue;
        const bool first = std::string_view(key) == "initial_layer_print_height";
        const LayerLimits& used = first ? first_limits : limits;
        const double fitted = used.fit(*height);
        if (fitted == *height) continue;
        // Taken before the value is overwritten, since the warning and the log need the old text.
        const std::string from = json::text_form(value);
        const std::string range = height_text(used.fit(0)) + "–" + height_text(used.fit(1e9)) + " mm";
        // Text stays text; a number of either kind becomes a real.
        value = value.is_string() ? Json(height_text(fitted)) : Json(fitted);
        Json why;
        // The reason depends on the old height. With a nozzle of 0.4 and limits of 0.08 to 0.28,
        // 0.5 is over the nozzle, 0.32 only over the maximum, and 0.05 under the minimum. Equal
        // heights have already been skipped, so the last branch is always a raised value.
        if (fitted < *height && limits.nozzle && *height > *limits.nozzle) {
            why = message_piece("layers.height_fitted.over-nozzle",
                                Json{{"nozzle", height_text(*limits.nozzle)}, {"printer", printer}});
        } else if (fitted < *height) {
            why = message_piece("layers.height_fitted.over-maximum", Json{{"printer", printer}});
        } else {
            why = message_piece("layers.height_fitted.under-minimum", Json{{"printer", printer}});
        }
        out.events.warnings.push_back(
            {"layers.height_fitted",
             message_text("layers.height_fitted", language,
                          Json{{"what", message_piece(first ? "layers.height.first-layer" : "layers.height.layer")},
                               {"from", from}, {"why", why}, {"to", height_text(fitted)}, {"range", range}}),
             Json{{"key", key}, {"from", from}, {"to", height_text(fitted)}, {"range", range},
                  {"nozzle", limits.nozzle ? Json(*limits.nozzle) : Json(nullptr)}}});
        logged.push_back(std::string(key) + " " + from + "→" + height_text(fitted));
    }

    // The documents' own heights, reported here and rewritten by the archive writer with the same limits.
    const std::string model_settings = object_settings_text(context);
    const std::string ranges = member_text(context, project::LAYER_CONFIG_RANGES);
    const std::string profile = member_text(context, project::LAYER_HEIGHTS_PROFILE);
    // Only the object list is wanted here, so ranges and profile are passed empty and their flags
    // stay false.
    const std::vector<LayeredObject> objects = read_layering(model_settings, "", "").objects;
    std::vector<LayerHeightChange> changes;
    // The three calls share one list of changes and are made for that list alone: whatever they
    // return is unused, and the texts read above stay unchanged.
    fit_object_layer_heights(model_settings, limits, &changes);
    fit_range_layer_heights(ranges, limits, objects, &changes);
    fit_profile_layer_heights(profile, limits, objects, &changes);
    if (!changes.empty()) {
        std::vector<std::string> listed;
        Json evidence = Json::array();
        for (const auto& change : changes) {
            // An empty place means the object's own height, "profile" its variable layer height
            // profile, and other text is the height range that changed.
            const std::string where =
                change.where.empty() ? change.object
                : change.where == "profile"
                    ? message_text("layers.object_heights_fitted.variable", language, Json{{"object", change.object}})
                    : message_text("layers.object_heights_fitted.range", language,
                                   Json{{"object", change.object}, {"range", change.where}});
            listed.push_back(where + " " + height_text(change.from) + " → " + height_text(change.to) + " mm");
            evidence.push_back(Json{{"object", change.object}, {"where", change.where.empty() ? Json(nullptr) : Json(change.where)},
                                    {"from", height_text(change.from)}, {"to", height_text(change.to)}});
        }
        const std::string list = text::join(listed, "; ");
        out.events.warnings.push_back(
            {"layers.object_heights_fitted",
             message_text("layers.object_heights_fitted", language,
                          Json{{"range", span}, {"printer", printer}, {"changes", list}}),
             Json{{"range", span}, {"changes", std::move(evidence)}}});
        // Document changes are logged as a count, while the settings above are logged one by one
        // with old and new height.
        logged.push_back(std::to_string(changes.size()) + " object values");
    }
    // No log line is written when nothing had to be fitted.
    if (!logged.empty()) out.events.log_lines.push_back("STAGE  layer-heights: " + text::join(logged, ", "));
    return out;
}

}  // namespace plyv::stages
