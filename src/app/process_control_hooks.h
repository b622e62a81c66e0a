// The application's calls of process control: the quit's view of this run's
// temporary process settings and benchmark pauses, and the exit-time resume
// of this run's benchmark pauses on the normal exit path.
#pragma once

#include "app/runtime_shutdown.h"

namespace tavrin::app {

class ProcessControlAdapter : public ProcessControlShutdown {
 public:
  RestoreStatus restore_temporary_settings_current() override;
  ResumeStatus resume_paused_current() override;
};

// Records the adapter as the loaded process control of this process, hands
// the recovery inventory the frame-capture tool's collector status, and
// registers the exit-time resume with the process's exit hooks (once).
void load_process_control();

}  // namespace tavrin::app
