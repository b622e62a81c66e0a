/*
 * Throttles two reactions to new artwork: rescanning Steam and telling the dashboard. A
 * publication enters through on_art_updated, which rescans when the last scan is old enough and
 * then calls notify_art_updated; that either pushes at once through emit or starts one delayed
 * thread that does. All of it shares one State, whose two mutexes are never held together.
 */
#include "app/routes/game_art_updates.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/routes/game_library_api.h"
#include "art/game_art_steam.h"
#include "art/game_art_worker.h"
#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::game_art_updates {

namespace {

namespace pf = platform;
using art::game_art_worker::detail::error_text;
using art::game_art_worker::detail::log;
using core::Json;
using core::log_hook::Level;

// Wall time goes into the events and records; the gaps are measured with mono_s, so a change of
// the system clock cannot stretch or shorten them.
double wall_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }
double mono_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

struct State {
  std::mutex lock;             // _ART_EVENT_LOCK (a leaf): the last push, the pending one and the sink
  std::optional<double> last;  // monotonic seconds of the last push
  // Cleared when the push begins, while delayed_running drops only after it has returned; a waiter
  // therefore needs the latter.
  bool pending = false;
  int delayed_running = 0;           // delayed push threads not yet finished
  std::condition_variable finished;  // signalled as one finishes
  std::function<void(double)> push;
  std::mutex scan_lock;  // the time of the last Steam scan (a leaf)
  std::optional<double> last_scan;
};

State& state() {
  static State s;
  return s;
}

// `_emit_art_updated`.
void emit() {
  State& s = state();
  std::function<void(double)> push;
  {
    std::lock_guard g(s.lock);
    // The time is recorded before the push and even without a sink, so a push that throws still
    // uses up its gap and is not retried.
    s.last = mono_s();
    s.pending = false;
    push = s.push;
  }
  // Called on a copy with the lock released, so a slow sink blocks no other caller and may itself
  // call notify_art_updated.
  if (!push) return;
  try {
    push(wall_s());
  } catch (...) {
  }
}

}  // namespace

void refresh_steam_status() {
  Json record;
  try {
    art::game_art::to_json(record, art::game_art::steam_status());
  } catch (...) {
    log(Level::warning, "game art: the Steam scan raised: " + error_text());
    record = Json{{"available", nullptr},
                  {"root", nullptr},
                  {"reason", "The Steam check did not finish on this run."},
                  {"libraries", Json::array()},
                  {"installed_apps", nullptr},
                  {"stats", nullptr}};
  }
  {
    State& s = state();
    std::lock_guard g(s.scan_lock);
    // Set after a failed scan too, so a failing one is also held back for the full refresh gap.
    s.last_scan = mono_s();
  }
  game_library_api::store_steam_status(std::move(record), wall_s());
}

void start_steam_status_prime() {
  // Detached, so start-up does not wait; until the scan is stored, the library shows Steam as not
  // checked yet.
  std::thread([] {
    (void)pf::processes().set_current_thread_description("SteamStatusPrime");
    refresh_steam_status();
    (void)pf::processes().set_current_thread_description("");
  }).detach();
}

void on_art_updated() {
  try {
    State& s = state();
    bool due = false;
    {
      std::lock_guard g(s.scan_lock);
      due = !s.last_scan || mono_s() - *s.last_scan >= kSteamRefreshS;
    }
    // The scan runs outside scan_lock because refresh_steam_status takes that lock itself, and
    // std::mutex is not recursive.
    if (due && art::game_art_worker::WORKER.gate().ok) refresh_steam_status();
  } catch (...) {
    log(Level::warning, "game art: refreshing the Steam status failed: " + error_text());
  }
  // Outside the try block, so the dashboard is told even when the Steam refresh failed.
  notify_art_updated();
}

void notify_art_updated() {
  State& s = state();
  double wait = 0;
  {
    std::lock_guard g(s.lock);
    if (s.pending) return;  // rides on the delayed push
    // With the last push at 10.0 s and a call at 10.5 s, wait is 2.0 - 0.5 = 1.5 s. The first call
    // ever gets 0 and pushes at once.
    wait = s.last ? kPushGapS - (mono_s() - *s.last) : 0.0;
    if (wait > 0) s.pending = true;
  }
  if (wait <= 0) {
    emit();
    return;
  }
  {
    std::lock_guard g(s.lock);
    // Counted before the thread starts, so its decrement cannot come first.
    ++s.delayed_running;
  }
  try {
    std::thread([wait] {
      (void)pf::processes().set_current_thread_description("ArtUpdatedPush");
      (void)pf::clock().sleep_ns(static_cast<std::int64_t>(wait * 1e9));
      emit();
      (void)pf::processes().set_current_thread_description("");
      State& st = state();
      std::lock_guard g(st.lock);
      --st.delayed_running;
      st.finished.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard g(s.lock);
    --s.delayed_running;
    // Without this reset every later notification would return at the pending check and no push
    // would go out again.
    s.pending = false;
    log(Level::warning, "game art: the delayed artwork push could not start: " + error_text());
  }
}

void set_push(std::function<void(double at)> push) {
  State& s = state();
  // An emit that has already copied the old sink may still call it after this returns.
  std::lock_guard g(s.lock);
  s.push = std::move(push);
}

void wait_for_delayed_push() {
  State& s = state();
  std::unique_lock g(s.lock);
  s.finished.wait(g, [&s] { return s.delayed_running == 0; });
}

void reset_for_testing() {
  // Waits first, since a delayed emit would otherwise set the last push time again after the
  // reset. The sink stays in place.
  wait_for_delayed_push();
  State& s = state();
  {
    std::lock_guard g(s.lock);
    s.last.reset();
    s.pending = false;
  }
  std::lock_guard g(s.scan_lock);
  s.last_scan.reset();
}

}  // namespace tavrin::app::game_art_updates
