// The frame-capture tool's two calls from the shell: start-up's sweep, which
// logs what it found and records the quit's adapter, and the quit's retry of
// this run's collector clean-up with its view of earlier runs' receipts.
#include "app/frame_capture_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "support/collector_receipts.h"
#include "tavrin/platform/sim/tracing_control.h"

namespace tavrin::app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace tc = platform::sim::tracing_control;

class FrameCaptureHooks : public testing::CollectorTest {
 protected:
  bool start_runtime() {
    RuntimeHooks hooks;
    hooks.acquire_runtime_lease = [] { return true; };
    hooks.frame_capture_startup_sweep = frame_capture_startup_sweep;
    RuntimeStartup startup(std::move(hooks));
    return startup.start_runtime();
  }
};

TEST_F(FrameCaptureHooks, StartUpSweepsAndTheQuitSeesAnEarlierRunsReceiptAsPriorOnly) {
  // A crashed run's prepared receipt: kept for review, never acted on.
  capture::collector_store::ProtectedCollectorStore().put(testing::collector_receipt(1, 8344), true);
  testing::LogCapture logs;
  EXPECT_TRUE(start_runtime());
  EXPECT_THAT(logs.messages(), Contains(HasSubstr("PresentMon trace inventory: ")));
  FrameCaptureShutdown* quit = loaded_services().frame_capture;
  ASSERT_NE(quit, nullptr);
  const FrameCaptureShutdown::Status s = quit->cleanup_pending(1.0);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.cleanup_pending);
  EXPECT_TRUE(s.retained_prior_pending);
  EXPECT_EQ(capture::collector_store::ProtectedCollectorStore().records().size(), 1u);
}

TEST_F(FrameCaptureHooks, ADeniedListingIsLoggedAsASweepThatDidNotRun) {
  tc::Faults f;
  f.deny_listing = true;
  tc::set_faults(sim().root(), f);
  testing::LogCapture logs;
  EXPECT_TRUE(start_runtime());
  EXPECT_THAT(logs.messages(),
              Contains(HasSubstr("PresentMon startup sweep did not run: ETW session enumeration was denied; "
                                 "trace inventory is unavailable.")));
}

}  // namespace
}  // namespace tavrin::app
