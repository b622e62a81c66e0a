#include "net/routing_recovery.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "net/routing_recovery_records.h"

namespace tavrin::net::routing {

namespace {

// The platform handed in, or one of this call's own.
class PlatformRef {
 public:
  explicit PlatformRef(WindowsPlatform* given) {
    if (!given) own_ = std::make_unique<WindowsPlatform>();
    platform_ = given ? given : own_.get();
  }
  WindowsPlatform& operator*() const { return *platform_; }
  WindowsPlatform* operator->() const { return platform_; }

 private:
  std::unique_ptr<WindowsPlatform> own_;
  WindowsPlatform* platform_ = nullptr;
};

// The intent with another phase and the next revision.
Json advanced(const Json& intent, const char* phase) {
  Json next = intent;
  next["phase"] = phase;
  next["revision"] = intent.at("revision").get<std::int64_t>() + 1;
  return next;
}

// The verified removal of the last accepted intent, under the mutation lock.
int finish(WindowsPlatform& p, const Json& intent) {
  if (!p.remove_owned(intent)) return 1;
  const Json stored = p.read_record();
  if (stored.is_null() || record(stored) != intent) return 1;
  const Json cleaned = advanced(intent, "cleaned");
  p.write_record(cleaned);
  p.write_pulse(cleaned, true);
  return p.retire_task() ? 0 : 1;
}

// Closes the owner's handle however the watch ends.
struct ParentGuard {
  WindowsPlatform& platform;
  platform::ProcessHandle handle;
  ~ParentGuard() { platform.close_parent(handle); }
};

int watch(WindowsPlatform& p) {
  std::optional<Json> accepted;
  ParentGuard parent{p, {}};
  try {
    {
      MutationLock lock = p.mutation_lock();
      const Json stored = p.read_record();
      if (stored.is_null()) return p.no_orphans() && p.retire_task() ? 0 : 1;
      accepted = record(stored);
      if ((*accepted)["phase"] == "cleaned") return p.remove_owned(*accepted) && p.retire_task() ? 0 : 1;
      parent.handle = p.open_parent(*accepted);
    }
    std::optional<double> previous_wall;
    std::optional<std::int64_t> last_pulse;
    for (;;) {
      {
        MutationLock lock = p.mutation_lock();
        const Json stored = p.read_record();
        if (stored.is_null()) fail(RoutingCode::invalid_recovery_record);
        const Json next = record(stored, &*accepted);
        const auto [wall, tick] = p.clocks();
        const bool alive = p.parent_alive(parent.handle);
        const bool stop = must_stop(*accepted, wall, tick, alive, previous_wall) ||
                          must_stop(next, wall, tick, alive, previous_wall);
        accepted = next;
        if (stop) return finish(p, *accepted);
        if (!last_pulse || tick - *last_pulse >= static_cast<std::int64_t>(PULSE_SECONDS * 1000)) {
          p.write_pulse(*accepted, false);
          last_pulse = tick;
        }
        previous_wall = wall;
      }
      p.sleep(WORKER_INTERVAL);
    }
  } catch (...) {
    if (!accepted) return 1;
    try {
      MutationLock lock = p.mutation_lock();
      return finish(p, *accepted);
    } catch (...) {
      return 1;
    }
  }
}

}  // namespace

bool recover_owned(WindowsPlatform* platform) noexcept {
  try {
    PlatformRef p(platform);
    p->validate_runtime();
    MutationLock lock = p->mutation_lock();
    const Json stored = p->read_record();
    if (stored.is_null()) return p->no_orphans() && p->retire_task();
    const Json stopping = advanced(record(stored), "stop");
    p->write_record(stopping);
    if (!p->remove_owned(stopping)) return false;
    const Json cleaned = advanced(stopping, "cleaned");
    p->write_record(cleaned);
    p->write_pulse(cleaned, true);
    return p->retire_task();
  } catch (...) {
    return false;
  }
}

int run_worker(const std::vector<std::string>& argv, WindowsPlatform* platform) noexcept {
  if (argv.size() != 2 || argv[1] != WORKER_FLAG) return 2;
  try {
    PlatformRef p(platform);
    p->validate_runtime();
    MutexScope worker = p->worker_lock();
    if (!worker.held()) return 0;
    return watch(*p);
  } catch (const RoutingError& e) {
    std::fprintf(stderr, "Tavrin routing recovery: %s\n", e.what());
    return 1;
  } catch (...) {
    return 1;
  }
}

RecoveryStatus initial_recovery_status(WindowsPlatform* platform) noexcept {
  try {
    PlatformRef p(platform);
    p->validate_runtime();
    MutationLock lock = p->mutation_lock();
    const Json stored = p->read_record();
    Json intent;
    if (!stored.is_null()) intent = record(stored);
    bool clear = stored.is_null() || intent["phase"] == "cleaned";
    clear = clear && p->no_orphans() && p->task_absent();
    if (clear && !stored.is_null()) clear = p->config_absent(intent);
    return RecoveryStatus{clear, clear ? "not_connected" : "recovery_required"};
  } catch (...) {
    return RecoveryStatus{false, "recovery_status_unknown"};
  }
}

bool prepare_uninstall(WindowsPlatform* platform) noexcept {
  try {
    PlatformRef p(platform);
    if (!recover_owned(&*p)) return false;
    MutexScope quiet = p->worker_quiescence_lock();
    if (!quiet.held() || !initial_recovery_status(&*p).cleanup_verified) return false;
    MutationLock lock = p->mutation_lock();
    return p->retire_completed_record();
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::net::routing
