// The observer's rounding of its figures answers exactly what the text round
// trip of round_half_even answers, bit for bit, ties and signed zeros included.
#include "capture/observer_common.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace tavrin::capture::observer_common {
namespace {

// Compares bit patterns because == holds -0.0 and 0.0 equal, and a lost sign would go unnoticed.
// The text round trip is the reference.
void expect_same_rounding(double v, int decimals) {
  const double want = core::number_format::round_half_even(v, decimals);
  const double got = r(v, decimals);
  // NaN is unequal to itself and its bits may vary, so it is enough that both answers are NaN.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << v << " to " << decimals;
    return;
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
      << std::hexfloat << v << " to " << decimals << ": " << got << " beside " << want;
}

TEST(ObserverRounding, AnswersWhatTheTextRoundTripAnswers) {
  // -0.04 to one decimal must keep its sign as -0.0. 0.125 is an exact tie at two decimals, while
  // 1.005 is stored slightly off its tie. From 4503599627370497, just above 2^52, doubles have no
  // fraction left to round.
  const std::vector<double> edges = {0.0,
                                     -0.0,
                                     -0.04,
                                     0.05,
                                     0.15,
                                     0.25,
                                     2.5,
                                     -2.5,
                                     0.125,
                                     1.005,
                                     99.95,
                                     100.0,
                                     149.96,
                                     -49.96,
                                     1e-300,
                                     -1e-300,
                                     999999999.5,
                                     1e9,
                                     1e15 + 0.5,
                                     4503599627370497.0,
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
  // Starts at -1, so a negative number of decimals has to agree as well.
  for (const double v : edges)
    for (int d = -1; d <= 8; ++d) expect_same_rounding(v, d);

  // Shares, megabytes and temperatures as the samples hold them, exact ties
  // at each precision, and their neighbours one step either side.
  std::mt19937_64 gen(20261220);
  // The generator's seed is fixed, so a failing value comes up again on the next run. Dividing by
  // 7 yields long fractions.
  std::uniform_real_distribution<double> share(0.0, 100.0), mb(0.0, 1e6), wide(-1e12, 1e12);
  for (int i = 0; i < 20000; ++i) {
    for (const double v : {share(gen), mb(gen), wide(gen), share(gen) / 7.0})
      for (int d = 0; d <= 4; ++d) expect_same_rounding(v, d);
  }
  for (int d = 0; d <= 6; ++d) {
    const double scale = std::pow(10.0, d);
    for (int k = -2000; k <= 2000; ++k) {
      // With d = 1 and k = 2 this is 2.5 / 10 = 0.25, an exact tie; with k = 0 it is 0.05, which a
      // double can only approximate. The neighbours must fall to their own side.
      const double tie = (k + 0.5) / scale;
      for (const double v : {tie, std::nextafter(tie, 1e300), std::nextafter(tie, -1e300)})
        expect_same_rounding(v, d);
    }
  }
}

}  // namespace
}  // namespace tavrin::capture::observer_common
