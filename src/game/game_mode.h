// Game mode's privileged steps for a play session: the program's own timer
// request, the system-wide timer switch and the multimedia class scheduler
// (MMCSS) profile, each answering an honest step record. Writability is
// probed, never assumed from elevation: a key this process may not write reads
// "needs_admin", an undecidable probe "unknown", and neither writes anything
// or passes for success. The registry values go through game_recovery's
// journal; the timer request lives in process memory and ends with the
// process, as Windows drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/action_results.h"
#include "core/requirement.h"
#include "game/game_recovery.h"

namespace tavrin::game::game_mode {

using core::Json;
namespace rq = core::requirement;

inline constexpr std::uint32_t kGameTimerRequest = 6000;  // 0.6 ms, in 100 ns units
inline constexpr int kFirstGlobalTimerBuild = 22621;      // Windows 11 22H2
inline constexpr const char* kGlobalTimerAction =
    "System-wide timer resolution (GlobalTimerResolutionRequests)";
inline constexpr const char* kMmcssApplyAction = "MMCSS game profile";
inline constexpr const char* kMmcssRestoreAction = "MMCSS restore to captured originals";
inline constexpr int kMmcssApply = 3;
inline constexpr int kMmcssRestore = 4;

// A refused or failed change of the program's timer request.
class TimerRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one privileged step answers. The state decides; its name and its tag
// ("[OK]", "[NEEDS ADMIN]", ...) are renderings of it. Members left empty are
// not part of the record.
struct StepRecord {
  std::optional<bool> ok;
  rq::State state = rq::State::unknown;
  std::optional<std::string> action;
  std::string reason;
  std::optional<std::string> message;
  std::optional<int> attempted;
  std::optional<int> applied;
  std::optional<bool> recovery_pending;
  std::optional<bool> blocking;
  std::optional<bool> needs_admin;
  bool writes = false;  // carries the (empty) list of writes

  // The record of a game_recovery answer.
  static StepRecord of(const game_recovery::Result& r);
};
void to_json(Json& j, const StepRecord& r);

// Sets the program's own timer request to `request` (100 ns units, 1 to
// 100000), or releases it when absent. True, or raises TimerRequestError:
// "Invalid timer request", "Game timer release failed" (the request stays
// recorded as held) or "Game timer request failed" (the previous request put
// back where Windows takes it).
bool game_process_timer(std::optional<std::int64_t> request = std::nullopt);
// The request held now, if any.
std::optional<std::uint32_t> game_timer_requested();

// The launch's timer step (apply) and the exit's (restore).
StepRecord set_timer_resolution(std::uint32_t resolution_100ns, bool restore = false);

// True only for a record whose `ok` is exactly true.
bool restore_verified(const Json& result);
bool restore_verified(const StepRecord& result);

// Whether the MMCSS keys may be written by this process now; no side effects.
std::pair<rq::State, std::string> mmcss_requirement();

// The MMCSS step: kMmcssApply applies the game profile, kMmcssRestore puts
// back the captured originals (never gated by the probe).
StepRecord write_mmcss(int index, const std::string& action);
StepRecord apply_mmcss_game_profile();
StepRecord restore_mmcss_profile();

// For each row of MMCSS_PROFILE: what the registry holds now, never a default.
Json mmcss_observed();

// Forgets the held request without a call, as a new process starts. For tests.
void reset_timer_for_testing();

}  // namespace tavrin::game::game_mode
