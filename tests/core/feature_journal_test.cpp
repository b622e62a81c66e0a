// The feature journal on the simulated PC: owners' records restored through
// the resources their modules register, and the verified whole-file backups.
#include "core/feature_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::feature_journal {
namespace {

namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;
namespace wp = tavrin::platform::winpath;
namespace cj = change_journal;

const std::string kGameBar = "SOFTWARE\\Microsoft\\GameBar";
const std::string kThemes = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// A stand-in for the restart setup's resources: three registry settings, and a
// fourth whose reader can be made to fail.
struct FeatureTest : testing::SimTest {
  // Read each time the flaky reader runs, so a test can record a change first and break the reader
  // afterwards.
  bool fail_reader = false;

  void SetUp() override {
    SimTest::SetUp();
    regctl().poke(reg::hkcu, kGameBar, "AutoGameModeEnabled", reg::dword_value(1));
    regctl().poke(reg::hkcu, kGameBar, "AllowAutoGameMode", reg::dword_value(1));
    regctl().poke(reg::hkcu, kThemes, "EnableTransparency", reg::dword_value(1));
    OwnerHooks hooks;
    // The hook captures the fixture, so the map it builds sees the current fail_reader through
    // `this`. That also makes the registration depend on the fixture's lifetime; see TearDown.
    hooks.resources = [this](const Json&) {
      cj::ResourceMap m =
          cj::registry_resources({{"game_mode_auto", {reg::hkcu, kGameBar, "AutoGameModeEnabled"}},
                                  {"game_mode_allow", {reg::hkcu, kGameBar, "AllowAutoGameMode"}},
                                  {"visual_effects", {reg::hkcu, kThemes, "EnableTransparency"}}});
      cj::OwnedResource flaky = cj::registry_resource(reg::hkcu, kThemes, "Flaky");
      // The original reader is copied out before it is replaced, otherwise the wrapper would have
      // nothing to fall back on. Nothing but `read` is replaced, so a value can still be written
      // to this resource.
      auto inner = flaky.read;
      flaky.read = [this, inner]() -> std::optional<Json> {
        if (fail_reader) throw std::runtime_error("reader broke");
        return inner();
      };
      m["flaky"] = flaky;
      return m;
    };
    // One key gets a name from the owner. For the others nullopt leaves the naming to the journal,
    // which is how game_mode_allow comes out as "Windows Game Mode (allowed)" in the restore test.
    hooks.display_name = [](const std::string& n) -> std::optional<std::string> {
      if (n == "visual_effects") return "Reduced desktop transparency";
      return std::nullopt;
    };
    register_owner("restart_setup", hooks);
  }
  void TearDown() override {
    // The registered hooks hold a pointer to this fixture, so they must go before it is destroyed;
    // a later lookup would otherwise call into a dead object.
    unregister_owner("restart_setup");
    SimTest::TearDown();
  }
  pf::sim::RegistryControl regctl() { return pf::sim::RegistryControl(sim().root()); }
  void change(const std::string& key, int value) {
    // A new Journal is opened for every change, so several calls in one test also show that
    // entries add up in the stored record. ASSERT_TRUE leaves this helper alone on failure; the
    // calling test runs on.
    Journal j = journal("restart_setup", true);
    ASSERT_TRUE(j.change(key, cj::registry_target(value)).ok) << key;
  }
  // Lets a test put a hand-edited or damaged record where the journal looks for that owner's file.
  std::string record_path(const std::string& owner) {
    return wp::join(recovery_store::directory(false), owner + "_owned_changes.json");
  }
};

TEST_F(FeatureTest, OwnersOutsideTheTableAreRefused) {
  // Caught by hand rather than with EXPECT_THROW because the message matters too; ADD_FAILURE
  // covers the case where nothing is thrown.
  try {
    journal("cpu");
    ADD_FAILURE();
  } catch (const RecordUnavailable& e) {
    EXPECT_STREQ(e.what(), "Unknown feature record owner");
  }
  // The answer has three states: nullopt when it cannot be told, here for an unknown owner and
  // later for an unreadable record, and false when the owner is known but has nothing recorded.
  EXPECT_EQ(has_record("cpu"), std::nullopt);
  EXPECT_EQ(has_record("restart_setup"), false);
  EXPECT_EQ(identity("restart_setup", "visual_effects"),
            (std::vector<std::string>{"restart_setup", "visual_effects"}));
}

TEST_F(FeatureTest, RestoreReportsEachSettingAndOneSentence) {
  // With nothing recorded, restore still counts as ok and complete, and the empty row list is what
  // makes summary choose its third argument.
  FeatureRestoreReport nothing = restore("restart_setup");
  EXPECT_TRUE(nothing.ok);
  EXPECT_TRUE(nothing.complete);
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_EQ(summary(nothing, "All back.", "Nothing to do."), "Nothing to do.");

  // The order of these calls decides the order of the restored rows below: visual_effects was
  // changed after game_mode_auto, so it is put back before it.
  change("game_mode_auto", 0);
  change("visual_effects", 0);
  change("game_mode_allow", 0);
  EXPECT_EQ(has_record("restart_setup"), true);
  // The set narrows the question to the named keys, so the answer is false although the owner does
  // have a record.
  EXPECT_EQ(has_record("restart_setup", std::set<std::string>{"other"}), false);
  // Seven is neither the prior 1 nor the 0 that change() wrote, so restore can tell that someone
  // else has set the value since.
  regctl().poke(reg::hkcu, kGameBar, "AllowAutoGameMode", reg::dword_value(7));  // the user's own change

  FeatureRestoreReport r = restore("restart_setup");
  // A skipped setting is no failure, so ok holds, but it was not put back, so complete does not.
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.complete);
  ASSERT_EQ(r.rows.size(), 3u);
  // Classification rows first (document order), then the restores, last key first.
  EXPECT_EQ(r.rows[0].setting, "game_mode_allow");
  EXPECT_EQ(to_string(r.rows[0].state), "skipped");
  EXPECT_EQ(r.rows[0].name, "Windows Game Mode (allowed)");
  EXPECT_EQ(r.rows[0].current->at("value"), Json(7));
  EXPECT_EQ(r.rows[0].prior->at("value"), Json(1));
  EXPECT_EQ(r.rows[1].setting, "visual_effects");
  EXPECT_EQ(to_string(r.rows[1].state), "restored");
  EXPECT_EQ(r.rows[1].name, "Reduced desktop transparency");
  EXPECT_EQ(r.rows[1].message, "Put back to what it was before Tavrin changed it.");
  EXPECT_EQ(r.rows[2].setting, "game_mode_auto");
  EXPECT_EQ(r.rows[2].label, "Automatic setup");
  EXPECT_EQ(
      summary(r, "All back.", "Nothing to do."),
      "2 settings put back. 1 setting changed after Tavrin changed it, so Tavrin left it as it is now.");
  EXPECT_EQ(regctl().peek(reg::hkcu, kGameBar, "AllowAutoGameMode"), reg::dword_value(7));
  EXPECT_EQ(regctl().peek(reg::hkcu, kGameBar, "AutoGameModeEnabled"), reg::dword_value(1));
  // The skipped setting keeps its entry while the two restored ones lose theirs, which is why the
  // second run below reports a single row.
  EXPECT_EQ(entries("restart_setup").size(), 1u);

  // A second run changes nothing already put back.
  FeatureRestoreReport again = restore("restart_setup");
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_EQ(to_string(again.rows[0].state), "skipped");
}

TEST_F(FeatureTest, UnreadableAndUnknownSettingsAreKept) {
  change("flaky", 3);
  change("visual_effects", 0);
  // Switched on after both changes are recorded, so restore is the first to meet the broken
  // reader.
  fail_reader = true;
  // A key the feature's code no longer knows: recorded by hand, never written.
  {
    Journal j = journal("restart_setup");
    Json doc = j.load();
    // A copy of a valid entry under another key, so the unknown name is all that is wrong with it.
    doc["entries"]["legacy"] = doc["entries"]["visual_effects"];
    recovery_store::atomic_protected_json(record_path("restart_setup"), doc);
  }
  FeatureRestoreReport r = restore("restart_setup");
  // In the test above a skipped setting left ok true; with one pending and one failed entry it is
  // false.
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.complete);
  std::map<std::string, std::string> states;
  for (const auto& row : r.rows)
    states[*row.setting] = std::string(to_string(row.state)) + ": " + row.message;
  EXPECT_EQ(
      states["flaky"],
      "pending: It could not be read right now, so nothing was changed. The record is kept for a retry.");
  EXPECT_EQ(states["legacy"],
            "failed: This version of Tavrin cannot restore this record, so it was kept unchanged.");
  EXPECT_EQ(states["visual_effects"], "restored: Put back to what it was before Tavrin changed it.");
  Json left = entries("restart_setup");
  EXPECT_TRUE(left.contains("flaky"));
  EXPECT_TRUE(left.contains("legacy"));
  // Still the 3 written by change(): a setting that cannot be read is not written either.
  EXPECT_EQ(regctl().peek(reg::hkcu, kThemes, "Flaky"), reg::dword_value(3));

  std::vector<Json> inv = inventory();
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["owner"], "restart_setup");
  EXPECT_EQ(inv[0]["state"], "pending");
  // Flaky and legacy remain; visual_effects was restored and its entry removed.
  EXPECT_EQ(inv[0]["count"], 2);
}

TEST(FeatureDescribe, LabelsInPlainWords) {
  struct Case {
    std::string owner, key, group, label;
  };
  // The startup prefix before the colon picks "file" or "entry" and the remark in brackets. A
  // game_config key needs three parts split by "|": "cs2|video|fps_max" shows the first and last,
  // while "only|two" falls back to a general label. A path shows its last component, an unknown
  // key is shown as it is, and an owner without a group of its own falls under "Saved changes".
  const std::vector<Case> cases = {
      {"startup_items", "approved_folder_user:Tool.lnk", "Startup",
       "Startup file \"Tool.lnk\" (Windows on/off switch)"},
      {"startup_items", "approved_run:Tool", "Startup", "Startup entry \"Tool\" (Windows on/off switch)"},
      {"startup_items", "folder_common:a.bat", "Startup", "Startup file \"a.bat\""},
      {"startup_items", "run_once_disabled:X", "Startup",
       "Startup entry \"X\" (run once) (Tavrin's disabled copy)"},
      {"game_config", "only|two", "Game settings", "Game settings file"},
      {"game_config", "cs2|video|fps_max", "Game settings", "cs2: fps_max"},
      {"gpu_preference", "C:\\Games\\x\\game.exe", "Game graphics", "game.exe: GPU preference"},
      {"amd_settings", "radeon_frtc", "AMD driver", "AMD Frame Rate Target Control, with Anti-Lag and Chill"},
      {"amd_settings", "anti_lag", "AMD driver", "AMD Radeon Anti-Lag and Radeon Chill"},
      {"restart_setup", "game_mode_auto", "Automatic setup", "Windows Game Mode"},
      {"restart_setup", "unknown_key", "Automatic setup", "unknown_key"},
      {"nvidia_settings", "preferred_pstate", "NVIDIA driver", "NVIDIA Power Management mode"},
      {"cpu", "whatever", "Saved changes", "whatever"},
  };
  for (const Case& c : cases) {
    auto [group, label] = describe(c.owner, c.key);
    EXPECT_EQ(group, c.group) << c.owner << " " << c.key;
    EXPECT_EQ(label, c.label) << c.owner << " " << c.key;
  }
}

TEST_F(FeatureTest, BackupsAreContentAddressedAndVerified) {
  const std::string data = "127.0.0.1 localhost\r\n";
  const std::string digest = store_backup(data);
  EXPECT_EQ(digest, sha256_hex(data));
  const std::string path = wp::join(wp::join(recovery_store::directory(false), BACKUP_DIR), digest + ".bin");
  auto first = pf::files().get_file_attributes(path);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(store_backup(data), digest);
  // An unchanged write time is taken as the sign that storing the same bytes again left the
  // existing file alone.
  EXPECT_EQ(pf::files().get_file_attributes(path).value.last_write_time, first.value.last_write_time);
  EXPECT_EQ(load_backup(digest), data);

  // The file keeps its name, so the damage shows up solely by hashing the content and comparing it
  // with the digest.
  safe_write::write_bytes(path, "tampered");
  try {
    load_backup(digest);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The saved backup does not match its recorded hash");
  }
  // Storing the data again must replace the damaged file; finding a file of the right name is not
  // enough.
  EXPECT_EQ(store_backup(data), digest);
  EXPECT_EQ(load_backup(digest), data);

  // Right length but upper case, too short, and right length with a letter outside hex: a
  // reference has to be 64 lower-case hex digits.
  for (const std::string& bad : {std::string(64, 'A'), std::string("abc"), std::string(64, 'g')}) {
    try {
      load_backup(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid backup reference");
    }
  }
  // A well-formed digest with no file behind it also throws; the exact type is left open here.
  EXPECT_THROW(load_backup(sha256_hex("never stored")), std::exception);
  EXPECT_THROW(store_backup(std::string(MAX_BACKUP_BYTES + 1, 'x')), std::invalid_argument);
}

TEST_F(FeatureTest, PruningKeepsWhatRecordsNameAndStopsOnAnUnreadableRecord) {
  const std::string kept = store_backup("kept");
  const std::string orphan = store_backup("orphan");
  Json rec = Json::object();
  rec["kind"] = "hosts";
  rec["saved_sha256"] = kept;
  put_file_record("hosts|" + kept, rec);
  EXPECT_EQ(file_records()["hosts|" + kept]["saved_sha256"], Json(kept));
  // The record passed in had no "updated" member, so put_file_record added it.
  EXPECT_TRUE(file_records()["hosts|" + kept]["updated"].is_number_float());

  // A damaged owner record: nothing may be deleted while it cannot be read.
  safe_write::write_text(record_path("frame_cap"), "[]");
  EXPECT_EQ(prune_backups(), 0u);
  EXPECT_NO_THROW(load_backup(orphan));
  std::vector<Json> inv = inventory();
  // The unreadable record is listed rather than hidden, and the hosts file record does not appear
  // in this inventory.
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["state"], "unreadable");
  EXPECT_EQ(has_record("frame_cap"), std::nullopt);

  // Now the record can be read and names no backup, so the orphan is the one file that pruning
  // removes.
  recovery_store::atomic_protected_json(record_path("frame_cap"),
                                        Json::parse(R"({"schema": 1, "entries": {}})"));
  EXPECT_EQ(prune_backups(), 1u);
  EXPECT_THROW(load_backup(orphan), std::exception);
  EXPECT_EQ(load_backup(kept), "kept");

  // This was the last record naming the kept backup, so the next pruning deletes that one too.
  drop_file_record("hosts|" + kept);
  EXPECT_TRUE(file_records().empty());
  EXPECT_EQ(prune_backups(), 1u);
}

TEST_F(FeatureTest, DroppingAnAbsentFileRecordWritesNothing) {
  recovery_store::directory(true);
  drop_file_record("nothing");
  EXPECT_FALSE(
      pf::files().get_file_attributes(wp::join(recovery_store::directory(false), FILES_RECORD)).ok());
  // Everything but the schema number looks ordinary. It must raise instead of reading as empty, or
  // a record from another format would pass for no records at all.
  safe_write::write_text(wp::join(recovery_store::directory(false), FILES_RECORD),
                         R"({"schema": 2, "files": {}})");
  try {
    file_records();
    ADD_FAILURE();
  } catch (const RecordUnavailable& e) {
    EXPECT_STREQ(e.what(), "The file record has an unsupported shape");
  }
}

}  // namespace
}  // namespace tavrin::core::feature_journal
