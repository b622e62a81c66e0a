// Facility: Xml. A forward-only reader over one UTF-8 document held in memory,
// as XmlLite's IXmlReader gives it: CreateXmlReader, the input forced to UTF-8,
// XmlReaderProperty_DtdProcessing set to DtdProcessing_Prohibit (a document
// type declaration is an error, so no entity is ever declared or fetched) and
// XmlReaderProperty_MaxElementDepth, then Read node by node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/hresult.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

// XmlNodeType, with XmlLite's numbers.
enum class XmlNodeType : int {
  none = 0,
  element = 1,
  text = 3,
  cdata = 4,
  processing_instruction = 7,
  comment = 8,
  document_type = 10,
  whitespace = 13,
  end_element = 15,
  xml_declaration = 17,
};

// XmlLite's failure codes that callers tell apart; any other failure is a
// malformed document.
namespace xml_hr {
inline constexpr HResult undeclared_entity = 0xC00CEE47;  // WC_E_UNDECLAREDENTITY
inline constexpr HResult dtd_prohibited = 0xC00CEE4F;     // WC_E_DTDPROHIBITED
inline constexpr HResult max_element_depth = 0xC00CEE81;  // SC_E_MAXELEMENTDEPTH
}  // namespace xml_hr

// One node as Read leaves the reader on it.
struct XmlNode {
  XmlNodeType type = XmlNodeType::none;
  // The qualified name (prefix:local) of an element or end element, the target
  // of a processing instruction; empty otherwise.
  std::string name;
  // The character data of text, CDATA, white space and comments (entity and
  // character references expanded, line ends as "\n"), a processing
  // instruction's data.
  std::string value;
  // An element's attributes in document order, by qualified name, with
  // namespace declarations among them; values expanded and normalised.
  std::vector<std::pair<std::string, std::string>> attributes;
  // IsEmptyElement: "<a/>", after which no end element comes.
  bool empty_element = false;
};

class XmlReader {
 public:
  virtual ~XmlReader() = default;
  // IXmlReader::Read: S_OK with the next node in `node`, S_FALSE at the end
  // of the document, a failure code (WC_E_..., MX_E_..., NC_E_...) for a
  // malformed one, after which the reader stays failed.
  [[nodiscard]] virtual HResult read(XmlNode& node) = 0;
  // GetLineNumber / GetLinePosition: where the current node, or the fault, is
  // (both from 1).
  virtual std::uint32_t line_number() const = 0;
  virtual std::uint32_t line_position() const = 0;
};

struct XmlReaderOptions {
  // XmlReaderProperty_MaxElementDepth: elements nested deeper fail with
  // SC_E_MAXELEMENTDEPTH; 0 for no limit.
  std::uint32_t max_element_depth = 0;
};

class Xml {
 public:
  virtual ~Xml() = default;
  // CreateXmlReader on a copy of `utf8`. The error is an HRESULT (the reader
  // component missing or refusing its properties).
  virtual Result<std::unique_ptr<XmlReader>> create_reader(std::string_view utf8,
                                                           const XmlReaderOptions& options) = 0;
};

}  // namespace tavrin::platform
