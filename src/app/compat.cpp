#include "app/compat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/com_thread.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "observe/cpu_topology.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::app::compat {
namespace {

namespace pa = platform::processor_architecture;

using core::text::lower;
using core::text::trim;

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

int level_rank(const std::string& level) { return level == "unsupported" ? 2 : level == "limited" ? 1 : 0; }

struct VmCache {
  std::mutex mutex;
  std::uint64_t installation = 0;
  std::optional<bool> value;
};
VmCache& vm_cache() {
  static VmCache c;
  return c;
}

std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
CpuTempReader& reader_slot() {
  static CpuTempReader r;
  return r;
}

bool read_sensors_ok() {
  CpuTempReader reader;
  {
    std::lock_guard lock(reader_mutex());
    reader = reader_slot();
  }
  if (!reader) return false;
  try {
    return reader().has_value();
  } catch (...) {
    return false;
  }
}

std::string read_cpu_name() {
  if (auto name = observe::cpu_topology::read_processor_name()) return *name;
  // The registry could not be used: the platform's own processor description.
  auto ident = platform::environment().get_environment_variable("PROCESSOR_IDENTIFIER");
  return ident.ok() ? ident.value : "";
}

Facts read_facts() {
  Facts f;
  auto& sys = platform::system();
  try {
    if (auto v = sys.rtl_get_version(); v.ok()) {
      f.major = v.value.major;
      f.minor = v.value.minor;
      f.build = v.value.build;
    }
  } catch (...) {
  }
  try {
    f.arch = std::string(pa::name(sys.get_native_system_info().processor_architecture));
    auto wow = sys.is_wow64_process2();
    // A process under WOW64 is 32-bit whatever the machine is.
    f.process_64bit = sizeof(void*) == 8 && (!wow.ok() || wow.value.process_machine == 0);
  } catch (...) {
  }
  try {
    f.cpu_name = read_cpu_name();
  } catch (...) {
  }
  try {
    f.cores = static_cast<int>(sys.get_active_processor_count());
  } catch (...) {
  }
  try {
    if (auto m = sys.global_memory_status_ex(); m.ok()) f.total_memory_bytes = m.value.total_phys;
  } catch (...) {
  }
  try {
    f.is_vm = f.os_name == "Windows" && detect_vm();
  } catch (...) {
  }
  f.sensors_ok = read_sensors_ok();
  return f;
}

}  // namespace

void to_json(core::Json& j, const SystemReport& r) {
  j = core::Json{
      {"os", r.os},
      {"os_raw", r.os_raw},
      {"build", r.build},
      {"arch", r.arch},
      {"is_64bit", r.is_64bit},
      {"is_vm", r.is_vm},
      {"cpu_name", r.cpu_name},
      {"cpu_vendor", r.cpu_vendor},
      {"cores", r.cores},
      {"ram_gb", r.ram_gb},
      {"sensors_ok", r.sensors_ok},
      {"support_level", r.support_level},
      {"warnings", r.warnings},
      {"capabilities",
       {{"registry_tweaks", r.capabilities.registry_tweaks},
        {"hardware_scheduling", r.capabilities.hardware_scheduling},
        {"vbs_toggle", r.capabilities.vbs_toggle},
        {"ryzenadj", r.capabilities.ryzenadj},
        {"sensors", r.capabilities.sensors},
        {"real_hardware", r.capabilities.real_hardware}}},
      {"capacity", nullptr},
  };
  if (r.capacity)
    j["capacity"] = {
        {"cores", r.capacity->cores}, {"ram_gb", r.capacity->ram_gb}, {"tier", r.capacity->tier}};
}

bool names_virtual_machine(const std::string& manufacturer, const std::string& model) {
  static constexpr std::array<const char*, 7> kWords{"vmware", "virtualbox", "kvm",    "qemu",
                                                     "xen",    "hyper-v",    "virtual"};
  std::string text = lower(manufacturer + " " + model);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](const char* w) { return text.find(w) != std::string::npos; });
}

bool detect_vm() {
  if (!core::com_thread::ensure_com()) return false;
  auto& cache = vm_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.installation != platform::installation()) cache.value.reset();
    if (cache.value) return *cache.value;
  }
  auto rows = platform::wmi().query("ROOT\\CIMV2", "SELECT Manufacturer, Model FROM Win32_ComputerSystem");
  if (!rows.ok()) return false;
  bool vm = std::any_of(rows.value.begin(), rows.value.end(), [](const platform::WmiRow& row) {
    return names_virtual_machine(row.text("Manufacturer"), row.text("Model"));
  });
  std::lock_guard lock(cache.mutex);
  cache.installation = platform::installation();
  cache.value = vm;
  return vm;
}

void forget_vm_cache_for_testing() {
  std::lock_guard lock(vm_cache().mutex);
  vm_cache().value.reset();
}

CpuTempReader set_cpu_temp_reader(CpuTempReader reader) {
  std::lock_guard lock(reader_mutex());
  return std::exchange(reader_slot(), std::move(reader));
}

SystemReport build_report(const Facts& f, std::optional<core::capacity::CapacityProfile> capacity) {
  SystemReport r;
  const bool windows = f.os_name == "Windows";
  r.os_raw = f.os_name;
  r.build = static_cast<int>(f.build);
  if (!windows)
    r.os = f.os_name;
  else if (f.build >= 22000)
    r.os = "Windows 11";
  else if (f.major == 10)
    r.os = "Windows 10";
  else
    r.os = "Windows (build " + std::to_string(f.build) + ")";
  r.arch = f.arch;
  r.is_64bit = (f.arch == "AMD64" || f.arch == "x86_64" || f.arch == "ARM64") && f.process_64bit;
  r.is_vm = windows && f.is_vm;
  r.cpu_name = trim(f.cpu_name);
  if (r.cpu_name.empty()) r.cpu_name = "Unknown CPU";
  std::string folded = lower(r.cpu_name);
  r.cpu_vendor = folded.find("intel") != std::string::npos ? "Intel"
                 : folded.find("amd") != std::string::npos ? "AMD"
                                                           : "Unknown";
  r.cores = f.cores;
  r.ram_gb = std::round(static_cast<double>(f.total_memory_bytes) / 1e9 * 10.0) / 10.0;
  r.sensors_ok = f.sensors_ok;

  std::string level = "supported";
  auto lower_to = [&](const std::string& to) {
    if (level_rank(to) > level_rank(level)) level = to;
  };
  if (!windows) {
    level = "unsupported";
    r.warnings.push_back(f.os_name + " is not supported \u2014 Tavrin is Windows-only.");
  } else {
    if (f.build > 0 && f.build < 19041) {
      lower_to("limited");
      r.warnings.push_back(
          "Windows build older than 2004 \u2014 some optimizations (HAGS, sensors) won't apply.");
    }
    if (f.arch == "ARM64") {
      lower_to("limited");
      r.warnings.push_back("Windows on ARM \u2014 native tuning calls are untested and may not apply.");
    }
    if (!r.is_64bit) {
      lower_to("unsupported");
      r.warnings.push_back("32-bit Windows is not supported \u2014 a 64-bit OS is required.");
    }
    if (r.is_vm) {
      lower_to("limited");
      r.warnings.push_back(
          "Virtual machine detected \u2014 hardware sensors and many optimizations won't affect real "
          "hardware.");
    }
    if (f.total_memory_bytes > 0 && r.ram_gb < 4.0)
      r.warnings.push_back("Only " + one_decimal(r.ram_gb) +
                           " GB RAM \u2014 Tavrin runs, but consider the low-RAM tips for best results.");
    if (!r.sensors_ok)
      r.warnings.push_back(
          "Hardware temperature sensor not exposed by this system \u2014 temps may show '--'.");
  }
  r.support_level = level;

  r.capabilities.registry_tweaks = windows;
  r.capabilities.hardware_scheduling = windows && f.build >= 19041;
  r.capabilities.vbs_toggle = windows && f.build >= 22000;
  r.capabilities.ryzenadj = r.cpu_vendor == "AMD";
  r.capabilities.sensors = r.sensors_ok;
  r.capabilities.real_hardware = !r.is_vm;
  r.capacity = std::move(capacity);
  return r;
}

SystemReport system_report() noexcept {
  try {
    Facts facts = read_facts();
    std::optional<core::capacity::CapacityProfile> capacity;
    try {
      capacity = core::capacity::profile();
    } catch (...) {
    }
    return build_report(facts, std::move(capacity));
  } catch (...) {
    try {
      return build_report(Facts{}, std::nullopt);
    } catch (...) {
      return SystemReport{};
    }
  }
}

}  // namespace tavrin::app::compat
