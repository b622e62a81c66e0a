// A paused app is never left frozen: an owned pause killed (SIGKILL) at each
// of its steps, the user's benchmark pause and game mode's pause of a
// background app, then a start of the program and a "--restore-everything":
// the app runs again, the restore exits 0 and no receipt is left.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "process/suspend_store.h"
#include "running_program.h"
#include "support/process_times.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"

#ifndef TAVRIN_OWNERSHIP_CRASH_CHILD
#error "TAVRIN_OWNERSHIP_CRASH_CHILD names the child program"
#endif

namespace tavrin::app {
namespace {

namespace sim = platform::sim;
namespace ss = process::suspend_store;

class PausedAppRecovery : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
  }
  std::uint32_t spawn_app() {
    sim::SimProcess p;
    p.name = "chat.exe";
    p.image_path = "C:\\Apps\\chat.exe";
    p.creation_ticks = testing::kProcessCreatedTicks;
    return sim::add_process(sim().root(), p);
  }
  // The child's exit code, or -1 when it was killed.
  int pause_killed_at(long step, const std::string& owner, std::uint32_t pid) {
    return testing::run_program_to_end(
               TAVRIN_OWNERSHIP_CRASH_CHILD, sim().root(),
               {"pause", sim().root(), std::to_string(step), owner, std::to_string(pid)})
        .code;
  }
  std::size_t receipts() { return ss::OperationStore(ss::SUSPENSION_FILE).phase_entries().size(); }
};

TEST_F(PausedAppRecovery, APauseKilledAtAnyStepLeavesTheAppRunningAfterAStartAndARestore) {
  for (const std::string owner : {"benchmark_pause", "game_mode"}) {
    // Every step of the pause in turn, and last the pause left whole by a
    // child that ended without resuming it.
    bool whole = false;
    std::set<std::string> left;  // what the kills left: "<phase> suspended" or "<phase> running"
    for (long step = 1; !whole && step <= 20; ++step) {
      SCOPED_TRACE(owner + " killed at step " + std::to_string(step));
      const std::uint32_t app = spawn_app();
      const int child = pause_killed_at(step, owner, app);
      whole = child == 0;
      ASSERT_TRUE(whole || child == -1) << "the pausing child ended with " << child;
      const bool suspended = sim::process_state(sim().root(), app)->suspend_count > 0;
      for (const core::Json& r : ss::OperationStore(ss::SUSPENSION_FILE).phase_entries())
        left.insert(r.value("phase", std::string()) + (suspended ? " suspended" : " running"));
      {
        testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
        ASSERT_TRUE(program.open_session()) << program.standard_error();
        EXPECT_EQ(program.stop(), 0);
      }
      const testing::ProgramExit restore =
          testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"});
      EXPECT_EQ(restore.code, 0) << restore.err;
      EXPECT_EQ(sim::process_state(sim().root(), app)->suspend_count, 0u) << "the app is left frozen";
      EXPECT_EQ(receipts(), 0u);
      sim::end_process(sim().root(), app);
    }
    EXPECT_TRUE(whole) << "the pause never ran to its end";
    // The kills fell before the suspend, between the suspend and its receipt's
    // end, and after it.
    for (const char* state : {"prepared running", "prepared suspended", "applied suspended"})
      EXPECT_TRUE(left.count(state)) << state;
  }
}

}  // namespace
}  // namespace tavrin::app
