/*
 * Starts PowerShell scripts and system tools through winexec and turns the outcome into a
 * CommandResult. Both run_ps forms build an argument list and end in run_powershell. The string
 * form of run_cmd splits its text and hands over to the list form, which judges the program in
 * argv[0] before it starts anything. A finished child is read by answer_of on either path, while
 * an exception caught here is logged and its text becomes the output.
 */
#include "core/base_commands.h"
#include "core/base64.h"

#include <stdexcept>

#include "core/log_hook.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core {

namespace {

constexpr const char* kLogger = "base";

// The form -EncodedCommand takes: Base64 of the script's UTF-16LE bytes, no BOM.
std::string encoded_command(std::string_view script) {
  auto bytes = platform::utf16::to_le_bytes(script, false);
  return base64_encode(bytes.data(), bytes.size());
}

// run_ps pastes the name into script text unquoted, so this check must stay as narrow as it is:
// "a_1" passes, "1a" and "a;b" do not. The ranges are plain ASCII and do not depend on the locale.
bool valid_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Python's repr of a plain text, as the refusal log lines quote names.
std::string repr(std::string_view s) {
  // Double quotes are chosen only for text with a single quote and no double one. Text with both
  // is single-quoted, and its single quotes are escaped.
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// The answer of a finished child: its trimmed standard output; when it failed
// and that holds no reason, the first line of its standard error (tools such
// as powercfg and net write their errors there).
CommandResult answer_of(const winexec::CompletedProcess& done) {
  CommandResult r{done.returncode == 0,
                  done.stdout_text ? core::text::trim(*done.stdout_text) : std::string{}};
  if (!r.ok && r.output.empty() && done.stderr_text) {
    const std::string err = core::text::trim(*done.stderr_text);
    const std::size_t end = err.find_first_of("\r\n");
    // Without a line break `end` is npos, and substr takes the whole text.
    r.output = core::text::trim(err.substr(0, end));
  }
  return r;
}

// A script that ran and failed comes back through answer_of with no log line; only an exception is
// logged here.
CommandResult run_powershell(const std::vector<std::string>& argv, bool capture) {
  try {
    winexec::RunOptions options;
    options.capture = capture;
    return answer_of(winexec::run(argv, options));
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::error, kLogger, std::string("PowerShell error: ") + e.what());
    return {false, e.what()};
  }
}

}  // namespace

CommandResult run_ps(PsScript script, bool capture) {
  return run_powershell(
      {winexec::powershell_exe(), "-NoProfile", "-NonInteractive", "-Command", std::string(script.text())},
      capture);
}

CommandResult run_ps(PsScript script, const std::vector<PsArg>& args, bool capture) {
  std::string text;
  // Names are checked before anything starts, so one bad name refuses the whole call.
  for (const auto& arg : args) {
    if (!valid_variable_name(arg.name)) {
      std::string error = "refused: " + repr(arg.name) + " is not a script variable name";
      log_hook::emit(log_hook::Level::error, kLogger, "PowerShell error: " + error);
      return {false, error};
    }
    // The Base64 alphabet has no quote character, so a value can't end the literal it sits in.
    // Name x with value hi adds
    // $x=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('aGk=')); ahead of the
    // script.
    text += "$" + arg.name + "=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
            base64_encode(arg.value) + "')); ";
  }
  text += script.text();
  return run_powershell(
      {winexec::powershell_exe(), "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded_command(text)},
      capture);
}

CommandResult run_cmd(std::string_view cmd, bool capture) {
  std::vector<std::string> argv;
  // Splitting happens before the list form's own try block, so it needs one here to give the same
  // log prefix and kind of answer.
  try {
    argv = winexec::split_command(cmd);
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::error, kLogger, std::string("CMD error: ") + e.what());
    return {false, e.what()};
  }
  return run_cmd(argv, capture);
}

CommandResult run_cmd(const std::vector<std::string>& command, bool capture) {
  try {
    // A copy, because argv[0] may be replaced by the resolved path.
    std::vector<std::string> argv = command;
    if (argv.empty()) return {false, "refused: empty command"};
    if (!platform::winpath::is_absolute(argv[0])) {
      auto resolved = winexec::resolve_tool(argv[0]);
      if (!resolved) {
        log_hook::emit(log_hook::Level::error, kLogger,
                       "CMD refused: " + repr(argv[0]) +
                           " is not an allowlisted system tool; add it to winexec.SYSTEM_TOOLS rather than "
                           "relying on PATH search");
        return {false, "refused: " + argv[0] + " is not an allowlisted system tool"};
      }
      argv[0] = *resolved;
    } else if (!winexec::under_system32(argv[0]) && !winexec::is_admin_controlled(argv[0])) {
      std::string detail;
      // Names three writers at most, joined by "; ". No list and an empty list both lead to the
      // general text.
      if (auto writers = winexec::untrusted_writers(argv[0]); writers && !writers->empty()) {
        for (std::size_t i = 0; i < writers->size() && i < 3; ++i) detail += (i ? "; " : "") + (*writers)[i];
      } else {
        detail = "could not verify the permissions on it";
      }
      log_hook::emit(
          log_hook::Level::error, kLogger,
          "CMD refused: " + repr(argv[0]) +
              " is not administrator-controlled, so it could be replaced before a privileged launch (" +
              detail + ")");
      return {false, "refused: " + argv[0] + " is not administrator-controlled (" + detail + ")"};
    }
    winexec::RunOptions options;
    options.capture = capture;
    // The branches above have already judged argv[0], so they must stay ahead of this launch.
    // run_powershell leaves this option at its default.
    options.check_argv = false;
    return answer_of(winexec::run(argv, options));
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::error, kLogger, std::string("CMD error: ") + e.what());
    return {false, e.what()};
  }
}

}  // namespace tavrin::core
