// Generated and rewritten metadata documents: model settings, slice info, per-layer G-code, PrusaSlicer painting.
#include "backend/writer/metadata_helpers.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "backend/project/archive_members.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/start_tags.hpp"
#include "backend/writer/xml_walk.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::writer {
namespace {

// Builds and edits the small documents through two routes. For a source without model settings,
// object ids, per-object extruders and a filament count are picked out of the archive's texts by
// regexes and a hand-written scanner, then joined as strings in render_model_settings. Existing
// documents are changed either as a parsed tree (slice info) or as a list of TextEdits against the
// original text (painting, per-layer G-code), which apply_edits needs sorted and free of overlaps.
// Input that does not parse as XML comes back as it was. A FilamentNumbers, when passed in,
// renumbers extruders on the way.
constexpr std::string_view MMU_ATTRIBUTE = "slic3rpe:mmu_segmentation";

bool lists(const std::vector<std::string>& names, std::string_view member) {
    return std::find(names.begin(), names.end(), member) != names.end();
}

// The regex must have a capture group 1. Results keep text order and duplicates, and are copied
// into strings, so they outlive `text`.
std::vector<std::string> first_groups(const re::Regex& regex, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& m : regex.find_all(text)) out.push_back(m.str(1));
    return out;
}

// Attribute-value escaping of the serialised form, for the one caller-supplied value we write ourselves.
std::string escape_attribute(std::string_view value) {
    std::string out;
    // Works one input character at a time and never looks at its own output, so the "&" of an
    // inserted entity is not escaped again: `a&b"` becomes `a&amp;b&quot;`.
    for (char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // Line breaks and tabs go out as character references because an XML reader turns
            // literal ones inside an attribute value into spaces.
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#09;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The id goes in unescaped, so it has to be plain digits, which is what the id regexes below
// capture.
std::string instance_block(const std::string& id, int instance) {
    return "  <model_instance>\n"
           "   <metadata key=\"object_id\" value=\"" + id + "\"/>\n"
           "   <metadata key=\"instance_id\" value=\"" + std::to_string(instance) + "\"/>\n"
           "   <metadata key=\"identify_id\" value=\"" + id + "\"/>\n"
           "  </model_instance>\n";
}

std::string render_model_settings(const detail::ModelIds& ids, const std::map<std::string, std::string>& extruders,
                                  int filament_count, writer::FilamentNumbers* numbers) {
    std::string maps;
    // The source's count decides whether the entry is written at all, but with `numbers` its
    // length is the target's count: 3 source filaments and a target of 4 give "1 1 1 1". With 0 or
    // 1 source filament there is no entry.
    if (filament_count > 1) {
        std::vector<std::string> toolheads;  // nozzle groups
        const int listed = numbers ? numbers->target_count() : filament_count;
        // A nozzle group per filament (the U1 has one), not a toolhead.
        for (int i = 0; i < listed; ++i) toolheads.push_back("1");
        maps = "  <metadata key=\"filament_maps\" value=\"" + text::join(toolheads, " ") + "\"/>\n";
    }
    // Leaves the <plate> element open: the caller adds the instances and the closing tag. It reads
    // `maps` by reference, so that string must be complete before the first call.
    const auto plate_head = [&](std::size_t number) {
        return " <plate>\n"
               "  <metadata key=\"plater_id\" value=\"" + std::to_string(number) + "\"/>\n"
               "  <metadata key=\"plater_name\" value=\"plate-" + std::to_string(number) + "\"/>\n"
               "  <metadata key=\"locked\" value=\"false\"/>\n"
               "  <metadata key=\"filament_map_mode\" value=\"Auto For Flush\"/>\n" + maps;
    };
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    // Without a plate list everything goes on one plate. The build items are what is actually
    // placed; the object ids stand in only when there are no build items.
    if (ids.plates.empty()) {
        out += plate_head(1);
        for (const auto& id : ids.build_ids.empty() ? ids.object_ids : ids.build_ids) out += instance_block(id, 0);
        out += " </plate>\n";
    }
    // Plates are numbered from 1, so ids.plates[0] becomes plater_id 1 and "plate-1". The loop
    // does nothing when the branch above has written its single plate.
    for (std::size_t k = 0; k < ids.plates.size(); ++k) {
        out += plate_head(k + 1);
        for (const auto& [id, instance] : ids.plates[k]) out += instance_block(id, instance);
        out += " </plate>\n";
    }
    // One entry per object of the model, whether or not a plate lists it.
    for (const auto& id : ids.object_ids) {
        auto extruder = extruders.find(id);
        // An object without a known extruder counts as using slot 1, and that default goes through
        // the remap below like a value that was read.
        std::string value = extruder != extruders.end() ? extruder->second : "1";
        // Only a number from 1 to INT32_MAX is remapped, which keeps the cast to int exact. Any
        // other value, such as "0", is written as it was read.
        if (auto slot = text::parse_int(value); numbers && slot && *slot >= 1 && *slot <= INT32_MAX) {
            value = std::to_string(numbers->moved(static_cast<int>(*slot), 1, "model_settings.config"));
        }
        out += "  <object id=\"" + id + "\">\n";
        out += "   <metadata key=\"extruder\" value=\"" + value + "\"/>\n";
        out += "  </object>\n";
    }
    out += "</config>\n";
    return out;
}

}  // namespace

namespace detail {

// Opens the archive anew on every call, so a caller that already holds a text should use the
// overloads that take it.
std::string read_zip_text(const std::string& archive_path, std::string_view member) {
    zip::Reader archive(archive_path);
    return utf8::decode_lossy(archive.read(member));
}

std::vector<std::string> model_object_ids(std::string_view model_xml) {
    // Other attributes may come before the id. The \b before "id" keeps it from matching the tail
    // of a longer name: `<object id="4" pid="2">` yields 4, not 2.
    static const re::Regex object_id(R"re(<object\b[^>]*\bid=["'](\d+)["'])re");
    return first_groups(object_id, model_xml);
}

// Gives the ids in build order with repeats, so an object placed twice is listed twice.
std::vector<std::string> build_object_ids(std::string_view model_xml) {
    static const re::Regex item_object_id(R"re(<item\b[^>]*\bobjectid=["'](\d+)["'])re");
    return first_groups(item_object_id, model_xml);
}

namespace {

// Plain comparisons accept any char value, whereas std::isspace is undefined for the negative ones
// that UTF-8 bytes can become.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Small matcher for the fixed shapes below: literal text, at least one blank, a quoted run of digits.
struct Cursor {
    std::string_view text;
    // Must stay at or below text.size(), since substr throws beyond it. It holds because the
    // cursor only advances over characters it has matched.
    std::size_t at;
    // Moves past the word only on a match; on a mismatch the cursor stays where it was.
    bool literal(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    // Fails when there is no blank at all, which is what rejects `<objects id="1">` after
    // "<object" has been found.
    bool blanks() {
        const std::size_t from = at;
        while (at < text.size() && is_space(text[at])) ++at;
        return at > from;
    }
    // The result is a view into `text` without the quotes. After a failure the cursor may already
    // stand past the opening quote and some digits, so the caller has to give it up.
    std::optional<std::string_view> quoted_digits() {
        if (!literal("\"")) return std::nullopt;
        const std::size_t from = at;
        while (at < text.size() && is_digit(text[at])) ++at;
        if (at == from || !literal("\"")) return std::nullopt;
        // `at` is already past the closing quote. For `"12"` at position 10, `from` is 11 and `at`
        // is 14, so the length is 14 - 1 - 11 = 2.
        return text.substr(from, at - 1 - from);
    }
};

// `end` is one past the match, and `number` points into the scanned text, which must outlive it.
struct Found {
    std::size_t start, end;  // of the whole match
    std::string_view number;
};

// `<object\s+id="(\d+)"[^>]*>` everywhere, in order. Without a '>' ahead no later start can match either,
// so the scan stops instead of trying every one of them against the rest of the text.
std::vector<Found> object_starts(std::string_view text) {
    std::vector<Found> out;
    for (std::size_t at = text.find("<object"); at != std::string_view::npos; at = text.find("<object", at + 1)) {
        Cursor c{text, at + 7};
        std::optional<std::string_view> id;
        // The id has to be the first attribute. The order of the tests matters: each one starts
        // where the one before left the cursor.
        if (!c.blanks() || !c.literal("id=") || !(id = c.quoted_digits())) continue;
        const std::size_t close = text.find('>', c.at);
        if (close == std::string_view::npos) break;
        out.push_back({at, close + 1, *id});
    }
    return out;
}

// `<metadata\s+type="object"\s+key="extruder"\s+value="(\d+)"` everywhere, in order.
std::vector<Found> extruder_entries(std::string_view text) {
    std::vector<Found> out;
    for (std::size_t at = text.find("<metadata"); at != std::string_view::npos; at = text.find("<metadata", at + 1)) {
        Cursor c{text, at + 9};
        std::optional<std::string_view> value;
        // Only this order of attributes counts. The recorded end is just past the value's closing
        // quote, not the end of the tag.
        if (c.blanks() && c.literal("type=\"object\"") && c.blanks() && c.literal("key=\"extruder\"") && c.blanks() &&
            c.literal("value=") && (value = c.quoted_digits()))
            out.push_back({at, c.at, *value});
    }
    return out;
}

}  // namespace

// The successive matches of `<object\s+id="(\d+)"[^>]*>.*?<metadata\s+type="object"\s+key="extruder"\s+value="(\d+)"`
// (dot matching line breaks) in one pass: each object takes the first extruder entry after its start tag, and the
// search goes on after that entry, so an object without its own entry takes the next object's.
std::map<std::string, std::string> prusa_object_extruders(std::string_view prusa_model_config) {
    // Both lists are sorted by position, so the two indexes below only move forward and the
    // pairing takes linear time.
    const std::vector<Found> objects = object_starts(prusa_model_config);
    const std::vector<Found> entries = extruder_entries(prusa_model_config);
    std::map<std::string, std::string> out;
    std::size_t resume = 0, next_object = 0, next_entry = 0;
    while (true) {
        while (next_object < objects.size() && objects[next_object].start < resume) ++next_object;
        if (next_object == objects.size()) break;
        const Found& object = objects[next_object];
        while (next_entry < entries.size() && entries[next_entry].start < object.end) ++next_entry;
        if (next_entry == entries.size()) break;  // no entry after this object, hence none after any later one
        // If an object id occurs again, the later match overwrites the earlier one.
        out[std::string(object.number)] = std::string(entries[next_entry].number);
        // Objects that start before this point are skipped. If object 1 has no entry and object 2
        // has extruder 3, object 1 takes the 3, the search resumes behind that entry, and the map
        // holds only 1 -> 3.
        resume = entries[next_entry].end;
    }
    return out;
}

// Counts the non-blank parts of the first matching line: `; filament_settings_id = A;B;` gives 2.
// Without such a line it returns 0, and the rendered settings then have no filament_maps.
int source_filament_count(std::string_view prusa_config) {
    static const re::Regex ids_line(R"re(^; filament_settings_id = (.+)$)re", re::kMultiline);
    auto m = ids_line.find(prusa_config);
    if (!m) return 0;
    int count = 0;
    for (const auto& part : text::split(m->group(1), ";")) {
        if (!text::trim(part).empty()) ++count;
    }
    return count;
}

// Leaves `plates` empty, which means one plate; a caller that knows of several fills it in
// afterwards.
ModelIds model_ids(std::string_view model_xml) { return {model_object_ids(model_xml), build_object_ids(model_xml)}; }

std::vector<std::string> model_object_ids(const std::vector<std::string>& member_names,
                                          const std::string& archive_path) {
    // read_zip_text throws for an absent member, so this check is what turns a missing model part
    // into an empty list. The three overloads below guard their members the same way.
    if (!lists(member_names, project::MODEL_3D)) return {};
    return model_object_ids(read_zip_text(archive_path, project::MODEL_3D));
}

std::vector<std::string> build_object_ids(const std::vector<std::string>& member_names,
                                          const std::string& archive_path) {
    if (!lists(member_names, project::MODEL_3D)) return {};
    return build_object_ids(read_zip_text(archive_path, project::MODEL_3D));
}

std::map<std::string, std::string> prusa_object_extruders(const std::vector<std::string>& member_names,
                                                          const std::string& archive_path) {
    if (!lists(member_names, project::PRUSA_MODEL_CONFIG)) return {};
    return prusa_object_extruders(read_zip_text(archive_path, project::PRUSA_MODEL_CONFIG));
}

int source_filament_count(const std::vector<std::string>& member_names, const std::string& archive_path) {
    if (!lists(member_names, project::PRUSA_CONFIG)) return 0;
    return source_filament_count(read_zip_text(archive_path, project::PRUSA_CONFIG));
}

// `member_names` must describe the archive at `archive_path`: a name that is listed but not in the
// archive makes the read throw. The extruders and the filament count are still read from it here;
// only the ids come from the caller.
std::string minimal_model_settings(const ModelIds& ids, const std::vector<std::string>& member_names,
                                   const std::string& archive_path, writer::FilamentNumbers* numbers) {
    return render_model_settings(ids, prusa_object_extruders(member_names, archive_path),
                                 source_filament_count(member_names, archive_path), numbers);
}

}  // namespace detail

std::string minimal_model_settings(const std::vector<std::string>& member_names, const std::string& archive_path) {
    detail::ModelIds ids;
    // One read of the model part serves both id lists.
    if (lists(member_names, project::MODEL_3D)) ids = detail::model_ids(detail::read_zip_text(archive_path, project::MODEL_3D));
    // No `numbers` are passed, so the extruders keep the source's numbering.
    return detail::minimal_model_settings(ids, member_names, archive_path);
}

std::size_t mmu_paint_count(std::string_view model_xml) {
    std::size_t count = 0;
    // Steps over the whole name after each hit; searching from the same position would find it
    // again forever.
    for (std::size_t at = 0; (at = model_xml.find(MMU_ATTRIBUTE, at)) != std::string_view::npos;
         at += MMU_ATTRIBUTE.size()) {
        ++count;
    }
    return count;
}

// A start tag that already has a paint_color gives it up to the painting rather than holding it twice.
bool mmu_paint_edit(const xml::TagAttribute& a, std::string_view model_xml, std::vector<writer::TextEdit>& edits) {
    if (a.name == "paint_color") {
        // Removed because a tag holding the same attribute name twice is not well-formed XML.
        edits.push_back({a.start, a.end, ""});
    } else if (a.name == MMU_ATTRIBUTE) {
        // a.end is one past the closing quote. Reusing that quote character keeps a value valid
        // that contains the other kind.
        const char quote = model_xml[a.end - 1];
        // The replacement opens with a blank because the attribute's range includes the one before
        // its name.
        edits.push_back({a.start, a.end, std::string(" paint_color=") + quote + std::string(a.value) + quote});
    } else {
        return false;
    }
    return true;
}

bool mmu_paint_edits(const xml::Token& tag, std::string_view model_xml, std::vector<writer::TextEdit>& edits) {
    // This test has to come first: mmu_paint_edit on its own would also drop the paint_color of a
    // tag that has no painting to replace it.
    if (tag.attribute(MMU_ATTRIBUTE) == nullptr) return false;
    // Attributes are taken in the order of the tag, which keeps `edits` sorted as apply_edits
    // needs.
    for (const auto& a : tag.attributes) mmu_paint_edit(a, model_xml, edits);
    return true;
}

std::pair<std::string, std::size_t> translate_prusa_mmu_paint(std::string model_xml) {
    const std::size_t count = mmu_paint_count(model_xml);
    // A plain text search settles the common unpainted case without tokenizing a large model.
    if (count == 0) return {std::move(model_xml), 0};
    // Through the markup, so text that merely looks like the attribute stays text.
    std::vector<writer::TextEdit> edits;
    const bool whole = xml::tokenize(model_xml, [&](const xml::Token& token) {
        if (token.kind == xml::Token::StartTag) mmu_paint_edits(token, model_xml, edits);
    });
    // Edits gathered before the tokenizer gave up are discarded, so the text is never half
    // converted, yet the count is still returned.
    if (!whole) return {std::move(model_xml), count};  // not XML: nothing a reader could take anyway
    writer::apply_edits(model_xml, edits);
    return {std::move(model_xml), count};
}

std::string minimal_slice_info(std::string_view printer_model) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<config>\n"
           " <header>\n"
           "  <header_item key=\"X-BBL-Client-Type\" value=\"slicer\"/>\n"
           "  <header_item key=\"X-BBL-Client-Version\" value=\"02.00.00.00\"/>\n"
           " </header>\n"
           " <plate>\n"
           "  <metadata key=\"index\" value=\"1\"/>\n"
           "  <metadata key=\"printer_model_id\" value=\"" +
           escape_attribute(printer_model) +
           "\"/>\n"
           " </plate>\n"
           "</config>\n";
}

std::string rewrite_slice_info(std::string_view xml_text, std::string_view printer_model) {
    auto doc = xml::Document::parse(xml_text);
    if (!doc) return std::string(xml_text);
    // What the source's slicer computed when it last sliced describes another printer's print.
    static const std::set<std::string_view> results = {"object", "filament", "warning", "layer_filament_lists"};
    static const std::set<std::string_view> result_keys = {"prediction", "weight", "outside", "support_used"};
    // Elements are only collected during the walk and removed after it, since removing a node
    // while the traversal stands on it would break the step to the next one.
    std::vector<xml::Node> stale;
    writer::for_each_element(doc->root(), [&](xml::Node element) {
        // A missing attribute reads as an empty string here, so an element without a key matches
        // none of the keys below.
        const std::string_view key = element.attribute("key").value();
        if (key == "printer_model_id") xml::set_attribute(element, "value", printer_model);
        // Only direct children of a plate are dropped. There, `<metadata key="weight" .../>` goes
        // while key="index" stays, and an <object> elsewhere in the document is kept.
        const bool in_plate = std::string_view(element.parent().name()) == "plate";
        if (in_plate && (results.count(element.name()) != 0 ||
                         (std::string_view(element.name()) == "metadata" && result_keys.count(key) != 0))) {
            stale.push_back(element);
        }
    });
    for (auto& element : stale) {
        // Its indentation goes with it.
        if (auto before = element.previous_sibling(); before && before.type() == pugi::node_pcdata) {
            // The text node goes first: once the element is removed it can no longer be asked for
            // its previous sibling.
            element.parent().remove_child(before);
        }
        element.parent().remove_child(element);
    }
    return doc->serialise();
}

std::string rewrite_custom_gcode_per_layer(std::string_view xml_text, std::string_view pause_gcode,
                                           writer::FilamentNumbers* numbers) {
    // The edits below rely on byte positions of start tags, so they are made only in text that
    // parses.
    if (!xml::is_well_formed(xml_text)) return std::string(xml_text);
    // Edited in place: custom G-code often spans lines inside its attribute, and a reader of a re-serialised
    // document would get it back as one line.
    std::vector<writer::TextEdit> edits;
    for (const auto& layer : writer::start_tags(xml_text, "layer")) {
        const auto* type = layer.attribute("type");
        const auto* gcode = layer.attribute("gcode");
        if (type && type->value == "1") {
            if (gcode) {
                edits.push_back(writer::set_value(*gcode, pause_gcode));
            } else {
                // The new attribute goes right behind the last one's closing quote, as an edit of
                // zero length. For `<layer type="1"/>` value_end is 14, so it is inserted at 15.
                // `attributes` cannot be empty, because `type` was found in it.
                const std::size_t at = layer.attributes.back().value_end + 1;
                edits.push_back({at, at, " gcode=\"" + writer::attribute_text(pause_gcode) + "\""});
            }
        }
        const auto* extruder = layer.attribute("extruder");
        // The renumbering applies to entries of every type, pauses included.
        if (!numbers || !extruder) continue;
        auto slot = text::parse_int(extruder->value);
        // 0 means "every extruder" to the slicer; it names no filament.
        if (!slot || *slot < 1 || *slot > INT32_MAX) continue;
        const int moved = numbers->moved(static_cast<int>(*slot), 1, std::string("custom_gcode_per_layer.xml"));
        // A number that stays the same produces no edit, so its bytes remain as they were.
        if (moved != *slot) edits.push_back(writer::set_value(*extruder, std::to_string(moved)));
    }
    // A layer's gcode edit is added before its extruder edit, whichever attribute stands first in
    // the tag, so the list can be out of order until sorted.
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::string out(xml_text);
    writer::apply_edits(out, edits);
    // Added only after the edits, because their positions count from the start of the original
    // text.
    if (!text::starts_with(out, "<?xml")) out.insert(0, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    return out;
}

}  // namespace plyv::writer
