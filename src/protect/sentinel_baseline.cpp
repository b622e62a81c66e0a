// The sentinel's baseline: its load at construction, the capture of a new one
// (under the admission lock, so that automatic work admitted under the old
// reference is refused), and the views and copies handed out.
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "optimize/tweak_scan.h"
#include "protect/sentinel.h"
#include "protect/sentinel_internal.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::protect::sentinel {

namespace pf = tavrin::platform;
namespace ts = tavrin::optimize::tweak_scan;
using core::log_hook::Level;
using namespace detail;

namespace {

bool is_read_state(const Json& v) {
  return v.is_string() && (v == "value" || v == "absent" || v == "unreadable");
}

// Whether the catalog still has the setting: a row of the surface or the TCP row.
bool in_catalog(const std::string& id) { return id == ts::TCP_ROW_ID || ts::find_entry(id) != nullptr; }

// What validate hands back. Settings left unset mean the document was refused; a problem beside
// filled settings means it was used with some entries left out.
struct Loaded {
  std::optional<Json> settings;
  int schema = 0;
  double captured_at = 0;
  std::string reason;
  std::string problem;
};

// The shape checks of a baseline document that was read.
Loaded validate(const Json& doc) {
  Loaded out;
  // Each key is tested for presence before it is read, since doc is const and the read cannot add
  // a missing key. Keep the order of the tests.
  const bool shape = doc.is_object() && doc.contains("schema") && doc["schema"].is_number_integer() &&
                     (doc["schema"] == 1 || doc["schema"] == 2) && doc.contains("settings") &&
                     doc["settings"].is_object() && doc.contains("captured_at") && finite(doc["captured_at"]);
  if (!shape) {
    log(Level::warning, std::string("sentinel: ") + BASELINE_FILE +
                            " schema/shape invalid \u2014 failing closed to no-baseline (file left on disk)");
    out.problem = "bad_schema";
    return out;
  }
  Json kept = Json::object();
  int dropped = 0;
  // One bad entry costs itself and not the document: of five entries with one lacking a label,
  // four are kept, dropped is 1 and the problem becomes dropped_entries.
  for (auto it = doc["settings"].begin(); it != doc["settings"].end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object() || !e.contains("state") || !e["state"].is_string() || !e.contains("label") ||
        !e["label"].is_string()) {
      ++dropped;
      continue;
    }
    // The entry is rebuilt key by key, so other keys do not reach memory or the next save. A
    // missing or wrongly typed optional field falls back to null, an empty string or false.
    Json entry = Json::object();
    entry["state"] = e["state"];
    entry["current"] = e.contains("current") ? e["current"] : Json(nullptr);
    entry["label"] = e["label"];
    entry["cat"] = e.contains("cat") && e["cat"].is_string() ? e["cat"] : Json("");
    entry["sensitive"] = e.contains("sensitive") && e["sensitive"].is_boolean() && e["sensitive"].get<bool>();
    entry["reg_type"] =
        e.contains("reg_type") && e["reg_type"].is_number_integer() ? e["reg_type"] : Json(nullptr);
    entry["read_state"] =
        e.contains("read_state") && is_read_state(e["read_state"]) ? e["read_state"] : Json(nullptr);
    kept[it.key()] = std::move(entry);
  }
  if (dropped > 0) {
    log(Level::warning, "sentinel: dropped " + std::to_string(dropped) + " invalid baseline entr" +
                            (dropped == 1 ? "y" : "ies"));
    out.problem = "dropped_entries";
  }
  out.settings = std::move(kept);
  out.schema = doc["schema"].get<int>();
  out.captured_at = doc["captured_at"].get<double>();
  out.reason = doc.contains("reason") && doc["reason"].is_string() ? doc["reason"].get<std::string>() : "";
  return out;
}

// Allocated once and not deleted, so the lock still exists while other static objects are
// destroyed at exit.
std::mutex& engine_build_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::unique_ptr<SentinelEngine>& engine_slot() {
  static auto* s = new std::unique_ptr<SentinelEngine>;
  return *s;
}

}  // namespace

SentinelEngine::SentinelEngine(EngineOptions options) : scan_(std::move(options.scan)) {
  stop_.request_stop();  // a fresh engine holds an event already set
  load_baseline();
  load_alerts();
  load_perf();
}

std::vector<Json> SentinelEngine::scan() { return scan_ ? scan_() : scan_rows(); }

// Tries the protected file first, and the observation file when the first yields no document. A
// protected document that reads but fails validate is still the one chosen, so the observation
// file is not consulted then.
void SentinelEngine::load_baseline() {
  DocRead prot;
  try {
    prot = read_doc(baseline_path(false), true);
  } catch (...) {
    prot = {std::nullopt, "io_error"};
  }
  protected_problem_ = prot.problem;
  bool authority = true;
  DocRead chosen = prot;
  if (!prot.doc) {
    DocRead obs;
    try {
      obs = read_doc(observation_path());
    } catch (...) {
      obs = {std::nullopt, "io_error"};
    }
    // Set when the observation file was tried. If the protected file gave a document it stays
    // unset, and persist_observation_locked then reads the file before its first write.
    observation_problem_ = obs.problem;
    if (!obs.doc) {
      // With neither document, the protected file's problem is reported before the other's. A
      // clean protected read and an io_error on the observation file give observed true and the
      // problem io_error.
      baseline_observed_ = prot.problem.empty();
      baseline_problem_ = !prot.problem.empty() ? prot.problem : obs.problem;
      return;
    }
    chosen = std::move(obs);
    authority = false;
  }
  Loaded loaded = validate(*chosen.doc);
  if (authority)
    protected_problem_ = loaded.problem;
  else
    observation_problem_ = loaded.problem;
  baseline_observed_ = !authority;
  baseline_problem_ = loaded.problem;
  if (!loaded.settings) return;
  Baseline b;
  b.schema = loaded.schema;
  b.captured_at = loaded.captured_at;
  b.reason = loaded.reason;
  b.settings = std::move(*loaded.settings);
  // Authority travels with the baseline: it decides whether restorable_baseline_entry answers and
  // which file persist_baseline_locked writes.
  b.authority = authority;
  baseline_ = std::move(b);
}

// Builds the candidate without locks, then checks, saves and swaps it in under both. baseline_ is
// replaced after a successful save, so each refusal leaves the previous reference in memory.
Json SentinelEngine::capture_baseline(const std::string& reason) {
  std::vector<Json> rows;
  try {
    rows = scan();
  } catch (...) {
    log(Level::warning, "sentinel: baseline capture failed \u2014 the read-only scan errored: " +
                            core::text::error_text(std::current_exception()));
    return refusal("scan_failed", "the read-only settings scan failed \u2014 no baseline was captured.");
  }
  // One readable row is enough to pass this first check. Unreadable rows are stored all the same,
  // so that the partial check below can find them.
  bool usable = false;
  Baseline doc;
  doc.schema = BASELINE_SCHEMA;
  doc.captured_at = wall_s();
  doc.reason = reason;
  for (const Json& row : rows) {
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) continue;
    if (!unreadable(row)) usable = true;
    doc.settings[row["id"].get<std::string>()] = baseline_entry_of(row);
  }
  if (!usable) return refusal("empty_scan", "No usable settings were read; your previous baseline was kept.");

  // The admission lock is taken before lock_; code that needs both has to keep this order, or two
  // threads could wait on each other.
  std::lock_guard admission(core::changegate::LOCK);
  std::lock_guard guard(lock_);
  // Comes before the partial check, so a capture refused from here on has invalidated earlier
  // admissions as well.
  core::changegate::invalidate();
  bool partial = false;
  // A setting of the old baseline that the scan did not return blocks the capture if the catalog
  // still has it. With three old settings of which one left the catalog, a scan returning the
  // other two passes, and a scan returning just one of them is refused.
  if (baseline_) {
    for (auto it = baseline_->settings.begin(); it != baseline_->settings.end(); ++it)
      if (in_catalog(it.key()) && !doc.settings.contains(it.key())) partial = true;
  }
  for (auto it = doc.settings.begin(); it != doc.settings.end(); ++it)
    if (unreadable(it.value())) partial = true;
  if (partial)
    return refusal("partial_scan",
                   "Some baseline settings could not be read; the previous baseline was kept.");

  const Json payload = doc.payload();
  Persisted saved;
  try {
    saved = persist_doc(baseline_path(false), payload, protected_problem_, true);
  } catch (...) {
    saved = {false, "io_error"};
  }
  // Keeps the protected file's own outcome, because saved may be overwritten by the observation
  // attempt that follows.
  protected_problem_ = saved.problem;
  bool authority = saved.ok;
  if (!saved.ok) saved = persist_observation_locked(payload);
  baseline_observed_ = !authority;
  baseline_problem_ = saved.problem;
  if (!saved.ok) {
    return refusal(
        saved.problem.empty() ? "write_failed" : saved.problem,
        "the baseline could not be saved \u2014 nothing was changed. Check disk space/permissions on the "
        "Tavrin data folder.");
  }
  doc.authority = authority;
  const std::size_t count = doc.settings.size();
  const double at = doc.captured_at;
  baseline_ = std::move(doc);
  return Json{
      {"ok", true},
      {"captured_at", at},
      {"baseline_count", count},
      {"restore_authorized", authority},
      {"message", authority ? "Baseline saved for observation and restoration."
                            : "Baseline saved for observation. Run as administrator and refresh it to "
                              "authorize automatic restoration."}};
}

// Saves the baseline in memory to the file its authority names; the caller holds lock_. Unlike a
// capture, it does not fall back from the protected file to the observation file, and a failed
// save leaves memory as it is.
bool SentinelEngine::persist_baseline_locked() {
  if (!baseline_) return false;
  const Json payload = baseline_->payload();
  Persisted saved;
  if (baseline_->authority) {
    try {
      saved = persist_doc(baseline_path(false), payload, baseline_problem_, true);
    } catch (...) {
      saved = {false, "io_error"};
    }
  } else {
    saved = persist_observation_locked(payload);
  }
  baseline_observed_ = !baseline_->authority;
  baseline_problem_ = saved.problem;
  if (baseline_->authority) protected_problem_ = saved.problem;
  return saved.ok;
}

Persisted SentinelEngine::persist_observation_locked(const Json& payload) {
  // A file never read before is read now, so one that cannot be read is never
  // written over.
  if (!observation_problem_) {
    try {
      observation_problem_ = read_doc(observation_path()).problem;
    } catch (...) {
      observation_problem_ = "io_error";
    }
  }
  Persisted saved;
  try {
    saved = persist_doc(observation_path(), payload, *observation_problem_);
  } catch (...) {
    saved = {false, "io_error"};
  }
  observation_problem_ = saved.problem;
  return saved;
}

// A reduced copy: the recorded value, registry type and read state are left out. Without a
// baseline, captured_at and schema are null and count is 0.
Json SentinelEngine::baseline_view() {
  std::lock_guard guard(lock_);
  Json settings = Json::object();
  Json view = Json::object();
  if (baseline_) {
    for (auto it = baseline_->settings.begin(); it != baseline_->settings.end(); ++it) {
      const Json& e = it.value();
      const std::string label = e.value("label", std::string());
      settings[it.key()] = Json{{"label", label.empty() ? it.key() : label},
                                {"cat", e.value("cat", std::string())},
                                {"state", e.value("state", std::string())},
                                {"sensitive", e.value("sensitive", false)}};
    }
  }
  view["captured_at"] = baseline_ ? Json(baseline_->captured_at) : Json(nullptr);
  view["schema"] = baseline_ ? Json(baseline_->schema) : Json(nullptr);
  view["count"] = settings.size();
  view["settings"] = std::move(settings);
  view["baseline_problem"] = baseline_problem_.empty() ? Json(nullptr) : Json(baseline_problem_);
  return view;
}

// Null stands for a non-string id, no baseline and an unknown id alike. The entry is a copy, so it
// stays valid after lock_ is released.
Json SentinelEngine::baseline_entry(const Json& setting_id) {
  if (!setting_id.is_string()) return nullptr;
  std::lock_guard guard(lock_);
  if (!baseline_) return nullptr;
  auto it = baseline_->settings.find(setting_id.get<std::string>());
  return it == baseline_->settings.end() ? Json(nullptr) : Json(*it);
}

// Answers null as well for a baseline without authority and for a setting that a write holds at
// this moment; both are checked under the same lock as the lookup.
Json SentinelEngine::restorable_baseline_entry(const Json& setting_id) {
  if (!setting_id.is_string()) return nullptr;
  std::lock_guard guard(lock_);
  if (!baseline_ || !baseline_->authority || held_locked(setting_id.get<std::string>())) return nullptr;
  auto it = baseline_->settings.find(setting_id.get<std::string>());
  return it == baseline_->settings.end() ? Json(nullptr) : Json(*it);
}

// ENGINE is set after the constructor has finished, so its readers do not meet a half-built
// engine. If the constructor throws, the slot stays empty and the next call tries again.
SentinelEngine& build_engine() {
  std::lock_guard g(engine_build_lock());
  if (!engine_slot()) {
    engine_slot() = std::make_unique<SentinelEngine>();
    ENGINE.store(engine_slot().get());
  }
  return *engine_slot();
}

void reset_engine_for_testing() {
  // Declared outside the lock's block, so the engine is destroyed at the end of the function,
  // after the lock is released and the journal has dropped its hooks.
  std::unique_ptr<SentinelEngine> gone;
  {
    std::lock_guard g(engine_build_lock());
    ENGINE.store(nullptr);
    gone = std::move(engine_slot());
  }
  if (!gone) return;
  // The journal keeps no hooks of an engine that is gone; any others stay.
  core::change_journal::SentinelScopes* installed = core::change_journal::install_sentinel_scopes(nullptr);
  if (installed != gone.get()) core::change_journal::install_sentinel_scopes(installed);
}

}  // namespace tavrin::protect::sentinel
