/*
 * Runs memory preparation for the workflow object: it supplies the workflow with stored state,
 * readings, candidates and the trim itself, and starts each request on a detached worker thread.
 * Shared state sits in one Module behind a recursive lock, and configure must bind an engine and
 * build the workflow before a request can run. A request notes the change gate's generation; the
 * adapter tests that, the stop event and the other permissions again around every trim. Cancelling
 * raises the stop event and informs the workflow, but does not wait for the worker. Where both are
 * needed, the change gate's lock is taken before the module's.
 */
#include "process/memory_preparation_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/changegate.h"
#include "core/elevation.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/module.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/requirement.h"
#include "core/runtime_lease.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "observe/live_process.h"
#include "observe/process_list.h"
#include "observe/shared_queries.h"
#include "process/process_control.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::memory_preparation_runtime {

namespace mw = memory_workflow;
namespace pc = process_control;
namespace pf = platform;
namespace wp = platform::winpath;

namespace {

constexpr const char* kNotStarted = "Preparation runtime has not started.";
constexpr const char* kOptOutFailed = "Memory preparation opt-out could not be saved before restoration.";
constexpr const char* kSelectionFailed = "Application selection or protected preferences are unavailable.";
// The largest 32-bit process id; a wider number from JSON is turned away before it is compared
// with a window's owner.
constexpr std::uint32_t kMaxPid = 4294967295u;

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, "memory_preparation", std::move(message));
}

// The stop event: set by every cancellation, cleared when a request starts.
struct StopEvent {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    {
      // The flag changes under the mutex, so a waiter that has just tested it cannot miss the
      // notification that follows.
      std::lock_guard lk(m);
      set = true;
    }
    cv.notify_all();
  }
  void clear() {
    std::lock_guard lk(m);
    set = false;
  }
  bool is_set() {
    std::lock_guard lk(m);
    return set;
  }
  void wait(double seconds) {
    std::unique_lock lk(m);
    // Returns at once when the event is already set, early when it is raised during the wait, and
    // otherwise after the time is up. The predicate absorbs spurious wake-ups, and a negative time
    // counts as zero.
    cv.wait_for(lk, std::chrono::duration<double>(std::max(0.0, seconds)), [this] { return set; });
  }
};

// Shared between the module and the detached thread, so the thread can still report its end after
// the module has dropped its pointer. It starts out alive, which makes a newly started thread
// count as busy before it has run.
struct Worker {
  std::mutex m;
  std::condition_variable cv;
  bool alive = true;
  std::thread::id id;
};

class RuntimeAdapter;

struct Module {
  // Recursive, because adapter methods lock it themselves and may be reached on a thread that is
  // already inside a locked call to the workflow or the engine.
  std::recursive_mutex lock;
  std::shared_ptr<PreparationEngine> engine;
  std::function<Json()> busy;
  std::unique_ptr<RuntimeAdapter> adapter;
  // Built on the adapter by reference and declared after it, so that it is destroyed first.
  std::unique_ptr<mw::MemoryWorkflow> workflow;
  std::shared_ptr<Worker> worker;
  // Covers the stretch of request_preparation in which no worker is stored yet, so a second
  // request in that gap is told the runtime is busy.
  bool starting = false;
  // The gate generation the current request started under; permitted refuses once the gate has
  // moved on.
  std::optional<core::changegate::Generation> expected;
  // The optimize lock while a batch runs. It lives here because begin_batch and end_batch are
  // separate calls.
  std::optional<core::TryLockGuard> optimize;
  // A time on the monotonic clock, in seconds; until then context reports the machine as busy.
  double not_before = 0.0;
  Services services;
  StopEvent stop;
};

Module& M() {
  static Module m;
  return m;
}

// Call with the module lock held. It takes the worker's lock inside the module's, so code holding
// a worker's lock must not go on to take the module's.
bool worker_alive_locked(const Module& m) {
  if (!m.worker) return false;
  std::lock_guard lk(m.worker->m);
  return m.worker->alive;
}

bool busy_locked(const Module& m) { return m.starting || worker_alive_locked(m); }

std::string base_name(const std::string& path) {
  const auto at = path.rfind('\\');
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool in_catalog(const std::string& name) {
  const core::requirement::SuspendCategory* c = core::requirement::suspend_category("updaters");
  // A missing category matches nothing, so no process becomes a candidate.
  if (!c) return false;
  const std::string key = pc::folded(name);
  return std::any_of(c->apps.begin(), c->apps.end(),
                     [&](std::string_view app) { return pc::folded(app) == key; });
}

std::optional<std::string> canonical_or_none(const Json& path) {
  try {
    return mw::canonical_path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The folder and the file are checked again on each call, so every load and save goes through the
// validation first.
std::string state_path() {
  const std::string path = wp::join(core::recovery_store::directory(true), STATE_FILE);
  core::recovery_store::validate_file(path);
  return path;
}

// Just the not-found errors mean absent. Other errors raise, since read_strict would otherwise
// treat an unreachable file as one that was never written, and the next save would start from
// empty state.
bool file_exists(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  if (a.ok()) return true;
  if (pf::err::not_found(a.error)) return false;
  throw core::OsError(a.error, path);
}

// Reads a strict JSON file of at most `limit` bytes; nullopt when absent.
std::optional<Json> read_strict(const std::string& path, std::size_t limit) {
  if (!file_exists(path)) return std::nullopt;
  const std::string bytes = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, limit);
  Json doc;
  if (!core::parse_json(bytes, doc, {.max_bytes = limit}).ok) throw std::runtime_error("unreadable JSON");
  return doc;
}

// The foreground window's owner, or nullopt when it cannot be told.
std::optional<std::uint32_t> foreground_owner() {
  auto& desk = pf::desktop();
  const pf::WindowId window = desk.get_foreground_window();
  if (window == 0) return std::nullopt;
  const std::optional<std::uint32_t> owner = pc::window_owner(window);
  // The window is read again after the owner lookup. If the foreground changed in between, the
  // owner found belongs to a window that is no longer in front, and the answer is nothing.
  if (desk.get_foreground_window() != window) return std::nullopt;
  if (!owner || *owner == 0) return std::nullopt;
  return owner;
}

struct Background {
  bool ok = false;
  std::string reason;
};
// Passes only a process known not to own the foreground window. With owner 4120, pid 4120 fails as
// foreground_application and pid 0 as target_identity_unavailable; an unknown owner fails for
// every pid.
Background background_test(const std::optional<std::uint32_t>& owner, const Json& pid) {
  if (!owner) return {false, "foreground_owner_unavailable"};
  if (!pid.is_number_integer() || pid.get<std::int64_t>() < 1 || pid.get<std::int64_t>() > kMaxPid)
    return {false, "target_identity_unavailable"};
  if (pid.get<std::int64_t>() == *owner) return {false, "foreground_application"};
  return {true, {}};
}

// A type of its own, so that candidates can tell a failure that ends the whole walk from one that
// concerns a single process.
class PreparationUnavailable : public std::runtime_error {
 public:
  PreparationUnavailable() : std::runtime_error("foreground_owner_unavailable") {}
};

// The game mode preferences file, where the trim-on-launch switch lives.
// The opt-out before a restore writes it directly and reads it back: it is
// the player's preference, not a change of the PC that a restore would undo.
std::string prefs_path() { return wp::join(core::paths::data_dir(), PREFS_FILE); }

Json read_prefs() {
  std::optional<Json> doc = read_strict(prefs_path(), MAX_PREFS_BYTES);
  // A missing file yields a minimal document that the opt-out can add its switch to. A file that
  // holds something other than an object raises, so it is not overwritten.
  if (!doc) return Json{{"schema", 1}};
  if (!doc->is_object()) throw std::runtime_error("game mode preferences are not an object");
  return *doc;
}

class RuntimeAdapter final : public mw::Adapter {
 public:
  std::optional<Json> load() override { return read_strict(state_path(), MAX_DOCUMENT_BYTES); }

  bool save(const Json& document) override {
    core::recovery_store::atomic_protected_json(state_path(), document);
    return true;
  }

  double clock() override { return pc::monotonic_s(); }

  Json boot() override {
    Module& m = M();
    std::function<std::optional<std::string>()> f;
    {
      std::lock_guard lk(m.lock);
      // The service is copied out and called after this scope ends, so this method's own lock is
      // not held during the call. Without a service the boot is null.
      f = m.services.boot;
    }
    if (!f) return Json();
    const std::optional<std::string> b = f();
    return b ? Json(*b) : Json();
  }

  Json context() override {
    try {
      Module& m = M();
      std::shared_ptr<PreparationEngine> engine;
      std::function<Json()> busy;
      double not_before = 0.0;
      {
        std::lock_guard lk(m.lock);
        engine = m.engine;
        busy = m.busy;
        not_before = m.not_before;
      }
      // Without an engine, with facts that are no object, or after an exception, the workflow gets
      // an empty object and not a partial set of facts.
      if (!engine) return Json::object();
      Json facts = engine->memory_preparation_context();
      if (!facts.is_object()) return Json::object();
      bool idle = false;
      try {
        // Only an explicit false counts as idle. A missing callback, an exception, null or true
        // all end up as busy.
        idle = busy && busy() == Json(false);
      } catch (const std::exception&) {
        idle = false;
      }
      // Busy is only ever added here; a busy flag the engine set itself is left standing.
      if (!idle || pc::monotonic_s() < not_before) facts["busy"] = true;
      return facts;
    } catch (const std::exception&) {
      return Json::object();
    }
  }

  // The full gate for automatic changes, asked before a worker starts and again around each trim.
  // Anything missing or throwing means no: no engine, no consent service, no stored generation.
  bool permitted() override {
    try {
      Module& m = M();
      std::function<bool()> consent;
      std::optional<core::changegate::Generation> expected;
      {
        std::lock_guard lk(m.lock);
        if (!m.engine) return false;
        consent = m.services.launch_changes;
        expected = m.expected;
      }
      if (m.stop.is_set()) return false;
      // An invalidation since the request began changes the generation, and the whole request
      // loses its permission even if the other conditions still hold.
      if (!expected || *expected != core::changegate::generation()) return false;
      return core::is_admin() && core::protected_files::holds_runtime_lease() &&
             core::mode_manager::auto_mutations_allowed() && core::changegate::new_mutations_allowed() &&
             consent && consent();
    } catch (const std::exception&) {
      return false;
    }
  }

  bool approvable(const std::string& path) override {
    const std::string name = base_name(path);
    // The catalog test comes first, so a path outside the catalog is refused without touching the
    // disk.
    return in_catalog(name) && file_exists(path) && pc::action_allowed(name, "working_set", true).allowed;
  }

  Json sample(const std::string& boot) override {
    auto mem = pf::system().global_memory_status_ex();
    if (!mem.ok()) throw std::runtime_error("physical memory unavailable");
    // Bytes to MiB: 17179869184 bytes become 16384. The memory query comes before the service
    // lookup, so its failure raises even when a replacement service is set.
    const double total_mib = static_cast<double>(mem.value.total_phys) / 1048576.0;
    std::function<Json(const std::string&)> f;
    {
      std::lock_guard lk(M().lock);
      f = M().services.sample;
    }
    if (f) return f(boot);
    return observe::shared_system_query()->memory_observation(total_mib, Json(boot), true);
  }

  std::vector<mw::PreparationTarget> candidates(const std::vector<std::string>& approved) override {
    auto walk = pf::processes().snapshot_processes();
    if (!walk.ok()) throw std::runtime_error("process walk unavailable");
    std::vector<mw::PreparationTarget> out;
    for (const auto& p : walk.value) {
      if (!in_catalog(p.exe_file)) continue;
      try {
        if (!pc::action_allowed(p.exe_file, "working_set", true).allowed) continue;
        // Asked anew for each process that gets this far, because the user can switch windows
        // during the walk. When the owner cannot be told, the walk ends, as no process could then
        // be shown to be in the background.
        const std::optional<std::uint32_t> owner = foreground_owner();
        if (!owner) throw PreparationUnavailable();
        if (!background_test(owner, Json(p.pid)).ok) continue;
        Json identity = pc::target_identity(p.pid, p.exe_file, "working_set", true);
        const std::optional<std::string> canon = canonical_or_none(identity.value("path", Json()));
        // The approved list is matched by canonical path, so a program with a cataloged name in
        // another folder does not qualify.
        if (!canon || std::find(approved.begin(), approved.end(), *canon) == approved.end()) continue;
        const observe::process_list::Entry e = observe::process_list::read_process(p.pid);
        if (!e.rss) continue;
        // Stored in canonical form because perform compares the live process's canonical path with
        // exactly this string.
        identity["path"] = *canon;
        out.push_back({std::move(identity), static_cast<double>(*e.rss) / 1048576.0});
      } catch (const PreparationUnavailable&) {
        throw;
      } catch (const std::exception&) {
        continue;  // gone, denied or unreadable: passed over
      }
    }
    return out;
  }

  bool begin_batch() override {
    Module& m = M();
    std::lock_guard lk(m.lock);
    core::TryLockGuard g(core::OPTIMIZE_LOCK);
    if (!g.owns_lock()) return false;
    // Moving the guard into the module keeps the optimize lock held after this function returns.
    // When the lock is taken elsewhere, the batch is refused without waiting.
    m.optimize.emplace(std::move(g));
    return true;
  }

  void end_batch() override {
    Module& m = M();
    std::lock_guard lk(m.lock);
    // Does nothing when no batch is held, so an extra call does no harm.
    m.optimize.reset();
  }

  // Trims one process behind two layers of checks: the change gate admits the action, then
  // LiveOperations runs the callback below on the live process before the inner callback acts.
  // Permission and validity are asked again between the steps, since a cancellation can arrive
  // during any of them.
  mw::TrimResult perform(const mw::PreparationTarget& target, const std::function<bool()>& valid) override {
    const auto still = [&] { return permitted() && valid(); };
    const std::string wanted = target.identity["path"].get<std::string>();
    observe::LiveOperations ops(pc::native_adapter(), [&](const Json& live, std::string_view action) {
      if (action != "working_set" || !still())
        return std::pair<bool, std::string>{false, "preparation_cancelled"};
      const std::optional<std::string> canon = canonical_or_none(live.value("path", Json()));
      if (!canon) return std::pair<bool, std::string>{false, "application_path_unavailable"};
      // The process is judged by the path it has now, not the one seen during the walk, so a pid
      // reused by another program is refused.
      if (*canon != wanted) return std::pair<bool, std::string>{false, "application_path_changed"};
      const pc::Admission a =
          pc::action_allowed(live.value("name", std::string()), "working_set", true, live);
      if (!a.allowed) return std::pair<bool, std::string>{false, a.text()};
      // Asked a second time because the path and policy lookups above take time in which a
      // cancellation may have come.
      if (!still()) return std::pair<bool, std::string>{false, "preparation_cancelled"};
      return std::pair<bool, std::string>{true, std::string()};
    });
    std::optional<core::changegate::Generation> expected;
    {
      // Copied in a short scope so the module lock is released before the change gate is entered,
      // keeping the gate's lock first in order.
      std::lock_guard lk(M().lock);
      expected = M().expected;
    }
    // Written by the inner callback, which can only return a plain true or false to
    // LiveOperations; this carries the exact reason and whether the trim was tried.
    mw::TrimResult held;
    auto answer = core::changegate::automatic(
        expected,
        [&]() -> std::optional<observe::LiveActionResult> {
          return ops.use(target.identity, "working_set", [&](observe::LiveTarget& t) -> Json {
            if (!still()) {
              held = {false, false, "preparation_cancelled"};
              return false;
            }
            // The target was in the background during the walk, but the user may have brought it
            // forward since, so this is tested right before the trim.
            const Background b = background_test(foreground_owner(), target.identity["pid"]);
            if (!b.ok) {
              held = {false, false, b.reason};
              return false;
            }
            if (!still()) {
              held = {false, false, "preparation_cancelled"};
              return false;
            }
            const bool done = t.perform("working_set", Json());
            held = {true, done, done ? std::string() : "native_action_failed"};
            return done;
          });
        },
        [&] { return still(); });
    // No answer means the gate turned the action away, so nothing was attempted.
    if (!answer) return {false, false, "automatic_admission_refused"};
    const observe::LiveActionResult& r = *answer;
    if (r.ok) return held;
    // A reason or an attempt in held shows that the inner callback ran, and its account is the
    // more exact one. If held is untouched, the refusal came earlier and the live result supplies
    // the reason.
    if (held.attempted || !held.reason.empty()) return held;
    return {r.attempted.value_or(false), false, r.reason};
  }

  // Waiting on the stop event lets a cancellation end the pause at once.
  void wait(double seconds) override { M().stop.wait(seconds); }
};

Json not_started() {
  mw::PreparationStatus s;
  s.reason = kNotStarted;
  s.approved_apps = std::vector<std::string>{};
  return mw::to_json(s);
}

Json failure(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

// Call with the module lock held. The enabled flag is asked from the engine each time, and an
// engine that throws counts as off.
Json status_locked(Module& m) {
  if (!m.workflow) return not_started();
  Json s = mw::to_json(m.workflow->status());
  bool on = false;
  try {
    on = m.engine && m.engine->trim_on_launch() == Json(true);
  } catch (const std::exception&) {
    on = false;
  }
  s["enabled"] = on;
  return s;
}

void cancel_locked(Module& m, const std::string& reason) {
  // Raised before the workflow is told, so a worker pausing in wait wakes up and permitted already
  // refuses. It is raised even when no workflow exists yet.
  m.stop.raise();
  if (m.workflow) m.workflow->cancel(reason);
}

}  // namespace

Services set_services(Services services) {
  std::lock_guard lk(M().lock);
  // Returns the previous services, so a caller can put them back later.
  return std::exchange(M().services, std::move(services));
}

Json status() {
  Module& m = M();
  std::lock_guard lk(m.lock);
  return status_locked(m);
}

bool worker_busy() {
  Module& m = M();
  std::lock_guard lk(m.lock);
  return busy_locked(m);
}

Json configure(std::shared_ptr<PreparationEngine> engine, std::function<Json()> busy) {
  Module& m = M();
  std::lock_guard lk(m.lock);
  // The worker holds a plain pointer to the workflow, which is replaced below, so a running or
  // starting request must block this.
  if (busy_locked(m)) return failure("Preparation is still running.");
  m.engine = std::move(engine);
  m.busy = std::move(busy);
  if (!m.adapter) m.adapter = std::make_unique<RuntimeAdapter>();
  m.workflow = std::make_unique<mw::MemoryWorkflow>(*m.adapter);
  // Starts a grace period during which context reports busy, counted anew with every configure.
  m.not_before = pc::monotonic_s() + CONFIGURE_GRACE;
  try {
    // The engine's switch is read as part of the event. If that throws, the event is skipped but
    // the new engine and workflow stay in place.
    if (m.engine) m.workflow->runtime_event("configured", m.engine->trim_on_launch() == Json(true));
  } catch (const std::exception&) {
  }
  return status_locked(m);
}

Json request_preparation() {
  Module& m = M();
  // Taken before the module lock, so an invalidation that happens while this call waits makes the
  // request stale and permitted refuses it.
  const core::changegate::Generation generation = core::changegate::generation();
  {
    std::lock_guard lk(m.lock);
    if (!m.workflow)
      return Json{{"ok", false}, {"state", "blocked"}, {"reason", "The game watcher is not ready."}};
    if (busy_locked(m))
      return Json{{"ok", false}, {"state", "busy"}, {"reason", "Preparation is already running."}};
    // Forgets earlier cancellations. One that arrives after this block sets the event again and
    // stops the new request.
    m.stop.clear();
    m.expected = generation;
    m.starting = true;
  }
  struct Starting {
    Module& m;
    // Clears the flag on every way out. On success the worker has already been stored by then, so
    // there is no moment in which the runtime looks idle.
    ~Starting() {
      std::lock_guard lk(m.lock);
      m.starting = false;
    }
  } starting{m};
  if (!m.adapter->permitted())
    return Json{{"ok", false}, {"state", "blocked"}, {"reason", PERMISSION_REFUSED}};
  std::lock_guard lk(m.lock);
  auto worker = std::make_shared<Worker>();
  // Stays valid for the thread while configure is refused, which lasts until the worker has marked
  // itself as ended.
  mw::MemoryWorkflow* workflow = m.workflow.get();
  workflow->runtime_event("requesting");
  try {
    std::thread t([worker, workflow] {
      (void)pf::processes().set_current_thread_description(WORKER_NAME);
      // Nothing may leave the thread function, because an exception that escaped would terminate
      // the process.
      try {
        workflow->request();
      } catch (const std::exception& e) {
        log(core::log_hook::Level::error,
            std::string("Requested memory preparation failed safely.") + " " + e.what());
      } catch (...) {
        log(core::log_hook::Level::error, "Requested memory preparation failed safely.");
      }
      {
        // Set under the worker's lock and before the notification, so prepare_shutdown cannot test
        // the flag and then sleep through the wake-up.
        std::lock_guard wl(worker->m);
        worker->alive = false;
      }
      worker->cv.notify_all();
    });
    // Filled in before the worker is stored in the module, so prepare_shutdown finds a complete id
    // there.
    worker->id = t.get_id();
    t.detach();
    m.worker = worker;
  } catch (const std::exception&) {
    // A thread that could not be started leaves no worker behind, so the next request is not
    // refused as busy, and the workflow is told that the start failed.
    m.worker.reset();
    workflow->runtime_event("start_failed");
    return mw::to_json(workflow->status());
  }
  return status_locked(m);
}

Json set_enabled(const Json& enabled) {
  Module& m = M();
  std::shared_ptr<PreparationEngine> engine;
  {
    std::lock_guard lk(m.lock);
    engine = m.engine;
    if (!enabled.is_boolean() || !engine || !m.workflow)
      return failure("Choose whether memory preparation is enabled.");
    // Running work is cancelled before the preference is saved, whether it is being turned on or
    // off.
    cancel_locked(m, "Memory preparation preference changed.");
  }
  const bool on = enabled.get<bool>();
  try {
    const Json r = engine->set_memory_preparation_enabled(on);
    // The engine must confirm all three: success, the save, and the very value asked for. A reply
    // with enabled true to a request for false counts as a failure.
    if (!r.is_object() || r.value("ok", Json()) != true || r.value("preference_saved", Json()) != true ||
        r.value("enabled", Json()) != on)
      return failure("The memory preparation preference could not be saved.");
  } catch (const std::exception&) {
    return failure("The memory preparation preference could not be saved.");
  }
  std::lock_guard lk(m.lock);
  if (m.workflow) m.workflow->runtime_event("preference", on);
  return status_locked(m);
}

Json approve_application(const std::string& path, const Json& approved) {
  Module& m = M();
  mw::MemoryWorkflow* workflow = nullptr;
  {
    std::lock_guard lk(m.lock);
    if (!m.workflow) return failure(kNotStarted);
    cancel_locked(m, "Application approval changed.");
    workflow = m.workflow.get();
  }
  // The admission lock comes before the module's: a trim holds it while its
  // admission test reads the module state.
  std::lock_guard admission(core::changegate::LOCK);
  // Makes the generation of any earlier request stale, so a trim admitted under the old approvals
  // cannot follow the change.
  core::changegate::invalidate();
  return mw::to_json(workflow->approve(path, approved));
}

Json available_applications() {
  Module& m = M();
  try {
    RuntimeAdapter* adapter = nullptr;
    {
      std::lock_guard lk(m.lock);
      // Creates the adapter when configure has not run yet, so the list can be shown before a
      // watcher exists.
      if (!m.adapter) m.adapter = std::make_unique<RuntimeAdapter>();
      adapter = m.adapter.get();
    }
    const Json doc = mw::document(adapter->load());
    const auto approved = doc["approved"].get<std::vector<std::string>>();
    auto walk = pf::processes().snapshot_processes();
    if (!walk.ok()) throw std::runtime_error("process walk unavailable");
    Json rows = Json::array();
    std::vector<std::string> seen;
    for (const auto& p : walk.value) {
      // Stops at the number of approvals the workflow allows, so the list holds no more rows than
      // that.
      if (rows.size() >= mw::MAX_APPROVED) break;
      if (!in_catalog(p.exe_file)) continue;
      try {
        const Json identity = pc::target_identity(p.pid, p.exe_file, "working_set", true);
        const std::optional<std::string> canon = canonical_or_none(identity.value("path", Json()));
        // Several processes of one program share a canonical path and give a single row.
        if (!canon || std::find(seen.begin(), seen.end(), *canon) != seen.end()) continue;
        if (!adapter->approvable(*canon)) continue;
        seen.push_back(*canon);
        rows.push_back(
            Json{{"path", *canon},
                 {"name", base_name(*canon)},
                 {"approved", std::find(approved.begin(), approved.end(), *canon) != approved.end()}});
      } catch (const std::exception&) {
        continue;
      }
    }
    {
      std::lock_guard lk(m.lock);
      // Brings the workflow's preferences up to date once the list is complete.
      if (m.workflow) m.workflow->refresh_preferences();
    }
    return Json{{"ok", true}, {"applications", rows}, {"approved_apps", approved}};
  } catch (const std::exception&) {
    return Json{{"ok", false}, {"applications", Json::array()}, {"reason", kSelectionFailed}};
  }
}

Json cancel(const std::string& reason) {
  Module& m = M();
  std::lock_guard lk(m.lock);
  cancel_locked(m, reason);
  return status_locked(m);
}

Json note_game_activity(const std::string&) {
  Module& m = M();
  std::lock_guard lk(m.lock);
  cancel_locked(m, "A game is active; memory preparation is deferred.");
  // An event is sent only to an idle workflow; a busy one has just received the cancellation
  // instead.
  if (m.workflow && !m.workflow->status().busy) m.workflow->runtime_event("game_activity");
  return status_locked(m);
}

Json disable_for_restore() {
  Module& m = M();
  bool engine_bound = false;
  {
    std::lock_guard lk(m.lock);
    cancel_locked(m, "Restore everything cancelled memory preparation.");
    engine_bound = m.engine != nullptr;
  }
  // With an engine the switch goes through it, so its own state follows. Without one the
  // preferences file is edited directly under the gate's lock, after the generation has been
  // invalidated.
  if (engine_bound) {
    const Json r = set_enabled(false);
    if (r.value("ok", Json()) != true) return r;
  } else {
    try {
      std::lock_guard admission(core::changegate::LOCK);
      core::changegate::invalidate();
      Json prefs = read_prefs();
      // Changes this one member of the document just read, so the player's other preferences
      // survive the write.
      prefs["trim_on_launch"] = false;
      core::safe_write::write_json(prefs_path(), prefs, false, core::safe_write::Fsync::strict);
      if (read_prefs().value("trim_on_launch", Json()) != false) throw std::runtime_error("not read back");
    } catch (const std::exception& e) {
      core::log_hook::emit(
          core::log_hook::Level::warning, "memory_preparation",
          std::string("the opt-out before restore everything could not be saved: ") + e.what());
      return Json{{"ok", false}, {"preference_saved", false}, {"reason", kOptOutFailed}};
    }
  }
  std::lock_guard lk(m.lock);
  // Busy can still be true here: the worker has been told to stop, but nothing has waited for it.
  return Json{{"ok", true}, {"preference_saved", true}, {"enabled", false}, {"busy", busy_locked(m)}};
}

bool prepare_shutdown(double timeout) {
  Module& m = M();
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lk(m.lock);
    cancel_locked(m, "Tavrin is stopping.");
    worker = m.worker;
  }
  // Skipped on the worker's own thread, which would otherwise wait for its own end. The module
  // lock is free during the wait, because the worker may need it to finish.
  if (worker && worker->id != std::this_thread::get_id()) {
    std::unique_lock wl(worker->m);
    // The wait is held between 0 and 2 seconds, so a timeout of 10 waits at most 2. The result
    // then says whether the runtime really became idle.
    worker->cv.wait_for(wl, std::chrono::duration<double>(std::clamp(timeout, 0.0, 2.0)),
                        [&] { return !worker->alive; });
  }
  std::lock_guard lk(m.lock);
  return !busy_locked(m);
}

// Cancels and waits first, then drops the bindings. The adapter is kept, as it reads what it needs
// from the module on each call.
void reset() {
  prepare_shutdown(2.0);
  Module& m = M();
  std::lock_guard lk(m.lock);
  m.engine.reset();
  m.busy = nullptr;
  m.workflow.reset();
  m.worker.reset();
  m.expected.reset();
  m.optimize.reset();
  m.services = Services{};
  m.stop.clear();
}

}  // namespace tavrin::process::memory_preparation_runtime
