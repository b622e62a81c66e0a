// Conformance of COM apartments and WMI queries. Each case runs on a thread
// of its own, so the apartment it sets up ends with it.
#include "tavrin/platform/wmi.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <variant>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"

namespace tavrin::platform {
namespace {

class WmiConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().wmi) GTEST_SKIP() << "wmi is not built on this backend yet";
  }
  template <class Fn>
  void on_new_thread(Fn fn) {
    std::thread(fn).join();
  }
};

TEST_F(WmiConformance, ApartmentsAnswerAsComDoes) {
  on_new_thread([] {
    EXPECT_EQ(wmi().query("ROOT\\CIMV2", "SELECT Caption FROM Win32_OperatingSystem").error,
              hr::co_e_notinitialized);
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::multithreaded), hr::s_ok);
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::multithreaded), hr::s_false);
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::rpc_e_changed_mode);
  });
}

TEST_F(WmiConformance, QueryAnswersTheSelectedPropertiesInOrder) {
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    auto os = wmi().query("root\\cimv2", "SELECT BuildNumber, Caption FROM Win32_OperatingSystem");
    ASSERT_TRUE(os.ok()) << std::hex << os.error;
    ASSERT_EQ(os.value.size(), 1u);
    const WmiRow& row = os.value[0];
    ASSERT_EQ(row.properties.size(), 2u);
    EXPECT_EQ(row.properties[0].first, "BuildNumber");
    EXPECT_EQ(row.properties[1].first, "Caption");
    std::string build = row.text("buildnumber");
    ASSERT_FALSE(build.empty());
    EXPECT_EQ(build.find_first_not_of("0123456789"), std::string::npos) << build;
    EXPECT_FALSE(row.text("Caption").empty());
    EXPECT_EQ(row.get("NoSuchProperty"), nullptr);

    EXPECT_EQ(wmi().query("ROOT\\TavrinNoSuchNamespace", "SELECT * FROM Win32_OperatingSystem").error,
              hr::wbem_e_invalid_namespace);
    if (!testing::under_wine()) {  // Wine's WMI answers an unknown class with no rows
      EXPECT_EQ(wmi().query("ROOT\\CIMV2", "SELECT * FROM Tavrin_NoSuchClass").error,
                hr::wbem_e_invalid_class);
    }
  });
}

TEST_F(WmiConformance, MemoryModulesAnswerEveryPropertyByName) {
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    auto sticks = wmi().query("ROOT\\CIMV2", "SELECT * FROM Win32_PhysicalMemory");
    ASSERT_TRUE(sticks.ok()) << std::hex << sticks.error;
    for (const WmiRow& row : sticks.value) {
      // Capacity is a 64-bit number, which WMI hands over as text.
      const std::string capacity = row.text("Capacity");
      EXPECT_EQ(capacity.find_first_not_of("0123456789"), std::string::npos) << capacity;
      ASSERT_NE(row.get("DeviceLocator"), nullptr);
      ASSERT_NE(row.get("ConfiguredClockSpeed"), nullptr);
      const WmiValue* speed = row.get("ConfiguredClockSpeed");
      EXPECT_TRUE(std::holds_alternative<std::int64_t>(*speed) ||
                  std::holds_alternative<std::monostate>(*speed));
    }
  });
}

TEST_F(WmiConformance, LikeConditionsJoinedByOrKeepEitherMatch) {
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    auto all = wmi().query("ROOT\\CIMV2", "SELECT Name FROM Win32_PnPEntity");
    ASSERT_TRUE(all.ok()) << std::hex << all.error;
    auto some = wmi().query("ROOT\\CIMV2",
                            "SELECT Name FROM Win32_PnPEntity WHERE Name LIKE '%a%' OR Name LIKE '%E%'");
    ASSERT_TRUE(some.ok()) << std::hex << some.error;
    std::size_t expected = 0;
    for (const WmiRow& row : all.value) {
      std::string n = row.text("Name");
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n.find('a') != std::string::npos || n.find('e') != std::string::npos) ++expected;
    }
    EXPECT_EQ(some.value.size(), expected);
    for (const WmiRow& row : some.value) ASSERT_EQ(row.properties.size(), 1u);
    // A pattern nothing matches answers no rows, not a failure.
    auto none = wmi().query("ROOT\\CIMV2",
                            "SELECT Name FROM Win32_PnPEntity WHERE Name LIKE '%Tavrin no such device%' OR "
                            "Name LIKE '%Tavrin none either%'");
    ASSERT_TRUE(none.ok()) << std::hex << none.error;
    EXPECT_TRUE(none.value.empty());
  });
}

}  // namespace
}  // namespace tavrin::platform
