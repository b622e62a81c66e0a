// The guided frame-cap test: the measurement that opens the frame cap's A/B
// evidence gate (frame_cap_gate.h) on this PC, run with the player in the game.
//
// A preflight that writes nothing names every reason the test cannot start
// now. A run then waits a lead-in, makes an A/A block of three pairs of
// captures with the cap off in both (this PC's own run-to-run variation, the
// noise floors), then four A/B pairs in counterbalanced random order, every
// capture a 20-second verification capture of the running game after a 3 s
// settle. The cap-on arm goes through the frame cap's test arm
// (frame_cap::apply_test_arm, every apply gate but the A/B gate) and is put
// back with frame_cap::revert right after its capture, also after a failed
// capture, an error or a cancel. The verdict is evaluate_ab over the pairs and
// floors plus two checks of the cap's own effect; only a measured win is
// recorded (frame_cap::record_ab_gate), anything else records nothing.
//
// Outcomes are codes (PREFLIGHT, REASONS) worded in one place here; the frame
// cap words a refused arm with REASONS too.
//
// Threads: one test at a time, on a detached daemon thread "TavrinFrameCapTest"
// that nothing joins; it notices the application closing (Services) at the
// next step boundary and at the next arm admission. _LOCK is a leaf that
// guards only the run record: never held while the driver is written, a
// capture runs or the frame-cap status is read; arm_refusal takes it inside
// the admission lock the test arm holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/presentmon_run.h"
#include "core/json_text.h"
#include "gpu/frame_cap_gate.h"

namespace tavrin::gpu::frame_cap_test {

using core::Json;

inline constexpr int AA_PAIRS = 3;
inline constexpr int AB_PAIRS = frame_cap::AB_MIN_PAIRS > 4 ? frame_cap::AB_MIN_PAIRS : 4;
inline constexpr int TOTAL_CAPTURES = 2 * (AA_PAIRS + AB_PAIRS);
inline constexpr double CAPTURE_S = 20.0;
inline constexpr double SETTLE_S = 3.0;
inline constexpr double LEAD_IN_S = 15.0;
inline constexpr double CAP_SLACK = 1.03;
inline constexpr double CAP_SLACK_FPS = 1.0;
// The planned length in whole minutes: 15 + 14 x (20 + 3) seconds.
inline constexpr int PLANNED_MINUTES =
    static_cast<int>((LEAD_IN_S + TOTAL_CAPTURES * (CAPTURE_S + SETTLE_S)) / 60.0 + 0.5);
// The metrics that get a noise floor, in the order they are measured; each
// floor is at least frame_cap::ab_min_floor of its metric.
inline constexpr std::array<std::string_view, 3> FLOOR_METRICS = {"click_latency_p95_ms",
                                                                  "gpu_latency_avg_ms", "fps_p1"};
inline constexpr const char* THREAD_NAME = "TavrinFrameCapTest";
inline constexpr const char* MEASURING_LABEL = "frame-cap test";
inline constexpr const char* PHASE_LEAD_IN = "Getting ready: go back to your game";
inline constexpr const char* PHASE_ON = "Measuring with the cap on";
inline constexpr const char* PHASE_OFF = "Measuring with the cap off";
inline constexpr const char* PHASE_JUDGING = "Checking the results";
inline constexpr const char* NOTHING_SAVED = " The cap stays off and nothing was saved.";
inline constexpr const char* NOT_RUNNING = "No frame-cap test is running.";
inline constexpr const char* INTERRUPTED_MESSAGE =
    "A frame-cap test was interrupted while the test cap was on. Press Revert to put your setting back.";
// The arm refused because the remote configuration's service switch withholds
// new changes.
inline constexpr const char* CHANGES_PAUSED = "changes_paused";

// Code -> the sentence shown to the player.
using Table = std::vector<std::pair<std::string_view, std::string_view>>;
// Refusals before a start.
const Table& PREFLIGHT();
// Why a test stopped or did not win.
const Table& REASONS();
// The sentence of a code in a table; nullopt when it has none.
std::optional<std::string> preflight_sentence(std::string_view code);
std::optional<std::string> reason_sentence(std::string_view code);

// One guided test. Compared by identity, never by value: only the very
// session of the running test is current.
struct Session {
  std::string game;  // the executable name, trimmed
  std::int64_t fps = 0;
  Json target;  // the admitted {pid, created, name, path}, or null
  double started = 0;
};

// A capture of `seconds` of the process named `process`.
using CaptureFn =
    std::function<capture::CaptureResult(double seconds, const std::string& process, bool verification)>;

// What the program hands in at start-up (absent in tests): whether the
// application is closing (a failure to ask counts as not closing), and the
// capture a start without its own uses (empty: frame capture's).
struct Services {
  std::function<bool()> is_closing;
  CaptureFn capture;
};
// Replaces the services and answers the previous ones.
Services set_services(Services services);

// {"ok": true} or {"ok": false, "reason": a PREFLIGHT code, "message"}; with
// `check_fps` false the two cap checks are skipped. Writes nothing; the
// admitted process never shows in the answer.
Json preflight(const Json& game, const Json& fps = nullptr, bool check_fps = true);
using SleepFn = std::function<void(double seconds)>;
// 64 random bits; the A/B order's source.
using RandomFn = std::function<std::uint64_t()>;

struct StartOptions {
  CaptureFn capture_fn;             // default: a verification capture of frame capture
  SleepFn sleep_fn;                 // default: a wait on the run's cancel event
  std::function<void()> on_finish;  // exactly once when a started test ends
  RandomFn rng;                     // default: the platform's random source
  bool background = true;           // on THREAD_NAME, else on the caller's thread
  double lead_in_s = LEAD_IN_S;     // 0 or less: none
};

// Runs the preflight with both cap checks and starts the test: {"ok": true},
// the refusal as it is, or {"ok": false, "reason": "error", "message"} when
// the thread could not be started.
Json start(const Json& game, const Json& fps, StartOptions options = {});
// {state, step, total, phase, result, game, fps, capture_seconds, captures,
// minutes, interrupted, interrupted_message}. Read-only.
Json status();
// {"ok": true} when a running test was told to stop, else {"ok": false,
// "reason": NOT_RUNNING}.
Json cancel();
// Whether `test` is the session of the test running now. Takes only _LOCK.
bool is_current(const Session& test);
// "" when the cap-on arm may be written now, else a REASONS code. Asked under
// the admission lock, right before every arm write.
std::string arm_refusal(const Session& test);

// ---- The pure parts of a run ------------------------------------------------------------

struct Step {
  bool ab = false;  // the A/B block, else the A/A block
  int pair = 0;
  bool on = false;  // the cap-on arm
};
struct Plan {
  std::vector<bool> order;  // per A/B pair: its cap-on capture first
  std::vector<Step> steps;
};
Plan make_plan(const RandomFn& rng);

struct Reading {
  Step step;
  Json metrics;
};
// The floor of each metric every A/A pair holds in both captures.
Json noise_floors(const std::vector<Reading>& aa);
// The judged result of the readings of a whole plan; `record` is the frame
// cap's record_ab_gate, asked only for a win.
using RecordFn =
    std::function<Json(const Json& pairs, const Json& floors, const std::string& game, std::int64_t cap_fps)>;
Json judge(const std::vector<Reading>& readings, const Plan& plan, const Session& session,
           const RecordFn& record = {});
// The stopped result of `code`, with `detail` for the codes that carry one.
Json stopped(std::string_view code, const std::optional<std::string>& detail = std::nullopt);

// Tests: makes `session` the running test (nullptr: the record idle again).
void hold_for_testing(std::shared_ptr<const Session> session);

}  // namespace tavrin::gpu::frame_cap_test
