// Cadence governor: one CPU budget for all of the system's periodic background
// loops. Each loop registers under a name, reports the CPU and wall seconds of every
// tick, and asks how long to sleep before the next. When the projected total duty
// (the sum over loops of CPU seconds per tick / seconds between ticks) exceeds the
// cap, the governor doubles the interval of the worst governed loop until the total
// is back under the target; at or below the target it halves one stretched loop back
// per recomputation. It only does arithmetic on the numbers it is handed.
//
// Every public operation is noexcept: a fault here may degrade a cadence, never stop a loop.
//
// Contract for a loop (GovernedLoop below does the bookkeeping):
//   register once before the first tick, and again whenever its base changes;
//   on each tick report the change of the thread's CPU time and the tick's wall time,
//   then sleep interval(name); unregister when the loop ends. A loop that cannot reach
//   the governor keeps its own fixed interval.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::core::cadence_governor {

inline constexpr std::size_t COST_WINDOW = 8;  // most recent tick costs averaged per loop
inline constexpr double STRONG_CAP = 0.02;     // tiers "mid" and "high", and the fallback
inline constexpr double STRONG_TARGET = 0.01;
inline constexpr double WEAK_CAP = 0.05;  // tiers "low" and "minimal"
inline constexpr double WEAK_TARGET = 0.03;
inline constexpr double UNKNOWN_INTERVAL_S = 60.0;  // the answer for a name that is not registered
inline constexpr double DEFAULT_CEILING_MULT = 8.0;
inline constexpr double kMinBaseS = 0.05;
inline constexpr double kMaxBaseS = 86400.0;

enum class LoopKind {
  poll,      // governed; its cost comes from its reports
  declared,  // governed; its cost is the caller's estimate (the real cost is in a child process)
  exempt,    // observed only: its cost counts, but its interval is always its base
};
inline constexpr std::array<std::string_view, 3> KINDS = {"poll", "declared", "exempt"};
std::string_view kind_name(LoopKind kind) noexcept;

// Optional parts of a registration; unset or non-positive values take the defaults
// (floor = base, ceiling = 8 x base, no estimate).
struct LoopSpec {
  LoopKind kind = LoopKind::poll;
  std::optional<double> floor_s = std::nullopt;
  std::optional<double> ceiling_s = std::nullopt;
  std::optional<double> est_cost_s = std::nullopt;  // CPU seconds per tick, used by "declared" loops
};

struct LoopStatus {
  std::string name;
  LoopKind kind = LoopKind::poll;
  double base_s = 0;
  double interval_s = 0;  // the base for an exempt loop
  double floor_s = 0;
  double ceiling_s = 0;
  long long reports = 0;
  std::string cost_source;  // "measured", "declared" or "unmeasured"
  std::optional<double> avg_cpu_s;
  std::optional<double> last_wall_s;
  double duty = 0;  // at the current interval
  bool stretched = false;
};

struct GovernorStatus {
  std::optional<double> cap_duty;
  std::optional<double> target_duty;
  std::optional<std::string> tier;  // the capacity tier the budget came from; none when explicit
  std::optional<double> duty_total;
  std::optional<bool> over_cap;
  std::vector<LoopStatus> loops;  // in order of registration
  std::optional<std::string> error;
};

// {cap_duty, target_duty, tier, duty_total, over_cap, loops: {name: {...}}[, error]}
void to_json(nlohmann::ordered_json& j, const GovernorStatus& s);

class CadenceGovernor {
 public:
  // A cap or target that is a finite positive number is used (the target lowered to the
  // cap when higher); when either is missing the budget comes from the capacity profile
  // on first use, so constructing a governor probes nothing.
  explicit CadenceGovernor(std::optional<double> cap = std::nullopt,
                           std::optional<double> target = std::nullopt);

  CadenceGovernor(const CadenceGovernor&) = delete;
  CadenceGovernor& operator=(const CadenceGovernor&) = delete;

  // Registers or re-registers a loop; true when accepted. A re-registration keeps the
  // loop's place, cost window and report count.
  bool register_loop(std::string_view name, double base_interval_s, const LoopSpec& spec = {}) noexcept;
  // Drops a finished loop from the projection; true when it was registered.
  bool unregister(std::string_view name) noexcept;
  // Seconds the loop should sleep before its next tick; 60 s for an unregistered name.
  double interval(std::string_view name) noexcept;
  // Records one tick's CPU seconds and wall seconds; true when accepted.
  bool report(std::string_view name, double cpu_s, double wall_s) noexcept;
  // Read-only diagnostics.
  GovernorStatus status() noexcept;

 private:
  struct Loop {
    std::string name;
    LoopKind kind = LoopKind::poll;
    double base_s = 0;
    double floor_s = 0;
    double ceiling_s = 0;
    std::optional<double> est_cost_s;
    double interval_s = 0;
    std::deque<double> costs;
    std::optional<double> last_wall_s;
    long long reports = 0;
  };
  struct Budget {
    double cap;
    double target;
  };

  Loop* find(std::string_view name);
  Budget resolve_budget();
  void recompute();
  static std::optional<double> cost(const Loop& loop);
  static double duty(const Loop& loop, double interval_s);
  static std::string cost_source(const Loop& loop);

  std::recursive_mutex mutex_;  // a leaf: only the capacity profile's first computation runs under it
  std::vector<Loop> loops_;     // in order of first registration
  std::optional<double> cap_;
  std::optional<double> target_;
  std::optional<std::string> tier_;
  bool budget_failure_logged_ = false;
  double duty_total_ = 0;
  bool over_cap_ = false;
  std::set<std::string, std::less<>> warned_unknown_;
};

// The one process-wide governor, created at load with no budget.
extern CadenceGovernor GOVERNOR;

// Module-level operations on GOVERNOR.
bool register_loop(std::string_view name, double base_interval_s, const LoopSpec& spec = {}) noexcept;
bool unregister(std::string_view name) noexcept;
double interval(std::string_view name) noexcept;
bool report(std::string_view name, double cpu_s, double wall_s) noexcept;
GovernorStatus status() noexcept;

// A loop's registration for as long as the loop runs: registers on construction,
// unregisters on destruction. When the governor refused the registration the loop
// keeps its own base interval.
class GovernedLoop {
 public:
  GovernedLoop(std::string name, double base_interval_s, const LoopSpec& spec = {},
               CadenceGovernor& governor = GOVERNOR);
  ~GovernedLoop();
  GovernedLoop(const GovernedLoop&) = delete;
  GovernedLoop& operator=(const GovernedLoop&) = delete;

  // Reports one tick's cost and answers the seconds to sleep before the next.
  double tick(double cpu_s, double wall_s) noexcept;
  // Seconds to sleep before the next tick, without reporting.
  double interval() const noexcept;
  // Sleeps the current interval on the platform clock; false when `stop` was requested
  // first (the loop should end), true when the full interval passed.
  bool sleep(std::stop_token stop = {}) const noexcept;
  bool registered() const noexcept { return registered_; }
  const std::string& name() const noexcept { return name_; }

 private:
  CadenceGovernor& governor_;
  std::string name_;
  double base_s_;
  bool registered_;
};

}  // namespace tavrin::core::cadence_governor
