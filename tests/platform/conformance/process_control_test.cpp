// Conformance of the calls that act on another process through its handle:
// priority class, affinity mask, suspension, the working-set trim, the
// loaded-driver list and the whole-walk rule of the process snapshot, on a
// child the test starts (the sim's stand-in cmd.exe or the real one).
#include <gtest/gtest.h>

#include <string>

#include "support/platform_fixture.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

class ProcessControlConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().processes || !current().known_folders)
      GTEST_SKIP() << "processes are not built on this backend yet";
    auto sys = known_folders().get_system_directory();
    ASSERT_TRUE(sys.ok());
    const std::string cmd = winpath::join(sys.value, "cmd.exe");
    // pause waits for a key on its input, which stays open until the test ends it.
    ProcessStartInfo s;
    s.application_name = cmd;
    s.command_line = quote_argument(cmd) + " /c pause";
    s.environment = {{"SystemRoot", known_folders().get_windows_directory().value}};
    s.std_input = StdStream::pipe;
    auto created = processes().create_process(s);
    ASSERT_TRUE(created.ok()) << created.error;
    child_ = std::move(created.value);
  }

  void TearDown() override {
    if (child_.process) {
      (void)child_.process.terminate(1);
      (void)child_.process.wait(ProcessHandle::infinite);
    }
    testing::PlatformTest::TearDown();
  }

  CreatedProcess child_;
};

TEST_F(ProcessControlConformance, PriorityClassIsSetAndReadBack) {
  const ProcessHandle& p = child_.process;
  auto before = p.priority_class();
  ASSERT_TRUE(before.ok()) << before.error;
  EXPECT_EQ(before.value, process_priority::normal);
  for (std::uint32_t cls : {process_priority::below_normal, process_priority::idle,
                            process_priority::above_normal, process_priority::normal}) {
    ASSERT_EQ(p.set_priority_class(cls), err::success) << cls;
    EXPECT_EQ(p.priority_class().value, cls);
  }
  EXPECT_EQ(p.set_priority_class(0x12345), err::invalid_parameter);
  EXPECT_EQ(p.priority_class().value, process_priority::normal);
  ProcessHandle none;
  EXPECT_EQ(none.priority_class().error, err::invalid_handle);
  EXPECT_EQ(none.set_priority_class(process_priority::normal), err::invalid_handle);
}

TEST_F(ProcessControlConformance, AffinityIsSetToOneProcessorAndReadBack) {
  const ProcessHandle& p = child_.process;
  auto masks = p.affinity_mask();
  ASSERT_TRUE(masks.ok()) << masks.error;
  ASSERT_NE(masks.value.system, 0u);
  EXPECT_EQ(masks.value.process & ~masks.value.system, 0u);
  const std::uint64_t first = masks.value.system & (~masks.value.system + 1);  // the lowest processor
  ASSERT_EQ(p.set_affinity_mask(first), err::success);
  auto after = p.affinity_mask();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value.process, first);
  EXPECT_EQ(after.value.system, masks.value.system);
  EXPECT_EQ(p.set_affinity_mask(0), err::invalid_parameter);
  if (masks.value.system != ~0ull) {
    EXPECT_EQ(p.set_affinity_mask(~masks.value.system), err::invalid_parameter);
  }
  EXPECT_EQ(p.affinity_mask().value.process, first);
}

TEST_F(ProcessControlConformance, SuspendThenResume) {
  const ProcessHandle& p = child_.process;
  ASSERT_EQ(p.suspend(), nt_status::success);
  EXPECT_EQ(p.wait(0), ProcessHandle::wait_timeout);
  ASSERT_EQ(p.resume(), nt_status::success);
  EXPECT_EQ(p.wait(0), ProcessHandle::wait_timeout);
  EXPECT_EQ(p.exit_code().value, still_active);
  // A suspended child can still be ended.
  ASSERT_EQ(p.suspend(), nt_status::success);
  ASSERT_EQ(p.terminate(1), err::success);
  EXPECT_EQ(p.wait(ProcessHandle::infinite), ProcessHandle::wait_object_0);
  ProcessHandle none;
  EXPECT_NE(none.suspend(), nt_status::success);
}

TEST_F(ProcessControlConformance, WorkingSetTrim) {
  const WinError e = child_.process.empty_working_set();
  if (e != err::success && testing::under_wine()) GTEST_SKIP() << "Wine's EmptyWorkingSet answers " << e;
  EXPECT_EQ(e, err::success);
  EXPECT_EQ(child_.process.wait(0), ProcessHandle::wait_timeout);
}

TEST_F(ProcessControlConformance, LoadedDriversAndTheSnapshot) {
  auto snap = processes().snapshot_processes();
  ASSERT_TRUE(snap.ok()) << snap.error;
  EXPECT_FALSE(snap.value.empty());

  auto drivers = processes().enum_device_drivers(4096);
  if (testing::under_wine() && (!drivers.ok() || drivers.value.bytes_needed == 0))
    GTEST_SKIP() << "Wine's K32EnumDeviceDrivers is a stub (error " << drivers.error << ")";
  ASSERT_TRUE(drivers.ok()) << drivers.error;
  ASSERT_GT(drivers.value.bytes_needed, 0u);
  EXPECT_EQ(drivers.value.bytes_needed % 8, 0u);
  ASSERT_FALSE(drivers.value.addresses.empty());
  // Newer Windows zeroes the addresses for a caller without the debug privilege.
  if (drivers.value.addresses[0] == 0) GTEST_SKIP() << "driver addresses are withheld from this process";
  auto name = processes().get_device_driver_base_name(drivers.value.addresses[0], 260);
  ASSERT_TRUE(name.ok()) << name.error;
  EXPECT_FALSE(name.value.name.empty());
  EXPECT_LT(name.value.length, 260u);
  auto cut = processes().get_device_driver_base_name(drivers.value.addresses[0], 2);
  if (cut.ok()) {
    EXPECT_LE(cut.value.name.size(), 2u);
  }
}

}  // namespace
}  // namespace tavrin::platform
