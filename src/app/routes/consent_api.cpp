/*
 * Serves the routes for the automation consent, start with Windows, the restart setup and the
 * sharing preference. A POST is checked for shape first, then for whether the requested thing is
 * available, and only then stored or carried out, so a refused request changes nothing.
 * Availability and the Windows start-up state come through AutostartHooks, whose empty members
 * install_routes fills with the real functions. Answers are built from state read at that moment;
 * no state is cached here between requests.
 */
#include "app/routes/consent_api.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes/consent_api_body.h"
#include "app/routes/mode_api.h"
#include "app/server/body_fields.h"
#include "app/settings/automation_consent.h"
#include "app/settings/consent.h"
#include "core/log_hook.h"
#include "core/winexec.h"
#include "protect/restart_setup_runtime.h"
#include "update/report_upload.h"

namespace tavrin::app::consent_api {

namespace {

using core::Json;
namespace ac = automation_consent;

constexpr const char* kPartsRefused = "Send parts as true or false values.";
constexpr const char* kGrantedRefused = "granted must be true or false";

void log_warning(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::warning, "consent_api", message);
}

// Accepts only an exact, case-sensitive match with a known part. The type test must come first,
// because get_ref throws on a JSON value that is not a string.
bool is_part(const Json& name) {
  if (!name.is_string()) return false;
  for (std::string_view p : ac::PARTS)
    if (p == name.get_ref<const std::string&>()) return true;
  return false;
}

// One {"available", "reason"} per part, in the parts' order.
Json availability_record(const AutostartHooks& hooks) {
  Json out = Json::object();
  for (std::string_view part : ac::PARTS)
    out[std::string(part)] = Json{{"available", true}, {"reason", nullptr}};
  // An extra flag inside the part's record, beside "available" and "reason".
  out["launch_changes"]["launch_smoothness"] = true;
  // Start with Windows is the one part whose availability is looked up, so its default entry from
  // the loop is replaced here.
  const auto [available, reason] = hooks.availability();
  out["start_with_windows"] =
      Json{{"available", available}, {"reason", reason ? Json(*reason) : Json(nullptr)}};
  return out;
}

// Builds the full consent record the dashboard reads: the stored answers, what is available,
// whether to prompt, and the present start-up state.
Json automation_status(const AutostartHooks& hooks) {
  const ac::AutomationConsentStatus status = ac::status();
  Json out = ac::to_json(status);
  const Json available = availability_record(hooks);
  out["available"] = available;
  std::vector<std::string> offerable;
  // Only available parts are offered, so a part that cannot be switched on does not cause a prompt
  // by itself. With nothing to offer, prompt is false.
  for (std::string_view part : ac::PARTS)
    if (available[std::string(part)]["available"] == true) offerable.emplace_back(part);
  out["prompt"] = status.applies && !offerable.empty() && ac::needs_answer(offerable);
  // Three results are possible: null when the consent does not apply or the state could not be
  // read, otherwise true or false. A state that is read but unknown counts as false.
  Json now = nullptr;
  if (status.applies) {
    try {
      now = hooks.status().enabled.value_or(false);
    } catch (const std::exception& e) {
      log_warning(std::string("start with Windows state failed: ") + e.what());
    }
  }
  out["start_with_windows_now"] = now;
  return out;
}

// The body's parts and offered list, or nothing when it is not exactly such an answer.
bool valid_answer(const Json& body) {
  // For example {"parts": {"launch_changes": true}} passes, while an empty parts object, an
  // unknown part name, a 1 in place of true, or another top-level key is refused.
  if (!body.is_object() || unknown_fields(body, {"parts", "offered"})) return false;
  auto parts = body.find("parts");
  if (parts == body.end() || !parts->is_object() || parts->empty()) return false;
  for (const auto& [key, value] : parts->items())
    if (!is_part(Json(key)) || !value.is_boolean()) return false;
  auto offered = body.find("offered");
  // A missing list and a null one mean the same, here and again when the answer is recorded.
  if (offered == body.end() || offered->is_null()) return true;
  if (!offered->is_array()) return false;
  for (const Json& name : *offered)
    if (!is_part(name)) return false;
  return true;
}

Response with_status(const AutostartHooks& hooks, int code, bool ok, const Json& extra) {
  Json out = automation_status(hooks);
  out["ok"] = ok;
  // Copied last, so a field in `extra` replaces one of the same name from the status.
  for (const auto& [key, value] : extra.items()) out[key] = value;
  return Response::json(out, code);
}

Response post_automation(const Request& request, const AutostartHooks& hooks) {
  const ObjectBody read = object_body(request.body);
  if (!valid_answer(read.value)) {
    Json refused{{"ok", false}, {"message", kPartsRefused}};
    // Present only when a key other than the two allowed ones was sent; other mistakes get the
    // general message alone.
    if (auto unknown = unknown_fields(read.value, {"parts", "offered"})) refused["reason"] = *unknown;
    return Response::json(refused, 400);
  }
  const Json& parts = read.value.at("parts");
  const Json available = availability_record(hooks);
  for (std::string_view part : ac::PARTS) {
    auto it = parts.find(std::string(part));
    // Only parts being switched on need to be available. A false is accepted for an unavailable
    // part too, so a user can always decline it.
    if (it == parts.end() || *it != true) continue;
    const Json& a = available[std::string(part)];
    // Returns before anything is recorded: one unavailable part refuses the whole answer,
    // including the parts that could have been granted.
    if (a["available"] != true) return with_status(hooks, 409, false, Json{{"message", a["reason"]}});
  }
  // The choice is saved before it is acted on. If saving fails, the 500 is returned with the
  // Windows start-up setting untouched.
  try {
    auto offered = read.value.find("offered");
    if (offered == read.value.end() || offered->is_null())
      ac::record(parts);
    else
      ac::record(parts, *offered);
  } catch (const std::exception& e) {
    return with_status(hooks, 500, false,
                       Json{{"message", std::string("Your choice could not be saved. ") + e.what()}});
  }
  Json startup = nullptr;
  if (auto it = parts.find("start_with_windows"); it != parts.end()) {
    // Runs for false as well as true, so withdrawing the consent also switches the start-up entry
    // off. A part the body does not name leaves the entry alone and `startup` null.
    const startup::Outcome done = hooks.set_enabled(it->get<bool>());
    startup = Json{{"ok", done.first}, {"message", done.second}};
  }
  // The consent is already stored, so this stays 200 even when the start-up change failed; that
  // result is reported separately under "startup".
  Response answer = with_status(hooks, 200, true, Json{{"startup", startup}});
  if (auto it = parts.find("startup_defaults"); it != parts.end() && *it == true) {
    try {
      // Scheduled only after the consent is stored. A failure is logged and does not alter the
      // answer, since the choice itself was saved.
      mode_api::protection_services().restart_setup->start();
    } catch (const std::exception& e) {
      log_warning(std::string("Automatic setup could not be scheduled after the consent: ") + e.what());
    }
  }
  return answer;
}

// ---- The restart setup -------------------------------------------------------------

namespace rt = protect::restart_setup_runtime;

// The runtime's answer: 200 when its `ok` is exactly true, else 409.
Response relayed(const Json& answer) {
  // The default null makes a missing "ok" count as failure, and the JSON comparison does not
  // convert types, so {"ok": 1} also gives 409.
  return Response::json(answer, answer.value("ok", Json()) == true ? 200 : 409);
}

// The body of `route` in its one shape, else the route's 400.
std::optional<Response> refused_body(RestartSetupBody route, const ObjectBody& read) {
  // An empty result means the body was accepted and the handler may go on; callers then read its
  // fields without testing them again.
  if (restart_setup_body_accepted(route, read)) return std::nullopt;
  return Response::json(Json{{"ok", false}, {"message", restart_setup_body_refusal(route)}}, 400);
}

void install_restart_setup_routes(Application& app) {
  app.get("/api/setup/restart/status", [](Request&) { return Response::json(rt::status()); });
  app.post("/api/setup/restart/enabled", [](Request& request) {
    const ObjectBody read = object_body(request.body);
    if (auto refused = refused_body(RestartSetupBody::enabled, read)) return std::move(*refused);
    // at and get would throw on a missing or wrongly typed field; refused_body has already ruled
    // that out.
    const bool on = read.value.at("enabled").get<bool>();
    const Json answer = rt::set_enabled(on);
    // Setup is scheduled only when it was switched on and the runtime agreed. Switching it off, or
    // a refusal, schedules nothing.
    if (on && answer.value("ok", Json()) == true) {
      try {
        mode_api::protection_services().restart_setup->start();
      } catch (const std::exception& e) {
        log_warning(std::string("Automatic setup could not be scheduled after the switch-on: ") + e.what());
      }
    }
    return relayed(answer);
  });
  app.post("/api/setup/restart/choice", [](Request& request) {
    const ObjectBody read = object_body(request.body);
    if (auto refused = refused_body(RestartSetupBody::choice, read)) return std::move(*refused);
    return relayed(rt::choose_restart(read.value.at("choice")));
  });
  // A recovery path: admissible while the application closes.
  app.post("/api/setup/restart/restore", [](Request& request) {
    const ObjectBody read = object_body(request.body);
    if (auto refused = refused_body(RestartSetupBody::restore, read)) return std::move(*refused);
    return relayed(rt::restore());
  });
  app.post("/api/setup/restart/verify", [](Request& request) {
    const ObjectBody read = object_body(request.body);
    if (auto refused = refused_body(RestartSetupBody::verify, read)) return std::move(*refused);
    return relayed(rt::verify());
  });
}

// Records one part after the logon task changed; a failure is only logged.
void record_automation_part(std::string_view part, bool value) {
  try {
    // The Windows setting has already changed by now, so an exception let through here would make
    // a change that took effect look like a failed request.
    ac::record(Json{{std::string(part), value}});
  } catch (const std::exception& e) {
    log_warning("automation consent could not be saved (" + std::string(part) + "): " + e.what());
  }
}

Response post_startup_admin(const Request& request, const AutostartHooks& hooks) {
  const ObjectBody read = object_body(request.body);
  // A body that is not an object gets the end iterator, so it fails the same test as a missing key
  // and is never dereferenced.
  auto enabled = read.value.is_object() ? read.value.find("enabled") : read.value.end();
  if (read.refused() || enabled == read.value.end() || !enabled->is_boolean())
    return Response::json(Json{{"ok", false}, {"message", "enabled must be true or false"}}, 400);
  const bool on = enabled->get<bool>();
  const startup::Outcome done = hooks.set_enabled(on);
  // The order is the reverse of post_automation: the change is tried first and the consent follows
  // only if it succeeded, so a declined elevation leaves the earlier answer in place.
  if (done.first) record_automation_part("start_with_windows", on);
  return Response::json(Json{{"ok", done.first}, {"enabled", on && done.first}, {"message", done.second}});
}

Json sharing_record() {
  const update::report_upload::Availability a = update::report_upload::availability();
  return Json{{"available", a.available}, {"message", a.message}};
}

Response post_consent(const Request& request) {
  const ObjectBody read = object_body(request.body);
  auto granted = read.value.is_object() ? read.value.find("granted") : read.value.end();
  const auto unknown = unknown_fields(read.value, {"granted"});
  if (read.refused() || unknown || granted == read.value.end() || !granted->is_boolean()) {
    Json refused{{"ok", false}, {"message", kGrantedRefused}};
    if (unknown) refused["reason"] = *unknown;
    return Response::json(refused, 400);
  }
  const Json sharing = sharing_record();
  // Only granting depends on sharing being available. Withdrawing with false goes through
  // regardless, so a user can always opt out.
  if (*granted == true && sharing["available"] != true) {
    Json out{{"ok", false}, {"state", consent::get()}};
    for (const auto& [key, value] : sharing.items()) out[key] = value;
    return Response::json(out, 409);
  }
  try {
    const std::string stored = consent::set_consent(*granted);
    return Response::json(Json{{"ok", true}, {"state", stored}});
  } catch (const std::exception& e) {
    // The state is read again after the failure, so the client shows the preference that still
    // applies and not the one it asked for.
    return Response::json(
        Json{{"ok", false},
             {"state", consent::get()},
             {"message", std::string("Sharing preference could not be saved. ") + e.what()}},
        500);
  }
}

}  // namespace

// Checks both files of the launch target, skipping an empty one, and gives the reason only with a
// refusal. A standard exception during the check also counts as unavailable, so start with Windows
// is not offered on an unproven location.
std::pair<bool, std::optional<std::string>> autostart_availability() {
  try {
    const startup::LaunchTarget target = startup::launch_target();
    for (const std::string& part : {target.runner, target.script})
      if (!part.empty() && !core::winexec::is_admin_controlled(part))
        return {
            false,
            "Tavrin can start with Windows only when it is installed in a folder that only administrators "
            "can change, such as Program Files."};
  } catch (const std::exception&) {
    return {false, "Tavrin could not check where it is installed, so this stays off."};
  }
  return {true, std::nullopt};
}

void install_routes(Application& app, AutostartHooks hooks) {
  // The handlers below copy `hooks`, so the empty members must be filled before the first route is
  // registered; a later change would not reach those copies.
  if (!hooks.availability) hooks.availability = autostart_availability;
  if (!hooks.set_enabled)
    hooks.set_enabled = [](bool on) {
      // Only switching on asks for elevation in this call; switching off goes through its own
      // function.
      return on ? startup::request_elevation_and_enable() : startup::disable_admin_autostart();
    };
  if (!hooks.status) hooks.status = startup::autostart_status;

  app.route({"GET", "POST"}, "/api/automation/consent", [hooks](Request& request) {
    if (request.method == "POST") return post_automation(request, hooks);
    return Response::json(automation_status(hooks));
  });

  app.get("/api/startup/admin/status", [hooks](Request&) {
    Json out;
    startup::to_json(out, hooks.status());
    return Response::json(out);
  });
  // Any key beside `enabled` is ignored.
  app.post("/api/startup/admin", [hooks](Request& request) { return post_startup_admin(request, hooks); });

  install_restart_setup_routes(app);

  app.route({"GET", "POST"}, "/api/consent", [](Request& request) {
    if (request.method == "POST") return post_consent(request);
    const std::string state = consent::get();
    // "granted" is derived from the state, so any state other than the granted one, including no
    // answer yet, reads as false.
    Json out{{"state", state}, {"granted", state == consent::kGranted}};
    const Json sharing = sharing_record();
    for (const auto& [key, value] : sharing.items()) out[key] = value;
    return Response::json(out);
  });
}

}  // namespace tavrin::app::consent_api
