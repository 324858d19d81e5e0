// XML documents: conforming well-formedness check (expat), an order-keeping tree (pugixml),
// and the serialised form our rewritten metadata documents use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Sets an attribute, keeping its position when it exists, appending it otherwise.
void set_attribute(Node element, const char* name, std::string_view value);

}  // namespace plyv::xml
