// The bounded XML reader: a document type or entity declaration anywhere is
// refused before parsing, every other input parses or fails cleanly.
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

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

// Every element once, without recursion (a document may nest deeply).
std::size_t walk(const safe_xml::Element& root) {
  std::size_t count = 0;
  std::vector<safe_xml::Element> pending{root};
  while (!pending.empty()) {
    safe_xml::Element n = pending.back();
    pending.pop_back();
    check(static_cast<bool>(n), "a null element in the tree");
    check(++count < 1000000, "the tree is finite");
    for (const auto& a : n.attributes()) check(!a.first.empty(), "an attribute without a name");
    for (const auto& c : n.children()) pending.push_back(c);
  }
  return count;
}

// The reader runs on the platform's XML facility.
struct SimFirst {
  SimFirst() { tavrin::fuzz::install_sim(); }
} g_sim;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  const bool declared = has_declaration(text);
  try {
    safe_xml::Document doc = safe_xml::parse_document(text, 65536);
    check(!declared, "a document type or entity declaration was parsed", text);
    walk(doc.root());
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
