// A simulated PC on which game mode may act: the change admission answers
// an open, active, automatic-changes-allowed runtime, and the protection
// cache starts and ends empty.
#pragma once

#include "core/changegate.h"
#include "core/mode_manager.h"
#include "process/process_control.h"
#include "support/sim_fixture.h"

namespace tavrin::testing {

class GameModeSimTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    namespace gate = core::changegate;
    process::process_control::invalidate_protection_cache();
    // The mode's reading is kept per process: each test's machine starts in
    // the mode its own store holds, whatever an earlier test chose.
    core::mode_manager::invalidate();
    gate::register_answer(gate::Answer::is_closing, [] { return false; });
    gate::register_answer(gate::Answer::service_active, [] { return true; });
    gate::register_answer(gate::Answer::auto_mutations_allowed, [] { return true; });
  }
  void TearDown() override {
    namespace gate = core::changegate;
    for (auto a :
         {gate::Answer::is_closing, gate::Answer::service_active, gate::Answer::auto_mutations_allowed})
      gate::register_answer(a, nullptr);
    process::process_control::invalidate_protection_cache();
    SimTest::TearDown();
  }
};

}  // namespace tavrin::testing
