#include "core/safe_xml.h"

#include <string>

namespace tavrin::core::safe_xml {

namespace {

// Characters, not bytes: every byte that does not continue a UTF-8 sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool word_at(std::string_view text, std::size_t i, std::string_view word) {
  if (text.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = text[i + k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[k]) return false;
  }
  return true;
}

bool declares_type_or_entity(std::string_view text) {
  for (std::size_t i = text.find("<!"); i != std::string_view::npos; i = text.find("<!", i + 2)) {
    std::size_t j = i + 2;
    while (j < text.size() && is_space(text[j])) ++j;
    if (word_at(text, j, "DOCTYPE") || word_at(text, j, "ENTITY")) return true;
  }
  return false;
}

}  // namespace

Document parse_document(std::string_view text, std::size_t max_chars) {
  if (text.size() > 4 * max_chars || char_count(text) > max_chars)
    throw std::invalid_argument("XML document exceeds the supported size");
  if (declares_type_or_entity(text))
    throw std::invalid_argument("XML declarations and entities are not supported");
  auto doc = std::make_unique<pugi::xml_document>();
  // pugixml is non-validating and never loads anything from outside; entity
  // references other than the predefined ones are left unexpanded.
  pugi::xml_parse_result r =
      doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r)
    throw XmlParseError(std::string(r.description()) + " at offset " + std::to_string(r.offset), r.offset);
  if (!doc->document_element()) throw XmlParseError("no root element", 0);
  return Document(std::move(doc));
}

}  // namespace tavrin::core::safe_xml
