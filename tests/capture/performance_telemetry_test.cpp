/*
 * Checks that the telemetry clock leaves the performance counter after one failed read and does
 * not return to it, and that the network answer gives null for link figures it does not measure.
 * The clock's choice is shared state that outlasts a test, so the fixture resets it before and
 * after each one. The simulated platform supplies the failure.
 */
#include "capture/performance_telemetry.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::capture::performance_telemetry {
namespace {

class TelemetryClockTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_clock_for_testing();
  }
  void TearDown() override {
    reset_clock_for_testing();
    SimTest::TearDown();
  }
};

TEST_F(TelemetryClockTest, AQpcFailureSwitchesToTheFallbackForGood) {
  const Json aligned = clock_mapping();
  EXPECT_EQ(aligned["source"], QPC_SOURCE);
  EXPECT_EQ(aligned["qpc_aligned"], true);
  EXPECT_TRUE(aligned["reason"].is_null());
  EXPECT_EQ(aligned["qpc_frequency_hz"], 10000000.0);
  EXPECT_EQ(aligned["event_clock_qualification"], "unvalidated");
  EXPECT_TRUE(qpc_aligned());

  // The failure is met by the next `qpc_ms()` call, which still returns a usable time. Later reads
  // must not go back in time or regain alignment.
  platform::sim::clock_control().fail_performance_counter(1);
  const double before = qpc_ms();
  EXPECT_FALSE(qpc_aligned());
  const Json fallback = clock_mapping();
  EXPECT_EQ(fallback["source"], FALLBACK_SOURCE);
  EXPECT_EQ(fallback["qpc_aligned"], false);
  EXPECT_EQ(fallback["reason"], CLOCK_NOT_QUALIFIED);
  EXPECT_TRUE(fallback["qpc_frequency_hz"].is_null());
  EXPECT_GE(qpc_ms(), before);
  EXPECT_FALSE(qpc_aligned());
}

TEST_F(TelemetryClockTest, TheNetworkAnswerNeverMeasuresALinkAndCarriesTheSystemCounters) {
  const Json n = network_quality();
  EXPECT_EQ(n["available"], false);
  EXPECT_EQ(n["reason"], NETWORK_REASON);
  for (const char* k : {"rtt_ms", "jitter_ms", "loss_pct", "bytes_sent_delta", "bytes_recv_delta"})
    EXPECT_TRUE(n[k].is_null()) << k;
  // Whether system counters exist depends on the host, so either answer passes, but an absence
  // needs a reason.
  if (n["counters_available"] == true) {
    for (const char* k : {"bytes_sent", "bytes_recv", "packets_sent", "packets_recv"})
      EXPECT_TRUE(n["counters"][k].is_number()) << k;
  } else {
    EXPECT_TRUE(n["counters_reason"].is_string());
  }
}

}  // namespace
}  // namespace tavrin::capture::performance_telemetry
