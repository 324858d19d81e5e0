// XML documents: conforming well-formedness check (expat), an order-keeping tree (pugixml),
// and the serialised form our rewritten metadata documents use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace plyv::xml {

using Node = pugi::xml_node;
using Attribute = pugi::xml_attribute;

// True when a conforming XML parser accepts the text (one root, defined entities, no junk after it...).
bool is_well_formed(std::string_view text);

class Document {
public:
    // Nothing when the text is not well-formed XML. Whitespace text between elements is kept,
    // line ends become line feeds; the declaration, comments and processing instructions are dropped.
    static std::optional<Document> parse(std::string_view text);

    Node root() const;  // the document element
    pugi::xml_document& tree() { return *doc_; }

    // Elements, attributes and text in order; childless, textless elements as `<a x="1" />`;
    // attribute values escape & < > " LF CR TAB, text escapes & < > CR; no XML declaration.
    std::string serialise() const;

private:
    explicit Document(std::unique_ptr<pugi::xml_document> doc) : doc_(std::move(doc)) {}
    std::unique_ptr<pugi::xml_document> doc_;
};

// Serialises one element (and everything below it) in the form above.
std::string serialise(const Node& element);

// The markup of a document as the XML grammar cuts it, without building a tree, for rewrites that must keep every
// other byte as it was: start tags with their attributes, end tags, text, and everything else (comments, CDATA,
// processing instructions, the document type) as opaque spans.
struct TagAttribute {
    std::size_t start = 0, end = 0;  // from the blanks before the name to just after the closing quote
    std::string_view name, value;    // the value as written, entities not expanded
};
struct Token {
    enum Kind { StartTag, EndTag, Text, Other } kind = Text;
    std::size_t start = 0, end = 0;
    std::string_view name;                // of a tag
    std::vector<TagAttribute> attributes;  // of a start tag
    bool self_closing = false;            // `<a/>`
    std::size_t attributes_end = 0;       // where `>` or `/>` begins, for attributes added at the end
    const TagAttribute* attribute(std::string_view attribute_name) const;
};
// The start or end tag whose '<' is at pos, as tokenize reads it; false when the markup there is no whole tag.
bool read_tag(std::string_view text, std::size_t pos, Token& token);
// Visits every token in document order. Returns false, having visited what came before, at the first piece of
// markup that does not close (a tag, comment or section running to the end, an attribute without quotes...).
bool tokenize(std::string_view text, const std::function<void(const Token&)>& visit);

// Sets an attribute, keeping its position when it exists, appending it otherwise.
void set_attribute(Node element, const char* name, std::string_view value);

}  // namespace plyv::xml
