// The plain statistics the benchmark, its network probe and the idle
// comparison take of a series of readings: mean, and the population (divided
// by n) and sample (divided by n - 1) standard deviations. An empty series
// gives 0, a sample deviation of one reading 0.
#pragma once

#include <cmath>
#include <vector>

namespace tavrin::capture::series_stats {

inline double mean(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

inline double squares_about_mean(const std::vector<double>& v) {
  const double m = mean(v);
  double ss = 0.0;
  for (double x : v) ss += (x - m) * (x - m);
  return ss;
}

inline double population_stdev(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::sqrt(squares_about_mean(v) / static_cast<double>(v.size()));
}

inline double sample_stdev(const std::vector<double>& v) {
  return v.size() < 2 ? 0.0 : std::sqrt(squares_about_mean(v) / static_cast<double>(v.size() - 1));
}

}  // namespace tavrin::capture::series_stats
