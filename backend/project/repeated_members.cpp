// The warning for member names a source archive repeats: which ones, how many copies, and the copy kept.
#include "backend/project/repeated_members.hpp"

#include <algorithm>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"

namespace plyv::project {
namespace {

// Enough names to find them in the archive; the evidence holds them all.
constexpr std::size_t NAMES_SHOWN = 8;

}  // namespace

std::optional<report::Warning> repeated_members_warning(const std::string& archive_name,
                                                const std::vector<zip::RepeatedName>& repeated) {
    if (repeated.empty()) return std::nullopt;
    const Language language = current_language();
    // One name whose copies differ is enough to choose the "differ" wording for the whole warning.
    const bool identical =
        std::all_of(repeated.begin(), repeated.end(), [](const zip::RepeatedName& r) { return r.same_data; });
    std::vector<std::string> shown;
    Json copies = Json::object();
    for (const auto& r : repeated) {
        // Stands outside the length check so that the evidence gets each name, while the message
        // stops at NAMES_SHOWN.
        copies[r.name] = r.copies;
        if (shown.size() < NAMES_SHOWN) shown.push_back(r.name + " (" + std::to_string(r.copies) + " copies)");
    }
    std::string list = text::join(shown, ", ");
    // With 11 repeated names, 8 are listed and the count is "3"; the joined list is then wrapped
    // in a text that tells how many were left out. Up to 8 names, the list stays as joined.
    if (repeated.size() > shown.size()) {
        const std::string more = std::to_string(repeated.size() - shown.size());
        list = message_text("archive.repeated_members.more", language, Json{{"names", list}, {"count", more}});
    }
    report::Warning warning;
    warning.code = "archive.repeated_members";
    // The number of names and the identical flag each choose a message key, so the wording stays
    // in the message catalogue rather than being put together here.
    warning.message = message_text(
        "archive.repeated_members", language,
        Json{{"archive", archive_name},
             {"repeats", repeated.size() == 1 ? message_piece("archive.repeated_members.one-name")
                                              : message_piece("archive.repeated_members.names",
                                                              Json{{"count", repeated.size()}})},
             {"names", list},
             {"copies", message_piece(identical ? "archive.repeated_members.identical" : "archive.repeated_members.differ")}});
    // The last use of the copies object, which is moved from here.
    warning.evidence = Json{{"copies", std::move(copies)}, {"identical", identical}};
    return warning;
}

}  // namespace plyv::project
