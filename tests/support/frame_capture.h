// Frame captures against the frame-capture tool's stand-in on a sim root: a
// fixture on the default machine (SkylineRally.exe, pid 8344, presents about
// 144 frames a second) with an empty collector and stream registry, and a
// capture runtime on a fast clock, so a five-second window takes a few tens
// of real milliseconds, with the stand-in presenting on that same pace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/presentmon_run.h"
#include "capture/presentmon_stream.h"
#include "core/recovery_store.h"
#include "support/collector_receipts.h"
#include "support/forwarding_clock.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing {

inline constexpr std::uint32_t kGamePid = 8344;
inline constexpr const char* kGameName = "SkylineRally.exe";

// Monotonic seconds running `scale` times faster than real time.
struct FastClock {
  double scale = 20.0;
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  double operator()() const {
    return 1000.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count() * scale;
  }
};

inline capture::CaptureRuntime fast_runtime(const FastClock& clock = {}) {
  capture::CaptureRuntime rt;
  rt.mono = clock;
  const double scale = clock.scale;
  rt.wait_child = [scale](const platform::ProcessHandle& child, double seconds) {
    return child.wait(static_cast<std::uint32_t>(seconds * 1000.0 / scale)) !=
           platform::ProcessHandle::wait_timeout;
  };
  rt.sleep = [scale](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / scale));
  };
  // The stand-in tool is a process of its own, which a loaded host (the
  // sanitizer builds side by side) may start and run late: thirty real
  // seconds for it to finish, not the default slack divided by the clock's
  // speed. A case that waits the deadline out sets its own.
  rt.deadline_slack_s = 30.0 * scale;
  return rt;
}

// The installed platform's clock with its monotonic reading held where it
// stood when installed, moving only when the test moves it; the wall clock,
// sleeps and timers stay the platform's. A capture permission is minted only
// for an anti-cheat assessment at most ASSESSMENT_MAX_AGE old on this clock,
// so on a loaded host an assessment cannot age out while it is taken.
class HeldMonotonicClock final : public ForwardingClock {
 public:
  explicit HeldMonotonicClock(platform::Clock& inner) : ForwardingClock(inner), held_(inner.monotonic_ns()) {}
  std::int64_t monotonic_ns() override { return held_ + moved_.load(); }
  void advance_ns(std::int64_t ns) { moved_ += ns; }
  bool sleep_until_ns(std::int64_t deadline_ns, std::stop_token stop = {}) override {
    return inner().sleep_ns(deadline_ns - monotonic_ns(), stop);
  }

 private:
  const std::int64_t held_;
  std::atomic<std::int64_t> moved_{0};
};

// Installs a HeldMonotonicClock over the installed platform's clock for its lifetime.
class HoldMonotonic {
 public:
  HoldMonotonic() : inner_(std::move(platform::current().clock)) {
    auto held = std::make_unique<HeldMonotonicClock>(*inner_);
    held_ = held.get();
    platform::current().clock = std::move(held);
  }
  ~HoldMonotonic() { platform::current().clock = std::move(inner_); }
  HoldMonotonic(const HoldMonotonic&) = delete;
  HoldMonotonic& operator=(const HoldMonotonic&) = delete;
  HeldMonotonicClock& operator*() { return *held_; }
  HeldMonotonicClock* operator->() { return held_; }

 private:
  std::unique_ptr<platform::Clock> inner_;
  HeldMonotonicClock* held_ = nullptr;
};

class FrameCaptureTest : public CollectorTest {
 protected:
  std::string profile() const override { return platform::sim::default_profile; }
  void SetUp() override {
    CollectorTest::SetUp();
    capture::reset_streams_for_testing();
    capture::reset_capture_sweep_for_testing();
    output_.speed = FastClock{}.scale;
    platform::sim::presentmon_control::set_output(sim().root(), output_);
  }
  void TearDown() override {
    for (const capture::StreamPtr& s : capture::active_streams()) (void)s->stop(3.0);
    capture::reset_streams_for_testing();
    CollectorTest::TearDown();
  }
  void set_output(const platform::sim::presentmon_control::Output& o) {
    output_ = o;
    platform::sim::presentmon_control::set_output(sim().root(), o);
  }
  // The files in the timed runs' folder.
  static std::vector<std::string> capture_files() {
    std::vector<std::string> out;
    const std::string folder =
        platform::winpath::join(core::recovery_store::directory(false), capture::kCaptureFolder);
    const auto listing = platform::files().list_directory(folder);
    if (listing.ok())
      for (const auto& e : listing.value) out.push_back(e.name);
    return out;
  }

  platform::sim::presentmon_control::Output output_;
};

}  // namespace tavrin::testing
