/*
 * Tries tweak groups one after another on a background thread, keeps those whose measured gain is
 * large enough and restores the rest. start() publishes a running record and detaches worker(),
 * which takes OPTIMIZE_LOCK and drives Run::execute(): baseline, settled groups, measured groups,
 * a check of everything kept together, then restart jobs. Progress and results go through update()
 * into one JSON record under record_lock, which status() copies out. Stopping is cooperative:
 * stop() raises a flag that the run polls around its readings and changes. However the run ends,
 * worker() saves the record so that a later process can show it and note an undo against it.
 */
#include "learn/smart_optimize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capture/idle_measurement.h"
#include "core/elevation.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "learn/action_catalog.h"
#include "learn/evidence_context.h"
#include "learn/experiment.h"
#include "learn/idle_trials.h"
#include "learn/learning.h"
#include "learn/optimize_preview.h"
#include "learn/smart_run_store.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::learn::smart_optimize {

namespace {

namespace ev = evidence_context;
namespace ex = experiment;
namespace im = capture::idle_measurement;
using core::log_hook::Level;

constexpr const char* kLogger = "smart_optimize";

// ---- the run-state record and its lock ------------------------------------------

core::RankedRecursiveMutex<core::LockRank::smart_optimize> record_lock{"smart_optimize._LOCK"};
// The _any variant is needed because the ranked lock is not a std::mutex.
std::condition_variable_any idle_cv;
std::atomic<bool> stop_flag{false};
// A run was started in this process: from then on the record is this
// process's own and the persisted last result is no longer merged into it.
bool started_here = false;

// Optional keys such as current, final, error and combination are absent here and appear only when
// a phase sets them. The 0.0 in started means that no run has been recorded, and
// load_if_fresh_locked relies on it.
Json fresh_state() {
  return Json{{"running", false},
              {"done", 0},
              {"total", 0},
              {"threshold", KEEP_THRESHOLD},
              {"kept", Json::array()},
              {"reverted", Json::array()},
              {"results", Json::array()},
              {"locked", Json::array()},
              {"skipped", Json::array()},
              {"retested", Json::array()},
              {"started", 0.0},
              {"partial", false},
              {"recovery_pending", false},
              {"complete", false},
              {"warnings", Json::array()},
              {"deferred", Json::array()},
              {"not_judged", Json::array()},
              {"restart_required", false},
              {"changes", Json::array()}};
}

Json record = fresh_state();

measurement::ServicesSlot<Services> services_slot;

std::shared_ptr<const Services> current_services() { return services_slot.current(); }

// The edit runs with record_lock held, so measuring, applying and restoring stay outside it;
// otherwise status() and stop() would block for as long as they take.
template <class F>
void update(F&& edit) {
  std::lock_guard lock(record_lock);
  edit(record);
}

void smart_log(Level level, const std::string& line) { core::log_hook::emit(level, kLogger, line); }

std::string failure_text(std::exception_ptr e) { return core::text::error_text(std::move(e)); }

double round1(double v) { return core::number_format::round_half_even(v, 1); }

void push(Json& r, const char* list, Json row) { r[list].push_back(std::move(row)); }
void advance(Json& r) { r["done"] = r["done"].get<int>() + 1; }

// Replaces the first %s only and never formats, so percent signs inside the detail are harmless. A
// pattern without %s comes back unchanged and the detail is dropped.
std::string with_detail(const char* pattern, const std::string& detail) {
  std::string out(pattern);
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

// ---- persisting -----------------------------------------------------------------

// Writes the record as it stands; answers the failure's text, if any.
std::optional<std::string> persist_locked(const Json& r) {
  // Failures become text rather than exceptions because a result that cannot be saved must not
  // change how the run ended: worker() turns the text into a warning, the note functions log it.
  try {
    smart_run_store::save(r);
    return std::nullopt;
  } catch (...) {
    return failure_text(std::current_exception());
  }
}

// Before any run of this process, the last persisted result is the record.
void load_if_fresh_locked() {
  // Once a saved result with a non-zero start time has been merged, this test stops further loads.
  // While nothing has been found, each status tries again.
  if (started_here || record.value("running", false) || record.value("started", Json(0.0)) != Json(0.0))
    return;
  try {
    // Saved keys are laid over the fresh defaults, so a key that the saved result lacks still has
    // a usable value.
    if (const std::optional<Json> last = smart_run_store::load())
      for (const auto& [key, value] : last->items()) record[key] = value;
  } catch (...) {
    smart_log(Level::warning, with_detail(kReadFailed, failure_text(std::current_exception())));
  }
}

// A pending restart ends once the boot identity differs from the one taken
// when it was recorded.
void check_restart_locked() {
  // Skipped during a run, since the run itself may be about to set the flag and its boot identity.
  if (!record.value("restart_required", false) || record.value("running", false)) return;
  const auto boot = record.find("restart_boot");
  if (boot == record.end() || !boot->is_string()) return;
  try {
    const std::optional<std::string> now = smart_run_store::boot_identity(true);
    // An unknown identity leaves the restart pending. The change is made in memory only; a later
    // process reaches the same answer again from the saved restart_boot.
    if (now && *now != boot->get<std::string>()) {
      record["restart_required"] = false;
      record["restart_completed_unmeasured"] = true;
    }
  } catch (...) {
    // Tried again on the next status.
  }
}

// ---- what a run reads -------------------------------------------------------------

using measurement::admin;
using measurement::game_active;
using measurement::opted_in;
using measurement::require_idle;
using measurement::resolve_scorer;
// A noise function supplied through the services takes precedence over the scorer's own.
Json noise_of(const Services* s, const capture::fps_scorer::ScoreFn& score, const std::string& metric) {
  return s && s->noise ? s->noise(score, metric) : capture::fps_scorer::noise(score, metric);
}

using measurement::reason_text;
using measurement::wall_seconds;

bool in_list(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// ---- one run ----------------------------------------------------------------------

// A kept or locked group whose trial the run still holds.
struct Held {
  std::string group;
  std::unique_ptr<ex::OwnedTrial> trial;
};

// The restored field is left out when no trial was begun, so its absence differs from false, which
// means that the restoration failed.
Json error_row(const std::string& tweak, const std::string& error, std::optional<bool> restored) {
  Json row = {{"tweak", tweak}, {"verdict", "error"}, {"error", error}};
  if (restored) row["restored"] = *restored;
  return row;
}
// An error row of a group the run could not finish, which leaves the run partial.
void push_error(Json& r, const std::string& tweak, const std::string& error, std::optional<bool> restored) {
  // execute() reads this flag at the end: a partial run is never marked complete, though the
  // remaining groups are still tried.
  r["partial"] = true;
  push(r, "results", error_row(tweak, error, restored));
}

// State of one run, used by the worker thread alone, so its members need no lock; whatever other
// threads may see goes through update(). RunStopped and RecoveryFailed leave execute() as
// exceptions, and worker() then picks the matching ending.
class Run {
 public:
  Run(std::shared_ptr<const Services> services, ModuleRegistry modules, learning::LearningEngine& learning)
      : services_(std::move(services)), modules_(std::move(modules)), learning_(learning) {}

  void execute();
  // Restores the held trials newest first; a RecoveryFailed propagates and
  // leaves the trials not yet restored held.
  void rollback_run();
  bool holds_trials() const { return !held_.empty(); }

 private:
  const Services* services() const { return services_.get(); }
  bool fps() const { return metric_ == "fps"; }
  // Null outside fps runs, where evidence is not tied to a context key.
  Json context_key() const { return fps() ? pinned_.value("key", Json()) : Json(); }
  // Keeps evidence of the two metrics apart in the learning engine: a group "x" is stored as "x"
  // for responsiveness and as "x:fps" for fps.
  std::string qualified(const std::string& key) const { return fps() ? key + ":fps" : key; }

  // The checkpoint at which a stop takes effect. Call it before anything slow or any change to the
  // system; between two calls a stop request goes unnoticed. Only runs on the responsiveness
  // metric also demand an idle machine.
  void measurement_allowed() const {
    if (stop_flag.load()) throw RunStopped();
    if (!fps()) require_idle(services());
  }
  // Needs pinned_, which execute() sets before the first reading.
  void check_context() const { ev::require_same_context(metric_, pinned_); }

  // One guarded reading, its checks on both sides of the score.
  Json raw_reading() const {
    measurement_allowed();
    check_context();
    const double value = choice_.score();
    measurement_allowed();
    check_context();
    if (fps()) {
      // Stays null when the scorer has no vector function or it yields nothing; the check below is
      // still made with that null.
      Json vector;
      if (choice_.vector_fn)
        if (const std::optional<Json> v = choice_.vector_fn()) vector = *v;
      ev::require_vector_run(vector, pinned_);
    }
    return Json(value);
  }
  double measure_one() const {
    return ex::measure([this] { return raw_reading(); });
  }
  double measure_level() const {
    // The median of three readings, so one outlier cannot move the level: 61, 74 and 62 sort to
    // 61, 62, 74 and give 62, where the mean would be about 65.7.
    std::vector<double> v = {measure_one(), measure_one(), measure_one()};
    std::sort(v.begin(), v.end());
    return v[1];
  }

  // Null when the registry has no such module. Callers report that as a row and go on with the
  // next group.
  std::shared_ptr<core::Module> module_of(const action_catalog::AbJob& job) const {
    const auto it = modules_.find(job.module);
    return it == modules_.end() ? nullptr : it->second;
  }

  void record_changes(const std::string& group, const std::string& module_id, const ex::OwnedTrial& trial);
  void lock_group(const action_catalog::AbJob& job, const Json& settled_row);
  void test_group(const action_catalog::AbJob& job);
  void restart_job(const action_catalog::AbJob& job, bool combination_failed);
  // Restores `trial` after a failure of its group; a failing restoration adds
  // the error row with `restored` false and ends the run by it.
  void restore_or_end(const std::string& tweak, ex::Trial& trial);

  std::shared_ptr<const Services> services_;
  ModuleRegistry modules_;
  learning::LearningEngine& learning_;
  // The scorer is chosen once per run, so the scores compared with each other come from the same
  // source.
  capture::fps_scorer::Choice choice_;
  std::string metric_;
  // True when groups are judged by the paired idle comparison instead of by two separate median
  // levels.
  bool paired_ = false;
  // The context taken at the start of the run; every later check compares against this copy, and
  // it is not refreshed.
  Json pinned_;
  std::string session_id_;
  double threshold_ = KEEP_THRESHOLD;
  // level_ follows the configuration as groups are kept or rolled back. start_level_ is set once,
  // before any group is applied, and is what the combination check compares with.
  double level_ = 0, start_level_ = 0;
  // In order of application, which rollback_run undoes from the back. Declared after modules_, so
  // the trials are destroyed before the registry that keeps their modules alive.
  std::vector<Held> held_;
  // Groups found during the run to need a restart, as unowned pointers into
  // action_catalog::AB_JOBS. They wait until the combination check is over.
  std::vector<const action_catalog::AbJob*> restart_jobs_;
};

// Turns the trial's receipts into one entry of the changes list. It reads the trial, so it has to
// run before the trial is moved into held_.
void Run::record_changes(const std::string& group, const std::string& module_id,
                         const ex::OwnedTrial& trial) {
  Json settings = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  for (const core::change_journal::ChangeReceipt& receipt : trial.operation().receipts) {
    // Receipts without an owner or key name no setting. Repeats are dropped too: receipts (A, x),
    // (A, x), (A, y) give two settings.
    if (receipt.owner.empty() || receipt.key.empty()) continue;
    if (!seen.insert({receipt.owner, receipt.key}).second) continue;
    std::string section = receipt.owner, label = receipt.key;
    if (services() && services()->describe_setting) {
      try {
        std::tie(section, label) = services()->describe_setting(receipt.owner, receipt.key);
      } catch (...) {
        // A failed lookup falls back to the raw names for both fields, so a missing description
        // never costs the entry itself.
        section = receipt.owner;
        label = receipt.key;
      }
    }
    settings.push_back(
        Json{{"owner", receipt.owner}, {"key", receipt.key}, {"section", section}, {"label", label}});
  }
  // rollback_run finds this entry again by its operation id, not by the group name.
  Json entry = {{"group", optimize_preview::group_name(group)},
                {"module", module_id},
                {"operation", trial.operation().id},
                {"settings", settings}};
  update([&](Json& r) { push(r, "changes", std::move(entry)); });
}

void Run::restore_or_end(const std::string& tweak, ex::Trial& trial) {
  try {
    ex::restore(trial);
  } catch (const ex::RecoveryFailed& e) {
    update([&](Json& r) { push(r, "results", error_row(tweak, e.what(), false)); });
    // Thrown from inside a catch handler, this is not seen by the sibling handlers of the same
    // try, so it leaves the group's function directly and the row is added once.
    throw;
  }
}

void Run::rollback_run() {
  while (!held_.empty()) {
    Held& last = held_.back();
    // If this throws, neither the record nor held_ has been touched for this group: it is still
    // listed as applied and still held, which matches what is known of the system.
    ex::restore(*last.trial);
    const std::string group = last.group;
    const std::string operation = last.trial->operation().id;
    update([&](Json& r) {
      for (const char* list : {"kept", "locked"}) {
        Json next = Json::array();
        for (Json& row : r[list])
          if (row.value("tweak", std::string()) != group) next.push_back(std::move(row));
        r[list] = std::move(next);
      }
      Json changes = Json::array();
      for (Json& c : r["changes"])
        if (c.value("operation", std::string()) != operation) changes.push_back(std::move(c));
      r["changes"] = std::move(changes);
      // Locked groups have no results row, so only measured ones are rewritten here. Both kinds
      // get a row in reverted.
      for (Json& row : r["results"])
        if (row.value("tweak", std::string()) == group && row.value("verdict", std::string()) == "kept") {
          row["verdict"] = "reverted";
          row["reason"] = kCombinationFailedReason;
        }
      push(r, "reverted", Json{{"tweak", group}, {"reason", kCombinationFailedReason}});
    });
    held_.pop_back();
  }
}

// Applies a group that earlier runs proved, without measuring it again; the recorded gain comes
// from the settled row. A success joins held_, so the combination check still covers it.
void Run::lock_group(const action_catalog::AbJob& job, const Json& settled_row) {
  const Json avg_gain = settled_row.value("avg_gain", Json());
  const std::shared_ptr<core::Module> module = module_of(job);
  if (!module) {
    update([&](Json& r) { push_error(r, job.key, kModuleUnavailable, std::nullopt); });
    return;
  }
  auto trial = std::make_unique<ex::OwnedTrial>(*module, job.module);
  // A stop, or a game that started during an idle run, ends the run here.
  measurement_allowed();
  check_context();
  try {
    ex::require_success(trial->apply(job.options));
    update([&](Json& r) { push(r, "locked", Json{{"tweak", job.key}, {"avg_gain", avg_gain}}); });
    record_changes(job.key, job.module, *trial);
    held_.push_back({job.key, std::move(trial)});
  } catch (const ex::DeferredTrial& e) {
    // The group is listed as locked but not held, so a later rollback leaves it as it was before
    // the run.
    if (e.outcome() == ex::Deferral::already_applied) {
      // Nothing of this trial was verified: there is nothing to undo.
      update([&](Json& r) {
        push(r, "locked", Json{{"tweak", job.key}, {"avg_gain", avg_gain}, {"outcome", "already_applied"}});
      });
    } else {
      // Any other deferral is undone first and then queued. restart_job applies it afresh later,
      // so the measured groups are not judged with it half in place.
      restore_or_end(job.key, *trial);
      restart_jobs_.push_back(&job);
    }
  } catch (const ex::RecoveryFailed&) {
    // Passed on before the general handler could attempt a second restoration.
    throw;
  } catch (...) {
    const std::string text = failure_text(std::current_exception());
    smart_log(Level::warning, "smart-optimize lock " + job.key + " failed: " + text);
    // Must come before the row below: that row says restored, and it is only reached when this
    // call did not throw.
    restore_or_end(job.key, *trial);
    update([&](Json& r) { push_error(r, job.key, text, true); });
  }
}

// Measures one group and leaves it either applied and held or restored. Ordinary failures end in a
// row and the run goes on; RunStopped and RecoveryFailed are rethrown and end it.
void Run::test_group(const action_catalog::AbJob& job) {
  const std::shared_ptr<core::Module> module = module_of(job);
  if (!module) {
    update([&](Json& r) { push_error(r, job.key, kModuleUnavailable, std::nullopt); });
    return;
  }
  auto trial = std::make_unique<ex::OwnedTrial>(*module, job.module);
  measurement_allowed();
  try {
    double before = 0, after = 0;
    Json block;
    std::optional<std::string> cls;
    // The paired path hands applying and restoring to the trial services. The trial made above has
    // not been applied when this branch ends.
    if (paired_) {
      const im::TrialServices trials = owned_idle_trials(*module, job.module);
      const im::PairedComparison cmp = im::trial_block(
          trials, job.options, [this] { return raw_reading(); },
          [this] {
            measurement_allowed();
            check_context();
          },
          Json(threshold_));
      before = cmp.before;
      after = cmp.after;
      cls = cmp.classification;
      block = cmp;
      // The level without the group. It stays the current level if the group is reverted, and is
      // replaced by the level after when the group is kept.
      level_ = before;
    } else {
      before = measure_level();
      level_ = before;
      ex::require_success(trial->apply(job.options));
      // Checked between the change and the second level, so both levels belong to the same
      // context.
      check_context();
      after = measure_level();
    }
    check_context();
    const double delta = after - before;
    // The paired path trusts the classification alone. Otherwise the unrounded delta decides, and
    // equality is enough: with a threshold of 3.0, a delta of 3.0 is kept, while 2.96 is reverted
    // although the record shows it as 3.0.
    const bool keep = paired_ ? cls == std::string("beneficial") : delta >= threshold_;
    std::string verdict;
    if (keep) {
      if (paired_) {
        // The group has to be put in place for good here, because in the paired path nothing has
        // applied this trial yet.
        measurement_allowed();
        ex::require_success(trial->apply(job.options));
        check_context();
      }
      level_ = after;
      update([&](Json& r) { push(r, "kept", Json{{"tweak", job.key}, {"delta", round1(delta)}}); });
      record_changes(job.key, job.module, *trial);
      // The move leaves trial null. The handlers below test for that, so a later failure in this
      // function does not undo a group already handed to held_.
      held_.push_back({job.key, std::move(trial)});
      verdict = "kept";
    } else {
      ex::restore(*trial);
      check_context();
      update([&](Json& r) { push(r, "reverted", Json{{"tweak", job.key}, {"delta", round1(delta)}}); });
      verdict = "reverted";
    }
    Json row = {{"tweak", job.key},
                {"delta", round1(delta)},
                {"verdict", verdict},
                {"before_score", round1(before)},
                {"readings_per_state", paired_ ? 4 : 3}};
    if (paired_) row["block"] = block;
    if (!fps()) {
      // Only responsiveness results are recorded here. A failure to save costs the run its
      // complete mark, but the verdict on the group stands.
      try {
        learning_.record_tweak_outcome(qualified(job.key), Json(ex::percent_delta(Json(before), Json(after))),
                                       Json(), Json(session_id_), cls ? Json(*cls) : Json());
      } catch (...) {
        const std::string text = failure_text(std::current_exception());
        row["learning_error"] = text;
        update([&](Json& r) {
          r["partial"] = true;
          push(r, "warnings",
               "The measured result for " + optimize_preview::group_name(job.key) +
                   " could not be saved: " + text);
        });
      }
    }
    update([&](Json& r) { push(r, "results", std::move(row)); });
  } catch (const RunStopped&) {
    // The interrupted group is undone before the stop goes further up. Groups kept earlier are
    // left to end_by_stop.
    if (trial) restore_or_end(job.key, *trial);
    throw;
  } catch (const ex::RecoveryFailed& e) {
    update([&](Json& r) { push(r, "results", error_row(job.key, e.what(), false)); });
    throw;
  } catch (const ex::DeferredTrial& e) {
    if (trial) restore_or_end(job.key, *trial);
    // A restart need is not a verdict: the group gets no row here, as restart_job writes one when
    // its turn comes.
    if (e.outcome() == ex::Deferral::needs_restart) {
      restart_jobs_.push_back(&job);
    } else {
      update([&](Json& r) {
        push(r, "results",
             Json{{"tweak", job.key},
                  {"verdict", "not_judged"},
                  {"outcome", std::string(ex::to_string(e.outcome()))},
                  {"message", e.what()},
                  {"restored", true}});
      });
    }
  } catch (...) {
    const std::string text = failure_text(std::current_exception());
    smart_log(Level::warning, "smart-optimize failed for " + job.key + ": " + text);
    if (trial) restore_or_end(job.key, *trial);
    update([&](Json& r) { push_error(r, job.key, text, true); });
  }
}

// Applies a group whose effect cannot be measured in this run, so its row says not_judged whatever
// the result. After a failed combination check the group is left alone and only noted.
void Run::restart_job(const action_catalog::AbJob& job, bool combination_failed) {
  if (combination_failed) {
    update([&](Json& r) { push(r, "not_judged", Json{{"tweak", job.key}, {"reason", kLeftUnchanged}}); });
    return;
  }
  measurement_allowed();
  const std::shared_ptr<core::Module> module = module_of(job);
  if (!module) {
    update([&](Json& r) {
      push(r, "not_judged",
           Json{{"tweak", job.key},
                {"reason", kGraphicsUnavailable},
                {"why", optimize_preview::missing_module_why(job.module)}});
    });
    return;
  }
  ex::OwnedTrial trial(*module, job.module);
  std::optional<ex::Deferral> outcome;
  std::string message = kAppliedUnmeasured;
  try {
    // The inner try turns a deferral into a value, so the branches below can treat it as a result.
    // Other exceptions pass to the outer handlers, which restore the trial.
    try {
      ex::require_success(trial.apply(job.options));
    } catch (const ex::DeferredTrial& e) {
      outcome = e.outcome();
      message = e.what();
    }
    // A second checkpoint, after applying: a stop here goes to the RunStopped handler, which
    // restores the change.
    measurement_allowed();
    if (outcome == ex::Deferral::needs_restart) {
      // Taken before anything is recorded. Without an identity to compare with,
      // check_restart_locked could never end the pending restart, so the group is restored
      // instead.
      const std::optional<std::string> boot = smart_run_store::boot_identity(true);
      if (!boot) throw std::runtime_error(smart_run_store::kNoBootSource);
      record_changes(job.key, job.module, trial);
      update([&](Json& r) {
        r["restart_required"] = true;
        r["restart_boot"] = *boot;
        push(r, "results",
             Json{{"tweak", job.key},
                  {"verdict", "not_judged"},
                  {"outcome", "needs_restart"},
                  {"message", kSavedAfterRestart},
                  {"restored", false}});
      });
    } else if (outcome == ex::Deferral::already_applied) {
      update([&](Json& r) {
        push(r, "results",
             Json{{"tweak", job.key},
                  {"verdict", "not_judged"},
                  {"outcome", "already_applied"},
                  {"message", message},
                  {"restored", false}});
      });
    } else {
      record_changes(job.key, job.module, trial);
      update([&](Json& r) {
        push(r, "results",
             Json{{"tweak", job.key},
                  {"verdict", "not_judged"},
                  {"message", kAppliedUnmeasured},
                  {"restored", false}});
      });
    }
  } catch (const RunStopped&) {
    restore_or_end(job.key, trial);
    throw;
  } catch (const ex::RecoveryFailed&) {
    throw;
  } catch (...) {
    const std::string text = failure_text(std::current_exception());
    ex::restore(trial);
    update([&](Json& r) { push_error(r, job.key, text, true); });
  }
}

// Runs the phases in a fixed order. A stop or an unrecoverable failure leaves by exception at any
// point, and complete is set only in the last update.
void Run::execute() {
  // Scorer, path and context.
  choice_ = resolve_scorer(services());
  // Whatever the scorer calls its metric, anything other than "fps" is handled as responsiveness.
  metric_ = choice_.metric == "fps" ? "fps" : "responsiveness";
  // Requires a version equal to im::VERSION; absent or different metadata falls back to comparing
  // two median levels.
  paired_ = !fps() && choice_.meta.is_object() &&
            choice_.meta.value("measurement_version", Json()) == Json(im::VERSION);
  measurement_allowed();
  const Json target = fps() && choice_.meta.is_object() ? choice_.meta.value("target_fps", Json()) : Json();
  pinned_ = fps() ? ev::evidence_context(metric_, target) : ev::evidence_context(metric_);
  update([&](Json& r) {
    r["context"] = Json{{"key", pinned_.value("key", Json())}, {"partial", pinned_.value("partial", false)}};
  });
  if (fps()) {
    // An fps run without a context key is refused here, before any group is touched.
    if (!pinned_.value("key", Json()).is_string())
      throw ex::InvalidTrial(kNoContextPrefix + reason_text(pinned_.value("reason", Json())));
    const Json scorer_run = choice_.meta.is_object() ? choice_.meta.value("run", Json()) : Json();
    // When the scorer names no run of its own, pinned_ is compared with itself.
    ev::require_same_run(scorer_run.is_object() ? scorer_run : pinned_, pinned_);
    check_context();
  }
  session_id_ = ev::session_id(metric_);
  update([&](Json& r) {
    // A provisional figure for progress display, replaced once the plan is known.
    r["total"] = 5;
    r["started"] = wall_seconds();
    r["current"] = "creating restore point";
    r["metric"] = metric_;
  });

  // The System Restore point: the run goes on whatever it answers.
  const Json point = measurement::restore_point_record(services(), RESTORE_POINT_DESCRIPTION);
  update([&](Json& r) {
    r["restore_point"] = point;
    r["current"] = "measuring noise floor";
  });

  // The noise threshold.
  measurement_allowed();
  const Json noise = noise_of(services(), choice_.score, metric_);
  const Json t = noise.is_object() ? noise.value("threshold", Json(KEEP_THRESHOLD)) : Json(KEEP_THRESHOLD);
  // A zero, negative or non-finite threshold is refused rather than defaulted: with zero, a group
  // that changes nothing would pass the delta test.
  if (!t.is_number() || t.is_boolean() || !std::isfinite(t.get<double>()) || t.get<double>() <= 0)
    throw ex::InvalidTrial(kBadThreshold);
  threshold_ = t.get<double>();
  // For responsiveness KEEP_THRESHOLD is a floor: a measured noise of half that value still gives
  // KEEP_THRESHOLD. An fps run uses its own figure even when it is lower.
  if (!fps()) threshold_ = std::max(threshold_, KEEP_THRESHOLD);
  update([&](Json& r) { r["threshold"] = round1(threshold_); });

  level_ = measure_level();
  start_level_ = level_;
  update([&](Json& r) { r["baseline"] = round1(level_); });

  // The jobs: the graphics group is a restart job; an idle run measures only
  // what the idle check can see.
  std::vector<const action_catalog::AbJob*> measured;
  std::vector<const action_catalog::AbJob*> graphics;
  for (const action_catalog::AbJob& job : action_catalog::AB_JOBS) {
    // Left out of the plan whatever the metric, so it counts in neither the total nor the learning
    // keys.
    if (job.key == "gpu_tweaks") {
      graphics.push_back(&job);
    } else if (!fps() && in_list(action_catalog::IDLE_UNSEEN, job.key)) {
      update([&](Json& r) {
        push(r, "not_judged", Json{{"tweak", job.key}, {"reason", kIdleCannotMeasure}});
      });
    } else {
      measured.push_back(&job);
    }
  }
  std::vector<std::string> keys;
  std::map<std::string, const action_catalog::AbJob*> by_key;
  for (const action_catalog::AbJob* job : measured) {
    keys.push_back(qualified(job->key));
    by_key[qualified(job->key)] = job;
  }
  Json plan;
  try {
    plan = learning_.plan_run(keys, context_key());
  } catch (...) {
    smart_log(Level::warning, "smart-optimize plan failed: " + failure_text(std::current_exception()));
    // Without a plan every measurable group is tested and none is skipped, so lost learning data
    // costs time but not coverage.
    plan = Json{
        {"test", keys}, {"skip", Json::array()}, {"settled", Json::object()}, {"deferred", Json::array()}};
  }
  // Keys that match no measured job are dropped, so the by_key lookups below always find an
  // existing entry.
  std::vector<std::string> tested, skipped;
  for (const Json& k : plan.value("test", Json::array()))
    if (k.is_string() && by_key.count(k.get<std::string>())) tested.push_back(k.get<std::string>());
  for (const Json& k : plan.value("skip", Json::array()))
    if (k.is_string() && by_key.count(k.get<std::string>())) skipped.push_back(k.get<std::string>());
  const Json settled = plan.value("settled", Json::object());
  update([&](Json& r) {
    r["deferred"] = plan.value("deferred", Json::array());
    r["total"] = tested.size() + skipped.size();
  });

  // Settled groups: proven ones are re-applied, the rest skipped.
  for (const std::string& key : skipped) {
    const action_catalog::AbJob& job = *by_key[key];
    update([&](Json& r) { r["current"] = optimize_preview::group_name(job.key); });
    // A missing row becomes an empty object with an empty verdict, and the group then ends up as
    // skipped.
    const Json row = settled.is_object() ? settled.value(key, Json::object()) : Json::object();
    const std::string verdict = row.value("verdict", std::string());
    if (verdict == "helps" && row.value("lockable", false) == true) {
      lock_group(job, row);
    } else if (verdict == "helps") {
      update([&](Json& r) { push(r, "retested", Json{{"tweak", job.key}, {"reason", kRetestReason}}); });
      // Moved to the measured loop, which counts it there; hence the continue past advance. With 3
      // tested and 2 skipped the total is 5: if one is retested, this loop counts 1 and the next
      // one 4.
      tested.push_back(key);
      continue;
    } else {
      update([&](Json& r) { push(r, "skipped", Json{{"tweak", job.key}, {"verdict", verdict}}); });
    }
    update([](Json& r) { advance(r); });
  }
  bool any_locked = false;
  update([&](Json& r) { any_locked = !r["locked"].empty(); });
  // Locked groups shift the level, so it is measured anew. With none locked, baseline_locked
  // repeats the baseline.
  if (any_locked) level_ = measure_level();
  update([&](Json& r) { r["baseline_locked"] = round1(level_); });

  // Measured groups.
  for (const std::string& key : tested) {
    const action_catalog::AbJob& job = *by_key[key];
    update([&](Json& r) { r["current"] = optimize_preview::group_name(job.key); });
    test_group(job);
    update([](Json& r) { advance(r); });
  }

  // The kept configuration as a whole against the starting level.
  bool combination_failed = false;
  if (!held_.empty()) {
    // This text is also the phase marker that in_combination_phase compares with, so both must
    // change together. It stays set through the restart jobs, so a stop or failure there also
    // rolls back the held trials.
    update([](Json& r) { r["current"] = "combination check"; });
    check_context();
    level_ = measure_level();
    check_context();
    // Gains measured one by one need not add up. With a start of 60 and a threshold of 3, two
    // groups that each gained 4 but together reach only 62 give a gain of 2, and all held groups
    // are rolled back.
    const double gain = level_ - start_level_;
    const bool ok = gain >= threshold_;
    update([&](Json& r) {
      r["combination"] = Json{{"ok", ok}, {"gain", round1(gain)}, {"threshold", round1(threshold_)}};
    });
    if (!fps()) {
      std::vector<std::string> held_keys;
      for (const Held& h : held_) held_keys.push_back(qualified(h.group));
      try {
        learning_.record_combination_check(held_keys, ok, context_key());
      } catch (...) {
        const std::string text = failure_text(std::current_exception());
        update([&](Json& r) {
          r["partial"] = true;
          push(r, "warnings", "The combination check could not be saved: " + text);
        });
      }
    }
    if (!ok) {
      combination_failed = true;
      rollback_run();
      update([](Json& r) { r["combination"]["restored"] = true; });
      // Measured again so that the final figure describes the restored configuration and not the
      // rejected one.
      level_ = measure_level();
    }
  }

  // Restart jobs: the graphics group first, then any group that turned out
  // to need a restart. Their trials never join the held ones.
  for (const action_catalog::AbJob* job : graphics) restart_job(*job, combination_failed);
  for (const action_catalog::AbJob* job : restart_jobs_) restart_job(*job, combination_failed);

  update([&](Json& r) {
    const bool partial = r.value("partial", false);
    r["message"] = std::string(partial ? "Smart Optimize finished with issues. " : "") + "Kept " +
                   std::to_string(r["kept"].size()) + " group(s), reverted " +
                   std::to_string(r["reverted"].size()) + ", and applied " +
                   std::to_string(r["locked"].size()) + " previously learned group(s).";
    // The last measured level; groups applied by restart_job are not reflected in it.
    r["final"] = round1(level_);
    r["complete"] = !partial;
  });
}

bool in_combination_phase() {
  std::lock_guard lock(record_lock);
  return record.value("current", Json()) == Json("combination check");
}

// Counts rows, not trials, so groups that were already applied before the run are included.
std::size_t remaining_applied() {
  std::lock_guard lock(record_lock);
  return record["kept"].size() + record["locked"].size();
}

// Before the combination check, groups that were kept stay applied and the message says how many.
// From that check on they are rolled back, and a rollback that fails turns the stop into a
// recovery error.
void end_by_stop(Run& run) {
  if (in_combination_phase() && run.holds_trials()) {
    try {
      run.rollback_run();
    } catch (...) {
      const std::string text = failure_text(std::current_exception());
      update([&](Json& r) {
        r["error"] = text;
        r["message"] = text;
        r["partial"] = true;
        r["complete"] = false;
        r["recovery_pending"] = true;
        r.erase("final");
      });
      return;
    }
  }
  const std::size_t n = remaining_applied();
  update([&](Json& r) {
    r["cancelled"] = true;
    r["complete"] = false;
    r.erase("final");
    r.erase("error");
    r["message"] = std::string(kStoppedAtRequest) +
                   (n ? " " + std::to_string(n) +
                            " earlier kept group(s) remain applied; use Undo these changes to restore them."
                      : std::string(" No trial remains applied."));
  });
}

// Rethrowing is the standard way to learn the type behind an exception_ptr.
bool is_recovery_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const ex::RecoveryFailed&) {
    return true;
  } catch (...) {
    return false;
  }
}

void end_by_failure(Run& run, std::exception_ptr failure) {
  // A restoration that could not be confirmed ends the run at once: nothing
  // more is changed (not even the trial whose restoration just failed), and
  // what stays applied is listed for the undo.
  bool recovery = is_recovery_failure(failure);
  if (!recovery && in_combination_phase() && run.holds_trials()) {
    try {
      run.rollback_run();
    } catch (...) {
      // The rollback's failure replaces the original one in the report, since it decides whether a
      // recovery is pending.
      failure = std::current_exception();
      recovery = is_recovery_failure(failure);
    }
  }
  const std::string text = failure_text(failure);
  smart_log(Level::warning, "smart-optimize run failed: " + text);
  const std::size_t n = remaining_applied();
  update([&](Json& r) {
    r["message"] =
        text + (n ? " " + std::to_string(n) + " earlier kept group(s) remain applied." : std::string());
    r["error"] = text;
    r["partial"] = true;
    r["complete"] = false;
    r.erase("final");
    r["recovery_pending"] = recovery;
  });
}

void worker(std::shared_ptr<const Services> services, ModuleRegistry modules,
            learning::LearningEngine* learning) {
  {
    // Does not wait: if another optimization holds the lock, the run ends at once with a message.
    // Nothing is saved in that case, so the last stored result survives.
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) {
      update([](Json& r) {
        r = fresh_state();
        r["message"] = core::kOptimizationBusy;
      });
    } else {
      update([](Json& r) {
        r = fresh_state();
        r["running"] = true;
      });
      // Declared after the lock guard, so the run and its trials are destroyed while OPTIMIZE_LOCK
      // is still held.
      Run run(std::move(services), std::move(modules), *learning);
      try {
        run.execute();
      } catch (const RunStopped&) {
        end_by_stop(run);
      } catch (...) {
        end_by_failure(run, std::current_exception());
      }
      // The ended record is written before OPTIMIZE_LOCK is released, and
      // shown as ended after it.
      std::lock_guard lock(record_lock);
      // The edits go to a copy: the saved result must say that it is not running, or a later
      // process would load it as a live run, while the shared record stays running until the lock
      // is free.
      Json ended = record;
      ended["running"] = false;
      ended.erase("current");
      if (const std::optional<std::string> error = persist_locked(ended))
        push(record, "warnings", "The last Optimize result could not be saved: " + *error);
    }
  }
  {
    std::lock_guard lock(record_lock);
    // Cleared after OPTIMIZE_LOCK is released, so a caller that sees the run as ended does not
    // find the lock still held by it.
    record["running"] = false;
    record.erase("current");
  }
  idle_cv.notify_all();
}

}  // namespace

// Returns the services that were set before. A run in progress keeps the snapshot that start()
// gave it.
std::shared_ptr<const Services> set_services(std::shared_ptr<const Services> services) {
  return services_slot.exchange(std::move(services));
}

// The detached thread keeps a pointer to learning, so the engine must outlive the run. Refusals
// come back as an answer without a run being started.
measurement::StartAnswer start(ModuleRegistry modules, learning::LearningEngine& learning) {
  // status() comes first because it loads the last saved result and clears a restart that has
  // already happened.
  if (status().value("restart_required", false) == true) return {false, kRestartPending};
  if (running()) return {false, kAlreadyRunning};
  const std::shared_ptr<const Services> services = current_services();
  try {
    if (game_active(services.get()) == true && !opted_in(services.get()))
      return measurement::conflict(kGameRunning);
  } catch (...) {
    // The run fails closed: every idle reading requires positive idleness.
  }
  if (!admin(services.get())) return {false, kNeedsAdmin};
  {
    std::lock_guard lock(record_lock);
    // Repeated under the lock, since another caller may have started a run after the first test.
    if (record.value("running", false)) return {false, kAlreadyRunning};
    stop_flag = false;
    started_here = true;
    record = fresh_state();
    // Set before the thread exists, so a second start is refused at once. The worker's first
    // update waits until this lock is released.
    record["running"] = true;
    try {
      std::jthread thread(worker, services, std::move(modules), &learning);
      // A run must never hold up the process's exit; a stop is cooperative.
      thread.detach();
    } catch (...) {
      // Without this reset, a thread that could not be created would leave the record running for
      // good and block every later start.
      record["running"] = false;
      throw;
    }
  }
  return {true, kStarted};
}

// Only raises the flag; the run ends at its next checkpoint, so running stays true for a while
// after this answer.
Json stop() {
  std::lock_guard lock(record_lock);
  if (!record.value("running", false))
    return Json{{"ok", true}, {"stopping", false}, {"message", kNotActive}};
  // Set under the same lock that start() holds when it clears the flag, so a request cannot be
  // wiped by the start of the run it was meant for.
  stop_flag = true;
  return Json{{"ok", true}, {"stopping", true}, {"message", kStopping}};
}

// Returns a copy taken under the lock, so the caller can read it without seeing a half-made edit.
Json status() {
  std::lock_guard lock(record_lock);
  load_if_fresh_locked();
  check_restart_locked();
  return record;
}

bool running() {
  std::lock_guard lock(record_lock);
  return record.value("running", false);
}

void note_undo(const Json& result) {
  std::lock_guard lock(record_lock);
  // The last run of an earlier process is what the undo answers.
  load_if_fresh_locked();
  record["undo"] = result;
  // Only an undo that reports ok as true drops the pending restart; after any other result it
  // stays.
  if (result.is_object() && result.value("ok", Json()) == Json(true)) record["restart_required"] = false;
  if (const std::optional<std::string> error = persist_locked(record))
    smart_log(Level::warning, "The last Optimize result could not be saved: " + *error);
}

void note_restart_choice(const std::string& choice) {
  std::lock_guard lock(record_lock);
  load_if_fresh_locked();
  record["restart_choice"] = choice;
  if (const std::optional<std::string> error = persist_locked(record))
    smart_log(Level::warning, "The last Optimize result could not be saved: " + *error);
}

// Returns false on timeout. The worker is detached and cannot be joined, so this is the way to
// wait for it. Do not call it with record_lock already held: the wait releases one level only, and
// the worker could then never finish.
bool wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(record_lock);
  return idle_cv.wait_for(lock, timeout, [] { return !record.value("running", false); });
}

// Does not end a worker that is still running, which would go on writing into the new record; wait
// for idle first.
void reset_for_tests() {
  std::lock_guard lock(record_lock);
  record = fresh_state();
  stop_flag = false;
  started_here = false;
}

}  // namespace tavrin::learn::smart_optimize
