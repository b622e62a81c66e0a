// The processor module against the simulated PC: the apply's step lines and
// result by elevation, build and options, the journal records it leaves, the
// restore with and without an operation, the status and the RyzenAdj answers.
#include "optimize/cpu_module.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/requirement.h"
#include "core/winexec.h"
#include "optimize/boot_elements.h"
#include "optimize/timer_resolution.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/timer_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::optimize::cpu_module {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
// Drives CPUModule end to end on the simulated PC: an apply turns options into step lines, changes
// registry values and boot elements through two separate journals, and asks for a timer resolution
// that is tracked apart from them. The tests compare the returned message with what the registry,
// the journals, the bcdedit calls and the timer then show. Registry values are also poked in
// directly, past the module, to stand for a change made by something else. The later fixtures pick
// another machine profile, for folder permissions or the Windows build.
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
const char* const kCpuKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

class CpuModuleTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The timer request outlives the test object, so it is cleared on both sides of each test; on
    // the way out this happens before the simulated PC is taken down.
    timer_resolution::reset_for_testing();
  }
  void TearDown() override {
    timer_resolution::reset_for_testing();
    SimTest::TearDown();
  }
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  // These are the values an apply would write: 38, 2 and 1. A target that already holds its value
  // gets no journal entry.
  void hold_every_target() {
    regctl().poke(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation", preg::dword_value(38));
    regctl().poke(kHklm, THROTTLE_KEY, "Attributes", preg::dword_value(2));
    regctl().poke(kHklm, SESSION_MANAGER_KEY, "GlobalTimerResolutionRequests", preg::dword_value(1));
  }
  Json cpu_entries() { return cj::Journal(kOwner, cj::registry_resources(cpu_targets())).load()["entries"]; }
  // Boot elements have an owner of their own, so their entries do not show up in cpu_entries, and
  // a restore has to go through both journals.
  Json bcd_entries() {
    return cj::Journal(boot_elements::kOwner, boot_elements::bcd_resource_map()).load()["entries"];
  }
  std::vector<sim::ToolCall> bcd_calls() {
    std::vector<sim::ToolCall> out;
    for (auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "bcdedit" && !c.args.empty() && c.args[0] != "/enum") out.push_back(c);
    return out;
  }
  // The three options that are on by default are switched off by name, since leaving one out would
  // run it.
  static Json only(std::initializer_list<const char*> on) {
    Json s{{"timer_resolution", false}, {"disable_throttle", false}, {"win32_priority", false}};
    for (const char* k : on) s[k] = true;
    return s;
  }

  CPUModule cpu;
};

TEST_F(CpuModuleTest, UnelevatedApplyRefusesBeforeAnything) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  core::StepReport r = cpu.apply(Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("[NEEDS ADMIN] ", 0), 0u);
  EXPECT_EQ(r.message.find('\n'), std::string::npos);
  EXPECT_EQ(sim::timer_set_calls(sim().root()), 0u);
  EXPECT_FALSE(timer_resolution::timer_requested().has_value());
  EXPECT_EQ(regctl().peek(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation"), preg::dword_value(2));
}

TEST_F(CpuModuleTest, AMachineThatHoldsEveryTargetAnswersFourOkLinesAndRecordsNothing) {
  hold_every_target();
  core::StepReport r = cpu.apply(nullptr);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message,
            "[OK] High-Res Timer (600\u00b5s, Win11 compatible)\n"
            "[OK] System-wide timer flag\n"
            "[OK] Expose CPU throttle control\n"
            "[OK] Win32 Priority (foreground boost)");
  EXPECT_TRUE(cpu_entries().empty());
  // The timer is asked for even when nothing has to be written. The 6000 here is the 600 µs of the
  // step line, counted in units of 100 ns.
  EXPECT_EQ(timer_resolution::timer_requested(), 6000u);
}

TEST_F(CpuModuleTest, AnApplyRecordsItsChangesAndTheRestorePutsThemBack) {
  core::StepReport r = cpu.apply(Json::object());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(regctl().peek(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation"), preg::dword_value(38));
  Json entries = cpu_entries();
  for (const char* key : {"priority", "global_timer", "throttle_attribute"})
    EXPECT_TRUE(entries.contains(key)) << key;

  core::StepReport back = cpu.restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.message.substr(back.message.rfind('\n') + 1), "[OK] Released Tavrin timer request");
  EXPECT_EQ(regctl().peek(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation"), preg::dword_value(2));
  // These two values did not exist before the apply, so restoring means erasing them, while the
  // priority value goes back to its earlier 2.
  EXPECT_FALSE(regctl().peek(kHklm, SESSION_MANAGER_KEY, "GlobalTimerResolutionRequests").has_value());
  EXPECT_FALSE(regctl().peek(kHklm, THROTTLE_KEY, "Attributes").has_value());
  EXPECT_FALSE(timer_resolution::timer_requested().has_value());
  EXPECT_FALSE(sim::timer_request(sim().root()).has_value());
}

TEST_F(CpuModuleTest, OptionalStepsAndTheirLines) {
  // HPET with useplatformclock not set: only useplatformtick is recorded and written.
  core::StepReport hpet = cpu.apply(only({"disable_hpet"}));
  EXPECT_TRUE(hpet.ok) << hpet.message;
  EXPECT_EQ(hpet.message, "[OK] HPET settings (needs reboot)");
  Json bcd = bcd_entries();
  EXPECT_EQ(bcd.size(), 1u);
  EXPECT_TRUE(bcd.contains("useplatformtick"));
  auto calls = bcd_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/set", "{current}", "useplatformtick", "yes"}));

  core::StepReport tick = cpu.apply(only({"disable_dynamic_tick"}));
  EXPECT_TRUE(tick.ok) << tick.message;
  EXPECT_EQ(tick.message, "[OK] Disable Dynamic Tick (needs reboot)");

  // The default steps run here as well, so the RyzenAdj answer has to be taken from the last line
  // of the message.
  core::StepReport ryzen = cpu.apply(Json{{"ryzenadj", true}});
  EXPECT_FALSE(ryzen.ok);
  EXPECT_EQ(ryzen.message.substr(ryzen.message.rfind('\n') + 1),
            "[UNAVAILABLE] RyzenAdj tuning requires a verified device-specific capture and restore path; no "
            "hardware change was made");

  core::StepReport none = cpu.apply(only({}));
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.message, "");
  EXPECT_FALSE(cpu.apply(Json::array({"timer_resolution"})).ok);  // not a mapping of options
}

TEST_F(CpuModuleTest, AWriteTheJournalRefusesFailsTheApplyWithItsReason) {
  core::StepReport first = cpu.apply(only({"win32_priority"}));
  ASSERT_TRUE(first.ok) << first.message;
  regctl().poke(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation",
                preg::dword_value(40));  // another tool
  regctl().poke(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation", preg::dword_value(41));
  // The journal recorded 38 as its own last write and now finds 41, so it refuses: going on would
  // overwrite a value that something else put there.
  core::StepReport again = cpu.apply(only({"win32_priority"}));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message.rfind("[UNAVAILABLE] Win32 Priority (foreground boost) \u2014 ", 0), 0u)
      << again.message;
}

// The same "[UNAVAILABLE]" tag on a build that has the flag is a refused
// write, and fails the apply.
TEST_F(CpuModuleTest, AFlagWriteTheJournalRefusesFailsTheApply) {
  ASSERT_TRUE(cpu.apply(only({"timer_resolution"})).ok);
  // 7 is neither the 1 that the first apply wrote nor the unset state from before it, so the
  // journal cannot take it for its own.
  regctl().poke(kHklm, SESSION_MANAGER_KEY, "GlobalTimerResolutionRequests", preg::dword_value(7));
  core::StepReport again = cpu.apply(only({"timer_resolution"}));
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.message.find("\n[UNAVAILABLE] System-wide timer flag \u2014 "), std::string::npos)
      << again.message;
}

TEST_F(CpuModuleTest, RestoreWithNothingRecordedAndAfterAnotherOperationMovedTheTimer) {
  core::StepReport empty = cpu.restore(nullptr);
  EXPECT_TRUE(empty.ok);
  // One skipped line comes from each of the two journals; the release is reported as done even
  // though there was no request.
  EXPECT_EQ(empty.message,
            "[SKIPPED] No owned changes to restore\n[SKIPPED] No owned changes to restore\n"
            "[OK] Released Tavrin timer request");

  // Both operations are declared outside the blocks because the scopes are given pointers to them.
  // The first asks for the timer, then the second moves it to 8000.
  cj::ChangeOperation a = cj::ChangeOperation::fresh();
  cj::ChangeOperation b = cj::ChangeOperation::fresh();
  {
    cj::OperationScope scope(&a);
    ASSERT_TRUE(cpu.apply(only({"timer_resolution"})).ok);
  }
  {
    cj::OperationScope scope(&b);
    ASSERT_EQ(to_string(timer_resolution::set_timer_resolution(8000).process_timer), "can_run");
  }
  // Undoing the first operation by its id must leave the 8000 alone, since that request now
  // belongs to the second; the release is therefore reported as failed.
  core::StepReport undo = cpu.restore(Json{{"_operation", a.id}});
  EXPECT_FALSE(undo.ok);
  EXPECT_EQ(undo.message.substr(undo.message.rfind('\n') + 1),
            "[FAILED] Timer request release did not verify");
  EXPECT_EQ(timer_resolution::timer_requested(), 8000u);
}

TEST_F(CpuModuleTest, StatusReadsThePrioritySeparationAndSaysHow) {
  Json s = cpu.status();
  EXPECT_EQ(s["win32_priority_sep"], 2);
  EXPECT_EQ(s["win32_priority_reason"], "read from the registry");
  EXPECT_EQ(s["priority_optimized"], false);
  EXPECT_EQ(s["cpu_vendor"], "AMD");
  EXPECT_EQ(s["elevated"], true);
  EXPECT_EQ(s["threads"], 16);

  regctl().erase_value(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation");
  // A missing value gives null in both fields, so that unknown is not shown as "not optimized";
  // the reason tells which case it is.
  s = cpu.status();
  EXPECT_TRUE(s["win32_priority_sep"].is_null());
  EXPECT_TRUE(s["priority_optimized"].is_null());
  EXPECT_EQ(s["win32_priority_reason"], "Win32PrioritySeparation is not set");

  sim::RegFault f;
  f.op = sim::RegFaultOp::open_read;
  f.path = PRIORITY_CONTROL_KEY;
  regctl().inject(f);
  EXPECT_EQ(cpu.status()["win32_priority_reason"],
            "the PriorityControl key could not be opened: [WinError 5]");
  // The fault has to go first, or the missing key could still be reported as one that could not be
  // opened.
  regctl().clear_faults();
  regctl().remove_key(kHklm, PRIORITY_CONTROL_KEY);
  EXPECT_EQ(cpu.status()["win32_priority_reason"], "the PriorityControl key does not exist");
}

TEST_F(CpuModuleTest, TheVendorComesFromTheProcessorIdentification) {
  struct Case {
    const char* id;
    const char* vendor;
  };
  for (const Case& c :
       {Case{"AuthenticAMD", "AMD"}, Case{"GenuineIntel", "Intel"}, Case{"CentaurHauls", "Unknown"}}) {
    regctl().poke(kHklm, kCpuKey, "VendorIdentifier", preg::sz_value(c.id));
    EXPECT_EQ(cpu.cpu_vendor(), c.vendor) << c.id;
  }
  // With the identifier gone the vendor is taken from the processor name, and only when that is
  // gone too is it Unknown.
  regctl().erase_value(kHklm, kCpuKey, "VendorIdentifier");
  EXPECT_EQ(cpu.cpu_vendor(), "AMD");  // the marketing name names it too
  regctl().erase_value(kHklm, kCpuKey, "ProcessorNameString");
  EXPECT_EQ(cpu.cpu_vendor(), "Unknown");
}

TEST_F(CpuModuleTest, TrimsThroughTheGameModeEngine) {
  EXPECT_EQ(cpu.trim_background_ram().message, "No eligible background working sets were changed.");
  // The replaced hook outlives this test, so the previous one is put back at the end. The checks
  // in between are EXPECTs, which do not leave the test early and so cannot skip that step.
  auto previous = core::requirement::set_working_set_trim([](std::optional<std::uint32_t>) { return 4; });
  core::StepReport r = cpu.trim_background_ram();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "[OK] Trimmed working sets of 4 background processes");
  core::requirement::set_working_set_trim(previous);
}

// Uses a profile whose tools folder passes the permission check, and installs the program only
// when a test asks for it, so that the answer for a missing file can be checked first.
class RyzenAdjAnswers : public CpuModuleTest {
 protected:
  std::string profile() const override { return "tools-admin-only"; }
  void install_ryzenadj() {
    ASSERT_FALSE(testing::exists(kDefaultRyzenAdj));
    testing::put(kDefaultRyzenAdj, "");
  }
};

TEST_F(RyzenAdjAnswers, AreDecidedInOrder) {
  EXPECT_EQ(cpu.ryzenadj_path(), "C:\\tools\\RyzenAdj\\ryzenadj.exe");
  // The vendor is asked first: an Intel processor is the reason given, though the program is
  // missing as well.
  regctl().poke(kHklm, kCpuKey, "VendorIdentifier", preg::sz_value("GenuineIntel"));
  Json a = cpu.ryzenadj_availability();
  EXPECT_EQ(a["state"], "unavailable");
  EXPECT_EQ(a["reason"], "RyzenAdj only applies to AMD Ryzen processors; this machine's CPU vendor is Intel");
  regctl().poke(kHklm, kCpuKey, "VendorIdentifier", preg::sz_value("AuthenticAMD"));

  a = cpu.ryzenadj_availability();
  EXPECT_EQ(a["reason"], "RyzenAdj is not installed \u2014 no file at C:\\tools\\RyzenAdj\\ryzenadj.exe");
  EXPECT_FALSE(a.contains("untrusted_writers"));

  install_ryzenadj();
  a = cpu.ryzenadj_availability();
  EXPECT_EQ(a["state"], "can_run") << a.dump();
  EXPECT_EQ(a["reason"], "RyzenAdj is installed, trusted and runnable");
  EXPECT_EQ(a["tool"], "RyzenAdj");
  EXPECT_EQ(a["vendor"], "AMD");

  // The unreadable permissions are on a parent folder, yet they leave the program itself
  // unchecked: whoever can change a parent could swap what is below it. Not knowing gives
  // "unknown", which is neither a refusal nor a pass.
  ASSERT_EQ(sim::files_control::set_descriptor_unreadable("C:\\tools", true), 0u);
  a = cpu.ryzenadj_availability();
  EXPECT_EQ(a["state"], "unknown");
  EXPECT_EQ(a["reason"].get<std::string>().rfind(
                "the permissions on C:\\tools\\RyzenAdj\\ryzenadj.exe could not be checked: ", 0),
            0u);
  ASSERT_EQ(sim::files_control::set_descriptor_unreadable("C:\\tools", false), 0u);

  // Elevation is decided last, so the permissions had to be made readable again for this answer to
  // show.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  a = cpu.ryzenadj_availability();
  EXPECT_EQ(a["state"], "needs_admin");
  EXPECT_EQ(
      a["reason"],
      "RyzenAdj is installed and trusted, but it programs the CPU through a kernel driver and cannot run "
      "without administrator rights");
}

// Keeps the helpers but uses a profile whose tools folder can be written by others, which makes
// the installed program one that Tavrin will not start with elevated rights.
class RyzenAdjInAUserFolder : public RyzenAdjAnswers {
 protected:
  std::string profile() const override { return "tools-users-writable"; }
};

TEST_F(RyzenAdjInAUserFolder, IsRefusedNamingTheFirstThreeWriters) {
  install_ryzenadj();
  Json a = cpu.ryzenadj_availability();
  EXPECT_EQ(a["state"], "unavailable");
  ASSERT_TRUE(a["untrusted_writers"].is_array());
  auto writers = a["untrusted_writers"].get<std::vector<std::string>>();
  ASSERT_GE(writers.size(), 3u);
  std::string detail = "it can be replaced by: " + writers[0] + "; " + writers[1] + "; " + writers[2];
  EXPECT_EQ(
      a["reason"],
      "RyzenAdj is installed at C:\\tools\\RyzenAdj\\ryzenadj.exe, but that location is not "
      "administrator-controlled, so Tavrin refuses to launch it with elevated rights \u2014 " +
          detail +
          ". This is a deliberate safety refusal, not a missing file. Reinstall RyzenAdj under a directory "
          "only administrators can write to (for example Program Files).");
}

// Runs the same module on build 19045, below the 22621 that the system-wide timer flag needs, so
// that step can only report that it does not apply.
class CpuOnWindows10 : public CpuModuleTest {
 protected:
  std::string profile() const override { return "win10-19045"; }
};

// Windows 10 has no system-wide timer flag: its line says so and the apply
// stands on the steps that do apply; any of those that fails still fails it.
TEST_F(CpuOnWindows10, TheFlagThatDoesNotApplyIsReportedAndFailsNothing) {
  const std::string flag_line =
      "\n[UNAVAILABLE] System-wide timer flag \u2014 the system-wide timer flag only applies to Windows 11 "
      "22H2+ (build 22621+); this is build 19045\n";
  hold_every_target();
  core::StepReport r = cpu.apply(Json::object());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_NE(r.message.find(flag_line), std::string::npos) << r.message;

  // A write the journal refuses (the setting changed outside since its own).
  regctl().poke(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation", preg::dword_value(20));
  // Starting from 20 makes this apply write 38 and leave an entry; with the target already held
  // there would be none, and the 41 that follows would not clash with anything recorded.
  ASSERT_TRUE(cpu.apply(only({"win32_priority"})).ok);
  regctl().poke(kHklm, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation", preg::dword_value(41));
  core::StepReport refused = cpu.apply(Json::object());
  EXPECT_FALSE(refused.ok) << refused.message;
  // The flag line is still there, but it is not what fails the apply: the first apply in this test
  // had the same line and was ok.
  EXPECT_NE(refused.message.find(flag_line), std::string::npos) << refused.message;
}

}  // namespace
}  // namespace tavrin::optimize::cpu_module
