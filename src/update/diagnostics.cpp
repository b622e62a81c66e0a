/*
 * Gathers a diagnostic report by calling a table of collectors one after another, then condenses
 * it into a short text digest. A collector that throws costs only its own section, which becomes
 * an error record, while its message joins a shared error list. The digest reads the finished
 * report, so it is built after the sections and the errors are in place, and the whole is passed
 * through the privacy scrub last. The digest looks values up without assuming they exist, so a
 * partial report still prints.
 */
#include "update/diagnostics.h"

#include <exception>
#include <string_view>
#include <utility>

#include "capture/benchmark.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/version.h"
#include "diag/diagnostic_checks.h"
#include "diag/health.h"
#include "game/game_mode.h"
#include "game/watchdog.h"
#include "learn/learning.h"
#include "observe/cpu_topology.h"
#include "observe/hardware_sensors.h"
#include "observe/monitoring.h"
#include "optimize/all_modules.h"
#include "update/privacy.h"

namespace tavrin::update::diagnostics {

namespace {

const char* kLog = "diagnostics";

// Runs one collector: its record, or {"error": text} with the error listed
// and logged.
Json guarded(const std::string& label, const Collector& collect, std::vector<std::string>& errors) {
  // A successful collector returns from inside the try, so everything after the handlers deals
  // with failure. The second handler catches thrown values that are not standard exceptions, which
  // would otherwise end the whole report.
  std::string error;
  try {
    return collect();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  errors.push_back(label + ": " + error);
  core::log_hook::emit(core::log_hook::Level::warning, kLog, "Diagnostic '" + label + "' failed: " + error);
  return Json{{"error", error}};
}

// A value as the digest prints it: "?" for nothing, True and False, a whole
// fraction with one decimal, a text as it is, a map as {'key': count, ...}.
std::string repr(const Json& v, bool quoted);

// Null prints as an empty map and other non-objects go back to repr. The two functions call each
// other without looping, because repr only sends objects here. {"high": 2, "low": 1} prints as
// {'high': 2, 'low': 1}.
std::string map_text(const Json& v) {
  if (v.is_null()) return "{}";
  if (!v.is_object()) return repr(v, false);
  std::string out = "{";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += "'" + it.key() + "': " + repr(it.value(), true);
  }
  return out + "}";
}

// `quoted` is set for values inside a map or list: text then gets quotes and null prints as None,
// while at the top level they print bare and as "?".
std::string repr(const Json& v, bool quoted) {
  if (v.is_null() || v.is_discarded()) return quoted ? "None" : "?";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Must come before the is_number test, which is also true for floats.
  if (v.is_number_float()) return core::number_format::shortest(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return quoted ? "'" + v.get<std::string>() + "'" : v.get<std::string>();
  if (v.is_object()) return map_text(v);
  // List elements are printed quoted: [1, "a", null] gives [1, 'a', None].
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + repr(v[i], true);
  return out + "]";
}

// Looks up doc[section][key] and gives null when any step is missing or not an object. The result
// refers into `doc`, so the document must outlive it.
const Json& member(const Json& doc, std::string_view section, std::string_view key) {
  // Static, so the reference returned for a missing value stays valid after the call.
  static const Json kNone;
  if (!doc.is_object()) return kNone;
  const auto s = doc.find(section);
  if (s == doc.end() || !s->is_object()) return kNone;
  const auto k = s->find(key);
  return k == s->end() ? kNone : *k;
}

std::string field(const Json& doc, std::string_view section, std::string_view key) {
  return repr(member(doc, section, key), false);
}

// A count that prints 0 when missing.
std::string count(const Json& v) { return v.is_null() ? "0" : repr(v, false); }

}  // namespace

std::string digest_value(const Json& value) { return repr(value, false); }
std::string digest_map(const Json& value) { return map_text(value); }

std::string runtime_version() {
  std::string out;
#if defined(__clang__)
  // Clang is tested before GCC because it defines __GNUC__ as well and would otherwise be reported
  // as GCC.
  out = "Clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
        std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  out = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
        std::to_string(__GNUC_PATCHLEVEL__);
#else
  out = "unknown compiler";
#endif
#if defined(_LIBCPP_VERSION)
  out += ", libc++";
#elif defined(__GLIBCXX__)
  out += ", libstdc++";
#endif
#if __cplusplus > 202002L
  // Any language level above the C++20 value prints as C++23.
  out += ", C++23";
#else
  out += ", C++20";
#endif
  return out;
}

// Nothing is collected here; the lambdas run when build_report calls them. `system` and
// `remediation` are not set in this function, and build_report leaves out a section whose
// collector is empty.
Sources standard_sources() {
  Sources s;
  s.health = [] { return diag::health::health_report(); };
  s.live_stats = [] { return observe::MONITOR.snapshot(); };
  s.gamemode = []() -> Json {
    auto* engine = game::game_mode::GAME_MODE.load();
    // Engines are looked up at call time, so one started after this table was built is still
    // found. Throwing when there is none lets guarded record the reason in that section.
    if (!engine) throw std::runtime_error("game mode engine is not running");
    return engine->status();
  };
  s.watchdog = []() -> Json {
    auto* w = game::watchdog();
    if (!w) throw std::runtime_error("watchdog is not built");
    return w->status();
  };
  s.learning = []() -> Json {
    auto* engine = learn::learning::LEARNING.load();
    if (!engine) throw std::runtime_error("learning engine is not running");
    return engine->summary();
  };
  s.sensors = [] { return observe::hardware_sensors::full_sensor_snapshot(); };
  s.cpu_topology = [] { return Json(observe::cpu_topology::get_topology()); };
  s.diagnostic_checks = [] { return Json(diag::run_all_checks()); };
  s.benchmark = [] { return capture::benchmark::run_benchmark(); };
  s.modules = [] {
    std::vector<std::pair<std::string, Collector>> out;
    for (const auto& [key, module] : optimize::ALL_MODULES.entries()) {
      // Each collector holds its own shared pointer, which keeps the module alive until the
      // collector is gone, even if the registry changes in between.
      std::shared_ptr<core::Module> m = module;
      out.emplace_back(key, [m] { return m->status(); });
    }
    return out;
  };
  return s;
}

Json build_report(bool run_benchmark, const Sources& sources) {
  std::vector<std::string> errors;
  Json report = Json::object();
  report["tavrin_version"] = core::TAVRIN_VERSION;
  report["generated_utc"] = diag::utc_now_text();
  report["runtime_version"] = runtime_version();
  // Points at the collectors in `sources` without copying them. The order here is the order in
  // which they run.
  const std::pair<const char*, const Collector*> sections[] = {
      {"system", &sources.system},
      {"health", &sources.health},
      {"live_stats", &sources.live_stats},
      {"gamemode", &sources.gamemode},
      {"watchdog", &sources.watchdog},
      {"learning", &sources.learning},
      {"sensors", &sources.sensors},
      {"cpu_topology", &sources.cpu_topology},
      {"diagnostic_checks", &sources.diagnostic_checks},
      {"remediation", &sources.remediation},
  };
  for (const auto& [label, collect] : sections)
    if (*collect) report[label] = guarded(label, *collect, errors);
  Json benchmark;
  // Runs after the sections and before the modules. The record is held back until the errors have
  // been copied into the report.
  if (run_benchmark && sources.benchmark) benchmark = guarded("benchmark", sources.benchmark, errors);
  Json modules = Json::object();
  if (sources.modules) {
    std::vector<std::pair<std::string, Collector>> list;
    // If listing the modules throws, the list stays empty and the report still carries an empty
    // "modules" object.
    try {
      list = sources.modules();
    } catch (...) {
    }
    // The error list and log use "module:" plus the key, so a module cannot be mistaken for a
    // section of the same name; the report itself uses the plain key.
    for (const auto& [key, collect] : list) modules[key] = guarded("module:" + key, collect, errors);
  }
  report["modules"] = std::move(modules);
  // Copied by value, so it has to follow the last guarded call or later failures would be left
  // out.
  report["errors"] = errors;
  if (run_benchmark && sources.benchmark) report["benchmark"] = std::move(benchmark);
  // Needs the sections, errors and benchmark already in the report. It comes before the scrub so
  // that the digest text is part of what gets scrubbed.
  report["summary_text"] = summary(report);
  return privacy::scrub(report);
}

std::string summary(const Json& r) {
  std::vector<std::string> lines;
  // The const operator[] requires an existing key, so contains is asked first.
  const std::string version =
      r.is_object() && r.contains("tavrin_version") ? repr(r["tavrin_version"], false) : "?";
  const std::string utc =
      r.is_object() && r.contains("generated_utc") ? repr(r["generated_utc"], false) : "?";
  lines.push_back("Tavrin " + version + " diagnostic \u2014 " + utc + " UTC");
  lines.push_back("OS: " + field(r, "system", "os") + " (" + field(r, "system", "arch") +
                  ") | support: " + field(r, "system", "support_level"));
  lines.push_back("CPU: " + field(r, "system", "cpu_name") + " | " + field(r, "system", "cores") +
                  " cores | hybrid: " + field(r, "cpu_topology", "hybrid"));
  lines.push_back("RAM: " + field(r, "system", "ram_gb") + " GB | sensors: " +
                  field(r, "system", "sensors_ok") + " | VM: " + field(r, "system", "is_vm"));
  lines.push_back("Health score: " + field(r, "health", "score") + "/100 (" + field(r, "health", "grade") +
                  ")");
  // Prints "?/100" when no benchmark was run or it failed, as the score is then missing.
  lines.push_back("Responsiveness score: " + field(r, "benchmark", "score") + "/100");
  const Json& counts = member(r, "diagnostic_checks", "counts");
  if (counts.is_object() && !counts.empty()) {
    const Json severity = counts.contains("by_severity") ? counts["by_severity"] : Json::object();
    // Passing the inner object as the document lets the two-step lookup reach a value three levels
    // down.
    lines.push_back("Diagnostic checks: " + field(r["diagnostic_checks"], "counts", "available") + "/" +
                    field(r["diagnostic_checks"], "counts", "checks") +
                    " available | findings: " + count(member(r["diagnostic_checks"], "counts", "findings")) +
                    " " + (severity.is_null() ? "{}" : map_text(severity)));
  }
  // The repair line appears only if there are records: null, zero and false all suppress it.
  const Json& total = member(r, "remediation", "records_total");
  if (!total.is_null() && !(total.is_number() && total.get<double>() == 0.0) &&
      !(total.is_boolean() && !total.get<bool>())) {
    const Json& verdicts = member(r, "remediation", "verdicts");
    lines.push_back("Repair records: " + count(member(r, "remediation", "repairs")) +
                    " confirmed repair(s), " + count(member(r, "remediation", "verifications")) +
                    " verification(s), " + count(member(r, "remediation", "pending_verification")) +
                    " pending " + (verdicts.is_null() ? "{}" : map_text(verdicts)));
  }
  const Json& warnings = member(r, "system", "warnings");
  if (warnings.is_array() && !warnings.empty()) {
    std::string text;
    for (std::size_t i = 0; i < warnings.size(); ++i) text += (i ? "; " : "") + repr(warnings[i], false);
    lines.push_back("Warnings: " + text);
  }
  // Anything but an array counts as no errors, so the loop below can index without further checks.
  const Json errors =
      r.is_object() && r.contains("errors") && r["errors"].is_array() ? r["errors"] : Json::array();
  if (!errors.empty()) {
    std::string text;
    // At most five errors are spelled out, while the number in front is the full count: seven
    // errors print "ERRORS (7)" followed by the first five.
    for (std::size_t i = 0; i < errors.size() && i < 5; ++i)
      text += (i ? " | " : "") + repr(errors[i], false);
    lines.push_back("ERRORS (" + std::to_string(errors.size()) + "): " + text);
  } else {
    lines.push_back("No errors collecting diagnostics.");
  }
  std::string out;
  // Line breaks go between lines only, so the digest does not end in one.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace tavrin::update::diagnostics
