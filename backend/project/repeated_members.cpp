// The warning for member names a source archive repeats: which ones, how many copies, and the copy kept.
#include "backend/project/repeated_members.hpp"

#include <algorithm>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"

namespace plyv::project {
namespace {

// Enough names to find them in the archive; the evidence holds them all.
constexpr std::size_t NAMES_SHOWN = 8;

}  // namespace

std::optional<report::Warning> repeated_members_warning(const std::string& archive_name,
                                                const std::vector<zip::RepeatedName>& repeated) {
    if (repeated.empty()) return std::nullopt;
    const bool fr = plyv::environment::locale_fr();
    const bool identical =
        std::all_of(repeated.begin(), repeated.end(), [](const zip::RepeatedName& r) { return r.same_data; });
    std::vector<std::string> shown;
    Json copies = Json::object();
    for (const auto& r : repeated) {
        copies[r.name] = r.copies;
        if (shown.size() < NAMES_SHOWN) shown.push_back(r.name + " (" + std::to_string(r.copies) + " copies)");
    }
    std::string list = text::join(shown, ", ");
    if (repeated.size() > shown.size()) {
        const std::string more = std::to_string(repeated.size() - shown.size());
        list += fr ? " et " + more + " autres" : " and " + more + " more";
    }
    const std::string count = std::to_string(repeated.size());
    const bool one = repeated.size() == 1;
    report::Warning warning;
    warning.code = "archive.repeated_members";
    if (fr) {
        warning.message = archive_name + (one ? " répète un nom de membre : " : " répète " + count + " noms de membres : ") + list +
                          ". Le projet converti garde chacun une seule fois, sa dernière copie, celle que lisent "
                          "PrusaSlicer et unzip" +
                          (identical ? " ; les copies étaient identiques, rien n'est perdu."
                                     : " ; les copies diffèrent : vérifiez dans le trancheur les pièces qui s'en "
                                       "servent (formes en relief pour des fichiers SVG).");
    } else {
        warning.message = archive_name + (one ? " repeats a member name: " : " repeats " + count + " member names: ") + list +
                          ". The converted project holds each once, from its last copy, the one PrusaSlicer and "
                          "unzip read" +
                          (identical ? "; the copies were identical, so nothing is lost."
                                     : "; the copies differ: check in the slicer the parts that use them (embossed "
                                       "shapes, for SVG files).");
    }
    warning.evidence = Json{{"copies", std::move(copies)}, {"identical", identical}};
    return warning;
}

}  // namespace plyv::project
