// The fixture of the platform conformance suite: the same expectations run
// against every backend. On the sim each test gets a fresh simulated PC; on
// Windows (or under Wine) the real machine's facilities are installed once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavrin::testing {

// True when the suite runs against the real Windows API.
bool real_windows();

// True when the real Windows API is Wine's (some cases skip there, with a reason).
bool under_wine();

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::shared_ptr<void> scope_;
};

}  // namespace tavrin::testing
