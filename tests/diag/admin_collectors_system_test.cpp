// The elevated collectors of the machine's own state on the simulated PC:
// device problem codes and driver signing through the stand-in PowerShell,
// the program's permissions, the protected event logs through the stand-in
// wevtutil, firewall rules and listeners, and the runtime registrations. The
// stock machine is healthy; each finding comes from one change to it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/winexec.h"
#include "diag/admin_collectors.h"
#include "support/finding_ids.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/hresult.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/events_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::diag::admin_collectors {
namespace {

namespace pf = platform;
namespace wp = platform::winpath;

using testing::finding_ids;

// Tests of the system-state collectors shape the simulated machine (WMI rows, a tool's output, a
// DACL, registry values, TCP listeners), run a collector and compare its findings, its detail
// object and its available flag. Changes are stored under the fixture's sim root, so a test can
// alter the machine and collect again to see the new state. Finding ids are mostly compared as a
// whole list, which makes their order part of the check. A failed source shows up as a note or a
// false "ok" in the detail, or, when nothing useful is left to read, as an unavailable result with
// a reason. The JSON parsing helpers are also called directly on literal input.
pf::WmiRow device(const std::string& name, const std::string& id, std::int64_t code) {
  return pf::WmiRow{
      {{"Name", name}, {"DeviceID", id}, {"PNPClass", "USB"}, {"ConfigManagerErrorCode", code}}};
}

// A new registry control is returned by value on each call. The pokes it makes belong to the sim
// root and not to the object, so a temporary is enough and the next collector call still reads
// them.
class AdminSystemCollectors : public testing::SimTest {
 protected:
  pf::sim::RegistryControl registry() { return pf::sim::RegistryControl(sim().root()); }
  void devices(const std::vector<pf::WmiRow>& rows) {
    pf::sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_PnPEntity", rows);
  }
  // The script answers the tool whatever its arguments are. Once wevtutil is scripted, all log
  // queries of collect_event_logs receive the same text, which is how one script below leads to
  // four findings.
  void script(const std::string& tool, const std::string& out, std::uint32_t exit_code = 0) {
    pf::sim::ToolScript s;
    s.std_output = out;
    s.exit_code = exit_code;
    pf::sim::script_tool(sim().root(), tool, s);
  }
};

// ---- admin_pnp_devices

TEST_F(AdminSystemCollectors, AStockPcHasNoProblemDeviceAndASignedDisplayDriver) {
  const DiagnosticCheckResult r = collect_pnp_devices();
  // Checked before the findings, because an empty list alone could also come from a query that
  // failed.
  EXPECT_TRUE(r.available) << r.reason;
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["problem_device_count"], 0);
  EXPECT_EQ(
      r.detail["display_drivers"],
      (Json::array({{{"name", "NVIDIA GeForce RTX 4070"}, {"version", "32.0.15.6094"}, {"signed", true}}})));
}

// The cap applies to the findings and not to the count: ten problem rows give problem_device_count
// 10 but only eight findings.
TEST_F(AdminSystemCollectors, TenProblemDevicesGiveEightFindingsAndTheirCount) {
  std::vector<pf::WmiRow> rows;
  for (int i = 0; i < 9; ++i)
    rows.push_back(
        device("Gamepad " + std::to_string(i), "HID\\VID_045E&PID_0B12\\" + std::to_string(i), 28));
  // Inserted in front so that it becomes findings[0], since the findings follow the order of the
  // rows. Its DeviceID is 61 characters long, so the finding id loses the first 21,
  // "PCI\VEN_1CD7&DEV_0010", and starts at the "&" before SUBSYS.
  rows.insert(rows.begin(),
              device("Capture card", "PCI\\VEN_1CD7&DEV_0010&SUBSYS_00000000&REV_00\\4&2B1F3C7&0&00E0", 52));
  devices(rows);
  const DiagnosticCheckResult r = collect_pnp_devices();
  ASSERT_TRUE(r.available) << r.reason;
  EXPECT_EQ(r.detail["problem_device_count"], 10);
  ASSERT_EQ(r.findings.size(), 8u);
  const Json& first = r.findings[0];
  // The last 40 characters, each outside letters, digits, "-" and "_" as "_".
  EXPECT_EQ(first["finding_id"], "admin_pnp_devices.problem._SUBSYS_00000000_REV_00_4_2B1F3C7_0_00E0");
  EXPECT_EQ(first["problem"],
            "Device 'Capture card' reports PnP problem code 52 (driver signature problem).");
  // The evidence keeps the whole DeviceID with its original separators; only the finding id is
  // shortened and rewritten.
  EXPECT_EQ(
      first["evidence"],
      (Json{"Capture card | PCI\\VEN_1CD7&DEV_0010&SUBSYS_00000000&REV_00\\4&2B1F3C7&0&00E0 | code 52"}));
  // This DeviceID has 23 characters, fewer than 40, so nothing is cut and just the backslashes and
  // the "&" turn into "_".
  EXPECT_EQ(r.findings[1]["finding_id"], "admin_pnp_devices.problem.HID_VID_045E_PID_0B12_0");
  EXPECT_EQ(r.findings[1]["problem"],
            "Device 'Gamepad 0' reports PnP problem code 28 (drivers not installed).");
}

TEST_F(AdminSystemCollectors, OneDeviceAnUnsignedDriverAndAFailedQuery) {
  // Code 99 has no text of its own. The device must still be reported, with "unknown problem" in
  // place of an explanation.
  devices({device("Mystery", "ROOT\\UNKNOWN\\0000", 99)});
  pf::sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_PnPSignedDriver",
                        {pf::WmiRow{{{"DeviceName", "Modded GPU"},
                                     {"DeviceClass", "DISPLAY"},
                                     {"DriverVersion", "31.0.1"},
                                     {"IsSigned", false}}}});
  DiagnosticCheckResult r = collect_pnp_devices();
  // Device findings come before the driver finding, and both come from one collect call although
  // two WMI classes are read.
  EXPECT_EQ(finding_ids(r), (std::vector<std::string>{"admin_pnp_devices.problem.ROOT_UNKNOWN_0000",
                                                      "admin_pnp_devices.unsigned_display_driver"}));
  EXPECT_EQ(r.findings[0]["problem"], "Device 'Mystery' reports PnP problem code 99 (unknown problem).");
  EXPECT_EQ(r.findings[1]["problem"], "The display driver for 'Modded GPU' is NOT signed.");
  EXPECT_EQ(r.findings[1]["evidence"], (Json{"Modded GPU 31.0.1 IsSigned=False"}));
  EXPECT_EQ(r.detail["problem_device_count"], 1);

  pf::sim::fail_wmi_query(sim().root(), "Win32_PnPEntity", pf::hr::wbem_e_failed);
  r = collect_pnp_devices();
  EXPECT_FALSE(r.available);
  // rfind with position 0 is a starts-with test: the prefix is fixed while the error text after it
  // may vary.
  EXPECT_EQ(r.reason.rfind("CIM device query failed: ", 0), 0u) << r.reason;

  // Setting the result back to s_ok lifts the injected failure, so the next result depends on the
  // script alone. The scripted text is an object cut off after its first key: the tool ends with
  // code 0, yet its output is no JSON, and the reason must say "unparsable" and not "query
  // failed".
  pf::sim::fail_wmi_query(sim().root(), "Win32_PnPEntity", pf::hr::s_ok);
  script("powershell", "{\"Name\": ");
  r = collect_pnp_devices();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason.rfind("CIM device output unparsable: ", 0), 0u) << r.reason;
}

TEST_F(AdminSystemCollectors, TheShapesConvertToJsonPrintsAreRead) {
  // An empty rows value means that the output must be refused with an error text; zero means that
  // it was understood and holds no device.
  struct Case {
    std::string output;
    std::optional<std::size_t> rows;
  };
  // Blank output is zero rows, not an error. One object without an array counts as one row,
  // because ConvertTo-Json prints a single piped item that way, and a UTF-8 byte order mark in
  // front is skipped. The last two are refused: the first is no JSON at all, and 42 is valid JSON
  // but neither an object nor an array.
  const Case cases[] = {
      {"", 0},
      {"  \r\n", 0},
      {"{\"Name\":\"Pad\",\"DeviceID\":\"X\",\"ConfigManagerErrorCode\":22}\r\n", 1},
      {"\xEF\xBB\xBF[{\"Name\":\"A\"},{\"Name\":\"B\"}]\r\n", 2},
      {"[]", 0},
      {"Get-CimInstance : Access denied", std::nullopt},
      {"42", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<Json> rows = cim_rows(c.output, error);
    // This has to be an ASSERT: past it, rows being set means that c.rows is set too, so reading
    // *c.rows below is valid.
    ASSERT_EQ(rows.has_value(), c.rows.has_value()) << c.output;
    if (rows) {
      EXPECT_EQ(rows->size(), *c.rows) << c.output;
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  std::vector<Json> findings;
  // Absent fields must not be read as bad news. A driver without a name becomes "?", and one
  // without IsSigned gets null, which is different from false and so gives no finding.
  const Json drivers =
      display_drivers(Json::array({{{"DriverVersion", "1.0"}}, {{"DeviceName", "GPU"}}}), findings);
  EXPECT_EQ(drivers[0], (Json{{"name", "?"}, {"version", "1.0"}, {"signed", nullptr}}));
  EXPECT_TRUE(findings.empty());  // only a driver that says it is unsigned is a finding
  // A code that is not a number is reported as -1 and does not drop the row. With no name or
  // DeviceID either, the text falls back to "unknown device", spelled with "_" in the finding id.
  const std::vector<Json> odd = device_findings(Json::array({{{"ConfigManagerErrorCode", "x"}}}));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0]["finding_id"], "admin_pnp_devices.problem.unknown_device");
  EXPECT_EQ(odd[0]["problem"], "Device 'unknown device' reports PnP problem code -1 (unknown problem).");
}

// ---- admin_acl

class AdminAclCollector : public AdminSystemCollectors {
 protected:
  // The program's own executable, installed where the program runs from.
  void SetUp() override {
    // The base runs first so that the simulated machine is ready before the executable is written
    // into it.
    AdminSystemCollectors::SetUp();
    // Two bytes are enough, as these tests look at the file's DACL and not at its content.
    testing::put(core::paths::exe_path(), "MZ");
  }
  // A failed ASSERT returns from this helper only; the test that called it carries on with the
  // DACL unchanged.
  void set_dacl(const std::string& path, const std::string& sddl) {
    auto sd = pf::sddl_to_security_descriptor(sddl);
    ASSERT_TRUE(sd.ok()) << sddl;
    ASSERT_EQ(pf::files().set_file_security(path, pf::security_info::dacl, sd.value), 0u) << path;
  }
  // Present and null together describe a NULL DACL, which grants everyone full access. An empty
  // DACL would be the opposite and grant nobody anything, so both flags are needed.
  void null_dacl(const std::string& path) {
    pf::SecurityDescriptor sd;
    sd.dacl_present = true;
    sd.dacl_null = true;
    ASSERT_EQ(pf::files().set_file_security(path, pf::security_info::dacl, sd), 0u) << path;
  }
};

TEST_F(AdminAclCollector, TheProgramsFilesAreReadAndAStockInstallIsHealthy) {
  const std::optional<std::string> local = local_appdata();
  ASSERT_TRUE(local.has_value());
  testing::mkdirs(wp::join(*local, "Tavrin"));
  const DiagnosticCheckResult r = collect_acl();
  EXPECT_TRUE(r.available) << r.reason;
  EXPECT_TRUE(r.findings.empty()) << r.findings.size();
  for (const char* label : {"executable", "executable_dir", "data_dir"}) {
    // The keys are tested before they are read: r is const, and operator[] of a const nlohmann
    // value must not be given a missing key.
    ASSERT_TRUE(r.detail.contains(label) && r.detail[label].contains("everyone_writable")) << r.detail.dump();
    EXPECT_EQ(r.detail[label]["everyone_writable"], false) << label << r.detail.dump();
    // A count above zero shows that entries were really read, so the false above is not just the
    // result of an empty list.
    EXPECT_GT(r.detail[label]["ace_count"].get<int>(), 0) << label;
  }
}

TEST_F(AdminAclCollector, ANullDaclOrEveryoneWriteOnTheProgramIsSeriousAndOnTheDataFolderOnlyRecorded) {
  const std::string exe = core::paths::exe_path();
  const std::string data = wp::join(*local_appdata(), "Tavrin");
  testing::mkdirs(data);
  // Three cases are set up at once: a NULL DACL on the program's folder, an explicit DACL with a
  // writing entry for Everyone (WD) on the executable, and a NULL DACL on the data folder.
  null_dacl(wp::parent(exe));
  set_dacl(exe, "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x100116;;;WD)");
  null_dacl(data);
  const DiagnosticCheckResult r = collect_acl();
  // The data folder is missing from the list although its DACL is as open as that of the program's
  // folder. The executable comes before its folder, whatever order the DACLs were set in.
  ASSERT_EQ(finding_ids(r), (std::vector<std::string>{"admin_acl.world_writable.executable",
                                                      "admin_acl.null_dacl.executable_dir"}));
  EXPECT_EQ(r.findings[1]["problem"],
            "Tavrin's executable dir has a NULL DACL \u2014 every user on this PC has full control of it.");
  EXPECT_EQ(r.findings[1]["severity"], "serious");
  EXPECT_EQ(
      r.findings[0]["problem"],
      "Tavrin's executable grants WRITE access to Everyone \u2014 any local user or malware could replace "
      "the program Tavrin runs as.");
  EXPECT_EQ(r.detail["executable"]["ace_count"], 3);
  EXPECT_EQ(r.detail["data_dir"]["dacl"], "NULL (no protection)");

  // The new DACL replaces the NULL one, and a second collect call must now report Everyone's write
  // entry as a flag in the detail.
  set_dacl(data, "D:(A;OICI;FA;;;SY)(A;OICI;FW;;;WD)");
  EXPECT_EQ(collect_acl().detail["data_dir"]["everyone_writable"], true);
}

TEST_F(AdminAclCollector, AnEveryoneEntryWithoutWriteRightsOrADenyIsNothing) {
  // Everyone gets read and execute, then a deny entry for full access. The deny mask includes the
  // write rights, so a check that looked at masks without the entry's type would wrongly report
  // it.
  set_dacl(core::paths::exe_path(), "D:(A;;FA;;;SY)(A;;FRFX;;;WD)(D;;FA;;;WD)");
  const DiagnosticCheckResult r = collect_acl();
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["executable"]["everyone_writable"], false);
}

// The profile is picked through the virtual function, so the machine starts without a Local
// AppData folder, while the inherited SetUp still installs the executable.
class NoLocalAppData : public AdminAclCollector {
  std::string profile() const override { return "no-local-appdata"; }
};

TEST_F(NoLocalAppData, TheDataFolderIsLeftOutAndNeverTakenFromTheEnvironment) {
  const std::string elsewhere = "C:\\Users\\Public\\Elsewhere";
  // The folder really exists and the variable points to it. A fallback to the environment would
  // therefore succeed and show up as a data_dir entry.
  testing::mkdirs(elsewhere);
  ASSERT_EQ(pf::environment().set_environment_variable("LOCALAPPDATA", std::string_view(elsewhere)), 0u);
  EXPECT_FALSE(local_appdata().has_value());
  const DiagnosticCheckResult r = collect_acl();
  EXPECT_TRUE(r.available) << r.reason;
  // A folder that can't be resolved drops its label and nothing else: the collector stays
  // available and the program's folder is still read.
  EXPECT_FALSE(r.detail.contains("data_dir")) << r.detail.dump();
  EXPECT_TRUE(r.detail.contains("executable_dir"));
}

// ---- admin_event_logs

pf::sim::SimEvent event(std::uint32_t id, const std::string& provider,
                        std::vector<std::pair<std::string, std::string>> data) {
  pf::sim::SimEvent e;
  e.id = id;
  e.provider = provider;
  // An age instead of a time stamp keeps the event equally recent whenever the test runs.
  e.age_s = 120;
  e.data = std::move(data);
  return e;
}

TEST_F(AdminSystemCollectors, EventLogsOfAStockPcAreReadWithoutFindings) {
  const DiagnosticCheckResult r = collect_event_logs();
  EXPECT_TRUE(r.available) << r.reason;
  EXPECT_TRUE(r.findings.empty());
  const Json& queries = r.detail["queries"];
  ASSERT_EQ(queries.size(), 7u);
  // A query that worked and found nothing has ok true and an empty excerpt, so it can be told
  // apart from a failed one, which has ok false.
  EXPECT_EQ(queries["whea"], (Json{{"ok", true}, {"events_seen", 0}, {"excerpt", Json::array()}}));
  EXPECT_EQ(queries["applocker_exe_dll"]["ok"], true);
}

TEST_F(AdminSystemCollectors, WheaAndCrashReportsNamingTheProgramAreFindingsAndTheDisplayLogIsEvidenceOnly) {
  // The display event names tavrin.exe on purpose: it must be counted in the detail without
  // leading to a finding.
  pf::sim::set_event_log(
      sim().root(), "System",
      {event(18, "Microsoft-Windows-WHEA-Logger", {{"ErrorSource", "3"}}),
       event(4101, "Display", {{"Message", "Display driver stopped responding: tavrin.exe"}})});
  // Only the first of these events names the program, so the error-reporting event gives no
  // finding even though it was read.
  pf::sim::set_event_log(
      sim().root(), "Application",
      {event(1000, "Application Error", {{"AppName", "tavrin.exe"}, {"Module", "ntdll.dll"}}),
       event(1001, "Windows Error Reporting", {{"Bucket", "12345"}})});
  const DiagnosticCheckResult r = collect_event_logs();
  EXPECT_EQ(finding_ids(r),
            (std::vector<std::string>{"admin_event_logs.tavrin_crash_reports.application_error",
                                      "admin_event_logs.hardware_errors"}));
  const Json& queries = r.detail["queries"];
  EXPECT_EQ(queries["whea"]["events_seen"], 1);
  EXPECT_EQ(queries["display"]["events_seen"], 1);
  // The line is compared with "Date: " plus its own text from the seventh character on. That
  // checks the six-character prefix without fixing the date, which differs from run to run.
  EXPECT_EQ(queries["whea"]["excerpt"][3],
            "Date: " + queries["whea"]["excerpt"][3].get<std::string>().substr(6));
  EXPECT_EQ(r.findings[1]["evidence"][2], "Source: Microsoft-Windows-WHEA-Logger");
  // No excerpt line names the program (the description is further down): all of them are the evidence.
  EXPECT_EQ(r.findings[0]["evidence"].size(), 8u);
}

TEST_F(AdminSystemCollectors, TheLinesNamingTheProgramAreTheEvidenceAndNoChannelIsUnavailable) {
  // The name is spelled "Tavrin.exe" here and "tavrin.exe" in the test above, and both must be
  // found, so the match ignores case.
  script("wevtutil",
         "Event[0]:\r\n  Log Name: Application\r\n  Source: Application Error\r\nFaulting application name: "
         "Tavrin.exe, version: 1.4.0\r\nFaulting module name: ntdll.dll\r\n\r\n");
  DiagnosticCheckResult r = collect_event_logs();
  // Four of the seven queries turn the same text into a finding.
  EXPECT_EQ(finding_ids(r),
            (std::vector<std::string>{"admin_event_logs.tavrin_crash_reports.application_error",
                                      "admin_event_logs.tavrin_crash_reports.windows_error_reporting",
                                      "admin_event_logs.hardware_errors",
                                      "admin_event_logs.applocker_blocked_tavrin"}));
  EXPECT_EQ(r.findings[0]["evidence"], (Json{"Faulting application name: Tavrin.exe, version: 1.4.0"}));
  EXPECT_EQ(r.findings[3]["severity"], "serious");
  // The scripted text has five lines with content, from "Event[0]:" to the module name; the blank
  // line at the end is not counted.
  EXPECT_EQ(r.detail["queries"]["display"]["excerpt"].size(), 5u);  // evidence in the detail only

  // An exit code other than zero fails every query at once, and only that makes the collector
  // unavailable. The next test shows that one failed channel is not enough.
  script("wevtutil", "", 15007);
  r = collect_event_logs();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "no event-log channel was queryable");
  EXPECT_EQ(r.detail["queries"]["whea"]["ok"], false);
}

TEST_F(AdminSystemCollectors, AProtectedChannelAnUnelevatedCallerMayNotReadIsAFailedQuery) {
  // No script is set here, so the simulated wevtutil answers by the caller's rights: the AppLocker
  // channel is refused while the Application log can still be read.
  pf::sim::RegistryControl(sim().root()).set_elevated(false);
  const DiagnosticCheckResult r = collect_event_logs();
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.detail["queries"]["applocker_exe_dll"]["ok"], false);
  EXPECT_EQ(r.detail["queries"]["application_error"]["ok"], true);
}

// ---- admin_firewall_ports

constexpr const char* kRules =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

TEST_F(AdminSystemCollectors, ActiveBlockRulesNamingTheProgramAreFindingsAndRulesAreCut) {
  // The common end of the rules names the program and has a "|" on both sides, so it can follow
  // any field.
  const std::string app = "|App=C:\\Program Files\\Tavrin\\tavrin.exe|Name=Tavrin|";
  // The first two rules are the only ones that are both active and blocking, one for each
  // direction. The third is switched off and the fourth allows, so these count as rules of the
  // program but not as findings.
  registry().poke(pf::reg::hklm, kRules, "{1}",
                  pf::reg::sz_value("v2.31|Action=Block|Active=TRUE|Dir=In" + app));
  registry().poke(pf::reg::hklm, kRules, "{2}",
                  pf::reg::sz_value("v2.31|Action=Block|Active=TRUE|Dir=Out" + app));
  registry().poke(pf::reg::hklm, kRules, "{3}",
                  pf::reg::sz_value("v2.31|Action=Block|Active=FALSE|Dir=In" + app));
  registry().poke(pf::reg::hklm, kRules, "{4}",
                  pf::reg::sz_value("v2.31|Action=Allow|Active=TRUE|Dir=In" + app));
  registry().poke(pf::reg::hklm, kRules, "{5}", pf::reg::dword_value(1));  // not text: skipped
  // The 600 filler characters push the program's name past position 636, well beyond the 240
  // characters that are kept. The rule is found only if the full text is searched before it is
  // cut.
  const std::string long_rule = "v2.31|Action=Allow|Active=TRUE|Desc=" + std::string(600, 'x') + app;
  registry().poke(pf::reg::hklm, kRules, "{6}", pf::reg::sz_value(long_rule));
  // The names run from {70} to {73}. With {1}, {2}, {3}, {4} and {6} that makes nine text rules,
  // one more than the eight the detail keeps.
  for (int i = 0; i < 4; ++i)
    registry().poke(pf::reg::hklm, kRules, "{7" + std::to_string(i) + "}",
                    pf::reg::sz_value("v2.31|Action=Allow|Active=TRUE|Dir=In" + app));
  const DiagnosticCheckResult r = collect_firewall_ports();
  ASSERT_TRUE(r.available) << r.reason;
  // Each blocking rule gives its own finding, so the same id appears twice.
  ASSERT_EQ(finding_ids(r), (std::vector<std::string>(2, "admin_firewall_ports.firewall_blocks_tavrin")));
  EXPECT_EQ(r.findings[0]["evidence"], (Json{"v2.31|Action=Block|Active=TRUE|Dir=In" + app}));
  EXPECT_EQ(r.detail["tavrin_rule_count"], 9);
  ASSERT_EQ(r.detail["tavrin_rules"].size(), 8u);
  // The number value {5} was skipped, which puts {6} fifth, at index 4.
  EXPECT_EQ(r.detail["tavrin_rules"][4], long_rule.substr(0, 240));
  EXPECT_TRUE(r.detail["tavrin_port"].is_null());
  EXPECT_TRUE(r.detail["tavrin_port_owner"].is_null());
  EXPECT_EQ(r.detail["tavrin_port_note"].get<std::string>().rfind("not attested: ", 0), 0u);
}

TEST_F(AdminSystemCollectors, LoopbackListenersAreSortedByPortAndASourceThatFailsIsNoted) {
  // Port 9000 is added before 81 so that the sorting is really tested, and one listener is IPv6 to
  // cover both address families.
  pf::sim::add_tcp_listener(sim().root(), {pf::net::af_inet, "127.0.0.1", 9000, 4242});
  pf::sim::add_tcp_listener(sim().root(), {pf::net::af_inet6, "::1", 81, 4242});
  pf::sim::add_tcp_listener(sim().root(), {pf::net::af_inet, "192.168.1.20", 80, 4242});
  DiagnosticCheckResult r = collect_firewall_ports();
  // This refers into r.detail, so it must not be used once r is assigned again below.
  const Json& listeners = r.detail["loopback_listeners"];
  ASSERT_TRUE(listeners.is_array()) << r.detail.dump();
  std::vector<int> ports;
  for (const Json& l : listeners) ports.push_back(l["port"].get<int>());
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  // Ports are looked up one by one instead of comparing the whole list, which leaves room for
  // listeners the stock machine has itself.
  EXPECT_NE(std::find(ports.begin(), ports.end(), 81), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), 9000), ports.end());
  EXPECT_EQ(std::find(ports.begin(), ports.end(), 80), ports.end());  // not a loopback or wildcard address
  EXPECT_LE(listeners.size(), 40u);

  // At first only the listener table fails. The firewall rules can still be read, so the result
  // stays available with a null list and a note.
  pf::sim::fail_tcp_listeners(sim().root(), 5);
  r = collect_firewall_ports();
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.detail["loopback_listeners"].is_null());
  EXPECT_TRUE(r.detail["listeners_note"].is_string());

  // The listener failure is still in force, so closing the rule key as well leaves no source at
  // all, and only now is the result unavailable.
  pf::sim::RegFault denied;
  denied.op = pf::sim::RegFaultOp::open_read;
  denied.path = kRules;
  registry().inject(denied);
  r = collect_firewall_ports();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "neither the listener table nor the firewall rule store was readable");
  EXPECT_TRUE(r.detail["firewall_rules_note"].is_string());
}

// ---- admin_dependencies

constexpr const char* kWebView2Wow64 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

TEST_F(AdminSystemCollectors, ARegisteredRuntimeIsHealthyAndAMissingOneIsAWarning) {
  DiagnosticCheckResult r = collect_dependencies();
  EXPECT_TRUE(r.available) << r.reason;
  EXPECT_TRUE(r.findings.empty());
  // One registration of the three is enough for a healthy result; the places without one are
  // listed as null.
  EXPECT_EQ(r.detail["webview2_registrations"],
            (Json{{"hklm_wow64", "131.0.2903.112"}, {"hklm", nullptr}, {"hkcu", nullptr}}));
  EXPECT_EQ(r.detail["webview2_install_dirs"], Json::array());
  EXPECT_EQ(r.detail["vc_runtime_x64"], "v14.40.33810.00");

  // This was the only registration, and the stock machine has no install folder either. Both have
  // to be absent for the warning, and the evidence names both.
  registry().erase_value(pf::reg::hklm, kWebView2Wow64, "pv");
  r = collect_dependencies();
  ASSERT_EQ(finding_ids(r), (std::vector<std::string>{"admin_dependencies.webview2_missing"}));
  EXPECT_EQ(r.findings[0]["evidence"],
            (Json{"no EdgeUpdate client registration for {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                  "no EdgeWebView install dir"}));

  // The erased registration is not put back, so a version folder on disk must be enough to clear
  // the warning. SetupMetrics is a neighbour that must not be listed as an installed version.
  const std::string app = wp::join(*program_files_x86(), "Microsoft\\EdgeWebView\\Application");
  testing::mkdirs(wp::join(app, "131.0.2903.112"));
  testing::mkdirs(wp::join(app, "SetupMetrics"));
  r = collect_dependencies();
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["webview2_install_dirs"], (Json{"131.0.2903.112"}));
}

class NoProgramFilesX86 : public AdminSystemCollectors {
  std::string profile() const override { return "no-program-files-x86"; }
};

TEST_F(NoProgramFilesX86, TheFolderFallsBackToTheSystemDriveAndNeverToTheEnvironment) {
  const std::string elsewhere = "C:\\Users\\Public\\Elsewhere";
  testing::mkdirs(elsewhere);
  // Both variables point to an existing folder, so reading either one would return it and fail the
  // comparison below.
  ASSERT_EQ(pf::environment().set_environment_variable("ProgramFiles(x86)", std::string_view(elsewhere)), 0u);
  ASSERT_EQ(pf::environment().set_environment_variable("ProgramFiles", std::string_view(elsewhere)), 0u);
  const std::optional<std::string> found = program_files_x86();
  ASSERT_TRUE(found.has_value());
  // The drive is taken from the system directory, so the expected path does not assume a drive
  // letter.
  const std::string drive = wp::root(core::winexec::system32_dir());
  // Either of the two folder names is accepted, compared without regard to case.
  EXPECT_TRUE(wp::iequals(*found, wp::join(drive, "Program Files (x86)")) ||
              wp::iequals(*found, wp::join(drive, "Program Files")))
      << *found;
}

}  // namespace
}  // namespace tavrin::diag::admin_collectors
