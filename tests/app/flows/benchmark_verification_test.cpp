// The verification flows on the sim's gaming PC with paced measurements: a
// normal first run ends the flow, an abnormal one takes the configured reruns
// into its session, a cancel stops only what has not started, a rerun that
// fails is retried once unless a cancel came, and an FPS flow stops when its
// game is gone, restarted or blocked by an anti-cheat that became active.
#include "app/flows/benchmark_verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_sessions.h"
#include "capture/benchmark_validation.h"
#include "core/log_capture.h"
#include "support/benchmark_flows.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin::app::benchmark_verification {
namespace {

namespace bs = capture::benchmark_sessions;
namespace bv = capture::benchmark_validation;
namespace sim = platform::sim;
namespace flows = testing::benchmark_flows;

constexpr const char* kGame = "SkylineRally.exe";
// The pid under which the default profile runs kGame. The gate tests end the game by this number,
// so it has to follow the profile if that changes.
constexpr std::uint32_t kGamePid = 8344;

// The flow under test is real and writes real sessions, while fakes_ supplies the measurements and
// counts them. A test scripts the fakes, hands in the player's first run through verify or
// verify_fps, then compares the returned outcome with the stored session.
class Verification : public testing::SimTest {
 protected:
  // The FPS tests look kGame up among the simulated processes, so they need the profile that has
  // it running.
  std::string profile() const override { return sim::default_profile; }

  // The helper returns a value, so it can only use EXPECT; on failure the value printed is what
  // the store answered in place of an id.
  static std::string new_session(const std::string& kind) {
    const bs::Answer a = bs::create_session(kind, "manual", core::Json::object());
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  }
  static Json session(const std::string& id) { return bs::get_session(id).value_or(Json()); }
  static std::vector<std::string> run_ids(const Json& doc) {
    std::vector<std::string> out;
    for (const Json& r : doc["runs"]) out.push_back(r.value("run_id", ""));
    return out;
  }
  // An index past the last run throws from at(), whereas a run stored without data gives null.
  static Json run_data(const Json& doc, std::size_t i) { return doc["runs"].at(i).value("data", Json()); }
  // An ASSERT in a helper leaves only the helper, so a refused count is reported as a failure but
  // the calling test runs on.
  static void set_reruns(int n) { ASSERT_TRUE(bv::set_additional_runs(n).ok); }

  // The player's responsiveness run, screened as `p99` makes it.
  SessionRun player_run(double p99) {
    // The run goes through the real run_benchmark with stages that take no time, so the flow
    // screens a result of the genuine shape and only the p99 is chosen by the test.
    SessionRun r;
    r.ok = true;
    r.benchmark = capture::benchmark::run_benchmark(nullptr, flows::instant_stages([p99] { return p99; }));
    return r;
  }
  // cancel_ is passed as it stands at the call, so a test can replace it beforehand or set it from
  // a fake while the flow is running.
  VerificationOutcome verify(const std::optional<std::string>& id, const SessionRun& first) {
    return run_benchmark_verification(id, cancel_, first, std::nullopt, std::nullopt, fakes_.services());
  }
  // The player's window is built with call number 0 and the fake captures count from 1, which
  // keeps the capture ids of reruns apart from the player's own.
  FpsInitial player_window(double p99, std::optional<ProcessIdentity> pinned) {
    return FpsInitial{flows::window(kGame, p99, 0), kGame, 5, pinned, Json{{"interval_ms", 250}}};
  }
  VerificationOutcome verify_fps(const std::string& id, const FpsInitial& initial) {
    return run_fps_verification(id, cancel_, initial, std::nullopt, std::nullopt, fakes_.services());
  }

  // The counters and recorded captures add up over several flows in one test; a test that runs a
  // second flow resets those it checks.
  flows::FakeServices fakes_;
  std::shared_ptr<bench_slot::CancelEvent> cancel_ = std::make_shared<bench_slot::CancelEvent>();
};

TEST_F(Verification, ANormalRunEndsTheFlowAndAnAbnormalOneTakesEveryRerun) {
  const std::string quiet = new_session("responsiveness");
  const VerificationOutcome normal = verify(quiet, player_run(flows::kNormalNetP99));
  EXPECT_FALSE(normal.abnormal);
  EXPECT_EQ(normal.runs_total, 1u);
  // The only run in the session is the player's, which was measured before the flow began; the
  // fakes were not asked for another.
  EXPECT_EQ(fakes_.runs, 0);
  EXPECT_EQ(session(quiet)["state"], "complete");
  EXPECT_EQ(session(quiet)["runs"].size(), 1u);
  EXPECT_EQ(normal.to_json()["evidence_use"], "diagnosis_only");
  EXPECT_EQ(normal.to_json()["thresholds_version"], bv::THRESHOLDS_VERSION);

  set_reruns(3);
  // The call number is ignored, so all three reruns repeat the player's abnormal value. That
  // agreement is what makes the metric "consistent" below.
  fakes_.net_p99 = [](int) { return flows::kAbnormalNetP99; };
  const std::string loud = new_session("responsiveness");
  const VerificationOutcome abnormal = verify(loud, player_run(flows::kAbnormalNetP99));
  EXPECT_TRUE(abnormal.abnormal);
  EXPECT_FALSE(abnormal.candidates.empty());
  // The player's run counts as well: 1 + 3 configured reruns = 4.
  EXPECT_EQ(abnormal.runs_total, 4u);
  EXPECT_FALSE(abnormal.cancelled);
  ASSERT_FALSE(abnormal.issues.empty());
  EXPECT_EQ(abnormal.classifications, issue_classifications(abnormal.issues));
  EXPECT_EQ(abnormal.classifications[0]["metric"], "net_p99_ms");
  EXPECT_EQ(abnormal.classifications[0]["classification"], "consistent");
  const Json doc = session(loud);
  EXPECT_EQ(doc["state"], "complete");
  // The session keeps the full issues under "classifications", while the outcome's field of that
  // name holds what issue_classifications derives from them. The two must not be compared with
  // each other.
  EXPECT_EQ(doc["classifications"], abnormal.issues);
  EXPECT_EQ(run_ids(doc), (std::vector<std::string>{"run-0", "run-1", "run-2", "run-3"}));
  // Index 0 is the player's run, which is no rerun, so the loop starts at 1.
  for (std::size_t i = 1; i < 4; ++i) {
    const Json data = run_data(doc, i);
    EXPECT_EQ(data["verification_rerun"], true);
    EXPECT_TRUE(data["benchmark"].is_object());
    EXPECT_TRUE(data["observer"].is_object()) << "each rerun carries its own observer's summary";
  }
  // One observer for each rerun and none for the player's run, which was already over.
  EXPECT_EQ(fakes_.observers, 3);
}

TEST_F(Verification, ACancelStopsOnlyTheRerunsThatHaveNotStarted) {
  set_reruns(3);
  fakes_.net_p99 = [](int) { return flows::kAbnormalNetP99; };
  struct Case {
    int cancel_during;  // the rerun during which the cancel arrives
    const char* state;
    std::size_t runs;
  };
  // With three reruns, a cancel during the second lets it finish and drops the third: 1 + 2 = 3
  // runs, "cancelled". During the third there is nothing left to drop, so all 1 + 3 = 4 runs are
  // there and the flow counts as complete, not cancelled.
  for (const Case c : {Case{2, "cancelled", 3}, Case{3, "complete", 4}}) {
    // Each case starts from a zero count and an event nobody has set. Otherwise the cancel of the
    // first case would still be in force when the second begins.
    fakes_.runs = 0;
    cancel_ = std::make_shared<bench_slot::CancelEvent>();
    fakes_.before_run = [this, c](int call) {
      if (call == c.cancel_during) cancel_->set();
    };
    const std::string id = new_session("responsiveness");
    const VerificationOutcome out = verify(id, player_run(flows::kAbnormalNetP99));
    EXPECT_EQ(out.cancelled, std::string(c.state) == "cancelled") << c.cancel_during;
    EXPECT_EQ(out.runs_total, c.runs) << c.cancel_during;
    EXPECT_EQ(session(id)["state"], c.state) << c.cancel_during;
    EXPECT_EQ(session(id)["runs"].size(), c.runs) << "the rerun under way finishes";
  }
}

TEST_F(Verification, AFailedAttemptIsRetriedOnceUnlessACancelCame) {
  set_reruns(1);
  fakes_.net_p99 = [](int) { return flows::kAbnormalNetP99; };
  testing::LogCapture logs;
  // Both attempts fail: a failed run, never evidence, and the flow goes on.
  fakes_.before_run = [](int) { throw std::runtime_error("timer unavailable"); };
  const std::string failing = new_session("responsiveness");
  const VerificationOutcome twice = verify(failing, player_run(flows::kAbnormalNetP99));
  // One rerun is configured, so two calls mean one attempt and one retry. An attempt that throws
  // is counted too.
  EXPECT_EQ(fakes_.runs, 2);
  EXPECT_EQ(session(failing)["state"], "complete");
  // The rerun is called directly to read the reason it reports. It has to come after the check of
  // fakes_.runs above, because it makes attempts of its own.
  const SessionRun rerun = verification_benchmark_rerun(cancel_, Json::object(), fakes_.services());
  EXPECT_FALSE(rerun.ok);
  EXPECT_EQ(rerun.reason, "rerun_failed_after_retry: RuntimeError: timer unavailable");
  EXPECT_THAT(logs.messages(),
              ::testing::Contains("verification rerun attempt 1 failed: RuntimeError: timer unavailable"));

  // A cancel while the first attempt fails: no retry, and the flow ends cancelled.
  fakes_.runs = 0;
  fakes_.before_run = [this](int) {
    // The cancel is set before the throw, so it is already visible when the flow decides whether
    // to retry.
    cancel_->set();
    throw std::runtime_error("timer unavailable");
  };
  const std::string cancelled = new_session("responsiveness");
  const VerificationOutcome out = verify(cancelled, player_run(flows::kAbnormalNetP99));
  EXPECT_EQ(fakes_.runs, 1);
  EXPECT_TRUE(out.cancelled);
  const Json doc = session(cancelled);
  EXPECT_EQ(doc["state"], "cancelled");
  // The failed attempt is still stored, as the last run. Its prefix "cancelled_before_retry" tells
  // it from a rerun that used up its retry and reads "rerun_failed_after_retry".
  const Json last = run_data(doc, doc["runs"].size() - 1);
  EXPECT_THAT(last["reason"].get<std::string>(),
              ::testing::StartsWith("cancelled_before_retry: RuntimeError"));
  EXPECT_EQ(last["ok"], false);
}

TEST_F(Verification, WithoutASessionTheRunIsScreenedAndNothingReruns) {
  // Screening needs no store, so the verdict is still abnormal; the error explains why no rerun
  // followed, and the one run counted is the player's.
  const VerificationOutcome out = verify(std::nullopt, player_run(flows::kAbnormalNetP99));
  EXPECT_TRUE(out.abnormal);
  EXPECT_EQ(out.error, "session_store_unavailable");
  EXPECT_EQ(out.runs_total, 1u);
  EXPECT_EQ(fakes_.runs, 0);
  EXPECT_TRUE(out.to_json()["session_id"].is_null());
}

TEST_F(Verification, AFailedPlayerCaptureLeavesOnlyAFailedRunAndIsNotAbnormal) {
  const std::string id = new_session("presentmon");
  FpsInitial initial = player_window(flows::kAbnormalFrameP99, fps_process_identity(kGame));
  // The window is first built with an abnormal p99 and then replaced by a failed result. A capture
  // that failed cannot be judged, so the flow ends without asking for a single rerun.
  initial.result = flows::failed_window("Too few frames captured to be meaningful.");
  const VerificationOutcome out = verify_fps(id, initial);
  EXPECT_FALSE(out.abnormal);
  const Json doc = session(id);
  EXPECT_EQ(doc["state"], "failed");
  ASSERT_EQ(doc["runs"].size(), 1u);
  EXPECT_TRUE(fakes_.captures.empty());
}

TEST_F(Verification, FpsRerunsAreVerificationCapturesOfThePinnedGame) {
  set_reruns(2);
  fakes_.capture_answer = [](const capture::CaptureRequest& rq, int call) {
    // The call number goes into the window, so each rerun gets its own capture id and the test can
    // tell which capture a stored run came from.
    return flows::window(rq.process.value_or(""), flows::kAbnormalFrameP99, call);
  };
  const std::optional<ProcessIdentity> pinned = fps_process_identity(kGame);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pid, kGamePid);
  // The name is matched without regard to case or surrounding blanks, and yields the same identity
  // as the exact name. An empty name yields none.
  EXPECT_EQ(fps_process_identity("  skylinerally.EXE "), pinned);
  EXPECT_FALSE(fps_process_identity(""));

  const std::string id = new_session("presentmon");
  const VerificationOutcome out = verify_fps(id, player_window(flows::kAbnormalFrameP99, pinned));
  EXPECT_TRUE(out.abnormal);
  EXPECT_EQ(out.runs_total, 3u);
  ASSERT_EQ(fakes_.captures.size(), 2u);
  for (const capture::CaptureRequest& rq : fakes_.captures) {
    EXPECT_TRUE(rq.verification) << "a rerun never refreshes the frame caches";
    // The request names the game only by its executable. Whether that is still the pinned process
    // is therefore for the flow to check, as the gate tests below show.
    EXPECT_EQ(rq.process, kGame);
    EXPECT_NE(rq.observer, nullptr);
  }
  const Json doc = session(id);
  EXPECT_EQ(doc["state"], "complete");
  const Json first = run_data(doc, 0);
  EXPECT_EQ(first["process_identity"], pinned->to_json());
  // The player's run keeps the observer summary handed in with player_window, since the flow did
  // not observe that run itself.
  EXPECT_EQ(first["observer"], (Json{{"interval_ms", 250}}));
  const Json rerun = run_data(doc, 1);
  EXPECT_EQ(rerun["process_identity"], pinned->to_json());
  // The p99 of 0 is irrelevant here: only the id is compared, and the 1 marks the first capture
  // the fake answered.
  EXPECT_EQ(rerun["capture_id"], flows::window(kGame, 0, 1).capture_id);

  // Nothing pinned: the flow says so, and so does every rerun.
  fakes_.captures.clear();
  const std::string unpinned = new_session("presentmon");
  // Without a pin the flow still runs. The loop below covers the player's run too, so the marker
  // has to be on that one as well as on the reruns.
  const VerificationOutcome loose =
      verify_fps(unpinned, player_window(flows::kAbnormalFrameP99, std::nullopt));
  EXPECT_TRUE(loose.identity_unavailable);
  const Json loose_doc = session(unpinned);
  for (const Json& r : loose_doc["runs"]) {
    const Json& data = r["data"];
    EXPECT_EQ(data["process_identity_unavailable"], true);
    EXPECT_FALSE(data.contains("process_identity"));
  }
}

// A flow whose game changes during its first verification capture.
class VerificationGate : public Verification {
 protected:
  // Three reruns are configured and the change happens during the first. That one finishes, and
  // the gate then stops the flow before the second capture. The session holds 3 runs: the
  // player's, the finished rerun, and at index 2 a failed entry with the reason for stopping. The
  // third rerun leaves no entry.
  void expect_stopped(const std::function<void()>& change, const std::string& aborted) {
    set_reruns(3);
    const std::optional<ProcessIdentity> pinned = fps_process_identity(kGame);
    ASSERT_TRUE(pinned);
    // Holding change by reference is enough, because the flow makes its captures inside this call,
    // while the parameter still exists.
    fakes_.capture_answer = [&change](const capture::CaptureRequest& rq, int call) {
      if (call == 1) change();
      return flows::window(rq.process.value_or(""), flows::kAbnormalFrameP99, call);
    };
    const std::string id = new_session("presentmon");
    const VerificationOutcome out = verify_fps(id, player_window(flows::kAbnormalFrameP99, pinned));
    ASSERT_TRUE(out.aborted_reason);
    // Only the beginning is compared, since a reason may go on after its prefix, as the one for
    // the anti-cheat does.
    EXPECT_THAT(*out.aborted_reason, ::testing::StartsWith(aborted));
    EXPECT_EQ(fakes_.captures.size(), 1u) << "no capture once the gate stopped the flow";
    EXPECT_EQ(out.runs_total, 3u);
    const Json doc = session(id);
    EXPECT_EQ(doc["state"], "failed");
    ASSERT_EQ(doc["runs"].size(), 3u);
    const Json stopped = run_data(doc, 2);
    EXPECT_EQ(stopped["reason"], *out.aborted_reason);
    EXPECT_EQ(stopped["ok"], false);
    EXPECT_FALSE(stopped.contains("aborted")) << "the marker stays out of the session";
  }
};

TEST_F(VerificationGate, AGameRestartedBetweenRerunsIsAnotherProcess) {
  const std::string root = sim().root();
  expect_stopped(
      [root] {
        // The old process must end before the new one is added. Name and executable are the same
        // again, so a lookup by name alone would find the game and carry on; only the pinned
        // identity shows that it is another process.
        ASSERT_TRUE(sim::end_process(root, kGamePid));
        sim::SimProcess again;
        again.name = kGame;
        again.image_path =
            "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe";
        ASSERT_NE(sim::add_process(root, again), 0u);
      },
      "target_process_changed");
}

TEST_F(VerificationGate, AGameThatClosedIsGone) {
  const std::string root = sim().root();
  expect_stopped([root] { ASSERT_TRUE(sim::end_process(root, kGamePid)); }, "target_process_gone");
}

TEST_F(VerificationGate, AnAntiCheatThatBecameActiveBlocksTheRest) {
  const std::string root = sim().root();
  // Only the service changes state and the game process is left alone, so the stop cannot come
  // from the identity check.
  expect_stopped([root] { sim::ServicesControl(root).set_state("EasyAntiCheat", platform::svc::running); },
                 "anticheat_blocked: ");
}

}  // namespace
}  // namespace tavrin::app::benchmark_verification
