// Sim control of the frames a simulated process presents: the frame model a
// process of the table carries (the machine profile gives one to its games;
// a test gives one to a process it adds, or changes it later). The same model
// and seed always give the same frames, so a capture of a modelled game can
// be checked row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::sim {

struct FrameModel {
  std::uint64_t seed = 1;
  // Frame time: the base, and a seeded deviation of at most `jitter_ms` either way.
  double frame_ms = 6.944;
  double jitter_ms = 0.3;
  // A hitch of `hitch_ms` once every `hitch_every_s` seconds of presenting (0: none).
  double hitch_every_s = 0.0;
  double hitch_ms = 0.0;
  // A loading gap of `loading_ms` (500 ms and more) once every `loading_every_s` (0: none).
  double loading_every_s = 0.0;
  double loading_ms = 0.0;
  // The swap chains presented to (one or two, as "0x..." addresses). With two,
  // the second presents once after every `second_chain_every` frames of the
  // first, and its frame time is the time since its own last present.
  std::vector<std::string> swap_chains = {"0x000001F4C8D2A3B0"};
  std::uint32_t second_chain_every = 0;
  std::string runtime = "DXGI";
  std::string present_mode = "Hardware: Independent Flip";
  std::uint32_t sync_interval = 0;
  bool allows_tearing = true;
  // Share of each frame's time the GPU and the CPU are busy, the GPU's wait
  // for work, and the input-to-photon latency.
  double gpu_busy_ratio = 0.85;
  double gpu_wait_ms = 0.4;
  double cpu_busy_ratio = 0.6;
  double input_latency_ms = 20.0;
  // What a GPU-bound game adds while it queues frames ahead of the GPU: to
  // its input (and click) latency and to its GPU latency. Both go once a
  // driver frame cap below its own rate stops the queue.
  double queue_latency_ms = 0.0;
  double queue_gpu_latency_ms = 0.0;
  // Every `dropped_every`-th frame is never displayed (0: every one is).
  std::uint32_t dropped_every = 0;
  // Every `generated_every`-th frame is one a driver generated, of this type (0: none).
  std::uint32_t generated_every = 0;
  std::string generated_type = "AMD_AFMF";
};

// The frame model of the running process `pid`; nullopt when it presents
// nothing (or no such process runs).
std::optional<FrameModel> frame_model(const std::string& root, std::uint32_t pid);

// Gives the running process `pid` the model (nullopt: it stops presenting);
// false when no such process runs.
bool set_frame_model(const std::string& root, std::uint32_t pid, const std::optional<FrameModel>& model);

}  // namespace tavrin::platform::sim
