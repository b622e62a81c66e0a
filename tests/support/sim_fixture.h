// Gives each test its own sim root (a fresh temporary folder) and installs the
// sim backend on it as the process-wide platform for the test's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tavrin/platform/platform.h"

namespace tavrin::testing {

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

// A fresh temporary host folder, removed by the caller.
std::string make_temp_dir(const std::string& prefix);

}  // namespace tavrin::testing
