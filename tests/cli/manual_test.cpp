// Manual pages, completion and --version: written from the same declarations as --help, in both languages.
#include "backend/apps/server_usage.hpp"
#include "backend/cli/command.hpp"
#include "backend/cli/manual.hpp"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::cli {
namespace {

// Checks the manual pages, the completion script and the version texts against the declarations
// they are written from, the command registry and the server's option list. The page writers take
// no language, so this helper sets PLYV_LOCALE first and then collects what they write. Each
// declared name, option and help text is searched for in its escaped form, as roff_escape gives
// it. The completion script is also handed to bash, and the version test runs the built server
// program.
std::string written(void (*writer)(std::ostream&), const char* language) {
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", language);
    std::ostringstream out;
    writer(out);
    return out.str();
}

// What a program prints on its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    // popen goes through the shell, so callers quote the path and may put a variable assignment in
    // front. If no pipe can be opened the result is an empty string.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Appends exactly the n bytes read, so a short last block adds nothing stale from the
        // buffer.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(CliManual, EveryCommandAndOptionOfTheHelpIsInThePageOfEachLanguage) {
    ASSERT_GE(registry().size(), 5u);
    for (const char* language : {"en", "fr"}) {
        const std::string page = written(write_cli_manual, language);
        EXPECT_EQ(page.rfind(".TH PLYVANE 1 ", 0), 0u) << language;
        EXPECT_NE(page.find(std::string(language) == std::string("fr") ? ".SH COMMANDES" : ".SH COMMANDS"),
                  std::string::npos);
        for (const auto& c : registry()) {
            EXPECT_NE(page.find(".SS \"" + roff_escape(c.name) + "\""), std::string::npos) << c.name;
            // The help text itself, escaped: the page says what --help says.
            testing::ScopedEnv env;
            // The environment set inside written ended with that call, and usage.chosen() is given
            // no language either, so it is set again.
            env.set("PLYV_LOCALE", language);
            EXPECT_NE(page.find(roff_escape(c.usage.chosen())), std::string::npos) << c.name << " " << language;
            for (const auto& option : c.with_value) EXPECT_NE(page.find(roff_escape(option)), std::string::npos) << option;
            for (const auto& option : c.flags) EXPECT_NE(page.find(roff_escape(option)), std::string::npos) << option;
        }
    }
    EXPECT_NE(written(write_cli_manual, "fr"), written(write_cli_manual, "en"));
}

TEST(CliManual, TheServerPageListsItsOptionsInEachLanguage) {
    const std::string en = written(write_server_manual, "en");
    const std::string fr = written(write_server_manual, "fr");
    EXPECT_EQ(en.rfind(".TH PLYVANE\\-SERVER 1 ", 0), 0u);
    for (const auto& option : apps::server_options()) {
        EXPECT_NE(en.find(roff_escape(option.english)), std::string::npos) << option.name;
        EXPECT_NE(fr.find(roff_escape(option.french)), std::string::npos) << option.name;
    }
    EXPECT_NE(en.find("/etc/default/plyvane"), std::string::npos);
    EXPECT_NE(fr.find(".SH FICHIERS"), std::string::npos);
}

TEST(CliManual, RoffEscapes) {
    // A backslash becomes \e. A dot or quote at the start of a line would be read by roff as a
    // request, so the zero-width \& goes before it; in "mid.dot 'x'" neither starts the line and
    // the text stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--profile", "\\-\\-profile"},
        {"a\\b", "a\\eb"},
        {".dot at start\n'quote at start\n", "\\&.dot at start\n\\&'quote at start\n"},
        {"mid.dot 'x'", "mid.dot 'x'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(roff_escape(text), expected) << text;
}

TEST(CliManual, TheCompletionOffersEachCommandsOptionsAndIsValidBash) {
    std::ostringstream out;
    write_completion(out);
    const std::string script = out.str();
    for (const auto& c : registry()) {
        // The quotes around the name make it exact: 'profile' can't match the entry of 'profiles'.
        const auto at = script.find("'" + c.name + "') options='");
        ASSERT_NE(at, std::string::npos) << c.name;
        // Cut at the line's end, so an option listed for another command can't make the check
        // pass.
        const std::string line = script.substr(at, script.find('\n', at) - at);
        for (const auto& option : c.with_value) EXPECT_NE(line.find(option), std::string::npos) << c.name << option;
        for (const auto& option : c.flags) EXPECT_NE(line.find(option), std::string::npos) << c.name << option;
    }
    EXPECT_NE(script.find("complete -F _plyvane_server plyvane-server"), std::string::npos);
    testing::TempDir dir;
    testing::write_file(dir / "plyvane", script);
    // bash -n reads the script without running it; status 0 means that its syntax is accepted.
    EXPECT_EQ(std::system(("bash -n '" + (dir / "plyvane").string() + "'").c_str()), 0);
}

TEST(CliVersion, EveryProgramSaysItsVersion) {
    std::ostringstream out, err;
    EXPECT_EQ(dispatch({"--version"}, out, err), 0);
    EXPECT_EQ(out.str(), "plyvane " PLYV_PROGRAM_VERSION "\n");
    const std::string server = std::string(PLYV_BINARY_DIR) + "/backend/plyvane-server";
    EXPECT_EQ(output_of("'" + server + "' --version"), "plyvane-server " PLYV_PROGRAM_VERSION "\n");
    // The assignment before the command sets the language for that one process and leaves the
    // test's own environment alone.
    const std::string help = output_of("PLYV_LOCALE=en '" + server + "' --help");
    EXPECT_EQ(help, apps::server_usage(false));
}

}  // namespace
}  // namespace plyv::cli
