// The registry value: the strict comparison, its rendering, and what a type
// accepts before anything is written.
#include "core/registry_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavrin::core {
namespace {

// MISSING equals nothing, not even itself, so an absent value cannot pass as a match. Numbers
// compare by value across bool, signed and unsigned, while a number and a text, or bytes and a
// text, always differ in this table.
TEST(RegistryValues, StrictComparison) {
  const RegistryValue list_1a = RegistryList{1, "a"};
  // The pair of -1 and the largest 64-bit number guards against a plain cast: converted to
  // unsigned, -1 becomes 18446744073709551615 and the two would look equal. The empty rows keep
  // empty bytes, an empty list and none apart.
  struct Case {
    RegistryValue a, b;
    bool equal;
  } cases[] = {
      {nullptr, nullptr, true},
      {MISSING, MISSING, false},
      {MISSING, nullptr, false},
      {0, "", false},
      {0, nullptr, false},
      {1, "1", false},
      {1, 1u, true},
      {true, 1, true},
      {false, 0, true},
      {-1, std::numeric_limits<std::uint64_t>::max(), false},
      {"a", "a", true},
      {"a", "A", false},
      {RegistryBytes{1, 2}, RegistryBytes{1, 2}, true},
      {RegistryBytes{}, nullptr, false},
      {RegistryBytes{'a'}, "a", false},
      {list_1a, RegistryList{1, "a"}, true},
      {list_1a, RegistryList{"1", "a"}, false},
      {list_1a, RegistryList{1}, false},
      {RegistryList{}, RegistryList{}, true},
      {RegistryList{}, nullptr, false},
      {RegistryValue(std::vector<std::string>{"x", "y"}), RegistryList{"x", "y"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_values_equal(c.a, c.b), c.equal) << render_value(c.a) << " vs " << render_value(c.b);
    // Swapping the operands checks that the answer does not depend on their order.
    EXPECT_EQ(registry_values_equal(c.b, c.a), c.equal) << render_value(c.b) << " vs " << render_value(c.a);
  }
}

TEST(RegistryValues, Rendering) {
  EXPECT_EQ(render_value(42), "42");
  EXPECT_EQ(render_value(-7), "-7");
  EXPECT_EQ(render_value("it's"), "'it\\'s'");
  EXPECT_EQ(render_value(MISSING), "<no value>");
  EXPECT_EQ(render_value(nullptr), "None");
  EXPECT_EQ(render_value(true), "True");
  EXPECT_EQ(render_value(RegistryBytes{'a', 0, 0xff}), "b'a\\x00\\xff'");
  EXPECT_EQ(render_value(RegistryList{1, "a"}), "[1, 'a']");

  const std::string long_text(200, 'x');
  const std::string r = render_value(long_text);
  EXPECT_EQ(r.size(), 120u);
  // The 200 characters and two quotes make 202, over the limit of 120. The first 117 are kept,
  // which is the opening quote and 116 x's, and three dots fill the rest, so a cut text has no
  // closing quote.
  EXPECT_EQ(r, "'" + std::string(116, 'x') + "...");
  // 118 characters plus two quotes reach 120 exactly, so nothing is cut.
  EXPECT_EQ(render_value(std::string(118, 'x')).size(), 120u);  // exactly 120: kept whole
  EXPECT_EQ(render_value(std::string(118, 'x')).back(), '\'');
  // The cut counts characters, never splitting one.
  const std::string euro = "\xe2\x82\xac";
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += euro;
  const std::string re = render_value(euros);
  // Each euro sign takes three bytes, so the 120 characters fill 1 + 348 + 3 = 352 bytes.
  EXPECT_EQ(re.size(), 1 + 116 * euro.size() + 3);
  EXPECT_EQ(re.substr(re.size() - 3), "...");

  EXPECT_EQ(reg_type_name(4), "REG_DWORD");
  EXPECT_EQ(reg_type_name(11), "REG_QWORD");
  EXPECT_EQ(reg_type_name(0), "REG_NONE");
  // A type number without a known name is shown by its number, and an absent type as "none".
  EXPECT_EQ(reg_type_name(12), "REG_TYPE(12)");
  EXPECT_EQ(reg_type_name(std::nullopt), "none");
}

// A value is checked against its type, and possibly converted, before any write. Booleans become 1
// or 0 for the number types, and a lone text is refused for REG_MULTI_SZ, not wrapped in a list.
TEST(RegistryValues, NormalisationBeforeWriting) {
  // The limits are tested on both sides: 4294967295 fits type 4 and 4294967296 does not, while -1
  // is refused for type 11. None is accepted for type 0 but not for a number type, and the unnamed
  // type 42 takes its value unchanged.
  struct Case {
    RegistryValue value;
    std::uint32_t type;
    bool ok;
    RegistryValue normalized = MISSING;
    std::string problem = {};
  } cases[] = {
      {true, 4, true, 1},
      {false, 11, true, 0},
      {7, 4, true, 7},
      {4294967295u, 4, true, 4294967295u},
      {"1", 4, false, MISSING, "REG_DWORD needs a whole number, got a text"},
      {4294967296ll, 4, false, MISSING,
       "REG_DWORD needs a whole number from 0 to 4294967295, got 4294967296"},
      {-1, 11, false, MISSING, "REG_QWORD needs a whole number from 0 to 18446744073709551615, got -1"},
      {nullptr, 5, false, MISSING, "REG_DWORD_BIG_ENDIAN needs a whole number, got none"},
      {"text", 1, true, "text"},
      {"%PATH%", 2, true, "%PATH%"},
      {1, 1, false, MISSING, "REG_SZ needs a text, got a whole number"},
      {RegistryList{"a", "b"}, 7, true, RegistryList{"a", "b"}},
      {RegistryList{}, 7, true, RegistryList{}},
      {"a", 7, false, MISSING, "REG_MULTI_SZ needs a sequence of texts, got a text"},
      {RegistryList{"a", 1}, 7, false, MISSING,
       "REG_MULTI_SZ needs a sequence of texts, got a list holding a whole number"},
      {RegistryBytes{1}, 3, true, RegistryBytes{1}},
      {"ab", 3, false, MISSING, "REG_BINARY needs bytes, got a text"},
      {RegistryBytes{}, 8, true, RegistryBytes{}},
      {nullptr, 0, true, nullptr},
      {RegistryBytes{9}, 0, true, RegistryBytes{9}},
      {1, 0, false, MISSING, "REG_NONE needs bytes or none, got a whole number"},
      {"kept as given", 42, true, "kept as given"},
      {MISSING, 4, false, MISSING, "there is no value to write"},
  };
  for (const auto& c : cases) {
    const auto n = normalize_registry_value(c.value, c.type);
    const std::string what = render_value(c.value) + " as " + reg_type_name(c.type);
    EXPECT_EQ(n.ok, c.ok) << what;
    // Accepted rows leave the problem empty, so this also checks that success reports no
    // complaint.
    EXPECT_EQ(n.problem, c.problem) << what;
    // Refused rows expect MISSING, which equals nothing, so comparing them would fail even when
    // the result is right.
    if (c.ok) {
      EXPECT_TRUE(registry_values_equal(n.value, c.normalized)) << what;
    }
  }
}

}  // namespace
}  // namespace tavrin::core
