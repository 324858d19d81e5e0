// Project settings reader: Orca-family JSON, PrusaSlicer comment lines, Cura .cfg files, plain 3MF.
#include "backend/project/profile_loader.hpp"

#include <filesystem>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/json.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// Opens an archive, turning the ZIP reader's refusals into the reader's own error.
zip::Reader open_archive(const std::string& path) {
    try {
        return zip::Reader(path);
    } catch (const zip::NotAZipError&) {
        throw ProfileLoadError(file_name(path) + " is not a valid zip");
    } catch (const zip::DamagedError&) {
        throw ProfileLoadError(file_name(path) + " is not a valid zip");
    }
}

std::string read_member(const zip::Reader& archive, const std::string& path, const std::string& member) {
    try {
        return archive.read(member);
    } catch (const zip::DamagedError&) {
        throw ProfileLoadError(file_name(path) + " is not a valid zip");
    }
}

SettingsMap parse_settings(const std::string& path, std::string bytes) {
    std::string text = utf8::decode_strict(std::move(bytes));
    SettingsMap settings;
    try {
        settings = json::parse(text);
    } catch (const json::ParseError&) {
        throw ProfileLoadError(file_name(path) + " has malformed project_settings.config");
    }
    // Every stage expects a map of settings; a list or a number there is as unusable as broken JSON.
    if (!settings.is_object()) throw ProfileLoadError(file_name(path) + " has malformed project_settings.config");
    return settings;
}

// "a; b;\"c\"" -> pieces trimmed and stripped of double quotes at either end.
Json split_list(const std::string& raw) {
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

std::optional<std::string> prusa_line_value(const std::string& config, const std::string& key) {
    re::Regex pattern("^; " + key + " = (.+)$", re::kMultiline);
    auto m = pattern.find(config);
    if (!m) return std::nullopt;
    return m->str(1);
}

bool only_placeholders(const Json& colours) {
    for (const auto& c : colours) {
        const auto& s = c.get_ref<const std::string&>();
        if (s != "#FF8000" && s != "#FF8000FF" && !s.empty()) return false;
    }
    return true;
}

std::optional<std::string> cura_layer_height(const zip::Reader& archive, const std::string& path,
                                             const std::vector<std::string>& cura_members) {
    static const re::Regex pattern(R"(^layer_height\s*=\s*([0-9.]+)$)", re::kMultiline);
    for (const auto& member : cura_members) {
        std::string text = utf8::decode_strict(read_member(archive, path, member));
        if (auto m = pattern.find(text)) return text::trim(m->group(1));
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

SettingsMap prusa_settings(const std::string& config) {
    SettingsMap out = SettingsMap::object();
    static const re::Regex layer_height(R"(^; layer_height = ([0-9.]+)$)", re::kMultiline);
    if (auto m = layer_height.find(config)) out["layer_height"] = text::trim(m->group(1));
    for (const char* key : {"filament_settings_id", "filament_type"}) {
        if (auto v = prusa_line_value(config, key)) out[key] = split_list(*v);
    }
    for (const char* key : {"extruder_colour", "filament_colour"}) {
        auto v = prusa_line_value(config, key);
        if (!v) continue;
        Json colours = split_list(*v);
        if (!colours.empty() && !only_placeholders(colours)) {
            out["filament_colour"] = colours;
            break;
        }
    }
    if (auto v = prusa_line_value(config, "single_extruder_multi_material")) {
        out["single_extruder_multi_material"] = text::trim(*v);
    }
    if (auto v = prusa_line_value(config, "wipe_tower")) out["enable_prime_tower"] = text::trim(*v);
    return out;
}

void reject_sliced_gcode_without_geometry(const std::string& filename, const zip::Reader& archive,
                                          const std::vector<std::string>& names) {
    static const re::Regex plate_gcode(R"(^Metadata/plate_\d+\.gcode$)");
    static const re::Regex geometry(R"(<(?:\w+:)?object\b|<(?:\w+:)?mesh\b|<(?:\w+:)?item\b)");
    bool sliced = false;
    for (const auto& n : names) {
        if (plate_gcode.search(n)) { sliced = true; break; }
    }
    if (!sliced) return;
    for (const auto& n : names) {
        if (text::starts_with(n, "3D/Objects/") && text::ends_with(n, ".model")) return;
    }
    std::string model_text;
    if (archive.has(MODEL_3D)) {
        try {
            model_text = utf8::decode_lossy(archive.read(MODEL_3D));
        } catch (const zip::DamagedError&) {
            throw ProfileLoadError(filename + " is not a valid zip");
        }
    }
    if (geometry.search(model_text)) return;
    throw ProfileLoadError(filename +
                           " appears to be a sliced G-code 3MF with no model geometry. Upload the original project "
                           ".3mf instead; if you only have STL/model files, open them in a slicer and export a "
                           "project .3mf first.");
}

}  // namespace detail

void reject_source_without_objects(const std::string& source_path) {
    static const re::Regex object(R"(<(?:\w+:)?object\b)");
    zip::Reader archive = open_archive(source_path);
    for (const auto& n : archive.names()) {
        if (text::starts_with(n, "3D/") && text::ends_with(n, ".model") && n != MODEL_3D) return;
    }
    if (archive.has(MODEL_3D) && object.search(utf8::decode_lossy(read_member(archive, source_path, MODEL_3D)))) {
        return;
    }
    const std::string name = file_name(source_path);
    throw ProfileLoadError(plyv::detail::locale_fr()
                               ? name + " ne contient aucun objet : son modèle 3D est vide, il n'y a rien à imprimer. "
                                        "Ouvrez le projet dans votre trancheur, ajoutez-y les objets puis enregistrez-le."
                               : name + " holds no object: its 3D model is empty, so there is nothing to print. Open "
                                        "the project in your slicer, add the objects and save it again.");
}

SettingsMap read_project_settings(const std::string& profile_path) {
    if (!fs::is_regular_file(profile_path)) throw ProfileNotFoundError(profile_path);
    zip::Reader archive = open_archive(profile_path);
    if (!archive.has(PROJECT_SETTINGS)) {
        throw ProfileLoadError(file_name(profile_path) + " is missing Metadata/project_settings.config");
    }
    return parse_settings(profile_path, read_member(archive, profile_path, PROJECT_SETTINGS));
}

std::pair<SettingsMap, DetectedSlicer> read_source_settings(const std::string& source_path) {
    zip::Reader archive = open_archive(source_path);
    std::vector<std::string> names = archive.names();
    std::string filename = file_name(source_path);

    detail::reject_sliced_gcode_without_geometry(filename, archive, names);

    if (archive.has(PROJECT_SETTINGS)) {
        return {parse_settings(source_path, read_member(archive, source_path, PROJECT_SETTINGS)), std::nullopt};
    }
    if (archive.has("Metadata/Slic3r_PE.config")) {
        std::string config = utf8::decode_strict(read_member(archive, source_path, "Metadata/Slic3r_PE.config"));
        return {detail::prusa_settings(config), std::string("PrusaSlicer")};
    }
    std::vector<std::string> cura;
    for (const auto& n : names) {
        if (text::starts_with(n, "Cura/") && text::ends_with(n, ".cfg")) cura.push_back(n);
    }
    if (!cura.empty()) {
        SettingsMap out = SettingsMap::object();
        if (auto lh = cura_layer_height(archive, source_path, cura)) out["layer_height"] = *lh;
        return {out, std::string("Cura")};
    }
    if (archive.has(MODEL_3D)) return {SettingsMap::object(), std::string("Unknown")};
    throw ProfileLoadError(filename + ": unrecognised 3mf format");
}

std::optional<std::string> read_model_settings(const std::string& profile_path) {
    if (!fs::is_regular_file(profile_path)) throw ProfileNotFoundError(profile_path);
    zip::Reader archive(profile_path);
    auto bytes = archive.read_if_present(MODEL_SETTINGS);
    if (!bytes) return std::nullopt;
    return utf8::decode_strict(std::move(*bytes));
}

}  // namespace plyv
