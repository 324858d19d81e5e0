// Filament usage read from a project's model settings, painting and colour plan, over the parts' heights.
#include "backend/project/filament_usage.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "backend/project/archive_contents.hpp"
#include "backend/project/archive_members.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"

namespace plyv::project {
namespace {

// Heights closer than this are one height: a part that ends where another starts does not print beside it.
constexpr double SAME_HEIGHT = 1e-4;

// 0 stands for "not set" in this code: text that is not a number and values outside 1 to 99999 all
// give it, so callers can fall back to the object's filament or to 1 with a plain comparison.
int whole(const char* text) {
    const auto value = text::parse_int(text);
    return value && *value > 0 && *value < 100000 ? static_cast<int>(*value) : 0;
}

// Takes the first metadata child with this key. A missing key and an empty value look the same to
// the caller, and `whole` turns both into 0.
std::string metadata_value(const xml::Node& node, std::string_view key) {
    for (xml::Node m = node.child("metadata"); m; m = m.next_sibling("metadata")) {
        if (key == m.attribute("key").value()) return m.attribute("value").value();
    }
    return "";
}

// What the settings say of one part. The subtype decides whether the part prints, modifies or is
// left out; an empty one counts as a printing part.
struct PartSetting {
    int extruder = 0;  // 0: the object's
    std::string subtype;
};

// An object's own extruder is the fallback for its parts and volumes. `volumes` stays empty for
// objects read from the model settings alone, and filament_usage picks its branch by that.
struct ObjectSetting {
    int extruder = 0;
    std::map<std::string, PartSetting> parts;
    std::set<int> volumes;  // PrusaSlicer: the extruders its volumes name, 0 for the object's
};

// Filled by both readers in turn, so an object named in both configs ends up with one merged
// entry.
struct Settings {
    std::map<std::string, ObjectSetting> objects;
    std::map<std::string, int> plate_of;  // object id -> plater_id
};

// Adds to `out` and leaves it untouched when the text does not parse, so the caller then works
// with defaults: plate 1 and filament 1.
void read_model_settings(std::string_view text, Settings& out) {
    auto doc = xml::Document::parse(text);
    if (!doc) return;
    for (xml::Node object = doc->root().child("object"); object; object = object.next_sibling("object")) {
        ObjectSetting& setting = out.objects[object.attribute("id").value()];
        setting.extruder = whole(metadata_value(object, "extruder").c_str());
        for (xml::Node part = object.child("part"); part; part = part.next_sibling("part")) {
            setting.parts[part.attribute("id").value()] = {whole(metadata_value(part, "extruder").c_str()),
                                                           part.attribute("subtype").value()};
        }
    }
    for (xml::Node plate = doc->root().child("plate"); plate; plate = plate.next_sibling("plate")) {
        const int id = std::max(1, whole(metadata_value(plate, "plater_id").c_str()));
        for (xml::Node instance = plate.child("model_instance"); instance; instance = instance.next_sibling("model_instance")) {
            // emplace keeps the first entry, so an object with instances on several plates is
            // counted on the first plate that lists it.
            out.plate_of.emplace(metadata_value(instance, "object_id"), id);
        }
    }
}

// The target's part subtype of a PrusaSlicer volume.
std::string volume_subtype(const xml::Node& volume) {
    const std::string type = metadata_value(volume, "volume_type");
    if (type == "NegativeVolume") return "negative_part";
    // The plain modifier flag counts only when the volume names no type. A type not listed here
    // falls through to a normal part.
    if (type == "ParameterModifier" || (type.empty() && metadata_value(volume, "modifier") == "1")) return "modifier_part";
    if (type == "SupportBlocker") return "support_blocker";
    if (type == "SupportEnforcer") return "support_enforcer";
    return "normal_part";
}

// Each volume is also a part named as part_geometry names the volumes it measures on their own.
void read_prusa_config(std::string_view text, Settings& out) {
    auto doc = xml::Document::parse(text);
    if (!doc) return;
    for (xml::Node object = doc->root().child("object"); object; object = object.next_sibling("object")) {
        ObjectSetting& setting = out.objects[object.attribute("id").value()];
        setting.extruder = whole(metadata_value(object, "extruder").c_str());
        std::size_t index = 0;
        for (xml::Node volume = object.child("volume"); volume; volume = volume.next_sibling("volume")) {
            const int extruder = whole(metadata_value(volume, "extruder").c_str());
            setting.volumes.insert(extruder);
            // The index counts each volume whatever its type, so the ids stay in step with the
            // volumes' order in the config.
            setting.parts[volume_part_id(index++)] = {extruder, volume_subtype(volume)};
        }
    }
}

// Each PrusaSlicer object's volumes by their triangles; an object whose volumes do not run on from 0 without a
// gap is left whole, as the writer leaves it.
TriangleRanges volume_triangles(std::string_view text) {
    TriangleRanges out;
    auto doc = xml::Document::parse(text);
    if (!doc) return out;
    for (xml::Node object = doc->root().child("object"); object; object = object.next_sibling("object")) {
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        bool contiguous = true;
        for (xml::Node volume = object.child("volume"); volume; volume = volume.next_sibling("volume")) {
            const auto first = text::parse_int(volume.attribute("firstid").value());
            const auto last = text::parse_int(volume.attribute("lastid").value());
            // Both ends of a range are inclusive, so a volume must start one past the last: 0-99
            // followed by 100-149 is accepted, while 0-99 followed by 101-149 is not.
            const std::size_t expected = ranges.empty() ? 0 : ranges.back().second + 1;
            if (!first || !last || *first < 0 || *last < *first || static_cast<std::size_t>(*first) != expected) {
                contiguous = false;
                break;
            }
            ranges.emplace_back(static_cast<std::size_t>(*first), static_cast<std::size_t>(*last));
        }
        // A single volume is the whole mesh already, so splitting is worth recording only from two
        // volumes on.
        if (contiguous && ranges.size() > 1) out.emplace(object.attribute("id").value(), std::move(ranges));
    }
    return out;
}

// The colour plan's tool changes by plate: height -> filament.
std::map<int, std::map<double, int>> tool_changes(std::string_view text) {
    std::map<int, std::map<double, int>> out;
    auto doc = xml::Document::parse(text);
    if (!doc) return out;
    for (xml::Node plate = doc->root().child("plate"); plate; plate = plate.next_sibling("plate")) {
        const int id = std::max(1, whole(plate.child("plate_info").attribute("id").value()));
        for (xml::Node layer = plate.child("layer"); layer; layer = layer.next_sibling("layer")) {
            // Only entries of type "2", the colour changes, name a filament to switch to; pauses
            // and other types do not affect usage.
            if (std::strcmp(layer.attribute("type").value(), "2") != 0) continue;
            const auto z = text::parse_real(layer.attribute("top_z").value());
            const int filament = whole(layer.attribute("extruder").value());
            // The inner map sorts by height, which filament_usage relies on to find where each
            // change ends. Two changes at the same height leave the later entry in force.
            if (z && filament > 0) out[id][*z] = filament;
        }
    }
    return out;
}

// Sorts by bottom and joins ranges that overlap or touch within SAME_HEIGHT: 0-5, 5-8 and 10-12
// become 0-8 and 10-12. The larger top is kept, since a range may lie wholly inside the one before
// it.
std::vector<HeightRange> merged(std::vector<HeightRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const HeightRange& a, const HeightRange& b) { return a.bottom < b.bottom; });
    std::vector<HeightRange> out;
    for (const auto& r : ranges) {
        if (!out.empty() && r.bottom <= out.back().top + SAME_HEIGHT) out.back().top = std::max(out.back().top, r.top);
        else out.push_back(r);
    }
    return out;
}

// The volume of the bounding box, not of the mesh, so shares built on it are estimates. A negative
// extent counts as zero.
double volume_of(const Box& box) {
    double v = 1.0;
    for (int k = 0; k < 3; ++k) v *= std::max(box.max[k] - box.min[k], 0.0);
    return v;
}

// filament_usage leaves these parts out entirely, so they add no filament, no share and no height
// to their object.
bool skipped_subtype(const std::string& subtype) {
    return subtype == "negative_part" || subtype == "support_blocker" || subtype == "support_enforcer";
}

// Mixed filaments are numbered on from the physical ones. With 4 physical filaments and 2 mixed, 5
// gives the components of mixed[0], 6 those of mixed[1], and 7 is beyond both and stands for
// itself.
std::set<int> physical_of(int filament, int physical, const std::vector<std::set<int>>& mixed) {
    if (filament > physical && filament - physical <= static_cast<int>(mixed.size())) {
        return mixed[static_cast<std::size_t>(filament - physical - 1)];
    }
    return {filament};
}

// Each physical filament's heights on a plate, mixed filaments counted as those they blend.
std::map<int, std::vector<HeightRange>> physical_heights(const PlateFilaments& plate, int physical,
                                                         const std::vector<std::set<int>>& mixed) {
    std::map<int, std::vector<HeightRange>> out;
    for (const auto& [filament, ranges] : plate.heights) {
        for (int p : physical_of(filament, physical, mixed)) out[p].insert(out[p].end(), ranges.begin(), ranges.end());
    }
    // A filament can gain ranges both directly and through blends, so they are merged once more.
    for (auto& [p, ranges] : out) ranges = merged(std::move(ranges));
    return out;
}

bool overlap(const std::vector<HeightRange>& a, const std::vector<HeightRange>& b) {
    for (const auto& x : a) {
        for (const auto& y : b) {
            // The shared height must exceed SAME_HEIGHT, so 0-5 and 5-8 do not overlap, while 0-5
            // and 4-8 do.
            if (std::min(x.top, y.top) - std::max(x.bottom, y.bottom) > SAME_HEIGHT) return true;
        }
    }
    return false;
}

}  // namespace

// Goes by the heights, not the shares: a filament that a tool change replaces before it prints at
// all can still have a share but is not counted as used.
std::set<int> FilamentUsage::used() const {
    std::set<int> out;
    for (const auto& plate : plates) {
        for (const auto& [filament, ranges] : plate.heights) out.insert(filament);
    }
    return out;
}

// Sums over the plates without scaling, so the values are volumes to weigh filaments against each
// other, not fractions of 1.
std::map<int, double> FilamentUsage::shares() const {
    std::map<int, double> out;
    for (const auto& plate : plates) {
        for (const auto& [filament, share] : plate.share) out[filament] += share;
    }
    return out;
}

// Runs in two passes. The first turns each part into uses, a filament with a height range and a
// share; the second goes plate by plate, clips modifiers and applies the tool changes. They cannot
// be joined, because a modifier may come before the parts that set its object's height.
FilamentUsage filament_usage(const UsageSources& sources) {
    FilamentUsage usage;
    Settings settings;
    if (sources.model_settings) read_model_settings(*sources.model_settings, settings);
    if (sources.prusa_config) read_prusa_config(*sources.prusa_config, settings);
    usage.known = sources.model_settings.has_value() || sources.prusa_config.has_value();
    // `known` is set before this return, so a caller can tell that settings were found even when
    // there are no parts to measure.
    if (!sources.parts) return usage;

    // One filament's claim on a part. `share` is in units of box volume, and `range` is narrowed
    // later if the part is a modifier.
    struct Use {
        int filament;
        HeightRange range;
        double share;
        bool modifier;
        std::string object;
    };
    std::map<int, std::vector<Use>> by_plate;
    std::map<std::pair<int, std::string>, HeightRange> object_range;  // of each object's printing parts
    for (const PartGeometry& part : *sources.parts) {
        if (part.box.empty()) continue;
        const auto plate_found = settings.plate_of.find(part.object_id);
        const int plate = plate_found == settings.plate_of.end() ? 1 : plate_found->second;
        std::set<int> filaments;
        bool modifier = false;
        const auto object = settings.objects.find(part.object_id);
        // True when part_geometry measured this piece under an id the settings know. For a
        // PrusaSlicer object that means its volumes were split by triangles, so each can keep its
        // own filament.
        const bool measured_alone = object != settings.objects.end() && object->second.parts.count(part.part_id) > 0;
        if (object == settings.objects.end()) {
            filaments.insert(1);
        } else if (!object->second.volumes.empty() && !measured_alone) {
            // PrusaSlicer's volumes share one mesh: each prints somewhere over the whole object.
            for (int volume : object->second.volumes) filaments.insert(volume > 0 ? volume : std::max(object->second.extruder, 1));
        } else {
            // A part without settings of its own takes the object's extruder, and filament 1 if
            // the object names none either.
            const auto setting = object->second.parts.find(part.part_id);
            const PartSetting own = setting == object->second.parts.end() ? PartSetting{} : setting->second;
            if (skipped_subtype(own.subtype)) continue;
            modifier = own.subtype == "modifier_part";
            filaments.insert(own.extruder > 0 ? own.extruder : std::max(object->second.extruder, 1));
        }
        // Whatever lies below the bed is cut off, so a part reaching from -2 to 10 counts as 0 to
        // 10.
        const HeightRange range{std::max(part.box.min[2], 0.0), std::max(part.box.max[2], 0.0)};
        const double volume = volume_of(part.box);
        std::size_t triangles = 0, painted = 0;
        for (const auto& [state, count] : part.painted) {
            triangles += count;
            if (state > 0) painted += count;
        }
        // Painting splits the volume by triangle count, not by area. With a volume of 1000 and 25
        // of 100 triangles painted in state 2, the part's own filament gets 750 and filament 2
        // gets 250. State 0 is the unpainted rest.
        const double own_share = triangles > 0 ? volume * static_cast<double>(triangles - painted) / static_cast<double>(triangles)
                                               : volume;
        auto& uses = by_plate[plate];
        // Where volumes share one mesh their sizes are unknown, so the share is divided evenly,
        // but each filament gets the full height range.
        for (int f : filaments) uses.push_back({f, range, own_share / static_cast<double>(filaments.size()), modifier, part.object_id});
        for (const auto& [state, count] : part.painted) {
            if (state <= 0) continue;
            // How high the paint reaches is not known here, so a painted filament is taken to
            // print over the part's whole height.
            uses.push_back({state, range, volume * static_cast<double>(count) / static_cast<double>(triangles), modifier,
                            part.object_id});
        }
        // Modifiers must not widen this range, since they are clipped to it below.
        if (!modifier) {
            auto [it, fresh] = object_range.try_emplace({plate, part.object_id}, range);
            if (!fresh) it->second = {std::min(it->second.bottom, range.bottom), std::max(it->second.top, range.top)};
        }
    }

    const auto changes = sources.colour_plan ? tool_changes(*sources.colour_plan) : std::map<int, std::map<double, int>>{};
    for (auto& [plate_id, uses] : by_plate) {
        PlateFilaments plate;
        plate.plate = plate_id;
        // The limits start inverted, so `top >= bottom` further down holds only once a use has
        // been counted on this plate.
        double bottom = 1e300, top = -1e300;
        std::set<int> filaments;
        for (auto& use : uses) {
            // A modifier prints only where its object does.
            if (use.modifier) {
                const auto object = object_range.find({plate_id, use.object});
                if (object == object_range.end()) continue;
                // A modifier from 0 to 50 in an object from 0 to 20 is cut to 0-20. The use itself
                // is changed, so the second loop sees the clipped range.
                use.range = {std::max(use.range.bottom, object->second.bottom), std::min(use.range.top, object->second.top)};
                if (use.range.top - use.range.bottom <= SAME_HEIGHT) continue;
            }
            bottom = std::min(bottom, use.range.bottom);
            top = std::max(top, use.range.top);
            filaments.insert(use.filament);
        }
        const auto plan = changes.find(plate_id);
        // The first change can be taken as the end of the base filament only when the plate prints
        // with one; with several, their ranges stay whole.
        const bool layered = plan != changes.end() && !plan->second.empty() && filaments.size() == 1;
        for (const auto& use : uses) {
            if (use.modifier && use.range.top - use.range.bottom <= SAME_HEIGHT) continue;
            HeightRange range = use.range;
            // One filament under a tool-change plan prints only up to the first change.
            if (layered) range.top = std::min(range.top, std::max(plan->second.begin()->first, range.bottom));
            // Under a plan, a range cut down to nothing is dropped so that its filament does not
            // count as used; without one, even a flat part keeps its filament.
            if (range.top - range.bottom > SAME_HEIGHT || !layered) plate.heights[use.filament].push_back(range);
            plate.share[use.filament] += use.share;
        }
        if (plan != changes.end() && top >= bottom) {
            for (auto it = plan->second.begin(); it != plan->second.end(); ++it) {
                const auto next = std::next(it);
                // Each change lasts until the next or the top of the plate. Clipping to the
                // printed heights leaves nothing of a change above the top or one replaced before
                // printing starts, and those are skipped.
                const double from = std::max(it->first, bottom);
                const double to = next == plan->second.end() ? top : std::min(next->first, top);
                if (to - from <= SAME_HEIGHT) continue;
                plate.heights[it->second].push_back({from, to});
                // The plan's share of the plate, in proportion of its height.
                double plate_share = 0;
                for (const auto& use : uses) plate_share += use.share;
                // With uses of 1000 in all and a plate from 0 to 20, a change that lasts from 8 to
                // 15 adds 1000 * 7 / 20 = 350 to its filament. The test on `top` avoids a division
                // by zero.
                plate.share[it->second] += top > bottom ? plate_share * (to - from) / (top - bottom) : 0.0;
            }
        }
        for (auto& [filament, ranges] : plate.heights) ranges = merged(std::move(ranges));
        usage.plates.push_back(std::move(plate));
    }
    return usage;
}

// Collects the inputs from the archive and hands them to the overload above. The triangle ranges
// must be read before the geometry, since they tell part_geometry where to split a mesh into
// volumes.
FilamentUsage filament_usage(const SourceProject& project) {
    const zip::Reader& archive = project.archive();
    const ModelParts& parts = project.model_parts();
    const auto model_settings = archive.read_if_present(MODEL_SETTINGS);
    const auto colour_plan = archive.read_if_present(CUSTOM_GCODE_PER_LAYER);
    const auto prusa_config = archive.read_if_present(PRUSA_MODEL_CONFIG);
    const TriangleRanges volumes = prusa_config ? volume_triangles(*prusa_config) : TriangleRanges{};
    const std::vector<PartGeometry> geometry = part_geometry(parts, MODEL_3D, &volumes);
    // `sources` points at `geometry`, so that vector must stay alive until the call below returns.
    UsageSources sources{&geometry, {}, {}, {}};
    if (model_settings) sources.model_settings = *model_settings;
    if (colour_plan) sources.colour_plan = *colour_plan;
    if (prusa_config) sources.prusa_config = *prusa_config;
    return filament_usage(sources);
}

// Definitions are separated by ";" and their fields by ",", the first two fields being component
// numbers. The result's order is what physical_of indexes by, so a definition with no readable
// component still takes its place as an empty set.
std::vector<std::set<int>> mixed_components(const SettingsMap& settings) {
    std::vector<std::set<int>> out;
    const Json* value = json::find(settings, "mixed_filament_definitions");
    if (!value || !value->is_string()) return out;
    for (const auto& definition : text::split(value->get<std::string>(), ";")) {
        if (text::trim(definition).empty()) continue;
        const auto fields = text::split(definition, ",");
        std::set<int> components;
        for (std::size_t k = 0; k < 2 && k < fields.size(); ++k) {
            if (const int c = whole(text::trim(fields[k]).c_str())) components.insert(c);
        }
        // A pattern of more than two filaments follows the numbered fields as a run of single digits.
        if (fields.size() > 12) {
            const std::string pattern = text::trim(fields.back());
            if (!pattern.empty() && std::all_of(pattern.begin(), pattern.end(), [](unsigned char c) { return std::isdigit(c); })) {
                for (char c : pattern) {
                    // The set absorbs repeats: the pattern "1213" adds 1, 2 and 3, and a 0 names
                    // no filament.
                    if (c != '0') components.insert(c - '0');
                }
            }
        }
        out.push_back(std::move(components));
    }
    return out;
}

// Cuts each plate at the heights where a filament starts or stops and counts the filaments in each
// slice. With two toolheads and filaments on 0-10, 5-10 and 8-12, the slices are 0-5, 5-8, 8-10
// and 10-12, and only 8-10 is crowded, with three.
std::vector<CrowdedPlate> crowded_plates(const FilamentUsage& usage, int toolheads, int physical,
                                         const std::vector<std::set<int>>& mixed) {
    std::vector<CrowdedPlate> out;
    for (const auto& plate : usage.plates) {
        const auto heights = physical_heights(plate, physical, mixed);
        std::vector<double> edges;
        for (const auto& [p, ranges] : heights) {
            for (const auto& r : ranges) {
                edges.push_back(r.bottom);
                edges.push_back(r.top);
            }
        }
        std::sort(edges.begin(), edges.end());
        CrowdedPlate crowded;
        crowded.plate = plate.plate;
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            const double a = edges[i], b = edges[i + 1];
            if (b - a <= SAME_HEIGHT) continue;
            // No filament starts or stops inside a slice, so testing its middle is enough and
            // avoids comparing heights that are nearly equal.
            const double middle = (a + b) / 2;
            std::set<int> here;
            for (const auto& [p, ranges] : heights) {
                for (const auto& r : ranges) {
                    if (r.bottom < middle && middle < r.top) here.insert(p);
                }
            }
            if (static_cast<int>(here.size()) <= toolheads) continue;
            // The union over the crowded slices, so it can hold more filaments than `most`, which
            // is the largest number in one slice.
            crowded.filaments.insert(here.begin(), here.end());
            crowded.most = std::max(crowded.most, static_cast<int>(here.size()));
            crowded.heights.push_back({a, b});
        }
        if (crowded.heights.empty()) continue;
        // Neighbouring crowded slices are reported as one range, even where the filaments in them
        // differ.
        crowded.heights = merged(std::move(crowded.heights));
        out.push_back(std::move(crowded));
    }
    return out;
}

// Compares the filaments after blends are broken down, so two mixed filaments meet as soon as one
// component of each prints at a common height.
bool print_together(const PlateFilaments& plate, int a, int b, int physical, const std::vector<std::set<int>>& mixed) {
    const auto heights = physical_heights(plate, physical, mixed);
    for (int x : physical_of(a, physical, mixed)) {
        for (int y : physical_of(b, physical, mixed)) {
            // A shared component counts as printing together without a look at the heights, even
            // if it is not on this plate.
            if (x == y) return true;
            const auto hx = heights.find(x), hy = heights.find(y);
            if (hx != heights.end() && hy != heights.end() && overlap(hx->second, hy->second)) return true;
        }
    }
    return false;
}

}  // namespace plyv::project
