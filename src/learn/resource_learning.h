// Resource learning: bounded observations of system resource pressure per
// game, apart from frame evidence. The learner takes the machine-wide CPU,
// memory and GPU readings game mode samples on each watcher tick of a play
// session, finds sustained periods of high use with hysteresis (enter and
// exit marks, a minimum span, three recovered rows to close, a cooldown
// after), records each as a pressure episode with the windows that led up to
// it, and keeps a small history per game in resource_learning.json.
//
// It never polls a process, captures frames, changes a setting or claims a
// frame-rate benefit: every record names the system counters as its source
// and every status says frame metrics are not available on this path.
//
// A saved file that breaks any rule of its format is never overwritten:
// storage stays blocked (observation goes on in memory) until the user
// clears the history. No method raises.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/lock_order.h"
#include "observe/resource_sampling.h"

namespace tavrin::learn::resource_learning {

using core::Json;

inline constexpr std::array<const char*, 3> FIELDS = {"cpu_pct", "memory_pct", "gpu_pct"};
inline constexpr std::array<double, 3> ENTER = {90.0, 90.0, 95.0};
inline constexpr std::array<double, 3> EXIT = {82.0, 85.0, 88.0};
inline constexpr std::array<const char*, 3> NAMES = {"CPU", "Memory", "GPU"};
// The names the live snapshot gives the fields.
inline constexpr std::array<const char*, 3> SNAPSHOT_NAMES = {"cpu", "memory", "gpu_3d_engine"};
inline constexpr std::array<const char*, 3> ADVICE = {
    "Review unnecessary background work before a future session. Total CPU usage does not identify which "
    "program caused it.",
    "Review memory use before a future session. High memory use alone does not establish paging or a game "
    "slowdown.",
    "High use of the busiest reported 3D engine can be normal during play. This is not total GPU use. Review "
    "in-game graphics settings only if you also notice a problem.",
};
inline constexpr std::size_t MAX_GAMES = 8;
inline constexpr std::size_t MAX_EPISODES = 24;
inline constexpr std::size_t MAX_SESSIONS = 16;
inline constexpr std::size_t MAX_WINDOWS = 12;
inline constexpr std::size_t MAX_BUILDUP = 4;
inline constexpr std::size_t MAX_BYTES = 524288;
inline constexpr double MAX_AGE_S = 2592000.0;
inline constexpr double MAX_GAP_S = 20.0;
inline constexpr std::size_t MIN_SAMPLES = 3;
inline constexpr double MIN_DURATION_S = 4.0;
inline constexpr double COOLDOWN_S = 30.0;
inline constexpr std::size_t LIVE_ROWS = 6;
inline constexpr std::size_t CANDIDATE_ROWS = 6;
inline constexpr std::int64_t SAMPLE_CAP = 10000000;
// Longest texts of the text rule.
inline constexpr std::size_t MAX_GAME_CHARS = 160;
inline constexpr std::size_t MAX_SESSION_CHARS = 128;
inline constexpr std::size_t MAX_ID_CHARS = 32;
inline constexpr std::size_t MAX_REASON_CHARS = 240;
inline constexpr const char* STORE_FILE = "resource_learning.json";
inline constexpr const char* SOURCE = "system_counters";

inline constexpr const char* DAMAGED_ERROR =
    "Saved resource observations could not be read. Clear this history before saving new observations.";
inline constexpr const char* SAVE_ERROR =
    "Resource observations could not be saved. Monitoring can continue in memory.";

// The text rule of names and ids: 1 to `limit` characters, no blank at either
// end, nothing below the space character.
bool valid_text(std::string_view text, std::size_t limit);

// Whether a whole store document meets every rule of the file; `why` names
// the first rule broken.
bool valid_store(const Json& store, std::string* why = nullptr);

// One accepted sample: its time and the three readings (FIELDS order).
struct ResourceRow {
  double ts = 0;
  std::array<std::optional<double>, 3> v;
};
// A row under pressure considered for a new episode, with its pressure fields.
struct PressureCandidate {
  ResourceRow row;
  std::vector<std::size_t> pressure;
};
// The live state of the one play session observed.
struct LiveObservation {
  std::string game, session_id;
  std::int64_t samples = 0;
  std::optional<ResourceRow> latest;
  std::deque<ResourceRow> rows;
  std::deque<Json> windows;
  std::deque<PressureCandidate> candidates;
  std::optional<std::string> episode_id;
  int recovery = 0;
  std::optional<double> cooldown_until;
  std::string state, reason;
  std::vector<std::size_t> pressure;  // the open episode's fields
};

class ResourceLearning {
 public:
  // Loads the store at `path` (default: resource_learning.json in the data folder).
  explicit ResourceLearning(std::optional<std::string> path = std::nullopt);
  ResourceLearning(const ResourceLearning&) = delete;
  ResourceLearning& operator=(const ResourceLearning&) = delete;

  // Feeds one sample (`ts`, `cpu_pct`, `memory_pct`, `gpu_pct`); false when
  // the names or the sample are refused, true otherwise (warming up too).
  bool observe(std::string_view game, std::string_view session_id, const Json& sample);
  bool observe(std::string_view game, std::string_view session_id, const observe::ResourceSample& sample);
  // Interrupts the continuity of that live session.
  void break_session(std::string_view session_id, std::string_view reason);
  // Ends that live session.
  void finish(std::string_view session_id);
  // The demand status's small display input, taken without waiting for the
  // lock: nothing (null) while it is busy.
  Json live_snapshot();
  // The revision of what live_snapshot shows, taken without waiting for the
  // lock: nothing while it is busy. Every change of the live state moves it.
  std::optional<std::uint64_t> try_live_revision();
  // The saved history and live state of one game (both arguments optional).
  Json status(const std::optional<std::string>& game = std::nullopt,
              const std::optional<std::string>& session_id = std::nullopt);
  // Forgets everything, accepts a damaged file as acknowledged, and saves.
  bool clear();
  // Saves when anything changed.
  bool flush();

  using StateLock = core::RankedRecursiveMutex<core::LockRank::resource_state>;

  const std::string& path() const { return path_; }
  // Tests: holds the state lock for the caller's scope, and runs `hook` in
  // every save after the temporary file is written, before it is committed.
  [[nodiscard]] std::unique_lock<StateLock> hold_state_for_testing() {
    return std::unique_lock<StateLock>(lock_);
  }
  void set_after_write_hook_for_testing(std::function<void()> hook) { after_write_ = std::move(hook); }
  // A copy of the store in memory.
  Json store() const;
  std::uint64_t live_revision() const;

 private:
  using Row = ResourceRow;
  using Candidate = PressureCandidate;
  using Live = LiveObservation;

  void load();
  void prune(double now);
  void interrupt(std::string reason);
  Json window_of(const std::deque<Row>& rows) const;
  Json* open_episode();
  Json live_record(const Live& live) const;

  using SaveLock = core::RankedMutex<core::LockRank::resource_save>;
  mutable StateLock lock_{"_lock of ResourceLearning"};
  SaveLock save_lock_{"_save_lock of ResourceLearning"};

  std::string path_;
  Json store_;
  std::optional<Live> live_;
  std::uint64_t revision_ = 0, saved_revision_ = 0, live_revision_ = 0, generation_ = 0;
  bool blocked_ = false;
  std::optional<std::string> storage_error_;
  std::function<void()> after_write_;
};

}  // namespace tavrin::learn::resource_learning
