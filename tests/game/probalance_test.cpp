// ProBalance, the stutter reactions and core pinning on the simulated PC: a
// game session set on the engine, background apps with scripted CPU use,
// lowered priorities receipted through process control and put back by the
// restore, reactions noted on their moments, and the game pinned to the
// performance cores of a hybrid processor only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "game/game_mode.h"
#include "observe/cpu_topology.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/fake_recall_runtime.h"
#include "support/fake_resource_learner.h"
#include "support/game_mode_fixture.h"
#include "support/process_times.h"
#include "support/sim_files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
namespace pc = process::process_control;
namespace gate = core::changegate;
namespace sw = stutter_watch;

// Windows priority class values. They are flags, not a scale: below normal (0x4000) is numerically
// larger than high (0x80), so compare them for equality and never with < or >.
constexpr std::uint32_t kNormal = 0x20, kBelowNormal = 0x4000, kIdle = 0x40, kHigh = 0x80;

// One process of the session's machine and the CPU the pass reads for it.
struct App {
  std::string name;
  // A negative value stands for a process without a reading; session() turns it into an empty
  // optional.
  double cpu;
  std::uint32_t priority = kNormal;
};

// Most tests here bypass detection: session() sets the game on the engine and returns a hand-made
// process snapshot, which the test passes to the tick it examines. Results are read back from the
// simulated processes, so a priority that the engine merely believes it set does not pass.
class ProBalanceTest : public testing::GameModeSimTest {
 protected:
  void SetUp() override {
    GameModeSimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
    // With a manual clock, simulated time moves only when a test advances it. The stutter sampler
    // does not use this clock; it reads mono_ and wall_.
    sim::clock_control().set_manual(true);
    // Reset here and again in TearDown, so the topology seen by a hybrid-processor test does not
    // carry over into a test on another profile.
    observe::cpu_topology::reset_for_testing();
  }
  // The settings are restored first, while the simulated processes and the runtime lease still
  // exist. The lease goes just before the base fixture takes the machine down.
  void TearDown() override {
    (void)pc::restore_temporary_settings(std::nullopt, false);
    pc::forget_owned_change_attempts();
    observe::cpu_topology::reset_for_testing();
    core::protected_files::release_runtime_lease();
    GameModeSimTest::TearDown();
  }
  std::uint32_t spawn(const std::string& name, std::uint32_t priority = kNormal) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Games\\" + name;
    testing::mkdirs("C:\\Games");
    testing::put(p.image_path, "MZ");
    // Each spawned process gets the same fixed creation time, which the recall test copies into
    // its snapshot entries.
    p.creation_ticks = testing::kProcessCreatedTicks;
    p.priority = priority;
    return sim::add_process(sim().root(), p);
  }
  // Counts messages equal to the whole line, so a test can tell a line logged once from one
  // repeated on a later tick.
  static long lines_of(testing::LogCapture& log, const std::string& line) {
    const std::vector<std::string> messages = log.messages();
    return std::count(messages.begin(), messages.end(), line);
  }
  // The state is dereferenced unchecked, so `pid` must still be present on the simulated machine.
  std::uint32_t priority(std::uint32_t pid) { return sim::process_state(sim().root(), pid)->priority; }
  // The pointer is kept, not the value: a test can change its bool and the next admission check
  // sees it, but the bool must outlive the engine. Null means consent is given. Any part other
  // than "launch_changes" is refused.
  EngineServices services(bool* consent = nullptr) {
    EngineServices s;
    s.consent_allowed = [consent](const std::string& part) {
      return part == "launch_changes" && (!consent || *consent);
    };
    s.stutter_sampler = [this] { return std::make_shared<sw::StutterSampler>(sampler_sources()); };
    return s;
  }
  // A session of "mygame.exe" (and "other.exe" watched too) with `apps`
  // running; answers the pass snapshot with their readings.
  PassProcesses session(GameModeEngine& e, const std::vector<App>& apps, bool kernel_ac = false) {
    // The game comes first in the snapshot with 90 % CPU, well above the background apps, so a
    // tick that failed to exempt it would lower it.
    game_ = spawn("mygame.exe");
    e.add_game("mygame.exe");
    e.add_game("other.exe");
    Json profile{{"label", "My Game"}};
    if (kernel_ac) profile["anticheat"] = Json{{"kernel_anticheat", true}};
    e.set_session_for_testing(game_, "mygame.exe", "0123456789abcdef0123456789abcdef", profile);
    PassProcesses procs{{game_, "mygame.exe", 90.0}};
    for (const App& a : apps) {
      const std::uint32_t pid = spawn(a.name, a.priority);
      // Keyed by name, so two apps of the same name in one session would leave only the second
      // one's id here.
      pids_[a.name] = pid;
      procs.push_back({pid, a.name, a.cpu < 0 ? std::nullopt : std::optional<double>(a.cpu)});
    }
    return procs;
  }
  // The stutter watch's readings: `gpu`, `cpu` and `memory` as set now.
  sw::SamplerSources sampler_sources() {
    sw::SamplerSources s;
    // The counters are running totals, and load is the difference between two reads. At cpu_busy_
    // = 92 a read adds 92 * 3 = 276 busy and 8 * 3 = 24 idle, and 276 / 300 is 92 %. The first
    // read has nothing to compare with and gives no load.
    s.cpu_times = [this] {
      cpu_user_ += cpu_busy_ * 3;
      cpu_idle_ += (100 - cpu_busy_) * 3;
      return observe::SystemCpuTimes{cpu_user_, 0, cpu_idle_};
    };
    s.memory_percent = [this] { return memory_; };
    // Throwing leaves the sampler without performance counters, so its readings rest on the CPU
    // times and memory supplied here.
    s.query = []() -> std::shared_ptr<observe::SystemPdhQuery> { throw std::runtime_error("no counters"); };
    s.clock = [this] { return mono_; };
    s.wall_clock = [this] { return wall_; };
    return s;
  }
  // One stutter tick 3 s after the last.
  void stutter_tick(GameModeEngine& e, const PassProcesses& procs) {
    // Both clocks move together and before the tick, so successive readings are 3 s apart on
    // either one.
    mono_ += 3;
    wall_ += 3;
    e.stutter_tick(procs);
  }
  // Flattens the reactions of all moments, in order, to "action:outcome". A moment without a
  // reaction adds nothing, so an empty list does not mean that there was no moment.
  std::vector<std::string> outcomes(GameModeEngine& e) {
    std::vector<std::string> out;
    // Held in a local because the loop walks a part of it; looping over a member of the returned
    // temporary would leave a dangling reference.
    const Json status = e.stutter_status();
    for (const Json& m : status["moments"])
      for (const Json& r : m["reactions"])
        out.push_back(r["action"].get<std::string>() + ":" + r["outcome"].get<std::string>());
    return out;
  }

  std::uint32_t game_ = 0;
  std::map<std::string, std::uint32_t> pids_;
  // cpu_busy_ and memory_ are percentages that tests set. cpu_user_ and cpu_idle_ are running
  // totals whose starting values do not matter, as only differences count.
  double cpu_busy_ = 20, cpu_user_ = 1000, cpu_idle_ = 9000, memory_ = 50;
  double mono_ = 5000, wall_ = 1.7e9;
};

TEST_F(ProBalanceTest, LowersBusyBackgroundAppsOnceAndLeavesTheRestAlone) {
  GameModeEngine e(services());
  testing::LogCapture log;
  // One app per reason to be left alone: too little CPU (11.9), already below normal, already
  // idle, steam.exe despite its 50 %, a second watched game, and no reading at all. Only
  // busyapp.exe qualifies.
  const PassProcesses procs = session(e, {{"busyapp.exe", 30.0},
                                          {"calmapp.exe", 11.9},
                                          {"lowapp.exe", 30.0, kBelowNormal},
                                          {"idleapp.exe", 30.0, kIdle},
                                          {"steam.exe", 50.0},
                                          {"other.exe", 60.0},
                                          {"unread.exe", -1}});
  // The return value counts new lowerings. It also covers lowapp.exe, whose priority would look
  // the same if it had been lowered again.
  EXPECT_EQ(e.probalance_tick(procs), 1);
  EXPECT_EQ(priority(pids_["busyapp.exe"]), kBelowNormal);
  for (const char* kept : {"calmapp.exe", "steam.exe", "other.exe", "unread.exe"})
    EXPECT_EQ(priority(pids_[kept]), kNormal) << kept;
  EXPECT_EQ(priority(pids_["idleapp.exe"]), kIdle);
  EXPECT_EQ(priority(game_), kNormal);
  EXPECT_EQ(e.probalance_active(), 1u);
  const std::string line =
      "ProBalance lowered (ProBalance): busyapp.exe (PID " + std::to_string(pids_["busyapp.exe"]) + ")";
  EXPECT_EQ(lines_of(log, line), 1);

  // Calmer now, and still lowered: it is never lowered twice.
  PassProcesses calmer = procs;
  // Low CPU does not raise the app again, and the busy snapshot after it must not produce a second
  // lowering or a second entry.
  for (PassProcess& p : calmer) p.cpu_pct = 1.0;
  EXPECT_EQ(e.probalance_tick(calmer), 0);
  EXPECT_EQ(e.probalance_tick(procs), 0);
  EXPECT_EQ(priority(pids_["busyapp.exe"]), kBelowNormal);
  EXPECT_EQ(e.probalance_active(), 1u);
}

TEST_F(ProBalanceTest, NothingIsLoweredWithoutAdmission) {
  // Each case switches off one condition and leaves the others on, so a result of 0 can be put
  // down to that condition.
  struct Case {
    const char* name;
    bool probalance = true, consent = true, sentinel = false, game = true;
  };
  for (const Case& c :
       {Case{"ProBalance off", false}, Case{"no launch_changes consent", true, false},
        Case{"the sentinel mode", true, true, true}, Case{"no game active", true, true, false, false}}) {
    SCOPED_TRACE(c.name);
    // Declared before the engine, which keeps its address through services() and so must be
    // destroyed first.
    bool consent = c.consent;
    GameModeEngine e(services(&consent));
    PassProcesses procs = session(e, {{"busyapp.exe", 30.0}});
    e.set_probalance(c.probalance, false);
    if (c.sentinel) {
      ASSERT_TRUE(core::mode_manager::set_mode("sentinel").saved);
    }
    if (!c.game) e.set_session_for_testing(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(e.probalance_tick(procs), 0);
    EXPECT_EQ(priority(pids_["busyapp.exe"]), kNormal);
    EXPECT_EQ(e.probalance_active(), 0u);
    // The mode outlives this case's engine. Left at sentinel, it would make the next case pass for
    // the wrong reason.
    if (c.sentinel) {
      ASSERT_TRUE(core::mode_manager::set_mode("active").saved);
    }
  }
}

TEST_F(ProBalanceTest, TurningItOffPutsAppsBackAndKeepsTheUsersChoice) {
  GameModeEngine e(services());
  const PassProcesses procs = session(e, {{"busyapp.exe", 30.0}, {"raised.exe", 40.0}});
  EXPECT_EQ(e.probalance_tick(procs), 2);
  // The user raises one of them meanwhile.
  auto h = platform::processes().open_process(platform::process_set_information, pids_["raised.exe"]);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h.value.set_priority_class(kHigh), 0u);
  // Switching off restores at once: busyapp.exe returns to normal, while raised.exe keeps the high
  // priority. Both entries are dropped, so the explicit restore below has nothing left to do and
  // answers true.
  e.set_probalance(false, false);
  EXPECT_EQ(priority(pids_["busyapp.exe"]), kNormal);
  EXPECT_EQ(priority(pids_["raised.exe"]), kHigh);
  EXPECT_EQ(e.probalance_active(), 0u);
  EXPECT_TRUE(e.restore_probalance());
}

TEST_F(ProBalanceTest, ARestoreKeepsWhatItCannotFinish) {
  GameModeEngine e(services());
  const PassProcesses procs = session(e, {{"busyapp.exe", 30.0}});
  ASSERT_EQ(e.probalance_tick(procs), 1);
  const std::uint32_t busy = pids_["busyapp.exe"];
  // The process cannot be opened: nothing is written back, the receipt
  // stays pending and the entry with it, for the next restore.
  sim::SimProcessFaults faults;
  faults.deny_open = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), busy, faults));
  EXPECT_FALSE(e.restore_probalance());
  EXPECT_EQ(e.probalance_active(), 1u);
  // With the fault cleared, the retained entry is enough for a second restore to finish. Dropping
  // it after the first failure would have left the app lowered.
  ASSERT_TRUE(sim::set_process_faults(sim().root(), busy, {}));
  EXPECT_TRUE(e.restore_probalance());
  EXPECT_EQ(priority(busy), kNormal);

  // A lowering whose outcome is not known is not counted, but its pending
  // receipt is kept for the restore.
  const std::uint32_t doubtful = spawn("doubtful.exe");
  sim::SimProcessFaults after;
  // The change is made but reported as failed, so the caller cannot know the result. Hence the
  // tick returns 0 while probalance_active() is 1: one counts confirmed lowerings, the other what
  // still has to be restored.
  after.fail_after_change = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), doubtful, after));
  EXPECT_EQ(e.probalance_tick(PassProcesses{{doubtful, "doubtful.exe", 50.0}}), 0);
  EXPECT_EQ(e.probalance_active(), 1u);
  ASSERT_TRUE(sim::set_process_faults(sim().root(), doubtful, {}));
  EXPECT_EQ(e.probalance_tick(PassProcesses{{doubtful, "doubtful.exe", 50.0}}), 0);  // never twice
  // Empties the engine's held entries, so that the last part starts from a single, known one.
  e.hold_for_testing({}, {});

  // An entry without a receipt stays, and says so.
  testing::LogCapture log;
  // An entry with a process id but no receipt. The restore has no recorded earlier priority to
  // rely on, so it must answer false and keep the entry.
  e.hold_for_testing({}, {{4321, Json{{"pid", 4321}}}});
  EXPECT_FALSE(e.restore_probalance());
  EXPECT_EQ(e.probalance_active(), 1u);
  EXPECT_EQ(lines_of(log, "Background priority recovery lacks a verified receipt for PID 4321"), 1);
}

TEST_F(ProBalanceTest, TheWatcherPassReadsCpuFromTheCountersOnlyFromItsSecondSample) {
  GameModeEngine e(services());
  PassProcesses procs = session(e, {{"busyapp.exe", 30.0}});
  const std::uint32_t busy = pids_["busyapp.exe"];
  // Instances of the "Process V2" counters are named "name:pid". The three scripts below use the
  // same instance names, so that their values can be matched to one process.
  const std::string instance = "busyapp:" + std::to_string(busy);
  const std::string game = "mygame:" + std::to_string(game_);
  namespace pdh = sim::pdh_control;
  pdh::script("\\Process V2(*)\\ID Process", {{{{instance, double(busy)}, {game, double(game_)}}}});
  pdh::script("\\Process V2(*)\\% Processor Time", {{{{instance, 30.0}, {game, 80.0}}}});
  pdh::script("\\Process V2(*)\\Elapsed Time", {{{{instance, 5000.0}, {game, 5000.0}}}});
  e.detection_pass();  // the sampler's first collect only primes
  EXPECT_EQ(priority(busy), kNormal);
  // 3,000,000,000 ns are 3 s. CPU use is a rate over time, so the second collect needs an interval
  // after the first.
  sim::clock_control().advance_ns(3'000'000'000);
  e.detection_pass();
  EXPECT_EQ(priority(busy), kBelowNormal);
  EXPECT_EQ(priority(game_), kNormal);
  EXPECT_EQ(e.probalance_active(), 1u);
}

TEST_F(ProBalanceTest, StutterReactionsNoteWhatHappenedOnTheirMoments) {
  struct Case {
    const char* name;
    bool react;
    std::vector<App> apps;
    double gpu_cpu;  // total CPU of the readings (92: cpu_busy)
    double memory;
    std::vector<std::string> want;
    std::uint32_t busy_priority;
  };
  // Two kinds of moment: total CPU of 92 % with normal memory, and memory at 95 % with a calm CPU
  // of 20 %. In the memory case busyapp.exe stays at normal priority, since that reaction does not
  // touch the background apps.
  const std::vector<Case> cases = {
      {"reactions off", false, {{"busyapp.exe", 30}}, 92, 50, {"lower_background:off"}, kNormal},
      {"no busy background app", true, {{"calmapp.exe", 5}}, 92, 50, {"lower_background:nothing"}, kNormal},
      {"a busy app is lowered", true, {{"busyapp.exe", 30}}, 92, 50, {"lower_background:done"}, kBelowNormal},
      {"memory pressure defers memory preparation",
       true,
       {{"busyapp.exe", 30}},
       20,
       95,
       {"trim_memory:deferred"},
       kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameModeEngine e(services());
    const PassProcesses procs = session(e, c.apps, true);
    e.set_probalance(false, false);  // a reaction lowers even with ProBalance off
    e.set_stutter_react(Json(c.react));
    cpu_busy_ = c.gpu_cpu;
    memory_ = c.memory;
    // The first tick yields no total CPU and the next two are the busy readings that open a
    // moment, so three are the fewest that bring a CPU reaction.
    for (int i = 0; i < 3; ++i) stutter_tick(e, procs);
    EXPECT_EQ(outcomes(e), c.want);
    if (pids_.count("busyapp.exe")) {
      EXPECT_EQ(priority(pids_["busyapp.exe"]), c.busy_priority);
    }
    // Holds in the memory pressure case as well: the game's own working set is not trimmed.
    EXPECT_EQ(sim::process_state(sim().root(), game_)->working_set_trims, 0u);
    const Json status = e.stutter_status();
    EXPECT_EQ(status["react"], c.react);
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["kernel_game_running"], true);
    EXPECT_EQ(status["game"], "mygame.exe");
    EXPECT_EQ(status["frame_data"], false);
    EXPECT_EQ(status["source"], "cpu_gpu_ram");
    EXPECT_EQ(status["label"], "Based on CPU/GPU/RAM, not frame data");
    // The exit puts back what a reaction lowered, ProBalance off or not.
    e.finish_stutter_watch();
    EXPECT_TRUE(e.restore_probalance());
    if (pids_.count("busyapp.exe")) {
      EXPECT_EQ(priority(pids_["busyapp.exe"]), kNormal);
    }
    const Json after = e.stutter_status();
    EXPECT_EQ(after["active"], false);
    EXPECT_EQ(after["session"]["open"], false);
    // The finish closes the session but keeps its moment, so the outcome can still be read after
    // the game.
    EXPECT_EQ(after["moments"].size(), 1u);
    // Without this, the count() checks of a later case that does not run busyapp.exe would find
    // the process id of an earlier one.
    pids_.clear();
  }
}

TEST_F(ProBalanceTest, AReactionIsRefusedWhenItsAdmissionGoesAway) {
  // The consent answer moves the admission generation on: the mode changed
  // between the reaction's generation read and its write.
  bool consent = true;
  std::atomic<bool> bump{false};
  EngineServices s = services(&consent);
  s.consent_allowed = [&](const std::string&) {
    // exchange() clears the flag as it reads it, so exactly one consent check invalidates the
    // generation, however many follow. Consent itself is still answered with yes, which leaves the
    // changed generation as the reason for the refusal.
    if (bump.exchange(false)) gate::invalidate();
    return consent;
  };
  GameModeEngine e(std::move(s));
  const PassProcesses procs = session(e, {{"busyapp.exe", 30}}, true);
  e.set_stutter_react(Json(true));
  cpu_busy_ = 92;
  stutter_tick(e, procs);  // the sampler's first reading: no total CPU yet
  stutter_tick(e, procs);
  // Set just before the third tick, the one that reacts. Set any earlier, it could be used up by a
  // consent check that belongs to no reaction.
  bump = true;
  stutter_tick(e, procs);
  EXPECT_EQ(outcomes(e), std::vector<std::string>{"lower_background:not_allowed"});
  EXPECT_EQ(priority(pids_["busyapp.exe"]), kNormal);

  // Refused by the gate itself: no consent.
  GameModeEngine refused(services(&consent));
  const PassProcesses others = session(refused, {{"otherapp.exe", 30}}, true);
  refused.set_stutter_react(Json(true));
  // The service reads this bool at each check, so consent can be withdrawn after the session was
  // set. cpu_busy_ is still 92, so the same three ticks open a moment.
  consent = false;
  for (int i = 0; i < 3; ++i) stutter_tick(refused, others);
  EXPECT_EQ(outcomes(refused), std::vector<std::string>{"lower_background:not_allowed"});
}

TEST_F(ProBalanceTest, ARecallOwnsTheBackgroundAppsWhileItRuns) {
  GameModeEngine e(services());
  PassProcesses procs = session(e, {{"busyapp.exe", 30}, {"jusched.exe", 1}}, true);
  // session() leaves `created` unset. Here the entries get the creation time that spawn() gave the
  // processes.
  for (PassProcess& p : procs) p.created = static_cast<std::int64_t>(testing::kProcessCreatedTicks);
  const std::uint32_t busy = pids_["busyapp.exe"];
  // A measured adjustment for jusched.exe, recalled by the situational tick.
  auto runtime = std::make_shared<testing::FakeRecallRuntime>();
  runtime->pid = game_;
  runtime->created = 1.0;
  runtime->verdicts["jusched.exe"] =
      Json{{"verdict", "measured_improvement"}, {"recall_blocked_until", nullptr}};
  e.attach_situational(std::make_shared<testing::FakeSituation>(true));
  e.set_running_game_count_for_testing(1);
  e.set_raw_suspend_list_for_testing({"jusched.exe"});
  e.set_situational_gates_for_testing([](bool) { return true; });
  e.set_recall_runtime_source([runtime] { return runtime; });
  e.set_stutter_react(Json(true));
  ASSERT_EQ(e.situational_tick(procs), RecallStep::applied);
  // Checked on the process itself: the recall has really suspended jusched.exe, so the ticks below
  // run while it is held.
  ASSERT_EQ(sim::process_state(sim().root(), pids_["jusched.exe"])->suspend_count, 1u);

  // While the recall runs, ProBalance steps aside and a stutter reaction is
  // not allowed.
  EXPECT_EQ(e.probalance_tick(procs), 0);
  cpu_busy_ = 92;
  for (int i = 0; i < 3; ++i) stutter_tick(e, procs);
  EXPECT_EQ(outcomes(e), std::vector<std::string>{"lower_background:not_allowed"});
  EXPECT_EQ(priority(busy), kNormal);
  EXPECT_EQ(e.probalance_active(), 0u);

  // The recall ended: both act again.
  ASSERT_TRUE(e.release_situational_recall("test"));
  EXPECT_EQ(e.probalance_tick(procs), 1);
  EXPECT_EQ(priority(busy), kBelowNormal);
  // Two calm readings close the first moment and two busy ones open a second. Its reaction finds
  // nothing to do because the tick above has already lowered busyapp.exe. It comes 12 s after the
  // refused one, so a refusal does not start the cool-down.
  cpu_busy_ = 20;
  for (int i = 0; i < 2; ++i) stutter_tick(e, procs);
  cpu_busy_ = 92;
  for (int i = 0; i < 2; ++i) stutter_tick(e, procs);
  EXPECT_EQ(outcomes(e),
            (std::vector<std::string>{"lower_background:not_allowed", "lower_background:nothing"}));

  // A runtime that cannot tell whether it holds a recall counts as holding one.
  const std::uint32_t late = spawn("lateapp.exe");
  procs.push_back({late, "lateapp.exe", 40.0});
  runtime->recall_fails = true;
  EXPECT_EQ(e.probalance_tick(procs), 0);
  EXPECT_EQ(priority(late), kNormal);
  runtime->recall_fails = false;
  EXPECT_EQ(e.probalance_tick(procs), 1);
  e.set_recall_runtime_source({});
}

TEST_F(ProBalanceTest, ReactionsCoolDownAndStopAtSixThatRan) {
  GameModeEngine e(services());
  std::vector<App> apps;
  // All eight start at 0 % CPU; moment() makes one busy at a time, so each reaction that runs has
  // exactly one new app to lower.
  for (int i = 0; i < 8; ++i) apps.push_back({"app" + std::to_string(i) + ".exe", 0});
  PassProcesses procs = session(e, apps, true);
  e.set_stutter_react(Json(true));
  // Readings every 3 s: `n` calm ones, or a moment of cpu_busy (two busy
  // readings, then two calm ones that close it) with one more busy app.
  auto calm = [&](int n) {
    cpu_busy_ = 20;
    for (int i = 0; i < n; ++i) stutter_tick(e, procs);
  };
  auto moment = [&](std::size_t app) {
    // The app stays at 30 % in the snapshot afterwards. Once lowered it is not taken again, so it
    // does not disturb later moments.
    for (PassProcess& p : procs)
      if (p.name == "app" + std::to_string(app) + ".exe") p.cpu_pct = 30;
    cpu_busy_ = 92;
    stutter_tick(e, procs);
    stutter_tick(e, procs);
    calm(2);
  };
  calm(1);
  moment(0);
  // With the two closing ticks of moment(0), these eight and the two busy ones of moment(1), 12
  // ticks of 3 s pass between the reactions, which gives the 36 s.
  calm(8);
  moment(1);  // 36 s after the first ran: no reaction and no note
  EXPECT_EQ(outcomes(e), std::vector<std::string>{"lower_background:done"});
  // Starts again at app 1, which was busy during the cool-down but not lowered. Each round takes
  // 40 + 2 + 2 = 44 ticks, or 132 s, so the cool-down no longer holds back a reaction and only the
  // cap can.
  for (std::size_t app = 1; app < 8; ++app) {
    calm(40);
    moment(app);
  }
  // Five more ran (apps 1 to 5); the sixth cap stops apps 6 and 7.
  EXPECT_EQ(outcomes(e).size(), 6u);
  EXPECT_EQ(e.probalance_active(), 6u);
  EXPECT_EQ(e.stutter_status()["session"]["reactions_run"], 6);
}

TEST_F(ProBalanceTest, CorePinningNeedsAHybridProcessorForPcores) {
  GameModeEngine e(services());
  session(e, {});
  testing::LogCapture log;
  // On this processor without performance cores, "pcores" is refused instead of falling back to
  // all cores. No choice and an unknown choice are refused as well.
  EXPECT_FALSE(e.apply_game_affinity(game_, "pcores"));
  EXPECT_FALSE(e.apply_game_affinity(game_, std::nullopt));
  EXPECT_FALSE(e.apply_game_affinity(game_, "everything"));
  const std::uint64_t before = sim::process_state(sim().root(), game_)->affinity;
  // "physical": one logical processor per core of the 8 with two threads each.
  EXPECT_TRUE(e.apply_game_affinity(game_, "physical"));
  EXPECT_NE(sim::process_state(sim().root(), game_)->affinity, before);
  // 0x5555 is 0101 repeated over 16 bits: logical processors 0, 2, 4 and so on to 14, one from
  // each pair of threads.
  EXPECT_EQ(sim::process_state(sim().root(), game_)->affinity, 0x5555u);
  // Restores by owner, which shows that the pinning was receipted under GAME_SETTINGS_OWNER and
  // that the receipt alone brings back the earlier mask.
  const pc::SettingsRestore back = pc::restore_temporary_settings(std::string(GAME_SETTINGS_OWNER), true);
  EXPECT_EQ(back.listing.remaining, 0u);
  EXPECT_EQ(sim::process_state(sim().root(), game_)->affinity, before);

  // A refused change says why.
  EXPECT_FALSE(e.apply_game_affinity(4242, "physical"));
  bool said = false;
  // rfind with position 0 tests for a prefix. The reason that follows it is left open.
  for (const std::string& m : log.messages())
    said = said || m.rfind("Game affinity was not applied: ", 0) == 0;
  EXPECT_TRUE(said);
}

// Runs on a processor with two kinds of cores, where "pcores" has cores to choose; the base
// profile covers the refusal.
class HybridProBalanceTest : public ProBalanceTest {
 protected:
  std::string profile() const override { return "hybrid-cpu"; }
};

TEST_F(HybridProBalanceTest, PcoresPinTheGameToThePerformanceCores) {
  GameModeEngine e(services());
  session(e, {});
  // Checked first, because on a processor that is not hybrid the call below would be refused and
  // the failure would point at the pinning instead of the profile.
  ASSERT_TRUE(observe::cpu_topology::get_topology().hybrid);
  EXPECT_TRUE(e.apply_game_affinity(game_, "pcores"));
  std::uint64_t want = 0;
  // One bit per logical processor index, so indices 0 and 2 would give binary 101, or 5. The 1ull
  // keeps the shift 64 bits wide for indices above 31.
  for (int i : observe::cpu_topology::get_topology().pcore_indices) want |= 1ull << i;
  EXPECT_EQ(sim::process_state(sim().root(), game_)->affinity, want);
  const pc::SettingsRestore back = pc::restore_temporary_settings(std::string(GAME_SETTINGS_OWNER), true);
  // Pinning makes a single receipted change, so the owner's restore reports one result.
  EXPECT_EQ(back.results.size(), 1u);
}

}  // namespace
}  // namespace tavrin::game::game_mode
