// Printer choice for the checker, over the profile catalogue.
#include "backend/check/printer_choice.hpp"

#include <filesystem>

#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/support/json.hpp"

namespace plyv::check {
namespace {

namespace fs = std::filesystem;

// The order matters to choose_printer, which takes the first match: profiles from bambu_dir come
// last, so they win only when no other profile has the model.
std::vector<profiles::ProfileDescriptor> every_profile(const ProfileFolders& folders) {
    std::vector<profiles::ProfileDescriptor> all = profiles::list_profiles(folders.profiles_dir, folders.user_dir);
    if (folders.bambu_dir) {
        for (auto& p : profiles::list_profiles(*folders.bambu_dir)) all.push_back(std::move(p));
    }
    return all;
}

// Returns an empty string for both a missing and a null printer_model; callers take that as "no
// model given".
std::string printer_model(const SettingsMap& settings) {
    const Json* model = json::find(settings, "printer_model");
    return model && !model->is_null() ? json::text_form(*model) : "";
}

}  // namespace

Printer printer_of_profile(const std::string& profile_path, const std::string& fallback_name) {
    Printer printer;
    printer.settings = project::read_project_settings(profile_path);
    printer.name = printer_model(printer.settings);
    if (printer.name.empty()) printer.name = fallback_name;
    return printer;
}

// An explicit request is settled first and never falls through to the project's own model or the
// default: it yields a printer or throws.
Printer choose_printer(const std::optional<std::string>& requested, const std::string& project_path,
                       const ProfileFolders& folders) {
    if (requested) {
        // With the error_code overload, a request that cannot be examined as a path is not an
        // error here and goes on to be looked up as a profile.
        std::error_code ec;
        if (fs::is_regular_file(*requested, ec)) return printer_of_profile(*requested, fs::path(*requested).stem().string());
        try {
            const profiles::ProfileDescriptor p = profiles::resolve_profile(*requested, folders.profiles_dir, folders.user_dir);
            return printer_of_profile(p.path, p.display_name);
        } catch (const project::ProfileNotFoundError&) {
            // Only a failed lookup leads to bambu_dir; other exceptions leave at once.
            if (!folders.bambu_dir) throw;
        }
        const profiles::ProfileDescriptor p = profiles::resolve_profile(*requested, *folders.bambu_dir);
        return printer_of_profile(p.path, p.display_name);
    }
    std::string wanted;
    try {
        wanted = printer_model(project::read_source_settings(project_path).first);
    } catch (const std::exception&) {
        // An unreadable project is checked against the default printer; the checker names its damage.
    }
    const std::vector<profiles::ProfileDescriptor> profiles = every_profile(folders);
    // Without this guard an empty model would equal that of the first profile that names none.
    if (!wanted.empty()) {
        for (const auto& p : profiles) {
            try {
                Printer printer = printer_of_profile(p.path, p.display_name);
                // Compares the model setting, not printer.name, which may hold the fallback
                // display name.
                if (printer_model(printer.settings) == wanted) return printer;
            } catch (const project::ProfileLoadError&) {
                // A broken user profile cannot be the project's printer.
            }
        }
    }
    // Listed again without bambu_dir, so the default printer never comes from there.
    const auto bundled = profiles::list_profiles(folders.profiles_dir, folders.user_dir);
    if (bundled.empty()) throw project::ProfileNotFoundError("no-reference-profiles", Json{{"folder", folders.profiles_dir}});
    return printer_of_profile(bundled.front().path, bundled.front().display_name);
}

}  // namespace plyv::check
