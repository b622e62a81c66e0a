/*
 * Checks the simulated WMI service: COM setup per thread, WQL queries against the simulated
 * machine's rows, and the error codes for bad queries and injected failures. Apartment state
 * belongs to a thread, so the test bodies run their COM calls through on_new_thread, which hands
 * them a thread with nothing set up. A query needs an apartment on its own thread first, or it
 * answers co_e_notinitialized. Failures are injected per simulated root before the thread starts,
 * and a fixture can override the profile to get another machine's rows.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/wmi.h"

namespace tavrin {
namespace {

using namespace platform;

constexpr const char* kCimV2 = "ROOT\\CIMV2";

// Runs `fn` on a thread of its own, which starts with no COM apartment.
template <class F>
void on_new_thread(F fn) {
  // Joining before the return means the checks in fn are finished, and its apartment is gone with
  // its thread, before the next step of the test. An ASSERT that fails inside fn leaves fn alone,
  // not the whole test.
  std::thread(fn).join();
}

class WmiTest : public testing::SimTest {};

TEST_F(WmiTest, ApartmentPerThread) {
  on_new_thread([] {
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::s_ok);
    // Asking again for the same model succeeds with s_false, while asking for the other model is
    // refused and leaves the first in force.
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::s_false);
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::multithreaded), hr::rpc_e_changed_mode);
  });
  on_new_thread([] {
    // Another library set this thread up in the other model first: still usable.
    platform::sim::mark_thread_apartment(wmi(), Apartment::multithreaded);
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::rpc_e_changed_mode);
    // rpc_e_changed_mode means that an apartment exists, though not the one asked for, so a caller
    // can go on to query.
    EXPECT_TRUE(wmi().query(kCimV2, "SELECT Model FROM Win32_ComputerSystem").ok());
  });
  on_new_thread([] {
    EXPECT_EQ(wmi().query(kCimV2, "SELECT Model FROM Win32_ComputerSystem").error, hr::co_e_notinitialized);
  });
}

TEST_F(WmiTest, QueriesAnswerTheMachinesRows) {
  on_new_thread([] {
    ASSERT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::s_ok);
    // The namespace is matched without regard to case, and so are property names: "manufacturer"
    // below finds "Manufacturer". The row itself lists its properties as the query spelled and
    // ordered them.
    auto cs = wmi().query("root\\cimv2", "SELECT Manufacturer, Model FROM Win32_ComputerSystem");
    ASSERT_TRUE(cs.ok()) << std::hex << cs.error;
    ASSERT_EQ(cs.value.size(), 1u);
    ASSERT_EQ(cs.value[0].properties.size(), 2u);
    EXPECT_EQ(cs.value[0].properties[0].first, "Manufacturer");
    EXPECT_EQ(cs.value[0].text("manufacturer"), "Micro-Star International Co., Ltd.");
    EXPECT_EQ(cs.value[0].text("Model"), "MS-7D75");

    auto all = wmi().query(kCimV2, "select * from win32_computersystem");
    ASSERT_TRUE(all.ok());
    ASSERT_NE(all.value[0].get("PartOfDomain"), nullptr);
    EXPECT_EQ(std::get<bool>(*all.value[0].get("PartOfDomain")), false);

    auto gpu =
        wmi().query(kCimV2, "SELECT Name, AdapterRAM FROM Win32_VideoController WHERE Name LIKE '%GeForce%'");
    ASSERT_TRUE(gpu.ok());
    ASSERT_EQ(gpu.value.size(), 1u);
    // 4293918720 is above 2147483647, the largest signed 32-bit value, so the property has to
    // arrive as a 64-bit integer.
    EXPECT_EQ(std::get<std::int64_t>(*gpu.value[0].get("AdapterRAM")), 4293918720);
    // Neither side of the OR fits a row. That is a successful query with an empty result, not an
    // error.
    auto none = wmi().query(
        kCimV2, "SELECT Name FROM Win32_VideoController WHERE Name = 'Radeon' OR Name LIKE 'Intel%'");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value.empty());

    // An unknown class has a code of its own, while an unknown property, a misspelled keyword and
    // a LIKE without its pattern all count as an invalid query.
    const std::pair<const char*, HResult> errors[] = {
        {"SELECT Model FROM Win32_NoSuchClass", hr::wbem_e_invalid_class},
        {"SELECT NoSuchProperty FROM Win32_ComputerSystem", hr::wbem_e_invalid_query},
        {"SELEKT Model FROM Win32_ComputerSystem", hr::wbem_e_invalid_query},
        {"SELECT Model FROM Win32_ComputerSystem WHERE Model LIKE", hr::wbem_e_invalid_query},
    };
    for (const auto& [wql, code] : errors) EXPECT_EQ(wmi().query(kCimV2, wql).error, code) << wql;
    EXPECT_EQ(wmi().query("ROOT\\NoSuch", "SELECT Model FROM Win32_ComputerSystem").error,
              hr::wbem_e_invalid_namespace);
  });
}

TEST_F(WmiTest, InjectedFailuresAreNotRemembered) {
  // The last argument limits the failure to one query, so the identical second query must reach
  // the rows again.
  platform::sim::fail_wmi_query(sim().root(), "Win32_ComputerSystem", hr::wbem_e_failed, 1);
  on_new_thread([] {
    ASSERT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::s_ok);
    EXPECT_EQ(wmi().query(kCimV2, "SELECT Model FROM Win32_ComputerSystem").error, hr::wbem_e_failed);
    EXPECT_TRUE(wmi().query(kCimV2, "SELECT Model FROM Win32_ComputerSystem").ok());
  });
  platform::sim::set_com_failure(sim().root(), hr::e_outofmemory);
  on_new_thread([] {
    EXPECT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::e_outofmemory);
    // The failed setup left this thread without an apartment, so the query fails for that reason
    // and does not repeat e_outofmemory.
    EXPECT_EQ(wmi().query(kCimV2, "SELECT Model FROM Win32_ComputerSystem").error, hr::co_e_notinitialized);
  });
}

class LaptopWmiTest : public testing::SimTest {
  // The profile selects the simulated machine, so the same queries answer with other rows than in
  // WmiTest.
  std::string profile() const override { return "laptop-battery"; }
};

TEST_F(LaptopWmiTest, ProfileVariantChangesTheRows) {
  on_new_thread([] {
    ASSERT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::s_ok);
    auto cs = wmi().query(kCimV2, "SELECT Manufacturer FROM Win32_ComputerSystem");
    ASSERT_TRUE(cs.ok());
    EXPECT_EQ(cs.value[0].text("Manufacturer"), "LENOVO");
    EXPECT_EQ(wmi().query(kCimV2, "SELECT Name FROM Win32_VideoController").value.size(), 2u);
  });
}

}  // namespace
}  // namespace tavrin
