// The process entry. The same executable runs either as the application (the
// window, the loopback server and every engine) or as one headless worker
// chosen by a command-line flag, which does one job and ends the process with
// its exit code.
//
// Two rules shape it. Everything that can refuse, wait or end the process
// comes before the engines are built: a process about to relaunch itself
// elevated, give way to a running instance or run a headless job builds no
// engine, never takes the single-instance mutex and never binds a port. And a
// headless worker never prompts for elevation and never opens a window or a
// server: it does its job or exits with a code that says why not.
//
// The platform-specific pieces (the window and icon, the program's resource
// folder) come from the launcher of each build through `Launcher`.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server_start.h"
#include "protect/restore_everything.h"

namespace tavrin::app::entry {

// Exit codes of the application process besides the elevation gate's 10 and 11.
inline constexpr int kExitOk = 0;
// The blocking message of a start while an update's setup program runs.
inline constexpr const char* kSetupRunningMessage =
    "Tavrin is being updated. Wait for setup to finish, then open Tavrin again.";
// A command line with an option this program does not know: the usage code
// of the headless commands, so an uninstaller that meets a build without its
// command reads a usage error, never a restore result.
inline constexpr int kExitUsage = 5;

// ---- Headless workers --------------------------------------------------------

// Exit codes of "--restore-everything", as an uninstaller reads them.
inline constexpr int kRestoreDone = 0;          // everything is back
inline constexpr int kRestoreNeedsRestart = 1;  // everything is back; a restart finishes it
inline constexpr int kRestoreLeftAlone = 2;     // finished; some settings were left alone or need review
inline constexpr int kRestoreIncomplete = 3;    // not finished; the records were kept; run it again later
inline constexpr int kRestoreDidNotRun = 4;     // not elevated, data folder refused, application running,
                                                // busy, or the report could not be written
inline constexpr int kRestoreUsage = 5;

// Exit codes of "--forget-consent".
inline constexpr int kForgetDone = 0;        // both answers removed, or nothing was stored
inline constexpr int kForgetIncomplete = 3;  // an answer could not be removed
inline constexpr int kForgetDidNotRun = 4;   // not elevated, data folder refused, application running
inline constexpr int kForgetUsage = 5;

// One headless worker: the flag that selects it and its body, given the whole
// command line (program path first), answering the process's exit code.
struct Worker {
  std::string flag;
  std::function<int(const std::vector<std::string>& argv)> run;
};

// The workers, in dispatch order (the first whose flag is among the arguments
// after the program path wins).
const std::vector<Worker>& workers();

// What one consent store answers when its stored answer is removed.
struct ForgetAnswer {
  bool ok = false;
  std::string state;
};
// A consent store as the uninstaller command sees it: its module name and its
// removal, which may throw.
struct ConsentStore {
  std::string module;
  std::function<ForgetAnswer()> forget_for_uninstall;
};
// The stores "--forget-consent" clears, in order (the automatic-changes answer,
// then the diagnostics-sharing answer); tests replace them and get the earlier
// list back (an empty list restores the two stores).
std::vector<ConsentStore> set_consent_stores_for_testing(std::vector<ConsentStore> stores);

// "--admin-diag-worker <job id> <nonce>": the elevated diagnostics' worker,
// with console logging only; its exit code (1 when it could not start).
int run_admin_diag_worker(const std::vector<std::string>& argv);

// "--forget-consent": exactly that flag after the program path (else 5); not
// elevated or data folder refused: 4; runtime lease held elsewhere: 4; each
// store's answer removed, a failure of one not stopping the next: 0 when
// neither failed, else 3. Restore records, backups and the mode are never
// touched.
int run_forget_consent_cli(const std::vector<std::string>& argv);

// "--restore-everything" for an uninstaller: the same restore as the
// dashboard's, with no window, server or icon, and never an elevation prompt.
// Its options are "--include-autostart" and "--dry-run", each at most once, in
// any order; anything else is a usage error (5). Not elevated, or the runtime
// lease held by a running application: a "not_run" report and 4. A restore that
// raises is an "incomplete" report ("Restore could not finish (...). Records
// were kept.") and 3. The report is saved atomically as
// restore_everything_report.json in the data folder (4 when it cannot be).
int run_restore_everything_cli(const std::vector<std::string>& argv);

// The exit code of a restore result, the first rule that holds: "not_run" or
// "waiting" 4; "incomplete" 3; settings changed since the system's own write
// or needing review 2; a restart required 1; else 0.
int restore_everything_exit_code(const protect::restore_everything::RestoreResult& result);

// ---- Engines ------------------------------------------------------------------

// The engines of an application process, in the order they are built: the
// optimization modules and the game mode engine by their API keys, then the
// monitor, the retired watchdog, the learning engine and the situational
// engine (each attached to the game mode engine by its own builder).
inline constexpr std::array<std::string_view, 16> kEngineOrder = {
    "os",    "cpu",      "gpu",   "network",  "power",   "input",    "storage",  "cleaning",
    "audio", "advanced", "tools", "gamemode", "MONITOR", "WATCHDOG", "LEARNING", "SITUATIONAL"};

// Registers the constructor of one engine (std::invalid_argument for a name
// outside kEngineOrder); a constructor starts no thread, opens no device and
// changes nothing on the PC. Subsystems register theirs as they join the build.
void register_engine_builder(std::string_view name, std::function<void()> build);

// Builds the registered engines in kEngineOrder, exactly once per process; an
// exception from a constructor reaches the caller (and the uncaught-exception
// hook) and ends the start-up before any window opens.
void complete_modules_import();
bool modules_imported();
// Forgets the builders and that the engines were built (tests only).
void reset_engines_for_testing();

// ---- The application ------------------------------------------------------------

// Gives the change admission library the program's three answers: whether the
// application is closing (the shutdown gate GATE), whether the mode lets the
// system change the PC unasked (the mode manager) and whether the service is
// switched on (the remote configuration). Without all three every automatic
// admission fails instead of answering. The guided frame-cap test is handed
// the same closing answer.
void register_admission_answers();

// Installs what restore everything reads of the subsystems above it
// (app/recovery_owners.h) and logs what is installed; the start-up and the
// "--restore-everything" worker both call it.
void load_recovery_owners();

// What the start-up needs of this build's platform shell.
struct Launcher {
  // Puts the program's resource folder in place; false ends the start-up
  // (the launcher reported why). Empty: nothing to prepare.
  std::function<bool()> prepare_resources;
  // Runs just before the window opens (a launcher that turns its own quit
  // signals into the window's quit starts watching for them here).
  std::function<void()> start_quit_watch;
  // A stand-in for the desktop shell's window: runs until the process is to
  // end (true) or answers false when it could not start. Empty: the
  // application window of the desktop shell, which ends the process itself.
  std::function<bool(const LauncherState& state, const CapabilityIssuer& issue)> run_webview;
};

// The start-up sequence of the application; answers the code the process ends
// with (0 for every orderly end, 10 or 11 from the elevation gate).
int main(const std::vector<std::string>& argv, const Launcher& launcher);

// The process entry: a worker flag runs its worker; an option the program does
// not know is refused with a message on standard error and kExitUsage;
// otherwise the application starts. Other arguments are kept (they travel
// with an elevated relaunch).
int run(const std::vector<std::string>& argv, const Launcher& launcher);

// The first argument after the program path that starts with "-" and is
// neither a worker flag nor the relaunch marker; nothing when there is none.
std::optional<std::string> unknown_option(const std::vector<std::string>& argv);

}  // namespace tavrin::app::entry
