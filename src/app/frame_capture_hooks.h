// The application's two calls of the frame-capture tool's owned clean-up:
// start-up's sweep of what an earlier run left, and the quit's retry of this
// run's collector clean-up. Thin adapters over capture's presentmon module,
// so the capture library stays below the shell.
#pragma once

#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"

namespace tavrin::app {

// Start-up: the sweep's answer as the start-up logs it (the inventory's own
// summary is logged by the sweep). Records the shutdown adapter as loaded.
FrameCaptureSweep frame_capture_startup_sweep();

// The quit's view of the owned collectors.
class FrameCaptureAdapter : public FrameCaptureShutdown {
 public:
  Status cleanup_pending(double timeout_s) override;
};

}  // namespace tavrin::app
