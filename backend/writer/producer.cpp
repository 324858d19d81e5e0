// Which application a converted project names as its producer, and that name written into its root model.
#include "backend/writer/producer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "backend/project/archive_members.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/literal_led.hpp"

namespace plyv::writer {
namespace {

// Chooses the application name a converted project carries and edits it into the root model's
// metadata. One scan records byte offsets in a RootFacts, and both the readers and the writer work
// from those offsets, so they are valid only for the scanned text or a longer text beginning with
// it. `model_application` and `reference_application` supply the candidates, `output_producer`
// picks one, and `with_producer` or `with_producer_in_head` writes it through `producer_set`.
constexpr std::string_view BAMBU_STUDIO = "BambuStudio-";
constexpr std::string_view SNAPMAKER_ORCA = "Snapmaker_Orca-";
constexpr std::string_view VERSION_METADATA = "BambuStudio:3mfVersion";

// Quotes stay as they are because the result is used as element content, where they need no
// escaping.
std::string element_text(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Goes through the text once and never looks again at what it has produced, so "&amp;lt;" becomes
// "&lt;" and not "<". Numeric references and unknown entities are copied through unchanged.
std::string unescaped(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> ENTITIES = {
        {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : ENTITIES) {
            if (text.substr(at, entity.size()) == entity) {
                out += c;
                at += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

// A slicer version as the target's version parser takes it: digits in dot-separated groups, a suffix allowed.
bool looks_like_version(std::string_view version) {
    // The first character must be a digit, so "02.01.00" passes while "v2.1" and an empty string
    // fail. The casts matter because the character tests are undefined for negative values.
    return !version.empty() && std::isdigit(static_cast<unsigned char>(version.front())) &&
           std::all_of(version.begin(), version.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
           });
}

// Where the root model's producer metadata stands, from one pass over its markup.
struct RootFacts {
    bool whole = false;
    std::optional<xml::Token> root;
    bool has_namespace = false;
    bool has_version = false;
    // The first Application metadata directly under the root: the whole element, and its text when it has one.
    std::size_t application_start = 0, application_end = 0, text_start = 0, text_end = 0;
    bool has_application = false, application_empty = false;
};

// `depth` counts the open elements before the current token: the root starts at 0 and its direct
// children at 1. An open Application element raises it to 2, so its own end tag is the one met at
// 2, while end tags of anything nested inside come at 3 or more. Self-closing tags have no end tag
// and must leave the depth alone.
RootFacts root_facts(std::string_view model) {
    RootFacts facts;
    int depth = 0;
    bool in_application = false;
    facts.whole = xml::tokenize(model, [&](const xml::Token& token) {
        if (token.kind == xml::Token::EndTag) {
            if (in_application && depth == 2) {
                facts.text_end = token.start;
                facts.application_end = token.end;
                in_application = false;
            }
            --depth;
            return;
        }
        if (token.kind != xml::Token::StartTag) return;
        if (depth == 0 && !facts.root) {
            facts.root = token;
            facts.has_namespace = token.attribute("xmlns:BambuStudio") != nullptr;
        } else if (depth == 1 && token.name == "metadata") {
            const auto* name = token.attribute("name");
            if (name != nullptr && name->value == VERSION_METADATA) facts.has_version = true;
            if (name != nullptr && name->value == "Application" && !facts.has_application) {
                facts.has_application = true;
                facts.application_start = token.start;
                if (token.self_closing) {
                    facts.application_empty = true;
                    facts.application_end = token.end;
                } else {
                    in_application = true;
                    facts.text_start = token.end;
                }
            }
        }
        if (!token.self_closing) ++depth;
    });
    return facts;
}

std::optional<std::string> application_of(std::string_view model_xml, const RootFacts& facts) {
    if (!facts.has_application) return std::nullopt;
    // Empty metadata gives an empty string, kept apart from nothing, which means no metadata at
    // all. The second test covers an element never closed, whose `text_end` is still 0.
    if (facts.application_empty || facts.text_end < facts.text_start) return std::string();
    return text::trim(unescaped(model_xml.substr(facts.text_start, facts.text_end - facts.text_start)));
}

// The facts from the model's head when they are all there: the producer's metadata comes before the resources,
// which on a large model hold nearly all of its text.
RootFacts head_facts(std::string_view model_xml) {
    // The head is a prefix of the model, so offsets found in it hold for the whole text too. An
    // `application_end` of 0 means that the Application element was still open where the head was
    // cut; then, or when the head lacks a usable root, the whole model is scanned.
    const std::size_t resources = model_xml.find("<resources");
    if (resources != std::string_view::npos) {
        RootFacts facts = root_facts(model_xml.substr(0, resources));
        if (facts.whole && facts.root && !facts.root->self_closing && !(facts.has_application && facts.application_end == 0))
            return facts;
    }
    return root_facts(model_xml);
}

}  // namespace

std::optional<std::string> model_application(std::string_view model_xml) {
    return application_of(model_xml, head_facts(model_xml));
}

std::optional<std::string> reference_application(const zip::Reader& reference) {
    // A missing model and one that fails to read give the same empty result, so the caller simply
    // moves on to its next candidate.
    try {
        const auto model = reference.read_if_present(project::MODEL_3D);
        if (!model) return std::nullopt;
        return model_application(utf8::decode_lossy(*model));
    } catch (const std::exception&) {
        return std::nullopt;  // the reference's settings were read from it: its model alone cannot stop a conversion
    }
}

bool of_target_family(std::string_view application, bool bambu_target) {
    return text::starts_with(application, BAMBU_STUDIO) ||
           (!bambu_target && text::starts_with(application, SNAPMAKER_ORCA));
}

// The source's own name comes first, then the reference's, then one built from the reference
// settings' version, then the fixed fallback. A source named "Snapmaker_Orca-2.1" is kept for a
// target that is not Bambu, but passed over for a Bambu one. A version of "02.01.00" gives
// "BambuStudio-02.01.00".
std::string output_producer(const std::optional<std::string>& source_application,
                            const std::optional<std::string>& reference_application, const SettingsMap& reference,
                            bool bambu_target) {
    if (source_application && of_target_family(*source_application, bambu_target)) return *source_application;
    if (reference_application && of_target_family(*reference_application, bambu_target)) return *reference_application;
    const Json* version = json::find(reference, "version");
    if (version != nullptr && version->is_string() && looks_like_version(version->get_ref<const std::string&>()))
        return std::string(BAMBU_STUDIO) + version->get<std::string>();
    return std::string(TARGET_PRODUCER_FALLBACK);
}

namespace {

// The producer's edits where `facts` place its metadata.
std::string producer_set(std::string model_xml, const RootFacts& facts, std::string_view application) {
    const std::string element = "<metadata name=\"Application\">" + element_text(application) + "</metadata>";
    const std::string version = std::string("<metadata name=\"") + std::string(VERSION_METADATA) + "\">1</metadata>";
    // Edits are added in rising text position, first inside the root tag, then at the Application
    // element, then right after it, so no sort is needed. Callers must have checked that
    // `facts.root` is set.
    std::vector<TextEdit> edits;
    // The version metadata's prefix is declared, as Bambu Studio declares it.
    if (!facts.has_namespace) {
        edits.push_back({facts.root->attributes_end, facts.root->attributes_end,
                         " xmlns:BambuStudio=\"" + std::string(BAMBU_STUDIO_NAMESPACE) + "\""});
    }
    if (!facts.has_application) {
        // Without an Application element there is no anchor further in, so the new metadata goes
        // directly behind the root's start tag.
        edits.push_back({facts.root->end, facts.root->end,
                         "\n " + element + (facts.has_version ? "" : "\n " + version)});
    } else {
        if (facts.application_empty) {
            edits.push_back({facts.application_start, facts.application_end, element});
        } else if (application_of(model_xml, facts) != std::string(application)) {
            // The comparison uses the trimmed, unescaped text, so a name that differs only in
            // surrounding spaces or in how it is escaped keeps its bytes.
            edits.push_back({facts.text_start, facts.text_end, element_text(application)});
        }
        if (!facts.has_version) edits.push_back({facts.application_end, facts.application_end, "\n " + version});
    }
    apply_edits(model_xml, edits);
    return model_xml;
}

}  // namespace

std::string with_producer(std::string model_xml, std::string_view application) {
    const RootFacts facts = head_facts(model_xml);
    // A self-closing root has no content to hold metadata, and offsets from a failed scan cannot
    // be relied on, so the text goes back unchanged.
    if (!facts.whole || !facts.root || facts.root->self_closing) return model_xml;
    return producer_set(std::move(model_xml), facts, application);
}

std::optional<std::string> with_producer_in_head(std::string head, std::string_view application) {
    const RootFacts facts = root_facts(head);
    // Given only the head, an Application element cut off before its end tag cannot be edited.
    // Nothing is returned instead of the unchanged text, so the caller can tell that the name was
    // not written.
    if (!facts.whole || !facts.root || facts.root->self_closing || (facts.has_application && facts.application_end == 0))
        return std::nullopt;
    return producer_set(std::move(head), facts, application);
}

}  // namespace plyv::writer
