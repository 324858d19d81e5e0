// What the window's file dialogs offer: projects are .3mf files, and a converted project is offered to go
// beside the project it came from. The dialogs themselves are the system's (platform::FileDialogs).
#pragma once

#include "platform/platform.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plyv::desktop::platform {

struct DialogTexts {
    std::string open_title;
    std::string save_title;
    std::string projects;  // the .3mf entry of the file-type list
    std::string accepted;  // whatever else the page accepts
    std::string all_files;
};
DialogTexts dialog_texts(bool french);

// The file-type list for a page's file field, given its accept entries as the web view passes them
// (".3mf", "model/3mf", "image/*"): 3MF projects first when accepted, then the rest, then every file.
std::vector<FileFilter> filters_for_accept(const std::vector<std::string>& accept, const DialogTexts& texts);

class ProjectDialogs {
public:
    ProjectDialogs(FileDialogs& dialogs, UserFolders folders, DialogTexts texts);

    // The page's file field: starts in the folder of the project opened last, else Documents, else home.
    std::vector<std::filesystem::path> open(const std::vector<std::string>& accept, bool multiple);
    // A download: starts beside the project opened last, else where the last download went, else Downloads,
    // else home.
    std::optional<std::filesystem::path> save(const std::string& suggested_name);

    // The folder of the project opened last through open(); empty before.
    const std::filesystem::path& project_folder() const { return project_folder_; }

private:
    FileDialogs& dialogs_;
    UserFolders folders_;
    DialogTexts texts_;
    std::filesystem::path project_folder_;
    std::filesystem::path last_save_folder_;
};

}  // namespace plyv::desktop::platform
