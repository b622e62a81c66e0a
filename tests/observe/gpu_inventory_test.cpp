// The registered display-adapter inventory on the simulated PC: what is
// listed, what is skipped, the memory size rule and the 60-second cache.
#include "observe/gpu_inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe::gpu_inventory {
namespace {

namespace sim = platform::sim;
namespace reg = platform::reg;
using namespace std::chrono_literals;

// Fixture that pairs a fresh simulated registry with an empty snapshot cache and a clock that
// moves only when a test advances it.
class GpuInventoryTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // snapshot keeps its answer between calls, so one read from an earlier test's registry could
    // otherwise be returned here.
    reset_for_testing();
    sim::clock_control().set_manual(true);
  }
  void TearDown() override {
    reset_for_testing();
    testing::SimTest::TearDown();
  }
  sim::RegistryControl control() { return sim::RegistryControl(sim().root()); }
  static std::string sub(const std::string& id) { return std::string(CLASS_KEY) + "\\" + id; }
  // Writing DriverDesc alone is enough for a subkey to be listed; version and memory size then
  // come back null.
  void adapter(const std::string& id, const std::string& desc) {
    control().poke(reg::hklm, sub(id), "DriverDesc", reg::sz_value(desc));
  }
};

// Even a lone adapter leaves rendering_adapter_known false: the registry tells what is installed,
// not which adapter draws.
TEST_F(GpuInventoryTest, TheStockPcListsItsOneAdapterAndNeverClaimsTheRenderingOne) {
  Json inv = snapshot();
  ASSERT_EQ(inv["adapters"].size(), 1u);
  // Comparing the whole object also catches an extra or a missing key.
  EXPECT_EQ(inv["adapters"][0], (Json{{"id", "0000"},
                                      {"name", "NVIDIA GeForce RTX 4070"},
                                      {"driver_version", "32.0.15.6094"},
                                      {"vram_gb", 12.9}}));
  EXPECT_TRUE(inv["single_adapter"].get<bool>());
  EXPECT_FALSE(inv["rendering_adapter_known"].get<bool>());
  EXPECT_TRUE(inv["error"].is_null());
  EXPECT_EQ(inv["scope"], SCOPE);
  std::vector<std::string> keys;
  for (auto& [k, v] : inv.items()) keys.push_back(k);
  // The vector comparison fixes the order as well as the names. checked_at is covered here by its
  // presence only.
  EXPECT_EQ(keys, (std::vector<std::string>{"adapters", "single_adapter", "checked_at",
                                            "rendering_adapter_known", "error", "scope"}));
}

// 8589934592 bytes divided by 1e9 is 8.59, shown as 8.6; binary gigabytes would give 8.0. The
// bytes in row 0002 are the same number in little-endian order and row 0004 spells it as text, yet
// both give null because the registry type must be an integer.
TEST_F(GpuInventoryTest, MemorySizeIsDecimalGigabytesOnlyForAWholeNumberAboveZero) {
  struct Case {
    const char* id;
    platform::RegValue size;
    Json want;
  };
  const Case cases[] = {
      {"0001", reg::qword_value(8589934592ULL), 8.6},
      {"0002", reg::binary_value({0, 0, 0, 0, 2, 0, 0, 0}), nullptr},
      {"0003", reg::qword_value(0), nullptr},
      {"0004", reg::sz_value("8589934592"), nullptr},
  };
  for (const auto& c : cases) {
    adapter(c.id, std::string("Adapter ") + c.id);
    control().poke(reg::hklm, sub(c.id), "HardwareInformation.qwMemorySize", c.size);
  }
  adapter("0005", "No size or version");
  Json inv = snapshot();
  // The stock adapter 0000, the four cases and 0005 make six.
  ASSERT_EQ(inv["adapters"].size(), 6u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(inv["adapters"][i + 1]["vram_gb"], cases[i].want) << cases[i].id;
  EXPECT_TRUE(inv["adapters"][5]["vram_gb"].is_null());
  EXPECT_TRUE(inv["adapters"][5]["driver_version"].is_null());
  EXPECT_FALSE(inv["single_adapter"].get<bool>());
}

TEST_F(GpuInventoryTest, LeftoverDevicesAndNonNumericSubkeysAreSkipped) {
  adapter("0001", "");                                                            // a leftover device
  control().poke(reg::hklm, sub("0002"), "DriverVersion", reg::sz_value("1.0"));  // no DriverDesc at all
  control().poke(reg::hklm, sub("0003"), "DriverDesc", reg::dword_value(1));      // not text
  // This subkey has a valid text DriverDesc, so its non-numeric name is the only ground for
  // skipping it.
  adapter("Properties", "Not an adapter");
  Json inv = snapshot();
  ASSERT_EQ(inv["adapters"].size(), 1u);
  EXPECT_EQ(inv["adapters"][0]["id"], "0000");
}

TEST_F(GpuInventoryTest, OnlyTheFirstSixtyFourSubkeysAreExamined) {
  // 69 new subkeys join the stock 0000 for 70 in all. The first 64 run from 0000 to 0063, which
  // leaves 0064 to 0069 out.
  for (int i = 1; i < 70; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%04d", i);
    adapter(id, std::string("Adapter ") + id);
  }
  Json inv = snapshot();
  ASSERT_EQ(inv["adapters"].size(), 64u);
  EXPECT_EQ(inv["adapters"][63]["id"], "0063");
}

TEST_F(GpuInventoryTest, AFailedOpenIsCachedForSixtySecondsAndRefreshReadsAgain) {
  // Makes opening the class key for reading fail, so the whole inventory fails and not just one
  // adapter.
  sim::RegFault denied;
  denied.op = sim::RegFaultOp::open_read;
  denied.root = reg::hklm;
  denied.path = CLASS_KEY;
  denied.code = platform::err::access_denied;
  control().inject(denied);
  Json first = snapshot();
  EXPECT_TRUE(first["adapters"].empty());
  EXPECT_FALSE(first["single_adapter"].get<bool>());
  ASSERT_TRUE(first["error"].is_string());
  // Windows numbers access denied as 5, and the error text has to carry that code.
  EXPECT_NE(first["error"].get<std::string>().find("5"), std::string::npos);

  control().clear_faults();
  sim::clock_control().advance(59s);
  // The fault is already cleared, so a new read would list an adapter. Equality with the failed
  // answer shows that errors are cached like good results.
  EXPECT_EQ(snapshot(), first);  // nothing read within the minute

  // Passing true skips the cached answer and starts a new 60-second period.
  Json refreshed = snapshot(true);
  EXPECT_TRUE(refreshed["error"].is_null());
  EXPECT_EQ(refreshed["adapters"].size(), 1u);

  adapter("0001", "Second adapter");
  sim::clock_control().advance(30s);
  // 89 seconds have passed since the first read but only 30 since the refresh, so the refreshed
  // answer still stands and the new adapter is not seen.
  EXPECT_EQ(snapshot()["adapters"].size(), 1u);
  sim::clock_control().advance(31s);
  // Now 61 seconds after the refresh, the registry is read again.
  EXPECT_EQ(snapshot()["adapters"].size(), 2u);
}

TEST_F(GpuInventoryTest, EveryAnswerIsACopy) {
  Json a = snapshot();
  // Edits the returned value in place; a shared reference to the cache would show both this change
  // and the extra entry in the next answer, which comes from the same cached read.
  a["adapters"][0]["name"] = "changed";
  a["adapters"].push_back(Json::object());
  Json b = snapshot();
  ASSERT_EQ(b["adapters"].size(), 1u);
  EXPECT_EQ(b["adapters"][0]["name"], "NVIDIA GeForce RTX 4070");
}

class TwoAdaptersTest : public GpuInventoryTest {
 protected:
  // Selects a simulated PC with a second adapter, while the cache and clock handling of the base
  // fixture stay the same.
  std::string profile() const override { return "two-adapters"; }
};

// The order of the list carries no hint about which adapter renders, so callers must not take the
// first one as the answer.
TEST_F(TwoAdaptersTest, BothAreListedWithoutARenderingChoice) {
  Json inv = snapshot();
  ASSERT_EQ(inv["adapters"].size(), 2u);
  EXPECT_EQ(inv["adapters"][1]["name"], "AMD Radeon(TM) Graphics");
  EXPECT_TRUE(inv["adapters"][1]["vram_gb"].is_null());  // stored as binary data
  EXPECT_FALSE(inv["single_adapter"].get<bool>());
  EXPECT_FALSE(inv["rendering_adapter_known"].get<bool>());
}

}  // namespace
}  // namespace tavrin::observe::gpu_inventory
