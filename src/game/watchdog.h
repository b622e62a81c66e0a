// The retired watchdog. It once ran an always-optimized background loop; what
// remains answers its status, keeps the user's saved thresholds and the
// historical counters, and refuses to start. It never starts a thread, writes
// a setting, trims memory or purges a cache: the application builds it among
// its engines so that the old switches and the quit can still ask it.
//
// Its thresholds live in "watchdog_config.json" in the data folder, one object
// with `interval_s`, `ram_threshold` and `purge_cooldown_s` (whole numbers, in
// that order, indented by two blanks), written through the link-safe atomic
// writer.
//
// Threads: request threads, the mode transition and the shutdown worker may
// call it at once; one leaf lock guards its fields, and a second one keeps
// each save whole, so the file always holds what memory holds.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"

namespace tavrin::game {

inline constexpr std::string_view kWatchdogConfigName = "watchdog_config.json";
inline constexpr std::string_view kLegacyAutomationRetired = "legacy_automation_retired";
inline constexpr std::string_view kWatchdogUnavailable =
    "Automatic maintenance is unavailable in this build.";
inline constexpr std::string_view kWatchdogRetiredText = "unavailable: legacy automatic recipes are retired";
inline constexpr std::string_view kWatchdogStopped = "Watchdog stopped";
inline constexpr std::string_view kAutomaticRecipesOff = "Automatic recipes are off";

// A larger file is damaged, not read.
inline constexpr std::size_t kWatchdogConfigLimit = 64 * 1024;

// The clamps set_config applies (loaded values are taken as stored).
inline constexpr int kIntervalMin = 5, kIntervalMax = 600;
inline constexpr int kRamThresholdMin = 50, kRamThresholdMax = 99;
inline constexpr int kPurgeCooldownMin = 30, kPurgeCooldownMax = 3600;

// (success, message), as the watchdog's operations answer.
using WatchdogAnswer = std::pair<bool, std::string>;

class WatchdogEngine {
 public:
  // The defaults, then whatever the saved file holds (see load_config).
  explicit WatchdogEngine(int interval_s = 20, int ram_threshold = 85, int purge_cooldown_s = 300);

  // The status record: always off and unavailable, with the saved thresholds
  // and the counters.
  core::Json status() const;

  // Stores new thresholds: each given value (absent or null: keep the current
  // one) must be a JSON number other than a boolean, is truncated toward zero
  // and clamped (interval 5..600 s, memory threshold 50..99 %, purge cool-down
  // 30..3600 s); then the three current values are saved. A value that is not
  // a number throws std::invalid_argument before anything changes. A failed
  // save is logged ("Watchdog config save failed: ...") and does not fail the
  // call. Answers the status after the change.
  core::Json set_config(const core::Json* interval_s, const core::Json* ram_threshold,
                        const core::Json* purge_cooldown_s);

  // Refuses: (false, the retired text); starts nothing.
  WatchdogAnswer start();
  // (true, "Watchdog stopped"): clears the running flag.
  WatchdogAnswer stop();
  // Enabling is refused with the retired text; disabling answers (true,
  // "Automatic recipes are off"). Either way the watchdog stays stopped.
  WatchdogAnswer set_always_optimized(bool enabled);

  // The current thresholds (interval, memory threshold, purge cool-down).
  struct Thresholds {
    int interval_s = 0;
    int ram_threshold = 0;
    int purge_cooldown_s = 0;
  };
  Thresholds thresholds() const;

 private:
  void load_config();
  void save_config(const Thresholds& values);
  void mark_retired();

  mutable std::mutex lock_;  // leaf: guards the fields below
  std::mutex save_lock_;     // held across one change and its save (the commit lock nests inside)
  bool running_ = false;
  bool always_optimized_ = false;
  Thresholds values_;
  int heals_total_ = 0, trims_total_ = 0, purges_total_ = 0;
  std::optional<double> last_tick_, last_heal_, last_purge_;
  std::string last_action_ = "idle";
  std::optional<std::string> last_suppressed_;
  bool mode_suppressed_ = false;
};

// WATCHDOG, the one instance of the process: built by build_watchdog (the
// engine table's "WATCHDOG" slot, at start-up before any thread uses it);
// null before. A second build keeps the first.
WatchdogEngine* watchdog();
WatchdogEngine& build_watchdog();
// Forgets the instance so the next build loads again (tests only).
void reset_watchdog_for_testing();

}  // namespace tavrin::game
