// Bounded parsing of small XML documents the system did not write (event rows,
// a driver feed, a gateway's answer, task definitions). Document type and
// entity declarations, which none of them needs, are refused before parsing,
// and the parser never fetches anything from outside.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <pugixml.hpp>

namespace tavrin::core::safe_xml {

inline constexpr std::size_t MAX_CHARS = 2097152;

// A malformed document: the parser's description and the offset of the fault.
class XmlParseError : public std::runtime_error {
 public:
  XmlParseError(const std::string& what, std::ptrdiff_t offset) : std::runtime_error(what), offset_(offset) {}
  std::ptrdiff_t offset() const { return offset_; }

 private:
  std::ptrdiff_t offset_;
};

// A parsed document; it owns the nodes that root() reaches.
class Document {
 public:
  explicit Document(std::unique_ptr<pugi::xml_document> doc) : doc_(std::move(doc)) {}
  pugi::xml_node root() const { return doc_->document_element(); }

 private:
  std::unique_ptr<pugi::xml_document> doc_;
};

// The parsed document of `text` (UTF-8). Throws std::invalid_argument "XML
// document exceeds the supported size" for more than `max_chars` characters,
// "XML declarations and entities are not supported" when "<!" followed by
// optional white space and DOCTYPE or ENTITY (any case) appears anywhere, and
// XmlParseError for a malformed document.
Document parse_document(std::string_view text, std::size_t max_chars = MAX_CHARS);

}  // namespace tavrin::core::safe_xml
