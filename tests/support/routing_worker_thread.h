// The routing recovery worker run on a thread of a test in manual time: the
// test moves its half-second ticks on and waits for it to sleep again or end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "net/routing_recovery.h"
#include "net/routing_windows.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::testing_routing {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { end(); }

  // Starts `run_worker` over `platform` (a previous run must have ended).
  void start(net::routing::WindowsPlatform* platform) {
    if (thread_.joinable()) thread_.join();
    code_ = -1;
    base_sleepers_ = platform::sim::clock_control().sleepers();
    thread_ = std::thread([this, platform] {
      code_ = net::routing::run_worker({"tavrin.exe", std::string(net::routing::WORKER_FLAG)}, platform);
    });
  }
  // Whether the worker sleeps (or has ended), waiting about ten seconds at most.
  bool asleep() {
    for (int i = 0; i < 10000; ++i) {
      if (code_ >= 0 || platform::sim::clock_control().sleepers() > base_sleepers_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // One half-second tick, the worker asleep again (or ended) after it.
  bool tick() {
    auto& clock = platform::sim::clock_control();
    const std::uint64_t ended = clock.sleeps_ended();
    clock.advance(std::chrono::milliseconds(500));
    for (int i = 0; i < 100; ++i) {
      if (clock.wait_for_sleeps_ended(ended + 1, std::chrono::milliseconds(100))) return asleep();
      if (code_ >= 0) return true;
    }
    return false;
  }
  // Ticks (at most `ticks` of them) until the worker ends; its exit code.
  int finished(int ticks = 60) {
    for (int i = 0; i < ticks && code_ < 0; ++i) tick();
    if (thread_.joinable()) thread_.join();
    return code_;
  }
  // Moves the clock on until the worker has ended (its owner ended first by the caller).
  void end() {
    if (!thread_.joinable()) return;
    for (int i = 0; i < 400 && code_ < 0; ++i) {
      platform::sim::clock_control().advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  bool running() const { return thread_.joinable(); }
  int code() const { return code_; }

 private:
  std::thread thread_;
  std::atomic<int> code_{-1};
  std::size_t base_sleepers_ = 0;
};

}  // namespace tavrin::testing_routing
