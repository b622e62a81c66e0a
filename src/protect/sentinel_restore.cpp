/*
 * Decides which tweak rows may be put back automatically and keeps the policy and history that
 * govern it. build_restorer creates the one instance, whose constructor loads the JSON store; from
 * then on memory is the working copy and persist_locked writes the whole state back. record_locked
 * and set_flap_time change memory alone, so a save has to follow for their effect to reach the
 * disk. The problem tag left by the last load or save steers later calls: "io_error" blocks
 * configuration changes and flap clearing, while background saves also stop on a damaged store.
 */
#include "protect/sentinel_restore.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/recovery_store.h"
#include "core/text.h"
#include "protect/sentinel.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel_restore {

namespace ts = tavrin::optimize::tweak_scan;
namespace cj = tavrin::core::change_journal;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

namespace {

// Kept in lower case because restorable_kind lowers the row's path before comparing. The closing
// backslash limits the match to keys beneath the services key.
constexpr const char* kServicesPrefix = "system\\currentcontrolset\\services\\";

constexpr const char* kNothingToChange = "nothing to change: give enabled and/or exclusions.";
constexpr const char* kBadEnabled = "`enabled` must be true or false.";
constexpr const char* kBadExclusions = "`exclusions` must be a list of setting ids.";
constexpr const char* kUnknownSetting =
    "Auto-restore does not support these setting ids; nothing was changed.";
constexpr const char* kStoreUnreadable =
    "The auto-restore store could not be read, so nothing was changed. Try again later.";
constexpr const char* kNotSaved =
    "The change is in effect for this session, but it could not be saved to disk.";
constexpr const char* kFlapsNotSaved =
    "The flap memory was cleared for this session, but the change could not be saved to disk.";

void log(Level level, const std::string& message) {
  core::log_hook::emit(level, "sentinel_restore", message);
}

bool finite(const Json& v) { return sentinel::finite(v); }

// An empty list passes, which is how a caller clears all exclusions.
bool text_list(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

bool counter(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Keeps the first occurrence of each id in the given order, so a, b, a becomes a, b. Each element
// must be text, or the conversion throws; both callers have checked that with text_list.
std::vector<std::string> without_repeats(const Json& ids) {
  std::vector<std::string> out;
  for (const Json& id : ids) {
    const std::string text = id.get<std::string>();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

Json refusal(const std::string& reason, const std::string& message) {
  return Json{{"ok", false}, {"reason", reason}, {"message", message}};
}

std::string store_path(bool create) { return wp::join(core::recovery_store::directory(create), STORE_NAME); }

// The failed check of a parsed store, or empty when it has the store's shape.
std::string failed_check(const Json& doc) {
  if (!doc.is_object() || !doc.contains("schema") || !doc["schema"].is_number_integer() ||
      doc["schema"] != SCHEMA)
    return "schema";
  if (!doc.contains("enabled") || !doc["enabled"].is_boolean()) return "enabled";
  if (!doc.contains("exclusions") || !text_list(doc["exclusions"])) return "exclusions";
  if (!doc.contains("flap") || !doc["flap"].is_array()) return "flap";
  for (const Json& row : doc["flap"])
    if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_string() || !finite(row[2]))
      return "flap row";
  if (!doc.contains("ledger") || !doc["ledger"].is_array()) return "ledger";
  // Ledger rows are checked for `code` and `ts` alone; their other members are carried along as
  // they are.
  for (const Json& row : doc["ledger"])
    if (!row.is_object() || !row.contains("code") || !row["code"].is_string() || !row.contains("ts") ||
        !finite(row["ts"]))
      return "ledger";
  if (!doc.contains("counters") || !doc["counters"].is_object()) return "counters";
  for (const char* key : {"heals", "refused", "flapping"})
    if (!doc["counters"].contains(key) || !counter(doc["counters"][key])) return "counters";
  return {};
}

}  // namespace

// ---- The catalog ----------------------------------------------------------------------

const ts::TweakSurfaceEntry* surface_entry(const Json& setting_id) {
  if (!setting_id.is_string()) return nullptr;
  const std::string& id = setting_id.get_ref<const std::string&>();
  // Iterates by reference so that the returned pointer leads into the table itself and not to a
  // copy local to the loop.
  for (const ts::TweakSurfaceEntry& row : ts::TWEAK_SURFACE)
    if (row.id == id) return &row;
  return nullptr;
}

// The order of the checks decides the reason given: a sensitive row that is also a service's start
// value reports "service_start".
Restorable restorable_kind(const ts::TweakSurfaceEntry* entry) {
  if (!entry) return {false, "unknown_setting"};
  if (entry->kind != ts::REG) return {false, "service"};
  // Registry key and value names ignore case, so both are lowered first. A value "Start" under
  // "SYSTEM\CurrentControlSet\Services\Foo" is thus recognised however it is spelled.
  const std::string path = core::text::lower(entry->path);
  if (core::text::lower(entry->name) == "start" && path.rfind(kServicesPrefix, 0) == 0)
    return {false, "service_start"};
  if (entry->sensitive) return {false, "sensitive"};
  return {true, ""};
}

Json supported_settings() {
  Json out = Json::array();
  for (const ts::TweakSurfaceEntry& row : ts::TWEAK_SURFACE) {
    if (!restorable_kind(&row).allowed) continue;
    // A row without a label shows its id instead, so the list has no blank names.
    out.push_back(Json{{"id", row.id}, {"label", row.label.empty() ? row.id : row.label}, {"cat", row.cat}});
  }
  return out;
}

const cj::RegistryCatalog& owned_catalog() {
  // Built once, on the first call, with the initialisation guarded by the language against
  // concurrent callers. The returned reference stays valid between calls, and set_config_now uses
  // the same list to tell which ids may be excluded.
  static const cj::RegistryCatalog catalog = [] {
    cj::RegistryCatalog c;
    for (const ts::TweakSurfaceEntry& row : ts::TWEAK_SURFACE)
      if (restorable_kind(&row).allowed)
        c.emplace_back(row.id, cj::RegistryTarget{row.hive, row.path, row.name});
    return c;
  }();
  return catalog;
}

// ---- The store ---------------------------------------------------------------------------

SentinelRestorer::SentinelRestorer() { load_store(); }

void SentinelRestorer::load_store() {
  std::lock_guard guard(lock_);
  sentinel::DocRead read;
  try {
    read = sentinel::read_doc(store_path(false), true);
  } catch (...) {
    read = {std::nullopt, "io_error"};
  }
  problem_ = read.problem;
  // With no document the member defaults stand, and problem_ alone records why.
  if (!read.doc) return;
  const Json& doc = *read.doc;
  const std::string check = failed_check(doc);
  // The whole document is checked before the first field is assigned, so a damaged store never
  // leaves a mixture of loaded values and defaults.
  if (!check.empty()) {
    log(Level::warning, std::string("sentinel-restore: ") + STORE_NAME + " schema/shape invalid (" + check +
                            "); failing closed to the defaults with restores refused (file left on disk)");
    problem_ = "bad_schema";
    return;
  }
  enabled_ = doc["enabled"].get<bool>();
  exclusions_ = without_repeats(doc["exclusions"]);
  for (const Json& row : doc["flap"])
    flap_[{row[0].get<std::string>(), row[1].get<std::string>()}] = row[2].get<double>();
  const Json& rows = doc["ledger"];
  // Skips the oldest rows beyond the limit: 130 stored rows give a skip of 30, and the last 100
  // are loaded.
  const std::size_t skip = rows.size() > LEDGER_KEPT ? rows.size() - LEDGER_KEPT : 0;
  // Sequence numbers are not stored but dealt out afresh at each load. Loaded rows are not entered
  // in unsaved_, so later saves leave their `persisted` mark alone.
  for (std::size_t i = skip; i < rows.size(); ++i) ledger_.push_back({next_seq_++, rows[i]});
  const Json& counters = doc["counters"];
  heals_ = counters["heals"].get<std::int64_t>();
  refused_ = counters["refused"].get<std::int64_t>();
  flapping_ = counters["flapping"].get<std::int64_t>();
}

// Takes no lock, so the caller must hold it. The map yields flap rows sorted by id and then token,
// and the ledger's sequence numbers are left out.
Json SentinelRestorer::payload_locked() const {
  Json flap = Json::array();
  for (const auto& [key, when] : flap_) flap.push_back(Json::array({key.first, key.second, when}));
  Json ledger = Json::array();
  for (const LedgerRow& r : ledger_) ledger.push_back(r.row);
  return Json{{"schema", SCHEMA},
              {"enabled", enabled_},
              {"exclusions", exclusions_},
              {"flap", std::move(flap)},
              {"ledger", std::move(ledger)},
              {"counters", Json{{"heals", heals_}, {"refused", refused_}, {"flapping", flapping_}}}};
}

bool SentinelRestorer::persist_locked() {
  std::lock_guard guard(lock_);
  auto mark = [&](bool persisted) {
    for (LedgerRow& r : ledger_)
      if (unsaved_.count(r.seq)) r.row["persisted"] = persisted;
  };
  // The mark is set before serialising because the file must already say that these rows are
  // persisted; setting it afterwards would leave false on disk. A failed save turns it back below.
  mark(true);
  sentinel::Persisted saved;
  try {
    saved = sentinel::persist_doc(store_path(true), payload_locked(), problem_, true);
  } catch (...) {
    log(Level::warning, std::string("sentinel-restore: could not save ") + STORE_NAME + ": " +
                            core::text::error_text(std::current_exception()));
    saved = {false, "io_error"};
  }
  problem_ = saved.problem;
  if (saved.ok) {
    // After a successful save these rows are settled, so a later failure cannot mark them as
    // unsaved again.
    unsaved_.clear();
  } else {
    mark(false);
  }
  return saved.ok;
}

// For saves that no user asked for. A damaged store is left alone here, whereas set_config may
// replace it because it refuses on "io_error" alone.
bool SentinelRestorer::save_when_allowed_locked() {
  std::lock_guard guard(lock_);
  if (problem_ == "io_error" || problem_ == "bad_json" || problem_ == "bad_schema") return false;
  return persist_locked();
}

void SentinelRestorer::record_locked(Json row, const std::optional<std::string>& note) {
  std::lock_guard guard(lock_);
  // A row that is not an object becomes an empty one, so the assignments below cannot throw.
  // Having no code, it is counted as refused.
  if (!row.is_object()) row = Json::object();
  if (note) row["note"] = *note;
  row["persisted"] = false;
  // The code is copied out now because the row is moved into the ledger before the counters need
  // it.
  const std::string code =
      row.contains("code") && row["code"].is_string() ? row["code"].get<std::string>() : "";
  const std::uint64_t seq = next_seq_++;
  ledger_.push_back({seq, std::move(row)});
  if (ledger_.size() > LEDGER_KEPT) ledger_.erase(ledger_.begin(), ledger_.end() - LEDGER_KEPT);
  unsaved_.insert(seq);
  // Forgets pending numbers whose rows were just trimmed. Numbers only grow, so the front row
  // holds the lowest kept: with rows 1 to 101 the ledger keeps 2 to 101, and 1 is dropped here.
  for (auto it = unsaved_.begin(); it != unsaved_.end();)
    it = *it < ledger_.front().seq ? unsaved_.erase(it) : std::next(it);
  // Any code other than "applied" and "flapping" counts as refused, including an absent one. The
  // counters are running totals and do not shrink when the ledger is trimmed.
  if (code == "applied")
    ++heals_;
  else if (code == "flapping")
    ++flapping_;
  else
    ++refused_;
}

void SentinelRestorer::set_flap_time(const std::string& setting_id, const std::string& drift_token,
                                     double when) {
  std::lock_guard guard(lock_);
  flap_[{setting_id, drift_token}] = when;
}

PolicySnapshot SentinelRestorer::policy(const std::string& setting_id, const std::string& drift_token) {
  std::lock_guard guard(lock_);
  PolicySnapshot s;
  s.enabled = enabled_;
  s.excluded = std::find(exclusions_.begin(), exclusions_.end(), setting_id) != exclusions_.end();
  s.store_problem = problem_;
  // Looked up with find because indexing the map would insert an entry with time 0, which would
  // read as an applied restore.
  auto it = flap_.find({setting_id, drift_token});
  if (it != flap_.end()) s.flap_at = it->second;
  return s;
}

Json SentinelRestorer::state() {
  std::lock_guard guard(lock_);
  Json out = payload_locked();
  out.erase("schema");
  out["store_problem"] = problem_.empty() ? Json(nullptr) : Json(problem_);
  return out;
}

// ---- Configuration ---------------------------------------------------------------------------

Json SentinelRestorer::set_config(const std::optional<Json>& enabled, const std::optional<Json>& exclusions) {
  // policy_change hands back a callable that the trailing parentheses run at once, so the
  // references captured by the lambda are still alive.
  return core::changegate::policy_change([&] { return set_config_now(enabled, exclusions); })();
}

Json SentinelRestorer::set_config_now(const std::optional<Json>& enabled,
                                      const std::optional<Json>& exclusions) {
  // Every check of the request runs before the lock is taken and before a member changes, so a bad
  // request leaves the configuration whole. A JSON null counts as given and fails the type check;
  // only an absent optional means "leave alone".
  if (!enabled && !exclusions) return refusal("bad_request", kNothingToChange);
  if (enabled && !enabled->is_boolean()) return refusal("bad_request", kBadEnabled);
  if (exclusions && !text_list(*exclusions)) return refusal("bad_request", kBadExclusions);
  if (exclusions) {
    std::set<std::string> supported;
    for (const auto& [id, target] : owned_catalog()) supported.insert(id);
    // Collects all unsupported ids before refusing, so the caller can correct them in one go.
    Json unknown = Json::array();
    for (const Json& id : *exclusions)
      if (!supported.count(id.get<std::string>())) unknown.push_back(id);
    if (!unknown.empty()) {
      Json r = refusal("unknown_setting", kUnknownSetting);
      r["unknown"] = std::move(unknown);
      return r;
    }
  }
  std::lock_guard guard(lock_);
  if (problem_ == "io_error") return refusal("store_unreadable", kStoreUnreadable);
  if (enabled) enabled_ = enabled->get<bool>();
  if (exclusions) exclusions_ = without_repeats(*exclusions);
  // Memory is updated first and is not rolled back when saving fails. The answer therefore reports
  // the values now in force in both cases.
  const bool saved = persist_locked();
  Json out = saved ? Json{{"ok", true}} : refusal("write_failed", kNotSaved);
  out["enabled"] = enabled_;
  out["exclusions"] = exclusions_;
  return out;
}

Json SentinelRestorer::clear_flap_state() {
  std::lock_guard guard(lock_);
  if (problem_ == "io_error") {
    Json r = refusal("store_unreadable", kStoreUnreadable);
    r["cleared"] = 0;
    return r;
  }
  const std::size_t cleared = flap_.size();
  flap_.clear();
  // With nothing to forget, the write is skipped and the answer is a success with 0 cleared. After
  // a failed save the entries stay cleared in memory, and their number is still reported.
  if (cleared > 0 && !persist_locked()) {
    Json r = refusal("write_failed", kFlapsNotSaved);
    r["cleared"] = cleared;
    return r;
  }
  return Json{{"ok", true}, {"cleared", cleared}};
}

// ---- The instance --------------------------------------------------------------------------

namespace {

// Allocated on first use and deliberately never freed, so the mutex exists for callers that run
// during static initialisation or destruction.
std::mutex& restorer_build_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::unique_ptr<SentinelRestorer>& restorer_slot() {
  static auto* slot = new std::unique_ptr<SentinelRestorer>;
  return *slot;
}

}  // namespace

SentinelRestorer& build_restorer() {
  std::lock_guard g(restorer_build_lock());
  if (!restorer_slot()) {
    restorer_slot() = std::make_unique<SentinelRestorer>();
    // Published after the constructor has returned, so a reader of RESTORER sees either null or a
    // restorer whose store has been loaded.
    RESTORER.store(restorer_slot().get());
  }
  return *restorer_slot();
}

void reset_restorer_for_testing() {
  // Declared outside the locked block so that the restorer is destroyed after the build lock is
  // released. References obtained earlier from build_restorer are invalid from then on.
  std::unique_ptr<SentinelRestorer> gone;
  {
    std::lock_guard g(restorer_build_lock());
    RESTORER.store(nullptr);
    gone = std::move(restorer_slot());
  }
}

}  // namespace tavrin::protect::sentinel_restore
