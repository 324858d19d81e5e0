// `plyvane profiles`, `plyvane suggest` and `plyvane profile build`: the reference profile catalogue from a terminal.
#include <fstream>
#include <iostream>
#include <sstream>

#include "backend/cli/command.hpp"
#include "backend/profiles/profile_builder.hpp"
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/report/events.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/resources.hpp"
#include "backend/support/json.hpp"

namespace plyv::cli {
namespace {

// Implements three terminal commands around reference profiles: listing them, suggesting one for a
// source project, and building a new archive from a JSON settings file. Each command is a
// bilingual usage text, a run function returning the exit code, and a Registrar object at the end
// that ties them to a name and its accepted options. Listing and suggesting both start from
// profiles::list_profiles and share the same default folder. Bad command lines are thrown as
// UsageError, while results go to standard output.
const Words kProfilesUsage{
    "Utilisation : plyvane profiles [--dir DOSSIER] [--user-dir DOSSIER] [--bambu] [--json]\n\n"
    "Liste les profils de référence qu'une conversion peut viser : id, nom affiché, origine, hauteur de couche\n"
    "et variante de buse. Un profil de l'utilisateur de même id qu'un profil fourni le remplace.\n\n"
    "Options :\n"
    "  --dir DOSSIER       dossier des profils fournis (par défaut : profiles/ du programme)\n"
    "  --user-dir DOSSIER  dossier de vos profils (facultatif)\n"
    "  --bambu             liste plutôt les profils cibles Bambu (bambu_profiles/)\n"
    "  --json              affiche la liste en JSON\n"
    "  -h, --help          affiche cette aide\n",
    "Usage: plyvane profiles [--dir DIR] [--user-dir DIR] [--bambu] [--json]\n\n"
    "Lists the reference profiles a conversion can target: id, display name, source, layer height and\n"
    "nozzle variant. A user profile with the same id as a bundled one replaces it.\n\n"
    "Options:\n"
    "  --dir DIR       bundled profile folder (default: the program's profiles/)\n"
    "  --user-dir DIR  user profile folder (optional)\n"
    "  --bambu         list the Bambu target profiles (bambu_profiles/) instead\n"
    "  --json          print the list as JSON\n"
    "  -h, --help      show this help\n"};

// French comes first and English second, as in the say() calls. The four outcomes described here
// are the ones reason_text words, so a change to one belongs in the other.
const Words kSuggestUsage{
    "Utilisation : plyvane suggest SOURCE.3mf [--dir DOSSIER] [--user-dir DOSSIER]\n\n"
    "Suggère le profil de référence qui convient le mieux à un projet source, et dit pourquoi : même hauteur\n"
    "de couche et même mot de qualité, même hauteur de couche, hauteur de couche la plus proche, ou le profil\n"
    "standard 0,2 mm par défaut.\n\n"
    "Options :\n"
    "  --dir DOSSIER       dossier des profils fournis (par défaut : profiles/ du programme)\n"
    "  --user-dir DOSSIER  dossier de vos profils (facultatif)\n"
    "  -h, --help          affiche cette aide\n",
    "Usage: plyvane suggest SOURCE.3mf [--dir DIR] [--user-dir DIR]\n\n"
    "Suggests the reference profile that fits a source project best, and says why: same layer height\n"
    "and quality keyword, same layer height, nearest layer height, or the default 0.2 mm standard profile.\n\n"
    "Options:\n"
    "  --dir DIR       bundled profile folder (default: the program's profiles/)\n"
    "  --user-dir DIR  user profile folder (optional)\n"
    "  -h, --help      show this help\n"};

// The options described here must agree with those registered for "profile build" below, since
// this text is only displayed and does not define what is accepted.
const Words kBuildUsage{
    "Utilisation : plyvane profile build REGLAGES.json -o PROFIL.3mf\n\n"
    "Construit une archive de profil de référence à partir d'un fichier de réglages (un objet JSON des\n"
    "réglages du trancheur cible) : les réglages plus un cube de 20 mm sur le plateau de l'imprimante, les\n"
    "réglages du modèle et les informations de tranchage.\n"
    "Nommez la sortie comme \"0.20mm Standard - Cube.3mf\" pour qu'elle apparaisse comme \"0.20mm Standard\".\n\n"
    "Options :\n"
    "  -o, --output PROFIL.3mf  l'archive à écrire\n"
    "  -h, --help               affiche cette aide\n",
    "Usage: plyvane profile build SETTINGS.json -o PROFILE.3mf\n\n"
    "Builds a reference profile archive from a settings file (a JSON object of the target slicer's settings):\n"
    "the settings plus a 20 mm cube on the printer's bed, model settings and slice info.\n"
    "Name the output like \"0.20mm Standard - Cube.3mf\" so it lists as \"0.20mm Standard\".\n\n"
    "Options:\n"
    "  -o, --output PROFILE.3mf  the archive to write\n"
    "  -h, --help                show this help\n"};

// Picks one of two folders under the program's resource root; used when --dir is absent.
std::string default_dir(bool bambu) { return (resource_root() / (bambu ? "bambu_profiles" : "profiles")).string(); }

int run_profiles(const Options& opts) {
    // An explicit --dir wins over --bambu, which only selects the default folder. --user-dir is
    // handed on as an optional, so leaving it out is not an error.
    auto list = profiles::list_profiles(opts.value("--dir").value_or(default_dir(opts.flag("--bambu"))), opts.value("--user-dir"));
    // Handled before the empty check, so a script asking for JSON gets a JSON list even when there
    // are no profiles, not a sentence.
    if (opts.flag("--json")) {
        std::cout << json::write_pretty(report::to_json_list(list)) << "\n";
        return 0;
    }
    // An empty catalogue is a valid answer to a listing, so the exit code stays 0; run_suggest
    // returns 1 when it has nothing to offer.
    if (list.empty()) {
        std::cout << say("aucun profil de référence trouvé\n", "no reference profiles found\n");
        return 0;
    }
    for (const auto& p : list) {
        // Layer height and printer variant are optional, and a dash stands in for a missing one so
        // that every entry has the same fields.
        std::cout << p.display_name << "\n  id: " << p.id << say("  origine : ", "  source: ") << p.source
                  << say("  hauteur de couche : ", "  layer height: ") << p.layer_height.value_or("-")
                  << say("  variante : ", "  variant: ") << p.printer_variant.value_or("-") << "\n";
    }
    return 0;
}

// Turns the suggestion's reason into a phrase in the chosen language. The text has no final
// punctuation or newline because run_suggest may append the project's layer height and print
// profile to the same line.
std::string reason_text(profiles::SuggestionReason r) {
    switch (r) {
        case profiles::SuggestionReason::LayerHeightAndQuality:
            return say("même hauteur de couche et même qualité", "same layer height and quality keyword");
        case profiles::SuggestionReason::LayerHeight: return say("même hauteur de couche", "same layer height");
        case profiles::SuggestionReason::NearestLayerHeight: return say("hauteur de couche la plus proche", "nearest layer height");
        case profiles::SuggestionReason::Default:
            return say("pas de hauteur de couche dans le projet : le profil standard 0,2 mm",
                       "no layer height in the source: the standard 0.2 mm profile");
    }
    // Reached only by a value outside the cases above. The switch has no default label, which lets
    // compilers that check enum switches point out a newly added reason.
    return "";
}

// Reads the source project's settings, lists the candidate profiles and prints the best fit with
// its reason.
int run_suggest(const Options& opts) {
    if (opts.positional().size() != 1) throw UsageError(say("indiquez un projet source .3mf", "give one source .3mf"));
    // The project is read before the catalogue, so an exception from reading it ends the command
    // before profiles are listed.
    auto [settings, slicer] = project::read_source_settings(opts.positional()[0]);
    auto list = profiles::list_profiles(opts.value("--dir").value_or(default_dir(false)), opts.value("--user-dir"));
    auto s = profiles::suggest_profile_with_reason(list, settings);
    // With no suggestion the message goes to standard error and the exit code is 1, leaving
    // standard output empty for a calling script.
    if (!s) {
        std::cerr << say("aucun profil disponible\n", "no profiles available\n");
        return 1;
    }
    std::cout << s->profile.display_name << "  (" << s->profile.id << ")\n" << say("  pourquoi : ", "  why: ")
              << reason_text(s->reason);
    // Both details are optional in a project, so each key is tested before it is indexed. With a
    // height of 0.2 the English line can read "why: same layer height; source layer height 0.2".
    if (settings.contains("layer_height")) {
        std::cout << say(" ; hauteur de couche du projet ", "; source layer height ") << json::text_form(settings["layer_height"]);
    }
    if (settings.contains("print_settings_id")) {
        std::cout << say(", profil d'impression ", ", print profile ") << json::text_form(settings["print_settings_id"]);
    }
    // Ends the "why" line, which the optional parts above leave open.
    std::cout << "\n";
    return 0;
}

int run_build(const Options& opts) {
    // Both spellings are registered as separate options, so they are merged here; -o wins if both
    // are given.
    auto out = opts.value("-o") ? opts.value("-o") : opts.value("--output");
    // Exactly one settings file and an output path are required, checked before any file is
    // opened.
    if (opts.positional().size() != 1 || !out) throw UsageError(say("indiquez un REGLAGES.json et -o PROFIL.3mf", "give one SETTINGS.json and -o PROFILE.3mf"));
    std::ifstream in(opts.positional()[0], std::ios::binary);
    // The command line was well formed, so a file that cannot be opened is a runtime error rather
    // than a UsageError.
    if (!in) throw std::runtime_error("cannot read " + opts.positional()[0]);
    std::stringstream ss;
    ss << in.rdbuf();
    // The JSON is parsed before build_profile_archive is entered, so a parse exception leaves the
    // output path untouched by the builder.
    profiles::build_profile_archive(json::parse(ss.str()), *out);
    // The count is taken from the finished archive, not from the input, so the message reports
    // what can be read back. If this read throws, the builder has already run.
    auto settings = project::read_project_settings(*out);
    std::cout << say("écrit ", "wrote ") << *out << " (" << settings.size() << say(" réglages)\n", " settings)\n");
    return 0;
}

// Registration happens while static objects are constructed. The usage constants must stay above
// these objects, because within one source file such objects are initialised in order of
// definition. The first option list holds those that take a value, the second the plain flags.
const Registrar profiles({"profiles", {"liste les profils de référence", "list the reference profiles"}, kProfilesUsage,
                          {"--dir", "--user-dir"}, {"--json", "--bambu"}, run_profiles});
// The flag list is empty: --bambu is not accepted here, which is why run_suggest always asks for
// the default folder with false.
const Registrar suggest({"suggest",
                         {"suggère le profil de référence d'un projet", "suggest the reference profile for a project"},
                         kSuggestUsage, {"--dir", "--user-dir"}, {}, run_suggest});
// The name holds two words. The bash completion splits off the first and rebuilds the pair, with
// "build" written into its script, so renaming this command means changing write_completion too.
const Registrar build({"profile build",
                       {"construit un profil de référence à partir d'un fichier de réglages",
                        "build a reference profile from a settings file"},
                       kBuildUsage, {"-o", "--output"}, {}, run_build});

}  // namespace
}  // namespace plyv::cli
