/*
 * Reports what share of the whole machine's CPU time this process and its child processes use,
 * plus its working set and I/O growth. Construction opens a handle on the process, picks a CPU
 * time source (cycles over the nominal clock, else process times) and derives from its quantum how
 * long an averaging window must be. Successive reads then append cumulative CPU seconds to a
 * history, and the percentage is the slope from the oldest kept sample to now. Until the window is
 * filled, a reading carries a reason instead of a percentage. The history, byte counters and child
 * failure count carry over between reads, so each result depends on earlier ones.
 */
#include "capture/self_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/registry_write.h"
#include "observe/child_cpu.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::capture::self_meter {
namespace {

namespace nf = core::number_format;

constexpr const char* kLogger = "performance_telemetry";
// Plausible band of 100 MHz to 20 GHz for the nominal clock, which becomes the divisor of every
// cycle count.
constexpr double kMinPlausibleHz = 1e8;
constexpr double kMaxPlausibleHz = 2e10;
constexpr double kDefaultQuantumS = 0.015625;
// Bounds the history's memory. The kept samples must still span the minimum baseline, so a 10 s
// window needs reads at least about 2.5 ms apart.
constexpr std::size_t kHistoryCapacity = 4096;
// Process times and the clock increment come in 100 ns units.
constexpr double kTicksPerSecond = 1e7;
constexpr const char* kCpuKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// The format must take exactly double, double, int, double, double, in that order; text past 255
// characters is cut off.
std::string printf_text(const char* format, double a, double b, int c, double d, double e) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c, d, e);
  return buf;
}

// `v` to three significant digits.
double three_significant(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return std::strtod(buf, nullptr);
}

void info(std::string message) {
  core::log_hook::emit(core::log_hook::Level::info, kLogger, std::move(message));
}

// Cycles of this process over the nominal clock.
class CycleCpuTime : public CpuTimeSource {
 public:
  CycleCpuTime(const platform::ProcessHandle& process, double hz, std::string hz_source)
      : process_(process), hz_(hz), hz_source_(std::move(hz_source)) {
    // Probes the counter once, so a failure surfaces while init can still catch it and fall back
    // to process times.
    if (!cpu_seconds()) throw std::runtime_error("QueryProcessCycleTime failed");
  }
  std::string name() const override { return "QueryProcessCycleTime"; }
  // The smallest step is one cycle, so at 3 GHz the quantum is about a third of a nanosecond.
  double quantum_s() const override { return 1.0 / hz_; }
  std::string source() const override {
    return name() + " / " + hz_source_ + " " + nf::fixed(hz_ / 1e6, 0) + " MHz";
  }
  bool biased_low() const override { return false; }
  // A value above zero makes children_seconds take child cycles and divide them by this same
  // clock, keeping both parts of the sum in one unit.
  double cycle_hz() const override { return hz_; }
  std::optional<double> cpu_seconds() override {
    const auto r = process_.cycle_time();
    if (!r.ok()) return std::nullopt;
    return static_cast<double>(r.value) / hz_;
  }

 private:
  // Borrowed, not owned: the handle must outlive this source and stay at the same address.
  const platform::ProcessHandle& process_;
  double hz_;
  std::string hz_source_;
};

// User plus kernel seconds, charged at clock interrupts: reads short bursts low.
class ProcessTimesCpuTime : public CpuTimeSource {
 public:
  explicit ProcessTimesCpuTime(const platform::ProcessHandle& process) : process_(process) {
    const auto q = cpu_clock_quantum_s();
    quantum_ = q.first;
    quantum_source_ = q.second;
    if (!cpu_seconds()) throw std::runtime_error("GetProcessTimes failed");
  }
  std::string name() const override { return "GetProcessTimes"; }
  double quantum_s() const override { return quantum_; }
  std::string source() const override { return name() + " (quantum from " + quantum_source_ + ")"; }
  bool biased_low() const override { return true; }
  std::optional<double> cpu_seconds() override {
    const auto r = process_.times();
    if (!r.ok()) return std::nullopt;
    // Both counters are cumulative ticks: 156250 ticks in total give 0.015625 s.
    return static_cast<double>(r.value.kernel + r.value.user) / kTicksPerSecond;
  }

 private:
  const platform::ProcessHandle& process_;
  double quantum_ = kDefaultQuantumS;
  std::string quantum_source_;
};

}  // namespace

// Returns the clock with its origin as text, or no value with the reason as text; init keeps that
// reason as its fallback reason.
Sourced nominal_core_hz() {
  try {
    const core::RegistryRead r =
        core::read_registry_tristate(platform::RootKey::local_machine, kCpuKey, "~MHz");
    if (r.state != core::READ_VALUE || !r.value.is_integer())
      return {std::nullopt,
              "could not read the nominal core frequency: the \"~MHz\" value is " +
                  std::string(r.state == core::READ_VALUE ? r.value.kind_name()
                                                          : std::string(core::to_string(r.state)))};
    const auto& s = r.value.storage();
    // An integer value may be held signed or unsigned, so both alternatives are handled before
    // converting.
    const double mhz = std::holds_alternative<std::int64_t>(s)
                           ? static_cast<double>(std::get<std::int64_t>(s))
                           : static_cast<double>(std::get<std::uint64_t>(s));
    const double hz = mhz * 1e6;
    // A value of 3600 gives 3.6e9 Hz and passes; 0 or 50 falls below the band and is refused,
    // which also rules out a division by zero.
    if (hz < kMinPlausibleHz || hz > kMaxPlausibleHz)
      return {std::nullopt,
              "~MHz reported " + nf::general(mhz) +
                  ", outside the plausible band; refusing to scale overhead by a broken denominator"};
    return {hz, "HKLM ~MHz"};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("could not read the nominal core frequency: ") + e.what()};
  }
}

std::pair<double, std::string> cpu_clock_quantum_s() {
  try {
    // An increment of 156250 gives 0.015625 s. Zero or an exception falls through to the default,
    // whose text says it was assumed.
    const std::uint32_t increment = platform::clock().time_increment();
    if (increment > 0) return {increment / kTicksPerSecond, "GetSystemTimeAdjustment"};
  } catch (const std::exception&) {
  }
  return {kDefaultQuantumS, "assumed default 1/64 s (could not query)"};
}

void to_json(Json& j, const SelfMeterReading& r) {
  // An absent value becomes JSON null, so these keys are present in every reading; the two reason
  // keys further down are left out when unset.
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
  j = Json{{"cpu_pct_of_machine", opt(r.cpu_pct_of_machine)},
           {"cpu_pct_upper_bound", opt(r.cpu_pct_upper_bound)},
           {"rss_mb", opt(r.rss_mb)},
           {"read_bytes_delta", opt(r.read_bytes_delta)},
           {"write_bytes_delta", opt(r.write_bytes_delta)},
           {"cpu_baseline_s", opt(r.cpu_baseline_s)},
           {"cpu_pct_resolution_pp", opt(r.cpu_pct_resolution_pp)},
           {"cpu_clock_quantum_s", r.cpu_clock_quantum_s},
           {"cpu_clock_source", r.cpu_clock_source},
           {"cpu_source_biased_low", r.cpu_source_biased_low},
           {"cpu_min_baseline_s", r.cpu_min_baseline_s},
           {"cpu_includes_children", r.cpu_includes_children},
           {"cpu_children_s", opt(r.cpu_children_s)},
           {"available", r.available}};
  if (r.cpu_source_fallback_reason) j["cpu_source_fallback_reason"] = *r.cpu_source_fallback_reason;
  if (r.reason) j["reason"] = *r.reason;
}

SelfMeter::SelfMeter(double cpu_budget_pct) { init(cpu_budget_pct, nullptr, true); }

// Uses the given source as it is, with no built-in fallback; a null one leaves a meter whose reads
// only give a reason.
SelfMeter::SelfMeter(double cpu_budget_pct, std::unique_ptr<CpuTimeSource> source) {
  init(cpu_budget_pct, std::move(source), false);
}

void SelfMeter::init(double cpu_budget_pct, std::unique_ptr<CpuTimeSource> source, bool try_builtin) {
  budget_ = cpu_budget_pct;
  auto& procs = platform::processes();
  // The handle must be stored in process_ before a built-in source is made, because the sources
  // keep a reference to it and query it in their constructors.
  auto opened = procs.open_process(platform::process_query_limited_information, procs.current_process_id());
  if (opened.ok()) {
    process_ = std::move(opened.value);
    has_process_ = true;
  }
  // At least 1, since every percentage divides by it.
  logical_ = std::max<int>(1, static_cast<int>(platform::system().get_active_processor_count()));

  source_ = std::move(source);
  if (try_builtin) {
    const Sourced hz = nominal_core_hz();
    if (!hz.value) {
      fallback_reason_ = hz.text;
    } else if (has_process_) {
      try {
        source_ = std::make_unique<CycleCpuTime>(process_, *hz.value, hz.text);
      } catch (const std::exception& e) {
        fallback_reason_ = e.what();
      }
    } else {
      fallback_reason_ = "QueryProcessCycleTime failed";
    }
    // Each path that leaves source_ empty has set fallback_reason_, so dereferencing it here is
    // valid.
    if (!source_) {
      info("self-meter: cycle CPU source unavailable (" + *fallback_reason_ +
           "); falling back to GetProcessTimes, which under-reports this workload shape");
      if (has_process_) {
        try {
          source_ = std::make_unique<ProcessTimesCpuTime>(process_);
        } catch (const std::exception&) {
        }
      }
    }
  }
  if (source_) {
    quantum_s_ = source_->quantum_s();
    quantum_source_ = source_->source();
  } else {
    quantum_s_ = cpu_clock_quantum_s().first;
    quantum_source_ = "no CPU time source";
  }

  // The floor keeps a zero or negative budget from making the next division blow up or change
  // sign.
  target_pp_ = std::max(1e-9, budget_ / CPU_RESOLUTION_MARGIN);
  // Solves resolution_pp for the baseline: a 0.015625 s quantum on 8 processors with a 0.05 pp
  // target needs 1.5625 / 0.4 = 3.90625 s.
  const double needed = quantum_s_ * 100.0 / (logical_ * target_pp_);
  // When the upper limit wins, the meter resolves more coarsely than its target, which the message
  // below reports.
  min_baseline_s_ = std::clamp(needed, SELF_METER_MIN_BASELINE_S, SELF_METER_MAX_BASELINE_S);
  if (needed > SELF_METER_MAX_BASELINE_S)
    info(printf_text(
        "self-meter: %0.1f s would be needed to resolve %.4f pp on %d core(s); capped at %0.1f s, "
        "resolution %.4f pp",
        needed, target_pp_, logical_, SELF_METER_MAX_BASELINE_S,
        resolution_pp(SELF_METER_MAX_BASELINE_S).value_or(0.0)));
}

std::optional<double> SelfMeter::resolution_pp(double baseline_s) const {
  // Written as a negation so that NaN is rejected along with zero and negative values.
  if (!(baseline_s > 0)) return std::nullopt;
  // One quantum as a share of the machine: 0.015625 s over 10 s on 8 processors is about 0.0195
  // pp.
  return quantum_s_ / baseline_s * 100.0 / logical_;
}

// Gives cumulative child CPU seconds, or nothing when the failure count moved since the last call,
// as the total may then lack some child's time.
std::optional<double> SelfMeter::children_seconds() {
  try {
    const observe::child_cpu::ChildCpuTotals t = observe::child_cpu::totals();
    const double hz = source_ ? source_->cycle_hz() : 0.0;
    const std::uint64_t failures = hz > 0 ? t.cycles_failures : t.times_failures;
    const std::optional<std::uint64_t> previous = last_failures_;
    // Stored before the comparison, so one new failure voids one call and the next accepts the new
    // count. The first call has nothing to compare and accepts any count.
    last_failures_ = failures;
    if (previous && *previous != failures) return std::nullopt;
    return hz > 0 ? static_cast<double>(t.cycles) / hz : t.times_s;
  } catch (const std::exception&) {
    // Forgetting the count makes the next successful call start afresh instead of comparing across
    // the gap.
    last_failures_.reset();
    return std::nullopt;
  }
}

SelfMeterReading SelfMeter::read() {
  SelfMeterReading out;
  // Filled before any early return, so even a failed reading describes its clock and window.
  out.cpu_clock_quantum_s = quantum_s_;
  out.cpu_clock_source = quantum_source_;
  out.cpu_source_biased_low = source_ && source_->biased_low();
  out.cpu_min_baseline_s = nf::round_half_even(min_baseline_s_, 3);
  out.cpu_source_fallback_reason = fallback_reason_;
  if (!has_process_) {
    out.reason = "process information for this process is unavailable";
    return out;
  }
  if (!source_) {
    out.reason = "no CPU time source is available on this machine";
    return out;
  }
  try {
    // Writes straight into out, so fields set before an exception are kept alongside the reason.
    read_cpu(out);
  } catch (const std::exception& e) {
    out.reason = std::string("read failed: ") + e.what();
  }
  return out;
}

void SelfMeter::read_cpu(SelfMeterReading& out) {
  const double now = static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
  const std::optional<double> own = source_->cpu_seconds();
  // Thrown before the history or byte counters are touched, so the next good read simply spans the
  // gap.
  if (!own) throw std::runtime_error(source_->name() + " failed");
  double cpu = *own;
  const std::optional<double> children = children_seconds();
  if (children) {
    cpu += *children;
    out.cpu_includes_children = true;
    out.cpu_children_s = nf::round_half_even(*children, 4);
  }

  if (const auto mem = process_.memory_info(); mem.ok())
    out.rss_mb = nf::round_half_even(static_cast<double>(mem.value.working_set_size) / 1048576.0, 1);
  std::optional<std::uint64_t> read_bytes, write_bytes;
  if (const auto io = process_.io_counters(); io.ok()) {
    read_bytes = io.value.read_transfer_count;
    write_bytes = io.value.write_transfer_count;
  }
  const auto delta = [](std::optional<std::uint64_t> now_v,
                        std::optional<std::uint64_t> before) -> std::optional<std::int64_t> {
    // No delta on the first read or when either count is missing; a count that went backwards, say
    // from 1000 to 900, gives 0 rather than wrapping.
    if (!now_v || !before) return std::nullopt;
    return *now_v > *before ? static_cast<std::int64_t>(*now_v - *before) : 0;
  };
  out.read_bytes_delta = delta(read_bytes, prev_read_bytes_);
  out.write_bytes_delta = delta(write_bytes, prev_write_bytes_);
  // Updated only after both deltas are taken. A failed I/O query stores nothing here, so the next
  // read has no delta either.
  prev_read_bytes_ = read_bytes;
  prev_write_bytes_ = write_bytes;

  // A sum without the children can't be compared with samples that include them, so the window
  // restarts; memory and I/O figures are already filled in.
  if (!children) {
    history_.clear();
    out.reason = "child CPU measurement incomplete; rebuilding the CPU baseline";
    return;
  }

  // Appending first keeps the history non-empty for front(). Trimming then leaves as anchor the
  // newest sample at least min_baseline_s_ old, if there is one: with a 10 s window and samples at
  // 0, 4, 8, 12 and 16 s, the anchor is 4 s.
  history_.emplace_back(now, cpu);
  while (history_.size() > kHistoryCapacity) history_.pop_front();
  while (history_.size() >= 2 && now - history_[1].first >= min_baseline_s_) history_.pop_front();
  const auto [anchor_t, anchor_cpu] = history_.front();
  const double baseline = now - anchor_t;

  if (baseline < min_baseline_s_) {
    const std::string why = min_baseline_s_ <= SELF_METER_MIN_BASELINE_S
                                ? std::string("the meter's minimum averaging window")
                                : "what " + nf::fixed(quantum_s_ * 1000.0, 3) +
                                      " ms clock granularity needs to resolve " + nf::fixed(target_pp_, 4) +
                                      " pp";
    out.reason = "building the " + nf::fixed(min_baseline_s_, 1) + " s CPU baseline — " + why + " (" +
                 nf::fixed(baseline, 1) + " s so far)";
    return;
  }

  const double cpu_delta = cpu - anchor_cpu;
  // The cumulative total should not fall. If it does, this sample becomes the first of a new
  // window.
  if (cpu_delta < 0) {
    history_.clear();
    history_.emplace_back(now, cpu);
    out.reason = "cpu counter reset";
    return;
  }
  // The dereference needs a baseline above zero, which the check against min_baseline_s_ gives as
  // long as that minimum is positive.
  const double resolution = *resolution_pp(baseline);
  // For example, 0.4 CPU seconds over 10 s on 8 processors is 0.5 %; a resolution of 0.0195 pp
  // makes the upper bound 0.5195.
  const double point = cpu_delta / baseline * 100.0 / logical_;
  out.cpu_baseline_s = nf::round_half_even(baseline, 3);
  out.cpu_pct_resolution_pp = three_significant(resolution);
  out.cpu_pct_upper_bound = nf::round_half_even(point + resolution, 4);
  out.available = true;
  // No visible increase means "under one quantum", not zero, so the point value stays unset while
  // the upper bound and available are still given.
  if (cpu_delta == 0) {
    out.reason = "below the meter's " + nf::fixed(resolution, 4) + " pp resolution over " +
                 nf::fixed(baseline, 1) + " s (no clock increment was charged); the cost is under " +
                 nf::fixed(point + resolution, 4) + " pp, but it was not measured";
    return;
  }
  out.cpu_pct_of_machine = nf::round_half_even(point, 4);
}

// Prefers the upper bound, so a budget check errs towards overstating the cost; gives nothing
// while the baseline is still being built.
std::optional<double> budget_reading(const std::optional<SelfMeterReading>& reading) {
  if (!reading) return std::nullopt;
  if (reading->cpu_pct_upper_bound) return reading->cpu_pct_upper_bound;
  return reading->cpu_pct_of_machine;
}

}  // namespace tavrin::capture::self_meter
