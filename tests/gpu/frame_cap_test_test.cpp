// The guided frame-cap test over the simulated NVIDIA driver: the status and
// the interrupted test, the preflight's checks in their order, the plan and a
// whole run with an injected capture and wait (a win that opens the gate),
// the noise floors and the judgement, every way a run stops with the driver
// back at its prior state, and the arm's admission.
#include "gpu/frame_cap_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/safe_write.h"
#include "gpu/amd_frame_cap.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "support/exclusion_files.h"
#include "support/frame_cap_evidence.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin::gpu::frame_cap_test {
namespace {

namespace fc = tavrin::gpu::frame_cap;
namespace fj = tavrin::core::feature_journal;
namespace gc = tavrin::platform::sim::gpu_control;
namespace nv = tavrin::gpu::nvidia_settings;
namespace sim = tavrin::platform::sim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kGame = "Skyline.exe";
// The leading space lets this be glued to the end of a sentence. Messages about a failed put-back
// or a cap the player changed do without it, because there the cap is not simply off.
const std::string kNothingSaved = " The cap stays off and nothing was saved.";

// The metrics of one capture: a GPU-bound game at 160 FPS that the cap holds
// at 140, with click latency 2.36 ms lower under it; the A/A captures differ
// by 0.8 ms of click latency.
Json metrics(bool cap_on, int aa_index = -1) {
  // Even indices read 20.0 ms and odd ones 20.8 ms, so within each A/A pair (0-1, 2-3, 4-5) the
  // two captures differ by 0.8 ms while the other metrics stay equal.
  if (aa_index >= 0)
    return Json{{"fps_avg", 160.0},
                {"fps_p1", 100.0},
                {"gpu_busy_ratio", 0.97},
                {"click_latency_p95_ms", 20.0 + (aa_index % 2) * 0.8},
                {"gpu_latency_avg_ms", 6.0}};
  // Against the cap-off figures below, click latency falls by 22.0 - 19.64 = 2.36 ms and graphics
  // latency by 1.0 ms, while fps_p1 stays at 100, so there is a win with no loss in the slowest
  // frames.
  if (cap_on)
    return Json{{"fps_avg", 140.0},
                {"fps_p1", 100.0},
                {"gpu_busy_ratio", 0.85},
                {"click_latency_p95_ms", 19.64},
                {"gpu_latency_avg_ms", 5.0}};
  return Json{{"fps_avg", 160.0},
              {"fps_p1", 100.0},
              {"gpu_busy_ratio", 0.97},
              {"click_latency_p95_ms", 22.0},
              {"gpu_latency_avg_ms", 6.0}};
}

capture::CaptureResult captured(Json m) {
  capture::CaptureResult r;
  r.captured = true;
  r.metrics = std::move(m);
  return r;
}

// Leaves `captured` at its default, so a caller sees only the failure kind and its reason. Cases
// that need `policy_blocked` set it themselves afterwards.
capture::CaptureResult refused_capture(capture::CaptureFailure failure, std::string reason) {
  capture::CaptureResult r;
  r.failure = failure;
  r.reason = std::move(reason);
  return r;
}

// Sets only the closing question; the other members keep their defaults, as `set_services({})`
// leaves them when a test cleans up.
Services closing_when(std::function<bool()> answer) {
  Services s;
  s.is_closing = std::move(answer);
  return s;
}

// Reads the simulated driver itself, not what the code under test reports. Only the value 141
// counts, so a run at another cap, or a player's own 90, reads as off here.
bool cap_is_on() {
  const std::optional<gc::DrsSetting> s = gc::drs_setting(nv::FRL_FPS_ID);
  return s && s->value && *s->value == 141;
}

// What one scripted run saw.
struct Script {
  // In call order: the lead-in wait comes first, then the settle before each capture.
  std::vector<double> sleeps;
  std::vector<bool> cap_on;  // per capture
  std::vector<std::string> processes;
  std::vector<bool> measuring;
  // How often on_finish ran; a started run must bring this to exactly one, however it ends.
  int finished = 0;
  // Runs before capture n (1-based) answers; may change the answer.
  std::function<void(int n, capture::CaptureResult& r)> at;
};

// Options for a run that needs no real time, frames or thread. The callbacks hold `s` by
// reference, so the Script must outlive the run. The default seed has to stay equal to the one in
// SetUp, which works out `first_on_` from it.
StartOptions scripted(Script& s, std::uint64_t seed = 7) {
  StartOptions o;
  // The generator sits behind a shared_ptr because std::function may be copied: every copy then
  // advances the same sequence instead of starting again from the seed.
  auto rng = std::make_shared<std::mt19937_64>(seed);
  o.rng = [rng] { return (*rng)(); };
  // Without a background thread, start() returns only after the run has ended, so tests can read
  // the result straight away and the callbacks need no locking.
  o.background = false;
  o.sleep_fn = [&s](double seconds) { s.sleeps.push_back(seconds); };
  o.on_finish = [&s] { ++s.finished; };
  o.capture_fn = [&s](double seconds, const std::string& process, bool verification) {
    EXPECT_EQ(seconds, 20.0);
    EXPECT_TRUE(verification);
    const bool on = cap_is_on();
    // The index is taken before this capture is pushed: the first six calls give 0 to 5 and get
    // A/A metrics, and later ones give -1 and get metrics that follow the driver's real state.
    const int aa = s.cap_on.size() < 6 ? static_cast<int>(s.cap_on.size()) : -1;
    s.cap_on.push_back(on);
    s.processes.push_back(process);
    // The whole label list is compared, so the capture counts as marked only when the test's label
    // is there and no other label is.
    s.measuring.push_back(core::measure_state::snapshot().labels ==
                          std::vector<std::string>{MEASURING_LABEL});
    capture::CaptureResult r = captured(metrics(on, aa));
    // Called after the push, so the size is already the 1-based capture number: 1 on the first
    // call. An exception thrown by `at` leaves through capture_fn and reaches the run as a failed
    // capture would.
    if (s.at) s.at(static_cast<int>(s.cap_on.size()), r);
    return r;
  };
  return o;
}

// Gives each test a simulated NVIDIA machine with one capturable game running, and remembers the
// driver's setting so a test can prove that it came back. The hooks it sets are process-wide, so
// TearDown has to undo them.
class FrameCapTestRun : public testing::SimTest {
 protected:
  std::string profile() const override { return "base"; }
  void SetUp() override {
    SimTest::SetUp();
    nv::reset_for_testing();
    fc::register_feature_owner();
    pid_ = testing::run_capturable_game(sim().root(), kGame);
    ASSERT_NE(pid_, 0u);
    // Read before a test can touch the driver; expect_prior_state() compares against this copy.
    initial_ = gc::drs_setting(nv::FRL_FPS_ID);
    // Repeats the draw that a scripted run makes with seed 7. This matches only while start()
    // takes its plan from the generator in the same way.
    std::mt19937_64 gen(7);
    const Plan plan = make_plan([&gen] { return gen(); });
    // Six A/A captures come first. If the first pair starts with the cap on, the cap goes on after
    // 6 captures; if it starts with the cap off, one more is made and the count is 7.
    first_on_ = 6 + (plan.order[0] ? 0 : 1);
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      if (r.logger == "frame_cap_test") logged_.push_back(r.message);
    });
  }
  void TearDown() override {
    // The sink holds `this`, so the former one must be back before the fixture goes away.
    core::log_hook::set_sink(previous_);
    // Drops whatever session a test left as the current one; otherwise the next test would be
    // refused with already_running.
    hold_for_testing(nullptr);
    set_services({});
    nv::reset_for_testing();
    fj::unregister_owner(fc::RECORD_OWNER);
    SimTest::TearDown();
  }
  // The driver and the record as they stood before any test.
  void expect_prior_state() {
    // Compares the whole optional setting: one that was absent before must be absent again, and a
    // cap value of zero would not pass for it.
    EXPECT_EQ(gc::drs_setting(nv::FRL_FPS_ID), initial_);
    EXPECT_EQ(fj::has_record(fc::RECORD_OWNER), false);
  }
  // Works only with the non-background options, since it reads the result as soon as start()
  // returns. A start that is refused fails the first expectation here.
  Json run(Script& s, std::int64_t fps = 141) {
    const Json answer = start(Json(kGame), Json(fps), scripted(s));
    EXPECT_EQ(answer, (Json{{"ok", true}}));
    EXPECT_EQ(s.finished, 1);
    return status()["result"];
  }

  std::uint32_t pid_ = 0;
  std::optional<gc::DrsSetting> initial_;
  int first_on_ = 0;  // the captures made before the first cap-on arm (seed 7)
  testing::ServiceSwitchOn service_switch_;
  std::vector<std::string> logged_;
  core::log_hook::Sink previous_;
};

TEST_F(FrameCapTestRun, StatusIdleAndTheInterruptedTest) {
  // The 14 captures are 6 for the A/A block plus 4 pairs of 2. The same object is compared again
  // at the end, to show that a revert leaves no trace in the status.
  const Json idle = {
      {"state", "idle"},   {"step", 0},       {"total", 14},          {"phase", ""},
      {"result", nullptr}, {"game", nullptr}, {"fps", nullptr},       {"capture_seconds", 20},
      {"captures", 14},    {"minutes", 6},    {"interrupted", false}, {"interrupted_message", ""}};
  EXPECT_EQ(status(), idle);
  EXPECT_EQ(cancel(), (Json{{"ok", false}, {"reason", "No frame-cap test is running."}}));

  // The test cap left on by a test that ended with the process.
  const auto held = testing::hold_frame_cap_test(kGame);
  // Turns the cap on through the production path, so that both the driver value and the revert
  // record exist, as they would in the middle of a run.
  ASSERT_EQ(fc::apply_test_arm(141, false, *held)["ok"], true);
  EXPECT_EQ(status()["interrupted"], false);  // while a test runs
  // Dropping the session without putting the cap back leaves what a killed process would: the
  // record and the cap, with no test that owns them.
  hold_for_testing(nullptr);
  const Json cut = status();
  EXPECT_EQ(cut["interrupted"], true);
  EXPECT_EQ(cut["interrupted_message"],
            "A frame-cap test was interrupted while the test cap was on. Press Revert to put your setting "
            "back.");
  EXPECT_EQ(preflight(Json(kGame), Json(141))["reason"], "earlier_cap_on_record");
  // A cap the gate allows is an ordinary apply's, not a test's.
  ASSERT_EQ(testing::record_frame_cap_win()["passed"], true);
  // The cap and its record are still there. Only the gate's answer has changed, and that alone
  // decides whether they count as an interrupted test.
  EXPECT_EQ(status()["interrupted"], false);
  ASSERT_EQ(fc::revert()["ok"], true);
  EXPECT_EQ(status(), idle);
}

TEST_F(FrameCapTestRun, ThePreflightChecksInItsOrderAndWritesNothing) {
  // `arrange` runs just before the preflight and spoils one condition; it is null where the game
  // or cap value is enough to cause the refusal.
  struct Case {
    const char* what;
    Json game;
    Json fps;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a running test", Json(kGame), Json(141), [] { testing::hold_frame_cap_test(kGame); },
       "already_running"},
      {"a boolean cap", Json(kGame), Json(true), nullptr, "bad_cap"},
      {"29", Json(kGame), Json(29), nullptr, "bad_cap"},
      {"1024", Json(kGame), Json(1024), nullptr, "bad_cap"},
      {"60.5", Json(kGame), Json(60.5), nullptr, "bad_cap"},
      {"the verification switch off", Json(kGame), Json(141),
       [] { fc::set_phase0_verified_for_testing(false); }, "phase0"},
      {"an older snapshot", Json(kGame), Json(141),
       [] { core::safe_write::write_bytes(fc::snap_path(), "{}", core::safe_write::Fsync::off, true); },
       "earlier_cap_on_record"},
      {"an unreadable driver setting", Json(kGame), Json(141),
       [] {
         gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{1, 5, 0});
       },
       "unreadable"},
      {"a cap in the driver", Json(kGame), Json(141),
       [] {
         // Set straight in the driver with no record behind it, so the refusal is about a cap
         // already on and not about an earlier cap on record.
         gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{0, 120, 0});
       },
       "cap_already_on"},
      {"a protected game", Json(kGame), Json(141),
       [] {
         // The rule names Other.exe, neither the tested game nor a program this test starts: one
         // protected program is enough to refuse the test.
         testing::put_exclusion_rules({{process::exclusions::rule_key("Other.exe"),
                                        testing::stored_exclusion_rule("Other.exe", true)}});
       },
       "protected_games"},
      {"another limiter", Json(kGame), Json(141),
       [this] {
         sim::SimProcess p;
         p.name = "RTSS.exe";
         p.image_path = "C:\\Tools\\RTSS.exe";
         // An ASSERT inside a lambda leaves only the lambda. The test goes on and then fails at
         // the comparison of the answer.
         ASSERT_NE(sim::add_process(sim().root(), p), 0u);
       },
       "other_limiter"},
      {"no capture", Json(kGame), Json(141), [this] { ASSERT_TRUE(sim::set_elevated(sim().root(), false)); },
       "capture_unavailable"},
      {"a blank game", Json("  "), Json(141), nullptr, "no_game"},
      {"no game text", Json(5), Json(141), nullptr, "no_game"},
      {"a kernel anti-cheat game", Json("r5apex.exe"), Json(141),
       [this] { ASSERT_NE(testing::run_capturable_game(sim().root(), "r5apex.exe"), 0u); },
       "kernel_anticheat"},
      {"two copies", Json(kGame), Json(141),
       [this] { ASSERT_NE(testing::run_capturable_game(sim().root(), kGame, "C:\\Games\\Two"), 0u); },
       "game_not_found"},
      {"none running", Json("Absent.exe"), Json(141), nullptr, "game_not_found"},
  };
  // The untouched machine passes, so each refusal below can come only from what its own case
  // changed.
  EXPECT_EQ(preflight(Json(kGame), Json(141)), (Json{{"ok", true}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = sim().root();
    if (c.arrange) c.arrange();
    const int writes_before = gc::nvapi_calls().by_entry.count("DRS_SetSetting");
    const Json answer = preflight(c.game, c.fps);
    // Compares the whole answer, so an extra or absent key fails as well as a wrong reason.
    EXPECT_EQ(answer,
              (Json{{"ok", false}, {"reason", c.reason}, {"message", *preflight_sentence(c.reason)}}));
    EXPECT_EQ(gc::nvapi_calls().by_entry.count("DRS_SetSetting"), writes_before);
    // The status route's preflight skips the cap checks only.
    if (c.reason == "bad_cap") {
      EXPECT_EQ(preflight(c.game, c.fps, false), (Json{{"ok", true}}));
    }
    // Each case fails only its own check: undo it.
    hold_for_testing(nullptr);
    fc::set_phase0_verified_for_testing(std::nullopt);
    // Rebuilds only the base simulation, not this fixture's SetUp: the log sink and `first_on_`
    // stay. The driver reset and the game start must therefore be repeated here, and `pid_`
    // refreshed, because the old process went with the old simulation.
    SimTest::TearDown();
    SimTest::SetUp();
    nv::reset_for_testing();
    pid_ = testing::run_capturable_game(sim().root(), kGame);
  }
  // The loop compares messages with preflight_sentence() itself and would not notice changed
  // wording, so two sentences are pinned word for word.
  EXPECT_EQ(*preflight_sentence("bad_cap"), "Choose a whole-number cap between 30 and the driver's maximum.");
  EXPECT_EQ(*preflight_sentence("no_game"), "Start the game you want to test first.");
  EXPECT_EQ(fj::has_record(fc::RECORD_OWNER), false);
}

// The same idea on an AMD machine, but SetUp deliberately leaves the AMD backend uninstalled, so a
// test can see the refusal that comes before amd_frame_cap::install().
class FrameCapTestRadeon : public testing::SimTest {
 protected:
  std::string profile() const override { return "amd-desktop"; }
  void SetUp() override {
    SimTest::SetUp();
    amd_settings::reset_for_testing();
    nv::reset_for_testing();
    amd_settings::register_feature_owner();
    ASSERT_NE(testing::run_capturable_game(sim().root(), kGame), 0u);
  }
  void TearDown() override {
    amd_frame_cap::set_verified_for_testing(std::nullopt);
    // Undoes install(). The backend and the verification override are process-wide and would
    // otherwise reach later tests.
    fc::set_amd_backend(nullptr);
    amd_settings::reset_for_testing();
    nv::reset_for_testing();
    fj::unregister_owner(amd_settings::RECORD_OWNER);
    SimTest::TearDown();
  }
};

TEST_F(FrameCapTestRadeon, TheRadeonsOwnRefusals) {
  // Returns only the reason code. It suits refusals; the accepted cases below compare the whole
  // answer instead.
  const auto reason = [](const Json& fps, bool check_fps = true) {
    return preflight(Json(kGame), fps, check_fps)["reason"];
  };
  EXPECT_EQ(reason(Json(141)), "not_available");  // neither driver's backend
  amd_frame_cap::install();
  EXPECT_EQ(reason(Json(141)), "amd_not_verified");
  amd_frame_cap::set_verified_for_testing(true);
  gc::AmdAdapter radeon;
  // Chill is reported although the adapter's frame-rate range has not been set yet, so this
  // refusal does not depend on a usable range.
  radeon.chill = true;
  gc::set_amd_adapters({radeon});
  EXPECT_EQ(reason(Json(141)), "radeon_chill");
  radeon.chill = false;
  radeon.fps_min = 40;
  radeon.fps_max = 300;
  // The simulation was given a copy earlier, so changes to the local `radeon` have no effect until
  // the list is set again.
  gc::set_amd_adapters({radeon});
  EXPECT_EQ(reason(Json(35)), "bad_cap");  // at least 30, below the driver's range
  EXPECT_EQ(reason(Json(301)), "bad_cap");
  // The same 35 that was refused above passes once the cap check is left out, which shows that
  // nothing else stood in the way.
  EXPECT_EQ(preflight(Json(kGame), Json(35), false), (Json{{"ok", true}}));
  EXPECT_EQ(preflight(Json(kGame), Json(141)), (Json{{"ok", true}}));
  EXPECT_EQ(fj::has_record(amd_settings::RECORD_OWNER), false);
}

// Two pairs start with the cap on and two with it off, so a steady drift, such as a warming card,
// does not favour one arm. Several seeds are tried because the order is random while the balance
// must hold for each.
TEST(FrameCapTestPlan, FourCounterbalancedPairsAfterTheAaBlock) {
  for (std::uint64_t seed : {1u, 2u, 3u, 42u}) {
    std::mt19937_64 gen(seed);
    const Plan plan = make_plan([&gen] { return gen(); });
    ASSERT_EQ(plan.order.size(), 4u);
    EXPECT_EQ(std::count(plan.order.begin(), plan.order.end(), true), 2);
    ASSERT_EQ(plan.steps.size(), 14u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_FALSE(plan.steps[i].ab);
      EXPECT_FALSE(plan.steps[i].on);
      // Steps 0 and 1 are A/A pair 0, steps 2 and 3 pair 1, steps 4 and 5 pair 2.
      EXPECT_EQ(plan.steps[i].pair, i / 2);
    }
    for (int p = 0; p < 4; ++p) {
      // Pair p takes steps 6 + 2p and 7 + 2p: pair 0 is steps 6 and 7, and pair 3 is steps 12 and
      // 13, the last of the 14. Pair numbers start again at 0 after the A/A block.
      const Step& first = plan.steps[6 + 2 * p];
      const Step& second = plan.steps[7 + 2 * p];
      EXPECT_TRUE(first.ab && second.ab);
      EXPECT_EQ(first.pair, p);
      EXPECT_EQ(first.on, plan.order[p]);
      // The second arm is always the opposite of the first, so each pair holds one capture with
      // the cap and one without.
      EXPECT_EQ(second.on, !plan.order[p]);
    }
  }
}

TEST_F(FrameCapTestRun, AMeasuredWinOpensTheGateForTheTestedCapOnly) {
  Script s;
  const Json result = run(s);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["passed"], true) << result.dump();
  // 22.0 - 19.64 = 2.36 ms is shown as 2.4, and the 0.8 is the spread of the A/A captures, not a
  // fixed limit.
  EXPECT_EQ(
      result["message"],
      "Measured on this PC: with a 141 FPS cap, input latency was 2.4 ms lower (this PC's normal variation "
      "in that scene: 0.8 ms). You can turn the cap on now.");
  // Only click latency varied in the A/A block. The other two did not vary at all and so show
  // their minimum floors, 0.25 and 1.0. In doubles 20.8 - 20.0 is not exactly 0.8, so this
  // equality also needs the floor to be rounded.
  EXPECT_EQ(result["thresholds"],
            (Json{{"click_latency_p95_ms", 0.8}, {"gpu_latency_avg_ms", 0.25}, {"fps_p1", 1.0}}));
  EXPECT_EQ(result["win_metric"], "click_latency_p95_ms");
  EXPECT_EQ(result["reasons"], Json::array());
  EXPECT_EQ(result["cancelled"], false);
  EXPECT_EQ(result["pairs"], 4);

  // The lead-in, then a settle before every capture; 14 captures of the game.
  ASSERT_EQ(s.sleeps.size(), 15u);
  EXPECT_EQ(s.sleeps[0], 15.0);
  for (std::size_t i = 1; i < s.sleeps.size(); ++i) EXPECT_EQ(s.sleeps[i], 3.0);
  ASSERT_EQ(s.cap_on.size(), 14u);
  // The noise measurement is valid only if the cap was off in the driver for all six A/A captures.
  EXPECT_EQ(std::vector<bool>(s.cap_on.begin(), s.cap_on.begin() + 6), std::vector<bool>(6, false));
  const Json order = result["order"];
  ASSERT_EQ(order.size(), 4u);
  for (int p = 0; p < 4; ++p) {
    // Checks what the driver held during each capture against the order the result reports, so a
    // plan that was reported but not carried out would fail.
    EXPECT_EQ(s.cap_on[6 + 2 * p], order[p].get<bool>()) << p;
    EXPECT_EQ(s.cap_on[7 + 2 * p], !order[p].get<bool>()) << p;
  }
  EXPECT_EQ(s.processes, std::vector<std::string>(14, kGame));
  EXPECT_EQ(s.measuring, std::vector<bool>(14, true));
  EXPECT_FALSE(core::measure_state::active());
  // Even a win puts the driver back: the run opens the gate but does not leave the cap on.
  expect_prior_state();

  const Json st = status();
  EXPECT_EQ(st["state"], "finished");
  EXPECT_EQ(st["step"], 14);
  EXPECT_EQ(st["phase"], "");
  EXPECT_EQ(st["game"], kGame);
  EXPECT_EQ(st["fps"], 141);

  const Json gate = fc::read_gate();
  EXPECT_EQ(gate["cap_fps"], 141);
  EXPECT_EQ(gate["pairs"], 4);
  EXPECT_EQ(gate["game"], kGame);
  // The stored file keeps its keys sorted.
  const auto same = [](const Json& a, const Json& b) {
    // Going through nlohmann::json sorts the keys on both sides, so objects that differ only in
    // key order compare equal.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
  };
  EXPECT_TRUE(same(gate["thresholds"], result["thresholds"]));
  ASSERT_EQ(gate["pair_data"].size(), 4u);
  for (const Json& pair : gate["pair_data"]) {
    // The stored pairs are keyed by arm and not by the order of measurement, so pairs that began
    // with the cap on look the same as the others.
    EXPECT_TRUE(same(pair["off"], metrics(false))) << pair.dump();
    EXPECT_TRUE(same(pair["on"], metrics(true))) << pair.dump();
  }
  EXPECT_EQ(fc::ab_gate(141)["passed"], true);
  // 138 is lower than the tested 141 and is still refused: a win is not carried over to other
  // caps, not even nearby ones.
  const Json other = fc::ab_gate(138);
  EXPECT_EQ(other["passed"], false);
  EXPECT_THAT(other["detail"].get<std::string>(),
              StartsWith("The test measured a win on this PC with a 141 FPS cap, not 138 FPS."));
}

TEST(FrameCapTestJudgement, TheNoiseFloors) {
  // Builds the six A/A readings from three pairs of click values. A null leaves the key out, while
  // a wrong type such as `true` is kept as given.
  auto aa = [](std::vector<std::pair<Json, Json>> clicks) {
    std::vector<Reading> out;
    for (const auto& [a, b] : clicks) {
      for (const Json& v : {a, b}) {
        Json m = {{"fps_p1", 100.0}, {"gpu_latency_avg_ms", 6.0}};
        if (!v.is_null()) m["click_latency_p95_ms"] = v;
        out.push_back(Reading{Step{}, m});
      }
    }
    return out;
  };
  // The spreads are 0.2, 0.3 and 0.1 ms, so the largest, 0.3, is raised to the 0.5 minimum.
  EXPECT_EQ(noise_floors(aa({{20.0, 20.2}, {20.0, 20.3}, {20.0, 19.9}})),
            (Json{{"click_latency_p95_ms", 0.5}, {"gpu_latency_avg_ms", 0.25}, {"fps_p1", 1.0}}));
  // Here the first pair's spread of 0.9 exceeds the minimum and becomes the floor itself; the
  // spreads are not averaged.
  EXPECT_EQ(noise_floors(aa({{20.0, 20.9}, {20.0, 20.3}, {20.0, 19.9}}))["click_latency_p95_ms"], 0.9);
  // One absent value out of six removes the floor for the whole metric instead of letting the two
  // complete pairs decide.
  EXPECT_FALSE(
      noise_floors(aa({{20.0, nullptr}, {20.0, 20.3}, {20.0, 19.9}})).contains("click_latency_p95_ms"));
  // A boolean must not be read as the number 1; it counts as no measurement.
  EXPECT_FALSE(noise_floors(aa({{20.0, true}, {20.0, 20.3}, {20.0, 19.9}})).contains("click_latency_p95_ms"));
}

// The readings of a whole plan, each arm's metrics from `arm(on, pair)`.
std::vector<Reading> readings_of(const Plan& plan, const std::function<Json(bool on, int pair)>& arm,
                                 const std::function<Json(int index)>& aa) {
  std::vector<Reading> out;
  // Counts every step, but `aa` still receives 0 to 5 because the A/A steps come first in the
  // plan.
  int i = 0;
  for (const Step& step : plan.steps) {
    out.push_back(Reading{step, step.ab ? arm(step.on, step.pair) : aa(i)});
    ++i;
  }
  return out;
}

TEST(FrameCapTestJudgement, TheVerdictAndItsWords) {
  std::mt19937_64 gen(3);
  const Plan plan = make_plan([&gen] { return gen(); });
  // judge() takes the game and the cap from this local session, which was never started or made
  // current, so the judgement can be tested without a run.
  Session session;
  session.game = kGame;
  session.fps = 141;
  int recorded = 0;
  // Takes the place of saving the gate. Its count shows which verdicts get as far as being
  // recorded.
  const RecordFn passes = [&](const Json&, const Json&, const std::string& game, std::int64_t cap) {
    ++recorded;
    EXPECT_EQ(game, kGame);
    EXPECT_EQ(cap, 141);
    return Json{{"passed", true}};
  };
  const auto aa = [](int i) { return metrics(false, i); };
  struct Case {
    const char* what;
    std::function<Json(bool, int)> arm;
    std::function<Json(int)> aa;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"a win", [](bool on, int) { return metrics(on); }, aa, {}},
      {"click latency missing in one A/A capture",
       [](bool on, int) { return metrics(on); },
       [](int i) {
         Json m = metrics(false, i);
         // Index 3 is the second capture of A/A pair 1. The pairs that compare the arms still have
         // their click values, so the win metric stays click latency while its threshold is
         // absent.
         if (i == 3) m.erase("click_latency_p95_ms");
         return m;
       },
       {"threshold_missing"}},
      {"a game below the cap",
       [](bool on, int) {
         Json m = metrics(on);
         // A game at 100 FPS never reaches a 141 cap, so whatever difference the arms show could
         // not come from the cap.
         if (!on) m["fps_avg"] = 100.0;
         return m;
       },
       aa,
       {"game_below_cap"}},
      {"a cap-on arm at 146.3 FPS",
       [](bool on, int p) {
         Json m = metrics(on);
         // This case and the next sit on either side of the tolerance for a 141 cap: 146.3 means
         // the cap did not hold, 146.2 is accepted overshoot. One bad pair out of four is enough
         // to fail.
         if (on && p == 2) m["fps_avg"] = 146.3;
         return m;
       },
       aa,
       {"cap_not_in_effect"}},
      {"a cap-on arm at 146.2 FPS",
       [](bool on, int p) {
         Json m = metrics(on);
         if (on && p == 2) m["fps_avg"] = 146.2;
         return m;
       },
       aa,
       {}},
      {"no fps_avg in one arm",
       [](bool on, int p) {
         Json m = metrics(on);
         // An absent frame rate has its own code: the effect of the cap is unknown, which is
         // different from a cap seen not to work.
         if (!on && p == 1) m.erase("fps_avg");
         return m;
       },
       aa,
       {"cap_effect_unmeasured"}},
      {"not GPU-bound",
       [](bool on, int) {
         Json m = metrics(on);
         // The cap-on arms run at 0.85 in the winning case too, so the same figure fails only when
         // it appears with the cap off.
         if (!on) m["gpu_busy_ratio"] = 0.85;
         return m;
       },
       aa,
       {"not_gpu_bound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = judge(readings_of(plan, c.arm, c.aa), plan, session, passes);
    EXPECT_EQ(r["reasons"], Json(c.reasons));
    EXPECT_EQ(r["passed"], c.reasons.empty());
    if (c.reasons == std::vector<std::string>{"threshold_missing"}) {
      // The metric is chosen from the pairs, not from the noise floors, so it is still named when
      // no threshold exists for it.
      EXPECT_EQ(r["win_metric"], "click_latency_p95_ms");
      EXPECT_FALSE(r["thresholds"].contains("click_latency_p95_ms"));
    }
    if (!c.reasons.empty()) {
      EXPECT_EQ(r["message"], *reason_sentence(c.reasons[0]) + kNothingSaved);
    }
  }
  // Two cases have no reasons: the plain win and the arm at 146.2 FPS. A failed verdict must never
  // reach the recorder, since that is what opens the gate.
  EXPECT_EQ(recorded, 2);

  // Five failing codes: only the first three sentences.
  const Json five = judge(readings_of(
                              plan,
                              [](bool on, int) {
                                Json m = metrics(on);
                                m.erase("fps_p1");
                                m.erase("fps_avg");
                                m["gpu_busy_ratio"] = 0.5;
                                // The cap makes clicks 1 ms slower in all pairs, which gives both
                                // win_inside_noise and inconsistent_sign. Graphics latency still
                                // improves from 6.0 to 5.0, but it does not rescue the verdict
                                // while click latency is present.
                                m["click_latency_p95_ms"] = on ? 23.0 : 22.0;
                                return m;
                              },
                              aa),
                          plan, session, passes);
  EXPECT_EQ(five["reasons"], (Json{"not_gpu_bound", "win_inside_noise", "inconsistent_sign", "fps_p1_missing",
                                   "cap_effect_unmeasured"}));
  EXPECT_EQ(five["message"], *reason_sentence("not_gpu_bound") + " " + *reason_sentence("win_inside_noise") +
                                 " " + *reason_sentence("inconsistent_sign") + kNothingSaved);

  // A win on graphics latency, and a record that could not be written.
  const auto no_clicks = [](bool on, int) {
    Json m = metrics(on);
    m.erase("click_latency_p95_ms");
    return m;
  };
  const Json gpu_win = judge(readings_of(plan, no_clicks, aa), plan, session, passes);
  // With no click values in the pairs, the verdict falls back to graphics latency: 6.0 - 5.0 = 1.0
  // ms. The 0.25 floor appears as 0.2 after rounding to one decimal.
  EXPECT_EQ(gpu_win["message"],
            "Measured on this PC: with a 141 FPS cap, graphics latency was 1.0 ms lower (this PC's normal "
            "variation in that scene: 0.2 ms). You can turn the cap on now.");
  const Json unsaved = judge(readings_of(plan, no_clicks, aa), plan, session,
                             [](const Json&, const Json&, const std::string&, std::int64_t) {
                               // The recorder refuses without giving a reason, so judge() has to
                               // supply its own code; otherwise the failure would come back with
                               // an empty reason list.
                               return Json{{"passed", false}, {"reasons", Json::array()}};
                             });
  EXPECT_EQ(unsaved["reasons"], (Json{"artifact_not_written"}));
  EXPECT_EQ(unsaved["message"], "Tavrin could not save the result." + kNothingSaved);
}

TEST(FrameCapTestJudgement, TheStoppedMessages) {
  EXPECT_EQ(stopped("cancelled"), (Json{{"passed", false},
                                        {"reasons", {"cancelled"}},
                                        {"message", "You stopped the test." + kNothingSaved},
                                        {"cancelled", true}}));
  // A detail is joined after a colon and its own full stop is kept; without a detail, as in the
  // next check, the sentence simply ends.
  EXPECT_EQ(stopped("capture_failed", "Another frame capture is in progress.")["message"],
            "A measurement could not be made: Another frame capture is in progress." + kNothingSaved);
  EXPECT_EQ(stopped("capture_failed")["message"], "A measurement could not be made." + kNothingSaved);
  // The detail's trailing dots are reduced to one. Nothing is said about the cap being off,
  // because after a failed put-back it may still be on.
  EXPECT_EQ(stopped("restore_failed", "the driver said no...")["message"],
            "Tavrin could not put the cap back. Press Revert to restore your setting. the driver said no.");
  EXPECT_EQ(stopped("player_changed_cap")["message"],
            "The frame cap was changed during the test, so Tavrin stopped and left it as it is now.");
  EXPECT_EQ(stopped("changes_paused")["message"],
            "New changes are paused right now, so the test stopped." + kNothingSaved);
  // An unknown code is shown as it is, so a new code without a sentence still gives a readable
  // message.
  EXPECT_EQ(stopped("some_code")["message"], "some_code." + kNothingSaved);
}

// The running game of a case: the sim's root and its pid.
struct Game {
  std::string root;
  // A pointer to the fixture's `pid_`, because the restart case replaces the process and later
  // code must see the new pid.
  std::uint32_t* pid;
};

// Runs many endings one after another on a single simulation. Each must fail with its own message
// and leave the driver and the record as they were, except for the player's own cap, which is
// kept.
TEST_F(FrameCapTestRun, EveryStopPutsTheCapBack) {
  Game game{sim().root(), &pid_};
  struct Case {
    const char* what;
    std::function<void(Game& t, int n, capture::CaptureResult& r)> at;
    std::string message;
    // Zero or more is the exact number of captures. -1 means the run stopped right after its first
    // cap-on capture, and -2 that it stopped when the cap was first due to go on, after
    // `first_on_` captures.
    int captures;
  };
  const std::vector<Case> cases = {
      {"a cancel during a cap-on capture",
       [](Game&, int, capture::CaptureResult&) {
         // The capture itself still returns good metrics; the cancel must win over them, and the
         // cap that is on at that moment must come off.
         if (cap_is_on()) cancel();
       },
       "You stopped the test." + kNothingSaved, -1},
      {"a loss: the game was not GPU-bound",
       [](Game&, int, capture::CaptureResult& r) { r.metrics["gpu_busy_ratio"] = 0.5; },
       "With the cap off, the graphics card was not working near its limit.", 14},
      {"a cancel after the last capture",
       [](Game&, int n, capture::CaptureResult&) {
         // All 14 captures are complete and would make a win, yet a cancel this late still
         // prevents the verdict from being saved.
         if (n == 14) cancel();
       },
       "You stopped the test." + kNothingSaved, 14},
      {"another capture in progress",
       [](Game&, int n, capture::CaptureResult& r) {
         if (n == 8)
           r = refused_capture(capture::CaptureFailure::busy, "Another frame capture is in progress.");
       },
       "A measurement could not be made: Another frame capture is in progress." + kNothingSaved, 8},
      {"a capture the policy blocked",
       [](Game&, int n, capture::CaptureResult& r) {
         if (n == 2) {
           r = refused_capture(capture::CaptureFailure::policy, "denied");
           // The policy flag selects a sentence of its own, and the reason "denied" does not
           // appear in it.
           r.policy_blocked = true;
         }
       },
       "Frame capture stopped: this game's anti-cheat does not allow it." + kNothingSaved, 2},
      {"an error during a cap-on capture",
       [](Game&, int, capture::CaptureResult&) {
         // The exception has to be caught inside the run: it becomes the message, and the cap that
         // was on is still put back.
         if (cap_is_on()) throw std::runtime_error("boom.");
       },
       "The test stopped because of an error: boom.", -1},
      {"the game restarted",
       [](Game& t, int n, capture::CaptureResult&) {
         if (n == 6) {
           // Ends the game and starts it again under the same name after the last A/A capture. The
           // name still matches, so only the identity of the process can show the change.
           ASSERT_TRUE(sim::end_process(t.root, *t.pid));
           *t.pid = testing::run_capturable_game(t.root, kGame);
         }
       },
       "The game closed or restarted, or Tavrin could not check it, so the test stopped." + kNothingSaved,
       -2},
      {"the application closing",
       [](Game&, int n, capture::CaptureResult&) {
         // Noticed straight after capture 3, while the cap has not yet been on: closing is not
         // checked only when the cap is switched.
         if (n == 3) set_services(closing_when([] { return true; }));
       },
       "Tavrin is closing, so the test stopped." + kNothingSaved, 3},
      {"new changes paused",
       [](Game&, int n, capture::CaptureResult&) {
         // Takes effect when the cap is next due to go on. Captures with the cap off change
         // nothing, so they may still finish.
         if (n == 6)
           core::changegate::register_answer(core::changegate::Answer::service_active, [] { return false; });
       },
       "New changes are paused right now, so the test stopped." + kNothingSaved, -2},
      {"a game protected from changes",
       [](Game&, int n, capture::CaptureResult&) {
         if (n == 6)
           testing::put_exclusion_rules({{process::exclusions::rule_key("Other.exe"),
                                          testing::stored_exclusion_rule("Other.exe", true)}});
       },
       "Tavrin could not set the test cap: ", -2},
      {"the player's own cap",
       [](Game&, int, capture::CaptureResult&) {
         // Overwrites the test's 141 with 90 during the capture. The run must see that the value
         // is no longer its own and must not restore over it.
         if (cap_is_on()) gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{0, 90, 0});
       },
       "The frame cap was changed during the test, so Tavrin stopped and left it as it is now.", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script s;
    s.at = [&](int n, capture::CaptureResult& r) { c.at(game, n, r); };
    const Json result = run(s);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["passed"], false);
    EXPECT_THAT(result["message"].get<std::string>(), StartsWith(c.message));
    if (c.captures == -2) {
      // The game was captured only as far as the first cap-on arm: 6 or 7 captures, depending on
      // how the first pair starts.
      EXPECT_EQ(s.cap_on.size(), static_cast<std::size_t>(first_on_));
    } else if (c.captures >= 0) {
      EXPECT_EQ(s.cap_on.size(), static_cast<std::size_t>(c.captures));
    } else {
      // Stopped right after the first cap-on capture.
      ASSERT_FALSE(s.cap_on.empty());
      EXPECT_TRUE(s.cap_on.back());
    }
    EXPECT_FALSE(core::measure_state::active());
    if (std::string(c.what) == "the player's own cap") {
      // Putting the earlier setting back here would discard the choice the player has just made.
      EXPECT_EQ(gc::drs_setting(nv::FRL_FPS_ID)->value, 90u);  // left as it is now
      // Restores the value the test had set before reverting, so the case does not end with a cap
      // or a record left behind.
      gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{0, 141, 0});
      EXPECT_EQ(fc::revert()["ok"], true);
    } else {
      expect_prior_state();
    }
    // These answers and rules are process-wide. Left in place, a closing or paused answer would
    // stop the next case for the wrong reason.
    set_services({});
    core::changegate::register_answer(core::changegate::Answer::service_active, [] { return true; });
    testing::put_exclusion_rules(Json::object());
  }
}

TEST_F(FrameCapTestRun, AFailedPutBackKeepsTheRecordForRevert) {
  Script s;
  s.at = [](int, capture::CaptureResult&) {
    // The faults begin only once the cap is on; set any earlier, they would stop it from going on
    // and there would be nothing to put back.
    if (!cap_is_on()) return;
    gc::fail_nvapi("DRS_RestoreProfileDefaultSetting", -1);
    // Both calls must fail, so that the driver can be put back neither by restoring the profile's
    // default nor by writing the old value.
    gc::fail_nvapi("DRS_SetSetting", -1);
  };
  const Json result = run(s);
  EXPECT_EQ(result["reasons"], (Json{"restore_failed"}));
  EXPECT_THAT(result["message"].get<std::string>(),
              StartsWith("Tavrin could not put the cap back. Press Revert to restore your setting. "));
  EXPECT_THAT(result["message"].get<std::string>(), ::testing::Not(HasSubstr("nothing was saved")));
  // The record must survive, since it holds what Revert needs to find the earlier setting again.
  EXPECT_EQ(fj::has_record(fc::RECORD_OWNER), true);
  // A status of 0 ends the simulated fault, so the later revert can reach the driver.
  gc::fail_nvapi("DRS_RestoreProfileDefaultSetting", 0);
  gc::fail_nvapi("DRS_SetSetting", 0);
  // The run has finished, but the cap and its record remain and the gate has not allowed that cap,
  // so the status offers Revert just as after a killed process.
  EXPECT_EQ(status()["interrupted"], true);
  ASSERT_EQ(fc::revert()["ok"], true);
  expect_prior_state();
}

TEST_F(FrameCapTestRun, ACancelDuringTheLeadInEndsTheWaitAtOnce) {
  // Keeps the default background mode and the default wait, unlike the scripted runs, because a
  // cancel from another thread is the point here.
  StartOptions o;
  // Shared ownership keeps the counters and the promise valid for the run's thread, whichever side
  // finishes with them last.
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto captures = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<void>>();
  o.on_finish = [finished, done] {
    ++*finished;
    done->set_value();
  };
  o.capture_fn = [captures](double, const std::string&, bool) {
    ++*captures;
    return captured(metrics(false));
  };
  o.lead_in_s = 3600;  // on the sim's clock: only the cancel ends it
  ASSERT_EQ(start(Json(kGame), Json(141), o), (Json{{"ok", true}}));
  EXPECT_EQ(status()["state"], "running");
  EXPECT_EQ(status()["phase"], "Getting ready: go back to your game");
  // The second start is refused without calling on_finish. A second call would also try to set the
  // promise twice, which throws.
  EXPECT_EQ(start(Json(kGame), Json(141), o)["reason"], "already_running");
  // With no cap chosen and the cap check skipped, a running test is still reported.
  EXPECT_EQ(preflight(Json(kGame), Json(nullptr), false)["reason"], "already_running");
  EXPECT_EQ(cancel(), (Json{{"ok", true}}));
  // on_finish is the signal that the run is over; the result must already be readable in status()
  // by then.
  done->get_future().wait();
  const Json result = status()["result"];
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["message"], "You stopped the test." + kNothingSaved);
  EXPECT_EQ(*captures, 0);
  EXPECT_EQ(*finished, 1);
  EXPECT_EQ(status()["state"], "finished");
}

TEST_F(FrameCapTestRun, OnFinishRunsOnceAndItsErrorGoesNoFurther) {
  Script s;
  StartOptions o = scripted(s);
  o.on_finish = [&s] {
    ++s.finished;
    // An error in the caller's callback must not change the finished run or escape from start();
    // it is only logged.
    throw std::runtime_error("slot gone");
  };
  s.at = [](int n, capture::CaptureResult& r) {
    // Refusing the first capture ends the run early; how it ends does not matter to this test.
    if (n == 1) r = refused_capture(capture::CaptureFailure::too_few, "Too few.");
  };
  EXPECT_EQ(start(Json(kGame), Json(141), o), (Json{{"ok", true}}));
  EXPECT_EQ(s.finished, 1);
  EXPECT_THAT(logged_, ::testing::Contains("frame-cap test on_finish failed: slot gone"));
  // A refused start never calls it.
  EXPECT_EQ(start(Json(kGame), Json(29), o)["reason"], "bad_cap");
  EXPECT_EQ(s.finished, 1);
}

// Holds an older run inside its capture, makes another session current, then lets the older one
// end. The promises fix that order, so the outcome does not depend on thread timing.
TEST_F(FrameCapTestRun, ALateEndOfAnOlderRunNeverOverwritesANewerOne) {
  auto capturing = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  // A std::function needs a copyable callable, and a plain future cannot be copied; a
  // shared_future can.
  std::shared_future<void> released = release->get_future().share();
  StartOptions o;
  o.sleep_fn = [](double) {};
  o.lead_in_s = 0;
  o.on_finish = [done] { done->set_value(); };
  o.capture_fn = [capturing, released](double, const std::string&, bool) {
    // A promise can be set only once, so this relies on the refused capture ending the run before
    // a second one is made.
    capturing->set_value();
    released.wait();
    return refused_capture(capture::CaptureFailure::too_few, "Too few.");
  };
  ASSERT_EQ(start(Json(kGame), Json(141), o), (Json{{"ok", true}}));
  capturing->get_future().wait();
  auto newer = std::make_shared<Session>();
  newer->game = "Newer.exe";
  // Replaces the current session while the older run is still waiting in its capture.
  hold_for_testing(newer);
  release->set_value();
  // The older run still calls on_finish although it is no longer current, so its caller is not
  // left waiting.
  done->get_future().wait();
  const Json st = status();
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["game"], "Newer.exe");
  // A result or step here would have been written by the older run into a session that is not its
  // own.
  EXPECT_EQ(st["result"], nullptr);
  EXPECT_EQ(st["step"], 0);
}

TEST_F(FrameCapTestRun, TheArmIsAdmittedOnlyForTheRunningAdmittedGame) {
  const auto held = testing::hold_frame_cap_test(kGame);
  EXPECT_EQ(arm_refusal(*held), "");
  // Equal in every field and still refused: a session is recognised by being the very object that
  // is current, so a copied one cannot turn the cap on.
  const Session copy = *held;
  EXPECT_EQ(arm_refusal(copy), "not_a_test");
  EXPECT_FALSE(is_current(copy));
  EXPECT_TRUE(is_current(*held));

  set_services(closing_when([] { return true; }));
  EXPECT_EQ(arm_refusal(*held), "closing");
  // If the closing question itself throws, the arm is still admitted; a broken callback must not
  // block every test.
  set_services(closing_when([]() -> bool { throw std::runtime_error("no gate"); }));
  EXPECT_EQ(arm_refusal(*held), "");  // a failure to ask is not closing
  set_services({});

  core::changegate::register_answer(core::changegate::Answer::service_active, [] { return false; });
  EXPECT_EQ(arm_refusal(*held), "changes_paused");
  core::changegate::register_answer(core::changegate::Answer::service_active, [] { return true; });

  Json moved = held->target;
  // Only the creation time changes and the rest of the target stays the same. That is enough to
  // make it another process, which guards against a restarted game.
  moved["created"] = moved["created"].get<double>() + 1.0;
  held->target = moved;
  EXPECT_EQ(arm_refusal(*held), "game_changed");
  // Without a target there is nothing to compare with the running game, and that refuses the arm
  // instead of letting it through.
  held->target = nullptr;
  EXPECT_EQ(arm_refusal(*held), "game_changed");
  hold_for_testing(nullptr);
  // The target is still null, yet the answer is not_a_test: whether the session is current is
  // decided before the game is looked at.
  EXPECT_EQ(arm_refusal(*held), "not_a_test");
}

}  // namespace
}  // namespace tavrin::gpu::frame_cap_test
