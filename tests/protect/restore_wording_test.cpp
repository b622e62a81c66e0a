// The words of restore rows: headings and labels from the owners' own tables
// (every key the Windows section records among them), value renderings, the
// restore sentences with the System Protection wording, and the reason a
// step report gives for one key.
#include "protect/restore_wording.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweak_steps.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "support/sim_fixture.h"

namespace tavrin::protect::restore_everything {
namespace {

using core::Json;
namespace os = tavrin::optimize::os_tweaks;
using Pair = std::pair<std::string, std::string>;

class Wording : public testing::SimTest {};

TEST_F(Wording, HeadingsAndLabelsComeFromTheOwnersTables) {
  struct Case {
    std::string owner, key;
    Pair want;
  };
  // Known keys are mixed with keys the tables do not hold. An unknown one falls back to its most
  // telling part: "adapter|...|odd" keeps "odd", "registry|SYSTEM\\X|Y" keeps the value name "Y",
  // and a key without separators, such as "no bars" or "made_up", is shown whole. An empty owner
  // gets the heading "Saved changes".
  const std::vector<Case> cases = {
      {"cpu_bcd", "useplatformclock", {"Boot settings", "Boot option useplatformclock"}},
      {"new_feature_store", "anything", {"New feature store", "anything"}},
      {"network",
       "adapter|{4D36E972-E325-11CE-BFC1-08002BE10318}|rsc",
       {"Network", "Network adapter: Receive segment coalescing"}},
      {"network", "adapter|{4D36E972-E325-11CE-BFC1-08002BE10318}|odd", {"Network", "Network adapter: odd"}},
      {"network", "netsh|tcp|autotuninglevel", {"Network", "TCP setting autotuninglevel"}},
      {"network", "teredo|config|type", {"Network", "Teredo (Xbox network connections)"}},
      {"network",
       "registry|SYSTEM\\CurrentControlSet\\Services\\iphlpsvc|Start",
       {"Network", "IP Helper service start type"}},
      {"network", "registry|SYSTEM\\X|Y", {"Network", "Network registry value Y"}},
      {"network", "no bars", {"Network", "no bars"}},
      {"device_apps",
       "prevent_metadata",
       {"Windows", "Automatic download of device makers' apps and icons (Device Installation Settings)"}},
      {"power",
       "created_scheme:e9a42b02-d5df-448d-aa00-03f14749eb61",
       {"Power plan", "Power plan copy Tavrin created (Ultimate Performance)"}},
      {"power", "active_plan", {"Power plan", "Active power plan"}},
      {"input", "pointer_shadow:0", {"Mouse and keyboard", "Pointer shadow off"}},
      {"input", "nothing_like_it:0", {"Mouse and keyboard", "nothing_like_it:0"}},
      {"restore_point", "system_protection", {"System Restore", "System Protection on the system drive"}},
      {"restore_point", "unknown_key", {"System Restore", "unknown_key"}},
      {"os",
       "registry:18446744071562067970:SOFTWARE\\Elsewhere:Thing",
       {"Windows", "Windows registry value Thing"}},
      {"os", "service:Other:config", {"Windows", "Other service"}},
      {"os", "bcd:nx", {"Windows", "Boot option nx"}},
      {"os", "made_up", {"Windows", "made_up"}},
      {"", "k", {"Saved changes", "k"}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_setting(c.owner, c.key), c.want) << c.owner << " " << c.key;
  // An owner's section is named by the heading of its rows, a feature owner's too.
  const std::pair<const char*, const char*> sections[] = {
      {"cpu", "CPU"},
      {"cpu_bcd", "Boot settings"},
      {"device_apps", "Windows"},
      {"startup_items", "Startup"},
      {"restart_setup", "Automatic setup"},
      {"later_owner", "Later owner"},
  };
  // Both functions must agree, or rows would not match the section they stand under. An unknown
  // owner is made readable from its name: "later_owner" becomes "Later owner".
  for (const auto& [owner, heading] : sections) {
    EXPECT_EQ(section_heading(owner), heading) << owner;
    EXPECT_EQ(describe_setting(owner, "k").first, heading) << owner;
  }
}

// Walks the real tweak table, so a recorded step added there without a matching label fails here
// without an edit to this test.
TEST_F(Wording, EveryKeyTheWindowsSectionRecordsGetsItsTweaksLabel) {
  std::size_t checked = 0;
  for (const auto& tweak : os::tweaks()) {
    for (const auto& step : tweak.apply) {
      std::string key;
      try {
        // A step for which owned_step throws yields no key, so there is nothing to label and it is
        // skipped.
        key = os::owned_step(step).first;
      } catch (const std::exception&) {
        continue;
      }
      const std::string label = describe_setting("os", key).second;
      // With start position 0, rfind can match at the very beginning alone, which makes this a
      // prefix test.
      EXPECT_EQ(label.rfind(tweak.label + ": ", 0), 0u) << key << " -> " << label;
      ++checked;
    }
  }
  // Without this floor the test would pass even if owned_step threw for every step and nothing was
  // compared.
  EXPECT_GT(checked, 20u);
  // One service has two keys, told apart by the part after the last colon: "config" is its start
  // type and "runtime" its state.
  EXPECT_EQ(describe_setting("os", "service:DiagTrack:config").second,
            "Disable Telemetry: DiagTrack service start type");
  EXPECT_EQ(describe_setting("os", "service:DiagTrack:runtime").second,
            "Disable Telemetry: DiagTrack service state");
  EXPECT_EQ(describe_setting("os", "bcd:bootlog").second, "BCD Boot Options: boot option bootlog");
  EXPECT_EQ(describe_setting("os", "hibernation").second, "Disable Hibernation: hibernation");
  EXPECT_EQ(describe_setting("os", os::visual_effects_mask_key()).second,
            "Optimize Visual Effects: UserPreferencesMask");
}

TEST_F(Wording, PowerValuesTakeTheirSubSettingsLabel) {
  // The key is "ac:", a scheme id and the sub-setting's key, but the label is the sub-setting's
  // alone, with no word of the scheme.
  for (const auto& sub : optimize::power_module::SUB_SETTINGS())
    EXPECT_EQ(describe_setting("power", "ac:8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c:" + sub.key).second,
              sub.label);
}

TEST_F(Wording, FeatureOwnersUseTheFeatureJournalsWords) {
  const Pair words = describe_setting("hosts_file", "whatever");
  EXPECT_EQ(words.first, "Network");
  // Compared with the feature journal's own answer rather than a literal, so new wording there
  // needs no change here.
  EXPECT_EQ(describe_setting("startup_items", "run_user:Discord"),
            core::feature_journal::describe("startup_items", "run_user:Discord"));
  EXPECT_EQ(describe_setting("startup_items", "run_user:Discord").first, "Startup");
}

TEST(WordingValues, RenderingsFollowTheValuesShape) {
  // Longer than the 120 characters a rendering keeps. The limit counts characters, not bytes: in
  // the last check 119 x's and a two-byte letter come to 121 bytes and stay whole, while the "zz"
  // after them is dropped.
  const std::string long_text(300, 'x');
  struct Case {
    Json value;
    std::string want;
  };
  // Small differences in shape matter. JSON null means nothing is known, while {"value": null}
  // means known to be unset. A size of true is not a number, so no byte count is shown. Plain
  // objects are listed member by member in the order written here, with underscores turned to
  // spaces: "start type 2, running on".
  const std::vector<Case> cases = {
      {Json(nullptr), "unknown"},
      {Json{{"state", "absent"}}, "not set"},
      {Json{{"state", "value"}, {"value", Json{{"bytes", "AAEC"}}}, {"type", 3}}, "binary data"},
      {Json{{"state", "value"}, {"value", 38}, {"type", 4}}, "38"},
      {Json{{"state", "value"}, {"value", long_text}, {"type", 1}}, std::string(120, 'x')},
      {Json{{"value", nullptr}}, "not set"},
      {Json{{"value", "High"}}, "High"},
      {Json{{"dynamic", true}, {"servers", Json::array()}}, "automatic"},
      {Json{{"dynamic", false}, {"servers", {"1.1.1.1", "8.8.8.8"}}}, "1.1.1.1, 8.8.8.8"},
      {Json{{"state", "file"}, {"size", 412}}, "a file of 412 bytes"},
      {Json{{"state", "file"}, {"size", true}}, "a file"},
      {Json{{"protection", "off"}, {"drive", "D:"}}, "protection off, drive D:"},
      {Json{{"start_type", 2}, {"running", true}}, "start type 2, running on"},
      {Json(true), "on"},
      {Json(false), "off"},
      {Json::array({"a", "b"}), "a, b"},
      {Json(long_text), std::string(120, 'x')},
      {Json(7), "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.value), c.want) << c.value.dump();
  EXPECT_EQ(describe(std::optional<Json>{}), "unknown");
  // a cut never splits a character
  EXPECT_EQ(describe(Json(std::string(119, 'x') + "\xc3\xa9zz")), std::string(119, 'x') + "\xc3\xa9");
}

TEST(WordingValues, RestoreSentences) {
  const Json absent_value = {{"state", "absent"}};
  EXPECT_TRUE(absent(absent_value));
  EXPECT_TRUE(absent(Json{{"value", nullptr}}));
  // One extra member stops {"value": null} from counting as absent. JSON null does not count
  // either, since an unknown prior must not lead to a promise to remove the value.
  EXPECT_FALSE(absent(Json{{"value", nullptr}, {"x", 1}}));
  EXPECT_FALSE(absent(Json(nullptr)));
  EXPECT_EQ(will_restore(absent_value), "Tavrin will remove the value it added (it was not set before).");
  EXPECT_EQ(restored(absent_value), "Removed the value Tavrin added (it was not set before).");
  const Json five = {{"state", "value"}, {"value", 5}, {"type", 4}};
  // The pair holds the sentence for what will happen, then the one for what was done, so .first in
  // the checks below is the forecast.
  EXPECT_EQ(restore_words("cpu", "priority", five), Pair("Tavrin will put back 5.", "Restored to 5."));

  const Json off_on_d = {{"protection", "off"}, {"drive", "D:"}};
  EXPECT_EQ(restore_words("restore_point", "system_protection", off_on_d),
            Pair("Tavrin will turn System Protection back off on D:, as it was before Tavrin changed it.",
                 "Turned System Protection back off on D:, as it was before Tavrin changed it."));
  // With no drive in the prior, the sentence says "the system drive". The doubled "on on" is the
  // state followed by the preposition.
  EXPECT_EQ(
      restore_words("restore_point", "system_protection", Json{{"protection", "on"}}).first,
      "Tavrin will turn System Protection back on on the system drive, as it was before Tavrin changed it.");
  // The warning depends on the owner and on the prior state: going back to off gives it, while
  // going back to on, or the same key under owner "os", does not.
  EXPECT_EQ(off_warning("restore_point", "system_protection", off_on_d),
            std::optional<std::string>("Turning System Protection back off makes Windows delete this drive's "
                                       "restore points, including the one Tavrin made."));
  EXPECT_EQ(off_warning("restore_point", "system_protection", Json{{"protection", "on"}}), std::nullopt);
  EXPECT_EQ(off_warning("os", "system_protection", off_on_d), std::nullopt);
}

// The active power plan is put back by name: a built-in scheme by its own
// name in any of the id's written forms, another scheme without its id; a
// value that is no scheme id keeps the plain rendering.
TEST(WordingValues, ActivePlanIsNamedNotItsId) {
  struct Case {
    Json prior;
    std::string plan;
  };
  // An id may come as bare text or inside "value", with or without braces, in upper or lower case.
  // The last one is no built-in scheme, so the sentence describes the plan and leaves the id out.
  const std::vector<Case> cases = {
      {Json("381b4222-f694-41f0-9685-ff5bb260df2e"), "the Balanced power plan"},
      {Json{{"value", "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}"}}, "the High Performance power plan"},
      {Json("e9a42b02-d5df-448d-aa00-03f14749eb61"), "the Ultimate Performance power plan"},
      {Json("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), "the power plan that was active before"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restore_words("power", "active_plan", c.prior),
              Pair("Tavrin will put back " + c.plan + ".", "Restored to " + c.plan + "."))
        << c.prior.dump();
  EXPECT_EQ(restore_words("power", "active_plan", Json("not-a-scheme")),
            Pair("Tavrin will put back not-a-scheme.", "Restored to not-a-scheme."));
  // The naming is tied to the key active_plan: the Balanced id under another power key is put back
  // as plain text.
  EXPECT_EQ(restore_words("power", "ac:cpu_min_100", Json("381b4222-f694-41f0-9685-ff5bb260df2e")).first,
            "Tavrin will put back 381b4222-f694-41f0-9685-ff5bb260df2e.");
  EXPECT_EQ(restore_words("power", "active_plan", Json{{"state", "absent"}}).first,
            "Tavrin will remove the value it added (it was not set before).");
}

// A module restore's report names keys; beside it each restored key with a
// label of its own gets that label, and nothing else is listed.
TEST(WordingValues, RestoredLabelsNameTheRestoredSettings) {
  // The report mixes "\r\n" and "\n" line ends, and neither may end up in a key. no_such_key was
  // restored too, but it has no label beyond the key itself, so it is left out.
  const Json labels = restored_labels(
      "power", "[OK] Restored active_plan\r\n[FAILED] ac:x: denied\n[OK] Restored no_such_key\n");
  EXPECT_EQ(labels, (Json{{"active_plan", "Active power plan"}})) << labels.dump();
  EXPECT_EQ(restored_labels("power", ""), Json::object());
}

TEST(WordingValues, FailureTextOfOneKeyAndShortErrors) {
  const std::string report = "[OK] Restored c\n[FAILED] a: x\n[FAILED] b: y \n";
  // The key picks its own line wherever it stands: "b" finds the second failure, and the blank
  // after "y" is trimmed.
  EXPECT_EQ(failure_text(report, "b"), "y");
  EXPECT_EQ(failure_text(report, "a"), "x");
  // No line names "z", so a failure line without a key is used, and of the two it is "Something
  // broke" that is shown, not "Setting changed".
  EXPECT_EQ(failure_text("[FAILED] Setting changed\r\n[FAILED] Something broke\r\n", "z"), "Something broke");
  EXPECT_EQ(failure_text("", "b"), "no reason was given");
  EXPECT_EQ(failure_text(" \n \n", "b"), "no reason was given");

  // Blanks at both ends go, and an exception with empty text is shown by its type name without
  // "std::", so the user still gets a reason.
  EXPECT_EQ(short_text(std::runtime_error("  disk full \n")), "disk full");
  EXPECT_EQ(short_text(std::runtime_error("")), "runtime_error");
  // Errors may run to 240 characters, twice what a value rendering keeps.
  EXPECT_EQ(short_text(std::runtime_error(std::string(300, 'e'))).size(), 240u);
  // An exception_ptr has no text of its own, so this overload has to reach the exception it holds
  // to get "bad".
  EXPECT_EQ(short_text(std::make_exception_ptr(std::invalid_argument("bad"))), "bad");
}

}  // namespace
}  // namespace tavrin::protect::restore_everything
