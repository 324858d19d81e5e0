// Placement of the build items on the target bed.
#include "backend/writer/bed_placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/json.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/project/archive_members.hpp"
#include "backend/writer/start_tags.hpp"

namespace plyv::writer {
namespace {

// Closer than this to the bed edge counts as on it: the numbers went through text and back.
constexpr double ON_BED_TOLERANCE_MM = 1e-3;

// One point makes a rectangle of no size at 0,0. That is enough for a source bed, because
// placement takes only the minimum corner from the source outline.
const std::vector<std::string> ORIGIN_ONLY = {"0x0"};

// Accepts both forms of the setting: an array with one point per element, or one string such as
// "0x0,270x0,270x270", which gives three points. Missing or empty content gives an empty list,
// which the caller takes as a sign to try the next source. The points are not checked here;
// outline_rect does that and throws on a bad one.
std::vector<std::string> outline_of(const Json* area) {
    if (area == nullptr || !json::has_content(*area)) return {};
    std::vector<std::string> points;
    if (area->is_array()) {
        for (const auto& point : *area) points.push_back(json::text_form(point));
    } else {
        for (const auto& point : text::split(json::text_form(*area), ",")) points.push_back(text::trim(point));
    }
    return points;
}

// The returned pointer looks into the map itself, so it is valid only while that map lives and
// stays unchanged. A null map, a value that is not an object and an absent key all give null.
const Json* find_key(const SettingsMap* map, std::string_view key) {
    if (map == nullptr || !map->is_object()) return nullptr;
    auto it = map->find(key);
    return it == map->end() ? nullptr : &*it;
}

// Whether a start tag is a build item's: <item …> or <prefix:item …>.
bool is_item(std::string_view name) { return name == "item" || text::ends_with(name, ":item"); }

// Tells three cases apart. Readable with numbers: the translation can be moved. Readable without
// numbers: the item sits at the identity and needs a new attribute. Not readable: callers leave
// the item alone. The tag is borrowed, so the vector it came from must outlive this.
struct ItemTransform {
    const StartTag* tag;
    std::optional<std::array<double, 12>> numbers;  // nothing: no transform attribute
    bool readable;                                   // false: a transform that is not twelve numbers
};

// The build items' start tags: the build element comes last in a model part, so only its text is scanned when
// it can be found.
std::vector<StartTag> item_tags(std::string_view model_xml) {
    // The last match is taken, so earlier text containing "<build" does not matter. A prefixed
    // element such as <m:build> does not match, and the scan then covers the whole text from 0.
    const std::size_t build = model_xml.rfind("<build");
    const std::size_t from = build == std::string_view::npos ? 0 : build;
    std::vector<StartTag> tags = start_tags(model_xml.substr(from));
    std::vector<StartTag> items;
    for (auto& tag : tags) {
        if (!is_item(tag.name)) continue;
        // The scan counted from the start of the substring. Adding its start turns every offset
        // back into one for the whole text: with the build element at 5000, a tag found at 12
        // becomes 5012. The edits and the comparison with a parsed part's offsets both depend on
        // this.
        tag.start += from;
        tag.end += from;
        for (auto& attribute : tag.attributes) {
            attribute.value_start += from;
            attribute.value_end += from;
        }
        items.push_back(std::move(tag));
    }
    return items;
}

// The twelve numbers of a transform value; nothing when it is not twelve numbers.
std::optional<std::array<double, 12>> transform_numbers(std::string_view value) {
    const auto parts = text::split_ws(value);
    // A 3MF transform is a 4 by 3 matrix written row by row, so entries 9, 10 and 11 are the x, y
    // and z translation. One missing, extra or unparsable entry rejects the whole value.
    if (parts.size() != 12) return std::nullopt;
    std::array<double, 12> numbers{};
    for (std::size_t i = 0; i < 12; ++i) {
        auto v = text::parse_real(parts[i]);
        if (!v) return std::nullopt;
        numbers[i] = *v;
    }
    return numbers;
}

// A missing attribute is readable and means the identity, while one that fails to parse is
// reported as unreadable. Callers test the readable flag first, since both cases come without
// numbers.
ItemTransform transform_of(const StartTag& tag) {
    const TagAttribute* attribute = tag.attribute("transform");
    if (attribute == nullptr) return {&tag, std::nullopt, true};
    const auto numbers = transform_numbers(attribute->value);
    return {&tag, numbers, numbers.has_value()};
}

// A readable transform value with its translation moved: the other numbers keep their text.
std::string moved_transform(std::string_view value, const std::array<double, 12>& numbers, double dx, double dy) {
    // The value must be the one the numbers were parsed from: that guarantees twelve parts, so
    // indexes 9 and 10 exist. Runs of whitespace between the numbers become single spaces, and z
    // is left as it was.
    auto parts = text::split_ws(value);
    parts[9] = text::format_g(numbers[9] + dx);
    parts[10] = text::format_g(numbers[10] + dy);
    return text::join(parts, " ");
}

// Nine identity entries, then the move as translation with z at 0. A move of 10, 5 gives "1 0 0 0
// 1 0 0 0 1 10 5 0".
std::string added_transform(double dx, double dy) {
    return "1 0 0 0 1 0 0 0 1 " + text::format_g(dx) + " " + text::format_g(dy) + " 0";
}

struct Origin {
    double x, y;
};

// The origin is the outline's minimum corner, which need not be 0,0: a bed centred on zero and 220
// wide starts at -110. An empty or malformed outline throws BedOutlineError from here.
Origin origin_of(const std::vector<std::string>& outline) {
    const BedRect rect = outline_rect(outline);
    return {rect.min_x, rect.min_y};
}

std::string mm(double v) { return text::format_g(std::round(v * 100) / 100 + 0.0, 6); }

std::string span(const project::Box& box, double dx, double dy) {
    return "x " + mm(box.min[0] + dx) + "…" + mm(box.max[0] + dx) + ", y " + mm(box.min[1] + dy) + "…" +
           mm(box.max[1] + dy);
}

// One number from Cura's settings files: an override in the definition changes ([values] key = v), else the
// definition's overrides, else the definition's own default.
std::optional<std::string> cura_setting(const zip::Reader& source, std::string_view key) {
    // Settings files are searched before any definition, so a changed value wins over a default.
    // Within each group the first match in the archive's name order is returned.
    for (const auto& name : source.names()) {
        if (!text::starts_with(name, "Cura/") || !text::ends_with(name, "_settings.inst.cfg")) continue;
        const std::string text = utf8::decode_lossy(source.read(name));
        for (auto line : text::split(text, "\n")) {
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != key) continue;
            return std::string(text::trim(line.substr(eq + 1)));
        }
    }
    for (const auto& name : source.names()) {
        // Extruder definitions are passed over, so that a value is not taken from an extruder's
        // file in place of the machine's.
        if (!text::starts_with(name, "Cura/") || !text::ends_with(name, ".def.json") ||
            text::contains(name, "extruder")) {
            continue;
        }
        Json definition;
        try {
            definition = json::parse(utf8::decode_lossy(source.read(name)));
        } catch (const json::ParseError&) {
            // A definition that does not parse is skipped and the next one is tried, so it does
            // not stop the conversion.
            continue;
        }
        // Overrides are looked up before the tree walk below, because the walk stops at the first
        // default it meets and could return the value that the override replaces.
        if (const Json* overrides = json::find(definition, "overrides")) {
            if (const Json* setting = json::find(*overrides, key)) {
                if (const Json* value = json::find(*setting, "default_value")) return json::text_form(*value);
            }
        }
        // The setting's own entry sits somewhere in the nested settings tree.
        std::vector<const Json*> pending = {&definition};
        // Walks the tree with an explicit stack in place of recursion. The pointers refer into the
        // definition, which must not change during the walk. Only objects are entered, and a
        // matching entry without a default_value does not end the search: it is searched like any
        // other object.
        while (!pending.empty()) {
            const Json* node = pending.back();
            pending.pop_back();
            if (!node->is_object()) continue;
            for (auto it = node->begin(); it != node->end(); ++it) {
                if (it.key() == key && it->is_object()) {
                    if (const Json* value = json::find(*it, "default_value")) return json::text_form(*value);
                }
                if (it->is_object()) pending.push_back(&*it);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> prusa_bed_shape(std::string_view prusa_config) {
    // Multiline mode lets ^ and $ match at each line of the config, so the setting is found
    // wherever it stands. The line "; bed_shape = 0x0,250x0,250x210,0x210" gives four points.
    static const re::Regex line(R"re(^; bed_shape = (.+)$)re", re::kMultiline);
    auto m = line.find(prusa_config);
    if (!m) return {};
    std::vector<std::string> points;
    for (auto point : text::split(m->group(1), ",")) {
        auto trimmed = text::trim(point);
        // Blank pieces, as after a trailing comma, are dropped here because outline_rect would
        // throw on an empty point.
        if (!trimmed.empty()) points.push_back(std::move(trimmed));
    }
    return points;
}

// Builds the four corners from the machine's width and depth. At 220 by 220 they run from 0x0 to
// 220x220, or from -110x-110 to 110x110 when the machine's zero is at the bed centre. A missing,
// unparsable, zero or negative size gives an empty list, so the caller falls back.
std::vector<std::string> cura_bed_outline(const zip::Reader& source) {
    const auto width = cura_setting(source, "machine_width"), depth = cura_setting(source, "machine_depth");
    if (!width || !depth) return {};
    const auto w = text::parse_real(*width), d = text::parse_real(*depth);
    if (!w || !d || *w <= 0 || *d <= 0) return {};
    const auto centred = cura_setting(source, "machine_center_is_zero");
    // Lower-casing accepts "True" as well as "true". An absent setting counts as a zero in the
    // corner.
    const bool centre_is_zero = centred && (text::lower(*centred) == "true" || *centred == "1");
    const double x0 = centre_is_zero ? -*w / 2 : 0, y0 = centre_is_zero ? -*d / 2 : 0;
    const auto point = [](double x, double y) { return text::format_g(x) + "x" + text::format_g(y); };
    return {point(x0, y0), point(x0 + *w, y0), point(x0 + *w, y0 + *d), point(x0, y0 + *d)};
}

std::vector<std::string> source_bed_outline(const zip::Reader& source, const SettingsMap* settings) {
    // Declared outside the block because the settings pointer may be aimed at it and is still used
    // after the block ends.
    std::optional<SettingsMap> read;
    if (settings == nullptr) {
        if (auto raw = source.read_if_present(project::PROJECT_SETTINGS)) {
            try {
                read = json::parse(utf8::decode_lossy(*raw));
                settings = &*read;
            } catch (const json::ParseError&) {
                // the settings reader has already refused such a project; nothing to place from
            }
        }
    }
    // The order decides which outline wins: printable_area, then the PrusaSlicer config, then
    // Cura's files, and last the bare origin. The result therefore has at least one point, though
    // a malformed point still makes outline_rect throw later.
    if (auto area = outline_of(find_key(settings, "printable_area")); !area.empty()) return area;
    if (auto raw = source.read_if_present(project::PRUSA_CONFIG)) {
        if (auto shape = prusa_bed_shape(utf8::decode_lossy(*raw)); !shape.empty()) return shape;
    }
    if (auto cura = cura_bed_outline(source); !cura.empty()) return cura;
    return ORIGIN_ONLY;
}

// Gives the bounding rectangle of the points, so an outline that is not rectangular counts with
// its full extent. The points "0x0", "270x0" and "270x200" give 0 to 270 in x and 0 to 200 in y.
BedRect outline_rect(const std::vector<std::string>& outline) {
    if (outline.empty()) throw BedOutlineError("bed outline has no points");
    BedRect rect{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const auto& point : outline) {
        std::optional<double> x, y;
        // Exactly one x is required before splitting, so "250" and "0x0x5" are both refused. Text
        // that is not a number on either side leaves its value unset and is refused by the same
        // check below.
        if (std::count(point.begin(), point.end(), 'x') == 1) {
            const std::size_t at = point.find('x');
            x = text::parse_real(std::string_view(point).substr(0, at));
            y = text::parse_real(std::string_view(point).substr(at + 1));
        }
        if (!x || !y) throw BedOutlineError("bed outline point '" + point + "' is not two numbers joined by x");
        rect = {std::min(rect.min_x, *x), std::min(rect.min_y, *y), std::max(rect.max_x, *x), std::max(rect.max_y, *y)};
    }
    return rect;
}

// Tries to keep the layout where it stood relative to the bed corner, and centres it only if that
// leaves the bed. Without a layout box the shift is used unchecked, since there is nothing to
// measure.
Placement place_layout(const std::optional<project::Box>& layout, const std::vector<std::string>& src_outline,
                       const std::vector<std::string>& ref_outline, double margin) {
    Placement placement;
    placement.layout = layout;
    const Origin source = origin_of(src_outline), target = origin_of(ref_outline);
    // Moves the source corner onto the target corner, plus the margin. From a bed starting at -110
    // to one starting at 0 with no margin, the shift is 110.
    placement.dx = target.x - source.x + margin;
    placement.dy = target.y - source.y + margin;
    placement.rule = PlacementRule::shifted;
    if (layout && !layout->empty()) {
        const BedRect bed = outline_rect(ref_outline);
        const bool on_bed = layout->min[0] + placement.dx >= bed.min_x - ON_BED_TOLERANCE_MM &&
                            layout->max[0] + placement.dx <= bed.max_x + ON_BED_TOLERANCE_MM &&
                            layout->min[1] + placement.dy >= bed.min_y - ON_BED_TOLERANCE_MM &&
                            layout->max[1] + placement.dy <= bed.max_y + ON_BED_TOLERANCE_MM;
        // Compares sizes only, x with x and y with y, so a layout that would fit after a quarter
        // turn counts as not fitting.
        const bool fits = layout->max[0] - layout->min[0] <= bed.max_x - bed.min_x + ON_BED_TOLERANCE_MM &&
                          layout->max[1] - layout->min[1] <= bed.max_y - bed.min_y + ON_BED_TOLERANCE_MM;
        if (!on_bed && fits) {
            placement.rule = PlacementRule::centred;
            // The bed centre minus the layout centre replaces the shift on both axes, margin
            // included. On a bed from 0 to 270, a layout shifted to 200…300 hangs over; with an
            // unshifted layout of 200…300, dx is 135 - 250 = -115 and it lands at 85…185.
            placement.dx = (bed.min_x + bed.max_x) / 2 - (layout->min[0] + layout->max[0]) / 2;
            placement.dy = (bed.min_y + bed.max_y) / 2 - (layout->min[1] + layout->max[1]) / 2;
        } else if (!on_bed) {
            // The corner shift stays in dx and dy, so a layout that is too large is still moved,
            // and its warning can state where it ended up.
            placement.rule = PlacementRule::does_not_fit;
        }
    }
    // Only a plain shift can turn into "kept". A layout that does not fit keeps that rule even
    // when its shift is zero, or its warning would be lost.
    if (placement.rule == PlacementRule::shifted && std::fabs(placement.dx) < 1e-06 && std::fabs(placement.dy) < 1e-06) {
        placement.rule = PlacementRule::kept;
    }
    return placement;
}

Placement plan_placement(std::string_view model_xml, const std::optional<project::Box>& layout, bool single_plate,
                         const std::vector<std::string>& src_outline, const std::vector<std::string>& ref_outline,
                         double margin) {
    Placement kept;
    kept.layout = layout;
    const std::vector<StartTag> tags = item_tags(model_xml);
    std::vector<std::pair<double, double>> positions;
    for (const auto& tag : tags) {
        const ItemTransform t = transform_of(tag);
        // Items with an unreadable transform are not counted, since their position is unknown;
        // those without a transform stand at 0,0. If no item is left, the layout is not moved.
        if (!t.readable) continue;
        positions.emplace_back(t.numbers ? (*t.numbers)[9] : 0.0, t.numbers ? (*t.numbers)[10] : 0.0);
    }
    if (positions.empty() || !single_plate) return kept;
    const auto [min_x, max_x] = std::minmax_element(positions.begin(), positions.end(),
                                                    [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto [min_y, max_y] = std::minmax_element(positions.begin(), positions.end(),
                                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    // Compares item positions, not their boxes. Items at x 100 and 520 are 420 apart, over the
    // limit of 400, so they are taken to lie on several plates, and one common shift is not
    // applied.
    if (max_x->first - min_x->first > MULTIPLATE_SPAN_MM || max_y->second - min_y->second > MULTIPLATE_SPAN_MM) {
        return kept;
    }
    return place_layout(layout, src_outline, ref_outline, margin);
}

// Plans each plate by itself and returns one optional move per build item, in the order of the
// items. Plate numbers are 0-based. An item with no plate, or one outside the range, gets no move
// and stays where it is.
PlatesPlacement plan_plates(const std::vector<project::BuildItem>& items, const std::vector<std::optional<int>>& plate_of,
                            int plates, const std::function<std::array<double, 2>(int)>& source_origin,
                            const std::vector<std::string>& src_outline, const std::vector<std::string>& ref_outline,
                            double margin) {
    PlatesPlacement out;
    out.moves.assign(items.size(), std::nullopt);
    const BedRect ref = outline_rect(ref_outline);
    const project::PlateGrid target{{ref.min_x, ref.min_y, ref.max_x, ref.max_y}, plates};
    // The lower bound of 0 keeps a negative plate count from turning into a huge size in the cast.
    std::vector<std::vector<std::size_t>> on_plate(static_cast<std::size_t>(std::max(plates, 0)));
    for (std::size_t i = 0; i < items.size() && i < plate_of.size(); ++i) {
        if (plate_of[i] && *plate_of[i] >= 0 && *plate_of[i] < plates) on_plate[static_cast<std::size_t>(*plate_of[i])].push_back(i);
    }
    for (int plate = 0; plate < plates; ++plate) {
        const auto& members = on_plate[static_cast<std::size_t>(plate)];
        PlatePlacement record;
        record.plate = plate;
        record.items = members.size();
        // An empty plate is still recorded, so the records stay one per plate and the report can
        // name it.
        if (members.empty()) {
            out.plates.push_back(std::move(record));
            continue;
        }
        const auto from = source_origin(plate);
        const auto to = target.origin(plate);
        project::Box layout;
        for (const std::size_t i : members) {
            const project::Box& box = items[i].box;
            if (box.empty()) continue;
            for (int k = 0; k < 2; ++k) {
                // Subtracting the plate's own origin in the source makes x and y relative to that
                // plate, as place_layout expects. Plates are laid out in x and y only, so z is
                // taken as it is.
                layout.min[k] = std::min(layout.min[k], box.min[k] - from[k]);
                layout.max[k] = std::max(layout.max[k], box.max[k] - from[k]);
            }
            layout.min[2] = std::min(layout.min[2], box.min[2]);
            layout.max[2] = std::max(layout.max[2], box.max[2]);
        }
        record.placement = place_layout(layout.empty() ? std::nullopt : std::optional<project::Box>(layout), src_outline,
                                        ref_outline, margin);
        // Every plate is placed as the first one would be, then laid on its own plate of the target's grid.
        const std::array<double, 2> move = {record.placement.dx - from[0] + to[0], record.placement.dy - from[1] + to[1]};
        for (const std::size_t i : members) out.moves[i] = move;
        out.plates.push_back(std::move(record));
    }
    return out;
}

// Moves pair with the item tags by position, so they must follow document order. Items past the
// end of a shorter list stay put, as do those with no move, a move of nearly zero or an unreadable
// transform. The count, when asked for, is of the items actually changed.
std::string move_build_items(std::string model_xml, const ItemMoves& moves, std::size_t* moved) {
    if (moved) *moved = 0;
    const std::vector<StartTag> tags = item_tags(model_xml);
    std::vector<TextEdit> edits;
    for (std::size_t i = 0; i < tags.size() && i < moves.size(); ++i) {
        const StartTag& tag = tags[i];
        if (!moves[i] || (std::fabs((*moves[i])[0]) < 1e-06 && std::fabs((*moves[i])[1]) < 1e-06)) continue;
        const auto [dx, dy] = *moves[i];
        const ItemTransform t = transform_of(tag);
        if (!t.readable) continue;
        if (!t.numbers) {
            // No transform: the identity with the move, after the item's last attribute.
            const std::size_t at =
                tag.attributes.empty() ? tag.start + 1 + tag.name.size() : tag.attributes.back().value_end + 1;
            // Equal start and end make this an insertion that replaces no text.
            edits.push_back({at, at, " transform=\"" + added_transform(dx, dy) + "\""});
            continue;
        }
        const TagAttribute& attribute = *tag.attribute("transform");
        edits.push_back({attribute.value_start, attribute.value_end, moved_transform(attribute.value, *t.numbers, dx, dy)});
    }
    // Every offset refers to the text before editing, so the edits are gathered first and applied
    // together; changing the text inside the loop would shift the offsets of later tags.
    std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
    apply_edits(model_xml, edits);
    if (moved) *moved = edits.size();
    return model_xml;
}

std::string move_build_items(std::string model_xml, double dx, double dy, std::size_t* moved) {
    if (moved) *moved = 0;
    if (std::fabs(dx) < 1e-06 && std::fabs(dy) < 1e-06) return model_xml;
    const ItemMoves all(item_tags(model_xml).size(), std::array<double, 2>{dx, dy});
    return move_build_items(std::move(model_xml), all, moved);
}

// Gives the parsed part the same transforms that the text version writes, sparing a new parse. The
// text must be the one the part was read from, before any move: an inserted attribute would shift
// the offsets compared here. False means that text and part do not match, and the part is then
// unchanged.
bool move_build_items(project::ModelPart& model, std::string_view model_xml, const ItemMoves& moves) {
    auto& items = model.build;
    const std::vector<StartTag> tags = item_tags(model_xml);
    if (tags.size() != items.size()) return false;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The part keeps where each item's start tag begins in the text it was read from.
        if (items[i].offset != tags[i].start) return false;
    }
    // Runs only after every offset has matched, so a mismatch cannot leave the part half moved.
    for (std::size_t i = 0; i < tags.size() && i < moves.size(); ++i) {
        if (!moves[i] || (std::fabs((*moves[i])[0]) < 1e-06 && std::fabs((*moves[i])[1]) < 1e-06)) continue;
        const auto [dx, dy] = *moves[i];
        const ItemTransform t = transform_of(tags[i]);
        if (!t.readable) continue;
        items[i].transform = t.numbers ? moved_transform(tags[i].attribute("transform")->value, *t.numbers, dx, dy)
                                       : added_transform(dx, dy);
    }
    return true;
}

bool move_build_items(project::ModelPart& model, std::string_view model_xml, double dx, double dy) {
    // A move of nearly zero succeeds without comparing part and text, since nothing would be
    // changed.
    if (std::fabs(dx) < 1e-06 && std::fabs(dy) < 1e-06) return true;
    const ItemMoves all(item_tags(model_xml).size(), std::array<double, 2>{dx, dy});
    return move_build_items(model, model_xml, all);
}

std::size_t build_item_count(std::string_view model_xml) { return item_tags(model_xml).size(); }

// Joins the boxes of the build items in all three axes. Items with an empty box are skipped, and
// nothing is returned when no item has geometry, which place_layout takes as no layout to check.
std::optional<project::Box> layout_box(const project::ModelParts& parts, const std::string& root,
                                       const project::NonPrintingParts* skip) {
    project::Box all;
    for (const auto& item : project::build_items(parts, root, skip)) {
        if (item.box.empty()) continue;
        for (int k = 0; k < 3; ++k) {
            all.min[k] = std::min(all.min[k], item.box.min[k]);
            all.max[k] = std::max(all.max[k], item.box.max[k]);
        }
    }
    if (all.empty()) return std::nullopt;
    return all;
}

Json placement_record(const Placement& placement, std::string_view printer_name) {
    const Language language = current_language();
    const Json printer = printer_piece(printer_name);
    Json record = Json::object();
    // Indexed by the numeric value of the rule, as is the list of messages below, so both must
    // stay in the order of the PlacementRule enumerators.
    static constexpr std::array<const char*, 4> RULES = {"kept", "shifted", "centred", "does_not_fit"};
    record["rule"] = RULES[static_cast<std::size_t>(placement.rule)];
    record["dx"] = std::round(placement.dx * 1000) / 1000;
    record["dy"] = std::round(placement.dy * 1000) / 1000;
    const bool moved = placement.rule != PlacementRule::kept;
    // A kept placement may still hold a tiny remainder in dx and dy, so zero is used for the texts
    // and "before" and "after" come out the same.
    const double dx = moved ? placement.dx : 0, dy = moved ? placement.dy : 0;
    if (placement.layout) {
        record["before"] = span(*placement.layout, 0, 0);
        record["after"] = span(*placement.layout, dx, dy);
    }
    const std::string where = placement.layout ? " (" + span(*placement.layout, dx, dy) + ")" : "";
    const std::string by = mm(dx) + " mm, " + mm(dy) + " mm";
    static constexpr std::array<const char*, 4> MESSAGES = {"placement.record.kept", "placement.record.shifted",
                                                            "placement.record.centred", "placement.record.does_not_fit"};
    record["message"] = message_text(MESSAGES[static_cast<std::size_t>(placement.rule)], language,
                                     Json{{"where", where}, {"by", by}, {"printer", printer}});
    return record;
}

std::optional<report::Warning> placement_warning(const Placement& placement, const std::vector<std::string>& ref_outline,
                                         std::string_view printer_name) {
    // Only a layout that is too large warns; a centred one is covered by its record alone. The
    // message compares the two sizes, while the evidence gives the coordinates after the move.
    if (placement.rule != PlacementRule::does_not_fit || !placement.layout) return std::nullopt;
    const BedRect bed = outline_rect(ref_outline);
    const project::Box& box = *placement.layout;
    const std::string layout = mm(box.max[0] - box.min[0]) + " × " + mm(box.max[1] - box.min[1]) + " mm";
    const std::string area = mm(bed.max_x - bed.min_x) + " × " + mm(bed.max_y - bed.min_y) + " mm";
    report::Warning warning;
    warning.code = "placement.does_not_fit";
    warning.message = message_text("placement.does_not_fit", current_language(),
                                   Json{{"layout", layout}, {"printer", printer_piece(printer_name)}, {"bed", area}});
    warning.evidence = Json{{"layout", span(box, placement.dx, placement.dy)},
                            {"bed", "x " + mm(bed.min_x) + "…" + mm(bed.max_x) + ", y " + mm(bed.min_y) + "…" + mm(bed.max_y)}};
    return warning;
}

// Collects one entry and one sentence per plate, then joins the sentences into a single message.
// The offsets and spans are relative to each plate's own origin, so they differ from the moves
// given to the items, which also include the step between the two grids.
Json plates_record(const PlatesPlacement& placement, std::string_view printer_name) {
    const Language language = current_language();
    static constexpr std::array<const char*, 4> RULES = {"kept", "shifted", "centred", "does_not_fit"};
    Json record = Json::object();
    record["rule"] = "per_plate";
    Json plates = Json::array();
    std::vector<std::string> said;
    for (const auto& plate : placement.plates) {
        const Placement& p = plate.placement;
        const std::string number = std::to_string(plate.plate + 1);
        Json entry = Json::object();
        entry["plate"] = plate.plate + 1;
        entry["objects"] = plate.items;
        // An empty plate was never placed, so its entry carries no rule or offsets and it gets a
        // sentence of its own.
        if (plate.items == 0) {
            plates.push_back(std::move(entry));
            said.push_back(message_text("placement.plate.empty", language, Json{{"plate", number}}));
            continue;
        }
        entry["rule"] = RULES[static_cast<std::size_t>(p.rule)];
        entry["dx"] = std::round(p.dx * 1000) / 1000;
        entry["dy"] = std::round(p.dy * 1000) / 1000;
        if (p.layout) {
            entry["before"] = span(*p.layout, 0, 0);
            entry["after"] = span(*p.layout, p.dx, p.dy);
        }
        const std::string where = p.layout ? " (" + span(*p.layout, p.dx, p.dy) + ")" : "";
        const std::string by = mm(p.dx) + " mm, " + mm(p.dy) + " mm";
        static constexpr std::array<const char*, 4> WHAT = {"placement.plate.kept", "placement.plate.shifted",
                                                            "placement.plate.centred", "placement.plate.does_not_fit"};
        said.push_back(message_text(
            "placement.plate", language,
            Json{{"plate", number},
                 {"objects", message_piece(plate.items == 1 ? "placement.objects.one" : "placement.objects",
                                           Json{{"count", plate.items}})},
                 {"what", message_piece(WHAT[static_cast<std::size_t>(p.rule)], Json{{"by", by}})},
                 {"where", where}}));
        plates.push_back(std::move(entry));
    }
    record["plates"] = std::move(plates);
    record["message"] = message_text(
        "placement.per-plate", language,
        Json{{"printer", printer_piece(printer_name)},
             {"count", placement.plates.size()},
             {"plates", text::join(said, message_text("placement.per-plate.between", language))}});
    return record;
}

// Gives one warning for each plate whose layout is too large, in plate order, so a project can
// yield several. Each carries its plate number, counted from 1, in both the message and the
// evidence.
std::vector<report::Warning> plates_warnings(const PlatesPlacement& placement, const std::vector<std::string>& ref_outline,
                                     std::string_view printer_name) {
    std::vector<report::Warning> out;
    const Language language = current_language();
    for (const auto& plate : placement.plates) {
        const Placement& p = plate.placement;
        if (p.rule != PlacementRule::does_not_fit || !p.layout) continue;
        const BedRect bed = outline_rect(ref_outline);
        const project::Box& box = *p.layout;
        const std::string number = std::to_string(plate.plate + 1);
        const std::string layout = mm(box.max[0] - box.min[0]) + " × " + mm(box.max[1] - box.min[1]) + " mm";
        const std::string area = mm(bed.max_x - bed.min_x) + " × " + mm(bed.max_y - bed.min_y) + " mm";
        report::Warning warning;
        warning.code = "placement.does_not_fit";
        warning.message = message_text(
            "placement.does_not_fit.of-plate", language,
            Json{{"plate", number}, {"layout", layout}, {"printer", printer_piece(printer_name)}, {"bed", area}});
        warning.evidence = Json{{"plate", plate.plate + 1},
                                {"layout", span(box, p.dx, p.dy)},
                                {"bed", "x " + mm(bed.min_x) + "…" + mm(bed.max_x) + ", y " + mm(bed.min_y) + "…" + mm(bed.max_y)}};
        out.push_back(std::move(warning));
    }
    return out;
}

}  // namespace plyv::writer
