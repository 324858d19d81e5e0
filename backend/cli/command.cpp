// The command registry, the option scanner and the dispatcher shared by every sub-command.
#include "backend/cli/command.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/version.hpp"
#include "backend/support/refusal.hpp"

namespace plyv::cli {

// Holds the list of sub-commands, turns raw arguments into Options and runs the command they name.
// Commands add themselves to the registry through static Registrars; dispatch then sets the
// language, looks the command up, parses the remaining arguments by that command's own option
// lists and either prints its help or calls its run function. Failures travel as exceptions up to
// dispatch, which turns them into messages and exit statuses. The language scope has to be in
// place before a text is chosen, since the locale is asked for at the moment of the call.
const std::string& Words::chosen() const { return environment::locale_fr() ? french : english; }

// Returns a copy, because callers pass temporaries that a returned reference would not outlive.
std::string say(const std::string& french, const std::string& english) {
    return environment::locale_fr() ? french : english;
}

std::vector<Command>& registry() {
    // A function-local static is built on the first call, so registrars in other source files can
    // add to it during static initialisation, whatever order those files are initialised in.
    static std::vector<Command> commands;
    return commands;
}

// Sorts the arguments from left to right and throws UsageError at the first one it cannot accept.
// A help option does not end the scan, so an unknown option after --help is still refused.
Options::Options(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                 const std::vector<std::string>& flags) {
    auto takes_value = [&](const std::string& n) {
        return std::find(with_value.begin(), with_value.end(), n) != with_value.end();
    };
    auto is_flag = [&](const std::string& n) { return std::find(flags.begin(), flags.end(), n) != flags.end(); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") { help_ = true; continue; }
        // What follows a bare -- is positional even with a leading dash, so "-- -part.3mf" names a
        // file.
        if (a == "--") {
            positional_.insert(positional_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // The size test lets a lone "-" through as a positional argument.
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            bool inline_value = false;
            // Long options alone are split, at the first "=": "--overrides=a=b" gives the value
            // "a=b". "-o=x" is looked up whole and refused as unknown.
            if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_value = true;
            }
            if (takes_value(name)) {
                // The flag is tested rather than an empty value, so "--report=" stores an empty
                // value instead of taking the next argument.
                if (!inline_value) {
                    if (i + 1 >= args.size()) {
                        throw UsageError(say("l'option " + name + " attend une valeur", "option " + name + " needs a value"));
                    }
                    // The next argument is taken whatever it looks like, so "-o --all" stores
                    // "--all" as the output. Moving i keeps the loop from reading it again.
                    value = args[++i];
                }
                values_.emplace_back(name, value);
            } else if (is_flag(name) && !inline_value) {
                flags_.push_back(name);
            } else if (is_flag(name)) {
                throw UsageError(say("l'option " + name + " ne prend pas de valeur", "option " + name + " takes no value"));
            } else {
                throw UsageError(say("option inconnue " + a, "unknown option " + a));
            }
            continue;
        }
        positional_.push_back(a);
    }
}

bool Options::flag(const std::string& name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

// Gives nullopt when the option was not given, which differs from an empty value. Names are
// matched as typed: -o and --output are separate here, and a caller that treats them as one has to
// ask for both.
std::optional<std::string> Options::value(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [n, v] : values_) if (n == name) found = v;  // the last one wins
    return found;
}

namespace {

void print_overview(std::ostream& out) {
    out << say("plyvane — convertit des projets d'impression 3D (.3mf) pour la Snapmaker U1\n\n"
               "Utilisation : plyvane <commande> [options]\n\nCommandes :\n",
               "plyvane — converts 3D-printing projects (.3mf) for the Snapmaker U1\n\n"
               "Usage: plyvane <command> [options]\n\nCommands:\n");
    // auto makes a copy, so sorting for display leaves the registry itself in registration order.
    auto commands = registry();
    std::sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& c : commands) {
        // Pads the name to 16 columns: "check" gets 11 spaces. A name of 16 or more gets one
        // space, as the unsigned subtraction would otherwise wrap round to a huge count.
        out << "  " << c.name << std::string(c.name.size() < 16 ? 16 - c.name.size() : 1, ' ') << c.summary.chosen()
            << "\n";
    }
    out << say("\nLancez `plyvane <commande> --help` pour les options d'une commande, `plyvane --version` pour sa\n"
               "version.\n",
               "\nRun `plyvane <command> --help` for the options of a command, `plyvane --version` for its version.\n");
}

}  // namespace

int exit_status(RefusalKind kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (kind) {
        // The service's own data (rules, bundled profiles) is as fatal to a run as a source it refuses: both are
        // "could not convert"; only the command line's own refusals (UsageError) exit 2.
        case RefusalKind::server_data:
        case RefusalKind::bad_input:
        case RefusalKind::invalid_field:
        case RefusalKind::unauthorized:
        case RefusalKind::forbidden:
        case RefusalKind::not_found:
        case RefusalKind::conflict:
        case RefusalKind::gone:
        case RefusalKind::too_large:
        case RefusalKind::too_many_requests:
        case RefusalKind::busy:
        case RefusalKind::storage_full: return 1;
    }
    return 1;
}

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Answered before the language is set, as this line reads the same in both.
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        out << "plyvane " << PROGRAM_VERSION << "\n";
        return 0;
    }
    // The tool's language, by its rule, read once for the whole run.
    const LanguageScope language(language_of_environment());
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        print_overview(out);
        // A bare "plyvane" shows the same text as help but counts as a bad command line.
        return args.empty() ? 2 : 0;
    }
    // Two-word commands ("profile build") are registered under their joined name.
    const Command* chosen = nullptr;
    std::size_t consumed = 1;
    for (const auto& c : registry()) {
        // Two-word names are tried first; otherwise a command named by the first word alone would
        // win and receive the second as a positional argument.
        if (args.size() >= 2 && c.name == args[0] + " " + args[1]) { chosen = &c; consumed = 2; break; }
    }
    if (!chosen) {
        for (const auto& c : registry()) if (c.name == args[0]) { chosen = &c; break; }
    }
    if (!chosen) {
        err << "plyvane: " << say("commande inconnue « " + args[0] + " »", "unknown command '" + args[0] + "'") << "\n\n";
        print_overview(err);
        return 2;
    }
    const std::vector<std::string> rest(args.begin() + static_cast<long>(consumed), args.end());
    try {
        const Options options(rest, chosen->with_value, chosen->flags);
        // Help comes before run, so "convert --help" works without a source.
        if (options.help()) {
            out << chosen->usage.chosen();
            return 0;
        }
        return chosen->run(options);
    } catch (const UsageError& e) {
        // This handler has to stand before the one for std::exception, its base class; after it, a
        // bad option would exit 1 without the usage.
        err << "plyvane " << chosen->name << ": " << e.what() << "\n\n" << chosen->usage.chosen();
        return 2;
    } catch (const Refusal& e) {
        err << e.what() << "\n";
        return exit_status(e.kind);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
}

}  // namespace plyv::cli
