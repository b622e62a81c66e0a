/*
 * Runs one player capture from the gate to the finished answer. The early returns (gate refused,
 * tool missing, slot busy) all come before the clean-up object exists; after it, leaving the
 * function by return or by exception releases the claim. The exclusion flags and policy are read
 * once, before the claim, and the same values serve the session record, the observer and the
 * verification. One JSON body is built up in order: capture, recording, verification, frame times
 * and, last, the note that a window does not count.
 */
#include "app/flows/fps_capture.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "app/flows/benchmark_exclusions.h"
#include "capture/benchmark_fps.h"
#include "core/log_hook.h"
#include "core/text.h"

namespace tavrin::app::fps_capture {

namespace {

namespace bo = capture::benchmark_observer;
namespace bv = benchmark_verification;
using core::log_hook::Level;

void log_fps(Level level, std::string message) { core::log_hook::emit(level, "app", std::move(message)); }

// The policy is null when nothing was assessed, so its reason is read with care: a missing,
// non-text or empty reason is replaced by the general advice to launch the game.
Json blocked_body(const fps_capture_gate::CaptureGate& gate) {
  const Json reason = gate.capture_policy.is_object() ? gate.capture_policy.value("reason", Json()) : Json();
  const bool has_reason = reason.is_string() && !reason.get_ref<const std::string&>().empty();
  return Json{{"captured", false},
              {"blocked", true},
              {"assessment_available", gate.assessment_available},
              {"target", gate.target ? Json(*gate.target) : Json()},
              {"capture_policy", gate.capture_policy},
              {"reason", has_reason ? reason : Json(kNoTargetReason)}};
}

// Why a recorded window must not count, as stored and as the player reads it.
struct Exclusion {
  const char* reason;
  const char* text;
};
constexpr Exclusion kAppsRunning{"apps_running", "an app you asked to be closed was running"};
constexpr Exclusion kScreenedAbnormal{"screened_abnormal", "it looked abnormal"};

// Keeps a recorded window out of the proof when it must not count.
void exclude_when_tainted(Json& body, const std::string& capture_id, bool contaminated, bool abnormal) {
  // Both causes can hold at once. The stored reasons then read "apps_running,screened_abnormal",
  // while the player's text joins the two phrases with " and ".
  std::vector<Exclusion> found;
  if (contaminated) found.push_back(kAppsRunning);
  if (abnormal) found.push_back(kScreenedAbnormal);
  if (found.empty()) return;
  std::string reasons;
  std::string texts;
  for (const Exclusion& e : found) {
    reasons += (reasons.empty() ? "" : ",") + std::string(e.reason);
    texts += (texts.empty() ? "" : " and ") + std::string(e.text);
  }
  // When the exclusion is not accepted, the body keeps the message and result of the recording, so
  // the player is not told of an exclusion that did not happen.
  if (!capture::benchmark::exclude_fps_capture(capture_id, reasons)) return;
  body["record_message"] =
      "This window was recorded but does not count: " + texts + ". Capture another window.";
  // Taken again because the copy already in the body dates from before the exclusion.
  body["fps_result"] = capture::benchmark::fps_result();
}

}  // namespace

FpsAnswer capture_fps(const FpsRequest& rq, const bv::FlowServices& given) {
  // Fills the empty members first; calling an empty std::function further down would throw.
  const bv::FlowServices services = bv::resolved(given);
  const fps_capture_gate::CaptureGate gate =
      fps_capture_gate::fps_capture_gate(rq.process ? Json(*rq.process) : Json());
  FpsAnswer answer;
  if (!gate.allows_capture()) {
    answer.body = blocked_body(gate);
    return answer;
  }
  // Trimmed the same way as in the gate, so the name captured is the name assessed: " game.exe "
  // becomes "game.exe". A blank name counts as none and the gate's own target is used.
  const std::string named = rq.process ? core::text::trim(*rq.process) : std::string();
  const std::string target = named.empty() ? gate.target.value_or(std::string()) : named;

  capture::CaptureRequest request;
  request.seconds = rq.seconds;
  request.process = target;
  if (!services.availability().available) {
    // Answers at once with the tool's own reason; nothing claimed, nothing verified.
    answer.outcome = FpsOutcome::answered;
    answer.body = services.capture(request).to_json();
    answer.body["capture_policy"] = gate.capture_policy;
    return answer;
  }

  const benchmark_exclusions::ExclusionFlags flags = benchmark_exclusions::benchmark_exclusion_flags();
  const process::exclusions::PolicySnapshot policy = benchmark_exclusions::pinned_exclusion_policy();
  Json preflight;
  to_json(preflight, flags);
  const bench_slot::Claim claim =
      bench_slot::claim_benchmark_slot("presentmon", fps_request::fps_session_role(rq.role),
                                       Json{{"trigger", "api_benchmark_fps"},
                                            {"requested_role", rq.role ? Json(*rq.role) : Json()},
                                            {"process", target},
                                            {"seconds", rq.seconds},
                                            {"exclusion_preflight", preflight}});
  if (!claim.claimed) {
    answer.outcome = FpsOutcome::busy;
    answer.active_session_id = claim.session_id;
    return answer;
  }
  // Declared before the observer, and locals are destroyed in reverse order, so the observer is
  // gone before the slot is released.
  const bench_slot::ClaimCleanup cleanup(claim);

  // Pinned before the window opens, so a verification capture can tell this process from a later
  // one of the same name, which would differ in pid or creation time.
  const std::optional<bv::ProcessIdentity> pinned_identity = bv::fps_process_identity(target);
  Json policy_record;
  to_json(policy_record, policy);
  std::unique_ptr<bo::BenchmarkObserver> observer;
  // The observer is an extra: if it cannot be made or started, the capture still runs, with a null
  // observer and no summary.
  try {
    observer = services.make_observer(policy_record);
    observer->start();
  } catch (...) {
    log_fps(Level::warning,
            "initial-capture observer failed: " + core::text::error_text(std::current_exception()));
    // start() may throw after the object was made. Without the reset, an observer that never
    // started would be passed to the capture and later stopped and summarised.
    observer.reset();
  }
  request.observer = observer.get();
  const capture::CaptureResult result = services.capture(request);
  std::optional<Json> summary;
  if (observer) {
    // Stopped before the summary is read. A failing summary is logged and left empty, and the
    // captured window is kept.
    observer->stop();
    try {
      summary = observer->summary();
    } catch (...) {
      log_fps(Level::warning,
              "initial-capture observer summary failed: " + core::text::error_text(std::current_exception()));
    }
  }
  Json body = result.to_json();
  body["capture_policy"] = gate.capture_policy;

  bool recorded = false;
  // A window is recorded only when a role was given and frames were captured. The body handed over
  // holds the capture and its policy, but no verification yet.
  if (rq.role && result.captured) {
    auto [ok, message] = capture::benchmark::record_fps_capture(*rq.role, body, rq.game_label.value_or(""));
    recorded = ok;
    body["recorded"] = ok;
    body["record_message"] = std::move(message);
    body["fps_result"] = capture::benchmark::fps_result();
  }
  const bv::FpsInitial initial{result, target, rq.seconds, pinned_identity, summary};
  const bv::VerificationOutcome verification =
      bv::run_fps_verification(claim.session_id, claim.cancel, initial, flags, policy, services);
  body["verification"] = verification.to_json();
  // Beside the answer, not in the record: the window's frame times to plot.
  if (result.captured && !result.frame_times.is_null()) body["frame_times"] = result.frame_times;
  // The abnormal verdict exists only after the verification, so the window is recorded first and
  // withdrawn here if need be. Without a capture id there is nothing to name the window by.
  if (recorded && !result.capture_id.empty())
    exclude_when_tainted(body, result.capture_id, flags.contaminated, verification.abnormal);

  answer.outcome = FpsOutcome::answered;
  answer.body = std::move(body);
  return answer;
}

}  // namespace tavrin::app::fps_capture
