/*
 * Turns the capture mode and the state of the frame stream into JSON answers: whether an
 * improvement may be claimed, what still works, what to tell the user and which episodes occurred.
 * decide_mode reduces a capture policy to a mode and a reason; the other functions read mode and
 * reason from a FrameState and never look at that policy themselves. can_validate_improvement is
 * the shared verdict that user_facing and detect_events build on, so both report the same
 * obstacle. No state is kept between calls.
 */
#include "capture/diagnose_only.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capture/capability_sets.h"
#include "capture/performance_events.h"
#include "observe/capture_policy.h"

namespace tavrin::capture::diagnose_only {

ValidationVerdict::ValidationVerdict(bool can, std::string reason, std::string mode,
                                     std::optional<bool> frames_available, std::string requires_text)
    : can_(can),
      reason_(std::move(reason)),
      mode_(std::move(mode)),
      requires_(std::move(requires_text)),
      frames_available_(frames_available) {
  // Tests the members, because the parameters were already moved from in the initializer list.
  if (!can_ && reason_.empty())
    throw std::invalid_argument("a negative validation verdict requires a reason");
}

Json ValidationVerdict::record() const {
  return Json{{"can_validate_improvement", can_},
              {"reason", reason_},
              {"mode", mode_},
              {"requires", requires_},
              {"frames_available", frames_available_ ? Json(*frames_available_) : Json()}};
}

ModeDecision decide_mode(const Json& policy) {
  const auto [verified, why] = observe::verify_capture_policy(policy);
  // value() throws on JSON that is not an object, so this flag must be tested before it in the
  // condition below.
  const bool present = policy.is_object();
  // Compares with the JSON value true, so 1 or "true" does not count as permission.
  const bool allowed = verified && present && policy.value("allowed", Json(false)) == Json(true);
  std::string own;
  if (present && policy.contains("reason") && policy["reason"].is_string())
    own = policy["reason"].get<std::string>();
  if (allowed) return {true, MODE_FULL, own.empty() ? ALLOWS_REASON : own};
  // An unverified policy's own text is ignored. For example, {"allowed": true, "reason": "ok"}
  // that fails verification reports the verifier's reason, or NO_POLICY_REASON if that is empty.
  std::string reason = !verified ? why.value_or("") : own;
  if (reason.empty()) reason = NO_POLICY_REASON;
  return {false, MODE_DIAGNOSE_ONLY, reason};
}

ValidationVerdict can_validate_improvement(const FrameState& s) {
  // The first obstacle found wins, so the order decides which reason is shown. Each return before
  // the last one reports frames as not available.
  if (s.mode == MODE_DIAGNOSE_ONLY)
    return {false,
            "DIAGNOSE-ONLY: frame capture is not permitted on this title — " +
                s.mode_reason.value_or("capture policy denied") +
                ". System telemetry can identify likely causes, but an improvement cannot be measured "
                "without frames.",
            s.mode, false};
  if (!s.stream_exists)
    return {false,
            "no frame stream is running — " + s.stream_reason.value_or("frame streaming has not started"),
            s.mode, false};
  if (!s.stream_healthy) return {false, "The frame collector is interrupted or unavailable.", s.mode, false};
  // 29 buffered frames stop here; 30 pass on to the final return.
  if (s.frames_buffered < MIN_VALIDATION_FRAMES)
    return {false,
            "only " + std::to_string(s.frames_buffered) + " frames buffered; at least " +
                std::to_string(MIN_VALIDATION_FRAMES) + " are needed before any frame-based claim",
            s.mode, false};
  // The one case with frames available but no claim allowed. user_facing relies on this pairing to
  // choose "Observing frames".
  return {false, NATIVE_VALIDATION_REASON, s.mode, true};
}

Json capabilities(const FrameState& s) {
  const bool diagnose = s.mode == MODE_DIAGNOSE_ONLY;
  Json retained = Json::array();
  for (std::string_view name : SYSTEM_ONLY_CAPABILITIES) retained.push_back(name);
  Json lost = Json::array();
  if (diagnose)
    for (std::string_view name : FRAME_DEPENDENT_CAPABILITIES) lost.push_back(name);
  const auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  // `lost` is copied, not moved, because the next entry still tests it for emptiness; after a move
  // it would look empty and lost_reason would become null in diagnose-only mode.
  return Json{{"mode", s.mode},
              {"retained", std::move(retained)},
              {"lost", lost},
              {"lost_reason", lost.empty() ? Json() : text(s.mode_reason)},
              {"frame_capture",
               {{"permitted", !diagnose},
                {"streaming", s.stream_exists && s.stream_healthy},
                {"reason", diagnose ? text(s.mode_reason) : text(s.stream_reason)}}}};
}

Json user_facing(const FrameState& s) {
  const auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  if (s.mode == MODE_DIAGNOSE_ONLY)
    return Json{{"headline", DIAGNOSE_ONLY_HEADLINE}, {"body", DIAGNOSE_ONLY_BODY},
                {"detail", text(s.mode_reason)},      {"mode", s.mode},
                {"can_validate_improvement", false},  {"claims_verified_improvement", false}};
  const ValidationVerdict v = can_validate_improvement(s);
  std::string headline;
  std::string body;
  if (v.frames_available().value_or(false)) {
    headline = "Observing frames";
    body = "Frame observations are available, but improvement claims remain unavailable: " + v.reason() + ".";
  } else if (s.stream_exists && !s.stream_healthy) {
    headline = "Frame observations unavailable";
    body = "Frame observations are unavailable: " + v.reason() + ".";
  } else {
    // Reached with no stream and also with a healthy stream that is still filling: 12 buffered
    // frames land here, and the verdict's reason names the count.
    headline = "Waiting for frames";
    body =
        "Frame capture is permitted but no frame evidence is available yet, so no improvement can be "
        "reported: " +
        v.reason() + ".";
  }
  return Json{{"headline", headline},
              {"body", body},
              {"detail", text(s.stream_reason)},
              {"mode", s.mode},
              {"can_validate_improvement", v.can()},
              {"claims_verified_improvement", false}};
}

Json detect_events(const EventWindow& w) {
  namespace pe = performance_events;
  const bool diagnose = w.state.mode == MODE_DIAGNOSE_ONLY;
  const Json policy = pe::policy(w.overrides.is_object() ? w.overrides : Json::object());
  const pe::SystemEventReport system = pe::detect_system_events(w.samples, policy);
  // A copy, so that the merging, filtering and sorting below leave the system report as it was
  // detected.
  std::vector<pe::PerformanceEpisode> episodes = system.episodes;
  Json frames;
  if (!w.frame_diagnostics) {
    Json suppressed = Json::array();
    for (const char* type : FRAME_DEPENDENT_EVENT_TYPES) suppressed.push_back(type);
    frames = Json{{"available", false},
                  {"episodes", nullptr},
                  {"thresholds", nullptr},
                  {"reason", diagnose ? Json(w.state.mode_reason.value_or("")) : Json(DIAGNOSTICS_REQUIRED)},
                  {"suppressed_types", std::move(suppressed)}};
  } else {
    const pe::FrameEventReport report = pe::detect_frame_events(w.frames, policy, w.regime_baseline_ms);
    frames = report;
    // Set after the assignment above, which replaces the whole JSON value and would drop the key.
    frames["available"] = true;
    episodes.insert(episodes.end(), report.episodes.begin(), report.episodes.end());
  }
  // Runs on the merged list, so a frame-dependent type is dropped in diagnose-only mode whichever
  // detector produced it.
  if (diagnose)
    std::erase_if(episodes, [](const pe::PerformanceEpisode& e) {
      return std::find(FRAME_DEPENDENT_EVENT_TYPES.begin(), FRAME_DEPENDENT_EVENT_TYPES.end(), e.type) !=
             FRAME_DEPENDENT_EVENT_TYPES.end();
    });
  // Stable, so episodes with the same start keep their insertion order: a system episode at 500 ms
  // stays ahead of a frame episode at 500 ms.
  std::stable_sort(episodes.begin(), episodes.end(),
                   [](const auto& a, const auto& b) { return a.start_qpc_ms < b.start_qpc_ms; });
  Json list = Json::array();
  for (const pe::PerformanceEpisode& e : episodes) list.push_back(e);
  // `episodes` and `summary` both describe the merged, filtered list, while `system` holds the
  // detector's own report.
  return Json{{"schema", 1},
              {"mode", w.state.mode},
              {"diagnose_only", diagnose},
              {"policy_version", pe::POLICY_VERSION},
              {"system", system},
              {"frames", std::move(frames)},
              {"episodes", std::move(list)},
              {"summary", pe::summarize(episodes)},
              {"validation", can_validate_improvement(w.state).record()}};
}

}  // namespace tavrin::capture::diagnose_only
