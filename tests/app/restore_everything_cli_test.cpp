// The uninstaller's "--restore-everything": its argument check, its refusals
// with their "not_run" reports, the report of a restore that raises, and the
// exit-code table; in process with the restore replaced, and as the built
// program on a simulated PC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/crash_trace.h"
#include "app/entry.h"
#include "core/admin_state.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "protect/restore_everything.h"
#include "running_program.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin::app::entry {
namespace {

namespace restore = protect::restore_everything;
namespace sim = platform::sim;

restore::RestoreResult result_of(std::string state, core::Json counts, bool reboot) {
  restore::RestoreResult r;
  r.state = std::move(state);
  r.counts = std::move(counts);
  r.reboot_required = reboot;
  return r;
}

TEST(RestoreEverythingExitCode, FirstRuleThatHolds) {
  struct Case {
    const char* state;
    core::Json counts;
    bool reboot;
    int code;
  };
  const Case cases[] = {
      {"not_run", {{"changed_since", 2}}, true, 4},
      {"waiting", core::Json::object(), false, 4},
      {"incomplete", {{"needs_review", 1}}, true, 3},
      {"complete", {{"changed_since", 1}}, true, 2},  // left alone wins over a restart
      {"complete", {{"needs_review", 3}, {"changed_since", 0}}, false, 2},
      {"complete", {{"changed_since", 0}, {"needs_review", 0}, {"restored", 4}}, true, 1},
      {"complete", {{"restored", 4}}, false, 0},
      {"nothing_to_restore", core::Json::object(), false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore_everything_exit_code(result_of(c.state, c.counts, c.reboot)), c.code)
        << c.state << " " << c.counts.dump();
}

class RestoreEverythingCliTest : public testing::SimTest {
 protected:
  void TearDown() override {
    restore::set_runner_for_testing({});
    core::protected_files::release_runtime_lease();
    crash_trace::disable();
    core::logging::stop();
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  static std::string report_path() {
    return core::paths::data_dir() + "\\" + std::string(restore::kReportName);
  }
  static nlohmann::json report() {
    std::string text =
        testing::program_detail::read_file(platform::sim::files_control::host_path(report_path()));
    return nlohmann::json::parse(text, nullptr, false);
  }
  static bool has_report() {
    return !testing::program_detail::read_file(platform::sim::files_control::host_path(report_path()))
                .empty();
  }
};

TEST_F(RestoreEverythingCliTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  int runs = 0;
  restore::set_runner_for_testing([&](const restore::RunOptions&) {
    ++runs;
    return result_of("complete", core::Json::object(), false);
  });
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"tavrin", "--restore-everything", "--dry-run", "--dry-run"},
           {"tavrin", "--restore-everything", "--restore-everything"},
           {"tavrin", "--restore-everything", "--force"},
           {"tavrin", "--restore-everything", "--elevated-relaunch"},
           {"tavrin", "--dry-run"},
       })
    EXPECT_EQ(run_restore_everything_cli(argv), 5) << argv.back();
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(has_report());

  std::vector<restore::RunOptions> seen;
  restore::set_runner_for_testing([&](const restore::RunOptions& o) {
    seen.push_back(o);
    return result_of("complete", core::Json::object(), false);
  });
  EXPECT_EQ(
      run_restore_everything_cli({"tavrin", "--dry-run", "--restore-everything", "--include-autostart"}), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].dry_run);
  EXPECT_TRUE(seen[0].include_autostart);
  EXPECT_EQ(seen[0].reason, "uninstall");
  EXPECT_EQ(report()["state"], "complete");
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());
}

TEST_F(RestoreEverythingCliTest, AResultIsReportedAndMappedAndARaiseKeepsTheRecords) {
  restore::set_runner_for_testing([](const restore::RunOptions&) {
    return result_of("waiting", core::Json::object(), false);  // another optimization runs
  });
  EXPECT_EQ(run_restore_everything_cli({"tavrin", "--restore-everything"}), 4);
  EXPECT_EQ(report()["state"], "waiting");

  restore::set_runner_for_testing([](const restore::RunOptions&) -> restore::RestoreResult {
    throw std::runtime_error("journal unreadable");
  });
  EXPECT_EQ(run_restore_everything_cli({"tavrin", "--restore-everything", "--dry-run"}), 3);
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());  // released on the failing path too
  nlohmann::json r = report();
  EXPECT_EQ(r["state"], "incomplete");
  EXPECT_EQ(r["message"], "Restore could not finish (journal unreadable). Records were kept.");
  EXPECT_EQ(r["dry_run"], true);
  EXPECT_EQ(r["reason"], "uninstall");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["items"], nlohmann::json::array());
  EXPECT_EQ(r["counts"], nlohmann::json::object());
  EXPECT_EQ(r["pending"], nlohmann::json::array());
  EXPECT_EQ(r["reboot_required"], false);
  EXPECT_GT(r["finished_at"].get<double>(), 1.5e9);
  EXPECT_FALSE(r.contains("warnings"));
}

// ---- The built program -----------------------------------------------------------

class RestoreEverythingProgramTest : public RestoreEverythingCliTest {
 protected:
  void SetUp() override {
    RestoreEverythingCliTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
  }
  int run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args).code;
  }
};

TEST_F(RestoreEverythingProgramTest, AFreshPcHasNothingToRestoreAndTheRefusalsDoNotRun) {
  EXPECT_EQ(run({"--restore-everything", "--dry-run", "--dry-run"}), 5);
  EXPECT_EQ(run({"--restore-everything", "--bogus"}), 5);
  EXPECT_FALSE(has_report());

  EXPECT_EQ(run({"--restore-everything"}), 0);
  nlohmann::json r = report();
  EXPECT_EQ(r["state"], "nothing_to_restore");
  EXPECT_EQ(r["message"], "Tavrin has no saved changes to restore on this PC.");
  EXPECT_EQ(r["dry_run"], false);
  EXPECT_EQ(r["reason"], "uninstall");

  EXPECT_EQ(run({"--include-autostart", "--restore-everything", "--dry-run"}), 0);
  EXPECT_EQ(report()["dry_run"], true);

  // The application holds the recovery store: nothing runs.
  ASSERT_TRUE(core::protected_files::acquire_runtime_lease(0));
  EXPECT_EQ(run({"--restore-everything"}), 4);
  EXPECT_EQ(report()["state"], "not_run");
  EXPECT_EQ(report()["message"],
            "Tavrin is running. Quit it from its tray icon, then try again. Nothing was changed.");
  EXPECT_EQ(core::protected_files::release_runtime_lease(), platform::err::success);

  // Not elevated: never a prompt, a "not_run" report.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  EXPECT_EQ(run({"--restore-everything"}), 4);
  EXPECT_EQ(report()["message"],
            "Tavrin needs administrator rights to restore settings. Nothing was changed.");
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());
}

}  // namespace
}  // namespace tavrin::app::entry
