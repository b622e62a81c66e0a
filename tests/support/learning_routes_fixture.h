// A simulated PC with the learning routes installed on a fresh learning
// engine and the benchmark slot free; the measurement runs' route tests
// derive from it and set their run's services.
#pragma once

#include <memory>

#include "app/flows/bench_slot.h"
#include "app/routes/learning_api.h"
#include "learn/learning.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::testing {

class LearningRoutesTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app::bench_slot::reset_for_tests();
  }
  // Installs the routes; a derived fixture calls it once its run's own state is reset.
  void install_learning_routes() {
    engine_ = std::make_unique<learn::learning::LearningEngine>();
    app_ = std::make_unique<app::Application>();
    app::learning_api::install_routes(*app_, engine_.get());
  }
  void TearDown() override {
    app::bench_slot::reset_for_tests();
    app_.reset();
    engine_.reset();
    SimTest::TearDown();
  }

  app::Response call(const char* method, const char* path) { return call_route(*app_, method, path); }

  std::unique_ptr<app::Application> app_;
  std::unique_ptr<learn::learning::LearningEngine> engine_;
};

}  // namespace tavrin::testing
