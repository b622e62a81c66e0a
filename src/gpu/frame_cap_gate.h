// The driver frame cap's evidence gate: a cap goes live only after a paired
// test on this PC (cap off, cap on, in the same game and scene) measured a
// PC-latency win beyond the measured noise, with the cap-off arm GPU-bound and
// no 1 % low regression, and only for the adapter, driver and cap that test
// ran with.
//
// `evaluate_ab` is the pure decision over the pairs and the noise floors;
// `record_gate` writes a passing evaluation as the gate file, bound to the
// adapter's identity and the measured cap; `check_gate`, which every live
// apply asks, reads the file again, re-evaluates its own measurements against
// floors no lower than AB_MIN_FLOOR and compares the identity and the cap.
// The gate fails closed: anything it cannot prove reads as pending, and
// nothing here raises to its callers.
//
// Elevated, the gate file lives in the administrator-only state folder (the
// copy in the data folder is never read); otherwise in the data folder. The
// answer is computed per call (a file read and an nvidia-smi run), so a driver
// update closes the gate at once. No locks of its own: the guided test is the
// only writer, and the atomic replacement means a reader sees the old file or
// the new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tavrin::gpu::frame_cap {

using core::Json;

inline constexpr int AB_GATE_SCHEMA_VERSION = 2;
// The latency metrics that can carry the win, in order of preference (the
// second serves when input is not tracked).
inline constexpr std::array<std::string_view, 2> AB_WIN_METRICS = {"click_latency_p95_ms",
                                                                   "gpu_latency_avg_ms"};
inline constexpr double AB_PRECONDITION_GPU_BUSY = 0.9;
inline constexpr std::string_view AB_GUARDRAIL_METRIC = "fps_p1";
inline constexpr int AB_MIN_PAIRS = 3;
inline constexpr std::int64_t MIN_CAP_FPS = 30;
inline constexpr std::int64_t MAX_CAP_FPS = 1023;  // the driver's FRL_FPS_MAX
inline constexpr const char* AB_GATE_FILE = "frame_cap_ab_gate.json";
// The data folder's copy is read up to this size (the administrator-only
// folder's reader has its own 65536-byte cap).
inline constexpr std::size_t MAX_GATE_BYTES = 4194304;

// The smallest noise floor a gate file may carry, per metric; nullopt for a
// metric without one.
std::optional<double> ab_min_floor(std::string_view metric);
// The thirteen keys a gate file must hold, and the five pair metrics it keeps.
const std::array<std::string_view, 13>& AB_REQUIRED();
const std::array<std::string_view, 5>& AB_PAIR_METRICS();

inline constexpr const char* PENDING_TEXT =
    "Pending: paired PresentMon captures on this PC (cap off vs on, same game and scene, at least 3 "
    "counterbalanced pairs) must show a PC-latency win on click_latency_p95_ms (or gpu_latency_avg_ms "
    "without input tracking) beyond the measured noise floor, with the cap-off arm GPU-bound (gpu_busy_ratio "
    "0.90 or more) and no fps_p1 regression, before the cap goes live. The recorded artifact must match this "
    "GPU and driver.";

// The adapter a gate is bound to: name and driver version, either absent when
// they could not be read.
struct GpuIdentity {
  std::optional<std::string> gpu;
  std::optional<std::string> driver;
  bool operator==(const GpuIdentity&) const = default;
};

using IdentityReader = std::function<GpuIdentity()>;
// Returns the gate record; raises when it is missing or unreadable.
using GateReader = std::function<Json()>;
// Writes the gate record; raises on failure.
using GateWriter = std::function<void(const Json&)>;

// A number of the gate: an integer or a finite fraction, never a boolean.
bool is_num(const Json& v);
// An integer (not a boolean) from MIN_CAP_FPS to MAX_CAP_FPS.
bool valid_cap(const Json& fps);

// The evaluation record of paired captures ({"off": metrics, "on": metrics})
// against noise floors (metric -> floor). Pure.
Json evaluate_ab(const Json& pairs, const Json& thresholds);

// The gate record as written, or the failing evaluation record with its
// reasons. `ident` is a ready identity, else `ident_fn` (default
// gpu_identity) is asked; `write` defaults to write_gate of AB_GATE_FILE.
// Never raises.
Json record_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                 const std::optional<GpuIdentity>& ident, const Json& cap_fps,
                 const IdentityReader& ident_fn = {}, const GateWriter& write = {});

// {"passed": bool, "detail"} and, for a file measured with another cap,
// "tested_fps". `fps` is the cap about to be set (nullopt: any recorded cap);
// `read` defaults to read_gate of AB_GATE_FILE, `ident_fn` to gpu_identity.
// Never raises.
Json check_gate(std::optional<std::int64_t> fps = std::nullopt, const GateReader& read = {},
                const IdentityReader& ident_fn = {});

// Whether the record's own measurements still pass against its floors (none
// below AB_MIN_FLOOR) with the same win metric and pair count.
bool evidence_holds(const Json& record);

// The parsed gate file `name`; raises GateMissing when there is none and
// std::runtime_error when it cannot be read or parsed.
class GateMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
Json read_gate(std::string_view name = AB_GATE_FILE);
// The gate record of a file's text (at most MAX_GATE_BYTES, NaN and repeated
// keys refused); raises std::runtime_error for anything else.
Json parse_gate(std::string_view text);
// Writes `record` as the gate file `name`, atomically; raises on failure.
void write_gate(const Json& record, std::string_view name = AB_GATE_FILE);
// Where the gate file `name` lives for this process.
std::string gate_path(std::string_view name = AB_GATE_FILE);

// The identity in nvidia-smi's answer to --query-gpu=name,driver_version
// --format=csv,noheader: the first line (ended by CR or LF) split at commas,
// each field trimmed
// (a missing second field is empty); both absent for an empty answer.
GpuIdentity parse_gpu_identity(std::string_view output);
// The first NVIDIA adapter's identity through the trusted nvidia-smi; both
// absent on any failure.
GpuIdentity gpu_identity();

}  // namespace tavrin::gpu::frame_cap
