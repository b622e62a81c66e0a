// Machine facts of the simulated PC per profile variant, and the changing
// facts (power, memory, drives) the sim lets a test move.
#include "tavrin/platform/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::platform {
namespace {

std::uint16_t rd16(const std::vector<std::uint8_t>& b, std::size_t o) {
  return static_cast<std::uint16_t>(b[o] | b[o + 1] << 8);
}
std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t o) {
  return rd16(b, o) | static_cast<std::uint32_t>(rd16(b, o + 2)) << 16;
}
std::uint64_t rd64(const std::vector<std::uint8_t>& b, std::size_t o) {
  return rd32(b, o) | static_cast<std::uint64_t>(rd32(b, o + 4)) << 32;
}

TEST(SystemInfoVariants, VersionFactsPerVariant) {
  struct Row {
    const char* profile;
    std::uint32_t build;
    const char* display;
    std::uint8_t ac;
    std::uint8_t battery_flag;
  };
  const Row rows[] = {
      {"win11-23h2", 22631, "23H2", 1, 128},  {"win11-22h2", 22621, "22H2", 1, 128},
      {"win10-19045", 19045, "22H2", 1, 128}, {"laptop-battery", 22631, "23H2", 0, 1},
      {"unelevated", 22631, "23H2", 1, 128},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.profile);
    testing::ScopedSim s(r.profile);
    auto v = system().rtl_get_version();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value.major, 10u);
    EXPECT_EQ(v.value.minor, 0u);
    EXPECT_EQ(v.value.build, r.build);
    EXPECT_EQ(v.value.platform_id, 2u);
    EXPECT_EQ(v.value.csd_version, "");
    EXPECT_EQ(system().display_version(), r.display);
    auto p = system().get_system_power_status();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value.ac_line_status, r.ac);
    EXPECT_EQ(p.value.battery_flag, r.battery_flag);
  }
}

class SystemInfoTest : public testing::SimTest {};

TEST_F(SystemInfoTest, ProcessorFactsOfAGamingPc) {
  SystemInfoData native = system().get_native_system_info();
  EXPECT_EQ(native.processor_architecture, processor_architecture::amd64);
  EXPECT_EQ(native.number_of_processors, 16u);
  EXPECT_EQ(native.active_processor_mask, 0xFFFFu);
  EXPECT_EQ(native.page_size, 4096u);
  EXPECT_EQ(system().get_system_info().processor_architecture, processor_architecture::amd64);
  EXPECT_EQ(system().get_active_processor_count(), 16u);
  EXPECT_EQ(system().get_active_processor_group_count(), 1);
  auto wow = system().is_wow64_process2();
  ASSERT_TRUE(wow.ok());
  EXPECT_EQ(wow.value.process_machine, image_file_machine::unknown);  // a native 64-bit process
  EXPECT_EQ(wow.value.native_machine, image_file_machine::amd64);
  EXPECT_EQ(system().get_computer_name().value, "GAMING-PC");
}

TEST_F(SystemInfoTest, LogicalProcessorRecordsInWindowsLayout) {
  auto cores = system().get_logical_processor_information_ex(relation::processor_core);
  ASSERT_TRUE(cores.ok());
  const auto& b = cores.value;
  int count = 0;
  std::uint64_t seen = 0;
  for (std::size_t off = 0; off < b.size(); off += rd32(b, off + 4)) {
    ASSERT_EQ(rd32(b, off), relation::processor_core);
    ASSERT_EQ(rd32(b, off + 4), 48u);
    EXPECT_EQ(b[off + 8], 1);         // LTP_PC_SMT
    EXPECT_EQ(rd16(b, off + 30), 1);  // GroupCount
    std::uint64_t mask = rd64(b, off + 32);
    EXPECT_EQ(__builtin_popcountll(mask), 2);
    EXPECT_EQ(seen & mask, 0u);
    seen |= mask;
    ++count;
  }
  EXPECT_EQ(count, 8);
  EXPECT_EQ(seen, 0xFFFFu);

  auto caches = system().get_logical_processor_information_ex(relation::cache);
  ASSERT_TRUE(caches.ok());
  const auto& c = caches.value;
  int l3 = 0;
  for (std::size_t off = 0; off < c.size(); off += rd32(c, off + 4)) {
    ASSERT_EQ(rd32(c, off), relation::cache);
    ASSERT_EQ(rd32(c, off + 4), 56u);
    EXPECT_EQ(rd16(c, off + 38), 1);  // GroupCount
    if (c[off + 8] == 3) {
      ++l3;
      EXPECT_EQ(rd32(c, off + 12), 32u << 20);
      EXPECT_EQ(rd64(c, off + 40), 0xFFFFu);  // shared by every logical processor
    }
  }
  EXPECT_EQ(l3, 1);
  EXPECT_EQ(system().get_logical_processor_information_ex(7).error, err::invalid_parameter);
}

// A cache shared by a group of cores (a core complex): the dual-CCD X3D
// machine's two L3 domains, each over the threads of its eight cores.
class DualCcdSystemInfo : public testing::SimTest {
 protected:
  std::string profile() const override { return "dual-ccd-x3d"; }
};

TEST_F(DualCcdSystemInfo, EachCoreComplexHasItsOwnL3) {
  auto caches = system().get_logical_processor_information_ex(relation::cache);
  ASSERT_TRUE(caches.ok());
  const auto& c = caches.value;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> l3;
  for (std::size_t off = 0; off < c.size(); off += rd32(c, off + 4))
    if (c[off + 8] == 3) l3.emplace_back(rd32(c, off + 12), rd64(c, off + 40));
  EXPECT_EQ(l3, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{96u << 20, 0xFFFFu},
                                                                      {32u << 20, 0xFFFF0000u}}));
}

TEST_F(SystemInfoTest, MemoryAndItsControl) {
  auto m = system().global_memory_status_ex();
  ASSERT_TRUE(m.ok());
  EXPECT_GT(m.value.total_phys, 31ULL << 30);
  EXPECT_LE(m.value.total_phys, 32ULL << 30);
  EXPECT_LT(m.value.avail_phys, m.value.total_phys);
  sim::set_available_memory(sim().root(), m.value.total_phys / 4);
  auto after = system().global_memory_status_ex();
  EXPECT_EQ(after.value.avail_phys, m.value.total_phys / 4);
  EXPECT_EQ(after.value.memory_load, 75u);
}

// The boot time is the machine's, kept under the root: another process reads
// the same one, a simulated restart moves it forward, and it can be made
// unreadable.
TEST_F(SystemInfoTest, BootTimeMovesOnlyWithARestart) {
  const auto first = system().query_boot_time();
  ASSERT_TRUE(first.ok()) << first.error;
  sim().reopen();
  const auto again = system().query_boot_time();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value, first.value);

  sim::RegistryControl(sim().root()).restart();
  const auto rebooted = system().query_boot_time();
  ASSERT_TRUE(rebooted.ok());
  EXPECT_GE(rebooted.value, first.value + 10000000u);  // at least a second later
  EXPECT_EQ(system().query_boot_time().value, rebooted.value);

  sim::set_boot_time_unreadable(sim().root(), true);
  EXPECT_FALSE(system().query_boot_time().ok());
  sim::set_boot_time_unreadable(sim().root(), false);
  EXPECT_EQ(system().query_boot_time().value, rebooted.value);
}

// A restart request is accepted only with the shutdown privilege enabled; the
// sim records it (and restarts nothing) or answers the error it was given.
TEST_F(SystemInfoTest, ShutdownRequestNeedsTheEnabledPrivilegeAndIsRecorded) {
  auto token = tokens().open_process_token(token_access::adjust_privileges | token_access::query);
  ASSERT_TRUE(token.ok()) << token.error;
  auto luid = tokens().lookup_privilege_value("SeShutdownPrivilege");
  ASSERT_TRUE(luid.ok()) << luid.error;
  const auto boot = system().query_boot_time().value;

  EXPECT_EQ(system().initiate_system_shutdown("bye", 30, false, true), err::privilege_not_held);
  EXPECT_TRUE(sim::shutdown_requests(sim().root()).empty());

  ASSERT_EQ(tokens().adjust_token_privilege(token.value, luid.value, true), err::success);
  EXPECT_EQ(system().initiate_system_shutdown("bye", 30, false, true), err::success);
  const auto requests = sim::shutdown_requests(sim().root());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message, "bye");
  EXPECT_EQ(requests[0].timeout_s, 30u);
  EXPECT_FALSE(requests[0].force_apps_closed);
  EXPECT_TRUE(requests[0].reboot);
  EXPECT_EQ(system().query_boot_time().value, boot);

  sim::set_shutdown_error(sim().root(), 1115);
  EXPECT_EQ(system().initiate_system_shutdown("again", 30, false, true), 1115u);
  EXPECT_EQ(sim::shutdown_requests(sim().root()).size(), 1u);
  (void)tokens().adjust_token_privilege(token.value, luid.value, false);
}

TEST_F(SystemInfoTest, PowerStatusControlIsSeenByTheNextProcess) {
  SystemPowerStatus unplugged;
  unplugged.ac_line_status = 0;
  unplugged.battery_flag = 2;
  unplugged.battery_life_percent = 20;
  sim::set_power_status(sim().root(), unplugged);
  sim().reopen();
  auto p = system().get_system_power_status();
  EXPECT_EQ(p.value.ac_line_status, 0);
  EXPECT_EQ(p.value.battery_flag, 2);
  EXPECT_EQ(p.value.battery_life_percent, 20);
}

TEST_F(SystemInfoTest, DriveTypes) {
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"C:\\", drive_type::fixed},
      {"c:", drive_type::fixed},
      {"D:\\", drive_type::fixed},
      {"E:\\", drive_type::no_root_dir},
      {"C:\\Windows", drive_type::no_root_dir},
      {"", drive_type::no_root_dir},
      {"\\\\server\\share\\", drive_type::no_root_dir},
  };
  for (const auto& [root, type] : rows) EXPECT_EQ(system().get_drive_type(root), type) << root;
  EXPECT_EQ(system().get_logical_drives(), (1u << 2) | (1u << 3));

  sim::set_drive_type(sim().root(), 'e', drive_type::removable);
  sim::set_drive_type(sim().root(), 'D', drive_type::no_root_dir);
  EXPECT_EQ(system().get_drive_type("E:\\"), drive_type::removable);
  EXPECT_EQ(system().get_drive_type("D:\\"), drive_type::no_root_dir);
  EXPECT_EQ(system().get_logical_drives(), (1u << 2) | (1u << 4));
}

// The processor counters move with the machine's clock: standing still gives
// the same totals, and a minute of time is a minute on every processor, part
// of it busy.
TEST_F(SystemInfoTest, ProcessorTimesFollowTheClock) {
  auto& clock = sim::clock_control();
  clock.set_manual(true);
  clock.advance(std::chrono::hours(2));
  auto a = system().query_processor_performance();
  auto again = system().query_processor_performance();
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.value.size(), 16u);
  EXPECT_EQ(a.value[3].idle, again.value[3].idle);
  clock.advance(std::chrono::seconds(60));
  auto b = system().query_processor_performance();
  auto total = system().get_system_times();
  std::uint64_t idle_sum = 0;
  for (std::size_t i = 0; i < b.value.size(); ++i) {
    const auto& x = a.value[i];
    const auto& y = b.value[i];
    const double elapsed = static_cast<double>((y.kernel + y.user) - (x.kernel + x.user));
    EXPECT_NEAR(elapsed, 60e7, 60e7 * 0.001) << i;
    const double busy = 1.0 - static_cast<double>(y.idle - x.idle) / elapsed;
    EXPECT_GT(busy, 0.0) << i;
    EXPECT_LT(busy, 1.0) << i;
    idle_sum += y.idle;
  }
  EXPECT_EQ(total.value.idle, idle_sum);
  EXPECT_GE(total.value.kernel, total.value.idle);

  auto power = system().processor_power_information();
  ASSERT_TRUE(power.ok());
  ASSERT_EQ(power.value.size(), 16u);
  EXPECT_EQ(power.value[0].max_mhz, 4500u);
  EXPECT_GT(power.value[0].current_mhz, 0u);
  EXPECT_LE(power.value[0].current_mhz, 4500u);

  sim::set_machine_size(sim().root(), 4, 8ull << 30);
  EXPECT_EQ(system().query_processor_performance().value.size(), 4u);
}

TEST_F(SystemInfoTest, VolumeSpace) {
  auto c = system().get_disk_free_space_ex("c:\\Windows");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.total_bytes, 1000202039296u);
  EXPECT_EQ(c.value.free_bytes_available, c.value.total_free_bytes);
  EXPECT_EQ(system().get_disk_free_space_ex("E:\\").error, err::path_not_found);
  sim::set_drive_type(sim().root(), 'E', drive_type::removable);
  EXPECT_EQ(system().get_disk_free_space_ex("E:\\").error, err::not_ready);
  sim::set_volume_space(sim().root(), 'E', 64'000'000'000, 1'000);
  EXPECT_EQ(system().get_disk_free_space_ex("E:\\").value.total_free_bytes, 1'000u);
}

}  // namespace
}  // namespace tavrin::platform
