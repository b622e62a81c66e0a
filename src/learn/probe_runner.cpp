/*
 * Runs one suspend experiment at a time, one step per tick. From idle, start_pair picks a hog and
 * sets its first state; measure takes a reading in w1, flips the hog, takes the second in w2,
 * restores the hog and records the pair. A failed restore leads to recovery, where each tick tries
 * again and no new pair starts until it succeeds. Order slots come from the scheduler through
 * order_queue_ and go back when a pair is aborted. Other threads see a published copy of the
 * state, never the live fields.
 */
#include "learn/probe_runner.h"

#include <cmath>
#include <exception>
#include <mutex>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "process/process_control.h"

namespace tavrin::learn::probe_runner {

namespace {

using core::log_hook::Level;

constexpr const char* kLogger = "probe_runner";

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

// A finite number (a truth value is none).
std::optional<double> finite_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A missing key, a null value and a map that is no object all give null, so they compare equal.
// Without a binding callback binding_ is null, and a capture then matches only if its three
// binding fields are absent or null.
Json member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : *it;
}

// A capture id that names a capture: not null, false, 0 or an empty text.
bool has_id(const Json& id) {
  if (id.is_null()) return false;
  if (id.is_boolean()) return id.get<bool>();
  if (id.is_string()) return !id.get<std::string>().empty();
  if (id.is_number()) return id.get<double>() != 0;
  return !id.empty();
}

}  // namespace

void to_json(Json& j, const Candidate& c) {
  j = Json::object();
  j["name"] = c.name;
  j["pid"] = c.pid;
  j["create_time"] = c.create_time;
  j["initially_suspended"] = c.initially_suspended;
  // The key is left out when there is no preference, so a reader can tell "no preference" from
  // false.
  if (c.preferred_treatment_first) j["preferred_treatment_first"] = *c.preferred_treatment_first;
}

std::string_view to_string(State state) {
  switch (state) {
    case State::idle:
      return "idle";
    case State::w1:
      return "w1";
    case State::w2:
      return "w2";
    case State::recovery:
      break;
  }
  // Recovery leaves the switch to end here, so every path returns a value.
  return "recovery";
}

std::string_view abort_text(AbortReason reason) {
  switch (reason) {
    case AbortReason::retrying_recovery:
      return "retrying recovery";
    case AbortReason::tick_error:
      return "tick error";
    case AbortReason::context_changed:
      return "workload or context changed";
    case AbortReason::phase_timeout:
      return "phase timeout";
    case AbortReason::hog_exited:
      return "hog exited";
    case AbortReason::capture_mismatch:
      return "capture does not match the experiment";
    case AbortReason::invalid_interval:
      return "invalid capture interval";
    case AbortReason::no_usable_fps:
      return "no usable fps in window";
    case AbortReason::toggle_failed:
      break;
  }
  return "mid-pair toggle failed";
}

ProbeRunner::ProbeRunner(std::string game, Callbacks callbacks, Options options)
    : game_(std::move(game)),
      cb_(std::move(callbacks)),
      max_pairs_(options.max_pairs),
      phase_timeout_s_(options.phase_timeout_s),
      settle_s_(options.settle_s),
      scheduler_(options.order_pairs, suspend_probe::PROBE_MIN_GAP_S, suspend_probe::PROBE_JITTER_S,
                 std::move(options.generator)) {
  // Gives status a full record before the first tick; until then status_ would be null.
  publish();
}

void ProbeRunner::tick(double now, const std::function<std::vector<Candidate>()>& candidates) {
  try {
    if (state_ == State::idle) {
      start_pair(now, candidates);
    } else if (state_ == State::recovery) {
      // abort doubles as the retry: it calls the restore again and returns to idle once that
      // succeeds.
      abort(AbortReason::retrying_recovery);
    } else {
      measure(now);
    }
  } catch (...) {
    log(Level::warning, "probe: tick failed: " + core::text::error_text(std::current_exception()));
    try {
      abort(AbortReason::tick_error);
    } catch (...) {
      // abort restores through a guarded call; nothing else in it throws.
    }
  }
  // start_pair and measure change the state without publishing it, so this call makes their result
  // visible.
  publish();
}

// The early returns come before any pair state is set, so a try that finds no pair due, no
// candidate or no binding uses up neither a pair nor the waiting gap.
void ProbeRunner::start_pair(double now, const std::function<std::vector<Candidate>()>& candidates) {
  if (pairs_done_ >= max_pairs_) return;
  if (!scheduler_.due(now, last_block_start_)) return;
  std::optional<Candidate> chosen;
  // The loop goes on after a choice is made, so refused candidates further down are logged too;
  // the first admitted one is kept.
  for (Candidate& c : candidates()) {
    const auto admission = process::process_control::action_allowed(c.name, "probe");
    if (!admission.allowed) {
      log(Level::info,
          "probe: candidate " + c.name + " refused (" + admission.text() + ") — excluded from probing");
      continue;
    }
    if (!chosen) chosen = std::move(c);
  }
  if (!chosen) return;
  Json binding = nullptr;
  if (cb_.binding) {
    binding = cb_.binding(now);
    if (binding.is_null()) return;
  }
  // A new block is drawn only when the old one is fully dealt, since drawing early would break the
  // balance inside a block.
  if (order_queue_.empty()) {
    for (bool v : scheduler_.counterbalanced_order()) order_queue_.push_back(v);
  }
  bool treatment_first = order_queue_.front();
  order_queue_.pop_front();
  if (chosen->preferred_treatment_first) treatment_first = *chosen->preferred_treatment_first;
  // The first window's state: suspended when the treatment comes first. A
  // switch that did not happen gives the order slot back for the next try.
  bool switched = false;
  try {
    switched = cb_.set_suspended(*chosen, treatment_first);
  } catch (...) {
    order_queue_.push_front(treatment_first);
    throw;
  }
  if (!switched) {
    order_queue_.push_front(treatment_first);
    return;
  }
  candidate_ = std::move(chosen);
  treatment_first_ = treatment_first;
  // This binding is the reference for the whole pair: measure compares the current one and each
  // capture against it.
  binding_ = std::move(binding);
  capture_ids_.clear();
  // Set when a pair starts and not cleared by an abort, so the scheduler's gap also applies after
  // a dropped pair.
  last_block_start_ = now;
  phase_start_ = now;
  scheduler_.reroll();
  first_value_.reset();
  state_ = State::w1;
  log(Level::info, "probe: pair started for " + candidate_->name + " in " + game_ + " (" +
                       (treatment_first ? "treatment" : "control") + " window first, counterbalanced)");
}

// A plain return means "not yet" and leaves the pair waiting for the next tick; an abort ends it.
// The context, the time limit and the process are checked first, so a wait for a capture cannot
// outlast them.
void ProbeRunner::measure(double now) {
  // Compares the entire binding, not just the three fields checked on a capture. A binding that
  // turns null or carries a value that changes with time therefore ends the pair.
  if (cb_.binding && cb_.binding(now) != binding_) return abort(AbortReason::context_changed);
  // The limit applies to each window, because phase_start_ moves at the flip. With 600 s and a
  // start at 100, a tick at 700 still waits and one at 701 aborts.
  if (now - phase_start_.value_or(now) > phase_timeout_s_) return abort(AbortReason::phase_timeout);
  if (!cb_.alive(*candidate_)) return abort(AbortReason::hog_exited);

  Json capture = nullptr;
  double start = 0, end = 0;
  if (cb_.capture) {
    capture = cb_.capture();
    if (capture.is_null()) return;  // no capture yet
    bool matches = capture.is_object();
    for (const char* key : {"session_id", "context", "scenario"})
      matches = matches && member(capture, key) == member(binding_, key);
    // Only a boolean true passes; a missing field or the number 1 aborts the pair.
    if (!matches || member(capture, "coverage_complete") != Json(true))
      return abort(AbortReason::capture_mismatch);
    const Json id = member(capture, "capture_id");
    if (!has_id(id)) return;
    // The latest capture may still be the one used for the first window; it must not serve as both
    // halves of the pair.
    for (const Json& used : capture_ids_)
      if (used == id) return;
    auto s = finite_number(member(capture, "start_ts"));
    auto e = finite_number(member(capture, "end_ts"));
    if (!s || !e) return;
    start = *s;
    end = *e;
  } else {
    const auto span = cb_.capture_span();
    if (!span || !std::isfinite(span->first) || !std::isfinite(span->second)) return;
    start = span->first;
    end = span->second;
  }
  if (!(start < end && end <= now)) return abort(AbortReason::invalid_interval);
  // The whole window must lie inside this phase, judged by its start, so a
  // long capture cannot carry the earlier state into the pair.
  if (start < phase_start_.value_or(now) + settle_s_) return;

  // With a capture callback the value comes from the same record whose interval was just checked;
  // otherwise it is read separately from the metrics.
  const Json raw = cb_.capture ? member(capture, "fps_p1") : member(cb_.metric(), "fps_p1");
  const auto value = finite_number(raw);
  if (!value || !(*value > 0)) return abort(AbortReason::no_usable_fps);
  if (cb_.capture) capture_ids_.push_back(member(capture, "capture_id"));

  if (state_ == State::w1) {
    first_value_ = *value;
    // With the treatment first the hog was suspended, so this resumes it, and the other way round.
    // On failure its state is unclear, and abort goes through the restore.
    if (!cb_.set_suspended(*candidate_, !*treatment_first_)) return abort(AbortReason::toggle_failed);
    // Restarts the settle wait as well as the time limit: after a flip at 120 with 5 s to settle,
    // the second capture must start at 125 or later.
    phase_start_ = now;
    state_ = State::w2;
    return;
  }

  const bool treatment_first = *treatment_first_;
  // The readings are stored by window order and sorted by meaning here: with the treatment first,
  // readings of 60 then 52 give treatment 60 and control 52.
  const double control = treatment_first ? *value : *first_value_;
  const double treatment = treatment_first ? *first_value_ : *value;
  // Restoring comes before recording, so a pair whose hog could not be put back is not stored. The
  // candidate and the order slot stay set, and the next tick's abort uses both.
  if (!restore_original()) {
    state_ = State::recovery;
    return;
  }
  Json pair = Json::object();
  pair["control"] = control;
  pair["treatment"] = treatment;
  pair["treatment_first"] = treatment_first;
  pair["restored"] = true;
  pair["capture_ids"] = capture_ids_;
  pair["ts"] = now;
  // The binding's fields follow; they never replace the measurement's own.
  if (binding_.is_object()) {
    for (const auto& [k, v] : binding_.items())
      if (!pair.contains(k)) pair[k] = v;
  }
  // Copied because reset_pair drops the candidate before the last log line needs its name.
  const std::string name = candidate_->name;
  try {
    cb_.record(game_, name, pair);
  } catch (...) {
    log(Level::warning, "probe: record failed: " + core::text::error_text(std::current_exception()));
  }
  // Counts the pair even when storing it failed, so a broken store cannot lead to more suspensions
  // than max_pairs_ allows.
  ++pairs_done_;
  reset_pair();
  log(Level::info, "probe: pair complete for " + name + " (control " +
                       core::number_format::fixed(control, 1) + " / treatment " +
                       core::number_format::fixed(treatment, 1) + " 1%-low FPS)");
}

void ProbeRunner::abort(AbortReason reason) {
  if (state_ == State::idle) return;
  log(Level::info, "probe: pair aborted (" + std::string(abort_text(reason)) + ") for " +
                       (candidate_ ? candidate_->name : std::string("?")) + " — nothing recorded");
  // The undealt slot goes back, so the block's counterbalance stays exact.
  if (treatment_first_) {
    order_queue_.push_front(*treatment_first_);
    // Clearing it keeps recovery retries from returning the same slot again: three failed restores
    // still add one entry.
    treatment_first_.reset();
  }
  if (!restore_original()) {
    // The candidate is kept here, as the next retry needs to know which process to restore.
    state_ = State::recovery;
  } else {
    reset_pair();
  }
  publish();
}

bool ProbeRunner::restore_original() {
  if (!candidate_) return true;
  try {
    // Goes back to the recorded starting state rather than simply resuming. An exception counts as
    // a failed restore, so callers have a single failure path.
    return cb_.set_suspended(*candidate_, candidate_->initially_suspended);
  } catch (...) {
    log(Level::warning, "probe: restore failed: " + core::text::error_text(std::current_exception()));
    return false;
  }
}

// Clears only what belongs to one pair. The pair count, the last start time and the order queue
// carry over to the next.
void ProbeRunner::reset_pair() {
  state_ = State::idle;
  candidate_.reset();
  treatment_first_.reset();
  phase_start_.reset();
  first_value_.reset();
  binding_ = nullptr;
  capture_ids_.clear();
}

void ProbeRunner::publish() {
  Json s = Json::object();
  s["state"] = std::string(to_string(state_));
  s["pairs_done"] = pairs_done_;
  s["candidate"] = candidate_ ? Json(candidate_->name) : Json(nullptr);
  s["treatment_first"] = treatment_first_ ? Json(*treatment_first_) : Json(nullptr);
  // The record is built before the lock is taken, so readers wait only for the move. The fields
  // read above belong to the owner's thread, which is why this runs there.
  std::lock_guard lock(status_lock_);
  status_ = std::move(s);
}

Json ProbeRunner::status() const {
  // The copy is made under the lock, so a caller gets one complete record rather than a mix of
  // two.
  std::lock_guard lock(status_lock_);
  return status_;
}

}  // namespace tavrin::learn::probe_runner
