// `plyvane profiles`, `plyvane suggest` and `plyvane profile build`: the reference profile catalogue from a terminal.
#include <fstream>
#include <iostream>
#include <sstream>

#include "backend/cli/command.hpp"
#include "backend/profiles/profile_builder.hpp"
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/resources.hpp"
#include "backend/support/json.hpp"

namespace plyv::cli {
namespace {

const char* kProfilesUsage =
    "Usage: plyvane profiles [--dir DIR] [--user-dir DIR] [--bambu] [--json]\n\n"
    "Lists the reference profiles a conversion can target: id, display name, source, layer height and\n"
    "nozzle variant. A user profile with the same id as a bundled one replaces it.\n\n"
    "Options:\n"
    "  --dir DIR       bundled profile folder (default: the program's profiles/)\n"
    "  --user-dir DIR  user profile folder (optional)\n"
    "  --bambu         list the Bambu target profiles (bambu_profiles/) instead\n"
    "  --json          print the list as JSON\n";

const char* kSuggestUsage =
    "Usage: plyvane suggest SOURCE.3mf [--dir DIR] [--user-dir DIR]\n\n"
    "Suggests the reference profile that fits a source project best, and says why: same layer height\n"
    "and quality keyword, same layer height, nearest layer height, or the default 0.2 mm standard profile.\n";

const char* kBuildUsage =
    "Usage: plyvane profile build SETTINGS.json -o PROFILE.3mf\n\n"
    "Builds a reference profile archive from a settings file (a JSON object of the target slicer's settings):\n"
    "the settings plus a 20 mm cube on the printer's bed, model settings and slice info.\n"
    "Name the output like \"0.20mm Standard - Cube.3mf\" so it lists as \"0.20mm Standard\".\n";

std::string default_dir(bool bambu) { return (resource_root() / (bambu ? "bambu_profiles" : "profiles")).string(); }

int run_profiles(const std::vector<std::string>& args) {
    Options opts(args, {"--dir", "--user-dir"}, {"--json", "--bambu"});
    if (opts.help()) { std::cout << kProfilesUsage; return 0; }
    auto list = list_profiles(opts.value("--dir").value_or(default_dir(opts.flag("--bambu"))), opts.value("--user-dir"));
    if (opts.flag("--json")) {
        std::cout << json::write_pretty(to_json_list(list)) << "\n";
        return 0;
    }
    if (list.empty()) { std::cout << "no reference profiles found\n"; return 0; }
    for (const auto& p : list) {
        std::cout << p.display_name << "\n  id: " << p.id << "  source: " << p.source
                  << "  layer height: " << p.layer_height.value_or("-")
                  << "  variant: " << p.printer_variant.value_or("-") << "\n";
    }
    return 0;
}

const char* reason_text(SuggestionReason r) {
    switch (r) {
        case SuggestionReason::LayerHeightAndQuality: return "same layer height and quality keyword";
        case SuggestionReason::LayerHeight: return "same layer height";
        case SuggestionReason::NearestLayerHeight: return "nearest layer height";
        case SuggestionReason::Default: return "no layer height in the source: the standard 0.2 mm profile";
    }
    return "";
}

int run_suggest(const std::vector<std::string>& args) {
    Options opts(args, {"--dir", "--user-dir"}, {});
    if (opts.help()) { std::cout << kSuggestUsage; return 0; }
    if (opts.positional().size() != 1) throw UsageError("give one source .3mf");
    auto [settings, slicer] = read_source_settings(opts.positional()[0]);
    auto list = list_profiles(opts.value("--dir").value_or(default_dir(false)), opts.value("--user-dir"));
    auto s = suggest_profile_with_reason(list, settings);
    if (!s) { std::cerr << "no profiles available\n"; return 1; }
    std::cout << s->profile.display_name << "  (" << s->profile.id << ")\n  why: " << reason_text(s->reason);
    if (settings.contains("layer_height")) std::cout << "; source layer height " << json::text_form(settings["layer_height"]);
    if (settings.contains("print_settings_id")) std::cout << ", print profile " << json::text_form(settings["print_settings_id"]);
    std::cout << "\n";
    return 0;
}

int run_build(const std::vector<std::string>& args) {
    Options opts(args, {"-o", "--output"}, {});
    if (opts.help()) { std::cout << kBuildUsage; return 0; }
    auto out = opts.value("-o") ? opts.value("-o") : opts.value("--output");
    if (opts.positional().size() != 1 || !out) throw UsageError("give one SETTINGS.json and -o PROFILE.3mf");
    std::ifstream in(opts.positional()[0], std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + opts.positional()[0]);
    std::stringstream ss;
    ss << in.rdbuf();
    build_profile_archive(json::parse(ss.str()), *out);
    auto settings = read_project_settings(*out);
    std::cout << "wrote " << *out << " (" << settings.size() << " settings)\n";
    return 0;
}

const Registrar profiles({"profiles", "list the reference profiles", kProfilesUsage, run_profiles});
const Registrar suggest({"suggest", "suggest the reference profile for a project", kSuggestUsage, run_suggest});
const Registrar build({"profile build", "build a reference profile from a settings file", kBuildUsage, run_build});

}  // namespace
}  // namespace plyv::cli
