// GPU clock, power, temperature and throttle-reason telemetry of the first
// NVIDIA GPU, for the benchmark observer to record beside a capture: with a
// sustained clock sag, the driver's own reason flags tell a thermally or
// power-limited run from a GPU-bound one.
//
// Two readers give the same GpuTelemetryReading: NVML (nvml.dll from System32,
// in this process, sampled every second) and nvidia-smi (System32's tool run as
// a measured child, every 5 s), the fallback when NVML is absent or any step of
// its opening fails. AMD's metrics path is switched off. A field the driver
// does not report is absent, never 0; a failing reader answers an unavailable
// reading with its reason and never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::platform {
class NvmlLibrary;
}

namespace tavrin::observe::gpu_telemetry {

using core::Json;

// ---- Constants ----------------------------------------------------------------

inline constexpr double CALL_TIMEOUT_S = 5.0;  // nvidia-smi time-out; longest wait for the NVML lock
inline constexpr double SAMPLE_INTERVAL_S = 1.0;
inline constexpr double MAX_AGE_S = 3.0;
inline constexpr double NVIDIA_SMI_INTERVAL_S = 5.0;
inline constexpr double NVIDIA_SMI_MAX_AGE_S = 12.0;
inline constexpr double DECLARED_COST_S = 0.06;  // declared CPU of one nvidia-smi run (not measured)
inline constexpr const char* GOVERNOR_LOOP = "benchmark_observer_gpu";
inline constexpr const char* kChildLabel = "nvidia-smi";  // the child-CPU ledger's label of every run

// The GPU temperatures a sensor can plausibly report, in whole degrees Celsius;
// anything outside (a placeholder, a cut or garbled cell) is unknown.
inline constexpr int kMinGpuTempC = 1;
inline constexpr int kMaxGpuTempC = 150;

inline constexpr const char* kEventReasons = "clocks_event_reasons";
inline constexpr const char* kThrottleReasons = "clocks_throttle_reasons";

// "{System32}\nvidia-smi.exe" (the allow-listed tool) and "{System32}\nvml.dll".
std::string nvidia_smi_exe();
std::string nvml_dll();

// The nvidia-smi query fields, current and older drivers' spelling.
const std::vector<std::string>& QUERY_FIELDS_EVENT();
const std::vector<std::string>& QUERY_FIELDS_THROTTLE();

// NVML's reason bits and codes.
inline constexpr std::uint64_t kReasonSwPowerCap = 0x4;
inline constexpr std::uint64_t kReasonHwSlowdown = 0x8;
inline constexpr std::uint64_t kReasonSwThermal = 0x20;
inline constexpr std::uint64_t kReasonHwThermal = 0x40;

// ---- The reading ----------------------------------------------------------------

struct GpuTelemetryReading {
  bool available = false;
  std::optional<std::string> reason;                // absent when available
  std::optional<std::string> source;                // "nvml", "nvidia-smi" or "adlx"
  std::optional<std::string> reasons_header;        // the reason-field spelling that answered
  std::optional<int> gpu_count;                     // GPUs the reader saw (the reading is of the first)
  std::optional<std::vector<std::string>> missing;  // names of the fields that carried no value
  std::optional<double> clock_mhz;
  std::optional<double> clock_max_mhz;
  std::optional<double> clock_pct_of_max;  // one decimal
  std::optional<double> power_w;
  std::optional<double> power_limit_w;
  std::optional<double> power_limit_pct;  // one decimal
  std::optional<int> temp_c;              // whole degrees, fraction dropped
  std::optional<bool> thermal_flag;       // hardware or software thermal slowdown
  std::optional<bool> hw_thermal_flag;
  std::optional<bool> sw_thermal_flag;
  std::optional<bool> power_cap_flag;
  std::optional<bool> hw_slowdown_flag;
  std::optional<std::uint64_t> reasons_active;
  // Set by the sampler: the clock at the end of the call, and the age when served.
  std::optional<double> t;
  std::optional<double> age_s;

  // The record in key order; every value field present (null when absent),
  // `reasons_header` only in available readings, `gpu_count`, `missing`, `t`
  // and `age_s` only when set.
  Json to_dict() const;
};

// The unavailable form: the reason, `source` "nvidia-smi" unless given, every
// value absent.
GpuTelemetryReading unavailable(std::string reason, std::optional<std::string> source = "nvidia-smi");

// ---- nvidia-smi -------------------------------------------------------------------

// nvidia_smi_exe(), "--query-gpu=" + the fields joined by commas, "--format=csv,nounits".
std::vector<std::string> nvidia_smi_argv(const std::vector<std::string>& fields);
// One reading from nvidia-smi's CSV answer (columns matched by header name).
GpuTelemetryReading parse_nvidia_smi(std::string_view text);
// One nvidia-smi reading, trying the remembered spelling first; never throws.
GpuTelemetryReading read_nvidia();
// Drops the remembered spelling.
void forget_field_order();
// Test seam: the time-out of one nvidia-smi run (CALL_TIMEOUT_S until set; 0
// puts it back), so a test on a loaded machine does not mistake a slow start
// for a hang, and a hang test does not wait the full time.
void set_call_timeout_for_testing(double seconds);

// ---- Vendors ------------------------------------------------------------------------

// The switched-off AMD reading (`source` "adlx").
GpuTelemetryReading read_amd();

struct Availability {
  bool available = false;
  std::optional<std::string> vendor;  // "nvidia"
  std::optional<std::string> tool;    // nvidia-smi's path when present, else NVML's
  std::optional<std::string> nvml;    // NVML's path when present
  std::optional<std::string> reason;
  Json to_dict() const;
};
// From file checks only: nothing is loaded or run.
Availability availability();
// read_nvidia() when availability names NVIDIA, else unavailable with its reason.
GpuTelemetryReading read_vendor();

// ---- NVML ---------------------------------------------------------------------------

// Why NVML at `path` may not be loaded, or nothing: the path must be absolute,
// inside the real System32 folder, and replaceable only by administrators and
// SYSTEM (an undecidable answer counts as no).
std::optional<std::string> nvml_path_refusal(std::string_view path);

// nvml.dll from nvml_dll() after the path check, its exports bound. Throws
// NvmlError with the refusal or the load's Windows error.
std::shared_ptr<platform::NvmlLibrary> load_nvml_binding();

class NvmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One use of NVML on GPU 0 (the same GPU as nvidia-smi's first row: both list
// GPUs in PCI bus order), from open to close. Its lock serialises every NVML
// call; read and close wait for it only with a time limit, because an NVML
// call cannot be interrupted. Closed once, never reopened.
class NvmlReader {
 public:
  inline static constexpr const char* source = "nvml";
  inline static constexpr double kCloseWaitS = 2.0;

  // `binding`: a loaded library; none loads nvml_dll() at open.
  explicit NvmlReader(std::shared_ptr<platform::NvmlLibrary> binding = nullptr);
  ~NvmlReader();
  NvmlReader(const NvmlReader&) = delete;
  NvmlReader& operator=(const NvmlReader&) = delete;

  // Initialises NVML, opens GPU 0 and takes a first reading that must carry an
  // SM clock. Throws NvmlError; a failure after the init shuts NVML down again.
  void open();
  // One reading; never throws. Waits at most CALL_TIMEOUT_S for the lock.
  GpuTelemetryReading read();
  // Shuts NVML down once; waits at most kCloseWaitS for the lock, else
  // leaves NVML initialised.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Stalled sampler workers --------------------------------------------------------

// What the stalled list knows of a sampler's worker: whether it has ended.
// Written only under the list's own lock.
struct SamplerWorker {
  bool ended = true;
};

// The samplers that were stopped but whose worker has not ended (a driver
// call did not return); while any is listed, no reader is opened.
std::vector<std::shared_ptr<SamplerWorker>> stalled_workers();
// Nothing when the list is empty, else why nothing may be started now.
std::optional<std::string> stalled_reason();
// For the sampler: lists a worker unless it has ended or is listed already.
void register_stalled(const std::shared_ptr<SamplerWorker>& worker);
// For the sampler: the worker ended; it leaves the list.
void worker_exited(const std::shared_ptr<SamplerWorker>& worker);
// For the sampler: a worker is starting (its ended flag cleared).
void worker_starting(const std::shared_ptr<SamplerWorker>& worker);

// ---- Choosing a reader ---------------------------------------------------------------

struct ReaderChoice {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::function<GpuTelemetryReading()> read;  // empty when nothing was opened
  std::function<void()> close;                // empty for nvidia-smi
  std::optional<double> interval_s;
  std::optional<double> max_age_s;
  std::optional<std::string> governor_kind;  // "poll" or "declared"
  std::optional<double> declared_cost_s;
  std::optional<std::string> nvml_reason;  // why NVML is not used
  std::optional<std::string> tool;         // the DLL or tool used
};

// NVML when it loads and opens, else nvidia-smi, else unavailable; nothing at
// all while a stalled worker is listed. Never throws.
ReaderChoice open_reader();

}  // namespace tavrin::observe::gpu_telemetry
