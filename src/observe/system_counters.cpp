/*
 * Turns raw Windows PDH counters into named readings that hold either a value in a fixed unit or a
 * reason why there is none. Counter tables go to the base query at construction; a reader then
 * takes the query's mutex, makes sure a sample exists, reads one counter or an array of instances
 * by key, and converts the result. Readers take a sample flag, and a caller that needs several
 * consistent metrics samples once and passes false to the rest. Readers call one another with the
 * lock held, so the mutex must allow re-entry by the same thread. The processor queue lives in a
 * second, separate query with its own minimum interval.
 */
#include "observe/system_counters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::observe {

namespace {

// Bytes in one MiB (1024 * 1024). The metrics with "mb" in their names are therefore binary
// megabytes, which is why their unit strings say MiB.
constexpr double kMiB = 1048576.0;

// Reported as pct_reason whenever the caller gives no capacity, so vram_used_pct explains its
// missing value instead of guessing a total.
constexpr const char* kVramNotDerivable =
    "vram_used_pct is not derivable from PDH: \\GPU Adapter Memory publishes usage only, and no counter in "
    "the set "
    "reports the adapter's dedicated memory capacity (elevation does not change this). Pass total_bytes from "
    "DXGI "
    "DedicatedVideoMemory or NVML to get a percentage.";

using core::text::lower;

// The size test comes first because the unsigned subtraction would wrap when the tail is longer
// than the string.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Looks through the system table first and then the scheduler table. An unknown metric gives an
// empty unit rather than an error.
std::string unit_of(const std::string& metric) {
  for (const auto& [name, unit] : SYSTEM_METRIC_UNITS())
    if (name == metric) return unit;
  for (const auto& [name, unit] : SCHEDULER_METRIC_UNITS())
    if (name == metric) return unit;
  return "";
}

// Keeps six significant digits, so it suits messages only: 8589934592 comes out as 8.58993e+09.
std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

// The first field is the key that the readers below pass to plain, read_scalar or read_array, so
// renaming one means changing its reader as well. Paths with a (*) instance yield many rows and
// are read through read_array; the others are single values. The static local is built on first
// use, so the table is ready even when it is needed as a default constructor argument.
const CounterSpecs& SYSTEM_COUNTERS() {
  static const CounterSpecs specs = {
      {"commit_pct", "\\Memory\\% Committed Bytes In Use", PDH_FMT_DOUBLE},
      {"hard_faults", "\\Memory\\Page Reads/sec", PDH_FMT_DOUBLE},
      {"pages_input", "\\Memory\\Pages Input/sec", PDH_FMT_DOUBLE},
      {"disk_queue", "\\PhysicalDisk(_Total)\\Current Disk Queue Length", PDH_FMT_DOUBLE},
      {"disk_latency", "\\PhysicalDisk(_Total)\\Avg. Disk sec/Transfer", PDH_FMT_DOUBLE},
      {"disk_transfers", "\\PhysicalDisk(_Total)\\Disk Transfers/sec", PDH_FMT_DOUBLE},
      {"disk_read_bytes", "\\PhysicalDisk(_Total)\\Disk Read Bytes/sec", PDH_FMT_DOUBLE},
      {"cpu_per_core", "\\Processor Information(*)\\% Processor Time", PDH_FMT_DOUBLE},
      {"dpc_time", "\\Processor Information(_Total)\\% DPC Time", PDH_FMT_DOUBLE},
      {"interrupt_time", "\\Processor Information(_Total)\\% Interrupt Time", PDH_FMT_DOUBLE},
      {"dpc_rate", "\\Processor Information(_Total)\\DPC Rate", PDH_FMT_DOUBLE},
      {"dpcs_queued", "\\Processor Information(_Total)\\DPCs Queued/sec", PDH_FMT_DOUBLE},
      {"cpu_max_freq", "\\Processor Information(_Total)\\% of Maximum Frequency", PDH_FMT_DOUBLE},
      {"cpu_perf", "\\Processor Information(_Total)\\% Processor Performance",
       PDH_FMT_DOUBLE | PDH_FMT_NOCAP100},
      {"cpu_freq", "\\Processor Information(_Total)\\Processor Frequency", PDH_FMT_DOUBLE},
      {"cpu_perf_limit", "\\Processor Information(_Total)\\% Performance Limit", PDH_FMT_DOUBLE},
      {"thermal_passive_limit", "\\Thermal Zone Information(*)\\% Passive Limit", PDH_FMT_DOUBLE},
      {"thermal_throttle_reasons", "\\Thermal Zone Information(*)\\Throttle Reasons", PDH_FMT_LARGE},
      {"mem_available", "\\Memory\\Available MBytes", PDH_FMT_LARGE},
      {"standby_normal", "\\Memory\\Standby Cache Normal Priority Bytes", PDH_FMT_LARGE},
      {"standby_reserve", "\\Memory\\Standby Cache Reserve Bytes", PDH_FMT_LARGE},
      {"standby_core", "\\Memory\\Standby Cache Core Bytes", PDH_FMT_LARGE},
      {"disk_read_latency", "\\PhysicalDisk(_Total)\\Avg. Disk sec/Read", PDH_FMT_DOUBLE},
      {"disk_reads", "\\PhysicalDisk(_Total)\\Disk Reads/sec", PDH_FMT_DOUBLE},
  };
  return specs;
}

const CounterSpecs& SCHEDULER_COUNTERS() {
  static const CounterSpecs specs = {{"processor_queue", "\\System\\Processor Queue Length", PDH_FMT_LARGE}};
  return specs;
}

// These are metric names, not counter keys: the counter "hard_faults" feeds the metric
// "hard_faults_per_s". The order must match the hand-written list in system_metrics, since the
// failure path there walks this table and the success path does not. The readers repeat the unit
// strings as literals, so a changed unit has to be changed in both places.
const std::vector<std::pair<std::string, std::string>>& SYSTEM_METRIC_UNITS() {
  static const std::vector<std::pair<std::string, std::string>> units = {
      {"commit_pct", "%"},
      {"hard_faults_per_s", "faults/s"},
      {"paging_io_mb_s", "MiB/s"},
      {"disk_queue", "requests"},
      {"disk_latency_ms", "ms"},
      {"disk_read_mb_s", "MiB/s"},
      {"cpu_core_max_pct", "%"},
      {"vram_used_pct", "%"},
      {"dpc_time_pct", "%"},
      {"interrupt_time_pct", "%"},
      {"dpc_rate", "DPCs/clock tick"},
      {"dpcs_queued_per_s", "DPCs/s"},
      {"cpu_max_freq_pct", "%"},
      {"cpu_perf_pct", "%"},
      {"cpu_freq_mhz", "MHz"},
      {"cpu_perf_limit_pct", "%"},
      {"thermal_passive_limit_pct", "%"},
      {"thermal_throttle_reasons", "flags"},
      {"mem_available_mb", "MiB"},
      {"standby_cache_mb", "MiB"},
      {"disk_read_latency_ms", "ms"},
  };
  return units;
}

const std::vector<std::pair<std::string, std::string>>& SCHEDULER_METRIC_UNITS() {
  static const std::vector<std::pair<std::string, std::string>> units = {
      {"processor_queue_length", "threads"},
      {"scheduler_pressure", "threads/core"},
  };
  return units;
}

std::string rate_window_text(const std::optional<double>& w) {
  if (!w) return "unknown-width";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f s", *w);
  return buf;
}

// ---- SystemPdhQuery ------------------------------------------------------------

CounterSpecs SystemPdhQuery::default_counters() {
  // Works on a copy, so appending the system counters leaves the shared GPU table as it was.
  CounterSpecs specs = GPU_COUNTERS_EXTENDED();
  for (const auto& s : SYSTEM_COUNTERS()) specs.push_back(s);
  return specs;
}

PdhQueryOptions SystemPdhQuery::system_options() {
  PdhQueryOptions o;
  o.name = "system";
  return o;
}

SystemPdhQuery::SystemPdhQuery(CounterSpecs counters, PdhQueryOptions options)
    : GpuPdhQuery(std::move(counters), std::move(options)) {}

// An unknown key gives an empty path instead of a failure, so building an error reading cannot
// itself go wrong on a missing counter.
std::string SystemPdhQuery::path_of(const std::string& key) const {
  auto info = counter_info(key);
  return info ? info->path : std::string();
}

// The result is inverted from what one might expect: an empty optional means carry on, and a
// string means stop and report it. With sample false nothing is collected, and the caller reads
// whatever the last collect left. Only PdhUnavailable becomes a reason; other exceptions pass
// through to the caller.
std::optional<std::string> SystemPdhQuery::sample_failure(bool sample) {
  if (!sample) return std::nullopt;
  try {
    ensure_sample();
    return std::nullopt;
  } catch (const PdhUnavailable& e) {
    return e.reason();
  }
}

// Leaves the value unset but still stamps the reading with the last interval and collect number,
// so a failed metric can be matched to its tick. The path is filled in only when a key is given.
MetricReading SystemPdhQuery::unavailable(const std::string& metric, const std::string& unit,
                                          const std::string& key, const std::string& reason) {
  MetricReading m;
  m.metric = metric;
  m.unit = unit;
  m.reason = reason;
  if (!key.empty()) m.path = path_of(key);
  m.interval_s = last_interval_s();
  m.collect_seq = collect_seq();
  return m;
}

MetricReading SystemPdhQuery::plain(const std::string& key, const std::string& metric,
                                    const std::string& unit, bool sample, double scale) {
  // The lock spans both the sample and the read, so another reader on this query cannot collect
  // between the two.
  std::lock_guard lk(mutex());
  if (auto why = sample_failure(sample)) return unavailable(metric, unit, key, *why);
  return read_scalar(key, metric, unit, scale);
}

MetricReading SystemPdhQuery::commit_pct(bool s) { return plain("commit_pct", "commit_pct", "%", s); }
MetricReading SystemPdhQuery::hard_faults_per_s(bool s) {
  return plain("hard_faults", "hard_faults_per_s", "faults/s", s);
}
MetricReading SystemPdhQuery::disk_queue(bool s) { return plain("disk_queue", "disk_queue", "requests", s); }
MetricReading SystemPdhQuery::disk_read_mb_s(bool s) {
  // The counter is in bytes per second, so the scale is the inverse of a MiB: 52428800 bytes/s
  // reads as 50 MiB/s.
  return plain("disk_read_bytes", "disk_read_mb_s", "MiB/s", s, 1.0 / kMiB);
}
MetricReading SystemPdhQuery::dpc_time_pct(bool s) { return plain("dpc_time", "dpc_time_pct", "%", s); }
MetricReading SystemPdhQuery::interrupt_time_pct(bool s) {
  return plain("interrupt_time", "interrupt_time_pct", "%", s);
}
MetricReading SystemPdhQuery::dpc_rate(bool s) { return plain("dpc_rate", "dpc_rate", "DPCs/clock tick", s); }
MetricReading SystemPdhQuery::dpcs_queued_per_s(bool s) {
  return plain("dpcs_queued", "dpcs_queued_per_s", "DPCs/s", s);
}
MetricReading SystemPdhQuery::cpu_max_freq_pct(bool s) {
  return plain("cpu_max_freq", "cpu_max_freq_pct", "%", s);
}
// May go above 100 when the processor runs faster than its nominal frequency, because its counter
// is registered with PDH_FMT_NOCAP100. Code that uses it must not assume a 0 to 100 range.
MetricReading SystemPdhQuery::cpu_perf_pct(bool s) { return plain("cpu_perf", "cpu_perf_pct", "%", s); }
MetricReading SystemPdhQuery::cpu_freq_mhz(bool s) { return plain("cpu_freq", "cpu_freq_mhz", "MHz", s); }
MetricReading SystemPdhQuery::cpu_perf_limit_pct(bool s) {
  return plain("cpu_perf_limit", "cpu_perf_limit_pct", "%", s);
}
MetricReading SystemPdhQuery::mem_available_mb(bool s) {
  // No scale is passed because this counter already counts in megabytes, unlike the standby lists,
  // which come in bytes.
  return plain("mem_available", "mem_available_mb", "MiB", s);
}

MetricReading SystemPdhQuery::paging_io_mb_s(bool sample) {
  std::lock_guard lk(mutex());
  if (auto why = sample_failure(sample)) return unavailable("paging_io_mb_s", "MiB/s", "pages_input", *why);
  // Without a page size the raw page rate would be in the wrong unit, so the metric is withheld
  // and the lookup error goes into the reason.
  auto page = page_size_bytes();
  if (!page)
    return unavailable(
        "paging_io_mb_s", "MiB/s", "pages_input",
        "page size unknown, so pages/s cannot be converted to a byte rate (" + page_size_error() + ")");
  // The scale is MiB per page. With 4096-byte pages it is 0.00390625, so 2560 pages/s becomes 10
  // MiB/s.
  return read_scalar("pages_input", "paging_io_mb_s", "MiB/s", static_cast<double>(*page) / kMiB);
}

// Reads the event count before the average and releases the average only if at least some events
// lie behind it. Both come from the same collect, since the lock is held and nothing samples in
// between. The reads flag changes only the wording of the reasons, not the calculation.
MetricReading SystemPdhQuery::average_over_events(bool sample, const std::string& metric,
                                                  const std::string& value_key, const std::string& count_key,
                                                  const std::string& count_unit, bool reads) {
  std::lock_guard lk(mutex());
  if (auto why = sample_failure(sample)) return unavailable(metric, "ms", value_key, *why);
  // PDH reports the zero-event case of an average as a valid 0.0, which would
  // read as an infinitely fast disk; the count behind it decides.
  MetricReading count = read_scalar(count_key, count_key, count_unit);
  // An unreadable count withholds the average even if the average itself could be read, because a
  // 0.0 could then not be told from an idle disk.
  if (!count.value) {
    MetricReading m = unavailable(metric, "ms", value_key, "");
    m.reason = std::string(reads ? "cannot tell whether the average has any reads behind it: "
                                 : "cannot tell whether the average has any samples behind it: ") +
               count.reason.value_or("");
    // unavailable does not set short_window, so it is carried over from the count that decided the
    // outcome.
    m.short_window = count.short_window;
    return m;
  }
  if (*count.value <= 0.0) {
    MetricReading m = unavailable(metric, "ms", value_key, "");
    const std::string w = rate_window_text(count.interval_s);
    m.reason = reads ? "zero reads completed during the " + w +
                           " window; an average read service time over zero reads is undefined, not 0 ms"
                     : "no disk transfers completed during the " + w +
                           " window; an average service time over zero transfers is undefined, not 0 ms";
    m.short_window = count.short_window;
    return m;
  }
  // The counter gives seconds per operation, so 0.004 is reported as 4 ms.
  return read_scalar(value_key, metric, "ms", 1000.0);
}

MetricReading SystemPdhQuery::disk_latency_ms(bool s) {
  return average_over_events(s, "disk_latency_ms", "disk_latency", "disk_transfers", "transfers/s", false);
}
MetricReading SystemPdhQuery::disk_read_latency_ms(bool s) {
  return average_over_events(s, "disk_read_latency_ms", "disk_read_latency", "disk_reads", "reads/s", true);
}

// Splits the processor instances into usable and invalid cores, drops the roll-ups from both, and
// takes the maximum of the usable ones. A failure leaves max_pct unset and complete false; a
// partly failed read still gives a maximum, but with complete false and a reason.
PerCoreReading SystemPdhQuery::per_core_pct(bool sample) {
  std::lock_guard lk(mutex());
  PerCoreReading r;
  if (auto why = sample_failure(sample)) {
    r.complete = false;
    r.reason = *why;
    r.collect_seq = collect_seq();
    return r;
  }
  ArrayReading a = read_array("cpu_per_core");
  r.interval_s = a.interval_s;
  r.collect_seq = a.collect_seq;
  if (!a.ok) {
    r.complete = false;
    r.reason = a.reason;
    return r;
  }
  // Roll-ups ("_Total", "0,_Total") are averages, not cores: a maximum over a
  // set holding the average would measure the whole machine instead.
  auto rollup = [](const std::string& name) {
    // Lower-casing makes the suffix test independent of how the instance name is capitalised, and
    // testing only the end catches both the whole-machine and the per-group totals.
    return ends_with(lower(strip_instance_index(name)), "_total");
  };
  std::vector<std::pair<std::string, double>> cores;
  std::vector<std::pair<std::string, std::uint32_t>> bad;
  for (const auto& row : a.rows)
    if (!rollup(row.first)) cores.push_back(row);
  for (const auto& row : a.invalid_rows)
    if (!rollup(row.first)) bad.push_back(row);
  // Tested before the plain empty case so that cores which exist but failed are not reported as
  // cores that were never enumerated.
  if (cores.empty() && !bad.empty()) {
    r.complete = false;
    r.reason = "all " + std::to_string(bad.size()) +
               " per-core rows returned an invalid counter status (e.g. " +
               describe_status(bad.front().second) + ")";
    return r;
  }
  // Here no invalid core rows exist either, so any names listed in the reason are roll-ups only.
  if (cores.empty()) {
    std::string names;
    for (const auto& row : a.rows) names += (names.empty() ? "" : ", ") + row.first;
    r.complete = false;
    r.reason = a.path + ": no per-core instances after excluding the _Total roll-ups (enumerated: " +
               (names.empty() ? std::string("nothing") : names) + ")";
    return r;
  }
  double max = cores.front().second;
  for (const auto& c : cores) max = std::max(max, c.second);
  r.max_pct = max;
  r.core_count = static_cast<int>(cores.size());
  // With 14 usable and 2 invalid cores the reason reads "2 of 16 cores". An unread core may have
  // been busier than the rest, hence a lower bound.
  r.complete = bad.empty();
  if (!bad.empty())
    r.reason = std::to_string(bad.size()) + " of " + std::to_string(cores.size() + bad.size()) +
               " cores had no usable value; the max is a lower bound";
  // Moved only at the end, because the count and the reason above still need the size of cores.
  r.by_core = std::move(cores);
  return r;
}

MetricReading SystemPdhQuery::cpu_core_max_pct(bool sample) {
  std::lock_guard lk(mutex());
  PerCoreReading p = per_core_pct(sample);
  MetricReading m;
  m.metric = "cpu_core_max_pct";
  m.unit = "%";
  m.value = p.max_pct;
  // A value and a reason can both be present here: the reason then says that some cores were
  // missing from the maximum.
  m.reason = p.reason;
  m.path = path_of("cpu_per_core");
  m.interval_s = p.interval_s;
  m.collect_seq = p.collect_seq;
  // An unknown interval counts as not short; only a known window below the minimum sets the flag.
  m.short_window = p.interval_s && *p.interval_s < MIN_RATE_WINDOW_S;
  return m;
}

// Reports bytes in use and the percentage separately, each with its own reason, so a missing
// capacity does not take away used_bytes. For the percentage to mean anything, total_bytes has to
// be the capacity of the busiest adapter, since that is the one measured.
VramReading SystemPdhQuery::vram_used(bool sample, std::optional<double> total_bytes) {
  std::lock_guard lk(mutex());
  VramReading r;
  if (auto why = sample_failure(sample)) {
    r.reason = *why;
    r.collect_seq = collect_seq();
    return r;
  }
  ArrayReading a = read_array(SYSTEM_GPU_MEMORY_KEY);
  r.interval_s = a.interval_s;
  r.collect_seq = a.collect_seq;
  if (!a.ok) {
    r.reason = a.reason;
    return r;
  }
  std::vector<std::pair<std::string, std::uint64_t>> adapters;
  // Negative and NaN values become 0 before the cast, because converting them to an unsigned
  // integer is undefined behaviour.
  for (const auto& [name, value] : a.rows)
    adapters.emplace_back(name, value > 0.0 ? static_cast<std::uint64_t>(value) : 0);
  if (adapters.empty()) {
    r.reason = a.path + ": no adapter instances were enumerated";
    if (!a.invalid_rows.empty())
      *r.reason +=
          "; " + std::to_string(a.invalid_rows.size()) + " row(s) returned an invalid counter status";
    return r;
  }
  // The busiest adapter, never the sum: an integrated and a discrete adapter
  // together describe no real device.
  std::uint64_t used = 0;
  // Adapters using 512 MiB and 6 GiB give 6 GiB, not 6.5 GiB.
  for (const auto& ad : adapters) used = std::max(used, ad.second);
  r.by_adapter = std::move(adapters);
  r.used_bytes = used;
  // The capacity test is written as not greater than zero so that NaN is refused along with zero
  // and negatives. With 6442450944 bytes used of 8589934592, the percentage is 75.
  if (!total_bytes) {
    r.pct_reason = kVramNotDerivable;
  } else if (!(*total_bytes > 0.0)) {
    r.pct_reason =
        "total_bytes=" + number_text(*total_bytes) + " is not a usable capacity; refusing to divide by it";
  } else {
    r.used_pct = 100.0 * static_cast<double>(used) / *total_bytes;
    r.total_bytes = static_cast<std::uint64_t>(*total_bytes);
  }
  if (!a.invalid_rows.empty())
    r.reason = std::to_string(a.invalid_rows.size()) +
               " adapter row(s) had no usable value; the max is over the rest";
  return r;
}

MetricReading SystemPdhQuery::vram_used_pct(bool sample, std::optional<double> total_bytes) {
  std::lock_guard lk(mutex());
  VramReading v = vram_used(sample, total_bytes);
  MetricReading m;
  m.metric = "vram_used_pct";
  m.unit = "%";
  m.value = v.used_pct;
  // pct_reason is set only once the adapter read has succeeded, so an earlier failure falls back
  // to the general reason.
  if (!m.value) m.reason = v.pct_reason ? v.pct_reason : v.reason;
  m.path = path_of(SYSTEM_GPU_MEMORY_KEY);
  m.interval_s = v.interval_s;
  m.collect_seq = v.collect_seq;
  m.short_window = v.interval_s && *v.interval_s < MIN_RATE_WINDOW_S;
  return m;
}

// Reduces the rows of all thermal zones to one number: a bitwise OR for flag counters, the minimum
// for limit counters. Zones with an invalid status are left out, and the reason then says how many
// while the value still stands.
MetricReading SystemPdhQuery::zones(bool sample, const std::string& metric, const std::string& unit,
                                    const std::string& key, bool bitwise_or) {
  std::lock_guard lk(mutex());
  if (auto why = sample_failure(sample)) return unavailable(metric, unit, key, *why);
  ArrayReading a = read_array(key);
  MetricReading m;
  m.metric = metric;
  m.unit = unit;
  m.path = a.path;
  m.interval_s = a.interval_s;
  m.collect_seq = a.collect_seq;
  m.short_window = a.short_window;
  if (!a.ok) {
    m.reason = a.reason;
    return m;
  }
  // The read itself succeeded here, so the two reasons tell zones that exist but failed from a
  // machine that lists none.
  if (a.rows.empty()) {
    if (!a.invalid_rows.empty()) {
      const auto& [inst, st] = a.invalid_rows.front();
      m.reason = a.path + ": all " + std::to_string(a.invalid_rows.size()) +
                 " zone row(s) returned an invalid counter status (e.g. " +
                 (inst.empty() ? "unnamed" : inst) + ": " + describe_status(st) +
                 "); no usable value this tick";
    } else {
      m.reason = a.path + ": no thermal zone instances were enumerated";
    }
    return m;
  }
  // A limit averaged across zones is no limit any zone applies.
  if (bitwise_or) {
    // Flags arrive as doubles and must be turned back into integers before they can be combined.
    // Zones reading 2 and 4 give 6, so a flag raised in one zone is kept.
    std::uint64_t flags = 0;
    for (const auto& row : a.rows) flags |= row.second > 0.0 ? static_cast<std::uint64_t>(row.second) : 0;
    m.value = static_cast<double>(flags);
  } else {
    // Starts from the first row rather than zero, which would always win as the minimum. Zones at
    // 100 and 80 give 80, the tightest limit.
    double min = a.rows.front().second;
    for (const auto& row : a.rows) min = std::min(min, row.second);
    m.value = min;
  }
  if (!a.invalid_rows.empty())
    m.reason = std::to_string(a.invalid_rows.size()) + " zone row(s) had no usable value; the " +
               (bitwise_or ? "bitwise OR" : "minimum") + " is over the remaining " +
               std::to_string(a.rows.size());
  return m;
}

MetricReading SystemPdhQuery::thermal_passive_limit_pct(bool s) {
  return zones(s, "thermal_passive_limit_pct", "%", "thermal_passive_limit", false);
}
MetricReading SystemPdhQuery::thermal_throttle_reasons(bool s) {
  return zones(s, "thermal_throttle_reasons", "flags", "thermal_throttle_reasons", true);
}

MetricReading SystemPdhQuery::standby_cache_mb(bool sample) {
  std::lock_guard lk(mutex());
  if (auto why = sample_failure(sample))
    return unavailable("standby_cache_mb", "MiB", "standby_normal", *why);
  // The three lists must come from one collect; a partial sum is no standby size.
  const MetricReading lists[] = {read_scalar("standby_normal", "standby_normal", "B"),
                                 read_scalar("standby_reserve", "standby_reserve", "B"),
                                 read_scalar("standby_core", "standby_core", "B")};
  MetricReading m;
  m.metric = "standby_cache_mb";
  m.unit = "MiB";
  m.path = lists[0].path;
  // One list can supply the interval, collect number and window flag for all three, as they share
  // a collect.
  m.interval_s = lists[0].interval_s;
  m.collect_seq = lists[0].collect_seq;
  m.short_window = lists[0].short_window;
  double sum = 0.0;
  for (const auto& l : lists) {
    // Stops at the first list without a value and leaves the total unset, so a caller cannot
    // mistake part of the cache for all of it.
    if (!l.value) {
      m.reason = "one of the three standby lists did not read this tick (" + l.reason.value_or("") +
                 "); a partial sum is not a standby size";
      return m;
    }
    sum += *l.value;
  }
  // Lists of 1073741824, 536870912 and 0 bytes add up to 1536 MiB.
  m.value = sum / kMiB;
  return m;
}

MetricMap SystemPdhQuery::system_metrics(bool sample, std::optional<double> vram_total_bytes) {
  std::lock_guard lk(mutex());
  MetricMap out;
  if (auto why = sample_failure(sample)) {
    // A failed sample still yields an entry for each name in the table, all with the same reason,
    // so callers find the same names in the same order whether or not sampling worked.
    for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) {
      MetricReading m;
      m.metric = name;
      m.unit = unit;
      m.reason = *why;
      m.interval_s = last_interval_s();
      m.collect_seq = collect_seq();
      out.emplace_back(name, std::move(m));
    }
    return out;
  }
  // Every reader on the same collect, so all values describe one instant.
  out.emplace_back("commit_pct", commit_pct(false));
  out.emplace_back("hard_faults_per_s", hard_faults_per_s(false));
  out.emplace_back("paging_io_mb_s", paging_io_mb_s(false));
  out.emplace_back("disk_queue", disk_queue(false));
  out.emplace_back("disk_latency_ms", disk_latency_ms(false));
  out.emplace_back("disk_read_mb_s", disk_read_mb_s(false));
  out.emplace_back("cpu_core_max_pct", cpu_core_max_pct(false));
  out.emplace_back("vram_used_pct", vram_used_pct(false, vram_total_bytes));
  out.emplace_back("dpc_time_pct", dpc_time_pct(false));
  out.emplace_back("interrupt_time_pct", interrupt_time_pct(false));
  out.emplace_back("dpc_rate", dpc_rate(false));
  out.emplace_back("dpcs_queued_per_s", dpcs_queued_per_s(false));
  out.emplace_back("cpu_max_freq_pct", cpu_max_freq_pct(false));
  out.emplace_back("cpu_perf_pct", cpu_perf_pct(false));
  out.emplace_back("cpu_freq_mhz", cpu_freq_mhz(false));
  out.emplace_back("cpu_perf_limit_pct", cpu_perf_limit_pct(false));
  out.emplace_back("thermal_passive_limit_pct", thermal_passive_limit_pct(false));
  out.emplace_back("thermal_throttle_reasons", thermal_throttle_reasons(false));
  out.emplace_back("mem_available_mb", mem_available_mb(false));
  out.emplace_back("standby_cache_mb", standby_cache_mb(false));
  out.emplace_back("disk_read_latency_ms", disk_read_latency_ms(false));
  return out;
}

Json SystemPdhQuery::memory_observation(double total_mib, const Json& boot, bool sample) {
  std::lock_guard lk(mutex());
  // Only success or failure is kept. The failure's text does not go into the observation, which
  // shows it by staying incomplete.
  const bool sampled = !sample_failure(sample).has_value();
  // Starts out incomplete with null times, which are filled in below only if known. The three
  // measured values have no placeholder here, so their keys are absent when the sample fails.
  Json obs{{"complete", false},
           {"boot", boot},
           {"source_epoch", source_epoch()},
           {"clock_domain", kMemoryClockDomain},
           {"collected_at", nullptr},
           {"warmup_completed_at", nullptr},
           {"collect_seq", collect_seq()},
           {"interval_s", nullptr},
           {"total_mib", total_mib},
           {"units", Json{{"available_mib", "MiB"},
                          {"total_mib", "MiB"},
                          {"page_reads_s", "reads/s"},
                          {"page_input_mib_s", "MiB/s"}}}};
  // Stamped with the query's own collect time, never the caller's, so reading
  // cached data again cannot make it look fresh.
  if (auto t = last_collect_at()) obs["collected_at"] = *t;
  if (auto t = warmup_completed_at()) obs["warmup_completed_at"] = *t;
  if (auto w = last_interval_s()) obs["interval_s"] = *w;
  if (!sampled) return obs;
  const std::uint64_t seq = collect_seq();
  const MetricReading values[] = {mem_available_mb(false), hard_faults_per_s(false), paging_io_mb_s(false)};
  const char* keys[] = {"available_mib", "page_reads_s", "page_input_mib_s"};
  // PDH needs two collects to work out a rate, so an observation after the first one cannot be
  // complete.
  bool complete = seq >= 2;
  for (int i = 0; i < 3; ++i) {
    const MetricReading& v = values[i];
    obs[keys[i]] = v.value ? Json(*v.value) : Json(nullptr);
    // A value is published even when it fails these tests; only the complete flag drops. Each
    // reading must have a value, carry no reason, belong to this collect and come from a window
    // that was not too short.
    complete = complete && v.value && !v.reason && v.collect_seq == seq && !v.short_window;
  }
  obs["complete"] = complete;
  return obs;
}

Json SystemPdhQuery::capabilities() const {
  std::lock_guard lk(mutex());
  Json caps = PdhQuery::capabilities();
  // Built apart from caps and attached after the loop, so the object being iterated is not changed
  // on the way.
  Json groups = Json::object();
  bool gpu = false, system = false;
  for (const auto& item : caps["counters"].items()) {
    // Named, not a structured binding: the lambdas below capture it (clang 14 cannot).
    const std::string& key = item.key();
    const Json& info = item.value();
    const bool is_gpu = std::any_of(GPU_COUNTERS_EXTENDED().begin(), GPU_COUNTERS_EXTENDED().end(),
                                    [&](const CounterSpec& s) { return s.key == key; });
    // Whatever is not in the GPU table is labelled system, including a custom counter handed to
    // the constructor.
    groups[key] = is_gpu ? "gpu" : "system";
    const bool added = info.value("added", false);
    // Either of these two counters is enough to report the GPU side as available; adapter memory
    // alone is not. On the system side any single added counter from the table will do.
    if (added && (key == "gpu_engine" || key == "gpu_process_memory")) gpu = true;
    if (added && std::any_of(SYSTEM_COUNTERS().begin(), SYSTEM_COUNTERS().end(),
                             [&](const CounterSpec& s) { return s.key == key; }))
      system = true;
  }
  caps["counter_groups"] = groups;
  caps["gpu_available"] = gpu;
  caps["system_available"] = system;
  auto page = page_size_bytes();
  // Null here goes with paging_io_mb_s having no value, as both depend on the same page size
  // lookup.
  caps["page_size_bytes"] = page ? Json(*page) : Json(nullptr);
  return caps;
}

// ---- SchedulerPdhQuery -----------------------------------------------------------

PdhQueryOptions SchedulerPdhQuery::scheduler_options() {
  PdhQueryOptions o;
  o.name = "scheduler";
  return o;
}

SchedulerPdhQuery::SchedulerPdhQuery(CounterSpecs counters, PdhQueryOptions options, double min_interval_s)
    : PdhQuery(std::move(counters), std::move(options)), min_interval_s_(min_interval_s) {}

MetricReading SchedulerPdhQuery::processor_queue_length(bool sample) {
  std::lock_guard lk(mutex());
  if (sample) {
    try {
      // The minimum interval lets calls close together share one collect of this costly counter
      // instead of each paying for it.
      ensure_sample(min_interval_s_);
    } catch (const PdhUnavailable& e) {
      MetricReading m;
      m.metric = "processor_queue_length";
      m.unit = "threads";
      m.reason = e.reason();
      m.collect_seq = collect_seq();
      return m;
    }
  }
  MetricReading m = read_scalar("processor_queue", "processor_queue_length", "threads");
  // The value may come from an earlier collect, so its age is given: collected at 100.0 and read
  // at 101.5 makes 1.5 s. The clamp keeps the age from going negative.
  if (auto t = last_collect_at()) m.age_s = std::max(0.0, now() - *t);
  return m;
}

MetricReading SchedulerPdhQuery::scheduler_pressure(bool sample, std::optional<int> core_count) {
  std::lock_guard lk(mutex());
  MetricReading q = processor_queue_length(sample);
  // Starts as a copy of the queue reading so that the path, age and collect number carry over. If
  // the queue has no value, its own reason is returned under the new metric name.
  MetricReading m = q;
  m.metric = "scheduler_pressure";
  m.unit = unit_of("scheduler_pressure");
  m.value.reset();
  if (!q.value) return m;
  std::optional<int> count = core_count;
  // The platform is asked only when the caller gives no count. An explicit 0 is not replaced; it
  // ends in the refusal below, which keeps the division from ever seeing zero.
  if (!count) {
    auto n = platform::system().get_active_processor_count();
    if (n > 0) count = static_cast<int>(n);
  }
  if (!count || *count <= 0) {
    m.reason = "processor queue length is " + number_text(*q.value) +
               " but the logical core count is unknown (" +
               (count ? std::to_string(*count) : std::string("none found")) +
               "), so it cannot be normalized per core";
    return m;
  }
  // Twelve waiting threads on 8 logical cores give 1.5 threads per core.
  m.value = *q.value / static_cast<double>(*count);
  m.reason.reset();
  return m;
}

}  // namespace tavrin::observe
