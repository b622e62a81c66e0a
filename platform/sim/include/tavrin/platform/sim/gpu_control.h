// Test control of the simulated NVIDIA GPUs that nvml.dll and the nvidia-smi
// stand-in both report: the GPUs (first in PCI bus order first) with their
// telemetry, the driver's reason-field spelling and optional NVML exports, and
// in-process NVML faults (a status per export, a call that hangs until
// released) with the record of NVML calls. The GPU and driver state is machine
// state under the installed sim platform's root (every process on it sees it);
// faults and counts are this process's. nvml.dll itself is present exactly when
// the file C:\Windows\System32\nvml.dll exists on the sim's drive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::sim::gpu_control {

// One GPU. An absent value is one the driver reports as not available
// ("[N/A]" from nvidia-smi, status 3 from NVML).
struct Gpu {
  std::string name = "NVIDIA GeForce RTX 4060 Laptop GPU";
  std::optional<double> clock_mhz = 2370;
  std::optional<double> clock_max_mhz = 3105;
  std::optional<double> power_w = 46.92;
  std::optional<double> power_limit_w = 115.0;
  std::optional<double> temp_c = 61;
  // The active clock-reason bitmask (0x4 software power cap, 0x8 hardware
  // slowdown, 0x20 software thermal, 0x40 hardware thermal).
  std::optional<std::uint64_t> reasons = 0;
  // The totals nvidia-smi -q -d MEMORY reports, in MiB: the frame buffer (video
  // memory) and the BAR1 aperture (256 without Resizable BAR).
  std::optional<double> fb_total_mib = 8188;
  std::optional<double> bar1_total_mib = 8192;
};

struct Driver {
  // The reason-field names nvidia-smi knows: "event" (clocks_event_reasons.*)
  // or "throttle" (clocks_throttle_reasons.*, older drivers); the other
  // spelling is an unknown field (exit code 255).
  std::string reasons_spelling = "event";
  // Which optional reasons exports nvml.dll has.
  bool nvml_event_reasons = true;
  bool nvml_throttle_reasons = true;
};

// Replaces the machine's GPUs (an empty list: no NVIDIA GPU) and driver.
void set_gpus(const std::vector<Gpu>& gpus);
void set_driver(const Driver& driver);
std::vector<Gpu> gpus();

// NVML faults of this process. `fail` makes every later call of the export
// (e.g. "nvmlInit_v2", "nvmlDeviceGetClockInfo") answer `status` (0: normal
// again). `hang` makes its later calls block until `release`; calls already
// blocked then return normally.
void fail(std::string_view export_name, std::uint32_t status);
void hang(std::string_view export_name);
void release();
// How many calls are blocked in a hang right now.
int hung_calls();

struct Calls {
  int loads = 0;                        // successful loads of nvml.dll
  std::vector<std::string> load_paths;  // every path a load was asked for
  std::vector<std::uint32_t> load_flags;
  std::map<std::string, int> by_export;  // calls per export name
  int initialised = 0;                   // nvmlInit_v2 successes minus nvmlShutdown successes
};
Calls calls();

}  // namespace tavrin::platform::sim::gpu_control
