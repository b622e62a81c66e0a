// The play session: its identity (a fresh session id bound to the exact game
// process), the per-pass samples of the game's CPU, GPU and memory use, the
// selection of the passive frame windows that belong to this very session,
// the commit that folds them into the learning engine and emits
// `session_committed`, and the engine's record of its privileged steps.
// Everything here only observes: nothing changes the PC.
//
// The session identity is written under PUBLICATION_LOCK, which the frame
// capture holds while it decides whether a window may still be committed as
// this session's evidence. A watcher pass that is no longer current writes no
// session field.
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/number_format.h"
#include "core/requirement.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "observe/gpu_counters.h"
#include "observe/shared_queries.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace pc = process::process_control;
using core::log_hook::Level;

namespace {

constexpr const char* kSessionLogger = "game_mode";

void session_log(Level level, std::string message) {
  core::log_hook::emit(level, kSessionLogger, std::move(message));
}

double session_wall_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

std::optional<double> session_number(const Json& v) {
  if (!capture::number(v)) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// The list must not be empty, as 0/0 would give NaN; the callers in this file test for that first.
double session_mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The kind of a value that is no result record, as the "unknown" record names it.
std::string non_result_kind(const std::optional<Json>& value) {
  if (!value || value->is_null()) return "nothing";
  if (value->is_boolean()) return "a truth value";
  if (value->is_number()) return "a number";
  if (value->is_string()) return "text";
  if (value->is_array()) return "a list";
  return "a value";
}

// Whether the pass's snapshot read the CPU of every relevant process (one
// above the system's pids and not a protected name), with at least one.
bool snapshot_coverage_complete(const std::optional<PassProcesses>& procs) {
  if (!procs) return false;
  bool any = false;
  for (const PassProcess& p : *procs) {
    if (p.pid <= 4 || pc::is_protected_name(p.name)) continue;
    if (!p.cpu_pct || !std::isfinite(*p.cpu_pct)) return false;
    any = true;
  }
  return any;
}

// The game's resident memory in percent of physical memory; null when either
// cannot be read.
Json game_memory_pct(std::uint32_t pid) {
  auto m = pf::system().global_memory_status_ex();
  if (!m.ok() || m.value.total_phys == 0) return Json();
  auto h = pf::processes().open_process(pf::process_query_limited_information, pid);
  if (!h.ok()) return Json();
  auto counters = h.value.memory_info();
  if (!counters.ok()) return Json();
  return 100.0 * static_cast<double>(counters.value.working_set_size) /
         static_cast<double>(m.value.total_phys);
}

// The percent of physical memory in use; absent when it cannot be read.
std::optional<double> memory_in_use_pct() {
  auto m = pf::system().global_memory_status_ex();
  if (!m.ok() || m.value.total_phys == 0) return std::nullopt;
  // Available memory is capped at the total, since the unsigned subtraction would otherwise wrap
  // to a huge number. With 16 GiB in total and 4 GiB available the result is 75 percent.
  const double used =
      static_cast<double>(m.value.total_phys - std::min(m.value.avail_phys, m.value.total_phys));
  return 100.0 * used / static_cast<double>(m.value.total_phys);
}

}  // namespace

// ---- Identity ----------------------------------------------------------------------------------

std::string GameModeEngine::begin_learning_session() {
  // This must come before session_id_ changes: pausing with finish set reads that field to tell
  // the learner which session to end, and later it would name the new one.
  pause_resource_learning("A new game session started", true);
  const std::string sid = pf::random().uuid4_hex();
  if (sid.size() != 32) throw std::runtime_error("The random source failed");

  const std::optional<std::uint32_t> pid = active_game_pid();
  std::optional<double> created;
  std::optional<Json> target;
  if (pid) {
    // Identification is done without locks. If it fails the session still starts, but with no
    // creation time or target, so eligible_frame_metrics accepts no windows for it and
    // advisor_identity stays empty.
    try {
      const Json id = pc::operations().identify(Json(*pid));
      created = id.at("create_time").get<double>();
      target = Json{{"pid", *pid},
                    {"created", *created},
                    {"name", core::text::lower(id.at("name").get<std::string>())},
                    {"path", id.at("path").get<std::string>()}};
    } catch (...) {
      created.reset();
      target.reset();
    }
  }
  {
    // The identity is written in one hold of PUBLICATION_LOCK and then state_lock_, the same order
    // as in the other methods that take both, so a reader holding state_lock_ does not see a new
    // id beside an old pid. If the active pid changed during identification, the details belong to
    // another process and are dropped.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    if (pass_stale()) return sid;
    std::lock_guard g(state_lock_);
    if (active_game_pid_ != pid) {
      created.reset();
      target.reset();
    }
    session_id_ = sid;
    session_process_pid_ = pid;
    session_process_created_s_ = created;
    session_target_ = target;
    session_started_at_ = session_wall_now();
    session_context_.reset();
  }
  {
    // Each session joins its own observations and frame windows.
    std::lock_guard g(state_lock_);
    situation_observations_.clear();
    situation_capture_ids_.clear();
  }
  if (learning()) refresh_learning_context();
  if (const std::optional<std::string> game = active_game_name())
    begin_situation_runtime(*game, sid, pid, created, target);
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  // The locks were released while the runtime started, so both the pass and the session are
  // checked again. advisor_identity compares this key with the live fields, so until the
  // assignment it gives the empty answer for the new session.
  if (pass_stale()) return sid;
  std::lock_guard g(state_lock_);
  if (session_id_ == sid && active_game_name_ && pid)
    advisor_session_identity_ = AdvisorKey{*active_game_name_, *pid, created, sid};
  return sid;
}

// Describes the conditions of the session by the learner's environment and the executable's size
// and modification time, so a game update that changes either gives a different stamp. A failure
// is logged at debug level and leaves session_context_ as it was; while that is empty,
// sample_session tries again on its next call.
void GameModeEngine::refresh_learning_context() {
  const std::shared_ptr<SessionLearner> learner = learning();
  if (!learner) return;
  std::optional<std::string> sid, name;
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    sid = session_id_;
    pid = active_game_pid_;
    name = active_game_name_;
  }
  if (!sid || !pid || !name) return;
  try {
    auto handle = pf::processes().open_process(pf::process_query_limited_information, *pid);
    if (!handle.ok()) throw std::runtime_error("the game process could not be opened");
    auto image = handle.value.image_name();
    if (!image.ok() || image.value.empty())
      throw std::runtime_error("the game's executable could not be read");
    auto attributes = pf::files().get_file_attributes(image.value);
    if (!attributes.ok()) throw std::runtime_error("the game's executable could not be read");
    Json context{{"environment", learner->environment()},
                 {"executable_stamp",
                  {{"size", attributes.value.size},
                   {"mtime_ns", pf::filetime_to_unix_ns(attributes.value.last_write_time)}}},
                 {"graphics_configuration", nullptr},
                 {"comparison_quality", "partial"}};
    auto unchanged = [&] {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      std::lock_guard g(state_lock_);
      return watching_.load() && session_id_ == sid && active_game_pid_ == pid && active_game_name_ == name;
    };
    if (!unchanged()) return;
    learner->set_game_context(*name, context);
    // The same test is repeated inline because unchanged() has released its locks when it returns;
    // check and assignment must share one hold, or a session starting in between would receive the
    // old context.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    if (watching_.load() && session_id_ == sid && active_game_pid_ == pid && active_game_name_ == name)
      session_context_ = std::move(context);
  } catch (const std::exception& e) {
    session_log(Level::debug, std::string("Learning context unavailable: ") + e.what());
  }
}

// ---- Samples -----------------------------------------------------------------------------------

void GameModeEngine::sample_session(std::uint32_t pid, const std::optional<PassProcesses>& procs) {
  if (!learning()) return;
  try {
    const std::optional<std::string> sid = session_id();
    bool has_context = false;
    {
      std::lock_guard g(state_lock_);
      has_context = session_context_.has_value();
    }
    if (!has_context) refresh_learning_context();

    // The game's CPU time comes from the pass's snapshot when it carries it;
    // otherwise from a handle on the process, opened once per sampled pid.
    std::optional<double> seen_cpu_s;
    std::optional<std::int64_t> seen_created;
    if (procs)
      for (const PassProcess& p : *procs)
        if (p.pid == pid) {
          seen_cpu_s = p.cpu_time_s;
          seen_created = p.created;
        }
    const bool from_pass = seen_cpu_s && std::isfinite(*seen_cpu_s) && *seen_cpu_s >= 0 && seen_created;
    std::uint32_t logical = pf::system().get_active_processor_count();
    if (logical == 0) logical = 1;
    const std::int64_t now_ns = pf::clock().monotonic_ns();
    // CPU use is the difference between two readings, so the first one for a process just sets the
    // baseline. A new pid, another creation time or an ended process starts over. So does a switch
    // between snapshot and handle: a record made from one lacks the creation time or the handle
    // the other needs.
    bool warm_up = !session_proc_ || session_proc_->pid != pid;
    if (!warm_up && from_pass) warm_up = session_proc_->created != seen_created;
    if (!warm_up && !from_pass)
      warm_up =
          !session_proc_->handle.valid() || session_proc_->handle.wait(0) != pf::ProcessHandle::wait_timeout;
    std::uint64_t used = 0;
    if (from_pass) {
      // Seconds become units of 100 ns, the unit of the handle's kernel and user times, so 12.5 s
      // is stored as 125,000,000.
      used = static_cast<std::uint64_t>(std::llround(*seen_cpu_s * 1e7));
    } else {
      if (warm_up) {
        auto h = pf::processes().open_process(pf::process_query_limited_information | pf::process_synchronize,
                                              pid);
        if (!h.ok())
          throw std::runtime_error("[WinError " + std::to_string(h.error) +
                                   "] the process could not be opened");
        auto p = std::make_unique<SampledProcess>();
        p->pid = pid;
        p->handle = std::move(h.value);
        session_proc_ = std::move(p);
      }
      auto times = session_proc_->handle.times();
      if (!times.ok())
        throw std::runtime_error("[WinError " + std::to_string(times.error) +
                                 "] its CPU times could not be read");
      used = times.value.kernel + times.value.user;
    }
    double cpu = -1.0;
    if (warm_up) {
      if (from_pass) {
        auto p = std::make_unique<SampledProcess>();
        p->pid = pid;
        p->created = seen_created;
        session_proc_ = std::move(p);
      }
    } else {
      const double elapsed_s = static_cast<double>(now_ns - session_proc_->at_ns) / 1e9;
      // The share is of the whole machine: 4 s of CPU time over 2 s on 8 logical processors is 100
      // * 4 / 2 / 8 = 25 percent. The test on used comes first because an unsigned difference
      // would wrap if the counter went down.
      if (elapsed_s > 0 && used >= session_proc_->cpu_100ns)
        cpu = 100.0 * (static_cast<double>(used - session_proc_->cpu_100ns) / 1e7) / elapsed_s / logical;
    }
    // The baseline moves on even if the sample is thrown away further down, so the next figure
    // covers the time from this reading. session_proc_ has no lock here or in commit_session, so
    // the two must not run at the same time.
    session_proc_->cpu_100ns = used;
    session_proc_->at_ns = now_ns;
    const std::optional<double> ram = memory_in_use_pct();
    std::optional<double> gpu;
    // A warm-up tick is discarded anyway, so the GPU query is left out. A failed, incomplete or
    // empty reading leaves gpu absent and does not cost the CPU and memory figures.
    if (!warm_up) {
      try {
        if (services_.gpu_usage) {
          gpu = services_.gpu_usage();
        } else {
          const observe::GpuUsageReading reading = observe::shared_gpu_query()->gpu_usage(true);
          if (reading.row_count > 0 && reading.complete && reading.value) gpu = *reading.value;
        }
        if (gpu && !std::isfinite(*gpu)) gpu.reset();
      } catch (...) {
        gpu.reset();
      }
    }
    std::optional<Json> permission;
    {
      // The readings took time without locks, so the session, pid and watcher are checked again in
      // the same hold that appends the sample. Warm-up ticks return here and so contribute neither
      // a sample nor an observation.
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      if (pass_stale()) return;
      std::lock_guard g(state_lock_);
      const bool current = watching_.load() && session_id_ == sid && active_game_pid_ == pid;
      if (!current || warm_up || cpu < 0) return;
      // A sample needs a memory figure; without one the tick still goes on as an observation with
      // a null ram. Above MAX_SESSION_SAMPLES the oldest entries are removed from the front.
      if (ram) {
        session_samples_.push_back({cpu, gpu, *ram});
        if (session_samples_.size() > MAX_SESSION_SAMPLES)
          session_samples_.erase(
              session_samples_.begin(),
              session_samples_.begin() +
                  static_cast<std::ptrdiff_t>(session_samples_.size() - MAX_SESSION_SAMPLES));
      }
      permission = frame_capture_policy_;
    }
    // With situational recording on, the tick's observation joins the
    // session's frame windows; a capture permission that says no stops it.
    const std::shared_ptr<SituationLearner> situation_engine = situational();
    // Just an explicit false stops the observation. With no policy yet, or one without allowed, it
    // goes ahead.
    if (situation_engine && situation_engine->enabled() &&
        !(permission && permission->is_object() && permission->value("allowed", Json()) == Json(false))) {
      try {
        const std::optional<std::string> game = active_game_name();
        Json observation{{"game", game ? Json(*game) : Json()},
                         {"cpu", cpu},
                         {"gpu", gpu ? Json(*gpu) : Json()},
                         {"ram", ram ? Json(*ram) : Json()},
                         {"cpu_temp", nullptr},
                         {"gpu_temp", nullptr},
                         {"coverage_complete", snapshot_coverage_complete(procs)},
                         {"game_ram", game_memory_pct(pid)},
                         {"health", nullptr},
                         {"hogs", background_hogs(pid, procs)}};
        collect_situation(std::move(observation));
      } catch (...) {
        // A tick without its observation: the next one covers the gap badly
        // and its window yields no row, which is the safe answer.
      }
    }
  } catch (const std::exception& e) {
    // insert().second is true the first time a pid is added, so a process that fails on tick after
    // tick is logged once and not once per tick.
    bool first = false;
    {
      std::lock_guard g(state_lock_);
      first = sample_fail_logged_.insert(pid).second;
    }
    if (first)
      session_log(Level::warning, "Session sampling failed for PID " + std::to_string(pid) + ": " + e.what());
  }
}

// ---- Frame windows -----------------------------------------------------------------------------

std::vector<Json> GameModeEngine::eligible_frame_metrics() const {
  // Picks the frame windows that count as evidence for the current session: same pid, creation
  // time, target and session id, qualified, passive, inside the session's time span and with
  // usable FPS values. Session fields are copied first so that the locks are not held while the
  // metrics are read.
  std::optional<std::string> sid;
  std::optional<std::uint32_t> session_pid;
  std::optional<double> created, started;
  Json target;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    sid = session_id_;
    session_pid = session_process_pid_;
    created = session_process_created_s_;
    started = session_started_at_;
    if (session_target_) target = *session_target_;
  }
  std::vector<Json> out;
  // Without a creation time, or with one that is practically zero, windows cannot be tied to this
  // session's process, so the answer is an empty list.
  if (!sid || !session_pid || !created || !started || *created < 0.001 || *started < 0.001) return out;
  const double now = session_wall_now();
  // The look-back covers the session so far and at least 30 minutes: a session of 600 s asks for
  // 1800 s, one of 7200 s asks for 7201 s.
  const Json recent = capture::recent_metrics(std::max(1800.0, now - *started + 1.0));
  if (!recent.is_array()) return out;
  std::set<std::string> seen;
  for (const Json& w : recent) {
    if (!w.is_object()) continue;
    const std::optional<Json> identity = capture::normalize_target(w.value("target", Json()));
    if (!identity || (*identity)["pid"] != Json(*session_pid) || (*identity)["created"] != Json(*created) ||
        w.value("session_id", Json()) != Json(*sid))
      continue;
    const std::optional<double> start_ts = session_number(w.value("start_ts", Json()));
    const std::optional<double> end_ts = session_number(w.value("end_ts", Json()));
    if (!start_ts || !end_ts || !capture::is_qualified(w)) continue;
    const Json capture_id = w.value("capture_id", Json());
    if (!capture_id.is_string() || capture_id.get<std::string>().empty() ||
        seen.count(capture_id.get<std::string>()))
      continue;
    if (w.value("evidence_kind", Json()) != Json(std::string(capture::kEvidencePassive))) continue;
    if (!capture::same_target(w.value("target", Json()), target)) continue;
    // The window has to lie wholly inside the session and have a positive length. One that began
    // before the session's start is refused even if it ended within it.
    if (!(*started <= *start_ts && *start_ts < *end_ts && *end_ts <= now)) continue;
    const std::optional<double> p1 = session_number(w.value("fps_p1", Json()));
    const std::optional<double> avg = session_number(w.value("fps_avg", Json()));
    if (!p1 || !avg || *p1 < 0.001 || *avg < 0.001) continue;
    // The id is noted after the window has passed the tests, so a rejected copy does not block a
    // later valid one with the same id. Once one is accepted, further copies are skipped and do
    // not weigh twice in the means.
    seen.insert(capture_id.get<std::string>());
    out.push_back(w);
  }
  return out;
}

// Gives nullopt when no window qualifies, so the report shows no frame data instead of zeros. The
// means weigh each window equally, whatever its length, and are rounded to one decimal.
std::optional<Json> GameModeEngine::session_frame_summary() const {
  const std::vector<Json> windows = eligible_frame_metrics();
  if (windows.empty()) return std::nullopt;
  std::vector<double> avg, p1;
  std::int64_t stutter = 0;
  for (const Json& w : windows) {
    if (const auto v = session_number(w.value("fps_avg", Json()))) avg.push_back(*v);
    if (const auto v = session_number(w.value("fps_p1", Json()))) p1.push_back(*v);
    const Json s = w.value("stutter_count", Json());
    if (s.is_number_integer()) stutter += s.get<std::int64_t>();
  }
  auto mean1 = [](const std::vector<double>& v) {
    return v.empty() ? Json() : Json(core::number_format::round_half_even(session_mean(v), 1));
  };
  return Json{{"captures", windows.size()},
              {"fps_avg_mean", mean1(avg)},
              {"fps_p1_mean", mean1(p1)},
              {"stutter_total", stutter}};
}

// ---- Commit ------------------------------------------------------------------------------------

void GameModeEngine::commit_session(bool counted) {
  // The resource session is finished while session_id_ is still set. The same holds for the steps
  // that follow: eligible_frame_metrics and the payload read the session fields, so clearing them
  // is left to the end.
  pause_resource_learning("Game session ended", true);
  const std::shared_ptr<SessionLearner> learner = learning();
  std::optional<std::string> game, sid;
  std::vector<SessionSample> samples;
  {
    std::lock_guard g(state_lock_);
    game = active_game_name_;
    sid = session_id_;
    samples = session_samples_;
  }
  // Averages and bottleneck have separate try blocks, so a failure in the first does not lose the
  // second. With no samples both are skipped, even if frame windows exist.
  if (learner && !samples.empty() && game) {
    try {
      std::vector<double> cpu, gpu, ram;
      for (const SessionSample& s : samples) {
        cpu.push_back(s.cpu);
        ram.push_back(s.ram);
        // Samples without a GPU reading are left out of that mean instead of counting as zero: 60,
        // none and 80 give 70.
        if (s.gpu) gpu.push_back(*s.gpu);
      }
      (void)learner->observe_game_session(*game, Json(session_mean(cpu)),
                                          gpu.empty() ? Json() : Json(session_mean(gpu)),
                                          Json(session_mean(ram)));
    } catch (const std::exception& e) {
      session_log(Level::warning, std::string("Learning commit failed: ") + e.what());
    }
    try {
      const std::vector<Json> windows = eligible_frame_metrics();
      std::vector<double> ratios, lows;
      for (const Json& w : windows) {
        if (const auto r = session_number(w.value("gpu_busy_ratio", Json())); r && *r != 0.0)
          ratios.push_back(*r);
        if (const auto p = session_number(w.value("fps_p1", Json())); p && *p != 0.0) lows.push_back(*p);
      }
      if (!ratios.empty()) {
        // The bias returned here becomes the regime under which the mean of the fps_p1 values is
        // recorded. Without a text bias, or without such values, the frame-time step is skipped.
        const std::optional<Json> bottleneck = learner->observe_bottleneck(
            *game, Json(session_mean(ratios)), Json(capture::QUALIFICATION_VERSION));
        const Json regime =
            bottleneck && bottleneck->is_object() ? bottleneck->value("bias", Json()) : Json();
        if (regime.is_string() && !lows.empty())
          (void)learner->observe_frametime(*game, regime, Json(session_mean(lows)),
                                           Json(capture::QUALIFICATION_VERSION));
      }
    } catch (const std::exception& e) {
      session_log(Level::warning, std::string("Bottleneck commit failed: ") + e.what());
    }
  }
  int episodes = 0;
  const std::shared_ptr<SituationLearner> situation_engine = situational();
  const std::vector<Json> rows = session_situations();
  if (situation_engine && !rows.empty() && game) {
    try {
      episodes = situation_engine->commit(*game, Json(rows));
    } catch (const std::exception& e) {
      session_log(Level::warning, std::string("Situational commit failed: ") + e.what());
      episodes = 0;
    }
  }
  // The event needs both game and session id. If the enrichment throws, the summary is rebuilt
  // from the three base fields, so listeners still hear of the session and a half-filled payload
  // is not sent.
  if (game && sid) {
    Json summary{{"game", *game}, {"session_id", *sid}, {"episodes", episodes}};
    try {
      summary = enrich_session_payload(summary);
    } catch (const std::exception& e) {
      session_log(
          Level::warning,
          std::string("session payload enrichment failed \u2014 emitting the legacy payload: ") + e.what());
      summary = Json{{"game", *game}, {"session_id", *sid}, {"episodes", episodes}};
    }
    if (!counted) summary["watcher_stopped"] = true;
    notify("session_committed", summary);
  } else if (game) {
    session_log(Level::warning, "game_mode: " + *game + " committed with no session id \u2014 " +
                                    std::to_string(episodes) +
                                    " episode(s) dropped (the recurrence gate counts sessions)");
  }
  // Dropping the sampled process makes the next session start with a warm-up reading, even for the
  // same pid.
  session_proc_.reset();
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  // A pass that is no longer current clears nothing: the fields may already
  // be a newer session's.
  if (pass_stale()) return;
  std::lock_guard g(state_lock_);
  // The session's pid, creation time and start time are not cleared. Readers such as
  // eligible_frame_metrics and advisor_identity therefore have to test session_id_ before they
  // rely on them.
  session_samples_.clear();
  session_situations_.clear();
  active_game_name_.reset();
  mode_allowed_at_launch_.reset();
  session_id_.reset();
  session_target_.reset();
}

Json GameModeEngine::enrich_session_payload(const Json& summary) {
  Json out = summary;
  std::optional<double> started;
  std::optional<bool> allowed;
  std::optional<Json> context;
  int situational = 0;
  std::function<void()> hook;
  {
    // The fields are copied under the lock and the hook runs after its release, so the hook can
    // use methods that take state_lock_ without blocking itself.
    std::lock_guard g(state_lock_);
    hook = enrichment_hook_;
    started = session_started_at_;
    allowed = mode_allowed_at_launch_;
    context = session_context_;
    situational = situational_applied_;
  }
  if (hook) hook();
  out["started_at"] = started ? Json(*started) : Json();
  out["ended_at"] = session_wall_now();
  out["mode"] = core::mode_manager::mode();
  // The permission recorded at launch wins, since the setting may have changed during play; the
  // current value is used when none was recorded.
  out["auto_mutations_allowed"] = allowed ? *allowed : auto_mutations_allowed();
  out["suspend_list"] = suspend_list();
  Json suspended = Json::array();
  {
    std::lock_guard g(suspend_lock_);
    for (const Json& receipt : suspended_pids_)
      if (const Json name = receipt.value("name", Json());
          name.is_string() && !name.get<std::string>().empty())
        suspended.push_back(name);
  }
  out["actions"] = Json{{"suspended", suspended},
                        {"situational_applied", situational},
                        {"probalance_lowered", probalance_active()},
                        {"needs_admin_steps", privileged_results()["needs_admin_steps"]}};
  Json frame;
  if (started) {
    try {
      if (const std::optional<Json> f = session_frame_summary()) frame = *f;
    } catch (const std::exception& e) {
      session_log(Level::warning,
                  std::string("session frame summary failed \u2014 reporting none: ") + e.what());
      frame = Json();
    }
  }
  out["frame"] = frame;
  out["context"] = context ? *context : Json();
  const std::shared_ptr<SituationSession> runtime = situation_runtime();
  // The runtime may already belong to a different session, so its report is attached just when its
  // id equals the one being committed.
  out["situational_runtime"] = runtime && Json(runtime->session_id()) == summary.value("session_id", Json())
                                   ? runtime->report_snapshot()
                                   : Json();
  out["recovery_status"] = kRecoveryStatus;
  return out;
}

// ---- Privileged steps --------------------------------------------------------------------------

Json GameModeEngine::record_privileged(const std::string& step_id,
                                       const std::optional<Json>& result) noexcept {
  // The caller gets the result as the step returned it, or the unknown record in its place, while
  // the stored copy also carries the step id and the time. One record is kept per step id, so a
  // repeated step replaces its earlier entry.
  Json recorded;
  try {
    if (result && result->is_object()) {
      recorded = *result;
    } else {
      recorded = Json{{"state", rq::to_string(rq::State::unknown)},
                      {"tag", rq::state_tag(rq::State::unknown)},
                      {"ok", false},
                      {"needs_admin", false},
                      {"reason", "the step returned " + non_result_kind(result) +
                                     ", not a result \u2014 nothing can be claimed about it"}};
    }
    Json stored = recorded;
    stored["step"] = step_id;
    stored["at"] = session_wall_now();
    std::lock_guard g(privileged_lock_);
    privileged_results_[step_id] = std::move(stored);
  } catch (const std::exception& e) {
    // Logging can throw as well, and an exception leaving a noexcept function would end the
    // process.
    try {
      session_log(Level::debug, "privileged step record failed: " + std::string(e.what()));
    } catch (...) {
    }
  }
  return recorded;
}

Json GameModeEngine::privileged_results() const {
  Json steps;
  {
    std::lock_guard g(privileged_lock_);
    steps = privileged_results_;
  }
  Json needs_admin = Json::array();
  std::vector<std::string> ids;
  for (auto it = steps.begin(); it != steps.end(); ++it)
    if (it->is_object() && it->value("state", Json()) == Json(rq::to_string(rq::State::needs_admin)))
      ids.push_back(it.key());
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) needs_admin.push_back(id);
  const bool any = !ids.empty();
  return Json{{"elevated", core::is_admin()},
              {"steps", steps},
              {"needs_admin_steps", needs_admin},
              {"any_needs_admin", any},
              {"hint", any ? std::string(rq::NEEDS_ADMIN_HINT) : std::string()}};
}

// ---- Reads -------------------------------------------------------------------------------------

Json GameModeEngine::advisor_identity() const {
  const Json empty{{"game", nullptr},       {"pid", nullptr},  {"created", nullptr},
                   {"session_id", nullptr}, {"active", false}, {"single_game", false}};
  // The watch lock is merely tried, so a caller gets the inactive answer at once instead of
  // waiting for a thread that holds it. The count does not decide the identity: single_game can be
  // false while active is true.
  std::unique_lock watch(watch_lock_, std::try_to_lock);
  if (!watch.owns_lock()) return empty;
  const bool single = running_game_count_ == 1;
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(state_lock_);
  if (!watching_.load() || !active_game_name_ || !active_game_pid_ || !session_id_ ||
      !advisor_session_identity_)
    return empty;
  // The key stored by begin_learning_session must equal the live fields. This excludes the stretch
  // in which a new session id is set but its runtime is still starting.
  const AdvisorKey current{*active_game_name_, *active_game_pid_, session_process_created_s_, *session_id_};
  if (!(*advisor_session_identity_ == current) || session_process_pid_ != active_game_pid_) return empty;
  if (core::text::trim(current.game).empty() || !session_target_ || !current.created) return empty;
  // The target is checked on its own: its pid and creation time must match, its name must be the
  // game's in lower case and its path absolute. A partly known process is thus reported as no
  // identity.
  if (session_target_->value("pid", Json()) != Json(current.pid) ||
      session_target_->value("created", Json()) != Json(*current.created))
    return empty;
  if (!session_started_at_ || *session_started_at_ < 0.001) return empty;
  const std::optional<Json> normalized = capture::normalize_target(*session_target_);
  if (!normalized || normalized->value("name", Json()) != Json(core::text::lower(current.game)) ||
      !normalized->contains("path") || !(*normalized)["path"].is_string() ||
      !pf::winpath::is_absolute((*normalized)["path"].get<std::string>()))
    return empty;
  return Json{{"game", current.game},
              {"pid", current.pid},
              {"created", *current.created},
              {"session_id", current.session_id},
              {"target", *normalized},
              {"session_started_at", *session_started_at_},
              {"active", true},
              {"single_game", single}};
}

// This and the getters below return copies made under state_lock_, since a watcher pass may reset
// the fields right afterwards. The result can be outdated by the time it is used.
std::optional<std::string> GameModeEngine::session_id() const {
  std::lock_guard g(state_lock_);
  return session_id_;
}

Json GameModeEngine::session_target() const {
  std::lock_guard g(state_lock_);
  // Null between sessions, and also during a session whose process could not be identified.
  return session_target_ ? *session_target_ : Json();
}

std::optional<bool> GameModeEngine::mode_allowed_at_launch() const {
  std::lock_guard g(state_lock_);
  return mode_allowed_at_launch_;
}

bool GameModeEngine::probe_allowed() const {
  std::lock_guard g(state_lock_);
  return probe_allowed_;
}

Json GameModeEngine::active_profile() const {
  std::lock_guard g(state_lock_);
  return active_profile_;
}

std::uint64_t GameModeEngine::intervention_generation() const {
  std::lock_guard g(state_lock_);
  return intervention_generation_;
}

}  // namespace tavrin::game::game_mode
