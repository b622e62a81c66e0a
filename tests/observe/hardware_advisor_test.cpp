// The hardware advisor: the card rules as tables of readings, the summary
// strip, and the readers and the advisory against the simulated PC (its
// memory modules, display modes, adapters and the nvidia-smi stand-in).
#include "observe/hardware_advisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/presentmon.h"
#include "observe/cpu_temperature.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::observe::hardware_advisor {
namespace {

namespace gg = observe::gpu_generation;
namespace gpuc = platform::sim::gpu_control;

// Case-sensitive substring test, so a case can pin the deciding phrase of a message and leave its
// other wording free. An empty part matches any text, so each case has to name a real phrase.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds n identical modules, so a case varies only count, speeds and voltage. Leaving mv empty
// means an unreadable voltage, and a speed of 0 means SMBIOS gave none; a kit of 1 drives the
// single-channel rule.
std::vector<MemoryStick> kit(int n, int rated, int running, std::optional<int> mv = std::nullopt) {
  std::vector<MemoryStick> out;
  for (int i = 0; i < n; ++i) out.push_back({"DIMM" + std::to_string(i), rated, running, mv, 16.0});
  return out;
}

// Finds a card by id, so tests don't depend on its position. The result refers into the advisory,
// which therefore has to be a named object that outlives the use; a temporary would leave the
// reference dangling.
const Json& card_of(const Json& advisory, const std::string& id) {
  for (const auto& c : advisory["cards"])
    if (c["id"] == id) return c;
  // Static, so the reference stays valid after the return. ADD_FAILURE doesn't stop the test: the
  // caller goes on to index this null, and nlohmann throws when a const value that is no object is
  // indexed by key, which ends the test there.
  static const Json none;
  ADD_FAILURE() << "no card " << id;
  return none;
}

// Feeds each row to assess_ram as two equal modules and checks the pair it returns: the profile
// card first, the channel card second. Since the kit is always a pair, the channel card must stay
// ok whatever the speeds and voltage say.
TEST(AdvisorCards, MemoryProfileCards) {
  struct Case {
    const char* gen;
    int rated, running;
    std::optional<int> mv;
    bool x3d;
    const char* status;
    const char* severity;
    const char* message_part;
    const char* applies_reason;  // nullptr: the card applies
  };
  // Four rows share DDR4 rated 3600 and running 2133, which shows what voltage and CPU add to the
  // speed gap. 1200 mV or no voltage gives misconfigured/high, 1350 mV gives warn/low because the
  // readings disagree, and 1350 mV on an X3D part gives minor/low and a card that doesn't apply.
  const Case cases[] = {
      {"DDR4", 2666, 2666, std::nullopt, false, "ok", "info",
       "There is no XMP/EXPO profile to enable on this kit",
       "no XMP/EXPO profile to enable on this kit (JEDEC-rated)"},
      {"DDR4", 3600, 2133, 1200, false, "misconfigured", "high",
       "The configured voltage (1200 mV) matches JEDEC (1200 mV), which corroborates.", nullptr},
      {"DDR4", 3600, 2133, std::nullopt, false, "misconfigured", "high",
       "The configured voltage was not readable, so only the speed rule fired.", nullptr},
      {"DDR4", 3200, 2666, 1200, false, "warn", "low",
       "3200 MT/s is a JEDEC speed as well as a common profile speed", nullptr},
      {"DDR5", 5600, 4800, std::nullopt, false, "warn", "low", "the configured voltage was not readable",
       nullptr},
      {"DDR4", 3600, 2133, 1350, false, "warn", "low", "Readings disagree", nullptr},
      {"DDR4", 3600, 2133, 1350, true, "minor", "low", "3D V-cache (X3D)",
       "RAM runs at 2133 MT/s against a 3600 MT/s rating, so XMP/EXPO may be off"},
      {"DDR5", 6000, 4800, 1100, true, "minor", "low", "expect only ~1% here",
       "RAM runs at 4800 MT/s against a 6000 MT/s rating, so XMP/EXPO may be off"},
      {"DDR4", 2400, 2133, std::nullopt, false, "ok", "info", "memory-speed limit",
       "a memory-speed limit, not a profile that is off; no profile to enable"},
      {"DDR4", 2666, 3600, std::nullopt, false, "ok", "info", "a profile is active",
       "a profile is already active; no profile to enable"},
      {"DDR5", 6000, 6000, 1350, false, "ok", "info", "at its rated 6000 MT/s; nothing to enable",
       "already in the good state: RAM runs at 6000 MT/s, at its rated 6000 MT/s; nothing to enable"},
      {"DDR4", 0, 3200, std::nullopt, false, "unknown", "info", "SMBIOS reports no rated speed", nullptr},
      {"DDR4", 0, 0, std::nullopt, false, "unknown", "info", "SMBIOS reports no RAM transfer rate",
       "not measured yet: SMBIOS reports no transfer rate (Speed / ConfiguredClockSpeed 0)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, for example "DDR5 6000/4800". Voltage and X3D are not part of
    // it, so the four DDR4 3600/2133 rows print the same trace.
    SCOPED_TRACE(std::string(c.gen) + " " + std::to_string(c.rated) + "/" + std::to_string(c.running));
    const auto cards = assess_ram(kit(2, c.rated, c.running, c.mv), c.gen, c.x3d);
    // Has to be an ASSERT: the lines below index both cards, and a short vector would be read past
    // its end.
    ASSERT_EQ(cards.size(), 2u);
    // The checks go through the JSON form on purpose, since that is where an empty applies_reason
    // has to turn into null.
    const Json x = cards[0];
    EXPECT_EQ(x["id"], "xmp");
    EXPECT_EQ(x["status"], c.status);
    EXPECT_EQ(x["severity"], c.severity);
    EXPECT_TRUE(has(x["message"], c.message_part)) << x["message"];
    // A reason in the row is compared whole, not by part, and implies that the card doesn't apply.
    // The row with 0 rated and 3200 running has status unknown and no reason, so it falls through
    // both branches and its applies flag is left unchecked.
    if (c.applies_reason) {
      EXPECT_FALSE(x["applies"].get<bool>());
      EXPECT_EQ(x["applies_reason"], c.applies_reason);
    } else if (std::string(c.status) != "unknown") {
      EXPECT_TRUE(x["applies"].get<bool>());
      EXPECT_TRUE(x["applies_reason"].is_null());
    }
    EXPECT_EQ(cards[1].id, "ram_channel");
    EXPECT_EQ(cards[1].status, "ok");
  }
  // The X3D card cites the X3D band; the voltage sentence names both voltages.
  EXPECT_TRUE(has(assess_ram(kit(2, 3600, 2133, 1350), "DDR4", true)[0].band, "9850X3D"));
}

// Covers the second card and the measured field under three bandwidth records: a memory-class
// probe, a probe that stayed inside the cache, and none. An empty kit comes last.
TEST(AdvisorCards, ChannelCardAndMeasuredValues) {
  // The label below is expected to carry this record's own ratio of 31.5, whereas 18.2 / 57.6
  // would round to 31.6. Change the ratio here and both the message tail and the label have to
  // follow.
  const Json low = {{"copy_gbs", 18.2},
                    {"theoretical_running_gbs", 57.6},
                    {"ratio_running_pct", 31.5},
                    {"dram_class", true},
                    {"size_mb", 512},
                    {"efficiency", "low"}};
  // The record goes in by pointer, so that leaving it out can mean "not measured". A single module
  // still yields two cards, with the channel card at index 1.
  auto one = assess_ram(kit(1, 6000, 6000, 1350), "DDR5", false, &low);
  const Json ch = one[1];
  EXPECT_EQ(ch["status"], "misconfigured");
  EXPECT_EQ(ch["severity"], "high");
  const std::string msg = ch["message"];
  const std::string tail =
      " Measured copy bandwidth is 31.5% of the dual-channel theoretical, well below the copy "
      "kernel's usual 40-65%: consistent with single channel; if two modules are fitted, check "
      "the slot pairing in the board manual.";
  // Guards the subtraction below: with a message shorter than the tail the unsigned difference
  // would wrap, and substr would throw instead of reporting a plain mismatch.
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
  EXPECT_EQ(ch["measured"]["label"], "18.2 GB/s copy of 57.6 GB/s theoretical at 6000 MT/s (31.5%)");
  // The key is left out altogether when a measured value exists; it isn't written as null. The
  // refresh card without readings, in the next test, shows the opposite case.
  EXPECT_FALSE(ch.contains("measured_reason"));

  // A cache-class probe settles nothing; without a measurement the running rate stands in.
  const Json cache = {
      {"copy_gbs", 90.0}, {"dram_class", false}, {"size_mb", 64}, {"efficiency", "inconclusive"}};
  // This record has no theoretical or ratio field, so the label must be built without them. The 64
  // MB probe size is given as the reason the figure isn't judged.
  auto two = assess_ram(kit(2, 6000, 6000), "DDR5", false, &cache);
  EXPECT_EQ(two[0].measured->label, "90.0 GB/s copy (64 MB probe inside cache: cache-class)");
  EXPECT_TRUE(has(two[1].message, "2 RAM modules detected"));
  EXPECT_TRUE(has(two[1].message, "probe inside cache"));
  auto plain = assess_ram(kit(2, 6000, 6000), "DDR5", false);
  EXPECT_EQ(plain[0].measured->label, "6000 MT/s running (bandwidth not measured yet)");

  // Without modules a single "ram" card replaces the usual pair, so code that expects index 1 to
  // exist has to check the size first.
  auto none = assess_ram({}, "DDR4", false);
  ASSERT_EQ(none.size(), 1u);
  const Json ram = none[0];
  EXPECT_EQ(ram["id"], "ram");
  EXPECT_EQ(ram["status"], "unknown");
  EXPECT_EQ(ram["applies_reason"], "not measured yet: WMI Win32_PhysicalMemory unavailable");
}

// Uses the refresh card without readings as the sample, because it shows the null and reason
// fields together with the defaults.
TEST(AdvisorCards, CardRecordKeysAndDefaults) {
  const Json c = assess_refresh(std::nullopt, std::nullopt);
  std::string keys;
  // Joins the keys in iteration order. The expected string isn't alphabetical, so Json has to keep
  // insertion order, and moving or adding a field in the serializer breaks this check.
  for (const auto& [k, v] : c.items()) keys += k + " ";
  EXPECT_EQ(
      keys,
      "id status severity message metric band source source_date tier measured cite measured_reason affects "
      "measure applies applies_reason ");
  EXPECT_EQ(c["cite"], c["source"]);
  EXPECT_TRUE(c["measured"].is_null());
  EXPECT_EQ(c["affects"], "latency");
  EXPECT_EQ(c["measure"]["kind"], "frames");
  EXPECT_EQ(c["applies_reason"], "not measured yet: EnumDisplaySettings returned nothing");
  // Outer spaces and the closing full stop are dropped, so "Ends here." gives "Ends here". Text
  // without a full stop is cut at 160 characters, as the 300 x's show.
  EXPECT_EQ(first_sentence("  Ready. Steady. Go.  "), "Ready");
  EXPECT_EQ(first_sentence("Ends here."), "Ends here");
  EXPECT_EQ(first_sentence(std::string(300, 'x')).size(), 160u);
}

// Runs the resizable BAR, refresh and thermal rules on hand-made readings, without the simulated
// PC. The GPU values come from the real name parser, so a change in how a name is parsed can fail
// this test too.
TEST(AdvisorCards, GpuDisplayAndThermalCards) {
  const auto rtx2060 = gg::parse(std::string_view("NVIDIA GeForce RTX 2060 SUPER"));
  const auto rtx4070 = gg::parse(std::string_view("NVIDIA GeForce RTX 4070"));
  const auto a770 = gg::parse(std::string_view("Intel(R) Arc(TM) A770 Graphics"));
  const auto uhd = gg::parse(std::string_view("Intel(R) UHD Graphics"));
  const auto rx = gg::parse(std::string_view("AMD Radeon RX 7800 XT"));

  // The same 256 MiB BAR1 reading is judged by the parsed GPU: n/a on the RTX 2060 SUPER, where no
  // other value is possible, measure/low on the RTX 4070, misconfigured/high on the Arc A770 and
  // unknown on UHD Graphics.
  AdvisorCard r = assess_rebar(256, 8192, rtx2060);
  EXPECT_EQ(r.status, "n/a");
  EXPECT_TRUE(has(r.message, " BAR1 256 MiB is the only possible value here, so nothing is misconfigured."));
  EXPECT_EQ(*r.applies_reason, "cannot be enabled on NVIDIA GeForce RTX 2060 SUPER (RTX 20-series)");
  r = assess_rebar(256, 8192, rtx4070);
  EXPECT_EQ(r.status + "/" + r.severity, "measure/low");
  EXPECT_TRUE(r.applies);
  EXPECT_EQ(r.measured->label, "BAR1 256 MiB of 8192 MiB VRAM");
  // Here BAR1 (16384 MiB) covers the whole VRAM (8192 MiB), which is the good state on the card
  // that got measure/low at 256 MiB.
  EXPECT_EQ(assess_rebar(16384, 8192, rtx4070).status, "ok");
  r = assess_rebar(256, 16384, a770);
  EXPECT_EQ(r.status + "/" + r.severity, "misconfigured/high");
  EXPECT_EQ(r.source_date, "2022-10-05");
  EXPECT_TRUE(has(r.band, "Arc A770 without ReBAR"));
  EXPECT_EQ(assess_rebar(256, 8192, uhd).status, "unknown");
  // With neither value read, the message depends on the vendor: for NVIDIA it names the tool that
  // gave no answer, while for AMD it says this vendor isn't read yet.
  EXPECT_EQ(assess_rebar(std::nullopt, std::nullopt, rtx4070).message,
            "Could not read BAR1 from nvidia-smi, so the ReBAR state is unknown.");
  EXPECT_TRUE(has(assess_rebar(std::nullopt, std::nullopt, rx).message, "not read on this vendor yet"));

  // The band ends in the frame period at the current rate, not the maximum: 1000 / 144 = 6.94,
  // shown as 6.9 ms. The size test comes first because substr with a wrapped start would throw.
  AdvisorCard f = assess_refresh(144, 165);
  EXPECT_EQ(f.status, "misconfigured");
  EXPECT_TRUE(f.band.size() > 6 && f.band.substr(f.band.size() - 6) == "6.9 ms") << f.band;
  // A gap of one hertz still counts as the maximum, since a 59.94 Hz mode can be reported as 59.
  // The message quotes the current 59, not the 60.
  f = assess_refresh(59, 60);
  EXPECT_EQ(f.status, "ok");
  EXPECT_EQ(f.message, "Display is at its maximum 59 Hz.");
  EXPECT_TRUE(has(assess_refresh(60, 60).band, "16.7 ms"));
  EXPECT_TRUE(has(assess_refresh(100, 144).band, "10.0 ms"));
  // A current rate of 0 is treated as no reading, not as a display far below its maximum.
  EXPECT_EQ(assess_refresh(0, 144).status, "unknown");

  // The CPU temperature is the first argument and the GPU's the second, while the label prints the
  // GPU first; both are numbers, so a swap would still compile. The thermal flag without a
  // measured clock sag gives only warn/medium.
  AdvisorCard t = assess_thermal(60.0, 75, true, false);
  EXPECT_EQ(t.status + "/" + t.severity, "warn/medium");
  EXPECT_TRUE(t.applies);
  EXPECT_EQ(t.measured->label, "GPU 75 C, CPU 60.0 C, thermal flag active, clock sag not measured");
  // Flag and sag together raise the result to misconfigured/high. The CPU temperature is missing
  // here and isn't needed for that.
  t = assess_thermal(std::nullopt, 83, true, false, 12.0);
  EXPECT_EQ(t.status + "/" + t.severity, "misconfigured/high");
  EXPECT_TRUE(has(t.message, "active at 83 C and the clock sagged 12%"));
  // Heat alone flags nothing: 92 C with the thermal flag clear stays ok and doesn't apply.
  t = assess_thermal(std::nullopt, 92, false, false);
  EXPECT_EQ(t.status, "ok");
  EXPECT_FALSE(t.applies);
  EXPECT_TRUE(
      has(assess_thermal(96.0, std::nullopt, std::nullopt, true).message, "X3D parts run hot by design"));
  EXPECT_TRUE(
      has(assess_thermal(96.0, std::nullopt, std::nullopt, false).message, "Worth a look at cooling"));
  // With no reading at all the card carries two separate reasons, one for not applying and one for
  // having no measured value. Both are optionals, and the dereferences below rely on them being
  // set.
  t = assess_thermal(std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(*t.applies_reason,
            "nothing flagged: no thermal reason flag from the driver and no measured clock sag");
  EXPECT_EQ(*t.measured_reason, "no GPU or CPU temperature reading");
}

// Covers the Intel APO tiers first, then the latency cards that depend on GPU vendor and
// gpu_busy_ratio.
TEST(AdvisorCards, ApoTiersAndLatencyCards) {
  // Core count and the last flag are the same for every profile, so the differences in tier below
  // come from the processor name alone.
  auto cpu = [](const char* name) { return cpu_topology::profile_from(name, 8, false); };
  EXPECT_EQ(apo_tier(cpu("Intel(R) Core(TM) i9-14900K")), "verified");
  EXPECT_EQ(apo_tier(cpu("12th Gen Intel(R) Core(TM) i5-12400")), "limited");
  EXPECT_EQ(apo_tier(cpu("11th Gen Intel(R) Core(TM) i7-11700K @ 3.60GHz")), "unsupported");
  EXPECT_EQ(apo_tier(cpu("Intel(R) Core(TM) Ultra 9 285K")), "verified");
  EXPECT_EQ(apo_tier(cpu("AMD Ryzen 7 7800X3D 8-Core Processor")), "unsupported");
  // The second member is the model in lower case with its suffix kept: "i9-14900KF" gives
  // "14900kf", not "14900".
  EXPECT_EQ(apo_model("Intel(R) Core(TM) i9-14900KF")->second, "14900kf");

  // An AMD processor is settled without a driver lookup: the empty optional becomes a null driver
  // field, and the card is n/a.
  const Json amd = assess_apo(cpu("AMD Ryzen 7 7800X3D 8-Core Processor"), std::nullopt);
  EXPECT_EQ(amd["status"], "n/a");
  EXPECT_TRUE(amd["apo"]["driver"].is_null());
  EXPECT_EQ(amd["apo"]["tier"], "unsupported");
  // Only matching device names are kept, so "Other device" must be missing from the card's device
  // list further down.
  IntelDtt found = parse_intel_dtt({"Intel(R) Dynamic Tuning Technology Manager", "Other device"});
  const Json verified = assess_apo(cpu("Intel(R) Core(TM) i9-14900K"), found);
  EXPECT_EQ(verified["status"], "available");
  // "available" isn't a call to act: the tier is verified and the driver is installed, yet the
  // card doesn't apply.
  EXPECT_FALSE(verified["applies"].get<bool>());
  EXPECT_EQ(verified["apo"]["driver"], "installed");
  EXPECT_EQ(verified["apo"]["devices"], Json::array({"Intel(R) Dynamic Tuning Technology Manager"}));
  // Leaves the presence unset and fills in only the reason, as after a failed read. The message
  // then has to quote that reason and not claim that the driver is missing.
  IntelDtt unread;
  unread.reason = "the device list could not be read (WMI unavailable)";
  EXPECT_TRUE(has(assess_apo(cpu("12th Gen Intel(R) Core(TM) i5-12400"), unread).message,
                  "driver is installed (the device list could not be read (WMI unavailable))."));

  const auto nv = gg::parse(std::string_view("NVIDIA GeForce RTX 4070"));
  const auto radeon = gg::parse(std::string_view("AMD Radeon RX 7800 XT"));
  // The ratio picks the wording: 0.9 is GPU-bound, 0.8 mixed and 0.7 CPU-bound. The 31.0 ms click
  // latency only adds to the measured label, and the calls below leave it out.
  AdvisorCard l = assess_latency_reducers(nv, 0.9, 31.0);
  EXPECT_EQ(l.status, "misconfigured");
  EXPECT_TRUE(has(l.message, "NVIDIA Reflex pays off"));
  EXPECT_EQ(l.measured->label, "31.0 ms click-to-photon p95, gpu_busy_ratio 0.90");
  EXPECT_TRUE(has(assess_latency_reducers(radeon, 0.7, std::nullopt).message,
                  "you are CPU-bound (gpu_busy_ratio 0.70)"));
  EXPECT_TRUE(
      has(assess_latency_reducers(nv, 0.8, std::nullopt).message, "mixed (neither GPU- nor CPU-bound)"));
  EXPECT_EQ(assess_latency_reducers(nv, std::nullopt, std::nullopt).status, "unknown");
  // This card needs both an NVIDIA GPU and a GPU-bound ratio: 0.8 gives n/a, and so does a Radeon
  // even at 0.95. A missing ratio is unknown and not n/a, because a capture could still settle it.
  EXPECT_EQ(assess_null_ultra(nv, 0.9).status, "available");
  EXPECT_FALSE(assess_null_ultra(nv, 0.95).applies);
  EXPECT_EQ(assess_null_ultra(nv, 0.8).status, "n/a");
  EXPECT_EQ(assess_null_ultra(radeon, 0.95).status, "n/a");
  EXPECT_EQ(assess_null_ultra(nv, std::nullopt).status, "unknown");
}

TEST(AdvisorCards, SummaryStrip) {
  std::vector<AdvisorCard> nine;
  // Nine cards in the good state: 59 of 60 Hz is ok, so none is actionable and the strip has no
  // next card to name.
  for (int i = 0; i < 9; ++i) nine.push_back(assess_refresh(59, 60));
  // A default Regime stands for "no capture yet", which is why the text ends by asking for one.
  const Json s = summary(nine, Regime{});
  EXPECT_TRUE(s["next"]["id"].is_null());
  const std::string text = s["next"]["text"];
  EXPECT_TRUE(has(text, " 9 cards ")) << text;
  const std::string end = " Capture a frame window so the regime is measured.";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  EXPECT_EQ(s["regime_label"], "regime not measured yet (no frame capture)");
  EXPECT_EQ(s["counts"]["cards"], 9);
  EXPECT_EQ(s["counts"]["actionable"], 0);

  // Two applying high cards: the frametime one leads, whatever the order.
  std::vector<AdvisorCard> two{assess_refresh(144, 165), assess_ram(kit(1, 6000, 6000), "DDR5", false)[1]};
  // The ratio is printed with two decimals, so 0.934 appears as 0.93 in the label, followed by the
  // source text.
  Regime measured_regime;
  measured_regime.gpu_busy_ratio = 0.934;
  measured_regime.source = "PresentMon (most recent capture)";
  measured_regime.regime_class = "gpu_bound";
  const Json s2 = summary(two, measured_regime);
  // The refresh card stands first in the vector, so this fails if the strip simply takes the first
  // applying card.
  EXPECT_EQ(s2["next"]["id"], "ram_channel");
  EXPECT_EQ(s2["next"]["text"],
            "ram channel: Add a matched second module in the paired slot (see the board manual).");
  EXPECT_EQ(s2["regime_label"], "GPU-bound (gpu_busy_ratio 0.93, PresentMon (most recent capture))");
  EXPECT_EQ(s2["groups"]["latency"], Json::array({"refresh"}));
}

// Feeds raw nvidia-smi text to the parsers. Whatever can't be read has to come back as an empty
// optional, never as 0 or false.
TEST(AdvisorParsers, ThermalAndMemoryReplies) {
  using P = std::pair<std::optional<int>, std::optional<bool>>;
  // One active flag is enough: "87, Not Active, Active" is true. A non-zero hexadecimal mask also
  // counts as active, and 70.6 is cut to 70, not rounded. A row with fewer values than the header
  // has names is refused whole, so its 61 is dropped.
  const std::pair<const char*, P> cases[] = {
      {"temperature.gpu, clocks_event_reasons.hw_thermal_slowdown, "
       "clocks_event_reasons.sw_thermal_slowdown\r\n"
       "61, Not Active, Not Active\r\n",
       {61, false}},
      {"temperature.gpu, clocks_event_reasons.hw_thermal_slowdown, "
       "clocks_event_reasons.sw_thermal_slowdown\r\n"
       "87, Not Active, Active\r\n",
       {87, true}},
      // Columns go by name, not position.
      {"clocks_throttle_reasons.hw_thermal_slowdown, temperature.gpu\n0x0000000000000001, 70.6\n",
       {70, true}},
      {"temperature.gpu, clocks_event_reasons.hw_thermal_slowdown\n[N/A], [N/A]\n",
       {std::nullopt, std::nullopt}},
      {"temperature.gpu\n", {std::nullopt, std::nullopt}},
      {"temperature.gpu, clocks_event_reasons.hw_thermal_slowdown\n61\n", {std::nullopt, std::nullopt}},
      {"Temperatur, Drosselung\n61, Aktiv\n", {std::nullopt, std::nullopt}},
      {"No devices were found\r\n", {std::nullopt, std::nullopt}},
      // A temperature no GPU reports is unknown; the flags still read.
      {"temperature.gpu, clocks_event_reasons.hw_thermal_slowdown\n4000, Active\n", {std::nullopt, true}},
      {"temperature.gpu, clocks_event_reasons.hw_thermal_slowdown\n0, Not Active\n", {std::nullopt, false}},
      {"temperature.gpu\n99999999999999999999\n", {std::nullopt, std::nullopt}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_gpu_thermal(text), want) << text;

  // The text has three "Total" lines, and only the section heading tells them apart. The last one,
  // 0 MiB, must not overwrite BAR1. The pair holds BAR1 first and VRAM second, the reverse of
  // their order in the text.
  const auto mem = parse_rebar_nvidia(
      "GPU 00000000:01:00.0\n    FB Memory Usage\n        Total : 8188 MiB\n        Used : 512 MiB\n"
      "    BAR1 Memory Usage\n        Total : 256 MiB\n    Conf Compute Protected Memory Usage\n        "
      "Total : 0 "
      "MiB\n");
  EXPECT_EQ(mem.first, 256);
  EXPECT_EQ(mem.second, 8188);
  EXPECT_EQ(parse_rebar_nvidia("garbage"), (std::pair<std::optional<int>, std::optional<int>>{}));
}

// A name comes only from the query's own field, never from one of the tool's
// sentences that name the vendor.
TEST(AdvisorParsers, GpuNameIsTheQuerysFieldOnly) {
  // With several GPUs the first line wins, trimmed, and a missing line end doesn't matter.
  // Starting with the vendor's name isn't enough: "NVIDIA GeForce RTX 4070, 551.86" is refused for
  // its second field.
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA GeForce RTX 4070\r\n", "NVIDIA GeForce RTX 4070"},
      {"  NVIDIA GeForce RTX 4090  \nNVIDIA GeForce RTX 3060\n", "NVIDIA GeForce RTX 4090"},
      {"NVIDIA RTX A2000 8GB Laptop GPU", "NVIDIA RTX A2000 8GB Laptop GPU"},
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the "
       "latest NVIDIA driver is installed and running.\r\n",
       ""},
      {"Failed to initialize NVML: Driver/library version mismatch\r\nNVML library version: 550.54\r\n", ""},
      {"NVIDIA-SMI version  : 550.54.14\r\nNVML version        : 550.54\r\n", ""},
      {"Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\r\n", ""},
      {"NVIDIA GeForce RTX 4070, 551.86\n", ""},
      {"No devices were found\r\n", ""},
      {"AMD Radeon RX 7900 XTX\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_gpu_name(text), want) << text;
  // The prefix has a plausible shape but the whole is 115 characters long, so length alone has to
  // refuse it.
  EXPECT_EQ(parse_gpu_name("NVIDIA GeForce " + std::string(100, 'X')), "");
}

// Fixture for tests on the simulated PC. It also takes care of state that belongs to the process
// and not to the machine: the installed frame reader, the stored bandwidth and the temperature
// service. Each of them would otherwise carry over into later tests.
class AdvisorSim : public testing::SimTest {
 protected:
  // Filters the simulated machine's log of tool runs down to nvidia-smi, in the order logged, so a
  // test can check which queries were made.
  std::vector<platform::sim::ToolCall> smi_calls() {
    std::vector<platform::sim::ToolCall> out;
    for (auto& c : platform::sim::tool_calls(sim().root()))
      if (c.tool == "nvidia-smi") out.push_back(c);
    return out;
  }
  // A qualified frame window that ended `age_s` seconds ago.
  static Json window(double age_s, double ratio) {
    // Taken from the platform clock, so the age is relative to the simulated machine's time. With
    // age_s = 5 the window runs from 15 to 5 seconds ago.
    const double end = static_cast<double>(platform::clock().wall_ns()) / 1e9 - age_s;
    return Json{
        {"fps_avg", 120.0},
        {"gpu_busy_ratio", ratio},
        {"click_latency_p95_ms", 24.5},
        {"capture_id", "0123456789abcdef0123456789abcdef"},
        {"process", nullptr},
        {"target", {{"pid", 77}, {"created", 1.5}, {"name", "game.exe"}, {"path", "C:\\GAMES\\GAME.EXE"}}},
        {"session_id", nullptr},
        {"start_ts", end - 10},
        {"end_ts", end},
        {"requested_duration_s", 10.0},
        {"collection_elapsed_s", 10.0},
        {"qualification_version", 1},
        {"completion_state", "complete"},
        {"collection_complete", true},
        {"coverage_complete", false},
        {"event_clock_qualification", "unvalidated"},
        {"evidence_kind", "measurement"}};
  }
  // The frame statistics come from frame capture's caches, as the program
  // installs them.
  void SetUp() override {
    // The base goes first here and last in TearDown, so the machine exists for as long as anything
    // set up by this class.
    testing::SimTest::SetUp();
    previous_reader_ = set_frame_metrics_reader(&capture::latest_metrics);
  }
  // Undoes SetUp in reverse. A null Json is no measurement record, so passing it to set_bandwidth
  // clears whatever a test stored.
  void TearDown() override {
    set_frame_metrics_reader(std::move(previous_reader_));
    set_bandwidth(Json());
    // The temperature reading starts the process-wide service's worker, which
    // must not outlive this machine.
    cpu_temperature::SERVICE.reset_for_testing();
    testing::SimTest::TearDown();
  }

 private:
  FrameMetricsReader previous_reader_;
};

// Takes the readers one by one through the default machine, then changes that machine step by
// step. Changes stay in force: the displays removed early on are still gone when advise() runs at
// the end.
TEST_F(AdvisorSim, ReadsThisPc) {
  const auto [sticks, gen] = read_ram_sticks();
  ASSERT_EQ(sticks.size(), 2u);
  EXPECT_EQ(gen, "DDR5");
  EXPECT_EQ(sticks[0].rated, 6000);
  EXPECT_EQ(sticks[0].voltage_mv, 1350);
  EXPECT_EQ(sticks[0].slot, "DIMMA2");
  // Capacity is in decimal gigabytes: a 16 GiB module has 17179869184 bytes, which gives 17.2.
  EXPECT_DOUBLE_EQ(sticks[0].capacity_gb, 17.2);

  EXPECT_EQ(read_refresh(), (std::pair<std::optional<int>, std::optional<int>>{165, 165}));
  // The maximum is sought only among modes with the current resolution and depth: 240 Hz belongs
  // to 2560x1440, so the answer for 1920x1080 is 165.
  platform::sim::set_primary_display(sim().root(), {1920, 1080, 32, 144},
                                     {{2560, 1440, 32, 240}, {1920, 1080, 32, 60}, {1920, 1080, 32, 165}});
  EXPECT_EQ(read_refresh(), (std::pair<std::optional<int>, std::optional<int>>{144, 165}));
  platform::sim::remove_displays(sim().root());
  EXPECT_EQ(read_refresh(), (std::pair<std::optional<int>, std::optional<int>>{}));

  // No temperature is set, so the 61 expected from read_gpu_thermal below is the simulated GPU's
  // default.
  gpuc::Gpu g;
  g.name = "NVIDIA GeForce RTX 4070";
  g.fb_total_mib = 8188;
  g.bar1_total_mib = 256;
  g.reasons = 0x40;
  gpuc::set_gpus({g});
  EXPECT_EQ(read_gpu_name(), "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(read_rebar_nvidia(), (std::pair<std::optional<int>, std::optional<int>>{256, 8188}));
  EXPECT_EQ(read_gpu_thermal(), (std::pair<std::optional<int>, std::optional<bool>>{61, true}));
  // An older driver knows only the throttle spelling: the second query answers.
  gpuc::Driver old;
  old.reasons_spelling = "throttle";
  gpuc::set_driver(old);
  EXPECT_EQ(read_gpu_thermal(), (std::pair<std::optional<int>, std::optional<bool>>{61, true}));

  // The tool's own message, exiting 0, is no name: the registry's adapter is.
  platform::sim::ToolScript failed;
  failed.std_output =
      "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the "
      "latest NVIDIA driver is installed and running.\r\n";
  failed.times = 1;
  platform::sim::script_tool(sim().root(), "nvidia-smi", failed);
  // nvidia-smi now knows a different GPU from the registry, so the name returned shows which
  // source answered: RTX 4070 is the registry, RTX 3060 the tool.
  gpuc::Gpu other;
  other.name = "NVIDIA GeForce RTX 3060";
  gpuc::set_gpus({other});
  EXPECT_EQ(read_gpu_name(), "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(read_gpu_name(), "NVIDIA GeForce RTX 3060");  // the script answered once

  // No NVIDIA GPU for nvidia-smi: the adapter comes from the registry.
  gpuc::set_gpus({});
  EXPECT_EQ(read_gpu_name(), "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(read_rebar_nvidia(), (std::pair<std::optional<int>, std::optional<int>>{}));
  const Json a = advise();
  EXPECT_EQ(card_of(a, "rebar")["message"],
            "Could not read BAR1 from nvidia-smi, so the ReBAR state is unknown.");
  EXPECT_EQ(card_of(a, "refresh")["status"], "unknown");
}

// WMI numbers from outside: only what a 64-bit integer holds converts, and a
// module with an unreadable number is read without it, the others whole.
TEST(AdvisorParsers, WmiIntegersStayInRange) {
  using platform::WmiRow;
  using platform::WmiValue;
  // The upper limit is tested on both sides. 9223372036854775808.0 is 2^63, one above the largest
  // value; that largest value itself rounds to 2^63 as a double, so a check written as "not
  // greater than" would let it through. Fractions are cut (1350.7 gives 1350), and spaces around a
  // number are accepted.
  const std::pair<WmiValue, std::optional<long long>> cases[] = {
      {WmiValue(std::int64_t{6000}), 6000},
      {WmiValue(std::string(" 17179869184 ")), 17179869184LL},
      {WmiValue(std::string("9223372036854775807")), 9223372036854775807LL},
      {WmiValue(std::string("9999999999999999999")), std::nullopt},
      {WmiValue(std::string("99999999999999999999999")), std::nullopt},
      {WmiValue(std::string("-1")), std::nullopt},
      {WmiValue(1350.7), 1350},
      {WmiValue(1e300), std::nullopt},
      {WmiValue(-1e19), std::nullopt},
      {WmiValue(9223372036854775808.0), std::nullopt},
      {WmiValue(), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    WmiRow row;
    row.properties.emplace_back("Capacity", value);
    EXPECT_EQ(wmi_int(row, "Capacity"), want);
  }
}

TEST_F(AdvisorSim, AModuleWithAnOutOfRangeNumberKeepsTheOthers) {
  using platform::WmiRow;
  using platform::WmiValue;
  // Builds a module row where only slot, capacity and speed vary. The memory type 34 is what makes
  // the reader answer DDR5 below.
  auto stick = [](const char* slot, WmiValue capacity, WmiValue speed) {
    WmiRow r;
    r.properties = {{"DeviceLocator", WmiValue(std::string(slot))},
                    {"Capacity", std::move(capacity)},
                    {"Speed", std::move(speed)},
                    {"ConfiguredClockSpeed", WmiValue(std::int64_t{6000})},
                    {"SMBIOSMemoryType", WmiValue(std::int64_t{34})}};
    return r;
  };
  // The first module has a capacity beyond 64 bits and a speed of 1e30. Both become 0, which the
  // rules take as "not reported", while its slot name and its place in the list are kept.
  platform::sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_PhysicalMemory",
                              {stick("DIMMA2", WmiValue(std::string("9999999999999999999")), WmiValue(1e30)),
                               stick("DIMMB2", WmiValue(std::string("17179869184")), WmiValue(6000.0))});
  const auto [sticks, gen] = read_ram_sticks();
  ASSERT_EQ(sticks.size(), 2u);
  EXPECT_EQ(gen, "DDR5");
  EXPECT_EQ(sticks[0].slot, "DIMMA2");
  EXPECT_DOUBLE_EQ(sticks[0].capacity_gb, 0.0);  // unknown
  EXPECT_EQ(sticks[0].rated, 0);
  EXPECT_EQ(sticks[1].slot, "DIMMB2");
  EXPECT_DOUBLE_EQ(sticks[1].capacity_gb, 17.2);
  EXPECT_EQ(sticks[1].rated, 6000);
}

TEST_F(AdvisorSim, WithoutComNothingIsInvented) {
  platform::sim::set_com_failure(sim().root(), platform::hr::e_fail);
  // COM is initialised per thread, so a new thread is sure to meet the failure whatever the test's
  // own thread did before. It is joined at once, because the machine must still exist while it
  // reads.
  std::thread([] {
    const auto [sticks, gen] = read_ram_sticks();
    EXPECT_TRUE(sticks.empty());
    // DDR4 is the fallback when there are no modules to ask, not a reading.
    EXPECT_EQ(gen, "DDR4");
    const IntelDtt d = read_intel_dtt();
    // Unset and not false: a list that couldn't be read doesn't show that the driver is missing.
    EXPECT_FALSE(d.present.has_value());
    EXPECT_EQ(d.reason, "the device list could not be read (WMI unavailable)");
    const Json a = advise();
    EXPECT_EQ(a["cards"][0]["id"], "ram");
    EXPECT_EQ(a["cards"][0]["status"], "unknown");
  }).join();
}

// Follows one machine through the whole advisory: first without measurements, then with a stored
// bandwidth, then with a recent and an old frame window.
TEST_F(AdvisorSim, AdvisoryAndRegime) {
  const Json a = advise();
  std::string keys;
  for (const auto& [k, v] : a.items()) keys += k + " ";
  EXPECT_EQ(keys, "cpu gpu regime bandwidth cards summary issue_count honesty ");
  EXPECT_EQ(a["honesty"], HONESTY);
  std::vector<std::string> ids;
  int issues = 0;
  for (const auto& c : a["cards"]) {
    ids.push_back(c["id"]);
    // Counts independently of the code under test. Only these two statuses are issues; "measure",
    // "minor" and "available" are not.
    if (c["status"] == "misconfigured" || c["status"] == "warn") ++issues;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"xmp", "ram_channel", "rebar", "refresh", "thermal", "apo",
                                           "latency_reducers", "null_ultra"}));
  EXPECT_EQ(a["issue_count"], issues);
  EXPECT_EQ(a["cpu"]["is_x3d"], true);
  EXPECT_EQ(a["regime"]["regime_class"], "unmeasured");
  EXPECT_EQ(a["regime"]["source"], "no recent frame capture");
  EXPECT_EQ(card_of(a, "latency_reducers")["status"], "unknown");
  EXPECT_EQ(card_of(a, "null_ultra")["status"], "unknown");
  EXPECT_TRUE(a["bandwidth"].is_null());

  // A stored measurement is used until something that is not a record clears it.
  set_bandwidth(Json{{"copy_gbs", 60.0}, {"efficiency", "typical_copy"}, {"ratio_running_pct", 62.5}});
  EXPECT_EQ(advise()["bandwidth"]["copy_gbs"], 60.0);
  // A record passed to advise() takes precedence over the stored one, here 10.0 over 60.0.
  EXPECT_EQ(advise(Json{{"copy_gbs", 10.0}})["bandwidth"]["copy_gbs"], 10.0);
  set_bandwidth(Json("x"));
  EXPECT_FALSE(last_bandwidth().has_value());

  // A recent window sets the regime; one older than 300 s does not.
  ASSERT_TRUE(capture::publish_metrics(window(5, 0.95)));
  Json b = advise();
  EXPECT_EQ(b["regime"]["regime_class"], "gpu_bound");
  EXPECT_EQ(b["regime"]["source"], "PresentMon (most recent capture)");
  EXPECT_EQ(card_of(b, "latency_reducers")["status"], "misconfigured");
  EXPECT_EQ(card_of(b, "null_ultra")["status"], "available");
  // This window replaces the recent one, although it ended earlier. If the 5-second-old record
  // were still in use, the regime below would stay gpu_bound.
  ASSERT_TRUE(capture::publish_metrics(window(400, 0.95)));
  b = advise();
  EXPECT_EQ(b["regime"]["regime_class"], "unmeasured");
  EXPECT_EQ(card_of(b, "latency_reducers")["status"], "unknown");
}

// The regime is read from whatever reader the program installed: none, one
// that fails or one without a record leave it unmeasured; a record without a
// number in it is a capture that measured nothing.
TEST(FrameRegime, ComesFromTheInstalledReader) {
  const char* none = "no recent frame capture";
  const char* capture = "PresentMon (most recent capture)";
  struct Case {
    FrameMetricsReader reader;
    const char* regime_class;
    const char* source;
  };
  // Makes a reader that gives the same record on each call. The record is captured by copy because
  // the parameter is gone by the time the reader runs.
  auto answers = [](Json record) -> FrameMetricsReader {
    return [record] { return std::optional<Json>(record); };
  };
  // The source shows how far the reading got: it names the capture as soon as there is a record,
  // even if its ratio is unusable. The boolean true is no number and must not be read as 1, which
  // would look GPU-bound.
  const Case cases[] = {
      {{}, "unmeasured", none},
      {[] { return std::optional<Json>(); }, "unmeasured", none},
      {[]() -> std::optional<Json> { throw std::runtime_error("caches unreadable"); }, "unmeasured", none},
      {answers(Json("not a record")), "unmeasured", none},
      {answers(Json{{"gpu_busy_ratio", 0.95}}), "gpu_bound", capture},
      {answers(Json{{"gpu_busy_ratio", 0.5}}), "cpu_bound", capture},
      {answers(Json{{"gpu_busy_ratio", true}}), "unmeasured", capture},
  };
  // There is no fixture here to restore the reader, so the test does it itself. The loop therefore
  // uses EXPECT only: an ASSERT would return early and leave a test reader installed for the whole
  // process.
  FrameMetricsReader previous = set_frame_metrics_reader({});
  for (const auto& c : cases) {
    set_frame_metrics_reader(c.reader);
    const Regime r = read_regime();
    EXPECT_EQ(r.regime_class, c.regime_class) << c.source;
    EXPECT_EQ(r.source, c.source) << c.regime_class;
  }
  set_frame_metrics_reader(std::move(previous));
}

class LaptopSim : public AdvisorSim {
  std::string profile() const override { return "laptop-battery"; }
};

TEST_F(LaptopSim, DiscreteAdapterIsPickedOverTheIntegratedOne) {
  // With no GPU known to nvidia-smi, the name has to come from the registry, where the choice
  // between the two adapters is made.
  gpuc::set_gpus({});
  EXPECT_EQ(read_gpu_name(), "NVIDIA GeForce RTX 4060 Laptop GPU");
  const IntelDtt d = read_intel_dtt();
  EXPECT_EQ(d.present, true);
  EXPECT_EQ(d.devices.size(), 2u);
}

class AmdSim : public AdvisorSim {
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(AmdSim, NoNvidiaQueriesAndNoTuningDriverQuery) {
  // Armed once: the advisory must leave it armed, since an AMD processor asks nothing.
  platform::sim::fail_wmi_query(sim().root(), "Win32_PnPEntity", platform::hr::wbem_e_failed, 1);
  const Json a = advise();
  EXPECT_EQ(a["gpu"]["vendor"], "amd");
  EXPECT_EQ(a["cpu"]["vendor"], "AMD");
  EXPECT_EQ(card_of(a, "null_ultra")["status"], "n/a");
  EXPECT_EQ(card_of(a, "apo")["status"], "n/a");
  EXPECT_EQ(card_of(a, "xmp")["status"], "misconfigured");  // 6000 rated, 4800 running, 1100 mV
  // Allows the name query, which is needed to learn the vendor, but no BAR1 or thermal query after
  // it.
  for (const auto& c : smi_calls()) {
    ASSERT_FALSE(c.args.empty());
    EXPECT_EQ(c.args[0], "--query-gpu=name") << "only the name query runs for an AMD card";
  }
  // A fresh thread can choose its own COM apartment without clashing with one already set up on
  // the test's thread. The ASSERT inside returns from the lambda only.
  std::thread([] {
    ASSERT_TRUE(
        platform::hr::succeeded(platform::wmi().co_initialize_ex(platform::Apartment::single_threaded)));
    // The failure was armed for one query. Getting it here shows that advise() didn't use it up;
    // had the advisory asked for the device list, this query would succeed.
    EXPECT_EQ(platform::wmi().query("ROOT\\CIMV2", "SELECT Name FROM Win32_PnPEntity").error,
              platform::hr::wbem_e_failed);
  }).join();
}

class SingleStickSim : public AdvisorSim {
  std::string profile() const override { return "single-stick"; }
};

TEST_F(SingleStickSim, OneModuleIsSingleChannel) {
  const Json a = advise();
  EXPECT_EQ(card_of(a, "ram_channel")["status"], "misconfigured");
  // A lower bound, because other cards on this machine may add issues of their own.
  EXPECT_GE(a["issue_count"].get<int>(), 1);
}

}  // namespace
}  // namespace tavrin::observe::hardware_advisor
