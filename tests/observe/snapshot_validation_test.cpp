// The layout self-check of the native process snapshot on a simulated PC: each
// gate fails on the fault it exists to catch (a one-tick creation time, a
// working set far off, too few processes to certify, a kernel memory process
// impostor, a missing System process, a process list that disagrees), a failed
// probe stays failed until it is forced or reset, the fallback snapshot from the
// general process list fills nothing with 0, and ProcSampler's rows need two
// sightings of one identity.
#include "observe/snapshot_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observe/proc_snapshot.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe::proc_snapshot {
namespace {

namespace sim = platform::sim;

// An absent reason counts as no match. With a start position of 0, rfind can match only at the
// beginning, so it does not search the rest of the string.
bool starts_with(const std::optional<std::string>& s, const std::string& prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

TEST(SnapshotAgreement, BracketsWidenByTheirTolerance) {
  struct Case {
    double x, a, b, abs_tol, rel_tol;
    bool agrees;
  };
  // The reading x must lie between a and b, in either direction widened by the tolerance. With
  // 0.05 the range 10.0 to 10.5 becomes 9.95 to 10.55, so 9.96 passes and 10.6 does not. With 25 %
  // of 100e6 the limit is 125e6. Around zero the relative part vanishes and the absolute 1048576
  // decides, which admits 0.9e6 and rejects 1.5e6.
  const std::vector<Case> cases = {
      {10.02, 10.0, 10.5, 0.05, 0.0, true},  // grew between the snapshots, read in between
      {10.6, 10.0, 10.5, 0.05, 0.0, false},        {9.96, 10.0, 10.5, 0.05, 0.0, true},
      {120e6, 100e6, 100e6, 1048576, 0.25, true},  // 25 % of the larger end
      {200e6, 100e6, 100e6, 1048576, 0.25, false}, {1.5e6, 0, 0, 1048576, 0.25, false},
      {0.9e6, 0, 0, 1048576, 0.25, true},
  };
  for (const auto& c : cases) EXPECT_EQ(agrees(c.x, c.a, c.b, c.abs_tol, c.rel_tol), c.agrees) << c.x;
}

TEST(SnapshotConsistency, KernelMemoryProcessesAreExemptOnlyWhenParentedToSystem) {
  // The working set of 500 MB lies above its own peak of 100 MB, which is impossible for an
  // ordinary process. A record built here therefore raises a problem unless it is exempt.
  auto record = [](std::uint64_t pid, std::uint64_t ppid, std::uint32_t session, const char* name) {
    ProcessRecord r;
    r.pid = pid;
    r.ppid = ppid;
    r.session = session;
    r.name = name;
    r.rss = 500'000'000;
    r.peak_rss = 100'000'000;
    r.cpu_s = 1.0;
    r.create_ticks = 1;
    return r;
  };
  ProcessRecord system = record(4, 0, 0, "System");
  // System gets a matching peak so that it adds no problem of its own and the second record alone
  // decides the outcome.
  system.peak_rss = system.rss;
  struct Case {
    ProcessRecord r;
    bool exempt;
  };
  // Name, parent and session must all fit: parent 4, session 0 and a known name, compared without
  // regard to case as "registry" shows. A record that itself has pid 4 does not qualify.
  const std::vector<Case> cases = {
      {record(2000, 4, 0, "Memory Compression"), true},
      {record(2000, 4, 0, "registry"), true},
      {record(2000, 4, 0, "Secure System"), true},
      {record(2000, 948, 0, "Memory Compression"), false},  // an impostor
      {record(2000, 4, 1, "Memory Compression"), false},
      {record(4, 4, 0, "Memory Compression"), false},
      {record(2000, 4, 0, "game.exe"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peak_rss_exempt(c.r), c.exempt) << *c.r.name << " " << c.r.ppid;
    // The second argument is the current time in ticks. The records were created at tick 1, so
    // with 2 their creation time is in range and cannot be the problem found.
    auto problems = internal_consistency({system, c.r}, 2);
    EXPECT_EQ(problems.empty(), c.exempt) << *c.r.name;
  }
  // An empty snapshot yields just this one message; the missing System process is not reported on
  // top of it.
  EXPECT_EQ(internal_consistency({}, 2), std::vector<std::string>{"snapshot decoded zero entries"});
  ProcessRecord late = system;
  late.create_ticks = 3;  // after now
  EXPECT_EQ(internal_consistency({late}, 2), std::vector<std::string>{"pid 4: create time out of range"});
  // This record is consistent in itself, so the absent pid 4 is the sole complaint.
  ProcessRecord other = record(8, 4, 1, "x.exe");
  other.peak_rss = other.rss;
  EXPECT_EQ(internal_consistency({other}, 2),
            std::vector<std::string>{"no pid 4 (System) in the snapshot - pid field suspect"});
}

// Returns the pid of the new process, which the callers need for attaching faults. The default
// peak of 0 is not held against the working set: the stock machine test adds game.exe that way and
// expects it to pass.
std::uint32_t add(const std::string& root, const std::string& name, std::uint64_t ws,
                  std::uint32_t ppid = 948, std::uint32_t session = 1, std::uint64_t peak = 0) {
  sim::SimProcess p;
  p.name = name;
  p.image_path = "C:\\Apps\\" + name;
  p.parent_pid = ppid;
  p.session = session;
  p.working_set = ws;
  p.peak_working_set = peak;
  p.user_100ns = 12'345'678;
  return sim::add_process(root, p);
}

// The function returns void because ASSERT_TRUE needs that. A failure leaves this helper but not
// its caller, so the calling test carries on with the failure recorded.
void fault(const std::string& root, std::uint32_t pid, const sim::SimProcessFaults& f) {
  ASSERT_TRUE(sim::set_process_faults(root, pid, f)) << pid;
}

std::vector<std::uint32_t> listed_pids() {
  std::vector<std::uint32_t> out;
  for (const auto& e : platform::processes().snapshot_processes().value) out.push_back(e.pid);
  return out;
}

// The pids the Toolhelp walk lists but the program's own: the host accounts
// for the calling process, so the table's faults and end_process leave it be.
std::vector<std::uint32_t> table_pids() {
  std::vector<std::uint32_t> out;
  const std::uint32_t self = platform::processes().current_process_id();
  for (std::uint32_t pid : listed_pids())
    if (pid != self) out.push_back(pid);
  return out;
}

// The probe's verdict is cached for the life of the process and would otherwise leak from one
// simulated machine to the next. The fixture resets it on both sides of a test.
class SnapshotProbe : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // Done after the base set-up, so the first probe of the test judges this test's machine.
    reset();
  }
  void TearDown() override {
    reset();
    testing::SimTest::TearDown();
  }
  const std::string& root() { return sim().root(); }
};

TEST_F(SnapshotProbe, AStockMachinePassesEveryGate) {
  add(root(), "Memory Compression", 500'000'000, 4, 0, 100'000'000);  // the kernel's own, exempt
  sim::SimProcessFaults f;
  f.working_set_scale = 1.2;  // 100 MB read as 120 MB still agrees
  fault(root(), add(root(), "game.exe", 100'000'000), f);
  sim::SimProcess p;  // CPU time that grows between the snapshots and the kernel32 reading
  p.name = "render.exe";
  // A running process has used more CPU time at each later reading. The kernel32 figure can agree
  // only as a value between two snapshots, which is the bracket that agrees() tests.
  p.busy = 1.0;
  p.working_set = 400'000'000;
  sim::add_process(root(), p);
  ProbeRecord r = probe();
  ASSERT_TRUE(r.available) << r.reason.value_or("");
  EXPECT_TRUE(available());
  EXPECT_FALSE(why_not());
  EXPECT_EQ(r.detail["static_offsets"], "ok");
  EXPECT_EQ(r.detail["consistency"].get<std::string>().rfind("ok (", 0), 0u);
  EXPECT_EQ(r.detail["kernel32"]["verdict"], "ok");
  EXPECT_EQ(r.detail["kernel32"]["disagreed"], 0);
  // Three is the minimum the kernel32 gate asks for, and five below is that of the process list,
  // so a verdict of ok must rest on at least that many.
  EXPECT_GE(r.detail["kernel32"]["fields"]["create"].get<int>(), 3);
  EXPECT_EQ(r.detail["process_list"]["verdict"], "ok");
  EXPECT_GE(r.detail["process_list"]["agreed"].get<int>(), 5);
  EXPECT_EQ(status().to_json()["available"], true);
}

// A plain TEST, because the cases each need a machine of their own and the fixture would supply
// one for the whole test.
TEST(SnapshotProbeGates, EachGateFailsOnWhatItGuards) {
  using Arrange = std::function<void(const std::string&)>;
  struct Case {
    const char* what;
    Arrange arrange;
    std::string reason_prefix;
  };
  // The prefixes stop where the text starts to vary, such as at a pid or a count. They also pin
  // which gate speaks first, so a case must leave the other gates' conditions intact.
  const std::vector<Case> cases = {
      {"creation ticks one tick off",
       [](const std::string& root) {
         sim::SimProcessFaults f;
         // Creation times get no tolerance: a single tick of difference is enough to refuse the
         // layout.
         f.creation_skew = 1;
         fault(root, add(root, "game.exe", 900'000'000), f);
       },
       "layout self-check failed: kernel32: FAIL - independent source disagrees (pid "},
      {"working set read as twice its size",
       [](const std::string& root) {
         sim::SimProcessFaults f;
         // 100 MB read as 200 MB is beyond the tolerance, whereas the factor 1.2 in the stock
         // machine test stays within it.
         f.working_set_scale = 2.0;
         fault(root, add(root, "game.exe", 100'000'000), f);
       },
       "layout self-check failed: kernel32: FAIL - independent source disagrees (pid "},
      {"only two processes can be opened",
       [](const std::string& root) {
         sim::SimProcessFaults f;
         f.deny_open = true;
         // The denial comes before open.exe is added, so the new process stays out of the loop and
         // can be opened.
         for (auto pid : table_pids()) fault(root, pid, f);
         add(root, "open.exe", 50'000'000);  // it and the program itself remain
       },
       "layout self-check failed: kernel32: FAIL - only 2 processes cross-checked (need 3); cannot certify "
       "the "
       "layout"},
      {"a kernel memory process impostor",
       [](const std::string& root) { add(root, "Memory Compression", 500'000'000, 948, 0, 100'000'000); },
       "layout self-check failed: internal consistency: pid "},
      {"no System process", [](const std::string& root) { sim::end_process(root, 4); },
       "layout self-check failed: internal consistency: no pid 4 (System) in the snapshot - pid field "
       "suspect"},
      {"the process list names a process otherwise",
       [](const std::string& root) {
         sim::SimProcessFaults f;
         f.toolhelp_name = "other.exe";
         fault(root, add(root, "game.exe", 900'000'000), f);
       },
       "layout self-check failed: process_list: FAIL - the general process list disagrees (pid "},
      {"the process list misses most processes",
       [](const std::string& root) {
         // Forty processes appear in the native snapshot and not in the Toolhelp walk. The gate
         // then fails on the difference in number, without needing a mismatch in a single process.
         std::vector<sim::SimProcess> many(40);
         for (auto& p : many) p.name = "worker.exe";
         sim::SimProcessFaults f;
         f.hidden_from_toolhelp = true;
         for (auto pid : sim::add_processes(root, many)) fault(root, pid, f);
       },
       "layout self-check failed: process_list: FAIL - the snapshot holds "},
      {"too few processes readable for the process list",
       [](const std::string& root) {
         sim::SimProcessFaults f;
         f.deny_times = f.deny_memory = f.deny_io = true;
         f.hidden_from_toolhelp = true;  // nothing left to compare, not even a name
         auto pids = table_pids();       // System, then three that keep their figures
         // Starting at index 4 leaves four processes with their figures: one short of the five
         // this gate needs, yet above the three that kernel32 needs. A larger denial could make
         // kernel32 fail instead and change the reason.
         for (std::size_t i = 4; i < pids.size(); ++i) fault(root, pids[i], f);
       },
       "layout self-check failed: process_list: FAIL - only 4 processes compared (need 5)"},
  };
  for (const auto& c : cases) {
    testing::ScopedSim machine;
    // Without this reset the probe below would return the verdict of the previous case's machine.
    reset();
    c.arrange(machine.root());
    ProbeRecord r = probe();
    EXPECT_FALSE(r.available) << c.what;
    EXPECT_TRUE(starts_with(r.reason, c.reason_prefix)) << c.what << ": " << r.reason.value_or("(none)");
    // why_not() must repeat the stored reason of the probe, word for word.
    EXPECT_EQ(why_not(), r.reason) << c.what;
    reset();
  }
}

TEST_F(SnapshotProbe, AFailedProbeStaysFailedUntilForcedOrReset) {
  const std::uint32_t pid = add(root(), "game.exe", 900'000'000);
  sim::SimProcessFaults skew;
  skew.creation_skew = 1;
  fault(root(), pid, skew);
  // The first call to available() runs the probe itself; no explicit probe() is needed before it.
  ASSERT_FALSE(available());
  fault(root(), pid, {});
  EXPECT_FALSE(available());  // cached for the process's life
  // snapshot(false) depends on the cached verdict, so it refuses although the fault is gone.
  EXPECT_FALSE(snapshot(false).ok);
  // Passing true runs the gates again and replaces the stored verdict, which then opens up
  // snapshot() too.
  EXPECT_TRUE(probe(true).available);
  EXPECT_TRUE(snapshot(false).ok);
  // A pass is cached just like a failure: the returned fault goes unnoticed until reset() discards
  // the verdict.
  fault(root(), pid, skew);
  EXPECT_TRUE(available());
  reset();
  EXPECT_FALSE(available());
}

TEST_F(SnapshotProbe, TheFallbackFillsNothingWithZero) {
  // The skewed process exists to fail the probe and force the fallback. The second one, quiet.exe,
  // is the subject: its memory and I/O are refused while its times stay readable.
  const std::uint32_t game = add(root(), "game.exe", 900'000'000);
  sim::SimProcessFaults skew;
  skew.creation_skew = 1;
  fault(root(), game, skew);
  const std::uint32_t quiet = add(root(), "quiet.exe", 40'000'000);
  sim::SimProcessFaults denied;
  denied.deny_memory = denied.deny_io = true;
  fault(root(), quiet, denied);

  // False forbids the fallback, so the caller gets the probe's reason and no processes.
  auto refused = snapshot(false);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(starts_with(refused.reason, "layout self-check failed: kernel32: "));

  auto s = snapshot(true);
  ASSERT_TRUE(s.ok) << s.reason.value_or("");
  EXPECT_EQ(s.source, "process_list");
  // The fallback keeps the reason for which the native snapshot was refused, so a consumer can see
  // why it has the poorer source.
  EXPECT_EQ(s.fallback_reason, refused.reason);
  EXPECT_EQ(s.truncated, false);
  // A process whose figures are denied still counts and is still listed; the fallback does not
  // drop it.
  EXPECT_EQ(s.count, listed_pids().size());
  bool seen = false;
  for (const auto& r : *s.processes) {
    const Json j = r.to_json();
    EXPECT_EQ(j["source"], "process_list");
    // Null in these fields holds for each row, denied or not. Zero would read as a measured value.
    EXPECT_TRUE(j["handles"].is_null() && j["session"].is_null() && j["peak_rss"].is_null());
    if (r.pid != quiet) continue;
    seen = true;
    EXPECT_EQ(r.name, "quiet.exe");
    EXPECT_TRUE(j["rss"].is_null() && j["vms"].is_null() && j["read_bytes"].is_null());
    EXPECT_TRUE(r.cpu_s);
    ASSERT_TRUE(j["missing"].is_object());
    // The reasons are kept per figure. The I/O figures share the one key "io", and cpu_s has no
    // entry because it was read.
    EXPECT_NE(j["missing"]["rss"].get<std::string>().find("denied"), std::string::npos);
    EXPECT_NE(j["missing"]["io"].get<std::string>().find("denied"), std::string::npos);
    EXPECT_FALSE(j["missing"].contains("cpu_s"));
    // The offset below is the number of seconds from 1601 to 1970, and a second has 10^7 ticks.
    // Present-day values are near 1.3e17, where doubles are 16 apart, so the ticks are approximate
    // and the test repeats the same arithmetic instead of expecting the exact creation tick.
    ASSERT_TRUE(r.create_time && r.create_ticks);
    // Converted from the list's seconds, as its consumers expect.
    EXPECT_EQ(*r.create_ticks, static_cast<std::int64_t>((*r.create_time + 11644473600.0) * 10000000.0));
  }
  // Without this the loop could skip quiet.exe entirely and the test would still pass.
  EXPECT_TRUE(seen);
}

TEST_F(SnapshotProbe, AFallbackWithNothingToListIsAFailure) {
  // The pid list is built once before the loop starts, so ending processes does not disturb the
  // iteration.
  for (auto pid : table_pids()) sim::end_process(root(), pid);
  // The walk lists the calling process as Windows does; a walk that leaves
  // even that out lists nothing.
  sim::SimProcessFaults hidden;
  hidden.hidden_from_toolhelp = true;
  fault(root(), platform::processes().current_process_id(), hidden);
  auto empty = fallback_snapshot();
  EXPECT_FALSE(empty.ok);
  // The list is absent, not empty, so a caller cannot take the failure for a machine without
  // processes.
  EXPECT_FALSE(empty.processes);
  EXPECT_NE(empty.reason->find("no processes"), std::string::npos) << *empty.reason;
  // A walk that breaks is told apart from one that finds nothing: its reason carries the error
  // number.
  sim::set_snapshot_walk_error(root(), 31);
  auto broken = fallback_snapshot();
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.reason->find("error 31"), std::string::npos) << *broken.reason;
}

TEST_F(SnapshotProbe, SamplerRowsNeedTwoSightingsOfOneIdentity) {
  // With a clock that moves on command the CPU percentages below are exact and can be compared as
  // such.
  sim::clock_control().set_manual(true);
  sim::SimProcess p;
  // The pid is chosen by hand so that a second process can take the same one later.
  p.pid = 9996;
  p.name = "busy.exe";
  p.busy = 0.5;
  ASSERT_EQ(sim::add_process(root(), p), 9996u);
  ProcSampler sampler(5);
  auto row_of = [](const ProcSampler::Sample& s, std::uint64_t pid) -> std::optional<ProcSampler::Row> {
    for (const auto& r : s.rows)
      if (r.pid == pid) return r;
    return std::nullopt;
  };
  auto first = sampler.sample();
  ASSERT_TRUE(first.ok) << first.failure.reason.value_or("");
  // A percentage is a difference between two sightings, so the first sample is valid but has no
  // rows.
  EXPECT_TRUE(first.rows.empty());
  EXPECT_EQ(first.source, "ntquery");
  sim::clock_control().advance_ns(2'000'000'000);
  auto second = sampler.sample();
  ASSERT_TRUE(second.ok);
  auto busy = row_of(second, 9996);
  ASSERT_TRUE(busy);
  // Busy at 0.5 for 2 s gives 1 s of CPU time, and 1 / 2 is 50 %.
  EXPECT_DOUBLE_EQ(busy->cpu_pct, 50.0);
  EXPECT_EQ(busy->name, "busy.exe");
  EXPECT_LE(second.rows.size(), 5u);

  // The pid is reused by a new process: it primes again.
  ASSERT_TRUE(sim::end_process(root(), 9996));
  // The successor differs in its load, so a percentage computed across the two processes would not
  // pass for the right one.
  p.busy = 1.0;
  ASSERT_EQ(sim::add_process(root(), p), 9996u);
  sim::clock_control().advance_ns(1'000'000'000);
  // The pid was seen before but this process was not. Matching by pid alone would produce a row
  // here, from the counters of two different processes.
  EXPECT_FALSE(row_of(sampler.sample(), 9996));
  sim::clock_control().advance_ns(1'000'000'000);
  auto again = row_of(sampler.sample(), 9996);
  ASSERT_TRUE(again);
  // One second later it has its second sighting: 1 s of CPU time over 1 s is 100 %.
  EXPECT_DOUBLE_EQ(again->cpu_pct, 100.0);

  // A failed snapshot passes through unchanged.
  auto failed = sampler.sample_from(failure("walk refused"));
  // sample_from() takes a snapshot made elsewhere, which lets the test hand in a failure directly.
  // Its reason must reach the JSON unaltered.
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.to_json()["reason"], "walk refused");
}

}  // namespace
}  // namespace tavrin::observe::proc_snapshot
