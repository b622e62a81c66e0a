// The game watcher on the simulated PC: detection passes over the sim's
// process table (watched names, discovery by install location, launcher
// names, the newest of several games), the watcher thread's start and stop
// on the manual clock, its governed pause, and the events it delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cadence_governor.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "game/game_mode.h"
#include "process/process_control.h"
#include "support/game_mode_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
namespace gate = core::changegate;
namespace gov = core::cadence_governor;
using Strings = std::vector<std::string>;

// Auto-detection learns this game from its location. No test relies on its name being watched from
// the start: with auto-detection off, a pass ignores it.
constexpr const char* kSteamGame = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Outpost\\Outpost.exe";
constexpr std::uint64_t kTick = 10000000;  // one second of FILETIME

// Common ground for the watcher tests. Processes are put into and taken out of the simulated
// table, passes are either called directly or driven through the manual clock, and the recorded
// events show what the engine concluded.
class GameWatcherTest : public testing::GameModeSimTest {
 protected:
  // Adds a process and returns its pid. created_s orders processes by age: 200 gives a creation
  // time 100 seconds later than 100, which makes that process the newer one. Zero leaves the
  // creation time as SimProcess has it.
  std::uint32_t run(const std::string& name, const std::string& path, std::uint64_t created_s = 0) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = path;
    if (created_s) p.creation_ticks = 133000000000000000ull + created_s * kTick;
    return sim::add_process(sim().root(), p);
  }
  // A failed assertion in a helper returns from the helper alone; the test is marked as failed but
  // its body goes on.
  void end(std::uint32_t pid) { ASSERT_TRUE(sim::end_process(sim().root(), pid)); }
  // Records every event as "kind:data".
  void listen(GameModeEngine& e) {
    // The listener captures the fixture and may run on the watcher's thread while the test reads,
    // hence the lock around the list.
    e.on_game_event([this](std::string_view kind, const Json& data) {
      std::lock_guard g(events_lock_);
      // A committed session by its game alone: its summary is the session tests'.
      const Json shown = kind == "session_committed" ? data.value("game", Json()) : data;
      // Text payloads are written plainly, as in "launch:Game"; anything else is dumped as JSON,
      // as in the "running" event with its name, pid and label.
      events_.push_back(std::string(kind) + ":" +
                        (shown.is_string() ? shown.get<std::string>() : shown.dump()));
    });
  }
  // Returns a copy made under the lock, so the caller can examine it while a watcher keeps adding
  // events.
  Strings events() {
    std::lock_guard g(events_lock_);
    return events_;
  }
  // Looks for a message equal to the whole line; a partial match does not count.
  static bool logged(testing::LogCapture& log, const std::string& line) {
    for (const auto& m : log.messages())
      if (m == line) return true;
    return false;
  }
  // A watcher on its own governor, with a budget a pass always fits in
  // unless the test gives a tighter one.
  EngineServices paced(double interval, gov::CadenceGovernor* governor = nullptr) {
    EngineServices s;
    s.consent_allowed = [](const std::string&) { return true; };
    s.watch_interval_s = [interval] { return interval; };
    // The engine gets a bare pointer. The fixture's governor outlives engines that are local to a
    // test body, and a governor passed in must be declared before its engine for the same reason.
    s.governor = governor ? governor : &roomy_;
    return s;
  }
  // Moves the manual clock on and waits until the watcher has slept again.
  static void tick(double seconds) {
    // The watcher must already be asleep when this is called, and the time given must cover the
    // rest of its pause; otherwise no sleep ends and the wait fails.
    auto& c = sim::clock_control();
    // Read before the clock moves, so a sleep that ends at once is still counted as new.
    const auto ended = c.sleeps_ended();
    c.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
    // Two waits are needed. The first shows that the pause ended, the second that the watcher
    // sleeps again and its pass is therefore over; after the first alone a test could look into a
    // pass still under way.
    ASSERT_TRUE(c.wait_for_sleeps_ended(ended + 1));
    ASSERT_TRUE(c.wait_for_sleepers(1));
  }

  gov::CadenceGovernor roomy_{0.9, 0.8};
  // Guards events_, which is written by whichever thread delivers an event: the watcher's during
  // its passes, the test's own when it calls detection_pass() or stop_watching().
  std::mutex events_lock_;
  Strings events_;
};

TEST_F(GameWatcherTest, DiscoveryLearnsALibraryGameOnlyWithAutoDetection) {
  const std::uint32_t pid = run("Outpost.exe", kSteamGame);
  GameModeEngine e;
  listen(e);
  // Called directly, the pass runs on the test's thread and is finished on return, so no clock or
  // waiting is involved.
  e.detection_pass();
  EXPECT_FALSE(e.is_game_active());
  EXPECT_TRUE(events().empty());

  testing::LogCapture log;
  e.set_auto_detect(true);
  e.detection_pass();
  // The same process is picked up by the next pass once detection is on. Learning is announced
  // before the launch, and the label is the generic "Game", where cs2.exe gets its title.
  EXPECT_EQ(events(), (Strings{"learned:Outpost.exe", "launch:Game"}));
  EXPECT_EQ(e.active_game_pid(), pid);
  EXPECT_EQ(e.active_game_name(), "Outpost.exe");
  EXPECT_TRUE(logged(log, "Learned new game: Outpost.exe"));
  // A learned name is also written to the data folder, as a JSON array of executable names.
  const std::string file = platform::winpath::join(core::paths::data_dir(), LEARNED_GAMES_FILE);
  EXPECT_EQ(Json::parse(core::safe_delete::read_file_within(file, core::paths::data_dir())),
            Json::parse(R"(["Outpost.exe"])"));
}

TEST_F(GameWatcherTest, LauncherNamesAreNeverDiscoveredButAnExactWatchedNameIs) {
  run("Steam.exe", "C:\\Program Files (x86)\\Steam\\Steam.exe");
  // It sits in a games folder, so what keeps auto-detection from taking it is its name.
  const std::uint32_t launcher = run("MyGameLauncher.exe", "C:\\Games\\MyGame\\MyGameLauncher.exe");
  GameModeEngine e;
  listen(e);
  e.set_auto_detect(true);
  // Adding the name is accepted, yet the pass that follows still does not treat Steam.exe as a
  // game.
  EXPECT_TRUE(e.add_game("Steam.exe"));
  e.detection_pass();
  EXPECT_FALSE(e.is_game_active());
  EXPECT_TRUE(events().empty());

  EXPECT_TRUE(e.add_game("MyGameLauncher.exe"));
  e.detection_pass();
  EXPECT_EQ(e.active_game_pid(), launcher);
  // The name was added by hand, so there is a launch without a "learned" event before it.
  EXPECT_EQ(events(), (Strings{"launch:Game"}));
}

TEST_F(GameWatcherTest, TheNewestOfTwoGamesIsActiveAndASwitchHandsOverInOnePass) {
  // The creation times, 100 and 200 seconds past the same base, decide which game counts as
  // newest.
  const std::uint32_t older = run("cs2.exe", "C:\\Games\\cs2\\cs2.exe", 100);
  const std::uint32_t newer = run("r5apex.exe", "C:\\Games\\Apex\\r5apex.exe", 200);
  GameModeEngine e;
  listen(e);
  e.detection_pass();
  EXPECT_EQ(e.active_game_pid(), newer);
  EXPECT_EQ(e.active_game_name(), "r5apex.exe");
  // The first pass gives two events, the launch of the newer game and the notice that the older
  // one is running. Their content is checked with the full list at the end.
  ASSERT_EQ(events().size(), 2u);

  end(newer);
  // One pass has to do both halves of the switch: close the session of the ended game and take up
  // the one still running. A second pass must not be needed.
  e.detection_pass();
  EXPECT_EQ(e.active_game_pid(), older);
  end(older);
  e.detection_pass();
  EXPECT_FALSE(e.is_game_active());
  EXPECT_EQ(e.active_game_name(), std::nullopt);
  // The older game was announced as running at the first pass: game mode
  // follows it at the switch, no second launch.
  const Json running{{"name", "cs2.exe"}, {"pid", older}, {"label", "Counter-Strike 2"}};
  // The session of a game is committed right after its exit. The exit reason tells a handover
  // ("switched") from the last game ending with nothing to follow.
  EXPECT_EQ(events(),
            (Strings{"launch:Apex Legends", "running:" + running.dump(), "exit:Game process ended (switched)",
                     "session_committed:r5apex.exe", "followed:Counter-Strike 2", "exit:Game process ended",
                     "session_committed:cs2.exe"}));
}

TEST_F(GameWatcherTest, APidReusedByAnotherProcessEndsTheSessionAsARestart) {
  const std::uint32_t pid = run("cs2.exe", "C:\\Games\\cs2\\cs2.exe", 100);
  GameModeEngine e;
  listen(e);
  e.detection_pass();
  // No pass runs between the end and the new start, so the engine never sees the pid missing from
  // the table.
  end(pid);
  sim::SimProcess again;
  again.pid = pid;
  again.name = "cs2.exe";
  again.image_path = "C:\\Games\\cs2\\cs2.exe";
  // Pid, name and path equal those of the first process; the creation time, 500 seconds instead of
  // 100, is the one thing that sets them apart.
  again.creation_ticks = 133000000000000000ull + 500 * kTick;
  ASSERT_EQ(sim::add_process(sim().root(), again), pid);
  e.detection_pass();
  // The old session is closed and committed before the new launch is announced, although the pid
  // stays the same throughout.
  EXPECT_EQ(events(), (Strings{"launch:Counter-Strike 2", "exit:Game process restarted",
                               "session_committed:cs2.exe", "launch:Counter-Strike 2"}));
  EXPECT_EQ(e.active_game_pid(), pid);
}

TEST_F(GameWatcherTest, ListenersRunInOrderAndAFailingOneIsSkipped) {
  run("cs2.exe", "C:\\Games\\cs2\\cs2.exe");
  GameModeEngine e;
  Strings order;
  std::thread::id watcher_thread;
  e.on_game_event([&](std::string_view, const Json&) {
    order.push_back("first");
    // The exception must stay inside the delivery: it may neither keep the second listener from
    // its turn nor escape from detection_pass().
    throw std::runtime_error("listener failed");
  });
  e.on_game_event([&](std::string_view kind, const Json& data) {
    order.push_back(std::string(kind) + ":" + data.get<std::string>());
    watcher_thread = std::this_thread::get_id();
  });
  e.detection_pass();
  EXPECT_EQ(order, (Strings{"first", "launch:Counter-Strike 2"}));
  // Events are delivered on the thread that runs the pass, here the test's own.
  EXPECT_EQ(watcher_thread, std::this_thread::get_id());
}

TEST_F(GameWatcherTest, ScanCompletionFollowsThePassAndEveryRuleChange) {
  sim::clock_control().set_manual(true);
  run("cs2.exe", "C:\\Games\\cs2\\cs2.exe");
  GameModeEngine e(paced(5.0));
  std::optional<Json> during;
  // The listener asks the engine for its state in the middle of a pass. This call must be able to
  // return while the event is still being delivered.
  e.on_game_event([&](std::string_view kind, const Json&) {
    if (kind == "launch") during = e.memory_preparation_context();
  });
  ASSERT_TRUE(e.start_watching().ok);
  // A sleeping watcher has finished its first pass, so the value its thread stored in "during" can
  // be read now.
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  ASSERT_TRUE(during.has_value());
  EXPECT_FALSE((*during)["scan_complete"].get<bool>());
  Json now = e.memory_preparation_context();
  EXPECT_TRUE(now["scan_complete"].get<bool>());
  EXPECT_TRUE(now["detection_ready"].get<bool>());
  EXPECT_EQ(now["game_count"], 1);
  EXPECT_TRUE(now["game_active"].get<bool>());
  EXPECT_TRUE(now["collected_at"].is_number());

  // A new rule makes the last scan stale: it has not looked for this name, so completeness is
  // withdrawn until another pass has run.
  e.add_game("Outpost.exe");
  EXPECT_FALSE(e.memory_preparation_context()["scan_complete"].get<bool>());
  tick(5.0);
  EXPECT_TRUE(e.memory_preparation_context()["scan_complete"].get<bool>());
  e.set_auto_detect(true);
  EXPECT_FALSE(e.memory_preparation_context()["scan_complete"].get<bool>());
  tick(5.0);
  EXPECT_TRUE(e.memory_preparation_context()["scan_complete"].get<bool>());

  // One process whose image path cannot be read leaves discovery incomplete.
  const std::uint32_t hidden = run("mystery.exe", "C:\\Tools\\mystery.exe");
  sim::SimProcessFaults denied;
  denied.deny_open = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), hidden, denied));
  // Auto-detection is still on, so the pass has to judge mystery.exe by its path and cannot.
  tick(5.0);
  // The two answers part here: detection works and stays ready, while the scan does not count as
  // complete because one process could not be judged.
  EXPECT_TRUE(e.detection_ready());
  EXPECT_FALSE(e.memory_preparation_context()["scan_complete"].get<bool>());
  e.stop_watching();
}

TEST_F(GameWatcherTest, StartAndStopAnswerAndReadinessNeverLatches) {
  sim::clock_control().set_manual(true);
  const std::uint32_t pid = run("cs2.exe", "C:\\Games\\cs2\\cs2.exe");
  GameModeEngine e(paced(5.0));
  listen(e);
  std::string launch_thread;
  e.on_game_event([&](std::string_view kind, const Json&) {
    auto& processes = platform::processes();
    // The thread name is asked from inside the listener, because current_thread_id() must refer to
    // the thread that delivers the launch.
    if (kind == "launch") launch_thread = processes.thread_description(processes.current_thread_id()).value;
  });
  EXPECT_FALSE(e.detection_ready());
  EXPECT_EQ(e.start_watching(), (WatchAnswer{true, "Game mode watcher started"}));
  // A second start succeeds without effect, and the differing message tells it from a real start.
  EXPECT_EQ(e.start_watching(), (WatchAnswer{true, "Already watching"}));
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  EXPECT_TRUE(e.detection_ready());
  EXPECT_EQ(e.active_game_pid(), pid);
  EXPECT_EQ(launch_thread, "GameModeWatcher");

  std::thread::id exit_thread;
  e.on_game_event([&](std::string_view kind, const Json&) {
    if (kind == "exit") exit_thread = std::this_thread::get_id();
  });
  // Stopping closes the running game's session itself, so the exit event arrives on the thread
  // that called stop_watching(), not on the watcher's.
  EXPECT_EQ(e.stop_watching(), (WatchAnswer{true, "Game mode watcher stopped"}));
  EXPECT_EQ(exit_thread, std::this_thread::get_id());
  const Strings got = events();
  // Guards the index below: with fewer than two events, size minus two would wrap around.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "exit:Manual stop");
  EXPECT_EQ(got.back(), "session_committed:cs2.exe");
  EXPECT_FALSE(e.is_game_active());
  // Readiness describes a living watcher and is withdrawn on stopping, even though a pass has
  // succeeded before.
  EXPECT_FALSE(e.detection_ready());
  EXPECT_FALSE(e.watcher_alive());
}

// Stopping the watcher while the game runs on, then starting it again, is
// neither a launch nor the end of a play session: the exit sequence keeps
// its record and its session says the watcher stopped; the new watcher
// resumes the same process. A new process of the game is a launch again.
TEST_F(GameWatcherTest, AWatcherStoppedAndStartedOverARunningGameResumesIt) {
  sim::clock_control().set_manual(true);
  const std::uint32_t pid = run("cs2.exe", "C:\\Games\\cs2\\cs2.exe", 100);
  GameModeEngine e(paced(5.0));
  listen(e);
  // Sessions may be committed on the watcher's thread or on the thread that stops it, so the list
  // has its own lock and committed() hands out copies.
  std::mutex sessions_lock;
  std::vector<Json> sessions_heard;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    std::lock_guard g(sessions_lock);
    if (kind == "session_committed") sessions_heard.push_back(data);
  });
  const auto committed = [&] {
    std::lock_guard g(sessions_lock);
    return sessions_heard;
  };
  ASSERT_TRUE(e.start_watching().ok);
  // Without this wait the stop could come before the first pass has found the game, and there
  // would be nothing to resume.
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  ASSERT_TRUE(e.stop_watching().ok);
  ASSERT_TRUE(e.start_watching().ok);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  EXPECT_EQ(e.active_game_pid(), pid);
  // The second start gives "followed" rather than "launch", since the process is the one already
  // announced.
  EXPECT_EQ(events(), (Strings{"launch:Counter-Strike 2", "exit:Manual stop", "session_committed:cs2.exe",
                               "followed:Counter-Strike 2"}));
  ASSERT_EQ(committed().size(), 1u);
  EXPECT_EQ(committed()[0]["watcher_stopped"], true);

  // The game ends: its session counts; started again, it is a launch.
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  tick(5.0);
  ASSERT_EQ(committed().size(), 2u);
  // For a session ended by the game itself the key is absent, not set to false.
  EXPECT_FALSE(committed()[1].contains("watcher_stopped"));
  // A new process with a later creation time, so the earlier announcement does not apply to it.
  const std::uint32_t again = run("cs2.exe", "C:\\Games\\cs2\\cs2.exe", 200);
  tick(5.0);
  EXPECT_EQ(e.active_game_pid(), again);
  EXPECT_EQ(events().back(), "launch:Counter-Strike 2");
  e.stop_watching();
}

// Two games running: the newest is followed, the other announced once as
// running, so the library lists both; a watcher started again announces
// neither a second time.
TEST_F(GameWatcherTest, ASecondRunningGameIsAnnouncedOnce) {
  sim::clock_control().set_manual(true);
  const std::uint32_t older = run("cs2.exe", "C:\\Games\\cs2\\cs2.exe", 100);
  const std::uint32_t newer = run("r5apex.exe", "C:\\Games\\Apex\\r5apex.exe", 200);
  GameModeEngine e(paced(5.0));
  listen(e);
  ASSERT_TRUE(e.start_watching().ok);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  EXPECT_EQ(e.active_game_pid(), newer);
  const Json running{{"name", "cs2.exe"}, {"pid", older}, {"label", "Counter-Strike 2"}};
  EXPECT_EQ(events(), (Strings{"launch:Apex Legends", "running:" + running.dump()}));
  // A further pass over the same two games, which must stay silent.
  tick(5.0);
  ASSERT_TRUE(e.stop_watching().ok);
  ASSERT_TRUE(e.start_watching().ok);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  EXPECT_EQ(events().back(), "followed:Apex Legends");
  // The five are launch, running, exit, session_committed and followed. A second "running" for
  // cs2.exe would make it six.
  EXPECT_EQ(events().size(), 5u);
  e.stop_watching();
}

TEST_F(GameWatcherTest, AWatcherStuckInItsPassHoldsOffTheNextStart) {
  sim::clock_control().set_manual(true);
  run("cs2.exe", "C:\\Games\\cs2\\cs2.exe");
  EngineServices s = paced(5.0);
  // How long stopping waits for the watcher thread. It is kept short because this test lets that
  // wait run out.
  s.join_timeout_s = 0.2;
  GameModeEngine e(s);
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  e.on_game_event([&](std::string_view kind, const Json&) {
    // Other events pass straight through, so the listener holds up nothing but the launch.
    if (kind != "launch") return;
    std::unique_lock g(m);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test see "entered" and later set "release" while
    // the watcher is held inside its pass.
    cv.wait(g, [&] { return release; });
  });
  ASSERT_TRUE(e.start_watching().ok);
  {
    std::unique_lock g(m);
    // Ensures the watcher is inside its pass before the stop. The limit of 10 seconds turns a
    // launch that never comes into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_EQ(e.stop_watching(),
            (WatchAnswer{false, "Game mode watcher stop requested; its last scan is still finishing"}));
  // A new watcher is refused as long as the old thread lives, so two of them never run passes side
  // by side.
  EXPECT_EQ(e.start_watching(),
            (WatchAnswer{false, "The previous game watcher is still finishing. Retry when it has stopped."}));
  EXPECT_FALSE(e.detection_ready());
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // The thread ends in real time, not on the manual clock, so it is polled for up to 500 times 10
  // ms, that is 5 seconds.
  for (int i = 0; i < 500 && e.watcher_alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(e.watcher_alive());
  // "release" stays true, so the listener does not block the new watcher if it announces a launch.
  EXPECT_EQ(e.start_watching(), (WatchAnswer{true, "Game mode watcher started"}));
  e.stop_watching();
}

TEST_F(GameWatcherTest, ThePauseFollowsTheTierAndTheGovernor) {
  sim::clock_control().set_manual(true);
  gov::CadenceGovernor governor(0.5, 0.4);
  GameModeEngine e(paced(5.0, &governor));
  ASSERT_TRUE(e.start_watching().ok);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  const auto ended = sim::clock_control().sleeps_ended();
  // Stops 0.1 s short of the pause. The tick after it completes exactly 5 s, which pins the length
  // from both sides.
  sim::clock_control().advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(sim::clock_control().sleeps_ended(), ended);  // still within the 5 s pause
  tick(0.1);
  auto loops = governor.status().loops;
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].name, "game_watcher");
  EXPECT_EQ(loops[0].base_s, 5.0);
  EXPECT_EQ(loops[0].ceiling_s, 15.0);
  // At least two passes have reported by now, the one at the start and the one after the tick.
  EXPECT_GE(loops[0].reports, 2);
  e.stop_watching();

  // Under load (a budget no pass fits in) the pause doubles to the 15 s
  // ceiling and stays there.
  gov::CadenceGovernor tight(1e-6, 1e-7);
  GameModeEngine loaded(paced(5.0, &tight));
  ASSERT_TRUE(loaded.start_watching().ok);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  // A step of 15 s is as long as the ceiling, so it ends any pause on the way up: 5 s doubles to
  // 10, and 20 is cut to 15. Four steps are enough to reach the ceiling and show that it holds.
  for (int i = 0; i < 4; ++i) tick(15.0);
  EXPECT_EQ(tight.interval("game_watcher"), 15.0);
  const auto before = sim::clock_control().sleeps_ended();
  sim::clock_control().advance(std::chrono::milliseconds(14900));
  EXPECT_EQ(sim::clock_control().sleeps_ended(), before);
  tick(0.1);
  loaded.stop_watching();
}

TEST_F(GameWatcherTest, AnUnreadableTierOrABrokenGovernorRunsAFixedCadence) {
  sim::clock_control().set_manual(true);
  testing::LogCapture log;
  EngineServices s = paced(5.0);
  // The interval callback fails while the governor itself is sound; that alone is enough to drop
  // to the fixed cadence, and the exception's text ends up in the log line.
  s.watch_interval_s = []() -> double { throw std::runtime_error("no capacity profile"); };
  GameModeEngine e(s);
  ASSERT_TRUE(e.start_watching().ok);
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  EXPECT_TRUE(
      logged(log, "game watcher cadence governor unavailable \u2014 fixed 3s cadence: no capacity profile"));
  const auto ended = sim::clock_control().sleeps_ended();
  // 2.9 s and then 0.1 s make up the fixed 3 s. Had the 5 s from paced() applied, no sleep would
  // end in the tick and its wait would fail.
  sim::clock_control().advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(sim::clock_control().sleeps_ended(), ended);
  tick(0.1);
  e.stop_watching();
}

TEST_F(GameWatcherTest, AFailedPassIsLoggedAndTheNextOneRuns) {
  sim::clock_control().set_manual(true);
  testing::LogCapture log;
  // Set before the start so that the very first pass meets the error.
  sim::set_snapshot_walk_error(sim().root(), 5);
  GameModeEngine e(paced(5.0));
  ASSERT_TRUE(e.start_watching().ok);
  // That the watcher goes to sleep at all shows that the error did not end its thread.
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  bool failed = false;
  // Matched by its beginning, because the rest of the message depends on the error.
  for (const auto& m : log.messages()) failed = failed || m.rfind("Game watcher error: ", 0) == 0;
  EXPECT_TRUE(failed);
  // A failed pass does not make the watcher ready; the first one that succeeds does, after the
  // error is cleared with 0.
  EXPECT_FALSE(e.detection_ready());
  sim::set_snapshot_walk_error(sim().root(), 0);
  tick(5.0);
  EXPECT_TRUE(e.detection_ready());
  e.stop_watching();
}

}  // namespace
}  // namespace tavrin::game::game_mode
