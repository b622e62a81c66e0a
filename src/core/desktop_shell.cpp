#include "core/desktop_shell.h"

#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::desktop_shell {

namespace {

namespace pf = platform;

constexpr pf::WinError kInvalidName = 123;  // ERROR_INVALID_NAME

bool is_file(const std::string& path) {
  auto attrs = pf::files().get_file_attributes(path);
  return attrs.ok() && !(attrs.value.attributes & pf::file_attr::directory);
}

}  // namespace

bool desktop_shell_running() noexcept {
  try {
    auto& procs = pf::processes();
    auto snapshot = procs.snapshot_processes();
    if (!snapshot.ok()) return false;
    auto own = procs.process_session_id(procs.current_process_id());
    for (const auto& p : snapshot.value) {
      if (!pf::winpath::iequals(p.exe_file, "explorer.exe")) continue;
      auto session = procs.process_session_id(p.pid);
      if (!session.ok()) continue;
      if (own.ok() ? session.value == own.value : session.value != 0) return true;
    }
  } catch (...) {
  }
  return false;
}

namespace {

// Starts the shell with the command line `shell` and then `tail` (already
// in the form the shell reads).
HandoffResult start_shell(const std::string& tail) noexcept {
  try {
    const std::string& shell = winexec::explorer_exe();
    if (shell.empty() || !is_file(shell)) return {Handoff::no_shell_program};
    if (!desktop_shell_running()) return {Handoff::no_shell_running};
    pf::ProcessStartInfo info;
    info.application_name = shell;
    info.command_line = pf::build_command_line({shell}) + " " + tail;
    info.environment = winexec::pinned_child_env();
    info.creation_flags = winexec::CREATE_NO_WINDOW;
    auto started = pf::processes().create_process(info);
    if (!started.ok()) return {Handoff::start_failed, started.error};
    // Closing the handle leaves the shell running; it ends by itself once the
    // argument is passed on.
    return {Handoff::started};
  } catch (...) {
    return {Handoff::start_failed, pf::err::invalid_function};
  }
}

}  // namespace

HandoffResult hand_to_shell(const std::string& argument) noexcept {
  try {
    return start_shell(pf::build_command_line({argument}));
  } catch (...) {
    return {Handoff::start_failed, pf::err::invalid_function};
  }
}

HandoffResult reveal_in_shell(const std::string& path, bool select) noexcept {
  try {
    // No Windows path holds a quote; one here could end the quoted path early.
    if (path.empty() || path.find('"') != std::string::npos) return {Handoff::start_failed, kInvalidName};
    // Explorer reads its own command line: it splits it at commas (and
    // blanks, semicolons and equals signs) outside quotes, so a path holding
    // one is passed in quotes. A path without them goes as it is, which
    // keeps a drive root's "D:\" from reading as an escaped quote.
    const bool plain = path.find_first_of(" \t,;=") == std::string::npos;
    const std::string quoted = plain ? path : "\"" + path + "\"";
    return start_shell(select ? "/select," + quoted : quoted);
  } catch (...) {
    return {Handoff::start_failed, pf::err::invalid_function};
  }
}

}  // namespace tavrin::core::desktop_shell
