// Manual pages and bash completion written from the same declarations as the programs' --help.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace plyv::cli {

// One option of a program as its completion needs it.
struct CompletedOption {
    std::string name;
    bool takes_value = false;
};

// `man 1 plyvane` in the language environment::locale_fr chooses now: the overview and every command's help.
void write_cli_manual(std::ostream& out);

// `man 1 plyvane-server`: its options, settings and exit status, in the chosen language.
void write_server_manual(std::ostream& out);

// The bash completion of plyvane and plyvane-server.
void write_completion(std::ostream& out);

// Text made safe for roff: backslashes, minus signs and lines starting with a control character.
std::string roff_escape(const std::string& text);

}  // namespace plyv::cli
