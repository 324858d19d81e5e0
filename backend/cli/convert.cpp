// `plyvane convert`: converts projects from a terminal, several in parallel, and prints their summaries.
#include <algorithm>
#include <atomic>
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
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/support/resources.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv::cli {
namespace {

namespace fs = std::filesystem;

const char* kUsage =
    "Usage: plyvane convert SOURCE.3mf... --profile PROFILE [options]\n\n"
    "Converts each source project for the Snapmaker U1 (or, with --bambu, for another Bambu printer), writes\n"
    "the converted archive and prints a summary of what changed. Several sources are converted in parallel.\n\n"
    "Reference profile:\n"
    "  --profile PATH|ID        a reference profile: the path of a .3mf project exported by the target slicer,\n"
    "                           or the id or display name of a profile in the profile folders\n"
    "                           (see `plyvane profiles`, e.g. 0.20mm-standard---cube or \"0.20mm Standard\")\n"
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
    "  --slot-map JSON          source filament slot (0-based) -> U1 toolhead 0-3, e.g. '{\"4\": 0, \"5\": 1}';\n"
    "                           slots not named keep their own index (not with --bambu)\n"
    "  --overrides YAML|@FILE   settings to force last, as a YAML or JSON mapping, e.g. 'brim_width: \"5\"',\n"
    "                           or @FILE to read them from a file; custom G-code keys are ignored unless\n"
    "                           ALLOW_GCODE_OVERRIDES is set\n"
    "  --swap-pauses            when several source colours share a toolhead, insert pauses in the colour\n"
    "                           plan where the spool has to be swapped\n\n"
    "Other:\n"
    "  --verbose                show the converter's log lines on standard error\n"
    "  --help                   show this help\n\n"
    "Summaries are in French unless PLYV_LOCALE=en. Exit status: 0 when every source was converted, 1 when any\n"
    "failed (its error is printed), 2 for a bad command line.\n";

struct Job {
    fs::path source;
    fs::path output;
    std::optional<fs::path> report;
};

struct Outcome {
    std::optional<converter::ConversionResult> result;
    std::string error;
};

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

ProfileDescriptor chosen_profile(const Options& opts, bool bambu) {
    auto requested = opts.value("--profile");
    if (!requested) throw UsageError("give the reference profile with --profile PATH|ID");
    std::error_code ec;
    if (fs::is_regular_file(*requested, ec)) {
        const std::string stem = fs::path(*requested).stem().string();
        return {profile_id_of(stem), display_name_of(stem), *requested, "user", std::nullopt, std::nullopt};
    }
    const std::string dir =
        opts.value("--profiles-dir").value_or((resource_root() / (bambu ? "bambu_profiles" : "profiles")).string());
    return resolve_profile(*requested, dir, opts.value("--user-profiles-dir"));
}

ConversionSettings conversion_settings(const Options& opts, const ProfileDescriptor& profile, bool bambu) {
    ConversionSettings settings;
    settings.reference_profile = profile.id;
    settings.apply_rules = !opts.flag("--no-rules");
    settings.clamp_speeds = !opts.flag("--no-clamp");
    settings.insert_swap_pauses = opts.flag("--swap-pauses");
    if (auto slot_map = opts.value("--slot-map")) {
        if (bambu) throw UsageError("--slot-map does not apply with --bambu");
        settings.slot_map = parse_slot_map(*slot_map);
    }
    if (auto overrides = opts.value("--overrides")) {
        const std::string text = text::starts_with(*overrides, "@") ? read_text_file(overrides->substr(1)) : *overrides;
        settings.advanced_overrides = parse_advanced_overrides(text);
    }
    return settings;
}

std::vector<Job> plan_jobs(const Options& opts, const std::string& suffix) {
    const auto& sources = opts.positional();
    auto single = opts.value("-o") ? opts.value("-o") : opts.value("--output");
    auto out_dir = opts.value("--out-dir");
    auto report = opts.value("--report");
    if (single && out_dir) throw UsageError("give either -o or --out-dir, not both");
    if (single && sources.size() > 1) throw UsageError("-o names one output; use --out-dir with several sources");

    std::vector<Job> jobs;
    std::map<fs::path, std::string> claimed;
    for (const auto& source : sources) {
        std::error_code missing;
        if (!fs::is_regular_file(source, missing)) throw std::runtime_error(source + ": no such file");
        Job job{source, {}, std::nullopt};
        const fs::path name = fs::path(source).stem().string() + suffix;
        job.output = single ? fs::path(*single) : (out_dir ? fs::path(*out_dir) / name : fs::path(source).parent_path() / name);
        if (report) {
            job.report = sources.size() == 1 ? fs::path(*report)
                                             : fs::path(*report) / (job.output.stem().string() + ".json");
        }
        const fs::path key = fs::weakly_canonical(job.output);
        std::error_code ec;
        if (fs::equivalent(source, job.output, ec)) {
            throw UsageError("the output " + job.output.string() + " would replace its source");
        }
        if (auto [it, fresh] = claimed.emplace(key, source); !fresh) {
            throw UsageError(it->second + " and " + source + " would both write " + job.output.string());
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// ---- terminal rendering of the summary sections ----

constexpr std::size_t kDetailLines = 5;
constexpr std::size_t kValueWidth = 48;

std::string shown(const Json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : json::write_compact(value);
    text = text::replace_all(text, "\n", "\\n");
    if (utf8::length(text) > kValueWidth) text = utf8::truncate(text, kValueWidth - 1) + "…";
    return text.empty() ? "\"\"" : text;
}

std::string detail_line(const std::string& title, const Json& d) {
    if (title == "Printer identity") return d["key"].get<std::string>() + ": " + shown(d["from_value"]) + " → " + shown(d["to_value"]);
    if (title == "Custom G-code") {
        return d["key"].get<std::string>() + ": " + std::to_string(d["from_bytes"].get<long long>()) + " → " +
               std::to_string(d["to_bytes"].get<long long>()) + " B";
    }
    if (title == "Values clamped") {
        return d["key"].get<std::string>() + ": " + shown(d["from_value"]) + " → " + shown(d["to_value"]) + " (max " +
               shown(d["ceiling"]) + ")";
    }
    if (title == "Filament rules applied") {
        std::vector<std::string> set;
        for (auto it = d["overrides_applied"].begin(); it != d["overrides_applied"].end(); ++it) {
            if (set.size() == 4) {
                set.push_back("…");
                break;
            }
            set.push_back(it.key() + "=" + shown(*it));
        }
        return d["rule_name"].get<std::string>() + " (priority " + std::to_string(d["priority"].get<long long>()) +
               ")" + (set.empty() ? "" : ": " + text::join(set, ", "));
    }
    if (title == "Filament slots") {
        const long long to = d["to_index"].get<long long>();
        return std::to_string(d["from_index"].get<long long>() + 1) + " → " + (to < 0 ? "×" : "T" + std::to_string(to + 1)) +
               (d["filament_id"].is_string() ? "  " + d["filament_id"].get<std::string>() : "");
    }
    if (title == "Filament swap pauses") return "z=" + json::text_form(d["z"]) + "  " + d["label"].get<std::string>();
    if (d.is_string()) return d.get<std::string>();
    if (d.is_object() && d.contains("key")) return d["key"].get<std::string>();
    return shown(d);
}

// Keys and member names read best as one wrapped list.
bool listed_as_names(const std::string& title) {
    return title == "Keys dropped" || title == "Model settings filtered" || title == "Slice caches stripped";
}

void print_section(std::ostream& out, const Json& section) {
    const std::string title = section["title"].get<std::string>();
    out << "  " << title << ": " << section["summary"].get<std::string>() << "\n";
    const Json& details = section["details"];
    std::vector<std::string> lines;
    if (details.is_object()) {
        for (auto it = details.begin(); it != details.end(); ++it) lines.push_back(it.key() + " = " + shown(*it));
    } else if (listed_as_names(title)) {
        std::string line;
        for (const auto& d : details) {
            std::string name = detail_line(title, d);
            if (!line.empty() && utf8::length(line) + name.size() + 2 > 96) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : ", ") + name;
        }
        if (!line.empty()) lines.push_back(line);
    } else {
        for (const auto& d : details) lines.push_back(detail_line(title, d));
    }
    for (std::size_t i = 0; i < std::min(lines.size(), kDetailLines); ++i) out << "      " << lines[i] << "\n";
    if (lines.size() > kDetailLines) out << "      … +" << lines.size() - kDetailLines << "\n";
}

void print_result(std::ostream& out, const Job& job, const converter::ConversionResult& result, const Json& sections) {
    std::error_code ec;
    const auto size = fs::file_size(result.output_path, ec);
    out << job.source.filename().string() << " → " << result.output_path
        << text::printf("  (%.1f KB)", ec ? 0.0 : static_cast<double>(size) / 1024.0) << "\n";
    for (const auto& section : sections) print_section(out, section);
}

Outcome run_job(const Job& job, const std::string& reference_path, const ConversionSettings& settings,
                const std::vector<RuleDefinition>& rules, bool bambu) {
    Outcome outcome;
    try {
        if (job.output.has_parent_path()) fs::create_directories(job.output.parent_path());
        outcome.result = converter::convert(
            {job.source.string(), reference_path, job.output.string(), settings, rules, bambu});
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

int run(const std::vector<std::string>& args) {
    Options opts(args,
                 {"--profile", "--profiles-dir", "--user-profiles-dir", "-o", "--output", "--out-dir", "--report",
                  "--rules-dir", "--slot-map", "--overrides"},
                 {"--bambu", "--no-rules", "--no-clamp", "--swap-pauses", "--verbose"});
    if (opts.help()) {
        std::cout << kUsage;
        return 0;
    }
    if (opts.positional().empty()) throw UsageError("give at least one source .3mf");
    log::set_min_level(opts.flag("--verbose") ? log::Level::Info : log::Level::Warning);

    const bool bambu = opts.flag("--bambu");
    const ProfileDescriptor profile = chosen_profile(opts, bambu);
    const ConversionSettings settings = conversion_settings(opts, profile, bambu);
    const std::vector<Job> jobs = plan_jobs(opts, converter::output_suffix(bambu ? converter::Target::Bambu : converter::Target::U1, profile));
    std::vector<RuleDefinition> rules;
    if (settings.apply_rules) {
        rules = load_rules(opts.value("--rules-dir").value_or((resource_root() / "rules_seed").string()));
    }

    // A bounded pool: each worker takes the next source; results are printed in source order as they come.
    std::vector<std::promise<Outcome>> promises(jobs.size());
    std::vector<std::future<Outcome>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    std::atomic<std::size_t> next{0};
    const std::size_t n_workers = std::min<std::size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < n_workers; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                promises[i].set_value(run_job(jobs[i], profile.path, settings, rules, bambu));
            }
        });
    }

    int status = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Outcome outcome = futures[i].get();
        if (!outcome.result) {
            status = 1;
            if (jobs.size() == 1) std::cerr << outcome.error << "\n";
            else std::cerr << jobs[i].source.string() << ": " << outcome.error << "\n";
            continue;
        }
        const Json sections = summarise(outcome.result->diff);
        if (i > 0) std::cout << "\n";
        print_result(std::cout, jobs[i], *outcome.result, sections);
        if (jobs[i].report) {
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
        std::cout.flush();
    }
    for (auto& worker : workers) worker.join();
    return status;
}

const Registrar registrar({"convert", "convert projects for the Snapmaker U1 (or another Bambu printer)", kUsage, run});

}  // namespace
}  // namespace plyv::cli
