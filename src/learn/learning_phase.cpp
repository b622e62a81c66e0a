/*
 * Runs a time-limited background pass that applies tweaks one at a time, measures before and
 * after, keeps those whose gain reaches the noise threshold and undoes the rest. A start request
 * checks its conditions, marks the shared status record as running and detaches a worker, which
 * takes the optimizer lock and drives one Pass. The pass goes from restore point to baseline and
 * noise, ranking, trials, a re-test of the kept set and a saved profile. The record, guarded by
 * its own lock, links the two sides: callers set the pause and cancel flags and copy the status,
 * while the pass polls those flags and writes its progress. Services are read once at the start,
 * so they must be set before it.
 */
#include "learn/learning_phase.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/invalid_trial.h"
#include "core/capacity.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/measurement_scope.h"
#include "core/number_format.h"
#include "core/text.h"
#include "learn/action_catalog.h"
#include "learn/evidence_context.h"
#include "learn/experiment.h"
#include "learn/learning.h"
#include "learn/profiles.h"
#include "observe/hardware_sensors.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::learn::learning_phase {

namespace {

namespace ex = experiment;
namespace mb = capture::microbench;
using core::log_hook::Level;

constexpr const char* kLogger = "learning_phase";

// ---- the status record and its lock ------------------------------------------------

core::RankedMutex<core::LockRank::leaf> record_lock{"learning_phase._LOCK"};
// The `_any` variant is needed because record_lock is not a std::mutex.
std::condition_variable_any idle_cv;

// The starting shape of the record. Optional members such as "message", "error" and "profile_id"
// are left out, and readers must allow for their absence.
Json fresh_record() {
  return Json{{"running", false},
              {"phase", "idle"},
              {"step", 0},
              {"total", 0},
              {"budget_s", DEFAULT_BUDGET_S},
              {"elapsed_s", 0},
              {"kept", Json::array()},
              {"reverted", Json::array()},
              {"deferred", Json::array()},
              {"paused", false},
              {"cancel", false},
              {"started", 0.0},
              {"deferred_results", Json::array()}};
}

// Shared by the worker and the callers' threads: every access goes through record_lock.
Json record = fresh_record();

// A pass takes its own shared pointer from here, so replacing the services during a pass neither
// affects it nor frees what it uses.
measurement::ServicesSlot<Services> services_slot;

// The edit runs with the lock held, so it should be short and must not call update or read_field
// itself. Changes made in one edit appear together to anyone reading the status.
template <class F>
void update(F&& edit) {
  std::lock_guard lock(record_lock);
  edit(record);
}

template <class T>
T read_field(const char* key, T fallback) {
  std::lock_guard lock(record_lock);
  return record.value(key, fallback);
}

void phase_log(Level level, const std::string& line) { core::log_hook::emit(level, kLogger, line); }

std::string failure_text(std::exception_ptr e) { return core::text::error_text(std::move(e)); }

// Deadlines use this clock because it does not jump when the system time is set. The record's
// "started" value is wall-clock time, and the two must not be mixed.
double monotonic_s() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }
void sleep_s(double seconds) { platform::clock().sleep_ns(static_cast<std::int64_t>(seconds * 1e9)); }

// A game became active, or game activity became unknown, during the pass.
class GameStarted : public std::runtime_error {
 public:
  // A type of its own lets try_tweak tell a reason to end the whole pass from the failure of a
  // single tweak.
  explicit GameStarted(const std::string& text) : std::runtime_error(text) {}
};

// ---- what a pass reads ---------------------------------------------------------------

const Services* current(const std::shared_ptr<const Services>& s) { return s.get(); }

void require_idle(const Services* s) {
  try {
    measurement::require_idle(s);
  } catch (const capture::InvalidTrial& e) {
    // Only the idle check is translated. An InvalidTrial from a measurement keeps its type and
    // counts as a failed tweak.
    throw GameStarted(e.what());
  }
}

void capture_pristine(const Services* s) {
  if (!s || !s->capture_pristine) return;
  try {
    s->capture_pristine();
  } catch (...) {
    // A missing pristine baseline never stops the pass.
  }
}

// An unknown power state counts as mains power, so a failing query does not hold back the trials.
bool battery(const Services* s) {
  try {
    return s && s->on_battery ? s->on_battery() : core::capacity::on_battery();
  } catch (...) {
    return false;
  }
}

std::optional<double> sensor_temperature() {
  const Json snapshot = observe::hardware_sensors::full_sensor_snapshot();
  const Json cpu = snapshot.is_object() ? snapshot.value("cpu", Json()) : Json();
  if (!cpu.is_object()) return std::nullopt;
  // Accepts either of two names for the reading; the first that holds a number wins.
  for (const char* key : {"temp_c", "temperature"}) {
    const Json v = cpu.value(key, Json());
    if (v.is_number() && !v.is_boolean()) return v.get<double>();
  }
  return std::nullopt;
}

// Only a finite reading at or above the limit counts as hot. A missing, non-finite or failed
// reading lets the pass go on.
bool too_hot(const Services* s) {
  try {
    const std::optional<double> t = s && s->cpu_temperature ? s->cpu_temperature() : sensor_temperature();
    return t && std::isfinite(*t) && *t >= THERMAL_LIMIT_C;
  } catch (...) {
    return false;
  }
}

// The whole system's processor load over 0.3 s, from two readings of the
// system times (the idle time is counted inside the kernel time).
std::optional<double> sampled_load() {
  auto first = platform::system().get_system_times();
  if (!first.ok()) return std::nullopt;
  sleep_s(0.3);
  auto second = platform::system().get_system_times();
  if (!second.ok()) return std::nullopt;
  // Suppose idle rises by 60, kernel by 80 and user by 20. The kernel figure already contains the
  // idle time, so the total is 100 and the load is 100 * (100 - 60) / 100 = 40 percent.
  const double idle = static_cast<double>(second.value.idle) - static_cast<double>(first.value.idle);
  const double total = static_cast<double>(second.value.kernel) - static_cast<double>(first.value.kernel) +
                       static_cast<double>(second.value.user) - static_cast<double>(first.value.user);
  // Without any advance in the counters there is no load to compute; this also keeps zero out of
  // the divisor.
  if (!(total > 0)) return std::nullopt;
  return std::clamp(100.0 * (total - idle) / total, 0.0, 100.0);
}

// A failed sample counts as not busy.
bool busy(const Services* s) {
  try {
    // The built-in sample blocks for 0.3 s, so each call takes at least that long unless a service
    // supplies the load.
    const std::optional<double> load = s && s->cpu_load ? s->cpu_load() : sampled_load();
    return load && *load > BUSY_LOAD_PCT;
  } catch (...) {
    return false;
  }
}

mb::SuiteInstruments instruments_of(const Services* s) {
  return s && s->instruments ? *s->instruments : mb::SuiteInstruments{};
}

// ---- the measurement tables ------------------------------------------------------

bool real_number(const Json& v) { return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>()); }

// The percent-change metric of a tweak's target.
std::string pct_key(const std::string& target) {
  if (target == "composite") return "responsiveness";
  return target;
}

// The noise record's threshold of a metric, 3.0 when it is missing.
double noise_floor(const Json& noise, const std::string& metric) {
  const Json row = noise.is_object() ? noise.value(metric, Json()) : Json();
  const Json t = row.is_object() ? row.value("threshold_pct", Json()) : Json();
  return real_number(t) ? t.get<double>() : 3.0;
}

// Only three targets take their threshold from the pass's own noise record. Network latency has a
// fixed 8.0 percent, and any other name gets 3.0.
double threshold_for(const Json& noise, const std::string& target) {
  if (target == "responsiveness" || target == "cpu" || target == "mem_bw") return noise_floor(noise, target);
  if (target == "net") return 8.0;
  return 3.0;
}

// Translates a measurement name into the member of the suite result that holds it. Network latency
// is "net_latency" there but "net" in noise_target, so the two tables cannot be merged.
std::string suite_key(const std::string& measurement) {
  if (measurement == "cpu_throughput") return "cpu";
  if (measurement == "memory_bandwidth") return "mem_bw";
  if (measurement == "net_latency_ms") return "net_latency";
  return "responsiveness";
}

// Turns a measurement name back into a target that threshold_for knows.
std::string noise_target(const std::string& measurement) {
  if (measurement == "cpu_throughput") return "cpu";
  if (measurement == "memory_bandwidth") return "mem_bw";
  if (measurement == "net_latency_ms") return "net";
  return "responsiveness";
}

// One reading of a measurement with the pass's instruments.
double one_reading(const mb::SuiteInstruments& in, const std::string& measurement) {
  // These names must stay in step with measurement_for: an unknown one is read as responsiveness
  // instead of failing.
  if (measurement == "cpu_throughput") return in.cpu();
  if (measurement == "memory_bandwidth") return in.mem_bw();
  if (measurement == "net_latency_ms") return in.net_latency();
  return in.responsiveness();
}

// Only the plus sign is added here, since a negative number brings its own. 2.34 becomes "+2.3",
// and a negative zero gets no plus.
std::string signed_pct(double value) {
  return (value >= 0 && !std::signbit(value) ? "+" : "") + core::number_format::fixed(value, 1);
}

std::string value_as_is(const Json& v) { return v.is_number() && !v.is_boolean() ? v.dump() : "0"; }

const action_catalog::LearnTweak* learn_tweak(std::string_view key) {
  // Accepts a bare tweak id as well as an evidence key: "abc:cpu_throughput" is looked up as
  // "abc". A key without a colon is used whole.
  const std::string_view head = key.substr(0, key.find(':'));
  for (const action_catalog::LearnTweak& t : action_catalog::LEARN_TWEAKS)
    if (t.key == head) return &t;
  return nullptr;
}

bool in_game_only(const std::string& id) {
  const std::vector<std::string> list = core::measurement_scope::in_game_only();
  return std::find(list.begin(), list.end(), id) != list.end();
}

Json confidence_of(const Json& kept, const Json& noise) {
  std::vector<double> margins;
  for (const Json& row : kept) {
    const Json delta = row.value("delta_pct", Json());
    // Locked tweaks were applied without a measurement and carry no delta, so they neither raise
    // nor lower the level.
    if (!real_number(delta)) continue;
    const Json metric = row.value("metric", Json());
    const double t = metric.is_string() ? threshold_for(noise, metric.get<std::string>()) : 3.0;
    if (t == 0) continue;
    margins.push_back(delta.get<double>() / t);
  }
  // Reached when nothing was kept and also when no kept row had a usable delta; either way the
  // average below would divide by zero.
  if (margins.empty()) return Json{{"level", "n/a"}, {"reason", "no optimizations kept"}, {"samples", 0}};
  double sum = 0;
  for (double m : margins) sum += m;
  const double avg = sum / static_cast<double>(margins.size());
  const char* level = avg >= 2.0 ? "high" : avg >= 1.3 ? "medium" : "low";
  return Json{{"level", level},
              {"avg_margin_over_noise", core::number_format::round_half_even(avg, 2)},
              {"samples", margins.size()}};
}

// ---- one pass ------------------------------------------------------------------------

class Pass {
 public:
  // `instruments_` is built from `services_`, which works because `services_` is declared, and so
  // initialized, before it. Keep that order of the members.
  Pass(std::shared_ptr<const Services> services, ModuleRegistry modules, learning::LearningEngine& learning,
       int budget_s)
      : services_(std::move(services)),
        modules_(std::move(modules)),
        learning_(learning),
        budget_s_(budget_s),
        instruments_(instruments_of(services_.get())) {}

  void execute();
  // The kept rows' trials restored newest first, each row leaving `kept` as it
  // is restored; a RecoveryFailed propagates.
  void restore_kept();

 private:
  const Services* services() const { return current(services_); }
  bool cancelled() const { return read_field("cancel", false); }
  // Checks for a game before each reading, so that a game's load is not mistaken for the effect of
  // a tweak.
  double measure(const std::string& measurement) const {
    require_idle(services());
    return ex::measure([&] { return Json(one_reading(instruments_, measurement)); });
  }
  std::vector<const action_catalog::LearnTweak*> rank();
  void wait_while_paused(double deadline) const;
  void wait_for_idle(double deadline) const;
  // Handles one tweak; answers false when the loop must end.
  bool try_tweak(const action_catalog::LearnTweak& tweak, double deadline);
  void restore_trial(const std::string& id);
  Json final_check(const Json& baseline, const Json& final_suite, const Json& kept) const;
  Json recovery_operations() const;

  std::shared_ptr<const Services> services_;
  ModuleRegistry modules_;
  // Held by reference, so the engine has to outlive the detached worker that owns this pass.
  learning::LearningEngine& learning_;
  int budget_s_;
  mb::SuiteInstruments instruments_;
  // One id for the whole pass, given with each recorded outcome.
  std::string session_id_;
  // Filled once, before the first trial, and read by the trial decisions and the final check.
  Json noise_ = Json::object();
  // Every trial of the pass in the order made, and the one of each tweak id.
  std::vector<std::shared_ptr<ex::OwnedTrial>> trials_;
  // restore_trial finds a kept row's trial by tweak id here, because the record holds only JSON
  // and not the trial itself.
  std::map<std::string, std::shared_ptr<ex::OwnedTrial>> by_tweak_;
};

// Builds the queue in two parts: the tweaks the engine wants tested, slightly shuffled, then the
// ones it would skip because they are already known to help. Skipped tweaks with another verdict
// are left out.
std::vector<const action_catalog::LearnTweak*> Pass::rank() {
  std::vector<std::string> keys;
  std::map<std::string, const action_catalog::LearnTweak*> by_key;
  for (const action_catalog::LearnTweak& t : action_catalog::LEARN_TWEAKS) {
    keys.push_back(evidence_key(t.key, t.target));
    by_key[keys.back()] = &t;
  }
  Json plan;
  try {
    plan = learning_.plan_run(keys);
  } catch (...) {
    phase_log(Level::warning, "learning: plan failed: " + failure_text(std::current_exception()));
    // Without a plan each tweak is tested in catalogue order, so a failing engine costs the
    // ranking but not the pass.
    plan = Json{{"test", keys}, {"skip", Json::array()}, {"settled", Json::object()}};
  }
  std::vector<const action_catalog::LearnTweak*> queue;
  // A key the catalogue does not hold is ignored, so a plan naming a removed tweak does no harm.
  for (const Json& k : plan.value("test", Json::array()))
    if (k.is_string() && by_key.count(k.get<std::string>())) queue.push_back(by_key[k.get<std::string>()]);
  if (queue.size() > 1) {
    std::uint64_t seed = 0;
    // Packs eight random bytes into one 64-bit seed, the first byte ending up highest.
    for (std::uint8_t b : platform::random().bytes(sizeof seed)) seed = (seed << 8) | b;
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // With probability EPSILON a position trades places with a random one from itself onward. The
    // deadline can cut the queue short, so this gives low-ranked tweaks an occasional chance to be
    // reached.
    for (std::size_t i = 0; i + 1 < queue.size(); ++i)
      if (chance(generator) < EPSILON) {
        std::uniform_int_distribution<std::size_t> pick(i, queue.size() - 1);
        std::swap(queue[i], queue[pick(generator)]);
      }
  }
  const Json settled = plan.value("settled", Json::object());
  for (const Json& k : plan.value("skip", Json::array())) {
    if (!k.is_string() || !by_key.count(k.get<std::string>())) continue;
    const Json row = settled.is_object() ? settled.value(k.get<std::string>(), Json()) : Json();
    // These join after the shuffle, so they always come behind the tweaks that still need testing.
    if (row.is_object() && row.value("verdict", Json()) == Json("helps"))
      queue.push_back(by_key[k.get<std::string>()]);
  }
  return queue;
}

// A pause does not stop the clock: the budget keeps running, and the wait ends at the deadline
// even if nobody resumes.
void Pass::wait_while_paused(double deadline) const {
  while (true) {
    {
      std::lock_guard lock(record_lock);
      // Tests the flags and sets the phase under one lock, so a resume or cancel cannot slip in
      // between. Cancel ends the wait even while "paused" is still set.
      if (!record.value("paused", false) || record.value("cancel", false) || monotonic_s() >= deadline) {
        record["phase"] = "learning";
        return;
      }
      record["phase"] = "paused";
    }
    // Sleeps with the lock released; otherwise control could not deliver the resume this loop
    // waits for.
    sleep_s(PAUSE_POLL_S);
  }
}

// Waits for a quiet processor for at most IDLE_WAIT_S and never past the deadline. It then returns
// even if the machine is still busy, so the caller must not take the return as proof of an idle
// system.
void Pass::wait_for_idle(double deadline) const {
  if (!busy(services())) return;
  const double until = std::min(deadline, monotonic_s() + IDLE_WAIT_S);
  while (monotonic_s() < until) {
    sleep_s(0.5);
    if (!busy(services())) return;
  }
}

// A trial whose operation holds no receipt wrote nothing: there is nothing
// to undo, and a module's answer for an operation it never recorded is not a
// restoration that failed.
void restore_owned(ex::OwnedTrial& trial) {
  if (trial.operation().receipts.empty()) return;
  ex::restore(trial);
}

void Pass::restore_trial(const std::string& id) {
  // An id without a trial is passed over, and restore_kept still drops its row; without that its
  // loop would never end.
  const auto it = by_tweak_.find(id);
  if (it != by_tweak_.end()) restore_owned(*it->second);
}

// Newest first matters because a later tweak's saved state was taken on top of the earlier ones.
// Undoing them in another order could bring back a value that an earlier tweak had set.
void Pass::restore_kept() {
  while (true) {
    std::string id;
    {
      // The lock covers only the lookup of the last row. The restore runs outside it, so status
      // calls are not held up meanwhile.
      std::lock_guard lock(record_lock);
      if (record["kept"].empty()) return;
      id = record["kept"].back().value("tweak", std::string());
    }
    restore_trial(id);
    // The row goes only after its restore returned. If the restore throws, the record still lists
    // the tweak as kept, which matches its unrestored state.
    update([](Json& r) { r["kept"].erase(r["kept"].size() - 1); });
  }
}

// Three paths lead through here: deferred without being applied, applied unmeasured because the
// engine has locked it in, or measured before and after. RecoveryFailed always propagates, since
// the system's state is then unknown and no further trial would mean anything.
bool Pass::try_tweak(const action_catalog::LearnTweak& tweak, double deadline) {
  const std::string& id = tweak.key;
  const std::string& target = tweak.target;
  wait_while_paused(deadline);
  if (cancelled() || monotonic_s() >= deadline) return false;

  // These tweaks are not tried in this pass; they are only listed, and execute later reports them
  // as not applied.
  if (tweak.restart || in_game_only(id)) {
    update([&](Json& r) { r["deferred"].push_back(id); });
    return true;
  }
  const auto module_it = modules_.find(tweak.module);
  if (module_it == modules_.end() || !module_it->second) return true;

  auto trial = std::make_shared<ex::OwnedTrial>(*module_it->second, tweak.module);
  // Registered before anything is applied, so that a trial which fails half way can still be found
  // for restoring and for the profile's recovery list.
  trials_.push_back(trial);
  by_tweak_[id] = trial;
  capture_pristine(services());

  const std::string key = evidence_key(id, target);
  bool locked = false;
  try {
    locked = learning_.lockable(key);
  } catch (...) {
    // If the engine cannot answer, the tweak takes the measured path, which assumes nothing about
    // it.
    locked = false;
  }
  if (locked) {
    try {
      ex::require_success(trial->apply(tweak.options));
      update([&](Json& r) {
        // The row has no "delta_pct", but its metric still adds an objective to the final check.
        r["kept"].push_back(Json{{"tweak", id}, {"metric", target}, {"locked", true}});
      });
    } catch (const ex::RecoveryFailed&) {
      throw;
    } catch (...) {
      phase_log(Level::warning,
                "learning: locked apply " + id + " failed: " + failure_text(std::current_exception()));
      // An apply that failed may already have written part of its changes, and the receipts show
      // whether there is something to undo.
      restore_owned(*trial);
    }
    return true;
  }

  // On battery or when hot, the processor may change its speed between the two readings, and the
  // difference would not come from the tweak.
  if (battery(services()) || too_hot(services())) {
    update([&](Json& r) {
      r["reverted"].push_back(Json{{"tweak", id}, {"reason", kSkippedBatteryThermal}});
    });
    return true;
  }
  wait_for_idle(deadline);

  const std::string measurement = measurement_for(target);
  bool applied = false;
  try {
    const double before = measure(measurement);
    // Nothing has been applied yet, so this exit needs no restore, unlike the two cancel checks
    // further down.
    if (cancelled()) return false;
    // Set before the call and not after it: apply can throw after writing some changes, and the
    // handlers below restore only when this flag is set.
    applied = true;
    ex::require_success(trial->apply(tweak.options));
    if (cancelled()) {
      restore_owned(*trial);
      return false;
    }
    const double after = measure(measurement);
    if (cancelled()) {
      restore_owned(*trial);
      return false;
    }
    const double delta = mb::pct_change(pct_key(target), before, after);
    const double threshold = threshold_for(noise_, target);
    const Json row = {{"tweak", id}, {"metric", target}, {"delta_pct", delta}};
    // A gain equal to the threshold is kept. With a threshold of 3.0, a delta of 3.0 stays and one
    // of 2.9 is undone.
    if (delta >= threshold) {
      update([&](Json& r) { r["kept"].push_back(row); });
    } else {
      // The restore comes before the record is changed, so a row under "reverted" stands for a
      // tweak whose restore has returned.
      restore_owned(*trial);
      update([&](Json& r) { r["reverted"].push_back(row); });
    }
    // The outcome is for later runs only. Failing to store it must not reach the outer handler,
    // which would undo a tweak already listed as kept.
    try {
      learning_.record_tweak_outcome(key, Json(delta), Json(), Json(session_id_));
    } catch (...) {
      phase_log(Level::debug,
                "learning: outcome of " + key + " not recorded: " + failure_text(std::current_exception()));
    }
    return true;
  } catch (const ex::RecoveryFailed&) {
    throw;
  } catch (const GameStarted& e) {
    // Undoes this tweak first, then sets the cancel flag, which makes execute restore the earlier
    // kept ones as well.
    if (applied) restore_owned(*trial);
    const std::string text = e.what();
    update([&](Json& r) {
      r["reverted"].push_back(Json{{"tweak", id}, {"reason", "stopped: " + text}});
      r["cancel"] = true;
      // Set here so that execute finds a message and does not replace it with the plain cancel
      // text.
      r["message"] = kGameStarted;
    });
    return false;
  } catch (...) {
    // The text is taken before the restore, which may throw an exception of its own. After this
    // kind of failure the loop moves on to the next tweak.
    const std::string text = failure_text(std::current_exception());
    phase_log(Level::warning, "learning: tweak " + id + " failed: " + text);
    if (applied) restore_owned(*trial);
    update([&](Json& r) { r["reverted"].push_back(Json{{"tweak", id}, {"reason", "error: " + text}}); });
    return true;
  }
}

// Compares the whole kept set with the baseline, because tweaks that helped one by one can still
// hurt together. Responsiveness is always checked, and each kept metric adds its own measurement.
Json Pass::final_check(const Json& baseline, const Json& final_suite, const Json& kept) const {
  std::set<std::string> objectives = {"responsiveness"};
  for (const Json& row : kept) {
    const Json metric = row.value("metric", Json());
    if (metric.is_string()) objectives.insert(measurement_for(metric.get<std::string>()));
  }
  Json problems = Json::array();
  for (const std::string& objective : objectives) {
    const std::string key = suite_key(objective);
    const Json b = baseline.is_object() ? baseline.value(key, Json()) : Json();
    const Json f = final_suite.is_object() ? final_suite.value(key, Json()) : Json();
    const auto measured = [](const Json& v) { return real_number(v) && v.get<double>() > 0; };
    // A missing, zero or negative figure is a problem in itself: a set that cannot be checked does
    // not pass.
    if (!measured(b) || !measured(f)) {
      problems.push_back(objective + ": unmeasured");
      continue;
    }
    const double pct = mb::pct_change(key, b.get<double>(), f.get<double>());
    if (objective == "responsiveness") {
      const Json row = noise_.value("responsiveness", Json());
      const Json sd = row.is_object() ? row.value("stdev", Json()) : Json();
      const double stdev = real_number(sd) ? sd.get<double>() : 0.0;
      // Responsiveness is judged in its own units against one standard deviation. With a baseline
      // of 100 and a deviation of 2, a final 98 passes and 97.9 is a problem.
      if (f.get<double>() < b.get<double>() - stdev)
        problems.push_back(objective + ": " + signed_pct(pct) + "%");
    } else if (pct < -threshold_for(noise_, noise_target(objective))) {
      problems.push_back(objective + ": " + signed_pct(pct) + "%");
    }
  }
  return problems;
}

// Lists the operations in the order they were made, leaving out trials that wrote nothing, so the
// saved profile can name what there is to recover.
Json Pass::recovery_operations() const {
  Json out = Json::array();
  for (const auto& trial : trials_)
    if (!trial->operation().receipts.empty())
      out.push_back(Json{{"module", trial->module_id()}, {"id", trial->operation().id}});
  return out;
}

// Leaves by one of three ways: a cancel restores the kept tweaks and returns, a failure throws to
// the worker, and a full run ends with a saved profile and the phase "done".
void Pass::execute() {
  session_id_ = evidence_context::session_id("responsiveness");
  const double started = measurement::wall_seconds();
  // Clears what the previous pass left. "cancel" is not reset here: start cleared it before
  // launching the thread, and a request that arrived since must still count. An old "message" has
  // to go, because later steps test whether one exists.
  update([&](Json& r) {
    r["running"] = true;
    r["phase"] = "restore_point";
    r["step"] = 0;
    r["total"] = action_catalog::LEARN_TWEAKS.size();
    r["budget_s"] = budget_s_;
    r["kept"] = Json::array();
    r["reverted"] = Json::array();
    r["deferred"] = Json::array();
    r["deferred_results"] = Json::array();
    for (const char* k : {"current", "current_metric", "metric", "baseline", "final", "message",
                          "restore_point", "profile_id", "confidence"})
      r.erase(k);
    r["started"] = started;
    r["paused"] = false;
  });

  // The System Restore point: the pass goes on whatever it answers.
  const Json point = measurement::restore_point_record(services(), RESTORE_POINT_DESCRIPTION);
  update([&](Json& r) {
    r["restore_point"] = point;
    r["phase"] = "baseline";
  });

  // Nothing has been applied at this point, so a game found here ends the pass through the
  // worker's error path with nothing to undo.
  require_idle(services());
  const Json baseline = mb::suite(false, instruments_);
  noise_ = mb::measure_noise(
      NOISE_PASSES, [this] { require_idle(services()); }, instruments_);
  update([&](Json& r) {
    r["baseline"] = baseline;
    r["metric"] = "responsiveness";
  });

  // The clock starts after the baseline and noise readings, so the budget is spent on trials alone
  // and the whole pass takes longer than budget_s.
  const double deadline = monotonic_s() + budget_s_;
  const std::vector<const action_catalog::LearnTweak*> queue = rank();
  update([&](Json& r) {
    r["total"] = queue.size();
    r["phase"] = "learning";
  });
  for (std::size_t i = 0; i < queue.size(); ++i) {
    update([&](Json& r) {
      r["step"] = i + 1;
      r["current"] = queue[i]->key;
      r["current_metric"] = queue[i]->target;
    });
    // False means a cancel, a started game or the deadline. Only the deadline leaves the cancel
    // flag clear, and then the pass goes on to validate what it has.
    if (!try_tweak(*queue[i], deadline)) break;
  }

  if (cancelled()) {
    update([](Json& r) { r["phase"] = "cancelling"; });
    restore_kept();
    update([](Json& r) {
      // A message already present explains why the pass stopped, such as a game that started, and
      // is left alone.
      if (!r.contains("message")) r["message"] = kCancelled;
      r["phase"] = "cancelled";
    });
    return;
  }

  update([](Json& r) { r["phase"] = "validate"; });
  Json final_suite;
  try {
    // Checked on both sides of the suite: a game that starts during it would spoil the figures
    // without stopping the readings.
    require_idle(services());
    final_suite = mb::suite(false, instruments_);
    require_idle(services());
  } catch (const ex::RecoveryFailed&) {
    throw;
  } catch (...) {
    // Held in a variable so that the original failure can be thrown again after the restore. If
    // the restore itself fails, that exception goes out instead.
    const std::exception_ptr failure = std::current_exception();
    restore_kept();
    std::rethrow_exception(failure);
  }
  // A cancel can arrive while the suite runs, after the earlier check, so it is tested again
  // before the result is accepted.
  if (cancelled()) {
    update([](Json& r) { r["phase"] = "cancelling"; });
    restore_kept();
    update([](Json& r) {
      r.erase("final");
      r["phase"] = "cancelled";
      r["message"] = kCancelled;
    });
    return;
  }
  Json kept;
  update([&](Json& r) {
    r["final"] = final_suite;
    // A local copy, needed because restore_kept empties the record's list and the rows are still
    // wanted for "reverted".
    kept = r["kept"];
  });

  const Json problems = final_check(baseline, final_suite, kept);
  // An empty kept set is not a win, but it does not trigger the restore below either, since there
  // is nothing to undo.
  const bool net_win = !kept.empty() && problems.empty();
  if (!kept.empty() && !net_win) {
    restore_kept();
    std::string joined;
    for (const Json& p : problems) joined += (joined.empty() ? "" : "; ") + p.get<std::string>();
    update([&](Json& r) {
      for (const Json& row : kept) r["reverted"].push_back(row);
      r["kept"] = Json::array();
      r["message"] = "Kept config didn't hold up on re-test (" + joined +
                     ") — restored the state before this learning run.";
    });
    // The steps below read the local copy, so emptying it keeps the undone tweaks out of the
    // confidence and the saved profile.
    kept = Json::array();
  }

  std::vector<std::string> kept_keys;
  for (const Json& row : kept)
    kept_keys.push_back(evidence_key(row.value("tweak", std::string()), row.value("metric", std::string())));
  // Like a single tweak's outcome, this is evidence for later runs, and failing to store it does
  // not change the result of the pass.
  try {
    learning_.record_combination_check(kept_keys, net_win);
  } catch (...) {
    phase_log(Level::debug,
              "learning: combination check not recorded: " + failure_text(std::current_exception()));
  }

  Json deferred, deferred_results = Json::array();
  update([&](Json& r) {
    r["phase"] = "profile";
    deferred = r["deferred"];
  });
  for (const Json& id : deferred)
    deferred_results.push_back(Json{{"tweak", id},
                                    {"ok", false},
                                    {"message", kDeferredMessage},
                                    {"measured", false},
                                    {"reboot_required", false},
                                    {"applied", false}});
  const Json confidence = confidence_of(kept, noise_);
  update([&](Json& r) {
    r["deferred_results"] = deferred_results;
    r["confidence"] = confidence;
  });

  std::string profile_id;
  try {
    profile_id =
        profiles::save(baseline, final_suite, kept, deferred, noise_, confidence, recovery_operations());
  } catch (...) {
    phase_log(Level::warning, "learning: profile save failed: " + failure_text(std::current_exception()));
    // The cause goes to the log, while the status shows the fixed text. The worker catches this
    // and sets the phase to "error".
    throw std::runtime_error(kNotSaved);
  }
  const Json b = baseline.value("responsiveness", Json());
  const Json f = final_suite.value("responsiveness", Json());
  // An unusable figure is passed on as an empty optional rather than as 0, which would look like a
  // real reading.
  const double g =
      mb::pct_change("responsiveness", real_number(b) ? std::optional(b.get<double>()) : std::nullopt,
                     real_number(f) ? std::optional(f.get<double>()) : std::nullopt);
  update([&](Json& r) {
    r["profile_id"] = profile_id;
    // After a failed re-test the message already says that the state was restored, so the success
    // text must not replace it.
    if (!r.contains("message"))
      r["message"] = "Kept " + std::to_string(kept.size()) + " tweak(s); responsiveness " + value_as_is(b) +
                     " → " + value_as_is(f) + " (" + signed_pct(g) + "%).";
    r["phase"] = "done";
  });
}

// The body of the detached thread. No exception may leave it, since that would end the process, so
// an outer handler catches what the inner one does not.
void worker(std::shared_ptr<const Services> services, ModuleRegistry modules,
            learning::LearningEngine* learning, int budget_s) {
  try {
    // Tries the lock without waiting: if another optimizer holds it, this pass ends at once with a
    // message instead of starting at some later time.
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) {
      update([](Json& r) { r["message"] = kBusy; });
    } else {
      Pass pass(std::move(services), std::move(modules), *learning, budget_s);
      // Kept apart from the outer handler so that a failed pass shows its error in the record and
      // not only in the log.
      try {
        pass.execute();
      } catch (...) {
        const std::string text = failure_text(std::current_exception());
        phase_log(Level::warning, "learning: pass failed: " + text);
        update([&](Json& r) {
          r["phase"] = "error";
          r["message"] = text;
          r["error"] = text;
        });
      }
    }
  } catch (...) {
    phase_log(Level::error, "learning: worker failed: " + failure_text(std::current_exception()));
  }
  // OPTIMIZE_LOCK is released before the record shows the pass ended.
  {
    std::lock_guard lock(record_lock);
    // Cleared on every path, failures included; otherwise start would refuse new passes and
    // wait_until_idle would run to its timeout.
    record["running"] = false;
    record.erase("current");
  }
  idle_cv.notify_all();
}

}  // namespace

// Hands back the previous services, so a caller can put them back later. A pass already running
// keeps the ones it started with.
std::shared_ptr<const Services> set_services(std::shared_ptr<const Services> services) {
  return services_slot.exchange(std::move(services));
}

// Refuses for the cheaper reasons first, then launches the worker and returns without waiting for
// it. The engine is passed on by address and must outlive the pass.
measurement::StartAnswer start(ModuleRegistry modules, learning::LearningEngine& learning, int budget_s) {
  if (running()) return {false, kAlreadyRunning};
  const std::shared_ptr<const Services> services = services_slot.current();
  std::optional<bool> active;
  try {
    active = measurement::game_active(services.get());
  } catch (...) {
    return {false, kGameCheckFailed + failure_text(std::current_exception())};
  }
  if (active == true) return measurement::conflict(kGameRunning);
  // An empty answer means that game activity could not be determined. It refuses the start just as
  // a running game does, only with a different text.
  if (active != false) return {false, kGameUnknown};
  if (!measurement::admin(services.get())) return {false, kNeedsAdmin};
  const int budget = std::clamp(budget_s, MIN_BUDGET_S, MAX_BUDGET_S);
  {
    // Held while the thread is created, so the worker's first update waits until this block is
    // done and cannot see the record half prepared.
    std::lock_guard lock(record_lock);
    // Repeated under the lock: two callers can both pass the first check, and only the one that
    // gets here first may start.
    if (record.value("running", false)) return {false, kAlreadyRunning};
    record["cancel"] = false;
    record["running"] = true;
    try {
      std::jthread thread(worker, services, std::move(modules), &learning, budget);
      // A pass must never hold up the process's exit; a cancel is cooperative.
      thread.detach();
    } catch (...) {
      // If the thread cannot be created, no worker exists to clear the flag, so it is cleared here
      // before the exception goes on.
      record["running"] = false;
      throw;
    }
  }
  return {true, "Learning phase started — tuning this machine for ~" + std::to_string(budget) + "s."};
}

// Answers with a copy, so the caller can use it without the lock. The elapsed time is worked out
// on request rather than kept up to date by the pass.
Json status() {
  std::lock_guard lock(record_lock);
  Json copy = record;
  if (copy.value("running", false)) {
    const Json started = copy.value("started", Json(0.0));
    const double since = measurement::wall_seconds() - (real_number(started) ? started.get<double>() : 0.0);
    // Never below zero, even if the system clock was set back during the pass; fractions of a
    // second are cut off.
    copy["elapsed_s"] = static_cast<long long>(std::max(0.0, since));
  } else {
    copy["elapsed_s"] = 0;
  }
  return copy;
}

bool running() { return read_field("running", false); }

bool known_action(std::string_view action) {
  return action == "pause" || action == "resume" || action == "cancel";
}

// Only sets flags and returns at once. The pass acts on them when it next looks, so "cancelling"
// means requested, not finished. An unknown action changes nothing but still answers ok, so
// callers should ask known_action first.
Json control(std::string_view action) {
  std::lock_guard lock(record_lock);
  if (action == "pause") {
    record["paused"] = true;
  } else if (action == "resume") {
    record["paused"] = false;
  } else if (action == "cancel") {
    record["cancel"] = true;
    // A cancel also lifts the pause, so the record does not show a pass that is both paused and
    // ending.
    record["paused"] = false;
  }
  return Json{
      {"ok", true}, {"paused", record.value("paused", false)}, {"cancelling", record.value("cancel", false)}};
}

// Any other target, "composite" included, is measured by responsiveness.
std::string measurement_for(std::string_view target) {
  if (target == "cpu") return "cpu_throughput";
  if (target == "mem_bw") return "memory_bandwidth";
  if (target == "net") return "net_latency_ms";
  return "responsiveness";
}

// Keeps evidence for different measurements apart. A tweak "abc" aimed at "net" gets
// "abc:net_latency_ms", while a responsiveness target leaves the bare "abc". Tweak ids must not
// contain a colon, because learn_tweak cuts the key at the first one.
std::string evidence_key(std::string_view tweak_id, std::string_view target) {
  const std::string measurement = measurement_for(target);
  if (measurement == "responsiveness") return std::string(tweak_id);
  return std::string(tweak_id) + ":" + measurement;
}

std::optional<std::string> tweak_module(std::string_view key) {
  const action_catalog::LearnTweak* t = learn_tweak(key);
  if (!t) return std::nullopt;
  return t->module;
}

Json tweak_settings(std::string_view key) {
  const action_catalog::LearnTweak* t = learn_tweak(key);
  // An unknown key and a tweak without options can both give an empty object; tweak_module tells
  // them apart.
  return t ? t->options : Json::object();
}

// Returns true at once when no pass is running, and false if one is still running when the time is
// up.
bool wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(record_lock);
  return idle_cv.wait_for(lock, timeout, [] { return !record.value("running", false); });
}

// Resets only the record and does not stop a worker. Call it when no pass is running, or the
// worker will go on writing into the fresh record.
void reset_for_tests() {
  std::lock_guard lock(record_lock);
  record = fresh_record();
}

}  // namespace tavrin::learn::learning_phase
