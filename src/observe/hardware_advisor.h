// The hardware advisor: the large, real frame-rate losses that live in the
// firmware, the hardware or a game's own menu (a memory profile left off,
// single-channel memory, Resizable BAR off, a monitor below its refresh rate, a
// thermally throttling GPU, Intel APO, the in-game latency reducers), advised
// as cards. It detects and advises only; it changes nothing.
//
// Every card says which metric it affects, gives the value read on this PC or
// why none exists, states its effect band with the published source and date,
// carries an evidence tier and says whether it applies now and, when not, why.
// A measured value that shows no problem is shown; a reading that failed gives
// "unknown", never an invented verdict. The card rules are pure functions of
// their readings; the readers degrade to "not read" (absent or empty), never
// to a made-up value.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "observe/cpu_topology.h"
#include "observe/gpu_generation.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::observe::hardware_advisor {

using core::Json;
using cpu_topology::CpuProfile;
using gpu_generation::GpuGeneration;

// --- cards ---

struct Measured {
  Json value;  // a number
  std::string unit;
  std::string label;  // by default the value, a blank and the unit, trimmed
};
Measured measured(const Json& value, const std::string& unit,
                  std::optional<std::string> label = std::nullopt);

struct AdvisorCard {
  std::string id;        // xmp, ram, ram_channel, rebar, refresh, thermal, apo, latency_reducers, null_ultra
  std::string status;    // ok, n/a, unknown, available, misconfigured, warn, measure, minor
  std::string severity;  // high, medium, low, info
  std::string message;
  std::string metric;
  std::string band;
  std::string source;
  std::string source_date;
  std::string tier;  // "E3", "E4"
  std::optional<Measured> measured;
  std::optional<std::string> measured_reason;  // only without a measured value
  std::optional<std::string> how;              // only when the rule gives steps
  std::string affects;                         // frametime, latency, stability
  std::string measure_kind;                    // bandwidth, frames, responsiveness, none
  std::string measure_label;
  bool applies = false;
  std::optional<std::string> applies_reason;  // null when the card applies
  std::optional<Json> apo;                    // the "apo" card's extra record
};
// Keys in the card's order; `cite` repeats `source`.
void to_json(Json& j, const AdvisorCard& c);

// What a rule hands to the construction rules; unset options take the defaults by id.
struct CardSpec {
  std::string id, status, severity, message, metric, band, source, source_date, tier;
  std::optional<Measured> measured;
  std::optional<std::string> measured_reason;
  std::optional<std::string> how;
  std::optional<std::string> affects;
  std::optional<bool> applies;
  std::optional<std::string> applies_reason;
  std::optional<std::string> measure;
};
AdvisorCard card(const CardSpec& spec);

// The first sentence: trimmed, cut before the first ". " after the first
// character, at most `limit` characters, trailing full stops removed.
std::string first_sentence(std::string_view text, std::size_t limit = 160);

// --- memory ---

struct MemoryStick {
  std::string slot;
  int rated = 0;    // MT/s, 0 when not reported
  int running = 0;  // MT/s, the configured rate or else the rated one
  std::optional<int> voltage_mv;
  double capacity_gb = 0;
};

// "profile", "jedec" or absent (no voltage, or not DDR3/DDR4/DDR5).
std::optional<std::string> voltage_class(std::optional<int> mv, const std::string& generation);
// The memory cards' measured value from a bandwidth measurement (a record of
// the bandwidth micro-benchmark) or the running rate.
std::optional<Measured> bandwidth_measured(const Json* bandwidth, std::optional<int> running);
// The single "ram" card (no sticks), or "xmp" followed by "ram_channel".
std::vector<AdvisorCard> assess_ram(const std::vector<MemoryStick>& sticks, const std::string& generation,
                                    bool is_x3d, const Json* bandwidth = nullptr);

// --- GPU, display and processor ---

AdvisorCard assess_rebar(std::optional<int> bar1_mb, std::optional<int> vram_mb, const GpuGeneration& gpu);
AdvisorCard assess_refresh(std::optional<int> current_hz, std::optional<int> max_hz);
AdvisorCard assess_thermal(std::optional<double> cpu_temp, std::optional<int> gpu_temp,
                           std::optional<bool> gpu_thermal_throttle, bool is_x3d,
                           std::optional<double> sag_pct = std::nullopt);

// The Intel tuning-driver reading.
struct IntelDtt {
  std::optional<bool> present;  // absent when unreadable
  std::vector<std::string> devices;
  std::optional<std::string> reason;
};
// ("core", "14900k") or ("ultra", "285k") from a processor name.
std::optional<std::pair<std::string, std::string>> apo_model(const std::string& name);
std::string apo_tier(const CpuProfile& cpu);  // verified, limited, unsupported
AdvisorCard assess_apo(const CpuProfile& cpu, const std::optional<IntelDtt>& dtt);

std::optional<Measured> latency_measured(std::optional<double> click_p95_ms, std::optional<double> ratio);
AdvisorCard assess_latency_reducers(const GpuGeneration& gpu, std::optional<double> gpu_busy_ratio,
                                    std::optional<double> click_p95_ms);
AdvisorCard assess_null_ultra(const GpuGeneration& gpu, std::optional<double> gpu_busy_ratio);

// --- regime and summary ---

inline constexpr double GPU_BOUND_RATIO = 0.9;  // at or above: the GPU is the limit
inline constexpr double CPU_BOUND_RATIO = 0.7;  // at or below: something else is

// "gpu_bound" at >= 0.9, "cpu_bound" at <= 0.7, "balanced" between, for a
// number of at least 0; "unmeasured" for anything else (a boolean, a negative
// number, text, null). Low GPU occupancy alone does not prove a processor
// limit: the class only names the band. The upscaling advice bands a ratio
// by the same label.
std::string regime_class(const Json& ratio);
std::string regime_class(std::optional<double> ratio);

struct Regime {
  std::optional<double> gpu_busy_ratio;
  std::optional<double> click_latency_p95_ms;
  std::optional<double> fps_avg;
  std::string source = "no recent frame capture";
  std::string regime_class = "unmeasured";
};
void to_json(Json& j, const Regime& r);

// The summary strip: regime_class, regime_label, groups, counts, next.
Json summary(const std::vector<AdvisorCard>& cards, const Regime& regime);

// --- readings (read-only; each degrades to "not read") ---

// A WMI integer property: integers, whole-number text (64-bit values come as
// text) and numbers cut to whole numbers, each only when a 64-bit integer
// holds it; nothing for null, a value out of range or anything else.
std::optional<long long> wmi_int(const platform::WmiRow& row, const char* name);

// The sticks and "DDR3", "DDR4" or "DDR5" (no sticks and "DDR4" without WMI).
std::pair<std::vector<MemoryStick>, std::string> read_ram_sticks();
// The adapter the advice is about, or "".
std::string read_gpu_name();
// NVML keeps a device name in 96 bytes with its terminator.
inline constexpr std::size_t kMaxGpuNameBytes = 95;
// The NVIDIA name in nvidia-smi's answer to --query-gpu=name
// --format=csv,noheader: its first line, trimmed, when it is one plain field
// that the GPU parser calls an NVIDIA name; "" for anything else (the tool's
// own messages, which name the vendor too, among them).
std::string parse_gpu_name(std::string_view output);
// (BAR1 total MiB, video memory total MiB) from nvidia-smi -q -d MEMORY.
std::pair<std::optional<int>, std::optional<int>> parse_rebar_nvidia(std::string_view text);
std::pair<std::optional<int>, std::optional<int>> read_rebar_nvidia();
// (current Hz, highest Hz at the current resolution) of the primary display,
// both whole numbers or both absent.
std::pair<std::optional<int>, std::optional<int>> read_refresh();
// (GPU temperature in whole degrees, thermal flag) from nvidia-smi's CSV.
std::pair<std::optional<int>, std::optional<bool>> parse_gpu_thermal(std::string_view text);
std::pair<std::optional<int>, std::optional<bool>> read_gpu_thermal();
IntelDtt parse_intel_dtt(const std::vector<std::string>& names);
IntelDtt read_intel_dtt();

// The latest published frame statistics: a copy of the last capture window's
// record while it is current (at most 300 s old), else nothing; it never
// starts a capture or waits for one. Frame capture sits above system
// observation, so the program installs the reader; until it does, no capture
// counts as recent.
using FrameMetricsReader = std::function<std::optional<Json>()>;
// Installs the reader (empty: none) and answers the one it replaces.
FrameMetricsReader set_frame_metrics_reader(FrameMetricsReader reader);

// The regime of the latest frame statistics; unmeasured without any.
Regime read_regime();

// --- the advisory ---

inline constexpr const char* HONESTY =
    "These are hardware, BIOS or in-game changes Tavrin can detect but not make for you. Every band is a "
    "third-party measurement on named hardware with its date; Tavrin shows what it measured on this PC and "
    "measures again after you change something. No gain is promised, and a measured null is shown, not "
    "hidden.";

// {cpu, gpu, regime, bandwidth, cards, summary, issue_count, honesty}, read on
// the calling thread. `bandwidth`, when given, is used instead of the stored one.
Json advise(const std::optional<Json>& bandwidth = std::nullopt);

// Stores a bandwidth measurement as the last one (memory only); anything that
// is not a record clears it.
void set_bandwidth(const Json& fingerprint);
std::optional<Json> last_bandwidth();

}  // namespace tavrin::observe::hardware_advisor
