/*
 * Sets how often telemetry samples and what it keeps: a tier becomes an interval and a ring size,
 * and a frame stamp is admitted only if it moves time forward. ObserverGrid works as a loop of two
 * calls: wait_s aims a wait just after an expected observer sample, and the next harvested call
 * judges that aim and adapts the lag. OverheadLadder collects cost figures into time windows in
 * feed and changes state through step, which hands the caller the transition to act on.
 */
#include "capture/telemetry_ladder.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/capacity.h"
#include "core/number_format.h"

namespace tavrin::capture::telemetry_ladder {

int base_interval_ms(const std::optional<std::string>& tier) {
  if (!tier) {
    try {
      const int ms = core::capacity::telemetry_interval_ms();
      return ms > 0 ? ms : DEFAULT_INTERVAL_MS;
    } catch (const std::exception&) {
      return DEFAULT_INTERVAL_MS;
    }
  }
  if (*tier == "low") return 1000;
  if (*tier == "minimal") return 2000;
  return DEFAULT_INTERVAL_MS;  // "high", "mid" and any other name
}

// The floor of 1 avoids a division by zero. An interval of 500 gives 1216 places, 2000 gives 316.
std::size_t system_ring_cap(int base_interval_ms) {
  return static_cast<std::size_t>(600000 / std::max(1, base_interval_ms)) + 16;
}

namespace {

std::optional<double> admissible(std::optional<double> t, std::optional<double> last_accepted) {
  if (!t || !std::isfinite(*t) || *t < 0) return std::nullopt;
  if (last_accepted && *t <= *last_accepted) return std::nullopt;
  return t;
}

}  // namespace

std::optional<double> admissible_stamp(const Json& row, std::optional<double> last_accepted) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find("qpc_ms");
  if (it == row.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
  return admissible(it->get<double>(), last_accepted);
}

std::optional<double> admissible_stamp(const FrameRecord& row, std::optional<double> last_accepted) {
  return admissible(row.real(FrameKey::qpc_ms), last_accepted);
}

void ObserverGrid::harvested(std::optional<double> sample_t_s) {
  if (sample_t_s && !std::isfinite(*sample_t_s)) sample_t_s.reset();
  if (aimed_ && sample_t_s) {
    const double cap = std::max(GRID_LAG_MIN_S, std::min(GRID_LAG_MAX_S, grid_s_ / 10));
    // More than a quarter step early counts as a miss: on a 0.5 s grid aimed at 10.5, a stamp of
    // 10.0 doubles the lag from 0.003 to 0.006.
    if (*sample_t_s < *aimed_ - grid_s_ / 4)
      lag_s_ = std::min(cap, lag_s_ * 2);
    else
      lag_s_ = std::max(GRID_LAG_MIN_S, lag_s_ * 0.9);
  }
  // Cleared even when no sample came, so an aim is judged at most once.
  aimed_.reset();
  if (sample_t_s) sample_t_ = sample_t_s;
}

double ObserverGrid::wait_s(double plain_wait_s, double interval_s, double now_s, double steady_s) {
  aimed_.reset();
  const std::optional<std::pair<double, double>> before = last_now_;
  // Stored ahead of the early returns, so the next drift check spans just one call.
  last_now_ = std::make_pair(now_s, steady_s);
  if (!sample_t_ || !(grid_s_ > 0) || !(interval_s > 0) || !std::isfinite(now_s) ||
      !std::isfinite(plain_wait_s))
    return plain_wait_s;
  // The two clocks must run together, or a phase on one is none on the other.
  if (before) {
    const double observer_step = now_s - before->first, loop_step = steady_s - before->second;
    if (std::fabs(observer_step - loop_step) > 0.01 + 0.05 * std::fabs(loop_step)) return plain_wait_s;
  }
  const double steps = interval_s / grid_s_;
  const double whole = std::round(steps);
  if (whole < 1 || std::fabs(steps - whole) > 1e-3 * steps) return plain_wait_s;
  // An observer whose newest sample is older than two steps keeps no grid now.
  const double age = now_s - *sample_t_;
  if (age < -0.001 || age > 2 * grid_s_) return plain_wait_s;
  const double wake = now_s + plain_wait_s;
  // With a sample at 10.0, grid 0.5, lag 0.003, now 10.1 and a plain wait of 0.45, the wake at
  // 10.55 rounds to point 10.5 and the wait becomes 0.403.
  double point = *sample_t_ + std::round((wake - lag_s_ - *sample_t_) / grid_s_) * grid_s_;
  // A point already past would give a negative wait.
  if (point + lag_s_ < now_s) point += grid_s_;
  const double wait = point + lag_s_ - now_s;
  if (std::fabs(wait - plain_wait_s) > grid_s_ / 2) return plain_wait_s;
  aimed_ = point;
  return wait;
}

double OverheadLadder::multiplier() const {
  for (std::size_t i = 0; i < STATES.size(); ++i)
    if (STATES[i] == state_) return STATE_MULTIPLIERS[i];
  return 1.0;
}

std::optional<Step> OverheadLadder::feed(std::optional<double> figure, double now_s) {
  if (!figure || !std::isfinite(*figure)) return std::nullopt;
  if (!window_start_) window_start_ = now_s;
  window_.push_back(*figure);
  if (now_s - *window_start_ < OVERHEAD_WINDOW_S) return std::nullopt;

  std::sort(window_.begin(), window_.end());
  const std::size_t n = window_.size();
  // Nearly the 95th percentile; with 20 figures or fewer it is the largest.
  const double s = window_[std::min(n - 1, n * 95 / 100)];
  last_stat_ = s;
  ++windows_closed_;
  window_.clear();
  window_start_ = now_s;

  const std::string stat = core::number_format::fixed(s, 3);
  if (s > budget_) {
    ++over_;
    under_half_since_.reset();
    if (over_ >= STEP_DOWN_WINDOWS) {
      over_ = 0;
      return step(
          +1, std::string("CPU ") + stat + "% over " + core::number_format::shortest(budget_) + "% budget");
    }
    return std::nullopt;
  }
  over_ = 0;
  // Between half and full budget the state holds, but both streaks restart: at budget 0.5, windows
  // of 0.6, 0.4, 0.6 cause no step down.
  if (s > budget_ / 2) {
    under_half_since_.reset();
    return std::nullopt;
  }
  if (!under_half_since_) {
    under_half_since_ = now_s;
    return std::nullopt;
  }
  if (now_s - *under_half_since_ < RECOVER_AFTER_S) return std::nullopt;
  // Each further step up needs a new low streak, timed from the close of its first low window.
  under_half_since_.reset();
  return step(-1, std::string("CPU ") + stat + "% sustained under half budget");
}

std::optional<Step> OverheadLadder::step(int direction, std::string reason) {
  std::size_t at = 0;
  while (at < STATES.size() && STATES[at] != state_) ++at;
  // At either end of the ladder nothing changes and no step is reported.
  if (direction > 0 && at + 1 >= STATES.size()) return std::nullopt;
  if (direction < 0 && at == 0) return std::nullopt;
  const std::size_t to = direction > 0 ? at + 1 : at - 1;
  Step s{state_, std::string(STATES[to]), std::move(reason), to + 1 == STATES.size()};
  state_ = s.to;
  return s;
}

}  // namespace tavrin::capture::telemetry_ladder
