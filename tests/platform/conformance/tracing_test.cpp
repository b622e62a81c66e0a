// Event tracing by session name: the listing of every running session and the
// query and stop of a session that does not run, alike on every backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/utf16.h"

namespace tavrin {
namespace {

namespace pf = platform;
namespace etw = platform::etw;

// Wine's advapi32 answers ERROR_CALL_NOT_IMPLEMENTED (120) for calls it only stubs.
constexpr pf::WinError kNotImplemented = 120;

// The name an entry holds at its LoggerNameOffset, read up to its terminator
// within the block; "<unterminated>" when it has none.
std::string logger_name(const std::vector<std::uint8_t>& block) {
  const std::uint32_t at = etw::get_u32(block.data(), etw::logger_name_offset);
  for (std::size_t i = at; i + 1 < block.size(); i += 2)
    if (block[i] == 0 && block[i + 1] == 0) return pf::utf16::from_le_bytes(block.data() + at, i - at, false);
  return "<unterminated>";
}

class TracingConformance : public testing::PlatformTest {};

TEST_F(TracingConformance, TheListingFillsOneTerminatedNameForEachSessionItCounts) {
  std::vector<std::vector<std::uint8_t>> storage(256, etw::properties_block(1024));
  std::vector<std::uint8_t*> blocks;
  for (auto& b : storage) blocks.push_back(b.data());
  std::uint32_t count = 0;
  const pf::WinError status = pf::tracing().query_all_traces(blocks, count);
  if (testing::under_wine() && status == kNotImplemented) GTEST_SKIP() << "Wine does not list trace sessions";
  // An unelevated Windows caller may be refused; the sim's stock machine lists.
  if (testing::real_windows() && status == pf::err::access_denied) GTEST_SKIP() << "listing needs elevation";
  ASSERT_TRUE(status == pf::err::success || status == pf::err::more_data) << status;
  if (testing::under_wine() && count == 0)
    GTEST_SKIP() << "Wine's QueryAllTracesW is a stub that lists no session";
  EXPECT_EQ(status == pf::err::more_data, count > blocks.size());
  for (std::size_t i = 0; i < count && i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i], storage[i].data()) << i;
    EXPECT_EQ(etw::get_u32(storage[i].data(), etw::wnode_buffer_size), storage[i].size()) << i;
    const std::string name = logger_name(storage[i]);
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_NE(name, "<unterminated>") << i;
  }
}

TEST_F(TracingConformance, ASessionThatDoesNotRunIsNotFoundToQueryOrToStop) {
  const std::string name = "TavrinConformance_" + std::to_string(pf::processes().current_process_id()) + "_0";
  std::vector<std::uint8_t> props = etw::properties_block(1024);
  const pf::WinError query = pf::tracing().control_trace(name, props, etw::control_query);
  if (testing::under_wine() && (query == kNotImplemented || query == pf::err::success))
    GTEST_SKIP() << "Wine's ControlTraceW is a stub that answers success for any session name";
  EXPECT_EQ(query, etw::instance_not_found);
  props = etw::properties_block(1024);
  EXPECT_EQ(pf::tracing().control_trace(name, props, etw::control_stop), etw::instance_not_found);
}

TEST_F(TracingConformance, ABlockTooSmallForThePropertiesIsRefusedBeforeAnyCall) {
  std::vector<std::uint8_t> small(etw::properties_size - 8, 0);
  EXPECT_EQ(pf::tracing().control_trace("TavrinConformance", small, etw::control_query),
            pf::err::invalid_parameter);
}

}  // namespace
}  // namespace tavrin
