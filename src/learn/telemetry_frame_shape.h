// The frame-time shape of a running telemetry coordinator, as the situation
// fingerprint describes it: the fingerprint's own frame-time features over the
// coordinator's frame ring, or its absent record when frame diagnostics are
// not available, so a situation matcher treats the frame-shape group as
// uncovered rather than comparing zero-filled vectors.
#pragma once

#include "capture/telemetry_coordinator.h"
#include "learn/situation_fingerprint.h"

namespace tavrin::learn::telemetry_frame_shape {

situation_fingerprint::MarkedValue frame_shape_features(
    const capture::telemetry_coordinator::TelemetryCoordinator& coordinator, const core::Json& buckets = 8);

}  // namespace tavrin::learn::telemetry_frame_shape
