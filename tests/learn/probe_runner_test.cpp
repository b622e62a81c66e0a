// The live suspend-probe runner over substitute callbacks: a pair's windows
// and what is recorded, the hog put back as it was, the order slot given back
// on every pair that did not start or did not finish, and every abort.
#include "learn/probe_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"
#include "support/sim_fixture.h"

namespace tavrin::learn::probe_runner {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The hog and the frame captures the callbacks stand in for.
struct World {
  // Changes only when a switch is accepted, so after a refusal it still shows the state the hog
  // really has.
  bool suspended = false;
  bool alive = true;
  int fail_switches = 0;  // the next switches that answer false
  bool throw_on_alive = false;
  std::vector<bool> switches;  // every wanted state, in order
  // Start and end of a frame capture, in seconds on the same clock as the tick time. Empty means
  // there is no capture to judge yet.
  std::optional<std::pair<double, double>> span;
  Json metric = nullptr;
  Json capture = nullptr;
  Json binding = nullptr;
  // Read when the callbacks are built, so it must be set before the runner is made. While false,
  // the capture and binding callbacks stay unset and the runner has only span and metric to work
  // from.
  bool use_capture = false;
  std::vector<std::pair<std::string, Json>> recorded;  // hog, pair
  int candidate_calls = 0;
};

// The lambdas hold a reference to the World, so it must outlive the runner; the tests declare it
// first. A test can change a field between two ticks and the next callback sees the new value.
Callbacks callbacks_for(World& w) {
  Callbacks cb;
  cb.set_suspended = [&w](const Candidate&, bool want) {
    // Noted before the refusal check, so a refused switch is counted as an attempt too.
    w.switches.push_back(want);
    if (w.fail_switches > 0) {
      // Counts down to zero: with 2, the next two switches are refused and the third goes through.
      --w.fail_switches;
      return false;
    }
    w.suspended = want;
    return true;
  };
  cb.capture_span = [&w] { return w.span; };
  cb.metric = [&w] { return w.metric; };
  cb.record = [&w](const std::string& game, const std::string& hog, const Json& pair) {
    EXPECT_EQ(game, "Game.exe");
    w.recorded.emplace_back(hog, pair);
  };
  cb.alive = [&w](const Candidate&) {
    // Thrown in the middle of a tick. The runner has to catch it, log its text and abort the pair,
    // since a throw that escaped would end the test.
    if (w.throw_on_alive) throw std::runtime_error("boom");
    return w.alive;
  };
  if (w.use_capture) {
    cb.capture = [&w] { return w.capture; };
    cb.binding = [&w](double) { return w.binding; };
  }
  return cb;
}

// Without a value for treatment_first the runner deals the window order from its own queue; with
// one, that order is used. Tests that check a particular order therefore pass it, and the others
// read back what was dealt.
Candidate hog(std::optional<bool> treatment_first = std::nullopt, bool initially_suspended = false,
              std::string name = "hog.exe") {
  Candidate c;
  c.name = std::move(name);
  // The pid and creation time are the same on each call, so a candidate built anew for a later
  // tick still describes the process the pair began with.
  c.pid = 4242;
  c.create_time = 1700000000.25;
  c.initially_suspended = initially_suspended;
  c.preferred_treatment_first = treatment_first;
  return c;
}

class ProbeRunnerTest : public testing::SimTest {
 public:
  // The fixed seed makes the dealt orders and the cadence repeat from run to run. Each runner gets
  // a fresh generator, so runners made in one test do not influence each other.
  std::unique_ptr<ProbeRunner> make(World& w) {
    Options o;
    o.generator = suspend_probe::Generator(7);
    return std::make_unique<ProbeRunner>("Game.exe", callbacks_for(w), o);
  }
  // Ticks with these candidates, counting the calls for them.
  void tick(ProbeRunner& r, World& w, double now, std::vector<Candidate> cands) {
    // The runner receives a function, not a list, and calls it only when it may start a pair. The
    // counter thus shows whether a tick got as far as looking for candidates.
    r.tick(now, [&w, cands] {
      ++w.candidate_calls;
      return cands;
    });
  }
  // One whole control/treatment pair from `t0`: the first window's capture
  // after the settle time, then the second.
  void run_pair(ProbeRunner& r, World& w, double t0, const Candidate& c, double first, double second) {
    // The first tick starts the pair and makes the first switch. With t0 = 0, the capture 6 to 20
    // closes the first window at 20, and the capture 26 to 40 closes the second at 40. Both begin
    // six seconds into their window, after the settle time, and neither ends after its tick.
    tick(r, w, t0, {c});
    w.span = {t0 + 6, t0 + 20};
    w.metric = {{"fps_p1", first}};
    tick(r, w, t0 + 20, {c});
    w.span = {t0 + 26, t0 + 40};
    w.metric = {{"fps_p1", second}};
    tick(r, w, t0 + 40, {c});
  }
};

TEST_F(ProbeRunnerTest, ATreatmentFirstPairRecordsBothWindowsAndPutsTheHogBack) {
  testing::LogCapture logs;
  World w;
  auto r = make(w);
  EXPECT_EQ(r->status(), Json::parse(R"({"state": "idle", "pairs_done": 0, "candidate": null,
                                          "treatment_first": null})"));
  tick(*r, w, 100, {hog(true)});
  EXPECT_TRUE(w.suspended);  // the treatment window first
  EXPECT_EQ(r->status(), Json::parse(R"({"state": "w1", "pairs_done": 0, "candidate": "hog.exe",
                                          "treatment_first": true})"));
  // A capture that began within the settle time is ignored.
  w.span = {102, 110};
  // The span starts at 102, two seconds after the switch at 100, so this 10.0 must not appear in
  // the recorded pair. The next span starts at 106 and is accepted.
  w.metric = {{"fps_p1", 10.0}};
  tick(*r, w, 110, {hog(true)});
  EXPECT_EQ(r->status()["state"], "w1");
  w.span = {106, 120};
  w.metric = {{"fps_p1", 58.0}};
  tick(*r, w, 120, {hog(true)});
  EXPECT_EQ(r->status()["state"], "w2");
  EXPECT_FALSE(w.suspended);
  // The second phase starts at the switch: a capture from before it is ignored.
  w.span = {121, 124};
  // The settle time runs anew from the switch at 120: a start at 121 is too early, while 126 is
  // late enough. The metric still holds 58.0 here, so accepting this span would record the first
  // window's value twice.
  tick(*r, w, 124, {hog(true)});
  EXPECT_EQ(r->status()["state"], "w2");
  w.span = {126, 140};
  w.metric = {{"fps_p1", 61.0}};
  tick(*r, w, 140, {hog(true)});

  ASSERT_EQ(w.recorded.size(), 1u);
  EXPECT_EQ(w.recorded[0].first, "hog.exe");
  // Values are filed by role, not by order: the first window was the treatment, so its 58.0 goes
  // there and the later 61.0 becomes the control. The ids are empty because no capture callback is
  // set, and ts is the time of the tick that finished the pair.
  EXPECT_EQ(w.recorded[0].second, Json::parse(R"({"control": 61.0, "treatment": 58.0, "treatment_first": true,
                                                  "restored": true, "capture_ids": [], "ts": 140.0})"));
  EXPECT_FALSE(w.suspended);
  EXPECT_EQ(r->status(), Json::parse(R"({"state": "idle", "pairs_done": 1, "candidate": null,
                                          "treatment_first": null})"));
  EXPECT_THAT(
      logs.messages(),
      Contains("probe: pair started for hog.exe in Game.exe (treatment window first, counterbalanced)"));
  EXPECT_THAT(logs.messages(),
              Contains("probe: pair complete for hog.exe (control 61.0 / treatment 58.0 1%-low FPS)"));
}

TEST_F(ProbeRunnerTest, TheHogEndsInTheStateItHadBeforeThePair) {
  for (bool initially : {true, false}) {
    for (bool treatment_first : {true, false}) {
      SCOPED_TRACE(std::to_string(initially) + std::to_string(treatment_first));
      World w;
      // The simulated hog must start in the state the candidate claims, because the runner puts
      // back what the candidate says.
      w.suspended = initially;
      auto r = make(w);
      run_pair(*r, w, 0, hog(treatment_first, initially), 50, 55);
      ASSERT_EQ(w.recorded.size(), 1u);
      EXPECT_EQ(w.suspended, initially);
      // The third switch is made even if the hog is already in the right state. Starting
      // unsuspended with the treatment first gives true, false, false; starting suspended gives
      // true, false, true.
      EXPECT_EQ(w.switches, (std::vector<bool>{treatment_first, !treatment_first, initially}));
      // The first window measures 50 and the second 55, so the control is 55 when the treatment
      // came first and 50 otherwise.
      EXPECT_EQ(w.recorded[0].second["control"], treatment_first ? 55.0 : 50.0);
    }
  }
}

TEST_F(ProbeRunnerTest, AfterThreePairsTheRunnerStaysIdleWithoutAskingForCandidates) {
  World w;
  auto r = make(w);
  double t = 0;
  // Starts of 0, 1000 and 2000 leave enough time for a new block to be due before each pair.
  for (int i = 0; i < 3; ++i, t += 1000) run_pair(*r, w, t, hog(), 50, 52);
  EXPECT_EQ(w.recorded.size(), 3u);
  EXPECT_EQ(r->status()["pairs_done"], 3);
  const int calls = w.candidate_calls;
  tick(*r, w, t + 5000, {hog()});
  // An unchanged count separates a runner that has finished from one that asked for candidates and
  // found none it could use.
  EXPECT_EQ(w.candidate_calls, calls);
  EXPECT_EQ(r->status()["state"], "idle");
}

TEST_F(ProbeRunnerTest, ANewPairWaitsForTheNextBlockOfTheCadence) {
  World w;
  auto r = make(w);
  run_pair(*r, w, 0, hog(), 50, 52);
  // Taken after the pair, since starting it already asked for candidates.
  const int calls = w.candidate_calls;
  // The next block is due no sooner than the scheduler's smallest gap.
  tick(*r, w, suspend_probe::PROBE_MIN_GAP_S - 1, {hog()});
  EXPECT_EQ(w.candidate_calls, calls);
  // The smallest gap plus the whole jitter allowance, by which time the next block is due.
  tick(*r, w, suspend_probe::PROBE_MIN_GAP_S + suspend_probe::PROBE_JITTER_S, {hog()});
  EXPECT_EQ(r->status()["state"], "w1");
}

TEST_F(ProbeRunnerTest, ACandidateProcessControlRefusesIsSkipped) {
  testing::LogCapture logs;
  World w;
  auto r = make(w);
  // The refused candidate comes first, so the pair can start only if the runner goes on down the
  // list.
  tick(*r, w, 0, {hog(std::nullopt, false, "explorer.exe"), hog(std::nullopt, false, "hog.exe")});
  EXPECT_EQ(r->status()["candidate"], "hog.exe");
  EXPECT_THAT(logs.messages(),
              Contains("probe: candidate explorer.exe refused (protected_process) — excluded from probing"));
  // Nothing left: nothing starts.
  World alone;
  auto idle = make(alone);
  tick(*idle, alone, 0, {hog(std::nullopt, false, "explorer.exe")});
  EXPECT_EQ(idle->status()["state"], "idle");
  // The refusal comes before any attempt to suspend the process, not from a failed switch.
  EXPECT_TRUE(alone.switches.empty());
}

TEST_F(ProbeRunnerTest, ARefusedFirstSwitchGivesTheOrderSlotBackAndMayRetryAtOnce) {
  World w;
  w.fail_switches = 1;
  auto r = make(w);
  tick(*r, w, 10, {hog()});
  // One attempt only: after the refusal the runner does not try again within the same tick, and
  // there is nothing to put back.
  ASSERT_EQ(w.switches.size(), 1u);
  EXPECT_EQ(r->status()["state"], "idle");
  // The block start is unchanged, so the same tick time may try again, and the
  // slot at the front of the queue is the one dealt before.
  tick(*r, w, 10, {hog()});
  ASSERT_EQ(w.switches.size(), 2u);
  // Neither candidate names an order, so equal switches mean the same slot was dealt twice. Losing
  // it on a refusal would upset the balance between treatment-first and control-first pairs.
  EXPECT_EQ(w.switches[1], w.switches[0]);
  EXPECT_EQ(r->status()["state"], "w1");
  EXPECT_EQ(r->status()["treatment_first"], w.switches[0]);
}

TEST_F(ProbeRunnerTest, EachAbortRestoresTheHogAndRecordsNothing) {
  struct Case {
    const char* reason;
    // Called once a pair is running in its suspended first window. The fixture is passed in
    // because the lambdas capture nothing and still need its tick helper.
    std::function<void(World&, ProbeRunner&, ProbeRunnerTest&)> provoke;
  };
  const Case cases[] = {
      {"invalid capture interval",
       [](World& w, ProbeRunner& r, ProbeRunnerTest& t) {
         w.span = {6, 31};  // ends after the tick time
         w.metric = {{"fps_p1", 50.0}};
         t.tick(r, w, 30, {hog()});
       }},
      {"no usable fps in window",
       [](World& w, ProbeRunner& r, ProbeRunnerTest& t) {
         w.span = {6, 20};
         // A zero reading does not count as a measurement, although the span itself is valid.
         w.metric = {{"fps_p1", 0}};
         t.tick(r, w, 20, {hog()});
       }},
      {"phase timeout", [](World& w, ProbeRunner& r, ProbeRunnerTest& t) { t.tick(r, w, 601, {hog()}); }},
      {"hog exited",
       [](World& w, ProbeRunner& r, ProbeRunnerTest& t) {
         // The hog is put back even when it is reported gone, as the shared check on the suspended
         // flag below shows.
         w.alive = false;
         t.tick(r, w, 20, {hog()});
       }},
      {"mid-pair toggle failed",
       [](World& w, ProbeRunner& r, ProbeRunnerTest& t) {
         w.span = {6, 20};
         w.metric = {{"fps_p1", 50.0}};
         // Only the switch to the second window is refused. The counter is then back at zero, so
         // the restore that follows succeeds and the runner ends idle, not in recovery.
         w.fail_switches = 1;
         t.tick(r, w, 20, {hog()});
       }},
      {"tick error",
       [](World& w, ProbeRunner& r, ProbeRunnerTest& t) {
         w.throw_on_alive = true;
         t.tick(r, w, 20, {hog()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::LogCapture logs;
    World w;
    auto r = make(w);
    // With the treatment first the hog is suspended when the trouble begins, so a missing restore
    // would be visible.
    tick(*r, w, 0, {hog(true)});
    ASSERT_TRUE(w.suspended);
    c.provoke(w, *r, *this);
    EXPECT_FALSE(w.suspended);
    EXPECT_TRUE(w.recorded.empty());
    EXPECT_EQ(r->status()["state"], "idle");
    EXPECT_THAT(logs.messages(), Contains(std::string("probe: pair aborted (") + c.reason +
                                          ") for hog.exe — nothing recorded"));
    if (std::string(c.reason) == "tick error") {
      EXPECT_THAT(logs.messages(), Contains("probe: tick failed: boom"));
    }
  }
}

TEST_F(ProbeRunnerTest, CapturesMustMatchTheBindingAndCountOnce) {
  World w;
  w.use_capture = true;
  w.binding = {{"session_id", "s1"}, {"context", "ctx"}, {"scenario", "match"}, {"workload", "arena"}};
  auto r = make(w);
  // Builds a capture that agrees with the binding above, so each later mismatch comes from the one
  // field a test changes.
  auto capture = [](const char* id, double start, double end, double fps) {
    return Json{{"capture_id", id},          {"session_id", "s1"}, {"context", "ctx"}, {"scenario", "match"},
                {"coverage_complete", true}, {"start_ts", start},  {"end_ts", end},    {"fps_p1", fps}};
  };
  tick(*r, w, 0, {hog(false)});
  tick(*r, w, 5, {hog(false)});  // no capture yet: wait
  EXPECT_EQ(r->status()["state"], "w1");
  w.capture = capture("c1", 6, 20, 70.0);
  tick(*r, w, 20, {hog(false)});
  EXPECT_EQ(r->status()["state"], "w2");
  // Neither ends the second window nor aborts the pair, so a capture source that keeps answering
  // its last result does no harm.
  tick(*r, w, 40, {hog(false)});  // the same capture again: ignored
  EXPECT_EQ(r->status()["state"], "w2");
  w.capture = capture("c2", 26, 40, 64.0);
  tick(*r, w, 41, {hog(false)});
  ASSERT_EQ(w.recorded.size(), 1u);
  // The session, context, scenario and workload of the binding are stored with the pair, along
  // with the ids of both captures in window order.
  EXPECT_EQ(w.recorded[0].second,
            Json::parse(R"({"control": 70.0, "treatment": 64.0, "treatment_first": false, "restored": true,
                            "capture_ids": ["c1", "c2"], "ts": 41.0, "session_id": "s1", "context": "ctx",
                            "scenario": "match", "workload": "arena"})"));

  // Another session, an incomplete capture, or a changed binding abort.
  const std::vector<std::pair<std::function<void()>, std::string>> breaks = {
      {[&] { w.capture["session_id"] = "s2"; }, "capture does not match the experiment"},
      {[&] { w.capture["coverage_complete"] = "true"; }, "capture does not match the experiment"},
      {[&] { w.binding["workload"] = "menu"; }, "workload or context changed"},
  };
  double t = 1000;
  for (const auto& [change, reason] : breaks) {
    SCOPED_TRACE(reason);
    testing::LogCapture logs;
    // Set before the pair starts, because the workload is compared with the one the pair began
    // under. The capture is cleared as well, so that the first tick has nothing to judge.
    w.binding["workload"] = "arena";
    w.capture = nullptr;
    tick(*r, w, t, {hog(false)});
    // By the last round one pair is complete and two were aborted, yet a pair still starts:
    // aborted pairs do not use up the limit of three.
    ASSERT_EQ(r->status()["state"], "w1");
    w.capture = capture("c9", t + 6, t + 20, 60.0);
    // Has to come after the new capture is stored, or the assignment would undo the edit. The
    // coverage case puts the text "true" in place of the boolean, which is not accepted.
    change();
    tick(*r, w, t + 20, {hog(false)});
    EXPECT_EQ(r->status()["state"], "idle");
    EXPECT_THAT(logs.messages(),
                Contains("probe: pair aborted (" + reason + ") for hog.exe — nothing recorded"));
    t += 1000;
  }
  EXPECT_EQ(w.recorded.size(), 1u);
}

TEST_F(ProbeRunnerTest, AFailedRestoreHoldsTheRunnerInRecoveryUntilTheHogIsBack) {
  testing::LogCapture logs;
  World w;
  auto r = make(w);
  tick(*r, w, 0, {hog()});
  // Read from the first switch, since the order was dealt and not requested.
  const bool first_order = w.switches[0];
  w.span = {6, 20};
  w.metric = {{"fps_p1", 50.0}};
  tick(*r, w, 20, {hog()});
  w.span = {26, 40};
  w.metric = {{"fps_p1", 52.0}};
  w.fail_switches = 2;  // the restore at the end, then the first retry
  tick(*r, w, 40, {hog()});
  // Both windows were measured, but a pair whose hog could not be put back is not recorded.
  EXPECT_TRUE(w.recorded.empty());
  EXPECT_EQ(r->status()["state"], "recovery");
  // The order is still held at this point; it goes back to the queue on the next tick, when the
  // pair is aborted.
  EXPECT_EQ(r->status()["treatment_first"], first_order);
  tick(*r, w, 41, {hog()});  // the retry fails: still recovering, order flag back in the queue
  EXPECT_EQ(r->status()["state"], "recovery");
  EXPECT_TRUE(r->status()["treatment_first"].is_null());
  EXPECT_THAT(logs.messages(),
              Contains("probe: pair aborted (retrying recovery) for hog.exe — nothing recorded"));
  // Both refusals are used up, so this retry succeeds and the runner leaves recovery without
  // starting a new pair in the same tick.
  tick(*r, w, 42, {hog()});
  EXPECT_EQ(r->status()["state"], "idle");
  EXPECT_FALSE(w.suspended);
  EXPECT_EQ(r->status()["pairs_done"], 0);
  EXPECT_TRUE(w.recorded.empty());
  // The slot came back: the next pair (a new block) is dealt the same order.
  tick(*r, w, 1000, {hog()});
  EXPECT_EQ(r->status()["treatment_first"], first_order);
}

TEST_F(ProbeRunnerTest, AThrowingRestoreIsLoggedAndCountsAsNotRestored) {
  testing::LogCapture logs;
  World w;
  Callbacks cb = callbacks_for(w);
  int calls = 0;
  cb.set_suspended = [&](const Candidate&, bool want) {
    // The first call starts the pair and works; the restore is the second call and throws.
    if (++calls > 1) throw std::runtime_error("handle lost");
    w.suspended = want;
    return true;
  };
  Options o;
  o.generator = suspend_probe::Generator(7);
  ProbeRunner r("Game.exe", cb, o);
  tick(r, w, 0, {hog()});
  // Called directly, without a tick, so the throw has to be caught on the restore path itself. It
  // then leads to recovery just as a refused switch does.
  r.abort(AbortReason::hog_exited);
  EXPECT_EQ(r.status()["state"], "recovery");
  EXPECT_THAT(logs.messages(), Contains("probe: restore failed: handle lost"));
}

TEST_F(ProbeRunnerTest, AbortWhileIdleChangesNothing) {
  testing::LogCapture logs;
  World w;
  auto r = make(w);
  const Json before = r->status();
  r->abort(AbortReason::phase_timeout);
  EXPECT_EQ(r->status(), before);
  // With no pair running there is no earlier state to go back to, so the hog must not be touched.
  EXPECT_TRUE(w.switches.empty());
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace tavrin::learn::probe_runner
