// The game-session demand panel: what the system knows right now about the
// running game's demand on the machine (whether workload recording is on,
// which system-wide readings are fresh, which are under sustained pressure,
// whether frame capture is permitted, whether an automatic adjustment is
// active or awaits restoration), composed into one fixed display record with
// a label, a detail sentence and how long the record stays valid.
//
// Display only: nothing here loads a store, measures or decides an action.
// The composition is pure; the cache recomposes only when its inputs change,
// its deadline passes or a clock jumps, so an unchanged read costs one
// comparison and one copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::game::demand_state {

using core::Json;

// Lifetimes of the facts the panel rests on, in seconds.
inline constexpr double READING_LIFETIME_S = 20.0;
inline constexpr double FRAME_LIFETIME_S = 35.0;
inline constexpr double CONTEXT_LIFETIME_S = 15.0;
inline constexpr double POLICY_LIFETIME_S = 10.0;

inline constexpr const char* BASE_DETAIL =
    "System-wide readings do not identify match stages or main-thread pressure. High GPU engine usage can "
    "be normal; memory usage does not prove paging. This status does not establish an FPS improvement.";
inline constexpr const char* BLOCKED_DETAIL = "Frame capture is blocked on this path. ";
inline constexpr const char* STALE_DETAIL = "Readings expired. Waiting for the existing game watcher. ";
inline constexpr const char* RECOVERY_DETAIL =
    "The runtime reports an adjustment still awaiting restoration. ";

// The facts one composition rests on; equal inputs compose equal records, so
// they are the cache's key. Times are wall-clock seconds except
// `policy_issued`, which is monotonic.
struct DemandInputs {
  std::string game;
  std::string session_id;
  std::optional<std::uint32_t> pid;
  std::optional<double> created;
  bool active = false;
  bool enabled = false;
  bool single_game = false;
  std::uint64_t resource_revision = 0;
  std::string resource_game;
  std::string resource_session;
  std::string resource_state = "waiting";
  std::optional<double> observed_at;
  std::optional<double> window_start;
  std::vector<std::string> coverage;
  std::vector<std::string> pressure;
  bool problem = false;
  std::optional<double> frame_end;
  std::string frame_health = "unknown";
  bool context_ready = false;
  std::optional<double> context_checked;
  std::string collector_state = "unavailable";
  std::optional<bool> policy_allowed;
  std::optional<double> policy_issued;
  bool recall_active = false;
  bool recovery_pending = false;

  bool operator==(const DemandInputs&) const = default;
};

// True when `stamp` is a finite number with 0 <= now - stamp < lifetime.
bool fresh(const std::optional<double>& stamp, double now, double lifetime);

// The record without the cache's keys (`revision`, `sequence`, `sent_at`,
// `age_seconds`, `valid_for_seconds`) and its deadline on the monotonic clock
// (infinity: it does not expire). Pure.
std::pair<Json, double> compose_demand(const DemandInputs& inputs, double now, double monotonic);

// One live composition with its key and counters. The caller serialises
// access; every read answers a fresh copy.
class DemandCache {
 public:
  Json read(const DemandInputs& inputs, double now, double monotonic);

  std::uint64_t revision() const { return revision_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  std::optional<DemandInputs> key_;
  Json record_;
  double deadline_ = 0.0;
  std::optional<double> last_now_, last_monotonic_;
  std::uint64_t revision_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace tavrin::game::demand_state
