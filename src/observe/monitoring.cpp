/*
 * Gathers machine readings through replaceable reader functions and merges them into one JSON
 * statistics record. The platform readers report a failed system call by throwing, and
 * platform_sources bundles them into the set that the default-built monitor uses. A snapshot runs
 * the readers one after another, turns failures into null values with reasons, and rounds what
 * succeeded. CPU load is the difference between two successive readings, so the monitor keeps the
 * previous one. GPU usage and the process count come from timed caches. That shared state sits
 * behind one mutex, which is released before slow readers run.
 */
#include "observe/monitoring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/capacity.h"
#include "core/winexec.h"
#include "observe/cpu_topology.h"
#include "observe/gpu_inventory.h"
#include "observe/hardware_sensors.h"
#include "observe/shared_queries.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::observe {

ReadError::ReadError(std::string kind, const std::string& message)
    : std::runtime_error(message), kind_(std::move(kind)) {}

// Builds the text shown in reasons and error entries. A ReadError from a failed interface query
// reads like "GetIfTable2: Windows error 5", while another exception gets the prefix "error: ".
std::string error_text(const std::exception& e) {
  if (const auto* r = dynamic_cast<const ReadError*>(&e)) return r->kind() + ": " + r->what();
  return std::string("error: ") + e.what();
}

std::optional<DiskCounters> parse_disk_performance(const std::vector<std::uint8_t>& answer) {
  // Two 8-byte counts are needed, so 15 bytes give nothing and 16 are enough; later bytes are
  // ignored.
  if (answer.size() < 16) return std::nullopt;
  std::int64_t read = 0, written = 0;
  // memcpy reads the integers without assuming that the byte buffer is aligned for them.
  std::memcpy(&read, answer.data(), 8);
  std::memcpy(&written, answer.data() + 8, 8);
  return DiskCounters{static_cast<std::uint64_t>(std::max<std::int64_t>(read, 0)),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(written, 0))};
}

namespace {

constexpr const char* kNoGpuYet = "no GPU utilisation has been read yet";
constexpr const char* kFreqNoReading = "the processor frequency read gave no reading";
constexpr const char* kDiskIoNoReading = "the disk counters gave no reading";
constexpr const char* kTempUnmeasured = "CPU temperature could not be measured.";

// value ÷ scale rounded to `decimals`.
double scaled(double value, double scale, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(value / scale * f) / f;
}
double round1(double v) { return std::round(v * 10.0) / 10.0; }

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A reader's answer as a value of its own before it is assigned. GCC 12 at -O2
// passes the target of `x = reader()` as the reader's return slot when the
// optional is trivially copyable, and a reader that throws then leaves `x`
// engaged with whatever the callee kept there; a fresh temporary keeps the
// target untouched until the reader has returned.
template <class T>
T fresh(T value) {
  return value;
}

template <class F>
auto call(const F& f, const char* what) {
  if (!f) throw ReadError("unavailable", std::string("no reader for ") + what);
  return f();
}

// Load is the share of elapsed time that was not idle. If total goes from 1000 to 1200 and idle
// from 600 to 750, then 150 of 200 units were idle and the result is 25.0. Both readings must use
// the same unit, which cancels out.
std::optional<double> busy_percent(const CpuTimeTotals& before, const CpuTimeTotals& after) {
  const double dt = after.total - before.total;
  // Written as a negated comparison so that zero, a counter that went backwards and NaN all give
  // no reading instead of a division by them.
  if (!(dt > 0.0)) return std::nullopt;
  const double pct = (1.0 - (after.idle - before.idle) / dt) * 100.0;
  // The idle and total counters need not advance in step, so the raw result can fall slightly
  // outside 0 to 100.
  return round1(std::clamp(pct, 0.0, 100.0));
}

// Infinity and NaN are refused because JSON has no form for them.
bool finite_number(const Json& v) {
  return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>());
}

Json text_or_null(const Json& v) { return v.is_string() ? v : Json(nullptr); }

// An empty string counts as blank too, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative char values.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string win_error(std::uint32_t code) { return "Windows error " + std::to_string(code); }

MemoryReading platform_memory() {
  auto m = platform::system().global_memory_status_ex();
  if (!m.ok()) throw ReadError("GlobalMemoryStatusEx", win_error(m.error));
  return {m.value.total_phys, m.value.avail_phys};
}

DiskUsage platform_disk_usage(const std::string& root) {
  auto d = platform::system().get_disk_free_space_ex(root);
  if (!d.ok()) throw ReadError("GetDiskFreeSpaceExW", win_error(d.error));
  return {d.value.total_bytes, d.value.total_free_bytes};
}

std::size_t platform_process_count() {
  auto r = platform::processes().snapshot_processes();
  if (!r.ok()) throw ReadError("CreateToolhelp32Snapshot", win_error(r.error));
  return r.value.size();
}

// The system drive the trusted-tool layer resolved from System32, never the
// "SystemDrive" variable of this process's environment, which the user sets.
std::string platform_system_drive() {
  // Only ASCII letters are raised, so "d:" becomes "D:" whatever the locale; an empty answer falls
  // back to "C:".
  std::string d = core::winexec::system_drive();
  for (char& c : d)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return d.empty() ? std::string("C:") : d;
}

// Bytes read and written by every physical disk since boot (IOCTL_DISK_PERFORMANCE
// on PhysicalDrive0 to 7); nothing when no drive opens, a failure when drives
// open but none answers.
std::optional<DiskCounters> platform_disk_counters() {
  DiskCounters total;
  int answered = 0;
  // Keeps the latest failure only. It is thrown when no drive answered at all; if at least one
  // did, the sum covers the drives that answered and the failures are dropped.
  std::optional<std::uint32_t> failure;
  for (int i = 0; i < 8; ++i) {
    auto h = hardware_sensors::open_drive_handle(i);
    // Drive numbers can have gaps, so a drive that does not open is skipped without ending the
    // search or counting as a failure.
    if (!h) continue;
    auto r = platform::devices().device_io_control(*h, platform::ioctl::disk_performance, {},
                                                   platform::disk_performance_size);
    std::optional<DiskCounters> one = r.ok() ? parse_disk_performance(r.value) : std::nullopt;
    if (!one) {
      // A call that succeeds with too short an answer has no error code of its own, so it is
      // recorded as invalid data.
      failure = r.ok() ? platform::err::invalid_data : r.error;
      continue;
    }
    total.read_bytes += one->read_bytes;
    total.write_bytes += one->write_bytes;
    ++answered;
  }
  if (answered == 0 && failure) throw ReadError("DeviceIoControl", win_error(*failure));
  if (answered == 0) return std::nullopt;
  return total;
}

// Octets and unicast packets over every interface since boot (GetIfTable2).
// A filter interface is a layer over another row and counts the same traffic
// again, so it is left out.
std::optional<NetCounters> platform_net_counters() {
  auto r = platform::devices().get_if_table2();
  if (!r.ok()) throw ReadError("GetIfTable2", win_error(r.error));
  NetCounters n;
  bool any = false;
  for (const auto& row : r.value) {
    if (row.filter_interface) continue;
    n.bytes_sent += row.out_octets;
    n.bytes_recv += row.in_octets;
    n.packets_sent += row.out_ucast_pkts;
    n.packets_recv += row.in_ucast_pkts;
    any = true;
  }
  // With no row counted, the answer is "no reading" rather than zeros that would look like an idle
  // network.
  if (!any) return std::nullopt;
  return n;
}

// The adapters' names from the registered display-adapter inventory.
GpuInventory platform_gpu_inventory() {
  const Json inv = gpu_inventory::snapshot();
  GpuInventory g;
  if (inv.contains("error") && inv["error"].is_string()) g.error = inv["error"].get<std::string>();
  if (inv.contains("adapters") && inv["adapters"].is_array())
    for (const auto& a : inv["adapters"])
      if (a.contains("name") && a["name"].is_string())
        g.adapter_names.push_back(a["name"].get<std::string>());
  return g;
}

std::string platform_os_version() {
  auto v = platform::system().rtl_get_version();
  // Unlike most readers here, a failure gives an empty string instead of an exception, so it
  // leaves no entry in the snapshot's errors.
  if (!v.ok()) return "";
  return std::to_string(v.value.major) + "." + std::to_string(v.value.minor) + "." +
         std::to_string(v.value.build);
}

double platform_now() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

// Boot time is the wall clock minus the time since start, floored to a whole second: 1000.9 s with
// 400500 ticks of a millisecond gives 600.4, hence 600.
double platform_boot_time() {
  auto& c = platform::clock();
  return std::floor(static_cast<double>(c.wall_ns()) / 1e9 - static_cast<double>(c.get_tick_count64()) / 1e3);
}

}  // namespace

// Both calls must succeed, since one result carries the whole-system and the per-processor times.
// Totals are only meaningful as differences between two readings of the same entry, which is how
// busy_percent uses them.
CpuTimes platform_cpu_times() {
  auto& sys = platform::system();
  auto s = sys.get_system_times();
  if (!s.ok()) throw ReadError("GetSystemTimes", win_error(s.error));
  auto per = sys.query_processor_performance();
  if (!per.ok()) throw ReadError("NtQuerySystemInformation", win_error(per.error));
  CpuTimes t;
  // GetSystemTimes' kernel time already holds the idle time: user + kernel is
  // user + (kernel - idle) + idle.
  t.system = {static_cast<double>(s.value.user + s.value.kernel), static_cast<double>(s.value.idle)};
  for (const auto& p : per.value) {
    const double user = static_cast<double>(p.user);
    // Per-processor kernel time is also treated as holding the idle time, so idle is taken out
    // here and added back once in the total.
    const double kernel_busy = static_cast<double>(p.kernel) - static_cast<double>(p.idle);
    const double idle = static_cast<double>(p.idle);
    t.per_processor.push_back(
        {user + kernel_busy + idle + static_cast<double>(p.interrupt) + static_cast<double>(p.dpc), idle});
  }
  return t;
}

std::optional<CpuFrequency> platform_cpu_frequency() {
  auto r = platform::system().processor_power_information();
  if (!r.ok()) throw ReadError("CallNtPowerInformation", win_error(r.error));
  // Returning here also keeps the average below from dividing by zero.
  if (r.value.empty()) return std::nullopt;
  double current = 0.0;
  std::uint32_t max_mhz = 0;
  for (const auto& p : r.value) {
    current += p.current_mhz;
    max_mhz = std::max(max_mhz, p.max_mhz);
  }
  CpuFrequency f;
  // The current clock is averaged but the maximum is the highest one: processors at 2000 and 3000
  // MHz with limits of 3600 and 4200 give 2500 and 4200.
  f.current_mhz = current / static_cast<double>(r.value.size());
  // A maximum of 0 is left unset, so the snapshot shows null instead of a 0 MHz limit.
  if (max_mhz > 0) f.max_mhz = max_mhz;
  return f;
}

std::optional<int> platform_physical_cores() {
  auto r = platform::system().get_logical_processor_information_ex(platform::relation::processor_core);
  if (!r.ok()) throw ReadError("GetLogicalProcessorInformationEx", win_error(r.error));
  const auto cores = cpu_topology::parse_core_records(r.value);
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

// Only stores functions and calls none of them, so building a monitor reads nothing from the
// system.
MonitorSources platform_sources() {
  MonitorSources s;
  s.cpu_times = platform_cpu_times;
  s.cpu_frequency = platform_cpu_frequency;
  s.memory = platform_memory;
  s.disk_usage = platform_disk_usage;
  s.disk_counters = platform_disk_counters;
  s.net_counters = platform_net_counters;
  s.physical_cores = platform_physical_cores;
  s.logical_processors = []() -> std::optional<int> {
    auto n = platform::system().get_active_processor_count();
    // The count has no error code; 0 is its failure value, since a running system has at least one
    // active processor.
    if (n == 0) return std::nullopt;
    return static_cast<int>(n);
  };
  s.process_count = platform_process_count;
  s.gpu_inventory = platform_gpu_inventory;
  s.gpu_usage = [] {
    try {
      return shared_gpu_query()->gpu_usage();
    } catch (const PdhUnavailable& e) {
      // When the shared query cannot be had, its reason is passed on as an incomplete reading, so
      // refresh_gpu words it as an unavailable counter rather than a failed query.
      GpuUsageReading r;
      r.reason = e.reason();
      r.complete = false;
      return r;
    }
  };
  s.cpu_temperature = [] { return hardware_sensors::read_cpu_temp_detail().to_json(); };
  s.low_capacity = [] { return core::capacity::is_low(); };
  s.system_drive = platform_system_drive;
  s.os_version = platform_os_version;
  s.boot_time = platform_boot_time;
  s.now = platform_now;
  return s;
}

MonitoringModule::MonitoringModule() : MonitoringModule(platform_sources()) {}

MonitoringModule::MonitoringModule(MonitorSources sources) : sources_(std::move(sources)) {
  // Gives get_gpu_info a complete block to copy before the first refresh, for a parked answer or
  // for a caller that arrives while another is still refreshing.
  gpu_cache_ = Json{
      {"name", "Unknown GPU"}, {"usage", nullptr}, {"usage_available", false}, {"usage_reason", kNoGpuYet}};
}

void MonitoringModule::set_ui_active_probe(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  ui_probe_ = std::move(probe);
}

// Copies the probe under the lock and calls it after release, so the probe may take locks of its
// own or replace itself. With doubt resolved to true, a broken probe cannot stop the GPU readings.
bool MonitoringModule::ui_attached() {
  std::function<bool()> probe;
  {
    std::lock_guard lock(mu_);
    probe = ui_probe_;
  }
  if (!probe) return true;
  try {
    return probe();
  } catch (...) {
    return true;
  }
}

// The version and boot time are facts of the running system: read once, on
// the first snapshot (nothing is read when the module is built).
void MonitoringModule::read_fixed_facts() {
  std::lock_guard lock(mu_);
  if (facts_read_) return;
  // Set before the reads, so a failure is not retried: the version then stays empty and the boot
  // time unset for the life of the module. The lock is held throughout, so a concurrent first
  // snapshot waits for both values.
  facts_read_ = true;
  try {
    os_version_ = call(sources_.os_version, "the Windows version");
  } catch (...) {
    os_version_.clear();
  }
  try {
    boot_time_ = call(sources_.boot_time, "the boot time");
  } catch (...) {
    boot_time_.reset();
  }
}

// Returns the load since the previous call by any caller, so the length of the window depends on
// how often the monitor is asked. The lock covers the read as well as the exchange; otherwise a
// caller could store an older reading over a newer one and make time appear to run backwards.
MonitoringModule::CpuWindowResult MonitoringModule::read_cpu_window() {
  std::lock_guard lock(mu_);
  CpuTimes now;
  try {
    now = call(sources_.cpu_times, "the CPU times");
  } catch (const std::exception& e) {
    cpu_window_.reset();  // the next reading is a first one again
    return {std::nullopt, std::nullopt, "the CPU times read failed: " + error_text(e)};
  }
  // The new reading becomes the next baseline even when the result below is "no time elapsed".
  std::optional<CpuTimes> before = std::exchange(cpu_window_, now);
  if (!before) return {std::nullopt, std::nullopt, std::string(kCpuFirst)};
  std::optional<double> percent = busy_percent(before->system, now.system);
  if (!percent) return {std::nullopt, std::nullopt, std::string(kCpuZero)};
  std::optional<std::vector<double>> per_core;
  // Cores are paired by position, so lists of different length cannot be compared. The list is all
  // or nothing: one core without elapsed time clears it, the size check below fails, and per_core
  // stays unset while the system percentage is still returned.
  if (!before->per_processor.empty() && before->per_processor.size() == now.per_processor.size()) {
    std::vector<double> cores;
    for (std::size_t i = 0; i < now.per_processor.size(); ++i) {
      auto p = busy_percent(before->per_processor[i], now.per_processor[i]);
      if (!p) {
        cores.clear();
        break;
      }
      cores.push_back(*p);
    }
    if (cores.size() == now.per_processor.size()) per_core = std::move(cores);
  }
  return {percent, std::move(per_core), std::nullopt};
}

// When the tier cannot be told, the slower interval is used, which costs the machine less.
double MonitoringModule::gpu_refresh_s() {
  try {
    return call(sources_.low_capacity, "the capacity tier") ? kLowTierGpuRefreshS : kSensorRefreshS;
  } catch (...) {
    return kLowTierGpuRefreshS;
  }
}

// Gives one of three answers: a parked copy when no dashboard is watching, the cached block with
// its age, or a fresh block. A failed clock read throws to the caller; failures inside the refresh
// come back as a block with a reason, which is cached like any other.
Json MonitoringModule::get_gpu_info() {
  if (!ui_attached()) {
    std::lock_guard lock(mu_);
    // Parking changes only the copy. The name survives and the old usage is hidden, while the
    // cache and its time stay as they were for the next watching caller.
    Json parked = gpu_cache_;
    parked["usage"] = nullptr;
    parked["usage_available"] = false;
    parked["usage_reason"] = kGpuParked;
    parked["parked"] = true;
    return parked;
  }
  const double interval = gpu_refresh_s();
  const double now = call(sources_.now, "the clock");
  {
    std::lock_guard lock(mu_);
    const double age = now - gpu_cache_time_;
    // A time of 0 means nothing was refreshed yet, and a negative age means the wall clock was set
    // back; both force a refresh. With a 10 s interval and a refresh at 100, a call at 107 gets
    // the cache with age 7 and a call at 110 refreshes.
    if (gpu_cache_time_ > 0.0 && age >= 0.0 && age < interval) {
      Json cached = gpu_cache_;
      cached["age_seconds"] = age;
      return cached;
    }
    // Claims the refresh before the lock is released, so callers arriving meanwhile get the
    // previous block instead of starting the same query again.
    gpu_cache_time_ = now;
  }
  // Runs without the lock, because refresh_gpu takes it itself and its readers may be slow.
  Json block = refresh_gpu(now);
  std::lock_guard lock(mu_);
  gpu_cache_ = block;
  return block;
}

Json MonitoringModule::refresh_gpu(double now) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    // Starts from the last name learned, so a failed inventory does not make a known adapter
    // anonymous.
    name = gpu_name_.value_or("Unknown GPU");
  }
  bool attributed = false;
  Json usage = nullptr;
  Json reason = nullptr;
  Json complete = nullptr;
  try {
    GpuInventory inv = call(sources_.gpu_inventory, "the display-adapter inventory");
    // An inventory that reports an error still lets the usage be read, only without attribution;
    // one that throws skips the usage query and ends in the catch below.
    if (!inv.error) {
      if (inv.adapter_names.size() == 1) {
        name = inv.adapter_names.front();
        attributed = true;
      } else if (inv.adapter_names.size() > 1) {
        name = "All GPUs (busiest 3D engine)";
      } else {
        name = "GPU identity unavailable";
      }
      std::lock_guard lock(mu_);
      gpu_name_ = name;
    }
    GpuUsageReading r = call(sources_.gpu_usage, "the GPU counters");
    if (!r.value) {
      reason = "GPU utilisation counter unavailable: " + r.reason.value_or("no value this tick");
    } else if (r.row_count == 0) {
      // A value computed from no rows would look like an idle GPU, so usage stays null and the
      // reason says why.
      reason =
          "the GPU 3D-engine counter returned no rows; on this machine that counter class is not publishing";
    } else {
      // With the default rounding mode 12.5 becomes 12 and 13.5 becomes 14.
      usage = std::nearbyint(*r.value);  // halves to even
      complete = r.complete;
      // An incomplete reading keeps its number and carries a reason as well, so a reason does not
      // imply that usage is null.
      if (!r.complete)
        reason = r.reason.value_or("some GPU 3D engine rows had no usable value; this is a lower bound");
    }
  } catch (const std::exception& e) {
    usage = nullptr;
    complete = nullptr;
    reason = "GPU utilisation query failed: " + error_text(e);
  }
  // nearbyint yields a double; the conversion makes the JSON show 12 instead of 12.0.
  if (usage.is_number()) usage = static_cast<std::int64_t>(usage.get<double>());
  return Json{{"name", name},
              {"usage", usage},
              {"usage_available", !usage.is_null()},
              {"usage_reason", reason},
              {"usage_complete", complete},
              {"measured_at", now},
              {"age_seconds", 0},
              {"scope", kGpuScope},
              {"adapter_attributed", attributed}};
}

// Normalises the reader's record in place, so extra keys pass through while the six known ones
// always exist with the expected type or null.
Json MonitoringModule::get_cpu_temp_detail() {
  Json r;
  try {
    r = call(sources_.cpu_temperature, "the CPU temperature");
    // This check must come first: the value() lookups below throw on anything but an object, and
    // they are outside the try.
    if (!r.is_object()) throw ReadError("TypeError", "the CPU temperature reading is not a record");
  } catch (const std::exception& e) {
    return Json{{"available", false}, {"c", nullptr},
                {"source", nullptr},  {"sensor", nullptr},
                {"age_s", nullptr},   {"reason", "CPU temperature read failed: " + error_text(e)}};
  }
  const Json c = r.contains("c") && finite_number(r["c"]) ? r["c"] : Json(nullptr);
  // Needs both the literal true and a finite number. A record claiming true with a null
  // temperature becomes unavailable and gets a reason; a number given with false stays in "c", so
  // readers of the record must look at "available".
  const bool available = r.value("available", Json(false)) == Json(true) && !c.is_null();
  Json reason = nullptr;
  if (!available) {
    const Json given = r.value("reason", Json(nullptr));
    reason = given.is_string() && !blank(given.get<std::string>()) ? given : Json(kTempUnmeasured);
  }
  const Json age = r.value("age_s", Json(nullptr));
  r["available"] = available;
  r["c"] = c;
  r["reason"] = reason;
  r["source"] = text_or_null(r.value("source", Json(nullptr)));
  r["sensor"] = text_or_null(r.value("sensor", Json(nullptr)));
  // A negative age is not meaningful and becomes null.
  r["age_s"] = finite_number(age) && age.get<double>() >= 0.0 ? age : Json(nullptr);
  return r;
}

Json MonitoringModule::get_cpu_temp() { return get_cpu_temp_detail()["c"]; }

Json MonitoringModule::get_net_stats() {
  auto n = call(sources_.net_counters, "the network counters");
  if (!n) return Json{{"sent", nullptr}, {"recv", nullptr}};
  return Json{{"sent", n->bytes_sent}, {"recv", n->bytes_recv}};
}

// At most one enumeration every 10 s; a failed count keeps the last one and
// names the failure in `errors` (so a first failure shows null with its reason).
Json MonitoringModule::process_count(Json& errors) {
  const double now = call(sources_.now, "the clock");
  {
    std::lock_guard lock(mu_);
    // The difference is also checked for being negative, so a wall clock set back causes a new
    // count instead of freezing the old one.
    if (process_count_read_ && now - process_count_time_ >= 0.0 &&
        now - process_count_time_ < kSensorRefreshS)
      return process_count_ ? Json(*process_count_) : Json(nullptr);
    process_count_read_ = true;
    // Stamped before the enumeration, so parallel callers do not start a second one and a failing
    // count is not retried until the interval has passed.
    process_count_time_ = now;
  }
  std::optional<std::size_t> fresh;
  try {
    fresh = call(sources_.process_count, "the process list");
  } catch (const std::exception& e) {
    errors["processes"] = error_text(e);
  }
  std::lock_guard lock(mu_);
  if (fresh) process_count_ = fresh;
  return process_count_ ? Json(*process_count_) : Json(nullptr);
}

Json MonitoringModule::snapshot() {
  read_fixed_facts();
  Json errors = Json::object();
  // Runs one reading and files a failure under its name, leaving the target at the value it had.
  // One broken source therefore does not cost the others. Exceptions not derived from
  // std::exception pass through.
  auto guard = [&](const char* name, auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      errors[name] = error_text(e);
    }
  };

  // Fallback for the case that read_cpu_window itself throws. A failing CPU-times reader does not
  // get here: it is caught inside and appears in percent_reason, not in errors.
  CpuWindowResult window{std::nullopt, std::vector<double>{}, std::string("CPU window could not be read")};
  guard("cpu", [&] { window = read_cpu_window(); });

  std::optional<CpuFrequency> freq;
  Json freq_reason = nullptr;
  guard("cpu_frequency", [&] { freq = fresh(call(sources_.cpu_frequency, "the processor frequency")); });
  // Tells a reader that threw from one that ran but had nothing to report; the reason stays null
  // when a reading exists.
  if (errors.contains("cpu_frequency"))
    freq_reason = errors["cpu_frequency"];
  else if (!freq)
    freq_reason = kFreqNoReading;

  std::optional<MemoryReading> mem;
  guard("memory", [&] { mem = fresh(call(sources_.memory, "the memory status")); });

  std::string drive = "C:";
  try {
    drive = call(sources_.system_drive, "the system drive");
  } catch (...) {
  }
  if (drive.empty()) drive = "C:";
  // The usage query is given the drive's root, so a separator is appended; the same text,
  // separator included, appears in the record's "drive" field.
  drive += "\\";
  std::optional<DiskUsage> disk;
  guard("disk", [&] {
    // This reader takes an argument, which the call helper cannot pass, so the check for an empty
    // function is repeated here.
    if (!sources_.disk_usage) throw ReadError("unavailable", "no reader for the drive usage");
    disk = fresh(sources_.disk_usage(drive));
  });

  std::optional<DiskCounters> disk_io;
  guard("disk_io", [&] { disk_io = fresh(call(sources_.disk_counters, "the disk counters")); });
  Json io_reason = nullptr;
  if (errors.contains("disk_io"))
    io_reason = errors["disk_io"];
  else if (!disk_io)
    io_reason = kDiskIoNoReading;

  std::optional<NetCounters> net;
  guard("network", [&] { net = fresh(call(sources_.net_counters, "the network counters")); });

  Json gpu;
  try {
    gpu = get_gpu_info();
  } catch (const std::exception& e) {
    errors["gpu"] = error_text(e);
    gpu = Json{{"usage", nullptr}, {"usage_available", false}, {"name", "Unavailable"}};
  }

  const Json temp = get_cpu_temp_detail();

  // A reader that answers without a count leaves null and no error entry; only a thrown failure
  // adds one.
  Json cores = nullptr, threads = nullptr;
  guard("cores", [&] {
    auto n = call(sources_.physical_cores, "the physical core count");
    if (n) cores = *n;
  });
  guard("threads", [&] {
    auto n = call(sources_.logical_processors, "the logical processor count");
    if (n) threads = *n;
  });

  Json per_core = window.per_core ? Json(*window.per_core) : Json(nullptr);
  Json cpu{{"percent", number_or_null(window.percent)},
           {"per_core", per_core},
           {"percent_reason", window.reason ? Json(*window.reason) : Json(nullptr)},
           {"freq_mhz", freq && freq->current_mhz ? Json(std::lround(*freq->current_mhz)) : Json(nullptr)},
           {"freq_max", freq && freq->max_mhz ? Json(std::lround(*freq->max_mhz)) : Json(nullptr)},
           {"freq_reason", freq_reason},
           {"cores", cores},
           {"threads", threads},
           {"temp", temp["c"]},
           {"temp_available", temp["available"]},
           {"temp_reason", temp["reason"]},
           {"temp_source", temp["source"]},
           {"temp_sensor", temp["sensor"]},
           {"temp_age_s", temp["age_s"]}};

  Json ram{{"total_gb", nullptr}, {"used_gb", nullptr}, {"available_gb", nullptr}, {"percent", nullptr}};
  if (mem) {
    const double total = static_cast<double>(mem->total);
    // Capping available at the total keeps the used amount from going negative. Units are decimal:
    // 16e9 bytes with 4e9 available give 16.0, 12.0 and 4.0 GB and 75.0 percent.
    const double avail = static_cast<double>(std::min(mem->available, mem->total));
    ram["total_gb"] = scaled(total, 1e9, 1);
    ram["used_gb"] = scaled(total - avail, 1e9, 1);
    ram["available_gb"] = scaled(avail, 1e9, 1);
    ram["percent"] = total > 0 ? Json(round1((total - avail) / total * 100.0)) : Json(nullptr);
  }

  Json disk_block{{"drive", drive},      {"total_gb", nullptr},   {"used_gb", nullptr},
                  {"free_gb", nullptr},  {"percent", nullptr},    {"read_mb", nullptr},
                  {"write_mb", nullptr}, {"io_reason", io_reason}};
  if (disk) {
    const double total = static_cast<double>(disk->total);
    const double free = static_cast<double>(std::min(disk->free, disk->total));
    disk_block["total_gb"] = scaled(total, 1e9, 1);
    disk_block["used_gb"] = scaled(total - free, 1e9, 1);
    disk_block["free_gb"] = scaled(free, 1e9, 1);
    // A total of zero gives a null percentage instead of a division by zero.
    disk_block["percent"] = total > 0 ? Json(round1((total - free) / total * 100.0)) : Json(nullptr);
  }
  if (disk_io) {
    // These are running totals in units of a million bytes, not rates; a rate needs the difference
    // between two snapshots.
    disk_block["read_mb"] = scaled(static_cast<double>(disk_io->read_bytes), 1e6, 1);
    disk_block["write_mb"] = scaled(static_cast<double>(disk_io->write_bytes), 1e6, 1);
  }

  Json network{
      {"sent_mb", nullptr}, {"recv_mb", nullptr}, {"packets_sent", nullptr}, {"packets_recv", nullptr}};
  if (net) {
    network["sent_mb"] = scaled(static_cast<double>(net->bytes_sent), 1e6, 1);
    network["recv_mb"] = scaled(static_cast<double>(net->bytes_recv), 1e6, 1);
    network["packets_sent"] = net->packets_sent;
    network["packets_recv"] = net->packets_recv;
  }

  // Stays 0 in measured_at if the clock fails; uptime and the process count then stay null and the
  // failure is filed under "processes".
  double now = 0.0;
  Json uptime = nullptr;
  Json processes = nullptr;
  try {
    now = call(sources_.now, "the clock");
    // Worked out before the process count, so a throw there does not lose it. 9000 seconds since
    // boot gives 2.5 hours.
    if (boot_time_) uptime = round1((now - *boot_time_) / 3600.0);
    processes = process_count(errors);
  } catch (const std::exception& e) {
    errors["processes"] = error_text(e);
  }
  Json system{{"os", os_version_},
              {"boot_time", boot_time_ ? Json(*boot_time_) : Json(nullptr)},
              {"uptime_h", uptime},
              {"processes", processes}};

  return Json{{"measured_at", now}, {"errors", errors},   {"cpu", cpu},         {"ram", ram},
              {"gpu", gpu},         {"disk", disk_block}, {"network", network}, {"system", system}};
}

// Built during static initialisation, which is sound only while the constructor merely stores
// readers and fills the placeholder block; a system read added there would run before main.
MonitoringModule MONITOR;

}  // namespace tavrin::observe
