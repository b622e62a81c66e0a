// Conformance of the performance-counter calls: pdh.dll loaded by its
// absolute path, a real-time query with one English counter, two collects and
// the formatted instance array in PDH's own buffer layout, and the status of
// a counter whose object does not exist.
#include "tavrin/platform/pdh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

class PdhConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().pdh) GTEST_SKIP() << "pdh is not built on this backend yet";
    auto dir = known_folders().get_system_directory();
    ASSERT_TRUE(dir.ok()) << dir.error;
    system32_ = dir.value;
  }
  std::string system32_;
};

TEST_F(PdhConformance, LoadsOnlyByAbsolutePath) {
  EXPECT_EQ(pdh().load_library("pdh.dll").error, err::invalid_parameter);
  EXPECT_EQ(pdh().load_library(winpath::join(system32_, "tavrin-no-such-module.dll")).error,
            err::mod_not_found);
  auto lib = pdh().load_library(winpath::join(system32_, "pdh.dll"));
  ASSERT_TRUE(lib.ok()) << lib.error;
  EXPECT_TRUE(winpath::iequals(lib.value->path(), winpath::join(system32_, "pdh.dll"))) << lib.value->path();
}

TEST_F(PdhConformance, CollectsAndFormatsAProcessorCounter) {
  auto lib = pdh().load_library(winpath::join(system32_, "pdh.dll"));
  ASSERT_TRUE(lib.ok()) << lib.error;
  PdhLibrary& p = *lib.value;
  PdhHandle query = 0;
  ASSERT_EQ(p.open_query(query), 0u);
  ASSERT_NE(query, 0u);

  PdhHandle counter = 0;
  PdhStatus added = p.add_english_counter(query, "\\Processor(_Total)\\% Processor Time", 0, counter);
  ASSERT_TRUE(added == 0 || added == pdh_codes::cstatus_item_not_validated) << std::hex << added;
  ASSERT_NE(counter, 0u);

  PdhHandle missing = 0;
  PdhStatus bad = p.add_english_counter(query, "\\Tavrin No Such Object(*)\\No Such Counter", 0, missing);
  EXPECT_EQ(missing, 0u);
  if (testing::under_wine()) {
    EXPECT_NE(bad, 0u);  // Wine's pdh.dll knows a fixed few counters and answers others its own way
  } else {
    EXPECT_EQ(bad, pdh_codes::cstatus_no_object) << std::hex << bad;
  }

  ASSERT_EQ(p.collect_query_data(query), 0u);
  (void)clock().sleep_ns(100'000'000);  // a rate needs a window between its two samples
  ASSERT_EQ(p.collect_query_data(query), 0u);

  if (testing::under_wine()) {
    EXPECT_EQ(p.close_query(query), 0u);
    GTEST_SKIP() << "Wine's pdh.dll does not implement PdhGetFormattedCounterArrayW";
  }
  std::uint32_t size = 0, count = 0;
  ASSERT_EQ(p.get_formatted_counter_array(counter, pdh_codes::fmt_double, size, count, nullptr),
            pdh_codes::more_data);
  ASSERT_GT(size, 0u);
  std::vector<std::uint64_t> storage((size + 7) / 8 + 1);  // 8-byte aligned
  std::uint32_t capacity = static_cast<std::uint32_t>(storage.size() * 8);
  ASSERT_EQ(p.get_formatted_counter_array(counter, pdh_codes::fmt_double, capacity, count, storage.data()),
            0u);
  ASSERT_EQ(count, 1u);
  PdhFmtCounterValueItem item;
  std::memcpy(&item, storage.data(), sizeof item);
  // The name points into the same buffer.
  auto base = reinterpret_cast<std::uintptr_t>(storage.data());
  auto name = reinterpret_cast<std::uintptr_t>(item.name);
  ASSERT_GE(name, base);
  ASSERT_LT(name, base + capacity);
  EXPECT_EQ(std::u16string(item.name), u"_Total");
  ASSERT_TRUE(item.cstatus == pdh_codes::cstatus_valid_data || item.cstatus == pdh_codes::cstatus_new_data)
      << std::hex << item.cstatus;
  EXPECT_GE(item.double_value, 0.0);
  EXPECT_LE(item.double_value, 100.0);

  EXPECT_EQ(p.close_query(query), 0u);
}

TEST_F(PdhConformance, FormatsItsOwnMessages) {
  auto lib = pdh().load_library(winpath::join(system32_, "pdh.dll"));
  ASSERT_TRUE(lib.ok()) << lib.error;
  auto text = lib.value->format_message(pdh_codes::cstatus_no_object);
  if (testing::under_wine() && !text.ok()) GTEST_SKIP() << "Wine's pdh.dll carries no message table";
  ASSERT_TRUE(text.ok()) << text.error;
  EXPECT_FALSE(text.value.empty());
  EXPECT_FALSE(lib.value->format_message(0x12345678).ok());
}

}  // namespace
}  // namespace tavrin::platform
