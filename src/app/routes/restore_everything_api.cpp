#include "app/routes/restore_everything_api.h"

#include <functional>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/desktop/launcher.h"
#include "app/flows/config_presets.h"
#include "app/server/body_fields.h"
#include "app/settings/automation_consent.h"
#include "app/startup.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "learn/smart_optimize.h"
#include "optimize/all_modules.h"
#include "protect/recovery_choices.h"
#include "protect/restore_undo.h"

namespace tavrin::app::restore_everything_api {

namespace {

using core::Json;
namespace restore = protect::restore_everything;
namespace ac = automation_consent;
namespace choices = protect::recovery_choices;

Response refuse(const char* reason, const char* message) {
  return Response::json(Json{{"ok", false}, {"reason", reason}, {"message", message}}, 400);
}
Response bad_body() {
  return refuse("bad_body", "Tavrin did not understand that request. Nothing was changed.");
}

// The body as an object whose keys are among `allowed` and whose values are
// all real booleans; nullopt for anything else.
std::optional<Json> boolean_body(const Request& request, std::initializer_list<std::string_view> allowed) {
  const ObjectBody read = object_body(request.body);
  if (read.refused() || unknown_fields(read.value, allowed)) return std::nullopt;
  for (const auto& [key, value] : read.value.items()) {
    (void)key;
    if (!value.is_boolean()) return std::nullopt;
  }
  return read.value;
}

// A recovery choice's body: exactly `target` and `current`, and `confirm`
// when present, each of its own form; nullopt for anything else.
std::optional<Json> choice_body(const Request& request) {
  const ObjectBody read = object_body(request.body);
  if (read.refused() || !choices::valid_choice_body(read.value)) return std::nullopt;
  return read.value;
}

// Both recovery choices: the body, the confirmation, then the choice under
// the game-preset lock, which the choice takes inside its two try-only locks.
Response choice_route(const Request& request, bool keeping) {
  const auto body = choice_body(request);
  if (!body) return bad_body();
  if (!body->value("confirm", false))
    return refuse("confirm_required", "Confirm your choice first. Nothing was changed.");
  choices::ChoiceOptions options;
  options.application = application_adapter();
  options.hold_game_presets = [](const std::function<void()>& run) {
    std::lock_guard hold(config_presets::CONFIG_PRESET_LOCK);
    run();
  };
  const Json& target = (*body)["target"];
  const Json& current = (*body)["current"];
  choices::ChoiceResult result;
  if (keeping) {
    result = choices::keep(target, current, options);
  } else {
    options.on_config_restored = [](const std::string& title, const Json& r) {
      config_presets::note_config_preset_restored(title, r);
    };
    result = choices::put_back(target, current, options);
  }
  return Response::json(choices::to_json(result), result.ok ? 200 : 409);
}

restore::RunOptions options_for(const Json& body, bool dry_run) {
  restore::RunOptions options;
  options.dry_run = dry_run;
  options.include_autostart = body.value("include_autostart", false);
  options.reason = "user";
  options.application = application_adapter();
  options.autostart = autostart_adapter();
  // A title whose settings files were put back has its library cards marked
  // restored, as the preset restore route marks them.
  options.on_config_restored = [](const std::string& title, const Json& result) {
    config_presets::note_config_preset_restored(title, result);
  };
  return options;
}

}  // namespace

restore::AutostartAdapter autostart_adapter() {
  restore::AutostartAdapter a;
  a.status = [] {
    const startup::AutostartStatus s = startup::autostart_status();
    return restore::AutostartState{s.enabled, s.opted_out};
  };
  a.reread_consent = [] {
    ac::invalidate();
    const ac::AutomationConsentStatus s = ac::status();
    return restore::ConsentAnswer{s.ok, s.problem.has_value(), s.part("start_with_windows")};
  };
  a.record_consent_off = [] {
    const ac::AutomationConsentStatus s = ac::record(Json{{"start_with_windows", false}});
    if (!s.ok) throw std::runtime_error(s.message.value_or("the choice could not be saved"));
  };
  a.remove_task = [] { return startup::disable_admin_autostart(); };
  a.record_optout = [] { return startup::record_autostart_optout(); };
  return a;
}

std::optional<restore::ApplicationAdapter> application_adapter() {
  ShutdownApplication* running = running_application();
  if (!running) return std::nullopt;
  return restore::ApplicationAdapter{[running] { return running->benchmark_slot_busy(); }};
}

void install_routes(Application& app) {
  app.post("/api/recovery/restore-everything/preview", [](Request& request) {
    const auto body = boolean_body(request, {"include_autostart"});
    if (!body) return bad_body();
    return Response::json(restore::to_json(restore::run(options_for(*body, true))));
  });

  app.post("/api/recovery/restore-everything", [](Request& request) {
    const auto body = boolean_body(request, {"confirm", "include_autostart"});
    if (!body) return bad_body();
    if (!body->value("confirm", false))
      return refuse("confirm_required", "Confirm the restore first. Nothing was changed.");
    // The game-preset lock around the collection: no preset is applied or put
    // back while restore everything writes the same settings files.
    restore::RunOptions options = options_for(*body, false);
    options.hold_game_presets = [](const std::function<void()>& run) {
      std::lock_guard hold(config_presets::CONFIG_PRESET_LOCK);
      run();
    };
    const restore::RestoreResult result = restore::run(options);
    try {
      restore::save_report(result);
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::warning, "restore_everything_api",
                           std::string("the restore report could not be saved: ") + e.what());
    }
    return Response::json(restore::to_json(result));
  });

  app.post("/api/optimize/smart/undo", [](Request& request) {
    const auto body = boolean_body(request, {"dry_run"});
    if (!body) return bad_body();
    const bool dry_run = body->value("dry_run", false);
    if (learn::smart_optimize::running())
      return Response::json(Json{{"ok", false},
                                 {"state", "waiting"},
                                 {"dry_run", dry_run},
                                 {"items", Json::array()},
                                 {"message", "Smart Optimize is still running. Wait for it to finish."}},
                            409);
    const Json status = learn::smart_optimize::status();
    const Json changes = status.is_object() && status.contains("changes") ? status["changes"] : Json::array();
    if (changes.is_array() && changes.empty())
      return Response::json(
          Json{{"ok", true},
               {"state", "nothing_to_restore"},
               {"dry_run", dry_run},
               {"items", Json::array()},
               {"counts", Json::object()},
               {"message", "This run did not keep any changes, so there is nothing to undo."}});
    const restore::RestoreResult result =
        restore::undo_run(changes, optimize::ALL_MODULES, dry_run, application_adapter());
    const Json answer = restore::to_json(result);
    // A real undo is kept with the run; a dry one records nothing.
    if (!dry_run) learn::smart_optimize::note_undo(answer);
    return Response::json(answer);
  });

  app.get("/api/recovery/restore-choices",
          [](Request&) { return Response::json(choices::to_json(choices::listing(application_adapter()))); });
  app.post("/api/recovery/restore-choice/keep-current",
           [](Request& request) { return choice_route(request, true); });
  app.post("/api/recovery/restore-choice/put-back-original",
           [](Request& request) { return choice_route(request, false); });
}

}  // namespace tavrin::app::restore_everything_api
