// The fixture of the platform conformance suite: the same expectations run
// against every backend. On the sim each test gets a fresh simulated PC; on
// Windows (or under Wine) the real machine's facilities are installed once.
#pragma once

#include <gtest/gtest.h>

#include "tavrin/platform/desktop.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::testing {

// True when the suite runs against the real Windows API.
bool real_windows();

// True when the real Windows API is Wine's (some cases skip there, with a reason).
bool under_wine();

// A browser process of the web view in window `id` fails as the runtime
// reports it (the sim's control, or the stand-in loader on Windows: there the
// window is the last one whose web view was made). False when nothing can
// play the runtime.
bool fail_web_view(platform::WindowId id, std::uint32_t kind);

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::shared_ptr<void> scope_;
};

}  // namespace tavrin::testing
