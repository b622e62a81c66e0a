// Gives each test its own sim root (a fresh temporary folder) and installs the
// sim backend on it as the process-wide platform for the test's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::testing {

// The simulated profile's own user (platform/sim/profiles/tokens.json), and a
// user of another account.
inline const std::string kProfileUserSid = "S-1-5-21-3623811015-3361044348-30300820-1001";
inline const std::string kOtherUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// RAII form, usable outside GoogleTest fixtures too.
class ScopedSim {
 public:
  explicit ScopedSim(const std::string& profile = "win11-23h2");
  ~ScopedSim();
  ScopedSim(const ScopedSim&) = delete;
  ScopedSim& operator=(const ScopedSim&) = delete;

  // Host folder of the sim root.
  const std::string& root() const { return root_; }

  // Rebuilds the platform on the same root, as a new process on that machine would.
  void reopen();

 private:
  std::string root_;
  std::string profile_;
  std::unique_ptr<platform::Platform> previous_;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = std::make_unique<ScopedSim>(profile()); }
  void TearDown() override { sim_.reset(); }
  virtual std::string profile() const { return "win11-23h2"; }
  ScopedSim& sim() { return *sim_; }

 private:
  std::unique_ptr<ScopedSim> sim_;
};

// The calls of the stand-in tool `tool` (for example "explorer") the sim
// recorded, as soon as there are `want` of them, else those there are after
// about ten seconds: a hand-off to the desktop shell starts its program
// without waiting for it.
std::vector<platform::sim::ToolCall> wait_for_tool_calls(const std::string& root, std::string_view tool,
                                                         std::size_t want);

// Moves the sim's manual clock on by `by` and waits (in real time, about ten
// seconds at most) until a sleep has ended with it; false when none did. A
// test that drives a loop sleeping on the clock waits here before it looks
// for the loop's next sleep: sleepers() still counts a sleep that is due
// until its thread gets up, and a clock moved before the next sleep begins
// leaves that sleep waiting for a time no one brings.
bool advance_past_sleep(std::chrono::nanoseconds by);

// A fresh temporary host folder, removed by the caller.
std::string make_temp_dir(const std::string& prefix);

// Runs `change` in a host process of its own (a fork: whatever it keeps in
// memory goes with it) and waits for it; a test failure unless it answered true.
void in_other_process(const std::function<bool()>& change);

}  // namespace tavrin::testing
