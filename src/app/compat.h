// The system support verdict: which Windows this is, whether Tavrin supports it
// fully, in part or not at all, why, and which groups of its work can apply
// here. Read by the compatibility route, the health report, the diagnostics
// report and the results payload. Nothing here throws: an unreadable fact falls
// back to a safe value and the report is still produced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/capacity.h"
#include "core/json_text.h"

namespace tavrin::app::compat {

struct Capabilities {
  bool registry_tweaks = false;      // Windows
  bool hardware_scheduling = false;  // Windows from build 19041
  bool vbs_toggle = false;           // Windows 11 (build 22000 on)
  bool ryzenadj = false;             // an AMD processor
  bool sensors = false;              // a CPU temperature reading is available
  bool real_hardware = false;        // not a virtual machine
};

struct SystemReport {
  std::string os;      // "Windows 11", "Windows 10", "Windows (build N)" or the system's name
  std::string os_raw;  // the operating system's name ("Windows")
  int build = 0;       // 0 when unreadable
  std::string arch;    // "AMD64", "ARM64", "x86", ...
  bool is_64bit = false;
  bool is_vm = false;
  std::string cpu_name;    // trimmed; "Unknown CPU" when empty
  std::string cpu_vendor;  // "Intel", "AMD" or "Unknown"
  int cores = 0;           // logical processors; 0 when unavailable
  double ram_gb = 0.0;     // decimal gigabytes, one decimal place; 0.0 when unreadable
  bool sensors_ok = false;
  std::string support_level;  // "supported", "limited" or "unsupported"
  std::vector<std::string> warnings;
  Capabilities capabilities;
  std::optional<core::capacity::CapacityProfile> capacity;  // null when it cannot be produced
};

// {"os", "os_raw", "build", ..., "capabilities": {...}, "capacity": {...} or null}.
void to_json(core::Json& j, const SystemReport& r);

// What the report is worked out from, read from the machine by system_report.
struct Facts {
  std::string os_name = "Windows";
  std::uint32_t major = 0, minor = 0, build = 0;  // all 0 when unreadable
  std::string arch;
  bool process_64bit = true;
  std::string cpu_name;  // untrimmed as read
  int cores = 0;
  std::uint64_t total_memory_bytes = 0;  // 0 when unreadable
  bool is_vm = false;
  bool sensors_ok = false;
};

// The verdict for `facts` (steps that need no machine access).
SystemReport build_report(const Facts& facts, std::optional<core::capacity::CapacityProfile> capacity);

// The report for this PC. Never throws.
SystemReport system_report() noexcept;

// Whether a row of WMI Win32_ComputerSystem, its manufacturer and model
// lower-cased and joined by a blank, names a virtual machine.
bool names_virtual_machine(const std::string& manufacturer, const std::string& model);

// Virtual machine detection through WMI Win32_ComputerSystem, cached for the
// process once a query succeeded; false without caching when COM is unusable or
// the query fails.
bool detect_vm();
// Drops the cached detection (tests run many machines in one process).
void forget_vm_cache_for_testing();

// The CPU temperature reading the hardware sensors give (degrees Celsius, or
// nothing when no sensor reading is available). The sensors register their
// reader; until then there is no reading.
using CpuTempReader = std::function<std::optional<double>()>;
// Installs `reader` (empty: none) and returns the one it replaces.
CpuTempReader set_cpu_temp_reader(CpuTempReader reader);

}  // namespace tavrin::app::compat
