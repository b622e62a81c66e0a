/*
 * Turns a frame model into a repeatable run of presents and keeps the model in the sim's process
 * table. A model is stored as JSON under a process record's "frames" key, read back and checked,
 * then given to a FrameSequence, whose next() yields one present per call and advances the clock,
 * counters and random state. The randomness comes from one stream started by the seed, so adding,
 * removing or reordering a draw changes the random values that follow.
 */
#include "frame_model.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "sim_tools.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

// splitmix64: a short, well-mixed stream from any seed (0 included).
std::uint64_t frame_mix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The record of a running table process.
json* frame_table_record(json& doc, std::uint32_t pid) {
  // The pointer refers into doc, so it lasts only while doc and its table stay as they are. A
  // record without a pid reads as 0.
  if (!doc.contains("table") || !doc["table"].is_array()) return nullptr;
  for (auto& e : doc["table"])
    if (e.value("pid", 0u) == pid) return &e;
  return nullptr;
}

}  // namespace

// The keys must match those in frame_model_from: one spelt differently would be ignored on reading
// and its default used.
json frame_model_json(const FrameModel& m) {
  return json{{"seed", m.seed},
              {"frame_ms", m.frame_ms},
              {"jitter_ms", m.jitter_ms},
              {"hitch_every_s", m.hitch_every_s},
              {"hitch_ms", m.hitch_ms},
              {"loading_every_s", m.loading_every_s},
              {"loading_ms", m.loading_ms},
              {"swap_chains", m.swap_chains},
              {"second_chain_every", m.second_chain_every},
              {"runtime", m.runtime},
              {"present_mode", m.present_mode},
              {"sync_interval", m.sync_interval},
              {"allows_tearing", m.allows_tearing},
              {"gpu_busy_ratio", m.gpu_busy_ratio},
              {"gpu_wait_ms", m.gpu_wait_ms},
              {"cpu_busy_ratio", m.cpu_busy_ratio},
              {"input_latency_ms", m.input_latency_ms},
              {"queue_latency_ms", m.queue_latency_ms},
              {"queue_gpu_latency_ms", m.queue_gpu_latency_ms},
              {"dropped_every", m.dropped_every},
              {"generated_every", m.generated_every},
              {"generated_type", m.generated_type}};
}

std::optional<FrameModel> frame_model_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  FrameModel m;
  try {
    // value() falls back to the default only for an absent key; a key of an unfit type, null
    // included, throws and rejects the whole model.
    m.seed = j.value("seed", m.seed);
    m.frame_ms = j.value("frame_ms", m.frame_ms);
    m.jitter_ms = j.value("jitter_ms", m.jitter_ms);
    m.hitch_every_s = j.value("hitch_every_s", m.hitch_every_s);
    m.hitch_ms = j.value("hitch_ms", m.hitch_ms);
    m.loading_every_s = j.value("loading_every_s", m.loading_every_s);
    m.loading_ms = j.value("loading_ms", m.loading_ms);
    m.swap_chains = j.value("swap_chains", m.swap_chains);
    m.second_chain_every = j.value("second_chain_every", m.second_chain_every);
    m.runtime = j.value("runtime", m.runtime);
    m.present_mode = j.value("present_mode", m.present_mode);
    m.sync_interval = j.value("sync_interval", m.sync_interval);
    m.allows_tearing = j.value("allows_tearing", m.allows_tearing);
    m.gpu_busy_ratio = j.value("gpu_busy_ratio", m.gpu_busy_ratio);
    m.gpu_wait_ms = j.value("gpu_wait_ms", m.gpu_wait_ms);
    m.cpu_busy_ratio = j.value("cpu_busy_ratio", m.cpu_busy_ratio);
    m.input_latency_ms = j.value("input_latency_ms", m.input_latency_ms);
    m.queue_latency_ms = j.value("queue_latency_ms", m.queue_latency_ms);
    m.queue_gpu_latency_ms = j.value("queue_gpu_latency_ms", m.queue_gpu_latency_ms);
    m.dropped_every = j.value("dropped_every", m.dropped_every);
    m.generated_every = j.value("generated_every", m.generated_every);
    m.generated_type = j.value("generated_type", m.generated_type);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // The negated test refuses NaN too.
  if (!(m.frame_ms > 0.0) || m.swap_chains.empty()) return std::nullopt;
  return m;
}

FrameSequence::FrameSequence(FrameModel model, double cap_fps)
    : model_(std::move(model)), state_(model_.seed) {
  // At cap_fps 50 the shortest frame is 20 ms: a model with frame_ms 10 has its queue stopped, one
  // with frame_ms 25 keeps it.
  if (cap_fps > 0.0) {
    cap_ms_ = 1000.0 / cap_fps;
    queue_stopped_ = cap_ms_ > model_.frame_ms;
  }
  next_hitch_s_ = model_.hitch_every_s;
  next_loading_s_ = model_.loading_every_s;
}

// The top 53 bits, as many as a double holds exactly, scaled by 2^-53; the largest result stays
// just below 1.
double FrameSequence::uniform() { return static_cast<double>(frame_mix64(state_) >> 11) * 0x1.0p-53; }

PresentedFrame FrameSequence::next() {
  PresentedFrame f;
  double work_ms = 0.0;  // the game's own frame time, before the cap holds it
  // Either way around the base: uniform() - 0.5 spans [-0.5, 0.5).
  auto around = [this](double value, double spread) {
    return value * (1.0 + spread * 2.0 * (uniform() - 0.5));
  };
  // With second_chain_every at 3, three presents of the first chain are followed by one of the
  // second.
  const bool second = model_.swap_chains.size() > 1 && model_.second_chain_every > 0 &&
                      since_second_ >= model_.second_chain_every;
  if (second) {
    // A second chain (an overlay, a launcher's window) presents alongside;
    // it takes no frame time of the game's own.
    f.chain = 1;
    f.start_s = now_s_;
    f.frame_ms = second_acc_ms_;
    since_second_ = 0;
    second_acc_ms_ = 0.0;
    f.until_displayed_ms = 0.0;
  } else {
    // With frame_ms 10 and jitter_ms 2 this gives 8 up to 12. The draw is taken even if a loading
    // frame or hitch then replaces the value.
    double ft = model_.frame_ms + model_.jitter_ms * 2.0 * (uniform() - 0.5);
    // Loading wins when both are due; the hitch stays due for a later frame.
    if (model_.loading_every_s > 0.0 && now_s_ >= next_loading_s_) {
      ft = model_.loading_ms;
      next_loading_s_ += model_.loading_every_s;
    } else if (model_.hitch_every_s > 0.0 && now_s_ >= next_hitch_s_) {
      ft = model_.hitch_ms;
      next_hitch_s_ += model_.hitch_every_s;
    }
    // Jitter larger than frame_ms could make the time negative; the floor keeps the clock moving
    // forward.
    ft = std::max(ft, 0.05);
    // Kept before the cap stretches the frame: 10 ms of work under a 20 ms cap with gpu_busy_ratio
    // 0.9 stays about 9 ms busy, not 18.
    work_ms = ft;
    ft = std::max(ft, cap_ms_);
    f.start_s = now_s_;
    f.frame_ms = ft;
    now_s_ += ft / 1000.0;
    ++frames_;
    ++since_second_;
    second_acc_ms_ += ft;
    // frames_ already counts this frame, so a value of 4 marks the 4th, 8th and so on.
    f.generated = model_.generated_every > 0 && frames_ % model_.generated_every == 0;
    // The zero only marks the frame as displayed; the delay is filled in below, once the render
    // latency is known.
    if (!(model_.dropped_every > 0 && frames_ % model_.dropped_every == 0)) f.until_displayed_ms = 0.0;
  }
  const double ft = f.frame_ms;
  const double work = second ? ft : work_ms;
  // The spread could carry a busy time past the frame, so it is held to ft, and the CPU wait is
  // what remains.
  f.cpu_busy_ms = std::min(ft, around(model_.cpu_busy_ratio * work, 0.05));
  f.cpu_wait_ms = std::max(0.0, ft - f.cpu_busy_ms);
  f.gpu_busy_ms = std::min(ft, around(model_.gpu_busy_ratio * work, 0.05));
  f.gpu_wait_ms = std::max(0.0, around(model_.gpu_wait_ms, 0.2));
  f.gpu_time_ms = f.gpu_busy_ms + f.gpu_wait_ms;
  const double queued = queue_stopped_ ? 0.0 : 1.0;
  f.gpu_latency_ms = around(0.6 + 0.05 * ft + queued * model_.queue_gpu_latency_ms, 0.1);
  f.in_present_api_ms = around(0.18, 0.3);
  f.render_present_latency_ms = f.gpu_busy_ms + around(0.8, 0.2);
  f.display_interval_ms = ft;
  if (f.until_displayed_ms) *f.until_displayed_ms = f.render_present_latency_ms + around(1.2, 0.3);
  f.input_latency_ms = around(model_.input_latency_ms + 0.5 * ft + queued * model_.queue_latency_ms, 0.05);
  f.click_latency_ms = f.input_latency_ms + around(1.5, 0.2);
  f.animation_error_ms = 0.04 * (uniform() - 0.5);
  return f;
}

// --- sim control -------------------------------------------------------------------------

std::optional<FrameModel> frame_model(const std::string& root, std::uint32_t pid) {
  json doc = context_for_root(root)->state("processes").read();
  const json* e = frame_table_record(doc, pid);
  if (!e || !e->contains("frames")) return std::nullopt;
  return frame_model_from((*e)["frames"]);
}

// nullopt removes the key, after which frame_model finds no model for the process. An unknown pid
// makes the callback return false.
bool set_frame_model(const std::string& root, std::uint32_t pid, const std::optional<FrameModel>& model) {
  return context_for_root(root)->state("processes").update([&](json& doc) {
    json* e = frame_table_record(doc, pid);
    if (!e) return false;
    if (model)
      (*e)["frames"] = frame_model_json(*model);
    else
      e->erase("frames");
    return true;
  });
}

}  // namespace tavrin::platform::sim
