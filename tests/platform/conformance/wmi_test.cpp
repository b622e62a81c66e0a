// Conformance of COM apartments and WMI queries. Each case runs on a thread
// of its own, so the apartment it sets up ends with it.
#include "tavrin/platform/wmi.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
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

// AdapterRAM is a uint32: every value reads as the unsigned number, never
// negative, 2 GiB and more included (the simulated card has 4293918720).
TEST_F(WmiConformance, UnsignedPropertiesReadUnsigned) {
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    auto cards = wmi().query("ROOT\\CIMV2", "SELECT Name, AdapterRAM FROM Win32_VideoController");
    ASSERT_TRUE(cards.ok()) << std::hex << cards.error;
    for (const WmiRow& row : cards.value) {
      const WmiValue* ram = row.get("AdapterRAM");
      ASSERT_NE(ram, nullptr);
      if (!std::holds_alternative<std::int64_t>(*ram)) continue;  // null on a card that does not say
      EXPECT_GE(std::get<std::int64_t>(*ram), 0) << row.text("Name");
      EXPECT_LE(std::get<std::int64_t>(*ram), 4294967295LL) << row.text("Name");
    }
  });
}

TEST_F(WmiConformance, IntegerArraysAnswerTheirEntriesInOrder) {
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    // uint16[] ChassisTypes: SMBIOS chassis kinds 1 to 36, at least one.
    auto enclosure =
        wmi().query("ROOT\\CIMV2", "SELECT ChassisTypes, Manufacturer FROM Win32_SystemEnclosure");
    ASSERT_TRUE(enclosure.ok()) << std::hex << enclosure.error;
    ASSERT_FALSE(enclosure.value.empty());
    const WmiRow& row = enclosure.value[0];
    const WmiValue* types = row.get("chassistypes");
    ASSERT_NE(types, nullptr);
    ASSERT_TRUE(std::holds_alternative<WmiIntegers>(*types));
    const WmiIntegers list = row.integers("ChassisTypes");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list, std::get<WmiIntegers>(*types));
    // A property that is no integer array answers no entries.
    EXPECT_TRUE(row.integers("Manufacturer").empty());
    EXPECT_TRUE(row.integers("NoSuchProperty").empty());
    if (testing::under_wine()) return;  // Wine packs the uint16 entries two to a 4-byte element
    for (std::int64_t kind : list) {
      EXPECT_GE(kind, 1);
      EXPECT_LE(kind, 36);
    }
  });
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Rows of `where` against the count a case-insensitive test of every name
// gives.
void expect_like_rows(const std::string& where, const std::function<bool(const std::string&)>& keeps) {
  auto all = wmi().query("ROOT\\CIMV2", "SELECT Name FROM Win32_PnPEntity");
  ASSERT_TRUE(all.ok()) << std::hex << all.error;
  auto some = wmi().query("ROOT\\CIMV2", "SELECT Name FROM Win32_PnPEntity WHERE " + where);
  ASSERT_TRUE(some.ok()) << std::hex << some.error;
  std::size_t expected = 0;
  for (const WmiRow& row : all.value)
    if (keeps(lower(row.text("Name")))) ++expected;
  EXPECT_EQ(some.value.size(), expected) << where;
  for (const WmiRow& row : some.value) ASSERT_EQ(row.properties.size(), 1u);
}

}  // namespace

TEST_F(WmiConformance, LikeConditionsJoinedByOrKeepEitherMatch) {
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    // A leading letter of the machine's own device names and one that leads
    // none: either side of the OR keeps the rows it matches, and LIKE
    // ignores case.
    auto all = wmi().query("ROOT\\CIMV2", "SELECT Name FROM Win32_PnPEntity");
    ASSERT_TRUE(all.ok()) << std::hex << all.error;
    std::string firsts;
    for (const WmiRow& row : all.value) {
      const std::string n = lower(row.text("Name"));
      if (!n.empty() && firsts.find(n[0]) == std::string::npos) firsts += n[0];
    }
    char used = 0;
    for (char c : firsts)
      if (std::isalpha(static_cast<unsigned char>(c))) used = c;
    ASSERT_NE(used, 0) << "the machine lists no device named with a letter";
    char unused = 'a';
    while (firsts.find(unused) != std::string::npos) ++unused;
    ASSERT_LE(unused, 'z');
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(used)));
    const auto starts = [&](const std::string& n) { return !n.empty() && n[0] == used; };
    expect_like_rows(std::string("Name LIKE '") + used + "%' OR Name LIKE '" + unused + "%'", starts);
    expect_like_rows(std::string("Name LIKE '") + unused + "%' OR Name LIKE '" + upper + "%'", starts);
    // A pattern nothing matches answers no rows, not a failure.
    auto none = wmi().query("ROOT\\CIMV2",
                            "SELECT Name FROM Win32_PnPEntity WHERE Name LIKE '%Tavrin no such device%' OR "
                            "Name LIKE '%Tavrin none either%'");
    ASSERT_TRUE(none.ok()) << std::hex << none.error;
    EXPECT_TRUE(none.value.empty());
  });
}

TEST_F(WmiConformance, LikeFindsTextAnywhereInTheValue) {
  if (testing::under_wine())
    GTEST_SKIP()
        << "Wine's LIKE does not search past a '%': it matches what follows only where the text before "
           "it ended";
  on_new_thread([] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    expect_like_rows("Name LIKE '%a%' OR Name LIKE '%E%'", [](const std::string& n) {
      return n.find('a') != std::string::npos || n.find('e') != std::string::npos;
    });
  });
}

}  // namespace
}  // namespace tavrin::platform
