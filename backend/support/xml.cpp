// XML adapter: expat decides well-formedness, pugixml holds the tree, our writer serialises it.
#include "backend/support/xml.hpp"

#include <expat.h>

#include <vector>

namespace plyv::xml {
namespace {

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

bool has_content(const pugi::xml_node& n) {
    for (auto child = n.first_child(); child; child = child.next_sibling()) {
        auto t = child.type();
        if (t == pugi::node_element || t == pugi::node_pcdata || t == pugi::node_cdata) return true;
    }
    return false;
}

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
    struct Frame { pugi::xml_node node; pugi::xml_node next_child; };
    std::vector<Frame> stack;
    auto enter = [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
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
        f.next_child = child.next_sibling();
        enter(child);
    }
}

}  // namespace

bool is_well_formed(std::string_view text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

std::optional<Document> Document::parse(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || !is_well_formed(text)) return std::nullopt;
    auto doc = std::make_unique<pugi::xml_document>();
    unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    auto result = doc->load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result || !doc->document_element()) return std::nullopt;
    return Document(std::move(doc));
}

Node Document::root() const { return doc_->document_element(); }

std::string Document::serialise() const { return xml::serialise(root()); }

std::string serialise(const Node& element) {
    std::string out;
    serialise_into(out, element);
    return out;
}

void set_attribute(Node element, const char* name, std::string_view value) {
    std::string v(value);
    auto attr = element.attribute(name);
    if (!attr) attr = element.append_attribute(name);
    attr.set_value(v.c_str());
}

}  // namespace plyv::xml
