// Launch smoothness over the simulated registry: the four settings applied
// and reverted exactly (the DirectX text edited one segment at a time), the
// player's changes during play left alone, and the failures that change
// nothing.
#include "game/launch_smoothness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/log_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::game {
namespace {

using core::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace ls = launch_smoothness;
namespace pf = platform;
namespace reg = platform::reg;
namespace sim = platform::sim;

// This one text value holds several name=value segments, and launch smoothness owns a single
// segment in it. The tests compare the whole text to prove that the rest is left alone.
const std::string kDx = ls::kDirectXKey;
const std::string kDxValue = ls::kDirectXValue;

// Returns nullopt when the value does not exist, so a plain EXPECT_FALSE on the result checks for
// absence; a stored 0 would still count as present.
std::optional<pf::RegValue> hkcu(const std::string& root, const std::string& key, const std::string& name) {
  return sim::RegistryControl(root).peek(reg::hkcu, key, name);
}

// Reads the undo journal afresh on each call. Its entries are keyed by setting and are the changes
// still waiting to be undone, so an empty result means nothing is left to revert.
Json entries() { return ls::owner().journal(false).load()["entries"]; }

// One row follows the DirectX value through apply, an optional edit and revert. In the applied and
// reverted columns nullopt means the value must not exist; in the other two it means nothing is
// poked.
struct DxCase {
  const char* what;
  const char* profile;
  std::optional<pf::RegValue> before;  // poked over the profile's value; nullopt keeps the profile's
  std::optional<pf::RegValue> applied;
  std::optional<pf::RegValue> during;  // the player's edit while playing, if any
  std::optional<pf::RegValue> reverted;
};

TEST(LaunchSmoothness, TheDirectXTokenIsAppliedAndRevertedOneSegmentAtATime) {
  // The first row shows that a value created by apply is deleted again, while the empty
  // REG_EXPAND_SZ existed before and so stays, with its type. "AutoHDREnable=1" gains a separator
  // and the token, and loses both on revert. When the player turns Auto HDR to 0 meanwhile, revert
  // edits the live text instead of writing back the old one, so the 0 survives. A token in another
  // case is changed in place and keeps its spelling.
  const DxCase cases[] = {
      {"missing value", "no-directx-settings", std::nullopt, reg::sz_value("SwapEffectUpgradeEnable=1;"),
       std::nullopt, std::nullopt},
      {"Auto HDR without a separator", "auto-hdr-only", std::nullopt,
       reg::sz_value("AutoHDREnable=1;SwapEffectUpgradeEnable=1;"), std::nullopt,
       reg::sz_value("AutoHDREnable=1")},
      {"Auto HDR changed while playing", "auto-hdr-only", std::nullopt,
       reg::sz_value("AutoHDREnable=1;SwapEffectUpgradeEnable=1;"),
       reg::sz_value("AutoHDREnable=0;SwapEffectUpgradeEnable=1;"), reg::sz_value("AutoHDREnable=0")},
      {"empty REG_EXPAND_SZ", "win11-23h2", reg::expand_sz_value(""),
       reg::expand_sz_value("SwapEffectUpgradeEnable=1;"), std::nullopt, reg::expand_sz_value("")},
      {"token in another case at 0", "win11-23h2",
       reg::sz_value("swapeffectupgradeenable=0;VRROptimizeEnable=0;"),
       reg::sz_value("swapeffectupgradeenable=1;VRROptimizeEnable=0;"), std::nullopt,
       reg::sz_value("swapeffectupgradeenable=0;VRROptimizeEnable=0;")},
  };
  for (const DxCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own machine, so no value or journal entry carries over to the next.
    testing::ScopedSim machine(c.profile);
    sim::RegistryControl regs(machine.root());
    if (c.before) regs.poke(reg::hkcu, kDx, kDxValue, *c.before);
    const ls::ApplyResult a = ls::apply();
    ASSERT_TRUE(a.applied) << Json(a).dump();
    EXPECT_EQ(hkcu(machine.root(), kDx, kDxValue), c.applied);
    if (c.during) regs.poke(reg::hkcu, kDx, kDxValue, *c.during);
    const ls::RevertResult r = ls::revert();
    EXPECT_TRUE(r.reverted) << Json(r).dump();
    // Nothing is reported as kept even when Auto HDR was edited, because the token itself still
    // had the applied value.
    EXPECT_EQ(r.kept, std::vector<std::string>{});
    EXPECT_EQ(hkcu(machine.root(), kDx, kDxValue), c.reverted);
    EXPECT_TRUE(entries().empty());
  }
}

// Follows the two Game Bar values from absent to 1 and back to absent, beside two settings that
// need no write.
TEST(LaunchSmoothness, TheGameBarAndTransparencyValuesGoBackExactly) {
  testing::ScopedSim machine("no-gamebar-values");
  sim::RegistryControl regs(machine.root());
  regs.poke(reg::hkcu, ls::kPersonalizeKey, "EnableTransparency", reg::dword_value(0));  // already off
  const ls::ApplyResult a = ls::apply();
  ASSERT_TRUE(a.applied);
  // The count covers settings that end at their target, so it is 4 although just two were written.
  // Comparing the whole object also proves that unused optional members are left out of the JSON.
  EXPECT_EQ(Json(a), Json({{"applied", true}, {"applied_count", 4}, {"total", 4}}));
  EXPECT_EQ(hkcu(machine.root(), ls::kGameBarKey, "AutoGameModeEnabled"), reg::dword_value(1));
  EXPECT_EQ(hkcu(machine.root(), ls::kGameBarKey, "AllowAutoGameMode"), reg::dword_value(1));
  const Json e = entries();
  EXPECT_FALSE(e.contains("transparency"));            // already at its target: nothing recorded
  EXPECT_FALSE(e.contains("windowed_optimizations"));  // the stock text holds the token at 1
  // An absent prior is recorded as a state of its own, which is what lets revert delete the value
  // instead of writing 0.
  EXPECT_EQ(e["game_mode_auto"]["prior"]["state"], "absent");
  EXPECT_TRUE(ls::is_active());
  const ls::RevertResult r = ls::revert();
  EXPECT_TRUE(r.reverted);
  // Two settings had entries, so two are restored; the other two were never recorded.
  EXPECT_EQ(r.restored_count, 2);
  EXPECT_FALSE(hkcu(machine.root(), ls::kGameBarKey, "AutoGameModeEnabled"));
  EXPECT_FALSE(hkcu(machine.root(), ls::kGameBarKey, "AllowAutoGameMode"));
  // Transparency was off before apply, so revert must not turn it on.
  EXPECT_EQ(hkcu(machine.root(), ls::kPersonalizeKey, "EnableTransparency"), reg::dword_value(0));
  EXPECT_FALSE(ls::is_active());
  // A second revert finds no record and says so, without counting as a revert. The recovery call
  // below gives the same situation the reason "clean".
  EXPECT_EQ(Json(ls::revert()), Json({{"reverted", false}, {"reason", "not_active"}}));
  testing::LogCapture logs;
  EXPECT_EQ(Json(ls::recover_if_stale()), Json({{"reverted", false}, {"reason", "clean"}}));
}

TEST(LaunchSmoothness, AValueThePlayerChangedDuringPlayIsKeptAndItsRecordStays) {
  testing::ScopedSim machine;
  sim::RegistryControl regs(machine.root());
  // With the value erased the recorded prior is absent, so a revert that ignored the player's
  // later edit would delete it.
  regs.erase_value(reg::hkcu, ls::kPersonalizeKey, "EnableTransparency");
  ASSERT_TRUE(ls::apply().applied);
  // Apply set 0, so a live 1 no longer matches what Tavrin wrote and the setting is now the
  // player's.
  regs.poke(reg::hkcu, ls::kPersonalizeKey, "EnableTransparency", reg::dword_value(1));  // the player
  const ls::RevertResult r = ls::revert();
  // A kept value does not make the revert fail; the kept list and snapshot_kept carry that news.
  EXPECT_TRUE(r.reverted);
  EXPECT_EQ(r.kept, std::vector<std::string>{"Transparency effects"});
  EXPECT_EQ(r.snapshot_kept, true);
  EXPECT_EQ(hkcu(machine.root(), ls::kPersonalizeKey, "EnableTransparency"), reg::dword_value(1));
  // The entries of the settings that were restored are gone, and the kept one stays as the record
  // of its original.
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_TRUE(entries().contains("transparency"));
  // Every watcher start reverts again, and leaves it alone again.
  testing::LogCapture logs;
  const ls::RevertResult again = ls::recover_if_stale();
  EXPECT_THAT(logs.messages(),
              Contains("Stale launch-smoothness record found \u2014 reverting leftover tweaks"));
  // The leftover entry makes recovery run again, with the same result, so repeated starts must not
  // wear down the player's value.
  EXPECT_TRUE(again.reverted);
  EXPECT_EQ(again.kept, std::vector<std::string>{"Transparency effects"});
}

// Settings are applied independently: one that cannot be read is reported and skipped, and the
// other three are still written.
TEST(LaunchSmoothness, AnUnreadableDirectXValueFailsThatSettingAlone) {
  testing::ScopedSim machine("no-gamebar-values");
  sim::RegistryControl regs(machine.root());
  sim::RegFault f;
  f.op = sim::RegFaultOp::query;
  f.root = reg::hkcu;
  f.path = kDx;
  f.value = kDxValue;
  regs.inject(f);
  const ls::ApplyResult a = ls::apply();
  // applied is true only when the whole set succeeds. Here it is false with three settings
  // changed, so a caller must still revert after a failed apply.
  EXPECT_FALSE(a.applied);
  EXPECT_EQ(a.reason, ls::Reason::write_failed);
  EXPECT_EQ(a.applied_count, 3);
  EXPECT_EQ(a.total, 4);
  ASSERT_TRUE(a.failures);
  ASSERT_EQ(a.failures->size(), 1u);
  // Each failure starts with the label the player sees, followed by the cause.
  EXPECT_THAT(a.failures->front(), ::testing::StartsWith("Optimizations for windowed games: "));
  EXPECT_EQ(hkcu(machine.root(), ls::kGameBarKey, "AutoGameModeEnabled"), reg::dword_value(1));
  EXPECT_EQ(hkcu(machine.root(), ls::kPersonalizeKey, "EnableTransparency"), reg::dword_value(0));
  regs.clear_faults();
  // The three written settings were recorded despite the failure, so revert can undo them.
  EXPECT_TRUE(ls::revert().reverted);
  EXPECT_FALSE(hkcu(machine.root(), ls::kGameBarKey, "AutoGameModeEnabled"));
  EXPECT_EQ(hkcu(machine.root(), ls::kPersonalizeKey, "EnableTransparency"), reg::dword_value(1));
  // The failed setting was never written, so its stock text is as it was.
  EXPECT_EQ(hkcu(machine.root(), kDx, kDxValue), reg::sz_value("SwapEffectUpgradeEnable=1;"));
}

// The record has to be saved before the first registry write. If the order were swapped, a refused
// save would leave changes behind that nothing could undo.
TEST(LaunchSmoothness, ARecordThatCannotBeSavedChangesNothing) {
  testing::ScopedSim machine("no-gamebar-values");
  sim::RegistryControl(machine.root()).set_elevated(false);  // the protected store refuses a standard user
  const ls::ApplyResult a = ls::apply();
  EXPECT_FALSE(a.applied);
  EXPECT_EQ(a.reason, ls::Reason::record_unavailable);
  ASSERT_TRUE(a.message);
  EXPECT_THAT(*a.message,
              ::testing::StartsWith("Nothing was changed. Tavrin could not save the record it needs "
                                    "to undo these settings ("));
  // Both values still have their starting state, absent and 1, which shows that no setting was
  // written ahead of the record.
  EXPECT_FALSE(hkcu(machine.root(), ls::kGameBarKey, "AutoGameModeEnabled"));
  EXPECT_EQ(hkcu(machine.root(), ls::kPersonalizeKey, "EnableTransparency"), reg::dword_value(1));
}

TEST(LaunchSmoothness, TokenTextOperationsKeepEverythingButTheToken) {
  EXPECT_EQ(ls::token_set("", "1"), "SwapEffectUpgradeEnable=1;");
  EXPECT_EQ(ls::token_set("A=1;", "1"), "A=1;SwapEffectUpgradeEnable=1;");
  // Only the text after "=" is replaced. The spaces around the name, its spelling and the missing
  // final separator stay.
  EXPECT_EQ(ls::token_set(" swapEffectUpgradeEnable =0;B=2", "1"), " swapEffectUpgradeEnable =1;B=2");
  // With true the separator in front of the token goes too, undoing the one that apply had to add;
  // with false it is left, because the text had it before.
  EXPECT_EQ(ls::token_remove("A=1;SwapEffectUpgradeEnable=1;", true), "A=1");
  EXPECT_EQ(ls::token_remove("A=1;SwapEffectUpgradeEnable=1;", false), "A=1;");
  // A token in first place has no separator before it, so just the token and the one after it are
  // removed.
  EXPECT_EQ(ls::token_remove("SwapEffectUpgradeEnable=1;A=1", true), "A=1");
  EXPECT_EQ(ls::token_remove("A=1", true), "A=1");
  EXPECT_FALSE(ls::token_find("SwapEffectUpgradeEnable;A=1"));  // no "=": no token
  // The merge treats the "<absent>" marker as empty text, so the marker never ends up in the
  // registry.
  EXPECT_EQ(ls::merge_swap_effect(ls::ABSENT), "SwapEffectUpgradeEnable=1;");
  // Unlike token_set, the merge rebuilds the text: it drops empty segments and the old token in
  // whatever case, then adds the token at the end in its standard spelling.
  EXPECT_EQ(ls::merge_swap_effect("A=1;;swapeffectupgradeenable=0;"), "A=1;SwapEffectUpgradeEnable=1;");
  // A detail must have exactly these three members. When exists is false, type and text must both
  // be null; when it is true, the type must be a text type, so 4 is refused.
  EXPECT_TRUE(ls::valid_dx_detail({{"exists", false}, {"type", nullptr}, {"text", nullptr}}));
  EXPECT_TRUE(ls::valid_dx_detail({{"exists", true}, {"type", 2}, {"text", ""}}));
  EXPECT_FALSE(ls::valid_dx_detail({{"exists", true}, {"type", 4}, {"text", ""}}));
  EXPECT_FALSE(ls::valid_dx_detail({{"exists", false}, {"type", 1}, {"text", nullptr}}));
  // An extra member is enough to reject a detail that otherwise looks complete.
  EXPECT_FALSE(ls::valid_dx_detail({{"exists", true}, {"type", 1}, {"text", "x"}, {"more", 1}}));
}

TEST(LaunchSmoothness, TheTokenWriterRefusesRecordedValuesItCannotTrust) {
  testing::ScopedSim machine;
  const core::change_journal::OwnedResource r = ls::token_resource();
  // The recorded value is pasted into a text with ";" separators, so "1;A=2" would add a segment
  // of its own. A number instead of a string and a text of 33 characters are refused as well,
  // before anything is written.
  for (const Json& bad :
       {Json{{"state", "value"}, {"value", "1;A=2"}}, Json{{"state", "value"}, {"value", 1}},
        Json{{"state", "value"}, {"value", std::string(33, '1')}}}) {
    const auto w = r.write(bad, std::nullopt);
    EXPECT_FALSE(w.made);
    EXPECT_EQ(w.reason, "Invalid recorded windowed-games value");
  }
  EXPECT_EQ(r.write(Json{{"state", "other"}}, std::nullopt).reason, "Invalid recorded windowed-games state");
  // A detail that is not trusted never leads to a delete.
  const auto w = r.write(Json{{"state", "absent"}}, Json{{"exists", false}, {"type", nullptr}});
  EXPECT_TRUE(w.made);
  EXPECT_EQ(hkcu(machine.root(), kDx, kDxValue), reg::sz_value(""));
  // Key and value names are lower-cased in the identity, so the same registry value compares equal
  // however its name was written.
  EXPECT_EQ(ls::owned_identity(ls::RECORD_OWNER, "game_mode_auto"),
            (std::vector<std::string>{"registry", "2147483649", "software\\microsoft\\gamebar",
                                      "autogamemodeenabled"}));
  // This setting owns one segment and not a whole registry value, and it gets no registry
  // identity.
  EXPECT_FALSE(ls::owned_identity(ls::RECORD_OWNER, "windowed_optimizations"));
}

}  // namespace
}  // namespace tavrin::game
