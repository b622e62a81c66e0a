/*
 * Times repeated multi-threaded copies between two buffers, optionally a caller-supplied triad
 * kernel as well, and turns the timings into one JSON record. bandwidth_fingerprint drives the
 * run: it settles size, threads and passes, gathers raw figures into FingerprintInputs, then hands
 * them to fingerprint_record, which measures nothing itself. Free memory is read once, before any
 * buffer exists, and that one reading decides the probe size, the triad's memory check and part of
 * the note. The mutex is the only state shared between calls, and the measuring code does not take
 * it.
 */
#include "capture/bandwidth_fingerprint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "capture/perf_counter.h"
#include "core/number_format.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::capture::microbench {

namespace nf = core::number_format;

std::mutex BW_LOCK;

// Probes by taking the lock for an instant, so the answer may be stale by the time the caller acts
// on it. Starting a measurement still needs its own try_lock. The calling thread must not already
// hold BW_LOCK, because try_lock on a std::mutex one owns is undefined.
bool bandwidth_busy() {
  if (!BW_LOCK.try_lock()) return true;
  BW_LOCK.unlock();
  return false;
}

namespace {

// Buffer sizes use this binary unit while GB and GB/s divide by 1e9, so a 512 MB buffer is
// 536,870,912 bytes, or about 0.537 GB.
constexpr std::uint64_t MB = 1048576;

double r(double v, int decimals) { return nf::round_half_even(v, decimals); }

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

std::vector<double> rounded(const std::vector<double>& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(r(v, 2));
  return out;
}

// The system's available physical memory in GB, absent when unreadable.
std::optional<double> available_gb() {
  const auto status = platform::system().global_memory_status_ex();
  if (!status.ok()) return std::nullopt;
  return static_cast<double>(status.value.avail_phys) / 1e9;
}

struct Triad {
  std::vector<double> per_pass;
  std::optional<std::string> reason;
};

// A refusal or an exception leaves per_pass empty and sets reason, which the record shows as a
// null triad figure beside its explanation.
Triad run_triad(const TriadChoice& choice, std::uint64_t n, int size_mb, int passes,
                std::optional<double> avail) {
  Triad out;
  // The program carries no array library, so the automatic choice finds none.
  if (choice.kind != TriadChoice::Kind::kernel || !choice.kernel) {
    out.reason = "the array library is not installed; the triad kernel needs it";
    return out;
  }
  // Three arrays of n bytes plus a 20% margin: 512 MB buffers need about 1.93 GB free. When free
  // memory could not be read the check is skipped and the allocation itself decides.
  const double need_gb = 3.0 * static_cast<double>(n) * 1.2 / 1e9;
  if (avail && *avail < need_gb) {
    out.reason = "skipped: " + nf::fixed(*avail, 1) + " GB free is too little for three " +
                 std::to_string(size_mb) + " MB arrays";
    return out;
  }
  try {
    // Eight bytes per double. The floor of one keeps the kernel from receiving empty arrays when n
    // is 0.
    const std::size_t elements = std::max<std::size_t>(1, n / 8);
    std::vector<double> a(elements, 0.0), b(elements, 1.0), c(elements, 2.0);
    const PerfCounter counter;
    for (int p = 0; p < passes; ++p) {
      const auto t0 = counter.now();
      choice.kernel(a, b, c);
      const double seconds = counter.seconds(t0, counter.now());
      // 40 bytes per element: a = c x 3.0 reads 8 and writes 8, then a += b reads 16 and writes 8.
      // With 67,108,864 elements in 0.1 s this gives 26.84 GB/s.
      if (seconds > 0) out.per_pass.push_back(r(40.0 * static_cast<double>(elements) / seconds / 1e9, 2));
    }
  } catch (const std::exception& e) {
    // Drops passes finished before the failure, so a partial run is not reported as a median. A
    // failed array allocation also lands here.
    out.per_pass.clear();
    out.reason = std::string("the triad failed: ") + e.what();
  }
  return out;
}

}  // namespace

std::optional<double> theoretical_bandwidth_gbs(const Json& mt_s, int channels, int bus_bytes) {
  if (!mt_s.is_number() || mt_s.is_boolean()) return std::nullopt;
  const double rate = mt_s.get<double>();
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  // MT/s times bytes per transfer gives MB/s per channel. With the defaults, 6000 MT/s becomes
  // 6000 x 8 x 2 / 1000 = 96 GB/s.
  return r(rate * bus_bytes * channels / 1000.0, 2);
}

std::optional<double> copy_gbs(std::uint64_t n_bytes, std::optional<double> seconds) {
  // Written as a negated comparison so that NaN is rejected along with zero and negative times.
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  return r(2.0 * static_cast<double>(n_bytes) / *seconds / 1e9, 2);
}

// The size is per buffer and the copy needs two, so 512 MB takes about 1.07 GB of the 4 GB
// required here. The 64 and 16 MB results fall below DRAM_CLASS_MIN_MB, so such runs get no ratio
// against the theoretical.
int probe_size_mb(std::optional<double> available_gb) {
  if (!available_gb) return 64;
  if (*available_gb >= 4.0) return 512;
  if (*available_gb >= 2.5) return 256;
  if (*available_gb >= 1.5) return 64;
  return 16;
}

Bands bandwidth_bands(std::optional<double> copy, std::optional<double> theoretical_running,
                      std::optional<double> theoretical_rated, bool dram_class) {
  Bands b;
  // Must come before the ratio branch: a cache-sized probe can outrun the memory, and its ratio
  // would pass for a good result.
  if (copy && theoretical_running && !dram_class) {
    b.efficiency = "inconclusive";
  } else if (copy && theoretical_running && *theoretical_running > 0) {
    // The band is chosen from the unrounded ratio, so 64.96 is stored as 65.0 yet is still
    // typical_copy. A copy of 23.4 against 42.66 GB/s gives 54.9, also typical_copy.
    const double ratio = *copy / *theoretical_running * 100.0;
    b.ratio_running_pct = r(ratio, 1);
    b.efficiency = ratio >= 65.0   ? "near_theoretical"
                   : ratio >= 40.0 ? "typical_copy"
                   : ratio >= 20.0 ? "low"
                                   : "inconclusive";
  }
  if (copy && theoretical_rated && *theoretical_rated > 0 && dram_class)
    b.ratio_rated_pct = r(*copy / *theoretical_rated * 100.0, 1);
  // Depends on the two rates alone, not on the copy or the probe size. Running at 76.8 with 96
  // rated gives 25.0; equal or lower rated speeds leave it absent.
  if (theoretical_running && theoretical_rated && *theoretical_running > 0 &&
      *theoretical_rated > *theoretical_running)
    b.rated_headroom_pct = r((*theoretical_rated / *theoretical_running - 1.0) * 100.0, 1);
  return b;
}

// The percentages and the 128 MB in these texts repeat the thresholds of bandwidth_bands and
// DRAM_CLASS_MIN_MB by hand, so they must change together.
std::string band_note(const std::string& band) {
  if (band == "near_theoretical")
    return "at or above 65% of the dual-channel theoretical at the running speed: consistent with the "
           "profile "
           "active and both channels populated [a published copy measurement of a current desktop processor "
           "on "
           "DDR5-6000 read 72.85 of 96 GB/s]";
  if (band == "typical_copy")
    return "40-65% of the dual-channel theoretical: the range this copy kernel reaches on a dual-channel "
           "desktop "
           "as well (dev box 2026-09-03, 2 x DDR4-2666: 23.4 of 42.7 GB/s); use it as the before/after "
           "figure, the "
           "channel verdict comes from the DIMM count";
  if (band == "low")
    return "20-40% of the dual-channel theoretical: well below the copy kernel's usual range, consistent "
           "with "
           "single channel or a constrained kit; confirm with the DIMM count and the slot pairing";
  if (band == "inconclusive")
    return "the probe or the copy kernel was the limit on this run (a probe inside cache below 128 MB, small "
           "free "
           "RAM, background load, or a copy under 20% of theoretical); not a verdict about the memory";
  if (band == "no_theoretical")
    return "no SMBIOS transfer rate to compare against; the copy figure stands on its own for before/after "
           "use";
  return {};
}

// Sorts its own copy, leaving the caller's list in pass order for the record. An empty list yields
// 0.0, so fingerprint_record tests for emptiness first and reports null instead.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Json fingerprint_record(const FingerprintInputs& in) {
  const std::optional<double> copy =
      in.per_pass_gbs.empty() ? std::nullopt : std::optional<double>(r(median(in.per_pass_gbs), 2));
  // The triad figure as JSON at once: an optional<double> here trips GCC's
  // maybe-uninitialized warning once the record is inlined.
  const bool triad = !in.triad_per_pass_gbs.empty();
  const Json triad_gbs = triad ? Json(r(median(in.triad_per_pass_gbs), 2)) : Json(nullptr);
  const auto running = theoretical_bandwidth_gbs(in.mt_s_running);
  const auto rated = theoretical_bandwidth_gbs(in.mt_s_rated);
  const bool dram_class = in.size_mb >= DRAM_CLASS_MIN_MB;
  const Bands bands = bandwidth_bands(copy, running, rated, dram_class);

  std::vector<std::string> notes;
  notes.push_back("copy " + (copy ? nf::shortest(*copy) : std::string("not measured")) + " GB/s, median of " +
                  std::to_string(in.passes) + " passes, " + std::to_string(in.size_mb) + " MB per buffer, " +
                  std::to_string(in.threads) + " threads, read + write counted");
  if (!dram_class)
    notes.push_back(
        std::to_string(in.size_mb) +
        " MB sits inside a large cache, so this run measures cache-class bandwidth and is not comparable "
        "to the DRAM theoretical");
  if (in.size_mb < BANDWIDTH_TARGET_MB && in.available_gb)
    notes.push_back("probe below the " + std::to_string(BANDWIDTH_TARGET_MB) +
                    " MB target: " + nf::fixed(*in.available_gb, 1) + " GB free");
  notes.push_back(band_note(bands.efficiency));
  // Headroom can round to 0.0 when the rates nearly match, as with 5999 and 6000 MT/s; the second
  // test then keeps the sentence out.
  if (bands.rated_headroom_pct && *bands.rated_headroom_pct != 0.0)
    notes.push_back("the rated speed's theoretical is " + nf::shortest(*bands.rated_headroom_pct) +
                    "% above the running speed's: that is what the profile would unlock");
  std::string note;
  for (const auto& n : notes) note += (note.empty() ? "" : "; ") + n;

  std::string method = "memmove_threads";
  if (triad) method += "+" + in.triad_token;
  return Json{{"copy_gbs", opt(copy)},
              {"per_pass_gbs", rounded(in.per_pass_gbs)},
              {"triad_gbs", triad_gbs},
              {"triad_per_pass_gbs", rounded(in.triad_per_pass_gbs)},
              {"triad_reason", in.triad_reason ? Json(*in.triad_reason) : Json(nullptr)},
              {"theoretical_running_gbs", opt(running)},
              {"theoretical_rated_gbs", opt(rated)},
              {"mt_s_running", in.mt_s_running},
              {"mt_s_rated", in.mt_s_rated},
              {"size_mb", in.size_mb},
              {"threads", in.threads},
              {"passes", in.passes},
              {"method", method},
              {"dram_class", dram_class},
              {"note", note},
              {"ts", in.ts},
              {"ratio_running_pct", opt(bands.ratio_running_pct)},
              {"ratio_rated_pct", opt(bands.ratio_rated_pct)},
              {"efficiency", bands.efficiency},
              {"rated_headroom_pct", opt(bands.rated_headroom_pct)}};
}

int threads_default() {
  const auto n = static_cast<int>(platform::system().get_active_processor_count());
  return std::clamp(n, 1, 8);
}

double stream_copy_seconds(const std::byte* source, std::byte* destination, std::size_t n, int threads) {
  threads = std::max(1, threads);
  // Integer division leaves a remainder, which the last worker takes: 10 bytes over 4 threads
  // gives 2, 2, 2 and 4. With fewer bytes than threads the chunk is 0 and the last worker copies
  // everything.
  const std::size_t chunk = n / static_cast<std::size_t>(threads);
  const PerfCounter counter;
  const auto t0 = counter.now();
  {
    // The inner scope makes the jthread destructors join before the end time is read. If starting
    // a worker throws, those already running are joined too, before the buffers can go away.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      const std::size_t start = static_cast<std::size_t>(i) * chunk;
      const std::size_t length = i == threads - 1 ? n - start : chunk;
      workers.emplace_back([=] {
        if (length) std::memcpy(destination + start, source + start, length);  // the buffers never overlap
      });
    }
  }  // every worker is joined here
  return counter.seconds(t0, counter.now());
}

Json bandwidth_fingerprint(const FingerprintOptions& options) {
  FingerprintInputs in;
  in.available_gb = available_gb();
  in.size_mb = options.size_mb ? *options.size_mb : probe_size_mb(in.available_gb);
  in.threads = options.threads && *options.threads != 0 ? *options.threads : threads_default();
  in.passes = std::max(1, options.passes);
  in.mt_s_running = options.mt_s_running;
  in.mt_s_rated = options.mt_s_rated;
  in.triad_token = options.triad.token;

  // Clamping before the cast stops a negative size from wrapping into an enormous unsigned count.
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(0, in.size_mb)) * MB;
  {
    // Filling both buffers writes every byte, so the cost of first touching their pages falls
    // outside the timed passes.
    std::vector<std::byte> source(n, std::byte{0x5A});
    std::vector<std::byte> destination(n, std::byte{0});
    for (int p = 0; p < in.passes; ++p) {
      const auto gbs = copy_gbs(n, stream_copy_seconds(source.data(), destination.data(), n, in.threads));
      if (gbs) in.per_pass_gbs.push_back(*gbs);
    }
  }  // both buffers released before the triad allocates
  // Running out of memory in the triad becomes a reason inside run_triad, so the copy figures
  // already gathered still reach the record.
  Triad triad = run_triad(options.triad, n, in.size_mb, in.passes, in.available_gb);
  in.triad_per_pass_gbs = std::move(triad.per_pass);
  in.triad_reason = std::move(triad.reason);
  in.ts = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  return fingerprint_record(in);
}

}  // namespace tavrin::capture::microbench
