// The setup program's stand-in, started as the updater starts it: from a
// staged copy of its bytes that the host never marked executable, with the
// updater's switches, in a transaction folder holding the empty
// acknowledgement file and release.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/setup_control.h"

namespace tavrin::platform {
namespace {

namespace sc = sim::setup_control;
using namespace std::chrono_literals;

constexpr const char* kFolder = "C:\\ProgramData\\Stage";
constexpr const char* kLock = "Global\\TavrinUpdateInstall";
constexpr const char* kProgram = "C:\\Program Files\\Tavrin\\tavrin.exe";

class SetupStandInTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    write(kProgram, "MZ program");
    ASSERT_EQ(files().create_directory(kFolder, nullptr), err::success);
    write(std::string(kFolder) + "\\parent-ready.txt", "");
    write(std::string(kFolder) + "\\release.json", R"({"version":"9.0.0","installer_sha256":"ab"})");
    const std::string staged = host(std::string(kFolder) + "\\TavrinUpdate-0123.exe");
    std::filesystem::copy_file(sim().root() + "/tools/tavrin_simtool", staged);
    ::chmod(staged.c_str(), 0644);
    auto self = processes().open_process(process_query_limited_information, processes().current_process_id());
    ASSERT_TRUE(self.ok());
    ticks_ = self.value.times().value.creation;
  }
  void TearDown() override {
    if (child_.valid() && child_.wait(0) != ProcessHandle::wait_object_0) (void)child_.terminate(1);
    SimTest::TearDown();
  }

  static std::string host(const std::string& path) { return sim::files_control::host_path(path); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(host(path), std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(host(path), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string identity() const {
    return std::to_string(processes().current_process_id()) + ":" + std::to_string(ticks_);
  }

  void start() {
    const std::string folder = kFolder;
    ProcessStartInfo info;
    info.application_name = folder + "\\TavrinUpdate-0123.exe";
    info.command_line = build_command_line(
        {info.application_name, "/SILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS",
         "/NORESTARTAPPLICATIONS", "/TAVRINUPDATE",
         "/TAVRINUPDATEPID=" + std::to_string(processes().current_process_id()),
         "/TAVRINUPDATECREATED=" + std::to_string(ticks_),
         "/TAVRINUPDATEACK=" + folder + "\\parent-ready.txt", "/LOG=" + folder + "\\installer.log"});
    info.current_directory = folder;
    info.creation_flags = detached_process | create_new_process_group;
    auto started = processes().create_process(info);
    ASSERT_TRUE(started.ok()) << "the staged bytes did not start: " << started.error;
    child_ = std::move(started.value.process);
  }

  // Waits (in real time, bounded) until the acknowledgement file holds something.
  std::string acknowledgement() {
    for (int i = 0; i < 3000 && read(std::string(kFolder) + "\\parent-ready.txt").empty(); ++i)
      std::this_thread::sleep_for(10ms);
    return read(std::string(kFolder) + "\\parent-ready.txt");
  }

  // The exit code once it ended (bounded in real time), and its one run.
  std::uint32_t ended() {
    EXPECT_EQ(child_.wait(60000), ProcessHandle::wait_object_0);
    return child_.exit_code().value;
  }
  sc::Run run() {
    std::vector<sc::Run> runs = sc::runs(sim().root());
    EXPECT_EQ(runs.size(), 1U);
    return runs.empty() ? sc::Run{} : runs[0];
  }

  std::uint64_t ticks_ = 0;
  ProcessHandle child_;
};

TEST_F(SetupStandInTest, AcknowledgesHoldsItsLockAndInstallsOnlyAfterTheCleanExit) {
  start();
  EXPECT_EQ(acknowledgement(), "TAVRIN-UPDATE-READY:" + identity());
  auto lock = kernel_objects().open_mutex(kobj::synchronize | kobj::read_control, kLock);
  ASSERT_TRUE(lock.ok()) << lock.error;
  auto sd = kernel_objects().get_security_info(lock.value, security_info::owner | security_info::dacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd.value.owner, "S-1-5-32-544");
  (void)lock.value.close();
  // The receipt alone is not enough: the program must have ended too.
  write(std::string(kFolder) + "\\parent-clean.txt", "TAVRIN-UPDATE-CLEAN:" + identity());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(child_.wait(0), ProcessHandle::wait_timeout);
  sc::report_parent_ended(sim().root());
  EXPECT_EQ(ended(), 0U);
  const sc::Run r = run();
  EXPECT_EQ(r.outcome, "installed");
  EXPECT_EQ(r.version, "9.0.0");
  EXPECT_EQ(read(kProgram), sc::installed_program_bytes("9.0.0"));
  EXPECT_NE(read(std::string(kFolder) + "\\installer.log").find("Installed Tavrin 9.0.0."),
            std::string::npos);
  EXPECT_EQ(kernel_objects().open_mutex(kobj::synchronize, kLock).error, err::file_not_found);
}

TEST_F(SetupStandInTest, WithoutTheExactReceiptItRefusesToInstall) {
  sc::set_lock_descriptor(sim().root(), sc::LockDescriptor::creator_default);
  start();
  ASSERT_FALSE(acknowledgement().empty());
  auto lock = kernel_objects().open_mutex(kobj::synchronize | kobj::read_control, kLock);
  ASSERT_TRUE(lock.ok());
  auto sd = kernel_objects().get_security_info(lock.value, security_info::owner | security_info::dacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd.value.owner, "S-1-5-32-544");
  for (const Ace& ace : sd.value.dacl)
    EXPECT_TRUE(ace.sid == "S-1-5-18" || ace.sid == "S-1-5-32-544") << ace.sid;
  (void)lock.value.close();
  write(std::string(kFolder) + "\\parent-clean.txt", "TAVRIN-UPDATE-CLEAN:" + identity() + "\r\n");
  sc::report_parent_ended(sim().root());
  EXPECT_EQ(ended(), 1U);
  EXPECT_EQ(run().outcome, "refused");
  EXPECT_NE(read(kProgram), sc::installed_program_bytes("9.0.0"));
}

class SetupStandInFaults : public SetupStandInTest, public ::testing::WithParamInterface<sc::Fault> {};

TEST_P(SetupStandInFaults, ShapeTheAcknowledgementAndCancelStandsItDown) {
  sc::set_fault(sim().root(), GetParam());
  start();
  const std::string ready = "TAVRIN-UPDATE-READY:";
  if (GetParam() == sc::Fault::no_ack) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read(std::string(kFolder) + "\\parent-ready.txt"), "");
  } else if (GetParam() == sc::Fault::ack_line_end) {
    EXPECT_EQ(acknowledgement(), ready + identity() + "\r\n");
  } else {
    EXPECT_EQ(acknowledgement(),
              ready + std::to_string(processes().current_process_id() + 4) + ":" + std::to_string(ticks_));
  }
  write(std::string(kFolder) + "\\cancel.txt", "CANCEL");
  EXPECT_EQ(ended(), 5U);
  EXPECT_EQ(run().outcome, "stood_down");
}

INSTANTIATE_TEST_SUITE_P(Faults, SetupStandInFaults,
                         ::testing::Values(sc::Fault::ack_line_end, sc::Fault::ack_other_pid,
                                           sc::Fault::no_ack));

TEST_F(SetupStandInTest, AnExitBeforeTheAcknowledgementAndAHang) {
  sc::set_fault(sim().root(), sc::Fault::exit_before_ack);
  start();
  EXPECT_EQ(ended(), 1U);
  EXPECT_EQ(run().outcome, "exited");
  EXPECT_EQ(read(std::string(kFolder) + "\\parent-ready.txt"), "");

  sc::set_fault(sim().root(), sc::Fault::hang);
  start();
  write(std::string(kFolder) + "\\cancel.txt", "CANCEL");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(child_.wait(0), ProcessHandle::wait_timeout);
  EXPECT_EQ(read(std::string(kFolder) + "\\parent-ready.txt"), "");
}

}  // namespace
}  // namespace tavrin::platform
