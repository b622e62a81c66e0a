// Start with Windows and the elevated launcher. The system always runs with
// administrator rights; later logons start it elevated without a prompt
// through one Task Scheduler logon task at the highest run level, and the
// user's choice to remove that task is kept as a durable opt-out so that the
// elevated start never puts it back on its own. The elevation gate and the
// elevated diagnostics job start programs through the elevation prompt here.
//
// Two rules shape the task: a task at the highest run level never starts a
// file a non-administrator could replace, and the opt-out is recorded only
// once the task is proven absent (an unknown task state is neither present nor
// absent).
//
// Every operation runs on the caller's thread and never throws; the pairs are
// (success, message) with a message fit for the dashboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::startup {

inline constexpr const char* TASK_NAME = "TavrinOptimizerAutoStart";
// The opt-out record in the administrator-only state folder, and the marker in
// the data folder that stands for it in an unelevated process.
inline constexpr const char* PROTECTED_OPTOUT = "autostart_optout.json";
inline constexpr const char* OPTOUT_FLAG = "admin_autostart_optout.flag";
inline constexpr std::size_t kOptoutReadLimit = 4096;
inline constexpr std::uint32_t SEE_MASK_NOCLOSEPROCESS = 64;
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;

using Outcome = std::pair<bool, std::string>;

// Whether this process runs with administrator rights (IsUserAnAdmin); false
// when that cannot be asked.
bool is_admin();

// The exact command the logon task and the elevated relaunch both start: the
// program's own executable and no script (the program needs no interpreter,
// packaged or built from source).
struct LaunchTarget {
  std::string runner;
  std::string script;
};
LaunchTarget launch_target();

// The status record of the logon task (also the body of the dashboard's
// autostart status route). `enabled`: the task exists / is proven absent /
// nothing (unknown).
struct AutostartStatus {
  std::optional<bool> enabled;
  bool readable = false;
  bool is_admin = false;
  std::string task_name = TASK_NAME;
  bool opted_out = false;
};
void to_json(core::Json& j, const AutostartStatus& s);
AutostartStatus autostart_status();

// Whether the user removed the task by choice. Elevated: the protected record;
// one that cannot be verified reads as opted out (registering an elevated task
// is the unsafe answer). Unelevated: whether the data folder's marker exists.
bool autostart_opted_out();
// Records the opt-out without touching the task; answers whether it now reads
// as recorded.
bool record_autostart_optout();

// Creates the task (replacing one of that name). Refused when not elevated and
// when the runner (or script) is not administrator-controlled.
Outcome enable_admin_autostart();
// The dashboard's "turn on": elevated, enable_admin_autostart; a packaged
// program that is not elevated is told how to get there; a development run
// asks the elevation prompt to run the task creation alone and then waits up
// to 20 s for the task to appear.
Outcome request_elevation_and_enable();
// Deletes the task, then records the opt-out once the task is proven gone.
Outcome disable_admin_autostart();

// ShellExecuteExW with the verb "runas". `ok`: started and `handle` held (the
// caller closes it); `cancelled`: the user declined the prompt.
struct ElevatedLaunchResult {
  bool ok = false;
  bool cancelled = false;
  platform::ProcessHandle handle;
  std::optional<std::uint32_t> pid;
  std::string error;
};
ElevatedLaunchResult launch_elevated(const std::string& exe, const std::string& params,
                                     std::optional<std::string> workdir = std::nullopt,
                                     int show = platform::sw_hide);

// Waits on a launched process for `timeout_s` (whole milliseconds, negative as
// 0). (false, nothing) while it runs on: the system never ends a program;
// (true, its exit code, or nothing when that cannot be read).
std::pair<bool, std::optional<std::uint32_t>> wait_for_exit(const platform::ProcessHandle& handle,
                                                            double timeout_s);
// Closes a handle from launch_elevated; a null handle is ignored.
void close_handle(platform::ProcessHandle& handle) noexcept;

// ---- Parts, exposed for their tests ------------------------------------------

// The answer of the task inventory (`/Query /FO CSV /NH`): whether a row names
// the task, or nothing when the text is not strict CSV or a non-empty row has
// other than 3 fields or a first field without a leading backslash.
std::optional<bool> inventory_has_task(std::string_view csv, std::string_view task_name = TASK_NAME);

}  // namespace tavrin::app::startup
