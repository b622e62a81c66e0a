// The restart setup's Windows side on the simulated PC: the policy of each
// action, the security probe through the stand-in PowerShell, the security
// status rules, the guard probe's checks in their order, the journaled
// writes with their precondition, the activation check across a restart, the
// strict windowed-games reader and the owner's feature-journal hooks.
#include "protect/restart_setup_windows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/feature_journal.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "game/launch_smoothness.h"
#include "protect/journal_replay.h"
#include "protect/restore_everything.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restart_setup_windows {
namespace {

namespace sim = tavrin::platform::sim;
namespace reg = tavrin::platform::reg;
namespace rs = tavrin::protect::restart_setup;
namespace wp = tavrin::platform::winpath;
using platform::RootKey;

// Builds the security report that stands for a stock machine: status 2, service 2 both configured
// and running, no domain. The patch replaces whole top-level fields, so
// status({{"services_running", {2, 5}}}) swaps that one list and keeps the other four fields.
// TheSecurityProbeRunsTheStandInPowerShell compares this baseline with what the real probe reads
// from the simulated machine, so a change here has to match that machine too.
Json status(Json patch = Json::object()) {
  Json s = {{"vbs_status", 2},
            {"ci_status", 0},
            {"services_running", {2}},
            {"services_configured", {2}},
            {"part_of_domain", false}};
  s.update(patch);
  return s;
}

// The adapters built here hold lambdas that capture this fixture and read its fields at call time.
// A test can therefore change admit, probed or guard after building an adapter and the next call
// sees the new value.
class WindowsSetup : public testing::SimTest {
 protected:
  bool admit = true;
  // Counts runs of the injected security probe, which is how a test tells a reused status from a
  // fresh one.
  int probes = 0;
  Json probed = status();
  // The injected guard probe's answer; nullopt means that nothing requires Memory Integrity to
  // stay on.
  std::optional<Why> guard;

  // With real_probes set, both probe options stay empty and the adapter reads the simulated
  // machine itself. The default build 22631 lies above the 22621 that windowed games need, so the
  // build refuses nothing by accident; nullopt makes the adapter take the build from the simulated
  // machine instead.
  WindowsSetupAdapter adapter(bool real_probes = false, std::optional<std::uint32_t> build = 22631) {
    AdapterOptions o;
    if (!real_probes) {
      o.security_probe = [this] {
        ++probes;
        return probed;
      };
      o.guard_probe = [this] { return guard; };
    }
    o.build = build;
    return WindowsSetupAdapter([this] { return admit; },
                               [] {
                                 return Json{{"ok", true}, {"message", "ok"}};
                               },
                               o);
  }
  void SetUp() override {
    SimTest::SetUp();
    root = sim().root();
  }
  // Starts as the fixture's own machine. TheGuardProbeChecksInOrder points it at a fresh machine
  // for each of its cases, and registry(), poke and peek follow it there.
  std::string root;  // the machine the helpers act on
  sim::RegistryControl registry() { return sim::RegistryControl(root); }
  // The parameter root is the registry hive and hides the member of the same name; the machine is
  // chosen inside registry(). The value goes to the 64-bit view of the registry.
  void poke(RootKey root, const std::string& path, const std::string& name, const platform::RegValue& v) {
    registry().poke(root, path, name, v, reg::key_wow64_64key);
  }
  std::optional<platform::RegValue> peek(RootKey root, const std::string& path, const std::string& name) {
    return registry().peek(root, path, name);
  }
};

TEST_F(WindowsSetup, PolicyOfEachAction) {
  WindowsSetupAdapter a = adapter();
  // An id outside the known actions throws. A known action that may not run comes back as a policy
  // with allowed false and a reason, so callers have to handle both forms.
  EXPECT_THROW(a.policy("hags"), SetupRefused);
  try {
    a.target("hags");
  } catch (const SetupRefused& e) {
    EXPECT_STREQ(e.what(), "Unknown setup action.");
  }
  // Not admitted: every action refused, a restart only for Memory Integrity.
  admit = false;
  for (const std::string& id : rs::ACTION_IDS) {
    // The restart flag describes the action and not the decision, so Memory Integrity reports
    // reboot true even while it is refused.
    const Json p = a.policy(id);
    EXPECT_EQ(p["allowed"], false) << id;
    EXPECT_EQ(p["reboot"], id == "memory_integrity") << id;
    EXPECT_EQ(p["reason"], "Automatic setup is not currently enabled or admitted.");
  }
  admit = true;
  // The stock machine allows Memory Integrity with the running services as its context.
  const Json mi = a.policy("memory_integrity");
  EXPECT_EQ(mi["allowed"], true);
  EXPECT_EQ(mi["reboot"], true);
  // The context keeps the services that ran before the change. active() needs this list after a
  // restart to judge whether the service really stopped or came back.
  EXPECT_EQ(mi["context"], (Json{{"services_running", {2}}}));
  // The windowed-games switch needs build 22621.
  sim::set_os_build(sim().root(), 22620);
  // Passing nullopt lets the simulated build decide. 22620 is refused and 22621 is accepted, which
  // pins the limit from both sides.
  EXPECT_EQ(adapter(false, std::nullopt).policy("windowed_optimizations")["reason"],
            "This Windows version does not support this setting.");
  sim::set_os_build(sim().root(), 22621);
  EXPECT_EQ(adapter(false, std::nullopt).policy("windowed_optimizations")["allowed"], true);
}

TEST_F(WindowsSetup, MemoryIntegrityRefusalsFromTheStatus) {
  struct Case {
    Json patch;
    std::string reason;
  };
  // Each case departs from the baseline in one field. Service 5 running or service 7 configured
  // beside service 2 counts as another protection, and vbs_status 1 contradicts the baseline's
  // running service 2.
  const std::vector<Case> cases = {
      {{{"part_of_domain", true}}, "A managed or App Control security policy prevents this change."},
      {{{"ci_status", 1}}, "A managed or App Control security policy prevents this change."},
      {{{"services_running", {2, 5}}}, "Another enabled security protection depends on Memory Integrity."},
      {{{"services_configured", {2, 7}}}, "Another enabled security protection depends on Memory Integrity."},
      {{{"vbs_status", 1}}, "Windows security status is inconsistent."},
  };
  for (const Case& c : cases) {
    probed = status(c.patch);
    // A new adapter is built for each case because an adapter keeps its security status for two
    // seconds; a shared one could answer with the previous case's status.
    EXPECT_EQ(adapter().policy("memory_integrity")["reason"], c.reason) << c.patch.dump();
  }
  // The status goes back to the baseline first, so the refusal below can come from the guard probe
  // alone.
  probed = status();
  guard = Why::vanguard;
  const Json p = adapter().policy("memory_integrity");
  EXPECT_EQ(p["allowed"], false);
  EXPECT_EQ(p["reason"], "Installed Riot Vanguard can require Memory Integrity enabled.");
}

TEST_F(WindowsSetup, TheSecurityStatusIsKeptForTwoSecondsOfTheMonotonicClock) {
  // The clock is driven by hand because the test checks the exact edge of the two seconds; real
  // time passing between the calls would blur it.
  sim::clock_control().set_manual(true);
  WindowsSetupAdapter a = adapter();
  a.policy("memory_integrity");
  sim::clock_control().advance(std::chrono::seconds(2));
  a.policy("memory_integrity");
  // The status is now exactly 2 seconds old and is still reused, so the limit itself belongs to
  // the kept period.
  EXPECT_EQ(probes, 1);
  // One millisecond more makes the age 2.001 seconds, and the next policy call has to probe again.
  sim::clock_control().advance(std::chrono::milliseconds(1));
  a.policy("memory_integrity");
  EXPECT_EQ(probes, 2);
  // The activation check never uses the kept one.
  a.capture("memory_integrity");
  // The clock has not moved since the second probe, so a kept status was at hand. The count still
  // rises from 2 to 3: active() probes afresh, because a status from before a restart or a change
  // would prove nothing. The captures add no probe.
  a.active("memory_integrity", a.capture("memory_integrity"), Json{{"services_running", {2}}});
  EXPECT_EQ(probes, 3);
  // The manual mode is set on a clock control that takes no machine root, unlike the registry or
  // services controls, so the test switches it off itself.
  sim::clock_control().set_manual(false);
}

TEST_F(WindowsSetup, TheSecurityProbeRunsTheStandInPowerShell) {
  std::vector<std::string> labels;
  // The recorder is called with the label of each child process, which shows that the probe starts
  // one child under its own label. Returning nullopt reports no processor use.
  auto previous = core::winexec::set_child_cpu_recorder(
      [&](const platform::ProcessHandle*,
          std::string_view label) -> std::optional<core::winexec::ChildCpuUse> {
        labels.emplace_back(label);
        return std::nullopt;
      });
  EXPECT_EQ(security_probe(), status());
  // The earlier recorder goes back before the test ends because the lambda refers to the local
  // labels vector, which does not outlive this function.
  core::winexec::set_child_cpu_recorder(previous);
  EXPECT_EQ(labels, std::vector<std::string>{"restart_setup_security"});
  const auto calls = sim::tool_calls(sim().root());
  // Both assertions guard what follows: back() needs at least one call, and begin() + 3 needs the
  // arguments to be there. Asking for four leaves room for the command text after -Command.
  ASSERT_FALSE(calls.empty());
  const auto& args = calls.back().args;
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));

  const std::string failed = "Windows security status could not be verified.";
  // Turns either outcome into text so that the cases can be compared in one line. An exception of
  // another type is not caught here and fails the test, so the probe has to report its failures as
  // SetupRefused.
  auto probe_text = [] {
    try {
      security_probe();
      return std::string("passed");
    } catch (const SetupRefused& e) {
      return std::string(e.what());
    }
  };
  // Not exactly one Win32_DeviceGuard instance: the command fails.
  sim::set_wmi_rows(sim().root(), "root\\Microsoft\\Windows\\DeviceGuard", "Win32_DeviceGuard", {});
  EXPECT_EQ(probe_text(), failed);
  // The tool fails with an error text in another language. The refusal must still be the fixed
  // English sentence, so nothing from the tool's error output may reach the user.
  sim::ToolScript localized;
  localized.std_error =
      "Fehler: Ger\xc3\xa4tesicherheit nicht verf\xc3\xbc"
      "gbar\r\n";
  localized.exit_code = 1;
  sim::script_tool(sim().root(), "powershell", localized);
  EXPECT_EQ(probe_text(), failed);
  sim::ToolScript longer;
  longer.std_output = std::string(8193, ' ');
  sim::script_tool(sim().root(), "powershell", longer);
  EXPECT_EQ(probe_text(), failed);
  sim::ToolScript hung;  // killed at the probe's time-out
  hung.hang = true;
  hung.times = 1;
  sim::script_tool(sim().root(), "powershell", hung);
  EXPECT_EQ(probe_text(), failed);
  // This output is well-formed JSON with one wrong type, the text "false" in place of a boolean.
  // It gets past the running and parsing of the command, so the sentence comes from the status
  // rules and differs from the failures above.
  sim::ToolScript shaped;
  shaped.std_output =
      "{\"vbs_status\":2,\"ci_status\":0,\"services_running\":[2],"
      "\"services_configured\":[2],\"part_of_domain\":\"false\"}\r\n";
  sim::script_tool(sim().root(), "powershell", shaped);
  EXPECT_EQ(probe_text(), "Device management status is unavailable.");
  sim::clear_tool_script(sim().root(), "powershell");
}

TEST_F(WindowsSetup, TheSecurityStatusRules) {
  struct Case {
    Json raw;
    std::string text;
  };
  Json many = Json::array();
  // Zero is an accepted service number, as the last check of this test shows, so the list can be
  // refused for its length of 33 alone.
  for (int i = 0; i < 33; ++i) many.push_back(0);
  // The cases mix range and type errors: true is not taken for the number 1, and the text "false"
  // is not taken for a boolean. Service 8 is out of range, while 7 passes in
  // MemoryIntegrityRefusalsFromTheStatus and is refused there for another reason. The last case
  // has legal fields that contradict each other, since service 2 cannot run with vbs_status 1.
  const std::vector<Case> cases = {
      {Json::array(), "Windows security status is unavailable."},
      {nullptr, "Windows security status is unavailable."},
      {status({{"vbs_status", 3}}), "Windows security status is incomplete."},
      {status({{"vbs_status", true}}), "Windows security status is incomplete."},
      {status({{"ci_status", -1}}), "Windows security status is incomplete."},
      {status({{"part_of_domain", "false"}}), "Device management status is unavailable."},
      {status({{"services_running", many}}), "Windows protection inventory is incomplete."},
      {status({{"services_configured", {8}}}), "Windows protection inventory is incomplete."},
      {status({{"services_running", {true}}}), "Windows protection inventory is incomplete."},
      {status({{"vbs_status", 1}}), "Windows security status is inconsistent."},
  };
  for (const Case& c : cases) {
    try {
      // A return without an exception is a failure here, so the line after the call reports it
      // together with the input.
      validate_security(c.raw);
      ADD_FAILURE() << c.raw.dump();
    } catch (const SetupRefused& e) {
      EXPECT_EQ(e.what(), c.text) << c.raw.dump();
    }
  }
  // With vbs_status 1 and service list {0} the status is consistent, even though service 2 is
  // still configured. The unknown field other is dropped, so the result holds the five known
  // fields and can be compared as a whole.
  Json extra = status({{"vbs_status", 1}, {"services_running", {0}}});
  extra["other"] = 1;
  EXPECT_EQ(validate_security(extra), status({{"vbs_status", 1}, {"services_running", {0}}}));
}

TEST_F(WindowsSetup, TheGuardProbeChecksInOrder) {
  const std::string dg = kDeviceGuardKey;
  const std::string pf_dir = "C:\\Program Files\\Riot Vanguard\\";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string text;  // "" for no guard
  };
  // Puts a one-byte file at a path on the simulated PC. The guard cases that use it turn on the
  // presence and the name of the file, not on its content.
  auto file = [](const std::string& path) {
    core::safe_write::write_bytes(path, "x", core::safe_write::Fsync::off, true);
  };
  auto hklm = [this](const std::string& path, const std::string& name, platform::RegValue v) {
    poke(RootKey::local_machine, path, name, std::move(v));
  };
  // The probe has two ways to object: it returns a Why for a known requirement, or it throws
  // SetupRefused when something could not be read or understood. The table does not tell them
  // apart and compares only the sentence. The .CIP name in capitals shows that the extension is
  // matched without regard to case.
  const std::vector<Case> cases = {
      {"stock", [] {}, ""},
      {"locked", [&] { hklm(dg, "Locked", reg::dword_value(1)); },
       "A firmware or mandatory security setting requires Memory Integrity."},
      {"mandatory", [&] { hklm(dg, "Mandatory", reg::dword_value(1)); },
       "A firmware or mandatory security setting requires Memory Integrity."},
      {"scenario locked", [&] { hklm(kHvciKey, "Locked", reg::dword_value(1)); },
       "A firmware or mandatory security setting requires Memory Integrity."},
      {"enabled 2", [&] { hklm(kHvciKey, "Enabled", reg::dword_value(2)); },
       "Memory Integrity has an unknown configuration."},
      {"policy",
       [&] {
         // The value is 0, which would switch the protection off, yet the result is still a
         // refusal: the presence of the policy value means that it is managed elsewhere.
         hklm("SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceGuard", "HypervisorEnforcedCodeIntegrity",
              reg::dword_value(0));
       },
       "A managed Windows security policy controls this setting."},
      {"mdm policy",
       [&] {
         hklm("SOFTWARE\\Microsoft\\PolicyManager\\current\\device\\DeviceGuard",
              "EnableVirtualizationBasedSecurity", reg::dword_value(1));
       },
       "A managed Windows security policy controls this setting."},
      {"policy no dword",
       [&] {
         // A string where a number belongs is reported as unknown. It is neither read as 1 nor
         // ignored as if the policy were absent.
         hklm("SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceGuard", "EnableVirtualizationBasedSecurity",
              reg::sz_value("1"));
       },
       "A security policy has an unknown value."},
      {"joined",
       [&] {
         hklm("SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo\\ABC", "TenantId",
              reg::sz_value("t"));
       },
       "This device is joined to an organization."},
      {"enrollment",
       [&] {
         // The key name has the form of a GUID, which is what marks an enrollment here. The
         // following cases show that braces around it are accepted, that the provider's name does
         // not matter, and that a key such as Context is passed over.
         hklm("SOFTWARE\\Microsoft\\Enrollments\\0AB1C2D3-1111-2222-3333-444455556666", "ProviderID",
              reg::sz_value("MS DM Server"));
       },
       "This device has a management enrollment."},
      {"enrollment in braces",
       [&] {
         hklm("SOFTWARE\\Microsoft\\Enrollments\\{0AB1C2D3-1111-2222-3333-444455556666}", "ProviderID",
              reg::sz_value("x"));
       },
       "This device has a management enrollment."},
      {"enrollment not a guid",
       [&] { hklm("SOFTWARE\\Microsoft\\Enrollments\\Context", "x", reg::sz_value("x")); }, ""},
      {"too many enrollments",
       [&] {
         // None of these names is a GUID, and one such key alone raises no objection. The refusal
         // therefore comes from the number of keys: 257 is over the limit, and a list that is not
         // read to its end cannot prove that no enrollment exists.
         for (int i = 0; i < 257; ++i)
           hklm("SOFTWARE\\Microsoft\\Enrollments\\K" + std::to_string(i), "x", reg::dword_value(1));
       },
       "Device management inventory exceeds its limit."},
      {"kernel stacks", [&] { hklm(dg + "\\Scenarios\\KernelShadowStacks", "Enabled", reg::dword_value(1)); },
       "Kernel stack protection depends on Memory Integrity."},
      {"kernel stacks forced",
       [&] { hklm(dg + "\\Scenarios\\KernelShadowStacksForce", "Enabled", reg::dword_value(1)); },
       "Kernel stack protection depends on Memory Integrity."},
      {"manager unreachable", [&] { sim::ServicesControl(root).fail_manager(platform::err::access_denied); },
       "Vanguard installation could not be checked."},
      {"vgk.sys", [&] { file(pf_dir + "vgk.sys"); },
       "Installed Riot Vanguard can require Memory Integrity enabled."},
      {"vgm.exe", [&] { file(pf_dir + "vgm.exe"); },
       "Installed Riot Vanguard can require Memory Integrity enabled."},
      {"SiPolicy", [&] { file("C:\\Windows\\System32\\CodeIntegrity\\SiPolicy.p7b"); },
       "An App Control policy may require Memory Integrity."},
      {"active cip", [&] { file("C:\\Windows\\System32\\CodeIntegrity\\CiPolicies\\Active\\{A1}.CIP"); },
       "An App Control policy may require Memory Integrity."},
      {"too many active entries",
       [&] {
         // Text files are not policies, so again the count alone decides. An inventory over its
         // limit is refused and not cut short.
         for (int i = 0; i < 257; ++i)
           file("C:\\Windows\\System32\\CodeIntegrity\\CiPolicies\\Active\\p" + std::to_string(i) + ".txt");
       },
       "App Control policy inventory exceeds its limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts on a new machine, otherwise the first planted value would go on answering
    // for the later ones. The root must be switched before setup() runs, because the lambdas write
    // through it.
    testing::ScopedSim machine;
    root = machine.root();
    c.setup();
    std::string got;
    try {
      std::optional<Why> why = guard_probe();
      got = why ? std::string(text(*why)) : "";
    } catch (const SetupRefused& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.text);
  }
}

TEST_F(WindowsSetup, MachineVariantsThatKeepMemoryIntegrityOn) {
  // These sentences come from both sources. The domain member is refused by the security status
  // rules, while the other machines are refused by what the guard probe finds in the registry, the
  // files or the services.
  const std::vector<std::pair<std::string, std::string>> machines = {
      {"domain-member", "A managed or App Control security policy prevents this change."},
      {"mdm-enrolled", "This device has a management enrollment."},
      {"app-control-policy", "An App Control policy may require Memory Integrity."},
      {"kernel-stack-protection", "Kernel stack protection depends on Memory Integrity."},
      {"policy-managed-memory-integrity", "A managed Windows security policy controls this setting."},
      {"vanguard-running", "Installed Riot Vanguard can require Memory Integrity enabled."},
  };
  for (const auto& [profile, reason] : machines) {
    testing::ScopedSim machine(profile);
    // The real probes run here, so the simulated machine in scope has to supply the whole answer
    // and the fixture's probed and guard values play no part.
    const Json p = adapter(true).policy("memory_integrity");
    EXPECT_EQ(p["allowed"], false) << profile;
    EXPECT_EQ(p["reboot"], true) << profile;
    EXPECT_EQ(p["reason"], reason) << profile;
  }
}

TEST_F(WindowsSetup, TheWholeSetupOnTheStockMachineAcrossTwoRestarts) {
  sim::set_os_build(sim().root(), 22631);
  WindowsSetupAdapter a = adapter(true, std::nullopt);
  // The callbacks of the setup refer to stored and boot, so both are declared before it and
  // outlive it. Changing boot later is how the test tells the setup that Windows has restarted.
  Json stored;
  std::string boot = "boot-1";
  rs::RestartSetup setup(a, rs::SetupStore{[&] { return stored; },
                                           [&](const Json& r) {
                                             stored = r;
                                             return true;
                                           },
                                           [&] { return std::optional<std::string>(boot); }});
  rs::SetupView v = setup.begin({.consent = true});
  ASSERT_EQ(v.data["phase"], "pending_restart") << v.data.dump();
  // Both values are already written while the phase is still pending_restart. The phase waits for
  // proof that the settings took effect, not for the writes.
  EXPECT_EQ(peek(RootKey::local_machine, kHvciKey, "Enabled"), reg::dword_value(0));
  EXPECT_EQ(peek(RootKey::current_user, kPersonalizeKey, "EnableTransparency"), reg::dword_value(0));
  // The boot id is still boot-1, the one under which the setup began, so matching registry values
  // are not accepted as proof.
  EXPECT_EQ(setup.verify_after_restart().data["reason"], "A full Windows restart has not been verified");

  // A restart needs both steps: the registry control makes the simulated machine start again with
  // the new values, and the changed boot id lets the setup see that it happened.
  registry().restart();
  boot = "boot-2";
  v = setup.verify_after_restart();
  EXPECT_EQ(v.data["phase"], "awaiting_measurement") << v.data.dump();
  for (const Json& row : v.data["rows"])
    EXPECT_TRUE(row["state"] == "active" || row["state"] == "already_active") << row.dump();

  // The journal puts the originals back; the setup records it and proves them after the next restart.
  owner().restore(Json::object());
  v = setup.mark_restored();
  // The originals need a restart as well, so the restored setup goes back to pending_restart and
  // is complete only after boot-3.
  EXPECT_EQ(v.data["phase"], "pending_restart") << v.data.dump();
  registry().restart();
  boot = "boot-3";
  v = setup.verify_after_restart();
  EXPECT_EQ(v.data["phase"], "complete") << v.data.dump();
  EXPECT_EQ(v.data["restored"], true);
  EXPECT_EQ(peek(RootKey::local_machine, kHvciKey, "Enabled"), reg::dword_value(1));
}

class VanguardMachine : public WindowsSetup {
  std::string profile() const override { return "vanguard-running"; }
};

TEST_F(VanguardMachine, TheVanguardServiceKeepsMemoryIntegrityOn) {
  // With this machine the Vanguard objection comes from a plain return value. Once the right to
  // query the service is taken away below, the same probe throws, so an unreadable service is not
  // taken for an absent one.
  EXPECT_EQ(guard_probe(), Why::vanguard);
  const Json p = adapter(true).policy("memory_integrity");
  EXPECT_EQ(p["reason"], "Installed Riot Vanguard can require Memory Integrity enabled.");
  sim::ServicesControl(sim().root()).deny_rights("vgk", platform::svc::service_query_config);
  try {
    guard_probe();
    ADD_FAILURE();
  } catch (const SetupRefused& e) {
    EXPECT_STREQ(e.what(), "Vanguard installation could not be checked.");
  }
}

TEST_F(WindowsSetup, GameModeIsCapturedAndWrittenThroughTheJournal) {
  // Starts from 0 so that there is a difference to write and an original that is not the target,
  // which the restore at the end has to bring back.
  poke(RootKey::current_user, kGameBarKey, "AutoGameModeEnabled", reg::dword_value(0));
  WindowsSetupAdapter a = adapter();
  // The capture comes before the apply because it is the precondition of the write: apply compares
  // the machine with what was captured last and refuses if they differ.
  const Json prior = a.capture("game_mode");
  ASSERT_TRUE(prior.is_object()) << prior.dump();
  EXPECT_TRUE(prior.contains("auto") && prior.contains("allow"));
  const Json done = a.apply("game_mode");
  EXPECT_EQ(done, (Json{{"ok", true}, {"message", "Configuration saved and verified."}}));
  EXPECT_TRUE(rs::same(a.capture("game_mode"), a.target("game_mode")));
  const Json entries = core::feature_journal::entries(OWNER);
  // One action is backed by two registry values, and each gets a journal entry of its own. That
  // lets a half-finished change be undone key by key.
  EXPECT_TRUE(entries.contains("game_mode_auto"));
  EXPECT_TRUE(entries.contains("game_mode_allow"));
  // Already at its target: counts as done.
  EXPECT_EQ(a.apply("game_mode")["ok"], true);
  // Restorable: the originals come back.
  owner().restore(Json::object());
  EXPECT_TRUE(rs::same(a.capture("game_mode"), prior));
}

TEST_F(WindowsSetup, ApplyRefusals) {
  {
    SCOPED_TRACE("policy no longer allows");
    // Build 22000 is below 22621, so the policy refuses when apply asks it again. A successful
    // capture does not commit the adapter to writing.
    WindowsSetupAdapter a = adapter(false, 22000);
    a.capture("windowed_optimizations");
    EXPECT_EQ(a.apply("windowed_optimizations")["message"], "Compatibility or setup admission changed.");
  }
  {
    SCOPED_TRACE("cancelled under the admission lock");
    // The admission is asked twice during apply. The first question gives 1 < 2 and passes the
    // policy, the second gives 2 < 2 and cancels. The value is still 1 afterwards, so the second
    // question comes before the write.
    int asked = 0;
    AdapterOptions o;
    o.build = 22631;
    WindowsSetupAdapter a([&] { return ++asked < 2; }, [] { return Json(); }, o);
    a.capture("visual_effects");
    EXPECT_EQ(a.apply("visual_effects")["message"], "Automatic setup was cancelled.");
    EXPECT_EQ(peek(RootKey::current_user, kPersonalizeKey, "EnableTransparency"), reg::dword_value(1));
  }
  {
    SCOPED_TRACE("a security requirement before the Memory Integrity write");
    // The first guard check finds nothing and the second reports kernel_stack, which imitates a
    // requirement that appears between the policy check and the write. The registry value must
    // still be 1.
    int probed_guard = 0;
    AdapterOptions o;
    o.security_probe = [] { return status(); };
    o.guard_probe = [&]() -> std::optional<Why> {
      return ++probed_guard > 1 ? std::optional<Why>(Why::kernel_stack) : std::nullopt;
    };
    WindowsSetupAdapter a([] { return true; }, [] { return Json(); }, o);
    a.capture("memory_integrity");
    EXPECT_EQ(a.apply("memory_integrity")["message"], "A security requirement appeared before the write.");
    EXPECT_EQ(peek(RootKey::local_machine, kHvciKey, "Enabled"), reg::dword_value(1));
  }
  {
    SCOPED_TRACE("the player changed the value after the capture");
    WindowsSetupAdapter a = adapter();
    a.capture("game_mode");
    // The player's change arrives after the capture, so the found value no longer matches it.
    // Apply must leave the 0 in place and record nothing, since a journal entry would claim a
    // change that the setup never made.
    poke(RootKey::current_user, kGameBarKey, "AutoGameModeEnabled", reg::dword_value(0));
    const Json r = a.apply("game_mode");
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["message"].get<std::string>().empty());
    EXPECT_EQ(peek(RootKey::current_user, kGameBarKey, "AutoGameModeEnabled"), reg::dword_value(0));
    EXPECT_FALSE(core::feature_journal::entries(OWNER).contains("game_mode_auto"));
  }
  {
    SCOPED_TRACE("the second key fails: the first stays recorded and restorable");
    poke(RootKey::current_user, kGameBarKey, "AutoGameModeEnabled", reg::dword_value(0));
    WindowsSetupAdapter a = adapter();
    const Json prior = a.capture("game_mode");
    // Only the write of AllowAutoGameMode fails. AutoGameModeEnabled is written before it, so the
    // apply stops halfway with one value changed.
    sim::RegFault f;
    f.op = sim::RegFaultOp::set;
    f.root = RootKey::current_user;
    f.path = kGameBarKey;
    f.value = "AllowAutoGameMode";
    registry().inject(f);
    EXPECT_EQ(a.apply("game_mode")["ok"], false);
    // The fault is lifted before the restore, so that a failure there could not be blamed on it.
    registry().clear_faults();
    EXPECT_TRUE(core::feature_journal::entries(OWNER).contains("game_mode_auto"));
    owner().restore(Json::object());
    EXPECT_TRUE(rs::same(a.capture("game_mode"), prior));
  }
}

TEST_F(WindowsSetup, MemoryIntegrityIsActiveOnlyAfterARestart) {
  WindowsSetupAdapter a = adapter(true);
  const Json policy = a.policy("memory_integrity");
  ASSERT_EQ(policy["allowed"], true) << policy.dump();
  EXPECT_EQ(policy["context"], (Json{{"services_running", {2}}}));  // the stock machine, probed for real
  const Json prior = a.capture("memory_integrity");
  const Json target = a.target("memory_integrity");
  ASSERT_EQ(a.apply("memory_integrity")["ok"], true);
  const Json context = policy["context"];
  // The registry already holds the target, but the running service decides, and it does not stop
  // until a restart.
  EXPECT_EQ(a.active("memory_integrity", target, context), false);  // service 2 still runs
  registry().restart();
  sim::ServicesControl(sim().root()).restart();
  EXPECT_EQ(a.active("memory_integrity", target, context), true);
  // Null means that nothing can be said, which differs from false. It is the answer when the
  // context has no service list or holds the text "2" in place of the number.
  EXPECT_TRUE(a.active("memory_integrity", target, Json::object()).is_null());
  EXPECT_TRUE(a.active("memory_integrity", target, Json{{"services_running", {"2"}}}).is_null());
  // Put back: active only once service 2 runs again.
  owner().restore(Json::object());
  EXPECT_TRUE(rs::same(a.capture("memory_integrity"), prior));
  // For the original the rule turns round: service 2 ran before the change, so it has to run
  // again, which the value alone does not bring about.
  EXPECT_EQ(a.active("memory_integrity", prior, context), false);
  registry().restart();
  EXPECT_EQ(a.active("memory_integrity", prior, context), true);
  // Other actions: active when the capture equals the target.
  EXPECT_EQ(a.active("visual_effects", a.target("visual_effects"), Json::object()), false);
  EXPECT_EQ(a.active("visual_effects", a.capture("visual_effects"), Json::object()), true);
}

TEST_F(WindowsSetup, TheWindowedGamesTextIsReadStrictly) {
  // A text without the token is acceptable, since the token can be added. A repeated token, a
  // missing or second equals sign, a value of 33 characters, an embedded NUL or a text of 65537
  // characters is not. The explicit length 28 keeps the NUL and the x behind it, which a plain C
  // string would cut off at 26.
  const std::vector<std::pair<std::string, bool>> texts = {
      {"SwapEffectUpgradeEnable=1;", true},
      {"VRROptimizeEnable=0;SwapEffectUpgradeEnable=0;", true},
      {"VRROptimizeEnable=0;", true},
      {"SwapEffectUpgradeEnable=1;SwapEffectUpgradeEnable=0;", false},
      {"SwapEffectUpgradeEnable;", false},
      {" swapeffectupgradeenable =1=2;", false},
      {"SwapEffectUpgradeEnable=" + std::string(33, '1') + ";", false},
      {std::string("SwapEffectUpgradeEnable=1;\0x", 28), false},
      {"A=" + std::string(65535, 'a'), false},
  };
  for (const auto& [t, ok] : texts) EXPECT_EQ(windowed_text_ok(t), ok) << t.substr(0, 60);

  poke(RootKey::current_user, kDirectXKey, kDirectXValue,
       reg::sz_value("SwapEffectUpgradeEnable=1;SwapEffectUpgradeEnable=0;"));
  WindowsSetupAdapter a = adapter();
  EXPECT_TRUE(a.capture("windowed_optimizations").is_null());
  const cj::OwnedResource r = windowed_resource();
  // The write path applies the same strict reading as the capture, so a caller that goes to the
  // resource directly cannot rewrite a text with two conflicting tokens.
  EXPECT_EQ(r.write(Json{{"state", "value"}, {"value", "1"}}, std::nullopt).reason,
            "Windowed-game settings could not be safely read.");

  struct Store {
    Json record;
  } store;
  rs::RestartSetup setup(a, rs::SetupStore{[&] { return store.record; },
                                           [&](const Json& j) {
                                             store.record = j;
                                             return true;
                                           },
                                           [] { return std::optional<std::string>("boot-1"); }});
  // The setup begins only if it can record the exact original. It stops before its first save, so
  // no record is left that could later be taken for a running setup.
  EXPECT_EQ(setup.begin({"windowed_optimizations"}, {.consent = true}).data["reason"],
            "Exact original is unreadable: windowed_optimizations");
  EXPECT_TRUE(store.record.is_null());

  // A clean text: the token is switched on and the player's other choices stay.
  poke(RootKey::current_user, kDirectXKey, kDirectXValue, reg::sz_value("VRROptimizeEnable=0;"));
  a.capture("windowed_optimizations");
  ASSERT_EQ(a.apply("windowed_optimizations")["ok"], true);
  // The new token is appended behind the existing one. A rewrite of the whole text would lose the
  // player's VRROptimizeEnable=0.
  EXPECT_EQ(peek(RootKey::current_user, kDirectXKey, kDirectXValue),
            reg::sz_value("VRROptimizeEnable=0;SwapEffectUpgradeEnable=1;"));
}

TEST_F(WindowsSetup, TheOwnerHooksNameAndIdentifyEverySetting) {
  register_feature_owner();
  namespace fj = core::feature_journal;
  EXPECT_TRUE(fj::registered(OWNER));
  // The identity is the hive number, the path and the value name, with the texts in lower case, so
  // records of different owners can be matched although they spell a path differently. 2147483650
  // is HKEY_LOCAL_MACHINE and 2147483649 is HKEY_CURRENT_USER.
  EXPECT_EQ(fj::identity(OWNER, "memory_integrity"),
            (std::vector<std::string>{"registry", "2147483650",
                                      "system\\currentcontrolset\\control\\deviceguard\\scenarios\\"
                                      "hypervisorenforcedcodeintegrity",
                                      "enabled"}));
  EXPECT_EQ(fj::identity(OWNER, "visual_effects"),
            (std::vector<std::string>{"registry", "2147483649",
                                      "software\\microsoft\\windows\\currentversion\\themes\\personalize",
                                      "enabletransparency"}));
  EXPECT_EQ(fj::identity(OWNER, "game_mode_allow")[3], "allowautogamemode");
  EXPECT_EQ(
      fj::identity(OWNER, "windowed_optimizations"),
      (std::vector<std::string>{"registry", "2147483649", "software\\microsoft\\directx\\usergpupreferences",
                                "directxuserglobalsettings"}));
  // A key that the owner does not know is identified by the owner and the key, so it cannot
  // collide with a registry value.
  EXPECT_EQ(fj::identity(OWNER, "other"), (std::vector<std::string>{OWNER, "other"}));
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"memory_integrity", "Memory Integrity off"},
      {"game_mode_auto", "Windows Game Mode"},
      {"game_mode_allow", "Windows Game Mode (allowed)"},
      {"windowed_optimizations", "Optimizations for windowed games"},
      {"visual_effects", "Reduced desktop transparency"},
  };
  for (const auto& [key, label] : labels) EXPECT_EQ(fj::describe(OWNER, key).second, label);
  const cj::ResourceMap m = fj::resources(OWNER, Json::object());
  // Game Mode accounts for two of the five resources, the other settings for one each.
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at("memory_integrity").watch_targets,
            std::vector<cj::WatchTarget>{cj::WatchTarget::reg(RootKey::local_machine, kHvciKey, "Enabled")});
  EXPECT_EQ(
      m.at("windowed_optimizations").watch_targets,
      std::vector<cj::WatchTarget>{cj::WatchTarget::reg(RootKey::current_user, kDirectXKey, kDirectXValue)});
}

TEST_F(WindowsSetup, AValueAnotherOwnerHoldsIsSkippedWithItsHolder) {
  // Launch smoothness keeps a live row for the transparency value.
  cj::Journal other("launch_smoothness",
                    cj::registry_resources(
                        {{"transparency", {RootKey::current_user, kPersonalizeKey, "EnableTransparency"}}}));
  // The other owner's entry stays live until its restore() below. While it exists the setup must
  // not write the same value, or two journals would each claim to hold the original.
  ASSERT_TRUE(other.change("transparency", cj::registry_target(0)).ok);
  const Json p = adapter().policy("visual_effects");
  EXPECT_EQ(p["allowed"], false);
  EXPECT_EQ(p["reason"], cj::held_by("launch_smoothness"));
  other.restore();
  EXPECT_EQ(adapter().policy("visual_effects")["allowed"], true);
}

TEST_F(WindowsSetup, RestoreEverythingPutsTheSetupBackAndOrdersSharedValuesByTheirChain) {
  namespace re = tavrin::protect::restore_everything;
  register_feature_owner();
  game::launch_smoothness::register_feature_owner();
  // The setup switched Memory Integrity off through its journal.
  WindowsSetupAdapter a = adapter();
  a.capture("memory_integrity");
  ASSERT_EQ(a.apply("memory_integrity")["ok"], true);
  // Transparency: launch smoothness turned it off first (1 -> 0), the setup's
  // record of the same value came later (0 -> 5, as found now).
  const std::string store = core::recovery_store::directory(true);
  // Builds a settled journal entry by hand: one intent leading from prior to expected, nothing
  // pending. The value is written straight to the file because two owners would not get to change
  // the same value through their journals.
  auto row = [](int prior, int expected) {
    Json p = cj::registry_target(prior), e = cj::registry_target(expected);
    return Json{{"prior", p},
                {"expected", e},
                {"intents", Json::array({Json{{"operation", nullptr}, {"before", p}, {"after", e}}})},
                {"pending", false}};
  };
  core::recovery_store::atomic_protected_json(
      wp::join(store, "launch_smoothness_owned_changes.json"),
      Json{{"schema", 1}, {"entries", {{"transparency", row(1, 0)}}}});
  // The entries are read back and extended because the file is replaced as a whole; without this
  // the Memory Integrity entry just made by apply would be lost.
  Json mine = core::feature_journal::entries(OWNER);
  mine["visual_effects"] = row(0, 5);
  core::recovery_store::atomic_protected_json(wp::join(store, "restart_setup_owned_changes.json"),
                                              Json{{"schema", 1}, {"entries", mine}});
  poke(RootKey::current_user, kPersonalizeKey, "EnableTransparency", reg::dword_value(5));

  re::JournalDocuments docs = re::journal_documents(store);
  re::RestartIntent intent(store);
  re::RestartContext restart{re::boot_scoped_identities(), &intent};
  const std::vector<re::RestoreItem> rows = re::replay_journals(store, docs.documents, false, restart);
  std::vector<std::string> order;
  for (const re::RestoreItem& r : rows) order.push_back(r.id);
  // Gives the position of a row, or the size of the list when the id is absent. The assertion
  // below rules that out for the setup's row before the two positions are compared.
  const auto at = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  ASSERT_LT(at("journal:restart_setup:visual_effects"), static_cast<long>(order.size()));
  // The chain was 1 -> 0 -> 5, so it has to be undone from its end: the setup takes 5 back to 0,
  // then launch smoothness takes 0 back to 1. The other way round, launch smoothness would find 5
  // where it expects 0 and treat the value as changed by someone else.
  EXPECT_LT(at("journal:restart_setup:visual_effects"), at("journal:launch_smoothness:transparency"));
  for (const re::RestoreItem& r : rows) {
    if (r.id == "journal:restart_setup:memory_integrity") {
      // The value is back at once but Windows acts on it at the next start, so this row reports a
      // pending restart while the transparency rows are finished.
      EXPECT_EQ(r.state, re::PENDING_REBOOT) << r.detail;
      EXPECT_EQ(r.label, "Memory Integrity off");
    } else {
      EXPECT_EQ(r.state, re::RESTORED) << r.id << " " << r.detail;
    }
  }
  EXPECT_EQ(peek(RootKey::current_user, kPersonalizeKey, "EnableTransparency"), reg::dword_value(1));
  EXPECT_EQ(peek(RootKey::local_machine, kHvciKey, "Enabled"), reg::dword_value(1));
  // A pending restart does not keep the entry alive; once the original is written the setup's
  // journal is empty.
  EXPECT_TRUE(core::feature_journal::entries(OWNER).empty());
}

}  // namespace
}  // namespace tavrin::protect::restart_setup_windows
