// The health report: the readiness model's score beside the plain state
// metrics and the recommendation lines.
#include <exception>
#include <mutex>
#include <utility>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "diag/diagnostic_checks.h"
#include "diag/health.h"
#include "diag/readiness.h"
#include "observe/hardware_sensors.h"
#include "optimize/all_modules.h"
#include "optimize/cleaning.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::diag::health {

namespace nf = core::number_format;
namespace rd = readiness;

namespace {

std::mutex g_compat_lock;  // a leaf guarding the installed reader
CompatReader g_compat;

// Gives the same "kind: text" form as the "OSError: ..." and "ValueError: ..." reasons written out
// below.
std::string failure_of(const std::exception_ptr& e) {
  return rd::error_kind(e) + ": " + core::text::error_text(e);
}

// Halves go to the even neighbour, so 82.5 becomes 82 and 83.5 becomes 84. An unread value stays
// null and does not turn into 0.
Json whole(const std::optional<double>& v) {
  return v ? Json(static_cast<long long>(nf::round_half_even(*v, 0))) : Json(nullptr);
}

// Each requested key is present in the result, as null when the row lacks it, and other fields are
// dropped. Rows therefore keep one shape whatever the model adds or omits.
Json pick(const Json& row, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = row.is_object() && row.contains(k) ? row[k] : Json(nullptr);
  return out;
}

// The system-wide processor load over 0.3 s (the idle time is inside the kernel time).
std::optional<double> sampled_cpu_load(std::string& error) {
  // The counters are running totals, so one sample says nothing about the present load; the
  // difference of two does.
  auto first = platform::system().get_system_times();
  if (!first.ok()) {
    error = "OSError: " + win_error_text(first.error);
    return std::nullopt;
  }
  // This blocks the calling thread for 300 ms.
  platform::clock().sleep_ns(300'000'000);
  auto second = platform::system().get_system_times();
  if (!second.ok()) {
    error = "OSError: " + win_error_text(second.error);
    return std::nullopt;
  }
  // Each counter becomes a double before the subtraction, so one that went backwards gives a
  // negative difference instead of a huge unsigned number.
  const double idle = static_cast<double>(second.value.idle) - static_cast<double>(first.value.idle);
  // Idle time is already in the kernel part and must not be added again. With differences of idle
  // 600, kernel 700 and user 300 the total is 1000 and the load 40%.
  const double total = static_cast<double>(second.value.kernel) - static_cast<double>(first.value.kernel) +
                       static_cast<double>(second.value.user) - static_cast<double>(first.value.user);
  // This guards the division below.
  if (!(total > 0)) {
    error = "ValueError: no processor time passed between the two samples";
    return std::nullopt;
  }
  return std::clamp(100.0 * (total - idle) / total, 0.0, 100.0);
}

}  // namespace

CompatReader set_compat_reader(CompatReader reader) {
  std::lock_guard hold(g_compat_lock);
  // The old reader is handed back in the same locked step, so a caller can put it back later and
  // no other installation can slip in between.
  return std::exchange(g_compat, std::move(reader));
}

// Both ways out return the same eight keys, so a reader of the block needs no separate case for a
// failed model. A key added to one return has to be added to the other.
Json score_block(const std::function<Json()>& report_fn) {
  const auto& factors = rd::FACTORS();
  const int total = static_cast<int>(factors.size());
  Json r;
  try {
    r = report_fn ? report_fn() : rd::readiness_report();
    // A report of the wrong type is thrown into the handler below, so it takes the same path as a
    // model that raised.
    if (!r.is_object()) throw std::runtime_error("the readiness report is not a record");
  } catch (...) {
    const std::string error = failure_of(std::current_exception());
    core::log_hook::emit(core::log_hook::Level::warning, "health",
                         "readiness_report failed: " + core::text::error_text(std::current_exception()));
    // Every factor is listed as not measured with the same reason, which keeps the list in step
    // with the "measured 0 of" grade and the total.
    Json not_measured = Json::array();
    for (const rd::FactorSpec& f : factors)
      not_measured.push_back({{"key", f.key},
                              {"name", f.name},
                              {"reason", "readiness model failed: " + error},
                              {"how_to_measure", f.how_to_measure}});
    return {{"score", nullptr},
            {"grade", "measured 0 of " + std::to_string(total)},
            {"coverage", {{"measured", 0}, {"total", total}, {"not_measured", std::move(not_measured)}}},
            {"weakest", nullptr},
            {"factors", Json::array()},
            {"weights", rd::WEIGHTS()},
            {"thresholds_version", rd::THRESHOLDS_VERSION},
            {"aggregation", nullptr}};
  }
  Json rows = Json::array(), missing = Json::array();
  const Json all = r.value("factors", Json::array());
  // Only rows whose `measured` is exactly true are kept; a row where it is missing or null is left
  // out.
  if (all.is_array())
    for (const Json& row : all)
      if (row.is_object() && row.value("measured", Json()) == Json(true))
        rows.push_back(
            pick(row, {"key", "name", "score", "weight", "measured", "value", "unit", "band", "label"}));
  const Json coverage = r.value("coverage", Json::object());
  const Json listed = coverage.is_object() ? coverage.value("not_measured", Json::array()) : Json::array();
  if (listed.is_array())
    for (const Json& row : listed) missing.push_back(pick(row, {"key", "name", "reason", "how_to_measure"}));
  const Json score = r.value("score", Json());
  const Json grade = r.value("grade", Json());
  // A count that is missing, not an integer or 0 is replaced by the fallback. If the model says 0
  // measured but three measured rows were kept, the answer is 3; with no rows the fallback is 0 as
  // well.
  auto count_or = [&](const char* key, std::size_t fallback) -> Json {
    const Json v = coverage.is_object() ? coverage.value(key, Json()) : Json();
    if (v.is_number_integer() && v.get<long long>() != 0) return v;
    return fallback;
  };
  const Json weakest = r.value("weakest", Json());
  const Json weights = r.value("weights", Json());
  // The order of the entries matters: braced lists are evaluated left to right, and the grade and
  // the measured count read `rows.size()` before "factors" moves `rows` away. A score that is not
  // an integer becomes null.
  return {{"score", score.is_number_integer() ? score : Json(nullptr)},
          {"grade", grade.is_string()
                        ? grade
                        : Json("measured " + std::to_string(rows.size()) + " of " + std::to_string(total))},
          {"coverage",
           {{"measured", count_or("measured", rows.size())},
            {"total", count_or("total", static_cast<std::size_t>(total))},
            {"not_measured", std::move(missing)}}},
          {"weakest", weakest.is_object() ? weakest.value("name", Json()) : Json(nullptr)},
          {"factors", std::move(rows)},
          {"weights", weights.is_object() ? weights : rd::WEIGHTS()},
          {"thresholds_version", r.value("thresholds_version", Json())},
          {"aggregation", r.value("aggregation", Json())}};
}

// Each source has its own try block, so one that fails does not stop the ones after it. The
// sentences in `not_read` begin with the name of the reading they belong to.
HealthReadings read_health() {
  HealthReadings h;
  // Memory.
  try {
    const auto mem = platform::system().global_memory_status_ex();
    if (!mem.ok()) {
      h.not_read.push_back("memory: OSError: " + win_error_text(mem.error));
    } else if (mem.value.total_phys == 0) {
      // A total of zero is turned away here because the percentage below divides by it.
      h.not_read.push_back("memory: ValueError: the system reports no memory");
    } else {
      const double total = static_cast<double>(mem.value.total_phys);
      // The minimum keeps the used share from going below zero if more memory is reported
      // available than installed.
      const double used = total - static_cast<double>(std::min(mem.value.avail_phys, mem.value.total_phys));
      // These are decimal gigabytes: 17,179,869,184 bytes, which is 16 GiB, read as 17.2.
      h.ram_gb = nf::round_half_even(total / 1e9, 1);
      h.ram_used_pct = nf::round_half_even(100.0 * used / total, 1);
    }
  } catch (...) {
    h.not_read.push_back("memory: " + failure_of(std::current_exception()));
  }
  // CPU load.
  try {
    std::string error;
    h.cpu_pct = sampled_cpu_load(error);
    // `sampled_cpu_load` fills `error` on each path that returns no value, so the sentence has its
    // cause.
    if (!h.cpu_pct) h.not_read.push_back("cpu_pct: " + error);
  } catch (...) {
    h.not_read.push_back("cpu_pct: " + failure_of(std::current_exception()));
  }
  // Storage (never throws).
  h.storage = detect_storage();
  // CPU temperature.
  try {
    h.cpu_temp = observe::hardware_sensors::read_cpu_temp();
    if (!h.cpu_temp) h.not_read.push_back("cpu_temp: no CPU temperature sensor could be read");
  } catch (...) {
    h.not_read.push_back("cpu_temp: " + failure_of(std::current_exception()));
  }
  // The support level.
  CompatReader compat;
  {
    // The reader is copied under the lock and called after it is released. Otherwise a slow reader
    // would hold up set_compat_reader, and one that called it would lock the same mutex twice.
    std::lock_guard hold(g_compat_lock);
    compat = g_compat;
  }
  if (!compat) {
    h.not_read.push_back("support_level: the compatibility report is not available");
  } else {
    try {
      const Json report = compat();
      const Json level = report.is_object() ? report.value("support_level", Json()) : Json();
      h.support_level = level.is_string() ? level : Json(nullptr);
    } catch (...) {
      h.not_read.push_back("support_level: " + failure_of(std::current_exception()));
    }
  }
  // Counts: statements, never scored.
  try {
    const auto procs = platform::processes().snapshot_processes();
    h.processes = procs.ok() ? static_cast<long long>(procs.value.size()) : 0;
  } catch (...) {
    h.processes = 0;
  }
  try {
    const auto module = optimize::ALL_MODULES.find("cleaning");
    // The cast gives null for an absent module or one of another type, and `startups` then keeps
    // its initial 0.
    if (auto cleaning = std::dynamic_pointer_cast<optimize::cleaning::CleaningModule>(module))
      h.startups = static_cast<long long>(cleaning->get_startup_items().size());
  } catch (...) {
    h.startups = 0;
  }
  return h;
}

// Works only from its two arguments and reads nothing from the PC, so equal input gives an equal
// report.
Json health_report_from(const Json& score, const HealthReadings& h) {
  const StorageReading& s = h.storage;
  // Percentages are rounded to whole numbers for display only; the conditions below use the values
  // as read. Free space of 14.6 is shown as 15 and still counts as under 15.
  Json metrics = {{"ram_gb", h.ram_gb ? Json(*h.ram_gb) : Json(nullptr)},
                  {"ram_pressure", whole(h.ram_used_pct)},
                  {"free_pct", whole(s.free_pct)},
                  {"free_reason", s.free_reason ? Json(*s.free_reason) : Json(nullptr)},
                  {"has_hdd", s.has_hdd ? Json(*s.has_hdd) : Json(nullptr)},
                  {"hdd_reason", s.hdd_reason ? Json(*s.hdd_reason) : Json(nullptr)},
                  {"cpu_temp", h.cpu_temp ? Json(*h.cpu_temp) : Json(nullptr)},
                  {"cpu_pct", whole(h.cpu_pct)},
                  {"processes", h.processes},
                  {"startups", h.startups},
                  {"support_level", h.support_level},
                  {"not_read", h.not_read}};
  Json fixes = Json::array(), beyond = Json::array();
  // The limit itself is outside: 15.0 gives no line, 14.9 does. An unread value gives none either,
  // here and in the conditions below.
  if (s.free_pct && *s.free_pct < 15.0)
    fixes.push_back(
        "Free space on C: is " + nf::fixed(*s.free_pct, 0) +
        "% (metric: free disk %). Under about 10-15% free, Windows can fail to save, update or write "
        "crash dumps. This is a reliability risk, not a speed claim (Microsoft documentation; evidence "
        "E4). Clean Now on the Cleaning panel clears temp and cache files.");
  // The test is on the used share while the sentence names the available one: 92.3 used is
  // reported as 8% available.
  if (h.ram_used_pct && *h.ram_used_pct >= 90.0)
    fixes.push_back(
        "Available memory is " + nf::fixed(100.0 - *h.ram_used_pct, 0) +
        "% of RAM (metric: available memory %). Microsoft's low-memory line is 10% (PerfGuide; "
        "evidence E4). Close background apps before playing; Tavrin can suspend them at game launch. "
        "No FPS figure is claimed until it is measured on this PC.");
  // True means that at least one hard disk and no SSD was reported, so a PC with both gets no
  // line.
  if (s.has_hdd && *s.has_hdd)
    beyond.push_back(
        "System drive is a hard disk (metric: drive media type). Games installed on it load slower than from "
        "an "
        "SSD: Shadow of the Tomb Raider 44 s on HDD vs 15-17 s on SSD (a published load-time comparison of "
        "hard disk and SSD, 2018; evidence E3). In-game frame rate is not claimed to change.");
  if (h.cpu_temp && *h.cpu_temp >= 85.0)
    beyond.push_back(
        "CPU temperature is " + nf::shortest(*h.cpu_temp) +
        " C at idle (metric: CPU package temperature). Informational: throttling is only confirmed by "
        "a measured clock sag under load plus a throttle reason flag, which this check does not "
        "measure (evidence E4). Zen 4 and X3D parts run to 95 C by design.");
  // Small memory alone is not enough; it also has to be nearly full. At 95% in use, a PC with 8.6
  // GB gets this line and the one above about closing apps, while one with 34.4 GB gets only the
  // latter.
  if (h.ram_gb && *h.ram_gb < 16.0 && h.ram_used_pct && *h.ram_used_pct >= 90.0)
    beyond.push_back(
        nf::shortest(*h.ram_gb) + " GB RAM installed and " + nf::fixed(*h.ram_used_pct, 0) +
        "% in use right now (metric: memory in use %). A capacity figure alone is not evidence; the "
        "measured pressure is (evidence E2 once it recurs during play). More RAM helps only when "
        "available memory is exhausted while playing.");
  // The score block is the base and the four keys below are added to it, replacing any of the same
  // name. A score that is not an object leaves a report with those four alone.
  Json report = score.is_object() ? score : Json::object();
  report["scored_by"] = SCORED_BY;
  report["metrics"] = std::move(metrics);
  report["tavrin_fixes"] = std::move(fixes);
  report["beyond_tweaks"] = std::move(beyond);
  return report;
}

// C++ does not fix which argument is evaluated first; neither call takes anything from the other,
// so the order does not matter. The CPU sampling makes this call last at least 300 ms when its
// first sample succeeds.
Json health_report() { return health_report_from(score_block(), read_health()); }

}  // namespace tavrin::diag::health
