/*
 * Runs a table of checks one after another and turns their results into one sorted, counted
 * checkup that can be written as JSON. A finding starts as a FindingRequest, becomes redacted and
 * bounded JSON in `finding`, and travels inside a DiagnosticCheckResult made by `ok` or
 * `unavailable`. `run_checks` collects those results, turns an exception into an unavailable
 * result, and sorts and counts the findings once the last check is done. Nothing is remembered
 * between runs.
 */
#include "diag/diagnostic_checks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "core/user_redaction.h"
#include "diag/boot_history.h"
#include "diag/machine_checks.h"
#include "diag/own_state_checks.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::diag {

namespace {

constexpr std::string_view kLogger = "diagnostic_checks";

// The confidence as a number: a JSON number (or boolean) as it is, numeric
// text read whole; anything else (and NaN) is 0.
double confidence_number(const Json& value) {
  double v = 0.0;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_boolean()) {
    v = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_string()) {
    const std::string t = core::text::trim(value.get<std::string>());
    if (!t.empty()) {
      char* end = nullptr;
      const double parsed = std::strtod(t.c_str(), &end);
      // The whole text has to be consumed: "0.8" gives 0.8, while "80%" stops at the percent sign
      // and stays 0.
      if (end == t.c_str() + t.size()) v = parsed;
    }
  }
  // NaN has to be caught before the clamp, which would pass it through because comparisons with
  // NaN are false; it would also leave the sort in run_checks without a valid order.
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

// Begins with one or more digits and a point ("3. ", "12.").
bool numbered(std::string_view step) {
  std::size_t i = 0;
  while (i < step.size() && step[i] >= '0' && step[i] <= '9') ++i;
  // The size test comes before the character is read, so a step made of digits alone, such as
  // "12", is not read past its end.
  return i > 0 && i < step.size() && step[i] == '.';
}

// The match is exact and case-sensitive, so "Critical" is not known and `finding` stores "warning"
// in its place.
bool known_severity(std::string_view s) {
  return std::find(SEVERITIES.begin(), SEVERITIES.end(), s) != SEVERITIES.end();
}

// Absent and empty text both become JSON null, so a reader has one case to test.
Json optional_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return redact(*text);
}

}  // namespace

std::string utc_now_text() {
  std::int64_t ns = 0;
  // A clock that throws leaves `ns` at 0, and the text then reads 1970-01-01 00:00:00 instead of
  // the error reaching the caller.
  try {
    ns = platform::clock().wall_ns();
  } catch (...) {
  }
  using namespace std::chrono;
  const sys_seconds at = floor<seconds>(sys_time<nanoseconds>(nanoseconds(ns)));
  // The whole days are split off first and the rest is the time of day: 90061 s is day 1 plus 3661
  // s, so 1970-01-02 01:01:01.
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(at - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

int severity_rank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "serious") return 1;
  if (severity == "warning") return 2;
  if (severity == "info") return 3;
  // An unknown severity ranks behind "info", so its findings sort to the end of a run.
  return 9;
}

std::string redact(std::string_view text) { return core::redact_user(text); }

std::pair<std::string, bool> first_chars(std::string_view s, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // just before a character's first byte and never inside one. With `max` 2, "aéb" is cut to
    // "aé" and reported as longer; "aé" itself comes back whole with false.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max) return {std::string(s.substr(0, i)), true};
    ++count;
  }
  return {std::string(s), false};
}

std::vector<std::string> bound_evidence(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    // Tested after the skip of empty items, so blanks do not use up places.
    if (out.size() == EVIDENCE_MAX_ITEMS) break;
    // Redaction comes before the cut, because a name or path cut in half might no longer be
    // recognised.
    std::string text = redact(item);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    auto [head, longer] = first_chars(text, EVIDENCE_MAX_CHARS);
    // The ellipsis comes on top of the limit, so a shortened item has 241 characters.
    if (longer) head += "\u2026";
    out.push_back(std::move(head));
  }
  return out;
}

std::string_view band(double confidence) {
  if (confidence >= 0.75) return "high";
  if (confidence >= 0.4) return "medium";
  return "low";
}

Json finding(const FindingRequest& r) {
  const double confidence = confidence_number(r.confidence);
  Json steps = Json::array();
  for (std::size_t i = 0; i < r.repair_steps.size(); ++i) {
    std::string step = redact(r.repair_steps[i]);
    // The number is the step's place in the whole list, not a count of the unnumbered ones: "1.
    // Open Settings" followed by "Restart" gives "2. Restart".
    if (!numbered(step)) step = std::to_string(i + 1) + ". " + step;
    steps.push_back(std::move(step));
  }
  Json f = Json::object();
  // The id is check and slug joined by a point. "power_plan" with "power_saver_active" gives the
  // id that checkup_fixes.h holds as FIXABLE_FINDING, so renaming either part breaks that match.
  f["finding_id"] = r.check_id + "." + r.slug;
  f["check_id"] = r.check_id;
  f["problem"] = redact(r.problem);
  f["evidence"] = bound_evidence(r.evidence);
  f["probable_cause"] = redact(r.probable_cause);
  f["severity"] = known_severity(r.severity) ? r.severity : std::string("warning");
  f["confidence"] = core::number_format::round_half_even(confidence, 2);
  // The band is taken from the unrounded confidence, so 0.748 is stored as 0.75 but keeps the band
  // "medium".
  f["confidence_band"] = band(confidence);
  f["repair_steps"] = std::move(steps);
  f["admin_required_for_repair"] = r.admin_required;
  f["verification_step"] = redact(r.verification);
  f["disruption_warning"] = optional_text(r.disruption_warning);
  f["recovery_instructions"] = optional_text(r.recovery_instructions);
  f["automatic_action"] = false;
  return f;
}

FindingRequest request(std::string_view check, std::string slug, std::string problem) {
  FindingRequest r;
  r.check_id = std::string(check);
  r.slug = std::move(slug);
  r.problem = std::move(problem);
  return r;
}

std::string error_of(const std::exception_ptr& error) { return core::text::error_text(error); }

DiagnosticCheckResult ok(std::string_view check_id, std::vector<Json> findings, Json detail) {
  DiagnosticCheckResult r;
  r.check_id = std::string(check_id);
  r.available = true;
  r.findings = std::move(findings);
  // An explicit null is replaced by an empty object, so readers can look up keys in `detail`
  // without a null test.
  r.detail = detail.is_null() ? Json::object() : std::move(detail);
  return r;
}

DiagnosticCheckResult unavailable(std::string_view check_id, std::string_view reason, Json detail) {
  DiagnosticCheckResult r;
  r.check_id = std::string(check_id);
  r.available = false;
  r.reason = redact(reason);
  r.detail = detail.is_null() ? Json::object() : std::move(detail);
  return r;
}

// `healthy` is null for an unavailable check, so a check that could not read its subject is not
// taken for a healthy one. `reason` is written only in that case, while findings are written in
// both.
void to_json(Json& j, const DiagnosticCheckResult& r) {
  j = Json::object();
  j["check_id"] = r.check_id;
  j["available"] = r.available;
  if (r.available) {
    j["healthy"] = r.findings.empty();
  } else {
    j["healthy"] = nullptr;
    j["reason"] = r.reason;
  }
  j["findings"] = r.findings;
  j["detail"] = r.detail;
}

// The array size is part of the type and also stands in the header, so both change with a new
// entry. Too many entries do not compile; too few leave a trailing entry with an empty id and a
// null function.
const std::array<CheckEntry, 19> CHECKS = {{
    {"elevation", &check_elevation},
    {"data_paths", &check_data_paths},
    {"bundled_files", &check_bundled_files},
    {"config_stores", &check_config_stores},
    {"disk_space", &check_disk_space},
    {"memory", &check_memory_pressure},
    {"thermal", &check_thermal},
    {"power_plan", &check_power_plan},
    {"laptop_power", &check_laptop_power},
    {"boot", &check_boot},
    {"gpu_driver", &check_gpu_driver},
    {"optimizer_conflicts", &check_optimizer_conflicts},
    {"tweak_state", &check_tweak_state},
    {"anticheat", &check_anticheat},
    {"services", &check_services},
    {"loopback_port", &check_loopback_port},
    {"log_scan", &check_log_scan},
    {"game_runtimes", &check_game_runtimes},
    {"oem_software", &check_oem_software},
}};

// The pointer leads into the static table, so the caller does not own it.
const CheckEntry* find_check(std::string_view id) {
  for (const CheckEntry& e : CHECKS)
    if (e.id == id) return &e;
  return nullptr;
}

DiagnosticRun run_checks(std::span<const CheckEntry> table, std::string_view kind, const CheckTimer& timer) {
  DiagnosticRun run;
  const auto now = [] { return static_cast<double>(platform::clock().wall_ns()) / 1e9; };
  try {
    run.generated_utc = utc_now_text();
    for (const CheckEntry& entry : table) {
      DiagnosticCheckResult result;
      const double started = timer ? now() : 0.0;
      try {
        result = entry.run();
        // The table's id replaces whatever the check wrote, because the JSON form of a run uses it
        // as the key of the result.
        result.check_id = std::string(entry.id);
      } catch (...) {
        const std::string error = core::text::error_text(std::current_exception());
        core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                             std::string(kind) + " '" + std::string(entry.id) + "' crashed: " + error);
        // The whole result is replaced, so nothing half-built by the failed check remains, and the
        // loop goes on to the next entry.
        result = unavailable(entry.id, "check crashed: " + error);
      }
      if (timer) timer(entry.id, started, now());
      // The findings are copied here because the result itself is moved into the run below. Those
      // of an unavailable result are taken too.
      for (const Json& f : result.findings) run.findings.push_back(f);
      if (result.available) {
        ++run.counts.available;
      } else {
        ++run.counts.unavailable;
      }
      run.checks.push_back(std::move(result));
    }
    // Severity decides first and confidence only breaks ties: a critical finding at 0.5 precedes a
    // warning at 0.9, which precedes a warning at 0.6. Full ties keep table order because the sort
    // is stable.
    std::stable_sort(run.findings.begin(), run.findings.end(), [](const Json& a, const Json& b) {
      const int ra = severity_rank(a.value("severity", std::string()));
      const int rb = severity_rank(b.value("severity", std::string()));
      if (ra != rb) return ra < rb;
      // A finding without a confidence compares as null, which counts as 0 and puts it last within
      // its severity.
      const Json& ca = a.contains("confidence") ? a["confidence"] : Json();
      const Json& cb = b.contains("confidence") ? b["confidence"] : Json();
      return confidence_number(ca) > confidence_number(cb);
    });
    run.counts.checks = run.checks.size();
    run.counts.findings = run.findings.size();
    // Counting after the sort makes the severities enter `by_severity` most severe first; counting
    // before it would follow table order.
    for (const Json& f : run.findings) {
      const std::string s = f.value("severity", std::string());
      run.counts.by_severity[s] = run.counts.by_severity.value(s, 0) + 1;
    }
  } catch (...) {
    // Only an allocation can fail here; the run keeps what it has.
    core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                         "diagnostic run failed: " + core::text::error_text(std::current_exception()));
  }
  return run;
}

DiagnosticRun run_all_checks() { return run_checks(CHECKS); }

void to_json(Json& j, const DiagnosticRun& run) {
  j = Json::object();
  j["generated_utc"] = run.generated_utc;
  j["automatic_action"] = false;
  Json checks = Json::object();
  // Results are keyed by id, so a table with a repeated id would show only the later result here
  // while `counts` includes both.
  for (const DiagnosticCheckResult& r : run.checks) checks[r.check_id] = r;
  j["checks"] = std::move(checks);
  j["findings"] = run.findings;
  j["counts"] = {{"checks", run.counts.checks},
                 {"available", run.counts.available},
                 {"unavailable", run.counts.unavailable},
                 {"findings", run.counts.findings},
                 {"by_severity", run.counts.by_severity}};
}

std::string hresult_hex(std::uint32_t hresult) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(hresult));
  return buf;
}

// The texts are fixed here, so they do not change with the display language of Windows. Code 5
// gives "[WinError 5] Access is denied"; a code without an entry, such as 1234, gives "[WinError
// 1234] Windows error 1234".
std::string win_error_text(std::uint32_t code) {
  const char* what = nullptr;
  switch (code) {
    case 2:
      what = "The system cannot find the file specified";
      break;
    case 3:
      what = "The system cannot find the path specified";
      break;
    case 5:
      what = "Access is denied";
      break;
    case 32:
      what = "The process cannot access the file because it is being used by another process";
      break;
    case 80:
      what = "The file exists";
      break;
    case 112:
      what = "There is not enough space on the disk";
      break;
    case 183:
      what = "Cannot create a file when that file already exists";
      break;
    case 267:
      what = "The directory name is invalid";
      break;
    default:
      break;
  }
  return "[WinError " + std::to_string(code) + "] " + (what ? what : "Windows error " + std::to_string(code));
}

}  // namespace tavrin::diag
