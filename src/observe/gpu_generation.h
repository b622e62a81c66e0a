// A graphics card's marketing name turned into its vendor, family, series and
// model, and the capability flags the advisors gate on (Resizable BAR, the
// DLSS features, the FSR version, the XeSS path). A substring test cannot
// tell an RTX 2060 SUPER from an RTX 4070, so every capability is keyed on
// the parsed generation; what the name does not settle stays unknown rather
// than guessed. Pure: a name in, a record out. It sits with system
// observation, the lowest of its readers (the hardware advisor; later the GPU
// driver settings and advice).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_text.h"

namespace tavrin::observe::gpu_generation {

using core::Json;

// RTX/GTX/RX series are whole numbers (20, 16, 6000); Arc series are a letter ("A", "B").
using Series = std::variant<std::monostate, int, std::string>;

struct GpuGeneration {
  std::string name = "Unknown GPU";  // the cleaned name
  std::string vendor = "unknown";    // nvidia, amd, intel or unknown
  std::string family = "other";      // rtx, gtx, rx, arc, core_ultra_igpu or other
  Series series;
  std::optional<int> model;
  std::optional<bool> rebar_capable;  // absent when the name does not settle it
  bool dlss_sr = false;
  bool dlss_fg = false;
  bool dlss_mfg = false;
  bool dlss_transformer_fp8 = false;
  bool fsr = true;
  std::string fsr_version = "3.1.5";
  bool fsr_frame_gen = true;
  bool xess = true;
  bool xess_xmx = false;
  bool xess_frame_gen = true;
};
// Every key always present, in the record's order; an absent value is null.
void to_json(Json& j, const GpuGeneration& g);

// The record for a name. White-space runs collapse to one blank and the ends
// are trimmed; an empty name asserts no upscaler at all.
GpuGeneration parse(std::string_view name);
// The same for any JSON value: null counts as "", a string as itself,
// anything else as its JSON text.
GpuGeneration parse(const Json& name);

// A short label for messages: "RTX 20-series", "Arc A-series",
// "Core Ultra integrated Arc", else the name ("this GPU" when it has none).
std::string label(const GpuGeneration& g);

}  // namespace tavrin::observe::gpu_generation
