// Bounded parsing of small XML documents the system did not write (event rows,
// a driver feed, a gateway's answer, task definitions). Document type and
// entity declarations, which none of them needs, are refused before parsing,
// and the platform's reader prohibits them as well, so nothing is ever
// declared, expanded or fetched from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::core::safe_xml {

inline constexpr std::size_t MAX_CHARS = 2097152;

// A malformed document: the reader's description and where the fault is.
class XmlParseError : public std::runtime_error {
 public:
  XmlParseError(const std::string& what, std::uint32_t line, std::uint32_t column)
      : std::runtime_error(what), line_(line), column_(column) {}
  std::uint32_t line() const { return line_; }
  std::uint32_t column() const { return column_; }

 private:
  std::uint32_t line_;
  std::uint32_t column_;
};

namespace detail {
struct ElementData {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the character data (text and CDATA) directly inside, in order
  std::vector<std::size_t> children;
};
// Every element of one document, the root first. Kept flat, so that a deeply
// nested document is freed without recursion.
struct Tree {
  std::vector<ElementData> elements;
};
}  // namespace detail

// One element of a parsed document; a null element (from child() when there is
// none) is false and has an empty name, no attributes and no children.
class Element {
 public:
  Element() = default;
  Element(const detail::Tree* tree, std::size_t index) : tree_(tree), index_(index) {}
  explicit operator bool() const { return tree_ != nullptr; }
  // The qualified name (prefix:local).
  const char* name() const { return tree_ ? data().name.c_str() : ""; }
  // The attributes in document order, namespace declarations included.
  const std::vector<std::pair<std::string, std::string>>& attributes() const;
  // The value of the attribute of that qualified name; "" when there is none.
  std::string attribute(std::string_view name) const;
  // The character data directly inside this element (not its children's).
  const std::string& text() const;
  std::vector<Element> children() const;
  // The first child element of that qualified name, or a null element.
  Element child(std::string_view name) const;

 private:
  const detail::ElementData& data() const { return tree_->elements[index_]; }
  const detail::Tree* tree_ = nullptr;
  std::size_t index_ = 0;
};

// A parsed document; it owns the elements that root() reaches.
class Document {
 public:
  explicit Document(std::unique_ptr<detail::Tree> tree) : tree_(std::move(tree)) {}
  Element root() const { return tree_->elements.empty() ? Element() : Element(tree_.get(), 0); }

 private:
  std::unique_ptr<detail::Tree> tree_;
};

// The parsed document of `text` (UTF-8). Throws std::invalid_argument "XML
// document exceeds the supported size" for more than `max_chars` characters,
// "XML declarations and entities are not supported" when "<!" followed by
// optional white space and DOCTYPE or ENTITY (any case) appears anywhere, and
// XmlParseError for a malformed document (an undeclared entity included) or
// one without a root element.
Document parse_document(std::string_view text, std::size_t max_chars = MAX_CHARS);

}  // namespace tavrin::core::safe_xml
