// The elevated collectors of security state on the simulated PC. The stock
// machine is healthy; each finding comes from one change to it. The services
// collector: a stopped WMI is serious, a missing Event Log or a disabled
// service that still runs is nothing, and no answer at all is unavailable.
#include "diag/admin_collectors.h"

#include "core/winexec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/finding_ids.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/hresult.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/events_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::diag::admin_collectors {
namespace {

namespace pf = platform;
namespace wp = platform::winpath;

using testing::finding_ids;

// These tests run the security product, execution control and services collectors and check
// findings, detail and availability together. Registry values, WMI rows, events, tool scripts and
// service states are set through controls bound to the fixture's sim root, and a collector called
// afterwards reads them. An unreadable source leaves a null, a note or a failed status in the
// detail, and the unavailable results here come from runs where the sources all fail. The lookup
// by finding id returns a pointer into the result it was given, so that result must outlive it,
// and null if no finding has the id.
const Json* finding_of(const DiagnosticCheckResult& r, const std::string& id) {
  for (const Json& f : r.findings)
    if (f["finding_id"] == id) return &f;
  return nullptr;
}

constexpr const char* kRealtime = "SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection";
// Ends with a backslash, so a profile name can be appended directly.
constexpr const char* kFirewallPolicy =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
constexpr const char* kDefenderLog = "Microsoft-Windows-Windows Defender/Operational";

class AdminSecurityCollectors : public testing::SimTest {
 protected:
  // The services control is made on first use and kept, so the later state changes of a test go
  // through the same object. registry() instead makes a new control on each call.
  pf::sim::ServicesControl& services() {
    if (!control) control = std::make_unique<pf::sim::ServicesControl>(sim().root());
    return *control;
  }
  std::unique_ptr<pf::sim::ServicesControl> control;
  pf::sim::RegistryControl registry() { return pf::sim::RegistryControl(sim().root()); }
  // Each pair is a name and a raw product state. An empty list is a valid setup too: it means that
  // the query works and no product is registered.
  void av_products(const std::vector<std::pair<std::string, std::int64_t>>& products) {
    std::vector<pf::WmiRow> rows;
    for (const auto& [name, state] : products)
      rows.push_back(pf::WmiRow{{{"displayName", name}, {"productState", state}}});
    pf::sim::set_wmi_rows(sim().root(), "ROOT\\SecurityCenter2", "AntiVirusProduct", rows);
  }
};

TEST_F(AdminSecurityCollectors, AStockPcIsHealthyWithEverySourceRead) {
  const DiagnosticCheckResult security = collect_security_products();
  EXPECT_TRUE(security.available) << security.reason;
  EXPECT_TRUE(security.findings.empty()) << security.findings.size();
  // The raw state is kept next to the hint. 397568 is 0x61100 and counts as enabled, while the
  // next test uses 0x60100 and 0, which do not.
  EXPECT_EQ(
      security.detail["antivirus_products"],
      (Json::array({{{"name", "Windows Defender"}, {"product_state", 397568}, {"enabled_hint", true}}})));
  EXPECT_EQ(security.detail["firewall_profiles"],
            (Json{{"DomainProfile", 1}, {"StandardProfile", 1}, {"PublicProfile", 1}}));
  // An empty array means that the log was read and held no detection. A log that can't be read
  // gives null instead, as the test with failing sources shows.
  EXPECT_EQ(security.detail["defender_recent_detections_excerpt"], Json::array());
  const DiagnosticCheckResult execution = collect_execution_control();
  EXPECT_TRUE(execution.available) << execution.reason;
  EXPECT_TRUE(execution.findings.empty());
  EXPECT_EQ(execution.detail["applocker_rule_collections"], Json::object());  // no SrpV2 key: read, none
  EXPECT_EQ(execution.detail["wdac"], (Json{{"sipolicy_p7b", false}, {"active_cip_policies", 0}}));
}

TEST_F(AdminSecurityCollectors, DefenderOffUnprotectedProductsAndAnOffProfileAreWarnings) {
  registry().poke(pf::reg::hklm, kRealtime, "DisableRealtimeMonitoring", pf::reg::dword_value(1));
  // Both products must count as not enabled, since the finding needs a list in which no product
  // is.
  av_products({{"Avast Antivirus", 0x60100}, {"Old AV", 0}});
  registry().poke(pf::reg::hklm, std::string(kFirewallPolicy) + "DomainProfile", "EnableFirewall",
                  pf::reg::dword_value(0));
  // A missing value is not the same as a switched-off profile. PublicProfile becomes null in the
  // detail and stays out of the finding, which names only DomainProfile with its explicit 0.
  registry().erase_value(pf::reg::hklm, std::string(kFirewallPolicy) + "PublicProfile", "EnableFirewall");
  const DiagnosticCheckResult r = collect_security_products();
  EXPECT_EQ(finding_ids(r), (std::vector<std::string>{"admin_security_products.defender_realtime_off",
                                                      "admin_security_products.no_enabled_av",
                                                      "admin_security_products.firewall_profile_off"}));
  EXPECT_EQ((*finding_of(r, "admin_security_products.defender_realtime_off"))["admin_required_for_repair"],
            true);
  const Json& av = *finding_of(r, "admin_security_products.no_enabled_av");
  // All registered products are listed as evidence, with their states in hexadecimal.
  EXPECT_EQ(av["evidence"], (Json{"Avast Antivirus: productState=0x60100", "Old AV: productState=0x0"}));
  EXPECT_EQ(av["admin_required_for_repair"], false);
  const Json& fw = *finding_of(r, "admin_security_products.firewall_profile_off");
  EXPECT_EQ(fw["problem"], "The Windows Firewall is disabled for: DomainProfile.");
  EXPECT_EQ(fw["evidence"], (Json{"DomainProfile: EnableFirewall=0"}));
  EXPECT_EQ(r.detail["firewall_profiles"],
            (Json{{"DomainProfile", 0}, {"StandardProfile", 1}, {"PublicProfile", nullptr}}));
  EXPECT_EQ(r.detail["defender_realtime_disabled_value"], 1);
}

TEST_F(AdminSecurityCollectors, NoRegisteredProductIsNothingAndDetectionsAreInfo) {
  // An empty product list must not be reported as "no enabled antivirus": that finding is for
  // products that are registered but not enabled.
  av_products({});
  pf::sim::SimEvent detection;
  detection.id = 1116;
  detection.provider = "Microsoft-Windows-Windows Defender";
  // An age and not a fixed time, so the detection is just as recent in every run.
  detection.age_s = 60;
  detection.data = {{"Threat Name", "HackTool:Win32/Presentmon"},
                    {"Path", "file:_C:\\Tools\\PresentMon.exe"}};
  pf::sim::set_event_log(sim().root(), kDefenderLog, {detection});
  const DiagnosticCheckResult r = collect_security_products();
  EXPECT_EQ(finding_ids(r), (std::vector<std::string>{"admin_security_products.defender_recent_detections"}));
  EXPECT_EQ(r.findings[0]["severity"], "info");
  // The text form's first eight lines: the header of the newest event.
  const Json& lines = r.detail["defender_recent_detections_excerpt"];
  // An ASSERT, because the lines are read by index right after it.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Event[0]:");
  EXPECT_EQ(lines[4], "Event ID: 1116");
  // The evidence comes from the same excerpt: its second line names the channel the event was
  // stored in.
  EXPECT_EQ(r.findings[0]["evidence"][1], "Log Name: Microsoft-Windows-Windows Defender/Operational");
  EXPECT_EQ(r.detail["antivirus_products"], Json::array());
}

TEST_F(AdminSecurityCollectors, EverySourceFailingIsUnavailableAndAHungQueryCostsItsLimit) {
  // Each call adds one more fault and the earlier ones stay in force, so the real-time key and the
  // three firewall profiles are all closed together.
  auto deny = [&](const std::string& path) {
    pf::sim::RegFault f;
    f.op = pf::sim::RegFaultOp::open_read;
    f.path = path;
    registry().inject(f);
  };
  deny(kRealtime);
  for (const char* p : {"DomainProfile", "StandardProfile", "PublicProfile"})
    deny(std::string(kFirewallPolicy) + p);
  // The registry alone is not enough to make the result unavailable, so the WMI query and the
  // event log tool are made to fail as well.
  pf::sim::fail_wmi_query(sim().root(), "AntiVirusProduct", pf::hr::wbem_e_failed);
  pf::sim::ToolScript denied;
  denied.std_error = "Failed to read events. Access is denied.\r\n";
  denied.exit_code = 5;
  pf::sim::script_tool(sim().root(), "wevtutil", denied);
  const DiagnosticCheckResult r = collect_security_products();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason,
            "no security-state source was readable (registry, SecurityCenter2 and the Defender event log all "
            "failed)");
  // The note carries the injected wbem_e_failed as a hexadecimal code, so the cause is not lost
  // when the whole collector is unavailable.
  EXPECT_EQ(r.detail["securitycenter_note"], "WMI query failed: 0x80041001");
  EXPECT_TRUE(r.detail["defender_recent_detections_excerpt"].is_null());
}

TEST_F(AdminSecurityCollectors, AppLockerRulesSrpWdacAndControlledFolders) {
  const std::string srp = "SOFTWARE\\Policies\\Microsoft\\Windows\\SrpV2";
  // The Dll collection has a mode but no rules, and the Exe collection gets three rule subkeys.
  // The evidence therefore reads 'Dll': 0 and 'Exe': 3: the numbers are rule counts, not
  // enforcement modes.
  registry().poke(pf::reg::hklm, srp + "\\Dll\\", "EnforcementMode", pf::reg::dword_value(0));
  for (const char* rule : {"{a}", "{b}", "{c}"})
    registry().poke(pf::reg::hklm, srp + "\\Exe\\" + rule, "Value", pf::reg::sz_value("<FilePathRule/>"));
  registry().poke(pf::reg::hklm, "SOFTWARE\\Policies\\Microsoft\\Windows\\Safer\\CodeIdentifiers",
                  "DefaultLevel", pf::reg::dword_value(0));
  const std::string ci = core::winexec::system32_tool({"CodeIntegrity"});
  // The extension is in capitals and must still be recognised, while the text file beside it is
  // ignored. That gives the one active policy in the evidence.
  testing::put(wp::join(ci, "CiPolicies\\Active\\{5E3F2B1A}.CIP"), "policy");
  testing::put(wp::join(ci, "CiPolicies\\Active\\notes.txt"), "not a policy");
  const std::string cfa =
      "SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";
  // The value 2 is audit mode, which is reported as info only; the value 1 further down blocks and
  // becomes a warning.
  registry().poke(pf::reg::hklm, cfa, "EnableControlledFolderAccess", pf::reg::dword_value(2));
  // AppLocker rules have an effect only while this service runs, so stopping it lowers the finding
  // to info without removing it.
  services().set_state("AppIDSvc", pf::svc::stopped);

  DiagnosticCheckResult r = collect_execution_control();
  EXPECT_EQ(finding_ids(r),
            (std::vector<std::string>{"admin_execution_control.applocker_configured",
                                      "admin_execution_control.srp_default_disallow",
                                      "admin_execution_control.wdac_policy_present",
                                      "admin_execution_control.controlled_folder_access_on"}));
  // A reference into r.findings, valid only until r is assigned again below.
  const Json& applocker = r.findings[0];
  EXPECT_EQ(applocker["severity"], "info");  // the enforcement service is not running
  EXPECT_EQ(applocker["evidence"],
            (Json{"rule collections: {'Dll': 0, 'Exe': 3}", "AppIDSvc (enforcement service): stopped"}));
  EXPECT_EQ(r.findings[2]["evidence"], (Json{"SiPolicy.p7b present: False", "active .cip policies: 1"}));
  EXPECT_EQ(r.findings[3]["severity"], "info");
  EXPECT_EQ(r.findings[3]["evidence"], (Json{"EnableControlledFolderAccess = 2 (audit)"}));

  // Two things change before the second run, the service and the folder access mode, and each
  // raises the severity of its own finding. The number and order of the findings stay the same, so
  // the indexes 0 and 3 still fit.
  services().set_state("AppIDSvc", pf::svc::running);
  registry().poke(pf::reg::hklm, cfa, "EnableControlledFolderAccess", pf::reg::dword_value(1));
  r = collect_execution_control();
  EXPECT_EQ(r.findings[0]["severity"], "warning");
  EXPECT_EQ(r.findings[3]["severity"], "warning");
  EXPECT_EQ(
      r.findings[3]["problem"],
      "Controlled Folder Access is enabled (block mode) \u2014 in block mode it can silently stop Tavrin "
      "writing its settings and results.");
  // The value 0 means off, so that finding goes away and the other three of the four remain.
  registry().poke(pf::reg::hklm, cfa, "EnableControlledFolderAccess", pf::reg::dword_value(0));
  EXPECT_EQ(finding_ids(collect_execution_control()).size(), 3u);
}

TEST_F(AdminSecurityCollectors, CollectionsWithoutRulesAndAPolicyFileAlone) {
  const std::string srp = "SOFTWARE\\Policies\\Microsoft\\Windows\\SrpV2";
  // Both collections have an enforcement mode but no rule. They are listed with a count of 0 and
  // do not lead to the AppLocker finding, which needs at least one rule.
  registry().poke(pf::reg::hklm, srp + "\\Exe", "EnforcementMode", pf::reg::dword_value(1));
  registry().poke(pf::reg::hklm, srp + "\\Script", "EnforcementMode", pf::reg::dword_value(1));
  // The single policy file is enough for the finding, even with no .cip policy on the machine.
  testing::put(core::winexec::system32_tool({"CodeIntegrity", "SiPolicy.p7b"}), "policy");
  const DiagnosticCheckResult r = collect_execution_control();
  EXPECT_EQ(finding_ids(r), (std::vector<std::string>{"admin_execution_control.wdac_policy_present"}));
  EXPECT_EQ(r.detail["applocker_rule_collections"], (Json{{"Exe", 0}, {"Script", 0}}));
  EXPECT_EQ(r.findings[0]["evidence"], (Json{"SiPolicy.p7b present: True", "active .cip policies: 0"}));
}

class AdminServicesCollector : public testing::SimTest {
 protected:
  // Made on first use and then reused for the rest of the test.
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
  // The detail lists all nine services even when nothing is wrong, so a healthy result still shows
  // what was read.
  ASSERT_EQ(r.detail["services"].size(), 9u);
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["status"], "running");
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["start_mode"], "auto");
}

TEST_F(AdminServicesCollector, AStoppedWmiIsSeriousAndAMissingEventLogIsNothing) {
  services().set_state("Winmgmt", pf::svc::stopped);
  // Removing the service differs from stopping it: its status becomes "not_installed", which is
  // recorded in the detail but is no finding. Only the stopped Winmgmt is left to report.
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
  // Only the start mode changes, and the service keeps running. A disabled service is therefore
  // shown as such in the detail without a finding.
  registry.poke(pf::reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\Winmgmt", "Start",
                pf::reg::dword_value(4));
  // 9 is not a start mode with a name, so the detail and the evidence must show the number itself.
  registry.poke(pf::reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\EventLog", "Start",
                pf::reg::dword_value(9));
  // Paused is used instead of stopped to show that the finding covers a service that is not
  // running, not just one that was stopped.
  services().set_state("EventLog", pf::svc::paused);
  const DiagnosticCheckResult r = collect_services();
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["start_mode"], "disabled");
  EXPECT_EQ(r.detail["services"]["EventLog"]["start_mode"], 9);  // another number stays the number
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0]["finding_id"], "admin_services.eventlog_not_running");
  EXPECT_EQ(r.findings[0]["evidence"], (Json{"EventLog: status=paused, start=9"}));
}

TEST_F(AdminServicesCollector, NoServiceAnsweringIsUnavailable) {
  // With the service manager failing, no state is known. The status must read "query_failed" and
  // not "stopped", so that a failed query is not mistaken for a stopped service.
  services().fail_manager(5);
  const DiagnosticCheckResult r = collect_services();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "service states not queryable even from the elevated context");
  EXPECT_EQ(r.detail["services"]["Winmgmt"]["status"], "query_failed");
}

}  // namespace
}  // namespace tavrin::diag::admin_collectors
