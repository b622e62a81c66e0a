/*
 * Swaps a simulated platform in as the process-wide one for a benchmark's lifetime, with the
 * constructor and destructor mirroring each other around the body that with_sim runs.
 */
#include "common/bench_sim.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tavrin/platform/sim/sim.h"

namespace tavrin::bench {

BenchSim::BenchSim(std::string_view name, const std::string& profile) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("tavrin-" + std::string(name) + "-bench-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so pattern then holds the real folder name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder under " + pattern);
  scratch_ = pattern;
  root_ = scratch_ + "/sim";
  std::string error;
  auto p = platform::sim::make_platform({root_, profile}, &error);
  if (!p) {
    // A throwing constructor never reaches the destructor, so the folder is removed here.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    throw std::runtime_error("sim: " + error);
  }
  previous_ = platform::install(std::move(p));
}

BenchSim::~BenchSim() {
  // The earlier platform returns before the sim's folder is deleted.
  platform::install(std::move(previous_));
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

int with_sim(std::string_view name, const std::function<int(BenchSim&)>& body) {
  try {
    BenchSim sim(name);
    return body(sim);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), e.what());
    return 1;
  }
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // rfind from position 0 matches only a line's start; atol skips blanks and stops at the unit, so
  // "VmRSS: 5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tavrin::bench
