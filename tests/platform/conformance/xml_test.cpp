// The XML reader: one table of documents read the same by every backend
// (XmlLite on Windows, pugixml behind the sim), and the refusals that keep a
// document from declaring anything.
#include <gtest/gtest.h>

#include <string>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/xml.h"

namespace tavrin {
namespace {

namespace pf = platform;

class XmlConformance : public testing::PlatformTest {};

struct Outcome {
  pf::HResult failure = pf::hr::s_ok;  // the failure that ended the read, S_OK when none
  std::string nodes;                   // the content nodes read before it
};

// The nodes that carry content, in a compact form: elements with their
// attributes, end tags (an empty element closes at once), text and CDATA.
Outcome read_all(std::string_view text, std::uint32_t depth = 0) {
  Outcome out;
  auto reader = pf::xml().create_reader(text, {depth});
  if (!reader.ok() || !reader.value) {
    out.failure = reader.ok() ? pf::hr::e_fail : reader.error;
    return out;
  }
  pf::XmlNode n;
  for (int guard = 0; guard < 10000; ++guard) {
    pf::HResult h = reader.value->read(n);
    if (h == pf::hr::s_false) return out;
    if (pf::hr::failed(h)) {
      out.failure = h;
      return out;
    }
    switch (n.type) {
      case pf::XmlNodeType::element:
        out.nodes += "<" + n.name;
        for (const auto& [k, v] : n.attributes) out.nodes += " " + k + "=[" + v + "]";
        out.nodes += ">";
        if (n.empty_element) out.nodes += "</" + n.name + ">";
        break;
      case pf::XmlNodeType::end_element:
        out.nodes += "</" + n.name + ">";
        break;
      case pf::XmlNodeType::text:
        out.nodes += "T[" + n.value + "]";
        break;
      case pf::XmlNodeType::cdata:
        out.nodes += "C[" + n.value + "]";
        break;
      default:
        break;
    }
  }
  ADD_FAILURE() << "the reader never ended";
  return out;
}

TEST_F(XmlConformance, WellFormedDocumentsReadAlike) {
  struct Case {
    const char* text;
    const char* nodes;
  };
  const Case cases[] = {
      {"<r/>", "<r></r>"},
      {"<r></r>", "<r></r>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\" b='two'>hi</r>", "<r a=[1] b=[two]>T[hi]</r>"},
      {"<Events><!-- note --><Event id=\"7\">ok</Event>\n  <Event/></Events>",
       "<Events><Event id=[7]>T[ok]</Event><Event></Event></Events>"},
      // The predefined entities and character references, in text and attributes.
      {"<r a=\"&lt;&amp;&quot;&#65;\">&gt;&apos;&#x42;&#233;</r>", "<r a=[<&\"A]>T[>'B\xc3\xa9]</r>"},
      {"<r><![CDATA[<not> &markup;]]></r>", "<r>C[<not> &markup;]</r>"},
      // Line ends become "\n" in text; white space in attribute values becomes blanks.
      {"<r a=\"x\ty\nz\">one\r\ntwo</r>", "<r a=[x y z]>T[one\ntwo]</r>"},
      {"<t:Task xmlns:t=\"urn:x\" xmlns=\"urn:d\"><t:A/><B/></t:Task>",
       "<t:Task xmlns:t=[urn:x] xmlns=[urn:d]><t:A></t:A><B></B></t:Task>"},
      {"<r>\xc3\xa9t\xc3\xa9 \xe2\x82\xac</r>", "<r>T[\xc3\xa9t\xc3\xa9 \xe2\x82\xac]</r>"},
      {"<?pi data?><r/><!-- after -->", "<r></r>"},
  };
  for (const auto& c : cases) {
    Outcome got = read_all(c.text);
    EXPECT_EQ(got.failure, pf::hr::s_ok) << c.text;
    EXPECT_EQ(got.nodes, c.nodes) << c.text;
  }
}

TEST_F(XmlConformance, MalformedDocumentsFail) {
  struct Case {
    const char* text;
    bool wine_reads_it;  // Wine's XmlLite is laxer than Windows' here
  };
  const Case cases[] = {
      {"<r>", true},  // Wine's reader repeats its last node instead of failing        {"<r></s>", false},
                      // {"<r a=\"1\" a=\"2\"/>", true},
      {"<r a=1/>", false},
      {"<r/><s/>", false},
      {"text<r/>", true},
      {"<r>&#0;</r>", true},
      {"<r>&unknown</r>", true},
      {"<1r/>", true},
  };
  for (const auto& c : cases) {
    if (c.wine_reads_it && testing::under_wine()) continue;
    EXPECT_TRUE(pf::hr::failed(read_all(c.text).failure)) << c.text;
  }
}

TEST_F(XmlConformance, NothingIsEverDeclared) {
  // A document type declaration is prohibited outright, with or without an
  // internal subset, so no entity is ever declared or fetched.
  for (const char* text : {"<!DOCTYPE r><r/>", "<!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>",
                           "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r/>"})
    EXPECT_EQ(read_all(text).failure, pf::xml_hr::dtd_prohibited) << text;
  // An entity nobody declared fails the read (Wine's XmlLite reads it as
  // nothing instead; either way nothing is expanded).
  if (testing::under_wine()) return;
  EXPECT_EQ(read_all("<r>&e;</r>").failure, pf::xml_hr::undeclared_entity);
  EXPECT_EQ(read_all("<r a=\"&e;\"/>").failure, pf::xml_hr::undeclared_entity);
}

TEST_F(XmlConformance, TheDepthLimitHolds) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  // Far on either side of the limit (readers differ on whether the root counts).
  EXPECT_EQ(read_all(nested(3), 8).failure, pf::hr::s_ok);
  EXPECT_EQ(read_all(nested(40), 8).failure, pf::xml_hr::max_element_depth);
  EXPECT_EQ(read_all(nested(40), 0).failure, pf::hr::s_ok);
}

}  // namespace
}  // namespace tavrin
