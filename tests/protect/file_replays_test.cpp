// Restore everything's replays of the files older builds left: the
// launch-smoothness snapshot through its module's replay, the whole-file
// copies of game settings files, put back key by key or whole and verified,
// and the copy of the hosts file, consumed only when nothing of the user's is
// lost; with the line rules the game settings replay reads files by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/safe_write.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "game/launch_smoothness.h"
#include "net/hosts_file.h"
#include "protect/restore_everything.h"
#include "protect/restore_wording.h"
#include "protect/store_replays.h"
#include "support/leased_fixture.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

using ::testing::HasSubstr;
namespace ct = tavrin::game::config_tuner;
namespace ls = tavrin::game::launch_smoothness;
namespace netw = tavrin::net::network;
namespace fc = tavrin::platform::sim::files_control;
namespace reg = tavrin::platform::reg;

// ---- The line rules -----------------------------------------------------------------------------

TEST(ConfigLineRules, ValuesAreReadAndRemovedByTheirKeyLines) {
  // The text mixes what real files contain: a byte order mark, both kinds of line ending, indented
  // lines, a section name in another case, a comment line, a line without a key and a section that
  // appears twice.
  const std::string ini =
      "\xEF\xBB\xBF[Other]\nsg.A=9\n  [scalabilitygroups]  \r\n  sg.A  =  1 ; note\nsg.A=2\n;sg.B=3\n"
      "=sg.B\nsg.B=\n[Next]\nsg.C=4\n[ScalabilityGroups]\nsg.C=5\n";
  // Section names match in any case and blanks around names, keys and values are dropped, but a
  // trailing "; note" belongs to the value. The 9 under [Other] is not seen.
  const ConfigValues v = config_values("ini", "ScalabilityGroups", ini, {"sg.A", "sg.B", "sg.C", "sg.D"});
  EXPECT_EQ(v.at("sg.A"), "1 ; note");  // the first line of a key wins
  // An empty value and a missing key are different answers: the first is restored as an empty
  // value, the second by removing the line.
  EXPECT_EQ(v.at("sg.B"), "");
  EXPECT_EQ(v.at("sg.C"), std::nullopt);  // the second section of that name is not read
  EXPECT_EQ(v.at("sg.D"), std::nullopt);
  // Even with no such section each requested key is present in the result, so at() does not throw.
  EXPECT_EQ(config_values("ini", "Missing", ini, {"sg.A"}).at("sg.A"), std::nullopt);
  // Removal reaches further than reading: both sg.A lines go, and so does sg.C=5 in the second
  // section of that name. Lines in other sections stay. Line endings come out as plain \n, and the
  // byte order mark is kept.
  EXPECT_EQ(config_remove("ini", "ScalabilityGroups", ini, {"sg.A", "sg.C"}),
            "\xEF\xBB\xBF[Other]\nsg.A=9\n  [scalabilitygroups]  \n;sg.B=3\n=sg.B\nsg.B=\n[Next]\nsg.C=4\n"
            "[ScalabilityGroups]\n");

  const std::string kv =
      "\"setting.a\" \"1\"\r\n  \"setting.b\"\t\"\"  \n\"setting.a\" \"2\"\n\"setting.c\"\"3\"\n"
      "\"setting.d\" \"4\" tail\nno \"quotes\"";
  // This format has no sections, so the section argument is empty.
  const ConfigValues k =
      config_values("keyvalue", "", kv, {"setting.a", "setting.b", "setting.c", "setting.d"});
  EXPECT_EQ(k.at("setting.a"), "1");
  EXPECT_EQ(k.at("setting.b"), "");
  EXPECT_EQ(k.at("setting.c"), std::nullopt);  // no blank between key and value
  EXPECT_EQ(k.at("setting.d"), std::nullopt);  // something after the value
  // Both setting.a lines are removed, although reading uses only the first. Lines that do not
  // parse are kept as they are, and the last line gains the newline it lacked.
  EXPECT_EQ(config_remove("keyvalue", "", kv, {"setting.a"}),
            "  \"setting.b\"\t\"\"  \n\"setting.c\"\"3\"\n\"setting.d\" \"4\" tail\nno \"quotes\"\n");
}

// ---- Launch smoothness ----------------------------------------------------------------------------

class SmoothnessReplay : public testing::LeasedSimTest {
 protected:
  std::string profile() const override { return "no-directx-settings"; }
  // Writes the text as given, so a test can also store a damaged record.
  static void store(const std::string& text) { core::safe_write::write_text(ls::snap_path(), text); }
};

TEST_F(SmoothnessReplay, EachFieldIsARowInTheModulesOrderAndADamagedRecordIsOne) {
  ReplayContext ctx;
  // Without a snapshot there is nothing to report, not even a row that says so.
  EXPECT_TRUE(replay_launch_smoothness_snapshot(true, ctx).empty());
  // ABSENT records that a value did not exist before, which is different from a recorded 0.
  store(Json{{"game_mode", 0}, {"allow_game_mode", ls::ABSENT}, {"transparency", 1}, {"directx", ls::ABSENT}}
            .dump());
  const std::vector<RestoreItem> dry = replay_launch_smoothness_snapshot(true, ctx);
  ASSERT_EQ(dry.size(), 4u);
  // The replay must give its rows in this order, since they are compared by index.
  const std::vector<std::string> ids = {"smoothness:game_mode", "smoothness:allow_game_mode",
                                        "smoothness:transparency", "smoothness:directx"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(dry[i].id, ids[i]);
    EXPECT_EQ(dry[i].source, "launch_smoothness");
    EXPECT_EQ(dry[i].group, "Game launch");
  }
  EXPECT_EQ(dry[0].label, "Windows Game Mode");
  EXPECT_EQ(dry[0].state, WOULD_RESTORE);
  // The preview has to leave the record for the run that follows.
  EXPECT_TRUE(platform::files().get_file_attributes(ls::snap_path()).ok());

  const std::vector<RestoreItem> run = replay_launch_smoothness_snapshot(false, ctx);
  ASSERT_EQ(run.size(), 4u);
  EXPECT_EQ(run[0].state, RESTORED) << run[0].detail;
  EXPECT_FALSE(platform::files().get_file_attributes(ls::snap_path()).ok());  // all resolved

  // The object is cut off after its first field and followed by filler. The readable game_mode
  // must not be restored from it.
  store("{\"game_mode\": 0," + std::string(300, 'x'));
  const std::vector<RestoreItem> damaged = replay_launch_smoothness_snapshot(false, ctx);
  // One row stands for the whole record, because none of its fields can be relied on.
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].id, "smoothness:record");
  EXPECT_EQ(damaged[0].label, "Launch smoothness");
  EXPECT_EQ(damaged[0].state, REVIEW);
  // Only the start and the end of the text are fixed. The parser's own message stands between
  // them.
  EXPECT_THAT(damaged[0].detail,
              ::testing::StartsWith("Tavrin's record of the original values is damaged ("));
  EXPECT_THAT(damaged[0].detail,
              ::testing::EndsWith("), so it will not guess. Nothing was changed and the record was kept."));
  EXPECT_TRUE(platform::files().get_file_attributes(ls::snap_path()).ok());
}

// ---- Game settings ----------------------------------------------------------------------------------

std::string fortnite_path() {
  // The path must be one the catalog names for this title, otherwise the replay refuses to touch
  // the file.
  return core::winexec::local_appdata_dir() +
         "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}

// The backup: five preset settings differ, sg.ResolutionQuality already holds
// the preset in another form and sg.FoliageQuality is not set.
const std::string kBackup =
    "[/Script/FortniteGame.FortGameUserSettings]\r\nbUseVSync=False\r\n\r\n[ScalabilityGroups]\r\n"
    "sg.ResolutionQuality=100\r\nsg.ViewDistanceQuality=3\r\nsg.ShadowQuality=3\r\n"
    "sg.PostProcessQuality=2\r\nsg.TextureQuality=2\r\nsg.EffectsQuality=3\r\n";

// SetUp leaves a backup copy and an origin.json that ties it to the live settings file. The live
// file itself is not created, so each test writes the state it wants to replay against.
class GameConfigReplay : public testing::LeasedSimTest {
 protected:
  static std::string dir() { return ct::backup_dir("fortnite"); }
  static std::string copy_path() { return dir() + "\\GameUserSettings.ini.bak"; }
  // The origin is the live file to restore and latest_backup is the copy to restore from.
  static void put_origin(const std::string& origin, const std::string& copy) {
    testing::put(dir() + "\\origin.json", Json{{"origin", origin}, {"latest_backup", copy}}.dump());
  }
  // Rebuilds the file the older build would have written by applying the catalog's preset to the
  // backup, so the tests follow the catalog's values.
  static std::string older_edit(bool crlf) {
    ct::SettingChanges preset;
    for (const auto& [k, v] : ct::title_spec("fortnite")->values) preset.emplace_back(k, v);
    std::string text = kBackup;
    // Each pass shortens one \r\n to \n and searches again from the start, until none is left and
    // the edit works on plain \n text.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    std::string out = ct::edit_ini_text(text, "ScalabilityGroups", preset).text;
    // The step of 2 skips the \r\n just inserted. A smaller step would find the same \n again and
    // never finish.
    if (crlf)
      for (std::size_t at = 0; (at = out.find('\n', at)) != std::string::npos; at += 2)
        out.replace(at, 1, "\r\n");
    return out;
  }
  // The marker keeps a missing file apart from an empty one in a failed comparison.
  static std::string file() { return testing::text_of(fortnite_path()).value_or("<missing>"); }
  void SetUp() override {
    LeasedSimTest::SetUp();
    testing::put(copy_path(), kBackup);
    put_origin(fortnite_path(), copy_path());
  }
  // Returns a reference into the given vector, so that vector must outlive it. An unknown id
  // throws, which fails the test with the id in the message.
  static const RestoreItem& row(const std::vector<RestoreItem>& rows, const std::string& id) {
    for (const RestoreItem& r : rows)
      if (r.id == id) return r;
    throw std::runtime_error("no row " + id);
  }
};

TEST_F(GameConfigReplay, ThePreviewListsEachPresetSettingTheOlderBuildChanged) {
  ReplayContext ctx;
  std::string now = older_edit(true);
  // The text is 18 characters long. If the preset ever stopped writing this value, find would
  // return npos and replace would throw, so the test cannot pass by accident.
  now.replace(now.find("sg.ShadowQuality=0"), 18, "sg.ShadowQuality=1");    // changed since
  now.replace(now.find("sg.TextureQuality=1"), 19, "sg.TextureQuality=2");  // back by hand
  testing::put(fortnite_path(), now);
  const std::vector<RestoreItem> rows = replay_game_config_backups(true, ctx);
  // Five settings in the backup differ from the preset and sg.FoliageQuality is missing from it,
  // which makes six.
  ASSERT_EQ(rows.size(), 6u);  // no row for sg.ResolutionQuality
  for (const RestoreItem& r : rows) {
    EXPECT_EQ(r.source, "game_config");
    EXPECT_EQ(r.group, "Game settings");
    EXPECT_EQ(r.title, "fortnite");
    EXPECT_EQ(r.id, "game_config:fortnite:" + *r.key);
    EXPECT_EQ(r.label, "Fortnite: " + *r.key);
  }
  EXPECT_EQ(row(rows, "game_config:fortnite:sg.ViewDistanceQuality").detail, "Tavrin will put back 3.");
  // A setting the backup lacks is listed as well. Putting it back means removing its line.
  EXPECT_EQ(row(rows, "game_config:fortnite:sg.FoliageQuality").detail, "Tavrin will put back not set.");
  // The backup holds 3, the preset wrote 0 and the file now has 1. That is neither of the two, so
  // it is the player's own choice. Texture quality holds the backup's 2 again and is therefore
  // already back.
  const RestoreItem& shadow = row(rows, "game_config:fortnite:sg.ShadowQuality");
  EXPECT_EQ(shadow.state, CHANGED);
  EXPECT_EQ(shadow.now, "1");
  EXPECT_EQ(row(rows, "game_config:fortnite:sg.TextureQuality").state, ALREADY);
  EXPECT_EQ(file(), now);  // a preview writes nothing

  // The game running refuses, in a preview too.
  platform::sim::SimProcess p;
  // The running game is found by its process name. One row for the title then replaces the six,
  // because the refusal concerns the whole file.
  p.name = "FortniteClient-Win64-Shipping.exe";
  p.image_path = "C:\\Games\\" + p.name;
  const std::uint32_t pid = platform::sim::add_process(sim().root(), p);
  ASSERT_NE(pid, 0u);
  std::vector<RestoreItem> refused = replay_game_config_backups(true, ctx);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].id, "game_config:fortnite");
  EXPECT_EQ(refused[0].label, "Fortnite settings file");
  EXPECT_EQ(refused[0].state, FAILED);
  EXPECT_EQ(refused[0].detail, "Fortnite is running. Close it, then try again.");
  platform::sim::end_process(sim().root(), pid);
  // If the process list cannot be read, the game might be running, so the replay refuses just as
  // if it were.
  platform::sim::set_snapshot_walk_error(sim().root(), 5);
  refused = replay_game_config_backups(true, ctx);
  platform::sim::set_snapshot_walk_error(sim().root(), 0);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0].detail, ::testing::StartsWith("Tavrin could not check that the game is closed ("));
}

TEST_F(GameConfigReplay, ALocationTheCatalogDoesNotKnowOrAGoneFileIsLeftAlone) {
  ReplayContext ctx;
  testing::put("C:\\Elsewhere\\copy.ini", kBackup);
  // The link lies inside the backup folder but leads out of it, so a check of the path text alone
  // would accept it.
  ASSERT_EQ(fc::plant_symlink(dir() + "\\linked.bak", "C:\\Elsewhere\\copy.ini", false), 0u);
  testing::put(fortnite_path(), older_edit(true));
  const std::string review =
      "The saved location for this game's settings is not one Tavrin recognises, so it did not restore it. "
      "Tavrin kept its backup.";
  struct Case {
    const char* what;
    std::string origin, copy;
  };
  // Each case breaks one side of the record while the other stays valid, and each is a real run,
  // so an unchanged file shows that the refusal came before any write.
  for (const Case& c :
       std::vector<Case>{{"origin outside the catalog", "C:\\Windows\\win.ini", copy_path()},
                         {"copy outside the folder", fortnite_path(), "C:\\Elsewhere\\copy.ini"},
                         {"copy through a link", fortnite_path(), dir() + "\\linked.bak"}}) {
    put_origin(c.origin, c.copy);
    const std::vector<RestoreItem> rows = replay_game_config_backups(false, ctx);
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].state, REVIEW) << c.what;
    EXPECT_EQ(rows[0].detail, review) << c.what;
    EXPECT_EQ(file(), older_edit(true)) << c.what;
  }
  // The record is valid again, so only the missing settings file can decide the outcome below.
  put_origin(fortnite_path(), copy_path());
  ASSERT_EQ(platform::files().delete_file(fortnite_path()), 0u);
  const std::vector<RestoreItem> gone = replay_game_config_backups(false, ctx);
  ASSERT_EQ(gone.size(), 1u);
  // A missing file counts as changed by the user, not as damage, and the replay must not bring it
  // back.
  EXPECT_EQ(gone[0].state, CHANGED);
  EXPECT_EQ(gone[0].detail,
            "The game's settings file is gone, so Tavrin did not recreate it. Tavrin kept its backup.");
  EXPECT_EQ(gone[0].now, "file missing");
  EXPECT_FALSE(testing::exists(fortnite_path()));
}

TEST_F(GameConfigReplay, TheOlderBuildsOwnOutputGoesBackWholeAndASecondRunFindsItBack) {
  // Both line endings are tried because the file counts as the older build's own output in either
  // form.
  for (bool crlf : {false, true}) {
    testing::put(fortnite_path(), older_edit(crlf));
    std::vector<std::string> marked;
    ReplayContext ctx;
    // The hook gets the title and the result once the title has been restored in full.
    ctx.on_config_restored = [&marked](const std::string& title, const Json& result) {
      EXPECT_EQ(result, (Json{{"ok", true}}));
      marked.push_back(title);
    };
    const std::vector<RestoreItem> rows = replay_game_config_backups(false, ctx);
    ASSERT_EQ(rows.size(), 6u);
    for (const RestoreItem& r : rows) EXPECT_EQ(r.state, RESTORED) << r.id << ": " << r.detail;
    EXPECT_EQ(row(rows, "game_config:fortnite:sg.ShadowQuality").detail, "Restored to 3.");
    EXPECT_EQ(row(rows, "game_config:fortnite:sg.FoliageQuality").detail, "Restored to not set.");
    // The live file was exactly what the older build wrote, so nothing of the user's can be lost.
    // The backup goes back whole, with its own line endings, even when the live file used plain
    // \n.
    EXPECT_EQ(file(), kBackup);  // byte for byte
    EXPECT_EQ(marked, std::vector<std::string>{"fortnite"});
    // Unlike the driver snapshots, the backup is not consumed by success. A second run therefore
    // finds it again and must report each setting as already back.
    EXPECT_TRUE(testing::exists(copy_path()));
    EXPECT_TRUE(testing::exists(dir() + "\\origin.json"));
    const std::vector<RestoreItem> again = replay_game_config_backups(false, ReplayContext{});
    ASSERT_EQ(again.size(), 6u);
    for (const RestoreItem& r : again) EXPECT_EQ(r.state, ALREADY) << r.id;
  }
}

TEST_F(GameConfigReplay, AnyOtherFileIsEditedKeyByKeyAndTheUsersLinesStay) {
  // One changed value and an extra section mean the file is no longer the older build's output, so
  // putting the whole backup back would destroy the user's part.
  std::string now = older_edit(false);
  now.replace(now.find("sg.ShadowQuality=0"), 18, "sg.ShadowQuality=1");
  now += "[Mine]\nkept=yes\n";
  testing::put(fortnite_path(), now);
  bool called = false;
  ReplayContext ctx;
  ctx.on_config_restored = [&called](const std::string&, const Json&) { called = true; };
  const std::vector<RestoreItem> rows = replay_game_config_backups(false, ctx);
  EXPECT_EQ(row(rows, "game_config:fortnite:sg.ShadowQuality").state, CHANGED);
  EXPECT_EQ(row(rows, "game_config:fortnite:sg.EffectsQuality").state, RESTORED);
  EXPECT_EQ(row(rows, "game_config:fortnite:sg.FoliageQuality").state, RESTORED);
  const std::string after = file();
  // The file went in with plain \n and comes out with \r\n throughout, the user's own section
  // included.
  EXPECT_THAT(after, HasSubstr("sg.ShadowQuality=1\r\n"));
  EXPECT_THAT(after, HasSubstr("sg.EffectsQuality=3\r\n"));
  EXPECT_THAT(after, HasSubstr("[Mine]\r\nkept=yes\r\n"));
  // Restoring to "not set" removes the line and does not leave an empty value.
  EXPECT_EQ(after.find("sg.FoliageQuality"), std::string::npos);
  EXPECT_FALSE(called);  // one setting stays as the player set it
  // No temporary file outlives the write.
  for (const auto& e : platform::files().list_directory(platform::winpath::parent(fortnite_path())).value)
    EXPECT_EQ(e.name.find(".tavrin-restore-"), std::string::npos) << e.name;

  // A path another title's catalog names is refused before anything is written.
  try {
    // The path is valid for Fortnite but not for the title named here, so the check must be made
    // per title. ADD_FAILURE does not throw, so it cannot be mistaken for the expected exception.
    write_config_text("cs2", fortnite_path(), "x\n");
    ADD_FAILURE() << "written for another title";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the recorded settings file is not one Tavrin recognises");
  }
  EXPECT_EQ(file(), after);
}

// A write that fails turns every row it would have restored into a failure.
TEST_F(GameConfigReplay, AFailedWriteKeepsTheBackupAndSaysSo) {
  // The extra section rules out the whole-file restore, so the failure hits the key-by-key edit.
  std::string now = older_edit(false) + "[Mine]\nkept=yes\n";
  testing::put(fortnite_path(), now);
  fc::fail_flushes(1);  // the temporary file cannot be forced to disk
  const std::vector<RestoreItem> rows = replay_game_config_backups(false, ReplayContext{});
  // Cleared at once, so that the checks below run on a working disk.
  fc::fail_flushes(0);
  ASSERT_EQ(rows.size(), 6u);
  for (const RestoreItem& r : rows) {
    EXPECT_EQ(r.state, FAILED) << r.id;
    EXPECT_THAT(r.detail, ::testing::StartsWith("Tavrin could not write the game's settings file ("));
    EXPECT_THAT(r.detail, ::testing::EndsWith("). Its backup was kept."));
  }
  // The new text goes to a temporary file first, so a failed flush leaves the live file as it was.
  EXPECT_EQ(file(), now);
  EXPECT_TRUE(testing::exists(copy_path()));
  for (const auto& e : platform::files().list_directory(platform::winpath::parent(fortnite_path())).value)
    EXPECT_EQ(e.name.find(".tavrin-restore-"), std::string::npos) << e.name;
}

// ---- The hosts file ------------------------------------------------------------------------------------

class HostsReplay : public testing::LeasedSimTest {};

// The steps build on each other: what one leaves on the simulated disk is the starting point of
// the next.
TEST_F(HostsReplay, TheSavedCopyIsConsumedOnlyWhenTheHostsFileMatchesIt) {
  ReplayContext ctx;
  // The simulated machine may already have a saved copy, and the first check needs none.
  if (testing::exists(netw::HOSTS_BACKUP_FILE)) {
    ASSERT_EQ(platform::files().delete_file(netw::HOSTS_BACKUP_FILE), 0u);
  }
  EXPECT_TRUE(replay_hosts_backup(true, ctx).empty());

  const std::string hosts = "127.0.0.1 localhost\r\n";
  testing::put(netw::HOSTS_FILE, hosts);
  testing::put(netw::HOSTS_BACKUP_FILE, hosts);
  std::vector<RestoreItem> rows = replay_hosts_backup(true, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "hosts_file");
  EXPECT_EQ(rows[0].source, "hosts");
  EXPECT_EQ(rows[0].group, "Network");
  EXPECT_EQ(rows[0].label, "Hosts file (ad and malware block list)");
  EXPECT_EQ(rows[0].state, ALREADY);
  EXPECT_EQ(rows[0].detail, "The hosts file already matches the copy saved before Tavrin changed it.");
  EXPECT_TRUE(testing::exists(netw::HOSTS_BACKUP_FILE));  // a preview keeps it

  // One extra line may be the block list or the user's own entry. The replay cannot tell, so it
  // asks for a check and does not overwrite the file.
  testing::put(netw::HOSTS_FILE, hosts + "0.0.0.0 example.test\r\n");
  rows = replay_hosts_backup(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, REVIEW);
  EXPECT_THAT(rows[0].detail,
              ::testing::StartsWith("An earlier version of Tavrin replaced your hosts file with "
                                    "its block list and kept your original beside it as "
                                    "hosts.tavrin-backup."));
  EXPECT_EQ(rows[0].now, "not confirmed");
  ASSERT_EQ(platform::files().delete_file(netw::HOSTS_FILE), 0u);
  // With the hosts file gone and a copy that has content, the run neither recreates the file nor
  // drops the copy, which is now the only place that content exists.
  rows = replay_hosts_backup(false, ctx);
  EXPECT_EQ(rows[0].state, REVIEW);
  EXPECT_EQ(rows[0].now, "file missing");
  EXPECT_TRUE(testing::exists(netw::HOSTS_BACKUP_FILE));
  EXPECT_FALSE(testing::exists(netw::HOSTS_FILE));  // nothing written

  // An empty copy with no hosts file is already back; a run deletes the copy.
  testing::put(netw::HOSTS_BACKUP_FILE, "");
  // An empty copy and a missing file hold the same content, namely none, so deleting the copy
  // loses nothing.
  rows = replay_hosts_backup(false, ctx);
  EXPECT_EQ(rows[0].state, ALREADY);
  EXPECT_FALSE(testing::exists(netw::HOSTS_BACKUP_FILE));

  // A copy over the cap is not read through.
  testing::put(netw::HOSTS_BACKUP_FILE, std::string(netw::MAX_HOSTS_BYTES + 1, '#'));
  // One byte over MAX_HOSTS_BYTES is the smallest size that must be refused. The result is a
  // failure and not a review, because the two files were never compared.
  rows = replay_hosts_backup(false, ctx);
  EXPECT_EQ(rows[0].state, FAILED);
  EXPECT_EQ(rows[0].detail,
            "Tavrin could not read the hosts file or its saved copy (the saved copy is unexpectedly large). "
            "Nothing was changed.");
  EXPECT_TRUE(testing::exists(netw::HOSTS_BACKUP_FILE));
}

}  // namespace
}  // namespace tavrin::protect::restore_everything
