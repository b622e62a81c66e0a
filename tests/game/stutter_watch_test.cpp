// The stutter watch: sequences of readings and the moments they open, join,
// close and restart; readings refused whole; the reaction cool-down and cap;
// snapshots that never change once handed out; and the sampler's own CPU
// window beside a counter query that fails.
#include "game/stutter_watch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "observe/system_counters.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/pdh_control.h"

namespace tavrin::game::stutter_watch {
namespace {

using Strings = std::vector<std::string>;
// Stands for a missing value in a plain double. It has to be tested with isnan, since NaN is not
// equal even to itself.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A reading at `ts` with the five fields (NaN: null).
Json reading(double ts, double cpu, double core, double gpu, double mem, double faults) {
  Json j{{"ts", ts}};
  // Paired with FIELDS by index, so the order here must match: total CPU, busiest core, GPU,
  // memory, hard faults.
  const double v[] = {cpu, core, gpu, mem, faults};
  for (std::size_t i = 0; i < FIELDS.size(); ++i)
    j[std::string(FIELDS[i])] = std::isnan(v[i]) ? Json(nullptr) : Json(v[i]);
  return j;
}
// The other fields stay below their thresholds, so only the GPU can raise a signal.
Json gpu_at(double ts, double gpu) { return reading(ts, 40, 50, gpu, 50, 0); }
// No field reaches a threshold, which makes this a clear reading; two in a row close a moment.
Json calm(double ts) { return reading(ts, 40, 50, 60, 50, 0); }

class StutterWatchTest : public testing::SimTest {};

// One run through a fresh watch. readings and events must have equal length, as they are compared
// index by index.
struct SequenceCase {
  const char* name;
  std::vector<Json> readings;
  std::vector<std::size_t> events;      // events answered per reading
  std::vector<Strings> moment_signals;  // the moments kept, oldest first
  bool open_at_end;
};

TEST_F(StutterWatchTest, SequencesOfReadings) {
  // A signal is confirmed by its second successive high reading: GPU 99 at 100 and 103 answers {0,
  // 1}. In the joining case memory opens the moment at 103; the busy CPU at 106 keeps it from
  // being clear, and at 109 cpu_busy is confirmed and added to the same moment. Its core reading
  // of 96 adds no cpu_thread, because total CPU is 92 and that signal needs a total below 85.
  const std::vector<SequenceCase> cases = {
      {"one GPU reading at 99 opens nothing", {gpu_at(100, 99)}, {0}, {}, false},
      {"a second one 3 s later opens gpu_pinned",
       {gpu_at(100, 99), gpu_at(103, 99)},
       {0, 1},
       {{"gpu_pinned"}},
       true},
      {"96.9 never counts", {gpu_at(100, 96.9), gpu_at(103, 96.9), gpu_at(106, 96.9)}, {0, 0, 0}, {}, false},
      {"97.0 does", {gpu_at(100, 97.0), gpu_at(103, 97.0)}, {0, 1}, {{"gpu_pinned"}}, true},
      {"total at 85 with a thread at 100 raises nothing",
       {reading(100, 85, 100, 50, 50, 0), reading(103, 85, 100, 50, 50, 0)},
       {0, 0},
       {},
       false},
      {"total at 84.9 raises cpu_thread",
       {reading(100, 84.9, 100, 50, 50, 0), reading(103, 84.9, 100, 50, 50, 0)},
       {0, 1},
       {{"cpu_thread"}},
       true},
      {"a thread at 100 with total CPU unread raises nothing",
       {reading(100, kNone, 100, 50, 50, 0), reading(103, kNone, 100, 50, 50, 0)},
       {0, 0},
       {},
       false},
      {"two high readings 25 s apart confirm nothing", {gpu_at(100, 99), gpu_at(125, 99)}, {0, 0}, {}, false},
      {"an equal time restarts the counts", {gpu_at(100, 99), gpu_at(100, 99)}, {0, 0}, {}, false},
      {"an earlier time restarts and closes the open moment",
       {gpu_at(100, 99), gpu_at(103, 99), gpu_at(90, 99)},
       {0, 1, 0},
       {{"gpu_pinned"}},
       false},
      {"cpu_busy joins an open memory_pressure moment on its second reading",
       {reading(100, 40, 50, 50, 95, 0), reading(103, 40, 50, 50, 95, 0), reading(106, 92, 96, 50, 50, 0),
        reading(109, 92, 96, 50, 50, 0)},
       {0, 1, 0, 1},
       {{"memory_pressure", "cpu_busy"}},
       true},
      {"two clear readings close; the next signal opens a new moment",
       {gpu_at(100, 99), gpu_at(103, 99), calm(106), calm(109), reading(112, 40, 50, 50, 50, 250),
        reading(115, 40, 50, 50, 50, 250)},
       {0, 1, 0, 0, 0, 1},
       {{"gpu_pinned"}, {"paging"}},
       true},
      {"one clear reading keeps the moment open",
       {gpu_at(100, 99), gpu_at(103, 99), calm(106)},
       {0, 1, 0},
       {{"gpu_pinned"}},
       true},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, so that no streak or open moment carries over.
    SessionWatch w("game.exe", "s1");
    ASSERT_EQ(c.readings.size(), c.events.size());
    for (std::size_t i = 0; i < c.readings.size(); ++i)
      EXPECT_EQ(w.observe(c.readings[i]).size(), c.events[i]) << "reading " << i;
    const Json snap = w.snapshot();
    // Each accepted reading counts, including those whose equal or earlier time restarts the
    // streaks.
    EXPECT_EQ(snap["samples"], c.readings.size());
    EXPECT_EQ(snap["open"], c.open_at_end);
    ASSERT_EQ(snap["moments"].size(), c.moment_signals.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < c.moment_signals.size(); ++i) {
      EXPECT_EQ(snap["moments"][i]["signals"], Json(c.moment_signals[i]));
      ids.insert(snap["moments"][i]["id"].get<std::string>());
    }
    // The set drops repeated ids, so equal sizes mean that the moments of a session have distinct
    // ones.
    EXPECT_EQ(ids.size(), c.moment_signals.size());
  }
}

TEST_F(StutterWatchTest, AMomentRecordCarriesItsTextsPeaksAndLabel) {
  SessionWatch w("game.exe", "s1");
  w.observe(gpu_at(100, 99));
  // The moment opens on this confirming reading, so its start_ts is 103 and not the 100 of the
  // first high one.
  const std::vector<WatchEvent> events = w.observe(reading(103, 45, 60, 98.5, 55, 3));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].new_signals, Strings{"gpu_pinned"});
  // Peaks are kept field by field: core rises from 60 to 70 and GPU from 98.5 to 99.5, while CPU
  // stays at 45 and faults at 3 because the new values are lower. The null memory reading leaves
  // the peak at 55.
  w.observe(reading(106, 30, 70, 99.5, kNone, 1));
  const Json m = w.snapshot()["moments"][0];
  EXPECT_EQ(m["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(m["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(m["start_ts"], 103.0);
  // The end moves with each reading while the moment is open.
  EXPECT_EQ(m["end_ts"], 106.0);
  EXPECT_EQ(m["signal_text"], Json(Strings{"GPU pinned near 100%"}));
  EXPECT_EQ(m["advice"],
            "The graphics card is the limit here. Lowering in-game graphics settings is the change that can "
            "help; Tavrin does not change a game protected by kernel anti-cheat.");
  EXPECT_EQ(m["peak"], (Json{{"cpu_pct", 45.0},
                             {"cpu_max_core_pct", 70.0},
                             {"gpu_pct", 99.5},
                             {"memory_pct", 55.0},
                             {"hard_faults_per_s", 3.0}}));
  EXPECT_EQ(m["source"], "cpu_gpu_ram");
  EXPECT_EQ(m["label"], "Based on CPU/GPU/RAM, not frame data");
  const Json snap = w.snapshot();
  EXPECT_EQ(snap["label"], "Based on CPU/GPU/RAM, not frame data");
  EXPECT_EQ(snap["frame_data"], false);
  EXPECT_EQ(snap["source"], "cpu_gpu_ram");
  // Unlike the peaks, latest is the last reading as it came, so its memory value is null.
  EXPECT_EQ(snap["latest"]["ts"], 106.0);
  EXPECT_TRUE(snap["latest"]["memory_pct"].is_null());
}

TEST_F(StutterWatchTest, AReadingItCannotUseChangesNothing) {
  // Refused for its time are 0, a boolean, a missing one, one above 1e12 and a string; for its
  // fields, a reading with all null or all out of range; and for its shape, an array in place of
  // an object.
  const std::vector<Json> refused = {
      gpu_at(0, 99),
      Json{{"ts", true}, {"gpu_pct", 99}},
      reading(104, kNone, kNone, kNone, kNone, kNone),
      reading(104, 101, -1, 100.5, 250, 2e9),
      Json{{"gpu_pct", 99}},
      Json{{"ts", 1e12 + 1}, {"gpu_pct", 99}},
      Json{{"ts", "104"}, {"gpu_pct", 99}},
      Json::array({104, 99}),
  };
  SessionWatch w("game.exe", "s1");
  w.observe(gpu_at(100, 99));
  // Several of these carry the time 104. Had one been accepted, the reading at 103 below would
  // count as an earlier time and restart the streak instead of confirming it.
  for (const Json& r : refused) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(w.observe(r).empty());
    EXPECT_EQ(w.snapshot()["samples"], 1);
  }
  // Neither the streak nor the gap clock moved: this reading confirms.
  EXPECT_EQ(w.observe(gpu_at(103, 99)).size(), 1u);
  // A boolean field is no number: null, with the others kept.
  EXPECT_EQ(clean(Json{{"ts", 5}, {"gpu_pct", true}, {"cpu_pct", 12}})->to_json(),
            (Json{{"ts", 5.0},
                  {"cpu_pct", 12.0},
                  {"cpu_max_core_pct", nullptr},
                  {"gpu_pct", nullptr},
                  {"memory_pct", nullptr},
                  {"hard_faults_per_s", nullptr}}));
}

TEST_F(StutterWatchTest, OnlyTheNewestFortyMomentsAreKept) {
  SessionWatch w("game.exe", "s1");
  double t = 100;
  std::string first_id;
  // Each round takes 4 s: two high readings open a moment, two calm ones close it. Without the
  // calm pair the next round would continue the same moment, and 41 separate ones would never
  // arise.
  for (int i = 0; i < 41; ++i) {
    w.observe(gpu_at(t, 99));
    w.observe(gpu_at(t + 1, 99));
    // Taken in the first round, while the list holds a single moment, because index 0 is the
    // oldest and changes once the list is full.
    if (i == 0) first_id = w.snapshot()["moments"][0]["id"];
    w.observe(calm(t + 2));
    w.observe(calm(t + 3));
    t += 4;
  }
  const Json moments = w.snapshot()["moments"];
  ASSERT_EQ(moments.size(), 40u);
  // With 41 moments opened and 40 kept, it is the first that has to be missing.
  for (const Json& m : moments) EXPECT_NE(m["id"], first_id);
}

TEST_F(StutterWatchTest, ReactionsCoolDownAndStopAtTheCap) {
  SessionWatch w("game.exe", "s1");
  w.observe(gpu_at(100, 99));
  // The event hands out the moment the watch itself keeps, so reactions noted on it show up in
  // later snapshots.
  auto moment = w.observe(gpu_at(103, 99)).at(0).moment;
  EXPECT_TRUE(w.due("lower_background", 100));
  // Only "done" starts the cool-down and counts towards the cap. The failed and the refused
  // attempt are recorded, but the action stays due.
  w.note_reaction(moment, "lower_background", "failed", 100);
  w.note_reaction(moment, "lower_background", "not_allowed", 101);
  EXPECT_TRUE(w.due("lower_background", 101));
  // Starts a cool-down of 120 s: not due at 319.9, due again at exactly 320.
  w.note_reaction(moment, "lower_background", "done", 200);
  EXPECT_FALSE(w.due("lower_background", 200));
  EXPECT_FALSE(w.due("lower_background", 319.9));
  EXPECT_TRUE(w.due("lower_background", 320));
  // The cool-down belongs to one action, so the other is still due one second later.
  EXPECT_TRUE(w.due("trim_memory", 201));
  w.note_reaction(nullptr, "trim_memory", "done", 201);  // no moment: counted, recorded nowhere
  // With the runs at 200 and 201, these four at 1000, 1200, 1400 and 1600 bring the session to
  // six, which is the cap.
  for (int i = 0; i < 4; ++i) w.note_reaction(moment, "trim_memory", "done", 1000.0 + 200 * i);
  // So long after the last run no cool-down can apply, so the cap is what refuses both actions; it
  // is shared by them.
  EXPECT_FALSE(w.due("lower_background", 1e6));
  EXPECT_FALSE(w.due("trim_memory", 1e6));
  const Json snap = w.snapshot();
  EXPECT_EQ(snap["reactions_run"], 6);
  const Json reactions = snap["moments"][0]["reactions"];
  // Seven entries against six runs: the two attempts that were not done are listed, while the run
  // noted without a moment is counted only.
  ASSERT_EQ(reactions.size(), 7u);
  EXPECT_EQ(
      reactions[0],
      (Json{{"action", "lower_background"},
            {"action_text", "Lowered the priority of busy background apps (put back when the game closes)"},
            {"outcome", "failed"},
            {"outcome_text", "Not changed: it did not work this time."},
            {"ts", 100.0}}));
  // An unknown code is shown as itself.
  w.note_reaction(moment, "odd", "weird", 5);
  // Index 7 is the entry just added, behind the seven checked above.
  EXPECT_EQ(w.snapshot()["moments"][0]["reactions"][7]["action_text"], "odd");
  EXPECT_EQ(w.snapshot()["moments"][0]["reactions"][7]["outcome_text"], "weird");
}

TEST_F(StutterWatchTest, ActionsFollowTheSignalsWithoutRepeats) {
  // Actions come in the order of the signals that first ask for them. A signal whose action is
  // already listed adds nothing, so five signals give two actions here.
  EXPECT_EQ(actions_for({"cpu_thread", "cpu_busy", "memory_pressure", "paging", "gpu_pinned"}),
            (Strings{"lower_background", "trim_memory"}));
  // The same two actions in reverse, as paging comes first. gpu_pinned and unknown signals ask for
  // no action at all.
  EXPECT_EQ(actions_for({"paging", "cpu_busy"}), (Strings{"trim_memory", "lower_background"}));
  EXPECT_TRUE(actions_for({"gpu_pinned", "unknown"}).empty());
}

TEST_F(StutterWatchTest, ASnapshotHandedOutNeverChanges) {
  SessionWatch w("game.exe", "s1");
  w.observe(gpu_at(100, 99));
  auto moment = w.observe(gpu_at(103, 99)).at(0).moment;
  const Json before = w.snapshot();
  // A second, independent value to compare with: if the snapshot still shared data with the watch,
  // the changes below would show in `before` but not in `copy`.
  const Json copy = before;
  w.note_reaction(moment, "lower_background", "done", 103);
  w.observe(reading(106, 95, 99, 99, 95, 300));
  // Closing ends the open moment but keeps it in the list, together with its reaction.
  w.close();
  EXPECT_EQ(before, copy);
  const Json after = w.snapshot();
  EXPECT_EQ(after["open"], false);
  EXPECT_EQ(after["moments"][0]["open"], false);
  EXPECT_EQ(after["moments"][0]["reactions"].size(), 1u);
}

// A clock, CPU times and memory the test moves by hand.
struct ScriptedSources {
  double mono = 1000, wall = 1.7e9;
  // User, system and idle seconds. Only the difference between two samples matters, not these
  // starting values.
  observe::SystemCpuTimes times{100, 50, 850};
  double memory = 61.5;
  bool query_raises = true;
  // The functions read this object at each call, so a test steers the sampler by changing its
  // members. The object must therefore stay in place for as long as the sampler is used.
  SamplerSources sources() {
    SamplerSources s;
    s.cpu_times = [this] { return times; };
    s.memory_percent = [this] { return memory; };
    s.query = [this]() -> std::shared_ptr<observe::SystemPdhQuery> {
      // Two ways of having no counters: a query that throws, which is the default here, and one
      // that is null.
      if (query_raises) throw std::runtime_error("no counters");
      return nullptr;
    };
    s.clock = [this] { return mono; };
    s.wall_clock = [this] { return wall; };
    return s;
  }
};

TEST_F(StutterWatchTest, TheSamplerTakesTotalCpuFromItsOwnWindow) {
  ScriptedSources src;
  StutterSampler sampler(src.sources());
  StutterReading first = sampler.sample();
  EXPECT_EQ(first.ts, 1.7e9);
  // A share of CPU time needs two sets of times, so the first sample can only remember its own.
  EXPECT_FALSE(first.field("cpu_pct"));
  EXPECT_EQ(first.field("memory_pct"), 61.5);
  // A counter query that raises leaves only the time, CPU and memory.
  for (const char* f : {"cpu_max_core_pct", "gpu_pct", "hard_faults_per_s"})
    EXPECT_FALSE(first.field(f)) << f;

  src.mono += 3;
  src.wall += 3;
  src.times = {100 + 2.5, 50 + 0.5, 850 + 9};  // 3 of 12 busy seconds
  EXPECT_EQ(sampler.sample().field("cpu_pct"), 25.0);

  struct Window {
    const char* name;
    double elapsed;
    // Seconds added to the user, system and idle times since the last sample.
    observe::SystemCpuTimes delta;
    std::optional<double> want;
  };
  // The rows run in order on one sampler. The first has 1 busy second of 3, so 33.3. A refused
  // window still becomes the start of the next one: the last row sees only its own 3 of 4 seconds,
  // 75.0, and not everything since the first row, which would span 30 s and be refused as too
  // long.
  const std::vector<Window> windows = {
      {"rounded to one decimal", 3, {1, 0, 2}, 33.3},
      {"a window past 20 s", 21, {1, 0, 1}, std::nullopt},
      {"a clock that stood still", 0, {1, 0, 1}, std::nullopt},
      {"times that went back", 3, {-1, 0, 3}, std::nullopt},
      {"no time passed on the processors", 3, {0, 0, 0}, std::nullopt},
      {"back to a sound window", 3, {3, 0, 1}, 75.0},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    src.mono += w.elapsed;
    src.times = {src.times.user + w.delta.user, src.times.system + w.delta.system,
                 src.times.idle + w.delta.idle};
    EXPECT_EQ(sampler.sample().field("cpu_pct"), w.want);
  }
  // Unreadable times forget the window: the next reading starts a new one.
  src.times.user = std::numeric_limits<double>::infinity();
  src.mono += 3;
  EXPECT_FALSE(sampler.sample().field("cpu_pct"));
  // These times are sound, but there is nothing to compare them with, because the unreadable ones
  // were not kept as a start.
  src.times = {500, 100, 2000};
  src.mono += 3;
  EXPECT_FALSE(sampler.sample().field("cpu_pct"));
  sampler.close();
  src.mono += 3;
  EXPECT_FALSE(sampler.sample().field("cpu_pct"));
}

TEST_F(StutterWatchTest, TheSamplerReadsGpuCoreAndFaultsFromOneCollect) {
  namespace pdh = platform::sim::pdh_control;
  double t = 500.0;
  observe::PdhQueryOptions o;
  o.name = "stutter-test";
  // The query runs on its own scripted clock, separate from src.mono. Its sleep only moves that
  // clock on, so the test never really waits.
  o.clock = [&t] { return t; };
  o.sleep = [&t](double s) { t += s; };
  auto query = std::make_shared<observe::SystemPdhQuery>(observe::SystemPdhQuery::default_counters(), o);
  ScriptedSources src;
  SamplerSources sources = src.sources();
  // Replaces the scripted query that throws; clock, CPU times and memory still come from src.
  sources.query = [&] { return query; };
  StutterSampler sampler(sources);

  struct CounterCase {
    const char* name;
    std::vector<pdh::Row> engines;
    std::optional<double> gpu;
  };
  // Only rows of the 3D engine type count: 98.5 wins over 12.0, and the Copy engine at 100.0 is
  // passed over. With no 3D row the value is null, since 0 would claim that an idle engine had
  // been measured.
  const std::vector<CounterCase> cases = {
      {"the busiest 3D engine",
       {{"pid_100_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 98.5},
        {"pid_200_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 12.0},
        {"pid_100_luid_0x0_0x1_phys_0_eng_1_engtype_Copy", 100.0}},
       98.5},
      {"no 3D engine rows read null, not 0", {{"pid_100_luid_0x0_0x1_phys_0_eng_1_engtype_Copy", 100.0}}, {}},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.name);
    pdh::script("\\GPU Engine(*)\\Utilization Percentage", {{c.engines}});
    // Of the rows for single processors, "0,1" is the busiest, so 96.0 is expected; the rows named
    // _Total are sums and no cores.
    pdh::script("\\Processor Information(*)\\% Processor Time",
                {{{{"_Total", 50.0}, {"0,_Total", 50.0}, {"0,0", 40.0}, {"0,1", 96.0}}}});
    pdh::script("\\Memory\\Page Reads/sec", {{{{"", 250.0}}}});
    // Both clocks move together: t for the counter query, mono for the sampler's own CPU window.
    t += 2.0;
    src.mono += 2.0;
    const StutterReading r = sampler.sample();
    EXPECT_EQ(r.field("gpu_pct"), c.gpu);
    EXPECT_EQ(r.field("cpu_max_core_pct"), 96.0);
    EXPECT_EQ(r.field("hard_faults_per_s"), 250.0);
    // Memory comes from its own source, so it is the same whatever the counters return.
    EXPECT_EQ(r.field("memory_pct"), 61.5);
  }
}

}  // namespace
}  // namespace tavrin::game::stutter_watch
