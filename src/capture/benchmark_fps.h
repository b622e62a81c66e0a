// The FPS before-and-after result: the system's proof of a frame-rate gain in a
// real game. The player records at least three capture windows of the running
// game before a change and three after it; the result compares the medians of
// the windows' average frame rate and 1 % low, gates the gain by a noise
// threshold measured from the windows themselves, and credits it to the system
// only when the system's own protected change record shows a change between
// the two sides. Only a ready, positive, significant and attributed result is
// shareable.
//
// The draft lives in the results document (key "fps_vouch", beside the history
// "fps_vouch_history") and is updated under the store lock; the change-record
// fingerprint of a window is taken before the lock. fps_result reads without
// the lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/benchmark_results.h"

namespace tavrin::capture::benchmark {

inline constexpr int FPS_SCHEMA_VERSION = 1;
inline constexpr int FPS_MIN_WINDOWS = 3;  // also the most windows that count on one side
inline constexpr int FPS_MAX_STORED_WINDOWS = 12;
inline constexpr double FPS_MAX_SPAN_S = 10800.0;
inline constexpr std::size_t FPS_HISTORY_MAX = 200;
inline constexpr std::size_t FPS_EXCLUDED_MAX = 80;

// One change credited between the before and the after side.
struct FpsCredit {
  std::string id;
  std::string value;
  std::string label;
};

// What the result needs of the change attribution of shared results, which
// sits above this library and is handed in by the program: the fingerprint of
// the protected change record ({"ok", "digest", "changes"} or {"ok": false,
// "reason"}), the changes credited between two fingerprints' `changes` maps,
// and one identity for a list of credits (nothing for none). Without it every
// window is unattributable.
struct ChangeAttribution {
  std::function<Json()> current_changes;
  std::function<std::vector<FpsCredit>(const Json& before, const Json& after)> credited;
  std::function<std::optional<std::string>(const std::vector<FpsCredit>&)> credit_id;
};
void set_change_attribution(ChangeAttribution attribution);

// The primary graphics adapter's name for the result's specs ("" on any
// failure); by default the first video controller WMI lists. Tests hand in
// their own; an empty function restores the default.
void set_gpu_name_reader(std::function<std::string()> reader);

// `record_fps_capture`: adds one successful capture (a CaptureResult as JSON)
// as a window of `role` ("before" or "after"); (ok, message).
std::pair<bool, std::string> record_fps_capture(const std::string& role, const Json& capture_result,
                                                const std::string& game_label = "");
// `exclude_fps_capture`: marks a recorded window as not counting; true when it
// is marked and saved, or was marked already.
bool exclude_fps_capture(const std::string& capture_id, const std::string& reason);
// `fps_result`: the current FpsResult; never writes, never raises.
Json fps_result();
Json fps_result_of(const Json& document);
// `reset_fps_result`: archives the draft and starts an empty one; the new
// result_id, or nothing when the document could not be saved.
std::optional<std::string> reset_fps_result();
// `fps_display_floor`: the value floored to one decimal (67.98 gives 67.9);
// nothing for nothing.
std::optional<double> fps_display_floor(std::optional<double> value);

// `_median_sd`: the median (mean of the two middle values for an even count)
// and the sample standard deviation (0.0 for one value); (0, 0) for none.
std::pair<double, double> median_sd(std::vector<double> values);

}  // namespace tavrin::capture::benchmark
