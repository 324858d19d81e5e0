// What a conversion says of a source archive that lists some member names more than once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/report/events.hpp"
#include "backend/support/zip.hpp"

namespace plyv::project {

// The warning for the names `repeated` lists, in the conversion's language; nothing when it lists none. The
// converted project holds each name once, from its last copy (what zip::Reader gives).
std::optional<report::Warning> repeated_members_warning(const std::string& archive_name,
                                                const std::vector<zip::RepeatedName>& repeated);

}  // namespace plyv::project
