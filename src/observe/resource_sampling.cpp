// System CPU from the processor times since boot, memory from the physical
// memory status, GPU from a private GPU engine query that is primed by its
// first collect.
#include "observe/resource_sampling.h"

#include <cmath>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::observe {

namespace {

constexpr double kTicksPerSecond = 10000000.0;

// Keeps only the GPU engine counters, the ones the percentage needs. Priming at construction is
// off because read_gpu() does the first collect itself and tracks it in gpu_ready_.
std::unique_ptr<GpuPdhQuery> platform_gpu_query() {
  CounterSpecs engine;
  for (const auto& spec : GPU_COUNTERS())
    if (spec.key == "gpu_engine") engine.push_back(spec);
  PdhQueryOptions o = GpuPdhQuery::gpu_options();
  o.name = "resource-learning";
  o.prime_now = false;
  return std::make_unique<GpuPdhQuery>(std::move(engine), std::move(o));
}

// Out-of-range values are dropped, not clamped: 100.4 becomes null, not 100.
std::optional<double> percent(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || *v < 0.0 || *v > 100.0) return std::nullopt;
  return v;
}

core::Json opt(const std::optional<double>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

SystemCpuTimes platform_system_cpu_times() {
  auto t = platform::system().get_system_times();
  if (!t.ok()) throw std::runtime_error("GetSystemTimes failed: error " + std::to_string(t.error));
  // Windows counts the idle time inside the kernel time.
  const double idle = static_cast<double>(t.value.idle) / kTicksPerSecond;
  // With user 100 s, kernel 900 s and idle 800 s, system is 100 s. Leaving idle inside it would
  // count idle time as work.
  return {static_cast<double>(t.value.user) / kTicksPerSecond,
          static_cast<double>(t.value.kernel) / kTicksPerSecond - idle, idle};
}

double platform_memory_percent() {
  auto m = platform::system().global_memory_status_ex();
  if (!m.ok()) throw std::runtime_error("GlobalMemoryStatusEx failed: error " + std::to_string(m.error));
  if (m.value.total_phys == 0) throw std::runtime_error("GlobalMemoryStatusEx reported no physical memory");
  // The min keeps the unsigned subtraction from wrapping if more memory were reported available
  // than exists; that case gives 0. With 16 GiB in total and 4 available the result is 75.
  return 100.0 * static_cast<double>(m.value.total_phys - std::min(m.value.avail_phys, m.value.total_phys)) /
         static_cast<double>(m.value.total_phys);
}

core::Json ResourceSample::to_json() const {
  core::Json j = core::Json::object();
  j["ts"] = ts;
  j["cpu_pct"] = opt(cpu_pct);
  j["memory_pct"] = opt(memory_pct);
  j["gpu_pct"] = opt(gpu_pct);
  return j;
}

// Each empty source is filled in on its own, so a caller can replace just the clock and keep the
// platform's readings.
SystemResourceSampler::SystemResourceSampler(ResourceSources sources) : src_(std::move(sources)) {
  if (!src_.cpu_times) src_.cpu_times = platform_system_cpu_times;
  if (!src_.memory_percent) src_.memory_percent = platform_memory_percent;
  if (!src_.gpu_factory) src_.gpu_factory = platform_gpu_query;
  if (!src_.clock) src_.clock = [] { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; };
  if (!src_.wall_clock)
    src_.wall_clock = [] { return static_cast<double>(platform::clock().wall_ns()) / 1e9; };
}

SystemResourceSampler::~SystemResourceSampler() {
  std::lock_guard lk(mu_);
  close_gpu();
}

// The caller holds mu_. gpu_ready_ falls with the query, since a new one must be primed again. The
// retry time is kept, because a failure must outlast the query it closed.
void SystemResourceSampler::close_gpu() {
  if (gpu_) {
    try {
      gpu_->close();
    } catch (...) {
    }
  }
  gpu_.reset();
  gpu_ready_ = false;
}

void SystemResourceSampler::close() {
  std::lock_guard lk(mu_);
  close_gpu();
  previous_cpu_.reset();
  previous_mono_.reset();
  previous_wall_.reset();
  gpu_not_before_ = 0.0;
}

std::optional<double> SystemResourceSampler::read_gpu(double now) {
  // While resting, no query is built or collected. After a failure at 100 s the next attempt comes
  // at 160 s or later, and that one only primes.
  if (now < gpu_not_before_) return std::nullopt;
  try {
    if (!gpu_) {
      gpu_ = src_.gpu_factory();
      gpu_ready_ = false;
    }
    gpu_->collect(true);
    if (!gpu_ready_) {
      gpu_ready_ = true;  // the first collect only primes the rate
      return std::nullopt;
    }
    const GpuUsageReading r = gpu_->gpu_usage(false);
    // A rate is accepted only from a complete reading with at least one row and a window of 0.1 to
    // 20 s.
    if (!r.complete || r.row_count < 1 || !r.interval_s || !std::isfinite(*r.interval_s) ||
        *r.interval_s < 0.1 || *r.interval_s > MAX_GAP_S)
      return std::nullopt;
    return percent(r.value);
  } catch (const std::exception&) {
    close_gpu();
    gpu_not_before_ = now + GPU_RETRY_S;
    return std::nullopt;
  }
}

ResourceSample SystemResourceSampler::sample() {
  std::lock_guard lk(mu_);
  const double now = src_.clock();
  const double stamp = src_.wall_clock();
  // Both clocks must agree that the gap is short and forward.
  const bool continuous = previous_mono_ && previous_wall_ && now - *previous_mono_ > 0 &&
                          now - *previous_mono_ <= MAX_GAP_S && stamp - *previous_wall_ > 0 &&
                          stamp - *previous_wall_ <= MAX_GAP_S;
  if (!continuous) {
    // A rate across the gap would describe time outside the interval, so the GPU query is rebuilt
    // and primed again by read_gpu() below.
    close_gpu();
    // The retry time is set anew on the clock's new scale. If the clock fell from 5000 to 10, a
    // rest until 5060 would last far too long; it now ends at 70.
    if (previous_mono_ && now < *previous_mono_) gpu_not_before_ = now + GPU_RETRY_S;
  }
  // Stored before any source is read, so a failing source doesn't break continuity for the others.
  previous_mono_ = now;
  previous_wall_ = stamp;

  ResourceSample out;
  out.ts = stamp;
  const std::optional<SystemCpuTimes> before = previous_cpu_;
  // Cleared first, so a throw or an unusable reading leaves no baseline and the next sample has no
  // CPU value either.
  previous_cpu_.reset();
  try {
    const SystemCpuTimes t = src_.cpu_times();
    const bool sane = std::isfinite(t.user) && std::isfinite(t.system) && std::isfinite(t.idle) &&
                      t.user >= 0 && t.system >= 0 && t.idle >= 0;
    if (sane) {
      previous_cpu_ = t;
      if (continuous && before) {
        const double du = t.user - before->user, ds = t.system - before->system, di = t.idle - before->idle;
        const double total = du + ds + di;
        // With 3 s user, 1 s system and 12 s idle, the share is 100 * 4 / 16 = 25. A counter that
        // ran backwards, or no elapsed time at all, gives null.
        if (du >= 0 && ds >= 0 && di >= 0 && total > 0) out.cpu_pct = percent(100.0 * (du + ds) / total);
      }
    }
  } catch (const std::exception&) {
    previous_cpu_.reset();
  }
  try {
    // Memory is a momentary value and needs no earlier sample, so even the first one can carry it.
    out.memory_pct = percent(src_.memory_percent());
  } catch (const std::exception&) {
  }
  out.gpu_pct = read_gpu(now);
  return out;
}

}  // namespace tavrin::observe
