// The elevated process's hand-off to the player's desktop shell: the
// Windows folder's explorer.exe is started by its absolute path with one
// argument (a public link, a tool's executable), the pinned child
// environment and no window. A running desktop shell takes the argument and
// opens it as the signed-in user, without administrator rights, and the new
// explorer ends by itself. Without a running shell a new explorer would stay
// as an elevated shell of its own, so the hand-off is refused then, and when
// the shell's program is missing.
#pragma once

#include <string>

#include "tavrin/platform/status.h"

namespace tavrin::core::desktop_shell {

enum class Handoff {
  started,           // explorer.exe was started with the argument
  no_shell_program,  // <windir>\explorer.exe is not a file
  no_shell_running,  // no desktop shell runs in this session
  start_failed,      // CreateProcess failed; `error` holds its code
};

struct HandoffResult {
  Handoff outcome = Handoff::start_failed;
  platform::WinError error = platform::err::success;
};

// Whether a desktop shell (explorer.exe) runs in this process's session (any
// interactive session when this process's own cannot be read). Never throws.
bool desktop_shell_running() noexcept;

// Starts explorer.exe with `argument` as its one argument after both checks.
// Never throws.
HandoffResult hand_to_shell(const std::string& argument) noexcept;

// Shows `path` in Explorer after the same checks: the folder opened, or with
// `select` the item selected in its folder (Explorer's "/select,<path>"). The
// path is quoted as Explorer reads its command line, so a comma in a name
// never splits it; a path holding a quote is refused with error 123.
HandoffResult reveal_in_shell(const std::string& path, bool select) noexcept;

}  // namespace tavrin::core::desktop_shell
