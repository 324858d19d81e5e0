// Sources the command line refuses to convert: each says why on the error stream and exits as a bad input does,
// leaving no output.
#include "backend/cli/command.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::cli {
namespace {

// Runs conversions in-process through dispatch and checks their exit status, wording and printed
// summary. Messages can come out in two places, the process's std::cerr and std::cout or the
// streams passed to dispatch, so the helpers point the process streams at string buffers for the
// length of the call and join both texts. The refusal tests compare status and wording for
// sources, rule files and slot maps that can't be used; the output test compares the folded
// summary with the full one. PLYV_LOCALE has to be set before dispatch runs, since the expected
// texts depend on it.
struct Ran {
    int status;
    // Text of the process's error stream first, then that of the stream passed to dispatch, so a
    // refusal is found whichever way it took.
    std::string err;
};

// The conversion's own refusals go to the process's error stream.
Ran convert(const std::string& source, const std::string& out_dir) {
    // out receives both dispatch's output and std::cout and is then dropped; the refusal tests
    // look at the status and the errors.
    std::ostringstream out, usage, err;
    // rdbuf with an argument installs the new buffer and returns the old one, which is kept to be
    // put back after the run.
    std::streambuf* saved_err = std::cerr.rdbuf(err.rdbuf());
    std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
    const std::string reference = testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").string();
    const int status = dispatch({"convert", source, "--profile", reference, "--out-dir", out_dir}, out, usage);
    // Put back before returning: err and out are locals, and the global streams would otherwise
    // point at destroyed buffers.
    std::cerr.rdbuf(saved_err);
    std::cout.rdbuf(saved_out);
    return {status, err.str() + usage.str()};
}

TEST(CliConvertRefusals, AModelWithoutTrianglesExitsAsAModelWithoutObjects) {
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    testing::TempDir dir;
    const Ran empty = convert(testing::fixture("plain/only_3dmodel_file.3mf").string(), dir.path().string());
    const Ran lattice = convert(testing::fixture("plain/beam-lattice-only.3mf").string(), dir.path().string());
    // The first source pins the status to 1; the second is then compared with the first, so the
    // two can't agree on some other value.
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(lattice.status, empty.status);
    // Compared whole, final newline included, so nothing else may be written to either error
    // stream.
    EXPECT_EQ(lattice.err,
              "beam-lattice-only.3mf holds nothing the slicer can print: its objects are a beam lattice only, without "
              "a single triangle, and the slicer prints triangle meshes only; the file also requires 3MF extensions "
              "the slicer does not support (beam lattice). Export the model as a triangle mesh (STL, or 3MF with "
              "meshes) from the program that made it, open it in your slicer and save the project.\n");
    // Both runs were given this directory, so finding it empty covers both refusals.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The run's language, chosen once by the command line's rule, words the refusal; its kind sets the exit status.
TEST(CliConvertRefusals, EachRefusalInTheRunsLanguageWithItsExitStatus) {
    testing::TempDir dir;
    const std::string lattice = testing::fixture("plain/beam-lattice-only.3mf").string();
    const std::string broken_rules = (dir.path() / "rules").string();
    // A rules directory whose one file has an unclosed bracket, which makes it invalid YAML; the
    // expected message has to name bad.yaml.
    std::filesystem::create_directories(broken_rules);
    testing::write_file(dir.path() / "rules" / "bad.yaml", "name: [unclosed\n");
    const std::string reference = testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").string();
    const struct {
        const char* why;
        const char* locale;
        std::vector<std::string> args;
        int status;
        // Matched as a prefix, so a case states the part that matters and leaves the rest of the
        // message free.
        std::string err_start;
    } cases[] = {
        {"a source the readers refuse, French", "fr", {"convert", lattice, "--profile", reference}, 1,
         "beam-lattice-only.3mf ne contient rien que le trancheur puisse imprimer : ses objets ne sont qu'un treillis"},
        {"a source the readers refuse, English", "en", {"convert", lattice, "--profile", reference}, 1,
         "beam-lattice-only.3mf holds nothing the slicer can print: its objects are a beam lattice only"},
        {"a broken rule file is the run's data: exit 1 naming the file", "en",
         {"convert", testing::fixture("bambu/multicolor-test-coin.3mf").string(), "--profile", reference, "--rules-dir",
          broken_rules},
         1, "bad.yaml: invalid YAML"},
        {"a slot map the command line refuses is a usage error", "fr",
         {"convert", lattice, "--profile", reference, "--slot-map", "{\"1\": 9}"}, 2,
         "plyvane convert: --slot-map: 9 n'est pas une tête : la U1 a les têtes 1 à 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testing::ScopedEnv env;
        env.set("PLYV_LOCALE", c.locale);
        std::vector<std::string> args = c.args;
        // Added here so that the table shows just what differs between cases; args is a copy
        // because the table is const.
        args.insert(args.end(), {"--out-dir", (dir.path() / "out").string()});
        std::ostringstream out, usage, err;
        std::streambuf* saved_err = std::cerr.rdbuf(err.rdbuf());
        std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
        const int status = dispatch(args, out, usage);
        std::cerr.rdbuf(saved_err);
        std::cout.rdbuf(saved_out);
        // The source and rule file refusals come through std::cerr and the usage error through the
        // stream given to dispatch; joined, one check serves both.
        const std::string said = err.str() + usage.str();
        EXPECT_EQ(status, c.status) << said;
        // rfind with position 0 can match at index 0 only, so this is a test for "starts with".
        EXPECT_EQ(said.rfind(c.err_start, 0), 0u) << said;
    }
}

}  // namespace
}  // namespace plyv::cli

namespace plyv::cli {
namespace {

// What a conversion printed on its standard output.
std::string converted(std::vector<std::string> args) {
    std::ostringstream out, usage, err, printed;
    // printed stands in for the terminal, apart from out, so a failed run can still show its
    // errors on the real streams once they are back.
    std::streambuf* saved_out = std::cout.rdbuf(printed.rdbuf());
    std::streambuf* saved_err = std::cerr.rdbuf(err.rdbuf());
    const int status = dispatch(args, out, usage);
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failure the caller still gets whatever was printed.
    EXPECT_EQ(status, 0) << err.str() << usage.str();
    return printed.str() + out.str();
}

TEST(CliConvertOutput, WithoutAProfileTheSuggestionIsTakenAndAllListsEveryLine) {
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    testing::TempDir dir;
    const std::string coin = testing::fixture("bambu/multicolor-test-coin.3mf").string();
    const std::string folded = converted({"convert", coin, "--out-dir", dir.path().string()});
    EXPECT_NE(folded.find("  Profile: 0.20mm Standard\n"), std::string::npos) << folded;
    // The printer's 93 values and more: folded, with the way to see them.
    EXPECT_NE(folded.find("        … +84 (--all lists them all)\n"), std::string::npos) << folded;
    // Same source and directory as the folded run, so --all is the one difference between the two
    // texts.
    const std::string all = converted({"convert", coin, "--out-dir", dir.path().string(), "--all"});
    // Searches for the fold mark without its number, so a fold of another size would be caught
    // too.
    EXPECT_EQ(all.find("… +"), std::string::npos) << all;
    EXPECT_NE(all.find("Printable height [printable_height]"), std::string::npos);
    // With --all the single fold line gives way to the 84 entries it stood for: 84 - 1 = 83 more
    // lines at one line each, just above the bound of 80.
    EXPECT_GT(std::count(all.begin(), all.end(), '\n'), std::count(folded.begin(), folded.end(), '\n') + 80);
}

}  // namespace
}  // namespace plyv::cli

namespace plyv::cli {
namespace {

// A mesh renamed .3mf is named as a mesh with the fix, in both languages, not called a damaged zip.
TEST(CliConvertRefusals, ARenamedMeshIsNamedAsOne) {
    testing::TempDir dir;
    const std::string text_stl = (dir.path() / "cube.3mf").string();
    // A text STL starts with "solid"; the content, not the .3mf name, has to decide what the file
    // is called.
    testing::write_file(dir.path() / "cube.3mf", "solid cube\nendsolid cube\n");
    // A binary STL is an 80-byte header, a 4-byte triangle count and 50 bytes per triangle, so one
    // triangle makes 84 + 50 = 134 bytes.
    std::string binary(84 + 50, '\0');
    // Lowest byte of the little-endian count, right after the header. With 1 here the count agrees
    // with the file's size.
    binary[80] = 1;  // one triangle
    testing::write_file(dir.path() / "bin.3mf", binary);
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", "en");
    const Ran text = convert(text_stl, (dir.path() / "out").string());
    EXPECT_EQ(text.status, 1);
    // Compares the first line alone; without a newline find returns npos and substr gives the
    // whole text.
    EXPECT_EQ(text.err.substr(0, text.err.find('\n')),
              "cube.3mf is a mesh (STL), not a project: open it in your slicer and save the project as a .3mf.");
    const Ran bin = convert((dir.path() / "bin.3mf").string(), (dir.path() / "out").string());
    EXPECT_NE(bin.err.find("bin.3mf is a mesh (STL)"), std::string::npos) << bin.err;
    // Changes the language for the rest of the test, so the same file is refused again in French.
    env.set("PLYV_LOCALE", "fr");
    EXPECT_NE(convert(text_stl, (dir.path() / "out").string()).err.find("cube.3mf est un maillage (STL), pas un projet"),
              std::string::npos);
}

}  // namespace
}  // namespace plyv::cli
