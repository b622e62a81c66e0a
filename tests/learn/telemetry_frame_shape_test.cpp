/*
 * Checks that a telemetry coordinator that was never started yields the fingerprint's unavailable
 * record, with its reason and a null value, and that too few usable frame times give the same
 * status.
 */
#include "learn/telemetry_frame_shape.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"

namespace tavrin::learn::telemetry_frame_shape {
namespace {

class TelemetryFrameShapeTest : public testing::SimTest {};

TEST_F(TelemetryFrameShapeTest, WithoutFrameDiagnosticsTheShapeIsTheFingerprintsUnavailableRecord) {
  capture::telemetry_coordinator::TelemetryOptions o;
  // The clock is a constant, so nothing in the answer can depend on real time.
  o.clock = [] { return 1000.0; };
  const capture::telemetry_coordinator::TelemetryCoordinator never_started(o);
  const situation_fingerprint::MarkedValue v = frame_shape_features(never_started);
  EXPECT_EQ(v.status, situation_fingerprint::UNAVAILABLE);
  EXPECT_EQ(v.reason, std::optional<std::string>(capture::telemetry_coordinator::FRAME_SHAPE_UNAVAILABLE));
  EXPECT_TRUE(v.value.is_null());
  // Fewer than ten usable frame times are the fingerprint's own unavailable answer.
  EXPECT_EQ(situation_fingerprint::frametime_features(core::Json{7.0, 7.1, 0.0, -1.0}).status,
            situation_fingerprint::UNAVAILABLE);
}

}  // namespace
}  // namespace tavrin::learn::telemetry_frame_shape
