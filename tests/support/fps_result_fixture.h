// A shareable before-and-after frame-rate result (FpsResult) as the benchmark
// store answers it once three windows a side are recorded around one credited
// change, for the result card's tests, fuzz seeds and bench.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::testing {

// 1790251200: Sep 24, 2026, 12:00 UTC (the same date in every time zone
// within twelve hours of it).
inline core::Json shareable_fps_result(const std::string& result_id = "0123456789abcdef0123456789abcdef") {
  return core::Json::parse(R"j({
    "schema_version": 1,
    "result_id": ")j" + result_id +
                           R"j(",
    "created_at": 1790251200.5,
    "game": {"process": "cs2.exe", "label": "Counter-Strike 2"},
    "specs": {"cpu": " AMD Ryzen 7 7800X3D 8-Core Processor ", "gpu": "NVIDIA GeForce RTX 4070",
              "ram_gb": 32, "os": "Windows 11 (build 22631)"},
    "measurement": {
      "tool": "PresentMon", "tool_line": "2.x", "window_seconds": 20,
      "aggregation": "median_of_capture_windows",
      "before": {"n": 3, "captures": [], "fps_avg": 131.66, "fps_p1": 88.55},
      "after": {"n": 3, "captures": [], "fps_avg": 143.96, "fps_p1": 92.6},
      "delta": {"fps_avg": 12.34, "fps_p1": 4.05, "fps_avg_pct": 9.37, "fps_p1_pct": 4.57},
      "noise": {"method": "two_sigma_pooled_with_absolute_floor", "fps_avg_threshold": 3.0,
                "fps_p1_threshold": 2.0}
    },
    "eligibility": {"ready": true, "positive": true, "significant": true, "attributed": true,
                    "shareable": true, "reasons": [], "excluded_windows": 0},
    "attribution": {"changes": ["Game Mode", "Hardware-accelerated GPU scheduling", "Ultimate Performance power plan"],
                    "credit_id": "c-1"},
    "verification": {"version": 1, "url": null, "display_text": null}
  })j");
}

}  // namespace tavrin::testing
