// Game mode as the situation collector sees it, held in memory: one play
// session on one runtime, its switches and generations set by the test, and
// what the collector hands back (the latest frame-health sample, the capture
// policy) kept for the test to look at. A clock a test moves by hand, for the
// collector's windows.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "learn/situation_collector.h"

namespace tavrin::testing {

class FakeCollectorHost : public learn::situation_collector::CollectorHost {
 public:
  using Json = core::Json;

  explicit FakeCollectorHost(std::shared_ptr<learn::situation_runtime::SessionRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  bool watching() const override { return watching_flag.load(); }
  std::optional<std::string> session_id() const override { return runtime_->session_id; }
  std::optional<std::uint32_t> active_game_pid() const override {
    const std::uint32_t pid = active_pid.load();
    return pid ? std::optional<std::uint32_t>(pid) : std::nullopt;
  }
  std::shared_ptr<learn::situation_runtime::SessionRuntime> session_runtime() const override {
    return runtime_;
  }
  std::uint64_t watch_generation() const override { return watch_gen.load(); }
  bool situational_enabled() const override { return enabled.load(); }
  std::uint64_t intervention_generation() const override { return intervention.load(); }
  Json situational_context(const std::string& exe_path) override {
    std::lock_guard g(lock_);
    ++context_reads;
    last_exe_path = exe_path;
    return context;
  }
  Json target_fps(const std::string&) override {
    std::lock_guard g(lock_);
    return fps;
  }
  void set_frame_health(const Json& sample) override {
    std::lock_guard g(lock_);
    frame_health = sample;
  }
  void set_capture_policy(const Json& policy) override {
    std::lock_guard g(lock_);
    capture_policy = policy;
  }

  void set_fps(const Json& value) {
    std::lock_guard g(lock_);
    fps = value;
  }
  Json latest_frame_health() const {
    std::lock_guard g(lock_);
    return frame_health;
  }

  std::atomic<bool> watching_flag{true};
  std::atomic<std::uint32_t> active_pid{0};
  std::atomic<std::uint64_t> watch_gen{1};
  std::atomic<bool> enabled{true};
  std::atomic<std::uint64_t> intervention{0};
  Json context = Json{{"version", 1}, {"ready", true}, {"reason", nullptr}, {"key", "ctx-key"}};
  int context_reads = 0;
  std::string last_exe_path;
  Json fps;
  Json frame_health;
  Json capture_policy;

 private:
  std::shared_ptr<learn::situation_runtime::SessionRuntime> runtime_;
  mutable std::mutex lock_;
};

// Seconds on a clock the test moves: `now` starts at `start`.
struct HandClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(0.0);
  explicit HandClock(double start = 1000.0) { now->store(start); }
  double operator()() const { return now->load(); }
  void advance(double seconds) const { now->store(now->load() + seconds); }
};

}  // namespace tavrin::testing
