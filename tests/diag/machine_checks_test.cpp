// The checkup's checks of the machine and of other subsystems: their
// thresholds and texts on the readings they are handed, and each check's
// reading of the simulated PC.
#include "diag/machine_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "diag/health.h"
#include "support/finding_ids.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::diag {
namespace {

namespace pf = platform;
namespace sim = platform::sim;
namespace od = optimize::optimizer_detect;
namespace ts = optimize::tweak_scan;

using testing::finding_ids;

constexpr std::uint64_t GB = 1000000000ULL;

// The finding maker redacts the user's names, which it reads of the machine.
class MachineAssessments : public testing::SimTest {};

TEST_F(MachineAssessments, DiskSpaceThresholdsCompareTheOneDecimalFigures) {
  struct Case {
    std::uint64_t total, free;
    std::vector<std::string> want;
  };
  // The third total is worked backwards from the share wanted: 20 GB * 1000 / 99 is about 202.02
  // GB, of which 20 GB is 9.9 %. The multiplication comes first to keep the precision, and its
  // product of 2 * 10^13 still fits 64 bits.
  const Case cases[] = {
      {1000 * GB, 1900000000ULL, {"disk_space.critically_low"}},  // 1.9 GB whatever the share
      {100 * GB, 14900000000ULL, {"disk_space.low"}},             // 14.9 GB of 100 GB
      {20 * GB * 1000 / 99, 20 * GB, {"disk_space.low"}},         // 20 GB at 9.9 %
      {150 * GB, 15 * GB, {}},                                    // 15.0 GB at 10.0 %
      {100 * GB, 50 * GB, {}},
  };
  for (const Case& c : cases) {
    const DiagnosticCheckResult r = assess_disk_space("C:\\", c.total, c.free);
    EXPECT_TRUE(r.available);
    // The lists are compared as wholes, so an extra finding fails as surely as a missing one. A
    // critically low drive must therefore not be reported as low as well.
    EXPECT_EQ(finding_ids(r), c.want) << c.total << " " << c.free;
  }
  // A total of 100 GB makes the free size and the share the same figure, 1.9, in the problem, the
  // evidence and the detail.
  const DiagnosticCheckResult r = assess_disk_space("C:\\", 100 * GB, 1900000000ULL);
  const Json& f = r.findings.at(0);
  EXPECT_EQ(
      f["problem"],
      "Free disk space on C:\\ is down to 1.9 GB (1.9%): a nearly full drive slows the whole system and "
      "can break saves.");
  EXPECT_EQ(f["evidence"], Json::array({"C:\\ free: 1.9 GB of 100.0 GB (1.9%)"}));
  EXPECT_EQ(f["severity"], "serious");
  EXPECT_EQ(f["confidence"], 0.95);
  EXPECT_EQ(r.detail, Json::parse(R"({"drive": "C:\\", "free_gb": 1.9, "free_pct": 1.9})"));
  EXPECT_EQ(assess_disk_space("C:\\", 100 * GB, 14900000000ULL).findings.at(0)["severity"], "warning");
}

TEST_F(MachineAssessments, MemoryThresholds) {
  struct Case {
    std::uint64_t avail_per_mille;
    std::vector<std::string> want;
  };
  // Both limits are inclusive, unlike those for disk space: 85.0 % used is already high and 95.0 %
  // already exhausted, while 84.9 % gives nothing and 94.9 % stays at high. The rows sit one tenth
  // either side of the limits, so a changed comparison operator shows up here.
  const Case cases[] = {
      {150, {"memory.high"}},      // 85.0 %
      {51, {"memory.high"}},       // 94.9 %
      {50, {"memory.exhausted"}},  // 95.0 %
      {151, {}},                   // 84.9 %
  };
  for (const Case& c : cases) {
    const DiagnosticCheckResult r = assess_memory(1000 * GB, c.avail_per_mille * GB);
    EXPECT_EQ(finding_ids(r), c.want) << c.avail_per_mille;
  }
  const DiagnosticCheckResult r = assess_memory(1000 * GB, 50 * GB);
  // The sentence for the user shows a whole percentage, while the detail keeps the number 95.0.
  EXPECT_EQ(r.findings[0]["problem"],
            "RAM is 95% used right now: the system is paging and games will stutter.");
  EXPECT_EQ(r.detail["percent_used"], 95.0);
  EXPECT_EQ(r.findings[0]["confidence"], 0.9);
}

// Both temperature limits are inclusive: 84.9 gives no finding, 85.0 is hot and 92.0 is
// overheating. A reading below the limits is available without findings. A missing reading also
// has no finding to show, so the two must be told apart by the available flag.
TEST_F(MachineAssessments, ThermalThresholdsAndNoSensorIsNeverHealthy) {
  EXPECT_EQ(finding_ids(assess_thermal(84.9)), std::vector<std::string>{});
  EXPECT_TRUE(assess_thermal(84.9).available);
  EXPECT_EQ(finding_ids(assess_thermal(85.0)), std::vector<std::string>{"thermal.hot"});
  EXPECT_EQ(finding_ids(assess_thermal(92.0)), std::vector<std::string>{"thermal.overheating"});
  EXPECT_EQ(assess_thermal(92.0).findings[0]["evidence"][0], "CPU package temperature: 92.0\u00b0C");
  const DiagnosticCheckResult none = assess_thermal(std::nullopt);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.reason,
            "no CPU temperature sensor is exposed on this machine (ACPI thermal zone absent or WMI namespace "
            "missing): thermal state cannot be assessed");
  // Converted to JSON, an unavailable result has a null healthy field. Neither true nor false
  // would do, because nothing was measured; a reader of the report must handle three values.
  EXPECT_EQ(Json(none)["healthy"], nullptr);
}

// The GUID goes in with capitals and is expected in small letters in both the detail and the
// evidence. The comparison therefore has to ignore case, and the output uses one spelling whatever
// the registry held.
TEST_F(MachineAssessments, PowerPlanMatchesInAnyCaseAndOnlyPowerSaverFinds) {
  const DiagnosticCheckResult saver = assess_power_plan("A1841308-3541-4FAB-BC81-F71556F20B4A");
  EXPECT_EQ(finding_ids(saver), std::vector<std::string>{"power_plan.power_saver_active"});
  EXPECT_EQ(saver.detail, Json::parse(R"({"active_plan": "power_saver",
                                           "guid": "a1841308-3541-4fab-bc81-f71556f20b4a"})"));
  EXPECT_EQ(saver.findings[0]["admin_required_for_repair"], true);
  EXPECT_EQ(saver.findings[0]["evidence"][0],
            "ActivePowerScheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a (Power Saver)");
  // The high performance plan is recognised by name but is no finding. A GUID that is not known is
  // none either: it is reported as custom_or_unknown, and the check stays available because the
  // value itself could be read.
  const DiagnosticCheckResult high = assess_power_plan("8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C");
  EXPECT_TRUE(high.findings.empty());
  EXPECT_EQ(high.detail["active_plan"], "high_perf");
  const DiagnosticCheckResult other = assess_power_plan("11111111-2222-3333-4444-555555555555");
  EXPECT_TRUE(other.findings.empty());
  EXPECT_EQ(other.detail["active_plan"], "custom_or_unknown");
  // Without a usable value the check is unavailable and gives a reason, instead of passing as a
  // custom plan.
  for (const std::optional<std::string>& absent :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const DiagnosticCheckResult r = assess_power_plan(absent);
    EXPECT_FALSE(r.available);
    EXPECT_EQ(r.reason, "ActivePowerScheme registry value is absent: the active plan cannot be determined");
  }
}

// One status object is taken through three states in turn, so each block inherits the fields set
// before it. Adding a state in the middle changes what the later ones start from.
TEST_F(MachineAssessments, GpuDriverStates) {
  gpu::gpu_driver::DriverStatus s;
  s.vendor = "nvidia";
  s.gpu = "NVIDIA GeForce RTX 4070";
  s.current = "560.94";
  s.latest = "566.36";
  s.source = "NVIDIA driver lookup";
  s.state = "update_available";
  const DiagnosticCheckResult update = assess_gpu_driver(s);
  ASSERT_EQ(finding_ids(update), std::vector<std::string>{"gpu_driver.update_available"});
  EXPECT_EQ(update.findings[0]["severity"], "info");
  EXPECT_EQ(update.findings[0]["confidence"], 0.8);
  EXPECT_EQ(update.findings[0]["evidence"][0],
            "vendor: nvidia | gpu: NVIDIA GeForce RTX 4070 | installed: 560.94 | latest: 566.36 | source: "
            "NVIDIA driver lookup");
  EXPECT_EQ(update.findings[0]["problem"],
            "A newer GPU driver (566.36) is available; the installed one is 560.94.");
  // Only the state changes here. The installed version is still 560.94 and the latest still
  // 566.36, yet no finding is expected, so the assessment goes by the state it is handed and does
  // not compare the versions itself.
  s.state = "up_to_date";
  EXPECT_TRUE(assess_gpu_driver(s).available);
  EXPECT_TRUE(assess_gpu_driver(s).findings.empty());
  s.state = "manual_check";
  // The latest version has to be cleared by hand, since the object still holds 566.36 from the
  // first block and the detail is expected to show null.
  s.latest.reset();
  s.note = "Intel drivers are checked on Intel's page";
  // A state that needs a manual check makes the result unavailable. The note from the status goes
  // in brackets into the reason, and the detail still carries the state.
  const DiagnosticCheckResult manual = assess_gpu_driver(s);
  EXPECT_FALSE(manual.available);
  EXPECT_EQ(
      manual.reason,
      "latest-driver version not verifiable right now (Intel drivers are checked on Intel's page): check "
      "manually via the official vendor page");
  EXPECT_EQ(manual.detail["latest"], nullptr);
  EXPECT_EQ(manual.detail["state"], "manual_check");
}

// Builds a detection in which just the id, the two flags and the confidence vary. Signals,
// conflict and category are fixed, so the expected texts can be written out.
od::OptimizerDetection tool(std::string id, bool running, bool persistent, std::string confidence) {
  od::OptimizerDetection d;
  d.id = std::move(id);
  // Reads the member and not the parameter, which has been moved from on the line before.
  d.name = "Tool " + d.id;
  d.category = "booster";
  d.running = running;
  d.persistent = persistent;
  d.confidence = std::move(confidence);
  d.signals = {"running process: tool.exe"};
  d.conflict = "Sets its own timer resolution.";
  return d;
}

// Four tools go in and three findings come out. Tool b is persistent but not running, so it is
// listed under installed_not_running, while the detected count still includes it.
TEST_F(MachineAssessments, OnlyARunningOptimizerIsAFinding) {
  const DiagnosticCheckResult r =
      assess_optimizers({tool("a", true, true, "high"), tool("b", false, true, "high"),
                         tool("c", true, false, "medium"), tool("", true, false, "low")});
  EXPECT_EQ(finding_ids(r),
            (std::vector<std::string>{"optimizer_conflicts.running.a", "optimizer_conflicts.running.c",
                                      "optimizer_conflicts.running.unknown"}));
  EXPECT_EQ(r.findings[0]["severity"], "warning");
  // The confidence word becomes a number: high is 0.85, medium 0.55 and low 0.3.
  EXPECT_EQ(r.findings[0]["confidence"], 0.85);
  EXPECT_EQ(r.findings[1]["severity"], "info");
  EXPECT_EQ(r.findings[1]["confidence"], 0.55);
  EXPECT_EQ(r.findings[2]["confidence"], 0.3);
  // The evidence is the detection's signals followed by its conflict text, in that order.
  EXPECT_EQ(r.findings[0]["evidence"],
            Json::array({"running process: tool.exe", "Sets its own timer resolution."}));
  EXPECT_EQ(r.findings[0]["problem"], "Tool a is running alongside Tavrin: booster overlap.");
  EXPECT_EQ(r.detail, Json::parse(R"({"detected": 4, "installed_not_running": ["Tool b"]})"));
}

// Covers two kinds of finding from one scan: a single foreign_tweaks finding for the modified
// settings together, and a separate finding for the disabled protection, with the row's id as the
// last part of its own id.
TEST_F(MachineAssessments, TweakStateForeignAndSensitive) {
  ts::TweakScanReport scan;
  scan.foreign_optimizer_signal = true;
  scan.confidence = "medium";
  // The report's count is set by hand to the number of rows added below. Keep the two equal when
  // changing the loop.
  scan.counts.modified = 10;
  for (int i = 0; i < 10; ++i) {
    ts::ScanRow row;
    row.id = "s" + std::to_string(i);
    row.label = "Setting " + std::to_string(i);
    // Even rows hold a number and odd rows a text, so that both ways of printing a value appear in
    // the evidence: 0 stands bare and 'text' is put in single quotes.
    row.current = i % 2 ? Json("text") : Json(i);
    scan.modified.push_back(row);
  }
  ts::ScanRow sensitive;
  sensitive.id = "spectre";
  sensitive.label = "CPU mitigations";
  sensitive.current = 3;
  sensitive.note = "Mitigations off.";
  scan.sensitive_disabled.push_back(sensitive);
  const DiagnosticCheckResult r = assess_tweak_state(scan);
  EXPECT_EQ(finding_ids(r),
            (std::vector<std::string>{"tweak_state.foreign_tweaks", "tweak_state.sensitive.spectre"}));
  const Json& foreign = r.findings[0];
  // Ten modified rows give eight evidence entries: the list is capped, and it starts with the
  // first row.
  EXPECT_EQ(foreign["evidence"].size(), 8u);
  EXPECT_EQ(foreign["evidence"][0], "Setting 0: current=0");
  EXPECT_EQ(foreign["evidence"][1], "Setting 1: current='text'");
  EXPECT_EQ(foreign["confidence"], 0.6);
  // A sensitive row gives its current value first and then its note as evidence. It has the
  // severity serious, whatever the scan's confidence word, which is medium here.
  EXPECT_EQ(r.findings[1]["evidence"], Json::array({"current value: 3", "Mitigations off."}));
  EXPECT_EQ(r.findings[1]["severity"], "serious");
  EXPECT_EQ(r.detail["confidence"], "medium");
  // The ten modified rows are left in place. With the signal off they give no finding, so changed
  // settings alone are not taken as the work of another optimizer.
  scan.foreign_optimizer_signal = false;
  scan.sensitive_disabled.clear();
  EXPECT_TRUE(assess_tweak_state(scan).findings.empty());
}

// Builds the system facts that assess_anticheat reads. Both variants hold the same two kernel
// anti-cheats, one active and one installed; completeness changes just the status, the flag and
// the error list. Differences between the two results therefore come from completeness alone.
Json assessment(bool complete) {
  return Json{
      {"scope", "system"},
      {"status", complete ? "complete" : "partial"},
      {"observations", Json::object()},
      {"detected",
       Json::array(
           {Json{{"name", "Vanguard"}, {"kernel", true}, {"state", "active"}, {"via", "driver:vgk.sys"}},
            Json{{"name", "EasyAntiCheat"}, {"kernel", true}, {"state", "installed"}, {"via", "file"}}})},
      {"installed_anticheat", Json::array({"EasyAntiCheat", "Vanguard"})},
      {"active_anticheat", Json::array({"Vanguard"})},
      {"assessment_complete", complete},
      {"assessment_errors", complete ? Json::array() : Json::array({"drivers: access denied"})}};
}

// The installed list names both products, but installed_only is expected to show EasyAntiCheat
// alone: what is active is taken out before that finding is made. The active one goes into
// kernel_present, with the source of its detection as further evidence.
TEST_F(MachineAssessments, AnticheatCompleteAndIncomplete) {
  const DiagnosticCheckResult done = assess_anticheat(assessment(true));
  EXPECT_TRUE(done.available);
  EXPECT_EQ(finding_ids(done),
            (std::vector<std::string>{"anticheat.kernel_present", "anticheat.installed_only"}));
  EXPECT_EQ(done.findings[0]["evidence"],
            Json::array({"active signals: Vanguard", "Vanguard: driver:vgk.sys"}));
  EXPECT_EQ(done.findings[1]["evidence"], Json::array({"installed: EasyAntiCheat"}));
  EXPECT_EQ(done.detail["kernel_anticheat"], true);
  EXPECT_EQ(done.detail["compatibility_verified"], false);

  // Incomplete: unavailable, yet its findings go into the run.
  const DiagnosticCheckResult partial = assess_anticheat(assessment(false));
  EXPECT_FALSE(partial.available);
  // The reason comes from the facts' own error list.
  EXPECT_EQ(partial.reason, "drivers: access denied");
  EXPECT_EQ(finding_ids(partial).front(), "anticheat.kernel_present");
  EXPECT_EQ(partial.detail["kernel_anticheat"], true);
  // Static so that the lambda below can use it without a capture. A static local is initialised
  // once per process, so the value is assigned in a separate statement, which also runs when the
  // test is repeated.
  static DiagnosticCheckResult held;
  held = partial;
  const CheckEntry table[] = {{"anticheat", [] { return held; }}};
  const Json run = run_checks(table);
  // Both findings of the unavailable check reach the run's combined list, while its healthy field
  // stays null.
  ASSERT_EQ(run["findings"].size(), 2u);
  EXPECT_EQ(run["checks"]["anticheat"]["healthy"], nullptr);

  // An incomplete assessment with no active product and no error text. The reason falls back to a
  // general sentence, and kernel_anticheat is null instead of false, because incomplete
  // observations cannot prove that nothing is there.
  Json quiet = assessment(false);
  quiet["active_anticheat"] = Json::array();
  quiet["assessment_errors"] = Json::array();
  const DiagnosticCheckResult unknown = assess_anticheat(quiet);
  EXPECT_EQ(unknown.reason, "Required system observations are incomplete.");
  EXPECT_EQ(unknown.detail["kernel_anticheat"], nullptr);
  // Facts for another scope are refused with their own reason and not assessed as if they
  // described the system.
  EXPECT_EQ(assess_anticheat(Json{{"scope", "game"}}).reason, "System anti-cheat facts are unavailable.");
}

// Builds the list of states in the order of SERVICES_OF_INTEREST, with one state for Winmgmt and
// one shared by the rest. It uses the production list, so a service added there is covered here
// too.
std::vector<std::pair<std::string, std::string>> states(std::string winmgmt, std::string rest = "running") {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view n : SERVICES_OF_INTEREST)
    out.emplace_back(std::string(n), n == "Winmgmt" ? winmgmt : rest);
  return out;
}

// The other services are reported in the detail but not judged: with Winmgmt running and the rest
// stopped there is no finding. Paused and stop_pending count as stopped for Winmgmt, whereas
// not_installed does not.
TEST_F(MachineAssessments, ServicesAssessOnlyWinmgmt) {
  for (const char* s : {"paused", "stop_pending", "stopped"})
    EXPECT_EQ(finding_ids(assess_services(states(s))), std::vector<std::string>{"services.wmi_stopped"}) << s;
  EXPECT_TRUE(assess_services(states("not_installed")).findings.empty());
  EXPECT_TRUE(assess_services(states("running", "stopped")).findings.empty());
  // Two failures with different reasons. When no service could be queried, the reason speaks of
  // the context as a whole. When Winmgmt alone failed, the check is still unavailable, since its
  // one condition is unknown, but the states that were read stay in the detail.
  const DiagnosticCheckResult all = assess_services(states("query_failed", "query_failed"));
  EXPECT_FALSE(all.available);
  EXPECT_EQ(all.reason, "service states not queryable from this context (SCM access denied)");
  const DiagnosticCheckResult wmi = assess_services(states("query_failed"));
  EXPECT_FALSE(wmi.available);
  EXPECT_EQ(
      wmi.reason,
      "the Winmgmt service state could not be queried: the one condition this check assesses (a stopped "
      "WMI service) cannot be evaluated");
  EXPECT_EQ(wmi.detail["states"]["SysMain"], "running");
}

// Three outcomes are fixed here. Gaps without findings make the record unavailable, gaps beside a
// finding leave it available, and a record with neither is available. The gaps are joined with
// semicolons in the reason and also kept as a list in the detail.
TEST_F(MachineAssessments, AdviceRecordIsUnavailableOnlyWithoutFindings) {
  const DiagnosticCheckResult none =
      advice_record("x", {}, Json::object(), {"a was not read", "b neither"}, {{"k", 1}});
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.reason, "not measured this scan: a was not read; b neither");
  EXPECT_EQ(
      none.detail,
      Json::parse(R"({"k": 1, "official_links": {}, "not_measured": ["a was not read", "b neither"]})"));
  const DiagnosticCheckResult some =
      advice_record("x", {Json{{"finding_id", "x.y"}}}, Json::object(), {"a"}, {});
  EXPECT_TRUE(some.available);
  EXPECT_TRUE(advice_record("x", {}, Json::object(), {}, {}).available);
}

// ---- On the simulated PC ----------------------------------------------------------------

class MachineChecks : public testing::SimTest {};

// Goes through the platform layer instead of passing figures in. The drive is expected to follow
// from the data folder, which lies on C: on the simulated PC.
TEST_F(MachineChecks, DiskSpaceReadsTheDataFoldersDrive) {
  sim::set_volume_space(sim().root(), 'C', 100 * GB, 1900000000ULL);
  const DiagnosticCheckResult r = check_disk_space();
  EXPECT_EQ(finding_ids(r), std::vector<std::string>{"disk_space.critically_low"});
  EXPECT_EQ(r.detail["drive"], "C:\\");
}

// Leaves one twentieth of the memory available, which is 95 % used, the inclusive limit for
// exhausted. The total is read from the simulated PC, so the test does not depend on its size; the
// division rounds down, so the used share cannot fall below the limit.
TEST_F(MachineChecks, MemoryReadsTheMemoryStatus) {
  const auto total = pf::system().global_memory_status_ex().value.total_phys;
  sim::set_available_memory(sim().root(), total / 20);
  EXPECT_EQ(finding_ids(check_memory_pressure()), std::vector<std::string>{"memory.exhausted"});
}

// Writes the plan with capitals, so the lookup and the case folding are tested together. After the
// value is erased the check must turn unavailable and not keep its earlier answer.
TEST_F(MachineChecks, PowerPlanReadsTheRegistry) {
  sim::RegistryControl reg(sim().root());
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
  reg.poke(pf::RootKey::local_machine, key, "ActivePowerScheme",
           pf::reg::sz_value("A1841308-3541-4FAB-BC81-F71556F20B4A"));
  EXPECT_EQ(finding_ids(check_power_plan()), std::vector<std::string>{"power_plan.power_saver_active"});
  reg.erase_value(pf::RootKey::local_machine, key, "ActivePowerScheme");
  EXPECT_FALSE(check_power_plan().available);
}

// One simulated service manager goes through a series of states, and each step builds on those
// before it. The order matters: a denied right or a failed manager hides the service states that
// the earlier steps assert.
TEST_F(MachineChecks, ServicesAskTheServiceControlManager) {
  sim::ServicesControl services(sim().root());
  services.set_state("Winmgmt", pf::svc::paused);
  services.uninstall("DiagTrack");
  DiagnosticCheckResult r = check_services();
  EXPECT_EQ(finding_ids(r), std::vector<std::string>{"services.wmi_stopped"});
  EXPECT_EQ(r.detail["states"]["DiagTrack"], "not_installed");
  EXPECT_EQ(r.findings[0]["evidence"][0], "Winmgmt state: paused");
  // The stop has to be still pending when the check reads it, so never_settle comes before the new
  // state. The evidence then names stop_pending and not a final state.
  services.never_settle("Winmgmt");
  services.set_state("Winmgmt", pf::svc::stop_pending);
  EXPECT_EQ(check_services().findings.at(0)["evidence"][0], "Winmgmt state: stop_pending");
  // The refusal affects one service and one right. The other services stay readable, but the check
  // is unavailable because Winmgmt is the one it assesses.
  services.deny_rights("Winmgmt", pf::svc::service_query_status);
  r = check_services();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.detail["states"]["Winmgmt"], "query_failed");
  // A manager that cannot be opened is a different failure from a service that cannot be queried:
  // the reason carries the Windows error, here 5.
  services.fail_manager(pf::err::access_denied);
  r = check_services();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "the Service Control Manager could not be opened: [WinError 5] Access is denied");
  // Zero lifts the fault again; otherwise the last step would still fail on opening the manager.
  // That step then shows that a missing Winmgmt is a valid answer, available and without a
  // finding.
  services.fail_manager(0);
  services.uninstall("Winmgmt");
  r = check_services();
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["states"]["Winmgmt"], "not_installed");
}

// A smoke test over function pointers. They are braced in one list, so the checks in it must share
// one signature. Findings are not asserted, just that the stock PC lets each listed check take its
// reading; on failure the check's id and reason are printed.
TEST_F(MachineChecks, TheStockPcRunsEveryMachineCheck) {
  for (auto check :
       {&check_disk_space, &check_memory_pressure, &check_power_plan, &check_services, &check_tweak_state,
        &check_optimizer_conflicts, &check_anticheat, &check_game_runtimes}) {
    const DiagnosticCheckResult r = check();
    EXPECT_TRUE(r.available) << r.check_id << ": " << r.reason;
  }
  const DiagnosticCheckResult runtimes = check_game_runtimes();
  EXPECT_TRUE(runtimes.detail.contains("official_links"));
  EXPECT_TRUE(runtimes.detail.contains("not_measured"));
}

// A gaming laptop on battery with its maker's software, a paused WMI service
// and only a hard disk: the whole checkup reads it without changing anything.
class MakersLaptop : public testing::SimTest {
  // Selects the simulated machine by its profile name, so the test body needs no setup of its own.
  std::string profile() const override { return "oem-laptop"; }
};

// Runs the whole checkup once and looks at its JSON report. The ids are collected into vectors, so
// the comparison also fixes the order of the findings within a check.
TEST_F(MakersLaptop, TheCheckupFindsWhatTheMachineHolds) {
  const Json run = run_all_checks();
  const Json& checks = run["checks"];
  std::vector<std::string> laptop, oem;
  for (const Json& f : checks["laptop_power"]["findings"]) laptop.push_back(f["finding_id"]);
  for (const Json& f : checks["oem_software"]["findings"]) oem.push_back(f["finding_id"]);
  EXPECT_EQ(laptop, (std::vector<std::string>{"laptop_power.on_battery", "laptop_power.battery_saver",
                                              "laptop_power.oem_mode_unknown"}));
  EXPECT_EQ(checks["laptop_power"]["detail"]["oem_app"], "Armoury Crate (MyASUS on non-gaming models)");
  EXPECT_EQ(oem, (std::vector<std::string>{"oem_software.nahimic", "oem_software.killer",
                                           "oem_software.armoury_crate", "oem_software.armoury_crate_update",
                                           "oem_software.smartbyte"}));
  EXPECT_EQ(checks["oem_software"]["findings"][0]["problem"],
            "Nahimic audio software is installed and running.");
  EXPECT_EQ(checks["services"]["detail"]["states"]["Winmgmt"], "paused");
  // Asks the check directly as well: the paused state in the report's detail has to count as a
  // stopped WMI service.
  EXPECT_EQ(finding_ids(check_services()), std::vector<std::string>{"services.wmi_stopped"});
  for (const Json& f : run["findings"]) EXPECT_EQ(f["automatic_action"], false);
  // Cleared before the reading so that storage is detected on this laptop and not answered from an
  // earlier result, and cleared again afterwards so that the laptop's hard disk does not leak into
  // later tests.
  health::reset_media_cache();
  EXPECT_EQ(health::detect_storage().has_hdd, true);
  health::reset_media_cache();
}

}  // namespace
}  // namespace tavrin::diag
