// "--admin-diag-worker" as the built program on a simulated PC, switched
// off: it runs no collector, writes a refusal only into a job folder that
// holds, always exits 3, and starts nothing of the application (no log file,
// no runtime lease, no engine).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/entry.h"
#include "core/admin_state.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "diag/admin_diagnostics.h"
#include "running_program.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::entry {
namespace {

namespace ad = diag::admin_diagnostics;
namespace wp = platform::winpath;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class AdminDiagWorkerProgram : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
    dir = wp::join(ad::jobs_dir(true), "18c2f0a1b2c3d4e5-1a2b");
    core::protected_files::create_protected_directory(dir, core::protected_files::current_sid());
  }
  testing::ProgramExit run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args);
  }
  bool has_result() { return testing::exists(wp::join(dir, ad::RESULT_NAME)); }
  bool has_log() {
    return testing::exists(wp::join(core::admin_state::log_dir(), "tavrin.log")) ||
           testing::exists(wp::join(core::paths::data_dir(), "tavrin.log"));
  }
  std::string dir;
};

TEST_F(AdminDiagWorkerProgram, AHeldJobGetsTheRefusalAndEverythingElseWritesNothingAndAllExitThree) {
  const std::vector<std::vector<std::string>> refused_silently = {
      {"--admin-diag-worker"},
      {"--admin-diag-worker", std::string(65, 'a'), kNonce},
      {"--admin-diag-worker", "18c2f0a1b2c3d4e5-1a2b", "0123456789ABCDEF" + kNonce.substr(16)},
      {"--admin-diag-worker", "no-such-job", kNonce},
  };
  for (const auto& args : refused_silently) {
    EXPECT_EQ(run(args).code, 3) << args.size();
    EXPECT_FALSE(has_result());
  }
  // The application's runtime lease is held here: the worker neither waits
  // for it nor needs it.
  ASSERT_TRUE(core::protected_files::acquire_runtime_lease(0));
  const testing::ProgramExit exit = run({"--admin-diag-worker", "18c2f0a1b2c3d4e5-1a2b", kNonce});
  EXPECT_EQ(core::protected_files::release_runtime_lease(), platform::err::success);
  EXPECT_EQ(exit.code, 3) << exit.err;
  ASSERT_TRUE(has_result());
  const auto doc = nlohmann::json::parse(*testing::text_of(wp::join(dir, ad::RESULT_NAME)));
  EXPECT_EQ(doc["state"], "refused");
  EXPECT_EQ(doc["reason"], "admin_diagnostics_disabled");
  EXPECT_EQ(doc["job_id"], "18c2f0a1b2c3d4e5-1a2b");
  EXPECT_EQ(doc["nonce"], kNonce);
  EXPECT_FALSE(has_log());
}

TEST_F(AdminDiagWorkerProgram, TheWorkerInProcessBuildsNoEngine) {
  reset_engines_for_testing();
  EXPECT_EQ(run_admin_diag_worker({"tavrin", "--admin-diag-worker", "18c2f0a1b2c3d4e5-1a2b", kNonce}), 3);
  EXPECT_FALSE(modules_imported());
  EXPECT_TRUE(has_result());
}

}  // namespace
}  // namespace tavrin::app::entry
