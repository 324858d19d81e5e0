// Project settings reader: Orca-family JSON, PrusaSlicer comment lines, Cura .cfg files, plain 3MF.
#include "backend/project/profile_loader.hpp"

#include <algorithm>
#include <filesystem>

#include "backend/project/archive_contents.hpp"
#include "backend/project/cura_project.hpp"
#include "backend/project/printable_model.hpp"
#include "backend/project/settings_translation.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/json.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"

namespace plyv::project {
namespace {

namespace fs = std::filesystem;

// The messages built in this file name a file by this last path component, so folder names never
// reach them. "/tmp/a/part.3mf" gives "part.3mf".
std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// Opens an archive, turning the ZIP reader's refusals into the reader's own error.
zip::Reader open_archive(const std::string& path) {
    // The two refusals caught here become the same "not-a-zip" error. An exception of another type
    // passes through unchanged.
    try {
        return zip::Reader(path);
    } catch (const zip::NotAZipError&) {
        throw not_a_zip(file_name(path));
    } catch (const zip::DamagedError&) {
        throw not_a_zip(file_name(path));
    }
}

// Both numbers are shifted right by 20 bits, which turns bytes into whole mebibytes rounded down:
// 70,000,000 bytes is shown as 66.
ProfileLoadError too_large(const std::string& path, const std::string& member, std::uint64_t size) {
    return ProfileLoadError("settings-too-large", Json{{"file", file_name(path)},
                                                       {"member", member},
                                                       {"size", std::to_string(size >> 20)},
                                                       {"max", std::to_string(MAX_SETTINGS_BYTES >> 20)}});
}

ProfileLoadError malformed(const std::string& path, const std::string& member) {
    return ProfileLoadError("malformed-settings", Json{{"file", file_name(path)}, {"member", member}});
}

// A settings member read as text: bounded in size, and refused as malformed when it is not UTF-8.
std::string read_settings_text(const zip::Reader& archive, const std::string& path, const std::string& member) {
    // The member must exist. Callers test for it with has() or take the name from the archive's
    // own list, so the out_of_range below marks a mistake in the calling code and not a bad
    // project.
    const zip::EntryInfo* entry = archive.find(member);
    if (entry == nullptr) throw std::out_of_range("no member " + member + " in " + path);
    std::string bytes;
    try {
        bytes = archive.read(*entry, MAX_SETTINGS_BYTES);
    } catch (const zip::DamagedError&) {
        throw not_a_zip(file_name(path));
    } catch (const zip::TooLargeError&) {
        // The read was refused, so there are no bytes to measure. The size in the message comes
        // from the archive entry instead.
        throw too_large(path, member, entry->size);
    }
    try {
        // The bytes are moved into the decoder, so `bytes` must not be used after this line.
        return utf8::decode_strict(std::move(bytes));
    } catch (const utf8::DecodeError&) {
        throw malformed(path, fs::path(member).filename().string());
    }
}

// A Cura member as text, bounded like the settings documents; Cura writes UTF-8, a stray byte is not fatal there.
std::string read_cura_text(const zip::Reader& archive, const std::string& path, const std::string& member) {
    // The same precondition as in read_settings_text holds: the name comes from the archive's
    // list. Here undecodable bytes are replaced instead of refused, and the size limit has its own
    // message code.
    const zip::EntryInfo* entry = archive.find(member);
    if (entry == nullptr) throw std::out_of_range("no member " + member + " in " + path);
    try {
        return utf8::decode_lossy(archive.read(*entry, MAX_SETTINGS_BYTES));
    } catch (const zip::DamagedError&) {
        throw not_a_zip(file_name(path));
    } catch (const zip::TooLargeError&) {
        throw ProfileLoadError("member-too-large", Json{{"file", file_name(path)},
                                                        {"member", member},
                                                        {"max", std::to_string(MAX_SETTINGS_BYTES >> 20)}});
    }
}

// The count is the longer of the two lists, since either may be missing or shorter: 4 preset ids
// beside 6 colours give 6. A key that is absent or holds something other than an array counts as
// 0.
std::size_t filament_count(const SettingsMap& settings) {
    std::size_t count = 0;
    for (const char* key : {"filament_settings_id", "filament_colour"}) {
        auto it = settings.find(key);
        if (it != settings.end() && it->is_array()) count = std::max(count, it->size());
    }
    return count;
}

void check_filament_count(const std::string& path, const SettingsMap& settings) {
    const std::size_t count = filament_count(settings);
    // The limit itself is still accepted; refusal starts at MAX_FILAMENTS + 1.
    if (count <= MAX_FILAMENTS) return;
    throw TooManyFilamentsError("too-many-filaments", Json{{"file", file_name(path)},
                                                           {"count", std::to_string(count)},
                                                           {"max", std::to_string(MAX_FILAMENTS)}});
}

// Both ways in, a member read from an archive and bytes handed over by a caller, end here, so the
// two apply the same shape and filament checks. `path` only serves the error messages.
SettingsMap settings_from_text(const std::string& path, const std::string& text) {
    SettingsMap settings;
    try {
        settings = json::parse(text);
    } catch (const json::ParseError&) {
        throw malformed(path, "project_settings.config");
    }
    // Every stage expects a map of settings; a list or a number there is as unusable as broken JSON.
    if (!settings.is_object()) throw malformed(path, "project_settings.config");
    // This must follow the object check, because counting looks settings up by key.
    check_filament_count(path, settings);
    return settings;
}

SettingsMap parse_settings(const std::string& path, const zip::Reader& archive) {
    return settings_from_text(path, read_settings_text(archive, path, PROJECT_SETTINGS));
}

// A folder zipped with the project inside it ("Name/3D/3dmodel.model", often beside "__MACOSX/").
bool zipped_folder(const std::vector<std::string>& names) {
    // One matching name is enough. The text after the first slash must equal the model path
    // exactly, so "Name/3D/3dmodel.model" matches, while "a/b/3D/3dmodel.model" leaves
    // "b/3D/3dmodel.model" and does not. A name that starts with a slash has no folder and is
    // passed over.
    for (const auto& n : names) {
        if (text::starts_with(n, "__MACOSX/")) return true;
        const std::size_t slash = n.find('/');
        if (slash != std::string::npos && slash > 0 && n.substr(slash + 1) == MODEL_3D) return true;
    }
    return false;
}

// "a; b;\"c\"" -> pieces trimmed and stripped of double quotes at either end.
Json split_list(const std::string& raw) {
    // An empty piece is pushed as an empty string and not dropped, because callers pair entries by
    // position. A piece holding just two quotes ends with b == e == 2 and so becomes empty too.
    Json out = Json::array();
    for (const auto& piece : text::split(text::trim(raw), ";")) {
        std::string p = text::trim(piece);
        std::size_t b = 0, e = p.size();
        while (b < e && p[b] == '"') ++b;
        while (e > b && p[e - 1] == '"') --e;
        out.push_back(p.substr(b, e - b));
    }
    return out;
}

// The key goes into the pattern unescaped, so it must be plain text without regex characters. The
// pattern asks for at least one character after " = ", so a key with an empty value is reported
// like a missing one.
std::optional<std::string> prusa_line_value(const std::string& config, const std::string& key) {
    re::Regex pattern("^; " + key + " = (.+)$", re::kMultiline);
    auto m = pattern.find(config);
    if (!m) return std::nullopt;
    return m->str(1);
}

std::optional<std::string> cura_layer_height(const zip::Reader& archive, const std::string& path,
                                             const std::vector<std::string>& cura_members) {
    // The whole line must be a plain number, so a formula such as "=0.2 * 2" is not taken as a
    // height. Files are tried in the order given and the first match ends the search.
    static const re::Regex pattern(R"(^layer_height\s*=\s*([0-9.]+)$)", re::kMultiline);
    for (const auto& member : cura_members) {
        std::string text = read_settings_text(archive, path, member);
        if (auto m = pattern.find(text)) return text::trim(m->group(1));
    }
    return std::nullopt;
}

// The reader's own keys stay first and keep their values; translated keys follow in table order.
SourceSettings merged_with_translation(SettingsMap read, DetectedSlicer slicer, project::Translation translation,
                                       std::string printer, SourceTranslation& facts) {
    // This replaces everything `facts` held, so whatever a caller wants to add, such as per-object
    // settings, has to be added after this function returns.
    facts = SourceTranslation{{}, std::move(translation.not_carried), translation.read, std::move(printer)};
    for (auto& record : translation.carried) {
        // When the reader already has the key, the record takes the reader's value, so the
        // reported facts agree with the settings returned. If two records share a target key, the
        // second finds what the first stored: the first wins and both report the same value.
        if (const Json* own = json::find(read, record.target_key)) record.value = *own;
        else read[record.target_key] = record.value;
        facts.carried.push_back(std::move(record));
    }
    return {std::move(read), std::move(slicer)};
}

}  // namespace

ProfileLoadError not_a_zip(const std::string& file) { return ProfileLoadError("not-a-zip", Json{{"file", file}}); }
// When a key occurs twice, emplace keeps the first line. An empty value is kept as an empty
// string, unlike in prusa_line_value, so callers must test for emptiness as well as presence.
std::map<std::string, std::string, std::less<>> prusa_lines(const std::string& config) {
    static const re::Regex line(R"(^; ([A-Za-z0-9_]+) = (.*)$)", re::kMultiline);
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& m : line.find_all(config)) out.emplace(m.group(1), text::trim(m.group(2)));
    return out;
}

// This picks the few settings read directly and stores them under the target's key names. Values
// stay strings, and a key the config lacks is left out, so a later translation can still fill it.
SettingsMap prusa_settings(const std::string& config) {
    SettingsMap out = SettingsMap::object();
    static const re::Regex layer_height(R"(^; layer_height = ([0-9.]+)$)", re::kMultiline);
    if (auto m = layer_height.find(config)) out["layer_height"] = text::trim(m->group(1));
    for (const char* key : {"filament_settings_id", "filament_type"}) {
        if (auto v = prusa_line_value(config, key)) out[key] = split_list(*v);
    }
    // PrusaSlicer shows each extruder in its extruder_colour, or in its filament's colour where that entry is empty.
    const auto extruder_line = prusa_line_value(config, "extruder_colour");
    const auto filament_line = prusa_line_value(config, "filament_colour");
    const Json extruder = extruder_line ? split_list(*extruder_line) : Json::array();
    const Json filament = filament_line ? split_list(*filament_line) : Json::array();
    Json colours = Json::array();
    bool any = false;
    // The lists are joined by index up to the longer one. Extruder colours ["", "#00FF00"] with
    // filament colours ["#FF0000", "#0000FF", "#FFFFFF"] give ["#FF0000", "#00FF00", "#FFFFFF"].
    // An index with no colour in either list stays empty, so later entries keep their position.
    for (std::size_t i = 0; i < std::max(extruder.size(), filament.size()); ++i) {
        std::string c = i < extruder.size() ? extruder[i].get<std::string>() : std::string();
        if (c.empty() && i < filament.size()) c = filament[i].get<std::string>();
        any |= !c.empty();
        colours.push_back(std::move(c));
    }
    // A list of nothing but empty strings is left out, so the key's presence means at least one
    // real colour.
    if (any) out["filament_colour"] = std::move(colours);
    if (auto v = prusa_line_value(config, "single_extruder_multi_material")) {
        out["single_extruder_multi_material"] = text::trim(*v);
    }
    // Only the key changes here: the config's wipe_tower value is stored, trimmed, as
    // enable_prime_tower.
    if (auto v = prusa_line_value(config, "wipe_tower")) out["enable_prime_tower"] = text::trim(*v);
    return out;
}

namespace detail {

// Refuses an archive that holds sliced plates but no model to slice again. The cheap tests on
// names run first, so the root model is read only when G-code is present and no object part is.
void reject_sliced_gcode_without_geometry(const std::string& filename, const zip::Reader& archive,
                                          const std::vector<std::string>& names) {
    // The pattern is anchored at both ends: "Metadata/plate_12.gcode" counts,
    // "Metadata/plate_12.gcode.md5" does not.
    static const re::Regex plate_gcode(R"(^Metadata/plate_\d+\.gcode$)");
    // The optional prefix admits tags such as "<m:object", and the word boundary keeps "<objects"
    // from counting as an object.
    static const re::Regex geometry(R"(<(?:\w+:)?object\b|<(?:\w+:)?mesh\b|<(?:\w+:)?item\b)");
    bool sliced = false;
    for (const auto& n : names) {
        if (plate_gcode.search(n)) { sliced = true; break; }
    }
    if (!sliced) return;
    for (const auto& n : names) {
        // An object part counts as geometry by its name alone; its content is not read here.
        if (text::starts_with(n, "3D/Objects/") && text::ends_with(n, ".model")) return;
    }
    // Without a root model this stays empty, the search below finds nothing, and the project is
    // refused as sliced.
    std::string model_text;
    if (archive.has(MODEL_3D)) {
        try {
            model_text = archive.read(MODEL_3D);
            if (!utf8::is_valid(model_text)) model_text = utf8::decode_lossy(model_text);
        } catch (const zip::DamagedError&) {
            throw not_a_zip(filename);
        } catch (const zip::TooLargeError&) {
            throw ProfileLoadError("model-too-large", Json{{"file", filename}, {"member", MODEL_3D}});
        }
    }
    if (geometry.search(model_text)) return;
    throw ProfileLoadError("sliced-project", Json{{"file", filename}});
}

}  // namespace detail

// Decides between "no objects at all", refused here, and "objects without triangles", which is
// handed to reject_source_without_triangles. Returning normally means neither check refused the
// source.
void reject_source_without_objects(const SourceProject& project) {
    static const re::Regex object(R"(<(?:\w+:)?object\b)");
    const zip::Reader& archive = project.archive();
    const std::string& source_path = project.path();
    // Any other model part may hold the objects, so its presence skips the search of the root. The
    // root has not been read at this point, hence the null pointer.
    for (const auto& n : project.names()) {
        if (text::starts_with(n, "3D/") && text::ends_with(n, ".model") && n != MODEL_3D)
            return reject_source_without_triangles(project, nullptr);
    }
    if (archive.has(MODEL_3D)) {
        std::string model;
        try {
            model = archive.read(MODEL_3D);
        } catch (const zip::DamagedError&) {
            throw not_a_zip(file_name(source_path));
        }
        // Valid text (the usual case) is searched as read: decoding would copy the whole model.
        if (!utf8::is_valid(model)) model = utf8::decode_lossy(model);
        // The text already in memory is passed on, which spares a second read of the root model.
        // The pointer is to a local and is valid only during the call.
        if (object.search(model)) return reject_source_without_triangles(project, &model);
    }
    // A damaged archive is answered as such, not as an empty one.
    std::vector<const zip::EntryInfo*> members;
    for (const auto& entry : archive.entries()) members.push_back(&entry);
    try {
        archive.verify(members);
    } catch (const zip::DamagedError&) {
        throw not_a_zip(file_name(source_path));
    }
    // Reached when there is no root model or it holds no object tag, and the archive has passed
    // verification.
    const std::string name = file_name(source_path);
    throw ProfileLoadError("empty-model", Json{{"file", name}});
}

// Reads only a project that carries its own settings document. The other formats are not tried
// here as they are in SourceProject::read_settings, so a PrusaSlicer or Cura project ends in
// "missing-project-settings".
SettingsMap read_project_settings(const std::string& profile_path) {
    if (!fs::is_regular_file(profile_path)) throw ProfileNotFoundError("profile-file-missing", Json{{"path", profile_path}});
    zip::Reader archive = open_archive(profile_path);
    if (!archive.has(PROJECT_SETTINGS)) {
        throw ProfileLoadError("missing-project-settings", Json{{"file", file_name(profile_path)}});
    }
    return parse_settings(profile_path, archive);
}

SettingsMap parse_settings_document(const std::string& archive_name, std::string bytes) {
    // The size is checked before decoding, with the same limit as a member read from an archive;
    // exactly MAX_SETTINGS_BYTES is accepted.
    if (bytes.size() > MAX_SETTINGS_BYTES) throw too_large(archive_name, PROJECT_SETTINGS, bytes.size());
    std::string text;
    try {
        text = utf8::decode_strict(std::move(bytes));
    } catch (const utf8::DecodeError&) {
        throw malformed(archive_name, "project_settings.config");
    }
    return settings_from_text(archive_name, text);
}

// The project is a temporary, and settings() returns a reference into it. Returning by value
// copies the settings before the temporary is destroyed; returning a reference would leave it
// dangling.
SourceSettings read_source_settings(const std::string& source_path) { return SourceProject(source_path).settings(); }

// Each initialiser uses the member before it, and C++ initialises members in declaration order, so
// the class must declare path_, archive_ and names_ in this order. `path` is already moved from
// when the archive opens, which is why path_ is used there.
SourceProject::SourceProject(std::string path)
    : path_(std::move(path)), archive_(open_archive(path_)), names_(archive_.names()) {}

// Parses the model parts on first use and keeps them. They are built in a local map and stored
// only when complete, so an exception leaves the cache empty and the next call tries again,
// whereas settings() remembers its failure.
const project::ModelParts& SourceProject::model_parts() const {
    if (!model_parts_) {
        project::ModelParts parts;
        for (const auto& name : names_) {
            // An archive may list a name twice; the count test keeps the first part parsed under
            // it. The lookup below can be dereferenced because the name came from this archive.
            if (!project::is_model_part(name) || parts.count(name)) continue;
            if (auto part = project::read_model_part(archive_, *archive_.find(name))) parts.emplace(name, std::move(*part));
        }
        model_parts_ = std::move(parts);
    }
    return *model_parts_;
}

// Hands the parsed parts to the caller, or nothing if none were parsed. References obtained from
// model_parts() must not be used afterwards, and calling it again parses the archive anew.
std::optional<project::ModelParts> SourceProject::take_model_parts() const {
    std::optional<project::ModelParts> out = std::move(model_parts_);
    // A moved-from optional still counts as holding a value, so without this reset model_parts()
    // would return the emptied map.
    model_parts_.reset();
    return out;
}

// Parses the settings document once and remembers either the result or the exception. Call it only
// when the archive has the document. read_settings moves the result away, so the reference
// returned here lasts only until then.
const SettingsMap& SourceProject::parsed_document() const {
    if (document_error_) std::rethrow_exception(document_error_);
    if (!document_) {
        try {
            document_ = parse_settings(path_, archive_);
        } catch (...) {
            // Storing the exception makes later calls fail the same way without reading the member
            // again.
            document_error_ = std::current_exception();
            throw;
        }
    }
    return *document_;
}

// Gives the document without throwing: null means it is absent or unusable. Fetch the pointer
// again after settings() has run, since that call moves the document to another place.
const SettingsMap* SourceProject::settings_document() const {
    if (!archive_.has(PROJECT_SETTINGS)) return nullptr;
    // An empty slicer name marks settings that came from the project's own document, so they are
    // that document. For translated sources the name is set.
    if (settings_ && !settings_->second) return &settings_->first;  // the document moved into the settings
    try {
        return &parsed_document();
    } catch (const std::exception&) {
        // The failure is not lost: parsed_document has stored it, and settings() will throw it.
        return nullptr;
    }
}

// Detects the format and reads the settings on the first call; later calls return the same object
// or rethrow the same error.
const SourceSettings& SourceProject::settings() const {
    if (settings_error_) std::rethrow_exception(settings_error_);
    if (settings_) return *settings_;
    try {
        settings_ = read_settings();
    } catch (...) {
        settings_error_ = std::current_exception();
        throw;
    }
    return *settings_;
}

const SourceTranslation& SourceProject::translation() const {
    // Called for its side effect, as reading the settings is what fills translation_. It therefore
    // throws whenever settings() does. For a project with its own settings document nothing is
    // translated and the facts keep their initial state.
    settings();
    return translation_;
}

// The first format found decides, in the order of the tests below: the project's own document, the
// PrusaSlicer config, Cura files, then a bare model. An archive carrying several of them is read
// as the earliest.
SourceSettings SourceProject::read_settings() const {
    const std::string filename = file_name(path_);
    detail::reject_sliced_gcode_without_geometry(filename, archive_, names_);

    if (archive_.has(PROJECT_SETTINGS)) {
        parsed_document();
        // The document is moved, not copied, and the cache is then reset so that no emptied
        // document is left behind. From here settings_document finds it inside settings_.
        SourceSettings out{std::move(*document_), std::nullopt};
        document_.reset();
        return out;
    }
    if (archive_.has(PRUSA_CONFIG)) {
        std::string config = read_settings_text(archive_, path_, PRUSA_CONFIG);
        SettingsMap read = prusa_settings(config);
        // The parser of the JSON document checks this by itself; settings built from comment lines
        // need the call here.
        check_filament_count(path_, read);
        project::SourceValues values;
        for (auto& [key, value] : prusa_lines(config)) values.print.emplace(key, std::move(value));
        values.filaments = json::list_size(read, "filament_settings_id");
        // The printer the project was made for: its model, or for a printer of the maker's own its preset's name.
        std::string printer;
        // The order is the preference: printer_settings_id is used only while `printer` is still
        // empty, that is when printer_model is missing or blank.
        for (const char* key : {"printer_model", "printer_settings_id"}) {
            if (auto it = values.print.find(key); printer.empty() && it != values.print.end()) printer = it->second;
        }
        return merged_with_translation(std::move(read), std::string("PrusaSlicer"),
                                       project::translate_settings(project::SourceSlicer::prusaslicer, values),
                                       std::move(printer), translation_);
    }
    std::vector<std::string> cura;
    for (const auto& n : names_) {
        if (text::starts_with(n, "Cura/") && text::ends_with(n, ".cfg")) cura.push_back(n);
    }
    // Only a .cfg file marks a Cura project. Material files are collected below for the
    // translation but do not identify the format on their own.
    if (!cura.empty()) {
        SettingsMap out = SettingsMap::object();
        if (auto lh = cura_layer_height(archive_, path_, cura)) out["layer_height"] = *lh;
        project::CuraMembers members;
        for (const auto& n : names_) {
            if (text::starts_with(n, "Cura/") && (text::ends_with(n, ".cfg") || text::ends_with(n, ".fdm_material"))) {
                members.emplace_back(n, read_cura_text(archive_, path_, n));
            }
        }
        // The values serve twice, for the global settings and again for the per-object ones below,
        // so the printer name is copied out of them and not moved.
        const project::SourceValues values = project::cura_values(members);
        SourceSettings read = merged_with_translation(std::move(out), std::string("Cura"),
                                                      project::translate_settings(project::SourceSlicer::cura, values),
                                                      values.printer, translation_);
        // Settings Cura keeps per object sit in the model, as the objects' metadata.
        if (const auto* model = archive_.find(MODEL_3D)) {
            std::string text;
            try {
                text = utf8::decode_lossy(archive_.read(*model));
            } catch (const zip::DamagedError&) {
                throw not_a_zip(filename);
            }
            project::CuraObjectSettings objects = project::translate_cura_objects(text, values);
            // This has to come after merged_with_translation, which overwrites translation_ as a
            // whole. The per-object records are only appended to the facts; the settings map in
            // `read` does not change.
            translation_.object_settings = std::move(objects.objects);
            for (auto& c : objects.carried) translation_.carried.push_back(std::move(c));
            for (auto& n : objects.not_carried) translation_.not_carried.push_back(std::move(n));
        }
        return read;
    }
    // A plain model is accepted with an empty settings map, so callers must cope with every key
    // being absent.
    if (archive_.has(MODEL_3D)) return {SettingsMap::object(), std::string("Unknown")};
    // Tested only once no known format was found at the archive's root, so a usable project that
    // also contains "__MACOSX/" entries is not refused for them.
    if (zipped_folder(names_)) {
        throw ProfileLoadError("zipped-project-folder", Json{{"file", filename}});
    }
    throw ProfileLoadError("unrecognised-format", Json{{"file", filename}});
}

}  // namespace plyv::project
