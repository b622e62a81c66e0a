#include "app/elevation.h"

#include <exception>
#include <mutex>

#include "app/desktop/launcher.h"
#include "app/settings/automation_consent.h"
#include "app/startup.h"
#include "app/support.h"
#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/text.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::elevation {
namespace {

namespace log_hook = core::log_hook;
using log_hook::Level;

void log(Level level, std::string message) { log_hook::emit(level, "main", std::move(message)); }

using core::text::error_text;
using core::text::lower;
using core::text::trim;

std::string env(std::string_view name) {
  try {
    auto r = platform::environment().get_environment_variable(name);
    return r.ok() ? r.value : std::string();
  } catch (...) {
    return {};
  }
}

bool has_arg(const std::vector<std::string>& argv, std::string_view arg) {
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == arg) return true;
  return false;
}

std::string joined_or_nothing(const std::vector<std::string>& items) {
  if (items.empty()) return "nothing";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::mutex& consent_lock() {
  static auto* m = new std::mutex;
  return *m;
}
ConsentAllowed& consent_slot() {
  static auto* c = new ConsentAllowed;
  return *c;
}

bool consent_allows(std::string_view part) {
  ConsentAllowed allowed;
  {
    std::lock_guard g(consent_lock());
    allowed = consent_slot();
  }
  return allowed ? allowed(part) : automation_consent::allowed(part);
}

}  // namespace

const std::string ELEVATION_IMPOSSIBLE_MSG =
    std::string(ELEVATION_MSG) +
    "\n\nWindows restarted Tavrin without administrator rights, so elevation is not available here (UAC may "
    "be "
    "disabled, or this account may not be allowed to elevate). Start Tavrin from an administrator account.";

namespace {

// The four paragraphs shown when the data folder pin refuses `reason`.
std::string data_folder_msg(std::string_view reason) {
  return "Tavrin's data folder is not a normal folder:\n\n" + std::string(reason) +
         "\n\nTavrin runs with administrator rights, so it will not write into a folder that points "
         "somewhere "
         "else, because another program could have pointed it at a different file. Nothing was changed on "
         "this "
         "PC.\n\nWhat you can do: remove the link, or move the folder back, and start Tavrin again. If you "
         "need "
         "help, email " +
         support::SUPPORT_EMAIL + ".";
}

}  // namespace

ConsentAllowed set_consent_allowed(ConsentAllowed allowed) {
  std::lock_guard g(consent_lock());
  ConsentAllowed previous = std::move(consent_slot());
  consent_slot() = std::move(allowed);
  return previous;
}

bool is_admin() { return startup::is_admin(); }

bool selfelevate_escape() {
  if (core::paths::is_frozen()) return false;
  std::string v = lower(trim(env(NO_SELFELEVATE_ENV)));
  return v == "1" || v == "true" || v == "yes";
}

namespace {

// The working folder of the elevated child: the executable's folder when
// packaged, the source root in a development run.
std::string elevated_working_folder() { return core::paths::project_root(); }

}  // namespace

std::string ensure_admin_autostart() noexcept {
  try {
    if (!consent_allows("start_with_windows")) {
      log(Level::info,
          "elevated logon task NOT auto-registered: the player has not allowed Start with Windows "
          "(ask-first)");
      return "no-consent";
    }
    if (startup::autostart_opted_out()) {
      log(Level::info,
          "elevated logon task NOT auto-registered: a recorded opt-out (user disable) is present \u2014 "
          "every "
          "launch shows one UAC prompt until it is deliberately re-enabled");
      return "opted-out";
    }
    if (startup::autostart_status().enabled == true) return "present";
    auto [ok, message] = startup::enable_admin_autostart();
    if (ok) {
      log(Level::info, "elevated logon task registered: " + message);
      return "registered";
    }
    log(Level::warning,
        "elevated logon task NOT registered (Tavrin still runs this session; every launch will show one UAC "
        "prompt): " +
            message);
    return "failed";
  } catch (...) {
    log(Level::warning, "elevated logon task registration errored: " + error_text(std::current_exception()));
    return "error";
  }
}

std::optional<int> elevation_gate(const std::vector<std::string>& argv) {
  if (has_arg(argv, "--admin-diag-worker")) return std::nullopt;
  if (selfelevate_escape()) {
    log(Level::info, std::string(NO_SELFELEVATE_ENV) +
                         " set \u2014 always-elevate gate skipped; running with the current rights (admin=" +
                         (is_admin() ? "True" : "False") + ")");
    return std::nullopt;
  }
  if (is_admin()) {
    ensure_admin_autostart();
    return std::nullopt;
  }
  if (trim(env(ELEV_MARKER_ENV)) == "1" || has_arg(argv, ELEV_MARKER_ARG)) {
    log(Level::error,
        "elevated relaunch came back WITHOUT administrator rights \u2014 elevation unavailable on this "
        "account; "
        "refusing to run non-admin");
    show_blocking_error(ELEVATION_IMPOSSIBLE_MSG);
    return EXIT_ELEVATION_IMPOSSIBLE;
  }

  startup::LaunchTarget target = startup::launch_target();
  std::vector<std::string> args;
  if (!target.script.empty()) args.push_back(target.script);
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
  args.emplace_back(ELEV_MARKER_ARG);
  std::string parameters = platform::build_command_line(args);
  try {
    (void)platform::environment().set_environment_variable(
        ELEV_MARKER_ENV, "1");  // the command-line marker is what the child relies on
  } catch (...) {
    // The command-line marker is what the child relies on.
  }
  auto launched =
      startup::launch_elevated(target.runner, parameters, elevated_working_folder(), platform::sw_hide);
  if (launched.ok) {
    log(Level::info,
        "relaunched elevated (pid " + (launched.pid ? std::to_string(*launched.pid) : "None") +
            ") \u2014 this non-admin process exits now, before the singleton mutex, so it can never "
            "block the elevated child");
    startup::close_handle(launched.handle);
    return 0;
  }
  if (launched.cancelled)
    log(Level::error, "UAC prompt declined \u2014 Tavrin will not run without administrator rights");
  else
    log(Level::error, "elevated relaunch failed: " + launched.error);
  show_blocking_error(ELEVATION_MSG);
  return EXIT_ELEVATION_REFUSED;
}

bool secure_elevated_state() noexcept {
  try {
    if (!core::admin_state::active()) return true;
    auto pin = core::admin_state::pin_data_dir();
    if (!pin.ok) {
      log(Level::error, "refusing to run elevated: " + pin.reason);
      show_blocking_error(data_folder_msg(pin.reason));
      return false;
    }
    try {
      auto migrated = core::admin_state::migrate_legacy();
      if (!migrated.already) {
        std::string skipped = migrated.skipped.empty() ? "" : " (" + migrated.skipped + ")";
        log(Level::info, "administrator-only state ready: imported " + joined_or_nothing(migrated.imported) +
                             ", not trusted " + joined_or_nothing(migrated.not_imported) + skipped);
      }
    } catch (...) {
      log(Level::warning,
          "administrator-only state could not be prepared: " + error_text(std::current_exception()));
    }
    return true;
  } catch (...) {
    // A pin that cannot even be attempted refuses like a refused pin.
    std::string reason = error_text(std::current_exception());
    log(Level::error, "refusing to run elevated: " + reason);
    show_blocking_error(data_folder_msg(reason));
    return false;
  }
}

}  // namespace tavrin::app::elevation
