// Upscaling and frame-generation advice, and only advice: which upscalers
// (DLSS, FSR, XeSS Super Resolution) the graphics card runs, which of them a
// known title offers, which quality modes to start from at the screen's
// resolution, and whether the running game is limited by the graphics card.
// It never changes a game setting, never scans processes and never starts a
// frame capture: for the running game it takes the watcher's published
// identity of the single active session and the newest matching capture the
// frame-capture service already holds. A title catalog and the card's
// generation describe features that may exist; neither proves what an
// installed game provides, and every answer says so.
//
// The label of a measured GPU busy ratio is system observation's, shared
// with the hardware advisor. No state and no lock of its own; every call runs
// on the thread that asks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "observe/hardware_advisor.h"

namespace tavrin::gpu::upscaling_advisor {

using core::Json;
using observe::hardware_advisor::CPU_BOUND_RATIO;
using observe::hardware_advisor::GPU_BOUND_RATIO;
using observe::hardware_advisor::regime_class;

inline constexpr double FG_RECOMMENDED_BASE_FPS = 60.0;
inline constexpr double MAX_ADVICE_CAPTURE_AGE_S = 30.0;
inline constexpr int CATALOG_VERSION = 2;
// The running game's evidence looks at no more than this many cached captures.
inline constexpr std::size_t RECENT_CAPTURES_SEEN = 12;

struct TitleUpscalers {
  std::string_view exe;  // lower case
  std::string_view title;
  bool dlss;
  bool fsr;
  bool xess;
};
extern const std::array<TitleUpscalers, 13> TITLE_UPSCALERS;

struct Resolution {
  int width = 0;
  int height = 0;
};
// The primary display's size (GetSystemMetrics 0 and 1), (0, 0) when unreadable.
Resolution primary_resolution();
// "4k", "1440p", "1080p" or "unknown".
std::string resolution_band(Resolution res);
// The modes to start from in a band (an unknown band takes the "unknown" row).
std::vector<std::string> ladder(std::string_view band);
std::string effect_band(std::string_view band);

// GpuCapability of the named card, or of the inventory's only adapter.
Json gpu_capability(const std::optional<std::string>& gpu_name = std::nullopt);
// GpuRegime from a frame-capture busy ratio, else a 3D-engine percentage.
Json regime(const Json& gpu_busy_ratio = nullptr, const Json& usage_3d_pct = nullptr);
// FrameGenHint for one title.
Json frame_gen_advice(const Json& cap, const Json& base_fps = nullptr, const Json& mode_name = nullptr,
                      const Json& exe_name = nullptr);

struct AssessInputs {
  std::optional<Json> cap;        // gpu_capability() when absent
  Json gpu_util = nullptr;        // an explicit 3D-engine percentage, the labelled fallback
  std::optional<Resolution> res;  // the primary display's when absent
  Json gpu_busy_ratio = nullptr;
  Json base_fps = nullptr;  // a captured rate whose frame-generation state is unverified
  Json mode_name = nullptr;
};
// UpscalingAdvice for one named title and the measurements supplied.
Json assess(const Json& exe_name, const AssessInputs& in = {});

// True only for an advisor identity valid by every rule: active, one game,
// its pid, creation time, session and capture target all consistent.
bool valid_identity(const Json& active_game);
// The frame evidence of the running game (internal record, exposed for tests).
Json frame_evidence(const Json& active_game);
// UpscalingAdvice for the running game, or {game_running false, reason}.
Json running_advice(const std::optional<Json>& cap, const Json& active_game,
                    const std::optional<Resolution>& res = std::nullopt, const Json& mode_name = nullptr);
// The whole advisor state: the inventory, the resolution and the mode read once.
Json snapshot(const Json& active_game = nullptr);

}  // namespace tavrin::gpu::upscaling_advisor
