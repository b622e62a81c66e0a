// The CPU use of every process in one batch, from a PDH process counter array
// on a query of its own ("Process V2", else "Process"): per pid the share of
// one logical processor over the window since the previous sample, not capped
// at 100. A value that is not known (an instance name that now belongs to
// another pid, a process younger than the window, a pid reported twice, a
// window that is too long or empty) is null, never 0. The game watcher drives
// it from its own ticks; nothing here starts a thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "observe/pdh_query.h"

namespace tavrin::observe {

// The longest window that still gives a rate.
inline constexpr double PROCESS_CPU_MAX_INTERVAL_S = 35.0;

class ProcessCpuSampler {
 public:
  using SampleMap = std::map<std::uint64_t, std::optional<double>>;

  // `options` shape the query (its clock above all); its name and priming are the sampler's.
  explicit ProcessCpuSampler(PdhQueryOptions options = {});
  ~ProcessCpuSampler();
  ProcessCpuSampler(const ProcessCpuSampler&) = delete;
  ProcessCpuSampler& operator=(const ProcessCpuSampler&) = delete;

  // The map; an empty map on the call that opened the query (its collect only
  // primes the rates); null when sampling failed (the caller falls back for
  // this tick), with the reason in problem(). The next call after a failure
  // opens the query again.
  std::optional<SampleMap> sample();
  // Closes the query and forgets the previous collection.
  void close();

  std::optional<std::string> problem() const;
  // The counter category in use ("Process V2" or "Process"), absent while closed.
  std::optional<std::string> category() const;

 private:
  void open();
  void close_locked();

  mutable std::recursive_mutex mu_;
  PdhQueryOptions options_;
  std::unique_ptr<PdhQuery> query_;
  std::string category_;
  std::map<std::string, double> instances_;  // instance name -> its "ID Process" value
  double previous_at_ = 0.0;
  std::optional<std::string> problem_;
};

}  // namespace tavrin::observe
