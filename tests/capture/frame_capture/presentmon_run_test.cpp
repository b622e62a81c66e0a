// The timed capture against the frame-capture tool's stand-in: availability,
// the window and the tool's command line, the permission checks, every way
// the tool's output or run can fail a window, and what a success publishes.
#include "capture/presentmon_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/presentmon.h"
#include "capture/presentmon_owned.h"
#include "capture/tool_pin.h"
#include "core/measure_state.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "observe/capture_policy.h"
#include "support/frame_capture.h"
#include "tavrin/platform/sim/frames_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::capture {
namespace {

namespace pmc = platform::sim::presentmon_control;
namespace sim = platform::sim;
using testing::fast_runtime;
using testing::kGameName;
using testing::kGamePid;

class TimedCaptureTest : public testing::FrameCaptureTest {
 protected:
  // Every window here is timed on the fast clock; the platform's monotonic
  // clock, which dates the anti-cheat assessment behind each permission, holds.
  void SetUp() override {
    // The simulated system has to stand before the clock is held, and TearDown undoes the two in
    // reverse order. That is why held_ is an optional and not a plain member.
    FrameCaptureTest::SetUp();
    held_.emplace();
  }
  void TearDown() override {
    held_.reset();
    FrameCaptureTest::TearDown();
  }
  std::optional<testing::HoldMonotonic> held_;
  // The default of 5 seconds is also the shortest window clamp_window gives, so the tests that use
  // it run the shortest capture.
  CaptureRequest request(double seconds = 5) {
    CaptureRequest rq;
    rq.seconds = seconds;
    rq.process = kGameName;
    return rq;
  }
  std::vector<sim::ToolCall> presentmon_calls() {
    std::vector<sim::ToolCall> out;
    // The simulator records calls of other tools in the same list, so counts must be taken after
    // this filter.
    for (auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "presentmon") out.push_back(c);
    return out;
  }
  // The capture id of the latest published window (the caches live as long
  // as the test program).
  static std::optional<Json> latest_id() {
    // Earlier tests may have published a window, so callers compare the id before and after a run
    // instead of expecting none.
    const auto m = latest_metrics();
    return m ? std::optional<Json>((*m)["capture_id"]) : std::nullopt;
  }
  // Nothing left behind: no output file, no registered collector.
  void expect_clean() {
    EXPECT_TRUE(capture_files().empty());
    EXPECT_TRUE(pending().empty());
  }
};

TEST_F(TimedCaptureTest, AvailabilityAnswersEachReasonAndLooksAgainOnEveryCall) {
  EXPECT_TRUE(availability().available);
  EXPECT_FALSE(availability().reason);

  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  Availability a = availability();
  EXPECT_FALSE(a.available);
  // Lacking elevation and lacking the tool are separate answers: the binary is still reported as
  // present, so the user is told the right thing to change.
  EXPECT_TRUE(a.has_binary);
  EXPECT_EQ(a.reason, std::optional<std::string>(kNotAdminReason));
  // capture() makes the same check itself, so a caller that skipped availability() still gets a
  // refusal with the same reason.
  const CaptureResult r = capture(request(), fast_runtime());
  EXPECT_FALSE(r.captured);
  EXPECT_EQ(r.reason, kNotAdminReason);
  EXPECT_EQ(r.to_json()["is_admin"], false);
  EXPECT_EQ(r.to_json()["has_binary"], true);
  ASSERT_TRUE(sim::set_elevated(sim().root(), true));
  EXPECT_TRUE(availability().available);

  // The right size with another digest is no tool.
  const std::string tool = pmc::tool_path(sim().root());
  const std::string folder = platform::winpath::parent(tool);
  std::string bytes = core::safe_delete::read_file_within(tool, folder, std::nullopt, 1u << 30);
  const std::string original = bytes;
  // Flips bits of one byte in the middle. XOR with a non-zero value always changes the byte and
  // the length stays the same, so a check of the size alone would let this file pass.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  core::safe_write::write_bytes(tool, bytes);
  a = availability();
  EXPECT_FALSE(a.has_binary);
  EXPECT_EQ(a.reason, std::optional<std::string>(kNoBinaryReason));
  core::safe_write::write_bytes(tool, original);
  // Restoring the bytes is enough to make the tool available again, which shows that the failed
  // answer was not remembered.
  EXPECT_TRUE(availability().available);

  ASSERT_EQ(pmc::make_tools_folder_user_writable(sim().root()), platform::err::success);
  // The bytes are right again, yet a tool in a folder that users can write to counts as no tool,
  // since it could be replaced after the check.
  EXPECT_EQ(availability().reason, std::optional<std::string>(kNoBinaryReason));
  EXPECT_EQ(capture(request(), fast_runtime()).to_json()["has_binary"], false);
}

TEST_F(TimedCaptureTest, TheWindowIsClampedToWholeSecondsAndTheToolGetsExactlyItsArguments) {
  // Fractions are cut and not rounded, so 12.9 gives 12; values below 5, negative ones included,
  // become 5, and 1000 becomes 300.
  for (auto [in, out] : std::vector<std::pair<double, int>>{{1, 5}, {1000, 300}, {12.9, 12}, {5, 5}, {-3, 5}})
    EXPECT_EQ(clamp_window(in), out) << in;

  const CaptureResult r = capture(request(12.9), fast_runtime());
  ASSERT_TRUE(r.captured) << r.reason;
  // The answer carries the clamped length, not the 12.9 that was asked for.
  EXPECT_EQ(r.duration_s, 12.0);
  const auto calls = presentmon_calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& a = calls[0].args;
  // An ASSERT, because the fixed positions 3 and 7 are read next.
  ASSERT_EQ(a.size(), 12u);
  // The file and session names are not known beforehand. They are taken from the call, checked for
  // their form, and then put into the expected list so that the whole command line can be compared
  // exactly.
  const std::string file = a[3];
  EXPECT_TRUE(platform::winpath::filename(file).starts_with(
      "__tavrin_pm_" + std::to_string(platform::processes().current_process_id()) + "_"));
  EXPECT_EQ(platform::winpath::parent(file),
            platform::winpath::join(core::recovery_store::directory(false), kCaptureFolder));
  const std::string session = a[7];
  EXPECT_TRUE(valid_session_name(session)) << session;
  // The request gave only a process name, yet the tool is told one process id, so another process
  // of that name would not be recorded.
  EXPECT_EQ(a, (std::vector<std::string>{"--timed", "12", "--output_file", file, "--no_console_stats",
                                         "--terminate_after_timed", "--session_name", session,
                                         "--qpc_time_ms", "--track_frame_type", "--process_id", "8344"}));
  // The pinned environment, not this program's.
  for (const std::string& e : calls[0].environment) EXPECT_FALSE(e.starts_with("TAVRIN_")) << e;
  expect_clean();
}

TEST_F(TimedCaptureTest, ASuccessAnswersAQualifiedWindowOfEitherSchemaAndPublishesIt) {
  struct Case {
    const char* what;
    pmc::Columns columns;
    bool lf;
  };
  std::vector<double> fps;
  for (const Case& c : {Case{"2.x crlf", pmc::Columns::v2, false}, Case{"2.x lf", pmc::Columns::v2, true},
                        Case{"1.x crlf", pmc::Columns::v1, false}, Case{"1.x lf", pmc::Columns::v1, true}}) {
    SCOPED_TRACE(c.what);
    // Starts from the fixture's output each time, so the cases differ in schema and line ends and
    // not in their frames.
    pmc::Output o = output_;
    o.columns = c.columns;
    o.lf_line_ends = c.lf;
    set_output(o);
    const CaptureResult r = capture(request(), fast_runtime());
    ASSERT_TRUE(r.captured) << r.reason;
    const Json j = r.to_json();
    EXPECT_EQ(j["source"], "timed");
    EXPECT_EQ(j["duration_s"], 5.0);
    EXPECT_EQ(j["process"], kGameName);
    EXPECT_EQ(r.capture_id.size(), 32u);
    // Seconds since the Unix epoch: 1.6e9 falls in 2020, which a value taken from a clock counting
    // from zero would not reach.
    EXPECT_GT(r.captured_at, 1.6e9);
    EXPECT_TRUE(std::is_sorted(r.columns_available.begin(), r.columns_available.end()));
    // The frame type is listed for the 2.x columns only; a 1.x window must qualify without it.
    EXPECT_EQ(std::count(r.columns_available.begin(), r.columns_available.end(), "frame_type"),
              c.columns == pmc::Columns::v2 ? 1 : 0);
    EXPECT_TRUE(is_qualified(r.metrics)) << r.metrics.dump(1);
    EXPECT_EQ(r.metrics["capture_id"], r.capture_id);
    EXPECT_EQ(r.metrics["event_clock_diagnostic"]["status"], "observed");
    // Publishing is checked through the cache that other code reads, and not just through the
    // answer: both must name the same capture.
    const auto latest = latest_metrics();
    ASSERT_TRUE(latest);
    EXPECT_EQ((*latest)["capture_id"], r.capture_id);
    fps.push_back(r.metrics["fps_avg"].get<double>());
    expect_clean();
  }
  // The same frames give the same statistics whatever the schema or line end.
  for (double f : fps) EXPECT_DOUBLE_EQ(f, fps.front());
}

TEST_F(TimedCaptureTest, AMissingOptionalColumnLeavesItsKeysAbsent) {
  pmc::Output o = output_;
  o.dropped_columns = {"MsUntilDisplayed"};
  set_output(o);
  const CaptureResult r = capture(request(), fast_runtime());
  ASSERT_TRUE(r.captured) << r.reason;
  EXPECT_EQ(std::count(r.columns_available.begin(), r.columns_available.end(), "until_displayed_ms"), 0);
  // No key of the statistics may mention the dropped column. A null or zero in its place could be
  // taken for a measurement.
  for (const auto& [k, v] : r.metrics.items()) EXPECT_EQ(k.find("until_displayed"), std::string::npos) << k;
}

TEST_F(TimedCaptureTest, BadOutputOrABadRunFailsTheWholeWindowAndPublishesNothing) {
  // One way for a window to fail. Each case expects its own reason, so a run that fails for some
  // other cause does not pass unnoticed.
  struct Case {
    const char* what;
    pmc::Faults faults;
    bool decimal_comma = false;
    std::string reason;
    double scale = testing::FastClock{}.scale;  // a slower pace gives a flood time to be written
  };
  // Applies a small setter to default faults, so each case below states just what it breaks.
  const auto faults = [](auto set) {
    pmc::Faults f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"a blank line", faults([](pmc::Faults& f) { f.blank_line_after = 50; }), false,
       "Malformed or foreign frame rows were received."},
      {"a row of another pid", faults([](pmc::Faults& f) {
         f.foreign_pid = 4242;
         // Every other row belongs to the right process; the occasional foreign one still fails
         // the window instead of being skipped.
         f.foreign_every = 100;
       }),
       false, "Malformed or foreign frame rows were received."},
      {"another application name", faults([](pmc::Faults& f) {
         f.renamed_to = "Other.exe";
         // The name changes part of the way through, after good rows have been accepted, and those
         // are not kept as a shorter window.
         f.rename_after = 100;
       }),
       false, "Malformed or foreign frame rows were received."},
      {"localized numbers", {}, true, "Malformed or foreign frame rows were received."},
      {"more rows than the budget", faults([](pmc::Faults& f) { f.flood_rows = 20001; }), false,
       "The frame window exceeded the bounded collection budget.", 2.0},
      {"a header that is no record", faults([](pmc::Faults& f) { f.unparsable_header = true; }), false,
       "The helper returned no usable frame header."},
      {"no frame time column", faults([](pmc::Faults& f) { f.no_frame_time_column = true; }), false,
       "The helper returned no usable frame header."},
      {"a non-zero exit", faults([](pmc::Faults& f) { f.exit_code = 3; }), false,
       "The frame helper did not exit successfully."},
      {"a hung tool", faults([](pmc::Faults& f) { f.hang = true; }), false,
       "The frame helper exceeded its completion deadline."},
  };
  // Taken before the first case, so the check in the loop also shows that no case published
  // anything for a later one to inherit.
  const auto before = latest_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pmc::set_faults(sim().root(), c.faults);
    pmc::Output o = output_;
    o.decimal_comma = c.decimal_comma;
    // The tool's pace and the runtime's clock below take the same scale. With different ones the
    // tool would finish early or run into the deadline for no fault of its own.
    o.speed = c.scale;
    set_output(o);
    CaptureRuntime rt = fast_runtime(testing::FastClock{c.scale});
    // Only the hung tool waits the deadline out; two real seconds of it.
    if (c.faults.hang) rt.deadline_slack_s = 2.0 * c.scale;
    const CaptureResult r = capture(request(), rt);
    EXPECT_FALSE(r.captured);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(latest_id(), before);
    // Repeated for every failure, the hung tool included: the output file and the collector's
    // registration must go on the error paths too.
    expect_clean();
  }
}

TEST_F(TimedCaptureTest, APermissionThatCannotNameOneVerifiedTargetRefusesBeforeAnySpawn) {
  // A second process of the game's name: the permission resolves no one target.
  sim::SimProcess twin;
  // The same name under another path. A name that fits two processes must not be settled by
  // picking one of them.
  twin.name = kGameName;
  twin.image_path = "C:\\Games\\Twin\\SkylineRally.exe";
  const std::uint32_t twin_pid = sim::add_process(sim().root(), twin);
  CaptureResult r = capture(request(), fast_runtime());
  EXPECT_FALSE(r.captured);
  EXPECT_TRUE(r.policy_blocked);
  // The twin has to go, or the cases below could be refused because of it and not for their own
  // reason.
  ASSERT_TRUE(sim::end_process(sim().root(), twin_pid));

  // Complete in form, with a target and an allowing flag, but written by hand. It must fail
  // verification like any other document the policy code did not make.
  const Json hand_built = {{"allowed", true},
                           {"mode", "no_kernel_ac"},
                           {"reason", "ok"},
                           {"target",
                            {{"pid", kGamePid},
                             {"created", 1.7e9},
                             {"name", "skylinerally.exe"},
                             {"path", "c:\\games\\skylinerally.exe"}}}};
  // An assessment that finds nothing against capturing. It names no process, so the policy made
  // from it can allow a capture but not say of what.
  const Json clean_assessment = {{"scope", "game"},
                                 {"detected", Json::array()},
                                 {"kernel_anticheat", false},
                                 {"assessment_complete", true},
                                 {"assessed_at", monotonic_seconds()}};
  struct Case {
    const char* what;
    PolicySource policy;
  };
  const std::vector<Case> cases = {
      {"unverified", [&](const auto&, const Json&) { return hand_built; }},
      {"denied", [](const auto&,
                    const Json&) { return observe::capture_policy_for_target(std::string("r5apex.exe")); }},
      // Assessed at each call: a loaded host can take longer than an
      // assessment stays current between the cases.
      {"target-less",
       [&](const auto&, const Json&) {
         Json fresh = clean_assessment;
         fresh["assessed_at"] = monotonic_seconds();
         return observe::presentmon_capture_policy(fresh);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureRuntime rt = fast_runtime();
    rt.policy = c.policy;
    r = capture(request(), rt);
    EXPECT_FALSE(r.captured);
    EXPECT_TRUE(r.policy_blocked);
    EXPECT_FALSE(r.reason.empty());
  }
  // Guards the index used just below: cases[2] has to stay the target-less one, so a new case
  // belongs after it.
  EXPECT_EQ(cases.size(), 3u);
  CaptureRuntime rt = fast_runtime();
  rt.policy = cases[2].policy;
  // The loop accepts any non-empty reason; this shows that the target-less policy is stopped for
  // its missing target and not earlier.
  EXPECT_EQ(capture(request(), rt).reason, "No exact target identity.");
  EXPECT_TRUE(presentmon_calls().empty());

  // An experiment's game that was replaced.
  CaptureRequest rq = request();
  // The pid and name are those of the running game, but the creation time is not. A pid can be
  // reused, so it does not identify a process by itself.
  rq.expected_target =
      Json{{"pid", kGamePid},
           {"created", 1.0},
           {"name", "skylinerally.exe"},
           {"path", "c:\\program files (x86)\\steam\\steamapps\\common\\skyline rally\\skylinerally.exe"}};
  EXPECT_EQ(capture(rq, fast_runtime()).reason, "The experiment game exited or was replaced.");
  EXPECT_TRUE(presentmon_calls().empty());
}

TEST_F(TimedCaptureTest, ACancelDuringTheRunStillCleansTheToolAndItsFileUp) {
  pmc::Output o = output_;
  // At the fast pace the tool could finish before the cancel arrives; in real time the stop lands
  // in the middle of the run.
  o.speed = 1;  // a real five seconds
  set_output(o);
  std::stop_source cancel;
  CaptureRequest rq = request();
  rq.cancel = cancel.get_token();
  CaptureRuntime rt = fast_runtime();
  // Keeps a copy of the original wait, because the next assignment replaces it and the wrapper
  // still has to call it.
  const auto wait = rt.wait_child;
  bool measuring_seen = false;
  rt.wait_child = [&](const platform::ProcessHandle& child, double s) {
    // Read from inside the run, the one place where the measuring flag can be seen on. The check
    // after capture() shows that a cancelled run turns it off again.
    measuring_seen = core::measure_state::snapshot().measuring;
    // Cancelled once the tool runs its trace session.
    const auto calls = testing::wait_for_tool_calls(sim().root(), "presentmon", 1);
    // Argument 7 is the session name, as in the command line test above. An open trace under that
    // name means the tool is really collecting; the size check keeps the index in range.
    if (!calls.empty() && calls[0].args.size() > 7 && !trace_closed(calls[0].args[7])) cancel.request_stop();
    return wait(child, s);
  };
  const CaptureResult r = capture(rq, rt);
  EXPECT_FALSE(r.captured);
  EXPECT_EQ(r.reason, "The capture was cancelled.");
  EXPECT_TRUE(measuring_seen);
  EXPECT_FALSE(core::measure_state::snapshot().measuring);
  expect_clean();
}

// A play session whose state the test can change while it is installed. Its id must equal the
// request's session id and its target the one in the policy; the test then varies watching_ alone.
class FakeSession : public PlaySessionView {
 public:
  bool watching() const override { return watching_; }
  std::optional<std::string> session_id() const override { return id; }
  std::optional<std::uint32_t> active_game_pid() const override { return kGamePid; }
  Json session_target() const override { return target; }
  bool watching_ = true;
  std::optional<std::string> id = "play-1";
  Json target;
};

TEST_F(TimedCaptureTest, ASessionBoundWindowIsCommittedOnlyWhileItsSessionRuns) {
  const Json policy = observe::capture_policy_for_target(std::string(kGameName));
  auto view = std::make_shared<FakeSession>();
  // Takes the target from the policy code for the running game, so the two describe the same
  // process and a mismatch there cannot cause the refusals below.
  view->target = policy["target"];
  CaptureRequest rq = request();
  rq.session_id = "play-1";

  const auto published = latest_id();
  // No engine: never committed.
  EXPECT_EQ(capture(rq, fast_runtime()).reason, "Collection was invalidated before publication.");
  // Installing a view returns the previous one, which is put back at the end. The view outlives
  // the test otherwise and would decide about later windows.
  const auto before = set_play_session_view(view);
  view->watching_ = false;  // the session ended
  EXPECT_EQ(capture(rq, fast_runtime()).reason, "Collection was invalidated before publication.");
  EXPECT_EQ(latest_id(), published);
  view->watching_ = true;
  // Nothing but watching_ has changed since the refused run, so the running session is what lets
  // this window be committed.
  const CaptureResult r = capture(rq, fast_runtime());
  // An EXPECT and not an ASSERT: a failure here must not skip the line that restores the previous
  // view.
  EXPECT_TRUE(r.captured) << r.reason;
  set_play_session_view(before);
  expect_clean();
}

TEST_F(TimedCaptureTest, AVerificationWindowAnswersItsMetricsAndRefreshesNoCache) {
  const auto before = latest_id();
  CaptureRequest rq = request();
  rq.verification = true;
  const CaptureResult r = capture(rq, fast_runtime());
  ASSERT_TRUE(r.captured) << r.reason;
  // The metrics are marked as verification evidence, so a reader can tell them from an ordinary
  // window even though both come from the same capture path.
  EXPECT_EQ(r.metrics["evidence_kind"], "verification");
  EXPECT_EQ(latest_id(), before);
}

TEST_F(TimedCaptureTest, TheObserverSeesTheStageAndOneWindowAfterTheCommit) {
  benchmark_observer::BenchmarkObserver observer;
  CaptureRequest rq = request();
  // Passed as a plain pointer to a local, which stays alive until after the capture and the
  // checks.
  rq.observer = &observer;
  const CaptureResult r = capture(rq, fast_runtime());
  ASSERT_TRUE(r.captured) << r.reason;
  const std::vector<Json> windows = observer.presentmon_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["capture_id"], r.capture_id);
  EXPECT_EQ(windows[0]["stage"], "presentmon_capture");
  EXPECT_EQ(windows[0]["source"], "timed");
  // The observer holds the same metrics as the answer, not a second calculation that might differ.
  EXPECT_EQ(windows[0]["metrics"], r.metrics);
}

TEST_F(TimedCaptureTest, FilesAnEarlierRunLeftAreRemovedBeforeTheFirstRun) {
  const std::string folder = capture_directory();
  // Built like the tool's own output names, with a prefix, a pid and hex digits, but with a pid
  // from an earlier run.
  const std::string stale = platform::winpath::join(folder, "__tavrin_pm_4000_" + testing::hex32(7) + ".csv");
  const std::string other = platform::winpath::join(folder, "notes.txt");
  core::safe_write::write_bytes(stale, "x");
  core::safe_write::write_bytes(other, "x");
  ASSERT_TRUE(capture(request(), fast_runtime()).captured);
  // The list shows two things at once: the stale file and this run's own output are gone, while a
  // file whose name does not fit the pattern is left alone.
  EXPECT_EQ(capture_files(), std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace tavrin::capture
