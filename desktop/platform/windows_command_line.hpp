// The Windows command line for an argument list, quoted so that each argument comes back whole
// (CommandLineToArgvW and the C runtime's rules); kept apart so that it can be tested anywhere.
#pragma once

#include <string>
#include <vector>

namespace plyv::desktop::platform {

std::string quote_windows_argument(const std::string& argument);
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace plyv::desktop::platform
