// The situation engine: the situation-aware layer over the learning engine.
// It owns the player's opt-in for situational learning (off unless
// situational.json in the data folder holds one real `true`), labels a frame
// window healthy or degraded, turns a joined per-window sample into a compact
// situation row, and folds one play session's labelled rows into the learned
// model at the session's commit, with one save.
//
// It runs no thread, loop or timer of its own: game mode calls it from its
// watcher tick and its frame-health worker. Its verdicts are co-occurrence
// only; it never claims that a background application caused a degraded
// window.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/performance_events.h"
#include "core/json_text.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::learn::situational {

using core::Json;

// Readings at or above these marks are `high`; from 0.6 of them `med`.
inline constexpr double CPU_HIGH = 80.0;
inline constexpr double GPU_HIGH = 80.0;
inline constexpr double RAM_HIGH = 85.0;
// A window is degraded when its 99th-percentile frame time is at least this
// multiple of the mean AND it holds at least DEGRADED_STUTTER_MIN stutters,
// so a single heavy hitch never labels a window.
inline constexpr double DEGRADED_P99_RATIO = 2.0;
inline constexpr int DEGRADED_STUTTER_MIN = 3;
inline constexpr const char* SITU_FILE_NAME = "situational.json";
// The beginning and ending of the temporary file a save writes first.
inline constexpr const char* SAVE_TMP_PREFIX = ".situation-choice-";
inline constexpr const char* SAVE_TMP_SUFFIX = ".json";
// The most of the opt-in file that is read; a longer one cannot be loaded.
inline constexpr std::size_t MAX_OPTIN_BYTES = 65536;

// situational.json in the data folder, resolved once.
const std::string& situ_file();

// The compact record of one sampled moment of a play session, as game mode
// buffers it and the learned model folds it. Copied fields keep whatever the
// sample held (null when it held nothing).
struct SituationRow {
  std::string game;                // lower case; empty when missing
  Json capture_id;                 // text or null
  Json session_id;                 // text or null
  Json start_ts;                   // real or null
  Json end_ts;                     // real or null
  std::optional<std::string> cpu;  // "high" / "med" / "low"; null: no reading
  std::optional<std::string> gpu;
  std::optional<std::string> ram;
  std::optional<bool> ram_high;  // null without a memory reading
  Json cpu_temp;                 // context only, never judged
  Json gpu_temp;
  Json health;                    // "healthy" / "degraded" / null, copied
  std::vector<std::string> hogs;  // distinct, non-empty, sorted; case kept
};
// The row with its keys in the documented order.
Json to_json(const SituationRow& row);

// The frame-health label of one frame window (a FrameMetrics record):
// "healthy", "degraded", or nothing for an empty record, a value that is no
// number, or a mean or 99th percentile not above 0. Pure.
std::optional<std::string> frame_health(const Json& metrics);

// The situation row of one joined sample (`game`, `capture_id`,
// `session_id`, `start_ts`, `end_ts`, `cpu`, `gpu`, `ram`, `cpu_temp`,
// `gpu_temp`, `health`, `hogs`). Pure.
SituationRow fingerprint(const Json& sample);

// Performance-event episodes folded into counts: `observations`,
// `frames_involved`, `by_type`, `policy_version` (from the event summary),
// `usable_for_profile`, `excluded_types` and `markers`. An episode counts as
// one observation however many frames it spans.
Json consume_events(std::span<const capture::performance_events::PerformanceEpisode> episodes);

// The background applications that may be suspended for a game right now,
// with the verdict rows behind them, and whether memory relief is advised.
struct MitigationPolicy {
  std::vector<std::string> suspend;
  bool relieve_memory = false;
  Json evidence = Json::array();
};
Json to_json(const MitigationPolicy& policy);

class SituationEngine {
 public:
  // Stores the learning engine (may be absent: every learning-dependent
  // operation is then a no-op) and loads the opt-in from `path` (default:
  // situ_file()). Never raises for what the file holds.
  explicit SituationEngine(learning::LearningEngine* learning = nullptr,
                           std::optional<std::string> path = std::nullopt);
  SituationEngine(const SituationEngine&) = delete;
  SituationEngine& operator=(const SituationEngine&) = delete;

  void attach_learning(learning::LearningEngine* learning);
  bool has_learning() const { return learning_.load() != nullptr; }
  // The opt-in in memory; read without a lock from any thread.
  bool enabled() const { return enabled_.load(); }

  // A policy change: the admission lock is taken and the admission generation
  // advanced before the body runs under it. Only a real JSON boolean is
  // taken; anything else changes nothing and is logged. Answers the flag now
  // in force. A failed save raises (core::OsError for a file-system error)
  // after switching back a request to switch on; a request to switch off
  // stays off in memory.
  bool set_enabled(const Json& on);

  // Folds one play session's rows (a list of situation rows in their JSON
  // form) into the learned model; the number the model accepted. 0 at once
  // when the opt-in is off, no learning engine is attached, the game name is
  // empty or nothing is labelled. Never raises.
  int commit(std::string_view game, const Json& rows);
  int commit(std::string_view game, const std::vector<SituationRow>& rows);

  // The safe mitigation set for a game: hogs correlated with degraded frames,
  // on the suspend list, running, admitted for a suspend by process control
  // and with a measured improvement from their probe. Never raises.
  MitigationPolicy policy_for(std::string_view game, const std::vector<std::string>& running_names,
                              const std::vector<std::string>& suspend_list);

  // {`enabled`, `has_learning`, `games` (the learned model's situation summary)}.
  // Never raises.
  Json status();

  const std::string& path() const { return path_; }

 private:
  void load();
  bool apply_choice(const Json& on);
  void save(bool on);

  std::atomic<learning::LearningEngine*> learning_{nullptr};
  std::atomic<bool> enabled_{false};
  std::string path_;
};

// The process-wide engine, published by build_situational.
inline std::atomic<SituationEngine*> SITUATIONAL{nullptr};
// Builds the engine once on the learning engine (built first when it is not
// yet) and publishes it as SITUATIONAL.
SituationEngine& build_situational();

}  // namespace tavrin::learn::situational
