// Conformance of the native process snapshot (NtQuerySystemInformation with
// SystemProcessInformation) and of the memory and I/O counters on a process
// handle: the chain holds this process under its pid and image name, a buffer
// that is too small is answered with the length needed, and this process's
// counters are real figures, and its CPU times grow with the work it does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

class ProcessInformationConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().system || !current().processes) GTEST_SKIP() << "not built on this backend yet";
  }
};

template <class T>
T read_at(const std::uint8_t* p, std::size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

TEST_F(ProcessInformationConformance, TheChainHoldsThisProcess) {
  std::vector<std::uint64_t> storage(256 / 8);  // 8-byte aligned
  auto small = system().query_system_process_information(storage.data(), 256);
  ASSERT_EQ(small.status, nt_status::info_length_mismatch);
  ASSERT_GT(small.return_length, 256u);

  NtQueryAnswer a;
  for (int attempt = 0; attempt < 8; ++attempt) {
    storage.assign((small.return_length + 65536) / 8 * 2, 0);
    a = system().query_system_process_information(storage.data(),
                                                  static_cast<std::uint32_t>(storage.size() * 8));
    if (a.status != nt_status::info_length_mismatch) break;
    small = a;
  }
  ASSERT_EQ(a.status, nt_status::success);
  ASSERT_GE(a.return_length, 256u);
  const auto* base = reinterpret_cast<const std::uint8_t*>(storage.data());
  const std::size_t limit = a.return_length;
  const std::uint32_t own = processes().current_process_id();
  auto module = processes().get_module_file_name();
  ASSERT_TRUE(module.ok());

  std::size_t off = 0, entries = 0;
  std::string own_name;
  bool found = false, system_seen = false;
  while (off + 256 <= limit && entries < 100000) {
    ++entries;
    const auto pid = read_at<std::uint64_t>(base + off, 80);
    const auto length = read_at<std::uint16_t>(base + off, 56);
    const auto address = read_at<std::uint64_t>(base + off, 64);
    if (length && address) {
      // The image name lies inside the same buffer.
      const auto lo = reinterpret_cast<std::uintptr_t>(base);
      ASSERT_GE(address, lo);
      ASSERT_LE(address + length, lo + limit);
      if (pid == own) {
        std::u16string wide(length / 2, u'\0');
        std::memcpy(wide.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), length);
        own_name = utf16::from_u16(wide);
      }
    }
    found = found || pid == own;
    system_seen = system_seen || pid == 4;
    const auto next = read_at<std::uint32_t>(base + off, 0);
    if (next == 0) break;
    ASSERT_GE(next, 256u);
    if (!testing::under_wine()) {  // Wine packs its entries at 2-byte boundaries
      ASSERT_EQ(next % 8, 0u);
    }
    off += next;
  }
  EXPECT_TRUE(found) << "pid " << own << " not in " << entries << " entries";
  if (!testing::under_wine()) {
    EXPECT_TRUE(system_seen);  // Wine lists no System process
  }
  EXPECT_TRUE(winpath::iequals(own_name, winpath::filename(module.value))) << own_name;
}

TEST_F(ProcessInformationConformance, MemoryAndIoCountersOfThisProcess) {
  auto self = processes().open_process(process_query_limited_information, processes().current_process_id());
  ASSERT_TRUE(self.ok()) << self.error;
  auto m = self.value.memory_info();
  ASSERT_TRUE(m.ok()) << m.error;
  EXPECT_GT(m.value.working_set_size, 0u);
  EXPECT_GE(m.value.peak_working_set_size, m.value.working_set_size);
  auto io = self.value.io_counters();
  EXPECT_TRUE(io.ok()) << io.error;
  ProcessHandle none;
  EXPECT_EQ(none.memory_info().error, err::invalid_handle);
  EXPECT_EQ(none.io_counters().error, err::invalid_handle);
}

// What the self-overhead meter reads: this process's times, opened by its own
// pid, grow under a busy loop, and its cycle count never goes backwards.
TEST_F(ProcessInformationConformance, ThisProcessTimesGrowUnderABusyLoopAndItsCyclesNeverGoBack) {
  auto self = processes().open_process(process_query_limited_information, processes().current_process_id());
  ASSERT_TRUE(self.ok()) << self.error;
  auto before = self.value.times();
  ASSERT_TRUE(before.ok()) << before.error;
  EXPECT_GT(before.value.creation, 0u);
  EXPECT_EQ(before.value.exit, 0u);
  const std::uint64_t cpu_before = before.value.kernel + before.value.user;
  auto cycles_before = self.value.cycle_time();

  // Spin until the charged time moves (a clock interrupt charges it; on the
  // sim the host's accounting of this process does), bounded by wall time.
  volatile std::uint64_t sink = 0;
  std::uint64_t cpu_after = cpu_before;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cpu_after <= cpu_before && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 2'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    auto now = self.value.times();
    ASSERT_TRUE(now.ok()) << now.error;
    EXPECT_EQ(now.value.creation, before.value.creation);
    EXPECT_GE(now.value.kernel, before.value.kernel);
    EXPECT_GE(now.value.user, before.value.user);
    cpu_after = now.value.kernel + now.value.user;
  }
  EXPECT_GT(cpu_after, cpu_before) << "no CPU time charged after 10 s of spinning";

  if (!cycles_before.ok() && testing::under_wine())
    GTEST_SKIP() << "the times grew; Wine answers no process cycle time (error " << cycles_before.error
                 << ")";
  ASSERT_TRUE(cycles_before.ok()) << cycles_before.error;
  std::uint64_t last = cycles_before.value;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    auto c = self.value.cycle_time();
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_GE(c.value, last);
    last = c.value;
  }
  if (last == 0 && testing::under_wine())
    GTEST_SKIP() << "the times grew; Wine counts no cycles for a process (always 0)";
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace tavrin::platform
