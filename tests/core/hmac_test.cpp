/*
 * Checks the HMAC-SHA256, hex and constant-time comparison helpers against fixed inputs.
 */
#include "core/hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"

namespace tavrin::core {
namespace {

using CryptoTest = testing::SimTest;

TEST_F(CryptoTest, HmacOfTheRfcVectorAndItsHexForm) {
  // RFC 4231 test case 2.
  const std::string mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  ASSERT_EQ(mac.size(), 32u);
  EXPECT_EQ(platform::to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_NE(hmac_sha256("Jefe", "x"), hmac_sha256("Jeff", "x"));
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(platform::to_hex(std::string("\x00\xff\x0a", 3)), "00ff0a");
}

TEST_F(CryptoTest, ConstantTimeCompareNeedsEqualLengthsAndBytes) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  // The difference lies behind an embedded zero, so a comparison that stops at zero bytes would
  // call these equal.
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tavrin::core
