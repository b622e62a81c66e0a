// What a benchmark program on the simulated PC sets up, once for all of them:
// a scratch folder of its own under the temporary folder, a sim root in it
// with the sim backend installed on it as the process-wide platform, and the
// median the programs report. All of it goes when the program's body returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/platform.h"

namespace tavrin::bench {

class BenchSim {
 public:
  // The scratch folder "tavrin-<name>-bench-XXXXXX" and the sim root
  // "<scratch>/sim" on `profile`; std::runtime_error when either cannot be
  // made.
  explicit BenchSim(std::string_view name, const std::string& profile = "win11-23h2");
  ~BenchSim();
  BenchSim(const BenchSim&) = delete;
  BenchSim& operator=(const BenchSim&) = delete;

  // The sim root (a host folder).
  const std::string& root() const { return root_; }
  // The scratch folder, for whatever else the program keeps on the host (the
  // root and home of a program it starts, say).
  const std::string& scratch() const { return scratch_; }

 private:
  std::string scratch_;
  std::string root_;
  std::unique_ptr<platform::Platform> previous_;
};

// Runs `body` with a fresh BenchSim named `name` and answers its exit code;
// an exception out of the set-up or the body is printed ("<name>: <what>")
// and answers 1. The sim is gone when it returns.
int with_sim(std::string_view name, const std::function<int(BenchSim&)>& body);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

// A "<key> <n> kB" line of /proc/self/status (VmRSS:, VmHWM:) in KiB; -1 when absent.
long status_kib(const char* key);

}  // namespace tavrin::bench
