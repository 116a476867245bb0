#pragma once
// XML helpers of the answer parsers: documents, child lookups and their errors.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "zelto/s3/error.hpp"

namespace zelto::s3::utils {

using error::ValidationErr;

// Parses one XML document (no DTD processing); a malformed one is XmlParseError.
std::expected<std::shared_ptr<pugi::xml_document>, ValidationErr> parse_xml(std::string_view body);

// The concatenated text and CDATA children of an element; none when it has none.
std::optional<std::string> element_text(const pugi::xml_node& element);

// On the first direct child element named `tag`.
std::string get_text_default(const pugi::xml_node& element, std::string_view tag);
std::optional<std::string> get_text_option(const pugi::xml_node& element, std::string_view tag);
std::expected<std::string, ValidationErr> get_text_result(const pugi::xml_node& element, std::string_view tag);

}  // namespace zelto::s3::utils

namespace zelto::s3::utils::xml {

// Positions of an element's children by name; positions count every child node.
class XmlElementIndex {
public:
    static XmlElementIndex from(const pugi::xml_node& element);
    std::optional<std::size_t> get_first(std::string_view name) const;
    const std::vector<std::size_t>* get(std::string_view name) const;

private:
    std::unordered_map<std::string, std::vector<std::size_t>> children_;
};

class Element {
public:
    static Element from(pugi::xml_node inner) { return Element(inner); }

    std::string_view name() const { return inner_.name(); }
    const pugi::xml_node& inner() const noexcept { return inner_; }
    std::optional<std::string> get_child_text(std::string_view tag) const;
    std::optional<std::string> get_child_text_cow(std::string_view tag) const { return get_child_text(tag); }
    std::expected<std::string, ValidationErr> get_child_text_or_error(std::string_view tag) const;
    std::expected<std::string, ValidationErr> get_child_text_cow_or_error(std::string_view tag) const {
        return get_child_text_or_error(tag);
    }
    std::optional<Element> get_child(std::string_view tag) const;
    std::vector<std::pair<std::size_t, Element>> get_matching_children(std::string_view tag) const;
    std::vector<pugi::xml_node> get_xmltree_children() const;

private:
    explicit Element(pugi::xml_node inner);
    pugi::xml_node child_at(std::size_t pos) const;

    pugi::xml_node inner_;
    XmlElementIndex index_;
};

// Merges two position-ordered lists back into document order (the second wins ties).
std::vector<Element> merge_xml_elements(const std::vector<std::pair<std::size_t, Element>>& a,
                                        const std::vector<std::pair<std::size_t, Element>>& b);

}  // namespace zelto::s3::utils::xml
