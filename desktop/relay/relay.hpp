// relaybox: finishes an update after the desktop program has exited (wait, silent install,
// relaunch, clean-up), reporting only through update.log and its exit status.
#pragma once

#include "platform/platform.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plyv::desktop::relay {

struct RelayArguments {
    std::filesystem::path installer;
    std::filesystem::path executable;  // the main program; its folder is the installation folder
    platform::ProcessId pid = 0;       // 0: nothing to wait for
};

// The positional arguments (program name excluded); nothing when fewer than two are given.
// A process id that is not a whole number counts as 0.
std::optional<RelayArguments> parse_arguments(const std::vector<std::string>& args);

// The folder the installer installs into.
std::filesystem::path installation_folder(const std::filesystem::path& executable);

// The installer's switches, in the order it is given them (the installer path itself excluded).
std::vector<std::string> installer_switches(const std::filesystem::path& installation_folder);

// Where the main program may be found after the installation, in order of preference.
std::vector<std::filesystem::path> relaunch_candidates(const std::filesystem::path& executable);

// Whether the installer was one the update client downloaded (it lies in an "updates" folder)
// and may therefore be deleted once installed.
bool is_downloaded_installer(const std::filesystem::path& installer);

// The whole run; returns the exit status (2 bad arguments, 1 installer missing or not startable, else 0).
int run(const std::vector<std::string>& args);

}  // namespace plyv::desktop::relay
