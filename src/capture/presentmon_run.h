// The frame-capture tool's module, its run half: whether frame capture is
// available, the fresh capture permission every step re-checks, and the one
// capture operation, a bounded window of N seconds against one exact game
// process, served from the live stream of that process when one runs
// (presentmon_stream) and otherwise by one timed run of the tool under the
// process-wide single-capture lock. A success is a qualified FrameMetrics
// published through publish_metrics; a failure is a reason, never a number.
//
// Every run of the tool is an owned collector (collector_lifetime) with its
// own trace session name; its output file lies in an administrator-only
// "capture" folder of the recovery store and is removed however the run ends.
//
// Lock order: the single-capture lock before PUBLICATION_LOCK; nothing takes
// the capture lock while holding the publication lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "capture/benchmark_observer.h"
#include "capture/presentmon.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture {

inline constexpr double CAPTURE_DEFAULT_S = 20.0;
inline constexpr int CAPTURE_MIN_S = 5;
inline constexpr int CAPTURE_MAX_S = 300;
inline constexpr double CAPTURE_LOCK_SLACK_S = 45.0;
inline constexpr double CAPTURE_DEADLINE_SLACK_S = 30.0;
inline constexpr double COLLECTOR_CLEANUP_S = 3.0;
inline constexpr double STREAM_POLL_S = 0.25;
inline constexpr const char* PINNED_PRESENTMON_LINE = "2.x";
inline constexpr const char* kMeasuringLabel = "frame capture";
inline constexpr const char* kCaptureStage = "presentmon_capture";
// The folder of the recovery store a timed run's output file is written in.
inline constexpr const char* kCaptureFolder = "capture";

inline constexpr const char* kNoBinaryReason =
    "Frame capture requires the pinned PresentMon helper in an administrator-controlled install directory";
inline constexpr const char* kNotAdminReason = "Frame capture needs Tavrin running as administrator";

struct Availability {
  bool available = false;
  bool has_binary = false;
  bool is_admin = false;
  std::optional<std::string> reason;
  Json to_json() const;
};

// The verified tool lookup and the process's rights, repeated on every call.
Availability availability();

// Where capture permissions come from: (process name, pid or null) to a signed
// CapturePolicy; by default observe::capture_policy_for_target.
using PolicySource = std::function<Json(const std::optional<std::string>& process, const Json& pid)>;
Json default_policy(const std::optional<std::string>& process, const Json& pid);
// True only for a permission whose `allowed` is the truth value true.
bool policy_allowed(const Json& policy);

// (the fresh permission, nullopt) or (nullopt, the reason): a fresh
// permission for `target`'s pid must verify, be allowed and name the same
// target.
std::pair<std::optional<Json>, std::optional<std::string>> fresh_target(
    const std::optional<std::string>& process, const Json& target, const PolicySource& policy = {});

// What the game mode engine tells a session-bound capture: whether it
// watches, its current session, active game pid and session target.
class PlaySessionView {
 public:
  virtual ~PlaySessionView() = default;
  virtual bool watching() const = 0;
  virtual std::optional<std::string> session_id() const = 0;
  virtual std::optional<std::uint32_t> active_game_pid() const = 0;
  virtual Json session_target() const = 0;
};
// Installs the engine's view (nullptr: no engine); answers the one before.
std::shared_ptr<const PlaySessionView> set_play_session_view(std::shared_ptr<const PlaySessionView> view);

// True for a standalone capture (no session id); else only while the engine
// watches that very session on that very target. Reads only the engine's memory.
bool local_run_current(const Json& target, const std::optional<std::string>& session_id);

// Why a capture answered no window. The fixed texts are capture_reason's;
// the others carry the reason they were given.
enum class CaptureFailure : std::uint8_t {
  none,
  unavailable,                // the availability reason
  policy,                     // a permission reason (policy_blocked)
  expected_target,            // "The experiment game exited or was replaced."
  stream_unavailable,         // "The owned stream is unavailable or belongs to a different game identity."
  collector_pending,          // "An owned collector requires cleanup before replacement."
  busy,                       // "Another frame capture is in progress."
  integrity,                  // "PresentMon integrity check failed."
  collector_active,           // "An owned collector for this target remains active."
  cancelled,                  // "The capture was cancelled."
  exit_code,                  // "The frame helper did not exit successfully."
  deadline,                   // "The frame helper exceeded its completion deadline."
  window,                     // the collection window's reason
  cleanup,                    // the collector's pending reason
  no_header,                  // "The helper returned no usable frame header."
  malformed,                  // "Malformed or foreign frame rows were received."
  over_budget,                // "The frame window exceeded the bounded collection budget."
  too_few,                    // "Too few frames captured to be meaningful."
  exited_before_publication,  // "The frame helper exited before publication."
  commit_refused,             // "Collection was invalidated before publication."
  stream_fault,               // the stream's fault or "The capture was cancelled or its helper exited."
  stream_lost,                // "Requested frame rows were lost or exceeded the collection budget."
  stream_exited,              // "The helper exited at the end of collection."
  error,                      // "PresentMon capture failed: " and the error
};
// The sentence of a fixed failure; empty for one that carries its own.
std::string_view capture_reason(CaptureFailure failure);

struct CaptureResult {
  bool captured = false;
  CaptureFailure failure = CaptureFailure::none;
  std::string reason;
  // Success.
  double duration_s = 0;
  std::optional<std::string> process;
  std::string capture_id;
  double captured_at = 0;
  std::optional<std::string> source;  // "timed" or "stream" (also on failures found while finishing)
  std::vector<std::string> columns_available;
  Json metrics;
  // The window's frame times over time (frame_trace), served beside the
  // result to the one who asked, never stored with it.
  Json frame_times;
  // Failure keys.
  bool policy_blocked = false;
  std::optional<bool> cleanup_pending;
  std::optional<Availability> availability;
  Json to_json() const;
};

// How a capture reads time and waits; a test sets its own.
struct CaptureRuntime {
  SecondsClock mono;  // default monotonic_seconds
  SecondsClock wall;  // default wall_seconds
  // Waits up to `seconds` for the child; answers true when it has exited.
  std::function<bool(const platform::ProcessHandle& child, double seconds)> wait_child;
  // Sleeps `seconds` (a stream-served window's poll).
  std::function<void(double seconds)> sleep;
  PolicySource policy;
  // How long past the window the helper may take to finish, in `mono`'s seconds.
  double deadline_slack_s = CAPTURE_DEADLINE_SLACK_S;
};

struct CaptureRequest {
  double seconds = CAPTURE_DEFAULT_S;
  std::optional<std::string> process;
  benchmark_observer::BenchmarkObserver* observer = nullptr;
  bool verification = false;
  std::optional<std::string> session_id;
  // The evidence kind, or what yields it at publication time.
  std::function<std::string()> evidence_kind;
  Json target_fps;
  std::optional<Json> expected_target;
  std::stop_token cancel;
};

// The window clamped to 5..300 whole seconds.
int clamp_window(double seconds);

// The tool's argument vector of a timed run (the tool path first).
std::vector<std::string> timed_argv(const std::string& tool, int seconds, const std::string& output_file,
                                    const std::string& session_name, std::uint32_t pid);

CaptureResult capture(const CaptureRequest& request, const CaptureRuntime& runtime = {});

// The folder timed runs write their output in (created and checked).
std::string capture_directory();

// Forgets that this process already removed its earlier runs' files (tests).
void reset_capture_sweep_for_testing();

}  // namespace tavrin::capture
