/*
 * Keeps the summed CPU share of named periodic loops near a budget by lengthening and shortening
 * their intervals. A loop registers a base interval, reports what each pass cost and asks how long
 * to wait next. Registering, unregistering and reporting each end in recompute, which adds up cost
 * divided by interval and adjusts. This state sits behind one mutex, and the private helpers that
 * read or change it expect the caller to hold it. GovernedLoop ties a registration to the lifetime
 * of an object, and the free functions forward to one shared instance.
 */
#include "core/cadence_governor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/capacity.h"
#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::core::cadence_governor {
namespace {

constexpr std::string_view kLogger = "cadence_governor";
// Bounds the stretching pass in recompute, and with it the time the mutex is held there.
constexpr int kMaxDoublings = 128;
// Smallest divisor used by duty, in seconds, so a tiny interval can't blow up the quotient.
constexpr double kMinDutyInterval = 0.001;

void warn(std::string message) { log_hook::emit(log_hook::Level::warning, kLogger, std::move(message)); }

// The loop name quoted the way the log lines show it.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A number as the log lines show it: shortest round-trip form, with ".0" on whole numbers.
std::string number_text(double v) {
  // Handled before formatting, because "nan" and "inf" hold neither "." nor "e" and would get ".0"
  // added below. 60 becomes "60.0", while 1e-07 stays as it is.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Absent, nan, infinite, zero and negative all count as not given.
bool finite_positive(std::optional<double> v) { return v && std::isfinite(*v) && *v > 0; }

// An enum variable can hold a number that none of its names stand for, for example after a cast.
bool known_kind(LoopKind k) {
  return k == LoopKind::poll || k == LoopKind::declared || k == LoopKind::exempt;
}

}  // namespace

// The indexes tie this switch to the order of KINDS. An unknown kind reads as poll, which is also
// what register_loop turns it into.
std::string_view kind_name(LoopKind kind) noexcept {
  switch (kind) {
    case LoopKind::declared:
      return KINDS[1];
    case LoopKind::exempt:
      return KINDS[2];
    case LoopKind::poll:
    default:
      return KINDS[0];
  }
}

// Only a complete pair is used as given; with either value missing, resolve_budget takes both from
// the capacity profile.
CadenceGovernor::CadenceGovernor(std::optional<double> cap, std::optional<double> target) {
  if (finite_positive(cap)) cap_ = cap;
  if (finite_positive(target)) target_ = target;
  // With a target above the cap, the stretching loop in recompute could stop, or never start,
  // while the total is still over the cap.
  if (cap_ && target_ && *target_ > *cap_) target_ = cap_;
}

CadenceGovernor::Loop* CadenceGovernor::find(std::string_view name) {
  for (auto& loop : loops_) {
    if (loop.name == name) return &loop;
  }
  return nullptr;
}

CadenceGovernor::Budget CadenceGovernor::resolve_budget() {
  // Once both are set nothing here clears them, so the profile is not asked again after its first
  // usable answer.
  if (cap_ && target_) return {*cap_, *target_};
  try {
    // Both questions and the check come before the first assignment, so an exception leaves the
    // cap, target and tier as they were.
    const auto budget = capacity::governor_budget();
    std::string tier = capacity::tier();
    if (!finite_positive(budget.cap_duty) || !finite_positive(budget.target_duty)) {
      throw std::runtime_error("the capacity profile answered no usable budget");
    }
    cap_ = budget.cap_duty;
    target_ = std::min(budget.target_duty, budget.cap_duty);
    tier_ = std::move(tier);
    return {*cap_, *target_};
  } catch (const std::exception& e) {
    // recompute comes through here on each report, so the flag holds a lasting failure to one log
    // line. Both handlers share it.
    if (!budget_failure_logged_) {
      budget_failure_logged_ = true;
      warn("cadence governor: capacity budget unavailable (" + std::string(e.what()) +
           ") \u2014 using the tight " + std::to_string(static_cast<int>(std::lround(STRONG_CAP * 100))) +
           "% cap");
    }
  } catch (...) {
    if (!budget_failure_logged_) {
      budget_failure_logged_ = true;
      warn("cadence governor: capacity budget unavailable (unknown error) \u2014 using the tight 2% cap");
    }
  }
  // For this call only, so that the capacity profile is asked again next time.
  return {STRONG_CAP, STRONG_TARGET};
}

// CPU seconds per pass, or nullopt when nothing is known. A declared loop keeps its estimate
// whatever it reports; other kinds use the mean of the recent reports and fall back on the
// estimate until the first one arrives.
std::optional<double> CadenceGovernor::cost(const Loop& loop) {
  if (loop.kind == LoopKind::declared) return loop.est_cost_s;
  if (!loop.costs.empty()) {
    double sum = 0;
    for (double c : loop.costs) sum += c;
    return sum / static_cast<double>(loop.costs.size());
  }
  return loop.est_cost_s;
}

// Share of time spent working: 0.03 s every 2 s is 0.015. An unknown cost counts as 0, so a loop
// without one is not stretched. The interval is a parameter so that recompute can price a change
// before making it.
double CadenceGovernor::duty(const Loop& loop, double interval_s) {
  const auto c = cost(loop);
  if (!c || *c == 0) return 0;
  return *c / std::max(interval_s, kMinDutyInterval);
}

// Follows the same choices as cost. Change the two together, or the status will name a source the
// average did not come from.
std::string CadenceGovernor::cost_source(const Loop& loop) {
  if (loop.kind == LoopKind::declared) return loop.est_cost_s ? "declared" : "unmeasured";
  if (!loop.costs.empty()) return "measured";
  return loop.est_cost_s ? "declared" : "unmeasured";
}

// Over the cap, one call may stretch several loops many times; at or under the target, it relaxes
// one loop by one step at most. Load is therefore shed at once and speed regained gradually, over
// later calls.
void CadenceGovernor::recompute() {
  const Budget budget = resolve_budget();
  double total = 0;
  // Exempt loops count here although they are passed over below, so the others make room for them.
  for (const auto& loop : loops_) total += duty(loop, loop.interval_s);

  // Example with cap 0.02 and target 0.01: loops costing 0.03 s and 0.004 s, both every 1 s, total
  // 0.034. The first goes to 2 s (total 0.019), 4 s (0.0115) and 8 s (0.00775), where stretching
  // stops. The second keeps its 1 s.
  if (total > budget.cap) {
    // Once over the cap, stretch all the way down to the target, worst offender first.
    for (int step = 0; step < kMaxDoublings && total > budget.target; ++step) {
      Loop* worst = nullptr;
      double worst_duty = 0;
      for (auto& loop : loops_) {
        if (loop.kind == LoopKind::exempt || loop.interval_s >= loop.ceiling_s) continue;
        const double d = duty(loop, loop.interval_s);
        // The strict comparison leaves a tie with the loop that comes first in the list.
        if (d > 0 && (!worst || d > worst_duty)) {
          worst = &loop;
          worst_duty = d;
        }
      }
      // What remains is exempt, at its ceiling or without cost. The total may then stay over the
      // cap, which over_cap_ records.
      if (!worst) break;
      const double next = std::min(worst->ceiling_s, 2 * worst->interval_s);
      if (!(next > worst->interval_s)) break;
      total = total - worst_duty + duty(*worst, next);
      worst->interval_s = next;
    }
  } else if (total <= budget.target) {
    // Recover one step: the most stretched loop is halved when the total stays at the target.
    Loop* most = nullptr;
    double most_ratio = 0;
    for (auto& loop : loops_) {
      if (loop.kind == LoopKind::exempt || !(loop.interval_s > loop.base_s)) continue;
      // Stretch is measured against the loop's own base: 4 s on a base of 1 s recovers before 60 s
      // on a base of 30 s.
      const double ratio = loop.interval_s / loop.base_s;
      if (!most || ratio > most_ratio) {
        most = &loop;
        most_ratio = ratio;
      }
    }
    if (most) {
      // Halving stops at the base: 3 s on a base of 2 s goes to 2 s, not 1.5 s.
      const double next = std::max({most->base_s, most->floor_s, most->interval_s / 2});
      if (next < most->interval_s) {
        // The shorter interval is priced first. If it would lift the total over the target it is
        // dropped, and no other loop is tried in this call.
        const double with_change = total - duty(*most, most->interval_s) + duty(*most, next);
        if (with_change <= budget.target) {
          most->interval_s = next;
          total = with_change;
        }
      }
    }
  }
  // Between the target and the cap nothing changes, so intervals do not oscillate.
  duty_total_ = total;
  // Judged after the adjustment, so true means that stretching was not enough.
  over_cap_ = total > budget.cap;
}

// Registering a name again replaces its settings but keeps what was learned: the reported costs,
// the report count, the last wall time and, unless the loop is now exempt, the current interval as
// far as the new limits allow.
bool CadenceGovernor::register_loop(std::string_view name, double base_interval_s,
                                    const LoopSpec& spec) noexcept {
  try {
    if (name.empty()) return false;
    if (!std::isfinite(base_interval_s) || base_interval_s <= 0) {
      warn("cadence governor: " + single_quoted(name) + " registered a bad base interval " +
           number_text(base_interval_s) + " \u2014 refused");
      return false;
    }
    LoopKind kind = spec.kind;
    if (!known_kind(kind)) {
      warn("cadence governor: " + single_quoted(name) + " registered unknown kind " +
           std::to_string(static_cast<int>(kind)) + " \u2014 treating as poll");
      kind = LoopKind::poll;
    }
    // These steps establish floor <= base <= ceiling. The clamp on re-registration relies on it,
    // since std::clamp is undefined when the lower bound exceeds the upper. A floor above the base
    // lifts the base, and a missing ceiling is then derived from the lifted value.
    double base = std::clamp(base_interval_s, kMinBaseS, kMaxBaseS);
    const double floor = finite_positive(spec.floor_s) ? *spec.floor_s : base;
    base = std::max(base, floor);
    double ceiling = finite_positive(spec.ceiling_s) ? *spec.ceiling_s : DEFAULT_CEILING_MULT * base;
    ceiling = std::max(ceiling, base);

    Loop fresh;
    fresh.name = std::string(name);
    fresh.kind = kind;
    fresh.base_s = base;
    fresh.floor_s = floor;
    fresh.ceiling_s = ceiling;
    fresh.est_cost_s = finite_positive(spec.est_cost_s) ? spec.est_cost_s : std::nullopt;
    fresh.interval_s = base;

    // The new entry is complete by now, so the mutex covers only the lookup, the replacement and
    // recompute.
    std::lock_guard lock(mutex_);
    if (Loop* old = find(name)) {
      fresh.costs = std::move(old->costs);
      fresh.reports = old->reports;
      fresh.last_wall_s = old->last_wall_s;
      // An exempt loop always runs at its base, so the projection takes it there too.
      if (kind != LoopKind::exempt) fresh.interval_s = std::clamp(old->interval_s, base, ceiling);
      *old = std::move(fresh);
    } else {
      loops_.push_back(std::move(fresh));
    }
    recompute();
    return true;
  } catch (const std::exception& e) {
    warn("cadence governor: register(" + single_quoted(name) + ") failed: " + e.what());
  } catch (...) {
    warn("cadence governor: register(" + single_quoted(name) + ") failed: unknown error");
  }
  return false;
}

bool CadenceGovernor::unregister(std::string_view name) noexcept {
  try {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(loops_.begin(), loops_.end(), [&](const Loop& l) { return l.name == name; });
    if (it == loops_.end()) return false;
    loops_.erase(it);
    // The share this loop gave up may let a stretched one recover a step.
    recompute();
    return true;
  } catch (...) {
    return false;
  }
}

double CadenceGovernor::interval(std::string_view name) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (const Loop* loop = find(name))
      return loop->kind == LoopKind::exempt ? loop->base_s : loop->interval_s;
    // One warning per unknown name. The name stays in the set for the life of the governor, even
    // if a loop registers under it later.
    if (warned_unknown_.find(name) == warned_unknown_.end()) {
      warned_unknown_.emplace(name);
      warn("cadence governor: interval(" + single_quoted(name) +
           ") for an unregistered loop \u2014 answering the " + number_text(UNKNOWN_INTERVAL_S) +
           "s default");
    }
  } catch (...) {
    // Fall through to the safe default.
  }
  return UNKNOWN_INTERVAL_S;
}

bool CadenceGovernor::report(std::string_view name, double cpu_s, double wall_s) noexcept {
  try {
    // A cost that is not finite would spoil the mean and the total built on it, so the report is
    // refused. A bad wall time is merely dropped, because it is only shown in the status.
    if (!std::isfinite(cpu_s)) return false;
    const double cpu = std::max(cpu_s, 0.0);
    const std::optional<double> wall =
        (std::isfinite(wall_s) && wall_s >= 0) ? std::optional<double>(wall_s) : std::nullopt;
    std::lock_guard lock(mutex_);
    Loop* loop = find(name);
    if (!loop) return false;
    // Costs are stored for declared loops too. cost ignores them there, but they count if the name
    // is registered again as another kind.
    loop->costs.push_back(cpu);
    while (loop->costs.size() > COST_WINDOW) loop->costs.pop_front();
    ++loop->reports;
    loop->last_wall_s = wall;
    recompute();
    return true;
  } catch (...) {
    return false;
  }
}

GovernorStatus CadenceGovernor::status() noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Must come before tier_ is read, because a successful answer from the profile is what fills
    // it in.
    const Budget budget = resolve_budget();
    GovernorStatus s;
    s.cap_duty = budget.cap;
    s.target_duty = budget.target;
    s.tier = tier_;
    s.duty_total = duty_total_;
    s.over_cap = over_cap_;
    s.loops.reserve(loops_.size());
    for (const auto& loop : loops_) {
      LoopStatus e;
      e.name = loop.name;
      e.kind = loop.kind;
      e.base_s = loop.base_s;
      e.interval_s = loop.kind == LoopKind::exempt ? loop.base_s : loop.interval_s;
      e.floor_s = loop.floor_s;
      e.ceiling_s = loop.ceiling_s;
      e.reports = loop.reports;
      e.cost_source = cost_source(loop);
      e.avg_cpu_s = cost(loop);
      e.last_wall_s = loop.last_wall_s;
      e.duty = duty(loop, loop.interval_s);
      e.stretched = loop.kind != LoopKind::exempt && loop.interval_s > loop.base_s;
      s.loops.push_back(std::move(e));
    }
    return s;
  } catch (const std::exception& e) {
    // Storing the text can itself throw, which would end the program from a noexcept method. The
    // inner try lets the caller have a status without the text instead.
    GovernorStatus failed;
    try {
      failed.error = e.what();
    } catch (...) {
    }
    return failed;
  } catch (...) {
    GovernorStatus failed;
    try {
      failed.error = "unknown error";
    } catch (...) {
    }
    return failed;
  }
}

// Absent values become null, so their keys are still there; "error" alone is left out when unset.
// Loops are keyed by name, which register_loop keeps unique.
void to_json(nlohmann::ordered_json& j, const GovernorStatus& s) {
  // The return type is spelled out because the two returns have different types.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  j = nlohmann::ordered_json::object();
  j["cap_duty"] = opt(s.cap_duty);
  j["target_duty"] = opt(s.target_duty);
  j["tier"] = opt(s.tier);
  j["duty_total"] = opt(s.duty_total);
  j["over_cap"] = opt(s.over_cap);
  auto loops = nlohmann::ordered_json::object();
  for (const auto& l : s.loops) {
    loops[l.name] = {{"kind", kind_name(l.kind)},         {"base_s", l.base_s},
                     {"interval_s", l.interval_s},        {"floor_s", l.floor_s},
                     {"ceiling_s", l.ceiling_s},          {"reports", l.reports},
                     {"cost_source", l.cost_source},      {"avg_cpu_s", opt(l.avg_cpu_s)},
                     {"last_wall_s", opt(l.last_wall_s)}, {"duty", l.duty},
                     {"stretched", l.stretched}};
  }
  j["loops"] = std::move(loops);
  if (s.error) j["error"] = *s.error;
}

// Constructing it does not ask the capacity profile; that waits for the first recompute or status.
CadenceGovernor GOVERNOR;

bool register_loop(std::string_view name, double base_interval_s, const LoopSpec& spec) noexcept {
  return GOVERNOR.register_loop(name, base_interval_s, spec);
}
bool unregister(std::string_view name) noexcept { return GOVERNOR.unregister(name); }
double interval(std::string_view name) noexcept { return GOVERNOR.interval(name); }
bool report(std::string_view name, double cpu_s, double wall_s) noexcept {
  return GOVERNOR.report(name, cpu_s, wall_s);
}
GovernorStatus status() noexcept { return GOVERNOR.status(); }

// registered_ is computed from governor_ and name_, so both must be declared before it in the
// class. After a refused registration the object still works at a fixed interval: the given base,
// or UNKNOWN_INTERVAL_S when that is unusable.
GovernedLoop::GovernedLoop(std::string name, double base_interval_s, const LoopSpec& spec,
                           CadenceGovernor& governor)
    : governor_(governor),
      name_(std::move(name)),
      base_s_(std::isfinite(base_interval_s) && base_interval_s > 0 ? base_interval_s : UNKNOWN_INTERVAL_S),
      registered_(governor_.register_loop(name_, base_interval_s, spec)) {}

// Calls back into the governor, which must therefore outlive this object.
GovernedLoop::~GovernedLoop() {
  if (registered_) governor_.unregister(name_);
}

double GovernedLoop::tick(double cpu_s, double wall_s) noexcept {
  if (!registered_) return base_s_;
  // Reported first, so the interval returned already takes this pass into account.
  governor_.report(name_, cpu_s, wall_s);
  return governor_.interval(name_);
}

double GovernedLoop::interval() const noexcept { return registered_ ? governor_.interval(name_) : base_s_; }

bool GovernedLoop::sleep(std::stop_token stop) const noexcept {
  const double seconds = interval();
  // register_loop sets no upper limit on a given ceiling, so the interval is limited before the
  // conversion: casting a double too large for the integer type is undefined. 1.5 s becomes
  // 1500000000 ns.
  const auto ns = static_cast<std::int64_t>(std::min(seconds, kMaxBaseS * DEFAULT_CEILING_MULT * 4) * 1e9);
  try {
    return platform::clock().sleep_ns(ns, std::move(stop));
  } catch (...) {
    return !stop.stop_requested();
  }
}

}  // namespace tavrin::core::cadence_governor
