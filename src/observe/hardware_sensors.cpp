/*
 * Gathers CPU, GPU, memory, drive and thermal zone readings from PDH, WMI, storage IOCTLs and
 * platform calls, and hands them out as JSON records in which an unmeasured value is null, often
 * with a reason text beside it. Single readers do the measuring; full_sensor_snapshot and
 * capabilities combine them. Several results depend on earlier calls: CPU usage needs a previous
 * sample, and a thermal zone needs repeated readings before it is believed. That memory, the open
 * PDH query and two result caches live in namespace-level state, guarded by separate mutexes and
 * cleared by reset_for_testing.
 */
#include "observe/hardware_sensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "core/com_thread.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "observe/monitoring.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/devices.h"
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

// Eight upper-case hex digits without a prefix, so 5 gives "00000005"; callers put "0x" in front.
// Eight digits and the terminator fit the 16-byte buffer.
std::string hex_status(std::uint32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", status);
  return buf;
}

// Rounds to one decimal by scaling: 54.849 becomes 548.49, then 548, then 54.8.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// One observation: (zone name, raw decikelvin) pairs.
using Sample = std::vector<std::pair<std::string, long long>>;

// ---- PDH --------------------------------------------------------------------

struct PdhState {
  // Set before the first attempt, so a failed open is not repeated on later reads; only a fresh
  // PdhState brings another try.
  bool tried = false;
  // The two handles below were issued by this library object, so it is kept as long as they are
  // and is used to close the query.
  std::shared_ptr<pf::PdhLibrary> library;
  pf::PdhHandle query = 0;
  pf::PdhHandle counter = 0;
  // Why opening failed. It is kept because later reads return it without trying again.
  std::string reason;
};
// Guards pdh_state. pdh_open takes no lock itself and expects its caller to hold this one.
std::mutex pdh_lock;
PdhState pdh_state;

// Opens the library, the query and the counter once and remembers the outcome. The handles reach
// the shared state only after the steps before them have succeeded, so a nonzero counter implies a
// usable library and query. Failures end up in s.reason instead of leaving as exceptions.
bool pdh_open() {
  PdhState& s = pdh_state;
  if (s.tried) return s.counter != 0;
  s.tried = true;
  try {
    auto sys = pf::known_folders().get_system_directory();
    if (!sys.ok() || sys.value.empty()) throw std::runtime_error("GetSystemDirectoryW failed");
    // The full path names the copy in the system directory, so a pdh.dll elsewhere on the search
    // path is not picked up.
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
    // The English counter name works whatever the display language of Windows is. The "not
    // validated" status still counts as success; any other nonzero status closes the query first,
    // since its handle has not yet been stored anywhere else.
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
  // Held for the whole read, so that another thread cannot collect new data between the size
  // request and the fetch, or reset the handles.
  std::lock_guard lock(pdh_lock);
  if (!pdh_open()) return {{}, pdh_state.reason};
  PdhState& s = pdh_state;
  if (pf::PdhStatus st = s.library->collect_query_data(s.query))
    return {{}, "PdhCollectQueryData failed (0x" + hex_status(st) + ")"};
  std::uint32_t size = 0, count = 0;
  // First half of a two-call protocol: with no buffer and size 0, PDH answers more_data and writes
  // the needed byte count to size. Any other status, success included, means there is nothing to
  // fetch.
  pf::PdhStatus st = s.library->get_formatted_counter_array(s.counter, PDH_FMT_DOUBLE, size, count, nullptr);
  if (st != pf::pdh_codes::more_data)
    return {{}, "thermal zone counter returned no instances (0x" + hex_status(st) + ")"};
  // The items hold doubles and pointers, so the storage is made of 64-bit words. The byte count is
  // rounded up and one word added: 100 bytes give 107 / 8 + 1 = 14 words, or 112 bytes.
  std::vector<std::uint64_t> buffer((size + 7) / 8 + 1);  // 8-byte aligned
  st = s.library->get_formatted_counter_array(s.counter, PDH_FMT_DOUBLE, size, count, buffer.data());
  if (st != 0) return {{}, "PdhGetFormattedCounterArrayW failed (0x" + hex_status(st) + ")"};
  // The item names point into this same buffer, so they must be copied out before it goes out of
  // scope.
  const auto* items = reinterpret_cast<const pf::PdhFmtCounterValueItem*>(buffer.data());
  Sample out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Instances with their own error status are left out, yet i still counts them: an unnamed
    // third item is "zone2" even if the first two were skipped.
    if (items[i].cstatus != 0) continue;
    std::string name = items[i].name ? pf::utf16::from_u16(items[i].name) : std::string();
    if (name.empty()) name = "zone" + std::to_string(i);
    // PDH delivers a double; rounding gives the integer decikelvin of Sample, which also keeps
    // tiny fractions from looking like movement to the witness.
    out.emplace_back(std::move(name), std::llround(items[i].double_value));
  }
  if (out.empty()) return {{}, "thermal zone counter present but reported no zones"};
  return {std::move(out), ""};
}

// ---- WMI --------------------------------------------------------------------

std::optional<long long> whole(const pf::WmiValue* v) {
  // Turns a WMI property into an integer whatever type it arrived in. A missing property, a
  // non-finite number or text that is not wholly a number gives nullopt, which callers treat as
  // "not reported".
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v); d && std::isfinite(*d)) return std::llround(*d);
  // WMI hands 64-bit integers such as a disk's Size over as text, so strings have to be parsed
  // too.
  if (const auto* t = std::get_if<std::string>(v)) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(*t, &used);
      // stoll stops at the first foreign character, so the whole text must have been used: "42 C"
      // uses 2 of 4 characters and is refused. Text without digits or out of range throws and ends
      // as nullopt as well.
      if (used == t->size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// The cast to unsigned makes a negative HRESULT print as its usual code: -2147217392 becomes
// 80041010.
std::string hresult_kind(pf::HResult hr) { return "HRESULT 0x" + hex_status(static_cast<std::uint32_t>(hr)); }

// Tries the performance counter class first and the ACPI class second, returning the first that
// yields a zone. Each failed source leaves a reason, and the reasons are joined only when both
// came up empty.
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
        // Temperature is in whole kelvin, so it is scaled to the decikelvin that the rest of the
        // code expects: 301 becomes 3010.
        if (auto k = whole(row.get("Temperature"))) raw = *k * 10;
      }
      if (!raw) continue;
      // The name is the key under which the witness tracks a zone between calls, so an empty one
      // gets a fixed substitute.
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
  // Distinct raw values seen so far, capped at 8 by observe_zone so that a moving zone does not
  // grow the set without limit. Two are enough for the verdict.
  std::set<long long> values;
  // Number of observations, repeats included, unlike the size of values.
  int n = 0;
  // Monotonic seconds of the first and, below, the latest observation; their difference is the
  // span that the "constant" verdict requires.
  double first = 0.0;
  double last = 0.0;
  // Stays true once two different values were seen, even if the zone then stops moving.
  bool live = false;
};
// Guards zone_witness. observe_zone and zone_verdict do not lock, so their caller must hold it.
std::recursive_mutex temp_lock;
std::map<std::string, Witness> zone_witness;

// Seconds for measuring intervals; being monotonic, they are not disturbed when the wall clock is
// set.
double monotonic_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// Records one reading of a zone. It must run before zone_verdict for the same reading to count.
void observe_zone(const std::string& name, long long raw, double now) {
  auto [it, created] = zone_witness.try_emplace(name);
  Witness& w = it->second;
  // Only a new entry gets its start time; later observations must leave first alone or the span
  // would never grow.
  if (created) w.first = w.last = now;
  if (w.values.size() < 8) w.values.insert(raw);
  ++w.n;
  w.last = now;
  if (w.values.size() >= 2) w.live = true;
}

// Movement settles the matter at once with "live". "constant" needs both enough samples and a long
// enough span, because many quick reads of a slow sensor may well agree. Everything else, an
// unknown name included, is "unproven". The returned texts are literals and stay valid.
const char* zone_verdict(const std::string& name) {
  auto it = zone_witness.find(name);
  if (it == zone_witness.end()) return "unproven";
  const Witness& w = it->second;
  if (w.live) return "live";
  if (w.n >= LIVE_MIN_SAMPLES && w.last - w.first >= LIVE_MIN_SPAN_S) return "constant";
  return "unproven";
}

// Decikelvin to Celsius: 3010 is 301.0 K, about 27.85 before rounding to one decimal. The
// plausibility limits are inclusive and are applied to the rounded value.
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
// Processor times from the previous read_cpu_stats call. All callers share it, so a usage figure
// covers the time since the last call by anyone, not since the same caller's last one.
std::optional<CpuTimes> cpu_window;
std::mutex freq_lock;
// Distinct frequencies seen, at most 8. A second value is taken as proof that the reported
// frequency moves.
std::set<long long> freq_seen;

// Busy share of an interval as a percentage. If total grew by 200 and idle by 150, the result is
// (1 - 0.75) * 100 = 25.0. The negated test also refuses NaN, and the clamp absorbs idle deltas
// that are negative or larger than the total.
std::optional<double> busy(const CpuTimeTotals& before, const CpuTimeTotals& after) {
  const double dt = after.total - before.total;
  if (!(dt > 0.0)) return std::nullopt;
  return round1(std::clamp((1.0 - (after.idle - before.idle) / dt) * 100.0, 0.0, 100.0));
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Hands over entirely to cpu_temperature; this function consults neither the thermal zones nor
// their witness.
CpuTemperatureReading read_cpu_temp_detail() { return cpu_temperature::read(); }

std::optional<double> read_cpu_temp() { return read_cpu_temp_detail().c; }

// Both arguments are ignored: it takes one ordinary reading and runs no sampling loop.
CpuTemperatureReading qualify_cpu_temp_sensor(int, double) { return read_cpu_temp_detail(); }

// Usage is measured between the previous call and this one, so a first call reports null and each
// call moves the window for the next. An exception while reading the frequency costs just the
// frequency fields.
Json read_cpu_stats() {
  std::optional<long long> freq, freq_max;
  try {
    if (auto f = platform_cpu_frequency()) {
      // The check is on the rounded value, so a report of 0 or 0.4 MHz counts as unknown and stays
      // null.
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
    // Judged from the accumulated set and not from this reading, so it stays true even when the
    // current frequency is missing.
    freq_live = freq_seen.size() >= 2;
  }
  CpuTemperatureReading temp = read_cpu_temp_detail();

  CpuTimes now = platform_cpu_times();
  Json usage = nullptr;
  Json per_core = nullptr;
  {
    // Comparing and replacing under one lock keeps another caller from swapping the window between
    // the two steps.
    std::lock_guard lock(cpu_window_lock);
    // No interval behind the first call (or none that passed): not measured, never 0 %.
    if (cpu_window) {
      const CpuTimes& before = *cpu_window;
      usage = opt(busy(before.system, now.system));
      // Cores are paired by index, which makes sense only if both samples list the same number of
      // processors; otherwise the field stays null.
      if (!usage.is_null() && before.per_processor.size() == now.per_processor.size()) {
        per_core = Json::array();
        for (std::size_t i = 0; i < now.per_processor.size(); ++i)
          per_core.push_back(opt(busy(before.per_processor[i], now.per_processor[i])));
      }
    }
    // Stored even when no usage could be computed, so that the next call has a start point.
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

// Reads the zones, feeds them to the witness and reports the hottest one that is both proven live
// and plausible. WMI is asked only when PDH gives nothing. If no zone qualifies, available stays
// false and the reason lists the verdict and value of each zone.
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
  // Taken only after the slow provider queries, then held through observing and judging so that a
  // reset cannot remove the entries in between.
  std::lock_guard lock(temp_lock);
  const double now = monotonic_s();
  // All readings are recorded with one shared timestamp before any verdict is asked for, so each
  // verdict includes the current sample.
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
    // The highest value wins: live zones at 45.1 and 52.1 give 52.1, while a constant zone at 80.0
    // is ignored.
    if (v == "live" && c) best = std::max(best.value_or(*c), *c);
    detail += (detail.empty() ? "" : ", ") + name + "=" + v + " @" +
              (c ? one_decimal(*c) : std::string(kNoValue)) + "C";
  }
  r["source"] = source;
  r["zones"] = zones;
  // A single qualifying zone is enough; the others still appear under "zones", and the reason
  // stays null.
  if (best) {
    r["available"] = true;
    r["c"] = *best;
    return r;
  }
  const std::string samples = std::to_string(LIVE_MIN_SAMPLES);
  const std::string span = one_decimal(LIVE_MIN_SPAN_S);
  std::string sentence;
  // With no usable zone, the reason depends on the verdict counts. A single unproven zone rules
  // out the "constants" sentence, because more samples may still change the outcome. The last
  // branch is reached when every zone is live but out of the plausible range.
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

// Forgets all evidence, so every zone starts again as "unproven".
void reset_cpu_temp_witness() {
  std::lock_guard lock(temp_lock);
  zone_witness.clear();
}

// ---- GPU, drives, memory, the whole snapshot and the capability probe ----

namespace {

constexpr const char* kGpuTempReason =
    "GPU die temperature is not exposed through WMI; use the vendor path (nvidia-smi / NVML) for it";
constexpr const char* kNoCom = "COM could not be initialized on this thread";
// Seconds for which a measured GPU record is reused instead of repeating the WMI queries.
constexpr double kGpuCacheS = 1.0;
// Physical drives 0 to 7 are opened directly; drives with higher indexes can be listed only
// through WMI.
constexpr int kNativeDrives = 8;
// Layout of the temperature answer: a 24-byte header followed by 16-byte sensor entries. Room for
// 32 entries makes the request 24 + 32 * 16 = 536 bytes.
constexpr std::uint32_t kTempDescHeaderSize = 24;
constexpr std::uint32_t kTempEntrySize = 16;
constexpr std::uint32_t kTempEntries = 32;

std::mutex gpu_lock;  // guards only the cache: the queries run outside it
struct GpuCache {
  // Value of pf::installation() when the record was stored; a different current value makes the
  // record unusable.
  std::uint64_t installation = 0;
  std::optional<Json> record;
  // Monotonic seconds at the time of storing, compared with kGpuCacheS.
  double at = 0.0;
};
GpuCache gpu_cache;

std::mutex caps_lock;
struct CapsCache {
  std::uint64_t installation = 0;
  // The complete probe result, including its "_summary" entry.
  std::optional<Json> map;
};
CapsCache caps_cache;

// Trimming first means that a text of blanks alone counts as empty and turns into null in
// text_or_null.
std::string text_or_empty(const pf::WmiRow& row, const char* name) {
  return core::text::trim(row.text(name));
}
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// Also the template for a successful record: read_gpu_stats overwrites the fields it could
// measure, so the set of keys is the same either way. temp_c stays null and temp_reason stays set
// even then.
Json gpu_unavailable(const std::string& reason) {
  return Json{{"available", false},           {"reason", reason},         {"name", nullptr},
              {"driver_ver", nullptr},        {"usage_3d_pct", nullptr},  {"usage_copy_pct", nullptr},
              {"vram_used_mb", nullptr},      {"vram_total_mb", nullptr}, {"temp_c", nullptr},
              {"temp_reason", kGpuTempReason}};
}

// A WMI failure as "kind: text".
std::string wmi_error(pf::HResult hr) { return "WmiError: " + hresult_kind(hr); }

// Does no bounds check: the caller must make sure that off + 1 lies inside the buffer. The same
// goes for the four bytes read by le32.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint32_t v = 0;
  // memcpy avoids an unaligned read; the bytes are taken in host order, which is little-endian on
  // Windows.
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

std::string drive_path(int index) { return "\\\\.\\PhysicalDrive" + std::to_string(index); }

std::optional<std::vector<std::uint8_t>> query_property(const pf::DeviceHandle& h, std::uint32_t property,
                                                        std::uint32_t out_size) {
  // A STORAGE_PROPERTY_QUERY takes 12 bytes: the property id in the first four, the query type in
  // the next four, then the parameter byte with padding. Query type 0 asks for the standard
  // descriptor.
  std::vector<std::uint8_t> query(12, 0);
  std::memcpy(query.data(), &property, 4);  // QueryType and AdditionalParameters stay 0
  auto r = pf::devices().device_io_control(h, pf::ioctl::storage_query_property, query, out_size);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

// A zero-terminated ASCII text at `offset` within the first `usable` bytes;
// "" for offset 0 or one at or past the end. Bytes outside ASCII become "?".
std::string descriptor_text(const std::vector<std::uint8_t>& b, std::uint32_t offset, std::size_t usable) {
  // Offset 0 is how a descriptor says that it has no such text. The loop also stops at usable, so
  // a missing terminator cannot carry it past the received bytes.
  if (offset == 0 || offset >= usable) return "";
  std::string s;
  for (std::size_t i = offset; i < usable && b[i] != 0; ++i) s += b[i] < 0x80 ? static_cast<char>(b[i]) : '?';
  return core::text::trim(s);
}

// Each field is either a value or null, so it can be copied straight into a drive record.
struct WmiDrive {
  Json model, serial, bus_type, size_gb;
};

// Drives as WMI sees them, keyed by the index that also forms the PhysicalDrive number;
// read_all_drives relies on that to match both sources. An empty map means that COM or the query
// failed, or that there are no rows.
std::map<long long, WmiDrive> wmi_drive_rows() {
  std::map<long long, WmiDrive> out;
  if (!core::com_thread::ensure_com()) return out;
  auto rows = pf::wmi().query("ROOT\\CIMV2",
                              "SELECT Index, Model, SerialNumber, InterfaceType, Size FROM Win32_DiskDrive");
  if (!rows.ok()) {
    debug("WMI drive enumeration: " + wmi_error(rows.error));
    return out;
  }
  for (const auto& row : rows.value) {
    auto index = whole(row.get("Index"));
    if (!index) continue;
    WmiDrive d;
    d.model = text_or_null(text_or_empty(row, "Model"));
    d.serial = text_or_null(text_or_empty(row, "SerialNumber"));
    d.bus_type = text_or_null(text_or_empty(row, "InterfaceType"));
    auto size = whole(row.get("Size"));
    // Decimal gigabytes: 512110190592 bytes become 512.1. A size of zero or less is reported as
    // null.
    d.size_gb = size && *size > 0 ? Json(round1(static_cast<double>(*size) / 1e9)) : Json(nullptr);
    out[*index] = std::move(d);
  }
  return out;
}

// The reason is dropped when available is true, so callers may pass an empty one.
Json drive_temperature(bool available, std::optional<double> c, const std::string& reason) {
  return Json{{"available", available},
              {"c", c ? Json(*c) : Json(nullptr)},
              {"reason", available ? Json(nullptr) : Json(reason)}};
}

double elapsed_ms(double start_s) { return round1((monotonic_s() - start_s) * 1000.0); }

// The position in the table is the STORAGE_BUS_TYPE number, so the order must not change: 17 is
// "NVMe". A number beyond the table, such as 25, is written as "Type 25" into storage, and the
// returned pointer is then valid only while the caller's string lives unchanged.
const char* bus_type_name(int n, std::string& storage) {
  static const char* const names[] = {"Unknown",
                                      "SCSI",
                                      "ATAPI",
                                      "ATA",
                                      "1394",
                                      "SSA",
                                      "Fibre",
                                      "USB",
                                      "RAID",
                                      "iSCSI",
                                      "SAS",
                                      "SATA",
                                      "SD",
                                      "MMC",
                                      "Virtual",
                                      "FileBackedVirtual",
                                      "Storage Spaces",
                                      "NVMe",
                                      "Microsoft Reserved"};
  if (n >= 0 && n < static_cast<int>(std::size(names))) return names[n];
  storage = "Type " + std::to_string(n);
  return storage.c_str();
}

// Maps the SMBIOS memory type code; a code without a case keeps its number, so 30 becomes "Type
// 30".
std::string memory_type_name(long long n) {
  switch (n) {
    case 0:
      return "Unknown";
    case 20:
      return "DDR";
    case 21:
      return "DDR2";
    case 22:
      return "DDR2 FB-DIMM";
    case 24:
      return "DDR3";
    case 26:
      return "DDR4";
    case 34:
      return "DDR5";
    case 35:
      return "LPDDR5";
    default:
      return "Type " + std::to_string(n);
  }
}

}  // namespace

// CreateFileW with access 0 first (enough for the property queries, and
// available without elevation), then GENERIC_READ for drivers that refuse an
// open without access.
std::optional<pf::DeviceHandle> open_drive_handle(int index) {
  auto& dev = pf::devices();
  // Disks are normally in use by the system, so both sharing modes are granted; without them the
  // open would fail on a sharing conflict.
  const std::uint32_t share = pf::device_access::share_read | pf::device_access::share_write;
  for (std::uint32_t access : {pf::device_access::none, pf::device_access::generic_read}) {
    auto h = dev.create_file(drive_path(index), access, share);
    // Ownership of the handle moves to the caller, and the second access mode is tried only if
    // this one failed.
    if (h.ok() && h.value.valid()) return std::move(h.value);
  }
  return std::nullopt;
}

// Serves a cached record younger than a second, otherwise runs four WMI queries. A failure of the
// video controller query ends the read, while failures of the engine and memory queries only leave
// their fields null.
Json read_gpu_stats() {
  const std::uint64_t inst = pf::installation();
  {
    std::lock_guard lock(gpu_lock);
    const double age = monotonic_s() - gpu_cache.at;
    // The lower bound refuses a record whose timestamp lies ahead of the present clock reading.
    if (gpu_cache.record && gpu_cache.installation == inst && age >= 0.0 && age < kGpuCacheS)
      return *gpu_cache.record;
  }
  // COM is set up per thread, so this is needed on whichever thread calls; a cache hit returns
  // before it.
  if (!core::com_thread::ensure_com()) return gpu_unavailable(kNoCom);
  Json r = gpu_unavailable("no GPU counter produced data");
  bool measured = false;
  auto& wmi = pf::wmi();
  auto vc = wmi.query("ROOT\\CIMV2", "SELECT Name, DriverVersion, AdapterRAM FROM Win32_VideoController");
  if (!vc.ok()) {
    if (vc.error == pf::hr::co_e_notinitialized) return gpu_unavailable(kNoCom);
    return gpu_unavailable("WMI GPU query failed: " + wmi_error(vc.error));
  }
  if (!vc.value.empty()) {
    // Name, driver and total memory come from the first controller, whereas the queries below
    // range over the engines and adapters that Windows reports.
    const auto& row = vc.value.front();
    const std::string name = row.text("Name");
    const std::string driver = row.text("DriverVersion");
    if (!name.empty()) {
      r["name"] = name;
      measured = true;
    }
    if (!driver.empty()) r["driver_ver"] = driver;
    // Neither the driver version nor the memory size marks the record as measured; a name, an
    // engine load or a memory usage does.
    if (auto ram = whole(row.get("AdapterRAM")); ram && *ram > 0)
      r["vram_total_mb"] = std::llround(static_cast<double>(*ram) / 1e6);
  }
  for (const auto& [suffix, key] : {std::pair{"3D", "usage_3d_pct"}, std::pair{"Copy", "usage_copy_pct"}}) {
    auto rows = wmi.query(
        "root\\cimv2", std::string("SELECT Name, UtilizationPercentage FROM "
                                   "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine WHERE Name LIKE "
                                   "'%_engtype_") +
                           suffix + "'");
    if (!rows.ok()) {
      debug(std::string("GPU ") + suffix + " engine query: " + wmi_error(rows.error));
      continue;
    }
    std::optional<long long> best;
    // The busiest engine instance stands for the whole type: rows of 12, 40 and 3 give 40, not
    // their sum.
    for (const auto& row : rows.value)
      if (auto u = whole(row.get("UtilizationPercentage"))) best = std::max(best.value_or(*u), *u);
    if (best) {
      r[key] = *best;
      measured = true;
    }
  }
  auto mem = wmi.query(
      "root\\cimv2", "SELECT DedicatedUsage FROM Win32_PerfFormattedData_GPUPerformanceCounters_GPUAdapter");
  if (!mem.ok()) {
    debug("GPU adapter memory query: " + wmi_error(mem.error));
  } else {
    std::optional<double> used;
    for (const auto& row : mem.value)
      if (auto u = whole(row.get("DedicatedUsage"))) used = used.value_or(0.0) + static_cast<double>(*u);
    if (used) {
      r["vram_used_mb"] = std::llround(*used / 1e6);
      measured = true;
    }
  }
  // A record without any measurement is returned uncached, so the next call queries again.
  if (!measured) return r;
  r["available"] = true;
  r["reason"] = nullptr;
  std::lock_guard lock(gpu_lock);
  // The age counts from the end of the queries. Two threads may both have missed the cache; the
  // later store simply replaces the earlier one.
  gpu_cache = {inst, r, monotonic_s()};
  return r;
}

// Picks the highest plausible sensor value, in whole degrees Celsius, from a storage temperature
// descriptor. The reason texts keep three cases apart: too short an answer, no sensors, and
// sensors without a believable value.
Json parse_temperature_descriptor(const std::vector<std::uint8_t>& b, int drive_index) {
  const std::string idx = std::to_string(drive_index);
  if (b.size() < kTempDescHeaderSize)
    return drive_temperature(false, std::nullopt,
                             "drive " + idx + " reports no temperature sensors (descriptor truncated to " +
                                 std::to_string(b.size()) + " bytes)");
  // InfoCount sits at bytes 12 and 13, which the size check above has shown to be present.
  const std::uint16_t count = le16(b, 12);
  if (count == 0)
    return drive_temperature(false, std::nullopt,
                             "drive " + idx + " reports InfoCount=0 (no temperature sensors)");
  std::optional<double> best;
  // The header's warning and critical temperatures are thresholds, never readings.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kTempDescHeaderSize + kTempEntrySize * i;
    // The count comes from the device and may exceed what was returned. In a 536-byte answer entry
    // 31 ends exactly at 536, so entry 32 stops the loop.
    if (at + kTempEntrySize > b.size()) break;
    // The value is signed: the pattern 0x8000, which stands for "not reported", becomes -32768 and
    // fails the range test below. Zero is refused as well.
    const auto t = static_cast<std::int16_t>(le16(b, at + 2));
    if (t > 0 && t < 120) best = std::max(best.value_or(t), static_cast<double>(t));
  }
  if (!best)
    return drive_temperature(
        false, std::nullopt,
        "drive " + idx + " returned " + std::to_string(count) + " sensor slot(s) with no plausible reading");
  return drive_temperature(true, best, "");
}

// Opens its own handle, so it can be called alone. Standard exceptions are turned into an
// unavailable record with the error text.
Json read_disk_temperature_detail(int drive_index) {
  const std::string idx = std::to_string(drive_index);
  try {
    auto h = open_drive_handle(drive_index);
    if (!h) return drive_temperature(false, std::nullopt, "cannot open PhysicalDrive" + idx);
    auto answer = query_property(*h, pf::storage_property::temperature,
                                 kTempDescHeaderSize + kTempEntries * kTempEntrySize);
    // The answer is already held in its own vector, so the drive need not stay open during
    // parsing.
    h->close();
    if (!answer)
      return drive_temperature(false, std::nullopt, "drive " + idx + " rejected the temperature query");
    return parse_temperature_descriptor(*answer, drive_index);
  } catch (const std::exception& e) {
    debug("Disk temp IOCTL drive " + idx + ": " + error_text(e));
    return drive_temperature(false, std::nullopt, error_text(e));
  }
}

// The value alone, for callers that do not need the reason: nullopt covers every failure.
std::optional<double> read_disk_temperature(int drive_index) {
  Json d = read_disk_temperature_detail(drive_index);
  return d["c"].is_number() ? std::optional<double>(d["c"].get<double>()) : std::nullopt;
}

// The size that the descriptor claims for itself is in bytes 4 to 7. Clamping keeps a tiny claim
// from cutting off the fixed part and a huge one from causing a huge allocation; a header under 8
// bytes gives the minimum.
std::uint32_t device_descriptor_size(const std::vector<std::uint8_t>& header) {
  if (header.size() < 8) return DESCRIPTOR_MIN_QUERY;
  return std::clamp<std::uint32_t>(le32(header, 4), DESCRIPTOR_MIN_QUERY, DESCRIPTOR_MAX_QUERY);
}

std::optional<DeviceDescriptor> parse_device_descriptor(const std::vector<std::uint8_t>& b,
                                                        std::uint32_t asked) {
  // The fixed part of the descriptor ends at byte 36, so the fixed offsets read below are in range
  // after this check.
  if (b.size() < 36) return std::nullopt;
  // Text offsets are limited by both the received length and the length asked for, whichever is
  // smaller.
  const std::size_t usable = std::min<std::size_t>(b.size(), asked);
  DeviceDescriptor d;
  d.vendor = descriptor_text(b, le32(b, 12), usable);
  d.product = descriptor_text(b, le32(b, 16), usable);
  d.revision = descriptor_text(b, le32(b, 20), usable);
  d.serial = descriptor_text(b, le32(b, 24), usable);
  std::string storage;
  d.bus_type = bus_type_name(b[28], storage);
  d.removable = b[10] != 0;
  return d;
}

// Asks for the device descriptor twice: first 8 bytes to learn its size, then the whole. Failure
// is reported as an object with just an "error" key, which read_all_drives tests for.
Json read_disk_smart(int drive_index) {
  const std::string idx = std::to_string(drive_index);
  try {
    auto h = open_drive_handle(drive_index);
    if (!h) return Json{{"error", "Cannot open PhysicalDrive" + idx}};
    auto header = query_property(*h, pf::storage_property::device, 8);
    if (!header || header->size() < 8) return Json{{"error", "Cannot read device descriptor header"}};
    const std::uint32_t size = device_descriptor_size(*header);
    auto full = query_property(*h, pf::storage_property::device, size);
    // Closed before the temperature read, which opens the drive again for itself.
    h->close();
    if (!full) return Json{{"error", "DeviceIoControl failed"}};
    auto d = parse_device_descriptor(*full, size);
    if (!d) return Json{{"error", "DeviceIoControl failed"}};
    Json temp = read_disk_temperature_detail(drive_index);
    // The product text serves as the model, with the vendor as fallback. The descriptor has no
    // capacity, so size_gb is null here and read_all_drives fills it in from WMI.
    return Json{{"drive_index", drive_index},
                {"model", !d->product.empty() ? Json(d->product) : text_or_null(d->vendor)},
                {"serial", text_or_null(d->serial)},
                {"firmware", text_or_null(d->revision)},
                {"bus_type", d->bus_type},
                {"removable", d->removable},
                {"temp_c", temp["c"]},
                {"temp_reason", temp["reason"]},
                {"size_gb", nullptr},
                {"source", "deviceiocontrol"}};
  } catch (const std::exception& e) {
    debug("SMART read error drive " + idx + ": " + error_text(e));
    return Json{{"error", error_text(e)}};
  }
}

// Merges two sources: drives read directly come first, then those known to WMI alone. An index
// appears once, because the directly read ones are remembered in native.
Json read_all_drives() {
  auto wmi_rows = wmi_drive_rows();
  Json drives = Json::array();
  std::set<long long> native;
  for (int i = 0; i < kNativeDrives; ++i) {
    if (!open_drive_handle(i)) continue;  // the probe handle closes at once
    Json d = read_disk_smart(i);
    // Not entered in native, so a drive that opens but cannot be described may still be listed
    // from its WMI row.
    if (d.contains("error")) continue;
    auto w = wmi_rows.find(i);
    if (w != wmi_rows.end()) {
      // The size comes from WMI in any case; the other fields are only filled where the direct
      // read left a gap.
      d["size_gb"] = w->second.size_gb;
      if (d["model"].is_null()) d["model"] = w->second.model;
      if (d["serial"].is_null()) d["serial"] = w->second.serial;
      if (d["bus_type"].is_null() || d["bus_type"] == "") d["bus_type"] = w->second.bus_type;
    }
    native.insert(i);
    drives.push_back(std::move(d));
  }
  for (const auto& [index, w] : wmi_rows) {
    // What remains are indexes of 8 and above and drives that could not be read directly, in
    // ascending order.
    if (native.count(index)) continue;
    drives.push_back(Json{{"drive_index", index},
                          {"model", w.model},
                          {"serial", w.serial},
                          {"firmware", nullptr},
                          {"bus_type", w.bus_type},
                          {"removable", false},
                          {"temp_c", nullptr},
                          {"temp_reason", "WMI Win32_DiskDrive exposes no temperature"},
                          {"size_gb", w.size_gb},
                          {"source", "wmi"}});
  }
  return drives;
}

// Totals and sticks come from separate sources, so a failing COM or WMI step still returns the
// totals and explains the missing sticks in sticks_reason.
Json read_ram_info() {
  Json r{{"total_gb", nullptr},     {"used_gb", nullptr},      {"available_gb", nullptr},
         {"percent", nullptr},      {"sticks", Json::array()}, {"sticks_available", false},
         {"sticks_reason", nullptr}};
  auto m = pf::system().global_memory_status_ex();
  if (m.ok()) {
    const double total = static_cast<double>(m.value.total_phys);
    // Capping the available amount at the total keeps the used figure from going negative.
    const double avail = static_cast<double>(std::min(m.value.avail_phys, m.value.total_phys));
    // Decimal gigabytes, so 17179869184 bytes (16 GiB) show as 17.2.
    r["total_gb"] = round1(total / 1e9);
    r["used_gb"] = round1((total - avail) / 1e9);
    r["available_gb"] = round1(avail / 1e9);
    r["percent"] = m.value.memory_load;
  }
  if (!core::com_thread::ensure_com()) {
    r["sticks_reason"] = kNoCom;
    return r;
  }
  auto rows = pf::wmi().query("ROOT\\CIMV2",
                              "SELECT DeviceLocator, Capacity, Speed, SMBIOSMemoryType, Manufacturer, "
                              "PartNumber FROM Win32_PhysicalMemory");
  if (!rows.ok()) {
    const std::string e = wmi_error(rows.error);
    debug("RAM WMI: " + e);
    r["sticks_reason"] = e;
    return r;
  }
  Json sticks = Json::array();
  for (const auto& row : rows.value) {
    auto capacity = whole(row.get("Capacity"));
    auto type = whole(row.get("SMBIOSMemoryType"));
    auto speed = whole(row.get("Speed"));
    sticks.push_back(
        Json{{"slot", text_or_null(row.text("DeviceLocator"))},
             {"capacity_gb",
              capacity && *capacity > 0 ? Json(round1(static_cast<double>(*capacity) / 1e9)) : Json(nullptr)},
             {"speed_mhz", speed ? Json(*speed) : Json(nullptr)},
             {"type", type ? Json(memory_type_name(*type)) : Json(nullptr)},
             {"manufacturer", text_or_null(text_or_empty(row, "Manufacturer"))},
             {"part_number", text_or_null(text_or_empty(row, "PartNumber"))}});
  }
  // A query that succeeds without rows still counts as unavailable and gets its own reason.
  r["sticks_available"] = !sticks.empty();
  if (sticks.empty()) r["sticks_reason"] = "Win32_PhysicalMemory returned no rows";
  r["sticks"] = std::move(sticks);
  return r;
}

// The readers run one after another, so the parts are not from the same instant. The CPU part
// moves the shared usage window like any other read_cpu_stats call.
Json full_sensor_snapshot() {
  Json s = Json::object();
  s["cpu"] = read_cpu_stats();
  s["gpu"] = read_gpu_stats();
  s["ram"] = read_ram_info();
  s["drives"] = read_all_drives();
  return s;
}

// Tells which readers deliver data here, and why the others do not. Without refresh, a stored
// result for the same installation is reused and just the CPU temperature is read anew;
// qualify_temp matters only on a full probe.
Json capabilities(bool refresh, bool qualify_temp) {
  const std::uint64_t inst = pf::installation();
  // Rebuilds "_summary" from the entries. The old summary is skipped while names are collected,
  // since it is not a probe, and sorting keeps both lists in a stable order.
  auto summarise = [](Json& map, double probed_at) {
    Json available = Json::array(), unavailable = Json::array();
    std::vector<std::string> names;
    for (auto& [k, v] : map.items())
      if (k != "_summary") names.push_back(k);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) (map[n]["available"] == true ? available : unavailable).push_back(n);
    map["_summary"] = Json{{"available", available}, {"unavailable", unavailable}, {"probed_at", probed_at}};
  };
  if (!refresh) {
    std::optional<Json> kept;
    {
      std::lock_guard lock(caps_lock);
      // Copied out under the lock, so that the temperature read below does not hold up other
      // callers.
      if (caps_cache.map && caps_cache.installation == inst) kept = caps_cache.map;
    }
    if (kept) {
      Json map = *kept;
      const CpuTemperatureReading t = read_cpu_temp_detail();
      const bool usable = t.available && t.c.has_value();
      map["cpu_temp"] = Json{
          {"available", usable},
          {"reason", usable ? Json(nullptr) : Json(t.reason.value_or("provider returned no usable data"))},
          {"probe_ms", 0.0}};
      // The previous probe time is read out before the summary is replaced, so it still tells when
      // the full probe ran. The refreshed copy is not written back to the cache.
      summarise(map, map["_summary"].value("probed_at", 0.0));
      return map;
    }
  }
  Json map = Json::object();
  // Runs one reader, times it and stores its entry. An exception makes just that entry
  // unavailable, and the remaining probes still run.
  auto probe = [&](const char* name, auto&& read) {
    const double start = monotonic_s();
    try {
      auto [usable, reason] = read();
      map[name] =
          Json{{"available", usable},
               {"reason",
                usable ? Json(nullptr) : Json(reason.empty() ? "provider returned no usable data" : reason)},
               {"probe_ms", elapsed_ms(start)}};
    } catch (const std::exception& e) {
      map[name] = Json{{"available", false}, {"reason", error_text(e)}, {"probe_ms", elapsed_ms(start)}};
    }
  };
  auto reason_of = [](const Json& r) {
    return r.contains("reason") && r["reason"].is_string() ? r["reason"].get<std::string>() : std::string();
  };
  // The record has its keys even when the values are null, so returning without an exception
  // already counts as available; the same holds for ram_info.
  probe("cpu_stats", [] {
    Json r = read_cpu_stats();
    return std::pair<bool, std::string>{r.is_object() && !r.empty(), ""};
  });
  probe("cpu_temp", [&] {
    CpuTemperatureReading t = qualify_temp ? qualify_cpu_temp_sensor() : read_cpu_temp_detail();
    return std::pair<bool, std::string>{t.available && t.c.has_value(), t.reason.value_or("")};
  });
  probe("gpu_stats", [&] {
    Json r = read_gpu_stats();
    return std::pair<bool, std::string>{r.value("available", false), reason_of(r)};
  });
  probe("ram_info", [] {
    Json r = read_ram_info();
    return std::pair<bool, std::string>{r.is_object() && !r.empty(), ""};
  });
  probe("drives", [] {
    Json r = read_all_drives();
    return std::pair<bool, std::string>{!r.empty(), ""};
  });
  probe("disk_temp", [&] {
    // Drive 0 stands in for the rest: sensors on other drives do not affect this entry.
    Json r = read_disk_temperature_detail(0);
    return std::pair<bool, std::string>{r["available"] == true && r["c"].is_number(), reason_of(r)};
  });
  // Wall time, because the value is meant to be reported; probe durations use the monotonic clock.
  summarise(map, static_cast<double>(pf::clock().wall_ns()) / 1e9);
  // Locked only after the probes, so the slow queries run without it; if two probes overlap, the
  // later store wins.
  std::lock_guard lock(caps_lock);
  caps_cache = {inst, map};
  return map;
}

// Puts the shared state back to its starting values. The locks are taken one after another, never
// two at once, so no lock order has to be kept.
void reset_for_testing() {
  reset_cpu_temp_witness();
  {
    std::lock_guard lock(gpu_lock);
    gpu_cache = GpuCache{};
  }
  {
    std::lock_guard lock(caps_lock);
    caps_cache = CapsCache{};
  }
  {
    std::lock_guard lock(pdh_lock);
    // The query has to be closed while the library object is still held; the assignment below
    // drops it. That assignment also clears tried, so the next read opens PDH again.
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
