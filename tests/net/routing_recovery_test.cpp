// The routing recovery worker, recover_owned, the first status and the
// uninstall preparation on the simulated PC: the records, locks, clocks,
// owner process and recovery task are the real platform's; the tunnel's own
// removal and orphan proofs are answered by the fixture.
#include "net/routing_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/com_thread.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "support/routing_windows_fixture.h"
#include "support/routing_worker_thread.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/tasks.h"

namespace tavrin::net::routing {
namespace {

// The real platform with the tunnel's removal and orphan proofs answered here.
class FixturePlatform : public WindowsPlatform {
 public:
  bool remove_owned(const Json& intent) override {
    (void)owned(intent);
    ++removals;
    return removal_verified;
  }
  bool no_orphans() override { return orphans_clear; }
  std::atomic<int> removals{0};
  std::atomic<bool> removal_verified{true};
  std::atomic<bool> orphans_clear{true};
};

class RoutingRecovery : public testing_routing::RoutingWindowsTest {
 public:
  const std::string& routing_folder() const { return folder_; }

 protected:
  void SetUp() override {
    RoutingWindowsTest::SetUp();
    platform_.removals = 0;
    owner_pid_ = 0;
    platform_.validate_runtime();
  }
  void TearDown() override {
    stop_worker();
    RoutingWindowsTest::TearDown();
  }
  std::string task_name() const { return "TavrinRoutingRecovery-" + testing::kProfileUserSid; }
  void register_task() {
    ASSERT_TRUE(core::com_thread::ensure_com());
    auto made = core::protected_files::scheduler()->register_task(
        task_name(),
        task_xml(testing_routing::kRoot, testing::kProfileUserSid, "2026-12-28T10:00:00+00:00",
                 testing_routing::kExe),
        platform::task_create | platform::task_dont_add_principal_ace, testing::kProfileUserSid, "",
        platform::task_logon_s4u, FILE_SDDL);
    ASSERT_TRUE(made.ok()) << std::hex << made.error;
  }
  // An owner process of the simulated PC and an active intent it owns.
  Json start_owner() {
    platform::sim::SimProcess owner;
    owner.name = "tavrin.exe";
    owner.creation_ticks = 133'500'000'000'000'000ull;
    owner_pid_ = platform::sim::add_process(sim().root(), owner);
    EXPECT_NE(owner_pid_, 0u);
    Json intent = owned_intent(owner_pid_, "133500000000000000");
    platform_.write_record(intent);
    return record(intent);
  }
  void run_worker_thread() {
    worker_.start(&platform_);
    ASSERT_TRUE(worker_.asleep()) << "the worker never slept";
  }
  bool tick() { return worker_.tick(); }
  int finished() { return worker_.finished(40); }
  void stop_worker() {
    if (!worker_.running()) return;
    if (owner_pid_ != 0) (void)platform::sim::end_process(sim().root(), owner_pid_);
    worker_.end();
  }
  FixturePlatform platform_;
  testing_routing::WorkerThread worker_;
  std::uint32_t owner_pid_ = 0;
};

TEST_F(RoutingRecovery, WrongArgumentsTouchNothing) {
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{"tavrin.exe"},
                                             {"tavrin.exe", "--routing-recovery", "--routing-recovery"},
                                             {"tavrin.exe", "--routing-recovery", "extra"},
                                             {"tavrin.exe", "extra"}})
    EXPECT_EQ(run_worker(argv, &platform_), 2) << argv.size();
  EXPECT_EQ(platform_.removals, 0);
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(run_worker({"tavrin.exe", "--routing-recovery"}), 1);  // a run from source
}

TEST_F(RoutingRecovery, WithoutARecordTheTaskIsRetiredOnlyWhenNothingIsLeft) {
  register_task();
  platform_.orphans_clear = false;  // an orphaned adapter
  EXPECT_EQ(run_worker({"tavrin.exe", "--routing-recovery"}, &platform_), 1);
  EXPECT_FALSE(platform_.task_absent());
  platform_.orphans_clear = true;
  EXPECT_EQ(run_worker({"tavrin.exe", "--routing-recovery"}, &platform_), 0);
  EXPECT_TRUE(platform_.task_absent());
}

TEST_F(RoutingRecovery, ASecondWorkerOfTheUserExitsAtOnce) {
  start_owner();
  run_worker_thread();
  FixturePlatform second;
  EXPECT_EQ(run_worker({"tavrin.exe", "--routing-recovery"}, &second), 0);
  EXPECT_EQ(second.removals, 0);
  ASSERT_TRUE(platform::sim::end_process(sim().root(), owner_pid_));
  EXPECT_EQ(finished(), 0);
}

TEST_F(RoutingRecovery, TheOwnerEndingRemovesTheTunnelAndCleansTheRecord) {
  register_task();
  const Json intent = start_owner();
  run_worker_thread();
  const Json pulse = platform_.read_pulse();
  EXPECT_TRUE(pulse_matches(pulse, intent, tick_now()));
  ASSERT_TRUE(tick());
  EXPECT_EQ(platform_.removals, 0);
  ASSERT_TRUE(tick());  // a second of ticks: a new pulse
  EXPECT_EQ(platform_.read_pulse()["tick_ms"], tick_now());

  // The owner's id taken again by a process created later is not the owner.
  ASSERT_TRUE(platform::sim::end_process(sim().root(), owner_pid_));
  EXPECT_EQ(finished(), 0);
  EXPECT_EQ(platform_.removals, 1);
  const Json cleaned = platform_.read_record();
  EXPECT_EQ(cleaned["phase"], "cleaned");
  EXPECT_EQ(cleaned["revision"], intent["revision"].get<int>() + 1);
  EXPECT_EQ(platform_.read_pulse()["cleanup_verified"], true);
  EXPECT_EQ(platform_.read_pulse()["revision"], cleaned["revision"]);
  EXPECT_TRUE(platform_.task_absent());
}

TEST_F(RoutingRecovery, AReusedOwnerIdDoesNotCount) {
  start_owner();
  ASSERT_TRUE(platform::sim::end_process(sim().root(), owner_pid_));
  platform::sim::SimProcess reuse;
  reuse.pid = owner_pid_;
  reuse.name = "other.exe";
  reuse.creation_ticks = 133'500'000'000'000'777ull;
  ASSERT_EQ(platform::sim::add_process(sim().root(), reuse), owner_pid_);
  worker_.start(&platform_);
  EXPECT_EQ(finished(), 0);  // it stops at its first tick
  EXPECT_EQ(platform_.removals, 1);
}

TEST_F(RoutingRecovery, ClockAndRecordChangesThatEndTheTunnel) {
  struct Case {
    const char* what;
    std::function<void(RoutingRecovery&, const Json&)> change;
    bool removed;
  };
  const auto rewrite = [](RoutingRecovery& t, Json intent) {
    core::recovery_store::atomic_protected_json(t.routing_folder() + "\\" + std::string(INTENT_FILE), intent);
  };
  const std::vector<Case> cases = {
      {"wall back 3 s",
       [](RoutingRecovery&, const Json&) { platform::sim::clock_control().step_wall_ns(-3'000'000'000); },
       true},
      {"wall back 2 s",
       [](RoutingRecovery&, const Json&) { platform::sim::clock_control().step_wall_ns(-2'000'000'000); },
       false},
      {"wall past expiry",
       [](RoutingRecovery&, const Json&) { platform::sim::clock_control().step_wall_ns(200'000'000'000); },
       true},
      {"lower revision",
       [&](RoutingRecovery& t, const Json& i) {
         Json d = i;
         d["revision"] = 1;
         rewrite(t, d);
       },
       true},
      {"same revision, other content",
       [&](RoutingRecovery& t, const Json& i) {
         Json d = i;
         d["parent_pid"] = 7;
         rewrite(t, d);
       },
       true},
      {"another config digest",
       [&](RoutingRecovery& t, const Json& i) {
         Json d = i;
         d["revision"] = 3;
         d["config_sha256"] = std::string(64, 'd');
         rewrite(t, d);
       },
       true},
      {"deadline beyond the allowed",
       [&](RoutingRecovery& t, const Json& i) {
         Json d = i;
         d["revision"] = 3;
         d["deadline_tick_ms"] = i["deadline_tick_ms"].get<std::int64_t>() + 1;
         rewrite(t, d);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Json intent = start_owner();
    run_worker_thread();
    c.change(*this, intent);
    ASSERT_TRUE(tick());
    if (!c.removed) {
      EXPECT_EQ(platform_.removals, 0);
      ASSERT_TRUE(platform::sim::end_process(sim().root(), owner_pid_));
    }
    finished();
    EXPECT_EQ(platform_.removals, 1);
  }
}

TEST_F(RoutingRecovery, ASleepPastTheDeadlineOrARestartRemovesTheTunnelAtTheNextTick) {
  struct Case {
    const char* what;
    std::function<void()> machine;
  };
  const std::vector<Case> cases = {
      // Wall clock and ticks move on together past the tick deadline (100 s
      // after acceptance), and the wall clock is then set back: the ticks decide.
      {"sleep past the deadline",
       [] {
         platform::sim::clock_control().sleep_machine(std::chrono::seconds(101));
         platform::sim::clock_control().step_wall_ns(-101'000'000'000);
       }},
      // The tick count starts again below the acceptance tick.
      {"restart", [] { platform::sim::clock_control().reboot_ns(30'000'000'000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    start_owner();
    run_worker_thread();
    c.machine();
    // The owner still runs; the first tick after it ends the tunnel, with no
    // more time given.
    ASSERT_TRUE(tick());
    EXPECT_EQ(worker_.finished(0), 0);  // it ends on its own, with no further tick
    EXPECT_EQ(platform_.removals, 1);
  }
}

TEST_F(RoutingRecovery, RecoverOwnedLeavesAnUnverifiedRemovalInStop) {
  const Json intent = start_owner();
  platform_.removal_verified = false;
  EXPECT_FALSE(recover_owned(&platform_));
  EXPECT_EQ(platform_.read_record()["phase"], "stop");
  EXPECT_EQ(platform_.read_record()["revision"], intent["revision"].get<int>() + 1);
  platform_.removal_verified = true;
  EXPECT_TRUE(recover_owned(&platform_));
  EXPECT_EQ(platform_.read_record()["phase"], "cleaned");
  EXPECT_EQ(platform_.read_pulse()["cleanup_verified"], true);
}

TEST_F(RoutingRecovery, FirstStatusReadsOnly) {
  EXPECT_EQ(initial_recovery_status(&platform_).reason, "not_connected");
  const Json intent = start_owner();
  EXPECT_EQ(initial_recovery_status(&platform_).reason, "recovery_required");
  EXPECT_EQ(platform_.removals, 0);
  Json cleaned = intent;
  cleaned["phase"] = "cleaned";
  cleaned["revision"] = 3;
  auto digest = platform::crypto().sha256("sealed");
  ASSERT_TRUE(digest.ok());
  cleaned["config_sha256"] = platform::to_hex(digest.value);
  platform_.write_record(cleaned);
  platform_.write_config(cleaned, "sealed");  // still present
  const RecoveryStatus status = initial_recovery_status(&platform_);
  EXPECT_FALSE(status.cleanup_verified);
  EXPECT_EQ(status.reason, "recovery_required");
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(initial_recovery_status().reason, "recovery_status_unknown");
}

TEST_F(RoutingRecovery, UninstallPreparationRetiresOnlyACleanState) {
  start_owner();
  register_task();
  EXPECT_TRUE(prepare_uninstall(&platform_));
  EXPECT_TRUE(platform_.read_record().is_null());
  EXPECT_TRUE(platform_.read_pulse().is_null());
  EXPECT_TRUE(platform_.task_absent());
}

TEST_F(RoutingRecovery, UninstallPreparationWaitsForARunningWorkerAndRetiresNothingPastIt) {
  start_owner();
  register_task();
  // Another worker of the user holds its Worker mutex throughout.
  std::atomic<bool> holding{false}, release{false};
  std::thread other([&] {
    WindowsPlatform theirs;
    theirs.validate_runtime();
    MutexScope worker = theirs.worker_lock();
    holding = worker.held();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(prepare_uninstall(&platform_));  // after waiting 10 s for it
  // The tunnel itself was recovered first (its record cleaned, the task
  // retired); the record and the pulse are not retired past the worker.
  EXPECT_EQ(platform_.read_record()["phase"], "cleaned");
  EXPECT_EQ(platform_.read_pulse()["cleanup_verified"], true);
  release = true;
  other.join();
  EXPECT_TRUE(prepare_uninstall(&platform_));
  EXPECT_TRUE(platform_.read_record().is_null());
  EXPECT_TRUE(platform_.read_pulse().is_null());
  EXPECT_TRUE(platform_.task_absent());
}

}  // namespace
}  // namespace tavrin::net::routing
