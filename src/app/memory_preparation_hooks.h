// The application's side of requested memory preparation: what the runtime
// needs from above process control (the recovery catalog's boot identity and
// the launch-changes consent), the quit's cancel and wait, and restore
// everything's cancel and opt-out.
#pragma once

#include "app/runtime_shutdown.h"

namespace tavrin::app {

// The quit's view of memory preparation.
class MemoryPreparationAdapter : public MemoryPreparationShutdown {
 public:
  void cancel(const std::string& reason) override;
  bool prepare_shutdown(double timeout_s) override;
};

// Hands the runtime its services and records the adapter with the loaded
// services and restore everything's collaborators. Safe to call again.
void load_memory_preparation();

// Start-up step 10: binds memory preparation to the game mode engine, with the
// application's memory-preparation admission test as its busy probe. Without
// a built engine nothing is bound.
void configure_memory_preparation();

}  // namespace tavrin::app
