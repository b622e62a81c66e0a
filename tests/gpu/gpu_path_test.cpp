// The GPU path over the simulated PC's D3DKMT model: adapter keys and kinds,
// the topology reading with each of its failures (every adapter handle closed
// after every call), the four display-path verdicts, and the judgement of one
// GPU engine sample.
#include "gpu/gpu_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/display_control.h"

namespace tavrin::gpu::gpu_path {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace kmt = tavrin::platform::d3dkmt;

// The render bit is part of both masks because a hybrid bit without it gives no kind: the key test
// below expects 0x10 alone to read as "unknown".
constexpr std::uint32_t kDiscrete = kmt::render_supported | kmt::hybrid_discrete;
constexpr std::uint32_t kIntegrated = kmt::render_supported | kmt::hybrid_integrated;
// The low part comes first in a Luid but last in its key, so {0xD6C2, 0} becomes
// "00000000:0000d6c2". Change these two together with the key strings below and with the engine
// instance names in the sample test.
const pf::Luid kIgpu{0xD6C2, 0};
const pf::Luid kDgpu{0xC3A1, 0};
const std::string kIgpuKey = "00000000:0000d6c2";
const std::string kDgpuKey = "00000000:0000c3a1";

std::string verdict_text(Verdict v) { return std::string(message(v)); }

// An empty optional sets no count, so a test can break one step at a time: faults(0, 65) alters
// just the reported count, and faults(0, std::nullopt, 0, 3) just the count that comes with the
// array.
sim::AdapterFaults faults(pf::NtStatus count_status, std::optional<std::uint32_t> reported = std::nullopt,
                          pf::NtStatus array_status = 0,
                          std::optional<std::uint32_t> array_count = std::nullopt) {
  sim::AdapterFaults f;
  f.count_status = count_status;
  f.reported_count = reported;
  f.array_status = array_status;
  f.array_count = array_count;
  return f;
}

// Sets up a simulated PC per test, on which machine() or hybrid() places adapters and displays.
// Tests may call them repeatedly, since a later call replaces the earlier lists.
class GpuPath : public testing::SimTest {
 protected:
  std::string profile() const override { return "base"; }
  void TearDown() override {
    // Checked for each test of the fixture, so a read that gives up halfway must still have closed
    // the adapters it had opened.
    EXPECT_EQ(sim::open_adapter_handles(), 0);
    SimTest::TearDown();
  }
  // Adapters and displays are set together because a display names its adapter by position in the
  // adapter list; a shorter list with old displays could leave an index pointing past its end.
  void machine(const std::vector<sim::SimAdapter>& adapters,
               const std::vector<sim::SimGdiDisplay>& displays) {
    sim::set_adapters(sim().root(), adapters);
    sim::set_gdi_displays(sim().root(), displays);
  }
  // A hybrid pair with the one display on the adapter at `on`.
  void hybrid(std::size_t on) {
    machine({{kIgpu, kIntegrated}, {kDgpu, kDiscrete}}, {{"\\\\.\\DISPLAY1", "Display", 0x5, on}});
  }
  // Turns the exception into its text and checks on the way that what() agrees with
  // message(failure()). A read that succeeds gives "no failure", which matches none of the
  // expected texts, so a missing throw fails the test.
  static std::string failure_of_read() {
    try {
      (void)read_topology();
    } catch (const TopologyError& e) {
      EXPECT_EQ(e.what(), std::string(message(e.failure())));
      return e.what();
    }
    return "no failure";
  }
};

TEST(GpuPathKeys, LuidKeyAndAdapterKind) {
  EXPECT_EQ(luid_key(pf::Luid{0xD6C2, 0}), "00000000:0000d6c2");
  // A negative high part is printed as its unsigned bit pattern, so -1 becomes ffffffff. Both
  // halves are padded to eight lowercase hex digits.
  EXPECT_EQ(luid_key(pf::Luid{0x1, -1}), "ffffffff:00000001");
  // A kind needs 0x1 and exactly one of 0x10 and 0x20. Any of 0x4, 0x40 or 0x80 added to a
  // discrete adapter makes it "unknown", while 0x2 and 0x8 do not disturb an integrated one.
  const std::vector<std::pair<std::uint32_t, std::string>> table = {
      {0x1 | 0x10, "discrete"},
      {0x1 | 0x20, "integrated"},
      {0x1, "unknown"},
      {0x1 | 0x10 | 0x20, "unknown"},
      {0x10, "unknown"},
      {0x1 | 0x10 | 0x4, "unknown"},
      {0x1 | 0x10 | 0x40, "unknown"},
      {0x1 | 0x10 | 0x80, "unknown"},
      {0x1 | 0x2 | 0x8 | 0x20, "integrated"},
  };
  for (const auto& [flags, kind] : table) EXPECT_EQ(adapter_kind(flags), kind) << flags;
}

TEST_F(GpuPath, ReadsAdaptersAndTheActiveDisplaysOnly) {
  // The third adapter has discrete flags but an error status, so its kind cannot be read. It must
  // stay in the table as "unknown" without failing the whole reading.
  machine({{kIgpu, kIntegrated}, {kDgpu, kDiscrete}, {pf::Luid{0x99, 0}, kDiscrete, 1, 0xC0000001}},
          {{"\\\\.\\DISPLAY1", "Panel", 0x5, 0},
           {"\\\\.\\DISPLAY2", "Off", 0x0, 1},
           {"\\\\.\\DISPLAY3", "Mirror", 0x1 | 0x8, 1},
           {"\\\\.\\DISPLAY4", "External", 0x1, 1}});
  const Topology t = read_topology();
  EXPECT_EQ(t.adapters,
            (std::map<std::string, std::string>{
                {kIgpuKey, "integrated"}, {kDgpuKey, "discrete"}, {"00000000:00000099", "unknown"}}));
  // DISPLAY2 lacks the attached bit 0x1 and DISPLAY3 has the mirroring bit 0x8, so both drop out.
  // The others keep their enumeration order.
  EXPECT_EQ(t.displays,
            (std::vector<DisplayPath>{{"\\\\.\\DISPLAY1", kIgpuKey}, {"\\\\.\\DISPLAY4", kDgpuKey}}));
}

TEST_F(GpuPath, EachFailureHasItsTextAndLeavesNoHandleOpen) {
  hybrid(0);
  sim::set_adapter_faults(sim().root(), faults(0xC0000001));
  EXPECT_EQ(failure_of_read(), "Windows did not enumerate display adapters");
  // A call that succeeds with an unusable count, none or 65, is answered like a call that failed.
  for (std::uint32_t bad : {0u, 65u}) {
    sim::set_adapter_faults(sim().root(), faults(0, bad));
    EXPECT_EQ(failure_of_read(), "Windows did not enumerate display adapters");
  }
  // An invalid-parameter status from the second call, after the count was accepted, is taken as a
  // change between the two calls, hence the advice to retry.
  sim::set_adapter_faults(sim().root(), faults(0, std::nullopt, kmt::status_invalid_parameter));
  EXPECT_EQ(failure_of_read(), "Display adapter topology changed; retry the check");
  // The machine has two adapters, so an array that comes back with 3 contradicts the count read
  // just before.
  sim::set_adapter_faults(sim().root(), faults(0, std::nullopt, 0, 3));
  EXPECT_EQ(failure_of_read(), "Display adapter count changed");
  EXPECT_EQ(sim::open_adapter_handles(), 0);
  // The faults stay in force until replaced; left in place, the count fault would still be active
  // during the display cases below.
  sim::set_adapter_faults(sim().root(), {});

  sim::set_gdi_displays(sim().root(), {{"\\\\.\\DISPLAY1", "Panel", 0x5, 0, 0xC0000001}});
  EXPECT_EQ(failure_of_read(), "Could not map an active display to its adapter");
  // The limit applies to enumerated displays, not active ones: 64 switched-off displays are too
  // many, while 63 are read to the end and give an empty list.
  std::vector<sim::SimGdiDisplay> many;
  for (int i = 0; i < 64; ++i) many.push_back({"\\\\.\\DISPLAY" + std::to_string(i + 1), "Off", 0x0, 0});
  sim::set_gdi_displays(sim().root(), many);
  EXPECT_EQ(failure_of_read(), "Display enumeration exceeded its limit");
  many.pop_back();
  sim::set_gdi_displays(sim().root(), many);
  EXPECT_TRUE(read_topology().displays.empty());
  EXPECT_EQ(sim::open_adapter_handles(), 0);
}

TEST_F(GpuPath, TheFourVerdicts) {
  // A desktop with a discrete card and the monitor on the integrated output.
  hybrid(0);
  // Index 0 is the integrated adapter in hybrid(), so the display hangs on it while a discrete one
  // is present.
  Assessment a = check();
  EXPECT_TRUE(a.available);
  EXPECT_EQ(a.verdict, Verdict::integrated_beside_discrete);
  const Json j = a;
  EXPECT_EQ(j["message"], verdict_text(Verdict::integrated_beside_discrete));
  EXPECT_EQ(j["automatic_action"], false);
  // The raw string leaves the escapes to the JSON parser, which turns \\\\.\\DISPLAY1 into
  // \\.\DISPLAY1, the same name that hybrid() sets in C++ escapes.
  EXPECT_EQ(j["displays"], Json::parse(R"([{"name": "\\\\.\\DISPLAY1", "adapter": "00000000:0000d6c2"}])"));
  EXPECT_EQ(j["adapters"][kDgpuKey], "discrete");

  hybrid(1);
  EXPECT_EQ(check().verdict, Verdict::discrete);
  // With no discrete adapter in the table, the integrated output is a verdict of its own and still
  // counts as available.
  machine({{kIgpu, kIntegrated}}, {{"\\\\.\\DISPLAY1", "Panel", 0x5, 0}});
  EXPECT_EQ(check().verdict, Verdict::integrated);
  EXPECT_TRUE(check().available);

  // Not available: no hybrid flags, an indirect display adapter, no active display.
  for (const auto& adapters : std::vector<std::vector<sim::SimAdapter>>{
           {{kIgpu, 0x3}, {kDgpu, 0x1}},
           {{kIgpu, kIntegrated | kmt::indirect_display_device}, {kDgpu, kDiscrete}}}) {
    // In the second machine the indirect bit makes the display's own adapter "unknown", so the
    // discrete adapter beside it does not help.
    machine(adapters, {{"\\\\.\\DISPLAY1", "Panel", 0x5, 0}});
    const Json v = check();
    EXPECT_EQ(v["available"], false);
    EXPECT_EQ(v["message"], verdict_text(Verdict::unidentified));
  }
  machine({{kIgpu, kIntegrated}, {kDgpu, kDiscrete}}, {});
  EXPECT_FALSE(check().available);

  // A failure: verdict 1 with nothing listed.
  hybrid(0);
  sim::set_adapter_faults(sim().root(), faults(0, 65));
  // check() turns the reading's exception into an ordinary answer. The whole object is compared,
  // so an added field or a partly filled list would fail here.
  const Json failed = check();
  EXPECT_EQ(failed, (Json{{"available", false},
                          {"automatic_action", false},
                          {"displays", Json::array()},
                          {"adapters", Json::object()},
                          {"message", verdict_text(Verdict::unidentified)}}));
}

TEST_F(GpuPath, TheProfilesHybridLaptopShowsVerdictTwo) {
  // Puts the laptop profile in force for this scope in place of the fixture's "base", so the
  // adapters come from the profile and not from machine().
  testing::ScopedSim laptop("hybrid-laptop");
  EXPECT_EQ(check().verdict, Verdict::integrated_beside_discrete);
}

TEST(GpuPathSample, IntegratedOnlyActivityOfTheProcess) {
  Topology t;
  t.adapters = {{kIgpuKey, "integrated"}, {kDgpuKey, "discrete"}};
  // Instance names spell the LUID high part first, with 0x prefixes and uppercase hex. The sample
  // must match 0x00000000_0x0000D6C2 to the table key "00000000:0000d6c2".
  const std::string igpu = "pid_4242_luid_0x00000000_0x0000D6C2_phys_0_eng_0_engtype_3D";
  const std::string dgpu = "pid_4242_luid_0x00000000_0x0000C3A1_phys_0_eng_0_engtype_3D";
  using Rows = std::vector<std::pair<std::string, double>>;
  // A discrete row at 0.0 does not count as activity, but 0.1 is already enough to refuse; there
  // is no tolerance.
  EXPECT_TRUE(observed_integrated(4242, Rows{{igpu, 12.5}, {dgpu, 0.0}}, t, true));
  EXPECT_FALSE(observed_integrated(4242, Rows{{igpu, 12.5}, {dgpu, 0.1}}, t, true));
  // Invalid samples are refused, never taken as idle.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The first bad row belongs to pid 1, which would otherwise be skipped, so values are checked
  // before rows are filtered by process. One bad row spoils the whole sample.
  for (const Rows& bad :
       {Rows{{igpu, 12.5}, {"pid_1_luid_0x0_0x1_phys_0_eng_0_engtype_3D", -1.0}},
        Rows{{igpu, 12.5}, {dgpu, nan}}, Rows{{igpu, inf}}, Rows{{igpu, 12.5}, {"GPU 0", 3.0}}})
    EXPECT_FALSE(observed_integrated(4242, bad, t, true));
  // Without looking at the rows.
  EXPECT_FALSE(observed_integrated(4242, Rows{{igpu, 12.5}}, t, false));
  EXPECT_FALSE(observed_integrated(0, Rows{{igpu, 12.5}}, t, true));
  // An "unknown" adapter does not stand in for a discrete one. Without a known discrete adapter,
  // activity on the integrated one proves nothing.
  Topology no_discrete;
  no_discrete.adapters = {{kIgpuKey, "integrated"}, {kDgpuKey, "unknown"}};
  EXPECT_FALSE(observed_integrated(4242, Rows{{igpu, 12.5}}, no_discrete, true));
  // Other processes, other engine types (any case) and zero rows are skipped.
  EXPECT_TRUE(
      observed_integrated(4242,
                          Rows{{igpu, 12.5},
                               {"pid_7_luid_0x00000000_0x0000C3A1_phys_0_eng_0_engtype_3D", 50.0},
                               {"pid_4242_luid_0x00000000_0x0000C3A1_phys_0_eng_1_engtype_Copy", 30.0},
                               {"pid_4242_luid_0x00000000_0x0000D6C2_phys_0_eng_2_engtype_3d", 1.0}},
                          t, true));
  EXPECT_FALSE(observed_integrated(4242, Rows{{dgpu, 0.0}}, t, true));  // no activity at all
  EXPECT_FALSE(observed_integrated(4242,
                                   Rows{{"pid_4242_luid_0x00000000_0x00000099_phys_0_eng_0_engtype_3D", 4.0}},
                                   t, true));  // an adapter not in the table
}

}  // namespace
}  // namespace tavrin::gpu::gpu_path
