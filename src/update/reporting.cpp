#include "update/reporting.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/zip_archive.h"
#include "diag/admin_diagnostics.h"
#include "diag/diagnostic_checks.h"
#include "diag/remediation.h"
#include "diag/repair_ledger.h"
#include "process/exclusions.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"
#include "update/diagnostics.h"
#include "update/privacy.h"

namespace tavrin::update::reporting {

namespace {

namespace pf = platform;
namespace lh = core::log_hook;
constexpr const char* kLog = "reporting";

void warn(std::string message) { lh::emit(lh::Level::warning, kLog, std::move(message)); }

// Runs one section: its value, or `fallback` with the error listed and logged.
template <class Fn>
Json guarded(const char* label, Fn&& fn, Json fallback, std::vector<std::string>& errors) {
  try {
    return fn();
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    errors.push_back(std::string(label) + ": " + error);
    warn(std::string("report section '") + label + "' failed: " + error);
    return fallback;
  }
}

const Json& at(const Json& doc, std::string_view key) {
  static const Json kNone;
  if (!doc.is_object()) return kNone;
  const auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string hex(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// ---- Sections ---------------------------------------------------------------

Json issue_entry(const Json& doc, const Json& issue) {
  Json e = Json::object();
  e["session_id"] = at(doc, "id");
  e["kind"] = at(doc, "kind");
  for (const char* key : {"metric", "classification", "units", "threshold", "values", "central_estimate",
                          "discarded_outliers", "repeat_rate", "reasoning"})
    e[key] = at(issue, key);
  const Json& attribution = at(issue, "attribution");
  if (truthy(attribution)) e["attribution"] = attribution;
  return e;
}

struct Buckets {
  Json confirmed = Json::array();
  Json intermittent = Json::array();
  Json spikes = Json::array();
};

Buckets classify(const std::vector<Json>& documents) {
  Buckets b;
  for (const Json& doc : documents) {
    // The stored list of classification issues (an evaluation's object with
    // its `issues` reads the same).
    const Json& stored = at(doc, "classifications");
    const Json& issues = stored.is_object() ? at(stored, "issues") : stored;
    if (!issues.is_array()) continue;
    for (const Json& issue : issues) {
      if (!issue.is_object()) continue;
      const Json& c = at(issue, "classification");
      if (c == "consistent")
        b.confirmed.push_back(issue_entry(doc, issue));
      else if (c == "intermittent")
        b.intermittent.push_back(issue_entry(doc, issue));
      else if (c == "likely_one_time_spike")
        b.spikes.push_back(issue_entry(doc, issue));
    }
  }
  return b;
}

Json overall_status(const std::vector<Json>& documents, const Buckets& b) {
  Json cmp = capture::benchmark::compare();
  if (!cmp.is_object()) cmp = Json::object();
  const bool ready = at(cmp, "ready") == true;
  Json o = Json::object();
  if (!b.confirmed.empty())
    o["overall"] = "problems_confirmed";
  else if (!b.intermittent.empty())
    o["overall"] = "problems_intermittent";
  else if (!documents.empty() || ready)
    o["overall"] = "clean";
  else
    o["overall"] = "no_benchmark_data";
  o["legacy_compare_ready"] = ready;
  o["before_score"] = at(at(cmp, "baseline"), "score");
  o["after_score"] = at(at(cmp, "after"), "score");
  if (ready) o["score_delta"] = at(at(cmp, "deltas"), "score");
  o["score_significant"] = at(cmp, "score_significant");
  o["sessions_total"] = documents.size();
  Json by_state = Json::object();
  for (const Json& doc : documents) {
    const Json& s = at(doc, "state");
    const std::string key = s.is_string() ? s.get<std::string>() : "unknown";
    by_state[key] = (by_state.contains(key) ? by_state[key].get<std::int64_t>() : 0) + 1;
  }
  o["sessions_by_state"] = std::move(by_state);
  return o;
}

Json verification_runs(const std::vector<Json>& documents) {
  Json out = Json::array();
  for (const Json& doc : documents) {
    Json r = Json::object();
    for (const char* key : {"session_id", "kind", "role", "state", "started_at", "ended_at", "config"})
      r[key] = at(doc, std::string_view(key) == "session_id" ? "id" : key);
    Json runs = Json::array();
    const Json& list = at(doc, "runs");
    if (list.is_array())
      for (const Json& run : list) {
        if (!run.is_object()) continue;
        const Json& data = at(run, "data");
        Json e = Json::object();
        e["run_id"] = at(run, "run_id");
        e["recorded_at"] = at(run, "recorded_at");
        e["ok"] = at(data, "ok");
        e["verification_rerun"] = at(data, "verification_rerun") == true;
        if (!at(data, "reason").is_null()) e["reason"] = at(data, "reason");
        runs.push_back(std::move(e));
      }
    r["runs"] = std::move(runs);
    out.push_back(std::move(r));
  }
  return out;
}

Json suspects(const Buckets& b) {
  struct Acc {
    Json metrics = Json::array();
    Json sessions = Json::array();
  };
  auto add_once = [](Json& list, const Json& v) {
    if (v.is_null()) return;
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  };
  std::map<std::string, Acc> processes;
  std::map<std::pair<std::string, std::string>, std::pair<Json, Acc>> components;
  for (const Json* bucket : {&b.confirmed, &b.intermittent, &b.spikes})
    for (const Json& e : *bucket) {
      Json attribution = at(e, "attribution");
      if (attribution.is_object()) attribution = Json::array({attribution});
      if (!attribution.is_array()) continue;
      for (const Json& a : attribution) {
        if (!a.is_object()) continue;
        if (at(a, "process").is_string()) {
          Acc& acc = processes[at(a, "process").get<std::string>()];
          add_once(acc.metrics, at(e, "metric"));
          add_once(acc.sessions, at(e, "session_id"));
        }
        const Json& kind = at(a, "kind");
        const char* field = kind == "device" ? "device" : kind == "stage" ? "stage" : nullptr;
        if (field && !at(a, field).is_null()) {
          const Json& component = at(a, field);
          const std::string text = component.is_string() ? component.get<std::string>() : component.dump();
          auto& [value, acc] = components[{kind.get<std::string>(), text}];
          value = component;
          add_once(acc.metrics, at(e, "metric"));
          add_once(acc.sessions, at(e, "session_id"));
        }
      }
    }
  Json out = Json::object();
  out["processes"] = Json::array();
  for (auto& [name, acc] : processes)
    out["processes"].push_back(Json{{"process", name}, {"metrics", acc.metrics}, {"sessions", acc.sessions}});
  out["components"] = Json::array();
  for (auto& [key, entry] : components)
    out["components"].push_back(Json{{"component", entry.first},
                                     {"component_kind", key.first},
                                     {"metrics", entry.second.metrics},
                                     {"sessions", entry.second.sessions}});
  return out;
}

Json exclusions_section(const std::vector<Json>& documents) {
  const process::exclusions::RuleListing listing = process::exclusions::list_rules();
  Json out = Json::object();
  out["rules"] = Json(listing)["rules"];
  out["store_problem"] = listing.store_problem ? Json(*listing.store_problem) : Json();
  Json contaminated = Json::array();
  for (const Json& doc : documents) {
    const Json& preflight = at(at(doc, "config"), "exclusion_preflight");
    if (at(preflight, "contaminated") != true) continue;
    const Json& names = at(preflight, "require_close_running");
    contaminated.push_back(Json{{"session_id", at(doc, "id")},
                                {"require_close_running", names.is_array() ? names : Json::array()}});
  }
  out["contaminated_sessions"] = std::move(contaminated);
  const process::exclusions::RunningMatches running = process::exclusions::running_matches();
  Json remaining = Json::array();
  for (const auto& m : running.matches)
    if (m.rule.report_behavior == "warn" || m.rule.report_behavior == "require_close")
      remaining.push_back(
          Json{{"name", m.name}, {"pids", m.pids}, {"report_behavior", m.rule.report_behavior}});
  out["remaining_contamination"] = std::move(remaining);
  out["running_scan_ok"] = running.ok;
  return out;
}

constexpr int kHistoryLimit = 500;

// The recommendations of the checkup run: a listing that answers a failure
// is a failed section, never an empty list passed off as "nothing to do".
Json recommendations_section(const diag::DiagnosticRun& run) {
  Json listed = diag::remediation::list_recommendations(Json(run));
  if (listed.is_object() && listed.value("ok", true) == false)
    throw std::runtime_error(listed.value("reason", std::string("recommendations unavailable")));
  const auto list_of = [&](const char* key) {
    const Json& v = at(listed, key);
    return v.is_array() ? v : Json::array();
  };
  return Json{{"ordering", "severity_band, confidence_band, expected_impact_band"},
              {"automatic_action", false},
              {"items", list_of("recommendations")},
              {"pending_repairs", list_of("pending_repairs")}};
}

// One record per verification of the repair ledger's newest records.
Json post_fix_section() {
  const Json page = diag::remediation::history(std::nullopt, Json(kHistoryLimit));
  Json records = Json::array();
  const Json& all = at(page, "records");
  if (all.is_array()) {
    for (const Json& rec : all) {
      if (!rec.is_object() || at(rec, "kind") != "verification") continue;
      records.push_back(Json{{"record_id", at(rec, "record_id")},
                             {"repair_record_id", at(rec, "repair_record_id")},
                             {"finding_id", at(rec, "finding_id")},
                             {"check_id", at(rec, "check_id")},
                             {"created_at", at(rec, "created_at")},
                             {"result", at(rec, "result")},
                             {"deltas", at(rec, "deltas")},
                             {"deltas_summary", at(rec, "deltas_summary")},
                             {"like_for_like", at(rec, "like_for_like")},
                             {"warning", at(rec, "warning")},
                             {"before_session", at(at(rec, "before"), "benchmark_session")},
                             {"after_session", at(at(rec, "after"), "benchmark_session")},
                             {"note", at(rec, "note")}});
    }
  }
  return Json{{"records", records}, {"store_problem", at(page, "store_problem")}};
}

Json diagnostics_section(const diag::DiagnosticRun& run) {
  const Json doc = Json(run);
  Json out = Json::object();
  out["generated_utc"] = run.generated_utc;
  out["automatic_action"] = false;
  out["counts"] = at(doc, "counts").is_null() ? Json::object() : doc["counts"];
  out["findings"] = at(doc, "findings").is_null() ? Json::array() : doc["findings"];
  std::vector<std::pair<std::string, Json>> unavailable;
  // The run keeps its check records by check id; a list of them reads the same.
  const Json& checks = at(doc, "checks");
  if (checks.is_array() || checks.is_object())
    for (const Json& c : checks) {
      if (!c.is_object() || at(c, "available") == true) continue;
      const Json& id = at(c, "check_id");
      const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
      const Json& reason = at(c, "reason");
      unavailable.emplace_back(
          key, Json{{"check_id", id}, {"reason", reason.is_null() ? Json("unavailable") : reason}});
    }
  std::stable_sort(unavailable.begin(), unavailable.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out["unavailable_checks"] = Json::array();
  for (auto& [k, v] : unavailable) out["unavailable_checks"].push_back(std::move(v));
  return out;
}

// ---- The digest -------------------------------------------------------------

std::string repr(const Json& v, bool) { return diagnostics::digest_value(v); }
std::string map_text(const Json& v) { return diagnostics::digest_map(v); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// ---- Archive members ---------------------------------------------------------

std::string indented(const Json& doc) {
  core::JsonWriteOptions o;
  o.indent = 2;
  o.ensure_ascii = true;
  core::JsonWriteResult w = core::dump_json(doc, o);
  if (!w.ok) throw std::runtime_error("a document could not be written as JSON: " + w.reason);
  return w.text;
}

// A member of the data folder written as the archive grows.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) {
    auto h = pf::files().create_file(path, pf::file_access::generic_write, pf::file_share::read, nullptr,
                                     pf::disposition::create_new, pf::file_attr::archive);
    if (!h.ok())
      throw std::runtime_error("cannot create the archive (error " + std::to_string(h.error) + ")");
    handle_ = std::move(h.value);
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 20));
      auto w = pf::files().write_file(handle_, bytes.data(), n);
      if (!w.ok() || w.value == 0) return false;
      bytes.remove_prefix(w.value);
    }
    return true;
  }
  bool flush() { return pf::files().flush_file_buffers(handle_) == pf::err::success; }
  void close() { handle_ = pf::FileHandle(); }

 private:
  pf::FileHandle handle_;
};

std::string member_name(std::string_view job) {
  std::string out;
  for (char c : job)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  if (out.size() > 64) out.resize(64);
  return out.empty() ? "job" : out;
}

void add_or_throw(core::zip_archive::Writer& w, std::string_view name, std::string_view data) {
  if (!w.add(name, data)) throw std::runtime_error(w.error());
}

std::string scrubbed_or_throw(std::string_view text) {
  privacy::ScrubStatus status;
  std::string out = privacy::scrub_text(text, &status);
  if (!status.ok()) throw std::runtime_error(privacy::failure_text(status.failure));
  return out;
}

Json report_pass_or_throw(const Json& doc) {
  privacy::ScrubStatus status;
  Json out = privacy::scrub_report(doc, &status);
  if (!status.ok()) throw std::runtime_error(privacy::failure_text(status.failure));
  return out;
}

void add_logs(core::zip_archive::Writer& w) {
  const std::string folder = core::admin_state::log_dir();
  std::vector<std::string> present;
  for (const char* name : LOG_FILES) {
    const std::string path = pf::winpath::join(folder, name);
    auto a = pf::files().get_file_attributes(path);
    if (a.ok() && (a.value.attributes & pf::file_attr::directory) == 0) present.push_back(name);
  }
  std::size_t budget = LOG_TOTAL_CAP;
  for (const std::string& name : present) {
    if (budget == 0) break;
    const std::size_t cap = std::min(LOG_PER_FILE_CAP, budget);
    std::string bytes;
    try {
      bytes = core::safe_delete::read_file_within(pf::winpath::join(folder, name), folder, std::nullopt,
                                                  4 * LOG_TOTAL_CAP);
    } catch (...) {
      continue;  // gone, rotated or refused: skipped
    }
    const std::size_t size = bytes.size();
    std::string text;
    if (size > cap) {
      text = "[truncated: last " + std::to_string(cap) + " of " + std::to_string(size) + " bytes]\n";
      text += core::text::repair_utf8(std::string_view(bytes).substr(size - cap));
    } else {
      text = core::text::repair_utf8(bytes);
    }
    add_or_throw(w, "logs/" + name, scrubbed_or_throw(text));
    budget -= std::min(cap, size);
  }
}

void add_job_results(core::zip_archive::Writer& w) {
  std::string jobs;
  std::vector<std::string> names;
  try {
    jobs = diag::admin_diagnostics::jobs_dir(false);
    auto listing = pf::files().list_directory(jobs);
    if (!listing.ok()) return;
    for (const auto& entry : listing.value)
      if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
  } catch (...) {
    return;
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > MAX_DIAGNOSTIC_RUNS) names.resize(MAX_DIAGNOSTIC_RUNS);
  for (const std::string& name : names) {
    // The job folder must resolve inside the jobs folder, and its result.json
    // sit in it with no link or junction on the way.
    const std::optional<std::string> dir = diag::admin_diagnostics::accepted_job_dir(name, true);
    if (!dir) continue;
    Json doc;
    try {
      const std::string text = core::safe_delete::read_file_within(pf::winpath::join(*dir, "result.json"),
                                                                   *dir, jobs, RESULT_READ_CAP);
      if (!core::parse_json(core::text::repair_utf8(text), doc).ok || !doc.is_object()) continue;
    } catch (...) {
      continue;
    }
    add_or_throw(w, "diagnostic-runs/" + member_name(name) + ".json", indented(report_pass_or_throw(doc)));
  }
}

}  // namespace

Sessions gather_sessions() {
  namespace bs = capture::benchmark_sessions;
  std::vector<Json> entries;
  std::set<std::string> seen;
  auto keep = [&](const Json& page) {
    const Json& list = at(page, "sessions");
    if (!list.is_array()) return;
    for (const Json& e : list) {
      const Json& id = at(e, "id");
      if (id.is_string()) {
        if (!seen.insert(id.get<std::string>()).second) continue;
      }
      entries.push_back(e);
    }
  };
  const Json first = bs::list_sessions(bs::MAX_PAGE, 0);
  keep(first);
  const Json& total = at(first, "total");
  const std::int64_t n = total.is_number_integer() ? total.get<std::int64_t>() : 0;
  for (std::int64_t offset = bs::MAX_PAGE; offset < n; offset += bs::MAX_PAGE)
    keep(bs::list_sessions(bs::MAX_PAGE, offset));
  Sessions s;
  s.listed_total = entries.size();
  if (entries.size() > MAX_SESSIONS) entries.resize(MAX_SESSIONS);
  for (const Json& e : entries) {
    if (!e.is_object() || !at(e, "id").is_string()) continue;
    const std::string id = e["id"].get<std::string>();
    if (at(e, "state") == "unreadable") {
      const Json& reason = at(e, "reason");
      s.unreadable.push_back(Json{{"id", id}, {"reason", reason.is_null() ? Json("unreadable") : reason}});
      continue;
    }
    std::optional<Json> doc = bs::get_session(id);
    if (!doc)
      s.unreadable.push_back(Json{{"id", id}, {"reason", "vanished"}});
    else
      s.documents.push_back(std::move(*doc));
  }
  return s;
}

Json build_report_object(const std::optional<Sessions>& given, privacy::ScrubStatus* status) {
  std::vector<std::string> errors;
  Sessions sessions;
  if (given) {
    sessions = *given;
  } else {
    try {
      sessions = gather_sessions();
    } catch (...) {
      const std::string error = core::text::error_text(std::current_exception());
      errors.push_back("benchmark_sessions: " + error);
      warn("report section 'benchmark_sessions' failed: " + error);
    }
  }
  Buckets buckets;
  try {
    buckets = classify(sessions.documents);
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    buckets = Buckets{};
    errors.push_back("classifications: " + error);
    warn("report section 'classifications' failed: " + error);
  }
  diag::DiagnosticRun run;
  try {
    run = diag::run_all_checks();
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    run = diag::DiagnosticRun{};
    errors.push_back("diagnostic_checks: " + error);
    warn("report section 'diagnostic_checks' failed: " + error);
  }
  const Json no_recommendations{{"ordering", "severity_band, confidence_band, expected_impact_band"},
                                {"automatic_action", false},
                                {"items", Json::array()},
                                {"pending_repairs", Json::array()}};
  const Json recommendations = guarded(
      "remediation_recommendations", [&] { return recommendations_section(run); }, no_recommendations,
      errors);
  Json r = Json::object();
  r["schema"] = SCHEMA;
  r["generated_utc"] = diag::utc_now_text();
  r["automatic_action"] = false;
  r["overall_benchmark_status"] = guarded(
      "overall_benchmark_status", [&] { return overall_status(sessions.documents, buckets); }, Json::object(),
      errors);
  r["confirmed_problems"] = buckets.confirmed;
  r["intermittent_problems"] = buckets.intermittent;
  r["one_time_spikes"] = buckets.spikes;
  r["verification_runs"] = guarded(
      "verification_runs", [&] { return verification_runs(sessions.documents); }, Json::array(), errors);
  r["sessions_unreadable"] = sessions.unreadable;
  r["sessions_listed_total"] = sessions.listed_total;
  r["sessions_truncated"] = sessions.listed_total > sessions.documents.size() + sessions.unreadable.size();
  r["suspected"] = guarded(
      "suspected", [&] { return suspects(buckets); },
      Json{{"processes", Json::array()}, {"components", Json::array()}}, errors);
  r["exclusions"] = guarded(
      "exclusions", [&] { return exclusions_section(sessions.documents); },
      Json{{"rules", Json::array()},
           {"store_problem", nullptr},
           {"contaminated_sessions", Json::array()},
           {"remaining_contamination", Json::array()},
           {"running_scan_ok", false}},
      errors);
  r["recommendations"] = recommendations;
  r["post_fix_comparisons"] = guarded("post_fix_comparisons", post_fix_section,
                                      Json{{"records", Json::array()}, {"store_problem", nullptr}}, errors);
  r["diagnostics"] = guarded(
      "diagnostics", [&] { return diagnostics_section(run); },
      Json{{"generated_utc", nullptr},
           {"automatic_action", false},
           {"counts", Json::object()},
           {"findings", Json::array()},
           {"unavailable_checks", Json::array()}},
      errors);
  r["collection_errors"] = errors;
  return privacy::scrub_report(r, status);
}

std::string summary_text(const Json& r) {
  std::vector<std::string> lines;
  const Json& o = at(r, "overall_benchmark_status");
  lines.push_back("Tavrin report \u2014 " + repr(at(r, "generated_utc"), false) + " UTC");
  lines.push_back("Overall: " + repr(at(o, "overall"), false));
  lines.push_back("Benchmark: before " + repr(at(o, "before_score"), false) + " / after " +
                  repr(at(o, "after_score"), false) + " (delta " + repr(at(o, "score_delta"), false) +
                  ", significant: " + repr(at(o, "score_significant"), false) + ")");
  const Json& total = at(o, "sessions_total");
  lines.push_back("Sessions: " + (total.is_null() ? std::string("0") : repr(total, false)) + " " +
                  map_text(at(o, "sessions_by_state")));
  const std::pair<const char*, const char*> buckets[] = {
      {"Confirmed consistent problems", "confirmed_problems"},
      {"Intermittent problems", "intermittent_problems"},
      {"Likely one-time spikes (values preserved)", "one_time_spikes"}};
  for (const auto& [label, key] : buckets) {
    const Json& list = at(r, key);
    const std::size_t n = list.is_array() ? list.size() : 0;
    lines.push_back(std::string(label) + ": " + std::to_string(n));
    for (std::size_t i = 0; i < n && i < 5; ++i) {
      const Json& e = list[i];
      const Json& reasoning = at(e, "reasoning");
      lines.push_back(
          "  - " + repr(at(e, "metric"), false) + " [session " + repr(at(e, "session_id"), false) + "]: " +
          privacy::cap_excerpt(reasoning.is_null() ? std::string() : privacy::text_form(reasoning), 200));
    }
  }
  const Json& suspected = at(r, "suspected");
  auto names_of = [](const Json& list, const char* key) {
    std::vector<std::string> out;
    if (list.is_array())
      for (std::size_t i = 0; i < list.size() && out.size() < 8; ++i)
        out.push_back(repr(at(list[i], key), false));
    return out;
  };
  const auto processes = names_of(at(suspected, "processes"), "process");
  if (!processes.empty()) lines.push_back("Suspected processes: " + join(processes, ", "));
  const auto components = names_of(at(suspected, "components"), "component");
  if (!components.empty()) lines.push_back("Suspected components: " + join(components, ", "));
  const Json& ex = at(r, "exclusions");
  const auto still = names_of(at(ex, "remaining_contamination"), "name");
  const Json& rules = at(ex, "rules");
  const Json& contaminated = at(ex, "contaminated_sessions");
  lines.push_back(
      "Exclusion rules: " + std::to_string(rules.is_array() ? rules.size() : 0) +
      " | contaminated sessions: " + std::to_string(contaminated.is_array() ? contaminated.size() : 0) +
      " | still running now: " + (still.empty() ? std::string("none") : join(still, ", ")));
  const Json& items = at(at(r, "recommendations"), "items");
  const std::size_t n_items = items.is_array() ? items.size() : 0;
  lines.push_back("Recommendations (" + std::to_string(n_items) + ", remediation ordering):");
  for (std::size_t i = 0; i < n_items && i < 5; ++i)
    lines.push_back("  - " + repr(at(items[i], "finding_id"), false) + " (severity " +
                    repr(at(items[i], "severity_band"), false) + ", impact " +
                    repr(at(items[i], "expected_impact_band"), false) + ")");
  const Json& post = at(at(r, "post_fix_comparisons"), "records");
  if (!post.is_array() || post.empty()) {
    lines.push_back("Post-fix comparisons: 0");
  } else {
    std::map<std::string, int> verdicts;
    for (const Json& rec : post) {
      const Json& result = at(rec, "result");
      ++verdicts[result.is_string() ? result.get<std::string>() : std::string("unknown")];
    }
    Json verdict_map = Json::object();
    for (const auto& [k, v] : verdicts) verdict_map[k] = v;
    lines.push_back("Post-fix comparisons: " + std::to_string(post.size()) + " " + map_text(verdict_map));
  }
  const Json& counts = at(at(r, "diagnostics"), "counts");
  const Json& findings = at(counts, "findings");
  lines.push_back("Diagnostics: " + (findings.is_null() ? std::string("0") : repr(findings, false)) +
                  " finding(s) " + map_text(at(counts, "by_severity")) + " | checks available " +
                  repr(at(counts, "available"), false) + "/" + repr(at(counts, "checks"), false));
  const Json& errors = at(r, "collection_errors");
  const std::size_t n = errors.is_array() ? errors.size() : 0;
  lines.push_back("Collection errors: " + std::to_string(n));
  for (std::size_t i = 0; i < n && i < 5; ++i)
    lines.push_back("  - " + privacy::cap_excerpt(repr(errors[i], false), 200));
  lines.push_back("No automatic action was or will be taken from this report.");
  return join(lines, "\n") + "\n";
}

bool delete_archive(const std::string& path) {
  try {
    return core::safe_delete::remove_file_within(path, core::paths::data_dir()).done;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> sweep_stale_archives(std::int64_t max_age) {
  std::vector<std::string> removed;
  try {
    const std::string folder = core::paths::data_dir();
    auto listing = pf::files().list_directory(folder);
    if (!listing.ok()) return removed;
    const std::uint64_t now = pf::clock().get_system_time_as_file_time();
    const std::uint64_t age = static_cast<std::uint64_t>(std::max<std::int64_t>(max_age, 0)) * 10000000ull;
    for (const auto& entry : listing.value) {
      const std::string& name = entry.name;
      if (name.size() < 18 || name.rfind("tavrin-report-", 0) != 0 || name.substr(name.size() - 4) != ".zip")
        continue;
      if (entry.attributes & pf::file_attr::directory) continue;
      if (entry.last_write_time > now || now - entry.last_write_time < age) continue;
      try {
        if (core::safe_delete::remove_file_within(pf::winpath::join(folder, name), folder).done)
          removed.push_back(name);
      } catch (...) {
      }
    }
  } catch (...) {
  }
  if (!removed.empty())
    lh::emit(lh::Level::info, kLog,
             "swept " + std::to_string(removed.size()) + " leaked report archive(s): " + join(removed, ", "));
  return removed;
}

ExportResult build_export_archive() {
  ExportResult out;
  sweep_stale_archives();
  std::string path;
  bool created = false;
  try {
    const std::string folder = core::paths::data_dir();
    const auto ns = static_cast<std::uint64_t>(pf::clock().wall_ns());
    path = pf::winpath::join(
        folder, "tavrin-report-" + hex(ns) + "-" + hex(pf::processes().current_process_id()) + ".zip");
    std::optional<Sessions> sessions;
    try {
      sessions = gather_sessions();
    } catch (...) {
      warn("report export: session collection failed: " + core::text::error_text(std::current_exception()));
      sessions = Sessions{};
    }
    privacy::ScrubStatus scrubbed;
    const Json report = build_report_object(sessions, &scrubbed);
    if (!scrubbed.ok()) throw std::runtime_error(privacy::failure_text(scrubbed.failure));
    ArchiveFile file(path);
    created = true;
    core::zip_archive::Writer w(
        [&](std::string_view bytes) { return file.write(bytes); },
        core::zip_archive::dos_date_time(static_cast<std::int64_t>(ns / 1000000000ull)));
    add_or_throw(w, "summary.txt", summary_text(report));
    add_or_throw(w, "report.json", indented(report));
    add_logs(w);
    for (const Json& doc : sessions->documents) {
      const Json& id = at(doc, "id");
      if (!id.is_string() || id.get<std::string>().empty()) continue;
      add_or_throw(w, "benchmark-sessions/" + id.get<std::string>() + ".json",
                   indented(report_pass_or_throw(doc)));
    }
    add_job_results(w);
    if (!w.finish()) throw std::runtime_error(w.error());
    if (!file.flush()) throw std::runtime_error("the archive could not be flushed");
    file.close();
    out.ok = true;
    out.path = path;
    return out;
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    warn("report export failed: " + error);
    if (created) delete_archive(path);
    out.reason = "export_failed: " + error;
    return out;
  }
}

}  // namespace tavrin::update::reporting
