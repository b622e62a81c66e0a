#include "app/flows/fps_capture.h"

#include <algorithm>
#include <cmath>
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

constexpr const char* kSecondsError = "seconds must be an integer between 1 and 300";

// `seconds` as a whole number: a number truncated, a text of (signed)
// decimal digits read; nothing for anything else (a truth value included).
// A value far out of range comes back as a value out of range.
std::optional<std::int64_t> whole_seconds(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e9, 1e9));
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view text = core::text::trim_view(v.get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min<std::int64_t>(n * 10 + (c - '0'), 1 << 30);
  }
  return negative ? -n : n;
}

// A member that must be null or a text: (true, the text or nothing), or false.
bool optional_text(const Json& body, const char* key, std::optional<std::string>& out) {
  const Json v = body.value(key, Json());
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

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
  if (!capture::benchmark::exclude_fps_capture(capture_id, reasons)) return;
  body["record_message"] =
      "This window was recorded but does not count: " + texts + ". Capture another window.";
  body["fps_result"] = capture::benchmark::fps_result();
}

}  // namespace

std::variant<FpsRequest, std::string> parse_fps_request(const Json& given) {
  const Json body = given.is_object() ? given : Json::object();
  FpsRequest rq;
  const Json seconds = body.value("seconds", Json());
  if (!seconds.is_null()) {
    const std::optional<std::int64_t> n = whole_seconds(seconds);
    if (!n || *n < MIN_SECONDS || *n > MAX_SECONDS) return std::string(kSecondsError);
    rq.seconds = static_cast<int>(*n);
  }
  if (!optional_text(body, "process", rq.process)) return std::string("process must be a string");
  if (!optional_text(body, "role", rq.role) || (rq.role && *rq.role != "before" && *rq.role != "after"))
    return std::string("role must be 'before' or 'after'");
  if (!optional_text(body, "game_label", rq.game_label)) return std::string("game_label must be a string");
  return rq;
}

std::string fps_session_role(const std::optional<std::string>& role) {
  if (!role) return "manual";
  return *role == "before" ? "baseline" : "after";
}

FpsAnswer capture_fps(const FpsRequest& rq, const bv::FlowServices& given) {
  const bv::FlowServices services = bv::resolved(given);
  const fps_capture_gate::CaptureGate gate =
      fps_capture_gate::fps_capture_gate(rq.process ? Json(*rq.process) : Json());
  FpsAnswer answer;
  if (!gate.allows_capture()) {
    answer.body = blocked_body(gate);
    return answer;
  }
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
      bench_slot::claim_benchmark_slot("presentmon", fps_session_role(rq.role),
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
  const bench_slot::ClaimCleanup cleanup(claim);

  const std::optional<bv::ProcessIdentity> pinned_identity = bv::fps_process_identity(target);
  Json policy_record;
  to_json(policy_record, policy);
  std::unique_ptr<bo::BenchmarkObserver> observer;
  try {
    observer = services.make_observer(policy_record);
    observer->start();
  } catch (...) {
    log_fps(Level::warning,
            "initial-capture observer failed: " + core::text::error_text(std::current_exception()));
    observer.reset();
  }
  request.observer = observer.get();
  const capture::CaptureResult result = services.capture(request);
  std::optional<Json> summary;
  if (observer) {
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
  if (recorded && !result.capture_id.empty())
    exclude_when_tainted(body, result.capture_id, flags.contaminated, verification.abnormal);

  answer.outcome = FpsOutcome::answered;
  answer.body = std::move(body);
  return answer;
}

}  // namespace tavrin::app::fps_capture
