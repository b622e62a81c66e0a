/*
 * Checks two base64 forms in both directions: the standard one pads with = and uses + and /, the
 * URL-safe one drops the padding and uses - and _ instead. A refused decode tests as false.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::core {
namespace {

TEST(Base64, BothFormsEncodeTheRfcVectors) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url_safe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url_safe);
    EXPECT_EQ(base64_decode(c.standard), std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(base64url_decode(c.url_safe), c.bytes);
  }
}

TEST(Base64, EachDecoderRefusesTheOtherFormAndNonCanonicalText) {
  for (const char* bad : {"Zm9", "Zm9vYg", "-_-_", "Zm9v!A==", "Z===", "Zm=vYg==", "Zm9vYg=A", "Zm9v\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // Padding, the standard alphabet's two, an impossible length and leftover
  // bits that are not zero.
  for (const char* bad : {"Zg==", "+/+/", "a", "Zh", "Zm9"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
  // Three characters carry 18 bits, two more than two bytes need. The final 8 has value 60, binary
  // 111100, so the spare bits are zero; Zm9 above ends in 61 and leaves 01.
  EXPECT_TRUE(base64url_decode("Zm8"));
}

}  // namespace
}  // namespace tavrin::core
