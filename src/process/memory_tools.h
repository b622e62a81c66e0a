// Two one-off, system-wide memory actions: purging the standby list (the file
// cache Windows keeps in otherwise free memory) and emptying the working sets
// of every process. Both are NtSetSystemInformation memory-list commands that
// need the profile-single-process privilege, so in practice administrator
// rights. Neither changes a setting, so nothing is journaled or restored.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::process::memory_tools {

inline constexpr const char* SE_PROFILE_SINGLE_PROCESS_NAME = "SeProfileSingleProcessPrivilege";

enum class ToolOutcome : std::uint8_t {
  purged,         // the standby list was purged
  emptied,        // every working set was emptied
  purge_refused,  // Windows answered a non-zero status to the purge
  empty_refused,  // ... to emptying the working sets
  failed,         // an error came up before an answer
};

struct ToolResult {
  bool ok = false;
  ToolOutcome outcome = ToolOutcome::failed;
  std::int32_t status = 0;
  double freed_mb = 0.0;      // decimal megabytes, negative when memory was used meanwhile
  double available_gb = 0.0;  // after the purge
  std::string error;          // the error's text, for `failed`
  // The user-facing sentence, rendered from the fields above.
  std::string message() const;
};

ToolResult purge_standby_list() noexcept;
ToolResult empty_working_sets() noexcept;
// Whether the named privilege is now enabled on this process's token.
bool enable_privilege(const std::string& name);

}  // namespace tavrin::process::memory_tools
