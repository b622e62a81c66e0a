// The launch sequence of a play session and the owned pause of background
// apps. The launch resolves the game's profile, asks the anti-cheat
// assessment and the exclusion rules what may be touched, begins the play
// session, tells the listeners, and only then makes its automatic changes:
// each one admitted separately, at its write, against the admission
// generation read when the launch began, so a policy change that lands
// meanwhile cancels every step not yet taken. Every change is an owned,
// receipted change of process control or a journal, and the exit puts it back
// whatever happened here.
//
// Lock order: the admission lock, then the suspend lock, then process
// control's own locks; a resume takes the suspend lock alone.
#include <exception>
#include <set>

#include "capture/capture_evidence.h"
#include "core/changegate.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/module.h"
#include "core/number_format.h"
#include "core/text.h"
#include "game/game_experience.h"
#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "observe/anticheat.h"
#include "observe/capture_policy.h"
#include "observe/exe_product.h"
#include "observe/game_catalog.h"
#include "observe/proc_snapshot.h"
#include "process/memory_preparation_runtime.h"
#include "process/process_catalogs.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "process/x3d_affinity.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace pc = process::process_control;
namespace po = process::process_ownership;
namespace gate = core::changegate;
using core::log_hook::Level;

namespace {

constexpr const char* kLaunchLogger = "game_mode";
constexpr const char* kPauseOwner = "game_mode";

// The module's own log entries go through here, so they share one logger name.
void launch_log(Level level, std::string message) {
  core::log_hook::emit(level, kLaunchLogger, std::move(message));
}

// Wall time in seconds: 1700000000500000000 ns becomes 1700000000.5. The pause clock and the
// `paused_at` metadata use this scale, so compare them only with values in seconds.
double launch_wall_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// The game's executable path; empty when it cannot be read.
std::string launch_image_path(std::uint32_t pid) {
  // The limited query right is enough to read an image name, and Windows grants it for more
  // processes than the full query right.
  auto h = pf::processes().open_process(pf::process_query_limited_information, pid);
  if (!h.ok()) return {};
  auto image = h.value.image_name();
  return image.ok() ? image.value : std::string();
}

// The detected anti-cheat products of an assessment, joined; `none` when
// there are none.
std::string detected_names(const Json& assessment, const char* none) {
  // Entries that are not objects, or whose name is missing, not text or empty, are passed over. A
  // list of "A", "" and "B" gives "A, B", with no stray separator.
  std::string out;
  if (assessment.is_object())
    if (auto it = assessment.find("detected"); it != assessment.end() && it->is_array())
      for (const Json& d : *it) {
        const Json name = d.is_object() ? d.value("name", Json()) : Json();
        if (!name.is_string() || name.get<std::string>().empty()) continue;
        if (!out.empty()) out += ", ";
        out += name.get<std::string>();
      }
  return out.empty() ? none : out;
}

// The `missing` value answers only for an absent key. A key that is present but not a boolean
// reads as false, so a malformed profile withholds permission instead of granting it.
bool launch_flag(const Json& profile, const char* key, bool missing) {
  auto it = profile.find(key);
  if (it == profile.end()) return missing;
  return it->is_boolean() && it->get<bool>();
}

// What a game is called: the catalogue's label, or for a title it does not
// know the product name its executable's version resource gives ("Skyline
// Rally"), not the catalogue's "Game".
std::string game_label(const observe::GameProfile& catalog, const std::string& path) {
  // This compares addresses, not contents: a title is unknown when the lookup handed back
  // DEFAULT_PROFILE itself. Callers must therefore pass the reference from get_game_profile, since
  // a copy would never match.
  if (&catalog == &observe::DEFAULT_PROFILE)
    if (const std::optional<std::string> product = observe::exe_product_name(path)) return *product;
  return catalog.label;
}

}  // namespace

// Reports a game that is already running without changing anything. It leaves its mark in
// `announced_launches_`, which on_game_launch consults later to choose between "followed" and
// "launch".
void GameModeEngine::announce_running(const std::string& game_name, std::uint32_t game_pid,
                                      std::int64_t created) {
  {
    std::lock_guard g(state_lock_);
    // The pair of pid and creation time names one process even after Windows reuses the pid. A
    // failed insert means this process was announced before, so the second call ends silently.
    if (!announced_launches_.emplace(game_pid, created).second) return;
  }
  // The state lock is released by now, so neither opening the process nor the listener runs under
  // it.
  const std::string label = game_label(observe::get_game_profile(game_name), launch_image_path(game_pid));
  notify("running", Json{{"name", game_name}, {"pid", game_pid}, {"label", label}});
}

// Builds the profile in stages, publishes it in `active_profile_`, and leaves the changes to
// apply_launch_changes, which reads it back from there. Whatever narrows the profile must
// therefore be stored before that call.
void GameModeEngine::on_game_launch(const std::string& game_name, std::uint32_t game_pid) {
  {
    // Where both are needed, the publication lock is taken before the state lock. Keep that order
    // in new code, or two threads can block each other.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    advisor_session_identity_.reset();
  }
  // Read before the permission is asked. Were it read afterwards, a policy change between the two
  // reads would already be part of the generation, and the later admissions could not notice it.
  const gate::Generation generation = gate::generation();
  const bool allowed = auto_mutations_allowed();
  {
    std::lock_guard g(state_lock_);
    mode_allowed_at_launch_ = allowed;
  }

  const observe::GameProfile& catalog = observe::get_game_profile(game_name);
  Json profile = catalog.to_json();
  std::optional<std::string> mode;
  try {
    mode = core::mode_manager::mode();
  } catch (...) {
    // An unreadable mode does not stop the launch; the experience is resolved with no mode given.
    mode.reset();
  }
  profile["experience"] =
      game_experience::resolve(game_name, mode ? std::optional<std::string_view>(*mode) : std::nullopt);

  const std::string path = launch_image_path(game_pid);
  profile["label"] = game_label(catalog, path);
  Json assessment = observe::assess(game_name, path);
  if (!assessment.is_object()) assessment = Json::object();
  // Only an explicit true keeps process tweaks possible. A missing value, null or the text "true"
  // all clear `touch_process`.
  if (assessment.value("allow_process_tweaks", Json()) != Json(true)) profile["touch_process"] = false;
  // Action names the assessment rules out one by one. apply_launch_changes looks up "priority" and
  // "affinity" here, so one can be blocked while the other stays open.
  std::set<std::string> hard_blocks;
  if (auto it = assessment.find("hard_blocks"); it != assessment.end() && it->is_array())
    for (const Json& b : *it)
      if (b.is_string()) hard_blocks.insert(b.get<std::string>());
  // Kept inside the profile so that apply_launch_changes can name the detected products in its log
  // without assessing again.
  profile["anticheat"] = assessment;

  // The exclusion is asked about "priority" alone, but a refusal clears `touch_process`, which
  // stops core pinning as well.
  const pc::Admission exclusion = pc::action_allowed(game_name, "priority");
  if (!exclusion.allowed) {
    profile["touch_process"] = false;
    profile["excluded"] = Json{{"reason", exclusion.text()}};
    launch_log(Level::warning,
               "Process tweaks BLOCKED by exclusion policy for " + game_name + " (" + exclusion.text() + ")");
  }

  {
    std::lock_guard g(privileged_lock_);
    // Emptied before this launch records its own steps; manual_trigger reads these results
    // afterwards and would otherwise report steps of an earlier session.
    privileged_results_ = Json::object();
  }
  session_proc_.reset();
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    active_profile_ = profile;
    hard_blocks_ = hard_blocks;
    // A pass that is no longer current writes no session field.
    if (!pass_stale()) {
      session_samples_.clear();
      sample_fail_logged_.clear();
      active_game_name_ = game_name;
    }
  }

  (void)begin_learning_session();

  try {
    (void)process::memory_preparation_runtime::note_game_activity("launch");
  } catch (const std::exception& e) {
    launch_log(Level::warning, std::string("Memory preparation launch deferral failed: ") + e.what());
  }

  bool has_context = false;
  {
    // Looked up after begin_learning_session has run, and copied out so that the learner is not
    // called under the state lock.
    std::lock_guard g(state_lock_);
    has_context = session_context_.has_value();
  }
  if (const std::shared_ptr<SessionLearner> learner = learning(); learner && has_context) {
    try {
      // The bias is optional: without one the profile stays as the catalogue and the experience
      // shaped it, and nothing is logged.
      const auto [bias, confidence] = learner->learned_bias(game_name);
      if (bias) {
        profile["bias"] = *bias;
        profile["learned"] = Json{{"bias", *bias}, {"confidence", confidence}};
        {
          std::lock_guard g(state_lock_);
          // The profile was already published above, so the learned fields reach
          // apply_launch_changes and the status record only by storing it again.
          active_profile_ = profile;
        }
        launch_log(Level::info, "Using LEARNED bias for " + game_name + ": " + *bias + " (confidence " +
                                    core::number_format::shortest(confidence) + ")");
      }
    } catch (const std::exception& e) {
      launch_log(Level::debug, std::string("Learned bias unavailable: ") + e.what());
    }
  }

  // Computed here for the log line alone; apply_launch_changes derives its own value from the
  // published profile.
  const bool touch = launch_flag(profile, "touch_process", false);
  launch_log(Level::info,
             "Game: " + profile.value("label", std::string("Game")) + " (" + game_name +
                 ") \u2014 anti-cheat: " + detected_names(assessment, "none detected") + " (kernel=" +
                 (assessment.value("kernel_anticheat", Json()) == Json(true) ? "True" : "False") +
                 ") \u2192 process tweaks " + (touch ? "allowed" : "BLOCKED"));

  // A game process announced before (a running game game mode now follows,
  // or one a watcher started again finds still running) is followed, not
  // launched a second time.
  bool followed = false;
  {
    std::lock_guard g(state_lock_);
    // Without a creation time the process cannot be told from an earlier holder of its pid, so it
    // counts as a launch. If pid 4120 with creation time T was announced before, inserting the
    // pair (4120, T) fails and `followed` becomes true.
    if (session_process_created_)
      followed = !announced_launches_.emplace(game_pid, *session_process_created_).second;
  }
  notify(followed ? "followed" : "launch", profile.value("label", Json("Game")));

  // Passes on the generation and the permission taken at the top, not fresh ones, so that the
  // whole launch is judged against one moment.
  apply_launch_changes(game_name, game_pid, generation, allowed);

  start_frame_health(game_name, observe::capture_policy_for_target(game_name, Json(game_pid)));

  std::lock_guard g(state_lock_);
  situational_applied_ = 0;
  // A profile that says nothing about `suspend_safe` counts as safe here, whereas a missing
  // `touch_process` counts as forbidden.
  probe_allowed_ = allowed && launch_flag(profile, "suspend_safe", true);
}

// Each step catches its own exceptions and logs them, so a failed priority change does not keep
// the later steps from being tried. A step whose admission is refused comes back empty and is not
// logged as a failure.
void GameModeEngine::apply_launch_changes(const std::string& game_name, std::uint32_t game_pid,
                                          std::uint64_t generation, bool allowed) {
  // Mode and consent are read here only to word the log line; the decision was already made by the
  // caller.
  if (!allowed) {
    std::string mode = "unknown";
    try {
      mode = core::mode_manager::mode();
    } catch (...) {
      mode = "unknown";
    }
    bool consent = false;
    try {
      // An unset callback counts as no consent, and the check for it must come first because
      // calling an empty std::function throws.
      consent = services_.consent_allowed && services_.consent_allowed("launch_changes");
    } catch (...) {
      consent = false;
    }
    launch_log(Level::info, "mode gate: automatic optimizations suppressed (" + mode +
                                (consent ? "" : "; launch changes not allowed by the player") + ")");
    return;
  }
  Json profile;
  std::set<std::string> hard_blocks;
  {
    // Copies are taken so that the state lock is free again before the gate and process control
    // take their own locks.
    std::lock_guard g(state_lock_);
    profile = active_profile_;
    hard_blocks = hard_blocks_;
  }
  const bool touch = launch_flag(profile, "touch_process", false);
  // One arm of the conditional is a temporary, so the result is a temporary copy whose life the
  // reference extends; it does not alias `profile`.
  const Json& assessment = profile.contains("anticheat") ? profile["anticheat"] : Json::object();

  // Priority of the game process.
  if (touch && !hard_blocks.count("priority")) {
    // Opening the process first shows whether it can be reached and supplies the system error for
    // the warning. The change itself is made by pid, not through this handle.
    auto handle = pf::processes().open_process(pf::process_query_limited_information, game_pid);
    if (!handle.ok()) {
      launch_log(Level::warning, "Priority boost failed: [WinError " + std::to_string(handle.error) + "] " +
                                     core::error_text(handle.error));
    } else {
      try {
        const std::optional<po::OwnershipResult> r = gate::automatic(generation, [&] {
          return pc::change_temporary_setting(game_pid, game_name, "priority", Json(GAME_PRIORITY_CLASS),
                                              GAME_SETTINGS_OWNER);
        });
        // An empty result means the admission was refused, which is an expected outcome. Only a
        // change that was admitted and then failed earns a warning.
        if (r && !r->ok) launch_log(Level::warning, "Priority boost failed: " + r->reason);
      } catch (const std::exception& e) {
        launch_log(Level::warning, std::string("Priority boost failed: ") + e.what());
      }
    }
  } else {
    // Reached when "priority" is hard blocked and also when `touch_process` is off, so an
    // exclusion rule ends here too, possibly with "none detected" in the brackets.
    launch_log(Level::info, "Hard block active \u2014 game process left untouched (" +
                                detected_names(assessment, "none detected") + ")");
  }

  // Core pinning: the profile's policy, then the V-cache steering, whose pin
  // replaces it.
  const bool may_pin = pin_affinity_.load() && touch && !hard_blocks.count("affinity");
  // A profile without a textual policy skips this step, but the V-cache step below still gets its
  // turn.
  if (may_pin && profile.contains("affinity") && profile["affinity"].is_string()) {
    const std::string policy = profile["affinity"].get<std::string>();
    try {
      (void)gate::automatic(generation, [&] { return apply_game_affinity(game_pid, policy); });
    } catch (const std::exception& e) {
      launch_log(Level::warning, std::string("Game affinity was not applied: ") + e.what());
    }
  }
  if (may_pin) {
    try {
      // The answer has three values. Comparing with an engaged true keeps an undetermined
      // processor out of the steering, just like a plain false.
      if (process::x3d_affinity::cpu_profile().dual_ccd_x3d == std::optional<bool>(true)) {
        const std::optional<Json> r = gate::automatic(
            generation, [&] { return process::x3d_affinity::apply_to_pid(game_pid, game_name); });
        if (r && r->value("ok", Json()) != Json(true))
          launch_log(Level::warning,
                     "X3D V-cache steering failed: " + r->value("reason", std::string("unknown")));
      }
    } catch (const std::exception& e) {
      launch_log(Level::warning, std::string("X3D V-cache steering failed: ") + e.what());
    }
  }

  // Background apps.
  if (suspend_enabled_.load() && launch_flag(profile, "suspend_safe", true)) {
    try {
      (void)gate::automatic(generation, [&] {
        // The pause returns nothing, so the true merely tells the gate that the step ran;
        // individual apps may still have been skipped.
        suspend_background_apps(game_pid);
        return true;
      });
    } catch (const std::exception& e) {
      launch_log(Level::warning, std::string("Background-app pause failed: ") + e.what());
    }
  }

  // The privileged steps: a refused admission is recorded as no result.
  std::optional<StepRecord> mmcss;
  {
    const core::ModuleChangeGuard change(core::module_change_lock(kMmcssModule));
    if (!change.owns_lock()) {
      // If another change holds the module, the launch records a busy step instead of making the
      // change. An exception below leaves the record empty, the same as a refused admission.
      mmcss = module_busy_step(kMmcssApplyAction, false);
    } else {
      try {
        mmcss = gate::automatic(generation, [] { return apply_mmcss_game_profile(); });
      } catch (const std::exception& e) {
        launch_log(Level::warning, std::string(kMmcssApplyAction) + " failed: " + e.what());
      }
    }
  }
  (void)record_privileged(kPrivilegedMmcss, mmcss ? std::optional<Json>(Json(*mmcss)) : std::nullopt);
  std::optional<StepRecord> timer;
  {
    // The timer has a module lock of its own, taken after the first one is released, so a busy
    // multimedia module does not hold it back.
    const core::ModuleChangeGuard change(core::module_change_lock(kTimerModule));
    if (!change.owns_lock()) {
      timer = module_busy_step(kGlobalTimerAction, false);
    } else {
      try {
        timer = gate::automatic(generation, [] { return set_timer_resolution(kGameTimerRequest); });
      } catch (const std::exception& e) {
        launch_log(Level::warning, std::string("Timer resolution error: ") + e.what());
      }
    }
  }
  (void)record_privileged(kPrivilegedTimer, timer ? std::optional<Json>(Json(*timer)) : std::nullopt);

  if (smoothness_enabled_.load()) {
    std::exception_ptr failure;
    try {
      (void)gate::automatic(generation, [] { return launch_smoothness::apply(); });
    } catch (...) {
      // Catching everything and keeping the exception pointer covers exceptions that do not derive
      // from std::exception, which a typed handler would let escape into the launch.
      failure = std::current_exception();
    }
    if (failure)
      launch_log(Level::warning, "Launch smoothness apply failed: " + core::text::error_text(failure));
  }
}

// ---- Background apps -------------------------------------------------------------------------

void GameModeEngine::suspend_background_apps(std::uint32_t game_pid) {
  (void)gate::automatic_operation([&] {
    // Taken inside the automatic operation to keep the documented order of admission lock first.
    // The same thread locks it again in probe_change_suspended, so this mutex must be recursive.
    std::lock_guard g(suspend_lock_);
    suspend_background_apps_locked(game_pid);
    return true;
  })();
}

// Call this only through suspend_background_apps. For each app, probe_set_suspended takes the
// admission lock while the suspend lock is held, which respects the lock order only if this thread
// already owns the admission lock.
void GameModeEngine::suspend_background_apps_locked(std::uint32_t game_pid) {
  std::set<std::string> listed;
  // Both sides are lowered, so a listed "Player.exe" matches a running "player.exe".
  for (const std::string& name : suspend_list()) listed.insert(core::text::lower(name));
  int paused = 0;
  const observe::proc_snapshot::ProcessSnapshot snap = observe::proc_snapshot::snapshot();
  if (snap.ok && snap.processes) {
    for (const observe::proc_snapshot::ProcessRecord& rec : *snap.processes) {
      // Leaves out the game itself, records without a name, and ids that do not fit the 32-bit pid
      // used by process control.
      if (rec.pid == game_pid || rec.pid > 0xffffffffu || !rec.name) continue;
      const std::string& name = *rec.name;
      const std::string lower = core::text::lower(name);
      const std::string pid_text = std::to_string(rec.pid);
      try {
        // Protection outranks the player's list, so a protected name is passed over even when
        // listed.
        if (process::PROTECTED_PROCESSES.count(name) || pc::is_protected_name(name) ||
            process::NEVER_SUSPEND.count(lower))
          continue;
        // Placed before the logging checks, so that the skip messages concern listed apps and not
        // every process on the machine.
        if (!listed.count(lower)) continue;
        if (observe::is_anticheat_name(name)) {
          launch_log(Level::info,
                     "Suspend SKIPPED -- anti-cheat process: " + name + " (PID " + pid_text + ")");
          continue;
        }
        const pc::Admission admission = pc::action_allowed(name, "suspend");
        if (!admission.allowed) {
          launch_log(Level::info, "Suspend SKIPPED -- excluded/protected: " + name + " (PID " + pid_text +
                                      ", " + admission.text() + ")");
          continue;
        }
        // Without a creation time a later resume could not prove that the pid still belongs to the
        // same process, so such an app is left running.
        if (!rec.create_ticks) continue;
        // No `situational` key is set, so probe_set_suspended does not ask for the extra
        // situational gates.
        const Json candidate{{"pid", rec.pid},
                             {"name", name},
                             {"create_time", observe::proc_snapshot::ticks_to_unix(*rec.create_ticks)}};
        if (probe_set_suspended(candidate, true)) {
          // An app that was already held with phase "applied" also answers true, so this counts
          // apps now paused, not just new pauses.
          ++paused;
          launch_log(Level::info, "Suspended: " + name + " (PID " + pid_text + ")");
        }
      } catch (const std::exception& e) {
        launch_log(Level::debug, "Suspend skipped for " + name + " (PID " + pid_text + "): " + e.what());
      }
    }
  }
  // Restarts the time limit for everything held, including pauses made before this pass.
  if (paused > 0) suspend_started_at_ = launch_wall_now();
  // The number is all receipts held, not this pass alone: with 2 held earlier and 3 new ones it
  // prints 5.
  launch_log(Level::info, "Suspended " + std::to_string(suspended_pids_.size()) +
                              " background apps (dead-man record: " + (paused > 0 ? "written" : "none") +
                              ")");
}

// The entry point for both directions. It returns true when the wanted state is reached, and turns
// every refusal or exception into false.
bool GameModeEngine::probe_set_suspended(const Json& candidate, bool want) {
  {
    // A frame window measured across this change is no passive evidence.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    // Raised before the attempt and also when it is then refused: discarding a good frame window
    // costs less than keeping a disturbed one.
    ++intervention_generation_;
  }
  try {
    // A resume asks no permission, because apps paused earlier must be released even after the
    // policy has turned against automatic changes.
    if (!want) return probe_change_suspended(candidate, false);
    // Held from the permission check to the end of the pause, so both happen under one hold of the
    // admission lock.
    std::lock_guard admission(gate::LOCK);
    if (!auto_mutations_allowed()) return false;
    // A situational candidate needs the gates with a fresh context and the
    // runtime's binding it was listed under.
    if (candidate.is_object() && candidate.value("situational", Json()) == Json(true) &&
        !situational_pause_allowed(candidate))
      return false;
    return probe_change_suspended(candidate, true);
  } catch (...) {
    return false;
  }
}

// Keeps at most one receipt per pid in `suspended_pids_`: pausing adds one only when none exists,
// and resuming removes it once nothing is pending.
bool GameModeEngine::probe_change_suspended(const Json& candidate, bool want) {
  std::lock_guard g(suspend_lock_);
  try {
    if (!candidate.is_object()) return false;
    const Json create_time = candidate.value("create_time", Json());
    const Json pid = candidate.value("pid", Json());
    // Accepts whole pids from 1 to 4294967295. Checking the range here keeps the 32-bit conversion
    // below from wrapping a larger number onto some other process.
    if (!create_time.is_number() || !pid.is_number_integer() || pid.get<std::int64_t>() <= 0 ||
        pid.get<std::int64_t>() > 0xffffffffll)
      return false;
    auto existing = suspended_pids_.end();
    for (auto it = suspended_pids_.begin(); it != suspended_pids_.end(); ++it)
      if (it->value("pid", Json()) == pid) existing = it;
    // Same pid but another creation time means the pid was reused. The comparison is exact, so
    // callers must pass the creation time unrounded.
    if (existing != suspended_pids_.end() && existing->value("create_time", Json()) != create_time)
      return false;

    if (want) {
      // A repeated pause makes no second change; it succeeds only if the held one was fully
      // applied.
      if (existing != suspended_pids_.end()) return existing->value("phase", Json()) == Json("applied");
      if (!pc::pid_identity_ok(pid, create_time)) return false;
      const Json identity =
          pc::target_identity(pid.get<std::uint32_t>(), candidate.value("name", std::string()), "suspend");
      // The identity is read again after the first check, since the process could exit and its pid
      // be reused between the two calls.
      if (identity.value("create_time", Json()) != create_time) return false;
      const Json metadata{{"create_time", create_time},
                          {"session_id", session_id() ? Json(*session_id()) : Json()},
                          {"paused_at", launch_wall_now()}};
      const po::OwnershipResult r = pc::pause_owned(identity, kPauseOwner, metadata);
      // The receipt is kept whenever something is pending, even if the pause reported failure;
      // without it there would be no operation to resume.
      if (r.record.is_object() && r.pending()) {
        suspended_pids_.push_back(r.record);
        // Set only when no clock is running, so that one more pause does not extend the time
        // earlier apps stay paused.
        if (!suspend_started_at_) suspend_started_at_ = launch_wall_now();
      }
      return r.ok && r.paused == po::Paused::yes;
    }

    // Nothing held under this pid means nothing to undo, so a repeated resume succeeds.
    if (existing == suspended_pids_.end()) return true;
    const Json operation = existing->value("operation_id", Json());
    if (!operation.is_string() || operation.get<std::string>().empty()) return false;
    const po::OwnershipResult r = pc::resume_owned(operation.get<std::string>());
    // Once nothing is pending the receipt is dropped, and the clock stops with the last one.
    // Otherwise the newer record replaces the old, so that a later attempt starts from the current
    // state.
    if (!r.pending()) {
      suspended_pids_.erase(existing);
      if (suspended_pids_.empty()) suspend_started_at_.reset();
      return true;
    }
    if (r.record.is_object()) *existing = r.record;
    return false;
  } catch (const std::exception& e) {
    launch_log(Level::warning, std::string("Owned background pause remains unresolved: ") + e.what());
    return false;
  }
}

bool GameModeEngine::resume_suspended_apps() {
  std::lock_guard g(suspend_lock_);
  // Works on a copy because each successful resume erases its entry from `suspended_pids_`, which
  // would invalidate iterators over the original.
  const std::vector<Json> receipts = suspended_pids_;
  for (const Json& receipt : receipts) {
    const Json candidate{{"pid", receipt.value("pid", Json())},
                         {"name", receipt.value("name", Json())},
                         {"create_time", receipt.value("create_time", Json())}};
    (void)probe_set_suspended(candidate, false);
  }
  // Judged by what is still held rather than by the single answers: true if nothing was paused to
  // begin with, false if even one receipt is left.
  return suspended_pids_.empty();
}

// Meant to be called repeatedly. If some apps cannot be resumed, their receipts and the start time
// remain, so the next call tries again.
void GameModeEngine::suspend_backstop() {
  std::optional<double> started;
  bool held = false;
  {
    std::lock_guard g(suspend_lock_);
    held = !suspended_pids_.empty();
    started = suspend_started_at_;
  }
  // The limit must be exceeded, not just reached. The suspend lock is already released here, and
  // resume_suspended_apps takes it anew.
  if (!held || !started || launch_wall_now() - *started <= MAX_SUSPEND_SECONDS) return;
  launch_log(Level::warning, "Suspend timeout reached -- auto-resuming background apps (safety backstop)");
  (void)resume_suspended_apps();
}

}  // namespace tavrin::game::game_mode
