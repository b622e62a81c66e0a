// The owned trials of a paired idle block (capture/idle_measurement) over the
// experiment primitives: each pair's change is applied through a fresh
// OwnedTrial and judged with require_success, restored through
// experiment::restore (RecoveryFailed when that cannot be confirmed), and
// every reading is guarded by experiment::measure.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/idle_measurement.h"
#include "core/module.h"

namespace tavrin::learn {

// Trials over `module`, known in the module registry as `module_id`, each in
// a change operation of its own.
capture::idle_measurement::TrialServices owned_idle_trials(core::Module& module, std::string module_id);

}  // namespace tavrin::learn
