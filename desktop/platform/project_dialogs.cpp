// The window's open and save dialogs: file types from the page's accept list, starting folders from the
// project the user opened.
#include "platform/project_dialogs.hpp"

#include <algorithm>
#include <cctype>

namespace plyv::desktop::platform {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank text has to leave here: substr throws when its start is npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Names under which a page or the system asks for a 3MF project.
bool is_3mf(const std::string& entry) {
    return entry == ".3mf" || entry == "model/3mf" || entry == "application/vnd.ms-package.3dmanufacturing-3dmodel+xml";
}

// File names match case-sensitively on Linux, and slicers write both "Coin.3mf" and "COIN.3MF".
std::vector<std::string> patterns_for_extension(const std::string& extension) {
    std::vector<std::string> patterns{"*" + extension};
    // ".3mf" gives "*.3mf" and "*.3MF"; an extension without lower-case letters, such as ".001",
    // gives a single pattern, so the list holds no duplicate.
    if (upper(extension) != extension) patterns.push_back("*" + upper(extension));
    return patterns;
}

FileFilter projects_filter(const DialogTexts& texts) { return {texts.projects, patterns_for_extension(".3mf"), {}}; }
FileFilter all_files_filter(const DialogTexts& texts) { return {texts.all_files, {"*"}, {}}; }

bool is_folder(const fs::path& folder) {
    std::error_code ec;
    // With the error_code overload, a folder that is gone or can't be read counts as no folder
    // instead of throwing. An empty path, such as project_folder_ before the first open, is turned
    // down first.
    return !folder.empty() && fs::is_directory(folder, ec);
}

// The first of the candidates that is a folder now; the last one when none is.
fs::path first_folder(std::initializer_list<const fs::path*> candidates) {
    for (const fs::path* candidate : candidates)
        if (is_folder(*candidate)) return *candidate;
    // The last candidate is returned unchecked, so the caller may get a folder that doesn't exist.
    // The list must not be empty, or this reads before its start.
    return *(*(candidates.end() - 1));
}

bool has_extension(const std::string& name, const std::string& extension) {
    // The name must be longer than the extension, so a bare ".3mf" doesn't count while "Coin.3MF"
    // does. Only the name is lowered; the extension must come in lower case.
    return name.size() > extension.size() && lower(name.substr(name.size() - extension.size())) == extension;
}

}  // namespace

DialogTexts dialog_texts(bool french) {
    if (french)
        return {"Ouvrir un projet", "Enregistrer le fichier", "Projets 3MF (*.3mf)", "Fichiers acceptés", "Tous les fichiers"};
    return {"Open a project", "Save the file", "3MF projects (*.3mf)", "Accepted files", "All files"};
}

std::vector<FileFilter> filters_for_accept(const std::vector<std::string>& accept, const DialogTexts& texts) {
    bool projects = false;
    FileFilter others{texts.accepted, {}, {}};
    for (const std::string& raw : accept) {
        // Lowering before the comparison lets " .3MF" reach is_3mf as ".3mf";
        // patterns_for_extension also relies on it to give both spellings.
        const std::string entry = lower(trimmed(raw));
        if (entry.empty()) continue;
        if (is_3mf(entry)) {
            projects = true;
        } else if (entry.front() == '.') {
            for (auto& pattern : patterns_for_extension(entry)) others.patterns.push_back(std::move(pattern));
        } else if (entry.find('/') != std::string::npos) {
            // Entries with neither a leading dot nor a slash, such as "3mf", match no branch and
            // are dropped.
            others.mime_types.push_back(entry);
        }
    }
    std::vector<FileFilter> filters;
    if (projects) filters.push_back(projects_filter(texts));
    // An empty accept list, or one with nothing usable, leaves just the all-files entry.
    if (!others.patterns.empty() || !others.mime_types.empty()) filters.push_back(std::move(others));
    filters.push_back(all_files_filter(texts));
    return filters;
}

ProjectDialogs::ProjectDialogs(FileDialogs& dialogs, UserFolders folders, DialogTexts texts)
    : dialogs_(dialogs), folders_(std::move(folders)), texts_(std::move(texts)) {}

std::vector<fs::path> ProjectDialogs::open(const std::vector<std::string>& accept, bool multiple) {
    OpenFileRequest request;
    request.title = texts_.open_title;
    request.start_folder = first_folder({&project_folder_, &folders_.documents, &folders_.home});
    request.filters = filters_for_accept(accept, texts_);
    request.multiple = multiple;
    auto chosen = dialogs_.choose_open(request);
    // Picking several files remembers the first one's folder. An empty result keeps the earlier
    // folder, so save() still starts beside that project.
    if (!chosen.empty()) project_folder_ = chosen.front().parent_path();
    return chosen;
}

std::optional<fs::path> ProjectDialogs::save(const std::string& suggested_name) {
    SaveFileRequest request;
    request.title = texts_.save_title;
    // The project's folder comes before last_save_folder_, so the latter counts only while no
    // project has been opened or its folder is gone.
    request.start_folder = first_folder({&project_folder_, &last_save_folder_, &folders_.downloads, &folders_.home});
    request.suggested_name = suggested_name;
    if (has_extension(suggested_name, ".3mf")) request.filters.push_back(projects_filter(texts_));
    request.filters.push_back(all_files_filter(texts_));
    auto chosen = dialogs_.choose_save(request);
    // Only last_save_folder_ changes here; saving elsewhere doesn't move where open() starts.
    if (chosen) last_save_folder_ = chosen->parent_path();
    return chosen;
}

}  // namespace plyv::desktop::platform
