// The V-cache core affinity: the L3 records walked from crafted buffers and
// from the simulated processor's cache topology, the advisory for each kind of
// processor, and the affinity applied to a game as game mode's owned,
// temporary setting (and refused on a machine of several processor groups).
#include "process/x3d_affinity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/process_times.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::process::x3d_affinity {
namespace {

namespace sim = platform::sim;

// One CACHE_RELATIONSHIP record as Windows lays it out, with `masks` group
// affinities (the GroupCount field says `groups`).
void put_cache(std::vector<std::uint8_t>& out, std::uint8_t level, std::uint32_t size,
               const std::vector<std::uint64_t>& masks, std::uint16_t groups, std::uint32_t record_size = 0) {
  // Records are appended back to back, so the current end of the buffer is this record's base and
  // the field offsets below count from it.
  const std::size_t off = out.size();
  // Without an explicit record_size the header takes 40 bytes and each affinity 16, so a record
  // with one mask is 56 bytes long.
  const std::uint32_t rs = record_size ? record_size : static_cast<std::uint32_t>(40 + 16 * masks.size());
  // The buffer grows by the larger of the claimed and the needed size, so the copies below stay in
  // bounds even when a test claims a size that does not fit. It grows before any address is taken,
  // because a resize may move the storage.
  out.resize(off + std::max<std::size_t>(rs, 40 + 16 * masks.size()), 0);
  const std::uint32_t rel = RelationCache;
  std::memcpy(&out[off], &rel, 4);
  std::memcpy(&out[off + 4], &rs, 4);
  out[off + 8] = level;
  std::memcpy(&out[off + 12], &size, 4);
  std::memcpy(&out[off + 38], &groups, 2);
  // An affinity is 16 bytes but only its first 8, the mask, are written. The rest, the group
  // number included, stays zero from the resize.
  for (std::size_t g = 0; g < masks.size(); ++g) std::memcpy(&out[off + 40 + 16 * g], &masks[g], 8);
}

constexpr std::uint32_t k96 = 96u << 20;
constexpr std::uint32_t k32 = 32u << 20;
constexpr std::uint64_t kLow16 = 0xFFFFull;
constexpr std::uint64_t kHigh16 = 0xFFFF0000ull;

// The second argument is a count, not an end: range(0, 16) gives 0 to 15.
std::vector<int> range(int first, int count) {
  std::vector<int> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Domains come back in buffer order, and the complex is then chosen by size. Here the 96 MiB
// domain with mask 0xFFFF wins, and its bits 0 to 15 become cores 0 to 15.
TEST(X3dAffinityRecords, TheLargestL3DomainIsTheVcacheComplex) {
  std::vector<std::uint8_t> b;
  put_cache(b, 2, 1 << 20, {0x3}, 1);  // an L2 is not a domain
  put_cache(b, 3, k96, {kLow16}, 1);
  put_cache(b, 3, k32, {kHigh16}, 1);
  const auto domains = parse_l3_domains(b);
  EXPECT_EQ(domains, (std::vector<L3Domain>{{k96, kLow16}, {k32, kHigh16}}));
  EXPECT_EQ(vcache_cores_of(domains), range(0, 16));

  // Several groups fold into one mask; a count of 0 still reads one affinity.
  std::vector<std::uint8_t> g;
  // The masks 0x1 and 0x2 are joined by OR into 0x3, so the group they came from is lost in the
  // result.
  put_cache(g, 3, k96, {0x1, 0x2}, 2);
  put_cache(g, 3, k32, {0x4}, 0);
  EXPECT_EQ(parse_l3_domains(g), (std::vector<L3Domain>{{k96, 0x3}, {k32, 0x4}}));
}

// A complex stands out only by comparison, so no domain, a single one or two of equal size all
// answer nullopt rather than a guess.
TEST(X3dAffinityRecords, NoComplexWithoutTwoDomainsOfDifferentSizes) {
  EXPECT_EQ(vcache_cores_of({}), std::nullopt);
  EXPECT_EQ(vcache_cores_of({{k32, kLow16 | kHigh16}}), std::nullopt);
  EXPECT_EQ(vcache_cores_of({{k32, kLow16}, {k32, kHigh16}}), std::nullopt);
  EXPECT_EQ(vcache_cores_of({{k96, 0}, {k32, kHigh16}}), std::nullopt);  // an empty mask is none
  // Ties at the largest size all count.
  EXPECT_EQ(vcache_cores_of({{k96, 0x1}, {k32, 0x2}, {k96, 0x4}}), (std::vector<int>{0, 2}));
}

// The walk steps by the size each record claims. A size of 0 would never move it and one past the
// end would leave the buffer, so both stop it while the domains already read are kept.
TEST(X3dAffinityRecords, ASizeOfZeroOrPastTheEndEndsTheWalk) {
  std::vector<std::uint8_t> b;
  put_cache(b, 3, k96, {kLow16}, 1);
  std::vector<std::uint8_t> zero = b;
  put_cache(zero, 3, k32, {kHigh16}, 1);
  // The first record is 40 + 16 = 56 bytes long and a record's size field sits at offset 4, so
  // this clears the size of the second.
  std::memset(&zero[56 + 4], 0, 4);              // the second record's size is 0 ...
  put_cache(zero, 3, k32, {0xF00000000ull}, 1);  // ... so the third is never read
  EXPECT_EQ(parse_l3_domains(zero), (std::vector<L3Domain>{{k96, kLow16}}));

  std::vector<std::uint8_t> over = b;
  put_cache(over, 3, k32, {kHigh16}, 1, 4096);  // runs past the buffer
  // After the cut 60 bytes of the second record remain, enough for its header and its one mask
  // (56). Only the claimed 4096 runs past the end, so that claim alone must end the walk.
  over.resize(56 + 60);
  EXPECT_EQ(parse_l3_domains(over), (std::vector<L3Domain>{{k96, kLow16}}));
  // Three bytes cannot even hold the relationship and size fields.
  EXPECT_TRUE(parse_l3_domains({1, 2, 3}).empty());
}

// The flag has three states: true, false, and nullopt for a processor that could not be read.
CpuProfile x3d(std::optional<bool> dual) {
  CpuProfile p;
  p.name = "AMD Ryzen 9 7950X3D 16-Core Processor";
  p.dual_ccd_x3d = dual;
  return p;
}

// The undetermined and the single-die profile are both given valid cores and are still refused, so
// a good topology cannot override the processor's own answer.
TEST(X3dAffinityAdvice, EachKindOfProcessorGetsItsAnswer) {
  const Json undetermined = recommend_for(x3d(std::nullopt), range(0, 16));
  EXPECT_EQ(undetermined["applicable"], false);
  EXPECT_EQ(undetermined["reason"],
            "Tavrin could not read the CPU well enough to tell whether it is a dual-CCD 3D V-Cache part, so "
            "nothing is steered.");
  EXPECT_EQ(recommend_for(x3d(false), range(0, 16))["reason"], "Not a dual-CCD 3D V-Cache CPU.");
  EXPECT_EQ(recommend_for(x3d(true), std::nullopt)["reason"],
            "Couldn't identify the V-cache CCD from L3 topology.");
  const Json yes = recommend_for(x3d(true), range(0, 16));
  EXPECT_EQ(yes["applicable"], true);
  EXPECT_EQ(yes["cpu"], "AMD Ryzen 9 7950X3D 16-Core Processor");
  EXPECT_EQ(yes["vcache_cores"], Json(range(0, 16)));
  EXPECT_EQ(yes["cite"], std::string(review_outlet()));
  EXPECT_EQ(yes["message"],
            "On your AMD Ryzen 9 7950X3D 16-Core Processor, pinning games to the V-cache CCD "
            "(cores 0\u201315) is the real win \u2014 " +
                std::string(review_outlet()) +
                " confirms correct cache-CCD scheduling is why these chips avoid a dual-CCD "
                "gaming penalty. Tavrin applies this only when no kernel anti-cheat is present.");
  EXPECT_FALSE(yes.contains("reason"));
}

// Base fixture for tests that may change a process. It holds the runtime lease and prepares the
// recovery store, since applying an affinity leaves a record of the prior value.
class X3dMachine : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
    process_control::invalidate_protection_cache();
  }
  void TearDown() override {
    // The game's own anti-cheat review is not simulated, so its affinity
    // cannot be written back; an ended process leaves nothing to restore, and
    // the process-wide coordinator then forgets the setting.
    for (const std::uint32_t pid : spawned_) sim::end_process(sim().root(), pid);
    // The restore runs after the processes have ended but while the lease is still held, and the
    // simulated machine goes last because ending a process needs its root.
    process_control::restore_temporary_settings(std::nullopt, false);
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }
  std::uint32_t spawn(const std::string& name) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Apps\\" + name;
    p.creation_ticks = testing::kProcessCreatedTicks;
    // The pid is remembered for TearDown and returned at once, since emplace_back yields a
    // reference to the new element.
    return spawned_.emplace_back(sim::add_process(sim().root(), p));
  }

 private:
  std::vector<std::uint32_t> spawned_;
};

class DualCcd : public X3dMachine {
 protected:
  std::string profile() const override { return "dual-ccd-x3d"; }
};

TEST_F(DualCcd, TheSimulatedCacheComplexIsFoundAndTheGamePinnedToIt) {
  EXPECT_EQ(vcache_cores(), range(0, 16));
  const Json advice = recommend();
  EXPECT_EQ(advice["applicable"], true) << advice.dump();
  EXPECT_NE(advice["message"].get<std::string>().find("(cores 0\u201315)"), std::string::npos);

  const std::uint32_t pid = spawn("render.exe");
  const Json applied = apply_to_pid(pid);  // the name read from the pid
  // An assertion rather than an expectation, because the lookups below need the keys of a
  // successful answer.
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  EXPECT_EQ(applied["cores"], Json(range(0, 16)));
  EXPECT_EQ(sim::process_state(sim().root(), pid)->affinity, kLow16);
  // Game mode's owned setting, its prior value recorded before the write.
  EXPECT_EQ(applied["record"]["owner"], "game_settings");
  EXPECT_EQ(applied["record"]["property"], "affinity");
  // The process could run on logical processors 0 to 31 before, so a restore has to bring back all
  // 32 and not just the 16 it was pinned to.
  EXPECT_EQ(applied["record"]["original"], Json(range(0, 32)));
}

TEST_F(DualCcd, SeveralProcessorGroupsAndProtectedTargetsAreRefusedBeforeAnyWrite) {
  const std::uint32_t pid = spawn("render.exe");
  const std::uint64_t before = sim::process_state(sim().root(), pid)->affinity;
  sim::set_processor_group_count(sim().root(), 2);
  const Json groups = apply_to_pid(pid, "render.exe");
  EXPECT_EQ(groups["ok"], false) << groups.dump();
  // The cores are reported even in this refusal: the complex was found, and only the group count
  // stops the write.
  EXPECT_EQ(groups["cores"], Json(range(0, 16)));
  EXPECT_EQ(sim::process_state(sim().root(), pid)->affinity, before);
  // Back to one group, so that the refusals below come from the target and not from the machine.
  sim::set_processor_group_count(sim().root(), 1);

  // The name alone protects here, as spawn() places this process under C:\Apps and not in the
  // Windows folder.
  const Json refused = apply_to_pid(spawn("lsass.exe"), "lsass.exe");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"], "protected_process");
  EXPECT_EQ(apply_to_pid(999999, "gone.exe")["ok"], false);
}

class EqualL3 : public X3dMachine {
 protected:
  std::string profile() const override { return "dual-ccd-x3d-equal-l3"; }
};

TEST_F(EqualL3, EqualCachesAreNoComplexAndNothingIsSteered) {
  // Two domains are read, so the nullopt below comes from their equal size and not from a failed
  // read.
  EXPECT_EQ(read_l3_domains().size(), 2u);
  EXPECT_EQ(vcache_cores(), std::nullopt);
  EXPECT_EQ(recommend()["reason"], "Couldn't identify the V-cache CCD from L3 topology.");
  const std::uint32_t pid = spawn("render.exe");
  const std::uint64_t before = sim::process_state(sim().root(), pid)->affinity;
  // The whole object is compared, so this refusal carries no cores and no record.
  EXPECT_EQ(apply_to_pid(pid, "render.exe"), Json::parse(R"({"ok": false, "reason": "no_vcache_ccd"})"));
  EXPECT_EQ(sim::process_state(sim().root(), pid)->affinity, before);
}

// Keeps the default profile, a machine with a single L3 domain.
class StockPc : public X3dMachine {};

TEST_F(StockPc, OneL3DomainIsNoComplexAndASingleDiePartIsNotSteered) {
  EXPECT_EQ(read_l3_domains().size(), 1u);
  EXPECT_EQ(vcache_cores(), std::nullopt);
  const Json advice = recommend();
  EXPECT_EQ(advice["applicable"], false);
  EXPECT_EQ(advice["reason"], "Not a dual-CCD 3D V-Cache CPU.");
}

}  // namespace
}  // namespace tavrin::process::x3d_affinity
