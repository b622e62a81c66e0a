/*
 * Serves the mode and watchdog routes and starts or stops the sentinel's workers when the mode
 * changes. A posted mode is validated here and handed to the mode manager, whose registered
 * listener, apply_mode_transition, drives the workers and reports their failures by throwing. The
 * workers are reached through one shared set of service pointers, guarded by a mutex and copied
 * out for each use. At start-up, start_sentinel_engine_at_boot has to run before
 * start_auto_restorer_at_boot, which acts only on the flag the first one leaves. The switches of
 * the retired automations accept only false.
 */
#include "app/routes/mode_api.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/sentinel_hooks.h"
#include "app/server/body_fields.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/text.h"
#include "game/watchdog.h"
#include "protect/restart_setup_runtime.h"

namespace tavrin::app::mode_api {

namespace {

using core::Json;
using core::log_hook::Level;

void log(Level level, std::string message) { core::log_hook::emit(level, "app", std::move(message)); }

// The restart-setup runtime, whose start does nothing before it was initialised.
class RuntimeRestartSetup : public RestartSetupService {
 public:
  void start() override { protect::restart_setup_runtime::start(); }
};

ProtectionServices default_services() {
  static auto* restart = new RuntimeRestartSetup;
  return {&sentinel_hooks::engine_service(), &sentinel_hooks::restorer_service(), restart};
}

// The mutex and the slot below are allocated once and never deleted, so code still running while
// the process exits cannot meet a destroyed object.
std::mutex& services_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// Callers hold services_lock() while they use the returned reference. The slot starts with the
// defaults, so reading it before any installation gives usable workers.
ProtectionServices& services_slot() {
  static auto* s = new ProtectionServices(default_services());
  return *s;
}

// Python's truth of a status field: absent, null, false, 0 and "" are false.
bool truthy(const Json& record, const char* key, bool absent) {
  if (!record.is_object()) return absent;
  auto it = record.find(key);
  // `absent` stands in only for a missing key or a record that is no object. With `absent` true,
  // {} gives true, but {"writes_allowed": null} gives false.
  if (it == record.end()) return absent;
  if (it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  // What is left is mostly lists and objects, which count as true when they hold something.
  return !it->empty();
}

constexpr const char* kWatchingRestoring =
    "Sentinel is watching. Supported drifted settings go back to your baseline; security-sensitive settings "
    "are only reported.";
constexpr const char* kWatchingWritesRefused =
    "Sentinel is watching. Automatic changes are not admitted right now, so drift is only reported and "
    "nothing is put back.";
constexpr const char* kWatchingReportOnly =
    "Sentinel is watching. Drift is reported only because auto-restore is off.";
constexpr const char* kNoUsableBaseline =
    "Sentinel has no usable baseline. Refresh it on the Sentinel panel.";

// Asks one worker operation: done only when it answers success. Anything else
// records an error: the answer's message, or the failure's text.
template <class Operation>
bool ask(std::vector<std::string>& errors, Operation&& operation) {
  // No exception leaves this call, so a caller can go on to the next worker and look at `errors`
  // afterwards.
  try {
    StopAnswer answer = operation();
    if (answer.ok) return true;
    errors.push_back(std::move(answer.message));
  } catch (...) {
    errors.push_back(core::text::error_text(std::current_exception()));
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// The line that says what entering "sentinel" means now.
std::string watching_line(ProtectionServices s) {
  // The checks run from the strongest limit to the weakest: without a baseline the restorer's
  // state is not even read. An exception from either status call passes to the caller.
  if (!truthy(s.engine->status(), "baseline_at", false)) return kNoUsableBaseline;
  Json restorer = s.restorer->status();
  if (!truthy(restorer, "enabled", false)) return kWatchingReportOnly;
  // A missing `enabled` counts as off, while a missing `writes_allowed` counts as allowed, so only
  // an explicit false value of the latter selects the refused line.
  if (!truthy(restorer, "writes_allowed", true)) return kWatchingWritesRefused;
  return kWatchingRestoring;
}

// Whether the engine started in this process's start-up (the auto-restorer
// follows it only then).
std::atomic<bool> g_engine_started_at_boot{false};

// ---- Bodies ----------------------------------------------------------------------

const Json* field(const Json& body, const char* key) {
  // The result points into `body` and is valid only as long as that object lives and is not
  // changed. A key present with a JSON null gives a non-null pointer, unlike a missing key.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// How the refusal names a value that is not text: its JSON kind.
std::string kind_name(const Json* v) {
  if (!v) return "null";
  switch (v->type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    // Covers a JSON null and the kinds a parsed text does not produce.
    default:
      return "null";
  }
}

bool is_mode(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& text = v->get_ref<const std::string&>();
  // The comparison is exact, with no trimming or change of case, so " active" does not match
  // "active".
  for (std::string_view m : core::mode_manager::MODES)
    if (m == text) return true;
  return false;
}

Response mode_refused(const Json* value) {
  log(Level::info, "mode refused: " + core::mode_manager::quoted(value));
  // Text is shown as sent and any other value by its kind: "turbo" appears as 'turbo', 5 as
  // 'number' and a missing field as 'null'.
  const std::string shown =
      "'" + (value && value->is_string() ? value->get<std::string>() : kind_name(value)) + "'";
  return Response::json(
      Json{{"ok", false},
           {"message",
            "`mode` must be exactly 'active', 'sentinel' or 'competitive' \u2014 Tavrin will not guess "
            "what " +
                shown + " means."}},
      400);
}

Response post_mode(const Request& request) {
  const Json body = lenient_json_body(request.body);
  const Json* value = field(body, "mode");
  if (!is_mode(value)) return mode_refused(value);
  // Safe to dereference because is_mode has already turned away a null pointer and any value that
  // is not text.
  const std::string requested = value->get<std::string>();

  core::mode_manager::ModeChangeResult result = core::mode_manager::set_mode(requested);
  if (!result.ok) return Response::json(core::mode_manager::to_json(result), 500);

  // Posting the mode already in force does not schedule the setup again. The mode has been changed
  // by this point, so a scheduling failure is only logged and the answer stays a success.
  if (result.changed && (result.mode == "active" || result.mode == "competitive")) {
    try {
      protection_services().restart_setup->start();
    } catch (...) {
      log(Level::warning, "Automatic setup could not be scheduled after the mode change.");
    }
  }
  return Response::json(
      Json{{"ok", true}, {"mode", result.mode}, {"changed", result.changed}, {"effects", result.effects}});
}

// `enabled` exactly true or false; nothing for anything else.
std::optional<bool> enabled_flag(const Request& request) {
  const Json body = lenient_json_body(request.body);
  const Json* v = field(body, "enabled");
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Response enabled_refused() {
  return Response::json(Json{{"ok", false}, {"message", "enabled must be true or false"}}, 400);
}

// The launch batch's switch, run as a policy change so that work admitted
// under the old policy is refused at its next check.
void turn_off_launch_batch(const RetiredAutomation& retired) {
  if (!retired.set_auto_optimize) return;
  // policy_change gives back a callable that wraps the switch; the trailing parentheses run it at
  // once. Without them the switch would never be called.
  core::changegate::policy_change([&] { retired.set_auto_optimize(false); })();
}

Response watchdog_config_refused(const std::string& reason) {
  return Response::json(Json{{"ok", false}, {"message", reason}}, 400);
}

// The watchdog's thresholds: an absent or empty body counts as {}; a body that
// is not an object of the three values, or a value that is not a number, is
// refused and changes nothing.
Response post_watchdog_config(const Request& request, game::WatchdogEngine& watchdog) {
  const ObjectBody body = object_body(request.body);
  if (body.refused()) return watchdog_config_refused(body.reason());
  if (auto unknown = unknown_fields(body.value, {"interval_s", "ram_threshold", "purge_cooldown_s"}))
    return watchdog_config_refused(*unknown);
  Json status;
  try {
    // An omitted threshold is passed as a null pointer, so set_config can tell it from a value
    // that was sent. Only std::invalid_argument becomes a 400; other exceptions leave the handler.
    status = watchdog.set_config(field(body.value, "interval_s"), field(body.value, "ram_threshold"),
                                 field(body.value, "purge_cooldown_s"));
  } catch (const std::invalid_argument& e) {
    return watchdog_config_refused(e.what());
  }
  return Response::json(Json{{"ok", true}, {"status", std::move(status)}});
}

}  // namespace

ProtectionServices set_protection_services(ProtectionServices services) {
  // The defaults are built before the lock is taken, which leaves only the swap under it. A caller
  // can pass the returned set back in to reinstate the earlier workers.
  ProtectionServices defaults = default_services();
  if (!services.engine) services.engine = defaults.engine;
  if (!services.restorer) services.restorer = defaults.restorer;
  if (!services.restart_setup) services.restart_setup = defaults.restart_setup;
  std::lock_guard g(services_lock());
  return std::exchange(services_slot(), services);
}

ProtectionServices protection_services() {
  std::lock_guard g(services_lock());
  // Returns a copy of the pointers, so callers talk to the workers without holding the lock, and a
  // later installation does not alter the set they already took.
  return services_slot();
}

// Only the new mode decides what happens: "sentinel" starts the workers, and any other mode stops
// both, even if the previous mode was not "sentinel".
std::vector<std::string> apply_mode_transition(const std::string&, const std::string& new_mode) {
  const ProtectionServices s = protection_services();
  std::vector<std::string> errors;
  std::vector<std::string> effects;
  if (new_mode == "sentinel") {
    // The restorer is asked to start only when the engine answered success; after an engine
    // failure `errors` holds that single entry.
    if (ask(errors, [&] { return s.engine->start(); })) ask(errors, [&] { return s.restorer->start(); });
    if (errors.empty()) {
      // A status that cannot be read is the transition's error too: the line
      // must never claim more than the workers said.
      try {
        effects.push_back(watching_line(s));
      } catch (...) {
        errors.push_back(core::text::error_text(std::current_exception()));
      }
    }
  } else {
    // Both are asked, whatever the first answers.
    ask(errors, [&] { return s.restorer->stop(kWorkerStopTimeoutS); });
    // Each stop has its own limit of 2.0 seconds, so leaving "sentinel" can wait about 4 seconds
    // when both workers use theirs up.
    ask(errors, [&] { return s.engine->stop(kWorkerStopTimeoutS); });
  }
  // Thrown only after every due worker has been asked, so one exception carries all the errors.
  // Leaving "sentinel" without errors returns an empty list of effects.
  if (!errors.empty()) throw std::runtime_error(joined(errors, "; "));
  return effects;
}

void register_mode_transition() {
  core::mode_manager::register_on_change(apply_mode_transition, kTransitionName);
}

void start_sentinel_engine_at_boot() {
  // Cleared first and set only on the last line, so a refusal or an exception in between leaves it
  // false and the auto-restorer is not started.
  g_engine_started_at_boot = false;
  StopAnswer answer;
  try {
    answer = protection_services().engine->start();
  } catch (...) {
    core::mode_manager::record_transition_error(kTransitionName,
                                                core::text::error_text(std::current_exception()));
    throw;
  }
  if (!answer.ok) {
    core::mode_manager::record_transition_error(kTransitionName, answer.message);
    // A refusal returns normally after being recorded, whereas an exception is rethrown.
    return;
  }
  g_engine_started_at_boot = true;
}

void start_auto_restorer_at_boot() {
  // Reading the flag also clears it, so one successful engine start permits one restorer start; a
  // second call returns here.
  if (!g_engine_started_at_boot.exchange(false)) return;
  StopAnswer answer;
  try {
    answer = protection_services().restorer->start();
  } catch (...) {
    core::mode_manager::record_transition_error(kTransitionName,
                                                core::text::error_text(std::current_exception()));
    throw;
  }
  if (!answer.ok) core::mode_manager::record_transition_error(kTransitionName, answer.message);
}

StopAnswer WatchdogShutdown::stop() {
  auto [ok, message] = watchdog_.stop();
  return {ok, std::move(message)};
}

void install_routes(Application& app, RetiredAutomation retired) {
  if (!retired.watchdog) throw std::invalid_argument("the mode routes need the watchdog");
  // The route handlers capture this reference, which names the watchdog itself and not the
  // parameter, so it stays valid after this function returns. The watchdog has to outlive the
  // routes.
  game::WatchdogEngine& watchdog = *retired.watchdog;

  app.route({"GET", "POST"}, "/api/mode", [](Request& request) {
    if (request.method == "POST") return post_mode(request);
    return Response::json(core::mode_manager::to_json(core::mode_manager::status()));
  });

  app.get("/api/watchdog/status", [&watchdog](Request&) { return Response::json(watchdog.status()); });

  // `retired` is captured by value because the handler runs long after the parameter is gone; the
  // copy keeps its own std::function.
  app.post("/api/watchdog/always-optimized", [&watchdog, retired](Request& request) {
    std::optional<bool> enabled = enabled_flag(request);
    if (!enabled) return enabled_refused();
    if (*enabled) {
      // Turning on is answered before anything is touched, so a 409 leaves both switches as they
      // were.
      return Response::json(Json{{"ok", false},
                                 {"always_optimized", false},
                                 {"reason", game::kLegacyAutomationRetired},
                                 {"message", game::kWatchdogUnavailable},
                                 {"status", watchdog.status()}},
                            409);
    }
    // This route turns off the launch batch as well as the watchdog's switch. The status is read
    // last so that the answer reflects both calls.
    watchdog.set_always_optimized(false);
    turn_off_launch_batch(retired);
    return Response::json(Json{{"ok", true}, {"always_optimized", false}, {"status", watchdog.status()}});
  });

  app.post("/api/watchdog/config",
           [&watchdog](Request& request) { return post_watchdog_config(request, watchdog); });

  app.post("/api/optimize/auto", [retired](Request& request) {
    std::optional<bool> enabled = enabled_flag(request);
    if (!enabled) return enabled_refused();
    if (*enabled) {
      return Response::json(
          Json{{"ok", false},
               {"auto_optimize", false},
               {"reason", game::kLegacyAutomationRetired},
               {"message",
                "Automatic launch changes are unavailable in this build. Explicit controls remain "
                "available."}},
          409);
    }
    // Does nothing when no batch switch was supplied; the answer is still a success with
    // `auto_optimize` false.
    turn_off_launch_batch(retired);
    return Response::json(Json{{"ok", true}, {"auto_optimize", false}});
  });
}

}  // namespace tavrin::app::mode_api
