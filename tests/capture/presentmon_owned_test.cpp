// The frame-capture tool's owned half: where the verified tool is found, the
// ETW controls on owned sessions and their status codes, the once-per-launch
// start-up sweep and the clean-up status the shutdown gate reads.
#include "capture/presentmon_owned.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/tool_integrity.h"
#include "capture/tool_pin.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "support/collector_receipts.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/tracing_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {
namespace {

namespace pmc = platform::sim::presentmon_control;
namespace tc = platform::sim::tracing_control;
using testing::hex32;

class PresentMonOwnedTest : public testing::CollectorTest {};

// A path, a size and a digest have to agree before a file counts as the tool, and the folder has
// its own condition. The checks below change one of these at a time against a case that passes
// first.
TEST_F(PresentMonOwnedTest, TheToolIsFoundOnlyWithItsPinInAnAdministratorsFolder) {
  const std::string tool = pmc::tool_path(sim().root());
  EXPECT_EQ(find_binary(), std::optional<std::string>(tool));
  const std::optional<ToolPin> pin = presentmon_pin();
  ASSERT_TRUE(pin);
  EXPECT_TRUE(verify_presentmon(tool, pin));
  // Another digest of the same size, or another size, is not the tool.
  std::string other(pin->sha256);
  // The replacement digit has to differ from the one it replaces. A digest starting with '0' gets
  // '1' and any other gets '0', so the altered digest can't equal the pinned one.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_FALSE(verify_presentmon(tool, ToolPin{pin->size, other}));
  // The digest is right here and the size is off by one, first below and then above, so a check
  // that compared the digest alone would fail this test.
  EXPECT_FALSE(verify_presentmon(tool, ToolPin{pin->size - 1, pin->sha256}));
  EXPECT_FALSE(verify_presentmon(tool, ToolPin{pin->size + 1, pin->sha256}));
  // With no pin there is nothing to compare against, and that counts as a refusal.
  EXPECT_FALSE(verify_presentmon(tool, std::nullopt));
  EXPECT_FALSE(
      verify_presentmon(platform::winpath::join(platform::winpath::parent(tool), "absent.exe"), pin));

  // This comes last because it changes the folder for the rest of the test. The file itself is
  // untouched, so the empty answer comes from who may write beside it.
  ASSERT_EQ(pmc::make_tools_folder_user_writable(sim().root()), platform::err::success);
  EXPECT_FALSE(find_binary());
}

TEST_F(PresentMonOwnedTest, ALongerFileWithThePinnedBytesFirstIsNotTheTool) {
  const std::string tool = pmc::tool_path(sim().root());
  const std::optional<ToolPin> pin = presentmon_pin();
  ASSERT_TRUE(pin);
  const std::string bytes =
      core::safe_delete::read_file_within(tool, platform::winpath::parent(tool), std::nullopt, 1u << 30);
  // A short read would make the copy below fail for the wrong reason, so the length is settled
  // before anything is written.
  ASSERT_EQ(bytes.size(), pin->size);
  const std::string copy = platform::winpath::join(platform::winpath::parent(tool), "PresentMon-x64.exe");
  core::safe_write::write_bytes(copy, bytes);
  // The control case: the same bytes under another name in the same folder pass, so the refusal
  // that follows can be due to the extra byte alone.
  EXPECT_TRUE(verify_presentmon(copy, pin));
  // The first pin->size bytes still match the pin. A check that hashed just that many and ignored
  // the rest would accept this file.
  core::safe_write::write_bytes(copy, bytes + "x");
  EXPECT_FALSE(verify_presentmon(copy, pin));
}

TEST_F(PresentMonOwnedTest, StopAndQueryAnswerAsTheirStatusCodesSay) {
  const std::string name = "Tavrin_4000_" + hex32(1);
  ASSERT_EQ(tc::start_session(sim().root(), {name, "", 0}), platform::err::success);
  EXPECT_FALSE(trace_closed(name));
  // A session that was never started counts as closed, since closed means absent and not stopped
  // by this program.
  EXPECT_TRUE(trace_closed("Tavrin_4000_" + hex32(2)));

  tc::Faults f;
  f.deny_stop = true;
  tc::set_faults(sim().root(), f);
  EXPECT_EQ(stop_etw_session(name),
            TraceAnswer(false, "access denied \u2014 stopping an ETW session needs administrator"));
  // The denial is lifted before the next status is set, so each answer below comes from a single
  // fault.
  f.deny_stop = false;
  f.stop_status = 1450;
  tc::set_faults(sim().root(), f);
  EXPECT_EQ(stop_etw_session(name), TraceAnswer(false, "ControlTrace failed (status 1450)"));
  // Both refused stops left the session running, and a failed stop must not be taken for a closed
  // trace.
  EXPECT_FALSE(trace_closed(name));
  tc::clear_faults(sim().root());
  // Success carries no note when this call ended the session. A repeat also succeeds but says
  // "already gone", so callers can retry and still tell the two apart.
  EXPECT_EQ(stop_etw_session(name), TraceAnswer(true, std::nullopt));
  EXPECT_TRUE(trace_closed(name));
  EXPECT_EQ(stop_etw_session(name), TraceAnswer(true, "already gone"));
  EXPECT_EQ(close_owned_trace(name, 1.0), TraceAnswer(true, "already gone"));
}

TEST_F(PresentMonOwnedTest, TheSweepRunsOncePerLaunchUnlessForced) {
  const Json before = collector_recovery_status();
  // Not performed together with a null error means that no sweep has run yet, which differs from a
  // sweep that ran and failed.
  EXPECT_FALSE(before["legacy_scan_performed"].get<bool>());
  EXPECT_TRUE(before["legacy_scan_error"].is_null());
  EXPECT_FALSE(before["cleanup_pending"].get<bool>());
  EXPECT_EQ(before["store"], "presentmon_collectors.json");
  EXPECT_EQ(before["durable_count"], 0);

  const StartupSweep first = startup_sweep();
  EXPECT_FALSE(first.cached);
  EXPECT_TRUE(first.summary.swept);
  // This session starts after the first sweep, so the cached summary can't contain it. Finding it
  // takes a new scan, which the forced call makes.
  const std::string leftover = "Tavrin_4000_" + hex32(3);
  ASSERT_EQ(tc::start_session(sim().root(), {leftover, "", 0}), platform::err::success);
  const StartupSweep again = startup_sweep();
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.summary.to_json(), first.summary.to_json());
  const StartupSweep forced = startup_sweep(true);
  EXPECT_FALSE(forced.cached);
  // The sweep lists the session as kept: it reports what it finds under such a name and leaves it
  // running.
  ASSERT_EQ(forced.summary.kept.size(), 1u);
  EXPECT_EQ(forced.summary.kept[0].session, leftover);

  const Json after = collector_recovery_status();
  EXPECT_TRUE(after["legacy_scan_performed"].get<bool>());
  EXPECT_TRUE(after["legacy_scan_complete"].get<bool>());
  ASSERT_EQ(after["legacy_trace_uncertainty"].size(), 1u);
  // The flags separate two kinds of work. The leftover raises the prior and the overall flag,
  // while the current one stays down because this launch owns nothing that needs cleaning.
  EXPECT_TRUE(after["retained_prior_pending"].get<bool>());
  EXPECT_TRUE(after["cleanup_pending"].get<bool>());
  EXPECT_FALSE(after["current_cleanup_pending"].get<bool>());
  const Json gate = cleanup_pending(1.0);
  EXPECT_TRUE(gate["ok"].get<bool>());
  // In the gate's answer cleanup_pending leaves the leftover out and total_cleanup_pending counts
  // it, so an old trace alone does not hold up the gate.
  EXPECT_FALSE(gate["cleanup_pending"].get<bool>());
  EXPECT_TRUE(gate["total_cleanup_pending"].get<bool>());
  // The leftover was never stopped.
  EXPECT_FALSE(trace_closed(leftover));

  tc::Faults f;
  f.deny_listing = true;
  tc::set_faults(sim().root(), f);
  // The sweep has to be forced, because a cached answer would never reach the denied listing.
  startup_sweep(true);
  const Json denied = collector_recovery_status();
  EXPECT_FALSE(denied["legacy_scan_complete"].get<bool>());
  EXPECT_EQ(denied["legacy_scan_error"],
            "ETW session enumeration was denied; trace inventory is unavailable.");
}

TEST_F(PresentMonOwnedTest, AnUnreadableReceiptFileKeepsEveryPendingFlagUp) {
  // The JSON breaks off after the records key, so it can't be parsed at all.
  testing::put_collector_file("{\"schema\": 1, \"records\": ");
  const Json s = collector_recovery_status();
  // The count is null and not 0, because a zero would claim that nothing is left to clean up.
  EXPECT_TRUE(s["durable_count"].is_null());
  EXPECT_TRUE(s["records"].empty());
  EXPECT_TRUE(s["current_cleanup_pending"].get<bool>());
  EXPECT_TRUE(s["cleanup_pending"].get<bool>());
  EXPECT_EQ(s["error"], "Collector ownership storage is invalid or incompatible.");
  const Json gate = cleanup_pending(1.0);
  EXPECT_FALSE(gate["ok"].get<bool>());
  EXPECT_TRUE(gate["cleanup_pending"].get<bool>());
  // No collector can be acquired meanwhile; the file stays as it was.
  auto c = new_owner(8344, "Tavrin_4000_" + hex32(4));
  EXPECT_FALSE(c->acquire());
  EXPECT_EQ(
      c->pending_reason().value_or(""),
      "Collector ownership persistence failed: Collector ownership storage is invalid or incompatible.");
}

}  // namespace
}  // namespace tavrin::capture
