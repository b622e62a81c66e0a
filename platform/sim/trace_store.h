// Internal to the sim backend: the ETW session table of the simulated PC (the
// "tracing" state file), behind the EventTracing facility, its test control
// and the stand-in of the frame-capture tool, which registers its own session.
#pragma once

#include <string_view>
#include <vector>

#include "sim_context.h"
#include "tavrin/platform/sim/tracing_control.h"

namespace tavrin::platform::sim {

std::vector<tracing_control::Session> load_trace_sessions(const SimContext& ctx);
tracing_control::Faults load_trace_faults(const SimContext& ctx);

// StartTraceW: 183 when a session of that name (without case) runs already.
WinError start_trace_session(const SimContext& ctx, const tracing_control::Session& session);
// Removes the session of that name; 4201 when none runs.
WinError stop_trace_session(const SimContext& ctx, std::string_view name);

void store_trace_faults(const SimContext& ctx, const tracing_control::Faults& faults);

}  // namespace tavrin::platform::sim
