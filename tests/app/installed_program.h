// A test of the built program installed on the simulated PC: its executable
// stands at its installed path (the uninstaller's restore worker looks for
// it there), and what the test's own in-process calls leave behind (the
// runtime lease, the log, the pinned data folder) is released afterwards.
#pragma once

#include <string>

#include "core/admin_state.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "protect/restore_everything.h"
#include "running_program.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin::testing {

class InstalledProgramTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
  }
  void TearDown() override {
    core::protected_files::release_runtime_lease();
    core::logging::stop();
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  // The report restore everything wrote last, or a discarded value when there is none.
  static core::Json restore_report() {
    return core::Json::parse(
        program_detail::read_file(platform::sim::files_control::host_path(
            core::paths::data_dir() + "\\" + std::string(protect::restore_everything::kReportName))),
        nullptr, false);
  }
};

}  // namespace tavrin::testing
