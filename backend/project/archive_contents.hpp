// A project archive as the checks read it, gathered in one pass: from the file by the checker, or by the writer
// from what it has just written, so that a conversion need not read its output back.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/project/model_geometry.hpp"

namespace plyv::project {

struct ArchiveContents {
    std::vector<std::string> members;              // every member in archive order, folders aside
    std::map<std::string, std::string> documents;  // the bytes of every member is_document selects, by name
    ModelFacts models;                             // of every member is_model_part selects
};

// A member's extension in lower case, "" when its file name has none.
std::string lower_extension(std::string_view member);

// Whether the checks read a member's text: XML, relationships, configs and JSON.
bool is_document(std::string_view member);

// Whether a member is a model part.
bool is_model_part(std::string_view member);

// The facts of parsed model parts; `malformed` names the parts that did not parse. Build items are measured by
// their printing parts (`skip` as build_items takes it).
ModelFacts model_facts(const ModelParts& parts, std::set<std::string> malformed,
                       const NonPrintingParts* skip = nullptr);

}  // namespace plyv::project
