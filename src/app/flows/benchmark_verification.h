// The verification flows behind a user-requested responsiveness benchmark or
// FPS capture. The player's run is screened against the anomaly threshold
// table; a run that looks abnormal triggers the configured number of
// verification reruns (or verification captures), each with its own
// benchmark observer, and the whole set is classified metric by metric. The
// runs and the classification are kept only in the flow's benchmark session:
// a run chosen for looking anomalous regresses to the mean on its own, so a
// rerun never reaches the results store, the FPS draft, the frame caches or
// learning (reruns call the benchmark and a verification capture directly).
//
// The flows run on the requesting route's thread, inside the benchmark slot
// that route holds. The slot's cancel event is read before each rerun and
// before each retry, so the stage that is running always finishes. A broken
// session store, or any failure inside a flow, degrades the verification and
// never the route's answer: the flows never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "app/flows/benchmark_exclusions.h"
#include "capture/benchmark_observer.h"
#include "capture/presentmon_run.h"
#include "core/json_text.h"
#include "process/exclusions.h"

namespace tavrin::app::benchmark_verification {

using core::Json;

// The measurements the flows take; empty members are the real ones. Tests
// hand in their own (a paced benchmark, the capture tool's stand-in on a fast
// clock).
struct FlowServices {
  // One responsiveness benchmark with the observer attached (null: none).
  std::function<Json(capture::benchmark_observer::BenchmarkObserver* observer)> run_benchmark;
  // The results store's observed run and store of one role.
  std::function<Json(const std::string& role, capture::benchmark_observer::BenchmarkObserver* observer)>
      run_and_store;
  // A new observer bound to a pinned exclusion policy; it may throw.
  std::function<std::unique_ptr<capture::benchmark_observer::BenchmarkObserver>(const Json& exclusion_policy)>
      make_observer;
  // One frame capture.
  std::function<capture::CaptureResult(const capture::CaptureRequest& request)> capture;
  // The capture tool's availability.
  std::function<capture::Availability()> availability;
};
// `services` with every empty member set to the real measurement.
FlowServices resolved(FlowServices services);

// [process id, creation time in Unix seconds] of an FPS target.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  double created = 0;
  Json to_json() const { return Json::array({pid, created}); }
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The data of one run appended to the session: "run-0" for the player's run,
// "run-{i}" for rerun i.
struct SessionRun {
  bool ok = false;                                  // false: a failed run, never evidence
  bool verification_rerun = false;                  // true on every rerun
  std::optional<Json> benchmark;                    // responsiveness: the run
  std::optional<Json> presentmon;                   // FPS: a copy of the capture's metrics
  std::optional<Json> observer;                     // the observer's summary, when it could be taken
  std::optional<std::string> process;               // FPS: the target process name
  std::optional<std::string> capture_id;            // FPS: when the capture has one
  std::optional<ProcessIdentity> process_identity;  // FPS: the process captured
  bool process_identity_unavailable = false;        // FPS: nothing could be pinned
  std::optional<std::string> reason;                // failed runs: why
  // The gate's reason when it stopped the flow; kept out of the session.
  std::optional<std::string> aborted;
  Json to_json() const;
};

// The `verification` object of a benchmark or FPS answer.
struct VerificationOutcome {
  std::optional<std::string> session_id;
  bool abnormal = false;
  Json candidates = Json::array();
  std::size_t runs_total = 1;
  Json issues = Json::array();
  Json classifications = Json::array();
  bool cancelled = false;
  std::optional<benchmark_exclusions::ExclusionFlags> exclusion_preflight;
  std::optional<Json> thresholds_version;     // from the screen
  bool identity_unavailable = false;          // FPS: no identity could be pinned
  std::optional<std::string> error;           // "session_store_unavailable" or "verification_failed: ..."
  std::optional<std::string> aborted_reason;  // FPS: why the reruns stopped
  Json to_json() const;
};

// The responsiveness verification of `initial_run` (the player's run: `ok`,
// `benchmark` and `observer`). Without `policy` one is pinned when reruns
// start, and serves every rerun of the flow.
VerificationOutcome run_benchmark_verification(
    const std::optional<std::string>& session_id, const std::shared_ptr<bench_slot::CancelEvent>& cancel,
    const SessionRun& initial_run, const std::optional<benchmark_exclusions::ExclusionFlags>& flags,
    const std::optional<process::exclusions::PolicySnapshot>& policy, const FlowServices& services = {});

// One responsiveness rerun, at most two attempts.
SessionRun verification_benchmark_rerun(const std::shared_ptr<bench_slot::CancelEvent>& cancel,
                                        const Json& exclusion_policy, const FlowServices& services = {});

// What the FPS verification is given of the player's capture.
struct FpsInitial {
  capture::CaptureResult result;
  std::string target;  // the process name captured
  int seconds = 20;
  std::optional<ProcessIdentity> pinned_identity;
  std::optional<Json> observer;  // the player's capture's observer summary
};
VerificationOutcome run_fps_verification(const std::optional<std::string>& session_id,
                                         const std::shared_ptr<bench_slot::CancelEvent>& cancel,
                                         const FpsInitial& initial,
                                         const std::optional<benchmark_exclusions::ExclusionFlags>& flags,
                                         const std::optional<process::exclusions::PolicySnapshot>& policy,
                                         const FlowServices& services = {});

// One verification capture of `target`, at most two attempts, each behind a
// fresh gate; `aborted` is set when the gate stopped it.
SessionRun verification_fps_capture(const std::string& target, int seconds,
                                    const std::optional<ProcessIdentity>& pinned_identity,
                                    const std::shared_ptr<bench_slot::CancelEvent>& cancel,
                                    const Json& exclusion_policy, const FlowServices& services = {});

// The pid and creation time of the first running process whose image name,
// lower-cased, equals `name` trimmed and lower-cased; nothing for an empty
// name, no match, or a match whose times cannot be read.
std::optional<ProcessIdentity> fps_process_identity(const std::string& name);

// Before every verification capture: (abort reason, nothing) when the target
// is gone, changed or no longer allowed, else (nothing, its identity now).
std::pair<std::optional<std::string>, std::optional<ProcessIdentity>> fps_verification_gate(
    const std::string& target, const std::optional<ProcessIdentity>& pinned_identity);

// Session writes that log a refusal and never throw.
void append_session_run(const std::string& session_id, const std::string& run_id, const Json& data);
void finish_session(const std::string& session_id, const std::string& state, const Json& classifications);

// {metric, classification} of every issue that is an object.
Json issue_classifications(const Json& issues);

}  // namespace tavrin::app::benchmark_verification
