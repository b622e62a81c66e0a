// Internal to the sim backend: the frames a simulated process presents. A
// process of the table carries its frame model in its record ("frames"); the
// stand-in of the frame-capture tool walks the model's sequence to write one
// row per frame. The sequence depends on nothing but the model, so the same
// seed always presents the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "tavrin/platform/sim/frames_control.h"

namespace tavrin::platform::sim {

// The record form of a model, and back: keys a record leaves out keep their
// defaults; nullopt for anything but an object, and for a model that could
// present nothing (a frame time that is not positive, no swap chain).
nlohmann::json frame_model_json(const FrameModel& m);
std::optional<FrameModel> frame_model_from(const nlohmann::json& j);

// One present, as the frame-capture tool measures it (times in milliseconds).
struct PresentedFrame {
  std::size_t chain = 0;  // index into the model's swap chains
  double start_s = 0.0;   // when the frame's CPU work began, since presenting began
  double frame_ms = 0.0;  // since the chain's previous present
  double cpu_busy_ms = 0.0;
  double cpu_wait_ms = 0.0;
  double gpu_busy_ms = 0.0;
  double gpu_wait_ms = 0.0;
  double gpu_time_ms = 0.0;
  double gpu_latency_ms = 0.0;
  double in_present_api_ms = 0.0;
  double render_present_latency_ms = 0.0;
  double display_interval_ms = 0.0;
  std::optional<double> until_displayed_ms;  // nothing for a frame never displayed
  double input_latency_ms = 0.0;
  double click_latency_ms = 0.0;
  double animation_error_ms = 0.0;
  bool generated = false;  // made by the driver, not the game
};

// The model's presents in order. Under a driver frame cap of `cap_fps`
// (0: none) no frame presents sooner than the cap allows; the GPU does the
// same work per frame, so its busy share falls, and a cap below the game's
// own rate stops its frame queue.
class FrameSequence {
 public:
  explicit FrameSequence(FrameModel model, double cap_fps = 0.0);

  PresentedFrame next();
  const FrameModel& model() const { return model_; }

 private:
  // A uniform value in [0, 1), the next of the seed's stream.
  double uniform();

  FrameModel model_;
  double cap_ms_ = 0.0;  // the shortest frame time the cap allows (0: none)
  bool queue_stopped_ = false;
  std::uint64_t state_;
  double now_s_ = 0.0;        // the time presenting has reached
  std::uint64_t frames_ = 0;  // presents of the first chain so far
  std::uint32_t since_second_ = 0;
  double second_acc_ms_ = 0.0;  // the first chain's time since the second presented
  double next_hitch_s_ = 0.0;
  double next_loading_s_ = 0.0;
};

}  // namespace tavrin::platform::sim
