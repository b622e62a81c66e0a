// Rounding and number texts: ties on exactly representable values go to the
// even digit, values that only look like ties round by their binary value, and
// each text form keeps its own layout at the edges (zero, signs, exponents,
// non-finite values).
#include "core/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavrin::core::number_format {
namespace {

constexpr double kPlusInfinity = std::numeric_limits<double>::infinity();
constexpr double kQuietNan = std::numeric_limits<double>::quiet_NaN();

TEST(NumberFormat, RoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const Case cases[] = {
      {0.125, 2, 0.12},  // an exact tie: to the even digit
      {0.375, 2, 0.38},  // an exact tie the other way
      {2.5, 0, 2.0},        {3.5, 0, 4.0},           {-2.5, 0, -2.0},
      {2.675, 2, 2.67},  // the double nearest 2.675 lies below it
      {1.0005, 3, 1.0},  // likewise
      {83.333333, 1, 83.3}, {16.6666666, 3, 16.667}, {0.33333333, 4, 0.3333},
      {1e300, 2, 1e300},    {123.0, 5, 123.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;

  EXPECT_TRUE(std::signbit(round_half_even(-0.0001, 2)));  // negative zero, as computed
  EXPECT_EQ(round_half_even(kPlusInfinity, 2), kPlusInfinity);
  EXPECT_EQ(round_half_even(-kPlusInfinity, 2), -kPlusInfinity);
  EXPECT_TRUE(std::isnan(round_half_even(kQuietNan, 2)));
}

TEST(NumberFormat, TextForms) {
  struct Case {
    double value;
    const char* fixed3;
    const char* general;
    const char* shortest;
  };
  const Case cases[] = {
      {16.66666, "16.667", "16.6667", "16.66666"},
      {1e6, "1000000.000", "1e+06", "1000000.0"},
      {100000.0, "100000.000", "100000", "100000.0"},
      {123456.0, "123456.000", "123456", "123456.0"},
      {1234567.0, "1234567.000", "1.23457e+06", "1234567.0"},
      {123456789.0, "123456789.000", "1.23457e+08", "123456789.0"},
      {1e-5, "0.000", "1e-05", "1e-05"},
      {0.0001, "0.000", "0.0001", "0.0001"},
      {0.1, "0.100", "0.1", "0.1"},
      {0.0, "0.000", "0", "0.0"},
      {-0.0, "-0.000", "-0", "-0.0"},
      {-0.0001, "-0.000", "-0.0001", "-0.0001"},
      {1e16, "10000000000000000.000", "1e+16", "1e+16"},
      {kPlusInfinity, "inf", "inf", "inf"},
      {-kPlusInfinity, "-inf", "-inf", "-inf"},
      {kQuietNan, "nan", "nan", "nan"},
      {-kQuietNan, "nan", "nan", "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.value, 3), c.fixed3) << c.shortest;
    EXPECT_EQ(general(c.value), c.general) << c.shortest;
    EXPECT_EQ(shortest(c.value), c.shortest);
  }
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(2.675, 2), "2.67");
}

}  // namespace
}  // namespace tavrin::core::number_format
