// The module contract's command runners: one system tool or one PowerShell script,
// started through the trusted runner (winexec) and answered as a CommandResult.
// They never throw: every failure is logged and answered with `ok` false.
//
// PowerShell scripts are fixed texts of the system (PsScript accepts only string
// literals and other constants). Outside data never becomes script text: it
// reaches a script as a PsArg, Base64-encoded inside an -EncodedCommand script,
// and is decoded there into a variable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

// `ok`: the child ran and exited with code 0. `output`: its standard output without
// surrounding white space ("" when not captured), or the refusal or error text
// when it could not be run. Standard error is captured; when the child failed
// and its standard output holds nothing, `output` is the first line of its
// standard error, so a failure always carries the tool's own reason.
struct CommandResult {
  bool ok = false;
  std::string output;
};

// A PowerShell script text known when the program is built.
class PsScript {
 public:
  template <std::size_t N>
  consteval PsScript(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A value handed to a script: inside it, `$<name>` holds `value` (UTF-8 text)
// exactly. The name is letters, digits and underscores, not starting with a digit.
struct PsArg {
  std::string name;
  std::string value;
};

// Runs the system PowerShell with -NoProfile -NonInteractive -Command <script>,
// 30 s at most. Errors are logged as "PowerShell error: <text>".
CommandResult run_ps(PsScript script, bool capture = true);
// The same with values for the script: the script, preceded by one decoding
// assignment per argument, runs as -EncodedCommand.
CommandResult run_ps(PsScript script, const std::vector<PsArg>& args, bool capture = true);

// Runs one command, given as a command string (split as winexec::split_command
// does) or as an argument list, 30 s at most. A first word that is not an absolute
// path must be a name of winexec::SYSTEM_TOOLS; an absolute path outside System32
// must be administrator-controlled. Refusals start nothing; errors are logged as
// "CMD error: <text>".
CommandResult run_cmd(std::string_view cmd, bool capture = true);
CommandResult run_cmd(const std::vector<std::string>& argv, bool capture = true);

}  // namespace tavrin::core
