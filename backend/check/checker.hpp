// The project checker: what would go wrong if a project were printed on a given printer, found before anyone
// prints. It reads the archive and the printer's profile settings and returns findings; it changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/archive_contents.hpp"
#include "backend/report/report.hpp"

namespace plyv::check {

enum class Severity {
    error,    // the print will not come out right
    warning,  // the maker should look before printing
};

// Where the finding points: a setting, an archive member, an object of the model; empty when it does not apply.
struct Evidence {
    std::string key;
    std::string member;
    std::string object;
};

struct Finding {
    Severity severity = Severity::error;
    std::string code;     // stable, e.g. "check.filament_count"
    std::string message;  // the catalogue's text for the code, in the reader's language
    Evidence evidence;
};

// The target printer: its profile settings are also the schema of known setting names.
struct Printer {
    std::string name;  // as shown to the maker: the profile's printer model, else its id
    SettingsMap settings;
};

struct Report {
    std::string project;  // the file name
    std::vector<Finding> findings;
    bool has_error() const;
};

inline constexpr const char* ALREADY_FOR_PRINTER = "check.already_for_printer";

// Findings are worded in the language of the calling thread (current_language()): each edge opens a LanguageScope for
// its reader.

// Every check on one archive. Never throws for what the archive holds: an unreadable archive is a finding.
Report check_project(const std::string& project_path, const Printer& printer);

// The same checks on a conversion's output, from what the writer kept of it as it wrote it (members, documents,
// model facts): the findings check_project gives on the written file, without reading it back. A converted
// project always holds its settings document and never sliced G-code.
Report check_written(const std::string& project_name, const project::ArchiveContents& written, const Printer& printer);

// Setting names the printer does not know, each with the nearest known name when one is close.
// `member` says where the names come from (a rule file, the advanced overrides).
std::vector<Finding> check_setting_names(const std::vector<std::string>& names, const SettingsMap& schema,
                                         const std::string& member);

// The known name closest to a misspelt one, when it is close enough to be the likely intent.
std::optional<std::string> nearest_name(std::string_view name, const SettingsMap& schema);

const char* severity_name(Severity severity);
Json to_json(const Finding& finding);
Json to_json(const Report& report);
// A finding as a conversion report warning; the evidence carries the severity.
report::Warning to_warning(const Finding& finding);
// A conversion output's findings as report warnings, errors first; that the output is for its printer goes
// without saying there, and what a warning of the conversion already said (with how to fix it) is not repeated.
void add_to_report(const Report& report, report::ReportBuilder& diff);

}  // namespace plyv::check
