// Test control of the simulated clock and random source. The sim clock starts
// on the host's clocks; a test switches it to manual time and moves it by hand,
// so sleepers and timers wake without any real waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin::platform {
class Clock;
class Random;
}  // namespace tavrin::platform

namespace tavrin::platform::sim {

class ClockControl {
 public:
  virtual ~ClockControl() = default;

  // Manual time starts where the clock stands; leaving it keeps the clock
  // monotonic (it never jumps back to the host's time).
  virtual void set_manual(bool on) = 0;
  virtual bool manual() const = 0;

  // Manual mode only (switches to it when needed): moves the monotonic and
  // wall clocks forward by `ns`. Timers falling due run on the timer thread in
  // deadline order, each seeing the clock at its own deadline, and sleepers
  // wake; returns once every due callback has returned. From inside a timer
  // callback it only moves the time (the due callbacks run after it returns).
  virtual void advance_ns(std::int64_t ns) = 0;
  void advance(std::chrono::nanoseconds d) { advance_ns(d.count()); }

  // The machine sleeps for `ns` (manual mode; switches to it): the wall
  // clock, the monotonic clock and the tick count jump on together at once,
  // as GetTickCount64 counts through sleep and hibernation. Sleepers wake
  // seeing the time of waking, and timers that fell due during the sleep run
  // then, each seeing that time too (not its own deadline, as advance gives).
  virtual void sleep_machine_ns(std::int64_t ns) = 0;
  void sleep_machine(std::chrono::nanoseconds d) { sleep_machine_ns(d.count()); }

  // The machine restarted (either mode): the monotonic clock and the tick
  // count start again at `uptime_ns` after the new boot while the wall clock
  // goes on. Sleeps and timers already waiting keep the time they had left.
  // The registry's half of a restart is the registry control's restart().
  virtual void reboot_ns(std::int64_t uptime_ns) = 0;

  // Steps only the wall clock, as setting the system time does (either mode);
  // the monotonic clock and the tick count stay where they are.
  virtual void step_wall_ns(std::int64_t delta_ns) = 0;
  virtual void set_wall_ns(std::int64_t unix_ns) = 0;
  // The time zone: local time is UTC plus `minutes` from now on; nothing
  // follows the host's zone again (the default), and `fail` makes the
  // time-zone call fail.
  virtual void set_utc_offset(std::optional<std::int32_t> minutes, bool fail = false) = 0;

  // Makes QueryPerformanceFrequency/Counter fail with `code` (0 = work again).
  virtual void fail_performance_counter(std::uint32_t code) = 0;

  // Threads blocked in sleep_ns / sleep_until_ns, and timers not yet fired.
  virtual std::size_t sleepers() const = 0;
  virtual std::size_t pending_timers() const = 0;

  // Blocks (in real time, at most `timeout`) until at least `n` threads sleep,
  // so a test advances only once its sleeper is really waiting.
  virtual bool wait_for_sleepers(std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

  // How many sleeps have ended since the process started, and a wait (in
  // real time, at most `timeout`) until at least `n` have: after an advance a
  // test knows its sleeper has left that sleep even when it went straight
  // back to sleep for the next wait.
  virtual std::uint64_t sleeps_ended() const = 0;
  virtual bool wait_for_sleeps_ended(std::uint64_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
};

// The control of the installed platform's clock (or of `c`); aborts when the
// clock is not the sim's.
ClockControl& clock_control();
ClockControl& clock_control(Clock& c);

class RandomControl {
 public:
  virtual ~RandomControl() = default;
  // Switches to a deterministic (not secret) byte stream from `seed`.
  virtual void seed(std::uint64_t seed) = 0;
  // Back to the host's CSPRNG (getrandom).
  virtual void use_system() = 0;
  // Makes every following gen_random call fail with `code` (0 = no failure).
  virtual void fail_with(std::uint32_t code) = 0;
};

RandomControl& random_control();
RandomControl& random_control(Random& r);

}  // namespace tavrin::platform::sim
