/*
 * Turns a coordinator's recorded frame times into fingerprint features, or into a marked absence
 * that carries a reason.
 */
#include "learn/telemetry_frame_shape.h"

#include <optional>

namespace tavrin::learn::telemetry_frame_shape {

situation_fingerprint::MarkedValue frame_shape_features(
    const capture::telemetry_coordinator::TelemetryCoordinator& coordinator, const core::Json& buckets) {
  // An empty optional means unavailable; a list that is present, even an empty one, goes on to the
  // feature computation.
  const std::optional<core::Json> times = coordinator.frame_shape_frametimes();
  if (!times)
    return situation_fingerprint::absent(situation_fingerprint::UNAVAILABLE,
                                         capture::telemetry_coordinator::FRAME_SHAPE_UNAVAILABLE);
  return situation_fingerprint::frametime_features(*times, buckets);
}

}  // namespace tavrin::learn::telemetry_frame_shape
