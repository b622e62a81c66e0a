/*
 * Runs and stores the benchmark passes, decides whether a stored set may still be used, and turns
 * raw measurements into the reading records of the seven factors. The timer and network readers
 * load the store, check its age and hardware context, choose the runs and take medians over them,
 * while the other readers sample live counters, benchmark sessions or the boot summary. The
 * functions named *_reading work on inputs handed to them, and the read_* functions fetch the real
 * inputs and call them. The state shared in memory is the boot slot, guarded by its own mutex; the
 * run set is shared through the file in the data folder. A missing input becomes an unavailable
 * reading with a reason, never a made-up number.
 */
#include "diag/readiness_runs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "capture/benchmark.h"
#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "diag/boot_history.h"
#include "diag/diagnostic_checks.h"
#include "diag/health.h"
#include "diag/readiness.h"
#include "observe/gpu_inventory.h"
#include "observe/hardware_advisor.h"
#include "observe/shared_queries.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::readiness {

namespace pf = platform;
namespace nf = core::number_format;

namespace {

// 4 MiB, applied both when the file is read and again by the JSON parser, so text handed directly
// to store_from_text is bounded as well.
constexpr std::size_t kStoreMaxBytes = 4u * 1024u * 1024u;
constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const char* kRecheckReason =
    "Run Measure now after changing settings or hardware. Stored measurements older than one day need a "
    "recheck.";
constexpr const char* kMatchReason = "Stored measurements match the recorded hardware and driver context.";

void log(core::log_hook::Level level, const std::string& message) {
  core::log_hook::emit(level, "readiness", message);
}

// Wall-clock seconds, because the time is saved in the store and compared after a restart. The
// boot cache uses the monotonic clock instead, since its ages matter only within this process.
double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

std::string failure_text(const std::exception_ptr& e) {
  return error_kind(e) + ": " + core::text::error_text(e);
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A flag word as the integer it is when it is one.
Json flag_json(const std::optional<double>& v) {
  if (!v) return nullptr;
  // Whole values become integers so that a flag word of 8 is written as 8 and not 8.0. The 9e15
  // limit lies below 2^53, where a double still holds each integer exactly; fractions and
  // infinities stay as they are.
  if (std::isfinite(*v) && std::floor(*v) == *v && std::fabs(*v) < 9e15) return static_cast<std::int64_t>(*v);
  return *v;
}

// Takes its own copy, so the sort leaves the caller's order alone. An even count gives the mean of
// the two middle values: 1, 2, 3 and 10 give 2.5. Values must not be NaN, which would break the
// sort's ordering.
std::optional<double> median_of(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The median absolute deviation, with three or more values.
std::optional<double> mad(const std::vector<double>& v) {
  // For 1, 2 and 4 the median is 2, the distances are 1, 0 and 2, and the result is 1. With fewer
  // than three values a spread would say little, so there is none.
  if (v.size() < 3) return std::nullopt;
  const double m = *median_of(v);
  std::vector<double> dev;
  for (double x : v) dev.push_back(std::fabs(x - m));
  return median_of(dev);
}

Json spread_of(const std::vector<double>& values) {
  // Null when there are too few values for a spread, so one or two passes do not look perfectly
  // steady.
  const auto m = mad(values);
  if (!m) return nullptr;
  return {{"mad", nf::round_half_even(*m, 3)}, {"n", values.size()}};
}

Json unavailable_reading(const std::string& reason) {
  return {{"available", false}, {"value", nullptr}, {"reason", reason}};
}

std::string store_path() { return pf::winpath::join(core::paths::data_dir(), STORE_FILE); }

// Parsing into nlohmann::json sorts the object keys, so two records with the same members in a
// different order compare equal. The order inside arrays still counts.
bool sorted_equal(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

// ---- measuring and the stored set --------------------------------------------------

int clamp_runs(const Json& runs) {
  // The default of 1 stands for null, arrays, objects and text that is not a whole number. Each
  // branch only has to bring its input into the range of long long; the last line sets the real
  // limits.
  long long n = 1;
  if (runs.is_boolean()) {
    n = runs.get<bool>() ? 1 : 0;
  } else if (runs.is_number_integer()) {
    // Capped before the cast, because an unsigned value above the signed range would turn negative
    // and end as 1 instead of 3.
    n = runs.is_number_unsigned()
            ? static_cast<long long>(std::min<std::uint64_t>(runs.get<std::uint64_t>(), 1000))
            : runs.get<long long>();
  } else if (runs.is_number_float()) {
    const double d = runs.get<double>();
    // Clamped while still a double, since converting one outside the integer's range is undefined.
    // 2.9 is cut to 2; NaN and infinity give 1.
    n = std::isfinite(d) ? static_cast<long long>(std::clamp(std::trunc(d), -1000.0, 1000.0)) : 1;
  } else if (runs.is_string()) {
    std::string s = runs.get<std::string>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t at = 0;
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over here.
    if (at < s.size() && s[at] == '+') ++at;
    long long parsed = 0;
    const auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), parsed);
    // The whole rest of the text must be digits: "2" gives 2, while "2x" keeps the default of 1. A
    // number too long for long long keeps its direction, so a huge one ends as 3 and a hugely
    // negative one as 1.
    if (ec == std::errc() && end == s.data() + s.size() && at < s.size())
      n = parsed;
    else if (ec == std::errc::result_out_of_range)
      n = s[at] == '-' ? -1 : 1000;
  }
  return static_cast<int>(std::clamp<long long>(n, 1, 3));
}

// Runs the passes one after another, keeps those that returned an object and replaces the stored
// set in one write. The caller must hold the benchmark slot. "ok" means that at least one pass
// gave a result; "stored" says separately whether it reached the disk.
Json measure_readiness(const Json& runs, const PassFn& pass) {
  const int requested = clamp_runs(runs);
  const PassFn run = pass ? pass : [] { return capture::benchmark::run_benchmark(); };
  Json results = Json::array();
  Json errors = Json::array();
  for (int i = 1; i <= requested; ++i) {
    try {
      Json r = run();
      if (r.is_object())
        results.push_back(std::move(r));
      else
        errors.push_back("pass " + std::to_string(i) + ": no result");
    } catch (...) {
      // A failed pass is recorded and the loop goes on, so two good passes out of three still
      // count.
      errors.push_back("pass " + std::to_string(i) + ": " + failure_text(std::current_exception()));
    }
  }
  bool stored = false;
  // When no pass succeeded the previous store is left untouched, so a failed attempt does not wipe
  // out older results.
  if (!results.empty()) {
    Json context;
    try {
      context = context_reader()();
    } catch (...) {
      // The runs are saved even without a context. A null context never counts as a match in
      // measurement_status, so such a set is reported as needing a recheck.
      context = nullptr;
    }
    const Json doc = {{"measured_at", now_s()},
                      {"runs", results},
                      {"errors", errors},
                      {"thresholds_version", THRESHOLDS_VERSION},
                      {"measurement_context", context}};
    try {
      core::safe_write::write_json(store_path(), doc, true, core::safe_write::Fsync::strict);
      stored = true;
    } catch (...) {
      log(core::log_hook::Level::warning,
          "readiness store write failed: " + core::text::error_text(std::current_exception()));
    }
  }
  // The report is built here, after the write, so that its readers load the set just saved.
  return {{"ok", !results.empty()}, {"runs", results.size()}, {"requested", requested},
          {"errors", errors},       {"stored", stored},       {"report", readiness_report()}};
}

// Text that does not parse sets the error and gives an empty object. Valid JSON without a runs
// array also gives an empty object but leaves the error alone, so load_store does not log that
// case.
Json store_from_text(std::string_view text, std::string* error) {
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = kStoreMaxBytes;
  const core::JsonReadResult parsed = core::parse_json(text, doc, options);
  if (!parsed.ok) {
    if (error) *error = "not valid JSON (" + parsed.reason + ")";
    return Json::object();
  }
  if (!doc.is_object() || !doc.contains("runs") || !doc["runs"].is_array()) return Json::object();
  return doc;
}

// Always returns an object, empty when there is nothing usable, so callers can ask for members
// without a type check first.
Json load_store() {
  std::string text;
  try {
    const std::string folder = core::paths::data_dir();
    const std::string path = pf::winpath::join(folder, STORE_FILE);
    // A missing file is the normal state before the first measurement, so it is picked out here
    // and returns without a warning in the log.
    const auto attrs = pf::files().get_file_attributes(path);
    if (!attrs.ok() && pf::err::not_found(attrs.error)) return Json::object();
    text = core::safe_delete::read_file_within(path, folder, std::nullopt, kStoreMaxBytes);
  } catch (...) {
    log(core::log_hook::Level::warning,
        "readiness store unreadable: " + core::text::error_text(std::current_exception()));
    return Json::object();
  }
  std::string error;
  Json doc = store_from_text(text, &error);
  if (!error.empty()) log(core::log_hook::Level::warning, "readiness store unreadable: " + error);
  return doc;
}

// Describes the machine the runs belong to. If any part cannot be read the whole result is null,
// because a partial record could match or differ for the wrong reason.
Json measurement_context() {
  try {
    const std::string windows = core::winexec::os_version();
    if (windows.empty()) return nullptr;
    const core::RegistryRead cpu =
        core::read_registry_tristate(pf::RootKey::local_machine, kProcessorKey, "Identifier");
    if (cpu.state != core::READ_VALUE || !cpu.value.is_text() || cpu.value.text().empty()) return nullptr;
    const auto mem = pf::system().global_memory_status_ex();
    if (!mem.ok() || mem.value.total_phys == 0) return nullptr;
    const Json inventory = observe::gpu_inventory::snapshot();
    if (!inventory.is_object() || !inventory.value("error", Json()).is_null() ||
        !inventory["adapters"].is_array())
      return nullptr;
    Json gpus = Json::array();
    // The driver version is part of each pair, so a graphics driver update makes stored runs need
    // a recheck. The pairs keep the inventory's order, and a changed order also counts as a
    // difference.
    for (const Json& a : inventory["adapters"])
      gpus.push_back(Json::array({a.value("name", Json()), a.value("driver_version", Json())}));
    return {
        {"windows", windows}, {"cpu", cpu.value.text()}, {"memory", mem.value.total_phys}, {"gpus", gpus}};
  } catch (...) {
    return nullptr;
  }
}

// Works only on its arguments, with the current context and time passed in, so any age or mismatch
// can be tried without touching the clock or the hardware.
Json measurement_status(const Json& stored, const Json& current, double now) {
  const Json measured_at =
      stored.is_object() && stored.contains("measured_at") && is_number(stored["measured_at"])
          ? stored["measured_at"]
          : Json(nullptr);
  std::optional<double> age;
  if (!measured_at.is_null()) age = now - measured_at.get<double>();
  // A null current context never matches, not even a stored null, since two unknown machines
  // cannot be called the same.
  const bool matches = !current.is_null() && stored.is_object() && stored.contains("measurement_context") &&
                       sorted_equal(stored["measurement_context"], current);
  // A negative age means the clock was set back or the stored time lies in the future, and counts
  // as stale. An age of exactly 86400 s is still accepted; 86401 s is not.
  const bool stale = !age || !std::isfinite(*age) || *age < 0 || *age > STALE_AFTER_S;
  const bool recheck = stale || !matches;
  return {{"measured_at", measured_at},
          {"age_seconds", age && std::isfinite(*age) ? Json(*age) : Json(nullptr)},
          {"context_matches", matches},
          {"needs_recheck", recheck},
          {"reason", recheck ? kRecheckReason : kMatchReason}};
}

Json measurement_status(const Json& stored) {
  Json current;
  try {
    current = context_reader()();
  } catch (...) {
    // A failing context reader is treated like an unknown context and leads to a recheck.
    current = nullptr;
  }
  return measurement_status(stored, current, now_s());
}

// A non-empty stored set decides the outcome alone. If it needs a recheck the result is an empty
// run list, and the legacy record is not used in its place. Legacy is considered only when no
// stored runs exist.
Json chosen_runs(const Json& stored, const Json& status, const Json& legacy) {
  if (stored.is_object() && stored.contains("runs") && stored["runs"].is_array() && !stored["runs"].empty()) {
    // A status without the flag counts as needing a recheck.
    if (status.value("needs_recheck", true))
      return {{"runs", Json::array()}, {"measured_at", nullptr}, {"origin", "needs_recheck"}};
    return {{"runs", stored["runs"]},
            {"measured_at", stored.value("measured_at", Json())},
            {"origin", "measure_now"}};
  }
  const Json* best = nullptr;
  double best_ts = 0;
  if (legacy.is_object()) {
    for (const char* key : {"after", "baseline", "original"}) {
      if (!legacy.contains(key) || !legacy[key].is_object()) continue;
      const double ts = number_field(legacy[key], "timestamp").value_or(0.0);
      // The latest timestamp wins, and on a tie the earlier key in the list stays. A record
      // without a timestamp counts as 0, but the null test still lets it be chosen when it is the
      // only one.
      if (best == nullptr || ts > best_ts) {
        best = &legacy[key];
        best_ts = ts;
      }
    }
  }
  if (best == nullptr) return {{"runs", Json::array()}, {"measured_at", nullptr}, {"origin", "none"}};
  // The single record is wrapped in an array so that the readers handle it like a stored set of
  // one pass.
  return {{"runs", Json::array({*best})},
          {"measured_at", opt(number_field(*best, "timestamp"))},
          {"origin", "responsiveness_benchmark"}};
}

namespace {

// The runs of the stored set (or the legacy record) as the readers use them.
Json current_runs() {
  // The store is loaded afresh on each call, so a set saved a moment ago is seen at once and there
  // is no cached copy to invalidate.
  const Json stored = load_store();
  const Json status = measurement_status(stored);
  const bool has_runs = stored.contains("runs") && stored["runs"].is_array() && !stored["runs"].empty();
  Json legacy = Json::object();
  // The older results are loaded only when the stored set has no runs, the one case in which
  // chosen_runs looks at them.
  if (!has_runs) {
    try {
      legacy = capture::benchmark::load_results();
    } catch (...) {
      legacy = Json::object();
    }
  }
  return chosen_runs(stored, status, legacy);
}

Json runs_of(const Json& chosen) {
  return chosen.is_object() && chosen.contains("runs") && chosen["runs"].is_array() ? chosen["runs"]
                                                                                    : Json::array();
}

}  // namespace

// ---- the readers over their inputs -------------------------------------------------

Json timer_reading(const Json& chosen) {
  // The value is the median of the stall figures over the runs that carry a timer block. Stalls of
  // 1.2, 1.5 and 3.0 ms give 1.5 with a MAD of 0.3, so one bad pass does not move the result much.
  const Json runs = runs_of(chosen);
  if (runs.empty()) return unavailable_reading("no responsiveness benchmark yet");
  std::vector<double> values;
  for (const Json& run : runs) {
    if (!run.is_object() || !run.contains("timer_240") || !run["timer_240"].is_object()) continue;
    const double v = capture::benchmark::stall_p99_ms(run["timer_240"]);
    // NaN or infinite stalls are dropped before the median, because NaN would upset the sort. The
    // run count in the result covers only the values kept.
    if (std::isfinite(v)) values.push_back(v);
  }
  if (values.empty()) return unavailable_reading("the stored benchmark carries no timer_240 block");
  const double m = nf::round_half_even(*median_of(values), 3);
  const auto d = mad(values);
  std::string label = "p99 wake-up stall " + nf::fixed(m, 2) + " ms";
  if (d)
    label += " (median of " + std::to_string(values.size()) + ", MAD " + nf::fixed(*d, 2) + " ms)";
  else if (chosen.value("origin", "") == "responsiveness_benchmark")
    label += " (from the last responsiveness benchmark, one pass)";
  return {{"available", true},
          {"value", m},
          {"reason", nullptr},
          {"unit", "ms"},
          {"label", label},
          {"runs", values.size()},
          {"spread", spread_of(values)},
          {"measured_at", chosen.value("measured_at", Json())}};
}

// Jitter is the scored value and decides whether the factor is available. The other figures are
// collected independently and only add to the label and the extra fields, so each may come from a
// different number of runs.
Json network_reading(const Json& chosen) {
  const Json runs = runs_of(chosen);
  if (runs.empty()) return unavailable_reading("no network probe yet");
  std::vector<double> jitter, p95, loss;
  std::optional<double> added, rssi;
  std::string last_reason;
  for (const Json& run : runs) {
    if (!run.is_object() || !run.contains("network") || !run["network"].is_object()) continue;
    const Json& net = run["network"];
    const Json internet = net.value("internet", Json());
    if (internet.is_object()) {
      if (auto v = number_field(internet, "jitter_consecutive_ms")) jitter.push_back(*v);
      if (auto v = number_field(internet, "p95_ms")) p95.push_back(*v);
      if (auto v = number_field(internet, "loss_pct")) loss.push_back(*v);
    } else {
      const Json reason = net.value("internet_reason", Json());
      // Each unanswered run overwrites the reason, so the last one is reported, and only if no run
      // gave a jitter value.
      last_reason = reason.is_string() ? reason.get<std::string>() : "the probe target did not answer";
    }
    const Json load = net.value("load", Json());
    if (load.is_object() && load.value("available", Json()) == Json(true))
      if (auto v = number_field(load, "worst_added_ms")) added = added ? std::max(*added, *v) : *v;
    // A later run replaces an earlier signal strength, so this is the last one read and not an
    // average.
    if (auto v = number_field(net.value("wifi", Json()), "rssi_dbm")) rssi = v;
  }
  if (jitter.empty())
    return unavailable_reading(
        "network not measured: " +
        (last_reason.empty() ? std::string("the stored run has no internet block") : last_reason));
  const double m = nf::round_half_even(*median_of(jitter), 2);
  const auto p = median_of(p95);
  const auto l = median_of(loss);
  const auto d = mad(jitter);
  std::vector<std::string> parts = {"jitter " + nf::fixed(m, 1) + " ms"};
  if (p) parts.push_back("RTT p95 " + nf::fixed(*p, 0) + " ms");
  if (l) parts.push_back("loss " + short_form(*l) + "%");
  if (added) parts.push_back(nf::fixed(*added, 0) + " ms added under load");
  if (rssi) parts.push_back("RSSI " + nf::fixed(*rssi, 0) + " dBm");
  if (d) parts.push_back("median of " + std::to_string(jitter.size()) + ", MAD " + nf::fixed(*d, 1) + " ms");
  std::string label;
  for (const std::string& s : parts) label += (label.empty() ? "" : ", ") + s;
  return {{"available", true},
          {"value", m},
          {"reason", nullptr},
          {"unit", "ms"},
          {"label", label},
          {"rtt_p95_ms", opt(p)},
          {"loss_pct", opt(l)},
          {"added_ms", opt(added)},
          {"rssi_dbm", opt(rssi)},
          {"runs", jitter.size()},
          {"spread", spread_of(jitter)},
          {"measured_at", chosen.value("measured_at", Json())}};
}

// An exception is kept in failure and leaves metrics unused, while a result that is not an object
// becomes an empty one. pdh_value relies on this and looks up names without checking the type.
PdhAnswer read_pdh() {
  PdhAnswer a;
  try {
    a.metrics = observe::read_system_metrics(false);
    if (!a.metrics.is_object()) a.metrics = Json::object();
  } catch (...) {
    a.failure = "PDH read failed: " + failure_text(std::current_exception());
  }
  return a;
}

// Returns the value with an empty text, or no value with a reason. The reason may itself be empty
// when the counter gave none, so callers supply their own wording for that case.
std::pair<std::optional<double>, std::string> pdh_value(const PdhAnswer& pdh, const std::string& name) {
  // Tested first, because after a failed read the metrics need not be an object.
  if (pdh.failure) return {std::nullopt, *pdh.failure};
  if (!pdh.metrics.contains(name)) return {std::nullopt, name + " not produced"};
  const Json& m = pdh.metrics[name];
  if (m.is_object() && m.value("available", Json()) == Json(true))
    if (auto v = number_field(m, "value")) return {v, ""};
  const Json reason = m.is_object() ? m.value("reason", Json()) : Json();
  return {std::nullopt, reason.is_string() ? reason.get<std::string>() : ""};
}

// Only the DPC share is required. A missing interrupt share shortens the label and leaves
// interrupt_pct null without making the factor unavailable.
Json dpc_reading(const PdhAnswer& pdh) {
  const auto [dpc, why] = pdh_value(pdh, "dpc_time_pct");
  if (!dpc) return unavailable_reading(why.empty() ? "DPC time not read" : why);
  const auto irq = pdh_value(pdh, "interrupt_time_pct").first;
  std::string label = nf::fixed(*dpc, 2) + "% of CPU time in DPCs";
  if (irq) label += ", " + nf::fixed(*irq, 2) + "% in interrupts";
  label += " (live sample)";
  return {{"available", true}, {"value", nf::round_half_even(*dpc, 3)},
          {"reason", nullptr}, {"unit", "%"},
          {"label", label},    {"interrupt_pct", opt(irq)}};
}

// Needs both the available and the installed amount, and names the first one that is missing. The
// hard fault rate and the bandwidth figures are optional additions and do not change the value.
Json memory_reading(const PdhAnswer& pdh, std::optional<double> installed_bytes,
                    const std::string& installed_error, const Json& bandwidth) {
  const auto [avail, why] = pdh_value(pdh, "mem_available_mb");
  if (!avail) return unavailable_reading(why.empty() ? "available memory not read" : why);
  if (!installed_bytes) return unavailable_reading("installed RAM not read: " + installed_error);
  // Also keeps the percentage below from dividing by zero.
  if (*installed_bytes <= 0) return unavailable_reading("installed RAM reported as 0");
  // Bytes become MiB to match the unit of the available figure: 17179869184 bytes are 16384 MiB,
  // and 4096 MiB available then gives 25 %.
  const double installed_mib = *installed_bytes / 1048576.0;
  const double pct = nf::round_half_even(100.0 * *avail / installed_mib, 1);
  const auto faults = pdh_value(pdh, "hard_faults_per_s").first;
  // A bandwidth record without a copy figure is treated as absent, which also guarantees that the
  // dereference in the label has a value.
  const bool has_bw = bandwidth.is_object() && number_field(bandwidth, "copy_gbs").has_value();
  std::string label = nf::fixed(pct, 0) + "% of " + nf::fixed(installed_mib / 1024.0, 0) + " GB available (" +
                      nf::fixed(*avail, 0) + " MiB)";
  if (faults) label += ", " + nf::fixed(*faults, 0) + " hard faults/s";
  if (has_bw) {
    label += "; bandwidth fingerprint " + short_form(*number_field(bandwidth, "copy_gbs")) + " GB/s copy";
    if (auto r = number_field(bandwidth, "ratio_running_pct"))
      label += " (" + short_form(*r) + "% of theoretical)";
  }
  return {{"available", true},
          {"value", pct},
          {"reason", nullptr},
          {"unit", "%"},
          {"label", label},
          {"hard_faults_per_s", opt(faults)},
          {"bandwidth", has_bw ? bandwidth : Json(nullptr)}};
}

// has_hdd has three states: true, false, and null for not known, which adds nothing to the label.
Json storage_reading(const PdhAnswer& pdh, const Json& has_hdd) {
  const auto [ms, why] = pdh_value(pdh, "disk_read_latency_ms");
  if (!ms) {
    Json r = unavailable_reading(why.empty() ? "read latency not read" : why);
    // The disk type is kept even without a latency, because it is known independently of the
    // counter.
    r["has_hdd"] = has_hdd;
    return r;
  }
  // Read from the factor table so that the wording follows the good edge if that is changed.
  const double edge = factor_spec("storage").good;
  std::string label = nf::fixed(*ms, 2) + " ms average read service time, " +
                      (*ms <= edge ? "inside the " + short_form(edge) + " ms SSD-class line"
                                   : "above the " + short_form(edge) + " ms line") +
                      " (last sample window)";
  if (has_hdd == Json(true))
    label += "; the system drive is a hard disk with no SSD (MediaType)";
  else if (has_hdd == Json(false))
    label += "; SSD present (MediaType)";
  return {{"available", true}, {"value", nf::round_half_even(*ms, 3)},
          {"reason", nullptr}, {"unit", "ms"},
          {"label", label},    {"has_hdd", has_hdd}};
}

// Searches the listed sessions for the largest clock sag, then adds the throttle flag and passive
// limit from the live counters. Without a sag an active flag still makes the factor available,
// with a forced band; with neither, the factor is unavailable and keeps the counter fields.
Json thermal_reading(const ListFn& list, const GetFn& get, const PdhAnswer& pdh) {
  std::optional<double> sag;
  std::string device, stage, store_failure;
  int checked = 0;
  try {
    const Json listing = list();
    const Json sessions = listing.is_object() ? listing.value("sessions", Json::array()) : Json::array();
    int seen = 0;
    for (const Json& s : sessions) {
      // Counts each listed entry, including those skipped as incomplete, so the search stays
      // bounded even if the list function returns more than it was asked for.
      if (seen++ >= THERMAL_SESSIONS) break;
      if (!s.is_object() || s.value("state", Json()) != Json("complete") ||
          !s.value("id", Json()).is_string())
        continue;
      const std::optional<Json> doc = get(s["id"].get<std::string>());
      if (!doc || !doc->is_object()) continue;
      ++checked;
      const Json runs = doc->value("runs", Json::array());
      for (const Json& run : runs) {
        if (!run.is_object()) continue;
        const Json data = run.value("data", Json());
        const Json observer = data.is_object() ? data.value("observer", Json()) : Json();
        const Json report = observer.is_object() ? observer.value("clock_sag", Json()) : Json();
        if (!report.is_object()) continue;
        // items() only refers to the object it walks, so report has to be a named copy that lives
        // through the loop.
        for (const auto& [stage_name, devices] : report.items()) {
          if (!devices.is_object()) continue;
          for (const auto& [device_name, entry] : devices.items()) {
            if (!entry.is_object() || entry.value("available", Json()) != Json(true)) continue;
            const auto v = number_field(entry, "sag_pct");
            // Keeps the largest sag, and the first one on a tie, together with its device and
            // stage. Sags of 4.0, 6.5 and 5.0 leave 6.5.
            if (!v || (sag && *v <= *sag)) continue;
            sag = v;
            device = device_name;
            stage = stage_name;
          }
        }
      }
      // Stops at the first session in listing order that has a sag, so the figure comes from one
      // session and not from the worst of all of them.
      if (sag) break;
    }
  } catch (...) {
    // If a sag was found before the failure it is still used; the failure text is shown only when
    // there is none.
    store_failure = "session store unreadable: " + failure_text(std::current_exception());
  }
  const auto flags = pdh_value(pdh, "thermal_throttle_reasons").first;
  const auto limit = pdh_value(pdh, "thermal_passive_limit_pct").first;
  if (!sag) {
    std::string reason = store_failure;
    if (reason.empty()) {
      reason = "no window of 60 s or more under comparable load yet";
      if (checked > 0) reason += " (checked " + std::to_string(checked) + " complete session(s))";
    }
    // A set flag is evidence of throttling in itself. The value stays null, since no sag was
    // measured, and the band is given through forced_band instead of being worked out from a
    // number.
    if (flags && *flags != 0)
      return {{"available", true},
              {"value", nullptr},
              {"reason", nullptr},
              {"unit", "%"},
              {"label", "thermal throttle reason flag active; clock sag not measured yet"},
              {"forced_band", "attention"},
              {"override", "a thermal throttle reason flag is active (clock sag not measured yet)"},
              {"sag_reason", reason},
              {"throttle_flag", flag_json(flags)},
              {"passive_limit_pct", opt(limit)}};
    Json r = unavailable_reading(reason);
    r["throttle_flag"] = flag_json(flags);
    r["passive_limit_pct"] = opt(limit);
    return r;
  }
  std::string upper = device;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string label = upper + " clock sag " + nf::fixed(*sag, 1) + "% over the " + stage + " window";
  if (flags) label += std::string(", thermal flag ") + (*flags != 0 ? "active" : "clear");
  // A limit of 100 % means no restriction, so only lower values are mentioned.
  if (limit && *limit < 100) label += ", passive limit " + nf::fixed(*limit, 0) + "%";
  return {{"available", true},
          {"value", nf::round_half_even(*sag, 1)},
          {"reason", nullptr},
          {"unit", "%"},
          {"label", label},
          {"throttle_flag", flag_json(flags)},
          {"passive_limit_pct", opt(limit)},
          {"device", device},
          {"stage", stage}};
}

// Takes the post-boot time when it was recorded and otherwise the firmware POST time, marked
// post_only. It is unavailable when no source answered, or when sources answered without either
// time; the two cases have different reasons.
Json boot_reading(const Json& summary) {
  const Json sources = summary.is_object() ? summary.value("sources", Json::object()) : Json::object();
  bool any = false;
  std::string unreadable;
  if (sources.is_object())
    for (const auto& [name, src] : sources.items()) {
      if (src.is_object() && src.value("available", Json()) == Json(true)) any = true;
      const Json reason = src.is_object() ? src.value("reason", Json()) : Json();
      // Collects a line for each source, readable or not, but the text is used only when none was
      // available.
      unreadable += (unreadable.empty() ? "" : "; ") + name + ": " +
                    (reason.is_string() ? reason.get<std::string>() : "");
    }
  if (!any) return unavailable_reading("no boot source readable: " + unreadable);
  const Json degradation = summary.value("degradation", Json::object());
  const bool deg_read = degradation.is_object() && degradation.value("available", Json()) == Json(true);
  // A count of 0 can also mean that the events were not readable; the label tells the two apart.
  const int count = deg_read ? static_cast<int>(number_field(degradation, "count").value_or(0)) : 0;
  const Json latest = summary.value("latest", Json());
  const auto post_boot = number_field(latest, "post_boot_ms");
  const auto fw_post = number_field(summary.value("post", Json()), "fw_post_ms");
  double value;
  bool post_only = false;
  std::string label;
  if (post_boot) {
    value = *post_boot;
    label = "post-boot " + nf::fixed(value / 1000.0, 1) + " s";
    const Json like = summary.value("like_boots", Json());
    if (auto prev = number_field(like, "previous_median_ms"))
      label += " (median " + nf::fixed(*prev / 1000.0, 1) + " s over " +
               std::to_string(static_cast<long long>(number_field(like, "previous_count").value_or(0))) +
               " like boots)";
  } else if (fw_post) {
    value = *fw_post;
    post_only = true;
    label = "firmware POST " + nf::fixed(value / 1000.0, 1) + " s (Event 100 not readable; POST only)";
  } else {
    std::string items;
    for (const Json& item : summary.value("not_measured", Json::array()))
      if (item.is_string()) items += (items.empty() ? "" : "; ") + item.get<std::string>();
    return unavailable_reading("boot sources answered but carried no time: " + items);
  }
  label +=
      deg_read ? ", " + std::to_string(count) + " degradation event(s)" : ", degradation events not readable";
  // A long POST is mentioned but changes neither the value nor the degradation count.
  if (fw_post && *fw_post > static_cast<double>(FW_POST_INFO_MS))
    label += "; POST " + nf::fixed(*fw_post / 1000.0, 1) + " s is informational";
  return {
      {"available", true}, {"value", value},       {"reason", nullptr},      {"unit", "ms"},
      {"label", label},    {"degradation", count}, {"post_only", post_only}, {"fw_post_ms", opt(fw_post)}};
}

namespace {

// One reading with the monotonic time at which its read began; failed readings are kept here too.
struct BootSlot {
  std::int64_t taken_ns = 0;
  Json reading;
};
// A leaf guarding the slot alone; the summary is read outside it.
std::mutex g_boot_lock;
std::optional<BootSlot> g_boot;

}  // namespace

// The lock is released while the summary is read, so a slow read does not block other callers. Two
// callers that find the slot stale may therefore both read, and the last to finish leaves its
// result.
Json cached_boot_reading(const std::function<Json()>& summary) {
  {
    std::lock_guard hold(g_boot_lock);
    if (g_boot) {
      const double age = static_cast<double>(pf::clock().monotonic_ns() - g_boot->taken_ns) / 1e9;
      const bool good = g_boot->reading.value("available", Json()) == Json(true);
      // A good reading is reused for 600 s and a failed one for 60 s. At an age of 90 s a good one
      // is returned and a failed one is read again.
      if (age >= 0 && age < (good ? BOOT_TTL_S : BOOT_RETRY_S)) return g_boot->reading;
    }
  }
  // Taken before the read, so the time the read takes counts towards the reading's age.
  const std::int64_t taken = pf::clock().monotonic_ns();
  Json reading;
  try {
    reading = boot_reading(summary());
  } catch (...) {
    reading = unavailable_reading("boot reader failed: " + failure_text(std::current_exception()));
  }
  std::lock_guard hold(g_boot_lock);
  g_boot = BootSlot{taken, reading};
  return reading;
}

// After this the next call reads the summary again, whatever the age of the old reading. A read
// already under way can still fill the slot afterwards.
void reset_boot_cache() {
  std::lock_guard hold(g_boot_lock);
  g_boot.reset();
}

// ---- the real readers --------------------------------------------------------------

Json read_timer() { return timer_reading(current_runs()); }
Json read_network() { return network_reading(current_runs()); }
// Takes its own counter answer, as the memory, storage and thermal readers do, so a failed read in
// one does not carry over to the others.
Json read_dpc() { return dpc_reading(read_pdh()); }

// The failure text for the installed amount is handed on instead of returned here, so that
// memory_reading can report missing counters first.
Json read_memory() {
  const PdhAnswer pdh = read_pdh();
  std::optional<double> installed;
  std::string error;
  try {
    const auto mem = pf::system().global_memory_status_ex();
    if (mem.ok())
      installed = static_cast<double>(mem.value.total_phys);
    else
      error = "OSError: " + win_error_text(mem.error);
  } catch (...) {
    error = failure_text(std::current_exception());
  }
  const std::optional<Json> bw = observe::hardware_advisor::last_bandwidth();
  return memory_reading(pdh, installed, error, bw ? *bw : Json(nullptr));
}

Json read_storage() {
  const PdhAnswer pdh = read_pdh();
  // An unknown disk type is passed on as null and not as false, which the label would show as an
  // SSD.
  const health::StorageReading s = health::detect_storage();
  return storage_reading(pdh, s.has_hdd ? Json(*s.has_hdd) : Json(nullptr));
}

// The listing is asked for the same number of sessions as thermal_reading will look at, and whole
// sessions are fetched one at a time, only until one yields a sag.
Json read_thermal() {
  return thermal_reading([] { return capture::benchmark_sessions::list_sessions(THERMAL_SESSIONS, 0); },
                         [](const std::string& id) { return capture::benchmark_sessions::get_session(id); },
                         read_pdh());
}

Json read_boot() {
  return cached_boot_reading([] { return read_boot_summary(); });
}

}  // namespace tavrin::diag::readiness
