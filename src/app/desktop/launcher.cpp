/*
 * Decides at start-up whether this process may run, and carries a quit through to a ready shutdown
 * gate. The start-up step alternates between asking the running process for its window and waiting
 * a short slice for the lease. A quit request claims a single worker slot under quit_lock and
 * starts a detached thread, which polls the gate with the registered application and reports
 * through the caller's callbacks. The worker gives up its claim as its last act, and that is what
 * the waiting function watches.
 */
#include "app/desktop/launcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "app/singleton.h"
#include "core/log_hook.h"
#include "core/runtime_lease.h"
#include "core/throw_trace.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app {

namespace {

constexpr const char* kLogger = "main";
using core::log_hook::Level;

std::atomic<ShutdownApplication*> g_application{nullptr};

// The lock and the dialog it guards are heap allocated and never freed, so a thread still running
// during static destruction can use them.
std::mutex& dialog_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&)>& dialog() {
  static auto* d = new std::function<void(const std::string&)>;
  return *d;
}

// The claim on the one quit worker, guarded by quit_lock (it guards nothing else).
struct QuitState {
  std::mutex quit_lock;
  std::condition_variable ended;
  std::uint64_t worker = 0;  // the recorded worker's serial; 0 = none
  std::uint64_t next = 1;
};
QuitState& quit_state() {
  static auto* s = new QuitState;  // never destroyed: a detached worker may outlive statics
  return *s;
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void run_quit_worker(std::uint64_t serial, QuitCallbacks callbacks, ShutdownGate* gate) {
  (void)platform::processes().set_current_thread_description(
      "TavrinShutdown");  // the name only helps a debugger
  try {
    bool go = true;
    if (callbacks.before_shutdown) {
      // A before_shutdown that throws counts as a refusal, like one that answers false: the worker
      // ends without calling on_abort.
      try {
        go = callbacks.before_shutdown();
      } catch (...) {
        go = false;
      }
      if (!go) core::log_hook::emit(Level::warning, kLogger, "Quit preparation was refused.");
    }
    if (go) {
      std::string previous;
      for (;;) {
        // The application is read again on every attempt, so one registered after the quit began
        // is seen by the next try.
        ShutdownAnswer answer = gate->prepare(running_application());
        if (answer.ready) {
          // Not guarded here: an exception from on_ready reaches the outer handler and is reported
          // as a failed shutdown.
          if (callbacks.on_ready) callbacks.on_ready();
          break;
        }
        std::string reason = answer.reason.empty() ? "Finishing shutdown cleanup." : answer.reason;
        // Only a changed reason is reported: attempts answering A, A, B give two log lines and two
        // on_wait calls.
        if (reason != previous) {
          core::log_hook::emit(Level::info, kLogger, "Quit pending: " + reason);
          if (callbacks.on_wait) {
            try {
              callbacks.on_wait(reason);
            } catch (...) {
            }
          }
          previous = reason;
        }
        platform::clock().sleep_ns(1'000'000'000);
      }
    }
  } catch (...) {
    // With the stack the failure was thrown from: by now its frames are gone.
    const std::exception_ptr failure = std::current_exception();
    std::string text = "Safe shutdown failed; Tavrin remains open for recovery.\n" + describe(failure);
    if (std::string stack = core::throw_trace::stack_of(failure); !stack.empty()) text += "\n" + stack;
    core::log_hook::emit(Level::error, kLogger, text);
    if (callbacks.on_abort) {
      try {
        callbacks.on_abort();
      } catch (...) {
        core::log_hook::emit(Level::warning, kLogger, "Shutdown failure notification was refused.");
      }
    }
  }
  // Drop the callers' callbacks before the claim goes, so nothing of theirs is
  // touched once a waiter sees the worker ended.
  callbacks = {};
  auto& s = quit_state();
  {
    std::lock_guard g(s.quit_lock);
    if (s.worker == serial) s.worker = 0;
  }
  s.ended.notify_all();
}

}  // namespace

void show_blocking_error(const std::string& text) {
  std::function<void(const std::string&)> show;
  {
    std::lock_guard g(dialog_lock());
    // Copied so the dialog runs without the lock; a dialog that stays open then does not hold up
    // set_blocking_error_dialog.
    show = dialog();
  }
  core::log_hook::emit(Level::error, kLogger, text);
  if (!show) return;
  try {
    show(text);
  } catch (...) {
    core::log_hook::emit(Level::warning, kLogger, "the error dialog could not be shown");
  }
}

void set_running_application(ShutdownApplication* application) { g_application.store(application); }
ShutdownApplication* running_application() { return g_application.load(); }

void set_blocking_error_dialog(std::function<void(const std::string&)> show) {
  std::lock_guard g(dialog_lock());
  dialog() = std::move(show);
}

bool acquire_runtime_or_focus(double timeout_s, std::uint16_t port) {
  if (core::protected_files::acquire_runtime_lease(0)) return true;
  auto& clock = platform::clock();
  const std::int64_t timeout_ns = timeout_s > 0 ? static_cast<std::int64_t>(timeout_s * 1e9) : 0;
  // A timeout of zero or less puts the deadline at now: one 0.1 s ask, then the dialog.
  const std::int64_t deadline = clock.monotonic_ns() + timeout_ns;
  for (;;) {
    std::int64_t left = deadline - clock.monotonic_ns();
    double ask_s = left <= 0 ? 0.1 : std::min(0.5, static_cast<double>(left) / 1e9);
    if (singleton::signal_existing(port, ask_s)) {
      core::log_hook::emit(Level::info, kLogger,
                           "another Tavrin is running — requested its window and exiting");
      return false;
    }
    std::int64_t now = clock.monotonic_ns();
    if (now >= deadline) {
      show_blocking_error("Tavrin is finishing recovery or closing. Try again shortly.");
      return false;
    }
    // With 40 ms left the slice is 40 ms, with 10 s left it is 250; under a millisecond is raised
    // to 1.
    const std::int64_t slice_ms = std::clamp<std::int64_t>((deadline - now) / 1000000, 1, 250);
    if (core::protected_files::acquire_runtime_lease(static_cast<std::uint32_t>(slice_ms))) return true;
    const std::int64_t took = clock.monotonic_ns() - now;
    // A lease call that comes back early must not make the loop spin: if it took 10 ms of a 250 ms
    // slice, the other 240 are slept, though never past the deadline.
    const std::int64_t rest = slice_ms * 1000000 - took;
    if (rest > 0) clock.sleep_until_ns(std::min(clock.monotonic_ns() + rest, deadline));
  }
}

bool request_quit(QuitCallbacks callbacks, ShutdownGate& gate) {
  auto& s = quit_state();
  std::lock_guard g(s.quit_lock);
  if (s.worker != 0) return false;
  std::uint64_t serial = s.next++;
  s.worker = serial;
  try {
    // The detached worker keeps a plain pointer to the gate, so the gate must outlive it.
    std::thread(run_quit_worker, serial, std::move(callbacks), &gate).detach();
  } catch (...) {
    // Without this reset a thread that failed to start would leave the slot taken and every later
    // quit refused.
    s.worker = 0;
    throw;
  }
  return true;
}

bool quit_worker_running() {
  auto& s = quit_state();
  std::lock_guard g(s.quit_lock);
  return s.worker != 0;
}

bool wait_for_quit_worker(std::chrono::milliseconds timeout) {
  auto& s = quit_state();
  std::unique_lock g(s.quit_lock);
  return s.ended.wait_for(g, timeout, [&] { return s.worker == 0; });
}

}  // namespace tavrin::app
