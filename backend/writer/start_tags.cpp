// Byte-exact start-tag scanning for in-place metadata edits.
#include "backend/writer/start_tags.hpp"

#include <cstdint>

namespace plyv::writer {
namespace {

// Scans XML text for start tags and records the byte offsets of each, so that a caller can replace
// one attribute value and leave the bytes around it alone. start_tags makes one forward pass: it
// hands declarations to skip_declaration, reads names and attributes itself, and has
// resolve_references decode the values. set_value goes the other way, pairing recorded offsets
// with text escaped by attribute_text. Names in the results are views into the scanned text, so
// that text must outlive them, and the offsets hold only for that exact text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '='; }

// U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes in a single pass and never rereads its own output, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string resolve_references(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // An '&' with no ';' anywhere after it is copied as an ordinary character.
        const std::size_t semicolon = raw[i] == '&' ? raw.find(';', i) : std::string_view::npos;
        if (semicolon == std::string_view::npos) {
            out += raw[i];
            continue;
        }
        const std::string_view ref = raw.substr(i + 1, semicolon - i - 1);
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            // "&#65;" and "&#x41;" both reach 65, as 6 * 10 + 5 and as 4 * 16 + 1.
            const bool hex = ref[1] == 'x';
            std::uint32_t code = 0;
            for (char c : ref.substr(hex ? 2 : 1)) {
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1;
                // The limit is tested before multiplying, so code can grow to at most 0x10FFFF *
                // 16 + 15, which still fits in 32 bits.
                if (digit < 0 || code > 0x10FFFF) break;
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            }
            append_utf8(out, code);
        } else {
            // A reference to an entity not known here stays as written, with its '&' and ';'.
            out.append(raw.substr(i, semicolon - i + 1));
        }
        i = semicolon;
    }
    return out;
}

// Skips markup that is not an element starting at `at` ('<' followed by '!' or '?'); npos when unterminated.
std::size_t skip_declaration(std::string_view xml, std::size_t at) {
    // npos is handed on as it is: adding the length of "-->" would wrap it to 2 and send the scan
    // back to the start of the text.
    auto after = [&](std::string_view close) {
        const std::size_t end = xml.find(close, at);
        return end == std::string_view::npos ? end : end + close.size();
    };
    // Comments and CDATA also begin with "<!", so they are tested before the document type;
    // brackets in their text must not count towards depth.
    if (xml.compare(at, 4, "<!--") == 0) return after("-->");
    if (xml.compare(at, 9, "<![CDATA[") == 0) return after("]]>");
    if (xml.compare(at, 2, "<?") == 0) return after("?>");
    // A document type: its internal subset may hold '>' inside brackets.
    int depth = 0;
    // In <!DOCTYPE a [<!ENTITY b "c">]> the first '>' is met at depth 1 and passed over; the last
    // one, at depth 0, ends the declaration.
    for (std::size_t i = at + 2; i < xml.size(); ++i) {
        if (xml[i] == '[') ++depth;
        else if (xml[i] == ']') --depth;
        else if (xml[i] == '>' && depth <= 0) return i + 1;
    }
    return std::string_view::npos;
}

}  // namespace

// Returns the first match, or null when there is none. The pointer leads into this tag's own
// vector, so it must not be used after the vector changes or the tag is gone.
const TagAttribute* StartTag::attribute(std::string_view attribute_name) const {
    for (const auto& a : attributes) {
        if (a.name == attribute_name) return &a;
    }
    return nullptr;
}

std::vector<StartTag> start_tags(std::string_view xml, std::string_view name) {
    std::vector<StartTag> tags;
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        if (at + 1 >= xml.size()) break;
        const char next = xml[at + 1];
        if (next == '!' || next == '?') {
            at = skip_declaration(xml, at);
            if (at == std::string_view::npos) break;
            continue;
        }
        if (next == '/') {
            ++at;
            continue;
        }
        StartTag tag;
        tag.start = at;
        std::size_t i = at + 1;
        while (i < xml.size() && !ends_name(xml[i])) ++i;
        tag.name = xml.substr(at + 1, i - at - 1);
        // Tags that are not wanted are still parsed to their end, because a '>' or '<' inside a
        // quoted value would otherwise be taken for markup. Only decoding and storing are left
        // out.
        const bool wanted = name.empty() || tag.name == name;
        for (;;) {
            while (i < xml.size() && is_space(xml[i])) ++i;
            // The early returns in this loop drop the tag being read and keep those completed
            // before it.
            if (i >= xml.size()) return tags;
            if (xml[i] == '>' || (xml[i] == '/' && i + 1 < xml.size() && xml[i + 1] == '>')) {
                tag.self_closing = xml[i] == '/';
                i += tag.self_closing ? 2 : 1;
                break;
            }
            const std::size_t name_start = i;
            while (i < xml.size() && !ends_name(xml[i])) ++i;
            TagAttribute attribute;
            attribute.name = xml.substr(name_start, i - name_start);
            while (i < xml.size() && is_space(xml[i])) ++i;
            if (i >= xml.size() || xml[i] != '=') return tags;
            ++i;
            while (i < xml.size() && is_space(xml[i])) ++i;
            if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return tags;
            const char quote = xml[i];
            const std::size_t close = xml.find(quote, i + 1);
            if (close == std::string_view::npos || attribute.name.empty()) return tags;
            // For <a b="cd"> at offset 0, value_start is 6 and value_end is 8, so the quotes stay
            // outside the range; the tag's end is 10.
            attribute.value_start = i + 1;
            attribute.value_end = close;
            if (wanted) attribute.value = resolve_references(xml.substr(i + 1, close - i - 1));
            i = close + 1;
            if (wanted) tag.attributes.push_back(std::move(attribute));
        }
        tag.end = i;
        at = i;
        if (wanted) tags.push_back(std::move(tag));
    }
    return tags;
}

// Takes plain text, not text already escaped: "&amp;" would come out as "&amp;amp;".
std::string attribute_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // An XML parser turns a literal line break or tab in an attribute value into a space;
            // written as a reference, it survives.
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += "&#9;"; break;
            default: out += c;
        }
    }
    return out;
}

// The quotes around the value are not replaced, and since both kinds are escaped, the new text
// also fits a single-quoted attribute.
TextEdit set_value(const TagAttribute& attribute, std::string_view value) {
    return {attribute.value_start, attribute.value_end, attribute_text(value)};
}

}  // namespace plyv::writer
