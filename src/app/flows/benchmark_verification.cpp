/*
 * Checks a finished benchmark or FPS capture and repeats it when its numbers look abnormal. Both
 * flows take the same path: the first run is screened and saved as run-0, a normal one completes
 * the session, and an abnormal one is followed by reruns saved as run-1, run-2 and so on, after
 * which the runs are evaluated together. A rerun gets two attempts, and a cancel is looked at
 * before each rerun and before its second attempt. The FPS flow also asks a gate before every
 * attempt whether the game is still the same process and may be captured. Failures inside a flow
 * end up in the outcome and the session state instead of being thrown.
 */
#include "app/flows/benchmark_verification.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/flows/fps_capture_gate.h"
#include "capture/benchmark.h"
#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "capture/benchmark_validation.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "observe/process_list.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::benchmark_verification {

namespace {

namespace bo = capture::benchmark_observer;
namespace bs = capture::benchmark_sessions;
namespace bv = capture::benchmark_validation;
using core::log_hook::Level;

void log_verification(Level level, std::string message) {
  core::log_hook::emit(level, "app", std::move(message));
}

// "<error kind>: <error text>" of a caught failure.
std::string kind_and_text(const std::exception_ptr& e) {
  // The default stands for each std::exception not named below, which is why that handler is
  // empty. The specific handlers must stay above it, since the first matching one wins. A
  // std::out_of_range gives "IndexError: " followed by its text.
  std::string kind = "RuntimeError";
  try {
    std::rethrow_exception(e);
  } catch (const core::OsError&) {
    kind = "OSError";
  } catch (const std::invalid_argument&) {
    kind = "ValueError";
  } catch (const std::out_of_range&) {
    kind = "IndexError";
  } catch (const std::exception&) {
  } catch (...) {
    kind = "Exception";
  }
  return kind + ": " + core::text::error_text(e);
}

// Image names are compared caseless, as the platform folds them.
std::string lowered_name(std::string_view name) {
  return core::text::casefold(name).value_or(core::text::lower(name));
}

// A null event means the flow cannot be cancelled, so callers without one need no special case.
bool is_cancelled(const std::shared_ptr<bench_slot::CancelEvent>& cancel) {
  return cancel && cancel->is_set();
}

Json policy_json(const process::exclusions::PolicySnapshot& policy) {
  Json j;
  to_json(j, policy);
  return j;
}

// The observer's summary, or nothing (logged) when it fails.
std::optional<Json> summary_or_nothing(const bo::BenchmarkObserver& observer, std::string_view what) {
  try {
    return observer.summary();
  } catch (...) {
    log_verification(Level::warning,
                     std::string(what) + " failed: " + core::text::error_text(std::current_exception()));
    return std::nullopt;
  }
}

// A count that is missing or not an integer falls back to the default; 2.0 is a float and does so
// too. Zero or a negative count makes the rerun loop run no times, so run-0 is evaluated alone.
int additional_runs() {
  const Json config = bv::get_config();
  const Json n = config.value("additional_runs", Json());
  if (n.is_number_integer() && !n.is_boolean()) return n.get<int>();
  return bv::DEFAULT_ADDITIONAL_RUNS;
}

// Recognises a cancel by the prefix that both rerun functions write into the reason. Changing that
// text in one place only would make a cancelled flow carry on as if the rerun had merely failed.
bool cancelled_before_retry(const SessionRun& run) {
  return run.reason && run.reason->starts_with("cancelled_before_retry");
}

Json runs_json(const std::vector<SessionRun>& runs) {
  Json out = Json::array();
  for (const SessionRun& r : runs) out.push_back(r.to_json());
  return out;
}

// The screen's findings of `run` copied into the outcome.
void screen_into(VerificationOutcome& out, const SessionRun& run) {
  // The screen works on the same JSON form that is saved to the session. A missing or mistyped
  // "abnormal" reads as false, so no reruns follow from a malformed screen.
  const Json screen = bv::screen_run(run.to_json());
  const Json abnormal = screen.value("abnormal", Json());
  out.abnormal = abnormal.is_boolean() && abnormal.get<bool>();
  const Json candidates = screen.value("candidates", Json());
  out.candidates = candidates.is_array() ? candidates : Json::array();
  out.thresholds_version = screen.value("thresholds_version", Json(bv::THRESHOLDS_VERSION));
}

// The evaluation of every run copied into the outcome; answers the issues.
Json evaluate_into(VerificationOutcome& out, const std::vector<SessionRun>& runs) {
  const Json evaluation = bv::evaluate_runs(runs_json(runs));
  const Json total = evaluation.value("runs_total", Json());
  // Only an unsigned JSON number is taken over; anything else falls back to the number of runs
  // handed in, run-0 and failed reruns included.
  out.runs_total = total.is_number_unsigned() ? total.get<std::size_t>() : runs.size();
  const Json issues = evaluation.value("issues", Json());
  out.issues = issues.is_array() ? issues : Json::array();
  out.classifications = issue_classifications(out.issues);
  return out.issues;
}

// `process` stays empty for the responsiveness flow, which has no target; the FPS flow passes its
// target name.
SessionRun failed_rerun(std::optional<std::string> process, std::string reason) {
  SessionRun r;
  r.ok = false;
  r.verification_rerun = true;
  r.process = std::move(process);
  r.reason = std::move(reason);
  return r;
}

// The first part of both verifications, once the player's run is built:
// screen it, append it and decide whether reruns follow. False: the flow is
// over (no session, or a normal run).
bool screened_and_stored(VerificationOutcome& out, const std::optional<std::string>& session_id,
                         const SessionRun& first, std::vector<SessionRun>& runs) {
  // Screened before the session is looked at, so the answer carries the findings even when there
  // is no session to store them in.
  screen_into(out, first);
  if (!session_id) {
    out.error = "session_store_unavailable";
    return false;
  }
  // Saved before any rerun starts, so the session already holds the player's run if a later step
  // fails.
  append_session_run(*session_id, "run-0", first.to_json());
  runs.push_back(first);
  if (!out.abnormal) {
    // A normal run closes the session here with no issues. evaluate_into is not reached, so the
    // outcome's issues and run count keep their initial values.
    finish_session(*session_id, "complete", Json::array());
    return false;
  }
  return true;
}

}  // namespace

// Fills in only the empty functions, so a test can replace one service and keep the rest. Calling
// it again on a filled set changes nothing, which lets the rerun functions resolve for themselves
// whether a flow or another caller uses them.
FlowServices resolved(FlowServices s) {
  if (!s.run_benchmark)
    s.run_benchmark = [](bo::BenchmarkObserver* observer) {
      return capture::benchmark::run_benchmark(observer);
    };
  if (!s.run_and_store)
    s.run_and_store = [](const std::string& role, bo::BenchmarkObserver* observer) {
      return capture::benchmark::run_and_store(role, observer);
    };
  if (!s.make_observer)
    s.make_observer = [](const Json& policy) {
      bo::ObserverOptions options;
      options.exclusion_policy = policy;
      return std::make_unique<bo::BenchmarkObserver>(std::move(options));
    };
  if (!s.capture) s.capture = [](const capture::CaptureRequest& rq) { return capture::capture(rq); };
  if (!s.availability) s.availability = [] { return capture::availability(); };
  return s;
}

// Optional parts are left out instead of written as null; only "ok" is always present. `aborted`
// is not written at all, since the run's reason carries the same text.
Json SessionRun::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (verification_rerun) j["verification_rerun"] = true;
  if (benchmark) j["benchmark"] = *benchmark;
  if (presentmon) j["presentmon"] = *presentmon;
  if (observer) j["observer"] = *observer;
  if (process) j["process"] = *process;
  if (capture_id) j["capture_id"] = *capture_id;
  if (process_identity) j["process_identity"] = process_identity->to_json();
  if (process_identity_unavailable) j["process_identity_unavailable"] = true;
  if (reason) j["reason"] = *reason;
  return j;
}

// The fixed keys are always present, with a null session_id when there is no session; the optional
// ones appear only when set.
Json VerificationOutcome::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id ? Json(*session_id) : Json();
  j["abnormal"] = abnormal;
  j["candidates"] = candidates;
  j["runs_total"] = runs_total;
  j["issues"] = issues;
  j["classifications"] = classifications;
  j["cancelled"] = cancelled;
  j["evidence_use"] = bv::EVIDENCE_USE;
  if (exclusion_preflight) {
    Json flags;
    benchmark_exclusions::to_json(flags, *exclusion_preflight);
    j["exclusion_preflight"] = std::move(flags);
  }
  if (thresholds_version) j["thresholds_version"] = *thresholds_version;
  if (identity_unavailable) j["identity_unavailable"] = true;
  if (error) j["error"] = *error;
  if (aborted_reason) j["aborted_reason"] = *aborted_reason;
  return j;
}

// ---- Responsiveness ----

VerificationOutcome run_benchmark_verification(
    const std::optional<std::string>& session_id, const std::shared_ptr<bench_slot::CancelEvent>& cancel,
    const SessionRun& initial_run, const std::optional<benchmark_exclusions::ExclusionFlags>& flags,
    const std::optional<process::exclusions::PolicySnapshot>& policy, const FlowServices& services) {
  VerificationOutcome out;
  out.session_id = session_id;
  out.exclusion_preflight = flags;
  // Kept outside the try so that the catch can close the session with whatever was evaluated; it
  // is still an empty array if the failure came before the evaluation.
  Json issues = Json::array();
  try {
    std::vector<SessionRun> runs;
    if (!screened_and_stored(out, session_id, initial_run, runs)) return out;
    // One policy for every rerun: a rule edited during the flow reaches the next flow only.
    const Json pinned = policy_json(policy ? *policy : benchmark_exclusions::pinned_exclusion_policy());
    const int n = additional_runs();
    for (int i = 1; i <= n; ++i) {
      // A cancel ends the loop but not the flow: the runs so far are still evaluated. With n = 2
      // and a cancel during run-1, run-0 and run-1 are evaluated if run-1 succeeds, and the
      // session finishes as "cancelled".
      if (is_cancelled(cancel)) {
        out.cancelled = true;
        break;
      }
      SessionRun rerun = verification_benchmark_rerun(cancel, pinned, services);
      // Failed reruns are kept and saved as well, so the evaluation sees every run that was tried.
      // One that ended in a cancel is stored before the loop stops.
      runs.push_back(rerun);
      append_session_run(*session_id, "run-" + std::to_string(i), rerun.to_json());
      if (cancelled_before_retry(rerun)) {
        out.cancelled = true;
        break;
      }
    }
    issues = evaluate_into(out, runs);
    finish_session(*session_id, out.cancelled ? "cancelled" : "complete", issues);
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    log_verification(Level::warning, "benchmark verification failed: " + error);
    // The failure is reported in the outcome and not rethrown, so the caller keeps the benchmark
    // it already has.
    out.error = "verification_failed: " + error;
    if (session_id) finish_session(*session_id, "failed", issues);
  }
  return out;
}

// Makes up to two attempts, each with a new observer. Unlike the user's main run, a rerun does not
// go on without one: a throw from make_observer uses up an attempt just as a failed benchmark
// does.
SessionRun verification_benchmark_rerun(const std::shared_ptr<bench_slot::CancelEvent>& cancel,
                                        const Json& exclusion_policy, const FlowServices& given) {
  const FlowServices services = resolved(given);
  std::string last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A cancel starts no further run.
    if (attempt == 2 && is_cancelled(cancel))
      return failed_rerun(std::nullopt, "cancelled_before_retry: " + last_error);
    std::unique_ptr<bo::BenchmarkObserver> observer;
    try {
      observer = services.make_observer(exclusion_policy);
      Json run;
      {
        // The inner block destroys the scope object before the summary is read, and while the
        // observer it refers to is still alive.
        bo::ObserverScope sampling(*observer);
        run = services.run_benchmark(observer.get());
      }
      SessionRun r;
      r.ok = true;
      r.verification_rerun = true;
      r.benchmark = std::move(run);
      // A summary that fails is logged and left out; the rerun still counts as ok because its
      // benchmark was measured.
      r.observer = summary_or_nothing(*observer, "verification observer summary");
      return r;
    } catch (...) {
      last_error = kind_and_text(std::current_exception());
      log_verification(Level::warning,
                       "verification rerun attempt " + std::to_string(attempt) + " failed: " + last_error);
    }
  }
  // The reason keeps the second attempt's failure only, for example "rerun_failed_after_retry:
  // ValueError: " and the text; the first one is found in the log.
  return failed_rerun(std::nullopt, "rerun_failed_after_retry: " + last_error);
}

// ---- FPS ----

VerificationOutcome run_fps_verification(const std::optional<std::string>& session_id,
                                         const std::shared_ptr<bench_slot::CancelEvent>& cancel,
                                         const FpsInitial& initial,
                                         const std::optional<benchmark_exclusions::ExclusionFlags>& flags,
                                         const std::optional<process::exclusions::PolicySnapshot>& policy,
                                         const FlowServices& services) {
  // Follows the responsiveness flow, with two additions: a failed first capture ends it before
  // screening, and a rerun can abort it when the gate refuses the target.
  VerificationOutcome out;
  out.session_id = session_id;
  out.exclusion_preflight = flags;
  Json issues = Json::array();
  try {
    const capture::CaptureResult& result = initial.result;
    if (!result.captured) {
      // A failed player capture is no evidence of anything: nothing is screened.
      if (session_id) {
        SessionRun failed;
        failed.process = initial.target;
        failed.reason = result.reason.empty() ? "capture_failed" : result.reason;
        append_session_run(*session_id, "run-0", failed.to_json());
        finish_session(*session_id, "failed", Json::array());
      }
      return out;
    }
    SessionRun first;
    first.ok = true;
    first.process = initial.target;
    first.presentmon = result.metrics;
    // The observer's summary lives only in the session, never in the answer or the draft.
    first.observer = initial.observer;
    if (!result.capture_id.empty()) first.capture_id = result.capture_id;
    // Without a pinned identity the reruns still take place, but nothing can show that they
    // measured the same process. Both the run and the outcome say so.
    if (initial.pinned_identity) {
      first.process_identity = initial.pinned_identity;
    } else {
      first.process_identity_unavailable = true;
      out.identity_unavailable = true;
    }
    std::vector<SessionRun> runs;
    if (!screened_and_stored(out, session_id, first, runs)) return out;
    const Json pinned = policy_json(policy ? *policy : benchmark_exclusions::pinned_exclusion_policy());
    const int n = additional_runs();
    // Holds the gate's reason from the latest rerun only. Each pass overwrites it, so it is empty
    // again after a rerun that was not stopped.
    std::optional<std::string> aborted;
    for (int i = 1; i <= n; ++i) {
      if (is_cancelled(cancel)) {
        out.cancelled = true;
        break;
      }
      SessionRun rerun = verification_fps_capture(initial.target, initial.seconds, initial.pinned_identity,
                                                  cancel, pinned, services);
      // Moves the marker out of the run before the run is stored, leaving the marker empty there.
      // The run keeps the text as its reason, so the session still shows why it stopped.
      aborted = std::exchange(rerun.aborted, std::nullopt);
      runs.push_back(rerun);
      append_session_run(*session_id, "run-" + std::to_string(i), rerun.to_json());
      if (cancelled_before_retry(rerun)) {
        out.cancelled = true;
        break;
      }
      // Checked after the append, so the stopped rerun is in the session and in the evaluation
      // below. Further reruns would meet a target that is gone, changed or blocked.
      if (aborted) break;
    }
    issues = evaluate_into(out, runs);
    out.aborted_reason = aborted;
    // An aborted flow finishes as "failed" but still hands over the issues found so far; a cancel
    // takes precedence over both other states.
    finish_session(*session_id, out.cancelled ? "cancelled" : aborted ? "failed" : "complete", issues);
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    log_verification(Level::warning, "fps verification failed: " + error);
    out.error = "verification_failed: " + error;
    if (session_id) finish_session(*session_id, "failed", issues);
  }
  return out;
}

// Like the responsiveness rerun, but a refusal by the gate returns at once without a second
// attempt, and a capture can fail in two ways: by throwing or by answering that nothing was
// captured. Both lead to the retry.
SessionRun verification_fps_capture(const std::string& target, int seconds,
                                    const std::optional<ProcessIdentity>& pinned_identity,
                                    const std::shared_ptr<bench_slot::CancelEvent>& cancel,
                                    const Json& exclusion_policy, const FlowServices& given) {
  const FlowServices services = resolved(given);
  std::string last_reason;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2 && is_cancelled(cancel))
      return failed_rerun(target, "cancelled_before_retry: " + last_reason);
    // Asked afresh before every attempt: a game that closed or restarted, or
    // an anti-cheat that became active, stops the whole flow.
    auto [abort, identity] = fps_verification_gate(target, pinned_identity);
    if (abort) {
      // The reason is copied from `abort` first and the marker moved in afterwards; in the
      // opposite order the reason would be read from a moved-from string.
      SessionRun stopped = failed_rerun(target, *abort);
      stopped.aborted = std::move(abort);
      return stopped;
    }
    std::unique_ptr<bo::BenchmarkObserver> observer;
    try {
      observer = services.make_observer(exclusion_policy);
      capture::CaptureResult result;
      {
        bo::ObserverScope sampling(*observer);
        capture::CaptureRequest request;
        request.seconds = seconds;
        request.process = target;
        request.observer = observer.get();
        request.verification = true;
        result = services.capture(request);
      }
      if (result.captured) {
        SessionRun r;
        r.ok = true;
        r.verification_rerun = true;
        r.process = target;
        r.presentmon = result.metrics;
        if (!result.capture_id.empty()) r.capture_id = result.capture_id;
        // With a pin, the gate has just found the current identity equal to it. Without one, an
        // identity found now is deliberately not recorded, because there is no first-run identity
        // to match it against.
        if (pinned_identity)
          r.process_identity = identity;
        else
          r.process_identity_unavailable = true;
        r.observer = summary_or_nothing(*observer, "verification observer summary");
        return r;
      }
      last_reason = result.reason.empty() ? "capture_failed" : result.reason;
    } catch (...) {
      last_reason = kind_and_text(std::current_exception());
    }
    log_verification(Level::warning,
                     "verification capture attempt " + std::to_string(attempt) + " failed: " + last_reason);
  }
  return failed_rerun(target, "capture_failed_after_retry: " + last_reason);
}

// Finds a process by trimmed, caseless name and identifies it by pid and creation time together,
// as a pid can be reused once its process has ended. A blank name, no match, an unreadable
// creation time and a failed process list all give nullopt.
std::optional<ProcessIdentity> fps_process_identity(const std::string& name) {
  const std::string want = lowered_name(core::text::trim(name));
  if (want.empty()) return std::nullopt;
  try {
    const auto snap = platform::processes().snapshot_processes();
    // Thrown only to reach the catch below, so that a failed list is logged and answered like any
    // other lookup failure.
    if (!snap.ok())
      throw std::runtime_error("the process list failed (error " + std::to_string(snap.error) + ")");
    for (const platform::ProcessEntry& e : snap.value) {
      // With two processes of the same name, say pids 100 and 200 in list order, 100 decides. If
      // its creation time cannot be read the answer is nullopt, and 200 is not tried.
      if (lowered_name(e.exe_file) != want) continue;
      // The first match decides, whether or not its times can be read.
      const observe::process_list::Entry entry = observe::process_list::read_process(e.pid);
      if (e.pid == 0 || !entry.create_time) return std::nullopt;
      return ProcessIdentity{e.pid, *entry.create_time};
    }
  } catch (...) {
    log_verification(Level::warning, "fps verification: identity resolve failed: " +
                                         core::text::error_text(std::current_exception()));
  }
  return std::nullopt;
}

// The first value is the reason to stop, the second the identity found; a stop always comes
// without an identity. Availability is tested before the policy, so a target that could not be
// assessed is reported as gone and not as blocked.
std::pair<std::optional<std::string>, std::optional<ProcessIdentity>> fps_verification_gate(
    const std::string& target, const std::optional<ProcessIdentity>& pinned_identity) {
  const fps_capture_gate::CaptureGate gate = fps_capture_gate::fps_capture_gate(Json(target));
  if (!gate.assessment_available) return {"target_process_gone", std::nullopt};
  if (!gate.allows_capture()) {
    const Json reason =
        gate.capture_policy.is_object() ? gate.capture_policy.value("reason", Json()) : Json();
    // A reason that is missing, empty or not a string is replaced by a general text, so the part
    // after the colon is not blank.
    const bool has_reason = reason.is_string() && !reason.get_ref<const std::string&>().empty();
    return {"anticheat_blocked: " +
                (has_reason ? reason.get<std::string>() : std::string("capture policy blocked")),
            std::nullopt};
  }
  const std::optional<ProcessIdentity> current = fps_process_identity(target);
  // An empty lookup never equals a pin. Pinned pid 100 and finding pid 240 gives
  // "target_process_changed"; finding nothing gives "target_process_gone". With no pin the
  // comparison is skipped and an empty identity is let through.
  if (pinned_identity && current != pinned_identity)
    return {current ? "target_process_changed" : "target_process_gone", std::nullopt};
  return {std::nullopt, current};
}

// ---- Session writes ----

void append_session_run(const std::string& session_id, const std::string& run_id, const Json& data) {
  try {
    const bs::Answer a = bs::append_run(session_id, run_id, data);
    if (!a.ok)
      log_verification(Level::warning,
                       "benchmark session " + session_id + ": run " + run_id + " not saved: " + a.value);
  } catch (...) {
    log_verification(Level::warning, "benchmark session " + session_id + ": run " + run_id +
                                         " not saved: " + core::text::error_text(std::current_exception()));
  }
}

// Store failures are logged and not passed on, which lets the flows call it from their catch
// blocks. They hand over the full issues, not the reduced pairs made by issue_classifications.
void finish_session(const std::string& session_id, const std::string& state, const Json& classifications) {
  try {
    const bs::Answer a = bs::finish_session(session_id, state, classifications);
    if (!a.ok)
      log_verification(Level::warning, "benchmark session " + session_id + ": finish failed: " + a.value);
  } catch (...) {
    log_verification(Level::warning, "benchmark session " + session_id + ": finish failed: " +
                                         core::text::error_text(std::current_exception()));
  }
}

// Reduces each issue to two keys: {"metric": "m", "classification": "c", "runs": 3} becomes
// {"metric": "m", "classification": "c"}. A missing key becomes null, and entries that are not
// objects are dropped, so the result can be shorter than the input.
Json issue_classifications(const Json& issues) {
  Json out = Json::array();
  if (!issues.is_array()) return out;
  for (const Json& issue : issues)
    if (issue.is_object())
      out.push_back(Json{{"metric", issue.value("metric", Json())},
                         {"classification", issue.value("classification", Json())}});
  return out;
}

}  // namespace tavrin::app::benchmark_verification
