// The routing recovery worker over a live tunnel of the simulated PC: the
// tunnel service started from a sealed configuration brings its adapter up,
// and the worker's removal stops and deletes it, proves it gone and cleans
// the record, or leaves everything for its next start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/com_thread.h"
#include "core/protected_files.h"
#include "net/routing_recovery.h"
#include "net/routing_windows.h"
#include "support/routing_windows_fixture.h"
#include "support/routing_worker_thread.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/wireguard_control.h"
#include "tavrin/platform/tasks.h"

namespace tavrin::net::routing {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;

class RoutingWorkerTunnel : public testing_routing::RoutingWindowsTest {
 protected:
  void SetUp() override {
    RoutingWindowsTest::SetUp();
    p_.validate_runtime();
  }
  void TearDown() override {
    if (worker_.running() && owner_pid_) (void)pf::sim::end_process(sim().root(), owner_pid_);
    worker_.end();
    RoutingWindowsTest::TearDown();
  }
  void register_task() {
    ASSERT_TRUE(core::com_thread::ensure_com());
    auto made = core::protected_files::scheduler()->register_task(
        "TavrinRoutingRecovery-" + testing::kProfileUserSid,
        task_xml(testing_routing::kRoot, testing::kProfileUserSid, "2026-12-28T10:00:00+00:00",
                 testing_routing::kExe),
        pf::task_create | pf::task_dont_add_principal_ace, testing::kProfileUserSid, "", pf::task_logon_s4u,
        FILE_SDDL);
    ASSERT_TRUE(made.ok()) << std::hex << made.error;
  }
  // An owner process, its active intent recorded, and the intent's tunnel up.
  Json live_tunnel() {
    pf::sim::SimProcess owner;
    owner.name = "tavrin.exe";
    owner.creation_ticks = 133'500'000'000'000'000ull;
    owner_pid_ = pf::sim::add_process(sim().root(), owner);
    EXPECT_NE(owner_pid_, 0u);
    Json intent = record(owned_intent(owner_pid_, "133500000000000000"));
    intent["client_public_key"] = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
    const std::string sealed = p_.prepare_config(intent, "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
    auto digest = pf::crypto().sha256(sealed);
    EXPECT_TRUE(digest.ok());
    intent["config_sha256"] = pf::to_hex(digest.value);
    p_.write_config(intent, sealed);
    p_.write_record(intent);
    p_.start_service(intent);
    pf::sim::clock_control().advance(250ms);
    EXPECT_TRUE(p_.service_running(intent));
    id_ = p_.owned(intent);
    EXPECT_TRUE(wireguard().tunnel(id_.tunnel).has_value());
    return intent;
  }
  pf::sim::WireGuardControl wireguard() { return pf::sim::WireGuardControl(sim().root()); }
  pf::sim::ServicesControl services() { return pf::sim::ServicesControl(sim().root()); }
  bool tunnel_gone() {
    return !wireguard().tunnel(id_.tunnel).has_value() && !services().state(id_.service).has_value();
  }
  void start_worker() {
    worker_.start(&p_);
    ASSERT_TRUE(worker_.asleep()) << "the worker never slept";
  }
  bool tick() { return worker_.tick(); }
  int finished() { return worker_.finished(); }
  bool task_absent() { return p_.task_absent(); }

  WindowsPlatform p_;
  OwnedIdentity id_;
  testing_routing::WorkerThread worker_;
  std::uint32_t owner_pid_ = 0;
};

TEST_F(RoutingWorkerTunnel, TheOwnerEndingRemovesTheTunnelAtTheNextTickAndCleansTheRecord) {
  register_task();
  const Json intent = live_tunnel();
  start_worker();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(wireguard().tunnel(id_.tunnel).has_value());
  ASSERT_TRUE(pf::sim::end_process(sim().root(), owner_pid_));
  EXPECT_EQ(finished(), 0);
  EXPECT_TRUE(tunnel_gone());
  EXPECT_TRUE(p_.config_absent(intent));
  const Json cleaned = p_.read_record();
  EXPECT_EQ(cleaned["phase"], "cleaned");
  EXPECT_EQ(cleaned["revision"], intent["revision"].get<int>() + 1);
  EXPECT_EQ(p_.read_pulse()["cleanup_verified"], true);
  EXPECT_TRUE(task_absent());
  EXPECT_TRUE(p_.no_orphans());
}

TEST_F(RoutingWorkerTunnel, AProcessReusingTheOwnersIdIsNotTheOwner) {
  live_tunnel();
  ASSERT_TRUE(pf::sim::end_process(sim().root(), owner_pid_));
  pf::sim::SimProcess reuse;
  reuse.pid = owner_pid_;
  reuse.name = "other.exe";
  reuse.creation_ticks = 133'500'000'000'000'777ull;
  ASSERT_EQ(pf::sim::add_process(sim().root(), reuse), owner_pid_);
  owner_pid_ = 0;
  worker_.start(&p_);
  EXPECT_EQ(finished(), 0);
  EXPECT_TRUE(tunnel_gone());
}

TEST_F(RoutingWorkerTunnel, AnUnverifiedRemovalLeavesTheRecordInStopAndTheTaskForTheNextStart) {
  register_task();
  const Json intent = live_tunnel();
  // The tunnel service ignores the stop control.
  services().never_settle(id_.service);
  auto recovered = std::async(std::launch::async, [&] { return recover_owned(&p_); });
  while (recovered.wait_for(0ms) != std::future_status::ready)
    if (pf::sim::clock_control().wait_for_sleepers(1, 50ms)) pf::sim::clock_control().advance(100ms);
  EXPECT_FALSE(recovered.get());
  const Json stopping = p_.read_record();
  EXPECT_EQ(stopping["phase"], "stop");
  EXPECT_EQ(stopping["revision"], intent["revision"].get<int>() + 1);

  // The worker the task starts finds the same: it exits 1 and everything stays.
  worker_.start(&p_);
  EXPECT_EQ(finished(), 1);
  EXPECT_EQ(p_.read_record(), stopping);
  EXPECT_FALSE(task_absent());
  EXPECT_TRUE(wireguard().tunnel(id_.tunnel).has_value());
  EXPECT_FALSE(p_.config_absent(intent));

  // Its next start, once the service stops, removes the tunnel and cleans the record.
  services().never_settle(id_.service, false);
  worker_.start(&p_);
  EXPECT_EQ(finished(), 0);
  EXPECT_TRUE(tunnel_gone());
  EXPECT_EQ(p_.read_record()["phase"], "cleaned");
  EXPECT_EQ(p_.read_record()["revision"], stopping["revision"].get<int>() + 1);
  EXPECT_EQ(p_.read_pulse()["cleanup_verified"], true);
  EXPECT_TRUE(task_absent());
}

}  // namespace
}  // namespace tavrin::net::routing
