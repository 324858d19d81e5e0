// The `plyvane` command line: everything after the program name goes to the registered sub-commands.
#include <iostream>
#include <string>
#include <vector>

#include "backend/cli/command.hpp"

int main(int argc, char** argv) {
    return plyv::cli::dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
