// The power module against the simulated PC and its powercfg: reading the
// scheme list and AC values, the Ultimate Performance copy (recorded before it
// is made, made once, reused, deleted only when the module made it), the plan
// switch's refusals, the restore order and the status.
#include "optimize/power_module.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base_commands.h"
#include "core/change_journal.h"
#include "core/elevation.h"
#include "core/recovery_store.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::power_module {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
// Runs PowerModule's apply, restore and status against a simulated powercfg and judges them by the
// returned lines, the active scheme and the recorded tool calls. Two saved files take part: the
// journal has a row for the active plan and one for each AC value changed, while the power record
// lists the GUIDs of schemes the module created. An apply saves its intent before calling the
// tool. A restore works backwards through AC values, plan and created scheme, because the copy
// must exist while its values are written and must be inactive before it is deleted.
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
// These GUIDs are in lowercase because find_guid returns lowercase, so plain string comparison is
// enough.
const std::string kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
const std::string kSaver = "a1841308-3541-4fab-bc81-f71556f20b4a";
const std::string kHigh = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

// Only the given sub-settings on; the plan as given.
Json options(const Json& plan, std::initializer_list<const char*> on = {}) {
  Json s{{"plan", plan}};
  // Sub-settings are switched off explicitly, since a key left out takes its default: an empty
  // request in the X3D test also changes ASPM. The names in "on" are set afterwards and therefore
  // win.
  for (const auto& spec : SUB_SETTINGS()) s[spec.key] = false;
  for (const char* k : on) s[k] = true;
  return s;
}

class PowerTest : public testing::SimTest {
 protected:
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  std::string active() {
    auto g = active_guid();
    // The placeholder cannot equal a GUID, so an unreadable active scheme shows up as a failed
    // comparison.
    return g.value_or("<none>");
  }
  // Imitates a user changing the plan elsewhere: the registry value moves, but no powercfg call is
  // recorded and the journal is not told.
  void switch_by_hand(const std::string& guid) {
    regctl().poke(kHklm, POWER_SCHEMES_KEY, "ActivePowerScheme", preg::sz_value(guid));
  }
  // Selects calls by their first argument, compared exactly, and returns the full argument lists
  // so that a test can check both the number of calls and their targets.
  std::vector<std::vector<std::string>> powercfg_calls(const std::string& command) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "powercfg" && !c.args.empty() && c.args[0] == command) out.push_back(c.args);
    return out;
  }
  Json created() { return load_record()["created_schemes"]; }
  // A listing that could not be read counts as "not listed".
  bool scheme_listed(const std::string& guid) {
    auto l = list_schemes();
    if (!l) return false;
    for (const auto& s : *l)
      if (s.guid == guid) return true;
    return false;
  }
  Json entries() { return cj::Journal(kOwner, power_resources()).load()["entries"]; }

  PowerModule power;
};

template <const char* Profile>
class PowerProfileTest : public PowerTest {
 protected:
  std::string profile() const override { return Profile; }
};
// These are named arrays because a string literal cannot be used directly as a template argument.
constexpr char kX3d[] = "dual-ccd-x3d";
constexpr char kSaverActive[] = "power-saver-active";
constexpr char kUltimatePlan[] = "ultimate-plan";
using PowerX3dTest = PowerProfileTest<kX3d>;
using PowerSaverTest = PowerProfileTest<kSaverActive>;
using PowerUltimateTest = PowerProfileTest<kUltimatePlan>;

TEST(PowerParse, AcValueFromEnglishLocalizedAndUnknownOutput) {
  struct Case {
    const char* output;
    // An empty optional means "not read". It must stay apart from 0, which is a real setting, such
    // as a disk that is never put to sleep.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"    Current AC Power Setting Index: 0x00000064\r\n    Current DC Power Setting Index: 0x00000005\r\n",
       100},
      {"Current AC Power Setting Index:0x0000000a", 10},
      // A localized output without the English label: the first "AC" line ending in a number.
      {"      Maximaler m\u00f6glicher Einstellungswert: 0x00000064\r\n"
       "    Index der aktuellen AC-Energieeinstellung: 0x00000002\r\n"
       "    Index der aktuellen DC-Energieeinstellung: 0x00000001\r\n",
       2},
      {"    Current DC Power Setting Index: 0x00000005\r\n", std::nullopt},
      {"    AC index 0x\r\n", std::nullopt},
      {"    AC-Index: 0x12zz\r\n", std::nullopt},
      {"The power scheme, subgroup or setting specified does not exist.\r\n", std::nullopt},
      {"", std::nullopt},
  };
  // In the first case 0x64 gives 6 * 16 + 4 = 100 and the DC line is ignored. "0x" without digits
  // and "0x12zz" give no value at all; the second is not cut down to 0x12.
  for (const auto& c : cases) EXPECT_EQ(parse_ac_value(c.output), c.value) << c.output;
}

TEST(PowerParse, GuidShapeAndSearch) {
  EXPECT_TRUE(is_guid("381B4222-f694-41f0-9685-ff5bb260df2e"));
  EXPECT_FALSE(is_guid("{381b4222-f694-41f0-9685-ff5bb260df2e}"));
  // This text has the right length of 36 characters, but one dash has moved to the end, so the
  // check must look at positions and not only at the length.
  EXPECT_FALSE(is_guid("381b4222f694-41f0-9685-ff5bb260df2e-"));
  EXPECT_EQ(find_guid("Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E  (Balanced) *"), kBalanced);
  EXPECT_EQ(find_guid("Existing Power Schemes (* Active)"), std::nullopt);
}

TEST_F(PowerTest, SchemeListingReadsNamesAndTheActiveMark) {
  auto l = list_schemes();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 3u);
  int actives = 0;
  for (const auto& s : *l) {
    if (s.guid == kBalanced) {
      EXPECT_EQ(s.name, "Balanced");
    }
    // Adds one for each scheme marked active; exactly one mark is expected.
    actives += s.active;
  }
  EXPECT_EQ(actives, 1);
  EXPECT_EQ(active(), kBalanced);

  // Two active marks, or a failed run, give no active scheme.
  sim::script_tool(sim().root(), "powercfg:l",
                   {"Power Scheme GUID: " + kBalanced + "  (Balanced) *\r\nPower Scheme GUID: " + kHigh +
                        "  (High performance) *\r\n",
                    "", 0});
  EXPECT_EQ(active_guid(), std::nullopt);
  sim::script_tool(sim().root(), "powercfg:l", {"", "", 1});
  // A failed run gives no list, while a successful run that names no scheme gives an empty one, as
  // checked below. Callers can tell "unknown" from "none".
  EXPECT_EQ(list_schemes(), std::nullopt);
  sim::script_tool(sim().root(), "powercfg:l", {"\r\nExisting Power Schemes (* Active)\r\n-----\r\n", "", 0});
  ASSERT_TRUE(list_schemes().has_value());
  EXPECT_TRUE(list_schemes()->empty());
}

TEST_F(PowerTest, AcValuesReadAndWriteThroughPowercfg) {
  const SubSetting& cpu = *find_sub_setting("cpu_min_100");
  EXPECT_EQ(read_ac_value(cpu.subgroup, cpu.setting), 5);
  // With no scheme named, the write goes to the active one, here Balanced, whose value starts at
  // 5.
  auto [ok, detail] = powercfg_ac_setting(cpu.subgroup, cpu.setting, 100);
  EXPECT_TRUE(ok) << detail;
  EXPECT_EQ(read_ac_value(cpu.subgroup, cpu.setting), 100);
  EXPECT_EQ(read_ac_value(cpu.subgroup, cpu.setting, kHigh), 100);
  // An inactive scheme is written but not committed.
  const auto before = powercfg_calls("/setactive").size();
  EXPECT_TRUE(powercfg_ac_setting("SUB_DISK", "DISKIDLE", 0, kSaver).first);
  // Windows takes up a changed value of the active scheme when that scheme is set active again.
  // Doing the same for an inactive scheme would switch the user's plan.
  EXPECT_EQ(powercfg_calls("/setactive").size(), before);
  EXPECT_EQ(read_ac_value("SUB_DISK", "DISKIDLE", kSaver), 0);
  // The localized form reads the same value.
  regctl().poke(kHklm, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "InstallLanguage",
                preg::sz_value("0407"));
  // The registry value above makes the tool answer in German, so the read has to go through the
  // fallback for output without the English label.
  EXPECT_EQ(read_ac_value(cpu.subgroup, cpu.setting), 100);
  // 101 is above the percentage range. The tool's own error text is handed back in the second
  // member of the pair.
  auto bad = powercfg_ac_setting(cpu.subgroup, cpu.setting, 101);
  EXPECT_FALSE(bad.first);
  EXPECT_NE(bad.second.find("Invalid Parameters"), std::string::npos);
}

TEST_F(PowerTest, HomeEditionCreatesOneRecordedCopyAndReusesIt) {
  ASSERT_FALSE(scheme_listed(ULTIMATE_GUID));
  core::StepReport first = power.apply(options("ultimate"));
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.message, "[OK] [OK] Change verified");
  ASSERT_EQ(created().size(), 1u);
  const std::string copy = created()[0].get<std::string>();
  EXPECT_TRUE(is_guid(copy));
  // The first two groups and their dashes take 8 + 1 + 4 + 1 = 14 characters, so index 14 is the
  // first digit of the third group, which holds the GUID version.
  EXPECT_EQ(copy[14], '4');  // a version-4 GUID
  EXPECT_EQ(active(), copy);
  ASSERT_EQ(powercfg_calls("/duplicatescheme").size(), 1u);
  // The module picks the new GUID itself and passes it as the last argument. That is what lets it
  // record the scheme before the scheme exists.
  EXPECT_EQ(powercfg_calls("/duplicatescheme")[0],
            (std::vector<std::string>{"/duplicatescheme", ULTIMATE_GUID, copy}));

  core::StepReport again = power.apply(options("ultimate"));
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_EQ(again.message, "[SKIPPED] Already at requested value: existing Ultimate Performance scheme");
  // The second apply finds the recorded copy and uses it, so the number of duplicate calls stays
  // at one and copies do not pile up.
  EXPECT_EQ(powercfg_calls("/duplicatescheme").size(), 1u);
  EXPECT_EQ(created(), Json::array({copy}));

  core::StepReport undo = power.restore(nullptr);
  EXPECT_TRUE(undo.ok) << undo.message;
  // The plan has to leave the copy before the copy can be removed, so both this check and the next
  // depend on that order.
  EXPECT_EQ(active(), kBalanced);
  EXPECT_FALSE(scheme_listed(copy));
  EXPECT_TRUE(created().empty());
}

TEST_F(PowerTest, CreationIntentIsSavedBeforeTheCopyAndKeptWhenItDidNotVerify) {
  sim::script_tool(sim().root(), "powercfg:duplicatescheme", {"", "", 1, 0, false, 1});
  core::StepReport r = power.apply(options("ultimate"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "[FAILED] [FAILED] Power scheme creation did not verify; recovery intent retained");
  // The GUID stays on record after the failure, because a failed call does not prove that no
  // scheme was made. Dropping it could leave a scheme that no later restore would find.
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(active(), kBalanced);
  // The next restore forgets a GUID Windows never listed.
  core::StepReport undo = power.restore(nullptr);
  EXPECT_TRUE(undo.ok) << undo.message;
  EXPECT_TRUE(created().empty());
}

TEST_F(PowerUltimateTest, BuiltInAndUsersOwnUltimateSchemesAreReusedAndNeverDeleted) {
  core::StepReport r = power.apply(options("ultimate"));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "[OK] [OK] Change verified: existing Ultimate Performance scheme");
  EXPECT_EQ(active(), ULTIMATE_GUID);
  // A scheme that is already there is used directly, so nothing is added to the created list and
  // the restore has nothing to delete.
  EXPECT_TRUE(powercfg_calls("/duplicatescheme").empty());
  EXPECT_TRUE(power.restore(nullptr).ok);
  EXPECT_TRUE(scheme_listed(ULTIMATE_GUID));

  // A user's own scheme named like the plan, listed before the built-in one is gone.
  const std::string mine = "0a0b0c0d-1111-4222-8333-444455556666";
  // The simulated powercfg builds its listing from these registry keys, so removing one and adding
  // another changes which schemes exist.
  regctl().remove_key(kHklm, std::string(POWER_SCHEMES_KEY) + "\\" + ULTIMATE_GUID);
  regctl().poke(kHklm, std::string(POWER_SCHEMES_KEY) + "\\" + mine, "FriendlyName",
                preg::sz_value("My Ultimate Performance tuned"));
  r = power.apply(options("ultimate"));
  EXPECT_TRUE(r.ok) << r.message;
  // The plan name sits in the middle of "My Ultimate Performance tuned", so the search accepts it
  // as part of a longer name.
  EXPECT_EQ(active(), mine);
  core::StepReport undo = power.restore(nullptr);
  EXPECT_TRUE(undo.ok) << undo.message;
  EXPECT_EQ(active(), kBalanced);
  EXPECT_TRUE(scheme_listed(mine));
  // Covers both restores in this test. Deletion goes by the created list and not by the name,
  // which protects a scheme the user made.
  EXPECT_TRUE(powercfg_calls("/delete").empty());
}

TEST_F(PowerX3dTest, DualCcdX3dKeepsThePlan) {
  ASSERT_TRUE(ultimate_refused());
  // An empty object asks for the defaults. On this processor the plan step is skipped, yet the
  // ASPM step still runs and the result is a success.
  core::StepReport r = power.apply(Json::object());  // the default plan and ASPM
  EXPECT_TRUE(r.ok) << r.message;
  // rfind with position 0 matches only at the start, so this checks that the plan line comes
  // first.
  EXPECT_EQ(r.message.rfind("[SKIPPED] Ultimate Performance was not selected", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("\n[OK] Change verified: PCIe link power saving (ASPM)"), std::string::npos)
      << r.message;
  EXPECT_EQ(active(), kBalanced);
  EXPECT_TRUE(created().empty());
  Json s = power.status();
  EXPECT_EQ(s["ultimate_refused"], true);
  EXPECT_EQ(s["ultimate_note"], ULTIMATE_X3D_NOTE);
}

TEST_F(PowerTest, PlanValuesOutsideTheTableChangeNothing) {
  EXPECT_FALSE(ultimate_refused());
  // false and an empty string both mean "leave the plan alone" and succeed. true is not a
  // shorthand for the default plan: it is turned into the text "True" and refused as an unknown
  // name.
  struct Case {
    Json plan;
    std::string line;
  } cases[] = {
      {"bogus", "[FAILED] Unknown plan: bogus"},
      {true, "[FAILED] Unknown plan: True"},
      {false, "[SKIPPED] Power plan left unchanged (option off)"},
      {"", "[SKIPPED] Power plan left unchanged (option off)"},
  };
  for (const auto& c : cases) {
    core::StepReport r = power.apply(options(c.plan));
    EXPECT_EQ(r.message, c.line);
    EXPECT_EQ(r.ok, c.line.rfind("[SKIPPED]", 0) == 0) << c.line;
    EXPECT_EQ(active(), kBalanced);
  }
  EXPECT_TRUE(powercfg_calls("/setactive").empty());
  // The request has to be an object; an array is refused even when it is empty.
  EXPECT_FALSE(power.apply(Json::array()).ok);
}

TEST_F(PowerTest, HandSwitchAfterApplyIsReportedAndNoCopyIsDeleted) {
  ASSERT_TRUE(power.apply(options("ultimate")).ok);
  const std::string copy = created()[0].get<std::string>();
  switch_by_hand(kHigh);
  core::StepReport again = power.apply(options("ultimate"));
  // The journal expects the copy to be active, but High performance is. Writing now would
  // overwrite the user's own choice, so the apply stops and asks for a restore or a review first.
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message,
            "[FAILED] [FAILED] Setting changed outside this operation; restore or review it first: existing "
            "Ultimate Performance scheme");
  core::StepReport undo = power.restore(nullptr);
  EXPECT_FALSE(undo.ok);
  EXPECT_NE(undo.message.find("active_plan: Setting changed outside Tavrin; left unchanged"),
            std::string::npos)
      << undo.message;
  EXPECT_EQ(active(), kHigh);
  // The plan was not put back, so the copy and its record stay too; a later restore can still deal
  // with them.
  EXPECT_TRUE(scheme_listed(copy));
  EXPECT_EQ(created().size(), 1u);
  EXPECT_TRUE(powercfg_calls("/delete").empty());
}

TEST_F(PowerTest, ActiveCopyWithoutAPlanRecordIsKept) {
  ASSERT_TRUE(power.apply(options("ultimate")).ok);
  const std::string copy = created()[0].get<std::string>();
  cj::Journal j(kOwner, power_resources());
  // Removes only the journal. The power record survives, so the module still knows that it made
  // the copy but no longer knows which plan was active before.
  ASSERT_EQ(pf::files().delete_file(j.path), pf::err::success);
  core::StepReport undo = power.restore(nullptr);
  EXPECT_FALSE(undo.ok);
  EXPECT_EQ(undo.message,
            "[SKIPPED] No owned changes to restore\n[FAILED] Created scheme is invalid or still active");
  // With no prior plan to return to, the copy stays active and cannot be deleted. Its GUID is kept
  // so that the deletion can be tried again later.
  EXPECT_EQ(created().size(), 1u);
  EXPECT_TRUE(scheme_listed(copy));
}

TEST_F(PowerSaverTest, BalancedWithNoSubSettingsChangesOnlyThePlan) {
  core::StepReport r = power.apply(options("balanced"));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "[OK] Balanced power plan activated");
  EXPECT_EQ(active(), kBalanced);
  EXPECT_TRUE(powercfg_calls("/setacvalueindex").empty());
  EXPECT_EQ(powercfg_calls("/setactive").size(), 1u);
  // The single row is the one for the active plan; with the sub-settings off, no AC value is
  // journaled.
  EXPECT_EQ(entries().size(), 1u);
  // Already active: still reported as activated.
  EXPECT_EQ(power.apply(options("balanced")).message, "[OK] Balanced power plan activated");
}

TEST_F(PowerSaverTest, AdmissionIsAskedWithTheLiveSchemeAndItsRefusalWritesNothing) {
  std::vector<std::string> seen;
  {
    // The callback is in force only while this scope object lives, which is why the test uses
    // inner blocks and checks for null after the first one.
    PlanAdmissionScope scope([&](const std::string& guid) {
      seen.push_back(guid);
      return false;
    });
    ASSERT_NE(plan_admission(), nullptr);
    core::StepReport r = power.apply(options("balanced"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "[FAILED] Could not activate the Balanced power plan \u2014 [REFUSED] No longer admitted when "
              "its turn "
              "came; nothing was written");
  }
  EXPECT_EQ(plan_admission(), nullptr);
  // The callback is asked once and receives the scheme that is active now, Power saver, not the
  // Balanced plan that was requested.
  EXPECT_EQ(seen, std::vector<std::string>{kSaver});
  EXPECT_EQ(active(), kSaver);
  EXPECT_TRUE(powercfg_calls("/setactive").empty());
  // The question comes before the journal row is written, so a refusal leaves no intent behind for
  // a restore to act on.
  EXPECT_TRUE(entries().empty());
  {
    PlanAdmissionScope scope([](const std::string&) { return true; });
    EXPECT_TRUE(power.apply(options("balanced")).ok);
  }
  EXPECT_EQ(active(), kBalanced);
}

TEST_F(PowerTest, UnelevatedApplyAnswersTheAdminSentence) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  // Reopens the simulated platform after the elevation flag was changed, before the module is
  // called.
  sim().reopen();
  core::StepReport r = power.apply(Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, core::require_admin("Applying power settings").message);
  // The refusal is a plain sentence without a status tag, unlike the lines that report a step.
  EXPECT_NE(r.message.front(), '[');
  // The elevation check comes first, so not even a powercfg query is run.
  EXPECT_TRUE(sim::tool_calls(sim().root()).empty());
}

TEST_F(PowerTest, RestorePutsAcValuesBackBeforeThePlanAndDeletesTheCopyLast) {
  ASSERT_TRUE(power.apply(options("ultimate")).ok);
  const std::string copy = created()[0].get<std::string>();
  // The copy starts from Ultimate Performance's own values; give it others.
  ASSERT_TRUE(powercfg_ac_setting("SUB_PROCESSOR", "PROCTHROTTLEMIN", 5, copy).first);
  // Without these two writes the copy could already have the requested values, and the steps below
  // would be skipped and leave nothing to restore.
  ASSERT_TRUE(powercfg_ac_setting("SUB_DISK", "DISKIDLE", 1200, copy).first);
  core::StepReport r = power.apply(options("ultimate", {"cpu_min_100", "disable_disk_sleep"}));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message,
            "[SKIPPED] Already at requested value: existing Ultimate Performance scheme\n"
            "[OK] Change verified: CPU minimum processor state\n[OK] Change verified: Hard disk sleep");
  EXPECT_EQ(read_ac_value("SUB_PROCESSOR", "PROCTHROTTLEMIN", copy), 100);
  // The key includes the scheme's GUID, so the old value goes back to the scheme it was read from,
  // whichever plan is active by then.
  EXPECT_TRUE(entries().contains("ac:" + copy + ":cpu_min_100"));
  Json st = power.status();
  EXPECT_EQ(st["active_plan"], "ultimate");
  EXPECT_EQ(st["sub_values"]["cpu_min_100"]["optimized"], true);
  EXPECT_EQ(st["sub_values"]["disable_disk_sleep"]["display"], "never");
  EXPECT_EQ(st["captured_settings"]["ac:" + copy + ":cpu_min_100"],
            (Json{{"readable", true}, {"pending", false}}));

  // The call record keeps only the latest calls: mark where the restore starts.
  (void)core::run_cmd({core::winexec::powercfg_exe(), "/mark"});
  core::StepReport undo = power.restore(nullptr);
  EXPECT_TRUE(undo.ok) << undo.message;
  EXPECT_EQ(active(), kBalanced);
  EXPECT_FALSE(scheme_listed(copy));
  EXPECT_TRUE(created().empty());
  EXPECT_TRUE(entries().empty());
  std::vector<std::string> order;
  auto calls = sim::tool_calls(sim().root());
  // 0 also means "not found". The apply made calls before the marker, so a real marker has a
  // higher index, and the assertion below tells the two apart.
  std::size_t mark = 0;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!calls[i].args.empty() && calls[i].args[0] == "/mark") mark = i;
  ASSERT_GT(mark, 0u);
  for (std::size_t i = mark; i < calls.size(); ++i) {
    const auto& a = calls[i].args;
    if (a.empty()) continue;
    if (a[0] == "/setacvalueindex") order.push_back("ac");
    // Only a switch to Balanced counts as the plan step. Writing an AC value to the active copy
    // also sets that copy active again, and this must not be mistaken for it.
    if (a[0] == "/setactive" && a.size() == 2 && a[1] == kBalanced) order.push_back("plan");
    if (a[0] == "/delete") order.push_back("delete");
  }
  // Two AC values, then the plan, then the deletion. Deleting earlier would fail on the active
  // scheme or leave the AC writes without a target.
  EXPECT_EQ(order, (std::vector<std::string>{"ac", "ac", "plan", "delete"}));
}

TEST_F(PowerTest, RestoreOfOneOperationLeavesOtherCopies) {
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  {
    // While this scope lives, changes are credited to op: it collects their receipts, and the
    // power record stores its id next to the new GUID.
    cj::OperationScope scope(&op);
    ASSERT_TRUE(power.apply(options("ultimate")).ok);
  }
  bool receipt = false;
  for (const auto& rc : op.receipts)
    receipt = receipt || rc.key == "created_scheme:" + created()[0].get<std::string>();
  EXPECT_TRUE(receipt);
  EXPECT_EQ(load_record()["operations"][created()[0].get<std::string>()], op.id);
  // An id that matches no recorded change is a successful no-op. The copy stays because it belongs
  // to a different operation.
  EXPECT_TRUE(power.restore(Json{{"_operation", "0123456789abcdef0123456789abcdef"}}).ok);
  EXPECT_EQ(created().size(), 1u);
  core::StepReport undo = power.restore(Json{{"_operation", op.id}});
  EXPECT_TRUE(undo.ok) << undo.message;
  EXPECT_TRUE(created().empty());
  EXPECT_EQ(active(), kBalanced);
}

// A recovery store whose folder the protection check refuses (an owner that
// is not trusted, as Wine reports for every file) changes nothing, and both
// the apply and the restore answer failed lines that name the cause.
TEST_F(PowerTest, AnUntrustedRecoveryStoreIsAnsweredWithItsCause) {
  const std::string store = core::recovery_store::directory(true);
  // Changes only the owner of the folder, so the refusal comes from the ownership check and not
  // from a missing or damaged file.
  ASSERT_EQ(pf::sim::files_control::set_owner(store, "S-1-5-21-0-0-0-1000"), pf::err::success);
  const core::StepReport applied = power.apply(options("high_perf", {"cpu_min_100"}));
  EXPECT_FALSE(applied.ok);
  EXPECT_NE(
      applied.message.find("[FAILED] Recovery record unavailable: A protected object has an untrusted owner"),
      std::string::npos)
      << applied.message;
  // Even the plan switch is held back, because a change whose prior value cannot be saved could
  // not be undone.
  EXPECT_EQ(active(), kBalanced);
  EXPECT_TRUE(powercfg_calls("/setacvalueindex").empty());
  const core::StepReport undo = power.restore(nullptr);
  EXPECT_FALSE(undo.ok);
  EXPECT_NE(undo.message.find("A protected object has an untrusted owner"), std::string::npos)
      << undo.message;
}

TEST_F(PowerTest, DamagedRecordStopsTheApplyAfterItsPlanStep) {
  // The list of created schemes is written as a string. The file goes through the normal protected
  // writer, so it passes the ownership check and fails only on its shape.
  core::recovery_store::atomic_protected_json(
      pf::winpath::join(core::recovery_store::directory(true), kRevertFile), Json{{"created_schemes", "x"}});
  const core::StepReport applied = power.apply(options("high_perf", {"cpu_min_100"}));
  EXPECT_FALSE(applied.ok);
  EXPECT_EQ(
      applied.message,
      "[OK] High Performance power plan activated\n[FAILED] Recovery record unavailable: Power recovery "
      "record has an invalid shape");
  // The plan step relies on the journal, a separate file that is intact, so it goes through. The
  // AC step needs the damaged record and stops before calling powercfg.
  EXPECT_EQ(active(), kHigh);
  EXPECT_TRUE(powercfg_calls("/setacvalueindex").empty());
  Json s = power.status();
  // Status still answers with a damaged record and puts the cause in this field, which is null on
  // a healthy machine.
  EXPECT_EQ(s["recovery_error"], "Power recovery record has an invalid shape");
  // The plan switch stays restorable.
  core::StepReport undo = power.restore(nullptr);
  EXPECT_FALSE(undo.ok);
  // The two halves of the restore are reported separately: the plan comes back from the journal,
  // while the created schemes are refused because their list cannot be read.
  EXPECT_EQ(undo.message,
            "[OK] Restored active_plan\n[FAILED] Power recovery refused: Power recovery record has an "
            "invalid shape");
  EXPECT_EQ(active(), kBalanced);
}

TEST_F(PowerTest, StatusOfAStockMachineAndOfAFailingPowercfg) {
  Json s = power.status();
  EXPECT_EQ(s["recovery_error"], nullptr);
  EXPECT_EQ(s["active_plan"], "balanced");
  EXPECT_EQ(s["active_plan_name"], "Balanced");
  EXPECT_EQ(s["available_plans"], (Json{"balanced", "power_saver", "high_perf", "ultimate"}));
  EXPECT_EQ(s["plan_names"], (Json{{"balanced", "Balanced"},
                                   {"power_saver", "Power Saver"},
                                   {"high_perf", "High Performance"},
                                   {"ultimate", "Ultimate Performance"}}));
  // The plan is offered in the list above although no such scheme exists yet; this flag is what
  // tells the two situations apart.
  EXPECT_EQ(s["ultimate_available"], false);
  EXPECT_EQ(s["ultimate_refused"], false);
  EXPECT_EQ(s["ultimate_note"], "");
  EXPECT_EQ(s["sub_values"]["cpu_min_100"]["current"], 5);
  EXPECT_EQ(s["sub_values"]["cpu_min_100"]["display"], "5%");
  EXPECT_EQ(s["sub_values"]["disable_pcie_aspm"]["display"], "moderate power savings");
  EXPECT_EQ(s["sub_values"]["disable_pcie_aspm"]["optimized"], false);
  EXPECT_EQ(s["tavrin_created_schemes"], Json::array());
  // What each plan itself sets, read from its scheme; the active plan's are
  // the values read already, and a plan this PC does not have yet has none.
  for (const auto& spec : SUB_SETTINGS())
    EXPECT_EQ(s["plan_values"]["balanced"]["values"][spec.key]["display"],
              s["sub_values"][spec.key]["display"])
        << spec.key;
  EXPECT_EQ(s["plan_values"]["high_perf"],
            (Json{{"on_pc", true},
                  {"values", Json{{"cpu_min_100", Json{{"value", 100}, {"display", "100%"}}},
                                  {"disable_usb_suspend", Json{{"value", 1}, {"display", "on"}}},
                                  {"disable_pcie_aspm", Json{{"value", 0}, {"display", "off"}}},
                                  {"disable_disk_sleep", Json{{"value", 1200}, {"display", "1200 s"}}}}}}));
  // A plan without a scheme has an empty object here and not a set of null values.
  EXPECT_EQ(s["plan_values"]["ultimate"], (Json{{"on_pc", false}, {"values", Json::object()}}));
  // Once Windows made it, the plan Tavrin created has its template's values.
  ASSERT_TRUE(power.apply(options("ultimate", {})).ok);
  s = power.status();
  EXPECT_EQ(s["plan_values"]["ultimate"]["on_pc"], true);
  EXPECT_EQ(s["plan_values"]["ultimate"]["values"]["disable_usb_suspend"]["display"], "off");
  EXPECT_EQ(s["plan_values"]["ultimate"]["values"]["cpu_min_100"]["value"], 100);
  // Back to Balanced before powercfg is made to fail, since the last check expects that plan.
  ASSERT_TRUE(power.restore(nullptr).ok);

  // Naming the tool without a subcommand makes its calls fail, listing and queries alike.
  sim::script_tool(sim().root(), "powercfg", {"", "", 1});
  s = power.status();
  for (const auto& plan : POWER_PLANS()) EXPECT_EQ(s["plan_values"][plan.key]["on_pc"], false) << plan.key;
  for (const auto& spec : SUB_SETTINGS()) {
    // A value that could not be read is null, and so is "optimized": the module does not claim
    // false for something it did not see.
    EXPECT_EQ(s["sub_values"][spec.key]["current"], nullptr);
    EXPECT_EQ(s["sub_values"][spec.key]["display"], "not read");
    EXPECT_EQ(s["sub_values"][spec.key]["optimized"], nullptr);
  }
  EXPECT_EQ(s["active_plan"], "balanced");  // read from the registry
}

}  // namespace
}  // namespace tavrin::optimize::power_module
