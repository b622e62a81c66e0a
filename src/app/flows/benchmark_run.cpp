/*
 * Runs one requested benchmark from role to answer. The role is checked first, then the exclusion
 * flags and policy are read, and only then is the slot claimed; a refused claim answers busy with
 * the holder's session id. With the slot held, the observed run is stored, an "after" run is
 * compared and its gain offered to the recorder, and the run goes through verification, whose
 * outcome is attached to the answer. The recorder is process-wide state behind a mutex, set and
 * read through the two accessors.
 */
#include "app/flows/benchmark_run.h"

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "app/flows/benchmark_exclusions.h"
#include "capture/benchmark_results.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "learn/experiment.h"

namespace tavrin::app::benchmark_run {

namespace {

namespace bo = capture::benchmark_observer;
namespace bv = benchmark_verification;
using core::log_hook::Level;

void log_run(Level level, std::string message) { core::log_hook::emit(level, "app", std::move(message)); }

// A function-local static is built on first use, so set_outcome_recorder works even when another
// source file calls it during its own static initialisation.
std::mutex& recorder_lock() {
  static std::mutex lock;
  return lock;
}

OutcomeRecorder& installed_recorder() {
  static OutcomeRecorder recorder;
  return recorder;
}

constexpr const char* kSuiteKey = "optimization_suite";

// The store call with the flow's observer on its main run; the observer's
// summary, when there is one.
std::optional<Json> observed_run_and_store(const std::string& role, const Json& policy,
                                           const bv::FlowServices& services, Json& run) {
  std::unique_ptr<bo::BenchmarkObserver> observer;
  try {
    observer = services.make_observer(policy);
  } catch (...) {
    log_run(Level::warning,
            "initial-run observer construction failed: " + core::text::error_text(std::current_exception()));
  }
  // The store starts the observer right before its main run and stops it as
  // that run returns; its noise passes run without it.
  run = services.run_and_store(role, observer.get());
  // A missing observer costs only the summary: the benchmark has already run with a null observer
  // pointer.
  if (!observer) return std::nullopt;
  observer->stop();
  try {
    return observer->summary();
  } catch (...) {
    log_run(Level::warning,
            "initial-run observer summary failed: " + core::text::error_text(std::current_exception()));
    return std::nullopt;
  }
}

}  // namespace

void set_outcome_recorder(OutcomeRecorder recorder) {
  std::lock_guard guard(recorder_lock());
  installed_recorder() = std::move(recorder);
}

// Hands out a copy made under the lock, so the recorder itself runs with the lock released and may
// be replaced while a call is in progress.
OutcomeRecorder outcome_recorder() {
  std::lock_guard guard(recorder_lock());
  return installed_recorder();
}

// Matching is exact and case-sensitive: "before" gives "baseline", while "After" or an empty
// string gives nullopt.
std::optional<std::string> stored_role(const Json& requested) {
  if (requested.is_null()) return "baseline";
  if (!requested.is_string()) return std::nullopt;
  const std::string& role = requested.get_ref<const std::string&>();
  if (role == "after") return "after";
  if (role == "baseline" || role == "before") return "baseline";
  return std::nullopt;
}

void record_comparison_outcome(const Json& comparison, const OutcomeRecorder& recorder) {
  try {
    std::optional<double> gain;
    // An absent key, a value that is not a boolean and a comparison that is not an object all read
    // as false, so an odd answer ends as skipped instead of throwing.
    const auto flag = [&comparison](const char* key) {
      const Json v = comparison.is_object() ? comparison.value(key, Json()) : Json();
      return v.is_boolean() && v.get<bool>();
    };
    if (flag("ready") && flag("score_comparable")) {
      // Json::value throws on anything but an object, so a null "baseline" lands in this inner
      // catch and counts as an unusable comparison, not as a failed recorder.
      try {
        const Json baseline = comparison.value("baseline", Json::object());
        const Json after = comparison.value("after", Json::object());
        gain =
            learn::experiment::percent_delta(baseline.value("score", Json()), after.value("score", Json()));
      } catch (const std::exception&) {
        gain.reset();  // a score that is no usable measurement
      }
    }
    if (!gain) {
      log_run(Level::info, "Learning skipped an unusable benchmark comparison.");
      return;
    }
    if (!recorder) {
      log_run(Level::info, "The learning engine is not available; the benchmark outcome was not recorded.");
      return;
    }
    recorder(kSuiteKey, *gain);
  } catch (...) {
    log_run(Level::warning, "benchmark outcome not recorded with learning: " +
                                core::text::error_text(std::current_exception()));
  }
}

RunAnswer run_benchmark_flow(const Json& requested_role, const bv::FlowServices& given) {
  const bv::FlowServices services = bv::resolved(given);
  const std::optional<std::string> known = stored_role(requested_role);
  if (!known) throw std::invalid_argument(kRoleRefused);
  const std::string role = *known;
  // Read before the claim because the flags become part of the claimed session's configuration.
  // The same flags and policy go to the verification below, so the main run and its reruns are
  // judged under one set of rules.
  const benchmark_exclusions::ExclusionFlags flags = benchmark_exclusions::benchmark_exclusion_flags();
  const process::exclusions::PolicySnapshot policy = benchmark_exclusions::pinned_exclusion_policy();
  Json preflight;
  to_json(preflight, flags);
  const bench_slot::Claim claim = bench_slot::claim_benchmark_slot(
      "responsiveness", role,
      Json{{"trigger", "api_benchmark_run"}, {"requested_role", role}, {"exclusion_preflight", preflight}});
  RunAnswer answer;
  // The answer starts out as busy, so only the holder's session has to be filled in; nothing has
  // run or been stored at this point.
  if (!claim.claimed) {
    answer.active_session_id = claim.session_id;
    return answer;
  }
  // Declared straight after the successful claim so that its destructor covers each later exit,
  // including an exception from the run or the comparison.
  const bench_slot::ClaimCleanup cleanup(claim);
  Json policy_record;
  to_json(policy_record, policy);
  Json run;
  const std::optional<Json> summary = observed_run_and_store(role, policy_record, services, run);
  // compare() is given no run, so it has to come after the store call. A baseline run has no gain
  // to report and skips it.
  if (role == "after") record_comparison_outcome(capture::benchmark::compare(), outcome_recorder());
  bv::SessionRun first;
  first.ok = true;
  // Copied, not moved: `run` is still needed for the answer, where "verification" is added to it.
  // The session's copy stays without that key.
  first.benchmark = run;
  first.observer = summary;
  const bv::VerificationOutcome verification =
      bv::run_benchmark_verification(claim.session_id, claim.cancel, first, flags, policy, services);
  answer.outcome = RunOutcome::ran;
  answer.run = std::move(run);
  answer.run["verification"] = verification.to_json();
  return answer;
}

}  // namespace tavrin::app::benchmark_run
