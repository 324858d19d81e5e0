// What the target refuses with varied layer heights: a prime tower over mixed heights, tree supports under a profile.
#include "backend/support/messages.hpp"
#include "backend/stages/layer_height_guards.hpp"

#include <algorithm>

#include "backend/report/diff_reporter.hpp"
#include "backend/stages/layer_heights.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"

namespace plyv::stages {
namespace {

// A plate the slicer would refuse to slice with a prime tower, and why.
struct TowerConflict {
    std::string plate;
    std::vector<std::string> objects;  // each with what sets it apart
    bool variable = false;             // height ranges or profiles, rather than plain layer heights that differ
};

// The slicer builds a prime tower over several objects of a plate only when they all slice with the same layer
// heights: one layer height, and, as soon as one of them has height ranges or a variable layer height profile,
// the same profile for all (in practice only copies of one object pass). A plate of one object always passes.
std::vector<TowerConflict> tower_conflicts(const ProjectLayering& layering, const LayerLimits& limits,
                                           std::optional<double> project_height, Language language) {
    std::vector<TowerConflict> out;
    for (const auto& plate : layering.plates) {
        if (plate.objects.size() < 2) continue;
        TowerConflict conflict{plate.id, {}, false};
        std::vector<std::optional<double>> heights;
        for (const std::size_t index : plate.objects) {
            const LayeredObject& object = layering.objects[index];
            heights.push_back(object.layer_height ? std::optional<double>(limits.fit(*object.layer_height))
                                                  : project_height);
            conflict.variable = conflict.variable || object.height_ranges || object.height_profile;
        }
        bool differ = false;
        for (const auto& h : heights) {
            differ = differ || h.has_value() != heights.front().has_value() ||
                     (h && heights.front() && !same_height(*h, *heights.front()));
        }
        if (!differ && !conflict.variable) continue;
        for (std::size_t i = 0; i < plate.objects.size(); ++i) {
            const LayeredObject& object = layering.objects[plate.objects[i]];
            std::string what = object.name;
            if (object.height_ranges) what = message_text("layers.object.height-ranges", language, Json{{"name", what}});
            else if (object.height_profile) what = message_text("layers.object.variable", language, Json{{"name", what}});
            else if (heights[i]) what += " (" + height_text(*heights[i]) + " mm)";
            conflict.objects.push_back(std::move(what));
        }
        out.push_back(std::move(conflict));
    }
    return out;
}

report::Warning tower_warning(const std::vector<TowerConflict>& conflicts, bool listed, Language language) {
    if (!listed) {
        return {"layers.prime_tower_off",
                message_text("layers.prime_tower_off.objects-unknown", language),
                Json{{"reason", "objects_unknown"}, {"plates", Json::array()}}};
    }
    std::vector<std::string> plates;
    Json evidence = Json::array();
    bool variable = false;
    for (const auto& c : conflicts) {
        // A few names and how many more: a plate may hold dozens.
        std::vector<std::string> shown(c.objects.begin(), c.objects.begin() + std::min<std::size_t>(c.objects.size(), 6));
        if (c.objects.size() > shown.size()) shown.push_back("… (+" + std::to_string(c.objects.size() - shown.size()) + ")");
        plates.push_back(message_text("layers.prime_tower_off.plate", language,
                                      Json{{"plate", c.plate}, {"objects", text::join(shown, ", ")}}));
        evidence.push_back(Json{{"plate", c.plate}, {"objects", c.objects}});
        variable = variable || c.variable;
    }
    const std::string list = text::join(plates, message_text("layers.prime_tower_off.between-plates", language));
    return {"layers.prime_tower_off",
            message_text("layers.prime_tower_off", language, Json{{"plates", list}}),
            Json{{"reason", variable ? "variable_layer_height" : "layer_heights"}, {"plates", std::move(evidence)}}};
}

}  // namespace

Outcome guard_variable_layer_height(SettingsMap working, const Context& context) {
    Outcome out{std::move(working), {}};
    auto& log = out.events.log_lines;
    const bool has_height_profile = context.has_member(project::LAYER_HEIGHTS_PROFILE);
    const bool has_vlh = context.has_member(project::LAYER_CONFIG_RANGES) || has_height_profile;
    log.push_back(std::string("STAGE  vlh: ") + (has_vlh ? "True" : "False"));
    if (const Json* tower = json::find(out.settings, "enable_prime_tower")) {
        const bool on = tower->is_string() ? *tower == "1" : tower->is_number() && tower->get<double>() == 1;
        if (on) {
            const Language language = current_language();
            const ProjectLayering layering = read_layering(context);
            const auto conflicts = tower_conflicts(layering, layer_limits(out.settings),
                                                   json::number_of(json::find(out.settings, "layer_height")), language);
            // Without model settings the objects are unknown: a height profile or range file may then be
            // beside other objects, so the tower goes as it always did.
            const bool unknown = !layering.listed && has_vlh;
            if (unknown || !conflicts.empty()) {
                out.settings["enable_prime_tower"] = "0";
                out.events.warnings.push_back(tower_warning(conflicts, !unknown, language));
                log.push_back(unknown ? "STAGE  prime-tower: disabled — VLH present and objects not listed"
                                      : text::printf("STAGE  prime-tower: disabled — %zu plate(s) with objects of "
                                                     "different layer heights", conflicts.size()));
            } else if (has_vlh) {
                log.push_back("STAGE  prime-tower: kept — no plate holds objects of different layer heights");
            }
        }
    }
    const Json* support = json::find(out.settings, "support_type");
    if (support && text::contains(json::printed_form(*support), "tree") && has_height_profile) {
        out.settings["support_type"] = "normal(auto)";
        log.push_back("STAGE  supports: tree→normal(auto) — layer_heights_profile.txt present (VLH conflict)");
    }
    return out;
}

}  // namespace plyv::stages
