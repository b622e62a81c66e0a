// The sentinel: the drift watcher of the "sentinel" mode.
//
// One process-wide SentinelEngine keeps a reference snapshot of every setting
// the settings scan reads (the baseline), watches those settings on a slow,
// CPU-budgeted cadence while the mode is "sentinel", and records one alert for
// each new divergence in a persistent feed that the dashboard shows. A change
// Tavrin itself makes is not drift: the change journal runs each of its writes
// inside the engine's write hold, and afterwards the engine takes the written
// value into the baseline (adoption). The engine changes no system setting;
// the only files it writes are its own JSON stores:
// - sentinel_baseline.json in the recovery store (the protected writer): a
//   baseline there has restore authority;
// - sentinel_observation_baseline.json in the data folder, the fall-back when
//   the recovery store cannot be used: watched, never restored from;
// - sentinel_alerts.json in the data folder: the alert feed;
// - sentinel_perf.json in the data folder: the frame-rate history of committed
//   play sessions, from which the "perf" alerts are raised.
// Every store is read fail-closed: a file that cannot be read is never
// overwritten, a damaged one is renamed aside before it is rewritten.
//
// Locks, outermost first: the lifecycle lock (start and stop), the admission
// lock (only a capture takes it), the engine lock, the file commit lock inside
// the store writers. The settings scan, callbacks and the admission question
// never run under the engine lock.
//
// Files by role: sentinel_store.cpp (stores and value forms),
// sentinel_baseline.cpp, sentinel_hold.cpp (write hold, adoption, the
// journal's hooks), sentinel_watch.cpp (watcher and status),
// sentinel_feed.cpp (alerts) and sentinel_perf.cpp (the frame-rate history
// and its alerts).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/lock_order.h"

namespace tavrin::protect::sentinel {

using core::Json;
using core::change_journal::WatchTarget;

// ---- Constants ---------------------------------------------------------------

inline constexpr int BASELINE_SCHEMA = 2;
inline constexpr int SCHEMA = 1;  // the alert feed's schema
inline constexpr double TICK_CPU_BUDGET_S = 0.1;
inline constexpr int MAX_INTERVAL_S = 900;
inline constexpr std::size_t ALERTS_KEPT = 50;
inline constexpr std::size_t CPU_HIST_KEPT = 20;
// The most bytes a data-folder store's read accepts.
inline constexpr std::size_t DATA_STORE_READ_CAP = 4194304;

inline constexpr const char* BASELINE_FILE = "sentinel_baseline.json";
inline constexpr const char* OBSERVATION_FILE = "sentinel_observation_baseline.json";
inline constexpr const char* ALERTS_FILE = "sentinel_alerts.json";
inline constexpr const char* PERF_FILE = "sentinel_perf.json";
inline constexpr const char* LOOP_NAME = "sentinel";
inline constexpr const char* THREAD_NAME = "TavrinSentinel";
inline constexpr const char* PERF_THREAD_NAME = "TavrinSentinelPerf";

// The frame-rate history: comparable earlier sessions needed before one is
// compared, the share of their median below which a session raises a "perf"
// alert, rows kept per context group (and per game when the file is loaded),
// context groups kept per game and scoped workloads taken from one session.
inline constexpr std::size_t PERF_MIN_SESSIONS = 3;
inline constexpr double PERF_DEGRADE_RATIO = 0.85;
inline constexpr std::size_t PERF_SESSIONS_KEPT = 12;
inline constexpr std::size_t PERF_GROUPS_KEPT = 8;
inline constexpr std::size_t PERF_WORKLOADS_TAKEN = 8;
inline constexpr int PERF_SCHEMA = 1;

inline constexpr const char* REASON_ENTERED = "entered sentinel mode";
inline constexpr const char* REASON_REFRESHED = "user refreshed the baseline";

// The answers of start and stop.
inline constexpr const char* kWatching = "Sentinel watching";
inline constexpr const char* kAlreadyWatching = "Sentinel already watching";
inline constexpr const char* kStillFinishing = "The previous Sentinel scan is still finishing.";
inline constexpr const char* kFinishingScan = "Sentinel is finishing its current scan.";
inline constexpr const char* kStopped = "Sentinel stopped";
inline constexpr const char* kNoUsableBaseline = "A usable baseline could not be captured.";
// What a keep answers the journal when the kept value could not be saved.
inline constexpr const char* kKeepNotSaved =
    "Sentinel could not save the kept baseline; the recovery record was retained";
inline constexpr const char* kObservingOnly =
    "Sentinel is observing only. Run as administrator and refresh the baseline to authorize automatic "
    "restoration.";

// ---- Stores --------------------------------------------------------------------

// A store's problem: "" (none), "io_error", "bad_json", "bad_schema",
// "dropped_entries" or "write_failed".
struct DocRead {
  std::optional<Json> doc;  // nothing with no problem: the file is absent
  std::string problem;
};

// The fail-closed read of one store: six attempts (10, 20, 50, 100 and 200 ms
// apart); a file that cannot be read (or is not UTF-8) is "io_error", one that
// is not strict JSON "bad_json". `protected_store`: the file lies in the
// recovery store, whose folder and file are validated first (never created);
// else it lies in the data folder and is read through the link-safe reader,
// where a link in its place or a file over DATA_STORE_READ_CAP is "io_error"
// at once.
DocRead read_doc(const std::string& path, bool protected_store = false);

struct Persisted {
  bool ok = false;
  std::string problem;  // the store's problem after this save
};

// The save that honours the last load's verdict `problem`: an unreadable file
// is never overwritten, a damaged one is renamed to
// "<path>.corrupt.<ns>.bak" first. `protected_store`: through the recovery
// store's protected writer, else UTF-8 JSON with an indent of 2.
Persisted persist_doc(const std::string& path, const Json& payload, const std::string& problem,
                      bool protected_store = false);

// A number that is not a boolean and is finite.
bool finite(const Json& value);

// The paths of the three stores.
std::string baseline_path(bool create = false);
std::string observation_path();
std::string alerts_path();
std::string perf_path();

// Whether a session's comparison context may be compared with others: a map
// whose `comparison_quality` is "complete", or "scoped_workload" with
// `scope_version` 1, a text `context_key` and a non-empty `scenario`.
bool comparable_context(const Json& context);

// ---- Value forms -----------------------------------------------------------------

// The literal text of a value: equal values give equal text, values of
// different types different text, an absent value (null) its own.
std::string literal(const Json& value);
// The storable form: the value as JSON carries it; a value JSON cannot carry
// (a non-finite number) becomes its literal text.
Json jsonable(const Json& value);
// The comparison form: the storable form's compact text with sorted keys. A
// value and its storable form compare equal.
std::string canon(const Json& value);
// The display form of alert texts: "not set" for an absent value, "{n}
// interface(s) tuned" for the TCP summary, maps and lists by their comparison
// form, anything else as plain text.
std::string fmt(const Json& value);
// The token that names one drifted value of a live row against its baseline
// entry: "typed:" and the literal of (value, reg_type, read_state) when the
// type or read state differs, else the literal of the value. The auto-restorer
// computes its tokens with this one operation.
std::string drift_token(const Json& live_row, const Json& entry);
// The baseline entry of one scan row (state, current, label, cat, sensitive,
// reg_type, read_state).
Json baseline_entry_of(const Json& row);

// ---- Hold targets ------------------------------------------------------------------

// The watched setting ids that writing `targets` may affect, without repeats,
// in the order first found.
std::vector<std::string> ids_for_targets(const std::vector<WatchTarget>& targets);

// ---- The engine --------------------------------------------------------------------------

// The rows of one settings scan as JSON (id, state, current, label, cat,
// sensitive, reg_type, read_state ...); throws when the scan fails.
using ScanRows = std::function<std::vector<Json>()>;
// The settings scan of the optimization modules.
std::vector<Json> scan_rows();

// A start's or stop's answer.
struct Answer {
  bool ok = false;
  std::string message;
};

// One newly raised "drift" alert (a copy with `now_raw`).
using DriftCallback = std::function<void(const Json& alert)>;
using RebaselineCallback = std::function<void()>;

// The base watch interval of this machine's capacity tier: minimal 420 s, low
// 300, mid 180, high 120; 300 when the tier cannot be read. Read at each call.
int SENTINEL_INTERVAL_S();

struct EngineOptions {
  // The settings scan; empty: scan_rows.
  ScanRows scan;
};

class SentinelEngine final : public core::change_journal::SentinelScopes {
 public:
  // Loads the stores; starts no thread, reads no setting.
  explicit SentinelEngine(EngineOptions options = {});
  // Stops the watcher and waits for it.
  ~SentinelEngine() override;
  SentinelEngine(const SentinelEngine&) = delete;
  SentinelEngine& operator=(const SentinelEngine&) = delete;

  // ---- Baseline
  // Makes the current state of every watched setting the baseline: {ok,
  // captured_at, baseline_count, restore_authorized, message} or {ok false,
  // reason, message}.
  Json capture_baseline(const std::string& reason);
  // What is watched, without values.
  Json baseline_view();
  // A copy of the setting's entry, or null.
  Json baseline_entry(const Json& setting_id);
  // The same, but null also without restore authority or while the setting is
  // held by one of Tavrin's own writes.
  Json restorable_baseline_entry(const Json& setting_id);

  // ---- Write hold and adoption
  std::vector<std::string> hold_tavrin_write(const std::vector<WatchTarget>& targets);
  // {ok, adopted, dropped[, reason]}.
  Json release_tavrin_write(const std::vector<std::string>& ids, bool adopt = false);
  Json adopt_tavrin_change(const std::vector<std::string>& ids, bool require_saved = false);
  // The journal's hooks.
  std::unique_ptr<core::change_journal::SentinelScope> tavrin_write(
      const std::vector<WatchTarget>& targets) override;
  std::unique_ptr<core::change_journal::SentinelScope> keep_current(
      const std::vector<WatchTarget>& targets) override;

  // ---- Watcher
  Answer start();
  Answer stop(double timeout_s = 2.0);
  Json status();
  // One pass: the mode guard, a scan, the drift check and its accounting.
  void tick();
  // The drift check of one scan's rows.
  void check_drift(const std::vector<Json>& rows);
  // The accounting of one pass that cost `cpu_s` of the watcher thread's CPU
  // and `wall_s` of time: the CPU-budget backoff and the history.
  void record_pass(double cpu_s, double wall_s, std::optional<double> ram_percent = std::nullopt);

  // ---- Feed
  Json alerts();
  Json ack(const Json& target);
  Json rebaseline();
  // `name` identifies the callback: registering a name again adds nothing.
  bool on_drift(const std::string& name, DriftCallback callback);
  bool on_rebaseline(const std::string& name, RebaselineCallback callback);
  Json forget_dedup(const Json& setting_id, const Json& value_repr);
  Json annotate_alert(const Json& alert_id, const Json& fields);

  // ---- Frame-rate history
  // The game-event listener: for a "session_committed" event with a map
  // payload while the mode is "sentinel", starts a TavrinSentinelPerf worker
  // on a copy of the payload and answers true; otherwise does nothing. Returns
  // at once.
  bool handle_game_event(std::string_view event_type, const Json& data);
  // Records one committed session (or its scoped workloads) and raises a
  // "perf" alert when it ran clearly worse than its earlier comparable
  // sessions. Never throws.
  void ingest_session(const Json& payload);
  // Waits up to `timeout_s` for the running perf workers; true when none runs.
  bool wait_for_perf_workers(double timeout_s);
  // A copy of the history's games (name to rows, oldest first).
  Json perf_history();

 private:
  using EngineLock = core::RankedRecursiveMutex<core::LockRank::sentinel_engine>;
  using LifecycleLock = core::RankedRecursiveMutex<core::LockRank::sentinel_lifecycle>;

  struct Baseline {
    int schema = BASELINE_SCHEMA;
    double captured_at = 0;
    std::string reason;
    Json settings = Json::object();
    bool authority = false;
    // The document as it is saved (the authority is never written).
    Json payload() const {
      return Json{
          {"schema", schema}, {"captured_at", captured_at}, {"reason", reason}, {"settings", settings}};
    }
  };
  struct WatchState {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
    std::thread::id id;
  };

  // Store helpers (caller holds the engine lock where named _locked).
  void load_baseline();
  void load_alerts();
  bool persist_baseline_locked();
  // Saves the observation-only copy, honouring the observation file's verdict.
  Persisted persist_observation_locked(const Json& payload);
  bool save_feed_locked();
  Json feed_payload_locked() const;
  bool forget_setting_dedup_locked(const std::vector<std::string>& ids);
  std::optional<Json> raise_alert_locked(Json fields, bool defer_save);
  bool held_locked(const std::string& id) const;
  std::vector<Json> scan();

  // Once-per-key warnings.
  void warn_once(const std::string& key, const std::string& message);
  void forget_once(const std::string& key);

  void load_perf();
  bool save_perf_locked();
  void ingest_one(const Json& payload);
  void join_perf_workers();

  void loop(std::stop_token token, std::shared_ptr<WatchState> state);
  bool watcher_alive_locked() const;

  ScanRows scan_;
  EngineLock lock_{"_lock of SentinelEngine"};
  LifecycleLock lifecycle_lock_{"_lifecycle_lock of SentinelEngine"};

  // Baseline.
  std::optional<Baseline> baseline_;
  std::string baseline_problem_;
  std::string protected_problem_;  // the protected file's own last verdict
  // The observation file's own last verdict; nothing until it was read.
  std::optional<std::string> observation_problem_;
  // Whether baseline_problem_ is the observation file's (else the protected one's).
  bool baseline_observed_ = false;
  std::map<std::string, int> holds_;

  // Feed.
  std::vector<Json> alerts_;
  std::set<std::pair<std::string, std::string>> seen_;
  std::int64_t next_id_ = 1;
  std::string alerts_problem_;
  std::vector<std::pair<std::string, DriftCallback>> drift_callbacks_;
  std::vector<std::pair<std::string, RebaselineCallback>> rebaseline_callbacks_;

  // Watcher.
  std::stop_source stop_;
  std::shared_ptr<WatchState> watch_;
  std::thread thread_;
  std::optional<int> base_interval_;
  std::optional<int> interval_;
  bool backoff_active_ = false;
  bool backoff_logged_ = false;
  std::optional<double> last_tick_;
  std::optional<double> last_tick_cpu_;
  std::deque<std::pair<double, int>> cpu_hist_;
  std::optional<double> ram_percent_;
  int drift_count_ = 0;
  std::vector<std::string> coverage_unknown_;

  // Frame-rate history.
  Json perf_games_ = Json::object();
  std::string perf_problem_;
  struct PerfWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex perf_workers_lock_;  // a leaf: guards the list and the count alone
  std::condition_variable perf_workers_cv_;
  std::vector<PerfWorker> perf_workers_;
  int perf_running_ = 0;

  std::mutex once_lock_;  // a leaf: guards log_once_ alone
  std::set<std::string> log_once_;
};

// The one engine of the process, once built.
inline std::atomic<SentinelEngine*> ENGINE{nullptr};

// Builds ENGINE on first use (loading its stores) and answers it.
SentinelEngine& build_engine();
// Stops and destroys ENGINE (tests: a new simulated PC).
void reset_engine_for_testing();

}  // namespace tavrin::protect::sentinel
