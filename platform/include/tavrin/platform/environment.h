// Facility: Environment. This process's environment block, as
// GetEnvironmentVariableW, SetEnvironmentVariableW, GetEnvironmentStringsW and
// ExpandEnvironmentStringsW see it. Names compare case-insensitively. The
// environment is outside input: folders come from KnownFolders, never from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Environment {
 public:
  virtual ~Environment() = default;

  // GetEnvironmentVariableW: the value; 203 when the variable is not set.
  virtual Result<std::string> get_environment_variable(std::string_view name) = 0;

  // SetEnvironmentVariableW: sets the value, or removes the variable when
  // `value` is empty (a null lpValue). 87 for an empty name or one holding
  // "=" after its first character; 203 when removing a variable that is not set.
  [[nodiscard]] virtual WinError set_environment_variable(std::string_view name,
                                                          std::optional<std::string_view> value) = 0;

  // GetEnvironmentStringsW: every "Name=Value" entry, in block order (sorted
  // by name, case-insensitively, as Windows keeps the block).
  virtual std::vector<std::string> get_environment_strings() = 0;

  // ExpandEnvironmentStringsW: each %NAME% of a set variable is replaced;
  // references to unset names are left as they are.
  virtual std::string expand_environment_strings(std::string_view text) = 0;
};

}  // namespace tavrin::platform
