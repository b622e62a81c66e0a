// The presets applied and put back on a simulated PC: each changed setting
// journaled before it is written, one verified backup of the whole file, the
// byte-exact restore while the file still holds what the edit left and the
// key-by-key one after the player changed something, the refusals that write
// nothing, and the replay of an earlier version's whole-file copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/change_owner.h"
#include "core/feature_journal.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "process/exclusions.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/leased_fixture.h"
#include "support/sim_files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::config_tuner {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace fc = platform::sim::files_control;
namespace wp = platform::winpath;
namespace wx = core::winexec;

std::string fortnite_path() {
  return wx::local_appdata_dir() + "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}

// Three of the seven preset settings differ: the shadow value (with a
// trailing comment), the effects value and the foliage key, which is missing.
// The resolution and view distance hold the preset in other numeric forms.
const std::string kFortnite =
    "[/Script/FortniteGame.FortGameUserSettings]\r\nbUseVSync=False\r\n\r\n[ScalabilityGroups]\r\n"
    "sg.ResolutionQuality=100\r\nsg.ViewDistanceQuality=2.0\r\nsg.ShadowQuality=3 ; high\r\n"
    "sg.PostProcessQuality=0\r\nsg.TextureQuality=1\r\nsg.EffectsQuality=3\r\n\r\n"
    "[/Script/Engine.GameUserSettings]\r\nbUseDesiredScreenHeight=False\r\n";

Json journal_entries() { return fj::entries(RECORD_OWNER); }
std::vector<std::string> journal_keys() {
  std::vector<std::string> keys;
  const Json e = journal_entries();
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string setting_key(const std::string& setting) {
  return record_key("fortnite", file_key(fortnite_path()), setting);
}

class ConfigPresets : public testing::LeasedSimTest {
 protected:
  void SetUp() override {
    LeasedSimTest::SetUp();
    process::process_control::invalidate_protection_cache();
    testing::put(fortnite_path(), kFortnite);
  }
  void TearDown() override {
    cj::set_owner_resource_hook({});
    process::process_control::invalidate_protection_cache();
    LeasedSimTest::TearDown();
  }
  std::string fortnite() { return testing::text_of(fortnite_path()).value_or("<missing>"); }
  void run(const std::string& name) {
    platform::sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Games\\" + name;
    ASSERT_NE(platform::sim::add_process(sim().root(), p), 0u);
  }
};

TEST_F(ConfigPresets, ApplyRecordsOnlyTheChangedSettingsAndTheRestoreGivesTheBytesBack) {
  const ApplyResult a = apply("fortnite");
  ASSERT_TRUE(a.ok) << Json(a).dump();
  const std::string before = fj::sha256_hex(kFortnite);
  const Json answer(a);
  EXPECT_EQ(answer["count"], 3);
  EXPECT_EQ(answer["applied"],
            (Json{{"sg.ShadowQuality", "0"}, {"sg.EffectsQuality", "0"}, {"sg.FoliageQuality", "0"}}));
  EXPECT_EQ(answer["backup"], "sha256:" + before);
  EXPECT_EQ(answer["title"], "Fortnite");
  EXPECT_EQ(answer["note"], APPLY_NOTE);
  EXPECT_THAT(fortnite(), HasSubstr("sg.ShadowQuality=0\r\nsg.PostProcessQuality=0"));
  EXPECT_THAT(fortnite(), HasSubstr("sg.EffectsQuality=0\r\nsg.FoliageQuality=0\r\n\r\n"));

  EXPECT_EQ(journal_keys().size(), 3u);
  EXPECT_EQ(fj::load_backup(before), kFortnite);
  const Json records = fj::file_records();
  ASSERT_EQ(records.size(), 1u);
  const Json record = records[file_key(fortnite_path())];
  EXPECT_EQ(record["before_sha256"], before);
  EXPECT_EQ(record["after_sha256"], fj::sha256_hex(fortnite()));
  EXPECT_EQ(record["exact"], true);
  EXPECT_EQ(record["title"], "fortnite");
  const std::pair<std::optional<std::string>, std::optional<std::string>> latest = latest_backup("fortnite");
  EXPECT_EQ(latest.second, "sha256:" + before);

  const RestoreResult r = restore("fortnite");
  ASSERT_TRUE(r.ok) << Json(r).dump();
  EXPECT_TRUE(r.exact_bytes);
  EXPECT_EQ(fortnite(), kFortnite);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(r.message, "Fortnite's settings are back to what they were before Tavrin changed them.");
  for (const Json& row : r.report) EXPECT_EQ(row["state"], "restored") << row.dump();
  EXPECT_EQ(r.report.size(), 3u);
  EXPECT_TRUE(journal_entries().empty());
  EXPECT_EQ(fj::file_records()[file_key(fortnite_path())]["restored"], true);
  // The marker keeps its backup, so the worker never applies over it.
  EXPECT_EQ(fj::load_backup(before), kFortnite);

  const RestoreResult again = restore("fortnite");
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.already_restored);
  EXPECT_EQ(
      again.message,
      "Tavrin's changes to Fortnite's settings were already put back. There is nothing else to restore.");
  EXPECT_EQ(Json(again)["already_restored"], true);
}

TEST_F(ConfigPresets, TheStatusSaysWhereTheFileIsAndWhetherABackupIsHeld) {
  Json s = status("fortnite");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["title"], "Fortnite");
  EXPECT_EQ(s["found"], true);
  EXPECT_EQ(s["path"], fortnite_path());
  EXPECT_EQ(s["game_running"], false);
  EXPECT_EQ(s["has_backup"], false);
  EXPECT_EQ(s["editable_keys"].size(), 7u);
  ASSERT_TRUE(apply("fortnite").ok);
  EXPECT_EQ(status("fortnite")["has_backup"], true);
  EXPECT_EQ(status("nope"), (Json{{"ok", false}, {"reason", "unknown_title"}}));
  EXPECT_EQ(catalog()["titles"].size(), 4u);
}

TEST_F(ConfigPresets, TheExactRestoreRemovesASectionHeaderTheApplyAdded) {
  const std::string plain = "[/Script/Engine.GameUserSettings]\nbUseVSync=False\n";
  testing::put(fortnite_path(), plain);
  ASSERT_TRUE(apply("fortnite").ok);
  EXPECT_THAT(fortnite(), HasSubstr("[ScalabilityGroups]"));
  const RestoreResult r = restore("fortnite");
  EXPECT_TRUE(r.ok && r.exact_bytes) << Json(r).dump();
  EXPECT_EQ(fortnite(), plain);
}

TEST_F(ConfigPresets, AFileAlreadyAtThePresetInAnyNumericFormChangesNothing) {
  testing::put(
      fortnite_path(),
      "[ScalabilityGroups]\nsg.ResolutionQuality=100\nsg.ViewDistanceQuality=2.000\nsg.ShadowQuality=0\n"
      "sg.PostProcessQuality=0.0\nsg.TextureQuality=1\nsg.EffectsQuality=0\nsg.FoliageQuality=0\n");
  const ApplyResult a = apply("fortnite");
  EXPECT_EQ(a.reason, PresetReason::already_at_preset);
  const Json answer(a);
  EXPECT_EQ(answer["message"],
            "Fortnite's settings already match the preset; nothing was changed and no backup was needed.");
  EXPECT_EQ(answer["count"], 0);
  EXPECT_EQ(answer["path"], fortnite_path());
  EXPECT_TRUE(journal_entries().empty());
  EXPECT_TRUE(fj::file_records().empty());
  EXPECT_FALSE(testing::exists(wp::join(core::recovery_store::directory(false), fj::BACKUP_DIR)));
}

TEST_F(ConfigPresets, AfterThePlayersOwnChangeTheOthersGoBackInPlaceAndItIsKept) {
  ASSERT_TRUE(apply("fortnite").ok);
  std::string now = fortnite();
  now.replace(now.find("sg.EffectsQuality=0"), 19, "sg.EffectsQuality=2");
  testing::put(fortnite_path(), now);

  const RestoreResult r = restore("fortnite");
  ASSERT_TRUE(r.ok) << Json(r).dump();
  EXPECT_FALSE(r.exact_bytes);
  EXPECT_EQ(r.kept, std::vector<std::string>{"sg.EffectsQuality"});
  EXPECT_EQ(
      r.message,
      "Tavrin put back the Fortnite settings it changed. You changed sg.EffectsQuality after Tavrin did, so "
      "that was left as you set it.");
  // The trailing comment is part of the recorded value; the inserted key is gone.
  std::string want = kFortnite;
  want.replace(want.find("sg.EffectsQuality=3"), 19, "sg.EffectsQuality=2");
  EXPECT_EQ(fortnite(), want);
  EXPECT_EQ(journal_keys(), std::vector<std::string>{setting_key("sg.EffectsQuality")});
  EXPECT_FALSE(fj::file_records()[file_key(fortnite_path())].contains("restored"));
}

TEST_F(ConfigPresets, ADeletedSettingsFileIsNotRecreated) {
  ASSERT_TRUE(apply("fortnite").ok);
  ASSERT_EQ(platform::files().delete_file(fortnite_path()), 0u);
  const RestoreResult r = restore("fortnite");
  EXPECT_TRUE(r.ok) << Json(r).dump();
  EXPECT_FALSE(testing::exists(fortnite_path()));
  EXPECT_EQ(r.kept, (std::vector<std::string>{"sg.EffectsQuality", "sg.ShadowQuality"}));
  std::set<std::string> restored;
  for (const Json& row : r.report)
    if (row["state"] == "restored") restored.insert(row["setting"].get<std::string>());
  EXPECT_EQ(restored, std::set<std::string>{setting_key("sg.FoliageQuality")});
}

TEST_F(ConfigPresets, RefusalsWriteNothing) {
  // The game running: both refuse; a launcher alone does not block.
  run("FortniteClient-Win64-Shipping.exe");
  const ApplyResult a = apply("fortnite");
  EXPECT_EQ(a.reason, PresetReason::game_running);
  EXPECT_EQ(Json(a)["running_procs"], Json::array({"fortniteclient-win64-shipping.exe"}));
  EXPECT_EQ(Json(restore("fortnite"))["message"], "Close Fortnite first, then restore.");
  EXPECT_EQ(fortnite(), kFortnite);

  EXPECT_EQ(Json(apply("nope")), (Json{{"ok", false}, {"reason", "unknown_title"}}));
  EXPECT_EQ(Json(restore("nope")), (Json{{"ok", false}, {"reason", "unknown_title"}}));
  EXPECT_EQ(restore("cs2").reason, PresetReason::no_backup);
  EXPECT_TRUE(journal_entries().empty());
}

TEST_F(ConfigPresets, ALauncherDoesNotBlockAndAFailingSnapshotRefuses) {
  run("EpicGamesLauncher.exe");
  EXPECT_TRUE(apply("fortnite").ok);
  platform::sim::set_snapshot_walk_error(sim().root(), 5);
  const Json refused(apply("fortnite"));
  EXPECT_EQ(refused["reason"], "process_assessment_unavailable");
  EXPECT_THAT(refused["message"].get<std::string>(),
              HasSubstr("Could not confirm that the game is closed: "));
  EXPECT_EQ(restore("fortnite").reason, PresetReason::process_assessment_unavailable);
  platform::sim::set_snapshot_walk_error(sim().root(), 0);
}

TEST_F(ConfigPresets, AnExcludedTitleIsRefused) {
  testing::put_exclusion_rules(
      Json::array({testing::stored_exclusion_rule("FortniteClient-Win64-Shipping.exe", true)}));
  testing::LogCapture log;
  const Json refused(apply("fortnite"));
  EXPECT_EQ(refused["reason"], "protected_by_exclusion_rule");
  EXPECT_EQ(refused["exe"], "fortniteclient-win64-shipping.exe");
  EXPECT_THAT(refused["message"].get<std::string>(),
              HasSubstr("Fortnite (fortniteclient-win64-shipping.exe) is protected from optimization by your "
                        "exclusion policy ("));
  EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("Config tuner refused for Fortnite: ")));
  EXPECT_EQ(fortnite(), kFortnite);
}

class ConfigPresetsLinked : public ConfigPresets {
 protected:
  std::string profile() const override { return "linked-settings-file"; }
};

TEST_F(ConfigPresetsLinked, AFileWithASecondLinkIsNotRead) {
  const Json refused(apply("apex"));
  EXPECT_EQ(refused["reason"], "read_failed");
  EXPECT_TRUE(journal_entries().empty());
}

// Wraps the resource of `key` so its writer fails.
void fail_writes_of(const std::string& key) {
  cj::set_owner_resource_hook([key](const std::string& owner, cj::ResourceMap& map) {
    if (owner != RECORD_OWNER) return;
    auto it = map.find(key);
    if (it == map.end()) return;
    it->second.write = [](const Json&, const std::optional<Json>&) {
      return cj::WriteResult::failed("the disk said no");
    };
  });
}

TEST_F(ConfigPresets, AWriteFailureRollsBackAndSaysWhatBecameOfTheRecord) {
  fail_writes_of(setting_key("sg.EffectsQuality"));
  const Json second(apply("fortnite"));
  EXPECT_EQ(second["reason"], "write_failed");
  EXPECT_THAT(second["message"].get<std::string>(), HasSubstr("The file is as it was."));
  EXPECT_THAT(second["message"].get<std::string>(), HasSubstr("Fortnite's settings could not be changed ("));
  EXPECT_EQ(fortnite(), kFortnite);
  EXPECT_TRUE(journal_entries().empty());
  // The new file record stays after a failure past the first setting.
  EXPECT_EQ(fj::file_records().size(), 1u);

  fj::drop_file_record(file_key(fortnite_path()));
  fail_writes_of(setting_key("sg.ShadowQuality"));
  const Json first(apply("fortnite"));
  EXPECT_EQ(first["reason"], "write_failed");
  EXPECT_THAT(first["message"].get<std::string>(), HasSubstr("The file is as it was."));
  EXPECT_EQ(fortnite(), kFortnite);
  EXPECT_TRUE(fj::file_records().empty());  // the earlier state: no record
}

TEST_F(ConfigPresets, AFolderTurnedIntoAJunctionElsewhereIsNeverWrittenThrough) {
  // The folder now leads to a place where no game keeps its settings file.
  const std::string folder = wp::parent(fortnite_path());
  testing::put("C:\\Elsewhere\\notes.txt", "mine\n");
  ASSERT_EQ(platform::files().delete_file(fortnite_path()), 0u);
  ASSERT_EQ(fc::make_junction_in_place(folder, "C:\\Elsewhere"), 0u);
  try {
    write_config(fortnite_path(), "changed");
    ADD_FAILURE() << "written";
  } catch (const core::PermissionDenied& e) {
    EXPECT_STREQ(e.what(), kFolderMoved);
  }
  auto listing = platform::files().list_directory("C:\\Elsewhere");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing.value.size(), 1u);
  EXPECT_EQ(listing.value[0].name, "notes.txt");
  EXPECT_EQ(testing::text_of("C:\\Elsewhere\\notes.txt"), "mine\n");
}

TEST_F(ConfigPresets, TheWriterLeavesNoTemporaryFileBehindAndKeepsTheFilesOwnName) {
  write_config(file_key(fortnite_path()), "[ScalabilityGroups]\n");
  EXPECT_EQ(fortnite(), "[ScalabilityGroups]\n");
  auto listing = platform::files().list_directory(wp::parent(fortnite_path()));
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing.value.size(), 1u);
  EXPECT_EQ(listing.value[0].name, "GameUserSettings.ini");
}

TEST_F(ConfigPresets, AKeyOutsideTheCatalogGetsNoResourceAndIsNeverWritten) {
  const std::string stray = "fortnite|c:\\elsewhere\\gameusersettings.ini|sg.ShadowQuality";
  EXPECT_FALSE(parse_record_key(stray));
  EXPECT_FALSE(parse_record_key("fortnite|" + fortnite_path() + "|sg.ShadowQuality"));  // not in key form
  EXPECT_TRUE(parse_record_key(setting_key("sg.ShadowQuality")));
  EXPECT_FALSE(parse_record_key(setting_key("bUseVSync")));
  const Json row = {{"prior", {{"state", "absent"}}},
                    {"expected", {{"state", "value"}, {"value", "0"}}},
                    {"intents", Json::array()},
                    {"pending", false}};
  core::recovery_store::atomic_protected_json(owner().path(true),
                                              Json{{"schema", 1}, {"entries", {{stray, row}}}});
  const RestoreResult r = restore("fortnite");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.report.size(), 1u);
  EXPECT_EQ(r.report[0]["state"], "failed");
  EXPECT_FALSE(testing::exists("C:\\elsewhere"));
  EXPECT_THAT(r.message, HasSubstr("Fortnite's settings were not fully restored: "));
}

// ---- The copies of earlier versions ---------------------------------------------------------

class LegacyCopies : public ConfigPresets {
 protected:
  std::string dir() { return backup_dir("fortnite"); }
  std::string copy_path() { return dir() + "\\GameUserSettings.ini.bak"; }
  void put_origin(const std::string& origin, const std::string& copy) {
    testing::put(dir() + "\\origin.json", Json{{"origin", origin}, {"latest_backup", copy}}.dump());
  }
  // What an earlier version's whole-preset edit made of kFortnite.
  static std::string whole_preset_edit(bool crlf) {
    SettingChanges preset;
    for (const auto& [k, v] : title_spec("fortnite")->values) preset.emplace_back(k, v);
    std::string text = kFortnite;
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    std::string out = edit_ini_text(text, "ScalabilityGroups", preset).text;
    if (crlf)
      for (std::size_t at = 0; (at = out.find('\n', at)) != std::string::npos; at += 2)
        out.replace(at, 1, "\r\n");
    return out;
  }
};

TEST_F(LegacyCopies, TheWholeCopyGoesBackWhenTheFileIsTheEarlierEditOrMissing) {
  testing::put(copy_path(), kFortnite);
  put_origin(fortnite_path(), copy_path());
  for (bool crlf : {false, true}) {
    testing::put(fortnite_path(), whole_preset_edit(crlf));
    const RestoreResult r = restore("fortnite", true);
    ASSERT_TRUE(r.ok) << Json(r).dump();
    EXPECT_TRUE(r.exact_bytes);
    EXPECT_EQ(fortnite(), kFortnite);
    EXPECT_EQ(r.from_backup, copy_path());
  }
  ASSERT_EQ(platform::files().delete_file(fortnite_path()), 0u);
  EXPECT_TRUE(restore("fortnite").exact_bytes);  // no protected record: the legacy path
  EXPECT_EQ(fortnite(), kFortnite);
  EXPECT_TRUE(testing::exists(dir() + "\\origin.json"));
  EXPECT_TRUE(testing::exists(copy_path()));
}

TEST_F(LegacyCopies, OtherwiseOnlySettingsStillAtThePresetGoBack) {
  testing::put(copy_path(), kFortnite);
  put_origin(fortnite_path(), copy_path());
  std::string edited = whole_preset_edit(true);
  edited.replace(edited.find("sg.ShadowQuality=0"), 18, "sg.ShadowQuality=1");
  testing::put(fortnite_path(), edited);
  const RestoreResult r = restore("fortnite", true);
  ASSERT_TRUE(r.ok) << Json(r).dump();
  EXPECT_FALSE(r.exact_bytes);
  EXPECT_EQ(r.kept, std::vector<std::string>{"sg.ShadowQuality"});
  EXPECT_THAT(fortnite(), HasSubstr("sg.ShadowQuality=1\r\n"));
  EXPECT_THAT(fortnite(), HasSubstr("sg.EffectsQuality=3\r\n"));
  EXPECT_EQ(fortnite().find("sg.FoliageQuality"), std::string::npos);
}

TEST_F(LegacyCopies, AnOriginOrACopyOutsideWhereTheyBelongIsRefused) {
  testing::put("C:\\Elsewhere\\copy.ini", kFortnite);
  testing::put(copy_path(), kFortnite);
  const std::string edited = whole_preset_edit(true);
  testing::put(fortnite_path(), edited);
  struct Case {
    const char* what;
    std::string origin, copy;
    PresetReason reason;
  };
  ASSERT_EQ(fc::plant_symlink(dir() + "\\linked.bak", "C:\\Elsewhere\\copy.ini", false), 0u);
  const std::vector<Case> cases = {
      {"origin outside the catalog", "C:\\Windows\\win.ini", copy_path(),
       PresetReason::origin_not_in_catalog},
      {"copy outside the legacy folder", fortnite_path(), "C:\\Elsewhere\\copy.ini",
       PresetReason::backup_outside_store},
      {"copy through a link", fortnite_path(), dir() + "\\linked.bak", PresetReason::backup_outside_store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_origin(c.origin, c.copy);
    const Json r(restore("fortnite", true));
    EXPECT_EQ(r["reason"], std::string(to_string(c.reason))) << r.dump();
    EXPECT_EQ(fortnite(), edited);
  }
  EXPECT_EQ(testing::text_of("C:\\Windows\\win.ini").value_or("").find("ScalabilityGroups"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::game::config_tuner
