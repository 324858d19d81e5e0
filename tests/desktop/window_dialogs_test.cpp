// The window's portable choices: its first size on a small screen, and what its file dialogs offer
// (file types, starting folder), driven through the platform's dialog interface with a stand-in.
#include "desktop_test_support.hpp"
#include "platform/project_dialogs.hpp"
#include "platform/window_size.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace plyv::desktop::platform {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Each row is a work area and the window size `fit_window` must return for it. The comparison
// covers the whole struct, so the minimum size and the closing flag are checked along with width
// and height.
TEST(WindowSize, FitsTheWorkArea) {
    struct Case {
        const char* screen;
        WorkArea area;
        WindowSize fitted;
    };
    // In order: width, height, minimum width, minimum height, and a flag that is expected true in
    // just the rows where something had to shrink.
    const WindowSize asked{1280, 860, 960, 640, false};
    // Each dimension is capped on its own, and a minimum is lowered only when the area is smaller
    // than it. For 800 x 1200, width is min(1280, 800) = 800, height stays 860, and the minimum
    // width drops from 960 to 800. A 0 x 0 area means unknown, so the request comes back unchanged
    // instead of being capped to nothing.
    const std::vector<Case> cases = {
        {"large screen: as asked", {1920, 1050}, {1280, 860, 960, 640, false}},
        {"exactly the asked size", {1280, 860}, {1280, 860, 960, 640, false}},
        {"1280 x 800 with a 28 px panel", {1280, 772}, {1280, 772, 960, 640, true}},
        {"1024 x 600 netbook, panel included", {1024, 576}, {1024, 576, 960, 576, true}},
        {"narrow but tall", {800, 1200}, {800, 860, 800, 640, true}},
        {"unknown work area", {0, 0}, {1280, 860, 960, 640, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_window(asked, c.area), c.fitted) << c.screen;
}

// Records each request and answers with the next queued choice, as a user would.
class FakeDialogs final : public FileDialogs {
public:
    // The request is recorded before the queue is looked at, so a cancelled dialog still leaves an
    // entry in `opened`. An empty queue stands for the user cancelling.
    std::vector<fs::path> choose_open(const OpenFileRequest& request) override {
        opened.push_back(request);
        if (open_answers.empty()) return {};
        auto answer = open_answers.front();
        open_answers.pop_front();
        return answer;
    }
    // Works like `choose_open`, with `nullopt` as the cancelled result.
    std::optional<fs::path> choose_save(const SaveFileRequest& request) override {
        saved.push_back(request);
        if (save_answers.empty()) return std::nullopt;
        auto answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }
    std::vector<OpenFileRequest> opened;
    std::vector<SaveFileRequest> saved;
    std::deque<std::vector<fs::path>> open_answers;
    std::deque<std::optional<fs::path>> save_answers;
};

// Patterns are listed in both cases, and the last list holds MIME types. It stays empty here even
// when the accept list named some.
const FileFilter PROJECTS_FR{"Projets 3MF (*.3mf)", {"*.3mf", "*.3MF"}, {}};
const FileFilter ALL_FR{"Tous les fichiers", {"*"}, {}};

TEST(DialogFilters, ProjectsFirstThenTheRestThenEverything) {
    const auto fr = dialog_texts(true);
    // The drop zone's list, as the web view passes it; the rule editor's, with the extension only.
    EXPECT_EQ(filters_for_accept({".3mf", "model/3mf", "application/vnd.ms-package.3dmanufacturing-3dmodel+xml"}, fr),
              (std::vector<FileFilter>{PROJECTS_FR, ALL_FR}));
    // A MIME type alone gives the same project filter as the extension.
    EXPECT_EQ(filters_for_accept({"model/3mf"}, fr), (std::vector<FileFilter>{PROJECTS_FR, ALL_FR}));
    // Entries are matched after trimming spaces and ignoring case.
    EXPECT_EQ(filters_for_accept({" .3MF "}, fr), (std::vector<FileFilter>{PROJECTS_FR, ALL_FR}));
    // Projects lead although `.yaml` comes first in the input. The extension becomes two patterns,
    // the MIME type goes in its own list, and the empty entry adds nothing.
    EXPECT_EQ(filters_for_accept({".yaml", "image/png", ".3mf", ""}, fr),
              (std::vector<FileFilter>{PROJECTS_FR, {"Fichiers acceptés", {"*.yaml", "*.YAML"}, {"image/png"}}, ALL_FR}));
    // A field that accepts anything offers every file and nothing else.
    EXPECT_EQ(filters_for_accept({}, fr), (std::vector<FileFilter>{ALL_FR}));
    EXPECT_EQ(filters_for_accept({"model/3mf"}, dialog_texts(false)),
              (std::vector<FileFilter>{{"3MF projects (*.3mf)", {"*.3mf", "*.3MF"}, {}}, {"All files", {"*"}, {}}}));
}

class ProjectDialogsTest : public ::testing::Test {
protected:
    // Member initialisers run before this body, so `dialogs` is built while the folders do not
    // exist yet. Whether a folder exists therefore has to be checked when a dialog opens, not at
    // construction.
    ProjectDialogsTest() {
        for (const auto& folder : {home, documents, downloads, projects, elsewhere}) fs::create_directories(folder);
    }
    // Declaration order matters: the paths below are built from `dir`, and `dialogs` from `fake`
    // and those paths.
    ScratchDir dir;
    fs::path home = dir / "home";
    fs::path documents = home / "Documents";
    fs::path downloads = home / "Téléchargements";
    fs::path projects = home / "impressions" / "pièces";
    fs::path elsewhere = dir / "usb";
    FakeDialogs fake;
    ProjectDialogs dialogs{fake, {home, documents, downloads}, dialog_texts(true)};
};

TEST_F(ProjectDialogsTest, SaveStartsBesideTheProjectJustOpened) {
    fake.open_answers.push_back({projects / "Coin.3mf"});
    EXPECT_EQ(dialogs.open({".3mf", "model/3mf"}, false), std::vector<fs::path>{projects / "Coin.3mf"});
    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_EQ(fake.opened[0].title, "Ouvrir un projet");
    EXPECT_EQ(fake.opened[0].start_folder, documents) << "nothing opened yet: Documents";
    EXPECT_EQ(fake.opened[0].filters.front(), PROJECTS_FR) << "the project filter is the one selected";
    EXPECT_FALSE(fake.opened[0].multiple);

    fake.save_answers.push_back(projects / "Coin (U1).3mf");
    EXPECT_EQ(dialogs.save("Coin (U1).3mf"), projects / "Coin (U1).3mf");
    ASSERT_EQ(fake.saved.size(), 1u);
    EXPECT_EQ(fake.saved[0].title, "Enregistrer le fichier");
    EXPECT_EQ(fake.saved[0].start_folder, projects);
    EXPECT_EQ(fake.saved[0].suggested_name, "Coin (U1).3mf");
    EXPECT_EQ(fake.saved[0].filters, (std::vector<FileFilter>{PROJECTS_FR, ALL_FR}));

    // The next open starts where that project was, and a new project moves the save folder with it.
    fake.open_answers.push_back({elsewhere / "Benchy.3mf"});
    // The start folder is recorded before the answer arrives, so this request still shows
    // `projects`; the answer moves the project folder to `elsewhere` for the save that follows.
    dialogs.open({".3mf"}, false);
    EXPECT_EQ(fake.opened[1].start_folder, projects);
    // No save answer is left, so this one is cancelled, but its request can still be inspected.
    dialogs.save("Benchy (U1).3mf");
    EXPECT_EQ(fake.saved[1].start_folder, elsewhere);
    EXPECT_EQ(dialogs.project_folder(), elsewhere);
}

TEST_F(ProjectDialogsTest, WithoutAProjectSaveStartsInDownloadsThenWhereTheLastWent) {
    fake.save_answers.push_back(elsewhere / "report.json");
    dialogs.save("report.json");
    EXPECT_EQ(fake.saved[0].start_folder, downloads);
    EXPECT_EQ(fake.saved[0].filters, std::vector<FileFilter>{ALL_FR}) << "not a project: every file";
    dialogs.save("Coin (U1).3mf");  // cancelled
    EXPECT_EQ(fake.saved[1].start_folder, elsewhere);
    // Repeats the save after a cancelled one to show that the remembered folder is still the one
    // `report.json` went to.
    dialogs.save("Coin (U1).3mf");
    EXPECT_EQ(fake.saved[2].start_folder, elsewhere) << "a cancelled save moves nothing";
}

TEST_F(ProjectDialogsTest, CancelledOpenKeepsTheFolderAndVanishedFoldersFallBack) {
    // One answer holding two files, as a multiple selection gives.
    fake.open_answers.push_back({projects / "Coin.3mf", projects / "Coin v2.3mf"});
    EXPECT_EQ(dialogs.open({".3mf"}, true).size(), 2u);
    EXPECT_TRUE(fake.opened[0].multiple);
    dialogs.open({".3mf"}, false);  // cancelled
    EXPECT_EQ(dialogs.project_folder(), projects);

    // The project's folder was removed (an unplugged drive): Downloads, and home when that is gone too.
    fs::remove_all(projects);
    // Both saves here are cancelled, so no last-saved folder is remembered that could hide the
    // fallback.
    dialogs.save("Coin (U1).3mf");
    EXPECT_EQ(fake.saved[0].start_folder, downloads);
    fs::remove_all(downloads);
    dialogs.save("Coin (U1).3mf");
    EXPECT_EQ(fake.saved[1].start_folder, home);
    fs::remove_all(documents);
    // Opening falls back along its own path: with the project folder and Documents both gone, it
    // starts in home. Index 2 is right because two opens came before.
    dialogs.open({".3mf"}, false);
    EXPECT_EQ(fake.opened[2].start_folder, home);
}

}  // namespace
}  // namespace plyv::desktop::platform
