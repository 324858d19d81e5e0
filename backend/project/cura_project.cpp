// Cura container stacks: .global.cfg and .extruder.cfg list container ids, top first; an id names an .inst.cfg
// member (the file name without its suffix) or a material profile (.xml.fdm_material) whose id starts the
// container's.
#include "backend/project/cura_project.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "backend/support/json.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"

namespace plyv::project {
namespace {

using Section = std::map<std::string, std::string, std::less<>>;
using Ini = std::map<std::string, Section, std::less<>>;

// A setting is split at its first '=' only, so the value may itself start with one: "speed_wall =
// =speed_print - 10" gives the key "speed_wall" and the value "=speed_print - 10", the form
// cura_values resolves later. Keys met before a section header go under the empty section name,
// and a key repeated within a section keeps its last value.
Ini parse_ini(const std::string& text) {
    Ini out;
    std::string section;
    for (const auto& raw : text::split(text, "\n")) {
        const std::string line = text::trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        out[section][text::trim(line.substr(0, eq))] = text::trim(line.substr(eq + 1));
    }
    return out;
}

// Turns "%" and two hex digits into one byte, so "Fine%20PLA" becomes "Fine PLA". A '%' without
// two hex digits after it, as in "50%" or "%zz", is copied as it stands; the digits are tested
// first because std::stoi throws on text that is not a number.
std::string url_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Gives the id by which a container stack refers to a member: "Cura/Fine%20PLA.inst.cfg" becomes
// "Fine PLA". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is
// kept.
std::string base_name(const std::string& member) {
    std::string name = member.substr(member.rfind('/') + 1);
    for (const char* suffix : {".inst.cfg", ".global.cfg", ".extruder.cfg", ".xml.fdm_material"}) {
        if (text::ends_with(name, suffix)) return url_decoded(name.substr(0, name.size() - std::string(suffix).size()));
    }
    return url_decoded(name);
}

// Brings a definition id and a product name from a material profile to one spelling so that they
// compare equal: " My Printer " and "my_printer" both give "my_printer".
std::string machine_key(std::string_view name) {
    std::string out = text::lower(text::trim(name));
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

// The material profile's settings under the names Cura's material plugin gives them, for this machine and nozzle.
Section material_settings(const std::string& xml_text, const std::string& machine, const std::string& nozzle) {
    // What the profile does not state stays out of the section, and a profile that does not parse
    // gives an empty one; lookups then go on to the global stack.
    Section out;
    auto doc = xml::Document::parse(xml_text);
    if (!doc) return out;
    const xml::Node root = doc->root();
    static const std::map<std::string, std::string, std::less<>> names = {
        {"print temperature", "default_material_print_temperature"},
        {"heated bed temperature", "default_material_bed_temperature"},
        {"standby temperature", "material_standby_temperature"},
        {"retraction amount", "material_retraction_amount"},
    };
    // Copies the settings directly under one element and skips keys that are not in the table. A
    // later call overwrites what an earlier one stored, so the calls must run from general to
    // specific: the profile, the machine, then its hotend.
    auto take = [&](const xml::Node& settings) {
        for (xml::Node s = settings.child("setting"); s; s = s.next_sibling("setting")) {
            auto it = names.find(s.attribute("key").value());
            if (it != names.end()) out[it->second] = text::trim(s.text().get());
        }
    };
    const xml::Node metadata = root.child("metadata");
    const xml::Node name = metadata.child("name");
    const std::string brand = text::trim(name.child("brand").text().get());
    const std::string label = text::trim(name.child("label").text().get());
    const std::string material = text::trim(name.child("material").text().get());
    if (!material.empty()) out["material_type"] = material;
    // With the brand "X", the material "PLA" and no label the name is "X PLA"; a label takes the
    // material's place. The outer trim removes the space left over when there is no brand.
    if (!label.empty() || !brand.empty()) out["material_name"] = text::trim(brand + " " + (label.empty() ? material : label));
    if (std::string colour = text::trim(metadata.child("color_code").text().get()); !colour.empty()) {
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (auto& c : colour) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out["material_colour"] = colour;
    }
    const xml::Node properties = root.child("properties");
    if (auto d = text::trim(properties.child("density").text().get()); !d.empty()) out["material_density"] = d;
    if (auto d = text::trim(properties.child("diameter").text().get()); !d.empty()) out["material_diameter"] = d;
    const xml::Node settings = root.child("settings");
    take(settings);
    // Machine and nozzle specific values refine the general ones.
    for (xml::Node m = settings.child("machine"); m; m = m.next_sibling("machine")) {
        // A machine block may list several products, and one match is enough for its values to
        // apply.
        bool ours = false;
        for (xml::Node id = m.child("machine_identifier"); id; id = id.next_sibling("machine_identifier")) {
            ours |= machine_key(id.attribute("product").value()) == machine;
        }
        if (!ours) continue;
        take(m);
        for (xml::Node h = m.child("hotend"); h; h = h.next_sibling("hotend")) {
            // The hotend's id must equal the nozzle name exactly, unlike the machine name, which
            // is normalised on both sides.
            if (std::string_view(h.attribute("id").value()) == nozzle) take(h);
        }
    }
    return out;
}

// fdmprinter.def.json's machine_nozzle_size, the root of the line widths.
constexpr double CURA_NOZZLE_DEFAULT_MM = 0.4;

// Cura's wall_line_count formula: 1 for a spiral, none for no thickness, else
// max(1, round((wall_thickness - wall_line_width_0) / wall_line_width_x) + 1), rounded as Python rounds (half to
// even). Empty when the thickness is not a number.
std::string wall_line_count(std::optional<double> thickness, double outer, double inner, bool spiral) {
    // The spiral test comes first because a spiral has one wall even when the thickness cannot be
    // read. The division needs `inner` above zero, which the width lookup in derived_wall_count
    // ensures. A thickness of 1.2 with both widths 0.4 gives about 2, so 3 walls; a thickness of
    // 0.2 gives -0.5, which rounds to zero, so 1 wall.
    if (spiral) return "1";
    if (!thickness) return "";
    if (*thickness == 0) return "0";
    const double lines = std::nearbyint((*thickness - outer) / inner);
    return std::to_string(std::max(1LL, static_cast<long long>(lines) + 1));
}

// Cura's wall count for the values a lookup gives (empty text for an unset key).
std::string derived_wall_count(const std::function<std::string(const std::string&)>& value_of) {
    // The same derivation serves an object's own settings and an extruder's stack, which differ
    // only in the lookup they pass in.
    auto number = [&](const std::string& key) { return text::parse_real(value_of(key)); };
    // A line width left unset takes its parent's, down to the nozzle (fdmprinter.def.json's chain).
    auto width = [&](const std::string& key) {
        for (const std::string& k : {key, std::string("wall_line_width"), std::string("line_width"),
                                     std::string("machine_nozzle_size")}) {
            // A width that is zero, negative or not a number is passed over like an unset one.
            // With line_width at 0.45 and neither wall width set, the outer and the inner wall
            // both take 0.45.
            if (auto w = number(k); w && *w > 0) return *w;
        }
        return CURA_NOZZLE_DEFAULT_MM;
    };
    return wall_line_count(number("wall_thickness"), width("wall_line_width_0"), width("wall_line_width_x"),
                           value_of("magic_spiralize") == "True");
}

// Object metadata that is not a print setting: where and in which order the object goes, and its extruder.
bool placement_fact(std::string_view key) {
    // cura_objects drops these keys, so an object that carries nothing else does not count as
    // having settings of its own.
    return key == "drop_to_buildplate" || key == "print_order" || key == "extruder_nr";
}

// The keys that make an object one of Cura's modifier meshes.
constexpr std::string_view MODIFIER_MESHES[] = {"infill_mesh", "cutting_mesh", "support_mesh", "anti_overhang_mesh"};

// One .global.cfg or .extruder.cfg. The defaults matter: cura_values adds a default stack when no
// enabled extruder is left, so that the global stack still gets resolved once.
struct Stack {
    std::vector<std::string> containers;  // ids, top first
    int position = 0;
    bool enabled = true;
};

Stack stack_of(const Ini& ini) {
    Stack out;
    // The section's keys sort as text, which puts "10" before "2"; the int key restores the
    // numeric order, top container first. Indexes that are not numbers are dropped.
    std::map<int, std::string> ordered;
    if (auto c = ini.find("containers"); c != ini.end()) {
        for (const auto& [index, id] : c->second) {
            if (auto n = text::parse_int(index)) ordered[static_cast<int>(*n)] = id;
        }
    }
    for (auto& [index, id] : ordered) out.containers.push_back(id);
    if (auto m = ini.find("metadata"); m != ini.end()) {
        if (auto p = m->second.find("position"); p != m->second.end()) {
            out.position = static_cast<int>(text::parse_int(p->second).value_or(0));
        }
        // Just the exact text "False" disables an extruder; without the key it stays enabled.
        if (auto e = m->second.find("enabled"); e != m->second.end()) out.enabled = e->second != "False";
    }
    return out;
}

}  // namespace

// Walks the tokens once with a little state: an object's start tag opens a record, a metadata
// start tag with a "cura:" name sets `setting`, the text after it is stored under that name, and
// the object's end tag files the record. Objects without settings or without an id are left out;
// when an id repeats, the later record replaces the earlier one.
std::map<std::string, CuraObject> cura_objects(std::string_view model_xml) {
    std::map<std::string, CuraObject> out;
    std::string object_id, object_name, setting;  // the object open, the setting whose text comes
    std::map<std::string, std::string, std::less<>> settings;
    int depth = 0;  // of objects, for the one metadata group that is the object's own
    xml::tokenize(model_xml, [&](const xml::Token& token) {
        if (token.kind == xml::Token::StartTag && token.name == "object") {
            const auto* id = token.attribute("id");
            const auto* name = token.attribute("name");
            object_id = id ? std::string(id->value) : std::string();
            object_name = name ? std::string(name->value) : std::string();
            settings.clear();
            // A self-closing object has no end tag that would bring the depth down again.
            if (!token.self_closing) ++depth;
        } else if (token.kind == xml::Token::EndTag && token.name == "object") {
            if (!settings.empty() && !object_id.empty()) out[object_id] = {object_name, std::move(settings)};
            // The map may just have been moved from, which leaves its contents unspecified, so it
            // is cleared before the next object uses it.
            settings.clear();
            object_id.clear();
            --depth;
        } else if (token.kind == xml::Token::StartTag && token.name == "metadata" && depth > 0 && !token.self_closing) {
            const auto* name = token.attribute("name");
            const std::string_view key = name ? name->value : std::string_view();
            setting = text::starts_with(key, "cura:") ? std::string(key.substr(5)) : std::string();
        } else if (token.kind == xml::Token::Text && !setting.empty()) {
            if (!placement_fact(setting)) settings[setting] = text::trim(model_xml.substr(token.start, token.end - token.start));
            setting.clear();
        } else if (token.kind == xml::Token::EndTag && token.name == "metadata") {
            // An element that held no text must not leave `setting` set, or the next text in the
            // model would be stored under it.
            setting.clear();
        }
    });
    return out;
}

std::set<std::string> cura_modifier_meshes(std::string_view model_xml) {
    std::set<std::string> out;
    for (const auto& [id, object] : cura_objects(model_xml)) {
        for (std::string_view key : MODIFIER_MESHES) {
            // A flag that is present with another value than "True" does not count, and an object
            // with several flags still enters the set once.
            if (auto it = object.settings.find(key); it != object.settings.end() && it->second == "True") out.insert(id);
        }
    }
    return out;
}

SourceValues cura_object_values(const CuraObject& object, const SourceValues& project) {
    SourceValues out;
    out.print = object.settings;
    // The mesh flags say what the object is, not how it prints, so they are taken out before the
    // translation sees the settings.
    for (std::string_view key : MODIFIER_MESHES) {
        if (auto it = out.print.find(key); it != out.print.end()) out.print.erase(it);
    }
    // A count the object states itself wins. Otherwise an object thickness of 1.6 over project
    // line widths of 0.4 gives 4 walls. The thickness is the object's own, as this test requires;
    // the widths and the spiral flag may come from the project.
    if (!out.print.count("wall_line_count") && out.print.count("wall_thickness")) {
        const std::string walls = derived_wall_count([&](const std::string& key) {
            if (auto it = object.settings.find(key); it != object.settings.end()) return it->second;
            auto ex = project.per_extruder.find(key);
            return ex != project.per_extruder.end() && !ex->second.empty() ? ex->second.front() : std::string();
        });
        // An unreadable thickness gives no count, and then neither the setting nor its origin is
        // recorded.
        if (!walls.empty()) {
            out.print["wall_line_count"] = walls;
            out.derived_from["wall_line_count"] = "wall_thickness";
        }
    }
    return out;
}

CuraObjectSettings translate_cura_objects(std::string_view model_xml, const SourceValues& project) {
    CuraObjectSettings out;
    for (const auto& entry : cura_objects(model_xml)) {
        const auto& id = entry.first;
        const auto& object = entry.second;  // a plain reference: lambdas below capture it
        const std::string where = object.name.empty() ? "object " + id : object.name;
        // Takes the first flag in the order of MODIFIER_MESHES that is "True"; an object with
        // several is reported under that one alone.
        const auto modifier = std::find_if(std::begin(MODIFIER_MESHES), std::end(MODIFIER_MESHES), [&](std::string_view k) {
            auto it = object.settings.find(k);
            return it != object.settings.end() && it->second == "True";
        });
        if (modifier != std::end(MODIFIER_MESHES)) {
            out.not_carried.push_back({std::string(*modifier), "True", "no-part", where});
            continue;
        }
        const SourceValues values = cura_object_values(object, project);
        // Both report lists are shared by the whole loop, so `where` is what tells one object's
        // records from another's.
        TargetSettings settings =
            settings_of_object(translate_object_settings(SourceSlicer::cura, values.print, {}, values.derived_from),
                               where, out.carried, out.not_carried);
        if (!settings.empty()) out.objects[id] = std::move(settings);
    }
    return out;
}

// Works in stages: sort the members by kind, put the enabled extruders in order, build a list of
// sections for each from highest to lowest priority, then resolve each key against each list.
// Stacks refer to containers by id, so nothing is looked up before the members are all sorted in.
SourceValues cura_values(const CuraMembers& members) {
    std::map<std::string, Ini, std::less<>> instances;     // id -> parsed .inst.cfg
    std::map<std::string, std::string, std::less<>> materials;  // base id -> XML text
    std::optional<Stack> global;
    std::string machine_name;  // the printer as the maker named it in Cura
    std::vector<Stack> extruders;
    for (const auto& [name, body] : members) {
        if (text::ends_with(name, ".inst.cfg")) instances[base_name(name)] = parse_ini(body);
        else if (text::ends_with(name, ".xml.fdm_material")) materials[base_name(name)] = body;
        else if (text::ends_with(name, ".global.cfg")) {
            const Ini ini = parse_ini(body);
            global = stack_of(ini);
            if (auto general = ini.find("general"); general != ini.end() && general->second.count("name")) {
                machine_name = general->second.at("name");
            }
        }
        else if (text::ends_with(name, ".extruder.cfg")) extruders.push_back(stack_of(parse_ini(body)));
    }
    SourceValues out;
    // The global stack supplies the machine and the lowest layers, so without one the result stays
    // empty, the printer's name included.
    if (!global) return out;
    out.printer = machine_name;
    std::sort(extruders.begin(), extruders.end(), [](const Stack& a, const Stack& b) { return a.position < b.position; });
    // Indexes into the per-extruder lists therefore count enabled extruders: with position 0
    // disabled, position 1 is found at index 0.
    std::erase_if(extruders, [](const Stack& s) { return !s.enabled; });
    if (extruders.empty()) extruders.push_back(Stack{});  // a single-extruder project without extruder stacks

    // The bottom container of the global stack stands for the machine; its id is compared with the
    // products a material profile lists.
    const std::string machine = global->containers.empty() ? "" : machine_key(global->containers.back());
    // Null when the id names no instance file or one without a "values" section. The pointer leads
    // into `instances`, which must not change while it is in use.
    auto values_of = [&](const std::string& id) -> const Section* {
        auto it = instances.find(id);
        if (it == instances.end()) return nullptr;
        auto v = it->second.find("values");
        return v == it->second.end() ? nullptr : &v->second;
    };
    // Searches from the top for a container of type "variant" and returns its name, which is what
    // a profile's hotend ids are compared with; empty when there is none.
    auto nozzle_of = [&](const Stack& s) {
        for (const auto& id : s.containers) {
            auto it = instances.find(id);
            if (it == instances.end()) continue;
            auto meta = it->second.find("metadata");
            if (meta != it->second.end() && meta->second.count("type") && meta->second.at("type") == "variant") {
                auto general = it->second.find("general");
                if (general != it->second.end() && general->second.count("name")) return general->second.at("name");
            }
        }
        return std::string();
    };
    auto material_of = [&](const Stack& s) -> Section {
        for (const auto& id : s.containers) {
            const std::string* best = nullptr;
            for (const auto& [base, body] : materials) {
                // The longest matching base id wins: "pla_blue_02" starts with both "pla" and
                // "pla_blue", and the second is the closer profile. The first container from the
                // top that matches a profile settles the material.
                if (text::starts_with(id, base) && (!best || base.size() > best->size())) best = &base;
            }
            if (best) return material_settings(materials.at(*best), machine, nozzle_of(s));
        }
        return {};
    };

    // Each extruder's layers: its containers, its material's facts, then the global stack.
    std::vector<std::vector<Section>> layers;
    // The order of the pushes is the priority, since resolve stops at the first section that holds
    // a key. The global containers are repeated in each extruder's list so that each list can be
    // resolved alone.
    for (const Stack& e : extruders) {
        std::vector<Section> stack;
        for (const auto& id : e.containers) {
            if (const Section* v = values_of(id)) stack.push_back(*v);
        }
        stack.push_back(material_of(e));
        for (const auto& id : global->containers) {
            if (const Section* v = values_of(id)) stack.push_back(*v);
        }
        layers.push_back(std::move(stack));
    }
    // "=other_key" and "=other_key - 10" (one operation with a number) are followed; any other expression stays as
    // written and does not convert.
    static const re::Regex simple_formula(R"(^=\s*([A-Za-z_][A-Za-z0-9_]*)\s*(?:([-+*/])\s*([0-9]+(?:\.[0-9]+)?))?\s*$)");
    // Takes the key's value from the first section that holds it. For a simple formula it starts
    // again from the top with the key referred to, so an override higher up counts: with
    // speed_print at 60, "=speed_print - 10" gives "50".
    std::function<std::string(const std::vector<Section>&, const std::string&, int)> resolve =
        [&](const std::vector<Section>& stack, const std::string& key, int depth) {
            std::string value;
            for (const auto& section : stack) {
                if (auto it = section.find(key); it != section.end()) { value = it->second; break; }
            }
            // The depth limit ends circular references, such as two keys that name each other;
            // beyond it the formula's text is returned as it stands.
            if (value.empty() || value[0] != '=' || depth > 8) return value;
            auto m = simple_formula.find(value);
            if (!m) return value;
            const std::string referenced = resolve(stack, m->str(1), depth + 1);
            // A bare reference passes the text on unchanged, so it works for names and flags as
            // well as for numbers.
            if (m->group(2).empty()) return referenced;
            auto base = text::parse_real(referenced);
            auto operand = text::parse_real(m->group(3));
            if (!base || !operand) return value;
            const char op = m->group(2)[0];
            if (op == '/' && *operand == 0) return value;
            const double result = op == '+' ? *base + *operand : op == '-' ? *base - *operand
                                : op == '*' ? *base * *operand : *base / *operand;
            // Ten significant digits drop the noise of binary arithmetic, so 0.3 - 0.1 is written
            // as 0.2.
            return text::format_g(result, 10);
        };
    // Keys are gathered over the extruders together, so each list in per_extruder has one entry
    // per extruder, with empty text where an extruder lacks the key.
    std::vector<std::string> keys;
    for (const auto& stack : layers) {
        for (const auto& section : stack) {
            for (const auto& [key, v] : section) {
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
            }
        }
    }
    for (const auto& key : keys) {
        std::vector<std::string> per;
        for (const auto& stack : layers) per.push_back(resolve(stack, key, 0));
        out.per_extruder[key] = std::move(per);
    }
    // Walls given as a thickness: the count is Cura's own derivation, unless a container sets the count itself.
    if (!out.per_extruder.count("wall_line_count") && out.per_extruder.count("wall_thickness")) {
        std::vector<std::string> counts;
        bool any = false;
        for (const auto& stack : layers) {
            // Going through resolve means a thickness or width given as a simple formula is worked
            // out before the count is.
            counts.push_back(derived_wall_count([&](const std::string& key) { return resolve(stack, key, 0); }));
            any |= !counts.back().empty();
        }
        // When no extruder yields a count, the setting is left out instead of being listed as
        // blanks.
        if (any) {
            out.per_extruder["wall_line_count"] = std::move(counts);
            out.derived_from["wall_line_count"] = "wall_thickness";
        }
    }
    out.filaments = layers.size();
    return out;
}

}  // namespace plyv::project
