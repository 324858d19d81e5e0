// `plyvane inspect`: what the converter reads from each project, or the exact reason it cannot.
#include <filesystem>
#include <iostream>
#include <set>

#include "backend/cli/command.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"

namespace plyv::cli {
namespace {

// The French and English texts describe the same options and exit codes, so a change to one needs
// the same change in the other. Both promise what run does with --json and with its return value.
const char* kUsageFrench =
    "Utilisation : plyvane inspect FICHIER.3mf... [--json]\n\n"
    "Montre ce que le convertisseur lit de chaque projet : la famille de trancheur, le modèle d'imprimante,\n"
    "la hauteur de couche, les filaments avec leurs couleurs et le nombre de clés de réglages ; pour un projet\n"
    "PrusaSlicer ou Cura, combien de ses propres réglages ont été lus et traduits.\n\n"
    "Options :\n"
    "  --json       affiche un objet JSON par fichier (une liste JSON) au lieu du texte\n"
    "  -h, --help   affiche cette aide\n\n"
    "Code de sortie : 0 quand chaque fichier a été lu, 1 quand l'un n'a pas pu l'être.\n";

const char* kUsageEnglish =
    "Usage: plyvane inspect FILE.3mf... [--json]\n\n"
    "Shows what the converter reads from each project: the slicer family, printer model,\n"
    "layer height, filaments with their colours and the number of settings keys; for a PrusaSlicer\n"
    "or Cura project, how many of its own settings were read and translated.\n\n"
    "Options:\n"
    "  --json       print one JSON object per file (a JSON list) instead of text\n"
    "  -h, --help   show this help\n\n"
    "Exit status: 0 when every file was read, 1 when any file could not be read.\n";

// Reads a setting that may be a list or a single value as a list of strings. A missing key and an
// explicit null both give an empty list, while a lone value such as "PLA" gives a list of one.
std::vector<std::string> texts(const Json& settings, const char* key) {
    std::vector<std::string> out;
    if (!settings.contains(key)) return out;
    const Json& v = settings[key];
    if (v.is_array()) {
        for (const auto& item : v) out.push_back(json::text_form(item));
    } else if (!v.is_null()) {
        out.push_back(json::text_form(v));
    }
    return out;
}

// Builds the record that both output modes share. The path is stored before the try block, so a
// project that fails to load still yields a record naming its file.
Json describe(const std::string& path) {
    Json out = Json::object();
    out["file"] = path;
    try {
        const project::SourceProject project(path);
        const auto& [settings, slicer] = project.settings();
        const project::SourceTranslation& translation = project.translation();
        // An unset slicer is reported as Orca-family; otherwise the stored name is used as it is.
        out["kind"] = slicer ? *slicer : std::string("Orca-family");
        // The project's own setting wins, even if its value is null. The translation's source
        // printer is used only when the key is absent, and null is stored when that is empty too.
        out["printer_model"] = settings.contains("printer_model")          ? settings["printer_model"]
                               : !translation.source_printer.empty() ? Json(translation.source_printer)
                                                                     : Json(nullptr);
        out["layer_height"] = settings.contains("layer_height") ? settings["layer_height"] : Json(nullptr);
        auto ids = texts(settings, "filament_settings_id");
        auto colours = texts(settings, "filament_colour");
        auto types = texts(settings, "filament_type");
        Json filaments = Json::array();
        // The settings ids decide how many filaments are listed. With three ids and two colours,
        // slot 3 gets a null colour, and colours or types beyond the last id are ignored. Slots
        // count from 1.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            filaments.push_back(Json{{"slot", i + 1},
                                     {"settings_id", ids[i]},
                                     {"type", i < types.size() ? Json(types[i]) : Json(nullptr)},
                                     {"colour", i < colours.size() ? Json(colours[i]) : Json(nullptr)}});
        }
        out["filaments"] = filaments;
        out["settings_keys"] = settings.is_object() ? settings.size() : 0;
        // A PrusaSlicer or Cura project's own settings: how many were read and how many the target takes.
        if (slicer == std::string("PrusaSlicer") || slicer == std::string("Cura")) {
            // The print's own: the objects' settings are counted with the objects, when the archive is written.
            std::set<std::string> translated;
            // The set counts distinct source keys while targets counts every carried entry. One
            // source key carried into two target settings adds 1 to translated and 2 to
            // target_settings.
            std::size_t targets = 0, left = 0;
            for (const auto& c : translation.carried) {
                if (!c.object.empty()) continue;
                translated.insert(c.source_key);
                ++targets;
            }
            // Entries tied to an object are skipped here as well, so both sides of the count cover
            // the same scope.
            for (const auto& n : translation.not_carried) left += n.object.empty() ? 1 : 0;
            out["source_settings"] = Json{{"read", translation.settings_read},
                                          {"translated", translated.size()},
                                          {"target_settings", targets},
                                          {"left_at_profile_value", left}};
        }
    } catch (const std::exception& e) {
        // Fields filled in before the exception stay in the record, so the presence of "error" is
        // what marks a failure, not the absence of other fields.
        out["error"] = e.what();
    }
    return out;
}

void print_text(const Json& d) {
    std::cout << d["file"].get<std::string>() << "\n";
    // This check has to come first: a failed record may lack the fields read below.
    if (d.contains("error")) {
        std::cout << say("  erreur : ", "  error: ") << d["error"].get<std::string>() << "\n";
        return;
    }
    // Printer model, layer height, colour and type can be null, which prints as a dash. The model
    // and height keep their original JSON type, hence the conversion to text.
    auto show = [](const Json& v) { return v.is_null() ? std::string("-") : json::text_form(v); };
    std::cout << say("  type :               ", "  kind:          ") << d["kind"].get<std::string>() << "\n"
              << say("  imprimante :         ", "  printer:       ") << show(d["printer_model"]) << "\n"
              << say("  hauteur de couche :  ", "  layer height:  ") << show(d["layer_height"]) << "\n"
              << say("  réglages :           ", "  settings keys: ") << d["settings_keys"].get<std::size_t>() << "\n";
    // Present only for PrusaSlicer and Cura projects, so it must be tested before it is read.
    if (d.contains("source_settings")) {
        const Json& s = d["source_settings"];
        std::cout << say("  réglages d'origine : ", "  source settings: ") << s["read"].get<std::size_t>()
                  << say(" lus, ", " read, ") << s["translated"].get<std::size_t>()
                  << say(" traduits (en ", " translated (into ") << s["target_settings"].get<std::size_t>()
                  << say(" réglages de la cible), ", " target settings), ") << s["left_at_profile_value"].get<std::size_t>()
                  << say(" laissés à la valeur du profil\n", " left at the profile's value\n");
    }
    std::cout << say("  filaments :          ", "  filaments:     ") << d["filaments"].size() << "\n";
    for (const auto& f : d["filaments"]) {
        std::cout << say("    filament ", "    slot ") << f["slot"].get<int>() << "  " << show(f["colour"]) << "  " << show(f["type"]) << "  "
                  << f["settings_id"].get<std::string>() << "\n";
    }
}

// One unreadable file does not stop the run: the remaining files are still described, and the
// failure shows in the exit code.
int run(const Options& opts) {
    if (opts.positional().empty()) throw UsageError(say("indiquez au moins un fichier .3mf", "give at least one .3mf file"));
    Json all = Json::array();
    bool failed = false;
    for (const auto& path : opts.positional()) {
        Json d = describe(path);
        failed |= d.contains("error");
        // Text is printed file by file, but JSON is gathered first so that the output is one list,
        // even for a single file.
        if (opts.flag("--json")) all.push_back(d);
        else print_text(d);
    }
    if (opts.flag("--json")) std::cout << json::write_pretty(all) << "\n";
    return failed ? 1 : 0;
}

// Constructed during static initialisation, which is how run becomes reachable without being named
// elsewhere here.
const Registrar registrar({"inspect",
                           {"montre ce que le convertisseur lit des projets", "show what the converter reads from projects"},
                           {kUsageFrench, kUsageEnglish},
                           {},
                           {"--json"},
                           run});

}  // namespace
}  // namespace plyv::cli
