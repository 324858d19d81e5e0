// Start tags of an XML text located byte for byte, so that a document can be edited in place: only the
// attribute values we change are rewritten, every other byte (line breaks inside values included) stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/writer/literal_led.hpp"

namespace plyv::writer {

struct TagAttribute {
    std::string_view name;
    std::size_t value_start = 0, value_end = 0;  // the raw value, between its quotes
    std::string value;                           // with character and entity references resolved
};

struct StartTag {
    std::string_view name;
    std::size_t start = 0, end = 0;  // from '<' to just after '>'
    bool self_closing = false;
    std::vector<TagAttribute> attributes;

    const TagAttribute* attribute(std::string_view attribute_name) const;
};

// Every start tag named `name` (every start tag when empty), in document order. Comments, CDATA sections,
// processing instructions and the document type are skipped. Meant for text a conforming parser has accepted;
// a malformed tag ends the scan.
std::vector<StartTag> start_tags(std::string_view xml, std::string_view name = {});

// `value` as the text of a double-quoted attribute value: markup characters, quotes, line breaks and tabs as
// references, so that every reader gets the same value back.
std::string attribute_text(std::string_view value);

// The edit that gives `attribute` a new value.
TextEdit set_value(const TagAttribute& attribute, std::string_view value);

}  // namespace plyv::writer
