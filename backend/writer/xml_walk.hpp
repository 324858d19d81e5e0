// Document-order walk over the elements of a parsed metadata document, without recursion.
#pragma once

#include <cstring>

#include "backend/support/xml.hpp"

namespace plyv::writer {

// Calls fn on `top` and every element below it, in document order. Iterative, so a deeply nested
// document cannot exhaust the stack.
template <typename Fn>
void for_each_element(xml::Node top, Fn&& fn) {
    xml::Node node = top;
    while (node) {
        if (node.type() == pugi::node_element) fn(node);
        if (xml::Node child = node.first_child()) {
            node = child;
            continue;
        }
        while (node != top && !node.next_sibling()) node = node.parent();
        if (node == top) break;
        node = node.next_sibling();
    }
}

// Calls fn on every element named `name` at or below `top`, in document order.
template <typename Fn>
void for_each_named(xml::Node top, const char* name, Fn&& fn) {
    for_each_element(top, [&](xml::Node element) {
        if (std::strcmp(element.name(), name) == 0) fn(element);
    });
}

}  // namespace plyv::writer
