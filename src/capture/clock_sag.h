// The sustained sag of a clock series: how far the clock fell between the
// first and the last 30 s of one load window, as the median of the head
// against the median of the tail, never a single reading against a rated
// maximum. Every case in which a number would be made up (a window too short,
// too few readings at an end, a load absent at an end or changed between the
// ends) is refused with its reason. Pure: no counters, files or clock.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::capture::clock_sag {

using core::Json;

inline constexpr double HEAD_S = 30.0;
inline constexpr double TAIL_S = 30.0;
inline constexpr double MIN_WINDOW_S = 60.0;
inline constexpr int MIN_POINTS = 3;
inline constexpr double LOAD_TOLERANCE_PCT = 25.0;

struct LoadBlock {
  double head_median = 0;
  double tail_median = 0;
  std::optional<double> floor;
  double tolerance = LOAD_TOLERANCE_PCT;
};

struct ClockSagResult {
  bool available = false;
  std::optional<double> sag_pct;
  std::optional<double> head_median;
  std::optional<double> tail_median;
  int n_head = 0;
  int n_tail = 0;
  std::optional<double> window_s;
  double head_s = HEAD_S;
  double tail_s = TAIL_S;
  double min_window_s = MIN_WINDOW_S;
  std::optional<std::string> reason;
  std::optional<LoadBlock> load;
};
// Absent values are written as null; `load` only when there is one.
void to_json(Json& j, const ClockSagResult& r);

struct SagOptions {
  double head_s = HEAD_S;
  double tail_s = TAIL_S;
  double min_window_s = MIN_WINDOW_S;
  std::optional<Json> load;  // a series of [t, percent] pairs
  Json load_floor;           // counts only when it is a number
  double load_tolerance = LOAD_TOLERANCE_PCT;
};

// `points`: [t, value] pairs in any order. A pair whose time or value is not a
// number (null, a truth value, text) and anything that is not a pair is
// skipped, never counted as zero.
ClockSagResult sag(const Json& points, const SagOptions& options = {});

}  // namespace tavrin::capture::clock_sag
