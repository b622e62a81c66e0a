// The sentinel's auto-restorer: its policy, ledger and store, and the worker
// that puts drifted settings back to the sentinel baseline.
//
// Which catalog settings may ever be put back is decided from each tweak
// surface row's own fields (a registry value that is neither a service's
// start type nor security-sensitive); the user's switch and exclusion list,
// the flap memory of recent heals, the ledger of verdicts and the counters are
// kept in memory and in sentinel_restore.json in the protected recovery store.
// A damaged store fails closed: the defaults are loaded with the store's
// problem, which refuses every restore, and the damaged file stays on disk
// until an explicit save renames it aside; a store that could not be read is
// never overwritten.
//
// All state belongs to the one process-wide SentinelRestorer, RESTORER, and is
// guarded by its re-entrant lock (LockRank::sentinel_restorer). set_config is
// a policy change of the admission boundary: it takes the admission lock,
// advances the generation and then takes the restorer's lock. Saves take the
// file commit lock inside the restorer's lock; nothing else is called with it
// held.
//
// The worker (TavrinSentinelRestore, sentinel_restore_worker.cpp) takes the
// engine's drift alerts one at a time, asks every gate again and writes the
// baseline's own value and type back through the change journal under owner
// "sentinel", inside the admission boundary; every verdict is a ledger row and
// is annotated on the alert. Lock order, outermost first: the admission lock,
// the journal lock, the restorer's lock, the mode manager's lock, the engine's
// lock, the file commit lock. The engine's status, alerts, forget_dedup and
// annotate_alert, and writes_allowed, are never asked with the restorer's lock
// held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/lock_order.h"
#include "optimize/tweak_scan.h"
#include "protect/sentinel.h"

namespace tavrin::protect::sentinel_restore {

using core::Json;

inline constexpr int SCHEMA = 1;
inline constexpr const char* STORE_NAME = "sentinel_restore.json";
inline constexpr std::size_t LEDGER_KEPT = 100;
inline constexpr int FLAP_WINDOW_FLOOR_S = 600;
inline constexpr const char* JOURNAL_OWNER = "sentinel";
inline constexpr const char* THREAD_NAME = "TavrinSentinelRestore";
inline constexpr std::size_t STATUS_LEDGER_ROWS = 20;
inline constexpr const char* FLAP_NOTE =
    "Something keeps changing this. Tavrin has stopped fighting it; refresh the baseline to reset.";

// The worker's answers.
inline constexpr const char* kWorkerStarted = "auto-restore worker started";
inline constexpr const char* kWorkerAlreadyRunning = "auto-restore worker already running";
inline constexpr const char* kPreviousStillFinishing = "The previous restore worker is still finishing.";
inline constexpr const char* kFinishingOperation = "The restore worker is finishing its current operation.";
inline constexpr const char* kWorkerStopped = "Auto-restore worker stopped; backlog cleared";

// ---- The catalog ----------------------------------------------------------------

// The first TWEAK_SURFACE row whose id is `setting_id`; nullptr for an id
// that names no row or is not text.
const optimize::tweak_scan::TweakSurfaceEntry* surface_entry(const Json& setting_id);

// Whether a row may ever be restored, from its own fields: "unknown_setting"
// (no row), "service" (a service row), "service_start" (a service's Start
// value written as a registry value), "sensitive", or allowed with an empty
// reason.
struct Restorable {
  bool allowed = false;
  std::string reason;
};
Restorable restorable_kind(const optimize::tweak_scan::TweakSurfaceEntry* entry);

// {id, label, cat} of every restorable row, in catalog order.
Json supported_settings();

// Setting id to the registry value (hive, key path, value name) of every
// restorable row, in catalog order: the only places the restorer writes, and
// what the recovery catalog replays for the owner "sentinel".
const core::change_journal::RegistryCatalog& owned_catalog();

// ---- The worker's module operations ----------------------------------------------

// Whether the change admission boundary admits new automatic changes now (the
// remote configuration's service switch); any failure answers false. Never
// asked with the restorer's lock held.
bool writes_allowed();

// The flap window in whole seconds from the engine's status: twice its
// `interval_s` (or `base_interval_s` when that is missing or zero, else
// MAX_INTERVAL_S), a number that is not a positive whole number giving 900,
// and never below FLAP_WINDOW_FLOOR_S.
int flap_window_s(const Json& engine_status);

// A verdict that ends one payload: its result code and detail.
struct Verdict {
  std::string code;
  std::string detail;
};

// The live verdict on the catalog row's value against the baseline entry and
// the alert's drift token: unreadable, already_baseline, superseded (the live
// value's literal text), or nothing when the write is still justified.
std::optional<Verdict> live_verdict(const optimize::tweak_scan::TweakSurfaceEntry& row, const Json& entry,
                                    const std::string& drift_token);

// ---- The restorer ------------------------------------------------------------------

// What one restore decision reads of the policy, in one look.
struct PolicySnapshot {
  bool enabled = true;
  bool excluded = false;
  std::string store_problem;      // "" or the store's problem tag
  std::optional<double> flap_at;  // the last applied restore of this (setting, drift token)
};

class SentinelRestorer {
 public:
  using Lock = core::RankedRecursiveMutex<core::LockRank::sentinel_restorer>;

  // Loads the store; nothing else.
  SentinelRestorer();
  // Stops the worker and waits for it.
  ~SentinelRestorer();
  SentinelRestorer(const SentinelRestorer&) = delete;
  SentinelRestorer& operator=(const SentinelRestorer&) = delete;

  // The user's configuration: each argument optional (absent: left alone).
  // {ok true, enabled, exclusions}, or {ok false, reason, message} with the
  // reasons "bad_request", "unknown_setting" (with `unknown`),
  // "store_unreadable" and "write_failed" (with `enabled` and `exclusions` as
  // they now stand in memory). Advances the admission generation first, also
  // when it then refuses.
  Json set_config(const std::optional<Json>& enabled, const std::optional<Json>& exclusions);

  // Forgets every flap entry: {ok true, cleared}, or {ok false, reason
  // "store_unreadable" | "write_failed", cleared}. Called after each
  // successful refresh of the sentinel's baseline.
  Json clear_flap_state();

  // ---- For the worker: each takes the restorer's lock (re-entrant, so a
  // caller may hold lock() across several).
  PolicySnapshot policy(const std::string& setting_id, const std::string& drift_token);
  // Records one ledger row (with `note` when given) and counts it.
  void record_locked(Json row, const std::optional<std::string>& note = std::nullopt);
  // Saves the store unless its problem forbids a background save ("io_error",
  // "bad_json", "bad_schema"); true when a save landed.
  bool save_when_allowed_locked();
  // Writes the whole state; true when the save landed.
  bool persist_locked();
  void set_flap_time(const std::string& setting_id, const std::string& drift_token, double when);
  // The whole state: enabled, exclusions, flap (sorted [id, token, time]
  // rows), ledger (oldest first), counters {heals, refused, flapping} and
  // store_problem (null or its tag).
  Json state();
  Lock& lock() { return lock_; }

  // ---- The worker
  // Starts TavrinSentinelRestore on a fresh queue, into which it puts every
  // drift alert of the engine's feed that still has its dedup pair and no
  // verdict, oldest first (drifts no worker judged). (true,
  // kWorkerStarted), (true, kWorkerAlreadyRunning) or (false,
  // kPreviousStillFinishing).
  sentinel::Answer start();
  // Advances the admission generation, discards the queue and waits up to
  // `timeout_s` for the worker: (true, kWorkerStopped) or (false,
  // kFinishingOperation) while it is still alive.
  sentinel::Answer stop(double timeout_s = 2.0);
  // The worker exists, is alive and its stop signal is not set.
  bool running();
  // The engine's drift callback: queues the payload unless the stop signal is
  // set (false). Takes no lock of the restorer.
  bool enqueue(const Json& payload);
  // The restorer's status record (RestorerStatus).
  Json status();
  // Puts one delivered drift back, or refuses: the result record (code,
  // detail, setting_id, alert_id, wrote). Never throws past its own checks.
  Json restore_one(const Json& payload);
  // Whether a quit is in progress: the application's shutdown gate. Without
  // one, or when it fails, the answer is "closing".
  void set_closing_probe(std::function<bool()> probe);

 private:
  struct Worker {
    std::mutex m;  // a leaf: guards the queue and `done` alone
    std::condition_variable cv;
    std::deque<std::optional<Json>> queue;  // nullopt: a wake token
    std::atomic<bool> stop{false};
    bool done = false;
    std::thread::id id;
    std::thread thread;
  };
  struct Reference;
  struct WriteAnswer;

  void loop(std::shared_ptr<Worker> worker);
  bool closing();
  bool policy_permits(const std::string& setting_id);
  Json refuse(const Json& base, const std::string& code, const std::string& detail, bool annotate);
  WriteAnswer journaled_write(const Reference& ref);
  Json applied(const Json& base, const Reference& ref, const std::string& reason);
  std::optional<Verdict> final_admission(const Reference& ref);
  void annotate(const Json& alert_id, const Json& fields);
  void finish(const Json& result);

  struct LedgerRow {
    std::uint64_t seq = 0;
    Json row;
  };

  void load_store();
  Json payload_locked() const;
  Json set_config_now(const std::optional<Json>& enabled, const std::optional<Json>& exclusions);

  Lock lock_{"_lock of SentinelRestorer"};
  bool enabled_ = true;
  std::vector<std::string> exclusions_;
  std::map<std::pair<std::string, std::string>, double> flap_;
  std::vector<LedgerRow> ledger_;
  std::uint64_t next_seq_ = 1;
  std::set<std::uint64_t> unsaved_;
  std::int64_t heals_ = 0;
  std::int64_t refused_ = 0;
  std::int64_t flapping_ = 0;
  std::string problem_;

  std::shared_ptr<Worker> worker_;
  std::atomic<std::shared_ptr<Worker>> live_worker_;  // what enqueue reads, without a lock
  std::optional<Json> last_result_;
  std::function<bool()> closing_probe_;
};

// The one restorer of the process, once built.
inline std::atomic<SentinelRestorer*> RESTORER{nullptr};

// Builds RESTORER on first use (loading its store) and answers it.
SentinelRestorer& build_restorer();
// Destroys RESTORER (tests: a new simulated PC).
void reset_restorer_for_testing();

}  // namespace tavrin::protect::sentinel_restore
