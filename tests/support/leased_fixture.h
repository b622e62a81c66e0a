// A sim test that holds the runtime lease for its whole run, as the stores of
// protected records require of every write, and checks a refusal's text.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "core/runtime_lease.h"
#include "support/sim_fixture.h"

namespace tavrin::testing {

class LeasedSimTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
  }
  void TearDown() override {
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }
  // `f` raises, with exactly `text`.
  static void expect_error(const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, wanted: " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
};

}  // namespace tavrin::testing
