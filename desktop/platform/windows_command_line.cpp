// Quoting arguments for a Windows command line.
#include "platform/windows_command_line.hpp"

namespace plyv::desktop::platform {

// Joins arguments into one line, quoting an argument when it is empty or holds white space or a
// quote and passing others through unchanged.
std::string quote_windows_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string out = "\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            // Backslashes before the closing quote are doubled so that they stay backslashes.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (argument[i] == '"') {
            // Backslashes are special just before a quote: each is doubled and one more escapes
            // the quote, so one backslash and a quote become three backslashes and a quote.
            // Elsewhere they are copied as they are.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += argument[i];
        }
    }
    out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

}  // namespace plyv::desktop::platform
