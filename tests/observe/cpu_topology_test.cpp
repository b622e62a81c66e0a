// Processor topology and CPU profile: the core-record walk, the pinning
// policies, the X3D and Intel-generation rules, and the readings on the
// simulated PC's processor variants.
#include "observe/cpu_topology.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::observe::cpu_topology {
namespace {

namespace sim = platform::sim;

// One RelationProcessorCore record with `masks` as its group affinities.
void add_core(std::vector<std::uint8_t>& b, std::uint8_t eff, const std::vector<std::uint64_t>& masks,
              std::uint32_t relationship = 0) {
  // The record has 32 bytes before its group entries and 16 bytes for each entry, so one mask
  // gives 48 bytes and two give 64.
  const std::uint32_t size = static_cast<std::uint32_t>(32 + 16 * masks.size());
  const std::size_t off = b.size();
  // New bytes are zero, so fields not written below, such as the group numbers, read as 0.
  b.resize(off + size, 0);
  std::memcpy(&b[off], &relationship, 4);
  std::memcpy(&b[off + 4], &size, 4);
  b[off + 9] = eff;
  const auto groups = static_cast<std::uint16_t>(masks.size());
  std::memcpy(&b[off + 30], &groups, 2);
  // Just the 8-byte mask at the start of each 16-byte group entry is filled in.
  for (std::size_t i = 0; i < masks.size(); ++i) std::memcpy(&b[off + 32 + 16 * i], &masks[i], 8);
}

TEST(CpuTopologyRecords, TheWalkFoldsGroupMasksSkipsOtherRelationsAndStopsAtASizeOfZero) {
  std::vector<std::uint8_t> b;
  add_core(b, 1, {0x30});               // bits 4 and 5
  add_core(b, 0, {0x1, 0x100});         // two groups folded into one mask
  add_core(b, 0, {0xFF}, /*cache*/ 2);  // not a core
  add_core(b, 0, {0xC0});
  // Eight zero bytes read as relation 0 with size 0. A walk that moves on by the size would stay
  // on this record forever, so it has to stop here.
  std::vector<std::uint8_t> tail(8, 0);  // a record of size 0 ends the walk
  b.insert(b.end(), tail.begin(), tail.end());
  add_core(b, 0, {0xF000});  // never reached
  auto cores = parse_core_records(b);
  // Of the records before the end mark, the one with relation 2 is passed over by its size and the
  // three cores remain. The second one shows the folding: 0x1 and 0x100 give 0x101.
  ASSERT_EQ(cores.size(), 3u);
  EXPECT_EQ(cores[0].efficiency_class, 1);
  EXPECT_EQ(cores[0].mask, 0x30u);
  EXPECT_EQ(cores[1].mask, 0x101u);
  EXPECT_EQ(cores[2].mask, 0xC0u);

  // A record claiming more than the buffer holds is not read past the end.
  std::vector<std::uint8_t> cut;
  add_core(cut, 0, {0x3});
  // The record still claims 48 bytes but 44 are left, so it must be dropped whole.
  cut.resize(cut.size() - 4);
  EXPECT_TRUE(parse_core_records(cut).empty());
}

TEST(CpuTopologyRecords, HybridClassesPinPerformanceCoresAndTheFirstThreadOfEachCore) {
  // Two class-1 cores with two threads each, two class-0 cores with one.
  CpuTopology t = topology_from(6, {{1, 0x3}, {1, 0xC}, {0, 0x10}, {0, 0x20}});
  EXPECT_TRUE(t.detected);
  EXPECT_TRUE(t.hybrid);
  EXPECT_EQ(t.pcore_indices, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(t.physical_indices, (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(t.efficiency_classes, (std::vector<int>{0, 1}));

  // The core with mask 0x30 comes first in the input, yet the result is {0, 4}, so the indices
  // come out in ascending order.
  CpuTopology uniform = topology_from(4, {{0, 0x30}, {0, 0x3}, {0, 0}});
  EXPECT_FALSE(uniform.hybrid);
  EXPECT_EQ(uniform.physical_indices, (std::vector<int>{0, 4}));  // an empty mask adds none

  // Without records there is a fallback: every processor counts as a performance core and every
  // second one as the first thread of a core, so 5 processors give 0, 2 and 4.
  CpuTopology none = topology_from(5, {});
  EXPECT_FALSE(none.detected);
  EXPECT_FALSE(none.efficiency_classes.has_value());
  EXPECT_EQ(none.pcore_indices, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(none.physical_indices, (std::vector<int>{0, 2, 4}));
  Json j = none;
  // An absent list is left out of the JSON instead of being written as null.
  EXPECT_FALSE(j.contains("efficiency_classes"));
}

// The answer on two cache dies can be true, false or null. An X3D name gives false with 8 cores,
// true with 16 and null when the count is 0. Another readable name gives false even without a
// count, and a blank name gives null.
TEST(CpuProfileRules, X3dVendorAndUnreadableNamesFollowTheTriStateRule) {
  struct Case {
    const char* name;
    int cores;
    bool is_x3d;
    // Held as Json so that null can be expected as well as true and false.
    Json dual;
    const char* vendor;
    const char* shown;
  };
  const Case cases[] = {
      {"AMD Ryzen 7 7800X3D 8-Core Processor", 8, true, false, "AMD", "AMD Ryzen 7 7800X3D 8-Core Processor"},
      {"AMD Ryzen 7 7800X3D 8-Core Processor", 16, true, true, "AMD", "AMD Ryzen 7 7800X3D 8-Core Processor"},
      {"AMD Ryzen 7 7800X3D 8-Core Processor", 0, true, nullptr, "AMD",
       "AMD Ryzen 7 7800X3D 8-Core Processor"},
      {"AMD Ryzen 9 7950X 16-Core Processor", 16, false, false, "AMD", "AMD Ryzen 9 7950X 16-Core Processor"},
      {"AMD Ryzen 5 5600", 0, false, false, "AMD", "AMD Ryzen 5 5600"},
      {"  Intel(R) Core(TM) i9-14900K  ", 24, false, false, "Intel", "Intel(R) Core(TM) i9-14900K"},
      {"", 8, false, nullptr, "Unknown", "Unknown CPU"},
      {"   ", 8, false, nullptr, "Unknown", "Unknown CPU"},
  };
  for (const auto& c : cases) {
    CpuProfile p = profile_from(c.name, c.cores, false);
    Json j = p;
    EXPECT_EQ(p.is_x3d, c.is_x3d) << c.name << " " << c.cores;
    EXPECT_EQ(j["dual_ccd_x3d"], c.dual) << c.name << " " << c.cores;
    EXPECT_EQ(p.vendor, c.vendor) << c.name;
    EXPECT_EQ(p.name, c.shown) << c.name;
    EXPECT_EQ(p.cpu_readable, std::string(c.shown) != "Unknown CPU") << c.name;
  }
}

// The length of the model number decides how much of it is the generation: 14900 gives 14, 8700
// gives 8 and 920 gives 9, while 1065G7 gives 10 and not 1. Ultra models give their hundreds, so
// 285K becomes 200 and 155H becomes 100.
TEST(CpuProfileRules, IntelGenerationFromTheModelNumber) {
  struct Case {
    const char* name;
    Json gen;
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i9-14900K", 14},
      {"Intel(R) Core(TM) i7-1065G7 CPU @ 1.30GHz", 10},
      {"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", 8},
      {"12th Gen Intel(R) Core(TM) i5-12400F", 12},
      {"Intel(R) Core(TM) i7-920 CPU", 9},
      {"Intel(R) Core(TM) Ultra 9 285K", 200},
      {"Intel(R) Core(TM) Ultra 7 155H", 100},
      {"Intel(R) Core(TM) Ultra 7 455", nullptr},  // only 1xx to 3xx
      {"Intel(R) Pentium(R) Gold G6400", nullptr},
      {"AMD Ryzen 7 5800X with i7-8700 in its name", nullptr},  // not Intel
  };
  for (const auto& c : cases) {
    Json j = profile_from(c.name, 8, false);
    EXPECT_EQ(j["intel_gen"], c.gen) << c.name;
  }
}

class CpuTopologySim : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // The topology is kept for the whole process once read. Resetting before and after each test
    // stops one simulated PC's result from showing up on the next.
    reset_for_testing();
  }
  void TearDown() override {
    reset_for_testing();
    testing::SimTest::TearDown();
  }
};

TEST_F(CpuTopologySim, TheStockProcessorIsASingleCacheDieX3dAndPinsOnlyToPhysicalCores) {
  CpuProfile p = cpu_profile();
  EXPECT_EQ(p.name, "AMD Ryzen 7 7800X3D 8-Core Processor");  // the stored trailing blanks trimmed
  EXPECT_EQ(p.physical_cores, 8);
  EXPECT_EQ(p.dual_ccd_x3d, std::optional<bool>(false));
  EXPECT_FALSE(p.hybrid);
  // No value means no pinning. A processor with one class of core has nothing to separate, so this
  // policy sets no restriction.
  EXPECT_FALSE(cores_for_policy("pcores").has_value());
  // The 16 logical processors pair up two to a core, so the first threads are the even numbers.
  EXPECT_EQ(cores_for_policy("physical"), (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14}));
  EXPECT_FALSE(cores_for_policy("all").has_value());
  EXPECT_FALSE(cores_for_policy(std::nullopt).has_value());
}

TEST_F(CpuTopologySim, TheTopologyIsReadOnceAndKept) {
  const CpuTopology first = get_topology();
  EXPECT_EQ(first.logical, 16);
  // The machine shrinks to 4 cores after the first read. The second answer must still show 16
  // processors, which proves that it was kept and not read again.
  sim::set_machine_size(sim().root(), 4, 8'000'000'000ULL);
  const CpuTopology again = get_topology();
  EXPECT_EQ(again.logical, 16);
  EXPECT_EQ(again.physical_indices, first.physical_indices);
  // The profile is read afresh: it sees the machine as it is now.
  EXPECT_EQ(cpu_profile().physical_cores, 4);
}

TEST_F(CpuTopologySim, AnUnreadableNameLeavesTheProfileUndetermined) {
  sim::RegistryControl reg(sim().root());
  // The name is erased but the core count can still be read. Even so the cache-die answer stays
  // open, because without a name it is not known whether this is an X3D part.
  reg.erase_value(platform::RootKey::local_machine, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                  "ProcessorNameString");
  CpuProfile p = cpu_profile();
  EXPECT_EQ(p.name, "Unknown CPU");
  EXPECT_EQ(p.vendor, "Unknown");
  EXPECT_FALSE(p.cpu_readable);
  EXPECT_FALSE(p.dual_ccd_x3d.has_value());
}

class HybridCpuSim : public CpuTopologySim {
 protected:
  std::string profile() const override { return "hybrid-cpu"; }
};

TEST_F(HybridCpuSim, PerformanceCoresAreTheClassOneProcessors) {
  CpuTopology t = get_topology();
  EXPECT_TRUE(t.hybrid);
  EXPECT_EQ(t.logical, 32);
  // Processors 0 to 15 are the two threads each of 8 performance cores, and 16 to 31 are
  // single-thread cores. That makes 32 logical processors and 8 + 16 = 24 cores.
  std::vector<int> p_threads;
  for (int i = 0; i < 16; ++i) p_threads.push_back(i);
  EXPECT_EQ(cores_for_policy("pcores"), p_threads);
  ASSERT_EQ(t.physical_indices.size(), 24u);
  // Index 7 is the first thread of the last performance core and index 8 the first single-thread
  // core, so the step between them changes from two to one.
  EXPECT_EQ(t.physical_indices[7], 14);
  EXPECT_EQ(t.physical_indices[8], 16);
  CpuProfile p = cpu_profile();
  EXPECT_TRUE(p.hybrid);
  EXPECT_EQ(p.vendor, "Intel");
  EXPECT_EQ(p.intel_gen, std::optional<int>(13));
  EXPECT_EQ(p.dual_ccd_x3d, std::optional<bool>(false));
}

class DualCcdSim : public CpuTopologySim {
 protected:
  std::string profile() const override { return "dual-ccd-x3d"; }
};

// Applies the rule for X3D parts with more than one die to a name and a core count read from the
// simulated PC, where the table test above passes both in directly.
TEST_F(DualCcdSim, SixteenCoresOfAnX3dPartAreTwoCacheDies) {
  CpuProfile p = cpu_profile();
  EXPECT_TRUE(p.is_x3d);
  EXPECT_EQ(p.physical_cores, 16);
  EXPECT_EQ(p.dual_ccd_x3d, std::optional<bool>(true));
}

}  // namespace
}  // namespace tavrin::observe::cpu_topology
