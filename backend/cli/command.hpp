// Sub-commands of the `plyvane` tool register themselves here; dispatch() parses, prints help and runs them.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/support/refusal.hpp"

namespace plyv::cli {

// A text in both languages of the tool; which one shows follows the run's language (dispatch sets it) at print time.
struct Words {
    std::string french;
    std::string english;
    const std::string& chosen() const;
};

// The sentence for the user's language, for messages built where they are thrown.
std::string say(const std::string& french, const std::string& english);

class Options;

struct Command {
    std::string name;
    Words summary;  // one line for `plyvane --help`
    Words usage;    // the full text of `plyvane <name> --help`
    // Everything the parser accepts besides -h/--help: options taking a value, then plain flags.
    std::vector<std::string> with_value;
    std::vector<std::string> flags;
    std::function<int(const Options& options)> run;
};

std::vector<Command>& registry();

struct Registrar {
    explicit Registrar(Command command) { registry().push_back(std::move(command)); }
};

// Refusal of the command line itself (unknown option, missing value): printed with the usage, exit 2.
// The message is already in the user's language.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exit status of a run a refusal ended (the one mapping of refusal kinds to statuses).
int exit_status(RefusalKind kind);

// Minimal option scanner: --name value, --name=value, --flag, -o value; everything else is positional.
class Options {
public:
    Options(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
            const std::vector<std::string>& flags);
    bool flag(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }
    bool help() const { return help_; }

private:
    std::vector<std::pair<std::string, std::string>> values_;
    std::vector<std::string> flags_;
    std::vector<std::string> positional_;
    bool help_ = false;
};

// The whole command line after the program name: finds the command, parses its options, prints its help in the
// user's language or runs it. Returns the exit status (2 for a bad command line).
int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace plyv::cli
