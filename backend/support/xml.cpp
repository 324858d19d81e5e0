// XML adapter: expat decides well-formedness, pugixml holds the tree, our writer serialises it.
#include "backend/support/xml.hpp"

#include <expat.h>

#include <vector>

namespace plyv::xml {
namespace {

// Stops at the first NUL, so s must be NUL-terminated. With attribute set, quotes, line feeds and
// tabs become references too: a parser turns a raw line feed or tab inside an attribute value into
// a space, while in text both survive as they are.
void escape_into(std::string& out, const char* s, bool attribute) {
    for (; *s; ++s) {
        char c = *s;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': if (attribute) out += "&quot;"; else out += c; break;
            case '\n': if (attribute) out += "&#10;"; else out += c; break;
            case '\r': out += "&#13;"; break;  // a raw one would be read back as a line feed
            case '\t': if (attribute) out += "&#09;"; else out += c; break;
            default: out += c;
        }
    }
}

// Comments and processing instructions do not count, so an element holding only those is written
// in the short form. A text node of blanks alone does count.
bool has_content(const pugi::xml_node& n) {
    for (auto child = n.first_child(); child; child = child.next_sibling()) {
        auto t = child.type();
        if (t == pugi::node_element || t == pugi::node_pcdata || t == pugi::node_cdata) return true;
    }
    return false;
}

// The caller passes empty as has_content() decided it; after a tag ending in ">" it must also
// write the end tag.
void open_tag(std::string& out, const pugi::xml_node& n, bool empty) {
    out += '<';
    out += n.name();
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
        out += ' ';
        out += a.name();
        out += "=\"";
        escape_into(out, a.value(), true);
        out += '"';
    }
    out += empty ? " />" : ">";
}

// Iterative so that deeply nested documents cannot exhaust the stack.
void serialise_into(std::string& out, const pugi::xml_node& top) {
    // Only elements with content get a frame, so each frame popped writes exactly one end tag.
    // next_child is the child still to be written, null once all are done.
    struct Frame { pugi::xml_node node; pugi::xml_node next_child; };
    std::vector<Frame> stack;
    auto enter = [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            // CDATA loses its section markers and comes out as escaped text: <![CDATA[a<b]]>
            // becomes a&lt;b.
            escape_into(out, n.value(), false);
            return;
        }
        if (n.type() != pugi::node_element) return;
        bool empty = !has_content(n);
        open_tag(out, n, empty);
        if (!empty) stack.push_back({n, n.first_child()});
    };
    enter(top);
    while (!stack.empty()) {
        auto& f = stack.back();
        if (!f.next_child) {
            out += "</";
            out += f.node.name();
            out += '>';
            stack.pop_back();
            continue;
        }
        auto child = f.next_child;
        // Advance the frame before calling enter(): that may push onto the stack and move its
        // storage, leaving f dangling.
        f.next_child = child.next_sibling();
        enter(child);
    }
}

}  // namespace

// The text's size must fit in an int, which Document::parse checks first. Naming UTF-8 here
// overrides any encoding the document declares, and XML_TRUE marks the text as complete, so an
// unfinished or empty document fails.
bool is_well_formed(std::string_view text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

std::optional<Document> Document::parse(std::string_view text) {
    // The size test comes first because is_well_formed narrows the size to int. Expat has to judge
    // the text before pugixml loads it, since pugixml accepts markup that is not well-formed.
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || !is_well_formed(text)) return std::nullopt;
    auto doc = std::make_unique<pugi::xml_document>();
    // Without parse_ws_pcdata the blanks and line ends between elements would be lost from the
    // serialised form.
    unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    auto result = doc->load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result || !doc->document_element()) return std::nullopt;
    return Document(std::move(doc));
}

// The node is a handle into the tree that doc_ owns, so it must not be used after that tree is
// gone.
Node Document::root() const { return doc_->document_element(); }

std::string Document::serialise() const { return xml::serialise(root()); }

std::string serialise(const Node& element) {
    std::string out;
    serialise_into(out, element);
    return out;
}

// Names match exactly, prefix and case included, and the first match wins. The pointer goes into
// attributes, so it lasts only until that vector changes.
const TagAttribute* Token::attribute(std::string_view attribute_name) const {
    for (const auto& a : attributes) {
        if (a.name == attribute_name) return &a;
    }
    return nullptr;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_name(char c) { return is_blank(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\''; }

}  // namespace

// The caller guarantees that text[pos] is '<'. Names and values are views into text, which must
// outlive the token; after false the token may be half filled. For <a x="1"/> at 0, the attribute
// spans 2 to 8, attributes_end is 8 and end is 10.
bool read_tag(std::string_view text, std::size_t pos, Token& token) {
    const std::size_t n = text.size();
    token.start = pos;
    token.attributes.clear();
    token.self_closing = false;
    const bool closing = pos + 1 < n && text[pos + 1] == '/';
    std::size_t at = pos + (closing ? 2 : 1);
    const std::size_t name_start = at;
    while (at < n && !ends_name(text[at])) ++at;
    if (at == name_start) return false;
    token.name = text.substr(name_start, at - name_start);
    token.kind = closing ? Token::EndTag : Token::StartTag;
    while (true) {
        // Where the previous piece ended. It becomes the next attribute's start, so cutting that
        // attribute out takes its leading blanks along, and it shows whether any blank was there.
        // It also becomes attributes_end, which thus lies before any blanks preceding the closing
        // bracket.
        const std::size_t blanks = at;
        while (at < n && is_blank(text[at])) ++at;
        if (at >= n) return false;
        if (text[at] == '>') {
            token.attributes_end = blanks;
            token.end = at + 1;
            return true;
        }
        // A slash without '>' right after it falls through and is refused below, as it cannot
        // begin an attribute name.
        if (!closing && text[at] == '/' && at + 1 < n && text[at + 1] == '>') {
            token.attributes_end = blanks;
            token.self_closing = true;
            token.end = at + 2;
            return true;
        }
        if (closing || at == blanks) return false;  // attributes are separated by blanks
        const std::size_t attribute_name = at;
        while (at < n && !ends_name(text[at])) ++at;
        if (at == attribute_name) return false;
        TagAttribute attribute;
        attribute.start = blanks;
        attribute.name = text.substr(attribute_name, at - attribute_name);
        while (at < n && is_blank(text[at])) ++at;
        if (at >= n || text[at] != '=') return false;
        ++at;
        while (at < n && is_blank(text[at])) ++at;
        if (at >= n || (text[at] != '"' && text[at] != '\'')) return false;
        // Only the same quote character closes the value, so the other kind and '>' may stand
        // inside it.
        const std::size_t close = text.find(text[at], at + 1);
        if (close == std::string_view::npos) return false;
        attribute.value = text.substr(at + 1, close - at - 1);
        if (attribute.value.find('<') != std::string_view::npos) return false;
        at = close + 1;
        attribute.end = at;
        token.attributes.push_back(attribute);
    }
}

// Tokens adjoin without gaps, so their spans joined together give the text back. One Token is
// reused for all visits: a visitor must copy what it wants to keep. End tags are not matched
// against start tags here, and an empty text returns true without a visit.
bool tokenize(std::string_view text, const std::function<void(const Token&)>& visit) {
    Token token;
    const std::size_t n = text.size();
    // The search starts after the opening marker, so that the dashes of <!--> cannot serve as both
    // opening and close.
    auto opaque_until = [&](std::size_t from, std::string_view close) {
        const std::size_t at = text.find(close, from);
        if (at == std::string_view::npos) return false;
        token.kind = Token::Other;
        token.end = at + close.size();
        return true;
    };
    std::size_t pos = 0;
    while (pos < n) {
        token.start = pos;
        token.attributes.clear();
        token.self_closing = false;
        token.name = {};
        // The order of these tests matters: comments and CDATA also begin with "<!" and would
        // otherwise be scanned as a document type.
        if (text[pos] != '<') {
            std::size_t lt = text.find('<', pos);
            token.kind = Token::Text;
            token.end = lt == std::string_view::npos ? n : lt;
        } else if (text.compare(pos, 4, "<!--") == 0) {
            if (!opaque_until(pos + 4, "-->")) return false;
        } else if (text.compare(pos, 9, "<![CDATA[") == 0) {
            if (!opaque_until(pos + 9, "]]>")) return false;
        } else if (text.compare(pos, 2, "<?") == 0) {
            if (!opaque_until(pos + 2, "?>")) return false;
        } else if (text.compare(pos, 2, "<!") == 0) {
            // The document type, with an internal subset in brackets whose declarations may hold '>'.
            std::size_t at = pos + 2;
            // A '>' ends the document type only outside quotes and brackets. In <!DOCTYPE a
            // [<!ENTITY b "]>">]> the quoted "]>" is skipped, the next '>' is at depth 1, and the
            // last one, at depth 0, ends the token.
            char quote = 0;
            int depth = 0;
            for (; at < n; ++at) {
                const char c = text[at];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            if (at >= n) return false;
            token.kind = Token::Other;
            token.end = at + 1;
        } else if (!read_tag(text, pos, token)) {
            return false;
        }
        visit(token);
        pos = token.end;
    }
    return true;
}

void set_attribute(Node element, const char* name, std::string_view value) {
    // pugixml takes a NUL-terminated string, which a string_view need not be; a value holding a
    // NUL is cut there.
    std::string v(value);
    auto attr = element.attribute(name);
    if (!attr) attr = element.append_attribute(name);
    attr.set_value(v.c_str());
}

}  // namespace plyv::xml
