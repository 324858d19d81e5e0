// relaybox end to end with a fake installer that records what it was given, plus its plain rules.
#include "desktop_test_support.hpp"
#include "relay/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plyv::desktop {
namespace {

using testing::Child;
using testing::ScratchDir;
using testing::log_messages;
using testing::read_text;
using testing::write_script;
using testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each argument on a line of its own, whether the watched process still runs, and its folder.
constexpr const char* FAKE_INSTALLER = R"SH(#!/bin/sh
{
  for a in "$@"; do printf '<%s>\n' "$a"; done
  if [ -n "$WATCH_PID" ]; then
    if kill -0 "$WATCH_PID" 2>/dev/null; then echo "watched: alive"; else echo "watched: gone"; fi
  fi
} > "$FAKE_RECORD"
exit "${FAKE_EXIT:-0}"
)SH";

// Stands in for the main program: says where and as what it was started.
constexpr const char* FAKE_PROGRAM = R"SH(#!/bin/sh
printf '%s\n%s\n' "$0" "$(pwd)" > "$RELAUNCH_MARK"
)SH";

// Each test gets its own scratch folder holding a fake installer and an empty installation folder.
// `relay()` runs the real executable against them, and the tests then read what the scripts and
// the log left behind.
class Relaybox : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in declaration order. The spaces in those paths make an argument split on the way show up in
    // the record.
    ScratchDir dir;
    fs::path install = dir / "Program Files" / "Plyvane U1";
    // Lies under a folder named `updates`, so a successful run deletes it. A test that runs the
    // relay twice has to write it again.
    fs::path installer = dir / "data dir" / "PlyvaneU1" / "updates" / "Plyvane Setup 0.3.0.exe";
    fs::path record = dir / "record.txt";
    fs::path mark = dir / "relaunched.txt";
    fs::path log = dir / "xdg" / "PlyvaneU1" / "update.log";

    void SetUp() override {
        write_script(installer, FAKE_INSTALLER);
        fs::create_directories(install);
    }

    // Takes `env` by value, so a test adds its own variables and the three set here win over
    // entries of the same name. A relay still running after 30 seconds records a failure and gives
    // -1, which no test expects as an exit code.
    int relay(const std::vector<std::string>& args, testing::EnvChanges env = {}) {
        env["XDG_DATA_HOME"] = (dir / "xdg").string();
        env["FAKE_RECORD"] = record.string();
        env["RELAUNCH_MARK"] = mark.string();
        Child child(PLYV_RELAYBOX_EXE, args, env);
        const auto status = child.wait(30s);
        EXPECT_TRUE(status.has_value()) << "relaybox did not end";
        return status.value_or(-1);
    }

    std::vector<std::string> recorded_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The log line expected before the installer starts. Its arguments are joined with plain
    // spaces and no quotes, so a folder with spaces appears as it is.
    std::string run_line(const fs::path& folder) const {
        return "run " + installer.string() + " /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS " +
               "/RESTARTAPPLICATIONS /DIR=" + folder.string();
    }
};

TEST_F(Relaybox, FewerThanTwoArgumentsEndWithTwoAndLogNothing) {
    EXPECT_EQ(relay({}), 2);
    EXPECT_EQ(relay({installer.string()}), 2);
    // The log would live under this folder, so its absence shows that the relay stopped before
    // writing any message.
    EXPECT_FALSE(fs::exists(dir / "xdg"));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(Relaybox, InstallsRelaunchesAndDeletesTheDownload) {
    const fs::path exe = install / "PlyvaneU1";
    write_script(exe, FAKE_PROGRAM);

    // The installer's exit code 5 does not become the relay's own: it is logged, the program is
    // still started, and the relay ends with 0.
    EXPECT_EQ(relay({installer.string(), exe.string()}, {{"FAKE_EXIT", "5"}}), 0);

    // Every switch arrives as one argument, spaces in the folder included.
    EXPECT_EQ(recorded_lines(), (std::vector<std::string>{
                                    "</VERYSILENT>", "</SUPPRESSMSGBOXES>", "</NORESTART>", "</CLOSEAPPLICATIONS>",
                                    "</RESTARTAPPLICATIONS>", "</DIR=" + install.string() + ">"}));
    // The relaunched program runs on its own and may write after the relay has ended. The shell
    // creates the file before `printf` fills it, so existence is not enough and the wait also
    // looks for a newline.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(mark) && read_text(mark).find('\n') != std::string::npos; }));
    // The second line is the working folder: the program starts in the folder it lies in.
    EXPECT_EQ(read_text(mark), exe.string() + "\n" + install.string() + "\n");
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_EQ(log_messages(log), (std::vector<std::string>{
                                     "helper start installer=" + installer.string() + " app=" + exe.string() + " pid=0",
                                     run_line(install),
                                     "installer exit=5",
                                     "relaunch " + exe.string(),
                                     "helper done",
                                 }));
}

TEST_F(Relaybox, WaitsForTheProgramToEnd) {
    Child program("/bin/sleep", {"1.5"}, {});
    // Reaps the sleeper as soon as it ends, as the program's real parent would.
    std::thread reaper([&] { program.wait(30s); });
    const std::string pid = std::to_string(program.pid());
    // The process id goes in twice: as the third argument, for the relay to wait on, and as
    // `WATCH_PID`, for the fake installer to probe. An ended process that nobody has reaped still
    // answers `kill -0`, so without the reaper thread the record could say "alive".
    const int status = relay({installer.string(), (install / "PlyvaneU1").string(), pid}, {{"WATCH_PID", pid}});
    // Joined before any `ASSERT`, because an early return with a joinable thread would end the
    // whole test process.
    reaper.join();
    EXPECT_EQ(status, 0);
    EXPECT_THAT(recorded_lines(), ::testing::Contains("watched: gone"));
    const auto messages = log_messages(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_THAT(messages.front(), ::testing::EndsWith(" pid=" + pid));
}

TEST_F(Relaybox, ProcessIdThatIsNoNumberMeansNoWait) {
    // Leading digits are not enough: "12ab" counts as 0, not as 12.
    EXPECT_EQ(relay({installer.string(), (install / "PlyvaneU1").string(), "12ab"}), 0);
    EXPECT_THAT(log_messages(log).front(), ::testing::EndsWith(" pid=0"));
}

TEST_F(Relaybox, RelaunchCandidates) {
    struct Case {
        const char* name;
        std::vector<std::string> executables;  // files made executable in the installation folder
        std::vector<std::string> plain_files;  // files that exist but cannot be started
        std::string app;                       // the executable path given to the relay
        std::string relaunched;                // expected start, or "" for none
        std::string last_before_done;          // the log line before "helper done"
    };
    // The given path is tried first, then `PlyvaneU1` in the same folder. In the first case
    // `PlyvaneU1-0.2.2` does not exist, so `PlyvaneU1` starts. In the last, `Old` exists but
    // cannot be started, and that failure ends the search although `PlyvaneU1` lies beside it.
    const std::vector<Case> cases = {
        {"app path gone, installed name present", {"PlyvaneU1"}, {}, "PlyvaneU1-0.2.2", "PlyvaneU1", "relaunch "},
        {"nothing to start", {}, {}, "PlyvaneU1", "", "no exe to relaunch"},
        {"first existing fails, no further try", {"PlyvaneU1"}, {"Old"}, "Old", "", "relaunch failed:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's files from being candidates in the next.
        ScratchDir folder;
        const fs::path inst = folder / "My Apps";
        fs::create_directories(inst);
        for (const auto& f : c.executables) write_script(inst / f, FAKE_PROGRAM);
        for (const auto& f : c.plain_files) write_text(inst / f, "not a program");
        // The mark and the installer are shared by the cases: a leftover mark would pass for a new
        // start, and the previous run has deleted the installer.
        fs::remove(mark);
        write_script(installer, FAKE_INSTALLER);

        EXPECT_EQ(relay({installer.string(), (inst / c.app).string()}), 0);
        const auto messages = log_messages(log);
        // Guards the `size() - 2` index below, which would wrap around on a shorter log.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.back(), "helper done");
        EXPECT_THAT(messages[messages.size() - 2], ::testing::StartsWith(c.last_before_done));
        if (c.relaunched.empty()) {
            // A start that should not happen cannot be waited for, so a stray program gets a
            // moment to leave its mark.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(fs::exists(mark));
        } else {
            EXPECT_EQ(messages[messages.size() - 2], "relaunch " + (inst / c.relaunched).string());
            ASSERT_TRUE(testing::wait_until([&] { return fs::exists(mark) && read_text(mark).find('\n') != std::string::npos; }));
            EXPECT_EQ(read_text(mark), (inst / c.relaunched).string() + "\n" + inst.string() + "\n");
        }
        // Lets the next case read only the messages of its own run.
        fs::remove(log);
    }
}

TEST_F(Relaybox, InstallerOutsideAnUpdatesFolderIsKept) {
    // The folder name merely contains "updates", which does not make it an updates folder.
    const fs::path kept = dir / "my-updates-archive" / "setup.exe";
    write_script(kept, FAKE_INSTALLER);
    EXPECT_EQ(relay({kept.string(), (install / "PlyvaneU1").string()}), 0);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(log_messages(log).back(), "helper done");
}

TEST_F(Relaybox, MissingInstallerEndsWithOne) {
    fs::remove(installer);
    EXPECT_EQ(relay({installer.string(), (install / "PlyvaneU1").string()}), 1);
    // The log ends at the fatal line: there is no run line and no "helper done".
    EXPECT_EQ(log_messages(log), (std::vector<std::string>{
                                     "helper start installer=" + installer.string() + " app=" +
                                         (install / "PlyvaneU1").string() + " pid=0",
                                     "FATAL installer missing"}));
}

TEST_F(Relaybox, InstallerThatCannotStartEndsWithOne) {
    write_text(installer, "not a program");
    // `SetUp` put a runnable script at this path. Without execute permission the start itself
    // fails, which differs from an installer that runs and returns an error code.
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);
    write_script(install / "PlyvaneU1", FAKE_PROGRAM);
    EXPECT_EQ(relay({installer.string(), (install / "PlyvaneU1").string()}), 1);
    const auto messages = log_messages(log);
    ASSERT_EQ(messages.size(), 3u);
    // The run line is logged before the start is tried, so it is there even though nothing ran.
    EXPECT_EQ(messages[1], run_line(install));
    EXPECT_THAT(messages[2], ::testing::StartsWith("installer error: " + installer.string() + ": "));
    // After a failed start the download is kept and the program is not relaunched, although a
    // working one is in place.
    EXPECT_TRUE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(mark));
}

TEST(RelayRules, DownloadedInstallersLieInAnUpdatesFolder) {
    struct Case {
        const char* path;
        bool deleted;
    };
    // One of the parent folders, at any depth, must be called exactly "updates", in upper or lower
    // case. The file's own name does not count, so `updates-setup.exe` and a bare `updates` are
    // kept.
    const std::vector<Case> cases = {
        {"/home/u/.local/share/PlyvaneU1/updates/Setup.exe", true},
        {"/tmp/PlyvaneU1/UPDATES/Setup.exe", true},
        {"/srv/updates/nested/Setup.exe", true},
        {"/home/u/Downloads/Setup.exe", false},
        {"/home/u/my-updates-archive/Setup.exe", false},
        {"/home/u/Downloads/updates-setup.exe", false},
        {"updates", false},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::is_downloaded_installer(c.path), c.deleted) << c.path;
}

TEST(RelayRules, ArgumentsAndCandidates) {
    EXPECT_EQ(relay::parse_arguments({"a"}), std::nullopt);
    // Arguments after the third are ignored.
    const auto parsed = relay::parse_arguments({"/u/setup.exe", "/opt/p/PlyvaneU1", "4242", "ignored"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->installer, "/u/setup.exe");
    EXPECT_EQ(parsed->executable, "/opt/p/PlyvaneU1");
    EXPECT_EQ(parsed->pid, 4242);
    // A negative number is still a number and comes through parsing unchanged, unlike "12ab"
    // above.
    EXPECT_EQ(relay::parse_arguments({"s", "e", "-7"})->pid, -7);
    // The order matters, since the relay starts the first candidate that exists.
    EXPECT_EQ(relay::relaunch_candidates("/opt/p/PlyvaneU1-old"),
              (std::vector<fs::path>{"/opt/p/PlyvaneU1-old", "/opt/p/PlyvaneU1"}));
}

}  // namespace
}  // namespace plyv::desktop
