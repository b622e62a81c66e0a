// The telemetry's own bookkeeping, kept apart from its threads so it can be
// driven by a test clock: the sampling interval a capacity tier gives, the
// rings bounded by duration and by item count, which frame stamps may enter
// the frame ring, and the overhead ladder that steps sampling down when its
// own cost stays over budget and back up when it stays well under it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/presentmon.h"
#include "core/json_text.h"

namespace tavrin::capture::telemetry_ladder {

using core::Json;

inline constexpr std::array<std::string_view, 4> STATES = {"normal", "reduced", "minimal",
                                                           "periodic_presentmon_fallback"};
inline constexpr std::array<double, 4> STATE_MULTIPLIERS = {1.0, 2.0, 4.0, 4.0};
inline constexpr double FRAME_RING_MIN_S = 120;
inline constexpr std::size_t FRAME_RING_CAP = 43200;  // 360 frames a second for 120 s
inline constexpr double SYSTEM_RING_MIN_S = 600;
inline constexpr double OVERHEAD_WINDOW_S = 10.0;
inline constexpr double CPU_BUDGET_PCT = 0.5;
inline constexpr int STEP_DOWN_WINDOWS = 2;
inline constexpr double RECOVER_AFTER_S = 60.0;
inline constexpr std::size_t STATE_HISTORY = 64;
inline constexpr int DEFAULT_INTERVAL_MS = 500;

// The base interval of a named tier (500 for a name outside the four); without
// a name the capacity service's telemetry interval, or 500 when it fails.
int base_interval_ms(const std::optional<std::string>& tier);
// floor(600000 / base) + 16.
std::size_t system_ring_cap(int base_interval_ms);

// Whether a row's `qpc_ms` may enter the frame ring after the last accepted
// stamp: a finite number (no truth value) of at least zero, strictly later.
std::optional<double> admissible_stamp(const Json& row, std::optional<double> last_accepted);
std::optional<double> admissible_stamp(const FrameRecord& row, std::optional<double> last_accepted);

// A ring bounded by a duration and a hard item cap (a duration alone would be
// unbounded memory at an unbounded arrival rate), oldest first, under its own
// lock. Items arrive in time order. The pairs live in one circular buffer
// with room for the cap: a frame ring takes hundreds of items a second, and a
// node per item would be an allocation per frame.
template <typename T>
class TimeRing {
 public:
  TimeRing(double duration_s, std::size_t cap) : duration_ms_(duration_s * 1000.0), cap_(cap) {}
  void add(T item, double t_ms) {
    std::lock_guard lock(mu_);
    add_locked(std::move(item), t_ms);
  }
  // items[i] added under times[i], in order, as add would add them one by one,
  // under one taking of the lock: a tick hands its frames over in one batch,
  // each moved once, straight into its place.
  void add_all(std::span<T> items, std::span<const double> times) {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(items.size(), times.size());
    for (std::size_t i = 0; i < n; ++i) add_locked(std::move(items[i]), times[i]);
  }
  // The items with start <= t <= end (either bound may be absent), oldest first.
  std::vector<T> window(std::optional<double> start = std::nullopt,
                        std::optional<double> end = std::nullopt) const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    if (!start && !end) out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      const auto& [t, item] = at(i);
      if ((!start || t >= *start) && (!end || t <= *end)) out.push_back(item);
    }
    return out;
  }
  void trim(double now_ms) {
    std::lock_guard lock(mu_);
    while (count_ > 0 && slots_[head_].first < now_ms - duration_ms_) {
      slots_[head_].second = T{};  // what the item holds is let go now
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    if (count_ == 0) head_ = 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  std::size_t cap() const { return cap_; }

 private:
  void add_locked(T&& item, double t_ms) {
    if (cap_ == 0) return;
    if (count_ < slots_.size()) {
      auto& slot = slots_[(head_ + count_) % slots_.size()];
      slot.first = t_ms;
      slot.second = std::move(item);
      ++count_;
    } else if (slots_.size() < cap_) {
      // Room is made at the end: the held pairs are put in order first.
      if (head_ != 0) {
        std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
        head_ = 0;
      }
      // Room for the whole cap at once: the pages are only touched as items
      // arrive, and no held item is ever moved to a larger buffer.
      if (slots_.capacity() < cap_) slots_.reserve(cap_);
      slots_.emplace_back(t_ms, std::move(item));
      ++count_;
    } else {
      // Full: the oldest pair is pushed out and its place takes the new one.
      slots_[head_].first = t_ms;
      slots_[head_].second = std::move(item);
      head_ = (head_ + 1) % slots_.size();
      ++dropped_;
    }
  }
  // The i-th oldest pair (i below count_).
  const std::pair<double, T>& at(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  mutable std::mutex mu_;
  double duration_ms_;
  std::size_t cap_;
  std::vector<std::pair<double, T>> slots_;
  std::size_t head_ = 0;   // the oldest pair's place
  std::size_t count_ = 0;  // pairs held
  std::size_t dropped_ = 0;
};

// Where the loop's waits end when it harvests an observer that samples on a
// fixed grid: a short lag after the observer's sample of the same moment, so
// that the tick finds that sample just published (never the one it already
// took) and wakes while what it reads is still warm from the observer's pass;
// on a host where a thread woken from a long sleep pays several times for
// each file and page it touches, that is a fifth of a tick. It only moves the
// phase: a wait ends at most half a grid step from where the plain wait would,
// the loop still ticks once per interval, and a loop whose interval is not a
// whole number of grid steps (a governor's stretch), an observer that keeps no
// grid, or a clock that does not run with the loop's, leaves the plain wait.
// Not thread-safe: the loop's own.
inline constexpr double GRID_LAG_MIN_S = 0.003;
inline constexpr double GRID_LAG_MAX_S = 0.05;

class ObserverGrid {
 public:
  explicit ObserverGrid(double grid_s) : grid_s_(grid_s) {}
  // The stamp of the sample a tick harvested (seconds on the observer's clock),
  // or nothing when it harvested none. A tick that was aimed at a sample and
  // found an older one lengthens the lag (doubled, up to GRID_LAG_MAX_S or a
  // tenth of a step); one that found it lets the lag ease back.
  void harvested(std::optional<double> sample_t_s);
  // The wait after a tick: `plain_wait_s` moved onto the grid, or as it is.
  // `now_s` is now on the observer's clock, `steady_s` on the loop's.
  double wait_s(double plain_wait_s, double interval_s, double now_s, double steady_s);
  double lag_s() const { return lag_s_; }

 private:
  double grid_s_;
  double lag_s_ = GRID_LAG_MIN_S;
  std::optional<double> sample_t_;                     // the newest stamp harvested
  std::optional<double> aimed_;                        // the grid point the last wait ended after
  std::optional<std::pair<double, double>> last_now_;  // (observer clock, loop clock)
};

// A step the ladder took: the states, and the reason.
struct Step {
  std::string from;
  std::string to;
  std::string reason;
  // The step enters the last state, where the continuous stream is stopped.
  bool stops_stream = false;
};

// The overhead ladder. Not thread-safe: the coordinator guards it.
class OverheadLadder {
 public:
  explicit OverheadLadder(double budget_pct = CPU_BUDGET_PCT) : budget_(budget_pct) {}

  // One tick's budget figure at monotonic time `now_s` (absent: ignored, it
  // neither counts nor opens a window). Answers the step taken, if any.
  std::optional<Step> feed(std::optional<double> figure, double now_s);

  const std::string& state() const { return state_; }
  double multiplier() const;
  int over_windows() const { return over_; }
  std::size_t windows_closed() const { return windows_closed_; }
  std::optional<double> last_statistic() const { return last_stat_; }
  double budget_pct() const { return budget_; }

 private:
  std::optional<Step> step(int direction, std::string reason);

  double budget_;
  std::string state_{STATES[0]};
  int over_ = 0;
  std::optional<double> under_half_since_;
  std::optional<double> window_start_;
  std::vector<double> window_;
  std::optional<double> last_stat_;
  std::size_t windows_closed_ = 0;
};

}  // namespace tavrin::capture::telemetry_ladder
