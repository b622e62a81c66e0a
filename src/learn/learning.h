// The learning engine: the system's memory of what it has measured on this PC.
// Producers report finished measurements (game mode's play sessions, the run
// drivers' gains); the engine folds each into one JSON document,
// learned_model.json in the data folder, saves it, and answers questions
// (which way a game is bound, what its frame rate usually is).
//
// The document is read once, at construction; from then on the model in memory
// is authoritative and the file is only written, in full, on every mutation.
// Whatever the file holds, the engine starts: a file that cannot be loaded is
// set aside beside itself and a fresh model is used, and the engine never
// overwrites a file it could not read. No method raises to its caller for bad
// input: refused input is answered with nothing and changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "learn/model_state.h"

namespace tavrin::learn::learning {

using core::Json;

inline constexpr double BIAS_MARGIN = 12.0;
inline constexpr int CONFIDENCE_FULL_AT = 8;
inline constexpr int MIN_BR_SESSIONS = 3;
inline constexpr double GPU_RATIO_HI = 0.9;
inline constexpr double CPU_RATIO_LO = 0.7;
inline constexpr int MIN_FT_BASELINE = 4;
inline constexpr double NOISE_FLOOR = 1.0;
inline constexpr int EVIDENCE_VERSION = 3;
inline constexpr int NEGATIVE_REVIEW_S = 604800;
inline constexpr int MIN_TRIALS = 3;
inline constexpr int SAMPLE_WINDOW = 12;
inline constexpr int PRIOR_STRENGTH = 3;
inline constexpr int MIN_LOCK_SESSIONS = 3;
inline constexpr const char* GATE_BENEFICIAL = "beneficial";
inline constexpr int MAX_CONTEXTS = 32;
inline constexpr int MIN_HOG_OBS = 8;
inline constexpr int MIN_SITU_SAMPLES = 20;
inline constexpr int MIN_HOG_SESSIONS = 3;
inline constexpr double LIFT_MARGIN = 0.2;
inline constexpr std::size_t PROBE_MAX_PAIRS_KEPT = 24;
// Bounds of one game's situation entry.
inline constexpr std::size_t MAX_HOG_ROWS = 512;
inline constexpr std::size_t MAX_SITU_SESSION_IDS = 1024;
inline constexpr std::size_t MAX_SITU_CAPTURE_IDS = 2048;
inline constexpr const char* PROBE_CONTEXT_REASON =
    "Matching game, driver and render configuration are required for automatic recall.";

inline constexpr const char* MODEL_FILE = "learned_model.json";
// The most of the document that is read; a longer file counts as damaged.
inline constexpr std::size_t MAX_MODEL_BYTES = 8388608;
// Sessions kept in the usage, ratio and frame-time windows; entries per archive slot.
inline constexpr std::size_t WINDOW = 32;
inline constexpr std::size_t ARCHIVE_SLOT = 3;
inline constexpr std::size_t HISTORY_KEPT = 50;
// How long a read environment fingerprint is used again (monotonic clock).
inline constexpr std::int64_t ENV_CACHE_NS = 300'000'000'000;

// The learning-phase keys whose measurement target is neither
// "responsiveness" nor "composite": their bare global records once held
// another kind of measurement (network_latency).
const std::vector<std::string>& retyped_global_keys();

// True when `key` is text beginning "partial:".
bool is_partial_context(const Json& key);
// A context key: text of 8 to 200 characters, each a letter, a digit, ":",
// "_" or "-".
bool valid_context_key(const Json& key);
// A frame reading counts only under the current frame qualification version,
// given as a whole number (never a boolean).
bool qualified_frame(const Json& version);
// A frame record: its key ends ":fps" or its `metric` is "fps".
bool fps_record(const Json& key, const Json& record);

// The environment fingerprint read afresh: `os`, `cpu`, `ram_bytes`,
// `display_drivers` (sorted rows of the display-adapter class key) and
// `hardware_coverage`. Raises std::runtime_error when the memory size cannot
// be read; a registry failure only makes the coverage "partial".
Json env_fingerprint();
// The first 12 hex digits of SHA-1 over "<processor text>-<memory in whole
// 10^9 bytes>", or "unknown" when the memory size cannot be read.
std::string machine_id();
// Retires the global records whose key no longer names what they measured and
// the in-game-only records of the context tables into `archived_tweaks`;
// answers how many it removed.
int archive_unscoped(Json& model);
// The engine family of a game by the first pattern its lower-cased name holds.
std::optional<std::string> engine_of(std::string_view game);
// A tweak key the catalog knows: non-empty text whose part before the first
// colon is one of KNOWN_TRIAL_KEYS.
bool known_trial_key(std::string_view key);
// The conservative two-sided 95 % Student-t critical value for n - 1 degrees
// of freedom, n taken as at least 2 (the largest tabulated degrees of freedom
// not above them: 2.179 for 12 to 14, 1.98 from 120).
double t_crit(long long n);

class LearningEngine {
 public:
  // Loads the document at `path` (default: learned_model.json in the data
  // folder). Never raises for what the file holds.
  explicit LearningEngine(std::optional<std::string> path = std::nullopt);
  LearningEngine(const LearningEngine&) = delete;
  LearningEngine& operator=(const LearningEngine&) = delete;

  // Writes the whole model (inside a transaction: marks one save pending).
  // Never fails to its caller; a failure is logged and the file keeps its
  // previous content.
  void save();
  // A fresh model (no context tables, situations or archives), saved.
  void reset();
  // A copy of the environment fingerprint, read again after ENV_CACHE_NS;
  // raises as env_fingerprint does when the memory size cannot be read.
  Json cur_env(bool refresh = false);
  // A copy of the model in memory.
  Json model() const;
  const std::string& path() const { return path_; }

  // ---- Per-game usage, bottleneck and bias ----
  // Stores the game's configuration context; a changed context first retires
  // the game's entry, situations and probes to `archived_games`.
  void set_game_context(std::string_view game, const Json& context);
  // Folds one play session's mean CPU, GPU (null: not measured) and memory
  // use; the updated entry, or nothing when the input is refused.
  std::optional<Json> observe_game_session(std::string_view game, const Json& cpu_avg, const Json& gpu_avg,
                                           const Json& ram_avg);
  // Folds one session's mean GPU-busy ratio (0.0 to 1.5) of qualified frames:
  // `bias`, `confidence`, `n` and `ratio_mean`, or nothing.
  std::optional<Json> observe_bottleneck(std::string_view game, const Json& gpu_busy_ratio,
                                         const Json& qualification_version);
  // Folds one session's 1 %-low frame rate under a regime ("gpu", "cpu",
  // "balanced"): a copy of the baseline, or nothing.
  std::optional<Json> observe_frametime(std::string_view game, const Json& regime, const Json& fps_p1,
                                        const Json& qualification_version);
  // The consensus measured bias of confident games of the same engine family.
  std::optional<Json> transferred_bias(std::string_view game);
  // The bias game mode chooses its measures by, with its confidence.
  std::pair<std::optional<std::string>, double> get_learned_bias(std::string_view game);
  // The current 1 %-low against the regime's baseline.
  std::optional<Json> passive_gain(std::string_view game, const Json& regime, const Json& current_p1);

  // ---- Situations and probes ----
  // Rows are maps in the situation row's form; only `health` ("healthy" or
  // "degraded"), `hogs`, `ram_high`, `capture_id` and `session_id` are read.

  // Folds the labelled rows of one play session of one game into its
  // situation entry and saves once; the number of rows folded (0: nothing
  // folded, nothing saved). Rows already folded (by capture id) count once.
  int record_situations(std::string_view game, const Json& rows);
  // The verdict document of one game: counts, `enough`, hog verdict rows
  // (largest lower confidence bound first) and the memory verdict. The
  // verdicts are co-occurrence only.
  Json situation_verdicts(std::string_view game);
  // The verdict documents of every game with a situation entry, in document order.
  Json situation_summary();
  // Stores one completed counterbalanced probe pair ({`context`, `control`,
  // `treatment`, `treatment_first`}); the pairs now kept, 0 when refused.
  int record_probe(std::string_view game, std::string_view hog, const Json& pair);
  // The probe analysis of the pairs stored under the game's current context,
  // with `context_compatible` (and the `reason` when it is false).
  Json probe_verdict(std::string_view game, std::string_view hog);
  int probe_pair_count(std::string_view game, std::string_view hog);
  // The Wilson score interval (low, high) of `k` successes in `n` trials.
  static std::pair<double, double> wilson(double k, double n, double z = 1.96);

  // ---- Tweak evidence, verdicts and run planning ----
  // A tweak key is a catalog key, optionally followed by ":" and a metric (a
  // bare key is the idle responsiveness metric, ":fps" frame evidence). Without
  // a context key (null or empty) a method works on the global table
  // `tweaks`, with one on that context's table of `tweaks_by_context`; a
  // "partial:" context only observes and never settles or locks anything.
  // Every method but cohort_descriptor holds the model lock, random draws included.

  // Folds one gain in percent into the key's record and saves once; a copy of
  // the record, or nothing (and no change) for a gain that is not a finite
  // number, an unknown key, an invalid context key, an in-game-only key or a
  // frame key (":fps") whose qualification version is not the current one. A
  // record that is no longer current is archived first and starts again.
  // `gate` is the classification of the block (null: none); `session_id` the
  // play or boot session the gain came from. Key "optimization_suite" in the
  // global table also appends to `history`.
  std::optional<Json> record_tweak_outcome(std::string_view tweak_key, const Json& gain_pct,
                                           const Json& context_key = nullptr,
                                           const Json& session_id = nullptr, const Json& gate = nullptr,
                                           const Json& qualification_version = nullptr);
  // Stamps a run's final-configuration check on each key that has a record
  // (a frame record only under a qualified version while current) and saves;
  // under a partial context it does nothing at all.
  void record_combination_check(const std::vector<std::string>& keys, bool ok,
                                const Json& context_key = nullptr, const Json& gate = nullptr,
                                const Json& qualification_version = nullptr);

  // {`skip`, `test` (at most 4, in Thompson order), `settled` (key to
  // `verdict`, `avg_gain`, `trials`, `lockable`), `deferred` ({`tweak`,
  // `reason`})}.
  Json plan_run(const std::vector<std::string>& candidate_keys, const Json& context_key = nullptr);
  bool is_settled(std::string_view tweak_key, const Json& context_key = nullptr);
  bool lockable(std::string_view tweak_key, const Json& context_key = nullptr);
  // The stored verdict, current or not, or "unknown".
  std::string verdict_for(std::string_view tweak_key, const Json& context_key = nullptr);
  // The table's keys settled as "helps" (none under a partial context), and
  // the global keys settled as "hurts", in table order.
  std::vector<std::string> settled_helps(const Json& context_key = nullptr);
  std::vector<std::string> recommended_skip();
  // The keys reordered by one random draw each; a record that is not current
  // counts as none, so an untested key gets the wide optimistic prior.
  std::vector<std::string> thompson_order(const std::vector<std::string>& keys,
                                          const Json& context_key = nullptr);
  std::optional<std::string> next_to_explore();
  // Rows of the global table's known keys, by `effectiveness`, best first.
  Json ranked_tweaks();
  // Context key to its rows, those with an `avg_gain` first, best first.
  Json context_tweaks();
  int archived_unscoped_count();
  int archived_retyped_count();
  int archived_contexts_count();
  std::optional<double> effective_gain(std::string_view tweak_key);
  // The learning status document of /api/learning/status.
  Json summary();

  // Fleet methods: nothing in the system calls them, and they keep no file.
  // `cohort_descriptor` asks the NVIDIA tool for the GPU name; it reads no
  // model state and runs without the model lock, so nobody waits on the tool.
  Json cohort_descriptor();
  Json fleet_payload();
  void apply_fleet_priors(const Json& priors);
  Json fleet_share_payload(int min_trials = 3, double noise = 0.5);

  // Seeds the process's generator of the Thompson draws and the fleet noise,
  // which is otherwise seeded once from the platform's random source.
  static void seed_draws_for_testing(std::uint64_t seed);

  static model_state::ModelLock& model_lock();

 private:
  friend class model_state::Transaction;

  void load();
  Json fresh_model(bool with_context_tables) const;
  void write_model();
  // The game's entry (made when missing), under the lock.
  Json& game_entry(const std::string& key);

  std::string path_;
  Json model_;
  std::set<std::string> warned_unknown_;
  std::optional<Json> env_;
  std::int64_t env_read_ns_ = 0;
  int transaction_depth_ = 0;
  bool save_pending_ = false;
  // Set when a file that could not be loaded could not be set aside either:
  // it is never overwritten, so no save is made in this process.
  std::optional<std::string> save_refusal_;
};

// The process-wide engine, published by build_learning.
inline std::atomic<LearningEngine*> LEARNING{nullptr};
// Builds the engine once (installing the action catalog's facts in the
// measurement scope first) and publishes it as LEARNING.
LearningEngine& build_learning();

}  // namespace tavrin::learn::learning
