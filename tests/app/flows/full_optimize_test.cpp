// The full optimize on the simulated PC: refused as a whole while another
// optimization runs, otherwise the nine jobs in order under one change
// operation, the missing network module answered as a failed job while the
// rest still run, and a restore of that operation by each module puts the
// machine's registry back as it stood.
#include "app/flows/full_optimize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module.h"
#include "gpu/gpu_module.h"
#include "optimize/advanced.h"
#include "optimize/all_modules.h"
#include "optimize/audio.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/storage.h"
#include "protect/pristine.h"
#include "support/registry_dump.h"
#include "support/sim_fixture.h"

namespace tavrin::app::full_optimize {
namespace {

using core::Json;

class FullOptimize : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    optimize::ALL_MODULES.clear_for_testing();
    optimize::os_tweaks::build_module();
    optimize::cpu_module::build_module();
    gpu::gpu_module::build_module();
    optimize::input_lag::build_module();
    optimize::power_module::build_module();
    optimize::storage::build_module();
    optimize::audio::build_module();
    optimize::advanced::build_module({&protect::pristine::exists, &protect::pristine::has_registry_ids});
  }
  void TearDown() override {
    optimize::ALL_MODULES.clear_for_testing();
    SimTest::TearDown();
  }
};

TEST_F(FullOptimize, WithTheLockHeldElsewhereItAnswersBusyAndChangesNothing) {
  const Json before = testing::dump_registry();
  core::Results results;
  {
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(held.owns_lock());
    results = run_full_optimize();
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.pairs()[0], (std::pair<std::string, std::string>{"Busy", core::kOptimizationBusy}));
  EXPECT_EQ(testing::dump_registry(), before);
  EXPECT_FALSE(protect::pristine::exists());
}

TEST_F(FullOptimize, EveryJobRunsUnderOneOperationThatARestorePutsBack) {
  const Json before = testing::dump_registry();
  const core::Results results = run_full_optimize();
  ASSERT_EQ(results.size(), jobs().size());
  std::vector<std::string> labels;
  for (const auto& [label, message] : results.pairs()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Power Plan", "CPU", "GPU", "OS & Windows", "Input Lag",
                                              "Network", "Storage", "Audio", "Advanced"}));
  EXPECT_EQ(results.pairs()[5].second.rfind("[FAILED] ", 0), 0u) << results.pairs()[5].second;
  EXPECT_EQ(results.steps()[5].ok, false);
  EXPECT_EQ(results.steps()[5].module, "network");
  ASSERT_TRUE(results.operation().has_value());
  EXPECT_EQ(results.operation()->size(), 32u);
  EXPECT_EQ(results.operation()->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(protect::pristine::exists());
  EXPECT_NE(testing::dump_registry(), before);
  // The lock is free again.
  EXPECT_TRUE(core::TryLockGuard(core::OPTIMIZE_LOCK).owns_lock());

  for (const Job& job : jobs()) {
    const std::shared_ptr<core::Module> module = optimize::ALL_MODULES.find(job.module);
    if (!module) continue;
    const core::StepReport undone = module->restore(Json{{"_operation", *results.operation()}});
    EXPECT_TRUE(undone.ok) << job.module << ": " << undone.message;
  }
  EXPECT_EQ(testing::dump_registry(), before);
}

}  // namespace
}  // namespace tavrin::app::full_optimize
