// Sub-commands of the `plyvane` tool register themselves here; main() only dispatches.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plyv::cli {

struct Command {
    std::string name;
    std::string summary;  // one line for `plyvane --help`
    std::string usage;    // the full text of `plyvane <name> --help`
    std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Command>& registry();

struct Registrar {
    explicit Registrar(Command command) { registry().push_back(std::move(command)); }
};

// Refusal of the command line itself (unknown option, missing value): printed with the usage, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

}  // namespace plyv::cli
