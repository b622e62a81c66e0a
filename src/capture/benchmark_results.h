// The benchmark's results store and comparison: one JSON document in the
// user's data folder ("benchmark_results.json") with the latest stored
// baseline and after runs of the responsiveness benchmark, the permanent
// original reference (the first run ever stored, or a stock recapture), the
// measured noise record and the FPS before-and-after draft with its history
// (capture/benchmark_fps.h). The comparison diffs the two stored runs and gates
// every delta by its measured noise threshold, so that a change inside
// run-to-run variance reads as within noise, never as a gain or a loss.
//
// Every update is a read, change and write of the whole document under the
// store lock, a leaf lock (only the file commit lock is taken inside it);
// measurements are taken before it. Reads take no lock: a writer replaces the
// document atomically.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/benchmark.h"

namespace tavrin::capture::benchmark {

inline constexpr const char* BASELINE_FILE = "benchmark_results.json";
// The document is read without following links and no larger than this; a
// larger one counts as damaged.
inline constexpr std::size_t RESULTS_MAX_BYTES = 8388608;
// Signs of prior optimization from which a PC counts as already tweaked.
inline constexpr int ALREADY_TWEAKED_SIGNS = 3;

// The seven signs of prior optimization found on this PC, in the order they are
// checked. A registry value or a tool answer that cannot be read gives no sign.
std::vector<std::string> prior_optimization_signs();
// (number of signs, the signs).
std::pair<int, std::vector<std::string>> detect_prior_optimization();

// {"cpu", "ram_gb", "os"}: the processor's name, total memory in decimal
// gigabytes rounded to an integer, the platform text; an empty object when
// they cannot be read.
Json machine_specs();

}  // namespace tavrin::capture::benchmark
