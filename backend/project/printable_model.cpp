// The refusal of a source whose objects hold no triangle, with why: a beam lattice alone, or empty meshes.
#include "backend/project/printable_model.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::project {
namespace {

struct Extension {
    std::string_view name_space;
    const char* name;  // its code in the message catalogue
};

// 3MF extensions the target slicer reads (it writes the production one itself), and the others by their names.
constexpr std::array<std::string_view, 2> SUPPORTED = {
    "http://schemas.microsoft.com/3dmanufacturing/production/2015/06",
    "http://schemas.microsoft.com/3dmanufacturing/material/2015/02"};
constexpr std::array<Extension, 6> KNOWN = {{
    {"http://schemas.microsoft.com/3dmanufacturing/beamlattice/2017/02", "3mf-extension.beam-lattice"},
    {"http://schemas.microsoft.com/3dmanufacturing/slice/2015/07", "3mf-extension.slice"},
    {"http://schemas.microsoft.com/3dmanufacturing/securecontent/2019/04", "3mf-extension.secure-content"},
    {"http://schemas.3mf.io/3dmanufacturing/volumetric/2022/01", "3mf-extension.volumetric"},
    {"http://schemas.3mf.io/3dmanufacturing/displacement/2022/07", "3mf-extension.displacement"},
    {"http://schemas.3mf.io/3dmanufacturing/booleanoperations/2023/07", "3mf-extension.boolean-operations"},
}};

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Whether the text holds a start tag named `tag`, with or without a prefix; a literal scan, as model parts run to
// tens of megabytes.
bool has_element(std::string_view text, std::string_view tag) {
    for (std::size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1)) {
        const std::size_t after = at + tag.size();
        if (after >= text.size() || !(std::isspace(static_cast<unsigned char>(text[after])) || text[after] == '/' ||
                                      text[after] == '>'))
            continue;
        std::size_t before = at;
        if (before > 0 && text[before - 1] == ':') {
            --before;
            while (before > 0 && name_char(text[before - 1])) --before;
        }
        if (before > 0 && text[before - 1] == '<') return true;
    }
    return false;
}

// The required extensions of a model part the slicer does not read, by name (else namespace, else prefix), added
// to `out` once each.
void add_unsupported_extensions(std::string_view model, Language language, std::vector<std::string>& out) {
    // The root start tag comes first: the head up to the resources holds it.
    const std::size_t resources = model.find("<resources");
    const std::string_view head = resources == std::string_view::npos ? model : model.substr(0, resources);
    std::optional<xml::Token> root;
    xml::tokenize(head, [&](const xml::Token& token) {
        if (!root && token.kind == xml::Token::StartTag) root = token;
    });
    if (!root) return;
    const auto* required = root->attribute("requiredextensions");
    if (required == nullptr) return;
    for (const std::string& prefix : text::split_ws(required->value)) {
        const auto* declared = root->attribute("xmlns:" + prefix);
        const std::string_view name_space = declared ? declared->value : std::string_view();
        if (std::find(SUPPORTED.begin(), SUPPORTED.end(), name_space) != SUPPORTED.end()) continue;
        std::string name = name_space.empty() ? prefix : std::string(name_space);
        for (const auto& known : KNOWN) {
            if (known.name_space == name_space) name = message_text(known.name, language);
        }
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
}

}  // namespace

void reject_source_without_triangles(const SourceProject& project, const std::string* root_model) {
    const zip::Reader& archive = project.archive();
    const std::string name = file_name(project.path());
    const auto read = [&](const zip::EntryInfo& entry) {
        try {
            return utf8::decode_lossy(archive.read(entry));
        } catch (const zip::DamagedError&) {
            throw not_a_zip(name);
        } catch (const zip::TooLargeError& e) {
            throw ProfileLoadError("project-unreadable", Json{{"file", name}, {"detail", e.what()}});
        }
    };

    // Parts already read for the measurements settle it when one holds a triangle; a part that cannot be read
    // leaves it to the reading below, which answers for it.
    if (root_model == nullptr) {
        try {
            for (const auto& [member, part] : project.model_parts()) {
                for (const auto& object : part.objects) {
                    if (!object.triangles.empty()) return;
                }
            }
        } catch (const std::exception&) {
        }
    }

    // The root first: a mesh inline there settles it without reading the other parts.
    std::string read_root;
    if (root_model == nullptr) {
        if (const auto* entry = archive.find(MODEL_3D)) read_root = read(*entry);
    }
    const std::string& root = root_model != nullptr ? *root_model : read_root;
    if (has_element(root, "triangle")) return;
    const Language language = current_language();
    bool beams = has_element(root, "beam");
    std::vector<std::string> unsupported;
    add_unsupported_extensions(root, language, unsupported);
    // Smallest first: any part with a mesh settles it, and the first triangle comes only after every vertex.
    std::vector<const zip::EntryInfo*> parts;
    for (const auto& entry : archive.entries()) {
        if (entry.name != MODEL_3D && text::starts_with(entry.name, "3D/") && text::ends_with(entry.name, ".model"))
            parts.push_back(&entry);
    }
    std::stable_sort(parts.begin(), parts.end(), [](const auto* a, const auto* b) { return a->size < b->size; });
    for (const zip::EntryInfo* entry : parts) {
        const std::string part = read(*entry);
        if (has_element(part, "triangle")) return;
        beams = beams || has_element(part, "beam");
        add_unsupported_extensions(part, language, unsupported);
    }

    // Empty meshes alone are left to the slicer's own report; a model that keeps its shapes where the slicer does not
    // look is refused.
    if (!beams && unsupported.empty()) return;

    // A damaged archive is answered as such, not as one without triangles.
    std::vector<const zip::EntryInfo*> members;
    for (const auto& entry : archive.entries()) members.push_back(&entry);
    try {
        archive.verify(members);
    } catch (const zip::DamagedError&) {
        throw not_a_zip(name);
    }
    const std::string extensions = text::join(unsupported, ", ");
    const char* code = !beams                ? "nothing-printable-extensions"
                       : unsupported.empty() ? "nothing-printable-beams"
                                             : "nothing-printable-beams-and-extensions";
    throw ProfileLoadError(code, Json{{"file", name}, {"extensions", extensions}});
}

}  // namespace plyv::project
