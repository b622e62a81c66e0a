// The game watcher: the engine's background thread that decides, pass by
// pass, which running process is the game being played, runs the exit and
// launch sequences on each change and publishes what it saw for memory
// preparation. Every start and stop advances the watch generation; a thread
// of an older generation stops at its next check and changes nothing more.
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "capture/capture_evidence.h"
#include "core/capacity.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/text.h"
#include "core/thread_cpu.h"
#include "game/game_experience.h"
#include "game/game_helpers.h"
#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "observe/game_catalog.h"
#include "observe/proc_snapshot.h"
#include "process/process_catalogs.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace pc = process::process_control;
namespace gate = core::changegate;
namespace gov = core::cadence_governor;
using core::log_hook::Level;

namespace {

constexpr const char* kWatcherLogger = "game_mode";
constexpr const char* kWatcherLoop = "game_watcher";
constexpr const char* kWatcherThreadName = "GameModeWatcher";
// Upper bound in seconds for a pause chosen by the governor: it goes into the registration as the
// loop's ceiling and watch_loop applies it again to the governor's answer.
constexpr double kWatcherCeilingS = 15.0;
// Pass interval in seconds when the capacity tier throws or gives a value that is not finite and
// above zero.
constexpr double kWatcherUnreadableTierS = 3.0;

void watcher_log(Level level, std::string message) {
  core::log_hook::emit(level, kWatcherLogger, std::move(message));
}

// Monotonic time in seconds, so a change of the system clock cannot distort an elapsed time or the
// age of a published reading.
double watcher_mono_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// One process of a pass's snapshot.
struct SeenProcess {
  std::uint64_t pid = 0;
  std::string name;
  // Together with pid this identifies a process: Windows reuses pids, so the same pid with another
  // creation time is another process.
  std::optional<std::int64_t> created;  // FILETIME ticks
  std::optional<std::string> path;      // read only with auto-detection
  std::optional<double> cpu_s;          // CPU time so far
};

// Every failure gives none: a pid up to 4 (idle and system), one beyond 32 bits, a refused open or
// an empty name. Callers take none as "path unknown", not as "not a game".
std::optional<std::string> watcher_image_path(std::uint64_t pid) {
  if (pid <= 4 || pid > 0xffffffffu) return std::nullopt;
  auto h =
      pf::processes().open_process(pf::process_query_limited_information, static_cast<std::uint32_t>(pid));
  if (!h.ok()) return std::nullopt;
  auto image = h.value.image_name();
  if (!image.ok() || image.value.empty()) return std::nullopt;
  return image.value;
}

// True for a drive letter with a separator, or for a leading double backslash. "C:\Games\a.exe"
// passes; "C:a.exe" is relative to the drive's current folder and does not.
bool watcher_absolute_path(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.rfind("\\\\", 0) == 0;
}

// An empty string counts as blank too.
bool watcher_blank(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

}  // namespace

// A watcher thread and the flag it clears when it has left its loop.
struct GameModeEngine::Watcher {
  // Held by shared pointer because the thread's lambda keeps its own copy: it can still set done
  // and notify after the engine has let go of the Watcher.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::jthread thread;
};

// The watcher is moved out under the locks but joined after they are released, because the loop
// takes watch_lock_ before each pass and a join under that lock could wait forever. The id check
// avoids a thread joining itself, which would throw. Frame health and the resource workers are
// stopped after this join.
GameModeEngine::~GameModeEngine() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard g(watch_lock_);
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    watching_ = false;
    ++watch_generation_;
    w = std::move(watcher_);
  }
  if (w) {
    w->thread.request_stop();
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
  stop_and_join_frame_health();
  join_resource_workers_at_exit();
}

// Takes the publication lock itself, so call it without that lock. Where locks nest in this file,
// watch_lock_ comes before PUBLICATION_LOCK, and PUBLICATION_LOCK before state_lock_; keep that
// order to avoid a deadlock.
void GameModeEngine::set_watching(bool on) {
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  watching_ = on;
}

// True when there is no watcher or it has finished, false after join_timeout_s. The predicate is
// tested before sleeping, so a thread that finished earlier is not waited for. Call it without
// watch_lock_, which the finishing thread may still need.
bool GameModeEngine::wait_watcher(const std::shared_ptr<Watcher>& w) const {
  if (!w) return true;
  std::unique_lock g(w->state->m);
  return w->state->cv.wait_for(g, std::chrono::duration<double>(services_.join_timeout_s),
                               [&] { return w->state->done; });
}

// Judged by the done flag and not by whether the thread is joinable: a thread that has left its
// loop but was not joined yet counts as ended.
bool GameModeEngine::watcher_alive() const {
  std::lock_guard g(watch_lock_);
  if (!watcher_) return false;
  std::lock_guard s(watcher_->state->m);
  return !watcher_->state->done;
}

// Works in three steps: claim a new generation under the lock, wait for the previous thread
// without the lock, then lock again and create the thread only if the claim still holds. Waiting
// unlocked lets the old thread finish and lets a stop come in between.
WatchAnswer GameModeEngine::start_watching() {
  drop_memory_snapshot();
  std::shared_ptr<Watcher> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard g(watch_lock_);
    if (watching_) return {true, "Already watching"};
    previous = watcher_;
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      watching_ = true;
      // Advanced before the wait, so a previous thread that is still scanning finds its generation
      // outdated and leaves.
      generation = ++watch_generation_;
    }
    detection_ready_ = false;
  }
  if (previous && !wait_watcher(previous)) {
    std::lock_guard g(watch_lock_);
    // Take the flag back only while the claim is still ours. If another start or stop has moved
    // the generation on, watching_ belongs to that call.
    if (watch_generation_ == generation) set_watching(false);
    return {false, "The previous game watcher is still finishing. Retry when it has stopped."};
  }
  // Runs once the previous watcher has ended and before the new one exists. A failure is logged
  // and does not prevent the start.
  try {
    (void)launch_smoothness::recover_if_stale();
  } catch (const std::exception& e) {
    watcher_log(Level::warning, std::string("Smoothness stale-recovery failed: ") + e.what());
  }
  std::shared_ptr<Watcher> finished;
  {
    std::lock_guard g(watch_lock_);
    // Example: this start claimed generation 6, and a stop during the wait made it 7. 7 is not 6,
    // so no thread is created and the stop keeps its effect.
    if (watch_generation_ != generation) {
      watcher_log(Level::info,
                  "The game watcher start was overtaken while it waited, so no watcher thread was created.");
      return {false, "Game mode watcher was stopped while it was starting"};
    }
    // Only the watcher that was waited for is taken out here; it is joined below, after the lock
    // is released.
    if (watcher_ == previous) finished = std::move(watcher_);
    auto w = std::make_shared<Watcher>();
    std::shared_ptr<Watcher::State> state = w->state;
    // The thread may run at once, but its first generation check needs watch_lock_, which is held
    // here, so no pass begins before watcher_ is assigned. Generation and state are captured by
    // value because the locals end with this call.
    w->thread = std::jthread([this, generation, state](std::stop_token stop) {
      try {
        watch_loop(generation, stop);
      } catch (...) {
        // The loop logs its own errors; nothing may escape the thread.
      }
      // The flag is set under the mutex the waiter tests it with, so the wake-up cannot be lost
      // between its test and its sleep. It is the thread's last act, which keeps the later join
      // short.
      std::lock_guard s(state->m);
      state->done = true;
      state->cv.notify_all();
    });
    watcher_ = std::move(w);
  }
  // The previous watcher has ended; its join returns at once.
  if (finished && finished->thread.joinable()) finished->thread.join();
  watcher_log(Level::info, "Game mode watcher started");
  return {true, "Game mode watcher started"};
}

// Admissions are invalidated first, then the loop is told to leave, and only after the wait is the
// active game cleared and its exit sequence run. The exit sequence also runs when the wait timed
// out, so a slow last scan does not leave the session open.
WatchAnswer GameModeEngine::stop_watching() {
  {
    std::lock_guard admission(gate::LOCK);
    gate::invalidate();
  }
  drop_memory_snapshot();
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard g(watch_lock_);
    w = watcher_;
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      watching_ = false;
      // The pause in watch_loop is given this same stop token, so the request reaches the thread
      // between passes too.
      if (w) w->thread.request_stop();
      signal_frame_health_locked();
      ++watch_generation_;
    }
    detection_ready_ = false;
  }
  bool stopped = true;
  // When the stop is called on the watcher thread itself, waiting would only run into the timeout,
  // as done is set after the loop returns. The answer is then "still finishing" and the thread is
  // not joined.
  if (w) stopped = w->thread.get_id() != std::this_thread::get_id() && wait_watcher(w);
  std::shared_ptr<Watcher> finished;
  {
    std::lock_guard g(watch_lock_);
    // A start may have installed another watcher during the wait; that one must stay in place.
    if (stopped && watcher_ == w) finished = std::move(watcher_);
  }
  if (finished && finished->thread.joinable()) finished->thread.join();
  bool had_game = false;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    // The pid is read and cleared in one locked step, and the exit sequence follows after the
    // locks are released.
    had_game = active_game_pid_.has_value();
    active_game_pid_.reset();
  }
  if (had_game)
    on_game_exit(kManualStop);
  else
    pause_resource_learning("Game watcher stopped", true);
  // Drained after the exit sequence or the pause, so that what they leave to be saved is included.
  // An unfinished thread is reported ahead of unsaved history.
  const bool history_saved = drain_resource_learning();
  if (!stopped) {
    watcher_log(Level::warning, "The game watcher was told to stop and is still finishing its last scan.");
    return {false, "Game mode watcher stop requested; its last scan is still finishing"};
  }
  if (!history_saved) return {false, "Game mode watcher stopped; resource history has not finished saving"};
  return {true, "Game mode watcher stopped"};
}

// Settles the base interval and registers with the governor, then repeats check, pass, report and
// pause until stopped or outdated. Without a registration the loop still runs, at the fixed base
// interval.
void GameModeEngine::watch_loop(std::uint64_t generation, std::stop_token stop) {
  (void)pf::processes().set_current_thread_description(kWatcherThreadName);
  gov::CadenceGovernor& governor = services_.governor ? *services_.governor : gov::GOVERNOR;
  double base = kWatcherUnreadableTierS;
  bool governed = false;
  std::string failure;
  try {
    base =
        services_.watch_interval_s ? services_.watch_interval_s() : core::capacity::game_watch_interval_s();
    if (!std::isfinite(base) || base <= 0) throw std::runtime_error("the capacity tier gave no interval");
    gov::LoopSpec spec;
    spec.kind = gov::LoopKind::poll;
    spec.ceiling_s = kWatcherCeilingS;
    governed = governor.register_loop(kWatcherLoop, base, spec);
    if (!governed) failure = "the governor refused the registration";
  } catch (const std::exception& e) {
    // An interval read before the failure is kept. If the tier gave 5 and the registration threw,
    // base stays 5; if the tier gave 0, it becomes 3.
    if (!std::isfinite(base) || base <= 0) base = kWatcherUnreadableTierS;
    failure = e.what();
    governed = false;
  }
  if (!std::isfinite(base) || base <= 0) base = kWatcherUnreadableTierS;
  if (!governed) {
    char interval[32];
    std::snprintf(interval, sizeof interval, "%.0f", base);
    watcher_log(Level::warning, std::string("game watcher cadence governor unavailable \u2014 fixed ") +
                                    interval + "s cadence: " + failure);
  }
  // Marks the passes as belonging to this generation; detection_pass compares it with the current
  // one before it publishes. Cleared again when the loop ends.
  set_scan_generation(generation);
  pf::Clock& clock = pf::clock();
  while (!stop.stop_requested()) {
    {
      std::lock_guard g(watch_lock_);
      if (!watching_ || watch_generation_ != generation) break;
    }
    // Both readings are taken before the pass and compared right after it, so the governor sees
    // the cost of the pass without the pause.
    const double cpu0 = core::thread_cpu_seconds();
    const std::int64_t wall0 = clock.monotonic_ns();
    try {
      // An exception costs only this pass: it is logged, the loop pauses as usual and tries again.
      detection_pass();
    } catch (const std::exception& e) {
      watcher_log(Level::error, std::string("Game watcher error: ") + e.what());
    } catch (...) {
      watcher_log(Level::error, "Game watcher error: unknown error");
    }
    // A start or stop that moved the generation on has already cleared
    // detection readiness for its own watcher; this one only leaves.
    if (watch_generation() != generation) break;
    double pause = base;
    if (governed) {
      const double cpu = std::max(0.0, core::thread_cpu_seconds() - cpu0);
      const double wall = static_cast<double>(clock.monotonic_ns() - wall0) / 1e9;
      if (governor.report(kWatcherLoop, cpu, wall)) {
        const double next = governor.interval(kWatcherLoop);
        // An answer that is not finite and positive leaves the base interval in place. An answer
        // of 20 becomes 15.
        if (std::isfinite(next) && next > 0) pause = std::min(next, kWatcherCeilingS);
      }
    }
    clock.sleep_ns(static_cast<std::int64_t>(pause * 1e9), stop);
  }
  // The passes use the sampler without a lock, so it is closed here on the same thread.
  close_cpu_sampler();
  set_scan_generation(std::nullopt);
}

// Takes one process snapshot, classifies it, handles an exit and then a launch, publishes the
// result and runs the in-game work on the same readings. Exit comes before launch so that a switch
// from one game to another completes in a single pass. Staleness is tested again after the slow
// steps, because a stop can arrive during any of them.
void GameModeEngine::detection_pass() {
  if (pass_stale()) return;
  // Dropped before anything can fail, so a pass that throws or goes stale leaves no older reading
  // behind.
  drop_memory_snapshot();
  // Read once so the whole pass follows one setting; the publishing step compares it with the
  // current value.
  const bool auto_on = auto_detect_.load();
  const std::vector<std::string> watched = game_exe_list();
  std::set<std::string> watchable;
  for (const std::string& name : watched) {
    try {
      if (pc::is_safe_exe_name(name) && !pc::is_protected_name(name))
        watchable.insert(core::text::lower(name));
    } catch (...) {
      // A name that cannot be judged is not watched.
    }
  }
  // Per-process CPU only while a game is active and something of the pass
  // reads it.
  const bool need_cpu =
      active_game_pid().has_value() && (probalance_.load() || (stutter_react_.load() && kernel_ac_session()));
  if (pass_stale()) return;
  // Taken before the snapshot, so the published reading never looks newer than its data.
  const double collected_at = watcher_mono_s();
  const observe::proc_snapshot::ProcessSnapshot snap = observe::proc_snapshot::snapshot();
  if (!snap.ok || !snap.processes)
    throw std::runtime_error("process snapshot failed: " + snap.reason.value_or("unknown"));
  if (pass_stale()) return;
  std::map<std::uint64_t, std::optional<double>> cpu;
  if (need_cpu) {
    if (!cpu_sampler_) cpu_sampler_ = std::make_unique<observe::ProcessCpuSampler>();
    std::optional<observe::ProcessCpuSampler::SampleMap> sampled = cpu_sampler_->sample();
    if (pass_stale()) return;
    if (sampled) {
      cpu = std::move(*sampled);
    } else {
      // The counters failed: the CPU time of each process since the previous
      // fallback pass, for a process with the same creation time that was
      // seen more than 0 and at most 35 s ago.
      const double now = watcher_mono_s();
      const double elapsed = fallback_at_ ? now - *fallback_at_ : 0.0;
      const bool interval_ok =
          fallback_at_ && elapsed > 0.0 && elapsed <= observe::PROCESS_CPU_MAX_INTERVAL_S;
      std::map<std::uint64_t, std::pair<std::int64_t, double>> seen_cpu;
      for (const auto& rec : *snap.processes) {
        if (!rec.create_ticks || !rec.cpu_s) continue;
        // Every process with usable figures is recorded, even when no percentage can be given yet:
        // this is the baseline of the next fallback pass.
        seen_cpu[rec.pid] = {*rec.create_ticks, *rec.cpu_s};
        auto before = fallback_cpu_.find(rec.pid);
        if (!interval_ok || before == fallback_cpu_.end() || before->second.first != *rec.create_ticks)
          continue;
        const double used = *rec.cpu_s - before->second.second;
        // Percent of one logical processor, so a process with several busy threads can exceed 100.
        // Example: 10.0 s before, 11.5 s now, 3 s apart gives 100 * 1.5 / 3 = 50. A negative
        // difference is dropped and the process stays unmeasured.
        if (used >= 0.0) cpu[rec.pid] = 100.0 * used / elapsed;
      }
      // Replaced as a whole, so processes that have ended drop out.
      fallback_cpu_ = std::move(seen_cpu);
      fallback_at_ = now;
    }
  } else if (cpu_sampler_ || fallback_at_) {
    // Once nothing needs CPU figures the sampler and the baseline are released, so a later game
    // does not start from old readings.
    close_cpu_sampler();
  }
  // A process's image never changes for its life: a path read once is kept
  // under (pid, creation time) while the process runs, so a pass opens only
  // the processes that are new (or whose path could not be read before).
  std::map<std::pair<std::uint64_t, std::int64_t>, std::string> known_paths;
  if (auto_on) {
    std::lock_guard g(state_lock_);
    // The map is taken out so that the process loop can open processes without holding
    // state_lock_. Only paths of processes still running are put back, which keeps it from
    // growing.
    known_paths.swap(image_paths_);
  }
  std::map<std::pair<std::uint64_t, std::int64_t>, std::string> kept_paths;
  std::vector<SeenProcess> seen;
  seen.reserve(snap.processes->size());
  for (const auto& rec : *snap.processes) {
    SeenProcess p;
    p.pid = rec.pid;
    p.name = rec.name.value_or("");
    p.created = rec.create_ticks;
    p.cpu_s = rec.cpu_s;
    if (auto_on) {
      // The -1 only fills the key. Without a creation time the path is neither looked up nor
      // stored, since a reused pid could otherwise receive another program's path.
      const std::pair<std::uint64_t, std::int64_t> key{rec.pid, rec.create_ticks.value_or(-1)};
      if (auto it = rec.create_ticks ? known_paths.find(key) : known_paths.end(); it != known_paths.end()) {
        p.path = it->second;
      } else {
        p.path = watcher_image_path(rec.pid);
      }
      if (p.path && rec.create_ticks) kept_paths.emplace(key, *p.path);
    }
    seen.push_back(std::move(p));
  }
  if (auto_on) {
    std::lock_guard g(state_lock_);
    image_paths_.swap(kept_paths);
  }
  if (pass_stale()) return;

  // Classify: exact launcher names never, watched names always, and with
  // auto-detection a process whose install location looks like a game.
  std::vector<const SeenProcess*> running;
  // The list holds pointers into seen, which must not be changed or resized for the rest of the
  // pass.
  for (const SeenProcess& p : seen) {
    const std::string lower = core::text::lower(p.name);
    if (lower.empty() || game_helpers::is_launcher_exe(lower)) continue;
    if (watchable.count(lower)) {
      running.push_back(&p);
      continue;
    }
    if (!auto_on || !p.path) continue;
    bool verdict = false;
    {
      std::lock_guard g(state_lock_);
      // The verdict is cached by path, so later passes skip the judgement. It says nothing about
      // whether the name may be handled, which is checked separately below.
      auto it = path_cache_.find(*p.path);
      if (it != path_cache_.end()) {
        verdict = it->second;
      } else {
        verdict = looks_like_game(*p.path, p.name);
        path_cache_.emplace(*p.path, verdict);
      }
    }
    if (!verdict) continue;
    // Watched names passed this check when the set was built; a name found by its location has to
    // pass it here, before it is learned or followed. A check that throws counts as a refusal.
    bool safe = false;
    try {
      safe = pc::is_safe_exe_name(p.name) && !pc::is_protected_name(p.name);
    } catch (...) {
      safe = false;
    }
    if (!safe) continue;
    learn_game(p.name);
    running.push_back(&p);
  }
  if (pass_stale()) return;
  {
    std::lock_guard g(watch_lock_);
    running_game_count_ = static_cast<int>(running.size());
    running_game_count_seen_.store(running_game_count_);
  }

  // Exit detection.
  std::optional<std::uint32_t> active = active_game_pid();
  if (active) {
    std::optional<std::int64_t> recorded;
    {
      std::lock_guard g(state_lock_);
      recorded = session_process_created_;
    }
    // Example: the session was recorded with pid 4120 created at 1000, and pid 4120 now shows
    // 2000. The pid is present but the process is a new one, so the old session ends first. If
    // either time is unknown, only presence decides.
    bool restarted = false;
    bool present = false;
    for (const SeenProcess& p : seen)
      if (p.pid == *active && recorded && p.created && *p.created != *recorded) restarted = true;
    for (const SeenProcess* p : running)
      if (p->pid == *active) present = true;
    if (restarted || !present) {
      {
        std::lock_guard publication(capture::PUBLICATION_LOCK);
        std::lock_guard g(state_lock_);
        // Cleared before the exit sequence, so launch detection below finds no active game and can
        // pick the next one in this pass.
        active_game_pid_.reset();
        session_process_created_.reset();
      }
      bool others = false;
      for (const SeenProcess* p : running)
        if (p->pid != *active) others = true;
      on_game_exit(restarted ? "Game process restarted"
                   : others  ? "Game process ended (switched)"
                             : "Game process ended");
    }
  }

  // Launch detection: the newest of the running games.
  if (!running.empty() && !active_game_pid()) {
    // The first entry is the choice only if no running game has a creation time. With times 100,
    // 300 and 200 the one created at 300 is chosen; on a tie the earlier entry stays.
    const SeenProcess* chosen = running.front();
    std::optional<std::int64_t> newest;
    for (const SeenProcess* p : running) {
      if (!p->created) continue;
      if (!newest || *p->created > *newest) {
        chosen = p;
        newest = p->created;
      }
    }
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      std::lock_guard g(state_lock_);
      // The pid and its creation time are stored together before the launch sequence runs, so the
      // next pass can tell a restart from the same process.
      active_game_pid_ = static_cast<std::uint32_t>(chosen->pid);
      session_process_created_ = chosen->created;
    }
    on_game_launch(chosen->name, static_cast<std::uint32_t>(chosen->pid));
  }
  // The other games running are listed too, each once.
  const std::optional<std::uint32_t> followed = active_game_pid();
  for (const SeenProcess* p : running)
    if (p->created && (!followed || p->pid != *followed) && !pass_stale())
      announce_running(p->name, static_cast<std::uint32_t>(p->pid), *p->created);

  if (pass_stale()) return;
  {
    std::lock_guard g(watch_lock_);
    // Reached only by a pass that got through detection without going stale; a start or stop sets
    // it back to false.
    detection_ready_ = true;
  }

  // Publish what this pass saw, only when it covers every process.
  bool complete = !seen.empty();
  for (const SeenProcess& p : seen) {
    if (!complete) break;
    // A process without a usable name or pid could be a game this pass did not recognise, so the
    // count may be too low and is not published.
    if (p.pid > 0xffffffffu || watcher_blank(p.name)) complete = false;
    if (!complete || !auto_on) continue;
    const std::string lower = core::text::lower(p.name);
    // With auto-detection each process must be explained: a system pid, a protected, watched or
    // launcher name, or an absolute path that could be judged. One unknown name with an unreadable
    // path is enough to withhold the reading.
    const bool accounted = p.pid <= 4 || process::PROTECTED_PROCESSES.count(p.name) ||
                           process::PROTECTED_PROCESSES.count(lower) || watchable.count(lower) ||
                           game_helpers::is_launcher_exe(lower) || (p.path && watcher_absolute_path(*p.path));
    if (!accounted) complete = false;
  }
  {
    // Held to the end of the block, and stop_watching invalidates admissions under the same lock.
    // The state copy is made and state_lock_ released before watch_lock_ is taken.
    std::lock_guard admission(gate::LOCK);
    std::optional<std::uint32_t> active_now;
    std::optional<std::string> session;
    std::vector<std::string> watched_now;
    {
      std::lock_guard g(state_lock_);
      active_now = active_game_pid_;
      session = session_id_;
      watched_now = game_exe_list_;
    }
    std::lock_guard g(watch_lock_);
    // Even a complete pass is discarded if the watcher stopped, the generation moved on, or the
    // auto-detection setting or game list changed since the pass began: its count would answer an
    // outdated question.
    const bool publishable = complete && watching_ && detection_ready_ && auto_on == auto_detect_.load() &&
                             watched == watched_now && std::isfinite(collected_at) && collected_at >= 0 &&
                             collected_at <= watcher_mono_s() &&
                             (!scan_generation() || *scan_generation() == watch_generation_);
    if (publishable) {
      memory_discovery_snapshot_ = Json{{"generation", watch_generation_.load()},
                                        {"collected_at", collected_at},
                                        {"game_count", running_game_count_},
                                        {"game_active", active_now.has_value()},
                                        {"session_id", session ? Json(*session) : Json()},
                                        {"auto_detect", auto_on},
                                        {"watched", Json(watched_now)}};
    } else {
      memory_discovery_snapshot_.reset();
    }
  }

  // The in-game work of the pass, on the same snapshot and its readings.
  PassProcesses procs;
  procs.reserve(seen.size());
  for (const SeenProcess& p : seen) {
    // Skipped because the cast below would cut the pid down to that of another process.
    if (p.pid > 0xffffffffu) continue;
    auto it = cpu.find(p.pid);
    // No entry gives none, meaning "not measured", which the in-game steps must be able to tell
    // from 0 percent.
    procs.push_back({static_cast<std::uint32_t>(p.pid), p.name, it != cpu.end() ? it->second : std::nullopt,
                     p.cpu_s, p.created});
  }
  if (const std::optional<std::uint32_t> game = active_game_pid()) {
    (void)probalance_tick(procs);
    // A failed sample is logged here so that the remaining in-game steps still run.
    try {
      sample_resource_learning(procs);
    } catch (const std::exception& e) {
      watcher_log(Level::warning, std::string("Resource-learning sample failed: ") + e.what());
    }
    stutter_tick(procs);
    // The earlier steps can take time and the game may have changed meanwhile, so the pid is
    // compared again before the session is sampled and before the last two steps.
    if (active_game_pid() == game) sample_session(*game, procs);
    if (active_game_pid() == game) {
      (void)situational_tick(procs);
      probe_tick(procs);
    }
  }
  // Runs whether or not a game is active.
  suspend_backstop();
}

// Works without a sampler too. With the baseline cleared, the next fallback pass only records CPU
// times and gives no percentages.
void GameModeEngine::close_cpu_sampler() {
  if (cpu_sampler_) {
    try {
      cpu_sampler_->close();
    } catch (...) {
      // Closing releases the counters; nothing is left to do on failure.
    }
    cpu_sampler_.reset();
  }
  fallback_cpu_.clear();
  fallback_at_.reset();
}

}  // namespace tavrin::game::game_mode

namespace tavrin::game::game_mode {

// Answers outside the watcher's rhythm: true for a followed or recognised game, false when a full
// look found none, none when the look failed. It classifies like a detection pass but learns no
// game, stores no verdict and starts no sequence.
std::optional<bool> GameModeEngine::game_running_now() const {
  if (active_game_pid()) return true;
  try {
    std::set<std::string> watchable;
    for (const std::string& name : game_exe_list()) {
      try {
        if (pc::is_safe_exe_name(name) && !pc::is_protected_name(name))
          watchable.insert(core::text::lower(name));
      } catch (...) {
        // A name that cannot be judged is not watched, as in a detection pass.
      }
    }
    const observe::proc_snapshot::ProcessSnapshot snap = observe::proc_snapshot::snapshot();
    if (!snap.ok || !snap.processes) return std::nullopt;
    const bool auto_on = auto_detect_.load();
    for (const auto& rec : *snap.processes) {
      const std::string name = rec.name.value_or("");
      const std::string lower = core::text::lower(name);
      if (lower.empty() || game_helpers::is_launcher_exe(lower)) continue;
      if (watchable.count(lower)) return true;
      if (!auto_on) continue;
      const std::optional<std::string> path = watcher_image_path(rec.pid);
      // An unreadable path passes over this process and does not make the whole answer unknown.
      if (!path) continue;
      std::optional<bool> verdict;
      {
        // The lock covers only the lookup. A path not judged before is judged after it is
        // released, and the result is not cached.
        std::lock_guard g(state_lock_);
        if (auto it = path_cache_.find(*path); it != path_cache_.end()) verdict = it->second;
      }
      if (!verdict) verdict = looks_like_game(*path, name);
      if (*verdict && pc::is_safe_exe_name(name) && !pc::is_protected_name(name)) return true;
    }
    return false;
  } catch (...) {
    // An unexpected failure is unknown, never "no game".
    return std::nullopt;
  }
}

}  // namespace tavrin::game::game_mode
