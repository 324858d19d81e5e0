// Which members the checks read, and the facts they take from the model parts.
#include "backend/project/archive_contents.hpp"

#include "backend/project/archive_members.hpp"
#include "backend/support/text.hpp"

namespace plyv::project {

std::string lower_extension(std::string_view member) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is kept.
    // Dropping folders first keeps a dot in a folder name from counting.
    const std::string_view file = member.substr(member.rfind('/') + 1);
    const auto dot = file.rfind('.');
    // "_rels/.rels" gives "rels", which is_document relies on.
    return dot == std::string_view::npos ? "" : text::lower(std::string(file.substr(dot + 1)));
}

bool is_document(std::string_view member) {
    const std::string ext = lower_extension(member);
    return ext == "xml" || ext == "rels" || ext == "config" || ext == "json";
}

bool is_model_part(std::string_view member) { return lower_extension(member) == "model"; }

ModelFacts model_facts(const ModelParts& parts, std::set<std::string> malformed, const NonPrintingParts* skip) {
    // The values follow the field order of ModelFacts. Only the build items take skip into
    // account.
    return {build_items(parts, MODEL_3D, skip), painted_states(parts), std::move(malformed),
            part_geometry(parts, MODEL_3D)};
}

}  // namespace plyv::project
