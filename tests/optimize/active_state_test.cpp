// The active-state read-back against the simulated PC: every panel is
// reported, each check matches only the exact value its module writes, a
// check the build does not support is skipped, and a failing powercfg makes
// the AC checks inactive without dropping them.
#include "optimize/active_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "optimize/power_module.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::optimize::active_state {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
constexpr pf::RootKey kHkcu = pf::RootKey::current_user;
const char* const kSystemProfile =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
const char* const kFileSystem = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";

class ActiveStateTest : public testing::SimTest {
 protected:
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  // Collects the ids of one panel's active entries in the order `collect()` listed them. A panel
  // with an empty "active" array gives an empty vector, which the failing-powercfg test compares
  // against directly.
  static std::vector<std::string> ids(const Json& result, const std::string& panel) {
    std::vector<std::string> out;
    for (const auto& e : result["panels"][panel]["active"]) out.push_back(e["id"].get<std::string>());
    return out;
  }
  static bool has(const Json& result, const std::string& panel, const std::string& id) {
    for (const auto& e : ids(result, panel))
      if (e == id) return true;
    return false;
  }
};

// Erases every value that the checks read and makes powercfg fail, so both sources of evidence are
// gone. The report must still hold all nine panels, each with an empty list and its count of
// checks.
TEST_F(ActiveStateTest, NothingActiveStillReportsEveryPanel) {
  // The values to erase come from `CHECKS()` itself, so a check added later is cleared here
  // without touching this loop. The fixed counts of 43 below do have to follow such a change.
  for (const Check& c : CHECKS())
    for (const CheckRead& r : c.reads) regctl().erase_value(r.hive, r.path, r.name);
  sim::script_tool(sim().root(), "powercfg", {"", "", 1});
  Json out = collect();
  ASSERT_EQ(CHECKS().size(), 43u);
  const std::vector<std::string> panels = {"os",    "cpu",     "gpu",   "network", "power",
                                           "input", "storage", "audio", "advanced"};
  // This has to stop the test on a mismatch, because the loop below indexes `panels[i]` once per
  // reported panel and would run past the end if there were more.
  ASSERT_EQ(out["panels"].size(), panels.size());
  std::size_t i = 0;
  int checked = 0;
  for (auto it = out["panels"].begin(); it != out["panels"].end(); ++it, ++i) {
    // Comparing keys by position fixes the order of the panels as well as their names.
    EXPECT_EQ(it.key(), panels[i]);
    EXPECT_EQ(it.value()["active"], Json::array()) << it.key();
    checked += it.value()["checked"].get<int>();
  }
  // The per-panel counts add up to the size of the whole table, so on the simulator's starting
  // build no check is skipped as unsupported. A check needing a newer build than that would make
  // this sum fall short while the table size stayed right.
  EXPECT_EQ(checked, 43);
  EXPECT_EQ(out["total_active"], 0);
  EXPECT_EQ(out["note"], "verified from live system state");
  EXPECT_EQ(out["stateless"], (Json{"cleaning", "games", "benchmark", "learning", "learn", "checkup"}));
}

// Runs `check_reads` on single checks after setting up their values. Pokes are not undone between
// cases, so a case has to set or erase each value that its own result depends on. The first two
// cases show that all reads must match: SystemResponsiveness is 10 in both, but reduce_throttle
// becomes active only once NetworkThrottlingIndex is 10 too.
TEST_F(ActiveStateTest, OnlyTheExactWrittenValueCounts) {
  // One registry change made before the check runs. An empty `value` removes the entry, which lets
  // a case tell a missing value from one that holds the wrong data.
  struct Poke {
    pf::RootKey hive;
    std::string path;
    std::string name;
    std::optional<pf::RegValue> value;  // nothing: erased
  };
  // A check is looked up by panel and id together. `pokes` must not be empty, since the failure
  // message reads its first element.
  struct Case {
    std::vector<Poke> pokes;
    std::string panel, id;
    bool active;
  } cases[] = {
      {{{kHklm, kSystemProfile, "SystemResponsiveness", preg::dword_value(10)},
        {kHklm, kSystemProfile, "NetworkThrottlingIndex", std::nullopt}},
       "network",
       "reduce_throttle",
       false},
      {{{kHklm, kSystemProfile, "SystemResponsiveness", preg::dword_value(10)},
        {kHklm, kSystemProfile, "NetworkThrottlingIndex", preg::dword_value(10)}},
       "network",
       "reduce_throttle",
       true},
      {{{kHklm, kFileSystem, "NtfsDisableLastAccessUpdate", preg::dword_value(3)}},
       "storage",
       "disable_last_access",
       true},
      {{{kHklm, kFileSystem, "NtfsDisableLastAccessUpdate", preg::dword_value(1)}},
       "storage",
       "disable_last_access",
       true},
      {{{kHklm, kFileSystem, "NtfsDisableLastAccessUpdate", preg::dword_value(0)}},
       "storage",
       "disable_last_access",
       false},
      {{{kHklm, kFileSystem, "NtfsDisableLastAccessUpdate", preg::dword_value(2)}},
       "storage",
       "disable_last_access",
       false},
      {{{kHkcu, "Control Panel\\Mouse", "MouseSpeed", preg::dword_value(0)},
        {kHkcu, "Control Panel\\Mouse", "MouseThreshold1", preg::sz_value("0")},
        {kHkcu, "Control Panel\\Mouse", "MouseThreshold2", preg::sz_value("0")}},
       "input",
       "raw_mouse",
       false},
      {{{kHkcu, "Control Panel\\Mouse", "MouseSpeed", preg::sz_value("0")},
        {kHkcu, "Control Panel\\Mouse", "MouseThreshold1", preg::sz_value("0")},
        {kHkcu, "Control Panel\\Mouse", "MouseThreshold2", preg::sz_value("0")}},
       "input",
       "raw_mouse",
       true},
      {{{kHklm, "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry",
         preg::sz_value("0")}},
       "os",
       "disable_telemetry",
       false},
      {{{kHklm, "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry",
         preg::dword_value(0)}},
       "os",
       "disable_telemetry",
       true},
  };
  // The table covers type as well as number. For NtfsDisableLastAccessUpdate both 1 and 3 count as
  // active while 0 and 2 do not. MouseSpeed must be the text "0", so a DWORD 0 fails even with
  // both thresholds right, whereas AllowTelemetry is the reverse and needs the DWORD.
  for (const auto& c : cases) {
    for (const auto& p : c.pokes) {
      if (p.value)
        regctl().poke(p.hive, p.path, p.name, *p.value);
      else
        regctl().erase_value(p.hive, p.path, p.name);
    }
    const Check* check = nullptr;
    for (const Check& k : CHECKS())
      if (k.panel == c.panel && k.id == c.id) check = &k;
    // A mistyped panel or id leaves the pointer null, so the test has to stop here before
    // `check->reads` is used.
    ASSERT_NE(check, nullptr) << c.id;
    EXPECT_EQ(check_reads(check->reads), c.active) << c.id << " after " << c.pokes.front().name;
  }
}

// The registry value stays at 1 throughout and only the build changes, so the differing results
// come from the build alone. On 22621 the cpu panel counts 3 checks and timer_resolution is
// active. On 22000 the check leaves both the list and the count, giving 2, and a build of 0 is
// treated the same way.
TEST_F(ActiveStateTest, TimerCheckNeedsBuild22621) {
  regctl().poke(kHklm, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", "GlobalTimerResolutionRequests",
                preg::dword_value(1));
  struct Case {
    std::uint32_t build;
    int checked;
    bool active;
  } cases[] = {{22621, 3, true}, {22000, 2, false}, {0, 2, false}};
  for (const auto& c : cases) {
    sim::set_os_build(sim().root(), c.build);
    Json out = collect();
    EXPECT_EQ(out["panels"]["cpu"]["checked"], c.checked) << c.build;
    EXPECT_EQ(has(out, "cpu", "timer_resolution"), c.active) << c.build;
  }
}

// Walks one active scheme through both ways of being recognised. A copied plan has a GUID of its
// own, so it can only be matched by its friendly name: "Ultimate Performance" counts and renaming
// the same copy to "Gaming" stops it counting.
TEST_F(ActiveStateTest, PerformancePlanByGuidOrByTheCopysName) {
  const std::string schemes = power_module::POWER_SCHEMES_KEY;
  EXPECT_FALSE(check_power_plan());  // Balanced
  const std::string copy = "0f1e2d3c-4b5a-4968-8776-655443322110";
  regctl().poke(kHklm, schemes + "\\" + copy, "FriendlyName", preg::sz_value("Ultimate Performance"));
  regctl().poke(kHklm, schemes, "ActivePowerScheme", preg::sz_value(copy));
  EXPECT_TRUE(check_power_plan());
  regctl().poke(kHklm, schemes + "\\" + copy, "FriendlyName", preg::sz_value("Gaming"));
  EXPECT_FALSE(check_power_plan());
  // The High performance plan is given by its GUID, written in upper case here, and must still be
  // recognised.
  regctl().poke(kHklm, schemes, "ActivePowerScheme", preg::sz_value("8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"));
  EXPECT_TRUE(check_power_plan());
  // With no active scheme recorded the answer is a plain false, not an error.
  regctl().erase_value(kHklm, schemes, "ActivePowerScheme");
  EXPECT_FALSE(check_power_plan());
}

TEST_F(ActiveStateTest, AcChecksReadPowercfgAndAFailureCountsThemInactive) {
  // The setting goes in through the power module's own writer, so the check is tested against what
  // that module really produces. If this call failed, the expectations below would say nothing
  // about reading back.
  ASSERT_TRUE(power_module::powercfg_ac_setting("SUB_PCIEXPRESS", "ASPM", 0).first);
  Json out = collect();
  EXPECT_TRUE(has(out, "power", "disable_pcie_aspm"));
  EXPECT_FALSE(has(out, "power", "cpu_min_100"));
  EXPECT_EQ(out["panels"]["power"]["checked"], 5);

  sim::script_tool(sim().root(), "powercfg", {"", "", 1});
  out = collect();
  // With powercfg failing, even the ASPM setting that was just seen as active drops out. The count
  // stays at 5, unlike a check the build does not support, which is taken out of the count.
  EXPECT_EQ(ids(out, "power"), std::vector<std::string>{});
  EXPECT_EQ(out["panels"]["power"]["checked"], 5);
}

TEST_F(ActiveStateTest, SecurityRelevantChecksAreMarkedSensitive) {
  regctl().poke(kHklm, "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard", "EnableVirtualizationBasedSecurity",
                preg::dword_value(0));
  regctl().poke(kHklm, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                "FeatureSettingsOverride", preg::dword_value(3));
  Json out = collect();
  int sensitive = 0;
  for (const auto& e : out["panels"]["advanced"]["active"]) {
    // The expected flag is worked out for each active entry, so an ordinary advanced check that
    // happens to be active must carry false. Marking everything as sensitive would fail here.
    const bool want = e["id"] == "vbs_off" || e["id"] == "mitigations_off";
    EXPECT_EQ(e["sensitive"], want) << e["id"];
    sensitive += want;
  }
  // Makes sure both entries were really seen. Without this total, an empty active list would let
  // the loop pass with nothing compared.
  EXPECT_EQ(sensitive, 2);
}

}  // namespace
}  // namespace tavrin::optimize::active_state
