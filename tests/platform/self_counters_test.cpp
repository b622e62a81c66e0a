// This process's own memory and I/O counters on the simulated PC, which the
// self-overhead meter reads on every telemetry tick: each read follows what
// the process did since the one before, and a forked child reads its own
// counters, never the parent's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin {
namespace {

using namespace platform;

constexpr std::size_t kBlock = 256 * 1024;

ProcessHandle open_self() {
  auto self = processes().open_process(process_query_limited_information, processes().current_process_id());
  EXPECT_TRUE(self.ok()) << self.error;
  return std::move(self.value);
}

// Writes `blocks` blocks to a fresh host file of its own (the write counter
// counts the bytes handed to write()).
void write_host_file(int blocks) {
  const std::string dir = testing::make_temp_dir("self_counters");
  const int fd = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> block(kBlock, 'x');
  for (int i = 0; i < blocks; ++i)
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

class SelfCountersTest : public testing::SimTest {};

TEST_F(SelfCountersTest, EachReadOfTheIoCountersCountsTheBytesWrittenSinceTheReadBefore) {
  ProcessHandle self = open_self();
  const auto first = self.io_counters();
  ASSERT_TRUE(first.ok()) << first.error;
  ProcessIoCounters before = first.value;
  for (int round = 0; round < 3; ++round) {
    write_host_file(2);
    const auto now = self.io_counters();
    ASSERT_TRUE(now.ok()) << now.error;
    EXPECT_GE(now.value.write_transfer_count - before.write_transfer_count, 2 * kBlock) << round;
    EXPECT_GE(now.value.write_operation_count - before.write_operation_count, 2u) << round;
    EXPECT_GE(now.value.read_transfer_count, before.read_transfer_count) << round;
    before = now.value;
  }
}

TEST_F(SelfCountersTest, EachReadOfTheMemoryCountersSeesTheWorkingSetGrowAndItsPeakHold) {
  ProcessHandle self = open_self();
  const auto before = self.memory_info();
  ASSERT_TRUE(before.ok()) << before.error;
  EXPECT_GT(before.value.working_set_size, 0u);
  EXPECT_GE(before.value.peak_working_set_size, before.value.working_set_size);
  constexpr std::size_t kTouched = 64u << 20;
  {
    std::vector<char> pages(kTouched, 1);  // every page written, so resident
    volatile char last = pages.back();
    (void)last;
    const auto grown = self.memory_info();
    ASSERT_TRUE(grown.ok()) << grown.error;
    EXPECT_GE(grown.value.working_set_size, before.value.working_set_size + kTouched / 2);
    EXPECT_GE(grown.value.peak_working_set_size, grown.value.working_set_size);
  }
  const auto after = self.memory_info();
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_GE(after.value.peak_working_set_size, before.value.working_set_size + kTouched / 2);
}

TEST_F(SelfCountersTest, AForkedChildReadsItsOwnIoCountersNotTheParents) {
  ProcessHandle self = open_self();
  write_host_file(8);  // 2 MiB this process wrote, read once before the fork
  const auto parent = self.io_counters();
  ASSERT_TRUE(parent.ok()) << parent.error;
  ASSERT_GE(parent.value.write_transfer_count, 8 * kBlock);
  // A child starts with counters of its own: it has written nothing yet.
  testing::in_other_process([] {
    auto child =
        processes().open_process(process_query_limited_information, processes().current_process_id());
    if (!child.ok()) return false;
    const auto io = child.value.io_counters();
    return io.ok() && io.value.write_transfer_count < 8 * kBlock;
  });
}

}  // namespace
}  // namespace tavrin
