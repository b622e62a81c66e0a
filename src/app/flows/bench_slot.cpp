/*
 * Lets one benchmark at a time hold a shared slot and ties its side effects to that claim.
 * Claiming fills the record under the slot lock, then, with the lock dropped, raises the measuring
 * flag and cancels the pause countdown; releasing with the same token ends the flag, resumes
 * paused apps and clears the record, in that order. run_exclusive_benchmark_flow adds a detached
 * owner thread that releases when a background job ends. Separately, a worker marks sessions left
 * running by an earlier process as failed, and listings come from the index until it finishes.
 */
#include "app/flows/bench_slot.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/routes/process_control_api.h"
#include "app/runtime_shutdown.h"
#include "app/server/control_plane.h"
#include "capture/benchmark_sessions.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/text.h"
#include "process/process_control_service.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::bench_slot {

namespace {

namespace bs = capture::benchmark_sessions;
namespace pf = tavrin::platform;
using core::Json;
using core::log_hook::Level;

void log(Level level, std::string message) { core::log_hook::emit(level, "app", std::move(message)); }

std::atomic<ClaimToken> NEXT_CLAIM{0};

// Increments before returning, so the first claim gets 1 and 0 stays free to mean no claim.
ClaimToken next_claim() { return ++NEXT_CLAIM; }

// The first call releases the claim, every later one does nothing.
class ReleaseOnce {
 public:
  explicit ReleaseOnce(ClaimToken token) : token_(token) {}
  void operator()() {
    {
      // The lock covers the flag only, not the release. A second caller therefore returns at once,
      // possibly while the first is still releasing; code that needs the slot to be free must wait
      // for the owner instead.
      std::lock_guard guard(lock_);
      if (done_) return;
      done_ = true;
    }
    release_benchmark_slot(token_);
  }

 private:
  std::mutex lock_;
  bool done_ = false;
  ClaimToken token_;
};

// What the owner thread waits for: the start's outcome.
struct Decision {
  std::mutex lock;
  std::condition_variable changed;
  bool decided = false;
  bool running = false;

  // Both fields change under one lock, so a waiter that sees `decided` also sees the matching
  // `running`.
  void decide(bool ok) {
    {
      std::lock_guard guard(lock);
      decided = true;
      running = ok;
    }
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock guard(lock);
    // The predicate is tested before sleeping, so a decision made before the owner thread gets
    // here is not lost.
    changed.wait(guard, [&] { return decided; });
    return running;
  }
};

std::int64_t ns_of(double s) { return static_cast<std::int64_t>(s * 1e9); }

// Returning is what lets the owner release the slot. With a poll of 0.5 s, a grace of 15 s and a
// maximum of 3600 s: a job never seen running is given up at the first probe from 15 s on; one
// seen running at 2 s and stopped at 40 s ends the hold at the next probe; one still running at
// 3600 s loses the slot anyway.
void hold_until_done(const std::string& label, const std::function<bool()>& is_running, double poll_s,
                     double grace_s, double max_s) {
  const std::int64_t start = pf::clock().monotonic_ns();
  const std::int64_t deadline = start + ns_of(max_s);
  const std::int64_t grace_end = start + ns_of(grace_s);
  bool seen_running = false;
  while (pf::clock().monotonic_ns() < deadline) {
    bool running = false;
    try {
      running = is_running();
    } catch (...) {
      log(Level::warning, "benchmark slot hold (" + label + "): status probe failed, releasing: " +
                              core::text::error_text(std::current_exception()));
      return;
    }
    if (running)
      seen_running = true;
    else if (seen_running || pf::clock().monotonic_ns() >= grace_end)
      return;
    // The sleep is not cut short, so the end of a job is noticed up to about one poll late, and
    // the deadline can be overrun by as much.
    pf::clock().sleep_ns(ns_of(poll_s));
  }
}

}  // namespace

// Built on first use. The reference itself is unguarded: hold bench_slot_lock() for as long as the
// record is read or written through it.
BenchSlot& bench_active() {
  static BenchSlot slot;
  return slot;
}

std::mutex& bench_slot_lock() {
  static std::mutex lock;
  return lock;
}

bool slot_active() {
  std::lock_guard guard(bench_slot_lock());
  return bench_active().active;
}

Claim claim_benchmark_slot(const std::string& kind, const std::string& role, const Json& config) {
  Claim out;
  {
    std::lock_guard guard(bench_slot_lock());
    BenchSlot& slot = bench_active();
    // Tested under the lock and before `active`, so a closing runtime takes no new claim. The
    // answer then carries no session id.
    if (is_closing()) return out;
    if (slot.active) {
      out.session_id = slot.session_id;
      return out;
    }
    // A store that cannot open the session never blocks the benchmark: it
    // runs with no session, and only its verification is skipped.
    const bs::Answer created = bs::create_session(kind, role, config);
    if (created.ok)
      out.session_id = created.value;
    else
      log(Level::warning, "benchmark verification: session create failed: " + created.value);
    out.cancel = std::make_shared<CancelEvent>();
    out.token = next_claim();
    out.claimed = true;
    // The whole record is replaced, so nothing of an earlier holder remains. The measure starts
    // null and is filled in by attach_measure. The flow shares ownership of the cancel event,
    // which therefore stays valid after the slot is cleared.
    slot = BenchSlot{true, out.session_id, out.cancel, std::nullopt, out.token, false};
  }
  // Must stay outside the block above: attach_measure locks the slot mutex itself, and a
  // std::mutex cannot be locked twice by one thread.
  attach_measure("benchmark:" + kind, out.token);
  process_control_api::cancel_pause_ttl("benchmark flow claimed the slot");
  return out;
}

// Takes the same steps as claim_benchmark_slot but opens no session and sets `exclusive`, which
// makes cancel_benchmark answer not_cancellable. A refusal still reports the holder's session id
// if it has one.
Claim claim_benchmark_slot_exclusive(const std::string& label) {
  Claim out;
  {
    std::lock_guard guard(bench_slot_lock());
    BenchSlot& slot = bench_active();
    if (is_closing()) return out;
    if (slot.active) {
      out.session_id = slot.session_id;
      return out;
    }
    out.cancel = std::make_shared<CancelEvent>();
    out.token = next_claim();
    out.claimed = true;
    slot = BenchSlot{true, std::nullopt, out.cancel, std::nullopt, out.token, true};
    log(Level::info, "benchmark slot claimed exclusively by " + label);
  }
  attach_measure("benchmark:" + label, out.token);
  process_control_api::cancel_pause_ttl("benchmark flow claimed the slot (" + label + ")");
  return out;
}

void attach_measure(const std::string& label, ClaimToken token) {
  try {
    // Opening the token notifies the dashboard's listeners: never under the slot lock.
    std::string measure = core::measure_state::begin(label);
    bool kept = false;
    {
      std::lock_guard guard(bench_slot_lock());
      BenchSlot& slot = bench_active();
      // The slot may have changed hands while begin ran. If claim 5 was released and claim 6 now
      // holds the slot, the token opened for 5 must not land in 6's record, so it is ended below.
      // A slot that already has a measure keeps it.
      if (slot.active && slot.claim == token && !slot.measure) {
        slot.measure = measure;
        kept = true;
      }
    }
    if (!kept) core::measure_state::end(measure);  // the claim was released meanwhile
  } catch (...) {
    // The claim stands even so: the benchmark runs without the measuring flag.
    log(Level::warning,
        "benchmark slot: measuring flag failed: " + core::text::error_text(std::current_exception()));
  }
}

void release_benchmark_slot(ClaimToken token) {
  try {
    // Held across all the steps and taken before the slot lock, as the lock order demands. The
    // slot lock is dropped in between, but `active` stays true until the record is cleared, so no
    // new flow can claim while apps are still being resumed.
    std::lock_guard countdown(process_control_api::pause_ttl_lock());
    std::optional<std::string> measure;
    {
      std::lock_guard guard(bench_slot_lock());
      const BenchSlot& slot = bench_active();
      if (token == 0 || !slot.active || slot.claim != token) {
        log(Level::warning, "benchmark slot release ignored: the releasing flow does not hold the slot");
        return;
      }
      measure = slot.measure;
    }
    if (measure) core::measure_state::end(*measure);
    resume_benchmark_pauses();
    std::optional<std::string> late;
    {
      std::lock_guard guard(bench_slot_lock());
      BenchSlot& slot = bench_active();
      // Tested again because the slot lock was free in the meantime; a record that is no longer
      // this claim's is left alone.
      if (slot.claim == token) {
        // A token attached after step one is closed too, never left open.
        if (slot.measure != measure) late = slot.measure;
        slot = BenchSlot{};
      }
    }
    // Covers an attach_measure that stored its token after the first look: `measure` was null
    // then, the slot has a value now, and without this the flag would stay up.
    if (late) core::measure_state::end(*late);
  } catch (...) {
    log(Level::warning, "benchmark slot release failed: " + core::text::error_text(std::current_exception()));
  }
}

void resume_benchmark_pauses() {
  try {
    const process::process_control::PausedResume r = process::process_control::resume_paused();
    if (r.resumed > 0)
      log(Level::info, "benchmark flow ended: resumed " + std::to_string(r.resumed) + " paused app(s)");
    // An unknown remaining count is treated like a failure and printed as "None", so a resume that
    // could not be counted does not pass for a complete one.
    if (!r.ok || !r.remaining || *r.remaining > 0)
      log(Level::warning,
          "benchmark flow ended: " + (r.remaining ? std::to_string(*r.remaining) : "None") +
              " paused app(s) could not be resumed \u2014 records kept for atexit / next-launch recovery");
  } catch (...) {
    log(Level::warning,
        "benchmark-flow-end resume failed: " + core::text::error_text(std::current_exception()));
  }
}

Response benchmark_busy_response(const std::optional<std::string>& active_session_id) {
  // Asked again here because a claim refused for closing looks like one refused by a holder
  // without a session: both carry no id.
  if (is_closing()) return shutting_down_response();
  return Response::json(Json{{"ok", false},
                             {"error", "benchmark_active"},
                             {"active_session_id", active_session_id ? Json(*active_session_id) : Json()}},
                        409);
}

Response run_exclusive_benchmark_flow(const std::string& label, const StartFn& start_fn,
                                      const std::function<bool()>& is_running, double poll_s, double grace_s,
                                      double max_s) {
  const Claim claim = claim_benchmark_slot_exclusive(label);
  if (!claim.claimed) return benchmark_busy_response(claim.session_id);
  auto release_once = std::make_shared<ReleaseOnce>(claim.token);
  auto decision = std::make_shared<Decision>();
  // Set once the owner is done with the platform: a job that did not start
  // answers only after that, so nothing of the request outlives its answer.
  auto owner_done = std::make_shared<std::promise<void>>();
  std::future<void> owner_finished = owner_done->get_future();
  // The owner is armed before the job starts, so that it is the only release
  // of a job that actually started.
  try {
    // Captures are copies or shared pointers because the thread is detached and can outlive this
    // call by up to about `max_s`; a reference to a parameter would dangle.
    std::thread owner([label, is_running, poll_s, grace_s, max_s, release_once, decision, owner_done] {
      try {
        (void)pf::processes().set_current_thread_description("BenchSlotHold-" + label);
        // A job that did not start skips the hold and goes straight to the release.
        if (decision->wait()) hold_until_done(label, is_running, poll_s, grace_s, max_s);
      } catch (...) {
        log(Level::warning, "benchmark slot hold (" + label +
                                "): owner failed: " + core::text::error_text(std::current_exception()));
      }
      (*release_once)();
      // Comes after the release, so whoever waited on the future finds this claim already given
      // up.
      owner_done->set_value();
    });
    // If creating the thread threw, there is no owner to release the claim, so the handler below
    // does it before passing the exception on.
    owner.detach();
  } catch (...) {
    (*release_once)();
    throw;
  }
  learn::measurement::StartAnswer started;
  try {
    started = start_fn();
  } catch (...) {
    // The owner is blocked in wait() until it gets a decision. Without this call it would never
    // finish, and the wait on the next line would hang with it.
    decision->decide(false);
    owner_finished.wait();
    (*release_once)();
    throw;
  }
  // From here a started job belongs to the owner: this function answers right away while the slot
  // stays held.
  decision->decide(started.ok);
  if (!started.ok) {
    owner_finished.wait();
    (*release_once)();
    return Response::json(Json{{"ok", false}, {"message", started.message}}, started.conflict ? 409 : 403);
  }
  return Response::json(Json{{"ok", true}, {"message", started.message}});
}

void fail_session_if_running(const std::optional<std::string>& session_id) {
  if (!session_id) return;
  const std::string& id = *session_id;
  try {
    const std::optional<Json> doc = bs::get_session(id);
    // A session that is missing, has no state or is in any state but "running" is left as it is,
    // so a result the flow recorded itself is not overwritten.
    if (!doc || doc->value("state", "") != "running") return;
    log(Level::warning, "benchmark session " + id + ": flow ended without a terminal state - marking failed");
    const bs::Answer a = bs::finish_session(id, "failed");
    if (!a.ok) log(Level::warning, "benchmark session " + id + ": terminal-state check failed: " + a.value);
  } catch (...) {
    log(Level::warning, "benchmark session " + id + ": terminal-state check failed: " +
                            core::text::error_text(std::current_exception()));
  }
}

void sweep_orphaned_benchmark_sessions(std::stop_token stop) {
  try {
    std::size_t failed = 0;
    // The pages of one listing: the index is reconciled with every file once.
    for (const Json& page : bs::list_session_pages(bs::MAX_PAGE)) {
      for (const Json& summary : page["sessions"]) {
        // Sessions marked before the stop stay failed; the others keep their state for a later
        // sweep.
        if (stop.stop_requested()) return;
        if (summary.value("state", "") != "running") continue;
        const std::string id = summary.value("id", "");
        // A run this start began is running, not orphaned.
        if (bs::created_here(id)) continue;
        // A session that cannot be marked is logged and the loop goes on with the next one.
        const bs::Answer a = bs::finish_session(id, "failed");
        if (a.ok)
          ++failed;
        else
          log(Level::warning, "benchmark_sessions: orphan sweep failed: " + id + ": " + a.value);
      }
    }
    if (failed > 0)
      log(Level::info, "benchmark_sessions: marked " + std::to_string(failed) +
                           " crash-orphaned 'running' session(s) failed at startup");
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: orphan sweep failed: " + core::text::error_text(std::current_exception()));
  }
}

namespace {

// The start-up sweep's worker, joined before the program's platform goes.
// The thread is taken out under the lock and joined outside it.
std::mutex sweep_lock;
std::jthread sweep_thread;
// Atomic so that listings can read it without taking sweep_lock.
std::atomic<bool> sweep_running{false};

}  // namespace

void join_benchmark_session_sweep(bool stop) {
  std::jthread worker;
  {
    std::lock_guard lock(sweep_lock);
    // The move leaves `sweep_thread` empty, so of two simultaneous callers one joins and the other
    // finds nothing joinable and returns without waiting.
    worker = std::move(sweep_thread);
  }
  if (!worker.joinable()) return;
  // The sweep looks at the request between sessions; a `before` that is still blocking does not
  // receive it and is waited for.
  if (stop) worker.request_stop();
  worker.join();
}

void start_benchmark_session_sweep(std::function<void()> before) {
  // Done before locking: assigning over a joinable jthread would join it while sweep_lock is held.
  join_benchmark_session_sweep(true);
  std::lock_guard lock(sweep_lock);
  // Set before the thread exists, so a listing made right after this call already sees the sweep,
  // and the worker's own reset cannot be overwritten.
  sweep_running = true;
  sweep_thread = std::jthread([before = std::move(before)](std::stop_token stop) {
    (void)pf::processes().set_current_thread_description("TavrinBenchmarkSweep");
    try {
      if (before) before();
    } catch (...) {
      // Only a test's hold runs here.
    }
    sweep_orphaned_benchmark_sessions(stop);
    // Reached after a failed or stopped sweep too, since the sweep catches its own exceptions;
    // otherwise listings would stay on the index.
    sweep_running = false;
    log(Level::info, "benchmark_sessions: start-up sweep finished");
    (void)pf::processes().set_current_thread_description("");
  });
}

bool benchmark_session_sweep_running() { return sweep_running.load(); }

Json list_benchmark_sessions(const Json& limit, const Json& offset) {
  // While the start-up sweep reconciles the history, the listing answers
  // from the index at once rather than queueing behind it; once it is done,
  // every listing reconciles and shows what the sweep found.
  if (benchmark_session_sweep_running()) {
    // The sweep may finish between the check and this read; the page is then still marked as
    // reconciling, and the next listing is a full one.
    Json page = bs::list_sessions_from_index(limit, offset);
    page["reconciling"] = true;
    return page;
  }
  return bs::list_sessions(limit, offset);
}

CancelAnswer cancel_benchmark() {
  // Held until the event is set, so the request reaches the flow that holds the slot now and not
  // its successor. Setting it does not free the slot: the flow has to notice it and release.
  std::lock_guard guard(bench_slot_lock());
  const BenchSlot& slot = bench_active();
  if (!slot.active) return {};
  if (slot.exclusive) return CancelAnswer{CancelOutcome::not_cancellable, std::nullopt};
  if (slot.cancel) slot.cancel->set();
  return CancelAnswer{CancelOutcome::cancelled, slot.session_id};
}

void reset_for_tests() {
  join_benchmark_session_sweep(true);
  std::optional<std::string> measure;
  {
    std::lock_guard guard(bench_slot_lock());
    // Copied out before the record is wiped, so that the flag can be ended once the slot lock is
    // free.
    measure = bench_active().measure;
    bench_active() = BenchSlot{};
  }
  if (measure) core::measure_state::end(*measure);
}

}  // namespace tavrin::app::bench_slot
