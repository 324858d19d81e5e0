// Layer heights held in the project's documents (model settings, height ranges, height profiles), read and
// brought into the target's limits with every other byte kept.
#include "backend/writer/document_heights.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "backend/project/archive_members.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"

namespace plyv::writer {
namespace {

// Half-open byte range [start, end) in the unedited text, with what goes in its place; offsets are
// not adjusted for other edits.
struct Edit {
    std::size_t start, end;
    std::string replacement;
};

// Copies the text up to each edit, then its replacement, then skips to the edit's end. With
// "h=0.5;" and the edit {2, 5, "0.3"} it joins "h=", "0.3" and ";". Edits may come in any order
// but must not overlap: `edit.start - at` is unsigned and would wrap. With no edits the result is
// a plain copy.
std::string applied(std::string_view text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& edit : edits) {
        out.append(text.substr(at, edit.start - at));
        out += edit.replacement;
        at = edit.end;
    }
    out.append(text.substr(at));
    return out;
}

// `part` must be a view into the very buffer of `text`; a copied string with equal characters
// would give a meaningless pointer difference.
std::size_t offset_in(std::string_view text, std::string_view part) {
    return static_cast<std::size_t>(part.data() - text.data());
}

// The object a range or profile document names by its place among the model settings' objects.
std::string object_at(const std::vector<LayeredObject>& objects, std::string_view place) {
    // Places count from 1, so "2" names objects[1]. Zero, a place beyond the list or something
    // that is no integer falls through to a label such as "object 0", so a change can still be
    // reported when the list is empty.
    if (auto n = text::parse_int(place); n && *n >= 1 && static_cast<std::size_t>(*n) <= objects.size()) {
        return objects[static_cast<std::size_t>(*n - 1)].name;
    }
    return "object " + std::string(place);
}

// Each scanner below gives every height it finds to `fit`, rewrites those that come back different and records
// them (all of them, with `every`).
using Fit = std::function<double(double)>;

// Walks the tokens once, holding the current object's name, so that a layer_height nested deeper,
// not just directly under the object, is recorded under the object it follows.
std::string scan_objects(std::string_view model_settings, const Fit& fit, std::vector<LayerHeightChange>* changes,
                         bool every) {
    // A document that does not parse comes back byte for byte, with nothing recorded.
    if (!xml::is_well_formed(model_settings)) return std::string(model_settings);
    std::vector<Edit> edits;
    std::string object_name;
    std::vector<std::string_view> open;  // the elements the token is in
    xml::tokenize(model_settings, [&](const xml::Token& token) {
        if (token.kind == xml::Token::EndTag) {
            if (!open.empty()) open.pop_back();
            return;
        }
        if (token.kind != xml::Token::StartTag) return;
        // The parent is read before this element is pushed; otherwise an open tag would be its own
        // parent. Self-closing tags are not pushed, since no end tag follows to pop them.
        const std::string_view parent = open.empty() ? std::string_view() : open.back();
        if (!token.self_closing) open.push_back(token.name);
        if (token.name == "object") {
            const auto* id = token.attribute("id");
            // A label from the id stands in until a name entry replaces it, so an unnamed object
            // does not inherit the previous object's name.
            object_name = "object " + std::string(id ? id->value : "");
        }
        if (token.name != "metadata") return;
        const auto* key = token.attribute("key");
        const auto* value = token.attribute("value");
        if (key == nullptr || value == nullptr) return;
        // The name comes before the object's other settings in every project the slicers save.
        if (key->value == "name" && parent == "object") object_name = std::string(value->value);
        if (key->value != "layer_height") return;
        const auto height = text::parse_real(value->value);
        if (!height) return;
        const double fitted = fit(*height);
        if (changes && (every || fitted != *height)) changes->push_back({object_name, "", *height, fitted});
        // Exact comparison works because a fit returns its input untouched when the height is
        // within limits. A value such as "0.20" then keeps its own spelling instead of being
        // rewritten.
        if (fitted == *height) return;
        const std::size_t at = offset_in(model_settings, value->value);
        edits.push_back({at, at + value->value.size(), height_text(fitted)});
    });
    return applied(model_settings, std::move(edits));
}

// Here the height is element text rather than an attribute, so state is carried from the option's
// start tag to the token after it. `object` and `range` keep their last values and label the
// heights that follow.
std::string scan_ranges(std::string_view layer_config_ranges, const Fit& fit, const std::vector<LayeredObject>& objects,
                        std::vector<LayerHeightChange>* changes, bool every) {
    if (!xml::is_well_formed(layer_config_ranges)) return std::string(layer_config_ranges);
    std::vector<Edit> edits;
    std::string object, range;
    bool in_height = false;
    xml::tokenize(layer_config_ranges, [&](const xml::Token& token) {
        if (token.kind == xml::Token::StartTag) {
            in_height = false;
            const auto attribute = [&](std::string_view name) {
                const auto* a = token.attribute(name);
                return a ? std::string(a->value) : std::string();
            };
            if (token.name == "object") object = object_at(objects, attribute("id"));
            if (token.name == "range") range = attribute("min_z") + "–" + attribute("max_z") + " mm";
            // Self-closing options are left out because they hold no text; the flag would
            // otherwise claim the text after the tag.
            in_height = token.name == "option" && !token.self_closing && attribute("opt_key") == "layer_height";
            return;
        }
        // Only text that comes immediately after the option's start tag is taken; any other token
        // in between drops the flag.
        if (token.kind != xml::Token::Text || !in_height) {
            in_height = false;
            return;
        }
        in_height = false;
        const std::string_view raw = layer_config_ranges.substr(token.start, token.end - token.start);
        // Surrounding whitespace is trimmed from the number and stays out of the edit, so
        // indentation and line breaks survive. Text that is all blank is skipped.
        const std::size_t first = raw.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return;
        const std::size_t last = raw.find_last_not_of(" \t\r\n");
        const std::string_view number = raw.substr(first, last - first + 1);
        const auto height = text::parse_real(number);
        if (!height) return;
        const double fitted = fit(*height);
        if (changes && (every || fitted != *height)) changes->push_back({object, range, *height, fitted});
        if (fitted == *height) return;
        const std::size_t at = token.start + first;
        edits.push_back({at, at + number.size(), height_text(fitted)});
    });
    return applied(layer_config_ranges, std::move(edits));
}

}  // namespace

std::string fit_object_layer_heights(std::string_view model_settings, const LayerLimits& limits,
                                     std::vector<LayerHeightChange>* changes) {
    return scan_objects(model_settings, [&](double h) { return limits.fit(h); }, changes, false);
}

std::string fit_range_layer_heights(std::string_view layer_config_ranges, const LayerLimits& limits,
                                    const std::vector<LayeredObject>& objects,
                                    std::vector<LayerHeightChange>* changes) {
    return scan_ranges(layer_config_ranges, [&](double h) { return limits.fit(h); }, objects, changes, false);
}

// Reads through the same scanner as the fitting, so both find the same heights. The identity fit
// makes no edits, `every` records each height with equal from and to, and the returned text is
// dropped. A malformed document gives an empty list.
std::vector<LayerHeightChange> object_layer_heights(std::string_view model_settings) {
    std::vector<LayerHeightChange> found;
    scan_objects(model_settings, [](double h) { return h; }, &found, true);
    return found;
}

std::vector<LayerHeightChange> range_layer_heights(std::string_view layer_config_ranges,
                                                   const std::vector<LayeredObject>& objects) {
    std::vector<LayerHeightChange> found;
    scan_ranges(layer_config_ranges, [](double h) { return h; }, objects, &found, true);
    return found;
}

// Works line by line on plain text. Every height outside the limits is rewritten, but at most one
// change is recorded per line: the one that moved furthest, the first of them on a tie.
std::string fit_profile_layer_heights(std::string_view layer_heights_profile, const LayerLimits& limits,
                                      const std::vector<LayeredObject>& objects,
                                      std::vector<LayerHeightChange>* changes) {
    std::vector<Edit> edits;
    std::size_t line_start = 0;
    while (line_start < layer_heights_profile.size()) {
        std::size_t line_end = layer_heights_profile.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = layer_heights_profile.size();
        const std::string_view line = layer_heights_profile.substr(line_start, line_end - line_start);
        const std::size_t bar = line.find('|');
        // Lines without the prefix or the bar are left as they are.
        if (text::starts_with(line, "object_id=") && bar != std::string_view::npos) {
            // z;height pairs: only the heights, every second value, are layer heights.
            std::optional<LayerHeightChange> widest;
            std::size_t at = bar + 1;
            // In "0;0.2;5;0.3" the odd indexes 1 and 3 hold the heights 0.2 and 0.3. The `<=` lets
            // a trailing semicolon yield one last empty piece, which the blank check skips; `at`
            // then passes the line's size and ends the loop.
            for (std::size_t index = 0; at <= line.size(); ++index) {
                std::size_t next = line.find(';', at);
                if (next == std::string_view::npos) next = line.size();
                const std::string_view piece = line.substr(at, next - at);
                const std::size_t first = piece.find_first_not_of(" \t\r");
                // Trimming "\r" lets the last height of a line ending in CRLF parse, and keeps
                // that character out of the edit.
                const std::size_t last = piece.find_last_not_of(" \t\r");
                if (index % 2 == 1 && first != std::string_view::npos) {
                    const std::string_view number = piece.substr(first, last - first + 1);
                    if (auto height = text::parse_real(number)) {
                        const double fitted = limits.fit(*height);
                        if (fitted != *height) {
                            // `at` and `first` are relative to the line and the piece, while edits
                            // need offsets in the whole document.
                            const std::size_t from = line_start + at + first;
                            edits.push_back({from, from + number.size(), height_text(fitted)});
                            if (!widest || std::abs(*height - fitted) > std::abs(widest->from - widest->to)) {
                                // "object_id=" is 10 characters long, so the place is what lies
                                // between it and the bar: "1" in "object_id=1|0;0.2".
                                widest = LayerHeightChange{object_at(objects, line.substr(10, bar - 10)),
                                                           "profile", *height, fitted};
                            }
                        }
                    }
                }
                at = next + 1;
            }
            if (widest && changes) changes->push_back(std::move(*widest));
        }
        line_start = line_end + 1;
    }
    return applied(layer_heights_profile, std::move(edits));
}

// Picks the fitting by archive member name and records no changes. Any other member comes back
// unchanged, so a caller can pass every member through.
std::string fit_member_layer_heights(std::string_view member, std::string_view text, const LayerLimits& limits) {
    if (member == project::MODEL_SETTINGS) return fit_object_layer_heights(text, limits);
    if (member == project::LAYER_CONFIG_RANGES) return fit_range_layer_heights(text, limits);
    if (member == project::LAYER_HEIGHTS_PROFILE) return fit_profile_layer_heights(text, limits);
    return std::string(text);
}

// The smaller of the two upper bounds when both are set, the one that is set otherwise, and
// nothing when neither is. A highest of 0.28 with a nozzle of 0.4 gives 0.28.
std::optional<double> LayerLimits::top() const {
    if (highest && nozzle) return std::min(*highest, *nozzle);
    return highest ? highest : nozzle;
}

double LayerLimits::fit(double height) const {
    const auto upper = top();
    if (upper && height > *upper) return *upper;
    // The lower bound is itself capped by the upper one, so the upper wins when they conflict:
    // with lowest 0.2 and a nozzle of 0.15, a height of 0.1 becomes 0.15, not 0.2. Without an
    // upper bound, `lowest` applies as it is.
    if (lowest && height < std::min(*lowest, upper.value_or(*lowest))) return std::min(*lowest, upper.value_or(*lowest));
    return height;
}

// The single place that sets how a rewritten height is spelled, shared by all three kinds of
// document. Recorded changes hold the number itself, not this text.
std::string height_text(double height) { return text::format_g(height, 6); }

}  // namespace plyv::writer
