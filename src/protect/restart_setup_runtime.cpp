/*
 * Runs the restart setup inside the process: one lazily built coordinator works over the Windows
 * adapter and a protected JSON file, and its answers become a cached status that is published.
 * initialize() stores the application's callbacks and starts a pass on a detached worker; that
 * pass verifies an operation already begun or, when permitted() agrees, begins one. Later choices
 * and restores use the same coordinator and pass through update(). Writes are tied to the change
 * generation taken by the latest pass, so a new generation stops them until another pass runs.
 * OPTIMIZE_LOCK is only tried here, so a busy lock ends the work or gives a refusal instead of
 * waiting.
 */
#include "protect/restart_setup_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/changegate.h"
#include "core/elevation.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "gpu/gpu_preference.h"
#include "learn/smart_optimize.h"
#include "process/process_control_service.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_choice.h"
#include "protect/restart_setup.h"
#include "protect/restart_setup_windows.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restart_setup_runtime {

namespace {

namespace rs = restart_setup;
namespace rsw = restart_setup_windows;
namespace fj = core::feature_journal;
namespace pf = platform;
namespace wp = platform::winpath;
using core::log_hook::Level;

constexpr const char* kLogger = "restart_setup";
constexpr const char* kOwner = rsw::OWNER;
// The start-up pass asks at most 32 times whether detection is ready and sleeps 250 ms between
// checks but not after the last, so the pauses add up to at most 31 x 0.25 = 7.75 seconds.
constexpr int kScanChecks = 32;
constexpr std::int64_t kScanPauseNs = 250'000'000;

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

// Strict on purpose: a missing key, a value that is no object, the number 1 or the text "true" all
// count as false, so a damaged record grants nothing.
bool is_true(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Answers an empty string for a missing or non-text value; callers read that as "no reason given"
// and put their own message in its place.
std::string text_of(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A refusal is only an answer to the caller: it neither changes the cached status nor publishes
// anything.
Json refusal(std::string message) { return Json{{"ok", false}, {"message", std::move(message)}}; }

// Shown until the first update(). It has the presented shape, with items and measurement, not the
// record's rows, so its keys must stay the same as those present() writes.
Json initial_status() {
  return Json{{"ok", true},
              {"phase", "ready"},
              {"enabled", true},
              {"operation_id", nullptr},
              {"items", Json::array()},
              {"restart_required", false},
              {"can_restart", false},
              {"can_verify", false},
              {"can_restore", false},
              {"reason", kInitialReason},
              {"measurement", {{"state", "unmeasured"}, {"reason", kNoClaim}}}};
}

// ---- The store -----------------------------------------------------------------------------

std::string store_path(bool create) { return wp::join(core::recovery_store::directory(create), STORE_NAME); }

// Null means that no file exists, which the coordinator takes as nothing stored. Every other
// failure raises, so an unreadable or oversized record is not mistaken for a first run.
Json load_record() {
  const std::string path = store_path(false);
  core::recovery_store::validate_file(path);
  if (!recovery_catalog::exists(path)) return nullptr;
  std::string text;
  try {
    text = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, kMaxStoreBytes);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(kTooLarge);
  }
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = kMaxStoreBytes;
  const core::JsonReadResult read = core::parse_json(text, doc, options);
  if (!read.ok) throw std::runtime_error("Setup record is not valid JSON (" + read.reason + ")");
  return doc;
}

// True is reached only after the validation and the write have both returned; a failure leaves as
// an exception, not as false.
bool save_record(const Json& record) {
  const std::string path = store_path(true);
  core::recovery_store::validate_file(path);
  core::recovery_store::atomic_protected_json(path, record);
  return true;
}

// ---- Module state ----------------------------------------------------------------------------

struct Module {
  std::mutex view_lock;  // leaf: the cached status, the flag, the generation, the hand-ins
  Json cached = initial_status();
  bool enabled = true;
  // Empty until a start-up pass has taken a generation, and permitted() refuses while it is empty.
  std::optional<core::changegate::Generation> expected;
  std::shared_ptr<const Application> app;
  Publish publish;

  std::mutex build_lock;  // leaf: building the coordinator once
  // Declared before the coordinator, which holds a reference to it: members are destroyed in
  // reverse order, so the adapter outlives its user.
  std::unique_ptr<rsw::WindowsSetupAdapter> adapter;
  std::unique_ptr<rs::RestartSetup> coordinator;

  std::mutex run_lock;                    // only tried: one pass at a time
  // Lets running() answer without touching the run lock, which a pass may hold for a long time.
  std::atomic<bool> pass_running{false};  // the run lock is held

  std::mutex workers_lock;  // leaf: the workers of this process
  std::condition_variable workers_cv;
  int workers = 0;
};

// Allocated once and not freed, because detached workers may still use these locks while the
// process destroys its static objects.
Module& module() {
  static auto* m = new Module;
  return *m;
}

// Hands out shared ownership, so a worker keeps its callbacks alive even when initialize() or
// reset_for_testing() replaces the stored pointer meanwhile.
std::shared_ptr<const Application> app_ptr() {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  return m.app;
}

bool enabled_flag() {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  return m.enabled;
}
void set_enabled_flag(bool enabled) {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  m.enabled = enabled;
}
std::optional<core::changegate::Generation> expected_generation() {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  return m.expected;
}

// The application's answers, each on its safe side when it is missing or fails.
bool closing(const Application& a) {
  try {
    return !a.is_closing || a.is_closing();
  } catch (...) {
    return true;
  }
}
bool ready(const Application& a) {
  try {
    return a.detection_ready && a.detection_ready();
  } catch (...) {
    return false;
  }
}
bool game_active(const Application& a) {
  try {
    return !a.is_game_active || a.is_game_active();
  } catch (...) {
    return true;
  }
}
bool holds_process_changes(const Application& a) {
  try {
    return !a.holds_process_changes || a.holds_process_changes();
  } catch (...) {
    return true;
  }
}
// The answer has three states: only a definite "not busy" frees the slot, while an empty optional
// means unknown and counts as busy.
bool slot_free(const Application& a) {
  try {
    if (!a.benchmark_slot_busy) return false;
    const std::optional<bool> busy = a.benchmark_slot_busy();
    return busy.has_value() && !*busy;
  } catch (...) {
    return false;
  }
}
bool consent(const Application& a, const std::string& part) {
  try {
    return a.consent_allowed && a.consent_allowed(part);
  } catch (...) {
    return false;
  }
}

// The admission of the setup: the adapter asks it before each write.
bool permitted() noexcept {
  try {
    if (!enabled_flag()) return false;
    const std::shared_ptr<const Application> a = app_ptr();
    if (!a) return false;
    if (!core::is_admin()) return false;
    const std::optional<core::changegate::Generation> expected = expected_generation();
    // A missing generation means that no pass has armed the setup yet; a different one means that
    // changes were invalidated since, as set_enabled() and restore() do. Only the next start-up
    // pass takes a new one.
    if (!expected || *expected != core::changegate::generation()) return false;
    if (closing(*a)) return false;
    if (!core::changegate::new_mutations_allowed()) return false;
    if (!core::mode_manager::auto_mutations_allowed()) return false;
    if (!consent(*a, "startup_defaults")) return false;
    if (!ready(*a)) return false;
    return !game_active(*a);
  } catch (...) {
    return false;
  }
}

// Lets a caller find out whether the setup was used in this process without building the
// coordinator by asking.
bool built() {
  Module& m = module();
  std::lock_guard g(m.build_lock);
  return m.coordinator != nullptr;
}

// The adapter is created first because the coordinator keeps a reference to it. The returned
// reference stays valid until reset_for_testing(), the one place that drops the coordinator.
rs::RestartSetup& coordinator() {
  Module& m = module();
  std::lock_guard g(m.build_lock);
  if (!m.coordinator) {
    // The adapter gets callbacks, not values, so every question it asks is answered from the state
    // at that moment.
    m.adapter = std::make_unique<rsw::WindowsSetupAdapter>([] { return permitted(); },
                                                           [] { return request_restart(); });
    rs::SetupStore store;
    store.load = load_record;
    store.save = save_record;
    store.boot_identity = [] { return recovery_catalog::boot(true); };
    m.coordinator = std::make_unique<rs::RestartSetup>(*m.adapter, std::move(store));
  }
  return *m.coordinator;
}

// Publishing: the new status cached, then handed to the callback outside the lock.
Json update(const Json& view) {
  // The status is built before the lock is taken and the callback is copied under it but called
  // after its release; a callback that asks for cached_status() would otherwise block on the same
  // mutex. A callback that throws costs only the publication, since the cache is already updated.
  Module& m = module();
  Json status = present(view);
  Publish publish;
  {
    std::lock_guard g(m.view_lock);
    m.cached = status;
    m.enabled = is_true(status, "enabled");
    publish = m.publish;
  }
  if (publish) {
    try {
      publish(Json(status));
    } catch (...) {
      log(Level::debug, "Setup status publication unavailable");
    }
  }
  return status;
}

// Starts from the fallback record so that present() finds the fields it expects, then carries the
// error as the reason.
Json failure_view(const std::string& error) {
  Json f = rs::fallback_record();
  f["ok"] = false;
  f["reason"] = error;
  return f;
}

// ---- Workers -------------------------------------------------------------------------------

// Runs `body` on a daemon thread named `name` through the shutdown gate's
// admitted operation; an error escaping it is logged at `level` after
// `failure`.
void spawn(const char* name, std::shared_ptr<const Application> app, std::function<void()> body,
           Level level = Level::warning, const char* failure = "Automatic setup did not complete: ") {
  Module& m = module();
  {
    std::lock_guard g(m.workers_lock);
    // Counted before the thread exists, so wait_idle_for_testing() called straight after start()
    // cannot see zero workers too early.
    ++m.workers;
  }
  // Lowers the count at the end of the thread, or in the outer handler when the thread could not
  // be created; without the second case a waiter would never see zero.
  const auto done = [&m] {
    {
      std::lock_guard g(m.workers_lock);
      --m.workers;
    }
    m.workers_cv.notify_all();
  };
  try {
    std::thread t([name, app, body = std::move(body), done, level, failure] {
      (void)pf::processes().set_current_thread_description(name);
      // An exception that leaves a thread's function ends the whole process, so it is caught and
      // logged here. Without a run_admitted callback the body does not run at all.
      try {
        if (app->run_admitted) (void)app->run_admitted(body);
      } catch (...) {
        log(level, failure + core::text::error_text(std::current_exception()));
      }
      done();
    });
    t.detach();
  } catch (...) {
    done();
    log(level, failure + core::text::error_text(std::current_exception()));
  }
}

// The start-up pass, the body of "RestartSetup".
void run_startup() {
  Module& m = module();
  const std::shared_ptr<const Application> app = app_ptr();
  if (!app || !core::is_admin() || closing(*app)) {
    std::lock_guard g(m.view_lock);
    m.cached["reason"] = kNeedsAdmin;
    return;
  }
  // start() can be called by initialize(), verify() and a game's exit at nearly the same time; a
  // pass that finds another one running ends instead of queueing behind it.
  std::unique_lock run(m.run_lock, std::try_to_lock);
  if (!run.owns_lock()) return;
  // Declared after the run lock, so it is destroyed first: the flag is cleared on every way out,
  // before the lock is released.
  struct Held {
    std::atomic<bool>& flag;
    explicit Held(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Held() { flag = false; }
  } held(m.pass_running);
  // Running out of checks does not end the pass. An operation already begun is still verified,
  // while a new one is held back by permitted(), which asks for readiness again.
  for (int check = 1; check <= kScanChecks && !ready(*app) && !closing(*app); ++check)
    if (check < kScanChecks) pf::clock().sleep_ns(kScanPauseNs);
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return;
  try {
    rs::RestartSetup& c = coordinator();
    rs::SetupView current = c.status();
    // The module's flag starts as true, so it has to follow the stored record before permitted()
    // reads it; otherwise a setup the user switched off could begin.
    set_enabled_flag(is_true(current.data, "enabled"));
    {
      // This arms permitted() for the writes that follow. Any later change of the generation
      // withdraws the permission, even in the middle of begin().
      const core::changegate::Generation now = core::changegate::generation();
      std::lock_guard g(m.view_lock);
      m.expected = now;
    }
    Json result;
    // An operation id means the setup was already begun, so it is only verified and never begun
    // again. This branch does not depend on permitted(), so verification also runs while new
    // changes are held back.
    if (current.data.is_object() && current.data.value("operation_id", Json()).is_string()) {
      result = c.verify_after_restart().data;
    } else if (permitted()) {
      // The answer is an optional: true (a record exists) and empty (unknown) both differ from
      // false, so begin() is reached only when the journal definitely holds no such record.
      if (fj::has_record("launch_smoothness") != std::optional<bool>(false)) {
        result = current.data;
        result["reason"] = kLaunchSmoothnessFirst;
      } else {
        // A copy changed for display alone, so the interface shows the check while begin() works;
        // the stored record keeps its phase.
        Json checking = current.data;
        checking["phase"] = "verifying";
        checking["reason"] = kChecking;
        update(checking);
        rs::BeginOptions options;
        options.consent = true;
        result = c.begin(options).data;
      }
    } else {
      // Nothing is stored for a pass that had to wait, so a later pass meets the same record and
      // can try again.
      result = current.data;
      result["reason"] = kWaiting;
    }
    update(result);
  } catch (...) {
    // Handled here and not in spawn(), so that the failure reaches the published status as well as
    // the log.
    const std::string error = core::text::error_text(std::current_exception());
    log(Level::warning, "Automatic setup did not complete: " + error);
    update(failure_view(error));
  }
}

// ---- The per-game GPU preference ---------------------------------------------------------

constexpr const char* kGpuLeftUnchanged = "Automatic per-game GPU preference left unchanged: ";

// The game a launch names: the engine's active game process and the creation
// time its session recorded for it.
struct GameIdentity {
  std::optional<std::uint32_t> pid;
  // Windows reuses process ids, so the id alone could match a later process. Process 4120 with
  // another creation time compares unequal and is refused.
  std::optional<double> created_s;
  bool complete() const { return pid.has_value() && created_s.has_value(); }
  bool operator==(const GameIdentity&) const = default;
};

// An unset callback leaves its field empty, which makes the identity incomplete and so never
// admitted. The callbacks may raise; both callers catch that.
GameIdentity active_game(const Application& a) {
  GameIdentity identity;
  if (a.active_game_pid) identity.pid = a.active_game_pid();
  if (a.active_game_created_s) identity.created_s = a.active_game_created_s();
  return identity;
}

// The GPU worker's admission, asked before the observation and again at the
// write: the same game still runs and every gate still lets automatic launch
// changes through.
bool gpu_admitted(const Application& a, const GameIdentity& identity) {
  try {
    if (closing(a) || !enabled_flag()) return false;
    if (!core::changegate::new_mutations_allowed()) return false;
    if (!core::mode_manager::auto_mutations_allowed()) return false;
    if (!consent(a, "startup_defaults") || !consent(a, "launch_changes")) return false;
    // Here a running game is the permission, not the obstacle. game_active() answers true for an
    // unset callback, so the callback's presence is checked as well.
    if (!game_active(a) || !a.is_game_active) return false;
    // Compares the game seen at the launch event with the one active now, so a game that ended or
    // was replaced meanwhile gets no preference written.
    return identity.complete() && active_game(a) == identity;
  } catch (...) {
    return false;
  }
}

// The body of "SetupGameGpu": observes the launched game and, when it ran its
// 3D work on the integrated GPU alone, writes its high-performance preference
// through the change admission boundary. The outcome is neither stored nor
// published.
void gpu_worker(const GameIdentity& identity) {
  namespace gp = gpu::gpu_preference;
  try {
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) return;
    const std::shared_ptr<const Application> app = app_ptr();
    if (!app) return;
    const rs::SetupView current = coordinator().status();
    // The flag follows a fresh reading of the record, and a record that cannot be used (ok is
    // false) counts as disabled.
    const bool enabled = is_true(current.data, "ok") && is_true(current.data, "enabled");
    set_enabled_flag(enabled);
    if (!enabled || !core::is_admin()) return;
    // Taken before the observation and handed to execute() afterwards, so the write is judged
    // against the generation from before the game was examined.
    const core::changegate::Generation expected = core::changegate::generation();
    const auto admitted = [&] { return gpu_admitted(*app, identity); };
    if (!identity.complete() || !admitted()) return;
    const gp::Observation seen = gp::observe(Json(*identity.pid), Json(*identity.created_s));
    if (!seen.ok) return;
    (void)core::changegate::execute(expected, admitted,
                                    [&] { return gp::apply(true, Json(seen.observation_id)); });
  } catch (...) {
    log(Level::debug, kGpuLeftUnchanged + core::text::error_text(std::current_exception()));
  }
}

}  // namespace

// ---- Presentation ----------------------------------------------------------------------------

Json present(const Json& view) {
  static const std::map<std::string, std::string> kRestoreLabels = {
      {"memory_integrity", "Memory Integrity original setting"},
      {"game_mode", "Original Windows Game Mode settings"},
      {"windowed_optimizations", "Original windowed-game settings"},
      {"visual_effects", "Original desktop transparency"},
  };
  const Json v = view.is_object() ? view : Json::object();
  Json out = Json::object();
  out["ok"] = is_true(v, "ok");
  const bool restart_required = is_true(v, "restart_required");
  std::string phase =
      v.contains("phase") && v["phase"].is_string() ? v["phase"].get<std::string>() : "failed";
  // A missing "enabled" counts as enabled here, so that it alone does not turn the phase into
  // "disabled"; the published field below still becomes false.
  const bool enabled_here = !v.contains("enabled") || is_true(v, "enabled");
  // With enabled false and restored true the phase becomes "restored", but when restart_required
  // is also true the record's own phase stays, so a pending restart or a failure is not hidden.
  if (phase != "failed" && !enabled_here && !restart_required)
    phase = is_true(v, "restored") ? "restored" : "disabled";
  out["phase"] = phase;
  out["enabled"] = is_true(v, "enabled");
  out["operation_id"] =
      v.contains("operation_id") && v["operation_id"].is_string() ? v["operation_id"] : Json();
  const bool restore_mode = text_of(v, "mode") == "restore";
  const bool restart_verified = v.contains("verified_boot") && !v["verified_boot"].is_null();
  Json items = Json::array();
  bool attempted = false;
  for (const Json& row : v.value("rows", Json::array())) {
    if (!row.is_object()) continue;
    // One attempted row is enough to offer a restore, whatever the state of the other rows.
    attempted = attempted || is_true(row, "attempted");
    const std::string id = text_of(row, "id");
    std::string state = text_of(row, "state");
    std::string message = text_of(row, "reason");
    std::string label;
    if (restore_mode) {
      const auto it = kRestoreLabels.find(id);
      label = it != kRestoreLabels.end() ? it->second : "Setup setting";
      // The restart is tested first: a row in state "active" that needs a reboot shows
      // "pending_restart" until verified_boot is set, and only then "verified_original".
      if (is_true(row, "needs_reboot") && !restart_verified)
        state = "pending_restart";
      else if (state == "active" || state == "already_active")
        state = "verified_original";
      if (state == "pending_restart") message = kOriginalSaved;
    } else {
      const auto it = rsw::LABELS.find(id);
      label = it != rsw::LABELS.end() ? it->second : "Setup setting";
    }
    items.push_back(Json{{"id", id}, {"label", label}, {"state", state}, {"message", message}});
  }
  out["items"] = std::move(items);
  out["restart_required"] = restart_required;
  out["can_restart"] = is_true(v, "can_restart");
  out["can_verify"] = is_true(v, "can_verify");
  out["can_restore"] = !is_true(v, "restored") && attempted;
  out["reason"] = text_of(v, "reason");
  // Even a recorded measurement keeps the same reason text; only the state changes.
  out["measurement"] =
      Json{{"state", is_true(v, "measured") ? "measured" : "unmeasured"}, {"reason", kNoClaim}};
  return out;
}

Json cached_status() {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  return Json(m.cached);
}

bool session_idle(const Application& application) {
  return ready(application) && !game_active(application) && slot_free(application);
}

// The pointer carries no ownership and ends with the stored application; work that outlasts the
// call needs app_ptr() instead.
const Application* application() {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  return m.app.get();
}

// ---- Operations --------------------------------------------------------------------------------

void initialize(Application application, Publish publish) {
  {
    Module& m = module();
    std::lock_guard g(m.view_lock);
    m.app = std::make_shared<const Application>(std::move(application));
    m.publish = std::move(publish);
  }
  // Called after the block has released view_lock, because start() takes the same non-recursive
  // mutex through app_ptr().
  start();
}

void stop_publishing() {
  Module& m = module();
  std::lock_guard g(m.view_lock);
  m.publish = nullptr;
}

// Returns at once; the outcome arrives later through the cached status and the publish callback.
void start() {
  const std::shared_ptr<const Application> app = app_ptr();
  if (!app || closing(*app)) return;
  spawn("RestartSetup", app, [] { run_startup(); });
}

// When the optimizer's status or the merge fails, the setup's own status is answered alone.
Json status() {
  const Json copy = cached_status();
  try {
    return restart_choice::merge(copy, learn::smart_optimize::status(), application());
  } catch (...) {
    return copy;
  }
}

Json set_enabled(const Json& enabled) {
  if (!enabled.is_boolean()) return refusal(kBadEnabled);
  if (!core::is_admin()) return refusal(kAdminAndIdle);
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return refusal(kAdminAndIdle);
  try {
    // Comes before the save, so that a pass admitted under the earlier generation stops writing
    // whatever the save answers. It applies to enabling too: setup writes wait for the next pass.
    core::changegate::invalidate();
    const rs::SetupView answer = coordinator().set_enabled(enabled);
    // Both are needed: the preference was stored, and the record now holds the requested value.
    // Otherwise the cached status stays as it was.
    if (!is_true(answer.data, "preference_saved") || answer.data.value("enabled", Json()) != enabled) {
      const std::string reason = text_of(answer.data, "reason");
      return refusal(reason.empty() ? kChoiceNotSaved : reason);
    }
    return update(answer.data);
  } catch (...) {
    return refusal(core::text::error_text(std::current_exception()));
  }
}

Json verify() {
  Json combined = status();
  if (!is_true(combined, "can_verify")) return refusal(kNothingToVerify);
  start();
  // These fields belong to this answer alone. They say that verification was started, not that it
  // succeeded.
  combined["ok"] = true;
  combined["message"] = kVerifying;
  return combined;
}

// The caller must already hold OPTIMIZE_LOCK. The new status is cached and published even when the
// choice failed; the failure message is added only to the returned copy.
Json setup_choice_locked(const Json& choice) {
  const rs::SetupView answer = coordinator().choose_restart(choice);
  Json status = update(answer.data);
  if (!is_true(answer.data, "ok")) {
    const std::string reason = text_of(answer.data, "reason");
    status["ok"] = false;
    status["message"] = reason.empty() ? kRestartChoiceNotSaved : reason;
  }
  return status;
}

Json choose_restart(const Json& choice) {
  try {
    // A restart that the optimizer is waiting for comes first and is handed over before this
    // function tries the lock.
    if (is_true(learn::smart_optimize::status(), "restart_required")) return restart_choice::choose(choice);
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) return refusal(kFinishOptimization);
    return setup_choice_locked(choice);
  } catch (...) {
    return refusal(core::text::error_text(std::current_exception()));
  }
}

Json request_restart() {
  try {
    const std::shared_ptr<const Application> app = app_ptr();
    if (!core::is_admin() || !app || closing(*app)) return refusal(kCannotRestart);
    // Asked twice: before the temporary process settings are restored, and again under the
    // admission lock, because a game or benchmark may have started during the restore.
    const auto idle = [&] {
      return !closing(*app) && ready(*app) && !game_active(*app) && !holds_process_changes(*app) &&
             slot_free(*app);
    };
    if (!idle()) return refusal(kNotIdle);
    const process::process_control::SettingsRestore restored =
        process::process_control::restore_temporary_settings(std::nullopt, true);
    // Only a readable listing with exactly zero entries left lets the restart go on; an empty
    // count is unknown and counts as pending.
    if (!restored.listing.ok || restored.listing.remaining != std::optional<std::size_t>(0))
      return refusal(kProcessSettingsPending);
    // Held until the function returns, so no change that needs this lock can be admitted between
    // the second idle check and the request to Windows.
    std::lock_guard<core::changegate::AdmissionLock> admission(core::changegate::LOCK);
    if (!idle()) return refusal(kStateChanged);
    // Windows takes the request only from a token with the shutdown
    // privilege enabled; it is enabled for the call alone.
    auto token =
        pf::tokens().open_process_token(pf::token_access::adjust_privileges | pf::token_access::query);
    if (!token.ok()) return refusal(kRestartRefused + core::error_text(token.error));
    auto luid = pf::tokens().lookup_privilege_value("SeShutdownPrivilege");
    if (!luid.ok()) return refusal(kRestartRefused + core::error_text(luid.error));
    const pf::WinError on = pf::tokens().adjust_token_privilege(token.value, luid.value, true);
    if (on != pf::err::success) return refusal(kRestartRefused + core::error_text(on));
    // The result is kept and examined only after the privilege has been switched off again, so a
    // refused request drops it as well.
    const pf::WinError asked =
        pf::system().initiate_system_shutdown(kShutdownMessage, kShutdownNoticeS, false, true);
    (void)pf::tokens().adjust_token_privilege(token.value, luid.value, false);
    if (asked != pf::err::success) return refusal(kRestartRefused + core::error_text(asked));
    return Json{{"ok", true}, {"message", kRestartRequested}};
  } catch (...) {
    return refusal(kRestartRefused + core::text::error_text(std::current_exception()));
  }
}

namespace {

// Saves the setup disabled and publishes. A record that cannot be read
// answers `unreadable_ok`: restore everything goes on past it (the
// coordinator begins nothing on such a record, and the setup's settings are
// restored from their journal either way), the setup's own restore does not.
// The record is then left exactly as it is.
Json stand_down(bool unreadable_ok) {
  try {
    rs::RestartSetup& c = coordinator();
    // Read separately first because disable() answers with a view and does not raise, so an
    // unreadable record could not be told apart from a choice that was not saved.
    try {
      (void)c.read_record();
    } catch (...) {
      const std::string error = core::text::error_text(std::current_exception());
      if (!unreadable_ok) return refusal(kOptOutNotSaved + error);
      log(Level::info, "Automatic setup record unreadable; nothing to stand down: " + error);
      return Json{{"ok", true}, {"message", kOptOutNotSaved + error}};
    }
    const rs::SetupView answer = c.disable();
    update(answer.data);
    // Success needs both a stored preference and a record that reports enabled as exactly false.
    const bool ok = is_true(answer.data, "preference_saved") && answer.data.value("enabled", Json()) == false;
    const std::string reason = text_of(answer.data, "reason");
    return Json{{"ok", ok}, {"message", reason.empty() ? kNotDisabled : reason}};
  } catch (...) {
    return refusal(kOptOutNotSaved + core::text::error_text(std::current_exception()));
  }
}

}  // namespace

Json disable_for_restore() { return stand_down(true); }

Json restore() {
  if (!core::is_admin()) return refusal(kAdminAndIdle);
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return refusal(kAdminAndIdle);
  try {
    const std::shared_ptr<const Application> app = app_ptr();
    if (!app || game_active(*app)) return refusal(kCloseGame);
    core::changegate::invalidate();
    // The opt-out is saved before any setting is put back; otherwise a later pass could begin the
    // setup again over the restored originals. If it cannot be saved, nothing is restored.
    Json disabled = stand_down(false);
    if (!is_true(disabled, "ok")) return disabled;
    // Read before the restore, while the journal still shows whether Memory Integrity was among
    // the changed settings.
    const Json entries = fj::entries(kOwner);
    // The restart stays reported even when the restore stops half way.
    if (entries.is_object() && entries.contains("memory_integrity"))
      restore_everything::RestartIntent(core::recovery_store::directory(false))
          .note(kOwner, "memory_integrity", "Memory Integrity");
    const fj::FeatureRestoreReport report = fj::restore(kOwner);
    // Only a complete report marks the record as restored. After a partial one the combined status
    // is answered with ok false, and the record stays unmarked.
    if (report.complete) return update(coordinator().mark_restored().data);
    Json combined = status();
    combined["ok"] = false;
    combined["message"] = kSomeNotRestored;
    return combined;
  } catch (...) {
    return refusal(kRestoreFailed + core::text::error_text(std::current_exception()));
  }
}

void note_external_restore() {
  try {
    if (!built()) return;
    // Recorded only when the journal definitely holds nothing for this setup; remaining entries or
    // an unknown answer leave the record as it is.
    if (fj::has_record(kOwner) != std::optional<bool>(false)) return;
    update(coordinator().mark_restored().data);
  } catch (...) {
    log(Level::warning,
        "Automatic setup restore could not be recorded: " + core::text::error_text(std::current_exception()));
  }
}

void handle_game_event(const std::string& event_type, const Json& /*data*/) {
  if (event_type == "exit") {
    // A running game makes permitted() refuse, so its exit is the moment to try a waiting setup
    // again.
    start();
    return;
  }
  if (event_type != "launch") return;
  try {
    const std::shared_ptr<const Application> app = app_ptr();
    if (!app || closing(*app)) return;
    // Taken during the event and not inside the worker, so the worker can notice that another game
    // has become active since.
    const GameIdentity identity = active_game(*app);
    spawn(
        "SetupGameGpu", app, [identity] { gpu_worker(identity); }, Level::debug, kGpuLeftUnchanged);
  } catch (...) {
    log(Level::debug, kGpuLeftUnchanged + core::text::error_text(std::current_exception()));
  }
}

bool running() { return module().pass_running.load(); }

bool wait_idle_for_testing(double timeout_s) {
  Module& m = module();
  std::unique_lock g(m.workers_lock);
  // Answers false when workers are still running at the timeout.
  return m.workers_cv.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return m.workers == 0; });
}

int workers_for_testing() {
  Module& m = module();
  std::lock_guard g(m.workers_lock);
  return m.workers;
}

void reset_for_testing() {
  (void)wait_idle_for_testing();
  Module& m = module();
  {
    std::lock_guard g(m.build_lock);
    // The coordinator goes first because it refers to the adapter. The wait above lets workers
    // finish before either is dropped.
    m.coordinator.reset();
    m.adapter.reset();
  }
  std::lock_guard g(m.view_lock);
  m.cached = initial_status();
  m.enabled = true;
  m.expected.reset();
  m.app.reset();
  m.publish = nullptr;
}

}  // namespace tavrin::protect::restart_setup_runtime
