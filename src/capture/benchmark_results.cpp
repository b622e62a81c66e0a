#include "capture/benchmark_results.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include "capture/benchmark_answers.h"
#include "core/base_commands.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/cpu_topology.h"
#include "optimize/storage_output.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::capture::benchmark {

namespace {

using platform::RootKey;

// ---- Signs of prior optimization ------------------------------------------------------------

// A registry value stored as a number; nothing when it is absent, unreadable
// or of another kind.
std::optional<std::int64_t> sign_registry_number(RootKey hive, const char* path, const char* name) {
  const core::RegistryRead read = core::read_registry_tristate(hive, path, name);
  if (read.state != core::READ_VALUE) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&read.value.storage())) return *v;
  if (const auto* v = std::get_if<std::uint64_t>(&read.value.storage()))
    if (*v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*v);
  return std::nullopt;
}

// The tool's answer whatever its exit code; empty when it could not be run.
std::string sign_tool_output(const std::vector<std::string>& argv) {
  try {
    return core::run_cmd(argv).output;
  } catch (...) {
    return {};
  }
}

// fsutil's value of one "behavior query" option, read as the storage module
// reads it.
std::optional<int> sign_fsutil_value(const char* option) {
  return optimize::storage::parse_fsutil_value(sign_tool_output({"fsutil", "behavior", "query", option}), 3);
}

}  // namespace

std::vector<std::string> prior_optimization_signs() {
  std::vector<std::string> signs;
  if (auto v =
          sign_registry_number(RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl",
                               "Win32PrioritySeparation");
      v && *v != 2)
    signs.push_back("Win32PrioritySeparation=" + std::to_string(*v) + " (default 2)");
  if (auto v =
          sign_registry_number(RootKey::local_machine,
                               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
                               "SystemResponsiveness");
      v && *v < 20)
    signs.push_back("SystemResponsiveness=" + std::to_string(*v) + " (default 20)");
  // 1: 8.3 names are created on no volume.
  if (sign_fsutil_value("disable8dot3") == 1) signs.push_back("8.3 filename creation disabled");
  // The low bit set: last-access updates are off (user or system managed).
  if (auto v = sign_fsutil_value("disablelastaccess"); v && (*v & 1) == 1)
    signs.push_back("Last-access updates disabled");
  if (sign_registry_number(RootKey::local_machine,
                           "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                           "DisablePagingExecutive") == 1)
    signs.push_back("Paging Executive disabled");
  if (sign_registry_number(RootKey::current_user, "System\\GameConfigStore", "GameDVR_Enabled") == 0)
    signs.push_back("Game DVR disabled");
  if (parse_sc_query_state(sign_tool_output({"sc", "query", "SysMain"})) == ScState::stopped)
    signs.push_back("SysMain (SuperFetch) not running");
  return signs;
}

std::pair<int, std::vector<std::string>> detect_prior_optimization() {
  std::vector<std::string> signs = prior_optimization_signs();
  const int n = static_cast<int>(signs.size());
  return {n, std::move(signs)};
}

Json machine_specs() {
  try {
    const auto memory = platform::system().global_memory_status_ex();
    if (!memory.ok()) return Json::object();
    // The name as the registry keeps it; empty when it cannot be read.
    const std::string cpu = core::text::trim(observe::cpu_topology::read_processor_name().value_or(""));
    return Json{{"cpu", cpu},
                {"ram_gb",
                 static_cast<std::int64_t>(std::llround(static_cast<double>(memory.value.total_phys) / 1e9))},
                {"os", core::winexec::os_platform()}};
  } catch (...) {
    return Json::object();
  }
}

}  // namespace tavrin::capture::benchmark
