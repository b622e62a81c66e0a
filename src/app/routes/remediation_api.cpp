#include "app/routes/remediation_api.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/launcher.h"
#include "app/flows/bench_slot.h"
#include "app/flows/benchmark_exclusions.h"
#include "app/server/body_fields.h"
#include "capture/benchmark_sessions.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "diag/admin_diagnostics.h"
#include "diag/remediation.h"
#include "diag/repair_ledger.h"
#include "game/game_mode.h"
#include "optimize/all_modules.h"

namespace tavrin::app::remediation_api {

namespace {

using core::Json;
namespace rem = diag::remediation;
namespace fixes = diag::checkup_fixes;
namespace bv = benchmark_verification;

constexpr const char* kElevatedOff =
    "Elevated (administrator) verification is temporarily unavailable while we harden this feature. Standard "
    "(non-admin) checks still verify normally.";
constexpr const char* kElevatedRequired =
    "This finding's check needs elevation. Run an elevated diagnostics job first "
    "(/api/diagnostics/elevated/start) "
    "and pass its elevated_job_id here.";
constexpr const char* kStale =
    "The elevated diagnostics job finished before this repair was confirmed - its findings are pre-repair "
    "evidence. "
    "Run a fresh elevated diagnostics job and pass its id.";

Response refused(const std::string& reason, int status, std::optional<std::string> message = std::nullopt) {
  Json out = Json{{"ok", false}, {"reason", reason}};
  if (message) out["message"] = *message;
  return Response::json(out, status);
}

bool store_reason(const std::string& reason) {
  return reason == "store_unreadable" || reason == "store_oversize" || reason == "store_corrupt" ||
         reason == "store_invalid" || reason == "store_write_failed";
}

// The request's object body, or the answer that refuses it.
std::optional<Response> checked_body(const Request& request, std::initializer_list<std::string_view> fields,
                                     Json& body) {
  const ObjectBody parsed = object_body(request.body);
  if (parsed.form != BodyForm::object) return refused("JSON object required", 400);
  if (auto unknown = unknown_fields(parsed.value, fields)) return refused(*unknown, 400);
  body = parsed.value;
  return std::nullopt;
}

// The raw body as JSON, null when it is not JSON.
Json raw_body(const Request& request) {
  Json value;
  if (!core::parse_json(request.body, value).ok) return nullptr;
  return value;
}

Response recommendations() {
  Json list = rem::list_recommendations();
  try {
    if (list.value("ok", false)) list = fixes::offer(list);
  } catch (...) {
    list = Json{{"ok", false},
                {"reason", "internal_error: " + core::text::error_text(std::current_exception())},
                {"recommendations", Json::array()},
                {"pending_repairs", Json::array()},
                {"unavailable_checks", Json::array()}};
  }
  return Response::json(list);
}

Response fix(Request& request, bool undo) {
  const std::string finding = request.param("finding_id");
  const Json body = raw_body(request);
  try {
    const Json answer = undo ? fixes::undo(finding, body, optimize::ALL_MODULES, fix_application())
                             : fixes::apply(finding, body, optimize::ALL_MODULES, fix_application());
    return Response::json(answer);
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    core::log_hook::emit(core::log_hook::Level::warning, "remediation_api", "checkup fix failed: " + error);
    return Response::json(Json{
        {"ok", false},
        {"message",
         (undo ? "Checkup recovery needs review: " : "Checkup could not complete the change: ") + error}});
  }
}

Response repair(Request& request) {
  Json body;
  if (auto refusal = checked_body(request, {"finding", "applied", "before_session_id", "note"}, body))
    return *refusal;
  const Json applied = body.value("applied", Json());
  if (!applied.is_boolean() || !applied.get<bool>()) return refused("explicit_confirmation_required", 400);
  const rem::LedgerAnswer a =
      rem::record_repair(body.value("finding", Json()), true, body.value("before_session_id", Json()),
                         body.value("note", Json()));
  if (!a.ok) return refused(a.reason, store_reason(a.reason) ? 503 : 400);
  return Response::json(Json{{"ok", true}, {"record", a.record}});
}

// The verify route's fresh benchmark: (the after session id when it ended
// complete, the note about it when it did not, the benchmark's verification).
struct FreshEvidence {
  Json after_session;
  std::optional<std::string> note;
  Json verification;
  std::optional<Response> busy;
};

FreshEvidence fresh_benchmark(const std::string& record_id, const bv::FlowServices& given) {
  FreshEvidence out;
  const bv::FlowServices services = bv::resolved(given);
  const benchmark_exclusions::ExclusionFlags flags = benchmark_exclusions::benchmark_exclusion_flags();
  Json preflight;
  to_json(preflight, flags);
  const bench_slot::Claim claim = bench_slot::claim_benchmark_slot("responsiveness", "fix_after",
                                                                   Json{{"trigger", "api_remediation_verify"},
                                                                        {"repair_record_id", record_id},
                                                                        {"exclusion_preflight", preflight}});
  if (!claim.claimed) {
    out.busy = bench_slot::benchmark_busy_response(claim.session_id);
    return out;
  }
  {
    const bench_slot::ClaimCleanup cleanup(claim);
    try {
      bv::SessionRun first;
      first.ok = true;
      first.benchmark = services.run_benchmark(nullptr);
      out.verification =
          bv::run_benchmark_verification(claim.session_id, claim.cancel, first, flags, std::nullopt, services)
              .to_json();
    } catch (...) {
      core::log_hook::emit(
          core::log_hook::Level::warning, "remediation_api",
          "verification benchmark failed: " + core::text::error_text(std::current_exception()));
    }
  }
  std::string ended;
  if (claim.session_id) {
    const std::optional<Json> session = capture::benchmark_sessions::get_session(*claim.session_id);
    const std::string state = session ? session->value("state", std::string()) : std::string();
    if (state == "complete") {
      out.after_session = *claim.session_id;
      return out;
    }
    ended = "session " + *claim.session_id + " ended '" + state + "'";
  } else {
    ended = "session could not be created";
  }
  out.note = "after benchmark evidence excluded: verification " + ended +
             ", not 'complete' - measured deltas cannot use it";
  return out;
}

Response verify(Request& request, const bv::FlowServices& services) {
  Json body;
  if (auto refusal = checked_body(request, {"record_id", "elevated_job_id", "run_benchmark", "note"}, body))
    return *refusal;
  const Json run_benchmark = body.value("run_benchmark", Json());
  if (!run_benchmark.is_null() && !run_benchmark.is_boolean())
    return refused("run_benchmark must be a boolean", 400);
  const Json record_id = body.value("record_id", Json());
  const auto [repair, why] = rem::get_repair_record(record_id);
  if (!why.empty()) return refused(why, why == "unknown_record" || why == "bad_record_id" ? 404 : 503);
  const std::string check_id = repair.value("check_id", std::string());
  Json elevated_result;
  Json job_id;
  if (check_id.rfind("admin_", 0) == 0) {
    if (!diag::admin_diagnostics::enabled())
      return Response::json(
          Json{{"ok", false}, {"reason", "admin_diagnostics_disabled"}, {"message", kElevatedOff}});
    job_id = body.value("elevated_job_id", Json());
    if (job_id.is_null()) return refused("elevated_job_required", 400, kElevatedRequired);
    if (!job_id.is_string()) return refused("bad_elevated_job_id", 400);
    const Json fetched = diag::admin_diagnostics::fetch_result(job_id.get<std::string>());
    if (!fetched.value("ok", false))
      return refused("elevated_result_unavailable:" + fetched.value("reason", std::string("unknown")), 409);
    elevated_result = fetched.value("result", Json());
  }
  const bool benchmark =
      run_benchmark.is_boolean() ? run_benchmark.get<bool>() : rem::is_performance_related(check_id);
  Json note = body.value("note", Json());
  Json after_session;
  Json benchmark_verification;
  if (benchmark) {
    FreshEvidence fresh = fresh_benchmark(record_id.get<std::string>(), services);
    if (fresh.busy) return *fresh.busy;
    after_session = fresh.after_session;
    benchmark_verification = fresh.verification;
    if (fresh.note) {
      if (note.is_string() && !note.get_ref<const std::string&>().empty())
        note = note.get<std::string>() + "; " + *fresh.note;
      else if (note.is_null() || note.is_string())
        note = *fresh.note;
    }
  }
  const rem::LedgerAnswer v = rem::verify_repair(record_id, after_session, elevated_result, note, job_id);
  if (!v.ok) {
    if (v.reason.rfind("store_", 0) == 0) return refused(v.reason, 503);
    if (v.reason == "elevated_result_stale") return refused(v.reason, 409, kStale);
    return refused(v.reason, 400);
  }
  Json out = Json{{"ok", true}, {"verification", v.record}};
  if (benchmark) out["benchmark_verification"] = benchmark_verification;
  return Response::json(out);
}

Response history(Request& request) {
  const std::optional<std::string> finding = request.query_value("finding_id");
  const std::optional<std::string> limit = request.query_value("limit");
  return Response::json(rem::history(finding, limit ? Json(*limit) : Json(200)));
}

}  // namespace

diag::checkup_fixes::Application fix_application() {
  fixes::Application a;
  a.detection_ready = []() -> std::optional<bool> {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    if (!engine) return std::nullopt;
    return engine->detection_ready();
  };
  a.game_active = []() -> std::optional<bool> {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    if (!engine) return std::nullopt;
    return engine->is_game_active();
  };
  a.benchmark_busy = []() -> std::optional<bool> {
    ShutdownApplication* running = running_application();
    if (!running) return bench_slot::slot_active();
    return running->benchmark_slot_busy();
  };
  return a;
}

void install_routes(Application& app, bv::FlowServices services) {
  app.get("/api/remediation/recommendations", [](Request&) { return recommendations(); });
  app.post("/api/remediation/fix/<finding_id>", [](Request& request) { return fix(request, false); });
  app.post("/api/remediation/fix/<finding_id>/undo", [](Request& request) { return fix(request, true); });
  app.post("/api/remediation/repair", repair);
  app.post("/api/remediation/verify", [services](Request& request) { return verify(request, services); });
  app.get("/api/remediation/history", history);
}

}  // namespace tavrin::app::remediation_api
