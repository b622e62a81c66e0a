/*
 * Runs paired before-and-after trials of system tweaks and stores the verdicts with the learning
 * engine. A caller starts one detached worker, which takes OPTIMIZE_LOCK, pins one scorer and one
 * context, and measures an A/A noise block before any tweak is applied. Planned groups are then
 * measured in counterbalanced pairs, classified and, when the verdict is conclusive, recorded;
 * groups found beneficial are finally tried together. Progress lives in one JSON record behind
 * record_lock, which the worker edits and status readers copy. A restoration that fails ends the
 * run, since later readings would start from a changed machine.
 */
#include "learn/abtest.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/benchmark_validation.h"
#include "capture/capture_evidence.h"
#include "core/action_results.h"
#include "core/elevation.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "learn/action_catalog.h"
#include "learn/evidence_context.h"
#include "learn/experiment.h"
#include "learn/learning.h"
#include "learn/suspend_probe.h"
#include "learn/tweak_evidence.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::learn::abtest {

namespace {

namespace ev = evidence_context;
namespace ex = experiment;
namespace te = tweak_evidence;
using core::log_hook::Level;

constexpr const char* kLogger = "abtest";

// ---- the status record and its lock ------------------------------------------------

core::RankedMutex<core::LockRank::leaf> record_lock{"abtest._LOCK"};
// The _any variant is needed because waiters lock a RankedMutex, which std::condition_variable
// does not accept.
std::condition_variable_any idle_cv;
// Keys set later in a run, such as message, error, aa, current and combination, are absent here
// and erased at the next start, so readers must test for them. The "running" flag is also what
// keeps a second run from starting.
Json record = Json{{"running", false},
                   {"done", 0},
                   {"total", 0},
                   {"results", Json::array()},
                   {"settled", Json::object()},
                   {"deferred", Json::array()},
                   {"retested", Json::array()},
                   {"partial", false},
                   {"recovery_pending", false},
                   {"started", 0.0}};

measurement::ServicesSlot<Services> services_slot;

std::shared_ptr<const Services> current_services() { return services_slot.current(); }

// The edit runs with record_lock held, so it should only touch the record it is given. Measuring,
// applying and storing happen outside, which keeps status() quick during a long block.
template <class F>
void update(F&& edit) {
  std::lock_guard lock(record_lock);
  edit(record);
}

void abtest_log(Level level, const std::string& line) { core::log_hook::emit(level, kLogger, line); }

std::string failure_text(std::exception_ptr e) { return core::text::error_text(std::move(e)); }

// ---- what a run reads --------------------------------------------------------------

using measurement::admin;
using measurement::game_active;
using measurement::opted_in;
using measurement::reason_text;
using measurement::require_idle;
using measurement::resolve_scorer;
using measurement::wall_seconds;

// The primary metric's description handed to the gate.
Json metric_spec(const std::string& metric) {
  // Any metric name other than "fps" falls through to the responsiveness description. The unit
  // also labels the A/A result, and the direction orients the effect in classify_block.
  if (metric == "fps")
    return Json{{"name", "fps_p1"}, {"unit", "fps"}, {"direction", "higher"}, {"absolute_floor", 1.0}};
  return Json{
      {"name", "responsiveness_score"}, {"unit", "score"}, {"direction", "higher"}, {"absolute_floor", 2.0}};
}

// Guards the get<double>() calls below: null, strings, booleans, NaN and infinities all answer
// false.
bool finite_number(const Json& v) {
  return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>());
}

// An empty input gives no value instead of dividing by zero; classify_block then reports a null
// delta.
std::optional<double> mean_of(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Pairs are matched by index, so both arrays must be filled together, one entry each per usable
// pair.
Json paired(const Json& treatment, const Json& control) {
  return capture::benchmark_validation::paired_effect(
      treatment, control, MIN_USABLE_PAIRS, [](long long df) { return suspend_probe::t_crit_95(df); });
}

// ---- one run -------------------------------------------------------------------------

// One group's treatment: the module that applies it, its key and its settings.
struct Group {
  std::string name;
  // The key used for planning and storing evidence: the job's key, with ":fps" appended in an fps
  // run.
  std::string qualified;
  std::string module_id;
  // Shared ownership, because the kept groups are copied into a new CompositeTrial for every pair
  // of the combination check.
  std::shared_ptr<core::Module> module;
  Json settings;
};

// Every kept group applied together, each through a trial of its own, and
// restored newest first.
class CompositeTrial : public ex::Trial {
 public:
  explicit CompositeTrial(std::vector<Group> groups) : groups_(std::move(groups)) {}

  // The settings argument is ignored; every group brings its own. A failure part way throws and
  // leaves the earlier groups applied, so the caller must still call restore().
  core::ActionOutcome apply(const Json&) override {
    for (const Group& g : groups_) {
      // The trial joins the list before it is applied, so that a group whose apply fails or stops
      // half way is still covered by restore().
      applied_.push_back(std::make_unique<ex::OwnedTrial>(*g.module, g.module_id));
      ex::require_success(applied_.back()->apply(g.settings));
    }
    return core::describe(core::StepReport::line(
        core::Outcome::applied, std::to_string(applied_.size()) + " group(s) applied together", true));
  }

  // Goes on after a failure so that one stuck group does not leave the others applied, and only
  // then throws with the collected messages.
  core::StepReport restore() override {
    std::vector<std::string> failures;
    while (!applied_.empty()) {
      // Taken off the list before the attempt, so the loop ends even when a restoration throws and
      // no group is tried twice. Taking from the back undoes A, B, C as C, B, A, which matters
      // when two groups touch the same setting.
      std::unique_ptr<ex::OwnedTrial> trial = std::move(applied_.back());
      applied_.pop_back();
      try {
        ex::restore(*trial);
      } catch (...) {
        failures.push_back(trial->module_id() + ": " + failure_text(std::current_exception()));
      }
    }
    if (!failures.empty()) {
      std::string joined;
      for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
      // Messages are joined as "module: reason; module: reason". RecoveryFailed is the type
      // measure_block treats as a reason to stop the block.
      throw ex::RecoveryFailed(joined, nullptr);
    }
    return core::StepReport::line(core::Outcome::applied,
                                  "every group in the combination was restored and verified", true);
  }

 private:
  // Declared before applied_, so on destruction the trials go first, while the modules they were
  // built from are still held here.
  std::vector<Group> groups_;
  std::vector<std::unique_ptr<ex::OwnedTrial>> applied_;
};

using TrialFactory = std::function<std::unique_ptr<ex::Trial>()>;

struct Reading {
  double value = 0;
  // Null when the scorer offers no vector or reading it failed.
  Json vector;
};

// A block of pairs as it was measured.
struct Block {
  // Holds dropped and failed pairs too, marked by "dropped", "outcome" or "restoration_failed";
  // classify_block filters them out.
  Json pairs = Json::array();
  int dropped_control = 0, dropped_treatment = 0, dropped_pair = 0;
  Json reasons = Json::object();
  // A failed apply is counted here and also in dropped_treatment.
  int apply_errors = 0;
  std::optional<std::string> recovery_error;
  // Filled only for pairs that completed, both at once, so index i in one belongs to the same pair
  // as index i in the other.
  std::vector<Json> control_vectors, treatment_vectors;
  // Set only when a trial was deferred; it then outranks whatever the numbers say.
  std::optional<std::string> outcome;
};

class Run {
 public:
  Run(std::shared_ptr<const Services> services, ModuleRegistry modules, learning::LearningEngine& learning)
      : services_(std::move(services)), modules_(std::move(modules)), learning_(learning) {}

  void execute();

 private:
  const Services* services() const { return services_.get(); }
  bool fps() const { return metric_ == "fps"; }
  // Null when the pinned context has no key, which execute() tolerates for responsiveness but not
  // for fps.
  Json context_key() const { return pinned_.value("key", Json()); }

  void check_context() const { ev::require_same_context(metric_, pinned_); }

  // Takes one primary reading plus its optional vector. Throws when the context no longer matches
  // or the scorer fails; the caller decides which side of the pair is lost.
  Reading read() const {
    check_context();
    const double value = ex::measure([this] { return Json(choice_.score()); });
    Json vector;
    if (choice_.vector_fn) {
      // The vector only feeds the guardrails, so its failure is logged and the reading kept with a
      // null vector. In an fps run that null still has to pass require_vector_run below.
      try {
        if (const std::optional<Json> v = choice_.vector_fn()) vector = *v;
      } catch (...) {
        abtest_log(Level::debug, "abtest: vector_fn failed: " + failure_text(std::current_exception()));
      }
    }
    if (fps()) {
      // Checked again because scoring takes time: the context may have changed while the value was
      // being measured.
      check_context();
      ev::require_vector_run(vector, pinned_);
    }
    return {value, vector};
  }

  // Called just before a treatment is applied. An fps run is measured with a game active, so only
  // the responsiveness metric demands an idle machine.
  void application_allowed() const {
    check_context();
    if (!fps()) require_idle(services());
  }

  // A new scheduler per block gives that block its own order of treatment-first and control-first
  // pairs, so steady drift does not favour one side.
  static std::vector<bool> fresh_order(int pairs) {
    suspend_probe::ProbeScheduler scheduler(pairs);
    return scheduler.counterbalanced_order();
  }

  Json aa_block();
  Block measure_block(const TrialFactory& factory, const Json& settings, int pairs);
  Json guardrails(const Block& block) const;
  Json classify_block(const Block& block) const;

  std::shared_ptr<const Services> services_;
  ModuleRegistry modules_;
  learning::LearningEngine& learning_;
  capture::fps_scorer::Choice choice_;
  std::string metric_;
  // Fixed once in execute(); every later reading, application and stored verdict is checked
  // against it.
  Json pinned_;
  Json target_fps_;
  std::string session_id_;
  // Half the width of the A/A confidence interval, the noise level handed to the classifier for
  // every block. Null when the interval had no finite bounds.
  Json aa_half_width_;
};

// Measures the same unchanged system twice per pair, so the spread it finds is noise alone. Must
// run before the first measure_block, whose verdicts depend on aa_half_width_.
Json Run::aa_block() {
  Json treatment = Json::array(), control = Json::array();
  int dropped = 0;
  std::optional<std::string> first_drop;
  for (const bool treatment_first : fresh_order(AA_PAIRS)) {
    try {
      check_context();
      const double first = read().value;
      check_context();
      const double second = read().value;
      // Nothing is applied, so the labels are assigned afterwards: in a treatment-first pair the
      // first reading counts as treatment, otherwise the second does.
      treatment.push_back(treatment_first ? first : second);
      control.push_back(treatment_first ? second : first);
    } catch (const ex::RecoveryFailed&) {
      throw;
    } catch (...) {
      ++dropped;
      if (!first_drop) first_drop = failure_text(std::current_exception());
    }
  }
  const Json effect = paired(treatment, control);
  Json half_width;
  // With bounds of -1.5 and 2.5 the half width is (2.5 - -1.5) / 2 = 2.0, whatever the centre of
  // the interval.
  if (finite_number(effect.value("ci_low", Json())) && finite_number(effect.value("ci_high", Json())))
    half_width = (effect["ci_high"].get<double>() - effect["ci_low"].get<double>()) / 2.0;
  aa_half_width_ = half_width;
  Json aa = {{"pairs", effect.value("pairs", 0)},
             {"dropped", dropped},
             {"half_width", half_width},
             {"unit", metric_spec(metric_)["unit"]},
             {"basis", kAaBasis}};
  update([&](Json& r) { r["aa"] = aa; });
  // Some dropped pairs are tolerated, but with none left there is no noise estimate and the run
  // ends here. The record already carries the "aa" entry, so the drop count stays visible.
  if (treatment.empty())
    throw ex::InvalidTrial(std::string(kNoUsableAaPair) + first_drop.value_or(kNoReading));
  return aa;
}

// Measures up to the given number of pairs, reading control only while the treatment is off. A
// dropped pair is skipped and not replaced; a deferral or a failed restoration ends the block
// early.
Block Run::measure_block(const TrialFactory& factory, const Json& settings, int pairs) {
  enum class Stage { control, eligibility, apply, treatment, restore, context };
  Block block;
  for (const bool treatment_first : fresh_order(pairs)) {
    Json pair = {{"control", nullptr}, {"treatment", nullptr}, {"treatment_first", treatment_first}};
    // Every pair gets a fresh trial, so no saved state from an earlier pair is carried over.
    std::unique_ptr<ex::Trial> trial = factory();
    Stage stage = Stage::control;
    // True while the treatment may be in force and its restoration has not been attempted. The
    // general handler uses it to decide whether there is something to undo.
    bool applied = false;
    Reading control_reading, treatment_reading;
    // Restores the trial after a failure; answers false when that could not be confirmed.
    auto restore_after_failure = [&] {
      try {
        ex::restore(*trial);
        return true;
      } catch (const ex::RecoveryFailed& e) {
        pair["restoration_failed"] = e.what();
        block.recovery_error = e.what();
        return false;
      }
    };
    try {
      if (!treatment_first) {
        stage = Stage::control;
        control_reading = read();
        pair["control"] = control_reading.value;
      }
      stage = Stage::eligibility;
      application_allowed();
      stage = Stage::apply;
      // Set before the call, because an apply that throws may already have changed part of the
      // system.
      applied = true;
      ex::require_success(trial->apply(settings));
      stage = Stage::treatment;
      treatment_reading = read();
      pair["treatment"] = treatment_reading.value;
      stage = Stage::restore;
      // Cleared before the call, so that a failing restoration is not attempted a second time by
      // the general handler.
      applied = false;
      ex::restore(*trial);
      stage = Stage::context;
      // A context change during the treatment spoils the pair even though both readings may look
      // fine.
      check_context();
      // In a treatment-first pair the control reading comes after the restoration has succeeded,
      // so it sees the original state.
      if (treatment_first) {
        stage = Stage::control;
        control_reading = read();
        pair["control"] = control_reading.value;
        stage = Stage::context;
        check_context();
      }
    } catch (const ex::RecoveryFailed& e) {
      pair["restoration_failed"] = e.what();
      block.recovery_error = e.what();
      block.pairs.push_back(pair);
      break;
    } catch (const ex::DeferredTrial& e) {
      // A deferral says nothing about the tweak, so it is kept apart from the drop counters.
      const std::string outcome(ex::to_string(e.outcome()));
      pair["outcome"] = outcome;
      pair["message"] = e.what();
      block.outcome = outcome;
      // The answer is not needed: the block ends either way, and a failure has already been noted
      // in the pair and the block.
      restore_after_failure();
      block.pairs.push_back(pair);
      break;
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      const std::string text = failure_text(failure);
      bool context_changed = false;
      // Rethrown only to learn its type; the inner handlers swallow it again.
      try {
        std::rethrow_exception(failure);
      } catch (const ev::ContextChanged&) {
        context_changed = true;
      } catch (...) {
      }
      if (stage == Stage::apply) ++block.apply_errors;
      // The context test comes first. A context change noticed while reading the treatment counts
      // against the pair, not the treatment, and so does not feed the differential-loss rule in
      // classify_block.
      if (context_changed || stage == Stage::eligibility || stage == Stage::context ||
          stage == Stage::restore)
        ++block.dropped_pair;
      else if (stage == Stage::apply || stage == Stage::treatment)
        ++block.dropped_treatment;
      else
        ++block.dropped_control;
      // Counts identical messages, so three pairs lost for one reason show as one entry with the
      // value 3.
      block.reasons[text] = block.reasons.value(text, 0) + 1;
      pair["dropped"] = text;
      // With nothing applied there is nothing to undo, and the next pair may go ahead.
      const bool restored = !applied || restore_after_failure();
      block.pairs.push_back(pair);
      // Another pair would take its control reading on a system still carrying the treatment.
      if (!restored) break;
      continue;
    }
    block.pairs.push_back(pair);
    block.control_vectors.push_back(control_reading.vector);
    block.treatment_vectors.push_back(treatment_reading.vector);
  }
  return block;
}

// Judges secondary frame metrics over the completed pairs, so that a gain in the main metric
// cannot hide a loss elsewhere. Returns an empty object for responsiveness.
Json Run::guardrails(const Block& block) const {
  Json out = Json::object();
  if (!fps()) return out;
  Json frame_budget;
  // Milliseconds per frame at the target rate: 1000 / 125 = 8 ms. Stays null without a positive
  // target.
  if (finite_number(target_fps_) && target_fps_.get<double>() > 0)
    frame_budget = 1000.0 / target_fps_.get<double>();
  for (const te::GuardrailMargin& margin : te::GUARDRAIL_MARGINS) {
    const std::string name(margin.name);
    Json control = Json::array(), treatment = Json::array();
    // One missing or non-finite number in a single pair makes this guardrail inconclusive, while
    // the others are still judged. A block without completed pairs starts out incomplete, which
    // also keeps the mean below from dividing by zero.
    bool complete = !block.control_vectors.empty();
    for (std::size_t i = 0; complete && i < block.control_vectors.size(); ++i) {
      const Json& c = block.control_vectors[i];
      const Json& t = block.treatment_vectors[i];
      if (!c.is_object() || !t.is_object() || !finite_number(c.value(name, Json())) ||
          !finite_number(t.value(name, Json()))) {
        complete = false;
        break;
      }
      control.push_back(c[name]);
      treatment.push_back(t[name]);
    }
    if (!complete) {
      out[name] = te::GUARDRAIL_INCONCLUSIVE;
      continue;
    }
    double sum = 0;
    for (const Json& v : control) sum += v.get<double>();
    const Json effect = te::oriented_effect(treatment, control, margin.direction, MIN_USABLE_PAIRS);
    const Json permitted = te::margin_for(name, sum / static_cast<double>(control.size()), frame_budget);
    out[name] = te::evaluate_guardrail(effect, permitted);
  }
  return out;
}

// Turns a block into a verdict: usable pairs give the effect, the classifier weighs it against the
// A/A noise and the guardrails, and the block's own failures can then overrule the answer.
Json Run::classify_block(const Block& block) const {
  Json treatment = Json::array(), control = Json::array();
  std::vector<double> controls;
  int treatment_first = 0, control_first = 0;
  std::optional<std::string> restoration_failed;
  for (const Json& p : block.pairs) {
    if (p.contains("restoration_failed")) restoration_failed = p["restoration_failed"].get<std::string>();
    // A pair with both readings is still left out when its restoration failed.
    if (p.contains("dropped") || p.contains("restoration_failed") || p.contains("outcome")) continue;
    treatment.push_back(p["treatment"]);
    control.push_back(p["control"]);
    controls.push_back(p["control"].get<double>());
    (p["treatment_first"].get<bool>() ? treatment_first : control_first) += 1;
  }
  const Json spec = metric_spec(metric_);
  const Json effect =
      te::oriented_effect(treatment, control, spec["direction"].get<std::string>(), MIN_USABLE_PAIRS);
  const std::optional<double> baseline = mean_of(controls);
  Json delta;
  // The change in percent of the control mean: a mean delta of 2 on a baseline of 80 gives 2.5. A
  // zero or absent baseline leaves it null.
  if (baseline && *baseline != 0 && finite_number(effect.value("mean_delta", Json())))
    delta = core::number_format::round_half_even(effect["mean_delta"].get<double>() / *baseline * 100.0, 2);
  const Json rails = fps() ? guardrails(block) : Json::object();

  te::ClassifyOptions options;
  options.guardrails = rails;
  options.stability = Json{{"crashes", 0}, {"errors", block.apply_errors}};
  options.metric_spec = spec;
  const Json verdict = te::classify(effect, aa_half_width_, baseline ? Json(*baseline) : Json(), options);
  std::string cls = verdict.value("classification", std::string(te::INCONCLUSIVE));
  Json reasons = verdict.value("reasons", Json::array());
  // Downgrades to inconclusive and puts the new reason first, keeping the classifier's reasons
  // after it.
  auto overrule = [&](const std::string& reason) {
    cls = std::string(te::INCONCLUSIVE);
    Json next = Json::array({reason});
    for (const Json& r : reasons) next.push_back(r);
    reasons = std::move(next);
  };
  // Only the first matching branch applies, so a deferral whose restoration also failed is
  // reported as not measured; the restoration message still reaches the result below.
  if (block.outcome) {
    overrule("Not measured: " + *block.outcome);
  } else if (block.recovery_error) {
    // If only the treatment side keeps losing pairs, the survivors are a biased sample. Three
    // treatment losses against one control loss overrule a beneficial verdict; two against two do
    // not.
    overrule("restoration failed; the block stopped: " + *block.recovery_error);
  } else if (cls == te::BENEFICIAL && block.dropped_treatment > block.dropped_control) {
    overrule("differential loss: " + std::to_string(block.dropped_treatment) + " treatment vs " +
             std::to_string(block.dropped_control) +
             " control pair(s) dropped; loss linked to the treatment cannot promote");
  }

  Json result = {{"verdict", cls}, {"classification", cls}, {"reasons", reasons}};
  if (block.outcome) result["outcome"] = *block.outcome;
  result["delta"] = delta;
  result["delta_pct"] = delta;
  result["unit"] = "percent_change";
  result["pairs"] = treatment.size();
  // Usable pairs by order, treatment-first before control-first; drops can make the two uneven.
  result["order_balance"] = Json::array({treatment_first, control_first});
  result["dropped"] = Json{{"control", block.dropped_control},
                           {"treatment", block.dropped_treatment},
                           {"pair", block.dropped_pair}};
  result["drop_reasons"] = block.reasons;
  result["aa_half_width"] = aa_half_width_;
  result["guardrails"] = rails;
  result["effect"] = Json{{"mean_delta", effect.value("mean_delta", Json())},
                          {"ci_low", effect.value("ci_low", Json())},
                          {"ci_high", effect.value("ci_high", Json())},
                          {"pairs", effect.value("pairs", Json())}};
  if (restoration_failed) result["restoration_failed"] = *restoration_failed;
  return result;
}

// Only these three conclusions reach the learning engine; an inconclusive verdict is shown in the
// status but not stored.
bool recordable(const std::string& cls) {
  return cls == te::BENEFICIAL || cls == te::NEUTRAL || cls == te::HARMFUL;
}

// Carries out the whole run on the worker thread. Exceptions not handled inside a block leave
// through here, and run_holding_lock writes them to the record.
void Run::execute() {
  // Scorer and context: one scorer and one pinned context for every reading.
  choice_ = resolve_scorer(services());
  metric_ = choice_.metric == "fps" ? "fps" : "responsiveness";
  target_fps_ = fps() && choice_.meta.is_object() ? choice_.meta.value("target_fps", Json()) : Json();
  pinned_ = fps() ? ev::evidence_context(metric_, target_fps_) : ev::evidence_context(metric_);
  update([&](Json& r) {
    r["context"] = Json{{"key", pinned_.value("key", Json())}, {"partial", pinned_.value("partial", false)}};
  });
  if (fps()) {
    // Fps evidence must be tied to a known context, so a run without a string key ends before
    // anything is measured.
    if (!pinned_.value("key", Json()).is_string())
      throw ex::InvalidTrial(kNoContextPrefix + reason_text(pinned_.value("reason", Json())));
    const Json scorer_run = choice_.meta.is_object() ? choice_.meta.value("run", Json()) : Json();
    ev::require_same_run(scorer_run.is_object() ? scorer_run : pinned_, pinned_);
    check_context();
  }
  session_id_ = ev::session_id(metric_);
  update([&](Json& r) {
    r["metric"] = metric_;
    r["session_id"] = session_id_;
  });

  // The plan over every group's qualified key.
  std::vector<std::string> keys;
  std::map<std::string, const action_catalog::AbJob*> jobs;
  for (const action_catalog::AbJob& job : action_catalog::AB_JOBS) {
    // The suffix keeps fps evidence apart from responsiveness evidence for the same job: key "x"
    // becomes "x:fps".
    const std::string key = fps() ? job.key + ":fps" : job.key;
    keys.push_back(key);
    jobs[key] = &job;
  }
  const Json plan = learning_.plan_run(keys, context_key());
  const Json settled = plan.value("settled", Json::object());
  std::vector<std::string> order;
  // Keys to test come first, then the skipped ones, which stay in the list so that their settled
  // rows still appear in the results. Deferred keys are only reported and do not count in "total".
  for (const char* list : {"test", "skip"})
    for (const Json& k : plan.value(list, Json::array()))
      if (k.is_string()) order.push_back(k.get<std::string>());
  update([&](Json& r) {
    r["settled"] = settled;
    r["deferred"] = plan.value("deferred", Json::array());
    r["total"] = order.size();
    r["current"] = "A/A";
  });

  // Throws when no pair is usable, which ends the run before any tweak has been applied.
  aa_block();

  const Json qualification = fps() ? Json(capture::QUALIFICATION_VERSION) : Json();
  std::vector<Group> kept;
  for (const std::string& key : order) {
    const auto job_it = jobs.find(key);
    if (job_it == jobs.end()) continue;
    const action_catalog::AbJob& job = *job_it->second;
    update([&](Json& r) { r["current"] = job.key; });

    if (settled.contains(key)) {
      const Json& row = settled[key];
      const std::string verdict = row.value("verdict", std::string());
      // A stored "helps" that is not yet lockable falls through to a new measurement; other
      // settled verdicts are reported as they are.
      if (verdict == "helps" && !row.value("lockable", false)) {
        update([&](Json& r) {
          r["retested"].push_back(Json{{"tweak", job.key}, {"reason", kRetestReason}});
        });
      } else {
        // Works on a copy, so the stored verdict moves to "stored_verdict" while "verdict" reads
        // "settled".
        Json settled_row = row;
        settled_row["verdict"] = "settled";
        settled_row["tweak"] = job.key;
        settled_row["stored_verdict"] = verdict;
        update([&](Json& r) {
          r["results"].push_back(settled_row);
          r["done"] = r["done"].get<int>() + 1;
        });
        continue;
      }
    }

    const auto module_it = modules_.find(job.module);
    // A job whose module is not registered still counts as done, so that progress can reach the
    // total, but it adds no result.
    if (module_it == modules_.end() || !module_it->second) {
      update([&](Json& r) { r["done"] = r["done"].get<int>() + 1; });
      continue;
    }
    Group group{job.key, key, job.module, module_it->second, job.options};
    // Captures the group by reference, which is sound because the factory is used only within this
    // iteration.
    const TrialFactory factory = [&group] {
      return std::make_unique<ex::OwnedTrial>(*group.module, group.module_id);
    };
    const Block block = measure_block(factory, group.settings, BLOCK_PAIRS);
    Json result = classify_block(block);
    result["tweak"] = job.key;
    const std::string cls = result["classification"].get<std::string>();
    if (cls == te::BENEFICIAL) kept.push_back(group);
    if (recordable(cls)) {
      // Checked once more so that an outcome is not stored under a context that has ended. A
      // mismatch throws and ends the run.
      check_context();
      learning_.record_tweak_outcome(key, result["delta_pct"], context_key(), session_id_, cls,
                                     qualification);
    }
    update([&](Json& r) {
      // An inconclusive block marks the run partial; a deferred one does not.
      if (!recordable(cls) && !block.outcome) r["partial"] = true;
      r["results"].push_back(result);
      r["done"] = r["done"].get<int>() + 1;
      if (block.recovery_error) {
        r["message"] = *block.recovery_error;
        r["error"] = *block.recovery_error;
        r["recovery_pending"] = true;
        r["partial"] = true;
      }
    });
    // No further group and no combination check may run on a system that could not be restored.
    if (block.recovery_error) return;
  }

  // Also runs when only one group was kept. Groups that help alone may cancel each other out, so
  // the set is measured as one treatment.
  if (kept.empty()) return;
  update([&](Json& r) { r["current"] = "combination check"; });
  const TrialFactory factory = [&kept] { return std::make_unique<CompositeTrial>(kept); };
  // Exactly the minimum number of pairs is requested, so a single dropped pair leaves fewer than
  // the effect calculation asks for.
  const Block block = measure_block(factory, Json::object(), MIN_USABLE_PAIRS);
  Json result = classify_block(block);
  const std::string cls = result["classification"].get<std::string>();
  std::vector<std::string> kept_keys;
  for (const Group& g : kept) kept_keys.push_back(g.qualified);
  result["groups"] = kept_keys;
  result["ok"] = cls == te::BENEFICIAL;
  result["recorded"] = recordable(cls);
  update([&](Json& r) {
    r["combination"] = result;
    if (block.recovery_error) {
      r["message"] = *block.recovery_error;
      r["error"] = *block.recovery_error;
      r["recovery_pending"] = true;
      r["partial"] = true;
    }
  });
  if (recordable(cls)) {
    check_context();
    learning_.record_combination_check(kept_keys, cls == te::BENEFICIAL, context_key(), cls, qualification);
  }
}

void finish_run() {
  {
    std::lock_guard lock(record_lock);
    record["running"] = false;
    record.erase("current");
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  idle_cv.notify_all();
}

// Steps of one run while holding OPTIMIZE_LOCK; answers false when it was held elsewhere.
bool run_holding_lock(std::shared_ptr<const Services> services, ModuleRegistry modules,
                      learning::LearningEngine* learning) {
  // Does not wait: another holder means this run is given up with a busy message. The guard lives
  // until the function returns, covering every trial.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) {
    // "running" is left true here; finish_run() clears it after the worker returns.
    update([](Json& r) {
      r["done"] = 0;
      r["total"] = 0;
      r["results"] = Json::array();
      r["deferred"] = Json::array();
      r["settled"] = Json::object();
      for (const char* k : {"metric", "error", "context", "session_id", "aa"}) r.erase(k);
      r["partial"] = true;
      r["recovery_pending"] = false;
      r["message"] = core::kOptimizationBusy;
    });
    return false;
  }
  const double started = wall_seconds();
  // Resets the record again now that the lock is held. The total is a first figure from the job
  // list, replaced once the plan is known.
  update([&](Json& r) {
    r["running"] = true;
    r["done"] = 0;
    r["total"] = static_cast<int>(action_catalog::AB_JOBS.size());
    r["current"] = "baseline";
    r["results"] = Json::array();
    r["deferred"] = Json::array();
    r["retested"] = Json::array();
    r["settled"] = Json::object();
    for (const char* k : {"metric", "message", "error", "context", "session_id", "aa", "combination"})
      r.erase(k);
    r["partial"] = false;
    r["recovery_pending"] = false;
    r["started"] = started;
  });
  try {
    Run run(std::move(services), std::move(modules), *learning);
    run.execute();
  } catch (...) {
    const std::string text = failure_text(std::current_exception());
    abtest_log(Level::warning, "abtest: run failed: " + text);
    // Results gathered before the failure stay in the record; only the message, the error and the
    // partial flag are added.
    update([&](Json& r) {
      r["message"] = text;
      r["error"] = text;
      r["partial"] = true;
    });
  }
  // True also when the run failed; false is kept for the busy lock.
  return true;
}

void worker(std::shared_ptr<const Services> services, ModuleRegistry modules,
            learning::LearningEngine* learning) {
  // An exception escaping a thread's function would terminate the process, so whatever is left is
  // logged here and finish_run() is still reached.
  try {
    run_holding_lock(std::move(services), std::move(modules), learning);
  } catch (...) {
    abtest_log(Level::error, "abtest: worker failed: " + failure_text(std::current_exception()));
  }
  // OPTIMIZE_LOCK is released before the record shows the run ended.
  finish_run();
}

}  // namespace

// Affects later starts only: a run in progress keeps its own shared pointer to the services it
// began with.
std::shared_ptr<const Services> set_services(std::shared_ptr<const Services> services) {
  return services_slot.exchange(std::move(services));
}

measurement::StartAnswer start(ModuleRegistry modules, learning::LearningEngine& learning) {
  // An early answer that avoids the checks below. It does not reserve the run; the test under the
  // lock further down does.
  if (running()) return {false, kAlreadyRunning};
  const std::shared_ptr<const Services> services = current_services();
  try {
    // A running game blocks the start unless the user opted in. An unknown game state is not
    // treated as a running game.
    if (game_active(services.get()) == true && !opted_in(services.get()))
      return measurement::conflict(kGameRunning);
  } catch (...) {
    // The run itself fails closed: every idle reading requires positive idleness.
  }
  if (!admin(services.get())) return {false, kNeedsAdmin};
  {
    std::lock_guard lock(record_lock);
    // Tested and set under one lock, so of two callers who both passed the first check only one
    // starts a worker.
    if (record.value("running", false)) return {false, kAlreadyRunning};
    record["running"] = true;
    record["done"] = 0;
    record["total"] = 0;
    record["results"] = Json::array();
    record["deferred"] = Json::array();
    record["settled"] = Json::object();
    record["partial"] = false;
    record["recovery_pending"] = false;
    for (const char* k :
         {"current", "metric", "message", "error", "context", "session_id", "aa", "combination"})
      record.erase(k);
    try {
      // Started with record_lock held, so the worker's first edit waits until this function has
      // finished with the record. The learning engine is passed as a raw pointer to a detached
      // thread and must outlive the run.
      std::jthread thread(worker, services, std::move(modules), &learning);
      // The run cannot be cancelled and must never hold up the process's exit.
      thread.detach();
    } catch (...) {
      // Without this reset a failed thread start would leave the record busy and block every later
      // start.
      record["running"] = false;
      throw;
    }
  }
  return {true, kStarted};
}

Json status() {
  std::lock_guard lock(record_lock);
  // Returns a copy, so the caller can read it without the lock while the run goes on.
  return record;
}

bool running() {
  std::lock_guard lock(record_lock);
  return record.value("running", false);
}

bool wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(record_lock);
  // Answers false when the timeout passes with a run still active. The predicate reads the record
  // directly because the lock is already held; calling running() would lock it again.
  return idle_cv.wait_for(lock, timeout, [] { return !record.value("running", false); });
}

}  // namespace tavrin::learn::abtest
