/*
 * Parses XML bodies and reads the text of child elements. The free functions look a tag up by name
 * on each call, while Element indexes its children once and also keeps their positions, so that
 * differently named siblings can be put back in document order. Nodes and Elements are handles
 * into the document that parse_xml returns, so its shared pointer must be held for as long as they
 * are used. Lookups that return an error tell a missing tag apart from a tag without text.
 */
#include "zelto/s3/utils/xml.hpp"

#include <fmt/format.h>

namespace zelto::s3::utils {

std::expected<std::shared_ptr<pugi::xml_document>, ValidationErr> parse_xml(std::string_view body) {
    // load_buffer copies the body into the document, so the caller's buffer may go away after the
    // call.
    auto doc = std::make_shared<pugi::xml_document>();
    // No DTD, no entity expansion beyond the five predefined ones.
    auto res = doc->load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
    if (!res) {
        return std::unexpected(ValidationErr::xml_parse_error(
            fmt::format("{} at offset {}", res.description(), static_cast<long long>(res.offset))));
    }
    if (!doc->document_element()) return std::unexpected(ValidationErr::xml_parse_error("no root element"));
    return doc;
}

std::optional<std::string> element_text(const pugi::xml_node& element) {
    std::optional<std::string> out;
    for (auto c : element.children()) {
        // Joins the direct text and CDATA pieces and ignores text inside nested elements: for
        // a<b>x</b>c the result is ac. With no such piece the optional stays empty, which is how
        // an empty element differs from one holding text.
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            if (!out) out.emplace();
            *out += c.value();
        }
    }
    return out;
}

std::string get_text_default(const pugi::xml_node& element, std::string_view tag) {
    return get_text_option(element, tag).value_or(std::string());
}

std::optional<std::string> get_text_option(const pugi::xml_node& element, std::string_view tag) {
    // pugixml wants a null-terminated name, which a string_view does not promise, hence the
    // temporary string. Only the first child with this tag is considered.
    auto child = element.child(std::string(tag).c_str());
    if (!child) return std::nullopt;
    return element_text(child);
}

std::expected<std::string, ValidationErr> get_text_result(const pugi::xml_node& element, std::string_view tag) {
    auto child = element.child(std::string(tag).c_str());
    if (!child) return std::unexpected(ValidationErr::xml_error(fmt::format("<{}> tag not found", tag)));
    auto t = element_text(child);
    if (!t) return std::unexpected(ValidationErr::xml_error(fmt::format("text of <{}> tag not found", tag)));
    return std::move(*t);
}

}  // namespace zelto::s3::utils

namespace zelto::s3::utils::xml {

XmlElementIndex XmlElementIndex::from(const pugi::xml_node& element) {
    XmlElementIndex idx;
    std::size_t pos = 0;
    for (auto c : element.children()) {
        if (c.type() == pugi::node_element) idx.children_[c.name()].push_back(pos);
        // Counts every child, text nodes included, because child_at and get_matching_children
        // count the same way. For the children text, A, B, A the index holds 1 and 3 for A and 2
        // for B.
        ++pos;
    }
    return idx;
}

std::optional<std::size_t> XmlElementIndex::get_first(std::string_view name) const {
    auto v = get(name);
    if (!v || v->empty()) return std::nullopt;
    return v->front();
}

// Returns null for an unknown name. The pointer refers into the index and is valid only while that
// index lives.
const std::vector<std::size_t>* XmlElementIndex::get(std::string_view name) const {
    auto it = children_.find(std::string(name));
    return it == children_.end() ? nullptr : &it->second;
}

Element::Element(pugi::xml_node inner) : inner_(inner), index_(XmlElementIndex::from(inner)) {}

// Walks the siblings from the start, so the cost grows with pos. A position past the end gives an
// empty node.
pugi::xml_node Element::child_at(std::size_t pos) const {
    std::size_t i = 0;
    for (auto c : inner_.children()) {
        if (i++ == pos) return c;
    }
    return {};
}

std::optional<std::string> Element::get_child_text(std::string_view tag) const {
    auto pos = index_.get_first(tag);
    if (!pos) return std::nullopt;
    return element_text(child_at(*pos));
}

std::expected<std::string, ValidationErr> Element::get_child_text_or_error(std::string_view tag) const {
    auto pos = index_.get_first(tag);
    if (!pos) return std::unexpected(ValidationErr::xml_error(fmt::format("<{}> tag not found", tag)));
    auto t = element_text(child_at(*pos));
    if (!t) return std::unexpected(ValidationErr::xml_error(fmt::format("text of <{}> tag not found", tag)));
    return std::move(*t);
}

std::optional<Element> Element::get_child(std::string_view tag) const {
    auto pos = index_.get_first(tag);
    if (!pos) return std::nullopt;
    return Element(child_at(*pos));
}

std::vector<std::pair<std::size_t, Element>> Element::get_matching_children(std::string_view tag) const {
    std::vector<std::pair<std::size_t, Element>> out;
    auto v = index_.get(tag);
    if (!v) return out;
    // The indexed positions are in ascending order, so a single walk with the cursor k finds them
    // all. Each position is returned with its element for use in merging.
    std::size_t i = 0, k = 0;
    for (auto c : inner_.children()) {
        if (k < v->size() && (*v)[k] == i) {
            out.emplace_back(i, Element(c));
            ++k;
        }
        ++i;
    }
    return out;
}

std::vector<pugi::xml_node> Element::get_xmltree_children() const {
    std::vector<pugi::xml_node> out;
    for (auto c : inner_.children())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

// Merges two lists by position. Both must be in ascending order and come from the same parent, as
// get_matching_children delivers them. With a at 0 and 3 and b at 1, the result is a, b, a.
std::vector<Element> merge_xml_elements(const std::vector<std::pair<std::size_t, Element>>& a,
                                        const std::vector<std::pair<std::size_t, Element>>& b) {
    std::vector<Element> out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // On equal positions b goes first; lists made from two different tags of one parent never
        // share a position.
        if (a[i].first < b[j].first) out.push_back(a[i++].second);
        else out.push_back(b[j++].second);
    }
    while (i < a.size()) out.push_back(a[i++].second);
    while (j < b.size()) out.push_back(b[j++].second);
    return out;
}

}  // namespace zelto::s3::utils::xml
