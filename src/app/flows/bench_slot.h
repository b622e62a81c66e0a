// The one benchmark slot of the process: at most one measuring flow runs at a
// time, because timer probes and spin loops running together distort each
// other and a distorted delta could reach learning or revert a real change.
// Every flow that measures claims the slot first and answers busy when it is
// held; holding it raises the measuring flag ("benchmark:<kind or label>"),
// disarms the standalone pause countdown, and the release resumes this run's
// benchmark pauses.
//
// Each claim answers a claim token, and only the release that hands back the
// holder's token frees the slot: a stray second release of an earlier flow
// logs a warning and leaves a later flow's claim standing, so two measuring
// flows never run together.
//
// Locks, outermost first: the pause countdown's lock (the release holds it
// throughout), the slot lock (a plain lock, never held around the measuring
// flag's begin), the session store's lock (taken by the claim while it opens
// the session).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/server/http.h"
#include "core/json_text.h"
#include "learn/measurement_services.h"

namespace tavrin::app::bench_slot {

// A flow's cancel request: set by the cancel route on any request thread,
// read by the verification flows between reruns.
class CancelEvent {
 public:
  void set() { set_.store(true); }
  bool is_set() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

// 0 is no claim.
using ClaimToken = std::uint64_t;

struct BenchSlot {
  bool active = false;
  std::optional<std::string> session_id;  // null for exclusive flows and when none could be opened
  std::shared_ptr<CancelEvent> cancel;
  std::optional<std::string> measure;  // the measuring-flag token the slot holds
  ClaimToken claim = 0;                // the holder's claim
  bool exclusive = false;              // the holder keeps its own stores and reads no cancel
};

// The one slot of the process and its lock.
BenchSlot& bench_active();
std::mutex& bench_slot_lock();

// `active` read under the slot's lock (the pause countdown, the artwork
// worker, the quit's preparation).
bool slot_active();

struct Claim {
  bool claimed = false;
  // Claimed: the new session (null when the store could not open one);
  // refused: the holder's (null when it has none or the runtime is closing).
  std::optional<std::string> session_id;
  std::shared_ptr<CancelEvent> cancel;  // claimed only
  ClaimToken token = 0;                 // claimed only
};

// A flow with a benchmark session of `kind` and `role`, `config` recorded as
// its configuration.
Claim claim_benchmark_slot(const std::string& kind, const std::string& role, const core::Json& config);
// A flow that keeps its own stores: no session.
Claim claim_benchmark_slot_exclusive(const std::string& label);
// Frees the slot when `token` is the holder's claim: closes the measuring
// token, resumes this run's benchmark pauses and clears the record, all under
// the pause countdown's lock. Any other token only logs a warning.
void release_benchmark_slot(ClaimToken token);

// 503 "shutting_down" while the runtime is closing, else 409
// {"ok": false, "error": "benchmark_active", "active_session_id"}.
Response benchmark_busy_response(const std::optional<std::string>& active_session_id);

// A background job under an owner thread "BenchSlotHold-<label>": `start_fn`
// starts it and answers whether it started and why not: a refusal because a
// game is running is a state conflict (409), any other a clean refusal (403);
// `is_running` tells whether it still runs. The owner frees the slot when the
// job stops running after it was seen running, when it never reported running
// within `grace_s`, when its probe raises, or at `max_s`.
using StartFn = std::function<learn::measurement::StartAnswer()>;
Response run_exclusive_benchmark_flow(const std::string& label, const StartFn& start_fn,
                                      const std::function<bool()>& is_running, double poll_s = 0.5,
                                      double grace_s = 15.0, double max_s = 3600.0);

// The measuring flag for the claim `token`, opened outside the slot lock and
// kept only while that claim still holds the slot.
void attach_measure(const std::string& label, ClaimToken token);
// resume_paused of process control, its outcome logged; never throws.
void resume_benchmark_pauses();
// Marks the flow's session failed when it is still running; never throws.
void fail_session_if_running(const std::optional<std::string>& session_id);
// A claimed flow's final clean-up, however its scope is left: its session
// failed when still running, then the slot released.
class ClaimCleanup {
 public:
  explicit ClaimCleanup(const Claim& claim) : session_id_(claim.session_id), token_(claim.token) {}
  ~ClaimCleanup() {
    fail_session_if_running(session_id_);
    release_benchmark_slot(token_);
  }
  ClaimCleanup(const ClaimCleanup&) = delete;
  ClaimCleanup& operator=(const ClaimCleanup&) = delete;

 private:
  std::optional<std::string> session_id_;
  ClaimToken token_;
};
// Start-up: every session left "running" by a crash becomes "failed" (a
// session this process created is never one); stops between sessions when
// `stop` is requested; never throws.
void sweep_orphaned_benchmark_sessions(std::stop_token stop = {});
// The same on a worker of its own ("TavrinBenchmarkSweep"), so the start-up
// does not wait for a long history to be read; logs
// "benchmark_sessions: start-up sweep finished" when it is done. `before`
// runs on the worker first (tests hold the sweep there).
void start_benchmark_session_sweep(std::function<void()> before = {});
// Whether that worker has not finished yet.
bool benchmark_session_sweep_running();
// Waits for the worker (asking it to stop first when `stop`).
void join_benchmark_session_sweep(bool stop = true);
// GET /api/benchmark/sessions: list_sessions of the store, or, while the
// start-up sweep still runs, the index as it stands with "reconciling" true.
core::Json list_benchmark_sessions(const core::Json& limit, const core::Json& offset);

// What the cancel request found.
enum class CancelOutcome { no_active_benchmark, not_cancellable, cancelled };
struct CancelAnswer {
  CancelOutcome outcome = CancelOutcome::no_active_benchmark;
  std::optional<std::string> session_id;
};
// Sets the holder's cancel event when it reads one.
CancelAnswer cancel_benchmark();

// Tests: the slot made free without any release step.
void reset_for_tests();

}  // namespace tavrin::app::bench_slot
