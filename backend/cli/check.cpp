// `plyvane check`: what would go wrong if each project were printed on the target printer.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "backend/check/checker.hpp"
#include "backend/check/printer_choice.hpp"
#include "backend/cli/command.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/json.hpp"
#include "backend/support/resources.hpp"

namespace plyv::cli {
namespace {

namespace fs = std::filesystem;

// Checks the projects named on the command line against a printer and reports the findings as text
// or as one JSON list. For each path, run picks the printer, runs the project check, appends
// findings about setting names from rule files and overrides, then prints or collects the report.
// The printer is chosen inside the loop because, without --printer, it depends on the project.
// What carries over from one project to the next is the JSON list and the flag that decides the
// exit status. The static Registrar at the end adds the command to the registry during static
// initialisation, which is how the dispatcher finds it.
const char* kUsageFrench =
    "Utilisation : plyvane check PROJET.3mf... [--printer PROFIL] [--json]\n\n"
    "Vérifie chaque projet pour l'imprimante à laquelle il est destiné et nomme ce qui irait mal avant toute\n"
    "impression : un paquet abîmé, des réglages d'imprimante et de filament qui ne conviennent pas à\n"
    "l'imprimante, des objets ou changements de couleur utilisant des filaments que le projet ou l'imprimante\n"
    "n'a pas, des objets hors du plateau ou trop hauts, des noms de réglages inconnus de l'imprimante, un\n"
    "fichier tranché au lieu d'un projet.\n\n"
    "Options :\n"
    "  --printer CHEMIN|ID         le profil de référence de l'imprimante : un chemin .3mf, ou l'id ou le nom\n"
    "                              affiché d'un profil (voir `plyvane profiles`). Par défaut : le profil de\n"
    "                              l'imprimante que nomme le projet, sinon le premier profil U1\n"
    "  --profiles-dir DOSSIER      dossier des profils fournis (par défaut : profiles/ du programme)\n"
    "  --user-profiles-dir DOSSIER dossier de vos profils ; un profil de même id remplace celui fourni\n"
    "  --rules-dir DOSSIER         vérifie aussi les noms de réglages des règles de filament de DOSSIER\n"
    "  --overrides YAML|@FICHIER   vérifie aussi les noms de réglages de ces réglages imposés\n"
    "  --json                      affiche un objet JSON par projet (une liste JSON) au lieu du texte\n"
    "  -h, --help                  affiche cette aide\n\n"
    "Langue : l'anglais si PLYV_LOCALE vaut en, ou, sans PLYV_LOCALE, si la langue du système (LC_ALL,\n"
    "LC_MESSAGES, LANG) est l'anglais ; le français sinon. Code de sortie : 0 quand aucun projet n'a d'erreur\n"
    "(avertissements permis), 1 quand l'un en a une, 2 pour une ligne de commande incorrecte.\n";

// Keep it in step with the French text and with the option lists in the registrar below: Options
// refuses a name that is not registered there, whatever the help says.
const char* kUsageEnglish =
    "Usage: plyvane check PROJECT.3mf... [--printer PROFILE] [--json]\n\n"
    "Checks each project against the printer it is for and names what would go wrong before anyone prints:\n"
    "a damaged package, printer and filament settings that do not fit the printer, objects or colour changes\n"
    "using filaments the project or the printer does not have, objects off the bed or too tall, setting names\n"
    "the printer does not know, sliced output instead of a project.\n\n"
    "Options:\n"
    "  --printer PATH|ID        the printer's reference profile: a .3mf path, or the id or display name of a\n"
    "                           profile (see `plyvane profiles`). Default: the profile of the printer the\n"
    "                           project names, else the first U1 profile\n"
    "  --profiles-dir DIR       bundled profile folder (default: the program's profiles/)\n"
    "  --user-profiles-dir DIR  user profile folder; a profile with the same id replaces the bundled one\n"
    "  --rules-dir DIR          also check the setting names of the filament rules in DIR\n"
    "  --overrides YAML|@FILE   also check the setting names of these advanced overrides\n"
    "  --json                   print one JSON object per project (a JSON list) instead of text\n"
    "  -h, --help               show this help\n\n"
    "Language: English when PLYV_LOCALE is en or, without PLYV_LOCALE, when the system language (LC_ALL,\n"
    "LC_MESSAGES, LANG) is English; French otherwise. Exit status: 0 when no project has an error (warnings\n"
    "allowed), 1 when any has one, 2 for a bad command line.\n";

std::string read_text(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk, so no line ending is translated on Windows.
    std::ifstream in(path, std::ios::binary);
    // A plain runtime_error, so dispatch prints the message and exits 1 without the usage text.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    // An empty file inserts nothing and sets failbit on ss, but str() still returns the empty
    // string.
    ss << in.rdbuf();
    return ss.str();
}

// Names in the rule files and the overrides, checked against one printer's settings.
std::vector<check::Finding> name_findings(const Options& opts, const SettingsMap& schema) {
    std::vector<check::Finding> out;
    if (auto dir = opts.value("--rules-dir")) {
        // The rules are loaded again for each project, because the names are compared with the
        // settings of that project's printer.
        for (const auto& rule : rules::load_rules(*dir)) {
            std::vector<std::string> names;
            for (auto it = rule.overrides.begin(); it != rule.overrides.end(); ++it) names.push_back(it.key());
            // The finding is labelled with the file name without its folders, or with the rule's
            // own name when it has no source path.
            const std::string member = rule.source_path ? fs::path(*rule.source_path).filename().string() : rule.name;
            for (auto& f : check::check_setting_names(names, schema, member)) out.push_back(std::move(f));
        }
    }
    if (auto overrides = opts.value("--overrides")) {
        // rfind with position 0 can match only at the start, so this is a prefix test: "@my.yaml"
        // reads my.yaml, while "brim_width: 5" is parsed as it stands.
        const std::string text = overrides->rfind("@", 0) == 0 ? read_text(overrides->substr(1)) : *overrides;
        const Json parsed = converter::parse_advanced_overrides(text);
        std::vector<std::string> names;
        // The keys alone are checked here; the values play no part.
        for (auto it = parsed.begin(); it != parsed.end(); ++it) names.push_back(it.key());
        for (auto& f : check::check_setting_names(names, schema, "advanced overrides")) out.push_back(std::move(f));
    }
    return out;
}

std::string evidence_text(const check::Evidence& e) {
    std::vector<std::string> parts;
    // Pointers, because an initializer list cannot hold references and would otherwise copy the
    // three strings.
    for (const std::string* s : {&e.key, &e.member, &e.object}) {
        if (!s->empty()) parts.push_back(*s);
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out.empty() ? "" : "  [" + out + "]";
}

// Prints a heading with the counts, then an indented line per finding. A finding that the project
// is already set up for this printer is left out of both and appears only as the words in brackets
// at the end of the heading.
void print_text(const check::Report& report, const check::Printer& printer) {
    // Being set up for the printer checked is what is hoped for, not a thing to act on: the heading says it.
    const auto shown = [](const check::Finding& f) { return f.code != check::ALREADY_FOR_PRINTER; };
    const bool for_this_printer = std::any_of(report.findings.begin(), report.findings.end(), [&](const auto& f) { return !shown(f); });
    std::size_t errors = 0, warnings = 0;
    for (const auto& f : report.findings) {
        if (!shown(f)) continue;
        (f.severity == check::Severity::error ? errors : warnings) += 1;
    }
    // French treats zero as singular and English as plural: 0 gives "0 erreur" but "0 errors",
    // while 1 is singular and 2 plural in both.
    const auto count = [](std::size_t n, const char* fr_one, const char* fr_many, const char* en_one, const char* en_many) {
        return std::to_string(n) + " " + say(n > 1 ? fr_many : fr_one, n == 1 ? en_one : en_many);
    };
    std::cout << report.project << " — " << printer.name << say(" : ", ": ")
              << count(errors, "erreur", "erreurs", "error", "errors") << ", "
              << count(warnings, "avertissement", "avertissements", "warning", "warnings")
              << (for_this_printer ? say(" (projet réglé pour elle)", " (project set up for it)") : "") << "\n";
    // Errors first: they are what stops the print.
    for (const auto severity : {check::Severity::error, check::Severity::warning}) {
        // Going through the list once per severity keeps findings of the same severity in the
        // order the report holds them.
        for (const auto& f : report.findings) {
            if (f.severity != severity || !shown(f)) continue;
            // The shorter word is padded to the width of the longer one (13 columns in French, 7
            // in English) so the messages line up.
            std::cout << "  " << (severity == check::Severity::error ? say("erreur       ", "error  ") : say("avertissement", "warning"))
                      << "  " << f.message
                      << evidence_text(f.evidence) << "\n";
        }
    }
}

// Handles the projects one after the other. An exception is not caught here and ends the run: in
// text mode the earlier reports are already out, in JSON mode nothing has been printed yet.
int run(const Options& opts) {
    if (opts.positional().empty()) throw UsageError(say("indiquez au moins un fichier .3mf", "give at least one .3mf file"));
    // --profiles-dir replaces the U1 folder alone; the Bambu folder has no option and stays under
    // the resource root.
    const check::ProfileFolders folders{
        opts.value("--profiles-dir").value_or((resource_root() / "profiles").string()), opts.value("--user-profiles-dir"),
        (resource_root() / "bambu_profiles").string()};

    Json all = Json::array();
    bool failed = false;
    for (const auto& path : opts.positional()) {
        const check::Printer printer = check::choose_printer(opts.value("--printer"), path, folders);
        check::Report report = check::check_project(path, printer);
        // Appended before has_error is asked, so an error among the names also counts towards the
        // exit status.
        for (auto& f : name_findings(opts, printer.settings)) report.findings.push_back(std::move(f));
        // The flag stays set once a project has an error: an error followed by a project without
        // one still ends in status 1.
        failed |= report.has_error();
        if (opts.flag("--json")) {
            Json one = check::to_json(report);
            one["printer"] = printer.name;
            all.push_back(std::move(one));
        } else {
            print_text(report, printer);
        }
    }
    // Printed after the loop so that the output is a single JSON list, even for one project.
    if (opts.flag("--json")) std::cout << json::write_pretty(all) << "\n";
    return failed ? 1 : 0;
}

// The braces fill Command member by member, so their order has to follow its declaration: name,
// summary, usage, options with a value, flags, function to run.
const Registrar registrar({"check",
                           {"dit ce qui irait mal en imprimant des projets sur l'imprimante cible",
                            "say what would go wrong printing projects on the target printer"},
                           {kUsageFrench, kUsageEnglish},
                           {"--printer", "--profiles-dir", "--user-profiles-dir", "--rules-dir", "--overrides"},
                           {"--json"},
                           run});

}  // namespace
}  // namespace plyv::cli
