// The artwork worker: the one background thread that prepares the game
// library's artwork, and the snapshot the library route reads. Queueing a
// game only records its identity; local resolution, icon extraction and the
// online cover lookups run later on the thread `GameArtWorker`, and only while
// the machine is idle (the watcher has finished a scan, no game runs and
// Tavrin is not capturing a benchmark). Each game's result replaces its block
// in the snapshot, and the application is told that artwork changed.
//
// What leaves the PC is bounded by the daily attempt ledger
// (`game_art_state.json`, one online attempt per game per 24 hours across
// Steam and Epic, written down before the first request), a 2 s floor between
// requests, the sweep breaker (three games in a row without an answer stop
// the sweep for 30 minutes to 6 hours) and cancellation: a launch keeps a
// stage from starting and a request from leaving.
//
// Sources by role: game_art_worker.cpp (queue, gate, loop),
// game_art_worker_job.cpp (one job, pacing, the block),
// game_art_worker_online.cpp (the online attempt and its settlement),
// game_art_worker_ledger.cpp (the attempt ledger).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "art/game_art_names.h"
#include "art/game_art_remote.h"
#include "core/json_text.h"
#include "core/lock_order.h"
#include "core/log_hook.h"

namespace tavrin::art::game_art_worker {

using core::Json;
using game_art::ArtResult;

namespace detail {
// The worker's log lines, and the text of the exception being handled.
void log(core::log_hook::Level level, std::string message);
std::string error_text();
}  // namespace detail

inline constexpr double IDLE_SECONDS = 15.0;
inline constexpr double TICK_SECONDS = 1.0;
inline constexpr double JOB_PAUSE_S = 5.0;
inline constexpr std::size_t MAX_QUEUE = 4096;
inline constexpr double MIN_REQUEST_INTERVAL_S = 2.0;
inline constexpr double ATTEMPT_INTERVAL_S = 86400.0;
inline constexpr int NETWORK_FAULT_LIMIT = 3;
inline constexpr double SWEEP_RETRY_S = 1800.0;
inline constexpr double MAX_SWEEP_PAUSE_S = 21600.0;
inline constexpr int SCHEMA = 1;
inline constexpr std::string_view STORE_NAME = "game_art_state.json";
// The largest ledger file read; a larger one is unreadable.
inline constexpr std::uint64_t MAX_LEDGER_BYTES = 16777216;

inline constexpr std::string_view PENDING_REASON =
    "Artwork will be checked while Tavrin sees no game running.";
inline constexpr std::string_view DERIVED_NAME_REASON =
    "This game's name came from its executable, which is not enough to identify it on Steam.";

// Fetch states.
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view DEFERRED = "deferred";
inline constexpr std::string_view FETCHING = "fetching";
inline constexpr std::string_view COMPLETE = "complete";
inline constexpr std::string_view NO_MATCH = "no_match";
inline constexpr std::string_view BACKOFF = "backoff";
inline constexpr std::string_view CACHE_FULL = "cache_full";
inline constexpr std::string_view STORAGE_ERROR = "storage_error";

// Resolution sources that count as a finished cover.
bool is_cover_source(std::string_view source);

// The job copied out of a library entry.
struct ArtJob {
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> exe_path;
  bool name_is_derived = false;
};
// The job of a library entry: nullopt unless it is an object whose `key` is
// non-empty text.
std::optional<ArtJob> job_of(const Json& entry);

// The art record of one game, its eleven fields in this order.
struct ArtBlock {
  std::optional<std::string> url;
  std::string source = std::string(game_art::SRC_NONE);
  std::optional<std::string> shape;
  std::string reason = std::string(PENDING_REASON);
  std::optional<std::int64_t> appid;
  std::string confidence = "none";
  std::optional<std::string> origin;
  std::optional<std::string> match_rule;
  std::string fetch_state = std::string(PENDING);
  std::optional<std::int64_t> retry_after;
  std::optional<std::string> fallback_url;
  bool operator==(const ArtBlock&) const = default;
};
void to_json(Json& j, const ArtBlock& b);

ArtBlock empty_payload(std::string_view fetch_state = PENDING, std::string_view reason = PENDING_REASON);

// `_stamp`: null or zero gives none; a number is cut to whole seconds toward zero.
std::optional<std::int64_t> stamp(std::optional<double> retry_after);

// `_describe`: the card sentence of a result's origin (or source).
std::string describe(const ArtResult& result);

// The collaborators `configure` sets by name.
using Probe = std::function<bool()>;
using RefillProbe = std::function<std::vector<Json>()>;
using UpdateCallback = std::function<void()>;
using WallClock = std::function<double()>;
using OptionalTransport = std::optional<game_art_remote::Transport>;
using StorePath = std::optional<std::string>;
using RequestInterval = std::optional<double>;
// The Epic manifest of an executable: a record with `display_name` and
// `namespace`, or null.
using EpicLookup = std::function<Json(const std::string& exe_path)>;
using Setting = std::variant<Probe, RefillProbe, UpdateCallback, WallClock, OptionalTransport, StorePath,
                             RequestInterval, EpicLookup>;

struct Stats {
  std::uint64_t jobs = 0, attempts = 0, covers = 0, icons = 0, overflow = 0, requeued = 0, sweep_stops = 0;
  std::size_t queued = 0, snapshot = 0;
};
void to_json(Json& j, const Stats& s);

using Snapshot = std::unordered_map<std::string, ArtBlock>;

// A manual-reset event whose waits go through the platform clock.
class Signal {
 public:
  void set();
  void clear();
  bool is_set() const;
  std::stop_token token() const;

 private:
  mutable std::mutex m_;
  std::stop_source source_;
};

// What one online attempt observed, read only by its settlement.
struct Observed {
  std::optional<double> retry_after;
  int sent = 0;
  bool settled = false;
  bool network = false;
  bool cancelled = false;
};

struct GateAnswer {
  bool ok = false;
  std::string reason;
};

struct OnlineGate {
  bool allowed = false;
  std::string state;
  std::string reason;
  std::optional<double> retry_after;
};

class GameArtWorker {
 public:
  // `idle_s` and `tick_s` are set only here.
  explicit GameArtWorker(double idle_s = IDLE_SECONDS, double tick_s = TICK_SECONDS);
  ~GameArtWorker();
  GameArtWorker(const GameArtWorker&) = delete;
  GameArtWorker& operator=(const GameArtWorker&) = delete;

  // Sets each named collaborator exactly as passed (`activity_probe`,
  // `ready_probe`, `busy_probe`, `refill_probe`, `on_update`, `transport`,
  // `clock`, `store_path`, `request_interval_s`, `epic_lookup`); any other
  // name, or a value of the wrong kind, raises std::invalid_argument ("GameArtWorker.configure
  // got an unknown argument 'foo'") after the names before it were set.
  GameArtWorker& configure(std::initializer_list<std::pair<std::string_view, Setting>> settings);

  bool start();
  bool stop(double timeout_s = 5.0);
  bool running() const;
  bool enqueue(const Json& entry);
  std::size_t enqueue_all(const std::vector<Json>& entries);
  std::size_t queued() const;
  std::shared_ptr<const Snapshot> snapshot() const;
  ArtBlock entry(const std::string& key) const;
  void notify_activity();
  bool cancelled() const;
  GateAnswer gate();
  std::size_t drain(std::optional<std::size_t> limit = std::nullopt);
  Stats stats() const;
  // The ledger's path: the configured one, else STORE_NAME in the data folder.
  std::string state_path() const;

  // Tests of the process-wide worker: stops its thread and forgets its queue,
  // sweep, snapshot, breaker and kept ledger, as a new process would.
  void reset_for_testing();
  // The queued keys in queue order (diagnostics).
  std::vector<std::string> queued_keys() const;
  // `_next_job`: the next job of the sweep, refilling or refreshing it first.
  std::optional<ArtJob> next_job();
  // Parts the online half and the tests reach.
  bool pace();
  void requeue(const ArtJob& job);
  ArtBlock payload(const std::optional<ArtResult>& result, std::string_view state,
                   std::optional<std::string> reason = std::nullopt,
                   std::optional<double> retry_after = std::nullopt,
                   const std::optional<std::string>& fallback_name = std::nullopt) const;
  void run_one(const ArtJob& job);
  OnlineGate online_gate(const ArtJob& job);
  ArtBlock fetch_online(const ArtJob& job, const ArtResult& local,
                        const std::optional<std::string>& fallback);
  Json cursor();
  void set_cursor(const std::string& key);
  bool sweep_open();
  // The ledger as kept (schema, games, cursor), and whether it is in error.
  Json ledger();
  bool ledger_error();

 private:
  struct Collaborators {
    Probe activity_probe = [] { return false; };
    Probe ready_probe = [] { return true; };
    Probe busy_probe = [] { return false; };
    RefillProbe refill_probe;
    UpdateCallback on_update;
    OptionalTransport transport;
    WallClock clock;
    StorePath store_path;
    RequestInterval request_interval_s;
    EpicLookup epic_lookup;
  };
  Collaborators config() const;
  double now() const;
  double mono_now() const;
  void wait_on_stop(double seconds);
  void loop(std::stop_token);
  GateAnswer open_gate();
  std::optional<ArtJob> take_first_locked();
  void publish(const std::string& key, ArtBlock block);
  void publish_interrupted(const std::string& key, std::string_view state, std::string_view reason);
  bool enqueue_job(ArtJob job);

  // The online attempt.
  game_art_remote::Transport paced(const game_art_remote::Transport& inner, Observed& obs);
  ArtBlock attempt(const ArtJob& job, const ArtResult& local, const std::optional<std::string>& fallback,
                   const std::string& cache_key, Observed& obs, double deadline);
  ArtBlock no_steam_cover(const ArtJob& job, const ArtResult& local,
                          const std::optional<std::string>& fallback, const std::string& cache_key,
                          Observed& obs, double deadline, game_art_remote::Outcome outcome,
                          const game_art_remote::Reason& reason, std::optional<std::int64_t> appid);
  ArtBlock epic_only(const ArtJob& job, const ArtResult& local, const std::optional<std::string>& fallback,
                     const std::string& cache_key, Observed& obs, double deadline);
  std::pair<std::optional<ArtBlock>, std::string> fetch_epic(const ArtJob& job, const Json& manifest,
                                                             const ArtResult& local,
                                                             const std::optional<std::string>& fallback,
                                                             const std::string& cache_key, Observed& obs,
                                                             double deadline);
  Json epic_manifest(const ArtJob& job);
  ArtBlock settle(const ArtJob& job, Observed& obs, ArtBlock block);
  void note_no_answer(std::optional<double> retry_after);

  // The ledger.
  void load_state();
  bool save_state(const Json& state);
  bool record_attempt(const std::string& key, double at);
  void rollback_attempt(const std::string& key);
  void note_outcome(const std::string& key, std::optional<std::int64_t> appid, std::string_view outcome);
  std::optional<double> next_attempt_at(const std::string& key);

  const double idle_s_;
  const double tick_s_;

  mutable std::mutex config_m_;  // leaf: the collaborators
  Collaborators config_;

  // The worker lock (a leaf).
  mutable std::mutex m_;
  std::list<ArtJob> queue_;
  std::unordered_map<std::string, std::list<ArtJob>::iterator> index_;
  bool rescan_ = false;
  std::unordered_set<std::string> taken_;
  std::optional<double> next_refresh_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::jthread thread_;
  std::atomic<bool> alive_{false};
  std::mutex alive_m_;
  std::condition_variable alive_cv_;

  Signal stop_;
  Signal cancel_;
  std::atomic<double> last_activity_{-1.0};
  std::atomic<bool> seen_activity_{false};
  bool maintained_ = false;

  std::mutex pace_m_;  // the pacing lock (a leaf): the next request slot
  double next_slot_ = 0.0;

  core::RankedRecursiveMutex<core::LockRank::game_art_ledger> ledger_m_{"_STATE_LOCK of game_art_worker"};
  bool ledger_loaded_ = false;
  Json ledger_;
  std::optional<std::string> ledger_error_;

  int no_answer_run_ = 0;
  double sweep_resume_ = 0.0;

  std::atomic<std::uint64_t> jobs_{0}, attempts_{0}, covers_{0}, icons_{0}, overflow_{0}, requeued_{0},
      sweep_stops_{0};
};

// The process-wide worker: constructed at load with no collaborators; loading
// starts nothing.
extern GameArtWorker WORKER;

}  // namespace tavrin::art::game_art_worker
