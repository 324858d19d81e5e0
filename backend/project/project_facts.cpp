/*
 * Derives what is known about a project before conversion from its settings map, its member names
 * and its model text. document_facts takes the parsed settings document from the SourceProject,
 * puts an empty map in place of a missing one, and leaves the rest to facts_of, which works on
 * those inputs alone. model_text reads the model member itself, so is_multiplate, which needs that
 * text, is called separately and fills no field of ProjectFacts. Values that do not parse as
 * expected are passed over rather than reported.
 */
#include "backend/project/project_facts.hpp"

#include <algorithm>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/support/json.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv::project {
namespace {

// Build items further apart than this lie on several plates (the pipeline's own threshold).
constexpr double MULTIPLATE_SPAN_MM = 400.0;
// A source bed wider or deeper than this does not fit the U1.
constexpr double OVERSIZED_SPAN_MM = 270.0;

// Largest minus smallest, 0 for none.
double spread(const std::vector<double>& values) {
    // minmax_element gives end iterators for an empty range, and dereferencing them would be
    // undefined.
    if (values.empty()) return 0.0;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *hi - *lo;
}

// A per-filament list; a value of another kind counts as no list.
const Json& list_of(const SettingsMap& settings, std::string_view key) {
    // Static because a reference is returned: the fallback has to outlive the call.
    static const Json empty = Json::array();
    const Json* v = json::find(settings, key);
    return v && v->is_array() ? *v : empty;
}

}  // namespace

bool already_converted(std::string_view printer_model) {
    return text::contains(printer_model, "U1") || text::contains(text::lower(printer_model), "snapmaker");
}

bool is_multiplate(std::string_view model_text) {
    static const re::Regex transform(R"re(transform="([^"]*)")re");
    std::vector<double> xs, ys;
    for (const auto& m : transform.find_all(model_text)) {
        auto parts = text::split_ws(m.group(1));
        // A 3MF transform holds twelve numbers, the last three being the translation, so indexes 9
        // and 10 are x and y; height plays no part.
        if (parts.size() != 12) continue;
        auto x = text::parse_real(parts[9]);
        auto y = text::parse_real(parts[10]);
        // A translation that is not a number tells nothing about where the item is.
        if (!x || !y) continue;
        xs.push_back(*x);
        ys.push_back(*y);
    }
    // Each axis is judged on its own: items at x 100 and 520 spread 420 and count as several
    // plates, while a spread of exactly 400 does not. A single item spreads 0.
    return !xs.empty() && (spread(xs) > MULTIPLATE_SPAN_MM || spread(ys) > MULTIPLATE_SPAN_MM);
}

bool is_oversized(const SettingsMap& settings) {
    Json points = list_of(settings, "printable_area");
    // With no usable list the bed becomes one point, whose spread is 0, so an unknown bed is not
    // oversized.
    if (points.empty()) points = Json::array({"0x0"});
    std::vector<double> xs, ys;
    for (const auto& point : points) {
        if (!point.is_string()) continue;
        const std::string& text = point.get_ref<const std::string&>();
        // Points are written "XxY": corners from "0x0" to "300x300" spread 300 on both axes, which
        // is over the limit of 270.
        auto cut = text.find('x');
        if (cut == std::string::npos) continue;  // not a point: treated as absent
        auto x = text::parse_real(std::string_view(text).substr(0, cut));
        auto y = text::parse_real(std::string_view(text).substr(cut + 1));
        if (!x || !y) continue;
        xs.push_back(*x);
        ys.push_back(*y);
    }
    return spread(xs) > OVERSIZED_SPAN_MM || spread(ys) > OVERSIZED_SPAN_MM;
}

ProjectFacts facts_of(const SettingsMap& settings, const std::vector<std::string>& names) {
    ProjectFacts facts;
    if (const Json* model = json::find(settings, "printer_model"); model && !model->is_null()) {
        facts.printer_model = json::text_form(*model);
    }
    facts.already_converted = facts.printer_model && already_converted(*facts.printer_model);
    // Set before the painted check below, which takes this count.
    facts.filament_count = list_of(settings, "filament_settings_id").size();
    facts.painted = is_painted_model(names, static_cast<int>(facts.filament_count));
    facts.variable_layer_height = std::find(names.begin(), names.end(), LAYER_HEIGHTS_PROFILE) != names.end();
    const Json& mixed = list_of(settings, "filament_is_mixed");
    facts.colour_mixed = std::any_of(mixed.begin(), mixed.end(), [](const Json& v) {
        return v.is_string() && v.get_ref<const std::string&>() == "1";
    });
    facts.oversized = is_oversized(settings);
    return facts;
}

ProjectFacts document_facts(const SourceProject& project) {
    // An empty map still yields facts: no printer model, no filaments and every flag false except
    // the layer height one, which comes from the member names.
    static const SettingsMap none = SettingsMap::object();
    const SettingsMap* document = project.settings_document();
    return facts_of(document ? *document : none, project.names());
}

std::string model_text(const SourceProject& project) {
    auto model = project.archive().read_if_present(MODEL_3D);
    return model ? utf8::decode_lossy(*model) : std::string();
}

bool is_painted_model(const std::vector<std::string>& archive_names, int filament_count) {
    const bool has_plan =
        std::find(archive_names.begin(), archive_names.end(), CUSTOM_GCODE_PER_LAYER) != archive_names.end();
    return !has_plan && filament_count > 1;
}

}  // namespace plyv::project
