// The simulated process table's scheduler state: priority classes, affinity
// masks, suspension and working-set trims kept per process and checked against
// the rights the handle was opened with; pid reuse; the Toolhelp walk fault;
// the loaded-driver list of the profile; and the native snapshot, which tells
// the same figures as the handle calls unless a fault bends those.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/system_info.h"

namespace tavrin {
namespace {

using namespace platform;

// Every case here reaches the process table in two ways: through the platform calls the program
// uses, and through the sim control calls, which set up state and read it back past the handles.
class ProcessTableTest : public testing::SimTest {
 protected:
  // The pid is left unset, so the table picks one and returns it. Callers must use the returned
  // pid, not assume a value.
  std::uint32_t add(const std::string& name) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Games\\" + name;
    return sim::add_process(sim().root(), p);
  }
  // Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. A failed
  // open is reported with its error code, but the case then runs on with whatever the result
  // holds.
  ProcessHandle open(std::uint32_t access, std::uint32_t pid) {
    auto h = processes().open_process(access, pid);
    EXPECT_TRUE(h.ok()) << h.error;
    return std::move(h.value);
  }
};

TEST_F(ProcessTableTest, SchedulerStateFollowsTheHandlesRights) {
  const std::uint32_t pid = add("game.exe");
  ProcessHandle limited = open(process_query_limited_information | process_synchronize, pid);
  EXPECT_EQ(limited.priority_class().value, process_priority::normal);
  // These four refusals must also leave no trace: the exact suspend and trim counts checked
  // further down would be off by one had either call acted.
  EXPECT_EQ(limited.set_priority_class(process_priority::high), err::access_denied);
  EXPECT_EQ(limited.set_affinity_mask(1), err::access_denied);
  EXPECT_EQ(limited.suspend(), nt_status::access_denied);
  EXPECT_EQ(limited.empty_working_set(), err::access_denied);

  // The three stronger masks share 0x101000 and add one bit each: 0x200 here, 0x800 for the
  // suspending handle and 0x100 for the trimming one. Each changing call can therefore be tied to
  // its own right.
  ProcessHandle set = open(0x101200, pid);
  ASSERT_EQ(set.set_priority_class(process_priority::high), err::success);
  // This handle holds the right, so a bad value is told apart from a missing right by its code.
  // The next line also shows that the refused 0 did not replace the high class.
  EXPECT_EQ(set.set_priority_class(0), err::invalid_parameter);
  EXPECT_EQ(limited.priority_class().value, process_priority::high);  // one process behind both handles
  const std::uint64_t all = set.affinity_mask().value.system;
  // One bit for each processor, from bit 0 up: 8 processors give (1 << 8) - 1 = 0xFF. The formula
  // needs a count below 64, since shifting a 64-bit value by 64 is undefined.
  EXPECT_EQ(all, (1ull << system().get_active_processor_count()) - 1);
  // Bits 1 and 3, so the simulated machine must have at least four processors for this mask to lie
  // within the system mask.
  ASSERT_EQ(set.set_affinity_mask(0b1010), err::success);
  // With 8 processors this is 0xFF + 1 = 0x100, a single bit just past the last processor. The
  // mask set before it must survive, as the state check below shows.
  EXPECT_EQ(set.set_affinity_mask(all + 1), err::invalid_parameter);
  EXPECT_EQ(set.suspend(), nt_status::access_denied);

  ProcessHandle suspend = open(0x101800, pid);
  // Suspension is a count, not a flag: two suspends and one resume leave 2 - 1 = 1, so the process
  // is still suspended when its state is read.
  ASSERT_EQ(suspend.suspend(), nt_status::success);
  ASSERT_EQ(suspend.suspend(), nt_status::success);
  ASSERT_EQ(suspend.resume(), nt_status::success);
  ProcessHandle quota = open(0x101100, pid);
  ASSERT_EQ(quota.empty_working_set(), err::success);

  // Read from the table and not through a handle, so a handle call that only echoed back what it
  // was given would not pass.
  auto state = sim::process_state(sim().root(), pid);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->priority, process_priority::high);
  EXPECT_EQ(state->affinity, 0b1010u);
  EXPECT_EQ(state->suspend_count, 1u);
  EXPECT_EQ(state->working_set_trims, 1u);

  // Once the process has ended its handles change nothing.
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  // A right granted at opening does not outlast the process. The Win32-style call and the
  // native-style call report the end with different codes, and callers have to handle both.
  EXPECT_EQ(set.set_priority_class(process_priority::idle), err::access_denied);
  EXPECT_EQ(suspend.resume(), nt_status::process_is_terminating);
  EXPECT_FALSE(sim::process_state(sim().root(), pid).has_value());
}

TEST_F(ProcessTableTest, AReusedPidIsAnotherProcess) {
  const std::uint32_t pid = add("game.exe");
  // This handle has to be opened before the process ends and stay open over the reuse; it is what
  // ties the case to the first process.
  ProcessHandle old = open(0x101200, pid);
  const std::uint64_t ticks = old.times().value.creation;
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  sim::SimProcess again;
  again.pid = pid;
  again.name = "other.exe";
  again.image_path = "C:\\Tools\\other.exe";
  again.creation_ticks = ticks;  // the sim never hands out the same ticks twice for one pid
  ASSERT_EQ(sim::add_process(sim().root(), again), pid);
  ProcessHandle fresh = open(0x101200, pid);
  EXPECT_GT(fresh.times().value.creation, ticks);
  // The pid is running again at this point, yet the old handle is signalled. A handle follows the
  // process it was opened on and does not look its pid up again.
  EXPECT_EQ(old.wait(0), ProcessHandle::wait_object_0);
  EXPECT_EQ(old.set_priority_class(process_priority::idle), err::access_denied);
  // The refused change through the old handle must not land on the new owner of the pid, which
  // keeps its normal class.
  EXPECT_EQ(sim::process_state(sim().root(), pid)->priority, process_priority::normal);
}

TEST_F(ProcessTableTest, AWalkThatStopsEarlyIsAFailure) {
  // The walk succeeds before the fault is set and again after it is cleared with 0, so the failure
  // between them comes from the fault alone.
  ASSERT_TRUE(processes().snapshot_processes().ok());
  sim::set_snapshot_walk_error(sim().root(), 31);  // ERROR_GEN_FAILURE
  EXPECT_EQ(processes().snapshot_processes().error, 31u);
  sim::set_snapshot_walk_error(sim().root(), 0);
  EXPECT_TRUE(processes().snapshot_processes().ok());
}

TEST_F(ProcessTableTest, LoadedDrivers) {
  // The argument counts addresses, not bytes, as the call with room for 2 below shows, while
  // bytes_needed in the answer is in bytes.
  auto list = processes().enum_device_drivers(4096);
  ASSERT_TRUE(list.ok());
  const auto stock = sim::loaded_drivers(sim().root());
  ASSERT_FALSE(stock.empty());
  // Eight bytes for each 64-bit address: a list of 5 drivers would need 40.
  EXPECT_EQ(list.value.bytes_needed, stock.size() * 8);
  ASSERT_EQ(list.value.addresses.size(), stock.size());
  auto first = processes().get_device_driver_base_name(list.value.addresses[0], 260);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.name, stock[0]);
  EXPECT_EQ(processes().get_device_driver_base_name(1234, 260).error, err::invalid_parameter);

  // A list longer than the room: the bytes needed tell.
  auto cut = processes().enum_device_drivers(2);
  EXPECT_EQ(cut.value.addresses.size(), 2u);
  EXPECT_EQ(cut.value.bytes_needed, stock.size() * 8);

  // A long name is cut at the buffer and the count says so.
  sim::set_loaded_drivers(sim().root(), {std::string(300, 'a') + ".sys"});
  auto one = processes().enum_device_drivers(4096);
  // The name is 300 + 4 = 304 characters against a buffer of 260. A returned length equal to the
  // buffer size is the only hint of a cut. The checked at(0) throws on an empty list instead of
  // reading past its end.
  auto longname = processes().get_device_driver_base_name(one.value.addresses.at(0), 260);
  EXPECT_EQ(longname.value.length, 260u);

  // The last argument keeps the drivers listed but makes each address read as zero, so a zero
  // address must not be taken for a usable one.
  sim::set_loaded_drivers(sim().root(), stock, true);
  for (auto a : processes().enum_device_drivers(4096).value.addresses) EXPECT_EQ(a, 0u);
}

TEST_F(ProcessTableTest, ProcessorGroups) {
  EXPECT_EQ(system().get_active_processor_group_count(), 1);
  // The second query has to see the new count, so the platform call may not keep the first answer.
  sim::set_processor_group_count(sim().root(), 2);
  EXPECT_EQ(system().get_active_processor_group_count(), 2);
}

TEST_F(ProcessTableTest, ManyProcessesAtOnce) {
  std::vector<sim::SimProcess> many(500);
  // All 500 share one name, so only the pids tell them apart.
  for (auto& p : many) p.name = "worker.exe";
  auto pids = sim::add_processes(sim().root(), many);
  ASSERT_EQ(pids.size(), 500u);
  // add_processes marks an entry it could not add with pid 0, so the size of the answer alone does
  // not prove success.
  for (auto pid : pids) EXPECT_NE(pid, 0u);
  EXPECT_GE(processes().snapshot_processes().value.size(), 500u);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

using namespace platform;

// One entry of the native snapshot, read at the offsets of the 64-bit layout.
struct NativeTimesEntry {
  std::uint64_t created = 0, user = 0, kernel = 0, working_set = 0, peak = 0;
  std::uint64_t read_bytes = 0, write_bytes = 0;
  std::uint32_t threads = 0, next = 0;
};

// Finds one process by walking the snapshot's chained entries. Returns nothing if the query fails
// or the pid is absent, so callers that dereference the answer at once rely on the process being
// listed.
std::optional<NativeTimesEntry> native_entry(std::uint32_t pid) {
  // Elements of 64 bits keep the buffer aligned for the records. Its room is 131072 * 8 bytes, or
  // 1 MiB, and there is no retry with a larger one.
  std::vector<std::uint64_t> buf(1 << 17);
  auto a = system().query_system_process_information(buf.data(), static_cast<std::uint32_t>(buf.size() * 8));
  if (a.status != 0) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
  // The second argument serves only to pick the type to read. Copying the bytes avoids alignment
  // and aliasing trouble that a cast pointer could bring.
  auto at = [&](std::size_t off, auto v) {
    std::memcpy(&v, b + off, sizeof v);
    return v;
  };
  for (std::size_t off = 0;;) {
    if (at(off + 80, std::uint64_t{}) == pid) {
      NativeTimesEntry e;
      e.next = at(off, std::uint32_t{});
      e.threads = at(off + 4, std::uint32_t{});
      e.created = at(off + 32, std::uint64_t{});
      e.user = at(off + 40, std::uint64_t{});
      e.kernel = at(off + 48, std::uint64_t{});
      e.peak = at(off + 136, std::uint64_t{});
      e.working_set = at(off + 144, std::uint64_t{});
      e.read_bytes = at(off + 232, std::uint64_t{});
      e.write_bytes = at(off + 240, std::uint64_t{});
      return e;
    }
    // The distance is relative to the current entry, not to the start of the buffer, and 0 marks
    // the last entry. The pid is compared before this test, so the last entry is searched too.
    const auto next = at(off, std::uint32_t{});
    if (next == 0) return std::nullopt;
    off += next;
  }
}

class NativeSnapshotTest : public testing::SimTest {};

TEST_F(NativeSnapshotTest, OneProcessTellsOneStoryAndFaultsBendOnlyTheHandleCalls) {
  sim::SimProcess p;
  p.name = "game.exe";
  p.image_path = "C:\\Games\\game.exe";
  p.threads = 3;
  p.user_100ns = 50'000'000;
  p.kernel_100ns = 7'000'000;
  p.working_set = 100'000'000;
  const std::uint32_t pid = sim::add_process(sim().root(), p);
  auto native = native_entry(pid);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->threads, 3u);
  // Three threads make this at least 256 + 240 = 496. The check also needs the entry not to be the
  // last, whose distance would be 0.
  EXPECT_GE(native->next, 256u + 3 * 80);  // the thread records sit behind the head
  auto h = processes().open_process(process_query_limited_information, pid);
  ASSERT_TRUE(h.ok());
  auto t = h.value.times();
  auto m = h.value.memory_info();
  ASSERT_TRUE(t.ok() && m.ok());
  EXPECT_EQ(t.value.creation, native->created);
  EXPECT_EQ(t.value.user, native->user);
  EXPECT_EQ(t.value.kernel, native->kernel);
  EXPECT_EQ(m.value.working_set_size, 100'000'000u);
  EXPECT_EQ(native->working_set, 100'000'000u);
  EXPECT_GE(native->peak, native->working_set);
  EXPECT_TRUE(h.value.io_counters().ok());

  // The open handle is kept on purpose: the faults apply to calls on handles opened before they
  // were set.
  sim::SimProcessFaults f;
  f.creation_skew = 1;
  f.working_set_scale = 2.0;
  f.toolhelp_name = "other.exe";
  ASSERT_TRUE(sim::set_process_faults(sim().root(), pid, f));
  EXPECT_EQ(h.value.times().value.creation, native->created + 1);
  EXPECT_EQ(h.value.memory_info().value.working_set_size, 200'000'000u);
  EXPECT_EQ(native_entry(pid)->created, native->created);
  bool named = false;
  for (const auto& e : processes().snapshot_processes().value)
    if (e.pid == pid) named = e.exe_file == "other.exe";
  EXPECT_TRUE(named);

  // Each set replaces the whole fault record, so starting from an empty one drops the skew, the
  // scale and the false name.
  f = {};
  f.deny_times = f.deny_memory = f.deny_io = true;
  f.hidden_from_toolhelp = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), pid, f));
  EXPECT_EQ(h.value.times().error, err::access_denied);
  EXPECT_EQ(h.value.memory_info().error, err::access_denied);
  EXPECT_EQ(h.value.io_counters().error, err::access_denied);
  for (const auto& e : processes().snapshot_processes().value) EXPECT_NE(e.pid, pid);
  EXPECT_TRUE(native_entry(pid));
  f = {};
  f.deny_open = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), pid, f));
  EXPECT_EQ(processes().open_process(process_query_limited_information, pid).error, err::access_denied);
  EXPECT_FALSE(sim::set_process_faults(sim().root(), 4242, f));
}

// The changing calls can fail without acting, or act and fail all the same:
// what a caller cannot tell apart from its answer alone.
TEST_F(ProcessTableTest, ChangingCallsFailBeforeOrAfterActing) {
  const std::uint32_t pid = add("game.exe");
  // 0x101000 with both 0x200 and 0x800, so the handle may set and suspend. The refusals below
  // therefore come from the faults and not from a missing right.
  ProcessHandle h = open(0x101A00, pid);
  sim::SimProcessFaults f;
  f.fail_changes = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), pid, f));
  EXPECT_EQ(h.suspend(), nt_status::access_denied);
  EXPECT_EQ(h.set_priority_class(process_priority::idle), err::access_denied);
  EXPECT_EQ(h.set_affinity_mask(1), err::access_denied);
  auto state = sim::process_state(sim().root(), pid);
  EXPECT_EQ(state->suspend_count, 0u);
  EXPECT_EQ(state->priority, process_priority::normal);

  f = {};
  f.fail_after_change = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), pid, f));
  // Only failure is required here, not a certain code; the state read afterwards shows that the
  // suspend took effect anyway.
  EXPECT_NE(h.suspend(), nt_status::success);
  EXPECT_EQ(h.set_priority_class(process_priority::idle), err::access_denied);
  EXPECT_EQ(h.set_affinity_mask(1), err::access_denied);
  state = sim::process_state(sim().root(), pid);
  EXPECT_EQ(state->suspend_count, 1u);
  EXPECT_EQ(state->priority, process_priority::idle);
  EXPECT_EQ(state->affinity, 1u);
  // Resume fails in the same way and still acts, taking the count from 1 to 0. A caller that
  // retried on failure would act twice.
  EXPECT_NE(h.resume(), nt_status::success);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 0u);

  ASSERT_TRUE(sim::set_process_faults(sim().root(), pid, {}));
  EXPECT_EQ(h.suspend(), nt_status::success);
  // The program's own processes take none of these faults.
  f = {};
  f.fail_changes = true;
  EXPECT_FALSE(sim::set_process_faults(sim().root(), processes().current_process_id(), f));
}

TEST_F(NativeSnapshotTest, ABusyProcessGainsCpuTimeWithTheClock) {
  sim::clock_control().set_manual(true);
  sim::SimProcess p;
  p.name = "busy.exe";
  p.busy = 0.5;
  const std::uint32_t pid = sim::add_process(sim().root(), p);
  const auto before = native_entry(pid)->user;
  sim::clock_control().advance_ns(2'000'000'000);
  // Two seconds are 20,000,000 units of 100 ns, and half of that is 10,000,000. The exact match
  // needs the manual clock, which stands still between the reads.
  EXPECT_EQ(native_entry(pid)->user - before, 10'000'000u);  // 1 s of a processor in 2 s
  auto h = processes().open_process(process_query_limited_information, pid);
  EXPECT_EQ(h.value.times().value.user, before + 10'000'000u);
}

// Set I/O counts and a growth rate: the handle's counters and the native
// snapshot's agree, and they grow with the machine's clock.
TEST_F(NativeSnapshotTest, IoCountsCanBeSetAndGrowAtARate) {
  sim::clock_control().set_manual(true);
  sim::SimProcess p;
  p.name = "copier.exe";
  p.write_bytes_per_s = 1000;
  const std::uint32_t pid = sim::add_process(sim().root(), p);
  auto h = processes().open_process(process_query_limited_information, pid);
  const auto w0 = h.value.io_counters().value.write_transfer_count;
  sim::clock_control().advance_ns(2'000'000'000);
  EXPECT_EQ(h.value.io_counters().value.write_transfer_count - w0, 2000u);

  // The values are read bytes, write bytes, then the growth per second of each. The write rate of
  // 0 replaces the 1000 set at the start, so writes stay at 7,000 while reads gain 1,000,000 * 0.5
  // s = 500,000.
  ASSERT_TRUE(sim::set_process_io(sim().root(), pid, {5'000'000, 7'000, 1'000'000, 0}));
  auto io = h.value.io_counters().value;
  EXPECT_EQ(io.read_transfer_count, 5'000'000u);
  EXPECT_EQ(io.write_transfer_count, 7'000u);
  sim::clock_control().advance_ns(500'000'000);
  io = h.value.io_counters().value;
  EXPECT_EQ(io.read_transfer_count, 5'500'000u);
  EXPECT_EQ(io.write_transfer_count, 7'000u);
  EXPECT_EQ(native_entry(pid)->read_bytes, 5'500'000u);
  EXPECT_FALSE(sim::set_process_io(sim().root(), 4242, {}));
}

}  // namespace
}  // namespace tavrin
