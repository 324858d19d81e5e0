// PrusaSlicer volumes as the target's parts.
#include "backend/writer/prusa_volumes.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "backend/project/profile_loader.hpp"
#include "backend/project/settings_translation.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/project/plate_grid.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/plate_layout.hpp"
#include "backend/writer/start_tags.hpp"

namespace plyv::writer {
namespace {

// Takes 1 to 999 as a slot. Everything else (text that is no number, "0", a negative, "1000")
// becomes 0, which the rest of the code reads as "none set" and resolves through the object's slot
// and then slot 1.
int slot_of(std::string_view value) {
    auto n = text::parse_int(value);
    return n && *n > 0 && *n < 1000 ? static_cast<int>(*n) : 0;
}

// A type not listed here, the empty one included, becomes an ordinary part, so a volume without
// volume_type still prints as a piece of the model.
std::string subtype_of(std::string_view volume_type) {
    if (volume_type == "NegativeVolume") return "negative_part";
    if (volume_type == "ParameterModifier") return "modifier_part";
    if (volume_type == "SupportBlocker") return "support_blocker";
    if (volume_type == "SupportEnforcer") return "support_enforcer";
    return "normal_part";
}

// PrusaSlicer's name of a part subtype, for its own readers.
std::string volume_type_of(std::string_view subtype) {
    // The reverse of subtype_of. A type that subtype_of did not know comes back as ModelPart,
    // since it was already folded into normal_part.
    if (subtype == "negative_part") return "NegativeVolume";
    if (subtype == "modifier_part") return "ParameterModifier";
    if (subtype == "support_blocker") return "SupportBlocker";
    if (subtype == "support_enforcer") return "SupportEnforcer";
    return "ModelPart";
}

// Volume facts of the model config, not print settings.
bool volume_fact(std::string_view key) {
    // Keys that prusa_volumes keeps out of a volume's settings: name, volume_type and extruder go
    // to fields of their own, the others are dropped. Without this filter they would reach the
    // settings translation as if they were print settings.
    return key == "name" || key == "volume_type" || key == "modifier" || key == "matrix" || key == "extruder" ||
           text::starts_with(key, "source_");
}

// Parts whose settings PrusaSlicer prints with: the model's own and the modifiers.
bool prints_with_settings(std::string_view volume_type) {
    // An empty type counts as the model's own, in step with subtype_of.
    return volume_type.empty() || volume_type == "ModelPart" || volume_type == "ParameterModifier";
}

// The element's end: just after its matching close tag (objects do not nest), or npos.
std::size_t element_end(std::string_view xml, const StartTag& tag) {
    if (tag.self_closing) return tag.end;
    const std::string close = "</" + std::string(tag.name) + ">";
    const std::size_t at = xml.find(close, tag.end);
    return at == std::string_view::npos ? at : at + close.size();
}

}  // namespace

// Reads by object id. Two object elements with the same id share one entry: the later metadata
// overwrites the earlier, and the volumes are appended to the same list.
std::map<std::string, PrusaObject> prusa_volumes(std::string_view model_config) {
    std::map<std::string, PrusaObject> out;
    auto doc = xml::Document::parse(model_config);
    if (!doc) return out;
    for (xml::Node object = doc->root().child("object"); object; object = object.next_sibling("object")) {
        PrusaObject& entry = out[object.attribute("id").value()];
        for (xml::Node m = object.child("metadata"); m; m = m.next_sibling("metadata")) {
            const std::string_view key = m.attribute("key").value();
            if (key == "extruder") entry.extruder = slot_of(m.attribute("value").value());
            else if (key == "name") entry.name = m.attribute("value").value();
            else if (!key.empty()) entry.settings[std::string(key)] = m.attribute("value").value();
        }
        for (xml::Node v = object.child("volume"); v; v = v.next_sibling("volume")) {
            PrusaVolume volume;
            // An index that is missing or unreadable becomes -1 and wraps to the largest
            // std::size_t. The range check in split_prusa_object then refuses the volume, so the
            // object stays whole instead of being cut at a wrong triangle.
            volume.first = static_cast<std::size_t>(text::parse_int(v.attribute("firstid").value()).value_or(-1));
            volume.last = static_cast<std::size_t>(text::parse_int(v.attribute("lastid").value()).value_or(-1));
            for (xml::Node m = v.child("metadata"); m; m = m.next_sibling("metadata")) {
                const std::string_view key = m.attribute("key").value();
                if (key == "name") volume.name = m.attribute("value").value();
                if (key == "volume_type") volume.type = m.attribute("value").value();
                if (key == "extruder") volume.extruder = slot_of(m.attribute("value").value());
                // What is left after the filter is kept as written; translation happens later, in
                // translate_part_settings.
                if (!key.empty() && !volume_fact(key)) volume.settings[std::string(key)] = m.attribute("value").value();
            }
            entry.volumes.push_back(std::move(volume));
        }
    }
    return out;
}

// Builds the replacement for one object element without touching the model text. `tag` must come
// from a scan of this same `model_xml`, because its offsets are used directly. `next_id` is the
// last id in use and is raised before each part; ids taken by an attempt that ends in nothing are
// not given back, which leaves gaps but no duplicates.
std::optional<ObjectSplit> split_prusa_object(std::string_view model_xml, const StartTag& tag, const PrusaObject& prusa,
                                              long long& next_id) {
    const auto* id = tag.attribute("id");
    // Fewer than two volumes leave nothing to separate, and the id is needed to tie the parts to
    // their object in the model settings.
    if (id == nullptr || prusa.volumes.size() < 2) return std::nullopt;
    const std::size_t end = element_end(model_xml, tag);
    if (end == std::string::npos) return std::nullopt;
    // Positions of the vertices and triangles found below count from the start of this view, not
    // from the start of the model.
    const std::string_view body(model_xml.data() + tag.end, end - tag.end);
    // An object already built from components has no mesh of its own for the triangle ranges to
    // refer to.
    if (body.find("<components") != std::string_view::npos) return std::nullopt;
    const std::vector<StartTag> vertices = start_tags(body, "vertex");
    const std::vector<StartTag> triangles = start_tags(body, "triangle");
    const auto& volumes = prusa.volumes;
    // Both ends are included, so `last` must be below the triangle count: with 12 triangles, 0 to
    // 7 and 8 to 11 pass, while 8 to 12 leaves the whole object unsplit.
    const bool matches = std::all_of(volumes.begin(), volumes.end(), [&](const PrusaVolume& v) {
        return v.first <= v.last && v.last < triangles.size();
    });
    if (!matches) return std::nullopt;

    SplitObject object{id->value, prusa.extruder, {}};
    std::string parts, components;
    for (const auto& volume : volumes) {
        const std::string part_id = std::to_string(++next_id);
        // Maps a vertex's index in the shared mesh to its index in this part, starting again from
        // 0 for each volume. A vertex used by two volumes is therefore copied into both parts.
        std::unordered_map<std::size_t, std::size_t> renumbered;
        std::string vertex_text, triangle_text;
        bool readable = true;
        for (std::size_t t = volume.first; t <= volume.last && readable; ++t) {
            const StartTag& triangle = triangles[t];
            std::string text(body.substr(triangle.start, triangle.end - triangle.start));
            std::vector<TextEdit> corners;
            for (const char* corner : {"v1", "v2", "v3"}) {
                const auto* attribute = triangle.attribute(corner);
                auto index = attribute ? text::parse_int(attribute->value) : std::nullopt;
                // One corner that is missing, not a number or outside the vertex list gives up the
                // whole object, not just this triangle.
                if (!index || *index < 0 || static_cast<std::size_t>(*index) >= vertices.size()) {
                    readable = false;
                    break;
                }
                // The size is taken before the insertion, so new vertices are numbered 0, 1, 2 in
                // order of first use. Corners 8, 3, 9 become 0, 1, 2; a following triangle 3, 9,
                // 12 becomes 1, 2, 3 and adds only vertex 12.
                auto [at, fresh] = renumbered.try_emplace(static_cast<std::size_t>(*index), renumbered.size());
                if (fresh) {
                    // The vertex text is appended exactly when a number is given out, which keeps
                    // its place in the list equal to that number.
                    const StartTag& vertex = vertices[static_cast<std::size_t>(*index)];
                    vertex_text += "\n     ";
                    vertex_text += body.substr(vertex.start, vertex.end - vertex.start);
                }
                // Only the three corner values are replaced, at positions shifted to the
                // triangle's own text; its other attributes stay as written.
                corners.push_back({attribute->value_start - triangle.start, attribute->value_end - triangle.start,
                                   std::to_string(at->second)});
            }
            if (!readable) break;
            // The corners were collected as v1, v2, v3, but the attributes may be written in
            // another order; this puts the edits in text order.
            std::sort(corners.begin(), corners.end(), [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
            apply_edits(text, corners);
            triangle_text += "\n     " + text;
        }
        // Leaves this part out of `object.parts`, which the count check after the loop notices.
        if (!readable) break;
        parts += "\n  <object id=\"" + part_id + "\" type=\"model\">\n   <mesh>\n    <vertices>" + vertex_text +
                 "\n    </vertices>\n    <triangles>" + triangle_text + "\n    </triangles>\n   </mesh>\n  </object>";
        // The vertices keep their coordinates, so the identity puts each part where it was in the
        // shared mesh.
        components += "\n    <component objectid=\"" + part_id + "\" transform=\"1 0 0 0 1 0 0 0 1 0 0 0\"/>";
        // Parts are added in volume order, and translate_part_settings relies on it to match
        // volume i with part i. The triangle count includes both ends: 8 to 11 gives 4.
        object.parts.push_back(
            {part_id, volume.name, subtype_of(volume.type), volume.extruder, volume.last - volume.first + 1});
    }
    // Fewer parts than volumes means the loop stopped early. Nothing is returned then, so an
    // object is split completely or not at all.
    if (object.parts.size() != volumes.size()) return std::nullopt;
    // The parts come first: a component may only name an object defined before it.
    const std::string start(model_xml.substr(tag.start, tag.end - tag.start));
    // The parent keeps its start tag, id included, so whatever refers to the object by id still
    // finds it. substr(1) drops the line break before the first part, as the replacement begins
    // where the old element did.
    std::string replacement = parts.substr(1) + "\n  " + (tag.self_closing ? start.substr(0, start.size() - 2) + ">" : start) +
                              "\n   <components>" + components + "\n   </components>\n  </object>";
    return ObjectSplit{{tag.start, end, std::move(replacement)}, std::move(object)};
}

VolumeSplit split_prusa_volumes(std::string model_xml, const std::map<std::string, PrusaObject>& objects) {
    VolumeSplit split;
    // With no object of two or more volumes, the model is handed back without being scanned.
    const bool any = std::any_of(objects.begin(), objects.end(), [](const auto& o) { return o.second.volumes.size() > 1; });
    if (!any) {
        split.model = std::move(model_xml);
        return split;
    }
    const std::vector<StartTag> tags = start_tags(model_xml, "object");
    long long next_id = 0;
    for (const auto& tag : tags) {
        // New ids start above the highest object id of the model: with objects 1 and 4, the first
        // part becomes 5. An id that is not a number counts as 0.
        if (const auto* id = tag.attribute("id")) next_id = std::max(next_id, text::parse_int(id->value).value_or(0));
    }
    std::vector<TextEdit> edits;
    for (const auto& tag : tags) {
        const auto* id = tag.attribute("id");
        if (id == nullptr) continue;
        auto found = objects.find(id->value);
        if (found == objects.end()) continue;
        // `next_id` is carried from object to object, so parts of different objects never share an
        // id.
        if (auto made = split_prusa_object(model_xml, tag, found->second, next_id)) {
            edits.push_back(std::move(made->edit));
            split.objects.push_back(std::move(made->object));
        }
    }
    // The edits hold positions in the unedited text, so they are applied together, after the last
    // object has been read from it.
    apply_edits(model_xml, edits);
    split.model = std::move(model_xml);
    return split;
}

PartSettings translate_part_settings(const std::map<std::string, PrusaObject>& objects,
                                     const std::vector<SplitObject>& split, std::string_view print_config) {
    PartSettings out;
    const auto print = project::prusa_lines(std::string(print_config));
    // `where` is the name under which the report lists a setting; both report lists fill up as a
    // side effect of translating.
    auto translate = [&](const PrusaSettings& own, const std::string& where) {
        return project::settings_of_object(
            project::translate_object_settings(project::SourceSlicer::prusaslicer, own, print), where, out.carried,
            out.not_carried);
    };
    // Empty results are not stored, so an id found in these maps has at least one setting to
    // write.
    auto keep = [](std::map<std::string, TargetSettings>& into, const std::string& id, TargetSettings settings) {
        if (!settings.empty()) into[id] = std::move(settings);
    };
    for (const auto& entry : objects) {
        const std::string& id = entry.first;  // a plain reference: the lambda below captures it
        const PrusaObject& object = entry.second;
        const std::string name = object.name.empty() ? "object " + id : object.name;
        const auto made = std::find_if(split.begin(), split.end(), [&](const SplitObject& o) { return o.id == id; });
        // An object of one volume is not split, so there is no part to hold the volume's settings
        // and they are merged into the object's. With perimeters 2 on the object and 3 on the
        // volume, 3 is translated.
        if (object.volumes.size() == 1) {
            PrusaSettings own = object.settings;
            if (prints_with_settings(object.volumes.front().type)) {
                for (const auto& [key, value] : object.volumes.front().settings) own[key] = value;
            }
            keep(out.objects, id, translate(own, name));
            continue;
        }
        keep(out.objects, id, translate(object.settings, name));
        for (std::size_t i = 0; i < object.volumes.size(); ++i) {
            const PrusaVolume& volume = object.volumes[i];
            if (volume.settings.empty() || !prints_with_settings(volume.type)) continue;
            // Parts often share a name ("Generic-Box"): their place in the object tells them apart.
            const std::string where = name + " / " + (volume.name.empty() ? "" : volume.name + " ") + "(part " +
                                      std::to_string(i + 1) + ")";
            // The object was left whole, so each of the volume's settings is reported under its
            // source name and value.
            if (made == split.end() || i >= made->parts.size()) {
                for (const auto& [key, value] : volume.settings) out.not_carried.push_back({key, value, "no-part", where});
                continue;
            }
            keep(out.parts, made->parts[i].id, translate(volume.settings, where));
        }
    }
    // Objects that disagree on raft layers all lose their raft, as the target's own model settings are levelled;
    // an object without the setting counts as one without a raft.
    std::set<std::string> rafts;
    std::size_t with_raft = 0;
    for (const auto& [id, settings] : out.objects) {
        for (const auto& [key, value] : settings) {
            if (key == "raft_layers") rafts.insert(value), ++with_raft;
        }
    }
    // Compares with all the source objects, not only those that ended up with settings. One object
    // with raft_layers 3 beside one without gives {"0", "3"}, and the first loses its raft; two
    // objects both at 3 keep theirs.
    if (with_raft < objects.size()) rafts.insert("0");
    if (with_raft > 0 && rafts.size() > 1) {
        for (auto& [id, settings] : out.objects) {
            for (auto& [key, value] : settings) {
                if (key == "raft_layers") value = "0";
            }
        }
        // The report entries were made during translation, so they are levelled too, to show the
        // value that is written.
        for (auto& c : out.carried) {
            if (c.target_key == "raft_layers") c.value = "0";  // an object's setting: no part holds one
        }
    }
    return out;
}

// Lists the objects first and remembers whether any sets a height. `model_xml` is called only when
// the heights differ, which spares reading the model in the other cases.
std::string prusa_object_layer_heights(std::string_view model_config, std::string_view print_config,
                                       const std::function<std::string()>& model_xml) {
    const auto objects = prusa_volumes(model_config);
    const auto print = project::prusa_lines(std::string(print_config));
    const auto print_height = print.count("layer_height") ? text::parse_real(print.at("layer_height")) : std::nullopt;
    std::string listed;
    bool own = false;
    std::set<double> heights;
    for (const auto& [id, object] : objects) {
        listed += " <object id=\"" + attribute_text(id) + "\">\n";
        if (!object.name.empty()) listed += "  <metadata key=\"name\" value=\"" + attribute_text(object.name) + "\"/>\n";
        // A height that does not parse counts as not set: it is not listed, and the object falls
        // back to the print's.
        auto height = object.settings.count("layer_height") ? text::parse_real(object.settings.at("layer_height"))
                                                            : std::nullopt;
        if (height) {
            listed += "  <metadata key=\"layer_height\" value=\"" + attribute_text(object.settings.at("layer_height")) + "\"/>\n";
            own = true;
        }
        // Objects without a height of their own are compared at the print's height, or 0 when that
        // is unknown. An object at 0.2 in a print at 0.2 does not differ from its neighbours, so
        // no plates are worked out.
        heights.insert(height ? *height : print_height.value_or(0));
        listed += " </object>\n";
    }
    if (!own) return std::string();
    // Heights that differ matter only among the objects of one bed.
    std::string plates;
    if (heights.size() > 1) {
        const std::string model = model_xml();
        const std::vector<std::string> shape = prusa_bed_shape(print_config);
        std::optional<BedRect> r;
        try {
            if (!shape.empty()) r = outline_rect(shape);
        } catch (const std::runtime_error&) {
            // a bed that does not read: the beds are unknown, and every object counts as on one
        }
        if (saved_with_multiple_beds(model) && r) {
            const project::PrusaBeds beds{{r->min_x, r->min_y, r->max_x, r->max_y}};
            std::map<int, std::vector<std::string>> by_bed;
            std::set<std::string> placed;
            for (const StartTag& item : start_tags(model, "item")) {
                const auto* id = item.attribute("objectid");
                const auto* transform = item.attribute("transform");
                // Only the first build item of an object decides its bed; further instances of the
                // same object are passed over.
                if (id == nullptr || !placed.insert(id->value).second) continue;
                std::optional<int> bed = 0;
                if (transform) {
                    const auto parts = text::split_ws(transform->value);
                    // A transform holds twelve numbers, the last three being the translation, so 9
                    // and 10 are x and y. With another count, or numbers that do not parse, the
                    // item stays on bed 0.
                    const auto x = parts.size() == 12 ? text::parse_real(parts[9]) : std::nullopt;
                    const auto y = parts.size() == 12 ? text::parse_real(parts[10]) : std::nullopt;
                    if (x && y) {
                        // A box without size, so that the item's position alone picks the bed,
                        // whatever the object's extent.
                        project::Box at;
                        at.min[0] = at.max[0] = *x;
                        at.min[1] = at.max[1] = *y;
                        at.min[2] = at.max[2] = 0;
                        bed = beds.bed_of(at);
                    }
                }
                by_bed[bed.value_or(0)].push_back(std::string(id->value));  // on no bed: the first, as the writer does
            }
            // Objects that are all on the first bed need no plates. A single group on a later bed
            // is still written, so its number is not lost: bed index 1 becomes plater_id 2.
            if (by_bed.size() > 1 || (by_bed.size() == 1 && by_bed.begin()->first > 0)) {
                for (const auto& [bed, ids] : by_bed) {
                    plates += " <plate>\n  <metadata key=\"plater_id\" value=\"" + std::to_string(bed + 1) + "\"/>\n";
                    for (const auto& id : ids) {
                        plates += "  <model_instance>\n   <metadata key=\"object_id\" value=\"" + attribute_text(id) +
                                  "\"/>\n  </model_instance>\n";
                    }
                    plates += " </plate>\n";
                }
            }
        }
    }
    return "<config>\n" + plates + listed + "</config>\n";
}

// Collects one insertion per object element, placed just before its close tag, and applies them at
// the end because their positions refer to the unedited text. An object can receive its own
// settings, its parts, or both.
std::string add_split_parts(std::string model_settings, const std::vector<SplitObject>& objects,
                            FilamentNumbers& numbers, const PartSettings& settings) {
    auto metadata_lines = [](const TargetSettings& entries, const char* indent) {
        std::string out;
        for (const auto& [key, value] : entries) {
            out += std::string(indent) + "<metadata key=\"" + attribute_text(key) + "\" value=\"" + attribute_text(value) + "\"/>\n";
        }
        return out;
    };
    std::vector<TextEdit> edits;
    const std::vector<StartTag> tags = start_tags(model_settings, "object");
    for (const auto& tag : tags) {
        const auto* id = tag.attribute("id");
        // A self-closing element has no inside to insert into.
        if (id == nullptr || tag.self_closing) continue;
        const auto split = std::find_if(objects.begin(), objects.end(), [&](const SplitObject& o) { return o.id == id->value; });
        const auto own = settings.objects.find(id->value);
        if (split == objects.end() && own == settings.objects.end()) continue;
        const std::size_t close = model_settings.find("</object>", tag.end);
        if (close == std::string::npos) break;
        std::string parts = own == settings.objects.end() ? std::string() : metadata_lines(own->second, "   ");
        if (split != objects.end()) {
            for (const auto& part : split->parts) {
                // The part's own slot wins, then the object's, then 1: a part with 0 in an object
                // on slot 3 uses 3. The result is still a source slot, which `numbers` turns into
                // the output's.
                const int slot = part.extruder != 0 ? part.extruder : (split->extruder != 0 ? split->extruder : 1);
                parts += "   <part id=\"" + part.id + "\" subtype=\"" + part.subtype + "\">\n";
                if (!part.name.empty()) parts += "    <metadata key=\"name\" value=\"" + attribute_text(part.name) + "\"/>\n";
                parts += "    <metadata key=\"extruder\" value=\"" +
                         std::to_string(numbers.moved(slot, 1, "model_settings.config")) + "\"/>\n";
                if (auto p = settings.parts.find(part.id); p != settings.parts.end()) parts += metadata_lines(p->second, "    ");
                parts += "   </part>\n";
            }
        }
        // At the start of the close tag's line, so the parts keep the document's indentation.
        std::size_t at = close;
        while (at > tag.end && (model_settings[at - 1] == ' ' || model_settings[at - 1] == '\t')) --at;
        // When the close tag shares its line with other text, or only blanks separate it from the
        // start tag, the insertion goes directly before the close tag.
        if (at == tag.end || model_settings[at - 1] != '\n') at = close;
        // Start and end are equal, so text is added and nothing is replaced.
        edits.push_back({at, at, std::move(parts)});
    }
    std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
    apply_edits(model_settings, edits);
    return model_settings;
}

// Lists each part as an object under its own id, because after the split each part has a mesh of
// its own. Slots fall back from part to object to 1, as in add_split_parts, so both configs start
// from the same source slot.
std::string prusa_part_config(const std::vector<SplitObject>& objects, FilamentNumbers& numbers) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    for (const auto& object : objects) {
        for (const auto& part : object.parts) {
            const int slot = part.extruder != 0 ? part.extruder : (object.extruder != 0 ? object.extruder : 1);
            out += " <object id=\"" + part.id + "\" instances_count=\"1\">\n";
            if (!part.name.empty()) {
                out += "  <metadata type=\"object\" key=\"name\" value=\"" + attribute_text(part.name) + "\"/>\n";
            }
            out += "  <metadata type=\"object\" key=\"extruder\" value=\"" +
                   std::to_string(numbers.moved(slot, 1, "Slic3r_PE_model.config")) + "\"/>\n";
            // One volume covers the part's whole mesh, whose triangles count from 0 again: 4
            // triangles give 0 to 3. A split part has at least one triangle, so the subtraction
            // does not wrap.
            out += "  <volume firstid=\"0\" lastid=\"" + std::to_string(part.triangles - 1) + "\">\n";
            out += "   <metadata type=\"volume\" key=\"volume_type\" value=\"" + volume_type_of(part.subtype) + "\"/>\n";
            out += "  </volume>\n </object>\n";
        }
    }
    return out + "</config>\n";
}

}  // namespace plyv::writer
