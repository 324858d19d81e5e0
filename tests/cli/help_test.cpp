// The command line in the user's language: which language the environment picks, every command's help in both
// languages naming every option its parser takes, and refusals of the command line in that language.
#include "backend/cli/command.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"

#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::cli {
namespace {

using Value = std::optional<std::string>;

// Every variable the language rule reads, set for one test.
struct LanguageEnv {
    // The tables fill these by position, so their order matters: {{}, {}, "en_GB.UTF-8", {},
    // "fr_FR.UTF-8"} sets lc_all and lang. An empty optional stands for a variable that is not
    // set, which is a different case from one set to an empty string.
    Value plyv_locale, desktop, lc_all, lc_messages, lang;
};

// Ties a LanguageEnv to a scope through its ScopedEnv member. Keep it in a named local: a
// temporary would be gone at the end of its statement, before the commands that need the language
// have run.
class Language {
public:
    explicit Language(const LanguageEnv& e) {
        // Each variable is written, the absent ones too, so the language of the machine running
        // the tests can't decide a result. PLYV_LOCAL_APP has no field in LanguageEnv because it
        // is cleared for every case.
        env_.set("PLYV_LOCALE", e.plyv_locale).set("PLYV_DESKTOP", e.desktop).set("PLYV_LOCAL_APP", std::nullopt);
        env_.set("LC_ALL", e.lc_all).set("LC_MESSAGES", e.lc_messages).set("LANG", e.lang);
    }

private:
    testing::ScopedEnv env_;
};

// Sets PLYV_LOCALE alone and clears the system's variables, so the choice rests on one value. The
// object is built directly in the caller's variable, with no copy of the scoped environment.
Language french() { return Language({"fr", {}, {}, {}, {}}); }
Language english() { return Language({"en", {}, {}, {}, {}}); }

// Keeps the two streams apart, so a test can require that help goes to one and refusals to the
// other, with nothing on the wrong side.
struct Ran {
    int status;
    std::string out, err;
};

// Catches what dispatch writes to the streams it is given. Text that a command sends straight to
// std::cout is not in the result; printed, further down, is for that.
Ran run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = dispatch(args, out, err);
    return {status, out.str(), err.str()};
}

// Splits a command name at blanks, since dispatch takes one argument per word: "profile build"
// becomes {"profile", "build"}.
std::vector<std::string> words_of(const std::string& name) {
    std::vector<std::string> words;
    std::istringstream in(name);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Puts each environment to three places, the rule itself, a help text and a refusal, so that none
// of them can pick its language in its own way.
TEST(CliLanguage, OneRuleForSummariesAndHelp) {
    struct Case {
        const char* why;
        LanguageEnv env;
        bool french;
    };
    // The expected values give the order: PLYV_LOCALE, then LC_ALL, LC_MESSAGES and LANG, with
    // French when none of them says English. The two kinds are read differently: en_US.UTF-8 in
    // LANG means English, while en_US in PLYV_LOCALE means French, as just "en" counts there, with
    // case and outer blanks ignored (" EN ").
    const Case cases[] = {
        {"nothing set: French", {}, true},
        {"English system", {{}, {}, {}, {}, "en_US.UTF-8"}, false},
        {"French system", {{}, {}, {}, {}, "fr_FR.UTF-8"}, true},
        {"C locale is no language: French", {{}, {}, {}, {}, "C.UTF-8"}, true},
        {"other language: French", {{}, {}, {}, {}, "de_DE.UTF-8"}, true},
        {"bare en, any case", {{}, {}, {}, {}, "EN"}, false},
        {"LC_ALL before LANG", {{}, {}, "en_GB.UTF-8", {}, "fr_FR.UTF-8"}, false},
        {"LC_ALL before LC_MESSAGES", {{}, {}, "fr_FR@euro", "en_US.UTF-8", {}}, true},
        {"LC_MESSAGES before LANG", {{}, {}, {}, "en_US.UTF-8", "fr_FR.UTF-8"}, false},
        {"an empty LC_ALL is not set", {{}, {}, "", {}, "en_US.UTF-8"}, false},
        {"PLYV_LOCALE fr wins over the system", {"fr", {}, {}, {}, "en_US.UTF-8"}, true},
        {"PLYV_LOCALE en wins over the system", {" EN ", {}, "fr_FR.UTF-8", {}, {}}, false},
        {"PLYV_LOCALE of blanks is not set", {"   ", {}, {}, {}, "en_US.UTF-8"}, false},
        {"PLYV_LOCALE other than en: French", {"de", {}, {}, {}, "en_US.UTF-8"}, true},
        {"PLYV_LOCALE en_US is not en: French", {"en_US", {}, {}, {}, {}}, true},
        {"desktop flag does not override PLYV_LOCALE", {"en", "1", {}, {}, "fr_FR.UTF-8"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Built anew for each case and alive until the end of the loop body, so it covers the
        // direct call and both runs.
        Language language(c.env);
        EXPECT_EQ(environment::locale_fr(), c.french);
        const Ran help = run({"convert", "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(c.french ? "Utilisation : " : "Usage: ", 0), 0u) << help.out.substr(0, 40);
        const Ran refused = run({"inspect", "--frobnicate"});
        EXPECT_EQ(refused.status, 2);
        // The prefix runs through the blank line into the first word of the usage, so the message
        // and the usage after it must be in the same language.
        EXPECT_EQ(refused.err.rfind(c.french ? "plyvane inspect: option inconnue --frobnicate\n\nUtilisation : "
                                             : "plyvane inspect: unknown option --frobnicate\n\nUsage: ",
                                    0),
                  0u)
            << refused.err;
    }
}

// An option as a word of its own in a text: "--out-dir" in "  --out-dir DIR", never inside "--out-dir-x".
bool names_option(const std::string& text, const std::string& option) {
    // An option counts when it follows the start, a blank, a comma or an opening bracket, and is
    // followed by the end, a blank, a comma, "=" or a closing bracket. "--out-dir" is thus found
    // in "[--out-dir=DIR]" but not in "--out-dir-x", where the next character is a hyphen.
    const std::regex word("(^|[\\s,\\[(])" + std::regex_replace(option, std::regex("-"), "\\-") + "($|[\\s,=\\])])");
    return std::regex_search(text, word);
}

TEST(CliHelp, EveryCommandsHelpNamesEveryOptionItsParserTakesInBothLanguages) {
    // A loop over an empty registry would pass without checking a thing, so the size is required
    // first.
    ASSERT_GE(registry().size(), 6u);
    for (const auto& command : registry()) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> args = words_of(command.name);
        args.push_back("--help");
        // Everything the command declares, with or without a value. As a set it holds --help and
        // -h once, even if a command declares them itself.
        std::set<std::string> accepted(command.with_value.begin(), command.with_value.end());
        accepted.insert(command.flags.begin(), command.flags.end());
        accepted.insert({"--help", "-h"});
        std::string texts[2];
        for (int english = 0; english < 2; ++english) {
            SCOPED_TRACE(english ? "en" : "fr");
            // The local variable english hides the function of that name, so the cli:: prefix is
            // needed to call it.
            Language language = english ? cli::english() : cli::french();
            const Ran help = run(args);
            ASSERT_EQ(help.status, 0);
            EXPECT_EQ(help.err, "");
            EXPECT_EQ(help.out.rfind(english ? "Usage: plyvane " + command.name : "Utilisation : plyvane " + command.name, 0), 0u)
                << help.out;
            for (const auto& option : accepted) EXPECT_TRUE(names_option(help.out, option)) << option << " is not in the help";
            // And the other way round: the help names no option the parser would refuse.
            const std::regex any_option("(?:^|[\\s,\\[(])(--?[a-z][a-z-]*)");
            // Walks through each option-like word of the help. A word must follow a blank, a comma
            // or an opening bracket, so a hyphen in the middle of ordinary text doesn't start a
            // match.
            for (std::sregex_iterator it(help.out.begin(), help.out.end(), any_option), end; it != end; ++it) {
                // Group 1 is the option without the character matched before it: "[--json" gives
                // "--json".
                const std::string named = (*it)[1];
                EXPECT_TRUE(accepted.count(named)) << named << " is in the help but not accepted";
            }
            texts[english] = help.out;
        }
        // Index 0 is French and 1 English; equal texts would mean that one language is shown for
        // both.
        EXPECT_NE(texts[0], texts[1]);
    }
}

TEST(CliHelp, OverviewListsEveryCommandInTheUsersLanguage) {
    for (const bool english : {false, true}) {
        Language language = english ? cli::english() : cli::french();
        const Ran overview = run({"--help"});
        EXPECT_EQ(overview.status, 0);
        EXPECT_EQ(overview.out.rfind(english ? "plyvane — converts" : "plyvane — convertit", 0), 0u) << overview.out;
        for (const auto& command : registry()) {
            // The blanks on both sides make the name a whole entry: "  profile " is not satisfied
            // by a line for "profiles".
            EXPECT_NE(overview.out.find("  " + command.name + " "), std::string::npos) << command.name;
            EXPECT_NE(overview.out.find(english ? command.summary.english : command.summary.french), std::string::npos);
        }
        // Without arguments the same overview is printed, and on the output stream too, but the
        // status is 2 because no command was given.
        const Ran bare = run({});
        EXPECT_EQ(bare.status, 2);
        EXPECT_EQ(bare.out, overview.out);
    }
}

TEST(CliUsageErrors, RefusalsInTheUsersLanguageWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        const char *french, *english;
    };
    // Each row breaks one rule: a missing value, an unknown option, a value given to a flag, a
    // missing source or profile, a misspelt profile with its suggestion, a missing output, an
    // unknown command.
    const Case cases[] = {
        {{"convert", "a.3mf", "--profile"}, "plyvane convert: l'option --profile attend une valeur",
         "plyvane convert: option --profile needs a value"},
        {{"convert", "--bogus=1"}, "plyvane convert: option inconnue --bogus=1", "plyvane convert: unknown option --bogus=1"},
        {{"inspect", "--json=yes", "a.3mf"}, "plyvane inspect: l'option --json ne prend pas de valeur",
         "plyvane inspect: option --json takes no value"},
        {{"inspect"}, "plyvane inspect: indiquez au moins un fichier .3mf", "plyvane inspect: give at least one .3mf file"},
        // A U1 conversion takes each source's suggestion by itself; a Bambu target must be named.
        {{"convert", "a.3mf", "--bambu"}, "plyvane convert: indiquez le profil de référence avec --profile CHEMIN|ID|auto",
         "plyvane convert: give the reference profile with --profile PATH|ID|auto"},
        {{"convert", "a.3mf", "--profile", "0.20mm-standrd---cube"},
         "plyvane convert: aucun profil de référence « 0.20mm-standrd---cube » ; vouliez-vous dire "
         "0.20mm-standard---cube (0.20mm Standard) ? La liste : plyvane profiles",
         "plyvane convert: no reference profile '0.20mm-standrd---cube'; did you mean 0.20mm-standard---cube "
         "(0.20mm Standard)? See them all with: plyvane profiles"},
        {{"profile", "build", "settings.json"}, "plyvane profile build: indiquez un REGLAGES.json et -o PROFIL.3mf",
         "plyvane profile build: give one SETTINGS.json and -o PROFILE.3mf"},
        {{"frobnicate"}, "plyvane: commande inconnue « frobnicate »", "plyvane: unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        for (const bool english : {false, true}) {
            Language language = english ? cli::english() : cli::french();
            const Ran refused = run(c.args);
            EXPECT_EQ(refused.status, 2);
            EXPECT_EQ(refused.out, "");
            // The blank line is part of the expected text, so the message has to end exactly there
            // with nothing added to it.
            const std::string expected = std::string(english ? c.english : c.french) + "\n\n";
            // Comparing the cut text, and not a found position, makes a failure show both
            // wordings. A shorter error text is taken whole and simply differs.
            EXPECT_EQ(refused.err.substr(0, expected.size()), expected);
            // The usage that follows is the command's (or the overview) in the same language.
            EXPECT_NE(refused.err.find(english ? "Usage: plyvane " : "Utilisation : plyvane "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace plyv::cli

namespace plyv::cli {
namespace {

// What a command printed to standard output, where the reports go.
std::string printed(const std::vector<std::string>& args) {
    std::ostringstream captured;
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    // The status is not looked at: a command that fails shows up in the callers as missing text.
    run(args);
    // Has to come before the return, since captured is a local and std::cout would be left with a
    // destroyed buffer.
    std::cout.rdbuf(saved);
    return captured.str();
}

TEST(CliOutput, ReportsOfInspectCheckAndSuggestInTheUsersLanguage) {
    const std::string coin = testing::fixture("bambu/multicolor-test-coin.3mf").string();
    const struct {
        std::vector<std::string> args;
        const char* french;
        const char* english;
    } cases[] = {
        {{"inspect", coin}, "  imprimante :         Bambu Lab P1S", "  printer:       Bambu Lab P1S"},
        {{"check", coin}, "Bambu Lab P1S : 0 erreur, 2 avertissements (projet réglé pour elle)\n",
         "Bambu Lab P1S: 0 errors, 2 warnings (project set up for it)\n"},
        {{"suggest", coin}, "  pourquoi : même hauteur de couche", "  why: same layer height"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        {
            // Each language has a block of its own, so the French environment ends before the
            // English one is set.
            const Language l = french();
            const std::string out = printed(c.args);
            EXPECT_NE(out.find(c.french), std::string::npos) << out;
            // The other language's wording must be absent as well, which catches a report that
            // prints both.
            EXPECT_EQ(out.find(c.english), std::string::npos) << out;
        }
        {
            const Language l = english();
            const std::string out = printed(c.args);
            EXPECT_NE(out.find(c.english), std::string::npos) << out;
            EXPECT_EQ(out.find(c.french), std::string::npos) << out;
        }
    }
}

// PrusaSlicer and Cura projects name their printer in their own settings: inspect shows it, and the colour the
// maker saw.
TEST(CliOutput, InspectShowsTheSourcePrinterOfPrusaSlicerAndCuraProjects) {
    const struct {
        const char* fixture;
        const char* printer;
        const char* slot;
    } cases[] = {
        {"prusa/zfish-molds-print-settings.3mf", "  printer:       MK3S\n", "    slot 1  #FF8000  PLA  "},
        {"prusa/superslicer_IDEX Calibration.3mf", "  printer:       C2-IDEX\n", "    slot 2  #C0C0C0  ABS  "},
        {"cura/cura511-ender3-walls.3mf", "  printer:       Creality Ender-3 v2 Neo\n", "    slot 1  #FFC924  PLA  "},
    };
    const Language l = english();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string out = printed({"inspect", testing::fixture(c.fixture).string()});
        // The expected printer ends with a newline, so the name has to be complete: "MK3S"
        // followed by anything more on the line would fail.
        EXPECT_NE(out.find(c.printer), std::string::npos) << out;
        EXPECT_NE(out.find(c.slot), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace plyv::cli
