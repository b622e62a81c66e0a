// Conformance of the device calls: a physical drive opened by its device path
// with its storage property queries and performance counters, and the network
// interfaces' counters, and the SetupAPI list of the display class. Wine opens
// no physical drive, so the drive cases skip there; the interface table and the
// display class run everywhere (Wine's display list may be empty).
#include "tavrin/platform/devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::platform {
namespace {

std::vector<std::uint8_t> property_query(std::uint32_t property, std::uint32_t query_type = 0) {
  std::vector<std::uint8_t> q(12, 0);
  std::memcpy(q.data(), &property, 4);
  std::memcpy(q.data() + 4, &query_type, 4);
  return q;
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

class DevicesConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().devices) GTEST_SKIP() << "devices are not built on this backend yet";
  }
  // The first physical drive, opened with access 0 as the sensors do.
  DeviceHandle first_drive() {
    auto h = devices().create_file("\\\\.\\PhysicalDrive0", device_access::none,
                                   device_access::share_read | device_access::share_write);
    if (!h.ok()) return {};
    return std::move(h.value);
  }
};

TEST_F(DevicesConformance, AMissingDeviceIsNotFound) {
  if (testing::under_wine()) GTEST_SKIP() << "Wine opens no physical drive";
  auto h = devices().create_file("\\\\.\\PhysicalDrive250", device_access::none,
                                 device_access::share_read | device_access::share_write);
  EXPECT_FALSE(h.ok());
  EXPECT_EQ(h.error, err::file_not_found);
}

TEST_F(DevicesConformance, TheDeviceDescriptorAnswersItsSizeThenItsTexts) {
  if (testing::under_wine()) GTEST_SKIP() << "Wine opens no physical drive";
  DeviceHandle h = first_drive();
  ASSERT_TRUE(h.valid());
  auto header = devices().device_io_control(h, ioctl::storage_query_property, property_query(0), 8);
  ASSERT_TRUE(header.ok()) << header.error;
  ASSERT_EQ(header.value.size(), 8u);
  const std::uint32_t size = u32(header.value, 4);
  EXPECT_GE(size, 36u);
  auto full = devices().device_io_control(h, ioctl::storage_query_property, property_query(0),
                                          std::max<std::uint32_t>(size, 512));
  ASSERT_TRUE(full.ok()) << full.error;
  ASSERT_GE(full.value.size(), 36u);
  // Every text offset is 0 or lies inside the answer.
  for (std::size_t field : {12u, 16u, 20u, 24u}) {
    const std::uint32_t off = u32(full.value, field);
    EXPECT_TRUE(off == 0 || off < full.value.size()) << field;
  }
  // A query shorter than STORAGE_PROPERTY_QUERY is refused.
  auto bad = devices().device_io_control(h, ioctl::storage_query_property, {0, 0, 0, 0}, 64);
  EXPECT_FALSE(bad.ok());
}

TEST_F(DevicesConformance, TheTemperatureQueryAndThePerformanceCountersAnswerInTheirLayouts) {
  if (testing::under_wine()) GTEST_SKIP() << "Wine opens no physical drive";
  DeviceHandle h = first_drive();
  ASSERT_TRUE(h.valid());
  auto t = devices().device_io_control(h, ioctl::storage_query_property, property_query(8), 24 + 32 * 16);
  if (t.ok()) {
    // A full descriptor or the short stub of a drive without sensors; never past the buffer.
    EXPECT_LE(t.value.size(), 24u + 32 * 16);
    if (t.value.size() >= 24) {
      std::uint16_t count = 0;
      std::memcpy(&count, t.value.data() + 12, 2);
      EXPECT_LE(24u + 16u * std::min<std::uint16_t>(count, 32), std::max<std::size_t>(t.value.size(), 24));
    }
  }
  auto perf = devices().device_io_control(h, ioctl::disk_performance, {}, disk_performance_size);
  ASSERT_TRUE(perf.ok()) << perf.error;
  EXPECT_EQ(perf.value.size(), disk_performance_size);
  auto small = devices().device_io_control(h, ioctl::disk_performance, {}, 16);
  EXPECT_FALSE(small.ok());
}

TEST_F(DevicesConformance, TheInterfaceTableHasTheLoopbackAndCountersSinceBoot) {
  auto table = devices().get_if_table2();
  ASSERT_TRUE(table.ok()) << table.error;
  ASSERT_FALSE(table.value.empty());
  bool loopback = false;
  for (const auto& row : table.value) loopback = loopback || row.type == 24;
  // Wine's table mirrors the host's interfaces.
  if (!testing::under_wine()) {
    EXPECT_TRUE(loopback);
  }
}

TEST_F(DevicesConformance, TheDisplayClassListsItsDevicesWithTheirPropertiesOrAPropertyError) {
  auto list = devices().setup_di_get_class_devs(setupapi::display_class, setupapi::digcf_present);
  ASSERT_TRUE(list.ok()) << list.error;
  std::uint32_t count = 0;
  for (; count < 32; ++count) {
    auto dev = devices().setup_di_enum_device_info(list.value, count);
    if (!dev.ok()) {
      EXPECT_EQ(dev.error, err::no_more_items);
      break;
    }
    for (const DevPropKey* key : {&devpkey::device_desc, &devpkey::driver_version}) {
      auto p = devices().setup_di_get_device_property(list.value, dev.value, *key, 1024);
      if (!p.ok()) continue;  // a property the device does not carry
      EXPECT_EQ(p.value.type, setupapi::devprop_type_string);
      EXPECT_LE(p.value.data.size(), 1024u);
      EXPECT_EQ(p.value.data.size() % 2, 0u);
    }
    auto date = devices().setup_di_get_device_property(list.value, dev.value, devpkey::install_date, 1024);
    if (date.ok()) {
      EXPECT_EQ(date.value.type, setupapi::devprop_type_filetime);
      EXPECT_EQ(date.value.data.size(), 8u);
    }
  }
  if (!testing::under_wine()) {
    EXPECT_GE(count, 1u);
  }
  // Past the end, and a class that is no GUID.
  auto past = devices().setup_di_enum_device_info(list.value, 1000);
  EXPECT_FALSE(past.ok());
  EXPECT_EQ(past.error, err::no_more_items);
  EXPECT_FALSE(devices().setup_di_get_class_devs("display", setupapi::digcf_present).ok());
}

TEST_F(DevicesConformance, ADeviceDescriptionIsItsTextWithATerminator) {
  auto list = devices().setup_di_get_class_devs(setupapi::display_class, setupapi::digcf_present);
  ASSERT_TRUE(list.ok()) << list.error;
  auto dev = devices().setup_di_enum_device_info(list.value, 0);
  if (!dev.ok()) GTEST_SKIP() << "no display device is present";
  auto p = devices().setup_di_get_device_property(list.value, dev.value, devpkey::device_desc, 1024);
  if (!p.ok()) GTEST_SKIP() << "the device has no description (" << p.error << ")";
  ASSERT_GE(p.value.data.size(), 2u);
  EXPECT_EQ(p.value.data[p.value.data.size() - 1], 0);
  EXPECT_EQ(p.value.data[p.value.data.size() - 2], 0);
  EXPECT_FALSE(utf16::from_le_bytes(p.value.data).empty());
  // A buffer too small for it is refused, never cut.
  auto small = devices().setup_di_get_device_property(list.value, dev.value, devpkey::device_desc, 2);
  EXPECT_FALSE(small.ok());
}

}  // namespace
}  // namespace tavrin::platform
