// Writes the manual pages and the completion from the command registry and the server's option table.
#include "backend/cli/manual.hpp"

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>

#include "backend/apps/server_usage.hpp"
#include "backend/cli/command.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/version.hpp"

namespace plyv::cli {
namespace {

// Generates the roff manual pages and the bash completion script as text on a stream the caller
// supplies. The writers walk declared data, the registered commands and the server's option table,
// so their output follows those declarations. Summaries and help texts pass through roff_escape on
// their way into a page. The completion instead turns commands and server options into
// CompletedOption lists, then into space-joined words for compgen and bar-joined patterns for bash
// matching. Nothing is kept between calls.
std::vector<Command> sorted_commands() {
    auto commands = registry();
    // Sorting by name keeps the pages and the script independent of the order in which registry()
    // returns the commands.
    std::sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return commands;
}

void header(std::ostream& out, const std::string& program, const std::string& summary) {
    const bool fr = environment::locale_fr();
    std::string upper = program;
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    out << ".TH " << roff_escape(upper) << " 1 \"\" \"" << program << " " << PROGRAM_VERSION << "\" \""
        << (fr ? "Commandes" : "User Commands") << "\"\n";
    out << ".SH " << (fr ? "NOM" : "NAME") << "\n" << roff_escape(program) << " \\- " << roff_escape(summary) << "\n";
}

// Help texts are laid out for a terminal: shown as they are, not refilled.
void verbatim(std::ostream& out, const std::string& text) { out << ".nf\n" << roff_escape(text) << ".fi\n"; }

// Merges a command's two option lists into one, marking which options expect a value. "profile
// build" gives -o and --output with a value, then --help without one.
std::vector<CompletedOption> command_options(const Command& c) {
    std::vector<CompletedOption> options;
    for (const auto& v : c.with_value) options.push_back({v, true});
    for (const auto& f : c.flags) options.push_back({f, false});
    // Commands do not register --help themselves, so it is added here; the list is therefore never
    // empty.
    options.push_back({"--help", false});
    return options;
}

std::string joined_names(const std::vector<CompletedOption>& options) {
    std::string out;
    // The separator is chosen before the name is appended, so there is no leading space: "-o
    // --output --help".
    for (const auto& o : options) out += (out.empty() ? "" : " ") + o.name;
    return out;
}

// Builds the alternatives of a bash @(...) pattern, such as "-o|--output". The result is empty
// when no option takes a value, and callers must allow for that.
std::string value_options(const std::vector<CompletedOption>& options) {
    std::string out;
    for (const auto& o : options) {
        if (o.takes_value) out += (out.empty() ? "" : "|") + o.name;
    }
    return out;
}

}  // namespace

std::string roff_escape(const std::string& text) {
    std::string out;
    // Starts true because the text may be written at the beginning of an output line. Where it
    // lands mid-line, the extra \& prints nothing.
    bool line_start = true;
    for (char ch : text) {
        // A leading dot or apostrophe would make roff read the line as a request, so ".3mf" at a
        // line start becomes "\&.3mf"; a dot further along stays as it is.
        if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
        // Working one input character at a time means the backslashes added here are never escaped
        // again.
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
        line_start = ch == '\n';
    }
    return out;
}

void write_cli_manual(std::ostream& out) {
    const bool fr = environment::locale_fr();
    header(out, "plyvane", fr ? "convertit des projets d'impression 3D (.3mf) pour la Snapmaker U1"
                              : "converts 3D-printing projects (.3mf) for the Snapmaker U1");
    out << ".SH SYNOPSIS\n.B plyvane\n.I " << (fr ? "commande" : "command") << "\n[" << (fr ? "options" : "options")
        << "]\n.br\n.B plyvane \\-\\-version\n";
    out << ".SH " << (fr ? "COMMANDES" : "COMMANDS") << "\n";
    for (const auto& c : sorted_commands()) {
        // The quotes keep a two-word name such as "profile build" a single heading argument. The
        // full stop is added here, so registered summaries go without one.
        out << ".SS \"" << roff_escape(c.name) << "\"\n" << roff_escape(c.summary.chosen()) << ".\n.PP\n";
        // The usage text must end with a newline: verbatim puts .fi straight after it, and roff
        // only recognises a request at the start of a line.
        verbatim(out, c.usage.chosen());
    }
    out << ".SH " << (fr ? "VOIR AUSSI" : "SEE ALSO") << "\n.BR plyvane\\-server (1)\n";
}

void write_server_manual(std::ostream& out) {
    const bool fr = environment::locale_fr();
    header(out, "plyvane-server", apps::server_summary(fr));
    out << ".SH SYNOPSIS\n.B plyvane\\-server\n[\\-\\-host " << (fr ? "ADRESSE" : "ADDRESS") << "] [\\-\\-port PORT]\n";
    out << ".SH OPTIONS\n";
    for (const auto& o : apps::server_options()) {
        const std::string& value = fr ? o.value_french : o.value;
        // An option without a value gets a bold name alone. Otherwise .BI alternates bold and
        // italic and joins its arguments without a gap, hence the space inside the quoted name.
        if (value.empty()) out << ".TP\n.B " << roff_escape(o.name) << "\n";
        else out << ".TP\n.BI \"" << roff_escape(o.name) << " \" " << roff_escape(value) << "\n";
        out
            << roff_escape(fr ? o.french : o.english) << "\n";
    }
    out << ".SH " << (fr ? "ENVIRONNEMENT" : "ENVIRONMENT") << "\n";
    verbatim(out, apps::server_epilogue(fr));
    out << ".SH " << (fr ? "FICHIERS" : "FILES") << "\n.TP\n.I /etc/default/plyvane\n"
        << (fr ? "les réglages du service systemd plyvane.service" : "the settings of the systemd service plyvane.service")
        << "\n.TP\n.I /usr/share/plyvane\n"
        << (fr ? "profils de référence, règles de départ et interface web fournis"
               : "the bundled reference profiles, seed rules and web interface")
        << "\n";
    out << ".SH " << (fr ? "VOIR AUSSI" : "SEE ALSO") << "\n.BR plyvane (1)\n";
}

void write_completion(std::ostream& out) {
    const auto commands = sorted_commands();
    std::set<std::string> first_words;
    // Only the first word can be completed at position one, so "profile build" contributes
    // "profile". Without a space, find returns npos and substr keeps the whole name; the set
    // removes duplicates.
    for (const auto& c : commands) first_words.insert(c.name.substr(0, c.name.find(' ')));
    std::string words;
    for (const auto& w : first_words) words += (words.empty() ? "" : " ") + w;

    // The script offers first words at position one, and "build" at position two after "profile".
    // It then joins both words into "profile build", so that the case labels below can match full
    // registered names.
    out << "# bash completion for plyvane and plyvane-server\n"
           "_plyvane() {\n"
           "    local cur prev words cword\n"
           "    _init_completion || return\n"
           "    if [[ $cword -eq 1 ]]; then\n"
           "        COMPREPLY=($(compgen -W '" << words << " --help --version' -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    local command=${words[1]}\n"
           "    [[ $cword -gt 2 || $command != profile ]] || { COMPREPLY=($(compgen -W 'build' -- \"$cur\")); return; }\n"
           "    [[ $command == profile ]] && command=\"profile ${words[2]}\"\n"
           "    local options='' takes_value=''\n"
           "    case $command in\n";
    for (const auto& c : commands) {
        const auto options = command_options(c);
        out << "        '" << c.name << "') options='" << joined_names(options) << "'";
        // Without value options the arm leaves takes_value empty, and the script's -n test then
        // skips the pattern match.
        if (auto v = value_options(options); !v.empty()) out << " takes_value='" << v << "'";
        out << " ;;\n";
    }
    // The previous word is tested first: after a value option any file is offered, a word starting
    // with a dash gets the option names, and anything else completes to 3mf files.
    out << "    esac\n"
           "    if [[ -n $takes_value && $prev == @($takes_value) ]]; then\n"
           "        _filedir\n"
           "    elif [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    else\n"
           "        _filedir 3mf\n"
           "    fi\n"
           "} && complete -F _plyvane plyvane\n\n";
    std::vector<CompletedOption> server;
    for (const auto& o : apps::server_options()) {
        // "-h, --help" completes as its long form.
        std::string name = o.name.rfind("-h, ", 0) == 0 ? o.name.substr(4) : o.name;
        // A non-empty value placeholder in the option table is what marks a server option as
        // taking a value.
        server.push_back({name, !o.value.empty()});
    }
    // After a server option that takes a value the function returns without proposals, so option
    // names are not offered in the value's place.
    out << "_plyvane_server() {\n"
           "    local cur prev words cword\n"
           "    _init_completion || return\n"
           "    [[ $prev == @(" << value_options(server) << ") ]] && return\n"
           "    COMPREPLY=($(compgen -W '" << joined_names(server) << "' -- \"$cur\"))\n"
           "} && complete -F _plyvane_server plyvane-server\n";
}

}  // namespace plyv::cli
