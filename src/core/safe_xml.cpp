/*
 * Turns bounded XML text into a flat vector of elements and gives read access to it.
 * parse_document checks size and forbidden declarations before it creates the platform reader,
 * then follows the reader's nodes with a stack of open element indices, which decides where
 * children and text are attached. An Element is just a tree pointer and an index, so the Document
 * must outlive the Elements taken from it.
 */
#include "core/safe_xml.h"

#include <cstdio>
#include <string>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/xml.h"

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
  // The subtraction is unsigned, so `i` must not exceed the text's size; the caller's scan stops
  // at the end at the latest.
  if (text.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = text[i + k];
    // Only the text is raised to upper case, so `word` must be given in capitals.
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

std::string hresult_text(platform::HResult h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(h));
  return buf;
}

[[noreturn]] void malformed(const std::string& what, const platform::XmlReader& reader) {
  const std::uint32_t line = reader.line_number(), column = reader.line_position();
  throw XmlParseError(what + " at line " + std::to_string(line) + ", column " + std::to_string(column), line,
                      column);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& Element::attributes() const {
  // A static empty list lets a null element return a reference that stays valid.
  static const std::vector<std::pair<std::string, std::string>> kNone;
  return tree_ ? data().attributes : kNone;
}

// A missing attribute and an empty one look the same here; attributes() tells them apart.
std::string Element::attribute(std::string_view name) const {
  for (const auto& [k, v] : attributes())
    if (k == name) return v;
  return {};
}

const std::string& Element::text() const {
  static const std::string kNone;
  return tree_ ? data().text : kNone;
}

std::vector<Element> Element::children() const {
  std::vector<Element> out;
  if (!tree_) return out;
  for (std::size_t i : data().children) out.emplace_back(tree_, i);
  return out;
}

Element Element::child(std::string_view name) const {
  if (!tree_) return {};
  for (std::size_t i : data().children)
    if (tree_->elements[i].name == name) return Element(tree_, i);
  return {};
}

Document parse_document(std::string_view text, std::size_t max_chars) {
  // A UTF-8 character takes at most four bytes, so the byte test rejects oversized text without
  // counting; with max_chars 10, 41 bytes already fail.
  if (text.size() > 4 * max_chars || char_count(text) > max_chars)
    throw std::invalid_argument("XML document exceeds the supported size");
  if (declares_type_or_entity(text))
    throw std::invalid_argument("XML declarations and entities are not supported");
  auto created = platform::xml().create_reader(text, {});
  if (!created.ok() || !created.value)
    throw std::runtime_error("the XML reader is unavailable (" + hresult_text(created.error) + ")");
  platform::XmlReader& reader = *created.value;
  auto tree = std::make_unique<detail::Tree>();
  std::vector<std::size_t> open;  // the elements not yet closed, innermost last
  platform::XmlNode node;
  // Every node takes at least one character of the text: a reader that reads
  // more nodes than that is not advancing (Wine's XmlLite repeats its last
  // node at the end of an unclosed document) and is stopped.
  for (std::size_t reads = 0;; ++reads) {
    // For a text of 10 bytes, reads 0 to 11 may run and the next one stops the loop.
    if (reads > text.size() + 1) malformed("malformed XML (the reader does not advance)", reader);
    const platform::HResult h = reader.read(node);
    if (h == platform::hr::s_false) break;
    if (platform::hr::failed(h)) {
      malformed(h == platform::xml_hr::undeclared_entity ? "undeclared entity"
                                                         : "malformed XML (" + hresult_text(h) + ")",
                reader);
    }
    switch (node.type) {
      case platform::XmlNodeType::element: {
        if (open.empty() && !tree->elements.empty()) malformed("more than one root element", reader);
        // Links are indices because push_back may move the elements; the root gets 0, which
        // Document::root relies on.
        const std::size_t index = tree->elements.size();
        tree->elements.push_back({std::move(node.name), std::move(node.attributes), {}, {}});
        if (!open.empty()) tree->elements[open.back()].children.push_back(index);
        // Only an element that will get an end tag node is pushed; a pushed `<a/>` would stay
        // open.
        if (!node.empty_element) open.push_back(index);
        break;
      }
      case platform::XmlNodeType::end_element:
        if (open.empty()) malformed("an end tag without its element", reader);
        open.pop_back();
        break;
      case platform::XmlNodeType::text:
      case platform::XmlNodeType::cdata:
        // Pieces are joined across child elements: `<a>x<b/>y</a>` gives a the text "xy".
        if (!open.empty()) tree->elements[open.back()].text += node.value;
        break;
      default:  // white space, comments, processing instructions, the declaration
        break;
    }
  }
  // The reader may report the end of input with elements still open, so this is checked here.
  if (!open.empty()) malformed("an element that is never closed", reader);
  if (tree->elements.empty()) throw XmlParseError("no root element", 0, 0);
  return Document(std::move(tree));
}

}  // namespace tavrin::core::safe_xml
