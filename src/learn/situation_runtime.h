// Situational recall within one play session, and the durable evidence of
// situational learning.
//
// The evidence store keeps situational_evidence.json: per-workload paired
// measurements ("buckets"), recall holds and degraded-window episodes, all
// capped and aged. A session runtime holds the in-memory state of one play
// session: its configuration context, the last frame windows, the workload
// the game is in and how many windows in a row held it, the collector's state,
// game mode's recall and a timeline of recall events.
//
// Inputs are measurements only (frame windows and resource readings), never
// scene labels from inside a game. Nothing here runs a thread, enumerates
// processes or changes the machine.
//
// Lock order: PUBLICATION_LOCK, then a runtime's lock, then the store's lock.
// The store's write lock serialises whole saves; the file write runs outside
// the store's lock. Nothing blocking runs under a runtime's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/lock_order.h"

namespace tavrin::learn::situation_runtime {

using core::Json;

inline constexpr int VERSION = 1;
inline constexpr std::size_t MAX_BUCKETS = 128;
inline constexpr std::size_t MAX_PAIRS = 24;
inline constexpr std::size_t MAX_EPISODES = 64;
inline constexpr double MAX_AGE = 2592000.0;
inline constexpr std::size_t MAX_CONFIG_BYTES = 2097152;
inline constexpr std::size_t STORE_READ_BUDGET = 8388608;
inline constexpr double RECALL_HOLD_S = 86400.0;
inline constexpr double WINDOW_FRESHNESS_S = 35.0;
inline constexpr double EPISODE_SPACING_S = 30.0;
inline constexpr const char* EVIDENCE_FILE_NAME = "situational_evidence.json";
// A store file that exists but cannot be loaded is renamed aside to this name
// followed by the local time (YYYYmmdd-HHMMSS), so the next save does not
// overwrite evidence a transient fault or a newer format made unreadable.
inline constexpr const char* UNREADABLE_SUFFIX = ".unreadable-";

// True only for a finite JSON integer or real (never a truth value) at least
// `minimum`.
bool number(const Json& value, double minimum = 0.0);

// (pid, creation time, session id) of a frame window, or nothing: the frame
// must be a record with a `target` record whose pid is a whole number from 1
// to 4294967295, a non-blank `session_id`, and at least one of `created` and
// `create_time`, every one present a number >= 0.001 and all equal.
using TargetIdentity = std::tuple<std::uint32_t, double, std::string>;
std::optional<TargetIdentity> target_identity(const Json& frame);

// SHA-256 (64 lower-case hex digits) of the canonical JSON of `value`: keys
// sorted, no blanks, non-ASCII as \u escapes, reals in shortest round-trip
// form. A non-finite number raises std::invalid_argument.
std::string digest(const Json& value);

// Why a configuration context is not ready; rendered by context_message.
enum class ContextFault {
  waiting,                 // no context resolved yet
  no_reader,               // the game has no catalog title
  multiple,                // two distinct catalog files
  unavailable,             // no catalog file on this PC
  hardware_incomplete,     // the environment's hardware coverage is not complete
  over_budget,             // the file is larger than MAX_CONFIG_BYTES
  changed,                 // size or write time moved while it was read
  unreadable,              // the file could not be read
  executable_unavailable,  // the game's executable could not be looked at
  failed,                  // the key could not be formed
};
std::string_view context_message(ContextFault fault);

inline constexpr const char* CONTEXT_SCOPE = "saved configuration and observed presentation";
inline constexpr const char* CONTEXT_LIMITATION =
    "Unsaved in-game settings and scene identity are not observed.";

// The configuration context of a play session: {`version` 1, `ready`,
// `scope`, `limitation`, `reason` (null when ready), `key` when ready}.
// `path` is the game's executable, `environment` the learned model's
// environment fingerprint. For the title with a prepared saved-settings
// reader, that reader's context with `version` 1 (never ready). Otherwise
// ready only when the catalog names exactly one settings file on this PC, the
// hardware coverage is complete and the file (at most MAX_CONFIG_BYTES) reads
// without changing; the key is the digest of {`version`, `game` (lower case),
// `environment`, `image` [canonical executable path, size, write time in ns],
// `configuration` (SHA-256 hex of the file's bytes)}. The file is read for its
// hash only. Never raises.
Json resolve_context(std::string_view game, std::string_view path, const Json& environment);

// The measured workload scenario of a frame window and a resource sample
// {`cpu_band`, `gpu_work_band`, `game_ram_band`, `present_mode`,
// `sync_interval`, `tearing`}, or null when any signal is missing or mixed.
Json workload(const Json& frame, const Json& sample);

// The durable store of situational evidence.
class EvidenceStore {
 public:
  // Loads `path`; never raises for what the file holds.
  explicit EvidenceStore(std::string path);
  EvidenceStore(const EvidenceStore&) = delete;
  EvidenceStore& operator=(const EvidenceStore&) = delete;

  std::string key(std::string_view game, const Json& context, const Json& scenario,
                  std::string_view hog) const;
  static bool valid(const Json& pair);
  bool record(std::string_view game, const Json& context, const Json& scenario, std::string_view hog,
              const Json& pair);
  Json verdict(std::string_view game, const Json& context, const Json& scenario, std::string_view hog,
               std::optional<double> now = std::nullopt);
  void hold_recall(std::string_view game, const Json& context, const Json& scenario, std::string_view hog,
                   std::optional<double> now = std::nullopt);
  void episode(const Json& row);
  void clear();
  Json recent_episodes(std::optional<std::string> game = std::nullopt, int limit = 8) const;
  // Saves when anything changed since the last save; false on a failed save
  // (or when an unreadable file could not be set aside).
  bool flush();

  const std::string& path() const { return path_; }
  Json error() const;
  std::uint64_t pair_revision() const;
  std::uint64_t saved_revision() const;
  std::uint64_t revision() const;
  // Copies of the buckets and holds, in recency order.
  Json buckets() const;
  Json holds() const;

 private:
  void load();
  Json document() const;

  std::string path_;
  mutable core::RankedRecursiveMutex<core::LockRank::situation_store> lock_{"situation_store"};
  core::RankedMutex<core::LockRank::situation_save> write_lock_{"situation_save"};
  std::uint64_t revision_ = 0;
  std::uint64_t saved_revision_ = 0;
  std::uint64_t pair_revision_ = 0;
  Json error_;
  Json buckets_ = Json::object();
  Json holds_ = Json::object();
  std::deque<Json> episodes_;
  // An unreadable file still to be set aside before the next write.
  bool set_aside_pending_ = false;
};

// One play session's situational state. Every field is guarded by lock();
// game mode and the collector take it and set some fields themselves.
class SessionRuntime {
 public:
  SessionRuntime(std::string game, std::string session_id, std::uint32_t pid, std::optional<double> created,
                 EvidenceStore& store, const Json& target = Json());
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  using Lock = core::RankedRecursiveMutex<core::LockRank::situation_runtime>;
  Lock& lock() const { return lock_; }

  void invalidate(const std::string& reason);
  void update_context(const Json& context);
  bool observe(const Json& frame, const Json& observations, const Json& now);
  Json binding(double now, int minimum_stable = 2) const;
  Json capture() const;
  void record_event(const std::string& kind, const std::string& reason, const Json& details = Json::object());
  Json report_snapshot() const;
  Json status() const;

  // Fields others read and write under lock().
  const std::string game;
  const std::string session_id;
  const std::uint32_t pid;
  const std::optional<double> created;
  EvidenceStore& store;
  Json target;
  Json context;
  std::deque<Json> history;
  std::deque<Json> frames;
  std::deque<Json> pending;
  std::deque<std::string> seen;
  Json current;
  int stable = 0;
  std::string reason = "Waiting for complete performance windows";
  Json collector = Json{{"state", "starting"}};
  Json capture_policy;
  Json evidence = Json::array();
  std::deque<Json> events;
  Json workload_totals = Json::object();
  std::uint64_t epoch = 0;
  std::uint64_t observation_generation = 0;
  Json recall;
  double last_recall = -std::numeric_limits<double>::infinity();
  double last_episode = -std::numeric_limits<double>::infinity();
  std::optional<double> last_decision_window;
  std::optional<double> last_candidate_window;

  static constexpr std::size_t MAX_HISTORY = 6;
  static constexpr std::size_t MAX_FRAMES = 16;
  static constexpr std::size_t MAX_PENDING = 16;
  static constexpr std::size_t MAX_SEEN = 128;
  static constexpr std::size_t MAX_EVENTS = 64;
  static constexpr std::size_t MAX_WORKLOADS = 16;

 private:
  void clear_workload();
  mutable Lock lock_{"situation_runtime"};
};

}  // namespace tavrin::learn::situation_runtime
