#include "observe/hardware_sensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "core/com_thread.h"
#include "core/log_hook.h"
#include "observe/monitoring.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::observe::hardware_sensors {

namespace pf = tavrin::platform;

namespace {

constexpr const char* kLogger = "hardware_sensors";
// What the zone detail shows for a zone whose value is not plausible.
constexpr const char* kNoValue = "n/a";

void debug(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::debug, kLogger, message);
}

std::string hex_status(std::uint32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", status);
  return buf;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// One observation: (zone name, raw decikelvin) pairs.
using Sample = std::vector<std::pair<std::string, long long>>;

// ---- PDH --------------------------------------------------------------------

struct PdhState {
  bool tried = false;
  std::shared_ptr<pf::PdhLibrary> library;
  pf::PdhHandle query = 0;
  pf::PdhHandle counter = 0;
  std::string reason;
};
std::mutex pdh_lock;
PdhState pdh_state;

bool pdh_open() {
  PdhState& s = pdh_state;
  if (s.tried) return s.counter != 0;
  s.tried = true;
  try {
    auto sys = pf::known_folders().get_system_directory();
    if (!sys.ok() || sys.value.empty()) throw std::runtime_error("GetSystemDirectoryW failed");
    auto lib = pf::pdh().load_library(pf::winpath::join(sys.value, "pdh.dll"));
    if (!lib.ok())
      throw std::runtime_error("LoadLibraryExW of pdh.dll failed (Windows error " +
                               std::to_string(lib.error) + ")");
    pf::PdhHandle query = 0;
    if (pf::PdhStatus st = lib.value->open_query(query)) {
      s.reason = "PdhOpenQueryW failed (0x" + hex_status(st) + ")";
      return false;
    }
    pf::PdhHandle counter = 0;
    if (pf::PdhStatus st = lib.value->add_english_counter(query, PDH_ZONE_COUNTER, 0, counter);
        st != 0 && st != pf::pdh_codes::cstatus_item_not_validated) {
      (void)lib.value->close_query(query);
      s.reason = "no 'Thermal Zone Information' PDH counter on this machine (0x" + hex_status(st) + ")";
      return false;
    }
    (void)lib.value->collect_query_data(query);  // primes the query
    s.library = std::move(lib.value);
    s.query = query;
    s.counter = counter;
    return true;
  } catch (const std::exception& e) {
    s.reason = std::string("PDH unavailable: OSError: ") + e.what();
    return false;
  }
}

// The zones through PDH, or the reason there are none.
std::pair<Sample, std::string> pdh_read_zones() {
  std::lock_guard lock(pdh_lock);
  if (!pdh_open()) return {{}, pdh_state.reason};
  PdhState& s = pdh_state;
  if (pf::PdhStatus st = s.library->collect_query_data(s.query))
    return {{}, "PdhCollectQueryData failed (0x" + hex_status(st) + ")"};
  std::uint32_t size = 0, count = 0;
  pf::PdhStatus st = s.library->get_formatted_counter_array(s.counter, PDH_FMT_DOUBLE, size, count, nullptr);
  if (st != pf::pdh_codes::more_data)
    return {{}, "thermal zone counter returned no instances (0x" + hex_status(st) + ")"};
  std::vector<std::uint64_t> buffer((size + 7) / 8 + 1);  // 8-byte aligned
  st = s.library->get_formatted_counter_array(s.counter, PDH_FMT_DOUBLE, size, count, buffer.data());
  if (st != 0) return {{}, "PdhGetFormattedCounterArrayW failed (0x" + hex_status(st) + ")"};
  const auto* items = reinterpret_cast<const pf::PdhFmtCounterValueItem*>(buffer.data());
  Sample out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (items[i].cstatus != 0) continue;
    std::string name = items[i].name ? pf::utf16::from_u16(items[i].name) : std::string();
    if (name.empty()) name = "zone" + std::to_string(i);
    out.emplace_back(std::move(name), std::llround(items[i].double_value));
  }
  if (out.empty()) return {{}, "thermal zone counter present but reported no zones"};
  return {std::move(out), ""};
}

// ---- WMI --------------------------------------------------------------------

std::optional<long long> whole(const pf::WmiValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v); d && std::isfinite(*d)) return std::llround(*d);
  if (const auto* t = std::get_if<std::string>(v)) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(*t, &used);
      if (used == t->size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string hresult_kind(pf::HResult hr) { return "HRESULT 0x" + hex_status(static_cast<std::uint32_t>(hr)); }

std::pair<Sample, std::string> wmi_read_zones() {
  if (!core::com_thread::ensure_com()) return {{}, "COM could not be initialized on this thread"};
  auto& wmi = pf::wmi();
  std::vector<std::string> reasons;
  auto perf = wmi.query("ROOT\\CIMV2",
                        "SELECT Name, HighPrecisionTemperature, Temperature FROM "
                        "Win32_PerfFormattedData_Counters_ThermalZoneInformation");
  if (!perf.ok()) {
    reasons.push_back("perf counter class: " + hresult_kind(perf.error));
  } else {
    Sample out;
    for (const auto& row : perf.value) {
      std::optional<long long> raw = whole(row.get("HighPrecisionTemperature"));
      if (!raw) {
        if (auto k = whole(row.get("Temperature"))) raw = *k * 10;
      }
      if (!raw) continue;
      std::string name = row.text("Name");
      out.emplace_back(name.empty() ? "unnamed" : name, *raw);
    }
    if (!out.empty()) return {std::move(out), ""};
    reasons.push_back("perf counter class exposed no zones");
  }
  auto acpi =
      wmi.query("root\\wmi", "SELECT InstanceName, CurrentTemperature FROM MSAcpi_ThermalZoneTemperature");
  if (!acpi.ok()) {
    reasons.push_back("root\\wmi ACPI: " + hresult_kind(acpi.error));
  } else {
    Sample out;
    for (const auto& row : acpi.value) {
      auto raw = whole(row.get("CurrentTemperature"));
      if (!raw) continue;
      std::string name = row.text("InstanceName");
      out.emplace_back(name.empty() ? "acpi" : name, *raw);
    }
    if (!out.empty()) return {std::move(out), ""};
    reasons.push_back("root\\wmi ACPI class exposed no zones");
  }
  std::string joined;
  for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
  return {{}, joined};
}

// ---- The zone witness ---------------------------------------------------------

struct Witness {
  std::set<long long> values;
  int n = 0;
  double first = 0.0;
  double last = 0.0;
  bool live = false;
};
std::recursive_mutex temp_lock;
std::map<std::string, Witness> zone_witness;

double monotonic_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

void observe_zone(const std::string& name, long long raw, double now) {
  auto [it, created] = zone_witness.try_emplace(name);
  Witness& w = it->second;
  if (created) w.first = w.last = now;
  if (w.values.size() < 8) w.values.insert(raw);
  ++w.n;
  w.last = now;
  if (w.values.size() >= 2) w.live = true;
}

const char* zone_verdict(const std::string& name) {
  auto it = zone_witness.find(name);
  if (it == zone_witness.end()) return "unproven";
  const Witness& w = it->second;
  if (w.live) return "live";
  if (w.n >= LIVE_MIN_SAMPLES && w.last - w.first >= LIVE_MIN_SPAN_S) return "constant";
  return "unproven";
}

std::optional<double> raw_to_celsius(long long raw) {
  double c = round1(static_cast<double>(raw) / 10.0 - 273.15);
  if (c < PLAUSIBLE_MIN_C || c > PLAUSIBLE_MAX_C) return std::nullopt;
  return c;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// ---- CPU statistics -------------------------------------------------------------

std::mutex cpu_window_lock;
std::optional<CpuTimes> cpu_window;
std::mutex freq_lock;
std::set<long long> freq_seen;

std::optional<double> busy(const CpuTimeTotals& before, const CpuTimeTotals& after) {
  const double dt = after.total - before.total;
  if (!(dt > 0.0)) return std::nullopt;
  return round1(std::clamp((1.0 - (after.idle - before.idle) / dt) * 100.0, 0.0, 100.0));
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

CpuTemperatureReading read_cpu_temp_detail() { return cpu_temperature::read(); }

std::optional<double> read_cpu_temp() { return read_cpu_temp_detail().c; }

CpuTemperatureReading qualify_cpu_temp_sensor(int, double) { return read_cpu_temp_detail(); }

Json read_cpu_stats() {
  std::optional<long long> freq, freq_max;
  try {
    if (auto f = platform_cpu_frequency()) {
      if (f->current_mhz && std::llround(*f->current_mhz) > 0) freq = std::llround(*f->current_mhz);
      if (f->max_mhz && std::llround(*f->max_mhz) > 0) freq_max = std::llround(*f->max_mhz);
    }
  } catch (const std::exception& e) {
    debug(std::string("cpu_freq: ") + error_text(e));
  }
  bool freq_live = false;
  {
    std::lock_guard lock(freq_lock);
    if (freq && freq_seen.size() < 8) freq_seen.insert(*freq);
    freq_live = freq_seen.size() >= 2;
  }
  CpuTemperatureReading temp = read_cpu_temp_detail();

  CpuTimes now = platform_cpu_times();
  Json usage = nullptr;
  Json per_core = nullptr;
  {
    std::lock_guard lock(cpu_window_lock);
    // No interval behind the first call (or none that passed): not measured, never 0 %.
    if (cpu_window) {
      const CpuTimes& before = *cpu_window;
      usage = opt(busy(before.system, now.system));
      if (!usage.is_null() && before.per_processor.size() == now.per_processor.size()) {
        per_core = Json::array();
        for (std::size_t i = 0; i < now.per_processor.size(); ++i)
          per_core.push_back(opt(busy(before.per_processor[i], now.per_processor[i])));
      }
    }
    cpu_window = now;
  }
  std::optional<int> phys = platform_physical_cores();
  const std::uint32_t logical = pf::system().get_active_processor_count();

  Json r = Json::object();
  r["usage_pct"] = usage;
  r["per_core_pct"] = per_core;
  r["freq_mhz"] = freq ? Json(*freq) : Json(nullptr);
  r["freq_max_mhz"] = freq_max ? Json(*freq_max) : Json(nullptr);
  r["freq_is_live"] = freq_live;
  r["cores_phys"] = phys ? Json(*phys) : Json(nullptr);
  r["cores_logic"] = logical;
  r["temp_c"] = opt(temp.c);
  r["temp_available"] = temp.available;
  r["temp_reason"] = temp.reason ? Json(*temp.reason) : Json(nullptr);
  r["temp_source"] = temp.source;
  return r;
}

Json read_thermal_zone_detail() {
  auto [sample, pdh_reason] = pdh_read_zones();
  std::string source = "pdh";
  std::string reason;
  if (sample.empty()) {
    auto [wmi_sample, wmi_reason] = wmi_read_zones();
    sample = std::move(wmi_sample);
    source = "wmi";
    if (sample.empty()) reason = "PDH: " + pdh_reason + " | WMI: " + wmi_reason;
  }
  Json r = Json::object();
  r["available"] = false;
  r["c"] = nullptr;
  r["source"] = nullptr;
  r["zones"] = Json::object();
  r["reason"] = nullptr;
  if (sample.empty()) {
    r["reason"] = "no thermal zone provider is readable \u2014 " + reason;
    return r;
  }
  std::lock_guard lock(temp_lock);
  const double now = monotonic_s();
  for (const auto& [name, raw] : sample) observe_zone(name, raw, now);
  Json zones = Json::object();
  std::optional<double> best;
  int constant = 0, unproven = 0;
  std::string detail;
  for (const auto& [name, raw] : sample) {
    const char* verdict = zone_verdict(name);
    zones[name] = verdict;
    std::string v = verdict;
    if (v == "constant") ++constant;
    if (v == "unproven") ++unproven;
    auto c = raw_to_celsius(raw);
    if (v == "live" && c) best = std::max(best.value_or(*c), *c);
    detail += (detail.empty() ? "" : ", ") + name + "=" + v + " @" +
              (c ? one_decimal(*c) : std::string(kNoValue)) + "C";
  }
  r["source"] = source;
  r["zones"] = zones;
  if (best) {
    r["available"] = true;
    r["c"] = *best;
    return r;
  }
  const std::string samples = std::to_string(LIVE_MIN_SAMPLES);
  const std::string span = one_decimal(LIVE_MIN_SPAN_S);
  std::string sentence;
  if (constant > 0 && unproven == 0) {
    sentence =
        "the " + std::to_string(constant) +
        " ACPI thermal zone(s) on this machine are fixed constants, not sensors \u2014 the value has not "
        "changed across " +
        samples + "+ samples spanning " + span +
        "s+, so it is a board-reported placeholder and NOT a CPU temperature";
  } else if (unproven > 0) {
    sentence = "thermal zone(s) not yet proven to be live sensors (need " + samples + " samples over " +
               span + "s showing movement; call qualify_cpu_temp_sensor() to settle it)";
  } else {
    sentence = "no thermal zone produced a physically plausible temperature";
  }
  r["reason"] = sentence + " [" + detail + "]";
  return r;
}

void reset_cpu_temp_witness() {
  std::lock_guard lock(temp_lock);
  zone_witness.clear();
}

void reset_for_testing() {
  reset_cpu_temp_witness();
  {
    std::lock_guard lock(pdh_lock);
    if (pdh_state.library && pdh_state.query) (void)pdh_state.library->close_query(pdh_state.query);
    pdh_state = PdhState{};
  }
  {
    std::lock_guard lock(cpu_window_lock);
    cpu_window.reset();
  }
  std::lock_guard lock(freq_lock);
  freq_seen.clear();
}

}  // namespace tavrin::observe::hardware_sensors
