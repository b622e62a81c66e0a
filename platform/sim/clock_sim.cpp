// Simulated Clock: the host's clocks by default, or manual time a test moves
// by hand. One mutex guards the whole clock; timers run on one timer thread.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sim_context.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::platform::sim {

namespace {

std::int64_t host_mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t host_wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Core;

enum class TimerPhase { pending, running, done, cancelled };

struct SimTimer final : TimerState {
  std::shared_ptr<Core> core;
  std::int64_t deadline = 0;
  std::uint64_t seq = 0;
  std::function<void()> callback;
  TimerPhase phase = TimerPhase::pending;  // guarded by core->m

  bool cancel() override;
  bool fired() const override;
};

using Queue = std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<SimTimer>>;

struct Core {
  mutable std::mutex m;
  std::condition_variable_any timer_cv;  // wakes the timer thread
  std::condition_variable_any sleep_cv;  // wakes sleepers (epoch changed)
  std::condition_variable_any done_cv;   // a callback finished / sleepers changed

  bool manual = false;
  std::int64_t mono_offset = 0;  // real mode: monotonic = host + offset
  std::int64_t wall_offset = 0;  // real mode: wall = host + offset
  std::int64_t manual_mono = 0;
  std::int64_t manual_wall = 0;
  std::int64_t manual_target = 0;  // manual mode: timers up to here may fire
  std::uint64_t epoch = 0;         // bumped whenever time moves by hand
  std::int64_t rebased = 0;        // how far restarts moved the monotonic clock back, in all
  std::size_t sleepers = 0;
  std::uint64_t sleeps_ended = 0;
  std::uint64_t next_seq = 0;
  bool running_callback = false;
  std::thread::id timer_thread_id;
  bool stop = false;
  WinError qpc_error = 0;
  std::optional<std::int32_t> zone_minutes;  // none: the host's time zone
  bool zone_fails = false;
  Queue queue;

  std::int64_t mono_locked() const { return manual ? manual_mono : host_mono_ns() + mono_offset; }
  std::int64_t wall_locked() const { return manual ? manual_wall : host_wall_ns() + wall_offset; }

  // Manual mode: moves both clocks to `to` (never backwards).
  void move_manual_locked(std::int64_t to) {
    if (to <= manual_mono) return;
    manual_wall += to - manual_mono;
    manual_mono = to;
    ++epoch;
    sleep_cv.notify_all();
  }

  bool due_timer_locked() const { return !queue.empty() && queue.begin()->first.first <= manual_target; }
};

bool SimTimer::cancel() {
  std::unique_lock lk(core->m);
  if (phase == TimerPhase::pending) {
    core->queue.erase({deadline, seq});
    phase = TimerPhase::cancelled;
    callback = nullptr;
    core->done_cv.notify_all();
    return true;
  }
  if (phase == TimerPhase::running && std::this_thread::get_id() != core->timer_thread_id) {
    core->done_cv.wait(lk, [&] { return phase != TimerPhase::running; });
  }
  return false;
}

bool SimTimer::fired() const {
  std::lock_guard lk(core->m);
  return phase == TimerPhase::running || phase == TimerPhase::done;
}

// A waitable timer on the host's monotonic clock: a timerfd, so re-arming it
// wakes no waiter, as on Windows. It holds nothing of the simulated PC and
// outlives it safely.
class SimWaitableTimer final : public WaitableTimer {
 public:
  explicit SimWaitableTimer(int fd) : fd_(fd) {}
  ~SimWaitableTimer() override { ::close(fd_); }
  SimWaitableTimer(const SimWaitableTimer&) = delete;
  SimWaitableTimer& operator=(const SimWaitableTimer&) = delete;

  WinError set(std::int64_t due_ns) override {
    // A zero it_value disarms a timerfd: the earliest expiry is 1 ns.
    const std::int64_t ns = due_ns > 0 ? due_ns : 1;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Re-arming a timerfd drops an expiry not yet read, where Windows keeps
    // the signal: take it first, unless the due time set last is still ahead
    // (then there is none, and re-arming before each deadline costs no read).
    const std::int64_t now = host_mono_ns();
    if (now >= no_expiry_before_.load() && take()) signalled_.store(true);
    if (::timerfd_settime(fd_, 0, &spec, nullptr) != 0) {
      no_expiry_before_.store(0);
      return err::invalid_parameter;
    }
    // Not before now + ns: the timerfd counts from after this read of the clock.
    no_expiry_before_.store(now + ns);
    return err::success;
  }

  WinError cancel() override {
    // Disarming a timerfd drops an expiry not yet read, where Windows keeps
    // the signal: take it first.
    if (take()) signalled_.store(true);
    const itimerspec off{};
    no_expiry_before_.store(0);
    return ::timerfd_settime(fd_, 0, &off, nullptr) == 0 ? err::success : err::invalid_parameter;
  }

  bool wait(std::int64_t timeout_ns) override {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<std::int64_t>(0, timeout_ns));
    for (;;) {
      if (signalled_.exchange(false) || take()) return true;
      int ms = -1;
      if (timeout_ns >= 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return false;
    }
  }

 private:
  // Reads the expiries (non-blocking): true when the timer had expired.
  bool take() {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
  }

  int fd_;
  std::atomic<bool> signalled_{false};
  // Host monotonic time before which the timer cannot have expired (0: unknown).
  std::atomic<std::int64_t> no_expiry_before_{0};
};

class SimClock final : public Clock, public ClockControl {
 public:
  SimClock() : core_(std::make_shared<Core>()) {}

  ~SimClock() override {
    {
      std::lock_guard lk(core_->m);
      core_->stop = true;
      core_->timer_cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(core_->m);
    for (auto& [key, t] : core_->queue) {
      t->phase = TimerPhase::cancelled;
      t->callback = nullptr;
    }
    core_->queue.clear();  // breaks the timer -> core -> timer cycle
    core_->done_cv.notify_all();
  }

  std::int64_t monotonic_ns() override {
    std::lock_guard lk(core_->m);
    return core_->mono_locked();
  }

  std::int64_t wall_ns() override {
    std::lock_guard lk(core_->m);
    return core_->wall_locked();
  }

  bool sleep_ns(std::int64_t ns, std::stop_token stop) override {
    std::int64_t start;
    {
      std::lock_guard lk(core_->m);
      start = core_->mono_locked();
    }
    if (ns <= 0) {
      std::this_thread::yield();
      return !stop.stop_requested();
    }
    return sleep_until_ns(start + ns, std::move(stop));
  }

  // The host's monotonic clock and a real sleep, or the manual clock when a
  // test set it, as every other sleep of the simulated PC.
  WinError high_resolution_sleep_ns(std::int64_t ns) override {
    sleep_ns(ns > 0 ? ns : 0, std::stop_token{});
    return err::success;
  }

  bool sleep_until_ns(std::int64_t deadline, std::stop_token stop) override {
    std::unique_lock lk(core_->m);
    ++core_->sleepers;
    core_->done_cv.notify_all();
    bool full = false;
    // A restart while asleep moves the deadline back with the clock.
    const std::int64_t rebased = core_->rebased;
    while (true) {
      if (stop.stop_requested()) break;
      std::int64_t now = core_->mono_locked() + (core_->rebased - rebased);
      if (now >= deadline) {
        full = true;
        break;
      }
      std::uint64_t e = core_->epoch;
      auto changed = [&] { return core_->epoch != e; };
      if (core_->manual) {
        core_->sleep_cv.wait(lk, stop, changed);
      } else {
        core_->sleep_cv.wait_for(lk, stop, std::chrono::nanoseconds(deadline - now), changed);
      }
    }
    --core_->sleepers;
    ++core_->sleeps_ended;
    core_->done_cv.notify_all();
    return full;
  }

  TimerHandle create_timer(std::int64_t due_ns, std::function<void()> callback) override {
    auto t = std::make_shared<SimTimer>();
    t->core = core_;
    t->callback = std::move(callback);
    std::lock_guard lk(core_->m);
    start_thread_locked();
    t->deadline = core_->mono_locked() + (due_ns > 0 ? due_ns : 0);
    t->seq = core_->next_seq++;
    core_->queue.emplace(std::make_pair(t->deadline, t->seq), t);
    core_->timer_cv.notify_all();
    return TimerHandle(t);
  }

  Result<std::unique_ptr<WaitableTimer>> create_waitable_timer() override {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return Result<std::unique_ptr<WaitableTimer>>::failure(err::not_enough_memory);
    return Result<std::unique_ptr<WaitableTimer>>::success(std::make_unique<SimWaitableTimer>(fd));
  }

  // A futex on the host's monotonic time: like the waitable timer it holds
  // nothing of the simulated PC, so a waiter may outlive it.
  WinError wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t undesired,
                           std::int64_t timeout_ns) override {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    timespec relative{};
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
      relative.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
      relative.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
      limit = &relative;
    }
    // The kernel compares the word with `undesired` under its own lock, so a
    // wake between the caller's look and this wait is never lost.
    if (::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, undesired, limit, nullptr, 0) == 0)
      return err::success;
    // EAGAIN: the word had changed; EINTR: a wake without a change.
    return errno == ETIMEDOUT ? err::timeout : err::success;
  }

  void wake_by_address_all(const std::atomic<std::uint32_t>& word) override {
    (void)::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  }

  Result<std::int64_t> query_performance_frequency() override {
    std::lock_guard lk(core_->m);
    if (core_->qpc_error) return Result<std::int64_t>::failure(core_->qpc_error);
    return Result<std::int64_t>::success(10000000);
  }

  Result<std::int64_t> query_performance_counter() override {
    std::lock_guard lk(core_->m);
    if (core_->qpc_error) return Result<std::int64_t>::failure(core_->qpc_error);
    return Result<std::int64_t>::success(core_->mono_locked() / 100);
  }

  void fail_performance_counter(std::uint32_t code) override {
    std::lock_guard lk(core_->m);
    core_->qpc_error = code;
  }

  std::uint32_t time_increment() override { return 156250; }  // 15.625 ms, the default tick

  Result<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ns) override {
    {
      std::lock_guard lk(core_->m);
      if (core_->zone_fails) return Result<std::int32_t>::failure(err::invalid_parameter);
      if (core_->zone_minutes) return Result<std::int32_t>::success(*core_->zone_minutes);
    }
    // The simulated PC keeps the host's time zone.
    std::time_t t = static_cast<std::time_t>(unix_ns / 1000000000);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return Result<std::int32_t>::failure(err::invalid_parameter);
    return Result<std::int32_t>::success(static_cast<std::int32_t>(local.tm_gmtoff / 60));
  }

  // ClockControl
  void set_manual(bool on) override {
    std::lock_guard lk(core_->m);
    if (on == core_->manual) return;
    if (on) {
      core_->manual_mono = core_->mono_locked();
      core_->manual_wall = core_->wall_locked();
      core_->manual_target = core_->manual_mono;
      core_->manual = true;
    } else {
      std::int64_t mono = core_->manual_mono;
      std::int64_t wall = core_->manual_wall;
      core_->manual = false;
      // Keep monotonic time from stepping back to the host's (less what
      // restarts took off it).
      core_->mono_offset = std::max<std::int64_t>(-core_->rebased, mono - host_mono_ns());
      core_->wall_offset = wall - host_wall_ns();
    }
    ++core_->epoch;
    core_->sleep_cv.notify_all();
    core_->timer_cv.notify_all();
  }

  bool manual() const override {
    std::lock_guard lk(core_->m);
    return core_->manual;
  }

  void advance_ns(std::int64_t ns) override { move_by_hand(ns, false); }

  void sleep_machine_ns(std::int64_t ns) override { move_by_hand(ns, true); }

  void reboot_ns(std::int64_t uptime_ns) override {
    std::lock_guard lk(core_->m);
    const std::int64_t back = core_->mono_locked() - std::max<std::int64_t>(0, uptime_ns);
    if (back <= 0) return;
    if (core_->manual) {
      core_->manual_mono -= back;
      core_->manual_target -= back;
    } else {
      core_->mono_offset -= back;
    }
    core_->rebased += back;
    // Pending timers keep the time they had left.
    Queue moved;
    for (auto& [key, t] : core_->queue) {
      t->deadline -= back;
      moved.emplace(std::make_pair(t->deadline, key.second), t);
    }
    core_->queue.swap(moved);
    ++core_->epoch;
    core_->sleep_cv.notify_all();
    core_->timer_cv.notify_all();
  }

  void step_wall_ns(std::int64_t delta) override {
    std::lock_guard lk(core_->m);
    if (core_->manual)
      core_->manual_wall += delta;
    else
      core_->wall_offset += delta;
  }

  void set_utc_offset(std::optional<std::int32_t> minutes, bool fail) override {
    std::lock_guard lk(core_->m);
    core_->zone_minutes = minutes;
    core_->zone_fails = fail;
  }

  void set_wall_ns(std::int64_t unix_ns) override {
    std::lock_guard lk(core_->m);
    if (core_->manual)
      core_->manual_wall = unix_ns;
    else
      core_->wall_offset = unix_ns - host_wall_ns();
  }

  std::size_t sleepers() const override {
    std::lock_guard lk(core_->m);
    return core_->sleepers;
  }

  std::size_t pending_timers() const override {
    std::lock_guard lk(core_->m);
    return core_->queue.size();
  }

  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(core_->m);
    return core_->done_cv.wait_for(lk, timeout, [&] { return core_->sleepers >= n; });
  }

  std::uint64_t sleeps_ended() const override {
    std::lock_guard lk(core_->m);
    return core_->sleeps_ended;
  }

  bool wait_for_sleeps_ended(std::uint64_t n, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(core_->m);
    return core_->done_cv.wait_for(lk, timeout, [&] { return core_->sleeps_ended >= n; });
  }

 private:
  // Manual time moved forward by `ns`: the timers falling due run on the
  // timer thread, and the clocks end at the target. At once (a machine's
  // sleep): time moves first, so whatever fell due sees the time of waking;
  // else each timer sees its own deadline.
  void move_by_hand(std::int64_t ns, bool at_once) {
    set_manual(true);
    std::unique_lock lk(core_->m);
    const std::int64_t target = core_->manual_mono + (ns > 0 ? ns : 0);
    if (at_once) core_->move_manual_locked(target);
    if (target > core_->manual_target) core_->manual_target = target;
    if (std::this_thread::get_id() != core_->timer_thread_id && core_->due_timer_locked()) {
      start_thread_locked();
      core_->timer_cv.notify_all();
      core_->done_cv.wait(
          lk, [&] { return !core_->manual || (!core_->due_timer_locked() && !core_->running_callback); });
    }
    if (core_->manual) core_->move_manual_locked(target);
  }

  void start_thread_locked() {
    if (thread_.joinable()) return;
    thread_ = std::thread([core = core_] { run(*core); });
    core_->timer_thread_id = thread_.get_id();
  }

  static void run(Core& c) {
    std::unique_lock lk(c.m);
    while (!c.stop) {
      if (c.queue.empty()) {
        c.timer_cv.wait(lk);
        continue;
      }
      auto it = c.queue.begin();
      std::int64_t deadline = it->first.first;
      if (c.manual) {
        if (deadline > c.manual_target) {
          c.timer_cv.wait(lk);
          continue;
        }
        c.move_manual_locked(deadline);  // the callback sees its own deadline
      } else {
        std::int64_t now = c.mono_locked();
        if (deadline > now) {
          c.timer_cv.wait_for(lk, std::chrono::nanoseconds(deadline - now));
          continue;
        }
      }
      std::shared_ptr<SimTimer> t = it->second;
      c.queue.erase(it);
      t->phase = TimerPhase::running;
      c.running_callback = true;
      std::function<void()> cb = std::move(t->callback);
      lk.unlock();
      try {
        if (cb) cb();
      } catch (...) {
        std::fprintf(stderr, "tavrin: a timer callback threw; callbacks must not throw\n");
      }
      cb = nullptr;
      lk.lock();
      t->phase = TimerPhase::done;
      c.running_callback = false;
      c.done_cv.notify_all();
    }
  }

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace

ClockControl& clock_control(Clock& c) {
  auto* ctl = dynamic_cast<ClockControl*>(&c);
  if (!ctl) {
    std::fprintf(stderr, "tavrin: the installed clock is not the sim's\n");
    std::abort();
  }
  return *ctl;
}

ClockControl& clock_control() { return clock_control(platform::clock()); }

std::unique_ptr<platform::Clock> make_clock(std::shared_ptr<SimContext>) {
  return std::make_unique<SimClock>();
}

}  // namespace tavrin::platform::sim
