/*
 * Folds Smart Optimize's pending restart into the restart setup's status and passes the user's one
 * answer, now or later, to the side that must act on it. merge works on the values it is given and
 * builds a new status from them. choose takes the optimize lock before it reads Smart's status and
 * keeps it until it returns, so the check, the noted choice and the request belong together. It
 * uses merge itself to decide whether a restart can be offered at this moment.
 */
#include "protect/restart_choice.h"

#include <exception>
#include <string>

#include "core/module.h"
#include "learn/smart_optimize.h"

namespace tavrin::protect::restart_choice {

namespace {

namespace rt = restart_setup_runtime;

// A missing key or a value that is no boolean matches neither true nor false, so a test for false
// also needs the field to be there.
bool exactly(const Json& record, const char* key, bool value) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>() == value;
}

std::string text_of(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Smart's `started` as text, as Python's str() writes a number.
std::string started_text(const Json& smart) {
  const Json started = smart.is_object() ? smart.value("started", Json()) : Json();
  if (started.is_string()) return started.get<std::string>();
  if (started.is_number_float()) {
    std::string t = started.dump();
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
  }
  if (started.is_null()) return "None";
  return started.dump();
}

}  // namespace

Json merge(const Json& setup, const Json& smart, const rt::Application* application) {
  Json out = setup;
  if (!exactly(smart, "restart_required", true)) return out;
  out["restart_required"] = true;
  out["phase"] = "pending_restart";
  // A setup id of "ab" and a start of 12.5 give "ab:optimize:12.5"; a null setup id leaves the
  // first part empty.
  out["operation_id"] = text_of(setup, "operation_id") + ":optimize:" + started_text(smart);
  if (!out.contains("items") || !out["items"].is_array()) out["items"] = Json::array();
  for (const Json& row : smart.value("results", Json::array())) {
    if (!row.is_object() || text_of(row, "outcome") != "needs_restart" || !exactly(row, "restored", false))
      continue;
    std::string label = text_of(row, "tweak");
    for (char& c : label)
      if (c == '_') c = ' ';
    out["items"].push_back(Json{{"id", text_of(row, "tweak")},
                                {"label", label},
                                {"state", "pending_restart"},
                                {"message", text_of(row, "message")}});
  }
  // The null test must come first, because session_idle needs a real application to look at.
  const bool idle = application != nullptr && exactly(smart, "running", false) &&
                    text_of(smart, "restart_choice") != "now" && rt::session_idle(*application);
  out["can_restart"] = idle;
  return out;
}

Json choose(const Json& choice) {
  const auto refused = [](const char* message) { return Json{{"ok", false}, {"message", message}}; };
  const bool known = choice.is_string() && (choice == "now" || choice == "later");
  // Only tries the lock: while an optimization holds it, the choice is refused at once instead of
  // waiting.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!known || !optimize.owns_lock()) return refused(rt::kFinishOptimization);
  try {
    const Json smart = learn::smart_optimize::status();
    if (!exactly(smart, "restart_required", true)) return refused(kChanged);
    if (text_of(smart, "restart_choice") == "now") return refused(kAlreadyRequested);
    const bool now = choice == "now";
    const Json cached = rt::cached_status();
    // Only "now" needs an idle session; "later" is accepted during a game too.
    if (now && !exactly(merge(cached, smart, rt::application()), "can_restart", true))
      return refused(kNotNow);
    // Noted before the restart is requested; if that request does not answer ok, the note is set
    // back to "later" below.
    learn::smart_optimize::note_restart_choice(choice.get<std::string>());
    Json step;
    if (exactly(cached, "restart_required", true))
      step = rt::setup_choice_locked(choice);
    else if (now)
      step = rt::request_restart();
    else
      step = Json{{"ok", true}, {"message", kSavedForLater}};
    if (now && !exactly(step, "ok", true)) learn::smart_optimize::note_restart_choice("later");
    step["status"] = rt::status();
    return step;
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"message", e.what()}};
  }
}

}  // namespace tavrin::protect::restart_choice
