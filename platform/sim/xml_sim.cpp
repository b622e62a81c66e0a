// Simulated Xml: pugixml parses the document, and the node stream XmlLite
// would read is made from its tree, with XmlLite's rules where pugixml is more
// lenient: a document type declaration is prohibited, only the predefined
// entities and character references are known, one root element, no text
// outside it, and the element depth limit.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim_context.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/xml.h"

namespace tavrin::platform::sim {

namespace {

constexpr HResult kSyntax = 0xC00CEE2D;           // WC_E_SYNTAX
constexpr HResult kSemicolon = 0xC00CEE22;        // WC_E_SEMICOLON
constexpr HResult kXmlCharacter = 0xC00CEE2B;     // WC_E_XMLCHARACTER
constexpr HResult kRootElement = 0xC00CEE3A;      // WC_E_ROOTELEMENT
constexpr HResult kElementMatch = 0xC00CEE3B;     // WC_E_ELEMENTMATCH
constexpr HResult kUniqueAttribute = 0xC00CEE3C;  // WC_E_UNIQUEATTRIBUTE

bool xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Expands the predefined entities and character references of raw character
// data; anything else after "&" fails as XmlLite fails it.
HResult expand(const char* raw, std::string& out) {
  out.clear();
  for (const char* p = raw; *p; ++p) {
    if (*p != '&') {
      out += *p;
      continue;
    }
    const char* end = p + 1;
    while (*end && *end != ';' && *end != '&' && *end != '<' && (end - p) < 64) ++end;
    if (*end != ';') return kSemicolon;
    std::string name(p + 1, end);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hexa = name[1] == 'x';
      std::size_t i = hexa ? 2 : 1;
      if (i >= name.size()) return kSyntax;
      std::uint64_t cp = 0;
      for (; i < name.size(); ++i) {
        char c = name[i];
        int d = c >= '0' && c <= '9'           ? c - '0'
                : hexa && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hexa && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
        if (d < 0) return kSyntax;
        cp = cp * (hexa ? 16 : 10) + static_cast<unsigned>(d);
        if (cp > 0x10FFFF) return kXmlCharacter;
      }
      if (!xml_char(static_cast<std::uint32_t>(cp))) return kXmlCharacter;
      utf16::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return xml_hr::undeclared_entity;
    }
    p = end;
  }
  return hr::s_ok;
}

bool all_white(const char* s) {
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

struct Positioned {
  XmlNode node;
  std::ptrdiff_t offset = 0;
};

class SimXmlReader final : public XmlReader {
 public:
  SimXmlReader(std::string text, const XmlReaderOptions& options) : text_(std::move(text)) {
    for (std::size_t i = 0; i < text_.size(); ++i)
      if (text_[i] == '\n') line_starts_.push_back(static_cast<std::ptrdiff_t>(i + 1));
    build(options);
  }

  HResult read(XmlNode& node) override {
    if (!nodes_.empty()) {
      node = std::move(nodes_.front().node);
      at_ = nodes_.front().offset;
      nodes_.pop_front();
      return hr::s_ok;
    }
    if (failure_ != hr::s_ok) {
      at_ = failure_offset_;
      return failure_;
    }
    return hr::s_false;
  }
  std::uint32_t line_number() const override { return static_cast<std::uint32_t>(line_of(at_) + 1); }
  std::uint32_t line_position() const override {
    return static_cast<std::uint32_t>(at_ - line_starts_[line_of(at_)] + 1);
  }

 private:
  std::size_t line_of(std::ptrdiff_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  }

  void fail(HResult code, std::ptrdiff_t offset) {
    // A malformed document reads as nothing but its failure.
    nodes_.clear();
    failure_ = code;
    failure_offset_ = offset;
  }

  void build(const XmlReaderOptions& options) {
    pugi::xml_document doc;
    const unsigned flags = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                           pugi::parse_declaration | pugi::parse_doctype | pugi::parse_ws_pcdata |
                           pugi::parse_eol | pugi::parse_wconv_attribute;
    pugi::xml_parse_result r = doc.load_buffer(text_.data(), text_.size(), flags, pugi::encoding_utf8);
    if (!r) {
      fail(r.status == pugi::status_end_element_mismatch ? kElementMatch : kSyntax, r.offset);
      return;
    }
    // pugixml drops character data outside the root element; XmlLite refuses
    // it. Before the root only the declaration, processing instructions,
    // comments and white space may stand.
    if (pugi::xml_node root = doc.document_element()) {
      const std::ptrdiff_t end = root.offset_debug();
      for (std::ptrdiff_t i = 0; i >= 0 && i < end;) {
        const char c = text_[static_cast<std::size_t>(i)];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          ++i;
        } else if (text_.compare(static_cast<std::size_t>(i), 2, "<?") == 0) {
          auto close = text_.find("?>", static_cast<std::size_t>(i));
          i = close == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(close + 2);
        } else if (text_.compare(static_cast<std::size_t>(i), 4, "<!--") == 0) {
          auto close = text_.find("-->", static_cast<std::size_t>(i));
          i = close == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(close + 3);
        } else if (c == '<') {
          break;  // the root element's own start (offset_debug may point past "<")
        } else {
          return fail(kSyntax, i);
        }
      }
    }
    struct Frame {
      pugi::xml_node node;
      pugi::xml_node next;
      std::uint32_t depth;
    };
    int roots = 0;
    std::vector<Frame> stack{{doc, doc.first_child(), 0}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (!top.next) {
        pugi::xml_node done = top.node;
        stack.pop_back();
        if (done.type() == pugi::node_element && done.first_child()) {
          Positioned p;
          p.node.type = XmlNodeType::end_element;
          p.node.name = done.name();
          p.offset = done.offset_debug();
          nodes_.push_back(std::move(p));
        }
        continue;
      }
      pugi::xml_node n = top.next;
      top.next = n.next_sibling();
      const bool at_top = top.node == doc;
      const std::uint32_t depth = top.depth;
      Positioned p;
      p.offset = n.offset_debug();
      std::string value;
      switch (n.type()) {
        case pugi::node_doctype:
          return fail(xml_hr::dtd_prohibited, p.offset);
        case pugi::node_declaration:
          p.node.type = XmlNodeType::xml_declaration;
          p.node.name = "xml";
          for (pugi::xml_attribute a : n.attributes()) p.node.attributes.emplace_back(a.name(), a.value());
          break;
        case pugi::node_pi:
          p.node.type = XmlNodeType::processing_instruction;
          p.node.name = n.name();
          p.node.value = n.value();
          break;
        case pugi::node_comment:
          p.node.type = XmlNodeType::comment;
          p.node.value = n.value();
          break;
        case pugi::node_cdata:
          if (at_top) return fail(kSyntax, p.offset);
          p.node.type = XmlNodeType::cdata;
          p.node.value = n.value();
          break;
        case pugi::node_pcdata:
          if (all_white(n.value())) {
            p.node.type = XmlNodeType::whitespace;
            p.node.value = n.value();
            break;
          }
          if (at_top) return fail(kSyntax, p.offset);
          if (HResult e = expand(n.value(), value); e != hr::s_ok) return fail(e, p.offset);
          p.node.type = XmlNodeType::text;
          p.node.value = std::move(value);
          break;
        case pugi::node_element: {
          if (at_top && ++roots > 1) return fail(kRootElement, p.offset);
          if (options.max_element_depth != 0 && depth + 1 > options.max_element_depth)
            return fail(xml_hr::max_element_depth, p.offset);
          p.node.type = XmlNodeType::element;
          p.node.name = n.name();
          for (pugi::xml_attribute a : n.attributes()) {
            if (HResult e = expand(a.value(), value); e != hr::s_ok) return fail(e, p.offset);
            // pugixml keeps a repeated attribute; XmlLite refuses the element.
            for (const auto& [seen, v] : p.node.attributes)
              if (seen == a.name()) return fail(kUniqueAttribute, p.offset);
            p.node.attributes.emplace_back(a.name(), value);
          }
          p.node.empty_element = !n.first_child();
          nodes_.push_back(std::move(p));
          stack.push_back({n, n.first_child(), depth + 1});
          continue;
        }
        default:
          continue;
      }
      nodes_.push_back(std::move(p));
    }
  }

  std::string text_;
  std::vector<std::ptrdiff_t> line_starts_{0};
  std::deque<Positioned> nodes_;
  HResult failure_ = hr::s_ok;
  std::ptrdiff_t failure_offset_ = 0;
  std::ptrdiff_t at_ = 0;
};

class SimXml final : public Xml {
 public:
  Result<std::unique_ptr<XmlReader>> create_reader(std::string_view utf8,
                                                   const XmlReaderOptions& options) override {
    return Result<std::unique_ptr<XmlReader>>::success(
        std::make_unique<SimXmlReader>(std::string(utf8), options));
  }
};

}  // namespace

std::unique_ptr<platform::Xml> make_xml(std::shared_ptr<SimContext>) { return std::make_unique<SimXml>(); }

}  // namespace tavrin::platform::sim
