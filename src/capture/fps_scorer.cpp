/*
 * Picks the score that a before-and-after comparison uses and estimates how much that score varies
 * by itself. resolve asks fps_active whether opt-in, tool, running game and policy all permit an
 * FPS reading; if so it returns a scorer bound to one pinned evidence context, otherwise the
 * responsiveness score wrapped in idle checks. noise then works from the scorer and metric that
 * were chosen. The engine, evidence context and capture gate are replaceable hooks, so they must
 * be installed before the calls that depend on them. The opt-in combines a stored file with a flag
 * for this process.
 */
#include "capture/fps_scorer.h"

#include <cmath>
#include <mutex>

#include "capture/idle_measurement.h"
#include "capture/microbench.h"
#include "capture/presentmon_run.h"
#include "capture/series_stats.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::fps_scorer {

namespace {

double r(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }

// A usable frame value: an integer or real (not a truth value), finite, above zero.
std::optional<double> positive_real(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || !(d > 0)) return std::nullopt;
  return d;
}

std::recursive_mutex OPTIN_LOCK;  // serialises writers; readers take no lock
// Overrides the stored file while true. It is atomic because audit_opt_in reads it without taking
// OPTIN_LOCK.
std::atomic<bool> session_optout = false;

// Guards only the three hook pointers; the callbacks inside them run without it.
std::mutex hooks_mutex;
std::shared_ptr<const GameModeEngine> engine_hook;
std::shared_ptr<const EvidenceContext> context_hook;
std::shared_ptr<const CaptureGate> gate_hook;

// Hands back the previous hook, so a caller can restore it later and its destructor does not run
// under the lock.
template <typename T>
std::shared_ptr<const T> swap_hook(std::shared_ptr<const T>& slot, std::shared_ptr<const T> next) {
  std::lock_guard lock(hooks_mutex);
  std::swap(slot, next);
  return next;
}
// Returns a shared copy, which keeps the hook alive for a caller still using it after another
// thread swaps in a new one.
template <typename T>
std::shared_ptr<const T> read_hook(const std::shared_ptr<const T>& slot) {
  std::lock_guard lock(hooks_mutex);
  return slot;
}

std::string optin_path() { return platform::winpath::join(core::paths::data_dir(), OPTIN_FILE); }

bool default_tool_available() { return availability().available; }

bool default_policy_allowed(const std::string& name, std::uint32_t pid) {
  return policy_allowed(default_policy(name, Json(pid)));
}

// Gives the file name without its directory, or nothing when the process cannot be opened or its
// image name cannot be read.
std::optional<std::string> image_name_of(std::uint32_t pid) {
  auto handle = platform::processes().open_process(platform::process_query_limited_information, pid);
  if (!handle.ok()) return std::nullopt;
  const auto image = handle.value.image_name();
  if (!image.ok() || image.value.empty()) return std::nullopt;
  return platform::winpath::filename(image.value);
}

// The responsiveness score operation: guarded before and after the reading.
ScoreFn responsiveness_score() {
  return {[] {
            require_idle_benchmark();
            const double score = microbench::responsiveness();
            // A game that started during the benchmark would distort the score, so the reading is
            // thrown away by raising here.
            require_idle_benchmark();
            return score;
          },
          std::nullopt};
}

}  // namespace

bool opt_in_from_text(std::string_view text) {
  // Checked before parsing, so oversized text never reaches the parser; exactly 4096 bytes is
  // still accepted.
  if (text.size() > OPTIN_MAX_BYTES) return false;
  Json doc;
  if (!core::parse_json(text, doc).ok || !doc.is_object()) return false;
  const auto it = doc.find("enabled");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

bool audit_opt_in() {
  // Comes before the file read, because after a failed save of "off" the file may still say true.
  if (session_optout) return false;
  try {
    const std::string text = core::safe_delete::read_file_within(optin_path(), core::paths::data_dir(),
                                                                 std::nullopt, OPTIN_MAX_BYTES);
    return opt_in_from_text(text);
  } catch (...) {
    return false;
  }
}

bool set_audit_opt_in(const Json& enabled) {
  if (!enabled.is_boolean()) throw std::invalid_argument(kEnabledNotBoolean);
  const bool value = enabled.get<bool>();
  std::lock_guard lock(OPTIN_LOCK);
  // Off holds for the rest of this process even when the save fails.
  if (!value) session_optout = true;
  // Must precede the flag update below. If saving "on" throws, session_optout keeps its old value,
  // so an earlier opt-out stays in force.
  core::safe_write::write_json(optin_path(), Json{{"enabled", value}}, true, core::safe_write::Fsync::strict);
  session_optout = !value;
  // Reads the file again, so true is returned only when the stored setting really reads as on.
  return audit_opt_in();
}

void reset_session_optout_for_testing() { session_optout = false; }

std::shared_ptr<const GameModeEngine> set_game_mode_engine(std::shared_ptr<const GameModeEngine> engine) {
  return swap_hook(engine_hook, std::move(engine));
}
std::shared_ptr<const EvidenceContext> set_evidence_context(std::shared_ptr<const EvidenceContext> context) {
  return swap_hook(context_hook, std::move(context));
}
std::shared_ptr<const CaptureGate> set_capture_gate(std::shared_ptr<const CaptureGate> gate) {
  return swap_hook(gate_hook, std::move(gate));
}

std::pair<bool, std::optional<std::string>> fps_active() {
  const std::pair<bool, std::optional<std::string>> no{false, std::nullopt};
  try {
    // Consent is tested first, so without it neither the tool, the engine nor the game's process
    // is queried.
    if (!audit_opt_in()) return no;
    const auto gate = read_hook(gate_hook);
    // A gate may supply just one of its two functions; the missing one falls back to its default
    // here and in the policy check below.
    const bool tool = gate && gate->tool_available ? gate->tool_available() : default_tool_available();
    if (!tool) return no;
    const auto engine = read_hook(engine_hook);
    if (!engine || !engine->active_game_pid) return no;
    const auto pid = engine->active_game_pid();
    if (!pid) return no;
    const auto name = image_name_of(*pid);
    if (!name) return no;
    const bool allowed = gate && gate->policy_allowed ? gate->policy_allowed(*name, *pid)
                                                      : default_policy_allowed(*name, *pid);
    if (!allowed) return no;
    return {true, name};
  } catch (...) {
    // A failure counts as "not possible", which sends resolve to the responsiveness score; its own
    // idle check still refuses to run during a game.
    return no;
  }
}

void require_idle_benchmark() {
  const auto engine = read_hook(engine_hook);
  if (!engine || !engine->is_game_active) return;  // no engine: no game can be active
  std::optional<bool> active;
  try {
    active = engine->is_game_active();
  } catch (...) {
    throw InvalidTrial(kActivityUnchecked);
  }
  if (active == true) throw InvalidTrial(kGameRunning);
  // An empty optional equals neither true nor false, so an engine that cannot tell gets past the
  // line above and is refused here.
  if (active != false) throw InvalidTrial(kActivityUnknown);
}

Choice resolve(int fps_seconds) {
  const auto [possible, name] = fps_active();
  if (!possible || !name)
    return {responsiveness_score(), "responsiveness", Json{{"measurement_version", MEASUREMENT_VERSION}},
            [] { return std::optional<Json>(); }};

  // Frames are only ever scored against a pinned context; without one there is
  // nothing to confirm a reading against.
  const auto context = read_hook(context_hook);
  if (!context || !context->pin || !context->require_same_context || !context->require_vector_run)
    throw ContextChanged(kContextUnpinned);
  const auto engine = read_hook(engine_hook);
  Json target_fps = nullptr;
  if (engine && engine->target_fps) target_fps = engine->target_fps(*name);
  Json run = context->pin("fps", *name, target_fps);
  // Overwrites whatever the pin stored, so the run record, the reading request and the metadata
  // carry the same target.
  run["target_fps"] = target_fps;
  context->require_same_context(run);

  // Shared by the score operation and vector_fn, so both see the same reading even after the
  // Choice is moved or copied.
  auto last = std::make_shared<std::optional<Json>>();
  const std::string process = *name;
  // Captures by value, since the scorer is called after resolve has returned.
  ScoreFn score{[context, run, last, process, fps_seconds, target_fps] {
                  context->require_same_context(run);
                  microbench::FrameReadingRequest request;
                  request.seconds = fps_seconds;
                  request.process = process;
                  request.target_fps = target_fps;
                  request.expected_target = run.value("target", Json());
                  if (run.contains("session_id") && run["session_id"].is_string())
                    request.session_id = run["session_id"].get<std::string>();
                  const Json reading = microbench::frame_metrics(request);
                  // Repeated after the capture, because the session can change during the seconds
                  // it takes.
                  context->require_same_context(run);
                  context->require_vector_run(run, reading);
                  const auto p1 = positive_real(reading.value("fps_p1", Json()));
                  // Throws before the reading is stored, so vector_fn keeps the last good one: if
                  // the first reading succeeds and the second has no usable fps_p1, it still
                  // returns the first.
                  if (!p1) throw std::invalid_argument(kNoFrameReading);
                  *last = reading;
                  return *p1;
                },
                process};
  Json meta = {{"process", process},           {"seconds", fps_seconds},   {"basis", "1pct_low"},
               {"metric_label", "1% low FPS"}, {"target_fps", target_fps}, {"run", run}};
  return {std::move(score), "fps", std::move(meta), [last] { return *last; }};
}

Json fps_noise(const std::vector<double>& values, const std::string& source) {
  if (values.size() < 2) throw InvalidTrial(kFpsNoiseShort);
  const double mean = series_stats::mean(values);
  const double stdev = series_stats::population_stdev(values);
  // The largest of three floors, taken before rounding. For 58, 60 and 62 the mean is 60 and the
  // deviation about 1.63, so the candidates are 1.0, 3.27 and 0.6, and 3.3 is reported. Three
  // readings of 200 have no spread, so 1% of the mean gives 2.0.
  const double threshold = std::max({1.0, 2.0 * stdev, 0.01 * mean});
  return Json{{"threshold", r(threshold, 1)},
              {"mean", r(mean, 1)},
              {"stdev", r(stdev, 2)},
              {"passes", values.size()},
              {"source", source}};
}

Json noise(const ScoreFn& score, const std::string& metric) {
  // Any metric other than "fps" takes this path, which hands the idle guard to the calibration
  // along with the score.
  if (metric != "fps") {
    const auto calibration =
        idle_measurement::calibration([&] { return Json(score()); }, [] { require_idle_benchmark(); });
    Json out;
    idle_measurement::to_json(out, calibration);
    return out;
  }
  std::vector<double> values;
  try {
    const auto engine = read_hook(engine_hook);
    if (engine && engine->active_game_name && engine->eligible_frame_metrics && score.tavrin_process) {
      // Passive windows count only if they belong to the game being scored; another game's spread
      // would give a wrong threshold. Case is ignored in the comparison.
      const auto active = engine->active_game_name();
      if (active && core::text::lower(*active) == core::text::lower(*score.tavrin_process))
        for (const Json& m : engine->eligible_frame_metrics())
          if (const auto v = m.is_object() ? positive_real(m.value("fps_p1", Json())) : std::nullopt)
            values.push_back(*v);
    }
  } catch (...) {
    // Drops values gathered before the failure, so a partial list is not taken for a full passive
    // sample.
    values.clear();
  }
  std::string source = "passive";
  // With one or two passive values they are discarded, not topped up, so `source` describes every
  // value used.
  if (values.size() < 3) {
    values.clear();
    source = "captured";
    // A failed capture is skipped and not retried. Two successes out of three are enough for
    // fps_noise; with one or none it raises InvalidTrial.
    for (int i = 0; i < 3; ++i) {
      try {
        if (const auto v = positive_real(Json(score()))) values.push_back(*v);
      } catch (...) {
      }
    }
  }
  return fps_noise(values, source);
}

}  // namespace tavrin::capture::fps_scorer
