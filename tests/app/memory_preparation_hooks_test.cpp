// The application's hooks of memory preparation: restore everything's
// opt-out reaches the runtime (without an engine, the preferences file), and
// the quit's adapter answers ready with no worker.
#include "app/memory_preparation_hooks.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "process/memory_preparation_runtime.h"
#include "protect/restore_everything.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace restore = protect::restore_everything;
namespace mpr = process::memory_preparation_runtime;

class MemoryPreparationHooks : public testing::SimTest {};

TEST_F(MemoryPreparationHooks, RestoreEverythingReachesTheRuntime) {
  load_memory_preparation();
  const restore::Collaborators c = restore::set_collaborators({});
  restore::set_collaborators(c);
  ASSERT_TRUE(c.memory_cancel && c.memory_disable_for_restore);
  const std::string prefs = platform::winpath::join(core::paths::data_dir(), mpr::PREFS_FILE);
  testing::put(prefs, "[1]");
  restore::MemoryPreparationAnswer a = c.memory_disable_for_restore();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, "Memory preparation opt-out could not be saved before restoration.");
  testing::put(prefs, "{}");
  a = c.memory_disable_for_restore();
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.busy);
  MemoryPreparationAdapter adapter;
  EXPECT_TRUE(adapter.prepare_shutdown(0.1));
}

}  // namespace
}  // namespace tavrin::app
