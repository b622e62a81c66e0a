// Memory-bandwidth fingerprint: how fast this machine copies memory, set
// beside the theoretical bandwidth of its memory at the running and at the
// rated transfer rate. The no-game before/after figure of the memory advice.
// Measuring changes no system state; one measurement runs at a time, and the
// caller (not the measurement) holds BW_LOCK for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::capture::microbench {

using core::Json;

inline constexpr int BANDWIDTH_PASSES = 5;
inline constexpr int BANDWIDTH_TARGET_MB = 512;  // MB per buffer
// Below this a probe stays inside large processor caches.
inline constexpr int DRAM_CLASS_MIN_MB = 128;

// One bandwidth measurement at a time: taken without waiting (try_lock) by
// the caller around the whole measurement; a second request is refused.
extern std::mutex BW_LOCK;
bool bandwidth_busy();

// --- pure operations ---

// MT/s x bus bytes x channels / 1000, two decimals; absent when the rate is
// not a number above zero.
std::optional<double> theoretical_bandwidth_gbs(const Json& mt_s, int channels = 2, int bus_bytes = 8);
// 2 x bytes / seconds / 1e9 (read plus write counted), two decimals; absent
// when the time is absent or not above zero.
std::optional<double> copy_gbs(std::uint64_t n_bytes, std::optional<double> seconds);
// Probe size per buffer in MB from the free memory in GB (absent = unreadable).
int probe_size_mb(std::optional<double> available_gb);

struct Bands {
  std::optional<double> ratio_running_pct;
  std::optional<double> ratio_rated_pct;
  std::string efficiency = "no_theoretical";
  std::optional<double> rated_headroom_pct;
};
Bands bandwidth_bands(std::optional<double> copy, std::optional<double> theoretical_running,
                      std::optional<double> theoretical_rated, bool dram_class = true);
// The note of each efficiency band; empty for an unknown band.
std::string band_note(const std::string& band);

// The median of a non-empty list (mean of the middle two for an even count).
double median(std::vector<double> values);

// What one measurement produced, before it becomes the record.
struct FingerprintInputs {
  std::vector<double> per_pass_gbs;
  std::vector<double> triad_per_pass_gbs;
  std::optional<std::string> triad_reason;
  std::string triad_token;  // the kernel's name in `method`, when it produced a figure
  Json mt_s_running;        // as the caller gave them (null = none)
  Json mt_s_rated;
  int size_mb = 0;
  int threads = 1;
  int passes = BANDWIDTH_PASSES;
  std::optional<double> available_gb;
  double ts = 0.0;
};
// The BandwidthFingerprint record, keys in their fixed order; an absent value
// is null.
Json fingerprint_record(const FingerprintInputs& in);

// --- the measurement ---

// The logical processors, 1..8.
int threads_default();
// The wall time in seconds of one threaded copy of n bytes: fresh workers,
// each copying its chunk, timed from before the first start to after the last
// join on the performance counter.
double stream_copy_seconds(const std::byte* source, std::byte* destination, std::size_t n, int threads);

// a = c x 3.0, then a += b, over equal-length arrays.
using TriadKernel =
    std::function<void(std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& c)>;
struct TriadChoice {
  enum class Kind { automatic, none, kernel };
  Kind kind = Kind::automatic;
  TriadKernel kernel;  // for Kind::kernel
  std::string token = "triad";
};

struct FingerprintOptions {
  std::optional<int> size_mb;
  std::optional<int> threads;  // absent or 0 = threads_default()
  int passes = BANDWIDTH_PASSES;
  Json mt_s_running;  // null = none reported
  Json mt_s_rated;
  TriadChoice triad;
};
// Measures and returns the record. Takes no lock; an allocation failure of the
// copy buffers propagates.
Json bandwidth_fingerprint(const FingerprintOptions& options = {});

}  // namespace tavrin::capture::microbench
