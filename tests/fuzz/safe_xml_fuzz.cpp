// The bounded XML reader: a document type or entity declaration anywhere is
// refused before parsing, every other input parses or fails cleanly.
#include <cctype>
#include <stdexcept>
#include <string>

#include "core/safe_xml.h"
#include "fuzz_support.h"

using tavrin::fuzz::check;
namespace safe_xml = tavrin::core::safe_xml;

namespace {

// "<!" then optional white space then DOCTYPE or ENTITY in any case.
bool has_declaration(std::string_view t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '<' || t[i + 1] != '!') continue;
    std::size_t j = i + 2;
    while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    for (std::string_view word : {"DOCTYPE", "ENTITY"}) {
      if (t.size() - j < word.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k)
        same = std::toupper(static_cast<unsigned char>(t[j + k])) == word[k];
      if (same) return true;
    }
  }
  return false;
}

std::size_t walk(pugi::xml_node n, int depth) {
  check(depth < 100000, "the tree is finite");
  std::size_t count = 1;
  for (pugi::xml_attribute a : n.attributes()) count += std::string_view(a.value()).size() > 0;
  for (pugi::xml_node c : n.children()) count += walk(c, depth + 1);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  const bool declared = has_declaration(text);
  try {
    safe_xml::Document doc = safe_xml::parse_document(text, 65536);
    check(!declared, "a document type or entity declaration was parsed", text);
    walk(doc.root(), 0);
  } catch (const safe_xml::XmlParseError&) {
    check(!declared, "a declaration reached the parser", text);
  } catch (const std::invalid_argument& e) {
    std::string what = e.what();
    check(what == "XML declarations and entities are not supported" ||
              what == "XML document exceeds the supported size",
          "an unknown refusal", what);
    if (what == "XML declarations and entities are not supported")
      check(declared, "a refusal without a declaration", text);
    else
      check(text.size() > 65536, "a size refusal of a small document");
  }
  return 0;
}
