// relaybox's run: wait for the main program, install, relaunch, delete the downloaded installer.
#include "relay/relay.hpp"

#include "common/app_log.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

namespace plyv::desktop::relay {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
// Carries out an update in a fixed order driven by run, which the rest of the code here serves
// with paths, switches and waiting. The installer starts after wait_for_exit returns, and its file
// is removed last, once it has finished running. The executable path gives both the installation
// folder and the first relaunch candidate. Problems are written to the log when there is one, and
// a missing or unstartable installer ends the run early.
constexpr auto WAIT_LIMIT = 60s;
constexpr auto WAIT_STEP = 400ms;
// Lets the exiting program release its files before the installer replaces them.
constexpr auto SETTLE = 800ms;

std::string lower(std::string s) {
    // tolower needs a value in the unsigned char range; the bytes of a non-ASCII UTF-8 character
    // could otherwise be negative.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

void wait_for_exit(platform::ProcessId pid) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    // Checks every 400 ms for up to 60 s, then goes on even if the process is still there. A pid
    // of 0 skips the loop but not the settling pause.
    while (pid != 0 && platform::process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(WAIT_STEP);
    std::this_thread::sleep_for(SETTLE);
}

}  // namespace

std::optional<RelayArguments> parse_arguments(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    RelayArguments parsed;
    parsed.installer = platform::path_from_utf8(args[0]);
    parsed.executable = platform::path_from_utf8(args[1]);
    if (args.size() > 2) {
        const std::string& text = args[2];
        platform::ProcessId pid = 0;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
        // Requiring end to reach the end of the text rejects partial numbers: "1234" gives 1234,
        // while "1234x" leaves pid at 0.
        if (err == std::errc() && end == text.data() + text.size()) parsed.pid = pid;
    }
    return parsed;
}

fs::path installation_folder(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // A bare "app.exe" has no parent path, so the current folder stands in for it.
    return folder.empty() ? fs::path(".") : folder;
}

std::vector<std::string> installer_switches(const fs::path& folder) {
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS",
            "/DIR=" + platform::utf8_path(folder)};
}

std::vector<fs::path> relaunch_candidates(const fs::path& executable) {
    std::vector<fs::path> candidates{executable};
    for (const auto& name : platform::relaunch_file_names()) candidates.push_back(installation_folder(executable) / name);
    return candidates;
}

bool is_downloaded_installer(const fs::path& installer) {
    // Only a folder named "updates" counts, so that a file elsewhere whose path merely mentions the
    // word is never deleted.
    const fs::path folder = installer.parent_path();
    // Compares whole path components without regard to ASCII case, so "Updates" matches and
    // "updates-old" does not.
    return std::any_of(folder.begin(), folder.end(), [](const fs::path& part) { return lower(platform::utf8_path(part)) == "updates"; });
}

int run(const std::vector<std::string>& args) {
    const auto parsed = parse_arguments(args);
    if (!parsed) return 2;

    fs::path log_file;
    try {
        const fs::path data_root = platform::user_data_root();
        std::error_code ec;
        fs::create_directories(data_root, ec);
        log_file = data_root / "update.log";
    } catch (const std::exception&) {
        // Without a data folder the run goes on without a log.
    }
    const auto log = [&](std::string_view message) {
        if (!log_file.empty()) append_log(log_file, message);
    };

    log("helper start installer=" + platform::utf8_path(parsed->installer) + " app=" + platform::utf8_path(parsed->executable) +
        " pid=" + std::to_string(parsed->pid));
    wait_for_exit(parsed->pid);

    std::error_code ec;
    if (!fs::exists(parsed->installer, ec)) {
        log("FATAL installer missing");
        return 1;
    }

    // The same list is logged and passed to run_and_wait, which adds the installer path itself;
    // command exists for the log line.
    const std::vector<std::string> switches = installer_switches(installation_folder(parsed->executable));
    std::vector<std::string> command{platform::utf8_path(parsed->installer)};
    command.insert(command.end(), switches.begin(), switches.end());
    log("run " + join(command));
    try {
        const int code = platform::run_and_wait(parsed->installer, switches);
        // A non-zero exit code is recorded but does not stop the run, so the program is still
        // relaunched.
        log("installer exit=" + std::to_string(code));
    } catch (const std::exception& e) {
        log(std::string("installer error: ") + e.what());
        return 1;
    }

    bool relaunched = false;
    for (const auto& candidate : relaunch_candidates(parsed->executable)) {
        if (!fs::exists(candidate, ec)) continue;
        log("relaunch " + platform::utf8_path(candidate));
        try {
            platform::start_detached(candidate, {}, installation_folder(candidate));
        } catch (const std::exception& e) {
            log(std::string("relaunch failed: ") + e.what());
        }
        relaunched = true;
        break;
    }
    if (!relaunched) log("no exe to relaunch");

    try {
        // A failed removal lands in ec and does not change the exit status.
        if (is_downloaded_installer(parsed->installer)) fs::remove(parsed->installer, ec);
    } catch (const std::exception&) {
    }

    log("helper done");
    return 0;
}

}  // namespace plyv::desktop::relay
