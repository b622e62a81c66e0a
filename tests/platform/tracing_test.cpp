// The sim's ETW session table: shared by every process on the root, outliving
// the process that started a session, and bent by its faults into exactly the
// blocks and answers a Windows listing or control can give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/tracing_control.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/utf16.h"

namespace tavrin {
namespace {

namespace pf = platform;
namespace etw = platform::etw;
namespace ctl = platform::sim::tracing_control;

// Blocks as a caller prepares them, and the array of pointers to them.
struct Listing {
  // The pointers in blocks aim at the heap buffers inside storage, so storage is built in full
  // first and must not be resized or copied from once they are taken. A copied Listing would still
  // point into the original's buffers.
  explicit Listing(std::size_t n, std::uint32_t name_chars = 64)
      : storage(n, etw::properties_block(name_chars)) {
    for (auto& b : storage) blocks.push_back(b.data());
  }
  std::vector<std::vector<std::uint8_t>> storage;
  // The listing may change these entries as well as the bytes behind them: the foreign_pointer
  // case below checks that blocks[0] no longer points at storage[0].
  std::vector<std::uint8_t*> blocks;
  // Holds the number of sessions that exist, not the number of blocks filled, so it can be larger
  // than blocks.size().
  std::uint32_t count = 0;
  pf::WinError run() { return pf::tracing().query_all_traces(blocks, count); }
};

// Walks two bytes at a time from the given offset to the first zero pair and decodes what lies
// before it. The bound on i + 1 keeps both reads inside the block, so an offset equal to the
// block's size gives "<unterminated>" without reading a byte.
std::string name_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  for (std::size_t i = at; i + 1 < b.size(); i += 2)
    if (b[i] == 0 && b[i + 1] == 0) return pf::utf16::from_le_bytes(b.data() + at, i - at, false);
  return "<unterminated>";
}

// Follows the offset the block itself records, right or wrong. Cases that spoil the offset
// therefore look for the name with name_at at its usual place.
std::string logger_name(const std::vector<std::uint8_t>& b) {
  return name_at(b, etw::get_u32(b.data(), etw::logger_name_offset));
}

class SimTracingTest : public testing::SimTest {};

TEST_F(SimTracingTest, ASessionOutlivesTheProcessThatStartedItAndEveryProcessOnTheRootSeesOneTable) {
  const std::string root = sim().root();
  // getpid() runs inside the lambda, so the session is recorded with the other process's id and
  // not with this one's.
  testing::in_other_process([&] {
    return ctl::start_session(root, {"Tavrin_4242_0badc0de", "", static_cast<std::uint32_t>(::getpid())}) ==
           pf::err::success;
  });
  Listing l(4);
  ASSERT_EQ(l.run(), pf::err::success);
  ASSERT_EQ(l.count, 1u);
  EXPECT_EQ(logger_name(l.storage[0]), "Tavrin_4242_0badc0de");
  EXPECT_EQ(etw::get_u32(l.storage[0].data(), etw::log_file_mode), etw::real_time_mode);
  // The table compares names without regard to case, so an upper-case spelling is the same session
  // and cannot be started twice.
  EXPECT_EQ(ctl::start_session(root, {"TAVRIN_4242_0BADC0DE", "", 1}), pf::err::already_exists);

  // Another process on the root stops it; this one finds it gone.
  std::string error;
  // A second platform made on the same root plays the other process here. It shares the table with
  // pf::tracing() through the root alone.
  auto other = pf::sim::make_platform({root}, &error);
  ASSERT_TRUE(other) << error;
  std::vector<std::uint8_t> props = etw::properties_block(64);
  ASSERT_EQ(other->tracing->control_trace("tavrin_4242_0badc0de", props, etw::control_stop),
            pf::err::success);
  // The stop writes the ended session's properties into the caller's block, with the name spelled
  // as it was started and not as it was asked for.
  EXPECT_EQ(logger_name(props), "Tavrin_4242_0badc0de");
  // The stop filled the old block, so the next calls get a newly prepared one.
  props = etw::properties_block(64);
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_4242_0badc0de", props, etw::control_query),
            etw::instance_not_found);
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_4242_0badc0de", props, etw::control_stop),
            etw::instance_not_found);
  EXPECT_TRUE(ctl::sessions(root).empty());
}

TEST_F(SimTracingTest, AListingLongerThanItsArrayAnswersMoreDataWithTheFullCountAndFillsEveryBlock) {
  ctl::Faults f;
  // No session is started in this test, so the names and the count below come from the fault
  // alone.
  f.extra_sessions = 300;
  ctl::set_faults(sim().root(), f);
  // With 256 blocks for 300 sessions, the answer is more_data, count is 300 and the first 256
  // sessions are in the blocks.
  Listing l(256);
  EXPECT_EQ(l.run(), pf::err::more_data);
  EXPECT_EQ(l.count, 300u);
  char want[32];
  for (std::size_t i = 0; i < l.storage.size(); ++i) {
    // Sessions are numbered from 1 while blocks are indexed from 0: block 0 holds SimTrace_0001
    // and block 255 holds SimTrace_0256.
    std::snprintf(want, sizeof want, "SimTrace_%04zu", i + 1);
    ASSERT_EQ(logger_name(l.storage[i]), want) << i;
  }
  ctl::clear_faults(sim().root());
  Listing all(256);
  EXPECT_EQ(all.run(), pf::err::success);
  EXPECT_EQ(all.count, 0u);
}

TEST_F(SimTracingTest, EachMalformationLeavesTheBytesAWindowsListingWouldThenHold) {
  // The order of the two starts matters: this session becomes entry 0, the one the fault spoils,
  // and "Other" becomes entry 1, which must stay whole.
  ASSERT_EQ(ctl::start_session(sim().root(), {"Tavrin_7_00c0ffee", "", 7}), pf::err::success);
  ASSERT_EQ(ctl::start_session(sim().root(), {"Other", "C:\\logs\\other.etl", 8}), pf::err::success);
  const std::vector<std::uint8_t> fresh = etw::properties_block(64);
  const std::uint32_t size = static_cast<std::uint32_t>(fresh.size());
  // The logger name normally starts right behind the fixed properties, so this is where to find it
  // when the recorded offset is wrong.
  const std::uint32_t at = static_cast<std::uint32_t>(etw::properties_size);
  struct Case {
    ctl::Malformation kind;
    std::function<void(const Listing&)> check;
  };
  const std::vector<Case> cases = {
      {ctl::Malformation::foreign_pointer,
       [&](const Listing& l) {
         EXPECT_NE(l.blocks[0], l.storage[0].data());
         EXPECT_EQ(l.storage[0], fresh);  // the supplied block was never written
       }},
      {ctl::Malformation::oversized,
       [&](const Listing& l) {
         // The block claims 64 bytes more than the caller supplied, while the name inside it is
         // still intact.
         EXPECT_EQ(etw::get_u32(l.storage[0].data(), etw::wnode_buffer_size), size + 64);
         EXPECT_EQ(name_at(l.storage[0], at), "Tavrin_7_00c0ffee");
       }},
      {ctl::Malformation::odd_name_offset,
       [&](const Listing& l) {
         // The recorded offset is one byte past the true start of the name, which itself has not
         // moved.
         EXPECT_EQ(etw::get_u32(l.storage[0].data(), etw::logger_name_offset), at + 1);
         EXPECT_EQ(name_at(l.storage[0], at), "Tavrin_7_00c0ffee");
       }},
      {ctl::Malformation::name_offset_past_end,
       [&](const Listing& l) {
         // An offset equal to the block's size names the first byte beyond it.
         EXPECT_EQ(etw::get_u32(l.storage[0].data(), etw::logger_name_offset), size);
       }},
      {ctl::Malformation::unterminated_name,
       [&](const Listing& l) {
         EXPECT_EQ(logger_name(l.storage[0]), "<unterminated>");
         // The filler runs up to the last two-byte unit, so no zero pair is left to end the name.
         EXPECT_EQ(l.storage[0][size - 2], 'A');
       }},
      {ctl::Malformation::empty_name, [&](const Listing& l) { EXPECT_EQ(logger_name(l.storage[0]), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ctl::Faults f;
    // The key is the entry's position in the listing, so entry 1 is not touched.
    f.malformed[0] = c.kind;
    ctl::set_faults(sim().root(), f);
    Listing l(2, 64);
    ASSERT_EQ(l.run(), pf::err::success);
    ASSERT_EQ(l.count, 2u);
    c.check(l);
    // The entry after it is whole, its log file name after the logger name.
    EXPECT_EQ(logger_name(l.storage[1]), "Other");
    EXPECT_EQ(name_at(l.storage[1], etw::get_u32(l.storage[1].data(), etw::log_file_name_offset)),
              "C:\\logs\\other.etl");
    // A session that logs to a file has mode 0 here, where the one started with an empty log file
    // name in the first test had real_time_mode.
    EXPECT_EQ(etw::get_u32(l.storage[1].data(), etw::log_file_mode), 0u);
  }
}

TEST_F(SimTracingTest, ADeniedListingOrAFailedStopAnswersItsStatusAndLeavesTheSessionRunning) {
  ASSERT_EQ(ctl::start_session(sim().root(), {"Tavrin_9_12345678", "", 9}), pf::err::success);
  ctl::Faults f;
  f.deny_listing = true;
  f.deny_stop = true;
  ctl::set_faults(sim().root(), f);
  Listing l(4);
  EXPECT_EQ(l.run(), pf::err::access_denied);
  EXPECT_EQ(l.count, 0u);
  std::vector<std::uint8_t> props = etw::properties_block(64);
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_9_12345678", props, etw::control_stop),
            pf::err::access_denied);
  // Denying the stop does not deny a query, which is how the test sees that the session is still
  // running.
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_9_12345678", props, etw::control_query), pf::err::success);
  EXPECT_EQ(ctl::sessions(sim().root()).size(), 1u);

  // A stop that fails with a status Windows gives no meaning of its own.
  constexpr std::uint32_t kInternalError = 1359;  // ERROR_INTERNAL_ERROR
  ctl::Faults failing;
  failing.stop_status = kInternalError;
  ctl::set_faults(sim().root(), failing);
  // set_faults replaces the earlier set as a whole: deny_listing is back at its default, so the
  // same listing now succeeds.
  EXPECT_EQ(l.run(), pf::err::success);
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_9_12345678", props, etw::control_stop), kInternalError);
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_9_12345678", props, etw::control_query), pf::err::success);
  ctl::clear_faults(sim().root());
  // Once the faults are cleared the same stop works, so the failed ones had changed nothing in the
  // table.
  EXPECT_EQ(pf::tracing().control_trace("Tavrin_9_12345678", props, etw::control_stop), pf::err::success);
  EXPECT_TRUE(ctl::sessions(sim().root()).empty());
}

}  // namespace
}  // namespace tavrin
