// Source plates of multi-plate projects, and the per-plate facts the target needs beside them.
#include "backend/writer/plate_layout.hpp"

#include <algorithm>
#include <map>

#include "backend/project/plate_grid.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/start_tags.hpp"

namespace plyv::writer {
namespace {

// Works out which plate each build item of a source project stands on, and adapts settings and
// root model text to match. An instance is an object id plus a running count, and the plate lists,
// `slicer_plates` and `instances_by_plate` all rely on that same numbering. `slicer_plates` and
// `prusa_beds` each fill a SourcePlates whose `plate_of` runs parallel to the build items, and
// `instances_by_plate` turns it round into one list per plate. The functions that change model
// text collect edits against the untouched text first and apply them together at the end.
constexpr std::size_t MAX_PLATES = 36;

project::Rect rect_of(const std::vector<std::string>& outline) {
    const BedRect r = outline_rect(outline);
    return {r.min_x, r.min_y, r.max_x, r.max_y};
}

// The qualified form needs a colon right before the local name: `p:path` matches `path`, `mypath`
// does not.
bool is_attribute(std::string_view name, std::string_view local) {
    return name == local || (name.size() > local.size() && text::ends_with(name, local) &&
                             name[name.size() - local.size() - 1] == ':');
}

// Keeps the colon, so the result can go straight before a local name: `p:UUID` gives `p:`, a plain
// `UUID` gives an empty string.
std::string prefix_of(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}


}  // namespace

// The count starts at zero for each id and rises in build order: items 4, 7, 4 become (4,0),
// (7,0), (4,1). Filtering or reordering the items beforehand would change which instance each one
// is.
std::vector<InstanceRef> instances_of(const std::vector<project::BuildItem>& items) {
    std::vector<InstanceRef> out;
    std::map<std::string, int> seen;
    for (const auto& item : items) out.push_back({item.id, seen[item.id]++});
    return out;
}

bool saved_with_multiple_beds(std::string_view model_xml) {
    // The application's metadata sits among the first lines, before any mesh.
    const std::size_t at = model_xml.substr(0, 1 << 16).find("name=\"Application\"");
    if (at == std::string_view::npos) return false;
    // The value is the text from the end of the metadata tag to the next '<'. The 64 KiB limit
    // applies to finding the name only.
    const std::size_t open = model_xml.find('>', at), close = model_xml.find('<', at);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    const std::string application = text::trim(model_xml.substr(open + 1, close - open - 1));
    constexpr std::string_view PRUSA = "PrusaSlicer-";
    if (!text::starts_with(application, PRUSA)) return false;
    const auto numbers = text::split(std::string_view(application).substr(PRUSA.size()), ".");
    if (numbers.size() < 2) return false;
    const auto major = text::parse_int(numbers[0]), minor = text::parse_int(numbers[1]);
    // Compared as numbers, not as text, so 2.10 counts as later than 2.9: `PrusaSlicer-2.8.1`
    // gives false, `PrusaSlicer-2.9.0` and `PrusaSlicer-3.0.0` give true.
    return major && minor && (*major > 2 || (*major == 2 && *minor >= 9));
}

std::optional<SourcePlates> slicer_plates(const std::vector<project::BuildItem>& items,
                                          const std::vector<std::vector<InstanceRef>>& lists,
                                          const std::vector<std::string>& src_outline) {
    // The target holds at most 36 plates: more is no layout it could show.
    if (lists.size() < 2 || lists.size() > MAX_PLATES) return std::nullopt;
    const project::PlateGrid grid{rect_of(src_outline), static_cast<int>(lists.size())};
    // Without a bed of its own the source's grid is unknown.
    if (grid.bed.max_x <= grid.bed.min_x || grid.bed.max_y <= grid.bed.min_y) return std::nullopt;
    SourcePlates plates;
    plates.count = grid.plates;
    plates.origin = [grid](int plate) { return grid.origin(plate); };
    std::map<std::pair<std::string, int>, int> listed_on;  // the first plate listing an instance
    // Walks the lists backwards so that the lowest plate is written last and wins: an instance
    // listed on plates 1 and 3 ends up on 1.
    for (std::size_t k = lists.size(); k-- > 0;) {
        for (const auto& listed : lists[k]) listed_on[{listed.object_id, listed.instance}] = static_cast<int>(k);
    }
    const auto instances = instances_of(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto found = listed_on.find({instances[i].object_id, instances[i].instance});
        plates.plate_of.push_back(found != listed_on.end() ? std::optional<int>(found->second)
                                                           : grid.plate_touching(items[i].box));
    }
    return plates;
}

std::optional<SourcePlates> prusa_beds(const std::vector<project::BuildItem>& items,
                                       const std::vector<std::string>& src_outline) {
    const project::PrusaBeds beds{rect_of(src_outline)};
    if (beds.bed.max_x <= beds.bed.min_x || beds.bed.max_y <= beds.bed.min_y) return std::nullopt;
    SourcePlates plates;
    // The highest bed in use decides the count, so empty beds below it are included: 3 gives four
    // plates. Zero means that no item lies beyond the first bed, which is no multi-plate source,
    // and 36 would already need a 37th plate.
    int highest = 0;
    for (const auto& item : items) {
        const auto bed = beds.bed_of(item.box);
        if (bed) highest = std::max(highest, *bed);
        plates.plate_of.push_back(bed);
    }
    // Beyond the target's 36 plates the grid means nothing: such a layout is no set of beds.
    if (highest == 0 || highest >= static_cast<int>(MAX_PLATES)) return std::nullopt;
    plates.count = highest + 1;
    plates.origin = [beds](int bed) { return beds.origin(bed); };
    return plates;
}

std::vector<std::vector<InstanceRef>> instances_by_plate(const std::vector<project::BuildItem>& items,
                                                         const SourcePlates& plates) {
    std::vector<std::vector<InstanceRef>> out(static_cast<std::size_t>(plates.count));
    const auto instances = instances_of(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items past the end of `plate_of` are treated like items on no plate. A plate number that
        // is present must be below `plates.count`, as it indexes `out` unchecked.
        const auto plate = i < plates.plate_of.size() ? plates.plate_of[i] : std::nullopt;
        out[static_cast<std::size_t>(plate.value_or(0))].push_back(instances[i]);
    }
    return out;
}

std::optional<SettingsMap> per_plate_settings(const SettingsMap& settings, int plates) {
    if (plates < 2 || !settings.is_object()) return std::nullopt;
    std::optional<SettingsMap> out;
    for (const char* key : {"wipe_tower_x", "wipe_tower_y"}) {
        const Json* value = json::find(settings, key);
        if (value == nullptr || !json::has_content(*value)) continue;
        // A single value becomes a one-entry list, so both forms share the code below. For three
        // plates, 15 becomes [15, 15, 15] and [10, 20] becomes [10, 20, 10].
        Json list = value->is_array() ? *value : Json::array({*value});
        if (list.empty() || list.size() == static_cast<std::size_t>(plates)) continue;
        const Json first = list.front();
        while (list.size() < static_cast<std::size_t>(plates)) list.push_back(first);
        while (list.size() > static_cast<std::size_t>(plates)) list.erase(list.size() - 1);
        // The settings are copied only once a key really changes, so an unset `out` doubles as the
        // answer that nothing had to be done.
        if (!out) out = settings;
        (*out)[key] = std::move(list);
    }
    return out;
}

std::string without_build_items(std::string model_xml, const std::set<std::string>& object_ids) {
    // Tags are searched for from the last "<build" onwards only, so their offsets need `build`
    // added to become positions in the whole text.
    const std::size_t build = model_xml.rfind("<build");
    if (object_ids.empty() || build == std::string::npos) return model_xml;
    std::vector<TextEdit> edits;
    for (const auto& tag : start_tags(std::string_view(model_xml).substr(build), "item")) {
        const auto* object = tag.attribute("objectid");
        if (tag.self_closing && object && object_ids.count(object->value)) edits.push_back({build + tag.start, build + tag.end, ""});
    }
    apply_edits(model_xml, edits);
    return model_xml;
}

// With root object ids up to 5, an item naming object 3 of another part comes to name object 6 and
// loses its path; the new object 6 holds one component with that path and object 3. Every early
// return comes before any edit is applied, so the text then leaves as it arrived.
std::string root_objects_for_part_items(std::string model_xml) {
    const std::size_t build = model_xml.rfind("<build");
    if (build == std::string::npos) return model_xml;
    const std::string_view tail = std::string_view(model_xml).substr(build);
    if (tail.find("path=") == std::string_view::npos) return model_xml;
    std::vector<StartTag> items;
    for (auto& tag : start_tags(tail, "item")) {
        const bool names_a_part = std::any_of(tag.attributes.begin(), tag.attributes.end(), [](const TagAttribute& a) {
            return is_attribute(a.name, "path") && !a.value.empty();
        });
        if (names_a_part) items.push_back(std::move(tag));
    }
    if (items.empty()) return model_xml;

    // Where the new objects go: the end of the resources, which may be an empty element.
    const std::string_view head = std::string_view(model_xml).substr(0, build);
    const auto resources = start_tags(head, "resources");
    if (resources.size() != 1) return model_xml;
    const StartTag& opening = resources.front();
    std::size_t insert_at = opening.end;
    if (!opening.self_closing) {
        insert_at = head.rfind("</resources>");
        if (insert_at == std::string_view::npos || insert_at < opening.end) return model_xml;
    }
    // New ids start one above the highest object id read, or at 1 when there is none. The upper
    // limit keeps the added one within a signed 32-bit range.
    unsigned next_id = 1;
    for (const auto& object : start_tags(head.substr(opening.end, insert_at - opening.end), "object")) {
        if (const auto* id = object.attribute("id")) {
            if (auto n = text::parse_int(id->value); n && *n >= 0 && *n < 0x7fffffff) {
                next_id = std::max(next_id, static_cast<unsigned>(*n) + 1);
            }
        }
    }

    std::string objects;
    std::vector<TextEdit> edits;
    for (const auto& item : items) {
        const unsigned id = next_id++;
        std::string path_name = "p:path", part_object, uuid_prefix;
        bool has_uuid = false;
        std::string rewritten = "<" + std::string(item.name);
        for (const auto& a : item.attributes) {
            if (is_attribute(a.name, "path")) {
                path_name = std::string(a.name);
                continue;
            }
            // The old id is kept for the component, which needs it together with the path; the
            // item itself gets the new root id.
            if (a.name == "objectid") {
                part_object = a.value;
                rewritten += " objectid=\"" + std::to_string(id) + "\"";
                continue;
            }
            if (is_attribute(a.name, "UUID")) {
                has_uuid = true;
                uuid_prefix = prefix_of(a.name);
            }
            rewritten += " " + std::string(a.name) + "=\"" + attribute_text(a.value) + "\"";
        }
        rewritten += item.self_closing ? "/>" : ">";
        const std::string path = item.attribute(path_name)->value;
        // UUIDs in the pattern the target's own slicer family writes, so the production extension stays whole.
        const std::string object_uuid =
            has_uuid ? " " + uuid_prefix + "UUID=\"" + text::printf("%08x-61cb-4c03-9d28-80fed5dfa1dc", id) + "\"" : "";
        // Masking to 16 bits holds the first group at eight hex digits: id 6 gives 00060000 here
        // and 00000006 in the object's UUID.
        const std::string component_uuid =
            has_uuid ? " " + uuid_prefix + "UUID=\"" + text::printf("%04x0000-b206-40ff-9872-83e8017abed1", id & 0xffff) + "\""
                     : "";
        objects += "\n  <object id=\"" + std::to_string(id) + "\"" + object_uuid +
                   " type=\"model\">\n   <components>\n    <component " + path_name + "=\"" + attribute_text(path) +
                   "\" objectid=\"" + attribute_text(part_object) + "\"" + component_uuid +
                   "/>\n   </components>\n  </object>";
        edits.push_back({build + item.start, build + item.end, std::move(rewritten)});
    }
    if (opening.self_closing) {
        std::string element = "<" + std::string(opening.name);
        for (const auto& a : opening.attributes) element += " " + std::string(a.name) + "=\"" + attribute_text(a.value) + "\"";
        edits.push_back({opening.start, opening.end, element + ">" + objects + "\n </" + std::string(opening.name) + ">"});
    } else {
        edits.push_back({insert_at, insert_at, objects.substr(1) + "\n "});
    }
    // The item edits were recorded first, yet the resources edit lies before all of them in the
    // text, so the list is out of order until sorted.
    std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
    apply_edits(model_xml, edits);
    return model_xml;
}

}  // namespace plyv::writer
