/*
 * Tests how a capture policy limits what may be said about frames. A policy document goes through
 * decide_mode to become a mode, and the later tests put such a mode into a FrameState by hand and
 * read the validation verdict, the user-facing text, the capability list and the detected events
 * from it. The policy test compares reasons with the policy code's own output instead of fixed
 * strings. The event test keeps one window and changes one switch at a time, so each change in the
 * answer has a single cause.
 */
#include "capture/diagnose_only.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "observe/capture_policy.h"
#include "support/sim_fixture.h"

namespace tavrin::capture::diagnose_only {
namespace {

class DiagnoseOnlyTest : public testing::SimTest {};

TEST_F(DiagnoseOnlyTest, OnlyAGenuineAllowingPolicyGivesTheFullMode) {
  const ModeDecision none = decide_mode(Json());
  EXPECT_EQ(none.mode, MODE_DIAGNOSE_ONLY);
  // The expected text comes from the verifier itself, so rewording it there does not break this
  // test; what is held fixed is that decide_mode passes the reason on unchanged.
  EXPECT_EQ(none.reason, observe::verify_capture_policy(Json()).second.value());

  // The document says allowed, but the policy code did not make it. The mode has to follow the
  // verification result and not the flag, or any caller could write itself the full mode.
  Json hand_built{{"allowed", true}, {"reason", "trust me"}};
  const ModeDecision forged = decide_mode(hand_built);
  EXPECT_FALSE(forged.allowed);
  EXPECT_EQ(forged.mode, MODE_DIAGNOSE_ONLY);
  EXPECT_EQ(forged.reason, observe::verify_capture_policy(hand_built).second.value());

  const Json deny = observe::presentmon_capture_policy(Json::object());
  // A refusal can be genuine too: verification succeeds here, so the reason must come from the
  // policy's own field and not from the verifier.
  ASSERT_TRUE(observe::verify_capture_policy(deny).first);
  const ModeDecision refused = decide_mode(deny);
  EXPECT_EQ(refused.mode, MODE_DIAGNOSE_ONLY);
  EXPECT_EQ(refused.reason, deny["reason"]);

  const ModeDecision allowed =
      decide_mode(observe::mint_supervised_test_policy("operator watching the title run"));
  EXPECT_TRUE(allowed.allowed);
  EXPECT_EQ(allowed.mode, MODE_FULL);
  EXPECT_FALSE(allowed.reason.empty());
}

TEST(DiagnoseOnly, TheVerdictNeverAllowsAClaimAndNamesTheRootObstacle) {
  struct Case {
    FrameState state;
    std::string reason_start;
    bool frames_available;
    const char* headline;
  } cases[] = {
      {{MODE_DIAGNOSE_ONLY, "no policy", true, true, std::nullopt, 500},
       "DIAGNOSE-ONLY: frame capture is not permitted on this title — no policy. System telemetry",
       false,
       DIAGNOSE_ONLY_HEADLINE},
      {{MODE_FULL, std::nullopt, false, false, std::nullopt, 0},
       "no frame stream is running — frame streaming has not started",
       false,
       "Waiting for frames"},
      {{MODE_FULL, std::nullopt, true, false, "tool exited", 100},
       "The frame collector is interrupted or unavailable.",
       false,
       "Frame observations unavailable"},
      {{MODE_FULL, std::nullopt, true, true, std::nullopt, 29},
       "only 29 frames buffered; at least 30 are needed before any frame-based claim",
       false,
       "Waiting for frames"},
      {{MODE_FULL, std::nullopt, true, true, std::nullopt, 30},
       NATIVE_VALIDATION_REASON,
       true,
       "Observing frames"},
  };
  // The last two states differ by one frame: 29 is refused as too few, while 30 makes frames
  // available. Even then the verdict converts to false, with NATIVE_VALIDATION_REASON in place of
  // the count.
  for (const Case& c : cases) {
    const ValidationVerdict v = can_validate_improvement(c.state);
    EXPECT_FALSE(static_cast<bool>(v));
    EXPECT_TRUE(v.reason().starts_with(c.reason_start)) << v.reason();
    EXPECT_EQ(v.frames_available(), c.frames_available);
    const Json record = v.record();
    EXPECT_EQ(record["can_validate_improvement"], false);
    EXPECT_EQ(record["mode"], c.state.mode);
    EXPECT_EQ(record["requires"], DEFAULT_REQUIRES);
    const Json face = user_facing(c.state);
    EXPECT_EQ(face["headline"], c.headline);
    EXPECT_EQ(face["claims_verified_improvement"], false);
    EXPECT_EQ(face["can_validate_improvement"], false);
  }
  // A verdict without a reason cannot be built, so code that shows a refusal has text to show.
  EXPECT_THROW(ValidationVerdict(false, "", MODE_FULL, false), std::invalid_argument);
}

TEST(DiagnoseOnly, CapabilitiesListWhatFramesAloneGive) {
  const Json lost = capabilities({MODE_DIAGNOSE_ONLY, "denied", false, false, std::nullopt, 0});
  EXPECT_EQ(lost["lost"].size(), 6u);
  EXPECT_EQ(lost["retained"].size(), 8u);
  EXPECT_EQ(lost["lost_reason"], "denied");
  EXPECT_EQ(lost["frame_capture"]["permitted"], false);
  EXPECT_EQ(lost["frame_capture"]["reason"], "denied");

  // With a sixth-field count of 0 nothing is lost here, so the lists follow the mode and not the
  // number of frames. The reported reason is the fifth value, "ok"; above, where that was empty,
  // it was the mode's own "denied".
  const Json full = capabilities({MODE_FULL, "allowed", true, true, "ok", 0});
  EXPECT_TRUE(full["lost"].empty());
  EXPECT_TRUE(full["lost_reason"].is_null());
  EXPECT_EQ(full["frame_capture"]["streaming"], true);
  EXPECT_EQ(full["frame_capture"]["reason"], "ok");
}

// Smooth 16.7 ms frames on the QPC clock from 1000 ms with one 80 ms hitch.
std::vector<FrameRecord> frames_with_a_hitch() {
  std::vector<FrameRecord> out;
  double at = 1000.0;
  for (int i = 0; i < 100; ++i) {
    const double t = i == 99 ? 80.0 : 16.7;
    FrameRecord r;
    r.set_real(FrameKey::frametime_ms, t);
    // The stamp is taken before the frame's own time is added: 1000.0, then 1016.7, and 2653.3 for
    // the last frame, which is the 80 ms one.
    r.set_real(FrameKey::qpc_ms, at);
    out.push_back(r);
    at += t;
  }
  return out;
}

TEST(DiagnoseOnly, WithoutFrameDiagnosticsNoFrameEpisodeIsReportedOrMerged) {
  const auto frames = frames_with_a_hitch();
  EventWindow w;
  // All 100 frames are counted and the stream fields are true, so the missing episodes below come
  // from the mode and not from a shortage of data.
  w.state = {MODE_DIAGNOSE_ONLY, "denied", true, true, std::nullopt, frames.size()};
  w.frames = frames;
  const Json denied = detect_events(w);
  EXPECT_EQ(denied["diagnose_only"], true);
  // Null says the frames were not judged, where an empty array would read as judged and found
  // smooth. The merged list below stays an array.
  EXPECT_TRUE(denied["frames"]["episodes"].is_null());
  EXPECT_EQ(denied["frames"]["reason"], "denied");
  EXPECT_EQ(denied["frames"]["suppressed_types"],
            Json::array({"loading_transition", "single_hitch", "sustained_degradation"}));
  EXPECT_TRUE(denied["episodes"].empty());
  EXPECT_EQ(denied["validation"]["can_validate_improvement"], false);
  EXPECT_TRUE(denied["system"].is_object());

  // Full mode alone is not enough: frame_diagnostics is still unset, and the reason moves from the
  // policy's text to that requirement.
  w.state.mode = MODE_FULL;
  const Json waiting = detect_events(w);
  EXPECT_EQ(waiting["frames"]["reason"], DIAGNOSTICS_REQUIRED);

  w.frame_diagnostics = true;
  const Json full = detect_events(w);
  EXPECT_EQ(full["frames"]["available"], true);
  // The same frames now give one episode, in the merged list and in the summary count alike.
  ASSERT_EQ(full["episodes"].size(), 1u);
  EXPECT_EQ(full["episodes"][0]["type"], "single_hitch");
  EXPECT_EQ(full["summary"]["total_episodes"], 1);
}

}  // namespace
}  // namespace tavrin::capture::diagnose_only
