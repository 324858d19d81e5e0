// Opening a saved file's folder: the file manager gets the folder as one whole argument, never through a shell.
#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "platform/platform.hpp"
#include "support/scoped_env.hpp"

namespace plyv::desktop {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A stand-in xdg-open, first in PATH, that writes its argument count, its arguments and its working folder.
class FakeOpener {
public:
    FakeOpener() {
        write_script(dir_ / "bin" / "xdg-open",
                     "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; pwd; } > \"" +
                         (dir_ / "opened.part").string() + "\"\nmv \"" + (dir_ / "opened.part").string() + "\" \"" +
                         record().string() + "\"\n");
        const char* path = std::getenv("PATH");
        env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    fs::path record() const { return dir_ / "opened.txt"; }
    const ScratchDir& dir() const { return dir_; }

private:
    ScratchDir dir_;
    plyv::testing::ScopedEnv env_;
};

TEST(OpenFolder, TheFolderIsOneArgumentHoweverItIsNamed) {
    FakeOpener opener;
    // Every character a shell would act on, in the name of a folder the program saved into.
    const fs::path folder = opener.dir() / "Mes projets; $(touch HACKED) `touch HACKED` 'q' \"d\" | & > *";
    fs::create_directories(folder);
    platform::open_folder(folder);
    ASSERT_TRUE(wait_until([&] { return fs::exists(opener.record()); })) << "xdg-open was not started";
    EXPECT_EQ(read_text(opener.record()), "1\n" + folder.string() + "\n" + fs::canonical(folder).string() + "\n");
    for (const auto& entry : fs::recursive_directory_iterator(opener.dir().path()))
        EXPECT_NE(entry.path().filename(), "HACKED") << "a shell ran part of the name";
    EXPECT_FALSE(fs::exists("HACKED"));
}

TEST(OpenFolder, ARelativeFolderGoesAsItsAbsolutePath) {
    FakeOpener opener;
    fs::create_directories(opener.dir() / "-rf");
    const fs::path before = fs::current_path();
    fs::current_path(opener.dir().path());
    platform::open_folder("-rf");  // would read as an option if it went as given
    fs::current_path(before);
    ASSERT_TRUE(wait_until([&] { return fs::exists(opener.record()); }));
    EXPECT_EQ(read_text(opener.record()).substr(0, 3 + (opener.dir() / "-rf").string().size()),
              "1\n" + (opener.dir() / "-rf").string() + "\n");
}

TEST(OpenFolder, MissingFolderOrOpenerIsAnErrorAndStartsNothing) {
    FakeOpener opener;
    EXPECT_THROW(platform::open_folder(opener.dir() / "gone"), platform::PlatformError);
    write_text(opener.dir() / "a file", "x");
    EXPECT_THROW(platform::open_folder(opener.dir() / "a file"), platform::PlatformError);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(opener.record()));

    plyv::testing::ScopedEnv no_opener;
    no_opener.set("PATH", (opener.dir() / "nowhere").string());
    EXPECT_THROW(platform::open_folder(opener.dir().path()), platform::PlatformError);
}

}  // namespace
}  // namespace plyv::desktop
