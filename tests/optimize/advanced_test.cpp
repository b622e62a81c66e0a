// The advanced module against the simulated PC: the refused and deferred
// options write nothing, the pristine baseline gates every owned write, the
// journal records and restores them, the status reads with Windows defaults,
// and the mitigation verdict by processor name.
#include "optimize/advanced.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/elevation.h"
#include "core/safe_write.h"
#include "protect/pristine.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::optimize::advanced {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
const char* const kDwm = "SOFTWARE\\Microsoft\\Windows\\Dwm";
const char* const kThrottle = "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling";
const char* const kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
const char* const kDeviceGuard = "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard";
const char* const kCpuKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
// The shared ending of each line about a deferred option. A test puts "[SKIPPED] " and the
// option's label in front of it to build the full expected text.
const std::string kDeferredTail =
    " \u2014 this build cannot yet restore this setting to its exact pre-Tavrin state, so it was not "
    "applied. "
    "Every other requested optimization above was processed normally.";

// Gives each test a new module whose baseline questions go to the real `protect::pristine`
// functions. Tests therefore decide the outcome by what baseline file they create, not by a canned
// answer.
class Advanced : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The callbacks are only stored here and run when the module asks, so a baseline captured
    // later in the test body is still seen. The base `SetUp` comes first so that the simulated PC
    // is in place before any of this is used.
    module = std::make_unique<AdvancedModule>(BaselineCheck{
        [this] {
          // Counts only the question of whether a baseline exists, not the one about ids. The
          // refusal test uses it to prove that such requests are turned down before the baseline
          // is looked at.
          ++baseline_checks;
          return protect::pristine::exists();
        },
        [](const std::vector<std::string>& ids) { return protect::pristine::has_registry_ids(ids); }});
  }
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> peek(const char* path, const char* name) {
    return reg().peek(kHklm, path, name);
  }
  Json entries() { return cj::Journal(kOwner, cj::registry_resources(owned_catalog())).load()["entries"]; }
  // Looks for the file on disk without loading it, so even a journal with no entries would count
  // as written.
  bool journal_exists() { return pf::files().get_file_attributes(cj::Journal(kOwner).path).ok(); }
  // Every registry value the module owns, as it stands.
  std::vector<std::optional<pf::RegValue>> owned_values() {
    // Missing values are kept as empty optionals. Comparing two such snapshots therefore reveals a
    // value that was created or deleted, not only one whose data changed.
    std::vector<std::optional<pf::RegValue>> out;
    for (const OwnedSetting& s : owned_settings()) out.push_back(reg().peek(kHklm, s.path, s.name));
    return out;
  }

  int baseline_checks = 0;
  std::unique_ptr<AdvancedModule> module;
};

// The baseline is captured first, so a missing baseline cannot be the reason that nothing is
// written.
TEST_F(Advanced, RefusedEmptyAndDeferredRequestsWriteNothing) {
  ASSERT_TRUE(protect::pristine::capture_if_needed());
  const auto before = owned_values();
  struct Case {
    Json settings;
    bool ok;
    std::string message;
  };
  // One withheld option refuses the entire request: mpo_off could be applied alone but is not when
  // vbs_off comes with it, and an acknowledgement flag does not lift the refusal. False, 0 and ""
  // mean not requested, and unknown keys are ignored, so that request succeeds with an empty
  // message. Deferred options on their own report failure, in the module's order: GPU MSI comes
  // first although disable_idle was asked for first. An array or a string is rejected for its
  // shape.
  const std::vector<Case> cases = {
      {Json{{"vbs_off", true}, {"mpo_off", true}}, false, kWithheld},
      {Json{{"mitigations_off", "yes"}, {"tdr_delay", 1}, {"security_risk_acknowledged", true}}, false,
       kWithheld},
      {Json::object(), true, ""},
      {nullptr, true, ""},
      {Json{{"mpo_off", false}, {"tdr_delay", 0}, {"vbs_off", ""}, {"unknown", true}}, true, ""},
      {Json{{"disable_idle", true}, {"gpu_msi", 1}}, false,
       "[SKIPPED] GPU MSI mode" + kDeferredTail + "\n[SKIPPED] CPU idle-state changes" + kDeferredTail},
      {Json::array({"mpo_off"}), false, kNotAnObject},
      {Json("mpo_off"), false, kNotAnObject},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a count other than zero points at the request that caused it.
    baseline_checks = 0;
    core::StepReport r = module->apply(c.settings);
    EXPECT_EQ(r.ok, c.ok) << c.settings.dump();
    EXPECT_EQ(r.message, c.message) << c.settings.dump();
    EXPECT_EQ(baseline_checks, 0) << c.settings.dump();
  }
  EXPECT_EQ(owned_values(), before);
  EXPECT_FALSE(journal_exists());
}

// Tries three ways for the baseline to fall short: no file, a file lacking one of the requested
// settings, and a module built without callbacks. Only after the snapshot is shown to be unchanged
// does the same test apply, journal and restore a covered value.
TEST_F(Advanced, OwnedWritesNeedABaselineThatCoversThem) {
  const auto before = owned_values();
  // No baseline file at all.
  core::StepReport none = module->apply(Json{{"mpo_off", true}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, kNoBaseline);
  // A baseline without the GPU time-out.
  core::safe_write::write_json(protect::pristine::file_path(),
                               Json{{"reg", {{"mpo_off", {{"state", "value"}, {"value", 0}}}}}}, true);
  // This baseline lists mpo_off but not tdr_delay. The gate covers the request as a whole, so
  // mpo_off is held back too, and the deferred gpu_msi does not even get its usual skipped line.
  EXPECT_EQ(module->apply(Json{{"mpo_off", true}, {"tdr_delay", true}, {"gpu_msi", true}}).message,
            kNoBaseline);
  // A module given no baseline check never confirms one.
  AdvancedModule blind;
  EXPECT_EQ(blind.apply(Json{{"mpo_off", true}}).message, kNoBaseline);
  EXPECT_EQ(owned_values(), before);
  EXPECT_FALSE(journal_exists());

  // Covered: the one requested value is written, journaled and put back.
  core::StepReport one = module->apply(Json{{"mpo_off", true}, {"nvidia_max_perf", true}});
  // A deferred option beside a successful write leaves the report ok, whereas deferred options
  // with nothing else to do gave a failure in the test above.
  EXPECT_TRUE(one.ok) << one.message;
  EXPECT_EQ(one.message,
            "[OK] MPO (Multiplane Overlay) disabled (restart DWM)\n[SKIPPED] NVIDIA maximum-performance "
            "mode" +
                kDeferredTail);
  EXPECT_EQ(peek(kDwm, "OverlayTestMode"), preg::dword_value(5));
  EXPECT_TRUE(entries().contains("mpo_off"));
  core::StepReport back = module->restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(peek(kDwm, "OverlayTestMode"), preg::dword_value(0));
}

// Starts with one value already at its target and one that does not exist, then follows all four
// through apply, status and restore.
TEST_F(Advanced, AllFourAreJournaledAndAValueAtItsTargetAddsNoIntent) {
  ASSERT_TRUE(protect::pristine::capture_if_needed());
  reg().poke(kHklm, kThrottle, "PowerThrottlingOff", preg::dword_value(1));
  // With the value gone before the apply, the prior state to return to is "absent". The restore
  // must therefore delete the value, not write some number back.
  reg().erase_value(kHklm, kGraphics, "TdrDelay");
  // The options arrive as true, 1, "on" and a one-element list, and each counts as requested. The
  // names differ by place: the option paging_executive is journaled as disable_paging_executive
  // and shown in the status as paging_executive_off.
  core::StepReport r = module->apply(
      Json{{"power_throttling_off", true}, {"mpo_off", 1}, {"paging_executive", "on"}, {"tdr_delay", {1}}});
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message,
            "[OK] Power Throttling disabled\n"
            "[OK] MPO (Multiplane Overlay) disabled (restart DWM)\n"
            "[OK] Paging Executive disabled (kernel stays in RAM)\n"
            "[OK] GPU TdrDelay increased");
  Json e = entries();
  // PowerThrottlingOff was already 1, so it is reported as [OK] but gets no entry. An entry would
  // claim the change as the module's own and let a restore alter it.
  EXPECT_FALSE(e.contains("power_throttling_off")) << e.dump();
  for (const char* id : {"mpo_off", "disable_paging_executive", "tdr_delay"})
    EXPECT_TRUE(e.contains(id)) << id;
  EXPECT_EQ(peek(kGraphics, "TdrDelay"), preg::dword_value(10));

  Json st = module->status();
  EXPECT_EQ(st["power_throttling_off"], true);
  EXPECT_EQ(st["mpo_off"], true);
  EXPECT_EQ(st["paging_executive_off"], true);
  EXPECT_EQ(st["tdr_delay"], 10);

  // A value changed outside since the write is left alone by the restore.
  reg().poke(kHklm, kDwm, "OverlayTestMode", preg::dword_value(3));
  core::StepReport back = module->restore(nullptr);
  // One conflict makes the whole report fail but does not stop the rest. OverlayTestMode holds 3
  // where the module wrote 5, so it is left alone, while TdrDelay is still taken away again.
  EXPECT_FALSE(back.ok) << back.message;
  EXPECT_NE(back.message.find("[FAILED] mpo_off: Setting changed outside Tavrin; left unchanged"),
            std::string::npos)
      << back.message;
  EXPECT_FALSE(peek(kGraphics, "TdrDelay").has_value());
  EXPECT_EQ(peek(kDwm, "OverlayTestMode"), preg::dword_value(3));
  // It was never journaled, so the restore leaves it at the 1 it had before the apply.
  EXPECT_EQ(peek(kThrottle, "PowerThrottlingOff"), preg::dword_value(1));
}

TEST_F(Advanced, FailedWritesAndElevation) {
  ASSERT_TRUE(protect::pristine::capture_if_needed());
  // The fault hits only writes to this one value, so the overlay setting in the same request can
  // still succeed. The report then carries one line for each result and is not ok as a whole.
  sim::RegFault fault;
  fault.op = sim::RegFaultOp::set;
  fault.path = kGraphics;
  fault.value = "TdrDelay";
  reg().inject(fault);
  core::StepReport r = module->apply(Json{{"tdr_delay", true}, {"mpo_off", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "[OK] MPO (Multiplane Overlay) disabled (restart DWM)\n[FAILED] GPU TdrDelay increased");
  // The module writes only its four settings.
  EXPECT_FALSE(module->set_registry(kHklm, kDeviceGuard, "EnableVirtualizationBasedSecurity", 0));
  EXPECT_EQ(peek(kDeviceGuard, "EnableVirtualizationBasedSecurity"), preg::dword_value(1));
  reg().clear_faults();

  // The baseline from the start of the test still exists, so the refusal that follows can only
  // come from the missing rights.
  reg().set_elevated(false);
  sim().reopen();
  core::StepReport denied = module->apply(Json{{"power_throttling_off", true}});
  EXPECT_FALSE(denied.ok);
  // The expected text is taken from `require_admin` itself, so the test checks which operation is
  // named without repeating the shared wording.
  EXPECT_EQ(denied.message, core::require_admin("Applying advanced optimizations").message);
  EXPECT_EQ(peek(kThrottle, "PowerThrottlingOff"), preg::dword_value(0));
}

// Covers the restore calls that find nothing to do, then undoes one of two recorded operations. A
// blank operation id still gives an ok report, and an id that no change was made under gives a
// skipped line.
TEST_F(Advanced, RestoreWithoutARecordAndByOperation) {
  EXPECT_EQ(module->restore(nullptr).message, kNoRecord);
  EXPECT_TRUE(module->restore(Json{{"_operation", ""}}).ok);
  core::StepReport op = module->restore(Json{{"_operation", "0123456789abcdef0123456789abcdef"}});
  // `rfind` with position 0 can match only at the very start, so this tests a prefix and ignores
  // whatever follows it.
  EXPECT_EQ(op.message.rfind("[SKIPPED] No owned changes to restore", 0), 0u) << op.message;

  // Two operations: undoing one leaves the other's change.
  ASSERT_TRUE(protect::pristine::capture_if_needed());
  cj::ChangeOperation a = cj::ChangeOperation::fresh(), b = cj::ChangeOperation::fresh();
  {
    // Changes made while the scope is alive are recorded under its operation. The braces end the
    // first scope before the second begins, so each apply belongs to exactly one id.
    cj::OperationScope scope(&a);
    ASSERT_TRUE(module->apply(Json{{"mpo_off", true}}).ok);
  }
  {
    cj::OperationScope scope(&b);
    ASSERT_TRUE(module->apply(Json{{"tdr_delay", true}}).ok);
  }
  // Only the overlay change carries this id. It goes back to 0 while TdrDelay keeps the 10 written
  // under the other operation.
  core::StepReport undo = module->restore(Json{{"_operation", a.id}});
  EXPECT_TRUE(undo.ok) << undo.message;
  EXPECT_EQ(peek(kDwm, "OverlayTestMode"), preg::dword_value(0));
  EXPECT_EQ(peek(kGraphics, "TdrDelay"), preg::dword_value(10));
}

// The starting values, missing values and a value of the wrong type are read in turn, then
// explicit ones show that the status follows the registry and is not fixed at the defaults.
TEST_F(Advanced, StatusCountsUnreadableValuesAsTheirWindowsDefaults) {
  reg().poke(kHklm, kCpuKey, "ProcessorNameString",
             preg::sz_value("  Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz  "));
  Json st = module->status();
  // The blanks around the stored name are gone from the reported one.
  EXPECT_EQ(st["cpu_name"], "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");
  EXPECT_EQ(st["mitigation_beneficial"], true);
  EXPECT_EQ(st["vbs_disabled"], false);
  EXPECT_EQ(st["tdr_delay"], 2);
  // Keys are gathered as the object yields them, so the comparison fixes their order too, not only
  // which ones are present.
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_name", "mitigation_beneficial", "mitigation_reason",
                                            "vbs_disabled", "power_throttling_off", "mpo_off",
                                            "paging_executive_off", "tdr_delay"}));

  reg().erase_value(kHklm, kDeviceGuard, "EnableVirtualizationBasedSecurity");
  reg().erase_value(kHklm, kGraphics, "TdrDelay");
  reg().poke(kHklm, kDwm, "OverlayTestMode", preg::sz_value("5"));  // text never equals a number
  st = module->status();
  // A missing value does not mean that the feature is off: only an explicit 0, poked below, makes
  // vbs_disabled true. A missing TdrDelay is reported as 2.
  EXPECT_EQ(st["vbs_disabled"], false);
  EXPECT_EQ(st["tdr_delay"], 2);
  EXPECT_EQ(st["mpo_off"], false);
  reg().poke(kHklm, kDeviceGuard, "EnableVirtualizationBasedSecurity", preg::dword_value(0));
  reg().poke(kHklm, kGraphics, "TdrDelay", preg::dword_value(8));
  st = module->status();
  EXPECT_EQ(st["vbs_disabled"], true);
  // The number is passed through as it stands, here 8, even though it is neither the default of 2
  // nor the 10 that the module writes.
  EXPECT_EQ(st["tdr_delay"], 8);
}

// Needs no simulated PC, because the function under test takes the name as an argument.
TEST(AdvancedMitigation, VerdictByProcessorName) {
  const std::string whitelist =
      "CPU not on the whitelist \u2014 disabling mitigations is not recommended for this chip.";
  struct Case {
    std::string name;
    bool beneficial;
    std::string reason;
  };
  // The generation comes from the model number, but not simply from its first digit: 8700K gives 8
  // and 4790K gives 4, while 1065G7 gives 10 and 13900K gives 13. The three-digit 920 gives no
  // generation and falls to the whitelist text. For Ryzen, 2700X is on the beneficial side and
  // 7950X3D is not, and a "PRO" between the series and the number prevents a match.
  const std::vector<Case> cases = {
      {"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", true,
       "Intel 8th-gen Core: large mitigation penalty, no hardware fix \u2192 big benefit."},
      {"13th Gen Intel(R) Core(TM) i9-13900K", false,
       "Intel 13th-gen Core: hardware mitigations present \u2192 little benefit, not recommended."},
      {"Intel(R) Core(TM) i7-1065G7 CPU @ 1.30GHz", false,
       "Intel 10th-gen Core: hardware mitigations present \u2192 little benefit, not recommended."},
      {"Intel(R) Core(TM) i7-4790K CPU @ 4.00GHz", true,
       "Intel 4th-gen Core: large mitigation penalty, no hardware fix \u2192 big benefit."},
      {"AMD Ryzen 7 2700X Eight-Core Processor", true,
       "AMD Zen/Zen+ (Ryzen 1000/2000): measurable Spectre penalty \u2192 benefit."},
      {"AMD Ryzen 9 7950X3D 16-Core Processor", false,
       "AMD Zen2+ (Ryzen 3000+): hardware mitigations present \u2192 not recommended."},
      {"Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz", false, whitelist},
      {"Intel(R) Core(TM) i7-920", false, whitelist},
      {"Intel(R) Core(TM) xi7-8700K", false, whitelist},  // not at a word start
      {"Core i7-8700K", false, whitelist},                // no vendor in the name
      {"AMD Ryzen 5 PRO 2400GE", false, whitelist},
      {"", false, whitelist},
  };
  for (const Case& c : cases) {
    MitigationBenefit m = mitigation_benefit_for(c.name);
    // The name comes back unchanged whatever the verdict, including the empty one.
    EXPECT_EQ(m.cpu_name, c.name);
    EXPECT_EQ(m.beneficial, c.beneficial) << c.name;
    EXPECT_EQ(m.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::optimize::advanced
