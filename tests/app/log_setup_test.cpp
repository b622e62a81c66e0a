/*
 * Sets up logging in an elevated process on a simulated PC and checks where the lines end up: in
 * the protected log folder when it can be used, on standard error when it cannot. Each test calls
 * setup_logging once, then compares the folder it reports, the text it wrote and the crash trace's
 * state. Logging and the trace belong to the whole process, so the fixture shuts both down before
 * the simulated PC goes away.
 */
#include "app/log_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/crash_trace.h"
#include "core/admin_state.h"
#include "core/logging.h"
#include "core/paths.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::log_setup {
namespace {

namespace sim = platform::sim;
namespace winpath = platform::winpath;

class LogSetupTest : public testing::SimTest {
 protected:
  void TearDown() override {
    crash_trace::disable();
    core::logging::stop();
    testing::SimTest::TearDown();
  }
  // Reads the raw bytes through the host path. A file that cannot be opened gives an empty string,
  // so a missing log fails the text search below instead of raising.
  static std::string read(const std::string& windows_path) {
    std::ifstream in(sim::files_control::host_path(windows_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& windows_path) {
    return platform::files().get_file_attributes(windows_path).ok();
  }
  // The per-user folder, whose name depends on is_frozen. Both tests expect that an elevated run
  // does not create it.
  static std::string data_folder() {
    return winpath::join(core::paths::local_appdata(),
                         core::paths::is_frozen() ? core::paths::APP_DIR_NAME : core::paths::DEV_DIR_NAME);
  }
};

TEST_F(LogSetupTest, ElevatedLogsIntoTheAdministratorOnlyFolderAndStartsTheTrace) {
  setup_logging();
  const std::string folder = core::admin_state::log_dir();
  EXPECT_EQ(current_log_folder(), folder);
  std::string log = read(winpath::join(folder, "tavrin.log"));
  EXPECT_NE(log.find("[INFO] crash_trace: crash trace: native faults will be recorded in " +
                     core::admin_state::crash_dir()),
            std::string::npos)
      << log;
  EXPECT_TRUE(crash_trace::status().enabled);
  EXPECT_FALSE(exists(data_folder()));
}

TEST_F(LogSetupTest, ElevatedWithAnUnprovableFolderLogsToTheConsoleOnly) {
  // Something planted a junction where the administrator-only root belongs.
  ASSERT_EQ(platform::files().create_directory("C:\\Users\\Public\\Planted", nullptr), 0u);
  // The junction leads to an ordinary public folder. Had the setup followed it, log files would
  // appear there, which the empty listing at the end rules out.
  ASSERT_EQ(
      sim::files_control::plant_junction("C:\\Program Files\\Tavrin State", "C:\\Users\\Public\\Planted"),
      0u);

  ::testing::internal::CaptureStderr();
  setup_logging();
  std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(current_log_folder(), "");
  EXPECT_NE(console.find(
                "[WARNING] main: tavrin.log is off for this run: its protected folder could not be used ("),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("crash trace not started: "), std::string::npos) << console;
  EXPECT_FALSE(crash_trace::status().enabled);
  EXPECT_FALSE(exists(data_folder()));
  EXPECT_TRUE(platform::files().list_directory("C:\\Users\\Public\\Planted").value.empty());
}

}  // namespace
}  // namespace tavrin::app::log_setup
