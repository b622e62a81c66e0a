// The display adapters Windows has registered, read only and bounded, with a
// 60-second cache. It answers which adapters exist, their names, driver
// versions and memory sizes; it never claims which adapter renders a game,
// and several adapters never imply a rendering choice. It sits with system
// observation, the lowest of its readers (the monitor; later the GPU driver
// settings).
#pragma once

#include "core/json_text.h"

namespace tavrin::observe::gpu_inventory {

using core::Json;

inline constexpr const char* CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
inline constexpr const char* SCOPE =
    "Registered display adapters; the active game rendering adapter is not observed";
inline constexpr double CACHE_S = 60.0;
inline constexpr int MAX_SUBKEYS = 64;

// {"adapters": [{"id", "name", "driver_version", "vram_gb"}], "single_adapter",
// "checked_at" (Unix seconds), "rendering_adapter_known" (always false),
// "error" (the failed open of the class key, or null), "scope"}. Answered from
// a 60-second cache (monotonic clock) unless `refresh`; a failed read is
// cached too. Every answer is a copy. Never throws for a registry failure.
Json snapshot(bool refresh = false);

// Drops the cached record (tests run many machines in one process).
void reset_for_testing();

}  // namespace tavrin::observe::gpu_inventory
