// The sentinel's alert feed: its load, raising and saving alerts, the drift
// memory (the seen set) that keeps one drifted value from alerting twice,
// acknowledgement, annotation, the user's baseline refresh and the callbacks
// that hear of new drift and of a refresh.
#include <algorithm>
#include <exception>
#include <string>

#include "core/log_hook.h"
#include "core/text.h"
#include "protect/sentinel.h"
#include "protect/sentinel_internal.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::protect::sentinel {

namespace pf = tavrin::platform;
using core::log_hook::Level;
using namespace detail;

namespace {

bool alert_kind(const Json& v) {
  return v.is_string() && (v == "drift" || v == "drift_sensitive" || v == "perf");
}

// The form of a drift key: setting id and value text. Rows carry it as dedup, the feed file as
// members of the seen list.
bool text_pair(const Json& v) {
  return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string();
}

bool integer_id(const Json& v) { return v.is_number_integer(); }

// The keys raise_alert_locked writes. annotate_alert refuses them, so a field added there belongs
// in this list too if annotations must not overwrite it.
constexpr const char* kCoreKeys[] = {"id",    "ts",  "kind", "setting_id", "game",  "cat",
                                     "label", "was", "now",  "message",    "acked", "dedup"};

bool core_key(const std::string& key) {
  return std::find(std::begin(kCoreKeys), std::end(kCoreKeys), key) != std::end(kCoreKeys);
}

std::size_t unacked_of(const std::vector<Json>& rows) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const Json& r) { return !r.value("acked", false); }));
}

constexpr const char* kStoreUnreadable =
    "the alert store is unreadable right now \u2014 nothing was changed. Try again shortly.";

}  // namespace

// Logs a message once per key until forget_once clears the key. Callers may hold lock_, so
// once_lock_ is taken inside it; taking lock_ while holding once_lock_ would turn that order round
// and could deadlock.
void SentinelEngine::warn_once(const std::string& key, const std::string& message) {
  {
    std::lock_guard g(once_lock_);
    if (!log_once_.insert(key).second) return;
  }
  log(Level::warning, message);
}

void SentinelEngine::forget_once(const std::string& key) {
  std::lock_guard g(once_lock_);
  log_once_.erase(key);
}

void SentinelEngine::load_alerts() {
  DocRead read;
  try {
    read = read_doc(alerts_path());
  } catch (...) {
    read = {std::nullopt, "io_error"};
  }
  alerts_problem_ = read.problem;
  if (!read.doc) return;
  const Json& doc = *read.doc;
  // A wrong shape here refuses the whole file; further down, a bad row costs just itself.
  if (!doc.is_object() || !doc.contains("schema") || !doc["schema"].is_number_integer() ||
      doc["schema"] != SCHEMA || !doc.contains("alerts") || !doc["alerts"].is_array()) {
    log(Level::warning,
        std::string("sentinel: ") + ALERTS_FILE +
            " schema/shape invalid \u2014 failing closed to an empty alert feed (file left on disk)");
    alerts_problem_ = "bad_schema";
    return;
  }
  int dropped = 0;
  std::int64_t highest = 0;
  for (const Json& row : doc["alerts"]) {
    if (!row.is_object() || !row.contains("id") || !integer_id(row["id"]) || !row.contains("ts") ||
        !finite(row["ts"]) || !row.contains("kind") || !alert_kind(row["kind"]) || !row.contains("message") ||
        !row["message"].is_string() || !row.contains("acked") || !row["acked"].is_boolean()) {
      ++dropped;
      continue;
    }
    // Raised after the row has passed its checks. Ids 3, 7 and 5 make the next id 8, and a feed
    // without rows starts at 1.
    highest = std::max(highest, row["id"].get<std::int64_t>());
    if (row.contains("dedup") && text_pair(row["dedup"]))
      seen_.emplace(row["dedup"][0].get<std::string>(), row["dedup"][1].get<std::string>());
    alerts_.push_back(row);
  }
  // The saved list adds to the keys found in the rows, because a key outlives its row once the
  // feed is trimmed. The set merges the duplicates.
  if (doc.contains("seen") && doc["seen"].is_array())
    for (const Json& pair : doc["seen"])
      if (text_pair(pair)) seen_.emplace(pair[0].get<std::string>(), pair[1].get<std::string>());
  if (dropped > 0) {
    log(Level::warning, "sentinel: dropped " + std::to_string(dropped) + " invalid alert row(s)");
    alerts_problem_ = "dropped_entries";
  }
  next_id_ = highest + 1;
}

Json SentinelEngine::feed_payload_locked() const {
  Json seen = Json::array();
  for (const auto& [id, token] : seen_)
    seen.push_back(Json::array({id, token}));  // the set keeps them sorted
  Json rows = Json::array();
  for (const Json& row : alerts_) rows.push_back(row);
  return Json{{"schema", SCHEMA}, {"alerts", std::move(rows)}, {"seen", std::move(seen)}};
}

// Writes the whole feed; the caller holds lock_. A write that throws is kept as io_error, the
// state in which new alerts, acknowledgements and annotations are refused.
bool SentinelEngine::save_feed_locked() {
  Persisted saved;
  try {
    saved = persist_doc(alerts_path(), feed_payload_locked(), alerts_problem_);
  } catch (...) {
    saved = {false, "io_error"};
  }
  alerts_problem_ = saved.problem;
  // A good save re-arms the warning, so a later failure is logged again.
  if (saved.ok) forget_once("alerts-write");
  return saved.ok;
}

// Adds one alert; the caller holds lock_. With defer_save the caller has to save the feed itself.
// The row is returned even if the save failed, since the alert then stands in memory; nullopt
// means that it was not recorded.
std::optional<Json> SentinelEngine::raise_alert_locked(Json fields, bool defer_save) {
  if (alerts_problem_ == "io_error") {
    warn_once("alerts-io", "sentinel: alert store unreadable \u2014 new alerts are NOT being recorded");
    return std::nullopt;
  }
  Json row = Json::object();
  row["id"] = next_id_++;
  // Nanoseconds become seconds: 1500000000 gives 1.5.
  row["ts"] = static_cast<double>(pf::clock().wall_ns()) / 1e9;
  row["kind"] = fields.value("kind", std::string("drift"));
  row["setting_id"] = fields.contains("setting_id") ? fields["setting_id"] : Json(nullptr);
  row["game"] = fields.contains("game") ? fields["game"] : Json(nullptr);
  row["cat"] = fields.contains("cat") && fields["cat"].is_string() ? fields["cat"] : Json("");
  row["label"] = fields.value("label", std::string());
  row["was"] = fields.value("was", std::string());
  row["now"] = fields.value("now", std::string());
  row["message"] = fields.value("message", std::string());
  row["acked"] = false;
  row["dedup"] = fields.contains("dedup") ? fields["dedup"] : Json(nullptr);
  alerts_.push_back(row);
  // Rows are appended, so the oldest are at the front: a feed one over ALERTS_KEPT loses its first
  // row. The trimming does not touch seen_, so that row's key is still remembered.
  if (alerts_.size() > ALERTS_KEPT) alerts_.erase(alerts_.begin(), alerts_.end() - ALERTS_KEPT);
  // A perf alert does not enter the drift memory, even if it carries a pair.
  if (row["kind"] != "perf" && text_pair(row["dedup"]))
    seen_.emplace(row["dedup"][0].get<std::string>(), row["dedup"][1].get<std::string>());
  if (!defer_save && !save_feed_locked())
    warn_once("alerts-write",
              "sentinel: could not persist the alert feed \u2014 alerts may not survive a restart");
  return row;
}

Json SentinelEngine::alerts() {
  std::lock_guard guard(lock_);
  Json out = Json::array();
  for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it) out.push_back(*it);
  return out;
}

Json SentinelEngine::ack(const Json& target) {
  std::lock_guard guard(lock_);
  if (alerts_problem_ == "io_error") return refusal("store_unreadable", kStoreUnreadable);
  // The pointers stay good because lock_ is held and nothing is added to or removed from alerts_
  // before they are used.
  std::vector<Json*> selected;
  if (target.is_string() && target == "all") {
    for (Json& row : alerts_)
      if (!row.value("acked", false)) selected.push_back(&row);
  } else if (integer_id(target)) {
    // Tells an unknown id from one already acknowledged: the first is refused, the second succeeds
    // with acked 0.
    bool any = false;
    for (Json& row : alerts_) {
      if (row["id"] != target) continue;
      any = true;
      if (!row.value("acked", false)) selected.push_back(&row);
    }
    if (!any) return refusal("not_found", "no alert with id " + target.dump() + ".");
  } else {
    return refusal("bad_id", "`id` must be an alert id (integer) or the string 'all'.");
  }
  for (Json* row : selected) (*row)["acked"] = true;
  // Nothing selected means nothing to write. After a failed save the rows stay acknowledged in
  // memory.
  if (!selected.empty() && !save_feed_locked())
    return refusal("write_failed",
                   "acknowledged in this session, but the change could not be saved to disk.");
  // With five alerts of which two are open, 'all' answers acked 2 and unacked 0.
  return Json{{"ok", true}, {"acked", selected.size()}, {"unacked", unacked_of(alerts_)}};
}

Json SentinelEngine::forget_dedup(const Json& setting_id, const Json& value_repr) {
  if (!setting_id.is_string() || !value_repr.is_string()) return refusal("bad_key");
  std::lock_guard guard(lock_);
  if (alerts_problem_ == "io_error") return refusal("store_unreadable", kStoreUnreadable);
  const Json pair = Json::array({setting_id, value_repr});
  const bool removed = seen_.erase({setting_id.get<std::string>(), value_repr.get<std::string>()}) > 0;
  std::size_t voided = 0;
  // The rows must lose the key as well as seen_: load_alerts rebuilds the set from them, so a key
  // left here would be back after a restart.
  for (Json& row : alerts_) {
    if (row.contains("dedup") && row["dedup"] == pair) {
      row["dedup"] = nullptr;
      ++voided;
    }
  }
  if ((removed || voided > 0) && !save_feed_locked()) {
    Json r = refusal("write_failed");
    r["removed"] = removed;
    r["voided"] = voided;
    return r;
  }
  return Json{{"ok", true}, {"removed", removed}, {"voided", voided}};
}

Json SentinelEngine::annotate_alert(const Json& alert_id, const Json& fields) {
  if (!integer_id(alert_id)) return refusal("bad_id");
  if (!fields.is_object() || fields.empty()) return refusal("bad_fields");
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (core_key(it.key())) return refusal("protected_key");
  // The fields are written as strict JSON and read back before the lock is taken. NaN is refused,
  // and the row gets the decoded form, the same that a reload would give.
  core::JsonWriteOptions strict = core::JsonWriteOptions::compact_form();
  strict.allow_nan = false;
  const core::JsonWriteResult text = core::dump_json(fields, strict);
  Json decoded;
  if (!text.ok || !core::parse_json(text.text, decoded).ok) return refusal("not_jsonable");
  std::lock_guard guard(lock_);
  if (alerts_problem_ == "io_error") return refusal("store_unreadable");
  auto row = std::find_if(alerts_.begin(), alerts_.end(), [&](const Json& r) { return r["id"] == alert_id; });
  if (row == alerts_.end()) return refusal("not_found");
  for (auto it = decoded.begin(); it != decoded.end(); ++it) (*row)[it.key()] = it.value();
  if (!save_feed_locked()) return refusal("write_failed");
  return Json{{"ok", true}};
}

// Takes a new baseline, then clears the drift memory, then tells the listeners. A refused capture
// returns at once, with the memory untouched and no callback run.
Json SentinelEngine::rebaseline() {
  Json result = capture_baseline(REASON_REFRESHED);
  if (!result.value("ok", false)) return result;
  std::vector<std::pair<std::string, RebaselineCallback>> callbacks;
  bool saved = true;
  {
    std::lock_guard guard(lock_);
    // Keys seen against the old reference say nothing about the new one. The rows lose theirs too,
    // or the next load would bring them back.
    seen_.clear();
    drift_count_ = 0;
    for (Json& row : alerts_) row["dedup"] = nullptr;
    saved = save_feed_locked();
    // Copied under the lock and run after it is released, so a callback may call methods that take
    // lock_.
    callbacks = rebaseline_callbacks_;
  }
  if (!saved)
    warn_once("alerts-write",
              "sentinel: could not persist the cleared dedup memory \u2014 after a restart, drift back to "
              "previously-alerted values may not raise a fresh alert");
  // A callback that throws is logged, and the ones after it still run.
  for (const auto& [name, callback] : callbacks) {
    try {
      callback();
    } catch (...) {
      log(Level::warning, "sentinel: rebaseline callback " + name +
                              " failed: " + core::text::error_text(std::current_exception()));
    }
  }
  result["message"] = "Baseline refreshed \u2014 the current state is the new reference.";
  return result;
}

namespace {

// The caller holds lock_. The first callback under a name stays: a second registration returns
// true, but its callback is discarded.
template <class Callback>
bool register_callback(std::vector<std::pair<std::string, Callback>>& list, const std::string& name,
                       Callback callback) {
  if (!callback) {
    log(Level::warning, "sentinel: callback registration refused: " + name + " is not callable");
    return false;
  }
  for (const auto& entry : list)
    if (entry.first == name) return true;
  list.emplace_back(name, std::move(callback));
  return true;
}

}  // namespace

bool SentinelEngine::on_drift(const std::string& name, DriftCallback callback) {
  std::lock_guard guard(lock_);
  return register_callback(drift_callbacks_, name, std::move(callback));
}

// A callback added while a refresh is running its copied list is first called at the next refresh.
bool SentinelEngine::on_rebaseline(const std::string& name, RebaselineCallback callback) {
  std::lock_guard guard(lock_);
  return register_callback(rebaseline_callbacks_, name, std::move(callback));
}

}  // namespace tavrin::protect::sentinel
