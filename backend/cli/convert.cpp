// `plyvane convert`: converts projects from a terminal, several in parallel, and prints their summaries.
#ifdef _WIN32
#include <io.h>
// Converts project archives in parallel and prints, in the order given, a summary of what changed
// in each. run reads the options, picks a profile, plans one Job per source and refuses bad
// requests before a conversion starts. Worker threads then take jobs through a shared counter and
// hand each Outcome back through its own promise. The main thread waits for the futures in source
// order, prints the sections and writes the optional JSON report, so a slow source delays the
// printing of later ones but not their conversion. A source that fails makes the exit status 1
// without stopping the others.
#define isatty _isatty
// io.h does not define this POSIX name; 2 is the standard descriptor number of standard error.
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "backend/cli/command.hpp"
#include "backend/converter/converter.hpp"
#include "backend/converter/output_name.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/report/setting_labels.hpp"
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/resources.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/stages/filament_slots.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv::cli {
namespace {

namespace fs = std::filesystem;

const char* kUsageFrench =
    "Utilisation : plyvane convert SOURCE.3mf... [--profile PROFIL] [options]\n\n"
    "Convertit chaque projet source pour la Snapmaker U1 (ou, avec --bambu, pour une autre imprimante Bambu),\n"
    "écrit l'archive convertie et affiche le résumé de ce qui a changé. Plusieurs sources sont converties en\n"
    "parallèle.\n\n"
    "Profil de référence :\n"
    "  --profile CHEMIN|ID|auto  un profil de référence : le chemin d'un projet .3mf exporté par le trancheur\n"
    "                            cible, ou l'id ou le nom affiché d'un profil des dossiers de profils\n"
    "                            (voir `plyvane profiles`, p. ex. 0.20mm-standard---cube ou \"0.20mm Standard\"),\n"
    "                            ou auto : pour chaque source, le profil que suggère `plyvane inspect`\n"
    "                            (par défaut, sauf avec --bambu)\n"
    "  --profiles-dir DOSSIER    dossier des profils fournis (par défaut : profiles/ du programme, ou\n"
    "                            bambu_profiles/ avec --bambu)\n"
    "  --user-profiles-dir DOSSIER\n"
    "                            dossier de vos profils ; un profil de même id remplace celui fourni\n\n"
    "Sortie :\n"
    "  -o, --output SORTIE       l'archive convertie (une seule source)\n"
    "  --out-dir DOSSIER         dossier des archives converties (créé s'il manque)\n"
    "                            Par défaut : à côté de chaque source, nommée SOURCE-U1.3mf, ou avec --bambu\n"
    "                            SOURCE-<dernier mot du modèle d'imprimante cible>.3mf (p. ex. Benchy-A1.3mf)\n"
    "  --report CHEMIN           écrit aussi le rapport en JSON {\"report\", \"sections\", \"counts\"} : avec une\n"
    "                            source, CHEMIN est le fichier ; avec plusieurs, CHEMIN est un dossier qui reçoit\n"
    "                            un <nom de sortie>.json par source\n\n"
    "Conversion :\n"
    "  --bambu                   mode Bambu : redirige un projet Bambu vers l'imprimante Bambu du profil, en\n"
    "                            gardant les éléments propres à Bambu et le modèle inchangés\n"
    "  --no-rules                n'applique pas les règles de filament\n"
    "  --rules-dir DOSSIER       dossier des règles de filament YAML (par défaut : rules_seed/ du programme)\n"
    "  --no-clamp                garde les vitesses et accélérations au-delà du maximum de la cible\n"
    "  --slot-map JSON           filament source -> tête de la U1, comptés tous deux à partir de 1 comme les\n"
    "                            montre `plyvane inspect`, p. ex. '{\"5\": 1, \"6\": 2}' met les filaments 5 et 6\n"
    "                            sur T1 et T2 ; un filament non cité garde son numéro ; un filament que le\n"
    "                            projet n'a pas ou une tête après T4 est refusé (pas avec --bambu)\n"
    "  --overrides YAML|@FICHIER réglages imposés en dernier, en YAML ou JSON, p. ex. 'brim_width: \"5\"', ou\n"
    "                            @FICHIER pour les lire d'un fichier ; les clés de G-code personnalisé sont\n"
    "                            ignorées sauf si ALLOW_GCODE_OVERRIDES est défini\n"
    "  --swap-pauses             quand plusieurs couleurs source partagent une tête, insère des pauses dans le\n"
    "                            plan de couleurs là où il faut changer de bobine\n\n"
    "Autres :\n"
    "  --verbose                 affiche les lignes de journal du convertisseur sur la sortie d'erreur\n"
    "  --all                     liste chaque ligne du résumé, sans en replier aucune\n"
    "  -h, --help                affiche cette aide\n\n"
    "Langue : l'anglais si PLYV_LOCALE vaut en, ou, sans PLYV_LOCALE, si la langue du système (LC_ALL,\n"
    "LC_MESSAGES, LANG) est l'anglais ; le français sinon. Code de sortie : 0 quand toutes les sources sont\n"
    "converties, 1 quand l'une a échoué (son erreur est affichée), 2 pour une ligne de commande incorrecte.\n";

// Keep it in step with the French text and with the option lists in the registrar at the end: a
// name described here but not registered there is refused as unknown.
const char* kUsageEnglish =
    "Usage: plyvane convert SOURCE.3mf... [--profile PROFILE] [options]\n\n"
    "Converts each source project for the Snapmaker U1 (or, with --bambu, for another Bambu printer), writes\n"
    "the converted archive and prints a summary of what changed. Several sources are converted in parallel.\n\n"
    "Reference profile:\n"
    "  --profile PATH|ID|auto   a reference profile: the path of a .3mf project exported by the target slicer,\n"
    "                           or the id or display name of a profile in the profile folders\n"
    "                           (see `plyvane profiles`, e.g. 0.20mm-standard---cube or \"0.20mm Standard\"),\n"
    "                           or auto: for each source, the profile `plyvane inspect` suggests\n"
    "                           (the default, except with --bambu)\n"
    "  --profiles-dir DIR       bundled profile folder (default: the program's profiles/, or bambu_profiles/\n"
    "                           with --bambu)\n"
    "  --user-profiles-dir DIR  user profile folder; a profile with the same id replaces the bundled one\n\n"
    "Output:\n"
    "  -o, --output OUT         the converted archive (one source only)\n"
    "  --out-dir DIR            folder for the converted archives (created when missing)\n"
    "                           Default: next to each source, named SOURCE-U1.3mf, or with --bambu\n"
    "                           SOURCE-<last word of the target printer model>.3mf (e.g. Benchy-A1.3mf)\n"
    "  --report PATH            also write the report as JSON {\"report\", \"sections\", \"counts\"}: with one\n"
    "                           source PATH is the file; with several, PATH is a folder that receives one\n"
    "                           <output name>.json per source\n\n"
    "Conversion:\n"
    "  --bambu                  Bambu cross-printer mode: retarget a Bambu project to the Bambu printer of the\n"
    "                           profile, keeping the Bambu-specific members and the model unchanged\n"
    "  --no-rules               do not apply the filament rules\n"
    "  --rules-dir DIR          folder of YAML filament rules (default: the program's rules_seed/)\n"
    "  --no-clamp               keep speeds and accelerations above the target's maximum\n"
    "  --slot-map JSON          source filament -> U1 toolhead, both counted from 1 as `plyvane inspect` shows\n"
    "                           them, e.g. '{\"5\": 1, \"6\": 2}' puts filaments 5 and 6 on T1 and T2;\n"
    "                           filaments not named keep their own number; a filament the project does not\n"
    "                           have or a toolhead past T4 is refused (not with --bambu)\n"
    "  --overrides YAML|@FILE   settings to force last, as a YAML or JSON mapping, e.g. 'brim_width: \"5\"',\n"
    "                           or @FILE to read them from a file; custom G-code keys are ignored unless\n"
    "                           ALLOW_GCODE_OVERRIDES is set\n"
    "  --swap-pauses            when several source colours share a toolhead, insert pauses in the colour\n"
    "                           plan where the spool has to be swapped\n\n"
    "Other:\n"
    "  --verbose                show the converter's log lines on standard error\n"
    "  --all                    list every line of the summary, none folded away\n"
    "  -h, --help               show this help\n\n"
    "Language: English when PLYV_LOCALE is en or, without PLYV_LOCALE, when the system language (LC_ALL,\n"
    "LC_MESSAGES, LANG) is English; French otherwise. Exit status: 0 when every source was converted, 1 when\n"
    "any failed (its error is printed), 2 for a bad command line.\n";

// One source and what was decided for it before the threads start. The workers read jobs without a
// lock, which holds because nothing changes them once the first thread runs.
struct Job {
    fs::path source;
    // Its folder may not exist yet; run_job creates it just before converting.
    fs::path output;
    // Set only when --report was given.
    std::optional<fs::path> report;
    // The profile this source converts against: the one asked for, or its own suggestion with --profile auto.
    profiles::ProfileDescriptor profile;
    // Why this source cannot be converted, found before converting (its suggestion could not be made).
    std::string refused;
};

// The result is set on success, the error text otherwise. Test the result to tell them apart,
// since an exception's text may be empty.
struct Outcome {
    std::optional<converter::ConversionResult> result;
    std::string error;
};

std::string read_text_file(const fs::path& path) {
    // Binary mode, so no line ending is translated on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the whole text, creating missing folders first. A bare file name has no parent path and
// goes to the current folder.
void write_text_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A short text may sit in the stream's buffer, so a full disk can show only at the flush; left
    // to the destructor, that error would go unnoticed.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Without --profile a U1 conversion takes each source's own suggestion; a Bambu target must be named.
bool auto_profile(const Options& opts) {
    // Without --profile the answer is yes for the U1 and no with --bambu. An explicit "auto" is
    // yes in both modes, and run then refuses it together with --bambu. Another value is no.
    const auto requested = opts.value("--profile");
    return requested ? *requested == "auto" : !opts.flag("--bambu");
}


// An unknown profile: the nearest id or name offered, and where the whole list is.
[[noreturn]] void unknown_profile(const std::string& requested, const std::vector<profiles::ProfileDescriptor>& profiles) {
    // Looks for the smallest edit distance over ids and display names, ignoring case. It stays
    // null when nothing is close enough, and the message then makes no suggestion.
    const profiles::ProfileDescriptor* nearest = nullptr;
    // The limit is 3 edits or a third of the length, whichever is more, plus one because the test
    // below is strict. For 12 characters, 12 / 3 = 4 and best starts at 5, so a name 4 edits away
    // is still offered.
    std::size_t best = std::max<std::size_t>(3, requested.size() / 3) + 1;
    for (const auto& p : profiles) {
        for (const std::string& name : {p.id, p.display_name}) {
            // With a strict comparison, the first of two equally near names is kept.
            if (const std::size_t d = text::edit_distance(text::lower(requested), text::lower(name)); d < best) {
                best = d;
                nearest = &p;
            }
        }
    }
    std::string message = say("aucun profil de référence « " + requested + " »", "no reference profile '" + requested + "'");
    if (nearest) message += say(" ; vouliez-vous dire " + nearest->id + " (" + nearest->display_name + ") ?",
                                "; did you mean " + nearest->id + " (" + nearest->display_name + ")?");
    message += say(" La liste : plyvane profiles", " See them all with: plyvane profiles");
    throw UsageError(message);
}

// The mode changes the default folder only; a folder given with --profiles-dir is used as it is in
// both.
std::string profiles_dir(const Options& opts, bool bambu) {
    return opts.value("--profiles-dir").value_or((resource_root() / (bambu ? "bambu_profiles" : "profiles")).string());
}

// The suggestion for one source, as the service and `plyvane inspect` make it.
profiles::ProfileDescriptor suggested_profile(const Options& opts, const fs::path& source) {
    // The mode is passed as false because run refuses an automatic profile together with --bambu.
    // The folders are listed again for each source.
    const auto profiles = profiles::list_profiles(profiles_dir(opts, false), opts.value("--user-profiles-dir"));
    const auto suggestion = profiles::suggest_profile(profiles, project::read_source_settings(source.string()).first);
    // A UsageError from here stops the whole run, while another exception fails this source alone;
    // run catches the two apart.
    if (!suggestion) throw UsageError(say("--profile auto : aucun profil de référence à suggérer dans ", "--profile auto: no reference profile to suggest in ") + profiles_dir(opts, false));
    return *suggestion;
}

// Turns --profile into a descriptor. An existing file wins over a profile whose id reads the same,
// and what is not a file is looked up in the profile folders.
profiles::ProfileDescriptor chosen_profile(const Options& opts, bool bambu) {
    auto requested = opts.value("--profile");
    if (!requested) throw UsageError(say("indiquez le profil de référence avec --profile CHEMIN|ID|auto", "give the reference profile with --profile PATH|ID|auto"));
    std::error_code ec;
    // With an error code the test returns false instead of throwing, so an id that is no usable
    // path goes on to the lookup.
    if (fs::is_regular_file(*requested, ec)) {
        const std::string stem = fs::path(*requested).stem().string();
        // The id and display name come from the file name alone. The archive is not opened here,
        // so the last two fields stay unset.
        return {profiles::profile_id_of(stem), profiles::display_name_of(stem), *requested, "user", std::nullopt, std::nullopt};
    }
    try {
        return profiles::resolve_profile(*requested, profiles_dir(opts, bambu), opts.value("--user-profiles-dir"));
    } catch (const project::ProfileNotFoundError&) {
        // The profiles are listed for the hint only once the lookup has failed. unknown_profile is
        // noreturn, so no return is needed after it.
        unknown_profile(*requested, profiles::list_profiles(profiles_dir(opts, bambu), opts.value("--user-profiles-dir")));
    }
}

// Builds the settings shared by all sources of the run. The profile id is empty when profiles are
// suggested per source; each job's copy gets its own id in the worker.
stages::ConversionSettings conversion_settings(const Options& opts, const profiles::ProfileDescriptor& profile, bool bambu) {
    stages::ConversionSettings settings;
    settings.reference_profile = profile.id;
    // The two --no- options are stored inverted: leaving them out turns the rules and the speed
    // limits on.
    settings.apply_rules = !opts.flag("--no-rules");
    settings.clamp_speeds = !opts.flag("--no-clamp");
    settings.insert_swap_pauses = opts.flag("--swap-pauses");
    if (auto slot_map = opts.value("--slot-map")) {
        // Refused rather than ignored, so nobody takes the filaments to have been moved when they
        // were not.
        if (bambu) throw UsageError(say("--slot-map ne s'applique pas avec --bambu", "--slot-map does not apply with --bambu"));
        try {
            settings.slot_map = converter::parse_people_slot_map(*slot_map);
        } catch (const stages::RequestOptionError& e) {
            // Turned into a UsageError so that a malformed map is shown with the usage and exits
            // 2.
            throw UsageError(e.what());
        }
    }
    if (auto overrides = opts.value("--overrides")) {
        // "@tweaks.yaml" reads that file, relative to the current folder; text without the @ is
        // the mapping itself.
        const std::string text = text::starts_with(*overrides, "@") ? read_text_file(overrides->substr(1)) : *overrides;
        settings.advanced_overrides = converter::parse_advanced_overrides(text);
    }
    return settings;
}

// Settles the output and report paths of the whole run and refuses clashes before anything is
// written. It throws at the first bad source, so one missing file keeps the others from being
// converted too.
std::vector<Job> plan_jobs(const Options& opts, const std::string& suffix) {
    const auto& sources = opts.positional();
    // When both spellings are given, -o wins over --output.
    auto single = opts.value("-o") ? opts.value("-o") : opts.value("--output");
    auto out_dir = opts.value("--out-dir");
    auto report = opts.value("--report");
    if (single && out_dir) throw UsageError(say("indiquez -o ou --out-dir, pas les deux", "give either -o or --out-dir, not both"));
    if (single && sources.size() > 1) throw UsageError(say("-o nomme une seule sortie ; utilisez --out-dir avec plusieurs sources", "-o names one output; use --out-dir with several sources"));

    std::vector<Job> jobs;
    // Maps each output path to the source that claimed it, so that a clash can name both sources.
    std::map<fs::path, std::string> claimed;
    for (const auto& source : sources) {
        std::error_code missing;
        // Not a UsageError: a missing source exits 1 with this message and no usage text.
        if (!fs::is_regular_file(source, missing)) throw std::runtime_error(source + ": no such file");
        Job job{source, {}, std::nullopt, {}, {}};
        // The suffix carries the extension too: Benchy.3mf with the suffix "-U1.3mf" becomes
        // Benchy-U1.3mf.
        const fs::path name = fs::path(source).stem().string() + suffix;
        // -o gives the whole path; otherwise the built name goes into --out-dir or, without it,
        // next to the source.
        job.output = single ? fs::path(*single) : (out_dir ? fs::path(*out_dir) / name : fs::path(source).parent_path() / name);
        if (report) {
            // With several sources the report takes the name of the output, not of the source:
            // Benchy-U1.3mf gives Benchy-U1.json in the report folder.
            job.report = sources.size() == 1 ? fs::path(*report)
                                             : fs::path(*report) / (job.output.stem().string() + ".json");
        }
        // Two spellings of one path must give one key. The weak form resolves links and ".." in
        // the part that exists and accepts a missing end, as the output is often not there yet.
        const fs::path key = fs::weakly_canonical(job.output);
        std::error_code ec;
        // Compares the files themselves rather than their names, so a link that leads back to the
        // source is caught as well. With an error code, an output that does not exist yet gives
        // false.
        if (fs::equivalent(source, job.output, ec)) {
            throw UsageError(say("la sortie " + job.output.string() + " remplacerait sa source", "the output " + job.output.string() + " would replace its source"));
        }
        // emplace leaves an existing entry alone, so it->second still names the first source.
        // a/x.3mf and b/x.3mf with --out-dir out both lead to out/x-U1.3mf; without this test two
        // workers could write that file at once.
        if (auto [it, fresh] = claimed.emplace(key, source); !fresh) {
            throw UsageError(say(it->second + " et " + source + " écriraient tous deux " + job.output.string(), it->second + " and " + source + " would both write " + job.output.string()));
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// ---- terminal rendering of the summary sections ----

constexpr std::size_t kDetailLines = 5;
constexpr std::size_t kValueWidth = 48;

// Inside this unnamed namespace it hides the Words of command.hpp. It holds plain pointers for the
// static tables below, and the language is passed in as a bool instead of being looked up.
struct Words {
    const char* french;
    const char* english;
};

// Section titles (by section id) and group headings as a maker reads them; a section not listed here shows the
// title it comes with.
const std::map<std::string, Words>& section_titles() {
    static const std::map<std::string, Words> titles = {
        {"check", {"À vérifier avant d'imprimer", "Check before printing"}},
        {"identity", {"Imprimante", "Printer"}},
        {"gcode", {"G-code personnalisé", "Custom G-code"}},
        {"keys-dropped", {"Réglages inconnus du U1, retirés", "Settings the U1 does not know, removed"}},
        {"clamped", {"Valeurs tenues aux limites du profil", "Values held to the profile's limits"}},
        {"rules", {"Règles de filament", "Filament rules"}},
        {"slots", {"Filaments et têtes", "Filaments and toolheads"}},
        {"model-keys", {"Réglages par objet retirés", "Per-object settings removed"}},
        {"slice-files", {"Fichiers de tranchage retirés", "Sliced files removed"}},
        {"overrides", {"Vos réglages forcés", "Your forced settings"}},
        {"pauses", {"Pauses de changement de bobine", "Spool swap pauses"}},
        {"carried", {"Réglages repris du projet", "Settings carried over"}},
        {"unused-filaments", {"Filaments que le modèle n'utilise pas", "Filaments the model does not use"}},
    };
    return titles;
}

// Groups by what happened to the settings, in reading order; what to check comes first, under its own title.
const std::vector<std::pair<std::string, Words>>& group_headings() {
    // A vector rather than a map, because its order is the printing order. The first words are the
    // groups what_happened returns; "check" has an empty heading since print_section writes that
    // section's own title.
    static const std::vector<std::pair<std::string, Words>> headings = {
        {"check", {"", ""}},
        {"changed", {"Modifié par la conversion", "Changed by the conversion"}},
        {"carried", {"Gardé de votre projet", "Kept from your project"}},
        {"target", {"Pris de l'imprimante cible", "Taken from the target printer"}},
        {"removed", {"Retiré", "Removed"}},
    };
    return headings;
}

// The group of a section (by its id) by what happened to it; the service's own coarser group places an id not listed.
std::string what_happened(const Json& section) {
    static const std::map<std::string, std::string> by_id = {
        {"check", "check"},          {"clamped", "changed"},       {"rules", "changed"},
        {"slots", "changed"},        {"overrides", "changed"},     {"pauses", "changed"},
        {"placement", "changed"},    {"carried", "carried"},       {"height-gcode", "carried"},
        {"identity", "target"},      {"gcode", "target"},          {"not-carried", "target"},
        {"keys-dropped", "removed"}, {"model-keys", "removed"},    {"slice-files", "removed"},
        {"unused-filaments", "removed"},
    };
    // A section without an id is looked up as the empty string, which is not in the table, and so
    // goes by its group.
    if (auto it = by_id.find(section.value("id", "")); it != by_id.end()) return it->second;
    const std::string group = section.value("group", "");
    // The service's "profile" group is called "target" here; another name passes through
    // unchanged. One that group_headings does not hold puts the section last, without a heading.
    return group == "profile" ? "target" : group;
}

const char* in_language(const Words& words, bool fr) { return fr ? words.french : words.english; }

// A text of the catalogue in the run's language.
std::string catalogue_text(const char* code, bool fr, const Json& params = Json::object()) {
    return message_text(code, fr ? Language::fr : Language::en, params);
}

// "name: value", with the language's spacing.
std::string line_of(const std::string& name, const std::string& value, bool fr) {
    return catalogue_text("cli.line", fr, Json{{"name", name}, {"value", value}});
}

std::string section_title(const Json& section, bool fr) {
    const auto& titles = section_titles();
    auto it = titles.find(section.value("id", ""));
    return it == titles.end() ? section["title"].get<std::string>() : in_language(it->second, fr);
}

// A value as text: lists as their elements, an absent value in words, never JSON's null.
std::string shown(const Json& value, bool fr) {
    std::string text;
    // Returned at once, before the shortening and the quotes for empty text below.
    if (value.is_null()) return catalogue_text("cli.not-set", fr);
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_array()) {
        std::vector<std::string> items;
        // Strings in a list lose their quotes and other elements are written as compact JSON:
        // ["PLA", 5] becomes "PLA, 5".
        for (const auto& item : value) items.push_back(item.is_string() ? item.get<std::string>() : json::write_compact(item));
        text = text::join(items, ", ");
    } else {
        text = json::write_compact(value);
    }
    // A value has to stay on one line, and G-code often spans several. This comes before the
    // length test so that the two characters now standing for a line break are counted.
    text = text::replace_all(text, "\n", "\\n");
    // One place is kept for the ellipsis: a text longer than 48 is cut to 47 and the mark makes it
    // 48 again.
    if (utf8::length(text) > kValueWidth) text = utf8::truncate(text, kValueWidth - 1) + "…";
    // An empty value is shown as a pair of quotes, so the line does not seem to lack its value.
    return text.empty() ? "\"\"" : text;
}

// A setting by the slicer's name for it, its key beside it; a key the table does not name stands alone.
std::string setting_name(const std::string& key, bool fr) {
    const auto label = report::setting_label(key, fr);
    return label ? *label + " [" + key + "]" : key;
}

// Gives an empty string for a missing key or one that is not a string, instead of throwing.
std::string key_of(const Json& d) { return d.contains("key") && d["key"].is_string() ? d["key"].get<std::string>() : ""; }

std::string gcode_line(const Json& d, bool fr) {
    // A detail without a change field reads as replaced, and so does one whose word is neither
    // "added" nor "removed".
    const std::string change = d.value("change", "replaced");
    const char* what = change == "added" ? "cli.gcode.added" : change == "removed" ? "cli.gcode.removed" : "cli.gcode.replaced";
    return line_of(setting_name(key_of(d), fr), catalogue_text(what, fr), fr);
}

// Renders one detail by the shape its section id implies; ids without a branch of their own reach
// the general forms at the end. Fields read with d[...] have to be present, while those read
// through value() have a default.
std::string detail_line(const std::string& id, const Json& d, bool fr) {
    // A check without a message is not lost: it goes on to the general forms.
    if (id == "check" && d.contains("message")) return "! " + d["message"].get<std::string>();
    if (id == "gcode") return gcode_line(d, fr);
    if (id == "clamped") {
        // 0 or -1 is the project's "not set": it takes the profile's value, which is no raise the maker asked for.
        const auto from = json::number_of(&d["from_value"]), to = json::number_of(&d["to_value"]);
        // 0 raised to 200 takes the "unset" wording, and 500 lowered to 300 the ordinary one with
        // its ceiling. So do 0 to 0, where nothing was raised, and a pair in which either value
        // yields no number.
        if (from && to && *from <= 0 && *from < *to) {
            return line_of(setting_name(key_of(d), fr),
                           catalogue_text("cli.clamped.unset", fr, Json{{"from", shown(d["from_value"], fr)}, {"to", shown(d["to_value"], fr)}}),
                           fr);
        }
        return line_of(setting_name(key_of(d), fr),
                       catalogue_text("cli.clamped", fr,
                           Json{{"from", shown(d["from_value"], fr)}, {"to", shown(d["to_value"], fr)},
                                {"ceiling", shown(d["ceiling"], fr)}}),
                       fr);
    }
    if (id == "rules") {
        std::vector<std::string> set;
        for (auto it = d["overrides_applied"].begin(); it != d["overrides_applied"].end(); ++it) {
            // Tested before adding, so a rule with exactly four settings shows them without the
            // mark, and a fifth turns into the ellipsis and ends the loop.
            if (set.size() == 4) {
                set.push_back("…");
                break;
            }
            const auto label = report::setting_label(it.key(), fr);
            set.push_back((label ? *label : it.key()) + " " + shown(*it, fr));
        }
        const std::string name = d["rule_name"].get<std::string>();
        // A rule that set nothing is shown by its name alone, without a dangling colon.
        return set.empty() ? name : line_of(name, text::join(set, ", "), fr);
    }
    if (id == "unused-filaments") {
        // The report counts filaments from 0 and people from 1: from_index 4 prints as "filament
        // 5". The id is added only when it is a string.
        return "filament " + std::to_string(d.value("from_index", 0LL) + 1) +
               (d["filament_id"].is_string() ? "  (" + d["filament_id"].get<std::string>() + ")" : "");
    }
    if (id == "slots") {
        // Three cases follow: a negative index has no toolhead, 0 to 3 are T1 to T4, and from 4 on
        // the slot number itself is given. Index 2 prints "T3"; index 5 is reported as slot 6.
        const long long to = d["to_index"].get<long long>();
        // A painted project keeps every slot: one past T4 has no toolhead of its own.
        const std::string head = to < 0  ? catalogue_text("cli.slot.no-toolhead", fr)
                                 : to < 4 ? "T" + std::to_string(to + 1)
                                          : catalogue_text("cli.slot.past-toolheads", fr, Json{{"slot", to + 1}});
        return "filament " + std::to_string(d["from_index"].get<long long>() + 1) + " → " + head +
               (d["filament_id"].is_string() ? "  (" + d["filament_id"].get<std::string>() + ")" : "");
    }
    if (id == "pauses") return "z=" + json::text_form(d["z"]) + "  " + d["label"].get<std::string>();
    if (id == "carried") {
        return line_of(d["name"].get<std::string>(), shown(d["source_value"], fr) + " → " + shown(d["value"], fr), fr);
    }
    // A detail of this section without a source_key is left to the general forms below.
    if (id == "not-carried" && d.contains("source_key")) {
        return d["source_key"].get<std::string>() + " = " + shown(d["source_value"], fr) + " (" + d["reason"].get<std::string>() + ")";
    }
    if (id == "height-gcode") {
        return "z=" + json::text_form(d["z"]) + "  " + d["kind"].get<std::string>() + "  " + shown(d["gcode"], fr);
    }
    // From here the shape of the detail decides, not the section: plain text first, then an object
    // with a key, then whatever is left as a shortened value.
    if (d.is_string()) return d.get<std::string>();
    if (d.is_object() && d.contains("key")) {
        std::string line = setting_name(key_of(d), fr);
        // A detail with both ends shows old → new, one with a single value shows that value, and
        // one with neither shows just the setting's name.
        if (d.contains("from_value") && d.contains("to_value")) {
            line = line_of(line, shown(d["from_value"], fr) + " → " + shown(d["to_value"], fr), fr);
        } else if (d.contains("value")) {
            line = line_of(line, shown(d["value"], fr), fr);
        }
        return line;
    }
    return shown(d, fr);
}

// Keys and member names read best as one wrapped list.
bool listed_as_names(const std::string& id) {
    return id == "keys-dropped" || id == "model-keys" || id == "slice-files";
}

// `all`: every line of every section, none folded into "… +N".
void print_section(std::ostream& out, const Json& section, bool fr, bool all) {
    const std::string id = section.value("id", "");
    // The check section differs in three ways below: its heading has no summary, its lines are
    // indented less and none of them is folded.
    const bool warnings = id == "check";
    // The warnings' heading is the group's own.
    if (warnings) {
        out << "  " << section_title(section, fr) << "\n";
    } else {
        out << "    " << line_of(section_title(section, fr), section["summary"].get<std::string>(), fr) << "\n";
    }
    const Json& details = section["details"];
    std::vector<std::string> lines;
    // An object is read as setting and value pairs, one line for each; a list gives its elements
    // to detail_line or to the wrapped list of names.
    if (details.is_object()) {
        for (auto it = details.begin(); it != details.end(); ++it) {
            lines.push_back(setting_name(it.key(), fr) + " = " + shown(*it, fr));
        }
    } else if (listed_as_names(id)) {
        std::string line;
        for (const auto& d : details) {
            // The label stands without its key in brackets, unlike in setting_name, to keep the
            // list short; a setting without a label shows its key.
            std::string name = d.is_object() ? (report::setting_label(key_of(d), fr).value_or(key_of(d))) : detail_line(id, d, fr);
            // The line is closed before a name that would take it past the limit. The 2 allows for
            // the comma and space, and a name too long by itself still gets a line of its own
            // because an empty line is not closed.
            if (!line.empty() && utf8::length(line) + name.size() + 2 > 96) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : ", ") + name;
        }
        // The last line has not been closed by the loop; with no names at all there is nothing to
        // add.
        if (!line.empty()) lines.push_back(line);
    } else {
        for (const auto& d : details) lines.push_back(detail_line(id, d, fr));
    }
    // What the maker must act on is never folded away.
    const std::size_t shown_lines = warnings || all ? lines.size() : std::min(lines.size(), kDetailLines);
    const char* indent = warnings ? "      " : "        ";
    for (std::size_t i = 0; i < shown_lines; ++i) out << indent << lines[i] << "\n";
    // With 8 lines, 5 are shown and the count given is 3. For warnings and with --all both numbers
    // are equal, so this line is left out.
    if (lines.size() > shown_lines) {
        out << "        " << catalogue_text("cli.more", fr, Json{{"count", lines.size() - shown_lines}}) << "\n";
    }
}

// The sections under their group's heading: what to check, what changed, what was kept from the project, what was
// taken from the target printer, what was removed; a section of no known group last.
void print_sections(std::ostream& out, const Json& sections, bool fr, bool all) {
    // Pointers into `sections`, not copies. A printed section is set to null, so it is not printed
    // again and the last loop can find what is left over.
    std::vector<const Json*> rest(sections.size());
    std::transform(sections.begin(), sections.end(), rest.begin(), [](const Json& s) { return &s; });
    for (const auto& [group, heading] : group_headings()) {
        bool headed = false;
        // The reference is to the pointer inside the vector; with a plain copy, the null set below
        // would be lost and the section printed a second time at the end.
        for (auto*& section : rest) {
            if (!section || what_happened(*section) != group) continue;
            // The heading waits for the group's first section, so a group with none prints
            // nothing. The second test looks at the first character and skips the empty heading of
            // "check".
            if (!headed && *heading.english) out << "  " << in_language(heading, fr) << "\n";
            headed = true;
            print_section(out, *section, fr, all);
            section = nullptr;
        }
    }
    for (const auto* section : rest) if (section) print_section(out, *section, fr, all);
}

void print_result(std::ostream& out, const Job& job, const converter::ConversionResult& result, const Json& sections,
                  bool all) {
    const bool fr = environment::locale_fr();
    std::error_code ec;
    // With an error code, a size that cannot be read prints as 0.0 KB instead of costing the whole
    // summary.
    const auto size = fs::file_size(result.output_path, ec);
    out << job.source.filename().string() << " → " << result.output_path
        << text::printf("  (%.1f KB)", ec ? 0.0 : static_cast<double>(size) / 1024.0) << "\n";
    out << "  " << catalogue_text("cli.profile", fr, Json{{"profile", job.profile.display_name}}) << "\n";
    print_sections(out, sections, fr, all);
}

// An STL mesh, whatever its name: text ("solid ...") or binary (80-byte header, a count, 50 bytes a triangle).
bool looks_like_mesh(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // 84 bytes are the 80-byte header and the 4-byte count of a binary STL, which is as much as
    // the tests below look at.
    std::string head(84, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A shorter file leaves zero bytes at the end of the buffer; cutting to what was read lets the
    // size tests below see the real length. An unreadable file gives an empty head and so false.
    head.resize(static_cast<std::size_t>(in.gcount()));
    // "PK" starts a zip archive, the container of a .3mf, so such a file keeps the converter's own
    // error.
    if (head.rfind("PK", 0) == 0) return false;
    // The word has to end there or be followed by white space, so text starting with "solidity"
    // does not pass. The cast is needed because isspace is undefined for negative values.
    if (head.rfind("solid", 0) == 0 && (head.size() == 5 || std::isspace(static_cast<unsigned char>(head[5])))) return true;
    if (head.size() < 84) return false;
    std::uint32_t triangles = 0;
    // The count is stored lowest byte first. Reading from byte 83 down to 80 rebuilds it whatever
    // the machine's byte order: the bytes 12, 0, 0, 0 give 12.
    for (int k = 3; k >= 0; --k) triangles = (triangles << 8) | static_cast<unsigned char>(head[80 + static_cast<std::size_t>(k)]);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The size has to fit exactly: 12 triangles need 84 + 12 * 50 = 684 bytes. The cast widens the
    // count first, as a large one times 50 would overflow 32 bits.
    return !ec && triangles > 0 && size == 84 + static_cast<std::uintmax_t>(triangles) * 50;
}

// What a source that failed to convert is told; a mesh is named as one, not as a damaged archive.
std::string failure_text(const Job& job, const std::string& error) {
    // Looked at only after a failure, so a source that converts is not opened for this test.
    if (!looks_like_mesh(job.source)) return error;
    const std::string name = job.source.filename().string();
    return say(name + " est un maillage (STL), pas un projet : ouvrez-le dans votre trancheur et enregistrez le projet en .3mf.",
               name + " is a mesh (STL), not a project: open it in your slicer and save the project as a .3mf.");
}

// Converts one job on a worker thread and returns errors as text. An exception that left the
// thread would end the program, and the main thread would not get this job's outcome. The settings
// and rules are read-only here.
Outcome run_job(const Job& job, const std::string& reference_path, const stages::ConversionSettings& settings,
                const std::vector<rules::RuleDefinition>& rules, bool bambu) {
    Outcome outcome;
    // A refused job returns before the output folder is created, so it leaves nothing on disk.
    if (!job.refused.empty()) {
        outcome.error = job.refused;
        return outcome;
    }
    try {
        // Inside the try, so a folder that cannot be made fails this source alone. A folder that
        // another worker has already made is accepted.
        if (job.output.has_parent_path()) fs::create_directories(job.output.parent_path());
        outcome.result = converter::convert(
            {job.source.string(), reference_path, job.output.string(), settings, rules, bambu});
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// Returns 1 when a conversion or a report failed and 0 otherwise; a bad request leaves as a
// UsageError, which dispatch turns into 2.
int run(const Options& opts) {
    if (opts.positional().empty()) throw UsageError(say("indiquez au moins un projet source .3mf", "give at least one source .3mf"));
    // Warnings are still logged without --verbose; the option adds the informational lines.
    log::set_min_level(opts.flag("--verbose") ? log::Level::Info : log::Level::Warning);

    const bool bambu = opts.flag("--bambu");
    const bool automatic = auto_profile(opts);
    // Reached only with an explicit "--profile auto", since --bambu without a profile is not
    // automatic and is refused by chosen_profile instead.
    if (automatic && bambu) throw UsageError(say("--profile auto suggère des profils U1 ; nommez la cible Bambu avec --bambu", "--profile auto suggests U1 profiles; name the Bambu target with --bambu"));
    // With automatic profiles this descriptor is empty, and the loop below gives each job its own.
    const profiles::ProfileDescriptor profile = automatic ? profiles::ProfileDescriptor{} : chosen_profile(opts, bambu);
    const stages::ConversionSettings settings = conversion_settings(opts, profile, bambu);
    // Planned before profiles are suggested, so clashing paths are refused before a source is
    // opened.
    std::vector<Job> jobs =
        plan_jobs(opts, converter::output_suffix(bambu ? converter::Target::Bambu : converter::Target::U1, profile));
    for (auto& job : jobs) {
        job.profile = profile;
        if (automatic) {
            try {
                job.profile = suggested_profile(opts, job.source);
            } catch (const UsageError&) {
                // Has to come before the handler for std::exception, which would otherwise take it
                // and let the run go on.
                throw;
            } catch (const std::exception& e) {
                job.refused = e.what();  // this source fails on its own; the others still convert
                // Also skips the slot map check below, which would read the same source again.
                continue;
            }
        }
        // Without a slot map there is nothing to compare, which saves reading the source here.
        if (settings.slot_map.empty()) continue;
        // The number of filaments is the length of this list in the project's settings.
        const auto filaments = json::list_size(project::read_source_settings(job.source.string()).first, "filament_settings_id");
        try {
            stages::check_slot_map_fits(settings.slot_map, static_cast<int>(filaments), job.source.filename().string());
        } catch (const stages::RequestOptionError& e) {
            // The map applies to all the sources, so one it does not fit refuses the whole command
            // line before a conversion starts.
            throw UsageError(e.what());
        }
    }
    std::vector<rules::RuleDefinition> rules;
    if (settings.apply_rules) {
        // Loaded once and shared by the workers; with --no-rules the list stays empty.
        rules = rules::load_rules(opts.value("--rules-dir").value_or((resource_root() / "rules_seed").string()));
    }

    // A bounded pool: each worker takes the next source; results are printed in source order as they come.
    std::vector<std::promise<Outcome>> promises(jobs.size());
    std::vector<std::future<Outcome>> futures;
    // futures[i] belongs to promises[i] and so to jobs[i], which is what lets results finish in a
    // different order from the one they are printed in.
    for (auto& p : promises) futures.push_back(p.get_future());
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when the number is unknown, and without a worker the wait
    // below would not end, hence at least 1. With 8 hardware threads, 3 sources start 3 workers
    // and 20 sources start 8.
    const std::size_t n_workers = std::min<std::size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    // Read on the main thread and copied into each worker, which sets up a language scope of its
    // own.
    const Language language = current_language();
    for (std::size_t w = 0; w < n_workers; ++w) {
        workers.emplace_back([&, language] {
            const LanguageScope scope(language);  // the run's language on every worker
            // next++ returns the old value in one atomic step, so no two workers get the same job.
            // A worker stops at its first index past the end.
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                // A copy for each job, because the profile id is written into it while other
                // workers read the shared settings.
                stages::ConversionSettings own = settings;
                own.reference_profile = jobs[i].profile.id;
                // Each index is handed out once, so each promise is set once; setting it a second
                // time would throw.
                promises[i].set_value(run_job(jobs[i], jobs[i].profile.path, own, rules, bambu));
            }
        });
    }

    int status = 0;
    // Counted apart from the status: a report that cannot be written makes the status 1, but its
    // source still counts as converted in the totals.
    std::size_t failed = 0;
    // On a terminal, a source that takes over a second gets a line saying which one is under way and for how long.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        int waited = 0;
        // `terminal` is tested first, so with standard error redirected there are no progress
        // lines and get() below simply blocks. On a terminal each turn waits at most a second.
        while (terminal && futures[i].wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            // Counts the seconds since the loop came to this source, not since its conversion
            // began, which may have been earlier.
            ++waited;
            const std::string name = jobs[i].source.filename().string();
            // "\r" goes back to the start of the line and the escape sequence clears it to the
            // end, so each message replaces the one before.
            std::cerr << "\r\033[K"
                      << message_text("cli.converting", language,
                                      Json{{"file", name}, {"n", i + 1}, {"total", jobs.size()}, {"seconds", waited}})
                      << std::flush;
        }
        // Clears the progress line, if one was written, so that the result or the error starts on
        // an empty line.
        if (waited > 0) std::cerr << "\r\033[K" << std::flush;
        // get() can be called once per future. A failed conversion comes back as an Outcome with
        // error text, not as an exception.
        Outcome outcome = futures[i].get();
        if (!outcome.result) {
            status = 1;
            ++failed;
            const std::string error = failure_text(jobs[i], outcome.error);
            // With one source there is no doubt which one failed, so its path is left out.
            if (jobs.size() == 1) std::cerr << error << "\n";
            else std::cerr << jobs[i].source.string() << ": " << error << "\n";
            continue;
        }
        // Made once and used for both the terminal and the JSON report, so the two show the same
        // sections.
        const Json sections = report::summarise(outcome.result->diff);
        if (i > 0) std::cout << "\n";
        print_result(std::cout, jobs[i], *outcome.result, sections, opts.flag("--all"));
        if (jobs[i].report) {
            // A report that cannot be written makes the status 1, but the converted archive stays
            // and the sources after it are still handled.
            try {
                const Json document = {{"report", to_json(outcome.result->diff)},
                                       {"sections", sections},
                                       {"counts", outcome.result->diff.counts()}};
                write_text_file(*jobs[i].report, json::write_pretty(document) + "\n");
            } catch (const std::exception& e) {
                status = 1;
                std::cerr << e.what() << "\n";
            }
        }
        // Pushes the summary out before the next wait starts writing its progress to standard
        // error.
        std::cout.flush();
    }
    // The outcomes are all in by now, so this wait is short. It is still needed: destroying a
    // thread that was not joined ends the program.
    for (auto& worker : workers) worker.join();
    // The totals are for several sources. Both 0 and 1 converted take the ".one" text: 3 sources
    // with 2 failures give done = 1, and with 1 failure done = 2 takes the other.
    if (jobs.size() > 1) {
        const std::size_t done = jobs.size() - failed;
        std::cout << "\n"
                  << message_text(done <= 1 ? "cli.totals.one" : "cli.totals", language,
                                  Json{{"done", done}, {"failed", failed}})
                  << "\n";
    }
    return status;
}

// Both -o and --output are listed because the scanner knows no aliases; plan_jobs asks for one and
// then the other.
const Registrar registrar({"convert",
                           {"convertit des projets pour la Snapmaker U1 (ou une autre imprimante Bambu)",
                            "convert projects for the Snapmaker U1 (or another Bambu printer)"},
                           {kUsageFrench, kUsageEnglish},
                           {"--profile", "--profiles-dir", "--user-profiles-dir", "-o", "--output", "--out-dir",
                            "--report", "--rules-dir", "--slot-map", "--overrides"},
                           {"--bambu", "--no-rules", "--no-clamp", "--swap-pauses", "--verbose", "--all"},
                           run});

}  // namespace
}  // namespace plyv::cli
