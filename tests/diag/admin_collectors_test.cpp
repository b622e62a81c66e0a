// The elevated collectors on the simulated PC. The services collector: a
// stopped WMI is serious, a missing Event Log or a disabled service that
// still runs is nothing, and no answer at all is unavailable.
#include "diag/admin_collectors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_fixture.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"

namespace tavrin::diag::admin_collectors {
namespace {

namespace pf = platform;

class AdminServicesCollector : public testing::SimTest {
 protected:
  pf::sim::ServicesControl& services() {
    if (!control) control = std::make_unique<pf::sim::ServicesControl>(sim().root());
    return *control;
  }
  std::unique_ptr<pf::sim::ServicesControl> control;
};

TEST_F(AdminServicesCollector, AStockPcIsHealthyAndEveryServiceIsRead) {
  const DiagnosticCheckResult r = collect_services();
  EXPECT_TRUE(r.available) << r.reason;
  EXPECT_TRUE(r.findings.empty());
  ASSERT_EQ(r.detail["services"].size(), 9u);
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["status"], "running");
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["start_mode"], "auto");
}

TEST_F(AdminServicesCollector, AStoppedWmiIsSeriousAndAMissingEventLogIsNothing) {
  services().set_state("Winmgmt", pf::svc::stopped);
  services().uninstall("EventLog");
  const DiagnosticCheckResult r = collect_services();
  ASSERT_EQ(r.findings.size(), 1u);
  const Json& f = r.findings[0];
  EXPECT_EQ(f["finding_id"], "admin_services.winmgmt_not_running");
  EXPECT_EQ(f["severity"], "serious");
  EXPECT_EQ(f["admin_required_for_repair"], true);
  EXPECT_EQ(f["problem"],
            "The Windows Management Instrumentation service (Winmgmt) is not running (status: stopped, start "
            "mode: auto) \u2014 sensors, GPU usage and storage health all depend on WMI.");
  EXPECT_EQ(f["evidence"], (Json{"Winmgmt: status=stopped, start=auto"}));
  EXPECT_EQ(r.detail["services"]["EventLog"]["status"], "not_installed");
}

TEST_F(AdminServicesCollector, ADisabledServiceThatStillRunsIsNothingAndAStoppedEventLogIsSerious) {
  pf::sim::RegistryControl registry(sim().root());
  registry.poke(pf::reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\Winmgmt", "Start",
                pf::reg::dword_value(4));
  registry.poke(pf::reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\EventLog", "Start",
                pf::reg::dword_value(9));
  services().set_state("EventLog", pf::svc::paused);
  const DiagnosticCheckResult r = collect_services();
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["start_mode"], "disabled");
  EXPECT_EQ(r.detail["services"]["EventLog"]["start_mode"], 9);  // another number stays the number
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0]["finding_id"], "admin_services.eventlog_not_running");
  EXPECT_EQ(r.findings[0]["evidence"], (Json{"EventLog: status=paused, start=9"}));
}

TEST_F(AdminServicesCollector, NoServiceAnsweringIsUnavailable) {
  services().fail_manager(5);
  const DiagnosticCheckResult r = collect_services();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "service states not queryable even from the elevated context");
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["status"], "query_failed");
}

}  // namespace
}  // namespace tavrin::diag::admin_collectors
