/*
 * Drives ResourceLearning with hand-timed samples and checks when calm readings make a window,
 * when high readings open and close an episode, and how the history is loaded, merged, saved and
 * cleared. A test usually calls warm() first, because high readings count toward an episode only
 * once a first window of three readings is complete. feed() then moves the simulated wall clock
 * and hands in a sample stamped with the same instant, since a stamp too far from the clock is
 * refused. Results are read back through status(), store() and live_snapshot(), while the storage
 * tests look at the file itself. The clock and the data directory are shared by the objects a test
 * creates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "learn/resource_learning.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::resource_learning {
namespace {

namespace fc = platform::sim::files_control;

// The time the tests start at, seconds since the epoch.
constexpr double kT0 = 1800000000.0;

// The readings are Json and not double, so that a test can also pass null or a boolean. The
// defaults of 40 and 50 are calm, which leaves the CPU value alone to decide about pressure.
Json rl_sample(double ts, Json cpu, Json memory = 40.0, Json gpu = 50.0) {
  return {{"ts", ts}, {"cpu_pct", cpu}, {"memory_pct", memory}, {"gpu_pct", gpu}};
}

// A stored episode of `game` and `session`, ending at `end`.
Json rl_episode(const std::string& id, const std::string& game, const std::string& session, double end,
                long samples = 3) {
  // The start lies four seconds before the end, which fits the default of three samples taken two
  // seconds apart.
  return {{"id", id},
          {"game", game},
          {"session_id", session},
          {"start_ts", end - 4},
          {"end_ts", end},
          {"pressure", {"cpu_pct"}},
          {"buildup", Json::array()},
          {"samples", samples},
          {"peak", {{"cpu_pct", 95.0}, {"memory_pct", nullptr}, {"gpu_pct", 40.0}}},
          {"source", "system_counters"}};
}

// With the wall clock set to manual, time stands still between calls of at() and feed(), so every
// age and gap in a test follows from the offsets it names.
class ResourceLearningTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    platform::sim::clock_control().set_manual(true);
    at(0);
  }
  // Sets the wall clock to kT0 + `offset` seconds.
  void at(double offset) {
    // At about 1.8e18 the product fits a signed 64-bit integer, but a double is exact only to 256
    // ns there, far finer than the half-second steps the tests use.
    platform::sim::clock_control().set_wall_ns(static_cast<std::int64_t>((kT0 + offset) * 1e9));
  }
  // A second ResourceLearning on this path reads what an earlier one saved, which is how the tests
  // check that written files load again.
  std::string store_path() const { return platform::winpath::join(core::paths::data_dir(), STORE_FILE); }
  // Feeds one sample at kT0 + `offset` with the clock there.
  bool feed(ResourceLearning& rl, double offset, Json cpu, Json memory = 40.0, Json gpu = 50.0) {
    // The clock has to move before observe() is called: a sample 27 s ahead of it is refused in
    // GapsAndChangedCountersBreakTheWindow.
    at(offset);
    // The name is given in mixed case on purpose. The results are looked up under "game.exe", so
    // each feed also relies on the name being folded to lower case.
    return rl.observe("Game.exe", "s1", rl_sample(kT0 + offset, cpu, memory, gpu));
  }
  // Three calm readings two seconds apart from `offset`: the window is monitoring after them.
  void warm(ResourceLearning& rl, double offset = 0) {
    // The readings fall at 0, 2 and 4 s after the offset. A failed ASSERT returns from this helper
    // only, and the calling test goes on.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed(rl, offset + 2 * i, 50.0));
    ASSERT_EQ(rl.status()["state"], "monitoring");
  }
  Json episodes(ResourceLearning& rl) {
    // A game that is not in the store yet reads as an empty list, so tests can ask for episodes
    // before the first one opens.
    return rl.store()["games"].value("game.exe", Json{{"episodes", Json::array()}})["episodes"];
  }
  // Used to show that a save which failed or was given up removed the file it had been writing.
  std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(fc::host_path(core::paths::data_dir())))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  // Version 1 is the version that loads; the damaged-file test shows that version 2 is refused.
  Json store_with(const Json& games) { return {{"version", 1}, {"games", games}}; }
};

// High readings at 6, 8 and 10 s open the episode, as three rows with 10 - 6 = 4 s between first
// and last. Its start is the first high row and not the moment it was recognised.
TEST_F(ResourceLearningTest, AnEpisodeOpensOnThreeReadingsOverFourSeconds) {
  ResourceLearning rl(store_path());
  warm(rl);
  EXPECT_TRUE(feed(rl, 6, 91.0));
  EXPECT_TRUE(feed(rl, 8, 92.0));
  // Two high rows span only 2 s, so nothing is stored yet.
  EXPECT_TRUE(episodes(rl).empty());
  EXPECT_TRUE(feed(rl, 10, 93.0));
  const Json list = episodes(rl);
  ASSERT_EQ(list.size(), 1u);
  const Json& e = list[0];
  EXPECT_EQ(e["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["game"], "game.exe");
  EXPECT_EQ(e["session_id"], "s1");
  EXPECT_DOUBLE_EQ(e["start_ts"].get<double>(), kT0 + 6);
  EXPECT_DOUBLE_EQ(e["end_ts"].get<double>(), kT0 + 10);
  EXPECT_EQ(e["pressure"], Json::array({"cpu_pct"}));
  EXPECT_EQ(e["samples"], 3);
  // The peak holds the highest value of each counter over the episode: 93 from the last CPU
  // reading, and the constant defaults for the other two.
  EXPECT_EQ(e["peak"], (Json{{"cpu_pct", 93.0}, {"memory_pct", 40.0}, {"gpu_pct", 50.0}}));
  EXPECT_EQ(e["source"], "system_counters");
  // The windows that ended by the episode's start: those of 4 s and 6 s.
  ASSERT_EQ(e["buildup"].size(), 2u);
  // The reading at 6 s ends a window and also starts the episode, so a window ending exactly at
  // the start still counts as buildup.
  EXPECT_DOUBLE_EQ(e["buildup"][1]["end_ts"].get<double>(), kT0 + 6);
  const Json status = rl.status();
  EXPECT_EQ(status["state"], "resource_pressure");
  EXPECT_EQ(status["reason"], "A sustained period of high system resource usage is being recorded.");
  // The live snapshot uses the short name "cpu" where the stored episode says "cpu_pct".
  EXPECT_EQ(rl.live_snapshot()["pressure"], Json::array({"cpu"}));

  // Readings 1.5 s apart need a fourth to span 4 s.
  ResourceLearning close(platform::winpath::join(core::paths::data_dir(), "other.json"));
  // The clock stays at 10 s from here on while the stamps run up to 20.5 s, so samples about ten
  // seconds ahead of the clock are still accepted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(close.observe("g.exe", "s", rl_sample(kT0 + 10 + 2 * i, 50.0)));
  // Rows at 16, 17.5 and 19 s are three but span only 3 s. The one at 20.5 s brings the span to
  // 4.5 s and opens the episode.
  for (int i = 0; i < 3; ++i) close.observe("g.exe", "s", rl_sample(kT0 + 16 + 1.5 * i, 95.0));
  EXPECT_EQ(close.status()["state"], "monitoring");
  close.observe("g.exe", "s", rl_sample(kT0 + 20.5, 95.0));
  EXPECT_EQ(close.status()["state"], "resource_pressure");
}

TEST_F(ResourceLearningTest, WarmUpGathersNoCandidate) {
  ResourceLearning rl(store_path());
  EXPECT_TRUE(feed(rl, 0, 95.0));
  EXPECT_EQ(rl.status()["state"], "warming_up");
  EXPECT_EQ(rl.status()["reason"], "Gathering system counters. Frame timing is unavailable on this path.");
  EXPECT_TRUE(feed(rl, 2, 95.0));
  EXPECT_TRUE(feed(rl, 4, 95.0));  // the first window; the first candidate
  // The candidates are now the rows at 4 and 6 s. Had the rows at 0 and 2 s counted, the episode
  // would already have opened at 4 s.
  EXPECT_TRUE(feed(rl, 6, 95.0));
  EXPECT_TRUE(episodes(rl).empty()) << "the warm-up readings were no candidates";
  EXPECT_TRUE(feed(rl, 8, 95.0));
  ASSERT_EQ(episodes(rl).size(), 1u);
  EXPECT_DOUBLE_EQ(episodes(rl)[0]["start_ts"].get<double>(), kT0 + 4);
}

// Opening and closing use different marks, so a reading of 85 neither opens an episode nor helps
// to end one.
TEST_F(ResourceLearningTest, RecoveryNeedsThreeRowsBelowTheExitMarkThenACooldown) {
  ResourceLearning rl(store_path());
  warm(rl);
  for (int i = 0; i < 3; ++i) feed(rl, 6 + 2 * i, 95.0);
  ASSERT_EQ(rl.status()["state"], "resource_pressure");
  feed(rl, 12, 85.0);  // below the enter mark but not below the exit mark
  // 81, 80 and 79 are the three rows below the exit mark. The first two still belong to the
  // episode, giving six samples from 6 to 16 s, and the third closes it at 18 s.
  feed(rl, 14, 81.0);
  feed(rl, 16, 80.0);
  EXPECT_EQ(rl.status()["state"], "resource_pressure");
  EXPECT_DOUBLE_EQ(episodes(rl)[0]["end_ts"].get<double>(), kT0 + 16);
  EXPECT_EQ(episodes(rl)[0]["samples"], 6);
  feed(rl, 18, 79.0);
  EXPECT_EQ(rl.status()["state"], "monitoring");
  EXPECT_DOUBLE_EQ(episodes(rl)[0]["end_ts"].get<double>(), kT0 + 16) << "the closing row does not extend it";
  EXPECT_EQ(episodes(rl)[0]["peak"]["cpu_pct"], 95.0);
  EXPECT_TRUE(rl.live_snapshot()["pressure"].empty());
  // No new episode within 30 s of the closing row.
  for (double t = 20; t < 48; t += 2) feed(rl, t, 99.0);
  EXPECT_EQ(episodes(rl).size(), 1u);
  // 48 s is exactly 30 s after the closing row at 18 s, and that row already counts: 48, 50 and 52
  // span the 4 s a second episode needs.
  feed(rl, 48, 99.0);
  feed(rl, 50, 99.0);
  feed(rl, 52, 99.0);
  EXPECT_EQ(episodes(rl).size(), 2u);
}

// Rows at 6 to 12 s are each high in one counter, but CPU and memory alternate, so no counter is
// high in all of them and no episode opens.
TEST_F(ResourceLearningTest, ACandidateRunKeepsOnlyWhileOneFieldStaysInEveryRow) {
  ResourceLearning rl(store_path());
  warm(rl);
  feed(rl, 6, 95.0, 50.0);
  feed(rl, 8, 50.0, 95.0);
  feed(rl, 10, 95.0, 50.0);
  feed(rl, 12, 50.0, 95.0);
  EXPECT_TRUE(episodes(rl).empty());
  feed(rl, 14, 50.0, 50.0);  // a calm row drops the run
  // CPU and memory are both high at 16 and 20 s, but only CPU at 18 s, so CPU is the one counter
  // common to the whole run.
  feed(rl, 16, 95.0, 95.0);
  feed(rl, 18, 95.0, 50.0);
  feed(rl, 20, 95.0, 95.0);
  ASSERT_EQ(episodes(rl).size(), 1u);
  EXPECT_EQ(episodes(rl)[0]["pressure"], Json::array({"cpu_pct"})) << "memory was high in some rows only";
  // The peak covers counters outside the pressure list too, so the high memory reading is kept.
  EXPECT_EQ(episodes(rl)[0]["peak"]["memory_pct"], 95.0);
}

TEST_F(ResourceLearningTest, GapsAndChangedCountersBreakTheWindow) {
  ResourceLearning rl(store_path());
  warm(rl);
  EXPECT_TRUE(feed(rl, 25, 50.0));  // 21 s after the last reading
  Json status = rl.status();
  EXPECT_EQ(status["state"], "warming_up");
  EXPECT_TRUE(status["recent_windows"].empty());
  // The reading at 25 s was accepted and became the first of a new window; with 27 and 29 s there
  // are three again.
  EXPECT_TRUE(feed(rl, 27, 50.0));
  EXPECT_TRUE(feed(rl, 29, 50.0));
  EXPECT_EQ(rl.status()["state"], "monitoring");
  // A null GPU value alone is a valid reading. The set of available counters changed, though, so
  // rows from before and after are not mixed in one window.
  EXPECT_TRUE(feed(rl, 31, 50.0, 40.0, nullptr));  // the GPU reading went away
  status = rl.status();
  EXPECT_EQ(status["state"], "warming_up");
  EXPECT_EQ(status["latest"],
            (Json{{"ts", kT0 + 31}, {"cpu_pct", 50.0}, {"memory_pct", 40.0}, {"gpu_pct", nullptr}}));
  EXPECT_EQ(rl.live_snapshot()["coverage"], Json::array({"cpu", "memory"}));

  // A refused sample breaks with its own reason and answers false.
  at(33);
  EXPECT_FALSE(rl.observe("Game.exe", "s1", rl_sample(kT0 + 33, 101.0)));
  status = rl.status();
  EXPECT_EQ(status["state"], "waiting");
  EXPECT_EQ(status["reason"], "System counters are unavailable or invalid. Waiting for fresh readings.");
  EXPECT_TRUE(status["latest"]["ts"].is_null());
  // In order: a boolean for a number, no reading at all, a stamp 27 s ahead of the clock, one more
  // than thirty days behind it, and a sample that is no object.
  for (const Json& bad : {rl_sample(kT0 + 33, true), rl_sample(kT0 + 33, nullptr, nullptr, nullptr),
                          rl_sample(kT0 + 60, 50.0), rl_sample(kT0 - 2592001, 50.0), Json::array()})
    EXPECT_FALSE(rl.observe("Game.exe", "s1", bad)) << bad.dump();
  // Names are refused and not repaired: a leading space, a session id of 129 characters and a
  // control character each make observe() answer false.
  EXPECT_FALSE(rl.observe(" Game.exe", "s1", rl_sample(kT0 + 33, 50.0)));
  EXPECT_FALSE(rl.observe("Game.exe", std::string(129, 's'), rl_sample(kT0 + 33, 50.0)));
  EXPECT_FALSE(rl.observe("Game\x01.exe", "s1", rl_sample(kT0 + 33, 50.0)));

  rl.break_session("s1", "Paused by the player.");
  EXPECT_EQ(rl.status()["reason"], "Paused by the player.");
  // An empty reason is replaced by a standard sentence, so the status has something to show.
  rl.break_session("s1", "");
  EXPECT_EQ(rl.status()["reason"], "Observation continuity was interrupted.");
  // Ending a session that is not the live one changes nothing; the state stays as the break left
  // it.
  rl.finish("other");
  EXPECT_EQ(rl.status()["state"], "waiting");
  rl.finish("s1");
  status = rl.status();
  EXPECT_EQ(status["state"], "finished");
  EXPECT_EQ(status["reason"], "The game session ended. Saved observations remain available.");
}

TEST_F(ResourceLearningTest, ADamagedFileBlocksSavingUntilClear) {
  const std::string game = "game.exe";
  Json nine = Json::object();
  for (int i = 0; i < 9; ++i)
    nine["g" + std::to_string(i) + ".exe"] = {{"updated_at", kT0}, {"episodes", Json::array()}};
  // Each text breaks one rule: a repeated key, nine games, an episode of only two samples, an
  // episode naming another game than its key, a byte-order mark, and an unknown version.
  const std::vector<std::string> damaged = {
      R"({"version": 1, "games": {}, "games": {}})",
      core::dump_json(store_with(nine)).text,
      core::dump_json(store_with({{game,
                                   {{"updated_at", kT0},
                                    {"episodes", {rl_episode(std::string(32, 'a'), game, "s", kT0, 2)}}}}}))
          .text,
      core::dump_json(
          store_with({{game, {{"updated_at", kT0}, {"episodes", {rl_episode("a", "other.exe", "s", kT0)}}}}}))
          .text,
      "\xEF\xBB\xBF{\"version\": 1, \"games\": {}}",
      R"({"version": 2, "games": {}})",
  };
  for (const std::string& text : damaged) {
    testing::put(store_path(), text);
    ResourceLearning rl(store_path());
    Json status = rl.status("Game.exe");
    EXPECT_EQ(status["storage_error"], DAMAGED_ERROR) << text;
    // Observation goes on in memory although the file is damaged, and only saving is refused. Each
    // round has a new object, so the offsets may start at 0 again.
    warm(rl);
    EXPECT_FALSE(rl.flush()) << text;
    EXPECT_EQ(testing::text_of(store_path()), text) << "a damaged file is never overwritten";
    EXPECT_EQ(rl.status()["storage_error"], DAMAGED_ERROR);
    // clear() gives up the old content, writes an empty store over it and lifts the error, after
    // which saving is possible again.
    EXPECT_TRUE(rl.clear());
    EXPECT_EQ(testing::text_of(store_path()), R"({"version":1,"games":{}})");
    EXPECT_TRUE(rl.status()["storage_error"].is_null());
  }
  // A sound file with CR LF line ends loads.
  testing::put(store_path(), "{\r\n\"version\": 1,\r\n\"games\": {}\r\n}\r\n");
  EXPECT_TRUE(ResourceLearning(store_path()).status()["storage_error"].is_null());
}

TEST_F(ResourceLearningTest, NamesDifferingInCaseMergeAndTheMergedStoreIsSaved) {
  // Both keys fold to "game.exe". The entry updated last holds the older episode, so the test can
  // tell sorting by end time from keeping the order of the file.
  const Json games = {
      {"Game.exe",
       {{"updated_at", kT0 - 100}, {"episodes", {rl_episode("a1", "Game.exe", "s1", kT0 - 200)}}}},
      {"GAME.EXE",
       {{"updated_at", kT0 - 50}, {"episodes", {rl_episode("a2", "GAME.EXE", "s2", kT0 - 300)}}}}};
  testing::put(store_path(), core::dump_json(store_with(games)).text);
  ResourceLearning rl(store_path());
  Json status = rl.status("game.exe");
  EXPECT_TRUE(status["storage_error"].is_null());
  // Merging made the store in memory differ from the file, so a save is pending before any sample
  // arrives.
  EXPECT_EQ(status["save_pending"], true);
  ASSERT_EQ(status["episodes"].size(), 2u);
  EXPECT_EQ(status["episodes"][0]["id"], "a2") << "oldest first by end time";
  EXPECT_EQ(status["episodes"][1]["game"], "game.exe");
  EXPECT_TRUE(rl.flush());
  const Json saved = Json::parse(*testing::text_of(store_path()));
  ASSERT_EQ(saved["games"].size(), 1u);
  // The merged entry keeps the later of the two update times, -50 and not -100.
  EXPECT_DOUBLE_EQ(saved["games"]["game.exe"]["updated_at"].get<double>(), kT0 - 50);
  EXPECT_EQ(rl.status()["save_pending"], false);
  EXPECT_TRUE(rl.flush()) << "nothing changed: nothing to save";
}

TEST_F(ResourceLearningTest, StatusOfAGameWithoutALiveSessionShowsItsHistory) {
  const Json games = {
      {"game.exe",
       {{"updated_at", kT0 - 10},
        {"episodes",
         {rl_episode("a1", "game.exe", "s1", kT0 - 200), rl_episode("a2", "game.exe", "s2", kT0 - 100)}}}}};
  testing::put(store_path(), core::dump_json(store_with(games)).text);
  ResourceLearning rl(store_path());
  const Json status = rl.status("Game.exe");
  EXPECT_EQ(status["source"], "system_counters");
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["reason"], "Waiting for an enabled game session.");
  EXPECT_EQ(status["game"], "game.exe");
  EXPECT_TRUE(status["session_id"].is_null());
  EXPECT_EQ(status["samples"], 0);
  EXPECT_TRUE(status["latest"]["cpu_pct"].is_null());
  EXPECT_EQ(status["episodes"].size(), 2u);
  // Both episodes had pressure on the CPU alone, so they fall into one pattern with two
  // observations from two sessions, last seen at the later end.
  ASSERT_EQ(status["patterns"].size(), 1u);
  const Json& p = status["patterns"][0];
  EXPECT_EQ(p["label"], "CPU pressure");
  EXPECT_EQ(p["observations"], 2);
  EXPECT_EQ(p["sessions"], 2);
  EXPECT_DOUBLE_EQ(p["last_seen"].get<double>(), kT0 - 100);
  EXPECT_EQ(p["advice"], Json::array({ADVICE[0]}));
  EXPECT_EQ(status["frame_metrics_available"], false);
  EXPECT_EQ(status["can_validate_fps_improvement"], false);
  EXPECT_EQ(status["save_pending"], false);
  // The keys are compared in sequence, so their order is part of what callers get. It is not
  // alphabetical and depends on Json keeping insertion order.
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"source", "state", "reason", "game", "session_id", "samples", "latest",
                                      "recent_windows", "episodes", "patterns", "frame_metrics_available",
                                      "can_validate_fps_improvement", "storage_error", "save_pending"}));
  EXPECT_EQ(rl.status()["game"], nullptr) << "no game and no live session";
}

TEST_F(ResourceLearningTest, TheLiveSnapshotNeverWaits) {
  ResourceLearning rl(store_path());
  // Before the first sample the snapshot holds nothing but the revision.
  EXPECT_EQ(rl.live_snapshot(), (Json{{"resource_revision", 0}}));
  warm(rl);
  {
    // The state is held on this thread and the snapshot is asked for on another. It has to answer
    // null at once: if it waited, get() would never return, as the hold ends only after it.
    auto hold = rl.hold_state_for_testing();
    EXPECT_TRUE(std::async(std::launch::async, [&rl] { return rl.live_snapshot(); }).get().is_null());
  }
  const Json snapshot = rl.live_snapshot();
  // Each of the three accepted readings raised the revision by one.
  EXPECT_EQ(snapshot["resource_revision"], 3);
  EXPECT_EQ(snapshot["resource_game"], "game.exe");
  EXPECT_EQ(snapshot["resource_session"], "s1");
  EXPECT_EQ(snapshot["resource_state"], "monitoring");
  EXPECT_DOUBLE_EQ(snapshot["observed_at"].get<double>(), kT0 + 4);
  EXPECT_DOUBLE_EQ(snapshot["window_start"].get<double>(), kT0);
  EXPECT_EQ(snapshot["coverage"], Json::array({"cpu", "memory", "gpu_3d_engine"}));
}

TEST_F(ResourceLearningTest, SavesAreCompactAndAFailedOrStaleSaveLeavesNoTemporaryFile) {
  ResourceLearning rl(store_path());
  warm(rl);
  for (int i = 0; i < 3; ++i) feed(rl, 6 + 2 * i, 95.0);
  // Only the next flush fails, so the second rl.flush() below succeeds without further preparation
  // and also shows that the unsaved episode was kept.
  fc::fail_flushes(1);
  EXPECT_FALSE(rl.flush());
  Json status = rl.status();
  EXPECT_EQ(status["storage_error"], SAVE_ERROR);
  EXPECT_EQ(status["save_pending"], true);
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_FALSE(testing::exists(store_path()));

  EXPECT_TRUE(rl.flush());
  const std::string text = *testing::text_of(store_path());
  EXPECT_EQ(text.find(": "), std::string::npos);
  // Searching backwards from position 0 can match only at the start of the text, so this is a
  // prefix check.
  EXPECT_EQ(text.rfind(R"({"version":1,"games":{"game.exe":{"updated_at":)", 0), 0u);
  EXPECT_LE(text.size(), MAX_BYTES);
  EXPECT_TRUE(rl.status()["storage_error"].is_null());
  EXPECT_TRUE(ResourceLearning(store_path()).status("game.exe")["storage_error"].is_null())
      << "what it wrote loads";

  // A save that overlaps a clear gives its stale copy up; the clear's own save lands.
  feed(rl, 12, 95.0);
  // The future lives outside the hook because the destructor of one made by std::async waits for
  // its task. Inside the hook it would hold up the very save that clear() overlaps.
  std::future<bool> cleared;
  std::atomic<bool> fired{false};
  rl.set_after_write_hook_for_testing([&] {
    if (fired.exchange(true)) return;  // the clear's own save goes on
    // The revision is read before clear() starts. Read afterwards, it might already include the
    // change, and the loop below would wait for another that never comes.
    const std::uint64_t before = rl.live_revision();
    cleared = std::async(std::launch::async, [&rl] { return rl.clear(); });
    while (rl.live_revision() == before) std::this_thread::yield();
  });
  EXPECT_FALSE(rl.flush());
  EXPECT_TRUE(cleared.get());
  // The hook refers to local variables that are destroyed before rl, so it is taken out while they
  // still exist.
  rl.set_after_write_hook_for_testing(nullptr);
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_EQ(testing::text_of(store_path()), R"({"version":1,"games":{}})");
}

}  // namespace
}  // namespace tavrin::learn::resource_learning
