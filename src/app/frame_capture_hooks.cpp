/*
 * Connects the presentmon module's clean-up to start-up and quit; the start-up sweep also
 * registers the adapter that the quit uses later.
 */
#include "app/frame_capture_hooks.h"

#include "capture/presentmon_owned.h"

namespace tavrin::app {

namespace {

void load_frame_capture() {
  static FrameCaptureAdapter adapter;
  update_loaded_services([](ShutdownServices& s) { s.frame_capture = &adapter; });
}

}  // namespace

FrameCaptureSweep frame_capture_startup_sweep() {
  load_frame_capture();
  const capture::StartupSweep sweep = capture::startup_sweep();
  FrameCaptureSweep out;
  out.ran = sweep.summary.swept;
  out.reclaimed = sweep.summary.reclaimed;
  if (!out.ran) out.reason = sweep.summary.reason.value_or("ETW session enumeration unavailable");
  return out;
}

FrameCaptureShutdown::Status FrameCaptureAdapter::cleanup_pending(double timeout_s) {
  const capture::Json s = capture::cleanup_pending(timeout_s);
  Status out;
  // Missing keys read as the unfinished case: an empty answer gives ok false and both pending
  // flags true, so silence is not taken for success.
  out.ok = s.value("ok", false);
  out.cleanup_pending = s.value("cleanup_pending", true);
  out.retained_prior_pending = s.value("retained_prior_pending", true);
  return out;
}

}  // namespace tavrin::app
