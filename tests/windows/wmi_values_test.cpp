// The Windows WMI binding's conversion of property values by their CIM type:
// WMI hands a uint32 over in a VT_I4 (and a uint16 in a VT_I4 or VT_I2), so
// a value of 2^31 and more (a video card's AdapterRAM of 2 GiB and up) would
// read negative if the VARIANT's own type decided. Wine reports no such
// value on this machine, so the conversion is checked here directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <variant>

#include "tavrin/platform/win32/win32.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform {
namespace {

// VARENUM and CIMTYPE_ENUMERATION values, as wtypes.h and wbemcli.h give them.
constexpr std::uint16_t kVtI2 = 2, kVtI4 = 3, kVtUi4 = 19;
constexpr std::int32_t kCimSint16 = 2, kCimSint32 = 3, kCimUint16 = 18, kCimUint32 = 19, kCimEmpty = 0;

TEST(WmiValues, TheCimTypeDecidesTheSign) {
  const struct {
    std::uint16_t vt;
    std::uint32_t bits;
    std::int32_t cim;
    std::int64_t want;
  } cases[] = {
      {kVtI4, 0x80000000u, kCimUint32, 2147483648LL},  // 2 GiB of AdapterRAM
      {kVtI4, 0xFFF00000u, kCimUint32, 4293918720LL},  // the most a uint32 AdapterRAM says
      {kVtI4, 0xFFFFFFFFu, kCimUint32, 4294967295LL},
      {kVtI4, 0x7FFFFFFFu, kCimUint32, 2147483647LL},
      {kVtI4, 0xFFFFFFFFu, kCimSint32, -1},  // a real sint32 stays signed
      {kVtI4, 0xFFFFFFFFu, kCimEmpty, -1},   // no CIM type: as the VARIANT says
      {kVtI4, 0x0000FFFFu, kCimUint16, 65535},
      {kVtI2, 0x0000FFFFu, kCimUint16, 65535},
      {kVtI2, 0x0000FFFFu, kCimSint16, -1},
      {kVtUi4, 0xFFFFFFFFu, kCimUint32, 4294967295LL},
  };
  for (const auto& c : cases) {
    const WmiValue v = win32::wmi_value_for_testing(c.vt, c.bits, c.cim);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(v)) << c.vt << " " << c.bits;
    EXPECT_EQ(std::get<std::int64_t>(v), c.want) << c.vt << " " << c.bits << " " << c.cim;
  }
}

}  // namespace
}  // namespace tavrin::platform
