/*
 * Answers the process-control routes and keeps the countdown that resumes a pause made while no
 * benchmark holds the slot. A request body is checked for shape, the session is reduced to a scope
 * string, and the engine's answer is turned into a response. Pause, explicit resume and the expiry
 * callback hold the same lock around both their engine call and their change of the countdown, so
 * the two stay in step. A generation number tells a late callback that its countdown was replaced,
 * and replaced timers are cancelled once the lock is free.
 */
#include "app/routes/process_control_api.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app/flows/bench_slot.h"
#include "app/server/body_fields.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "process/process_control_service.h"
#include "process/process_recovery.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app::process_control_api {

namespace {

namespace pc = process::process_control;
namespace pf = tavrin::platform;
using core::Json;
using core::log_hook::Level;

void log(Level level, std::string message) {
  core::log_hook::emit(level, "process_control_api", std::move(message));
}

// Wall time in seconds, for the deadline and the record times shown to clients; the timer itself
// is given the duration.
double wall_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// The one countdown of the process.
struct PauseTtl {
  pf::TimerHandle timer;
  // The number a callback must carry to act on expiry.
  std::uint64_t generation = 0;
  // The highest number handed out so far, including one whose timer could not be created.
  std::uint64_t next_generation = 0;
  // Empty while no countdown is armed; the disarm relies on that to know whether there is
  // something to log.
  std::optional<double> deadline;
  Json last_auto_resume;  // null until an expiry reached the engine
};

// Guards the countdown record and the timer factory. It is not recursive, so the `_locked`
// functions expect it held and do not take it.
std::mutex PAUSE_TTL_LOCK;
PauseTtl PAUSE_TTL;
TimerFactory TIMER_FACTORY;

// Timers taken out of the record under the lock are cancelled after it is
// released: a cancel waits for a running callback, and that callback waits for
// the lock.
class Retired {
 public:
  ~Retired() {
    for (pf::TimerHandle& t : timers_) t.cancel();
  }
  void add(pf::TimerHandle t) {
    if (t.valid()) timers_.push_back(std::move(t));
  }

 private:
  std::vector<pf::TimerHandle> timers_;
};

void pause_ttl_expired(std::uint64_t generation);

// Reads the factory, so the caller holds the lock; an empty factory means the platform clock.
pf::TimerHandle make_timer(std::int64_t due_ns, std::function<void()> callback) {
  if (TIMER_FACTORY) return TIMER_FACTORY(due_ns, std::move(callback));
  return pf::clock().create_timer(due_ns, std::move(callback));
}

// Replaces a running countdown with a full new one, so a second pause moves the deadline for the
// earlier pauses too. The old timer is given up after the new one exists: if creation fails, the
// old timer, deadline and generation stay in force.
double arm_pause_ttl_locked(Retired& retired) {
  // With both numbers at 4 this arm takes 5. If its timer fails, `generation` stays 4 and
  // `next_generation` is 5, so the next arm takes 6 and no number is used twice.
  const std::uint64_t generation = std::max(PAUSE_TTL.next_generation, PAUSE_TTL.generation) + 1;
  PAUSE_TTL.next_generation = generation;
  const double deadline = wall_s() + PAUSE_TTL_S;
  pf::TimerHandle timer = make_timer(static_cast<std::int64_t>(PAUSE_TTL_S * 1e9),
                                     [generation] { pause_ttl_expired(generation); });
  if (!timer.valid()) throw std::runtime_error("the one-shot timer could not be created");
  retired.add(std::move(PAUSE_TTL.timer));
  PAUSE_TTL.timer = std::move(timer);
  PAUSE_TTL.deadline = deadline;
  // A callback that fires at once still waits for the lock, so it finds this number already
  // stored.
  PAUSE_TTL.generation = generation;
  log(Level::info, "standalone pause: no benchmark flow active - armed " +
                       std::to_string(static_cast<int>(PAUSE_TTL_S)) + "s auto-resume TTL");
  return deadline;
}

// Moving the generation on stops a callback that has already started and is waiting for the lock:
// armed as 5, it wakes to find 6 and returns.
void cancel_pause_ttl_locked(const std::string& why, Retired& retired) {
  const std::uint64_t generation = std::max(PAUSE_TTL.next_generation, PAUSE_TTL.generation) + 1;
  PAUSE_TTL.next_generation = PAUSE_TTL.generation = generation;
  const bool armed = PAUSE_TTL.deadline.has_value();
  retired.add(std::move(PAUSE_TTL.timer));
  PAUSE_TTL.timer = pf::TimerHandle();
  PAUSE_TTL.deadline.reset();
  if (armed) log(Level::info, "standalone-pause TTL disarmed: " + why);
}

void pause_ttl_expired(std::uint64_t generation) {
  Retired retired;
  try {
    Json record;
    {
      std::lock_guard guard(PAUSE_TTL_LOCK);
      if (generation != PAUSE_TTL.generation) return;  // superseded by a newer arm or a disarm
      retired.add(std::move(PAUSE_TTL.timer));
      PAUSE_TTL.timer = pf::TimerHandle();
      PAUSE_TTL.deadline.reset();
      if (bench_slot::slot_active()) return;  // the flow's release resumes the pauses
      // Resumed with the lock held, so that a new pause cannot slip in between the generation
      // check and the resume and be ended at once.
      const pc::PausedResume r = pc::resume_paused();
      record = {{"at", wall_s()},
                {"resumed", r.resumed},
                {"remaining", r.remaining ? Json(*r.remaining) : Json()},
                {"ok", r.ok},
                {"prior_remaining", r.prior_remaining},
                {"reason", "no_benchmark_started"}};
      PAUSE_TTL.last_auto_resume = record;
    }
    // Silent only when the recovery is ok and there was nothing to resume and nothing left. Two
    // processes resumed with none remaining still warn, and so does an unknown remainder, because
    // null differs from 0.
    if (record["ok"] != true || record["resumed"] != 0 || record["remaining"] != 0)
      log(Level::warning, "Standalone pause expired: " + record["resumed"].dump() + " resumed; " +
                              record["remaining"].dump() +
                              " pending; recovery verified=" + (record["ok"] == true ? "True" : "False"));
  } catch (const std::exception& e) {
    // Unwinding has released the first guard, so locking again cannot deadlock. In that gap a
    // newer arm or a disarm may have come in, hence the second generation check before the record
    // is written.
    std::lock_guard guard(PAUSE_TTL_LOCK);
    if (generation == PAUSE_TTL.generation)
      PAUSE_TTL.last_auto_resume = {{"at", wall_s()},
                                    {"resumed", 0},
                                    {"remaining", nullptr},
                                    {"ok", false},
                                    {"reason", "recovery_unavailable"}};
    log(Level::warning, std::string("Standalone-pause recovery is unresolved: ") + e.what());
  }
}

Response refused(const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"reason", reason}}, 400);
}

// The checks of the confirm, pause and close bodies, in order; the refusal or nothing.
std::optional<std::string> body_problem(const Json& body, bool confirm) {
  if (!body.is_object()) return "JSON object required";
  // The two forms differ in one key: a confirm names the action, while pause and close bring the
  // token. A key outside the form's three is refused.
  if (auto unknown = confirm ? unknown_fields(body, {"pid", "name", "action"})
                             : unknown_fields(body, {"pid", "name", "token"}))
    return *unknown;
  auto str = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  auto pid = body.find("pid");
  // Both "12" and 12.0 are refused, as text and a floating-point number are not integers. The
  // range is not checked here.
  if (pid == body.end() || !pid->is_number_integer()) return "pid must be an integer";
  if (!str("name")) return "name must be a non-empty string";
  if (confirm) {
    auto action = body.find("action");
    if (action == body.end() || (*action != "pause" && *action != "close"))
      return "action must be 'pause' or 'close'";
  } else if (!str("token")) {
    return "token must be a non-empty string";
  }
  return std::nullopt;
}

// Anything but an object becomes null, which the body checks then refuse with their own message.
Json body_json(const Request& request) {
  const ObjectBody b = object_body(request.body);
  return b.form == BodyForm::object ? b.value : Json();
}

// The status of an engine answer and the warning of a refusal.
Response mapped(const std::string& action, const pc::ControlAnswer& a) {
  if (a.body.value("ok", false) == true) return Response::json(a.body);
  const std::string reason = a.body.value("reason", std::string());
  log(Level::warning, "process-control " + action + " refused: " + reason);
  int status = 400;
  // Tested before the conflict, so a pause undone for want of a timer answers 503 whatever outcome
  // the engine gave for the pause itself.
  if (a.body.value("error", std::string()) == "pause_timer_unavailable")
    status = 503;
  else if (a.outcome == pc::ControlOutcome::conflict)
    status = 409;
  return Response::json(a.body, status);
}

// Undoes a pause whose countdown could not be armed.
void undo_unarmed_pause(Json& body, const std::string& failure) {
  Json resume;
  const Json record = body.value("record", Json());
  const Json id = record.is_object() ? record.value("operation_id", Json()) : Json();
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
    try {
      resume = pc::resume_owned(id.get<std::string>()).to_json();
    } catch (const std::exception& e) {
      log(Level::warning, std::string("Unarmed pause recovery remains pending: ") + e.what());
      resume = Json::object();
    }
  }
  if (!resume.is_object()) resume = Json::object();
  // A missing `pending` counts as true, so completion has to be stated outright.
  const bool complete = resume.value("ok", false) == true && resume.value("pending", true) == false;
  const bool resumed = resume.value("resumed", false) == true;
  body["ok"] = false;
  body["error"] = "pause_timer_unavailable";
  // False needs proof of the resume. With `resumed` true but `pending` true the body says not
  // paused, yet still pending.
  body["paused"] = complete || resumed ? Json(false) : Json();
  body["pending"] = !complete;
  body["record"] = complete ? Json() : (resume.contains("record") ? resume["record"] : record);
  body["state"] = complete ? Json("complete") : resume.value("state", Json("recovery_pending"));
  body["reason"] =
      complete ? "The automatic pause recovery timer could not start. The owned pause was restored."
               : "The automatic pause recovery timer could not start. Its saved operation needs recovery "
                 "review.";
  log(Level::warning, "Standalone pause timer unavailable: " + failure);
}

// The recovery bodies: exactly the route's keys, a known kind, a saved id.
bool recovery_body_ok(const Json& body, bool apply) {
  // The exact size together with the lookups below rules out extra keys without listing them.
  if (!body.is_object() || body.size() != (apply ? 3u : 2u)) return false;
  auto kind = body.find("kind");
  auto id = body.find("recovery_id");
  if (kind == body.end() || id == body.end() || (*kind != "suspension" && *kind != "setting")) return false;
  if (!id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 256)
    return false;
  if (!apply) return true;
  auto token = body.find("token");
  return token != body.end() && token->is_string() && token->get_ref<const std::string&>().size() <= 128;
}

Response recovery_refused() { return refused("A saved recovery record and fresh confirmation are required"); }

}  // namespace

// Hashes the session's token value, so the engine can tie a confirmation to the session without
// being handed the value itself. A session without one gives an empty scope, which is passed on as
// it is.
std::string session_scope(const Request& request) {
  const Json& s = request.session.data();
  auto it = s.is_object() ? s.find("tavrin_csrf") : s.end();
  if (!s.is_object() || it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return "";
  return core::feature_journal::sha256_hex("tavrin process-control session\n" + it->get<std::string>());
}

// Takes the lock itself, so a caller already holding `pause_ttl_lock()` would deadlock. A standard
// exception is logged and not passed on.
void cancel_pause_ttl(const std::string& why) {
  // Declared before the guard: locals are destroyed in reverse order, so the lock is released
  // before the timers are cancelled.
  Retired retired;
  try {
    std::lock_guard guard(PAUSE_TTL_LOCK);
    cancel_pause_ttl_locked(why, retired);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("standalone-pause TTL disarm failed: ") + e.what());
  }
}

std::mutex& pause_ttl_lock() { return PAUSE_TTL_LOCK; }

// Reads the values under one lock, so the deadline and the last record belong to the same moment.
Json pause_ttl_view() {
  std::lock_guard guard(PAUSE_TTL_LOCK);
  return {{"auto_resume_deadline", PAUSE_TTL.deadline ? Json(*PAUSE_TTL.deadline) : Json()},
          {"auto_resume_ttl_s", PAUSE_TTL_S},
          {"last_auto_resume", PAUSE_TTL.last_auto_resume}};
}

// Affects timers created from now on; one already armed keeps running.
void set_timer_factory(TimerFactory factory) {
  std::lock_guard guard(PAUSE_TTL_LOCK);
  TIMER_FACTORY = std::move(factory);
}

void reset_pause_ttl() {
  Retired retired;
  std::lock_guard guard(PAUSE_TTL_LOCK);
  // Moved out first, as the assignment below would otherwise overwrite the handle while the lock
  // is held.
  retired.add(std::move(PAUSE_TTL.timer));
  PAUSE_TTL = PauseTtl();
}

void install_routes(Application& app, Hooks hooks) {
  app.post("/api/process-control/confirm", [](Request& request) {
    const Json body = body_json(request);
    if (auto problem = body_problem(body, true)) return refused(*problem);
    pc::ControlAnswer a =
        pc::issue_confirmation(session_scope(request), body["pid"], body["name"], body["action"]);
    if (a.body.value("ok", false) == true) {
      // The engine's warning objects move to `warning_details`, and `warnings` becomes plain text:
      // label "A" with why "B" reads "A: B".
      Json details = a.body.value("warnings", Json::array());
      Json texts = Json::array();
      for (const Json& w : details)
        texts.push_back(w.value("label", std::string()) + ": " + w.value("why", std::string()));
      a.body["warnings"] = std::move(texts);
      a.body["warning_details"] = std::move(details);
    }
    return mapped("confirm", a);
  });

  app.post("/api/process-control/pause", [](Request& request) {
    const Json body = body_json(request);
    if (auto problem = body_problem(body, false)) return refused(*problem);
    Retired retired;
    pc::ControlAnswer a;
    {
      // Held from the pause until its scope is settled, so an expiry or an explicit resume cannot
      // fall between the pause and its countdown.
      std::lock_guard guard(PAUSE_TTL_LOCK);
      a = pc::pause_for_benchmark(session_scope(request), body["pid"], body["name"], body["token"]);
      if (a.body.value("ok", false) == true) {
        // No countdown is armed here because the flow's release ends the pause. An earlier
        // countdown keeps running, and its expiry leaves the pauses alone while the slot is
        // active.
        if (bench_slot::slot_active()) {
          a.body["pause_scope"] = "benchmark_active";
        } else {
          try {
            const double deadline = arm_pause_ttl_locked(retired);
            a.body["pause_scope"] = "ttl";
            a.body["auto_resume_deadline"] = deadline;
            a.body["auto_resume_ttl_s"] = PAUSE_TTL_S;
          } catch (const std::exception& e) {
            // The processes are already paused and nothing would end that on its own, so the pause
            // is taken back.
            undo_unarmed_pause(a.body, e.what());
          }
        }
      }
    }
    return mapped("pause", a);
  });

  app.post("/api/process-control/close", [](Request& request) {
    const Json body = body_json(request);
    if (auto problem = body_problem(body, false)) return refused(*problem);
    return mapped("close",
                  pc::graceful_close(session_scope(request), body["pid"], body["name"], body["token"]));
  });

  app.post(
      "/api/process-control/resume",
      [](Request&) {
        Retired retired;
        Json answer;
        {
          std::lock_guard guard(PAUSE_TTL_LOCK);
          // Resume comes before the disarm: if it throws, the countdown stays armed and still
          // tries later. An answer that is not ok disarms it all the same.
          answer = pc::resume_paused().to_json();
          cancel_pause_ttl_locked("explicit resume requested", retired);
        }
        return Response::json(answer);
      },
      RouteOptions{.body = BodyRule::none});

  app.get("/api/process-control/paused", [](Request&) {
    Json status = pc::paused_status();
    // Kept in a named variable because items() only refers to the object, and the loop must not
    // outlive it. Countdown keys replace status keys of the same name.
    const Json countdown = pause_ttl_view();
    for (const auto& [k, v] : countdown.items()) status[k] = v;
    return Response::json(status);
  });

  app.get("/api/process-control/recovery",
          [](Request&) { return Response::json(pc::recovery_review().status().to_json()); });

  app.post("/api/process-control/recovery/confirm", [](Request& request) {
    const Json body = body_json(request);
    if (!recovery_body_ok(body, false)) return recovery_refused();
    return Response::json(
        pc::recovery_review().issue(session_scope(request), body["kind"], body["recovery_id"]).to_json());
  });

  app.post("/api/process-control/recovery/apply", [hooks](Request& request) {
    const Json body = body_json(request);
    if (!recovery_body_ok(body, true)) return recovery_refused();
    const Json answer = pc::recovery_review()
                            .apply(session_scope(request), body["kind"], body["recovery_id"], body["token"])
                            .to_json();
    // The hook hears of an operation only once it is finished: ok is true, `pending` is stated as
    // false and the id is text. A missing `pending` counts as still pending.
    if (answer.value("ok", false) == true && answer.value("pending", true) == false &&
        hooks.forget_completed_process_operation && answer.value("operation_id", Json()).is_string())
      hooks.forget_completed_process_operation(answer["operation_id"].get<std::string>());
    return Response::json(answer);
  });
}

}  // namespace tavrin::app::process_control_api
