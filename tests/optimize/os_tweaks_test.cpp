// The OS tweaks module against the simulated PC: selections, the journal
// records of an apply, restores of all, some or none of them, and the live
// status of each tweak.
#include "optimize/os_tweaks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/change_journal.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"

namespace tavrin::optimize::os_tweaks {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
using ::testing::HasSubstr;

// Drives one OSTweaksModule through apply, restore and status and checks the outcome in three
// places: the returned message or Json, the journal rows read back from disk, and the simulated
// registry and services read through side controls. A journal row keeps the prior value, the
// expected value and a pending flag. An apply writes it, a successful restore removes it, and a
// restore compares the live value with it before touching the setting. Outside changes are
// imitated by poking the registry directly, which leaves the journal unaware of them.
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
constexpr pf::RootKey kHkcu = pf::RootKey::current_user;
// AllowTelemetry starts at 1 under this path and is absent under kPolicy2, so the pair covers both
// kinds of undo: writing an old value back and deleting a value that was not there.
const char* const kPolicy = "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection";
const char* const kPolicy2 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection";
const char* const kSearch = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Search";

class OsTweaks : public testing::SimTest {
 protected:
  // The cache is reset through a free function, so it outlives the fixture object; without the
  // reset, boot settings read in one test could answer the next one.
  void SetUp() override {
    testing::SimTest::SetUp();
    reset_bcd_cache_for_testing();
  }
  void TearDown() override {
    reset_bcd_cache_for_testing();
    testing::SimTest::TearDown();
  }
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  sim::ServicesControl svcctl() { return sim::ServicesControl(sim().root()); }
  // Builds a new Journal and loads it on each call, so the rows are what was saved, not what the
  // module holds in memory.
  Json entries() { return core::change_journal::Journal(kOwner, owned_resources()).load()["entries"]; }
  std::optional<pf::RegValue> peek(pf::RootKey hive, const std::string& path, const std::string& name) {
    return regctl().peek(hive, path, name);
  }
  // 99 stands for a missing Start value. It lies outside the Windows start types 0 to 4, so a
  // comparison with 2 or 4 fails cleanly instead of reading an empty optional.
  std::uint32_t start_of(const std::string& service) {
    auto v = peek(kHklm, "SYSTEM\\CurrentControlSet\\Services\\" + service, "Start");
    return v ? *preg::decode_dword(v->data) : 99u;
  }

  OSTweaksModule os;
};

TEST_F(OsTweaks, AnEmptySelectionChangesNothing) {
  for (const Json& empty : {Json::object(), Json::array()}) {
    core::StepReport r = os.apply(empty);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "No optimizations were selected, so nothing was changed.");
  }
  // A name outside the table gets its own skipped line, followed by a sentence for the whole
  // request. With no usable name left, the result is a failure.
  core::StepReport unknown = os.apply(Json::array({"nope"}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(
      unknown.message,
      "[SKIPPED] nope: not a known OS tweak\n\nNone of the requested names is a known OS optimization.");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(peek(kHklm, kPolicy, "AllowTelemetry"), preg::dword_value(1));
}

TEST_F(OsTweaks, SelectsDefaultsRecordsAndLists) {
  auto [defaults, none] = select(nullptr);
  // Null means the default selection: 11 of the 12 tweaks, with bcdedit_tweaks left for the user
  // to ask for.
  EXPECT_EQ(defaults.size(), 11u);
  EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "bcdedit_tweaks"), 0);
  EXPECT_TRUE(none.empty());
  // In an object the value is tested before the name. "x" has 0 and is dropped silently although
  // no such tweak exists, while "y" has a true-like value, gets as far as the name check and is
  // returned as unknown.
  auto [rec, rec_unknown] =
      select(Json{{"disable_cortana", true}, {"disable_sysmain", false}, {"x", 0}, {"y", "on"}});
  EXPECT_EQ(rec, std::vector<std::string>{"disable_cortana"});
  EXPECT_EQ(rec_unknown, std::vector<std::string>{"y"});
  auto [single, single_unknown] = select(Json("mmcss_no_lazy"));
  EXPECT_EQ(single, std::vector<std::string>{"mmcss_no_lazy"});

  Json only = os.apply_detailed(Json{{"disable_cortana", true}, {"disable_sysmain", false}});
  EXPECT_TRUE(only["ok"].get<bool>()) << only["message"];
  // A tweak set to false is left out of the results altogether; it does not show up as a skipped
  // entry.
  EXPECT_EQ(only["results"].size(), 1u);
  EXPECT_TRUE(only["results"].contains("disable_cortana"));
  EXPECT_EQ(only["message"], "[OK] Disable Cortana\n\n1 optimization(s): 1 applied");
  EXPECT_EQ(svcctl().state("SysMain"), pf::svc::running);
}

TEST_F(OsTweaks, RecordsEachSettingUnderItsKeyAndRestoresThePriorValues) {
  // The map spans the whole module, so it has 28 resources although the three tweaks applied below
  // journal only seven rows.
  EXPECT_EQ(owned_resources().size(), 28u);
  Json r = os.apply_detailed(Json::array({"disable_telemetry", "disable_hibernation", "bcdedit_tweaks"}));
  EXPECT_TRUE(r["ok"].get<bool>()) << r["message"];
  Json e = entries();
  std::set<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.insert(it.key());
  // A registry key is built from the hive number, the path and the value name. The hive number
  // ends in 970 for the local machine rows here and in 969 for the current user row in the
  // outside-change test.
  const std::string k1 =
      "registry:18446744071562067970:SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection:"
      "AllowTelemetry";
  const std::string k2 = std::string("registry:18446744071562067970:") + kPolicy2 + ":AllowTelemetry";
  // Telemetry accounts for four of the seven rows: two policy values, plus the service's start
  // type and its running state, which are journaled separately because they are restored at
  // different moments.
  EXPECT_EQ(keys, (std::set<std::string>{k1, k2, "service:DiagTrack:config", "service:DiagTrack:runtime",
                                         "hibernation", "bcd:bootlog", "bcd:quietboot"}));
  EXPECT_EQ(e["service:DiagTrack:config"]["expected"], 4);
  EXPECT_EQ(e["service:DiagTrack:runtime"]["expected"], 1);
  EXPECT_EQ(e["bcd:bootlog"]["expected"], (Json{{"value", "no"}}));
  // A null prior records that bootlog was not set, which differs from a stored "no"; registry rows
  // express the same thing with the state "absent".
  EXPECT_EQ(e["bcd:bootlog"]["prior"], (Json{{"value", nullptr}}));
  EXPECT_EQ(e["hibernation"]["expected"], 0);
  EXPECT_EQ(e[k2]["prior"]["state"], "absent");
  for (auto it = e.begin(); it != e.end(); ++it) EXPECT_FALSE(it.value()["pending"].get<bool>()) << it.key();
  EXPECT_EQ(start_of("DiagTrack"), 4u);
  EXPECT_EQ(svcctl().state("DiagTrack"), pf::svc::stopped);
  EXPECT_EQ(peek(kHklm, kPowerKey, "HibernateEnabled"), preg::dword_value(0));

  // A second apply finds everything in place and records nothing new.
  Json again = os.apply_detailed(Json::array({"disable_telemetry"}));
  // The tweak still counts as applied when its steps were all skipped, because the state describes
  // the system and not the work done.
  EXPECT_EQ(again["results"]["disable_telemetry"]["state"], "applied");
  for (const Json& step : again["results"]["disable_telemetry"]["steps"])
    EXPECT_EQ(step["reason"], "[SKIPPED] Already at requested value");

  core::StepReport back = os.restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  // The running state comes back after everything else.
  EXPECT_THAT(back.message, ::testing::EndsWith("[OK] Restored service:DiagTrack:runtime"));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(peek(kHklm, kPolicy, "AllowTelemetry"), preg::dword_value(1));
  EXPECT_EQ(peek(kHklm, kPolicy2, "AllowTelemetry"), std::nullopt);  // it did not exist before
  EXPECT_EQ(start_of("DiagTrack"), 2u);
  EXPECT_EQ(svcctl().state("DiagTrack"), pf::svc::running);
  EXPECT_EQ(peek(kHklm, kPowerKey, "HibernateEnabled"), preg::dword_value(1));
  // Drops the cached boot settings so that the status below reads them again after the restore.
  reset_bcd_cache_for_testing();
  Json status = os.status();
  EXPECT_EQ(status["detail"]["bcdedit_tweaks"]["state"], "partial");  // bootlog unset reads as "No"
}

// The intent of every step is on disk before its write runs: a process that
// died between the two would leave a pending row naming the value to put back.
TEST_F(OsTweaks, EachIntentIsSavedBeforeItsWrite) {
  std::vector<std::string> seen;
  // The hook replaces the write function of each resource with a wrapper that inspects the saved
  // row and then calls the original, so the real apply path runs unchanged.
  set_resource_hook([&](core::change_journal::ResourceMap& m) {
    for (auto& [key, res] : m) {
      auto write = res.write;
      // key and write are captured by value because the loop variables are gone by the time the
      // wrapper runs. seen is captured by reference, so the hook has to be cleared before this
      // test returns.
      res.write = [&, key, write](const Json& target, const std::optional<Json>& detail) {
        Json row = core::change_journal::Journal(kOwner).load()["entries"][key];
        EXPECT_TRUE(row["pending"].get<bool>()) << key;
        EXPECT_TRUE(core::change_journal::values_equal(row["expected"], target)) << key;
        seen.push_back(key);
        return write(target, detail);
      };
    }
  });
  Json r = os.apply_detailed(Json::array({"disable_telemetry", "disable_hibernation"}));
  set_resource_hook({});
  EXPECT_TRUE(r["ok"].get<bool>()) << r["message"];
  // Four telemetry writes and one for hibernation.
  EXPECT_EQ(seen.size(), 5u);
  const Json after = entries();
  for (auto it = after.begin(); it != after.end(); ++it) EXPECT_FALSE(it.value()["pending"].get<bool>());
}

TEST_F(OsTweaks, RestoresASelectionOnlyAndRefusesUnknownNames) {
  ASSERT_TRUE(os.apply(Json::array({"disable_sysmain", "disable_cortana"})).ok);
  const std::size_t rows = entries().size();
  EXPECT_EQ(rows, 4u);  // CortanaConsent already stood at 0

  core::StepReport unknown = os.restore(Json::array({"nope"}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message, "[FAILED] Unknown restore selection");
  // An object that selects nothing is a successful no-op, unlike null, which restores everything,
  // and unlike an unknown name, which fails.
  core::StepReport none = os.restore(Json{{"disable_sysmain", false}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.message, "[SKIPPED] No owned changes to restore");
  EXPECT_EQ(entries().size(), rows);

  core::StepReport sysmain = os.restore(Json::array({"disable_sysmain"}));
  EXPECT_TRUE(sysmain.ok) << sysmain.message;
  // The start type goes back first, since Windows refuses to start a service that is still
  // disabled.
  EXPECT_EQ(sysmain.message, "[OK] Restored service:SysMain:config\n[OK] Restored service:SysMain:runtime");
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(start_of("SysMain"), 2u);
  EXPECT_EQ(svcctl().state("SysMain"), pf::svc::running);
  EXPECT_EQ(peek(kHkcu, kSearch, "BingSearchEnabled"), preg::dword_value(0));
}

TEST_F(OsTweaks, LeavesASettingChangedOutsideAlone) {
  ASSERT_TRUE(os.apply(Json::array({"disable_cortana"})).ok);
  // 5 differs from the 0 that the apply recorded as expected, and that mismatch is how restore
  // recognises a change made elsewhere.
  regctl().poke(kHkcu, kSearch, "BingSearchEnabled", preg::dword_value(5));
  core::StepReport r = os.restore(nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, HasSubstr("[FAILED] registry:18446744071562067969:" + std::string(kSearch) +
                                   ":BingSearchEnabled: Setting changed outside Tavrin; left unchanged"));
  EXPECT_EQ(peek(kHkcu, kSearch, "BingSearchEnabled"), preg::dword_value(5));
  // This value was 0 before the apply and so has no row; the restore has nothing to undo here.
  EXPECT_EQ(peek(kHkcu, kSearch, "CortanaConsent"), preg::dword_value(0));

  // Applying again refuses the changed setting and writes nothing over it.
  Json again = os.apply_detailed(Json::array({"disable_cortana"}));
  EXPECT_EQ(again["results"]["disable_cortana"]["state"], "rejected");
  EXPECT_THAT(again["message"].get<std::string>(),
              HasSubstr("[FAILED] Setting changed outside this operation; restore or review it first"));
  EXPECT_EQ(peek(kHkcu, kSearch, "BingSearchEnabled"), preg::dword_value(5));
}

TEST_F(OsTweaks, HeadlineCountsEachState) {
  // Only the write of this one value is refused, which shows that a failing tweak does not stop
  // the others in the same request.
  sim::RegFault deny;
  deny.op = sim::RegFaultOp::set;
  deny.root = kHklm;
  deny.path = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
  deny.value = "NoLazyMode";
  regctl().inject(deny);
  Json r = os.apply_detailed(Json::array({"disable_cortana", "mmcss_no_lazy", "enable_game_mode"}));
  EXPECT_FALSE(r["ok"].get<bool>());
  const std::string msg = r["message"];
  EXPECT_THAT(msg, ::testing::EndsWith("\n\n3 optimization(s): 2 applied, 1 rejected"));
  EXPECT_THAT(msg, HasSubstr("[FAILED] MMCSS NoLazyMode: "));
  EXPECT_THAT(msg,
              HasSubstr("\n    [FAILED] HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\"
                        "SystemProfile\\NoLazyMode: [FAILED] "));
  // States that did not occur are left out of the counts, so there is no zero entry for "partial"
  // or the rest.
  EXPECT_EQ(r["counts"], (Json{{"applied", 2}, {"rejected", 1}}));
}

TEST_F(OsTweaks, StatusReadsEachTweakFromTheSystem) {
  regctl().poke(kHklm, kPolicy, "AllowTelemetry", preg::dword_value(0));
  regctl().poke(kHklm, kPolicy2, "AllowTelemetry", preg::dword_value(0));
  Json s = os.status();
  EXPECT_EQ(s["summary"]["total"], 12);
  EXPECT_EQ(s["available"].size(), 12u);
  // Two of the three checks now match, but the service start type is still 2, so the tweak is
  // partial and its plain true/false value is false.
  EXPECT_EQ(s["detail"]["disable_telemetry"]["state"], "partial");
  EXPECT_EQ(s["tweaks"]["disable_telemetry"], false);
  EXPECT_EQ(s["detail"]["disable_telemetry"]["checked"], 3);
  EXPECT_THAT(s["detail"]["disable_telemetry"]["reason"].get<std::string>(),
              HasSubstr("Start is 2 (automatic), the tweak sets 4 (disabled)"));
  EXPECT_EQ(s["detail"]["optimize_visual_effects"]["checks"][2]["expected"], "90 12 03 80 10 00 00 00");
  EXPECT_EQ(s["elevated"], true);
  int sum = 0;
  for (const char* k : {"applied", "partial", "not_applied", "unknown", "unsupported"})
    sum += s["summary"][k].get<int>();
  // Each tweak falls into exactly one of the five states, so the counts must add up to the total.
  EXPECT_EQ(sum, 12);

  svcctl().uninstall("DiagTrack");
  Json without = os.status();
  // With the service gone its check no longer counts against the tweak, and the two policy values
  // alone make it applied.
  EXPECT_EQ(without["detail"]["disable_telemetry"]["state"], "applied");
  EXPECT_EQ(without["tweaks"]["disable_telemetry"], true);
}

TEST_F(OsTweaks, ListsTheTweaks) {
  Json info = os.get_tweaks_info();
  EXPECT_EQ(info.size(), 12u);
  EXPECT_EQ(info["bcdedit_tweaks"]["selected_by_default"], false);
  EXPECT_EQ(info["disable_hibernation"],
            (Json{{"label", "Disable Hibernation"},
                  {"desc", "Turns off hibernation and removes its file, which frees disk space."},
                  {"selected_by_default", true}}));
  // The listing keeps table order. Sorted by name, "bcdedit_tweaks" would come before
  // "disable_telemetry".
  EXPECT_EQ(info.begin().key(), "disable_telemetry");
}

}  // namespace
}  // namespace tavrin::optimize::os_tweaks
