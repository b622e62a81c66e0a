// A window's frame times over time: the dominant chain's frames in order,
// each with when it ended, the hitch line of the stutter count, and the bound
// on how many are listed.
#include "capture/frame_trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrin::capture {
namespace {

FrameRecord frame(double ms, const char* chain) {
  FrameRecord r;
  r.set_real(FrameKey::frametime_ms, ms);
  if (chain) r.set_text(FrameKey::swap_chain, chain);
  return r;
}

TEST(FrameTrace, ListsTheChainsFramesWithWhenEachEndedAndTheHitchLine) {
  FrameWindow window;
  // The overlay's chain and a frame time of 0 are left out; one 28 ms frame
  // among 10 ms ones is past the line.
  for (double ms : {10.0, 10.0, 0.0, 28.0, 10.0}) window.push_back(frame(ms, "0xA"));
  window.push_back(frame(3.0, "0xB"));
  const core::Json t = frame_trace(window, std::string("0xA"));
  EXPECT_EQ(t["frame_ms"], (core::Json{10.0, 10.0, 28.0, 10.0}));
  EXPECT_EQ(t["t_s"], (core::Json{0.01, 0.02, 0.048, 0.058}));
  EXPECT_EQ(t["hitch_ms"], 20.0);
  EXPECT_EQ(t["frames"], 4);
  EXPECT_EQ(t["shown"], 4);

  // Without a chain every frame counts, as the window's metrics read it.
  EXPECT_EQ(frame_trace(window, std::nullopt)["frames"], 5);
}

TEST(FrameTrace, ListsAtMostTheBoundAndCountsTheRest) {
  FrameWindow window;
  for (int i = 0; i < 30; ++i) window.push_back(frame(16.0, nullptr));
  const core::Json t = frame_trace(window, std::nullopt, 25);
  EXPECT_EQ(t["frame_ms"].size(), 25u);
  EXPECT_EQ(t["shown"], 25);
  EXPECT_EQ(t["frames"], 30);

  const core::Json none = frame_trace(FrameWindow(), std::nullopt);
  EXPECT_EQ(none["frame_ms"], core::Json::array());
  EXPECT_EQ(none["hitch_ms"], nullptr);
}

}  // namespace
}  // namespace tavrin::capture
