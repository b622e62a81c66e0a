// The game library's store: the file's absence, the unusable files set aside
// with their reasons, dropped rows, the coercion of every field, launcher rows
// hidden at load, identity keys and display names, the merge a launch proves,
// target choice tokens and failed saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "game/game_library.h"
#include "support/game_library_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::game {
namespace {

namespace gl = game_library;
namespace fc = platform::sim::files_control;
using core::Json;

// 2026-03-04 05:06:07 UTC.
constexpr std::int64_t kStoreInstant = 1772600767000000000;

// The tests write raw library text through the fixture, call reload to make the store read it, and
// then compare the status, the rows in memory and the file on disk, which can differ until a save.
class GameLibraryStoreTest : public testing::GameLibrarySimTest {
 protected:
  // Local time two hours ahead of UTC, held still.
  static void hold_the_clock() {
    // The offset is in minutes. 05:06:07 UTC becomes 07:06:07 local time, which is the time that
    // appears in the names of files set aside.
    platform::sim::clock_control().set_utc_offset(120);
    // With a running clock, the names of files set aside and the equal-second cases would depend
    // on how fast the test runs.
    platform::sim::clock_control().set_manual(true);
    platform::sim::clock_control().set_wall_ns(kStoreInstant);
  }
  // The stored row whose key is `key`.
  static Json stored_row(const std::string& key) {
    // The file is read anew on each call, so this shows what was saved and not what the store
    // holds in memory. Without a match the answer is a null value.
    const Json doc = library_file();
    for (const Json& row : doc["games"])
      if (row["key"] == key) return row;
    return nullptr;
  }
};

TEST_F(GameLibraryStoreTest, NoFileIsAnEmptyHealthyLibraryAndNothingIsCreatedUntilTheFirstSave) {
  // Asking for the status is enough to load the store. Absence counts as healthy, and write_ok
  // stays empty, which is different from false, because no save has been tried.
  const gl::LibraryStoreStatus s = gl::store_status();
  EXPECT_EQ(s.state, gl::LoadState::no_file);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.degraded);
  EXPECT_EQ(s.games, 0);
  EXPECT_EQ(s.dropped_rows, 0);
  EXPECT_FALSE(s.write_ok.has_value());
  EXPECT_EQ(
      s.reason,
      "no library file yet \xE2\x80\x94 nothing has been detected on this machine, or the library has never "
      "been saved");
  // Comparing the text is stricter than comparing the values: nlohmann treats 0 and 0.0 as equal,
  // but their dumps differ. It also shows that the sideline and write error fields are left out
  // when they do not apply.
  EXPECT_EQ(Json(s).dump(), Json({{"ok", true},
                                  {"degraded", false},
                                  {"path", library_path()},
                                  {"write_ok", nullptr},
                                  {"reason", s.reason},
                                  {"games", 0},
                                  {"dropped_rows", 0}})
                                .dump());
  EXPECT_TRUE(gl::library(true).empty());
  // Both the status and the listing above have loaded the store by now, so this proves that
  // reading alone creates no file.
  EXPECT_FALSE(testing::exists(library_path()));

  ASSERT_TRUE(gl::record_launch("Stardew Valley"));
  EXPECT_TRUE(testing::exists(library_path()));
  const gl::LibraryStoreStatus after = gl::store_status();
  EXPECT_EQ(after.write_ok, true);
  EXPECT_EQ(after.games, 1);
  EXPECT_EQ(library_file()["schema"], 1);
}

TEST_F(GameLibraryStoreTest, AnUnusableFileIsSetAsideByteForByteWithItsReason) {
  hold_the_clock();
  struct Case {
    std::string text;
    std::string reason;
  };
  // The padding alone fills the whole size limit, so the complete text is over it. The JSON is
  // otherwise valid with the right schema, which leaves size as the only ground for refusal.
  const std::string big =
      "{\"schema\": 1, \"games\": [], \"pad\": \"" + std::string(gl::MAX_FILE_BYTES, 'x') + "\"}";
  // Schema must be the number 1: the string "1" and true are refused, and the reason quotes them
  // as JSON so the type shows. Where a reason ends in a colon and a space, the parser's own
  // wording follows and is left unchecked.
  const Case cases[] = {
      {"[]", "the library file does not contain a JSON object"},
      {R"({"schema": 2, "games": []})", "the library file has schema 2; this build understands schema 1"},
      {R"({"schema": "1", "games": []})",
       "the library file has schema \"1\"; this build understands schema 1"},
      {R"({"schema": true, "games": []})",
       "the library file has schema true; this build understands schema 1"},
      {R"({"games": []})", "the library file has schema null; this build understands schema 1"},
      {R"({"schema": 1})", "the library file has no 'games' list"},
      {R"({"schema": 1, "games": {}})", "the library file has no 'games' list"},
      {R"({"schema": 1, "games": [{"key": "a", "first_seen": NaN}]})",
       "the library file could not be read (ValueError: non-finite JSON constant: NaN)"},
      {R"({"schema": 1, "games": [-Infinity]})",
       "the library file could not be read (ValueError: non-finite JSON constant: -Infinity)"},
      {"\xEF\xBB\xBF{\"schema\": 1, \"games\": []}", "the library file could not be read (JSONDecodeError: "},
      {"{\"schema\": 1, \"games\": [\"\xFF\"]}", "the library file could not be read (UnicodeDecodeError: "},
      {R"({"schema": 1, "games": [)", "the library file could not be read (JSONDecodeError: "},
      {big, "the library file could not be read (ValueError: the file is larger than expected)"},
  };
  // The suffix is the held instant in local time, 2026-03-04 07:06:07.
  const std::string aside = library_path() + ".unreadable-20260304-070607";
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because the oversized case would otherwise print its whole
    // padding.
    SCOPED_TRACE(c.text.substr(0, 60));
    put_library(c.text);
    const gl::LibraryStoreStatus s = gl::reload();
    EXPECT_EQ(s.state, gl::LoadState::unusable);
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.degraded);
    EXPECT_EQ(s.games, 0);
    // Only the expected length is compared, so a table entry may be the full reason or just its
    // fixed beginning.
    EXPECT_EQ(s.reason.substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(s.sidelined_to, aside);
    EXPECT_FALSE(s.sideline_error.has_value());
    EXPECT_TRUE(Json(s).contains("sidelined_to"));
    EXPECT_EQ(testing::text_of(aside), c.text);
    EXPECT_FALSE(testing::exists(library_path()));
    EXPECT_TRUE(gl::library(true).empty());
    // The clock stands still, so the next case gets the same name; with this copy left in place it
    // would get a numbered one instead.
    ASSERT_EQ(platform::files().delete_file(aside), 0u);
  }

  // The next save writes a new file; an earlier file set aside in the same
  // second is never replaced.
  put_library("[1]");
  // This leaves "[1]" under the unnumbered name, where the second file set aside will collide with
  // it.
  gl::reload();
  ASSERT_TRUE(gl::record_launch("Celeste"));
  EXPECT_EQ(library_file()["games"][0]["key"], "celeste");
  put_library("[2]");
  const gl::LibraryStoreStatus again = gl::reload();
  // Same second, same base name, so the store adds "-1" and both old contents survive.
  EXPECT_EQ(again.sidelined_to, aside + "-1");
  EXPECT_EQ(testing::text_of(aside), "[1]");
  EXPECT_EQ(testing::text_of(aside + "-1"), "[2]");
}

TEST_F(GameLibraryStoreTest, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
  const std::string bad = R"({"schema": 7, "games": [{"key": "keep me"}]})";
  put_library(bad);
  // Every open and rename of the file fails (the commit retries the rename
  // eight times): it stays where it is.
  ASSERT_EQ(fc::inject_sharing_violation(library_path(), 12), 0u);
  // The capture has to exist before the reload, since the warning is logged while the store tries
  // to move the file.
  testing::LogCapture logs;
  const gl::LibraryStoreStatus s = gl::reload();
  EXPECT_FALSE(s.ok);
  EXPECT_FALSE(s.sidelined_to.has_value());
  ASSERT_TRUE(s.sideline_error.has_value());
  EXPECT_EQ(s.sideline_error->rfind("OSError: ", 0), 0u) << *s.sideline_error;
  // The key is present with a null value here, whereas a healthy status leaves it out. A reader
  // can therefore tell a failed move from no move at all.
  EXPECT_TRUE(Json(s)["sidelined_to"].is_null());
  bool warned = false;
  for (const std::string& m : logs.messages())
    warned = warned || m.rfind("game_library: could not set the unusable file aside: OSError: ", 0) == 0;
  EXPECT_TRUE(warned);
  // The fault is lifted before the next save. The refusal that follows then comes from the store
  // remembering the file it could not move, and not from a disk error.
  ASSERT_EQ(fc::inject_sharing_violation(library_path(), 0), 0u);

  ASSERT_TRUE(gl::record_launch("Celeste"));  // kept in memory, refused on disk
  const gl::LibraryStoreStatus after = gl::store_status();
  EXPECT_EQ(after.write_ok, false);
  ASSERT_TRUE(after.write_error.has_value());
  EXPECT_NE(after.write_error->find("still in place"), std::string::npos) << *after.write_error;
  EXPECT_EQ(after.games, 1);
  // The launch lives in memory only, and the unusable file still has its original bytes for
  // someone to recover.
  EXPECT_EQ(library_text(), bad);
  EXPECT_TRUE(set_aside_files().empty());

  // The next load sets it aside after all.
  const gl::LibraryStoreStatus retried = gl::reload();
  // With the fault gone the move succeeds, which also lifts the block on saving. The reload
  // replaced the rows in memory, so the launch is recorded again below.
  ASSERT_TRUE(retried.sidelined_to.has_value());
  EXPECT_EQ(testing::text_of(*retried.sidelined_to), bad);
  ASSERT_TRUE(gl::record_launch("Celeste"));
  EXPECT_EQ(gl::store_status().write_ok, true);
}

TEST_F(GameLibraryStoreTest, RowsWithoutAUsableKeyAreDroppedAndCounted) {
  struct Case {
    Json rows;
    std::int64_t dropped;
  };
  // A key must be a string with something other than blanks in it. In the second case the blank
  // key, the number, the text and the numeric key go, 4 of 5 rows, and hades remains.
  const Case cases[] = {
      {Json::array({Json{{"key", "celeste"}}, Json{{"name", "no key"}}}), 1},
      {Json::array({Json{{"key", "   "}}, 5, "text", Json{{"key", 3}}, Json{{"key", "hades"}}}), 4},
  };
  for (const Case& c : cases) {
    put_library_json(Json{{"schema", 1}, {"games", c.rows}});
    const gl::LibraryStoreStatus s = gl::reload();
    // Lost rows make the store degraded but still ok, and the file stays in place, unlike one that
    // cannot be used as a whole.
    EXPECT_EQ(s.state, gl::LoadState::rows_dropped);
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.degraded);
    EXPECT_EQ(s.dropped_rows, c.dropped);
    EXPECT_EQ(s.games, 1);
    EXPECT_EQ(s.reason,
              std::to_string(c.dropped) + " unreadable row(s) were skipped; the rest of the library loaded");
    EXPECT_EQ(gl::library().size(), 1u);
    EXPECT_TRUE(set_aside_files().empty());
  }
  // A save writes the rows that loaded; the status keeps describing the load.
  ASSERT_TRUE(gl::hide("hades").done);
  // The four unreadable rows were still on disk until this save, which writes only what was loaded
  // and so removes them for good.
  EXPECT_EQ(library_file()["games"].size(), 1u);
  EXPECT_EQ(gl::store_status().dropped_rows, 4);
}

TEST_F(GameLibraryStoreTest, EveryFieldIsCoercedAsStoredRowsAreRead) {
  struct Case {
    const char* field;
    Json stored;
    Json read;
  };
  // One preset covers several rules at once: the integer time 5 becomes 5.0, true is no time and
  // reads as null, an empty label reads as null, and the unknown "extra" is dropped.
  const Json preset = {{"title", "Terraria"}, {"state", "applied"},     {"applied_at", 5},
                       {"count", 3},          {"extra", "dropped"},     {"label", ""},
                       {"backup", "b1"},      {"path", "C:\\cfg.json"}, {"restored_at", true}};
  const Json preset_read = {{"title", "Terraria"}, {"label", nullptr},       {"state", "applied"},
                            {"applied_at", 5.0},   {"restored_at", nullptr}, {"count", 3},
                            {"backup", "b1"},      {"path", "C:\\cfg.json"}};
  // A bad value costs the row only that field. Target FPS must be an integer: 24 and 1000 pass,
  // while 20, 1001, 60.0 and true read as null. The flags differ: hidden takes the number 1 as
  // true, manually_added accepts only a real true. Evidence is filtered entry by entry, keeping
  // integers from zero up.
  const Case cases[] = {
      {"aliases", Json::array({"other", "", 7}), Json::array({"k", "other"})},
      {"aliases", "not a list", Json::array({"k"})},
      {"aliases", Json::array({"x", "k"}), Json::array({"x", "k"})},
      {"session_count", true, 0},
      {"session_count", 2.0, 0},
      {"session_count", -3, 0},
      {"session_count", 7, 7},
      {"target_fps", 60.0, nullptr},
      {"target_fps", 20, nullptr},
      {"target_fps", 1001, nullptr},
      {"target_fps", true, nullptr},
      {"target_fps", "60", nullptr},
      {"target_fps", 24, 24},
      {"target_fps", 1000, 1000},
      {"manually_added", 1, false},
      {"manually_added", true, true},
      {"hidden", 1, true},
      {"hidden", "", false},
      {"name_is_derived", "yes", true},
      {"name_is_derived", Json(), false},
      {"first_seen", "yesterday", nullptr},
      {"first_seen", true, nullptr},
      {"first_seen", 100, 100.0},
      {"last_played", 1e308, 1e308},
      {"exe", 5, nullptr},
      {"exe_key", Json::array(), nullptr},
      {"evidence", Json{{"a", 2}, {"b", -1}, {"c", true}, {"d", 1.5}, {"e", 0}}, Json{{"a", 2}, {"e", 0}}},
      {"evidence", Json::array({1}), Json::object()},
      {"config_preset", Json{{"state", "applied"}}, nullptr},
      {"config_preset", Json{{"title", "  "}, {"state", "applied"}}, nullptr},
      {"config_preset", Json{{"title", "T"}, {"state", "bogus"}}, nullptr},
      {"config_preset", "applied", nullptr},
      {"config_preset", preset, preset_read},
      {"target_fps_updated_at", "soon", nullptr},
  };
  // Each row carries its own key ("k<index>", written "k" in the cases'
  // aliases), so the stored rows can be told apart.
  const auto own_key = [](Json v, const std::string& key) {
    // Only arrays hold the placeholder. Other values, such as the "not a list" text, pass through
    // unchanged.
    if (v.is_array())
      for (Json& a : v)
        if (a == "k") a = key;
    return v;
  };
  Json rows = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "k" + std::to_string(i);
    rows.push_back(Json{{"key", key}, {cases[i].field, own_key(cases[i].stored, key)}});
  }
  // One number beyond a real number's range, where a time is read.
  std::string text = Json{{"schema", 1}, {"games", rows}}.dump();
  // The dumped text ends in "]}", so two characters from the end is just inside the games list.
  // The number is spliced in as text because a double cannot hold 1e999 and the library could not
  // write it out.
  text.insert(text.size() - 2, R"(, {"key": "huge", "first_seen": 1e999, "evidence": {"s": 1e999}})");
  put_library(text);
  // Unlike NaN or -Infinity, an overflowing number is valid JSON grammar, so it spoils its own
  // field and not the file.
  ASSERT_EQ(gl::reload().state, gl::LoadState::loaded);
  ASSERT_TRUE(gl::hide("huge").done);  // any save writes the coerced rows

  const Json doc = library_file();
  // The extra one is the "huge" row. The equal count also proves that no coercion dropped a row,
  // which the index lookup below relies on.
  ASSERT_EQ(doc["games"].size(), std::size(cases) + 1);
  // Each stored row had just a key and one field; the save fills in the rest and writes all of
  // them in this order.
  const char* order[] = {"key",
                         "aliases",
                         "exe_key",
                         "name",
                         "name_is_derived",
                         "exe",
                         "exe_path",
                         "first_seen",
                         "last_played",
                         "session_count",
                         "hidden",
                         "manually_added",
                         "evidence",
                         "config_preset",
                         "target_fps",
                         "target_fps_updated_at"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string key = "k" + std::to_string(i);
    const Json& row = doc["games"][i];
    SCOPED_TRACE(std::string(c.field) + " = " + c.stored.dump());
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(order), std::end(order)));
    const Json want = std::string(c.field) == "aliases" ? own_key(c.read, key) : c.read;
    // Dumps are compared so that types count: 100 read as a time must come back as 100.0, and a
    // flag as false and not 0.
    EXPECT_EQ(row[c.field].dump(), want.dump());
  }
  const Json& huge = doc["games"].back();
  EXPECT_TRUE(huge["first_seen"].is_null());
  EXPECT_EQ(huge["evidence"], Json::object());
}

TEST_F(GameLibraryStoreTest, LauncherRowsAreHiddenAtLoadUnlessTheyNameAGameOfTheirOwn) {
  // A row is hidden when its executable is a known launcher and its name says nothing more. The
  // supplied "Team Fortress" saves the second row. SpaceflightSimulator.exe stays because only the
  // broad launcher rule matches it, not the exact one.
  Json rows = Json::array({
      Json{{"key", "steam"}, {"exe", "steam.exe"}, {"name", "steam"}, {"name_is_derived", true}},
      Json{{"key", "tf"}, {"exe", "steam.exe"}, {"name", "Team Fortress"}, {"name_is_derived", false}},
      Json{{"key", "sfs"},
           {"exe", "SpaceflightSimulator.exe"},
           {"name", "SpaceflightSimulator"},
           {"name_is_derived", true}},
  });
  put_library_json(Json{{"schema", 1}, {"games", rows}});
  {
    testing::LogCapture logs;
    ASSERT_EQ(gl::reload().state, gl::LoadState::loaded);
    const std::vector<std::string> messages = logs.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "game_library: 1 launcher/helper entry hidden on load"),
        messages.end());
  }
  // Called without an argument the library leaves hidden rows out; with true it returns them too.
  std::vector<std::string> visible;
  for (const Json& e : gl::library()) visible.push_back(e["key"]);
  EXPECT_EQ(visible, (std::vector<std::string>{"tf", "sfs"}));
  EXPECT_EQ(gl::library(true).size(), 3u);
  EXPECT_TRUE(library_file()["games"][0]["hidden"].is_null());  // kept in memory until a save

  // A supplied name that is the launcher's own is no identity either.
  rows.push_back(
      Json{{"key", "steam2"}, {"exe_path", "C:\\Steam\\steam.exe"}, {"name", "Steam"}, {"exe_key", "steam"}});
  // The rows are written again without a hidden flag, so the first launcher row is hidden afresh
  // and the count is 2, not 1. The message also changes from "entry" to "entries".
  put_library_json(Json{{"schema", 1}, {"games", rows}});
  testing::LogCapture logs;
  gl::reload();
  const std::vector<std::string> messages = logs.messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "game_library: 2 launcher/helper entries hidden on load"),
      messages.end());
  EXPECT_EQ(gl::library().size(), 2u);
}

TEST_F(GameLibraryStoreTest, IdentityKeysAndDisplayNames) {
  // Keys are lowercase, with ".exe" and one shipping suffix removed and separators turned into
  // single spaces. Just one suffix goes, so "a-win32-shipping-win64-shipping" keeps its first. The
  // KELVIN SIGN literal is split because the "a" of "art" would otherwise be read as part of the
  // hex escape.
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"FortniteClient-Win64-Shipping.exe", "fortniteclient"},
      {"Stardew Valley", "stardew valley"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", std::nullopt},  // letters of another script only
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"  Half-Life 2.EXE ", "half life 2"},
      {"Game_Shipping.exe", "game"},
      {"a-win32-shipping-win64-shipping", "a win32 shipping"},
      {"\xE2\x84\xAA"
       "art",
       "kart"},  // KELVIN SIGN folds to k
      {"Caf\xC3\xA9 Racer", "caf racer"},
  };
  for (const auto& [text, key] : keys) EXPECT_EQ(gl::normalize(text), key) << text;

  // Display names drop the folder, extension and shipping suffix too, but keep their letter case.
  // When only separators remain, as in "__.exe", there is no name at all.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"CS2.exe", "CS2"},
      {"C:\\Games\\My_Game--Win64-Shipping.exe", "My Game"},
      {"D:/x/Hollow_Knight.EXE", "Hollow Knight"},
      {"  RDR2.exe  ", "RDR2"},
      {".exe", std::nullopt},
      {"", std::nullopt},
      {"__.exe", std::nullopt},
  };
  for (const auto& [exe, name] : names) EXPECT_EQ(gl::display_from_exe(exe), name) << exe;
}

TEST_F(GameLibraryStoreTest, ALaunchUnderLabelAndPathMergesTheTwoRowsItProvesAreOneGame) {
  const std::string exe = "C:\\Games\\Stardew\\StardewValley.exe";
  // The label's key keeps its space, "stardew valley", while the executable gives "stardewvalley".
  // Without a launch naming both, nothing links them and two rows build up.
  const Json label_row = *gl::record_launch("Stardew Valley");
  ASSERT_TRUE(gl::record_evidence("Stardew Valley", "s1", 2));
  ASSERT_TRUE(gl::hide("Stardew Valley").done);
  gl::record_launch(std::nullopt, exe);
  gl::record_launch(std::nullopt, exe);
  ASSERT_TRUE(gl::record_evidence(std::nullopt, "s1", 1, exe));
  ASSERT_TRUE(gl::record_evidence(std::nullopt, "s2", 1, exe));
  ASSERT_EQ(gl::library(true).size(), 2u);

  // Naming both label and path is the proof that joins the rows. The executable's key survives and
  // the label's becomes an alias, so later lookups by either can find the row.
  const Json merged = *gl::record_launch("Stardew Valley", exe, 4242);
  const std::vector<Json> all = gl::library(true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(merged["key"], "stardewvalley");
  EXPECT_EQ(merged["aliases"], Json::array({"stardewvalley", "stardew valley"}));
  // One launch by label, two by path and this one: 1 + 2 + 1 = 4.
  EXPECT_EQ(merged["session_count"], 4);
  EXPECT_EQ(merged["first_seen"], label_row["first_seen"]);
  EXPECT_GE(merged["last_played"].get<double>(), label_row["last_played"].get<double>());
  EXPECT_EQ(merged["name"], "Stardew Valley");
  EXPECT_FALSE(merged["name_is_derived"].get<bool>());
  EXPECT_TRUE(merged["hidden"].get<bool>());  // either row hidden keeps it hidden
  EXPECT_EQ(merged["exe"], "StardewValley.exe");
  const Json row = stored_row("stardewvalley");
  // Evidence is not added up: s1 had 2 in one row and 1 in the other and stays 2, while s2 is
  // carried over from the executable's row.
  EXPECT_EQ(row["evidence"], (Json{{"s1", 2}, {"s2", 1}}));
  EXPECT_EQ(library_file()["games"].size(), 1u);
}

TEST_F(GameLibraryStoreTest, AMergeKeepsTheNewerTargetChoiceAClearIncluded) {
  struct Case {
    const char* what;
    Json exe_row;    // target_fps, target_fps_updated_at, name_is_derived
    Json label_row;  // the same
    Json target;
    Json time;
  };
  const auto fields = [](Json target, Json time, bool derived) {
    return Json{{"target_fps", target}, {"target_fps_updated_at", time}, {"name_is_derived", derived}};
  };
  // The time of the choice decides first, and a clear is a choice like any other: null at 200.0
  // beats 144 at 100.0. A target without a time is older than any timed one. After that a supplied
  // name wins over a derived one, and then the executable's row.
  const Case cases[] = {
      {"a newer clear beats an older target", fields(144, 100.0, true), fields(nullptr, 200.0, false),
       nullptr, 200.0},
      {"an older clear loses to a newer target", fields(nullptr, 100.0, true), fields(60, 200.0, true), 60,
       200.0},
      {"any choice time beats a legacy target", fields(144, nullptr, true), fields(60, 50.0, true), 60, 50.0},
      {"a supplied name breaks a tie", fields(144, nullptr, true), fields(60, nullptr, false), 60, nullptr},
      {"the executable's row keeps a full tie", fields(144, 10.0, false), fields(60, 10.0, false), 144, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json exe_row = {{"key", "gamex"}, {"aliases", {"gamex"}}, {"exe_key", "gamex"}, {"name", "Gamex"}};
    Json label_row = {{"key", "game x"}, {"aliases", {"game x"}}, {"name", "Game X"}};
    exe_row.update(c.exe_row);
    label_row.update(c.label_row);
    // The label's row is stored first, so when the executable's row wins the full tie it is not
    // because of its position in the file.
    put_library_json(Json{{"schema", 1}, {"games", {label_row, exe_row}}});
    gl::reload();
    ASSERT_TRUE(gl::record_launch("Game X", "D:\\gamex.exe"));
    const Json row = stored_row("gamex");
    EXPECT_EQ(row["target_fps"], c.target);
    EXPECT_EQ(row["target_fps_updated_at"], c.time);
    EXPECT_EQ(library_file()["games"].size(), 1u);
  }
}

TEST_F(GameLibraryStoreTest, TargetChoiceTokensStrictlyIncreaseAndRebaseBeforeTheLimit) {
  hold_the_clock();
  gl::record_launch("Alpha");
  gl::record_launch("Beta");
  ASSERT_TRUE(gl::set_target_fps("Alpha", 144).done);
  // Null clears the target, yet it still gets a token, or a later merge could not tell a
  // deliberate clear from a target that was not chosen.
  ASSERT_TRUE(gl::set_target_fps("Beta", nullptr).done);  // the same clock second
  const double first = stored_row("alpha")["target_fps_updated_at"];
  const double second = stored_row("beta")["target_fps_updated_at"];
  EXPECT_EQ(first, 1772600767.0);
  // The clock has not moved, so the second token must be pushed above the first; equal tokens
  // would lose the order of the two choices.
  EXPECT_GT(second, first);
  EXPECT_TRUE(stored_row("beta")["target_fps"].is_null());

  // A stored token just below the limit: every token is rebased to its rank
  // (equal ones share one) and the new choice takes the next.
  const Json rows = Json::array({
      Json{{"key", "a"},
           {"target_fps", 60},
           {"target_fps_updated_at", std::nextafter(gl::TARGET_CHOICE_TIME_LIMIT, 0.0)}},
      Json{{"key", "b"}, {"target_fps", nullptr}, {"target_fps_updated_at", 100.0}},
      Json{{"key", "c"}, {"target_fps", 30}, {"target_fps_updated_at", 100.0}},
      Json{{"key", "d"}, {"target_fps", 90}},
      Json{{"key", "e"}},
  });
  put_library_json(Json{{"schema", 1}, {"games", rows}});
  gl::reload();
  // The token for "a" is the largest double below the limit, which leaves no room for a greater
  // one. Ranking gives 100.0 the value 1 and the token of "a" the value 2, so the new choice gets
  // 3.
  ASSERT_TRUE(gl::set_target_fps("e", 240).done);
  EXPECT_EQ(stored_row("a")["target_fps_updated_at"], 2.0);
  EXPECT_EQ(stored_row("b")["target_fps_updated_at"], 1.0);
  EXPECT_EQ(stored_row("c")["target_fps_updated_at"], 1.0);
  // A target without a token takes no part in the ranking and is not given one.
  EXPECT_TRUE(stored_row("d")["target_fps_updated_at"].is_null());
  EXPECT_EQ(stored_row("e")["target_fps_updated_at"], 3.0);
  EXPECT_EQ(stored_row("e")["target_fps"], 240);
}

TEST_F(GameLibraryStoreTest, AFailedSaveLeavesThePreviousFileAndSaysSo) {
  ASSERT_TRUE(gl::record_launch("Hades"));
  const std::optional<std::string> before = library_text();
  const std::string folder = platform::winpath::parent(library_path());
  // Denying the folder makes the save fail while the library file itself stays as it was.
  ASSERT_EQ(fc::set_access_denied(folder, true), 0u);
  const gl::Answer hidden = gl::hide("Hades");
  // The change counts as done because it holds in memory; the separate outcome is what tells the
  // caller that it is not on disk.
  EXPECT_TRUE(hidden.done);
  EXPECT_EQ(hidden.outcome, gl::Outcome::hidden_unsaved);
  const gl::LibraryStoreStatus s = gl::store_status();
  EXPECT_EQ(s.write_ok, false);
  ASSERT_TRUE(s.write_error.has_value());
  EXPECT_EQ(Json(s)["write_error"], *s.write_error);
  EXPECT_EQ(library_text(), before);
  ASSERT_EQ(fc::set_access_denied(folder, false), 0u);
  // The next change saves the whole library again, so one success is enough to clear the earlier
  // error from both the status and its JSON.
  EXPECT_TRUE(gl::unhide("Hades").done);
  EXPECT_EQ(gl::store_status().write_ok, true);
  EXPECT_FALSE(gl::store_status().write_error.has_value());
  EXPECT_FALSE(Json(gl::store_status()).contains("write_error"));

  // An override in a folder that does not exist: every save fails and the
  // folder is never made.
  EXPECT_EQ(gl::set_store_path("C:\\NoSuchFolder\\library.json"), "C:\\NoSuchFolder\\library.json");
  // Changing the path makes the store load from there, so the earlier rows are gone and a missing
  // folder reads like a missing file.
  EXPECT_EQ(gl::store_status().state, gl::LoadState::no_file);
  ASSERT_TRUE(gl::record_launch("Hades"));
  // The second launch tries to save again after the first failure and lands on the same row, which
  // is why the count below is 1.
  ASSERT_TRUE(gl::record_launch("Hades"));
  EXPECT_EQ(gl::store_status().write_ok, false);
  EXPECT_EQ(gl::store_status().games, 1);
  EXPECT_FALSE(testing::exists("C:\\NoSuchFolder"));
}

}  // namespace
}  // namespace tavrin::game
