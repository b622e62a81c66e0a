// Paired captures for the frame cap's evidence gate: one pair of chosen
// values, three pairs that win, the smallest noise floors, and a passing gate
// file recorded for this simulated PC. Header only, for the test programs
// that link the GPU library.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/changegate.h"
#include "core/safe_write.h"
#include "gpu/frame_cap_gate.h"
#include "gpu/frame_cap_test.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::testing {

using FrameCapJson = gpu::frame_cap::Json;

// The smallest floors a gate file may carry.
inline const FrameCapJson kFrameCapFloors = {
    {"click_latency_p95_ms", 0.5}, {"gpu_latency_avg_ms", 0.25}, {"fps_p1", 1.0}};

// One pair: the cap-off arm busy `busy`, click latency off/on and 1 % lows
// off/on (null leaves the metric out); GPU latency 6 ms off, 5 ms on.
inline FrameCapJson frame_cap_pair(FrameCapJson busy, FrameCapJson click_off, FrameCapJson click_on,
                                   FrameCapJson p1_off = 100.0, FrameCapJson p1_on = 100.0) {
  FrameCapJson off = {{"fps_avg", 160.0}, {"gpu_latency_avg_ms", 6.0}};
  FrameCapJson on = {{"fps_avg", 141.0}, {"gpu_latency_avg_ms", 5.0}, {"gpu_busy_ratio", 0.8}};
  if (!busy.is_null()) off["gpu_busy_ratio"] = busy;
  if (!click_off.is_null()) off["click_latency_p95_ms"] = click_off;
  if (!click_on.is_null()) on["click_latency_p95_ms"] = click_on;
  if (!p1_off.is_null()) off["fps_p1"] = p1_off;
  if (!p1_on.is_null()) on["fps_p1"] = p1_on;
  return FrameCapJson{{"off", off}, {"on", on}};
}

// Three GPU-bound pairs that win by 1 ms on click latency.
inline FrameCapJson frame_cap_winning_pairs() {
  return FrameCapJson::array(
      {frame_cap_pair(0.95, 20.0, 19.0), frame_cap_pair(0.96, 21.0, 20.0), frame_cap_pair(0.97, 20.0, 19.0)});
}

// A passing gate file for `cap` on this PC (its adapter and driver from
// nvidia-smi), where this process keeps it; the record as written.
inline FrameCapJson record_frame_cap_win(const FrameCapJson& cap = 141) {
  return gpu::frame_cap::record_gate(frame_cap_winning_pairs(), kFrameCapFloors, "game.exe", std::nullopt,
                                     cap);
}

// The remote configuration's service switch answered as on for the life of
// the scope, so the guided test's arm may be admitted.
struct ServiceSwitchOn {
  ServiceSwitchOn() {
    core::changegate::register_answer(core::changegate::Answer::service_active, [] { return true; });
  }
  ~ServiceSwitchOn() { core::changegate::register_answer(core::changegate::Answer::service_active, nullptr); }
  ServiceSwitchOn(const ServiceSwitchOn&) = delete;
  ServiceSwitchOn& operator=(const ServiceSwitchOn&) = delete;
};

// Starts `name` from a game folder that exists on the simulated disk, so a
// capture permission can assess it; its pid.
inline std::uint32_t run_capturable_game(const std::string& root, const std::string& name,
                                         const std::string& folder = "C:\\Games\\Test") {
  const std::string path = folder + "\\" + name;
  core::safe_write::write_bytes(path, "MZ", core::safe_write::Fsync::off, true);
  platform::sim::SimProcess p;
  p.name = name;
  p.image_path = path;
  return platform::sim::add_process(root, p);
}

// Makes a guided test of `cap` on the live process `game` the running test,
// its target admitted as the preflight admits it; the session it holds.
inline std::shared_ptr<gpu::frame_cap_test::Session> hold_frame_cap_test(const std::string& game,
                                                                         std::int64_t cap = 141) {
  auto session = std::make_shared<gpu::frame_cap_test::Session>();
  session->game = game;
  session->fps = cap;
  session->target = observe::capture_policy_for_target(game).value("target", FrameCapJson(nullptr));
  gpu::frame_cap_test::hold_for_testing(session);
  return session;
}

}  // namespace tavrin::testing
