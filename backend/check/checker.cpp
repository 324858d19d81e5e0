// The project checker: package, settings, tool references and placement, each family a function adding findings.
#include "backend/check/checker.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "backend/project/toolheads.hpp"
#include "backend/project/archive_contents.hpp"
#include "backend/project/filament_usage.hpp"
#include "backend/project/filament_variants.hpp"
#include "backend/project/model_geometry.hpp"
#include "backend/project/option_groups.hpp"
#include "backend/project/plate_grid.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/report/setting_table.hpp"
#include "backend/stages/key_filter.hpp"
#include "backend/stages/layer_heights.hpp"
#include "backend/support/json.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/refusal.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::check {
namespace detail {
// Judges one printer project against a printer's profile and gathers errors and warnings in the
// reader's language. The project comes either from an archive on disk or as contents already in
// memory; both ways meet in check_contents, which runs the package checks, then the settings,
// layer, temperature and tool checks, then placement. Relationships go before content types,
// because the first check fills the set of related members that the second reads. Settings that
// cannot be read end the run early with the findings so far. The result then goes out as JSON or
// into a conversion's report.
extern const char* const FILAMENT_TEMPERATURES_JSON;
}

namespace {

namespace fs = std::filesystem;
using project::ArchiveContents;
using project::OptionOwner;
using project::ModelParts;
using project::lower_extension;

constexpr const char* CONTENT_TYPES = "[Content_Types].xml";
constexpr const char* ROOT_RELS = "_rels/.rels";
constexpr const char* COLOUR_PLAN = "Metadata/custom_gcode_per_layer.xml";
// Slack on the bed edges and the height limit, so that rounding in the coordinates raises no
// finding: with a limit of 250 mm, 250.005 passes and 250.02 does not.
constexpr double PLACEMENT_TOLERANCE_MM = 0.01;

// Brings a filament type to the spelling used to look up the temperature table. The cast to
// unsigned char matters because toupper is undefined for negative values, which bytes of UTF-8
// text can be where char is signed.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string str(std::size_t n) { return std::to_string(n); }
std::string mm(double v) { return text::format_g(v, 6); }

// What a finding says, free of any language: its catalogue code under "check." (the finding's own code, or one of
// its variants) and the parameters the text is filled with.
struct Said {
    std::string message;
    Json params = Json::object();
};

// Adds the catalogue prefix, so callers pass bare names: outside_bed.of-plate asks for the text
// check.outside_bed.of-plate. The finding's own code is given separately and may be shorter, as
// several wordings can share one code.
Said said(std::string message, Json params = Json::object()) { return {"check." + std::move(message), std::move(params)}; }

// The findings of one check, worded in the language of the reader the edge checks for.
class Findings {
public:
    void error(std::string code, const Said& what, Evidence evidence = {}) {
        add(Severity::error, std::move(code), what, std::move(evidence));
    }
    void warning(std::string code, const Said& what, Evidence evidence = {}) {
        add(Severity::warning, std::move(code), what, std::move(evidence));
    }
    // Takes a finding as it stands: its code must already carry the prefix and its message must
    // already be worded, as check_setting_names delivers them.
    void add(Finding finding) { list_.push_back(std::move(finding)); }
    std::string text_of(const Said& what) const { return message_text(what.message, language_, what.params); }
    std::vector<Finding> take() { return std::move(list_); }

private:
    void add(Severity severity, std::string code, const Said& what, Evidence evidence) {
        // The text is worded now, not when the finding is shown, so a finding holds a finished
        // sentence. The prefix is added here, so call sites must pass the code without it.
        list_.push_back({severity, "check." + code, text_of(what), std::move(evidence)});
    }
    Language language_ = current_language();
    std::vector<Finding> list_;
};

// An exception as a parameter: a refusal by its code and parameters, worded with the finding; any other in its own
// words (a parser's).
Json detail_of(const std::exception& e) {
    // The cast picks out refusals, which have a translatable code. The piece stays a code with
    // parameters until the finding around it is worded, so both come out in one language.
    if (const auto* refusal = dynamic_cast<const Refusal*>(&e)) return message_piece(refusal->code, refusal->params);
    return e.what();
}

// A few names and how many more: the message stays short when dozens of settings share one fault.
std::string name_list(const std::vector<std::string>& names) {
    // The min keeps the end iterator inside short lists. Seven names give the first five followed
    // by … (+2), five names give just themselves.
    std::vector<std::string> shown(names.begin(), names.begin() + std::min<std::size_t>(names.size(), 5));
    return text::join(shown, ", ") + (names.size() > shown.size() ? ", … (+" + str(names.size() - shown.size()) + ")" : "");
}

// ---- the package ----

char first_non_blank(const std::string& data) {
    // Skips blanks and the three bytes of a UTF-8 byte order mark, so a file that starts with one
    // is still recognised by its opening bracket or brace. Data with nothing else in it gives the
    // null character, which matches no format.
    for (char c : data) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && static_cast<unsigned char>(c) != 0xEF &&
            static_cast<unsigned char>(c) != 0xBB && static_cast<unsigned char>(c) != 0xBF) {
            return c;
        }
    }
    return '\0';
}

// What the package checks share. It holds a reference, so the contents must outlive it, and
// related stays empty until check_relationships has run.
struct Package {
    const ArchiveContents& contents;  // documents and models: those that read back with a good CRC
    std::set<std::string> related;    // members some relationship names
    const std::vector<std::string>& names() const { return contents.members; }
    const std::map<std::string, std::string>& documents() const { return contents.documents; }
};

// Compares declared types and members both ways: an override for a member that is not there is a
// warning, a needed type that neither an override nor a default declares is an error.
void check_content_types(const Package& pkg, Findings& out) {
    auto it = pkg.documents().find(CONTENT_TYPES);
    if (it == pkg.documents().end()) {
        out.error("content_types_missing", said("content_types_missing"), {"", CONTENT_TYPES, ""});
        return;
    }
    auto doc = xml::Document::parse(it->second);
    if (!doc) return;  // reported with the other malformed XML
    std::set<std::string> defaults, overrides;
    for (xml::Node n = doc->root().first_child(); n; n = n.next_sibling()) {
        if (std::string_view(n.name()) == "Default") defaults.insert(text::lower(n.attribute("Extension").value()));
        if (std::string_view(n.name()) == "Override") {
            std::string part = n.attribute("PartName").value();
            // Part names start with a slash and archive members do not: /3D/3dmodel.model is
            // looked up as 3D/3dmodel.model.
            if (!part.empty() && part.front() == '/') part.erase(0, 1);
            overrides.insert(part);
            if (std::find(pkg.names().begin(), pkg.names().end(), part) == pkg.names().end()) {
                out.warning("content_type_orphan", said("content_type_orphan", Json{{"member", part}}), {"", part, ""});
            }
        }
    }
    // Slicers type only the parts a relationship names and the model and relationship parts themselves; their
    // settings members go untyped in every real project and open fine.
    for (const auto& name : pkg.names()) {
        const std::string ext = lower_extension(name);
        const bool needs_type = ext == "model" || ext == "rels" || pkg.related.count(name);
        if (!needs_type || overrides.count(name) || defaults.count(ext)) continue;
        out.error("content_type_absent", said("content_type_absent", Json{{"member", name}}), {"", name, ""});
    }
}

// The member a relationship target names, from the folder of the part that owns the relationships.
std::string resolve_target(const std::string& rels_member, std::string target) {
    // An absolute target counts from the package root, whichever part owns the relationships.
    if (!target.empty() && target.front() == '/') return target.substr(1);
    // Cuts back to the owner's folder; callers must pass a member with _rels/ in its name. For
    // 3D/_rels/3dmodel.model.rels that leaves 3D, so Objects/a.model becomes 3D/Objects/a.model
    // and ../Metadata/b.png becomes Metadata/b.png. The root's own _rels/.rels leaves an empty
    // folder.
    const auto cut = rels_member.rfind("_rels/");
    std::vector<std::string> parts = text::split(rels_member.substr(0, cut), "/");
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    for (const auto& piece : text::split(target, "/")) {
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
    }
    return text::join(parts, "/");
}

// Follows the internal relationships to the members they name and reports those that lead nowhere.
// It also fills pkg.related, which is why it takes the package by non-const reference.
void check_relationships(Package& pkg, Findings& out) {
    if (!pkg.documents().count(ROOT_RELS)) {
        out.error("rels_missing", said("rels_missing"), {"", ROOT_RELS, ""});
    }
    for (const auto& [name, data] : pkg.documents()) {
        if (!text::ends_with(name, ".rels") || !text::contains(name, "_rels/")) continue;
        auto doc = xml::Document::parse(data);
        if (!doc) continue;
        for (xml::Node n = doc->root().first_child(); n; n = n.next_sibling()) {
            if (std::string_view(n.name()) != "Relationship") continue;
            if (text::lower(n.attribute("TargetMode").value()) == "external") continue;
            const std::string target = resolve_target(name, n.attribute("Target").value());
            // Recorded before the existence test, so related may hold names the archive lacks;
            // check_content_types walks the real members and just asks whether they are in it.
            pkg.related.insert(target);
            if (std::find(pkg.names().begin(), pkg.names().end(), target) != pkg.names().end()) continue;
            // A missing model part loses geometry; a missing thumbnail or plate cache loses nothing printed.
            const Said missing = said("rel_target_missing", Json{{"rels", name}, {"target", target}});
            if (lower_extension(target) == "model") out.error("rel_target_missing", missing, {"", name, ""});
            else out.warning("rel_target_missing", missing, {"", name, ""});
        }
    }
}

// Every document and model part in name order; the model parts were parsed as they were read.
void check_documents(const ArchiveContents& contents, Findings& out) {
    const auto malformed = [&](const std::string& name) {
        out.error("xml_malformed", said("xml_malformed", Json{{"member", name}}), {"", name, ""});
    };
    // The loops merge two lists in name order, the document map and the malformed models, in one
    // pass. A broken 3D/a.model is thus reported before a broken Metadata/b.config. The malformed
    // models must be in ascending order for this to hold.
    auto model = contents.models.malformed.begin();
    for (const auto& [name, data] : contents.documents) {
        for (; model != contents.models.malformed.end() && *model < name; ++model) malformed(*model);
        const std::string ext = lower_extension(name);
        const char first = first_non_blank(data);
        // A .config member may hold XML or JSON, so its first character decides. One that starts
        // with neither kind of bracket, or is blank, is not judged.
        const bool xml_kind = ext == "xml" || ext == "rels" || (ext == "config" && first == '<');
        if (xml_kind) {
            if (!xml::is_well_formed(data)) malformed(name);
        } else if ((ext == "config" || ext == "json") && (first == '{' || first == '[')) {
            try {
                json::parse(data);
            } catch (const json::ParseError& e) {
                out.error("json_malformed", said("json_malformed", Json{{"member", name}, {"detail", e.what()}}),
                          {"", name, ""});
            }
        }
    }
    for (; model != contents.models.malformed.end(); ++model) malformed(*model);
}

// Reads every member (a CRC check each), keeping the documents and the model parts' facts; false when the
// archive cannot be read at all.
bool read_package(const std::string& path, ArchiveContents& contents, Findings& out) {
    try {
        const zip::Reader archive(path);
        ModelParts models;
        std::set<std::string> malformed, read;
        for (const auto& entry : archive.entries()) {
            if (entry.is_dir()) continue;
            // Listed before reading, so a damaged member still counts as present: a relationship
            // that names it is not reported as missing on top of the damage.
            contents.members.push_back(entry.name);
            try {
                // Read even when the data is then dropped, because reading is what checks the
                // member. The name is claimed on the next line, after the read, so a damaged first
                // copy leaves it open for a later good one.
                std::string data = archive.read(entry);
                if (!read.insert(entry.name).second) continue;  // a repeated name: the first one counts
                if (project::is_document(entry.name)) {
                    contents.documents.emplace(entry.name, std::move(data));
                } else if (project::is_model_part(entry.name)) {
                    // The parsed facts are kept and the text is let go, so a part that does not
                    // parse has to be noted now; check_documents reports it later.
                    if (auto part = project::read_model_part(data)) models.emplace(entry.name, std::move(*part));
                    else malformed.insert(entry.name);
                }
            } catch (const zip::DamagedError&) {
                out.error("member_damaged", said("member_damaged", Json{{"member", entry.name}}), {"", entry.name, ""});
            }
        }
        const auto settings = contents.documents.find(project::MODEL_SETTINGS);
        // Worked out after the loop because the settings member can come anywhere in the archive.
        // Without that member, no part is named as non-printing.
        const project::NonPrintingParts skip =
            settings == contents.documents.end() ? project::NonPrintingParts{} : project::non_printing_parts(settings->second);
        contents.models = project::model_facts(models, std::move(malformed), &skip);
        return true;
    } catch (const std::exception& e) {
        out.error("not_readable", said("not_readable", Json{{"detail", detail_of(e)}}));
        return false;
    }
}

// ---- the settings ----

std::string printer_model_of(const SettingsMap& settings) {
    const Json* model = json::find(settings, "printer_model");
    return model && !model->is_null() ? json::text_form(*model) : "";
}

// G-code as the machine runs it: comments and blank ends left out, so a re-encoded comment is no difference.
std::string gcode_commands(const Json& value) {
    std::string out;
    for (const auto& line : text::split(json::text_form(value), "\n")) {
        // With no semicolon, find returns npos and the whole line is kept. So G28 ; home, an empty
        // line and an indented M104 S0 come out as two lines, G28 and M104 S0.
        const std::string command = text::trim(line.substr(0, line.find(';')));
        if (!command.empty()) out += command + "\n";
    }
    return out;
}

// Walks the printer's profile, not the project, so a setting only the project has is left to
// check_unknown_names. Wrong lengths and missing keys are gathered first and reported together
// after the loop; other differences are reported one by one.
void check_printer_half(const SettingsMap& project, const Printer& printer, Findings& out) {
    const auto toolheads = static_cast<std::size_t>(project::extruder_count(printer.settings));
    std::vector<std::string> missing;
    // Grouped by the length the lists have and the one expected, so forty settings with two
    // entries instead of four give one finding.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> wrong_length;  // (has, expected)
    for (auto it = printer.settings.begin(); it != printer.settings.end(); ++it) {
        const std::string& key = it.key();
        const OptionOwner owner = project::owner_of(key);
        if (owner != OptionOwner::printer && owner != OptionOwner::extruder) continue;
        const Json* mine = json::find(project, key);
        const Evidence evidence{key, project::PROJECT_SETTINGS, ""};
        if (!mine) {
            missing.push_back(key);
            continue;
        }
        // One entry per toolhead, or as many as the printer's own profile keeps (the slicer reads a short list's
        // first entry past its end).
        if (owner == OptionOwner::extruder && it->is_array() && mine->is_array() && mine->size() != it->size() &&
            mine->size() != toolheads) {
            // With four toolheads and a profile that keeps one entry, lists of one or four get
            // past this test and a list of two lands here. Its values are not compared any
            // further.
            wrong_length[{mine->size(), toolheads}].push_back(key);
            continue;
        }
        if (owner == OptionOwner::extruder && it->is_array() && mine->is_array() && mine->size() != it->size()) {
            // Here the project has one entry per toolhead and the profile another number. Four
            // times 0.4 says the same as a profile's lone 0.4, so it is no difference; 0.4, 0.4,
            // 0.6, 0.4 is one and falls through to the comparisons below. An empty profile list
            // passes as well.
            if (std::all_of(mine->begin(), mine->end(), [&](const Json& v) { return it->empty() || v == it->front(); })) continue;
        }
        // G-code is compared by its commands alone and a difference is just a warning, so it must
        // not reach the exact comparison below.
        if (text::ends_with(key, "_gcode")) {
            if (gcode_commands(*mine) != gcode_commands(*it)) {
                out.warning("printer_gcode", said("printer_gcode", Json{{"key", key}, {"printer", printer_piece(printer.name)}}),
                            evidence);
            }
            continue;
        }
        if (*mine == *it) continue;
        const Said differs = said("printer_setting", Json{{"key", key},
                                                          {"value", json::printed_form(*mine)},
                                                          {"printer", printer_piece(printer.name)},
                                                          {"printer_value", json::printed_form(*it)}});
        // A decisive setting decides whether the machine prints the project at all, or where; any other printer
        // setting that differs is a warning (a maker may have tuned it on purpose).
        if (report::has_role(key, report::SettingRole::decisive)) out.error("printer_setting", differs, evidence);
        else out.warning("printer_setting", differs, evidence);
    }
    for (const auto& [sizes, keys] : wrong_length) {
        out.error("extruder_count",
                  said("extruder_count", Json{{"count", keys.size()},
                                              {"values", sizes.first},
                                              {"printer", printer_piece(printer.name)},
                                              {"expected", sizes.second},
                                              {"toolheads", toolheads},
                                              {"keys", name_list(keys)}}),
                  {keys.front(), project::PROJECT_SETTINGS, ""});
    }
    // One finding for all of them: a project saved by another version of the slicer lacks dozens at once.
    if (!missing.empty()) {
        const std::string names = name_list(missing);
        out.warning("printer_setting_missing",
                    said("printer_setting_missing",
                         Json{{"count", missing.size()}, {"keys", names}, {"printer", printer_piece(printer.name)}}),
                    {missing.front(), project::PROJECT_SETTINGS, ""});
    }
}

// How many entries per filament the printer's own profile keeps for a key (Bambu keeps several for some).
std::size_t entries_per_filament(const Printer& printer, const std::string& key, std::size_t per_filament_power) {
    // Counted in the printer's profile, not in the project, since the two may have different
    // numbers of filaments; what carries over is the ratio.
    const std::size_t slots = json::list_size(printer.settings, "filament_settings_id");
    const std::size_t len = json::list_size(printer.settings, key);
    const std::size_t unit = per_filament_power == 2 ? slots * slots : slots;
    // With 4 slots, a list of 8 gives 2 entries per filament; with power 2 the unit is 16, so a
    // matrix of 32 gives 2 as well. A length that is not a larger multiple of the unit gives 1.
    // The test for slots comes first and keeps the remainder from dividing by zero.
    return slots > 0 && len > unit && len % unit == 0 ? len / unit : 1;
}

// Holds each filament list to a length worked out from the number of filaments, and the two flush
// tables to theirs. Wrong lengths are sorted by cause and size before they are reported, so one
// cause does not give dozens of findings.
void check_filament_half(const SettingsMap& project, const Printer& printer, Findings& out) {
    const std::size_t n = json::list_size(project, "filament_settings_id");
    if (n == 0) return;
    std::map<std::size_t, std::vector<std::string>> wrong_length;
    // Lists kept once per filament and nozzle variant, as many as filament_extruder_variant has entries.
    const std::size_t variant_entries = json::list_size(project, "filament_extruder_variant");
    std::vector<std::string> per_variant;
    for (auto it = project.begin(); it != project.end(); ++it) {
        const std::string& key = it.key();
        if (!project::is_filament_key(key) || !it->is_array() || it->empty()) continue;
        // Three filaments and a key for which the profile keeps two entries each expect 6.
        const std::size_t expected = n * entries_per_filament(printer, key, 1);
        if (it->size() == expected) continue;
        // The list is put down to variants only when there are more variant entries than
        // filaments: with 4 filaments and 8 variant entries, a list of 8 has this cause, while a
        // list of 5 is simply of the wrong length.
        if (variant_entries > n && it->size() == variant_entries) per_variant.push_back(key);
        else wrong_length[it->size()].push_back(key);
    }
    if (!per_variant.empty()) {
        const std::vector<std::string> wanted = project::filament_variants_of(printer.settings);
        const std::string variants = text::join(wanted, ", ");
        out.error("filament_variants",
                  said("filament_variants", Json{{"count", per_variant.size()},
                                                 {"values", variant_entries},
                                                 {"filaments", n},
                                                 {"printer", printer_piece(printer.name)},
                                                 {"read", wanted.size()},
                                                 {"variants", variants},
                                                 {"keys", name_list(per_variant)}}),
                  {per_variant.front(), project::PROJECT_SETTINGS, ""});
    }
    for (const auto& [size, keys] : wrong_length) {
        if (size == 1) {
            // The slicer repeats a lone value for every filament: nothing breaks, but one value rules them all.
            out.warning("filament_count",
                        said("filament_count.one-value", Json{{"count", keys.size()}, {"filaments", n}, {"keys", name_list(keys)}}),
                        {keys.front(), project::PROJECT_SETTINGS, ""});
            continue;
        }
        out.error("filament_count",
                  said("filament_count",
                       Json{{"count", keys.size()}, {"values", size}, {"filaments", n}, {"keys", name_list(keys)}}),
                  {keys.front(), project::PROJECT_SETTINGS, ""});
    }
    auto sized = [&](const char* key, std::size_t expected, const char* shape) {
        const Json* value = json::find(project, key);
        if (!value || !value->is_array() || value->empty() || value->size() == expected) return;
        out.error("flush_size",
                  said("flush_size", Json{{"key", key},
                                          {"values", value->size()},
                                          {"filaments", n},
                                          {"expected", expected},
                                          {"shape", shape}}),
                  {key, project::PROJECT_SETTINGS, ""});
    };
    // For 4 filaments the matrix has 4 × 4 = 16 volumes, times the profile's entries per pair, and
    // the vector has 2 × 4 = 8.
    sized("flush_volumes_matrix", n * n * entries_per_filament(printer, "flush_volumes_matrix", 2), "n × n");
    sized("flush_volumes_vector", 2 * n, "2 × n");
}

const Json& temperature_ranges() {
    // Parsed on the first call and kept until the program ends, so the returned reference stays
    // valid. Types are looked up in capitals, so the table must spell them that way.
    static const Json table = json::parse(detail::FILAMENT_TEMPERATURES_JSON)["ranges"];
    return table;
}

// Pairs the lists by position: entry i of filament_type goes with entry i of each temperature
// list. It only warns, so a temperature out of range does not fail the project.
void check_temperatures(const SettingsMap& project, Findings& out) {
    const Json* types = json::find(project, "filament_type");
    if (!types || !types->is_array()) return;
    for (std::size_t i = 0; i < types->size(); ++i) {
        const std::string type = text::trim(json::text_form((*types)[i]));
        const Json* range = json::find(temperature_ranges(), upper(type));
        if (!range) continue;
        const double low = (*range)[0].get<double>(), high = (*range)[1].get<double>();
        for (const char* key : {"nozzle_temperature", "nozzle_temperature_initial_layer"}) {
            const Json* temps = json::find(project, key);
            if (!temps || !temps->is_array() || i >= temps->size()) continue;
            const auto t = json::number_of(&(*temps)[i]);
            // Both ends belong to the range: with 190 to 240, 240 passes and 241 warns. An entry
            // that is not a number is passed over.
            if (!t || (*t >= low && *t <= high)) continue;
            // The material with its article: French elides it before a vowel (« de l'ABS », « l'ABS », but « du PLA »,
            // « le PLA »), so the pieces come in two forms.
            const bool vowel = !type.empty() && std::string_view("AEIOUYaeiouy").find(type[0]) != std::string_view::npos;
            const Json material{{"type", type}};
            out.warning("filament_temperature",
                        said("filament_temperature",
                             Json{{"filament", i + 1},
                                  {"of_type", message_piece(vowel ? "filament-type.partitive-elided" : "filament-type.partitive", material)},
                                  {"temperature", mm(*t)},
                                  {"key", key},
                                  {"the_type", message_piece(vowel ? "filament-type.definite-elided" : "filament-type.definite", material)},
                                  {"low", mm(low)},
                                  {"high", mm(high)}}),
                        {key, project::PROJECT_SETTINGS, "filament " + str(i + 1)});
        }
    }
}

// Text where the printer keeps text: a number or a flag there is read differently, or not at all.
void check_value_forms(const SettingsMap& project, const Printer& printer, Findings& out) {
    for (auto it = project.begin(); it != project.end(); ++it) {
        const Json* target = json::find(printer.settings, it.key());
        if (!target) continue;
        bool wrong = false;
        // Only text is insisted on: where the profile has a number, a flag or an empty list,
        // whatever the project holds passes. For a list, the profile's first entry speaks for all
        // of them.
        if (target->is_string()) wrong = !it->is_string();
        else if (target->is_array() && !target->empty() && (*target)[0].is_string()) {
            wrong = !it->is_array() || std::any_of(it->begin(), it->end(), [](const Json& v) { return !v.is_string(); });
        }
        if (!wrong) continue;
        // The value as written and as the slicer would read it, so the maker sees what to type.
        Json as_text = *it;
        if (as_text.is_array()) {
            for (auto& v : as_text) v = json::text_form(v);
        } else {
            as_text = json::text_form(as_text);
        }
        const std::string written = json::write_compact(*it), wanted = json::write_compact(as_text);
        out.error("setting_form", said("setting_form", Json{{"key", it.key()}, {"value", written}, {"text", wanted}}),
                  {it.key(), project::PROJECT_SETTINGS, ""});
    }
}

void check_unknown_names(const SettingsMap& project, const Printer& printer, Findings& out) {
    std::vector<std::string> names;
    for (auto it = project.begin(); it != project.end(); ++it) {
        // Names the target slicer reads although its saved projects leave them out.
        if (stages::SCHEMA_KEEP_KEYS.count(it.key()) || stages::IDENTITY_KEYS.count(it.key())) continue;
        // Bambu Studio reads which nozzle each filament goes to; the retarget writes it, its presets leave it out.
        if (it.key() == "filament_nozzle_map") continue;
        names.push_back(it.key());
    }
    for (auto& f : check_setting_names(names, printer.settings, project::PROJECT_SETTINGS)) out.add(std::move(f));
}

// A layer above the smallest nozzle the slicer refuses to slice; one outside the profile's range it slices, but
// not as the profile was tuned. The project's own heights, its objects' and its height ranges' all count.
void check_layer_heights(const SettingsMap& project, const Package& pkg, const Printer& printer, Findings& out) {
    // The limits come from the printer's profile alone, so a project cannot widen its own range.
    const stages::LayerLimits layer_limits = stages::layer_limits(printer.settings);
    const stages::LayerLimits first_layer_limits = stages::first_layer_limits(printer.settings, printer.settings);
    // `layer` names the height judged, as a piece of the text.
    const auto judge = [&](double height, const Json& layer, const Evidence& evidence, bool first = false) {
        const stages::LayerLimits& limits = first ? first_layer_limits : layer_limits;
        Json params{{"layer", layer}, {"height", mm(height)}, {"printer", printer_piece(printer.name)}};
        // Order matters: a height above the nozzle may be outside the range too, and then just the
        // error is given. A height equal to the nozzle goes on to the range test.
        if (limits.nozzle && height > *limits.nozzle) {
            params["nozzle"] = mm(*limits.nozzle);
            out.error("layer_above_nozzle", said("layer_above_nozzle", std::move(params)), evidence);
        } else if (limits.fit(height) != height) {
            // fit moves a height to the nearest one allowed, so a changed value means out of
            // range, and asking it for 0 and for 1e9 gives back the two ends.
            params["lowest"] = mm(limits.fit(0));
            params["highest"] = mm(limits.fit(1e9));
            out.warning("layer_outside_range", said("layer_outside_range", std::move(params)), evidence);
        }
    };
    for (const char* key : {"layer_height", "initial_layer_print_height"}) {
        const auto height = json::number_of(json::find(project, key));
        if (!height || *height <= 0) continue;
        const bool first = std::string_view(key) == "initial_layer_print_height";
        judge(*height, message_piece(first ? "check.layer.first-layer" : "check.layer.layer-height"),
              {key, project::PROJECT_SETTINGS, ""}, first);
    }
    std::vector<stages::LayerHeightChange> heights;
    std::vector<stages::LayeredObject> objects;
    if (auto it = pkg.documents().find(project::MODEL_SETTINGS); it != pkg.documents().end()) {
        objects = stages::read_layering(it->second, "", "").objects;
        heights = writer::object_layer_heights(it->second);
    }
    // Marks where the objects' heights end and the ranges' begin in the one list. With two
    // objects' heights, entries 0 and 1 are objects' and the rest are ranges'; the loop below
    // picks wording and evidence by that.
    const std::size_t own = heights.size();
    if (auto it = pkg.documents().find(project::LAYER_CONFIG_RANGES); it != pkg.documents().end()) {
        for (auto& h : writer::range_layer_heights(it->second, objects)) heights.push_back(std::move(h));
    }
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const auto& h = heights[i];
        const bool range = i >= own;
        judge(h.from,
              range ? message_piece("check.layer.object-range", Json{{"range", h.where}, {"object", h.object}})
                    : message_piece("check.layer.object", Json{{"object", h.object}}),
              {"layer_height", range ? project::LAYER_CONFIG_RANGES : project::MODEL_SETTINGS, h.object});
    }
}

// ---- tool references and placement ----

struct ToolUse {
    int tool;  // 1-based
    std::string code;  // the finding's, and its message's
    std::string what;  // for the message
    Evidence evidence;
};

// Collects the places that pick a filament: objects, their parts, tool changes by height and
// painted faces. Numbers of 0 or less pick none and are left out. Documents that do not parse add
// nothing, as check_documents has reported them.
std::vector<ToolUse> tool_uses(const Package& pkg) {
    std::vector<ToolUse> uses;
    if (auto it = pkg.documents().find(project::MODEL_SETTINGS); it != pkg.documents().end()) {
        if (auto doc = xml::Document::parse(it->second)) {
            for (xml::Node object = doc->root().child("object"); object; object = object.next_sibling("object")) {
                // The name is settled before the extruder is read, because the two metadata
                // entries may stand in either order. An object without a name keeps its number as
                // its label.
                std::string object_name = "object " + std::string(object.attribute("id").value());
                for (xml::Node m = object.child("metadata"); m; m = m.next_sibling("metadata")) {
                    if (std::string_view(m.attribute("key").value()) == "name") object_name = m.attribute("value").value();
                }
                auto extruder_of = [&](const xml::Node& node, const std::string& label) {
                    for (xml::Node m = node.child("metadata"); m; m = m.next_sibling("metadata")) {
                        if (std::string_view(m.attribute("key").value()) != "extruder") continue;
                        if (auto tool = text::parse_int(m.attribute("value").value()); tool && *tool > 0) {
                            uses.push_back({static_cast<int>(*tool), "tool_object", label,
                                            {"extruder", project::MODEL_SETTINGS, label}});
                        }
                    }
                };
                extruder_of(object, object_name);
                for (xml::Node part = object.child("part"); part; part = part.next_sibling("part")) {
                    std::string part_name = object_name + " / part " + part.attribute("id").value();
                    for (xml::Node m = part.child("metadata"); m; m = m.next_sibling("metadata")) {
                        if (std::string_view(m.attribute("key").value()) == "name") {
                            part_name = object_name + " / " + m.attribute("value").value();
                        }
                    }
                    extruder_of(part, part_name);
                }
            }
        }
    }
    if (auto it = pkg.documents().find(COLOUR_PLAN); it != pkg.documents().end()) {
        if (auto doc = xml::Document::parse(it->second)) {
            for (xml::Node plate = doc->root().child("plate"); plate; plate = plate.next_sibling("plate")) {
                for (xml::Node layer = plate.child("layer"); layer; layer = layer.next_sibling("layer")) {
                    if (auto tool = text::parse_int(layer.attribute("extruder").value()); tool && *tool > 0) {
                        const std::string label = "z=" + std::string(layer.attribute("top_z").value());
                        uses.push_back({static_cast<int>(*tool), "tool_colour_plan", label, {"", COLOUR_PLAN, label}});
                    }
                }
            }
        }
    }
    for (const auto& [object, states] : pkg.contents.models.painted) {
        // One use per object is enough: the last state is the largest, and when that one is within
        // the count, the lower ones are too. This needs the states in ascending order.
        if (!states.empty() && *states.rbegin() > 0) {
            uses.push_back({*states.rbegin(), "tool_paint", object, {"paint_color", project::MODEL_3D, object}});
        }
    }
    return uses;
}

// Snapmaker Orca's mixed filaments: each definition ("1,2,...;...") is one more filament to pick, numbered after
// the physical ones and printed by alternating the two physical filaments it names first.
std::vector<std::string> mixed_definitions(const SettingsMap& project) {
    std::vector<std::string> out;
    const Json* value = json::find(project, "mixed_filament_definitions");
    if (!value || !value->is_string()) return out;
    for (auto& d : text::split(value->get<std::string>(), ";")) {
        // Blank pieces, as after a closing semicolon, are dropped and so take no filament number:
        // 1,2;;3,4; gives two definitions.
        if (!text::trim(d).empty()) out.push_back(text::trim(d));
    }
    return out;
}

// One finding for all the definitions that blend a filament the project lacks: they come and go together, as when
// a project keeps another project's palette.
void check_mixed_filaments(const std::vector<std::string>& definitions, std::size_t filaments, Findings& out) {
    std::vector<std::size_t> broken;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const auto fields = text::split(definitions[i], ",");
        for (std::size_t k = 0; k < 2 && k < fields.size(); ++k) {
            const auto component = text::parse_int(text::trim(fields[k]));
            if (component && *component > 0 && static_cast<std::size_t>(*component) > filaments) {
                // Mixed filaments are numbered after the physical ones: with 4 physical filaments
                // the second definition, i = 1, is filament 4 + 1 + 1 = 6.
                broken.push_back(filaments + i + 1);
                break;
            }
        }
    }
    if (broken.empty()) return;
    const std::string first = str(broken.front());
    out.error("tool_mixed_filament",
              said("tool_mixed_filament", Json{{"count", broken.size()}, {"first", broken.front()}, {"filaments", filaments}}),
              {"mixed_filament_definitions", project::PROJECT_SETTINGS, "filament " + first});
}

// Checks first that the filaments picked exist, then whether the machine has heads enough for
// those printed at one height. Mixed filaments count as filaments to pick in the first question
// and enter the second through their components.
void check_tools(const Package& pkg, const SettingsMap& project, const Printer& printer, Findings& out) {
    const std::size_t physical = json::list_size(project, "filament_settings_id");
    const auto mixed = mixed_definitions(project);
    check_mixed_filaments(mixed, physical, out);
    const std::size_t filaments = physical + mixed.size();
    const auto toolheads = static_cast<std::size_t>(project::extruder_count(printer.settings));
    // Stored as text ("0"/"1"), so its number decides, not its truth.
    const bool swaps_filaments =
        json::number_of(json::find(printer.settings, "single_extruder_multi_material")).value_or(0) != 0;
    for (const auto& use : tool_uses(pkg)) {
        // With no filaments listed there is nothing to compare with, so the guard keeps such a
        // project from failing on each tool. With 4 physical and 2 mixed filaments, tools 1 to 6
        // pass and 7 does not.
        if (filaments > 0 && static_cast<std::size_t>(use.tool) > filaments) {
            out.error(use.code, said(use.code, Json{{"used_by", use.what}, {"filament", use.tool}, {"filaments", filaments}}),
                      use.evidence);
        }
    }
    // One nozzle that swaps filaments can print several of them at one height, so the number of
    // toolheads sets no limit.
    if (swaps_filaments) return;
    // More filaments than toolheads is fine while no height prints with more of them than there are heads.
    const auto document = [&](const char* name) -> std::optional<std::string_view> {
        auto it = pkg.documents().find(name);
        return it == pkg.documents().end() ? std::nullopt : std::optional<std::string_view>(it->second);
    };
    const project::FilamentUsage usage = project::filament_usage(
        {&pkg.contents.models.parts, document(project::MODEL_SETTINGS), document(COLOUR_PLAN), document(project::PRUSA_MODEL_CONFIG)});
    // When the use by height cannot be told, the plain count is compared instead, and as that
    // proves no fault it gives a warning at most. On 4 heads, 5 filaments warn here and 4 do not.
    if (!usage.known) {
        if (physical > toolheads) {
            out.warning("filaments_beyond_toolheads",
                        said("filaments_beyond_toolheads",
                             Json{{"filaments", physical}, {"toolheads", toolheads}, {"printer", printer_piece(printer.name)}}),
                        {"filament_settings_id", project::PROJECT_SETTINGS, ""});
        }
        return;
    }
    for (const auto& crowded : project::crowded_plates(usage, static_cast<int>(toolheads), static_cast<int>(physical),
                                                       project::mixed_components(project))) {
        std::vector<std::string> heights, numbers;
        for (const auto& h : crowded.heights) heights.push_back(mm(h.bottom) + "–" + mm(h.top) + " mm");
        for (int f : crowded.filaments) numbers.push_back(str(static_cast<std::size_t>(f)));
        const std::size_t number = static_cast<std::size_t>(crowded.plate);
        // The evidence names the plate in the reader's words too.
        const std::string plate = out.text_of(said("plate", Json{{"plate", number}}));
        out.error("tool_crowded_height",
                  said("tool_crowded_height", Json{{"plate", number},
                                                   {"count", static_cast<std::size_t>(crowded.most)},
                                                   {"heights", text::join(heights, ", ")},
                                                   {"printer", printer_piece(printer.name)},
                                                   {"toolheads", toolheads},
                                                   {"filaments", text::join(numbers, ", ")}}),
                  {"extruder", project::MODEL_SETTINGS, plate});
    }
}

// Starts inside out, so the first point replaces all four limits and needs no special case.
struct Bed {
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
};

// Gives the smallest upright rectangle around the printable area: 0x0, 270x0, 270x270 and 0x270
// give 0 to 270 both ways. For a bed of another shape the rectangle covers more than the printable
// area.
std::optional<Bed> bed_of(const SettingsMap& printer) {
    const Json* area = json::find(printer, "printable_area");
    if (!area || !area->is_array() || area->empty()) return std::nullopt;
    Bed bed;
    for (const auto& point : *area) {
        const auto xy = text::split(json::text_form(point), "x");
        // One unreadable point gives up the whole bed. check_placement then leaves the bed
        // questions out instead of judging by half an outline.
        if (xy.size() != 2) return std::nullopt;
        const auto x = text::parse_real(xy[0]), y = text::parse_real(xy[1]);
        if (!x || !y) return std::nullopt;
        bed = {std::min(bed.min_x, *x), std::min(bed.min_y, *y), std::max(bed.max_x, *x), std::max(bed.max_y, *y)};
    }
    return bed;
}

std::string span_of(const project::Box& box) {
    return "x " + mm(box.min[0]) + "…" + mm(box.max[0]) + ", y " + mm(box.min[1]) + "…" + mm(box.max[1]);
}

std::string area_of(const project::Rect& bed) {
    return "x " + mm(bed.min_x) + "…" + mm(bed.max_x) + ", y " + mm(bed.min_y) + "…" + mm(bed.max_y);
}

// Each instance must lie on the bed of the plate that lists it, in the target's plate grid (an instance no plate
// lists: on the plate whose bed it touches first, as the slicer assigns it).
void check_placement(const Package& pkg, const Printer& printer, Findings& out) {
    const auto bed = bed_of(printer.settings);
    const auto height = json::number_of(json::find(printer.settings, "printable_height"));
    const auto settings = pkg.documents().find(project::MODEL_SETTINGS);
    const auto lists = settings == pkg.documents().end() ? std::vector<std::vector<project::InstanceRef>>{}
                                                         : project::plate_lists(settings->second);
    // A project without plate lists is treated as one plate, so the grid and the single-plate
    // branch below work for it too.
    const int plates = std::max<int>(1, static_cast<int>(lists.size()));
    std::optional<project::PlateGrid> grid;
    // Built from the target printer's bed and the project's number of plates. Without a known bed
    // the grid stays empty and just the height test is left.
    if (bed) grid = project::PlateGrid{{bed->min_x, bed->min_y, bed->max_x, bed->max_y}, plates};
    std::map<std::pair<std::string, int>, int> listed_on;  // the first plate listing an instance
    // Runs from the last plate to the first, so the first plate listing an instance writes last
    // and wins: listed on plates 2 and 0, it ends up on 0. Testing before the decrement lets the
    // unsigned counter stop at zero.
    for (std::size_t k = lists.size(); k-- > 0;) {
        for (const auto& instance : lists[k]) listed_on[{instance.object_id, instance.instance}] = static_cast<int>(k);
    }
    std::map<std::string, int> instances;
    for (const auto& item : pkg.contents.models.items) {
        // Numbers the copies of an object 0, 1, 2 in the order of the items, to match the instance
        // numbers in the plate lists. It must stay ahead of the skip below, or an object's later
        // copies would get the wrong number.
        const int instance = instances[item.id]++;
        if (item.box.empty()) continue;
        const Evidence evidence{"", project::MODEL_3D, item.object};
        std::optional<int> plate;
        if (auto found = listed_on.find({item.id, instance}); found != listed_on.end()) plate = found->second;
        // A lone plate needs no search. With several, an instance that touches no bed keeps an
        // empty plate and is reported below as being on none.
        if (grid && !plate) plate = plates == 1 ? std::optional<int>(0) : grid->plate_touching(item.box);
        // The three branches exclude one another, so an instance gets one placement finding at
        // most; the height test after them is separate.
        if (grid && plates == 1 && !grid->on_bed(item.box, 0, PLACEMENT_TOLERANCE_MM)) {
            out.error("outside_bed",
                      said("outside_bed", Json{{"object", item.object},
                                               {"printer", printer_piece(printer.name)},
                                               {"span", span_of(item.box)},
                                               {"area", area_of(grid->bed_of(0))}}),
                      evidence);
        } else if (grid && plates > 1 && !plate) {
            out.error("outside_bed",
                      said("outside_bed.on-no-plate", Json{{"object", item.object},
                                                           {"span", span_of(item.box)},
                                                           {"plates", plates},
                                                           {"printer", printer_piece(printer.name)}}),
                      evidence);
        } else if (grid && plates > 1 && !grid->on_bed(item.box, *plate, PLACEMENT_TOLERANCE_MM)) {
            out.error("outside_bed",
                      said("outside_bed.of-plate", Json{{"object", item.object},
                                                        {"plate", *plate + 1},
                                                        {"printer", printer_piece(printer.name)},
                                                        {"span", span_of(item.box)},
                                                        {"area", area_of(grid->bed_of(*plate))}}),
                      evidence);
        }
        // The object's own height, whatever z it starts at: from 5 to 255 it is 250 mm tall.
        const double tall = item.box.max[2] - item.box.min[2];
        if (height && tall > *height + PLACEMENT_TOLERANCE_MM) {
            out.error("too_tall",
                      said("too_tall", Json{{"object", item.object},
                                            {"height", mm(tall)},
                                            {"printer", printer_piece(printer.name)},
                                            {"maximum", mm(*height)}}),
                      {"printable_height", project::MODEL_3D, item.object});
        }
    }
}

}  // namespace

bool Report::has_error() const {
    return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::error; });
}

// Tries the known names within reach and keeps the closest. A quarter of the letters may differ,
// at least 1 and at most 3: 11 letters allow 2, so layer_heigt finds layer_height at distance 1,
// and 3 letters allow 1. Returns nothing when no name is near enough.
std::optional<std::string> nearest_name(std::string_view name, const SettingsMap& schema) {
    // A typo of a few letters, not another setting that merely looks alike.
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 4));
    std::optional<std::string> best;
    // One above the limit, so the comparison below accepts a distance equal to the limit and none
    // beyond it.
    std::size_t best_distance = allowed + 1;
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        const std::string& known = it.key();
        // Each added or dropped letter is a step of its own, so names whose lengths differ by more
        // than the limit cannot be near enough; this spares them the costlier distance.
        if (known.size() > name.size() + allowed || name.size() > known.size() + allowed) continue;
        const std::size_t d = text::edit_distance(name, known);
        if (d < best_distance) {
            best_distance = d;
            best = known;
        }
    }
    return best;
}

// Lies outside the unnamed namespace so that other code can use it, hence the schema and the
// member as parameters. The findings come back worded and with their full code, and names the
// schema has give none.
std::vector<Finding> check_setting_names(const std::vector<std::string>& names, const SettingsMap& schema,
                                         const std::string& member) {
    const Language language = current_language();
    std::vector<Finding> out;
    for (const auto& name : names) {
        if (json::find(schema, name)) continue;
        const auto near = nearest_name(name, schema);
        const std::string message =
            near ? message_text("check.unknown_setting.nearest", language, Json{{"key", name}, {"nearest", *near}})
                 : message_text("check.unknown_setting", language, Json{{"key", name}});
        out.push_back({Severity::warning, "check.unknown_setting", message, {name, member, ""}});
    }
    return out;
}

namespace {

// Every check but the package's reading: `read_settings` gives the settings as read_source_settings would.
std::vector<Finding> check_contents(const ArchiveContents& contents, Findings out,
                                    const std::function<project::SourceSettings()>& read_settings, const Printer& printer) {
    Package pkg{contents, {}};
    check_documents(contents, out);
    check_relationships(pkg, out);
    check_content_types(pkg, out);

    SettingsMap settings = SettingsMap::object();
    project::DetectedSlicer slicer;
    try {
        std::tie(settings, slicer) = read_settings();
    } catch (const project::ProfileLoadError& e) {
        if (e.code == "sliced-project") {
            out.error("sliced_output", said("sliced_output"), {"", "", ""});
        } else {
            out.error("settings_unreadable", said("settings_unreadable", Json{{"detail", detail_of(e)}}),
                      {"", project::PROJECT_SETTINGS, ""});
        }
        return out.take();
    } catch (const std::exception&) {
        // Damage the package checks already named.
        return out.take();
    }

    // There are three cases: a name means another slicer's project, Unknown means no settings to
    // judge, and no value means settings that can be compared with the printer's. Only the last
    // gets the settings and tool checks; placement is checked in all three.
    if (slicer && *slicer != "Unknown") {
        out.error("other_slicer", said("other_slicer", Json{{"slicer", *slicer}, {"printer", printer_piece(printer.name)}}));
    } else if (slicer) {
        out.warning("no_settings", said("no_settings"), {"", project::PROJECT_SETTINGS, ""});
    } else {
        const std::string mine = printer_model_of(settings), target = printer_model_of(printer.settings);
        // For another printer one finding says it all; comparing each printer setting as well
        // would bury it.
        if (mine != target) {
            out.error("other_printer",
                      said("other_printer", Json{{"model", mine.empty() ? message_piece("printer.another") : Json(mine)},
                                                 {"printer", printer_piece(printer.name)}}),
                      {"printer_model", project::PROJECT_SETTINGS, ""});
        } else {
            out.warning("already_for_printer", said("already_for_printer", Json{{"printer", printer_piece(printer.name)}}),
                        {"printer_model", project::PROJECT_SETTINGS, ""});
            // These three compare with the printer's own values, which makes sense only when the
            // project is for that printer; the checks after the branch run either way.
            check_value_forms(settings, printer, out);
            check_printer_half(settings, printer, out);
            check_unknown_names(settings, printer, out);
        }
        check_filament_half(settings, printer, out);
        check_layer_heights(settings, pkg, printer, out);
        check_temperatures(settings, out);
        check_tools(pkg, settings, printer, out);
    }
    check_placement(pkg, printer, out);
    return out.take();
}

}  // namespace

Report check_project(const std::string& project_path, const Printer& printer) {
    Report report;
    report.project = fs::path(project_path).filename().string();
    Findings out;
    ArchiveContents contents;
    if (!read_package(project_path, contents, out)) {
        report.findings = out.take();
        return report;
    }
    // The settings are read from the file again, and only when check_contents calls the lambda,
    // after the package checks. The findings of the reading are moved in, so they stand first in
    // the report.
    report.findings = check_contents(contents, std::move(out), [&] { return project::read_source_settings(project_path); }, printer);
    return report;
}

// Checks a converted project from its contents in memory. No archive is opened, so this way in
// does not test members for damage.
Report check_written(const std::string& project_name, const ArchiveContents& written, const Printer& printer) {
    const auto settings = [&]() -> project::SourceSettings {
        auto it = written.documents.find(project::PROJECT_SETTINGS);
        if (it == written.documents.end()) throw std::invalid_argument("a converted project holds its settings");
        return {project::parse_settings_document(project_name, it->second), std::nullopt};
    };
    return {project_name, check_contents(written, {}, settings, printer)};
}


const char* severity_name(Severity severity) { return severity == Severity::error ? "error" : "warning"; }

Json to_json(const Finding& finding) {
    // Evidence fields that do not apply are empty text inside and null in the JSON, so the three
    // keys are there in each finding.
    auto or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    return Json{{"severity", severity_name(finding.severity)},
                {"code", finding.code},
                {"message", finding.message},
                {"evidence",
                 {{"key", or_null(finding.evidence.key)},
                  {"member", or_null(finding.evidence.member)},
                  {"object", or_null(finding.evidence.object)}}}};
}

Json to_json(const Report& report) {
    Json findings = Json::array();
    for (const auto& f : report.findings) findings.push_back(to_json(f));
    return Json{{"project", report.project}, {"ok", !report.has_error()}, {"findings", std::move(findings)}};
}

report::Warning to_warning(const Finding& finding) {
    Json evidence = to_json(finding)["evidence"];
    // A report warning is built from a code, a message and its evidence, so the severity travels
    // inside the evidence.
    evidence["severity"] = severity_name(finding.severity);
    return {finding.code, finding.message, std::move(evidence)};
}

// Passes the findings on as conversion warnings. The conversion's own warnings must be in diff
// before this call, as already_said looks for them there to leave doubles out.
void add_to_report(const Report& report, report::ReportBuilder& diff) {
    // Findings a conversion warning already gives, with how to fix them, by that warning's code.
    static const std::map<std::string, std::string> SAID_BY_THE_CONVERSION = {
        {"check.filaments_beyond_toolheads", "slots.beyond_toolheads"},
        {"check.tool_crowded_height", "slots.crowded_height"},
    };
    const auto already_said = [&](const Finding& f) {
        auto said = SAID_BY_THE_CONVERSION.find(f.code);
        if (said == SAID_BY_THE_CONVERSION.end()) return false;
        const auto& warnings = diff.report().warnings;
        return std::any_of(warnings.begin(), warnings.end(), [&](const report::Warning& w) { return w.code == said->second; });
    };
    std::vector<report::Warning> added;
    // Two passes put errors ahead of warnings, each group in the order it was found.
    for (const auto severity : {Severity::error, Severity::warning}) {
        for (const auto& f : report.findings) {
            // A conversion is meant to make a project for this printer, so the finding that it
            // already is one is left out.
            if (f.severity == severity && f.code != ALREADY_FOR_PRINTER && !already_said(f)) added.push_back(to_warning(f));
        }
    }
    for (auto& warning : added) diff.add_warning(std::move(warning));
}

}  // namespace plyv::check
