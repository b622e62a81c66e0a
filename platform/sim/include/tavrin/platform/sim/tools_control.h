// Sim control of the stand-in system tools (schtasks.exe, powershell.exe, ...):
// scripted answers and faults, the record of their calls, and the Authenticode
// records PowerShell's Get-AuthenticodeSignature reports. Each call acts on the
// sim root folder `root`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::sim {

// The Windows paths the stand-in program is installed at when a root is
// prepared (and, besides them, as the frame-capture tool in the program's
// folder: presentmon_control::tool_path).
std::vector<std::string> system_tool_paths();

// A scripted answer for one tool, keyed by its file name without ".exe", lower
// case ("schtasks", "powershell"), or for one command of a tool, keyed
// "<tool>:<command>" with the command's option lower case and without its
// leading "/" or "-" ("powercfg:delete"), which comes before the tool's own
// script. The tool prints `std_output` and `std_error`
// (bytes as given), waits `delay_ms`, then hangs for ever when `hang` is set
// (until it is killed) or exits with `exit_code`. `times` answers are scripted
// (-1: every call); afterwards the tool acts normally again.
struct ToolScript {
  std::string std_output;
  std::string std_error;
  std::uint32_t exit_code = 0;
  std::uint32_t delay_ms = 0;
  bool hang = false;
  int times = -1;
};
void script_tool(const std::string& root, const std::string& tool, const ToolScript& script);
void clear_tool_script(const std::string& root, const std::string& tool);

// One recorded start of a stand-in tool, oldest first (the last 200 are kept).
struct ToolCall {
  std::string tool;                      // "schtasks"
  std::vector<std::string> args;         // after the program name
  std::vector<std::string> environment;  // "NAME=value" as the tool saw it
  std::string command_line;              // as CreateProcessW received it
};
std::vector<ToolCall> tool_calls(const std::string& root);

// Authenticode state of a file of the simulated PC. A signed file remembers its
// content when marked: once the content changes it reports "HashMismatch".
enum class SignatureStatus { valid, not_signed, hash_mismatch, not_trusted };
void set_signature(const std::string& root, const std::string& windows_path, SignatureStatus status,
                   const std::string& thumbprint = "");

// The restore points PowerShell's Checkpoint-Computer made, oldest first: the
// description exactly as the cmdlet received it, the restore point type and
// the creation-frequency limit (SystemRestorePointCreationFrequency) as it
// stood at that moment (nothing when the value was absent or no REG_DWORD).
struct RestorePointRecord {
  std::string description;
  std::string type;
  std::optional<std::uint32_t> frequency;
};
std::vector<RestorePointRecord> restore_points(const std::string& root);
// Makes Checkpoint-Computer fail, printing `error` on standard error; an empty
// `error` lets it succeed again.
void fail_checkpoints(const std::string& root, const std::string& error);

}  // namespace tavrin::platform::sim
