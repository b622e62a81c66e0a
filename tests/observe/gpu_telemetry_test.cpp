// GPU telemetry readers: nvidia-smi's CSV read by column name with its
// not-available cells, the two reason spellings and the remembered one, the
// runs it costs, and the file-only availability check.
#include "observe/gpu_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/winexec.h"
#include "observe/child_cpu.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::observe::gpu_telemetry {
namespace {

namespace gc = platform::sim::gpu_control;

// Ten columns with the units in brackets. kRow below holds its ten cells in this same order, so
// the two must change together.
const std::string kEventHeader =
    "clocks.current.sm [MHz], clocks.max.sm [MHz], clocks_event_reasons.active, "
    "clocks_event_reasons.hw_thermal_slowdown, clocks_event_reasons.sw_thermal_slowdown, "
    "clocks_event_reasons.sw_power_cap, clocks_event_reasons.hw_slowdown, power.draw [W], power.limit [W], "
    "temperature.gpu\n";
const std::string kRow =
    "2370, 3105, 0x0000000000000000, Not Active, Not Active, Not Active, Not Active, 46.92, "
    "115.00, 61\n";

// 2370 / 3105 gives 76.3 percent and 46.92 / 115 gives 40.8, each rounded to one decimal.
TEST(NvidiaSmiParse, ReadsColumnsByNameWithOrWithoutUnits) {
  auto r = parse_nvidia_smi(kEventHeader + kRow);
  ASSERT_TRUE(r.available) << r.reason.value_or("");
  EXPECT_EQ(r.source, "nvidia-smi");
  EXPECT_EQ(r.reasons_header, "clocks_event_reasons");
  EXPECT_EQ(r.gpu_count, 1);
  // An engaged but empty list: every expected field had a value.
  EXPECT_EQ(r.missing, std::vector<std::string>{});
  EXPECT_EQ(r.clock_mhz, 2370.0);
  EXPECT_EQ(r.clock_max_mhz, 3105.0);
  EXPECT_EQ(r.clock_pct_of_max, 76.3);
  EXPECT_EQ(r.power_w, 46.92);
  EXPECT_EQ(r.power_limit_w, 115.0);
  EXPECT_EQ(r.power_limit_pct, 40.8);
  EXPECT_EQ(r.temp_c, 61);
  EXPECT_EQ(r.thermal_flag, false);
  EXPECT_EQ(r.power_cap_flag, false);
  EXPECT_EQ(r.reasons_active, 0u);

  // Another column order, bare names, units in the cells and CRLF line ends.
  auto shuffled = parse_nvidia_smi(
      "temperature.gpu, power.limit, clocks.sm, clocks_event_reasons.hw_slowdown, clocks.max.sm, power.draw, "
      "clocks_event_reasons.sw_power_cap, clocks_event_reasons.active, "
      "clocks_event_reasons.sw_thermal_slowdown, "
      "clocks_event_reasons.hw_thermal_slowdown\r\n"
      "61.7, 115.00 W, 2370 MHz, Not Active, 3105 MHz, 46.92 W, Not Active, 0x0000000000000000, Not Active, "
      "Not "
      "Active\r\n");
  // Equal records show that neither the column order, the units nor the line ends matter. The 61.7
  // in this input is cut to 61, not rounded to 62.
  EXPECT_EQ(shuffled.to_dict(), r.to_dict());
}

TEST(NvidiaSmiParse, AbsentCellsAreListedAndNeverZero) {
  // "[N/A]" power and a "[Not Supported]" flag: absent and listed, reading still available.
  auto r =
      parse_nvidia_smi(kEventHeader +
                       "2370, 3105, 0x0000000000000000, Not Active, [Not Supported], Not Active, Not Active, "
                       "[N/A], [N/A], 61\n");
  ASSERT_TRUE(r.available);
  EXPECT_FALSE(r.power_w);
  EXPECT_FALSE(r.power_limit_w);
  // The percentage needs both the draw and the limit.
  EXPECT_FALSE(r.power_limit_pct);
  EXPECT_FALSE(r.sw_thermal_flag);
  EXPECT_EQ(r.thermal_flag, false) << "the hardware flag alone is known";
  // The two power fields come before the flag although the header has them after it, so the list
  // follows the parser's own order and not the columns.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"power.draw", "power.limit",
                                                 "clocks_event_reasons.sw_thermal_slowdown"}));
  EXPECT_TRUE(r.to_dict()["power_w"].is_null());

  // A missing clock under the current header name is named by it.
  auto no_clock = parse_nvidia_smi("clocks.current.sm [MHz], temperature.gpu\nN/A, 55\n");
  // One usable value, here the temperature, is enough for a reading to count as available.
  ASSERT_TRUE(no_clock.available);
  EXPECT_FALSE(no_clock.clock_pct_of_max);
  EXPECT_FALSE(no_clock.reasons_header);
  // A column that is absent is listed just like a cell without a value. With no reasons column the
  // spelling is unknown, so those names carry a star in its place.
  EXPECT_EQ(no_clock.missing,
            (std::vector<std::string>{"clocks.current.sm", "clocks.max.sm", "power.draw", "power.limit",
                                      "clocks_*_reasons.hw_thermal_slowdown",
                                      "clocks_*_reasons.sw_thermal_slowdown", "clocks_*_reasons.sw_power_cap",
                                      "clocks_*_reasons.hw_slowdown"}));

  // An empty cell and a bare NA count as absent too. The second row has values, but they do not
  // rescue the reading, because only the first GPU's row is used.
  auto all_na =
      parse_nvidia_smi(kEventHeader + "[N/A], N/A, [N/A], [N/A], NA, [N/A], [N/A], [N/A], , [N/A]\n" +
                       "1, 2, 0x1, Active, Active, Active, Active, 1, 2, 3\n");
  EXPECT_FALSE(all_na.available);
  EXPECT_EQ(all_na.reason, "nvidia-smi answered but no field carried a value (every cell was N/A)");
  EXPECT_EQ(all_na.source, "nvidia-smi");
  EXPECT_EQ(all_na.gpu_count, 2);
  ASSERT_TRUE(all_na.missing);
  // Nine of the ten columns: the active reasons mask is not reported as missing.
  EXPECT_EQ(all_na.missing->size(), 9u);
  EXPECT_EQ(all_na.to_dict().count("reasons_header"), 0u);
}

TEST(NvidiaSmiParse, ShapesAndCells) {
  auto two = parse_nvidia_smi(kEventHeader + kRow +
                              "1000, 2000, 0x40, Active, Not Active, Not Active, Not Active, 10, 20, 90\n");
  // All rows are counted, but the values come from the first one alone.
  EXPECT_EQ(two.gpu_count, 2);
  EXPECT_EQ(two.clock_mhz, 2370.0);

  auto short_row = parse_nvidia_smi(kEventHeader +
                                    "2370, 3105, 0x0, Not Active, Not Active, Not Active, "
                                    "Not Active, 46.92, 115.00\n");
  // A row of the wrong length is refused as a whole, since cells could otherwise be read under the
  // wrong column name.
  EXPECT_EQ(short_row.reason, "nvidia-smi row has 9 columns for a 10-column header");

  // The mask is accepted as hex, here 4, or as decimal, as 68 below. Text that is neither leaves
  // it unset without spoiling the clock beside it.
  auto hex = parse_nvidia_smi("clocks.sm, clocks_throttle_reasons.active\n100, 0x0000000000000004\n");
  EXPECT_EQ(hex.reasons_active, 4u);
  EXPECT_EQ(hex.reasons_header, "clocks_throttle_reasons");
  EXPECT_EQ(parse_nvidia_smi("clocks.sm, clocks_event_reasons.active\n100, 68\n").reasons_active, 68u);
  EXPECT_FALSE(parse_nvidia_smi("clocks.sm, clocks_event_reasons.active\n100, 0xZZ\n").reasons_active);

  EXPECT_EQ(parse_nvidia_smi("").reason, "nvidia-smi printed no data row");
  // Blank lines are ignored, so the message is the only line left and is quoted in the reason.
  EXPECT_EQ(parse_nvidia_smi("\r\nNo devices were found\r\n").reason,
            "nvidia-smi printed no data row (No devices were found)");
  // A data row is present here, but no column name is known, so the header itself is quoted.
  EXPECT_EQ(parse_nvidia_smi("name, memory.total [MiB]\nRTX, 8188\n").reason,
            "unrecognised nvidia-smi header: name, memory.total [MiB]");
}

// A temperature outside what a sensor can report is unknown, for that reading
// only; a cell of twenty digits never reaches an int.
TEST(NvidiaSmiParse, TemperaturesOutsideThePlausibleRangeAreUnknown) {
  // Both ends of the range, 1 and 150, are accepted. The twenty-digit cell exceeds even 64 bits,
  // so it has to be rejected before it is narrowed to an int.
  const struct {
    const char* cell;
    std::optional<int> want;
  } cases[] = {
      {"61", 61},
      {"1", 1},
      {"150", 150},
      {"151", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"4000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"[N/A]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_nvidia_smi(std::string("clocks.sm, temperature.gpu\n1800, ") + c.cell + "\n");
    ASSERT_TRUE(r.available) << c.cell;
    EXPECT_EQ(r.temp_c, c.want) << c.cell;
    ASSERT_TRUE(r.missing.has_value());
    const bool listed =
        std::find(r.missing->begin(), r.missing->end(), "temperature.gpu") != r.missing->end();
    // A rejected temperature is listed as missing, the same as an N/A cell.
    EXPECT_EQ(listed, !c.want.has_value()) << c.cell;
    EXPECT_EQ(r.clock_mhz, 1800.0) << c.cell;  // the rest of the row still reads
  }
}

// A header cut for its reason ends on a character boundary, so the reading
// can always be written as JSON.
TEST(NvidiaSmiParse, ACutHeaderKeepsWholeCharacters) {
  // 119 ASCII bytes, then a two-byte character across the 120-byte cut.
  const std::string header = std::string(119, 'x') + "\xc3\xa9tat";
  // The two-byte character fills bytes 120 and 121. A plain cut at 120 would keep half of it, so
  // the whole character is dropped and 119 bytes remain.
  auto r = parse_nvidia_smi(header + "\n1, 2\n");
  ASSERT_FALSE(r.available);
  EXPECT_EQ(r.reason, "unrecognised nvidia-smi header: " + std::string(119, 'x'));
  // The JSON writer throws on invalid UTF-8 by default, so half a character would make the reading
  // impossible to write out.
  EXPECT_NO_THROW((void)r.to_dict().dump());
  // The three-byte character starts at byte 80, and the quoted line stops before it.
  auto one = parse_nvidia_smi(std::string(79, 'y') + "\xe2\x80\x99s\n");
  EXPECT_EQ(one.reason, "nvidia-smi printed no data row (" + std::string(79, 'y') + ")");
  EXPECT_NO_THROW((void)one.to_dict().dump());
}

TEST(NvidiaSmiArgv, QueriesTheFieldsAsCsvWithoutUnits) {
  testing::ScopedSim sim;
  auto argv = nvidia_smi_argv(QUERY_FIELDS_THROTTLE());
  // The whole field list is a single argument, joined by commas without spaces.
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], core::winexec::SYSTEM_TOOLS().at("nvidia-smi"));
  EXPECT_EQ(argv[1],
            "--query-gpu=clocks.sm,clocks.max.sm,clocks_throttle_reasons.active,"
            "clocks_throttle_reasons.hw_thermal_slowdown,clocks_throttle_reasons.sw_thermal_slowdown,"
            "clocks_throttle_reasons.sw_power_cap,clocks_throttle_reasons.hw_slowdown,power.draw,power.limit,"
            "temperature.gpu");
  EXPECT_EQ(argv[2], "--format=csv,nounits");
}

class NvidiaSmiRuns : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // The reader remembers which reasons spelling worked last, and that would change the number of
    // runs in the next test.
    forget_field_order();
    // The stand-in tool starts slowly on a loaded machine; only the hang case needs the time-out.
    set_call_timeout_for_testing(120);
  }
  void TearDown() override {
    set_call_timeout_for_testing(0);
    forget_field_order();
    testing::SimTest::TearDown();
  }
  std::size_t runs() {
    std::size_t n = 0;
    for (const auto& c : platform::sim::tool_calls(sim().root()))
      if (c.tool == "nvidia-smi") ++n;
    return n;
  }
  // A label with no runs yet has no entry and counts as 0. Tests compare against a value taken
  // beforehand instead of assuming that the ledger starts empty.
  std::uint64_t ledger_children() const {
    auto t = child_cpu::totals();
    auto it = t.by_label.find("nvidia-smi");
    return it == t.by_label.end() ? 0 : it->second.children;
  }
};

TEST_F(NvidiaSmiRuns, ReadsTheSimulatedGpuAndCountsEveryRunInTheLedger) {
  auto before = ledger_children();
  auto r = read_nvidia();
  ASSERT_TRUE(r.available) << r.reason.value_or("");
  EXPECT_EQ(r.source, "nvidia-smi");
  EXPECT_EQ(r.reasons_header, "clocks_event_reasons");
  EXPECT_EQ(r.clock_mhz, 2370.0);
  EXPECT_EQ(r.power_w, 46.92);
  EXPECT_EQ(r.temp_c, 61);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(ledger_children(), before + 1);

  // Two GPUs, the first with no power reading and an active hardware thermal reason.
  gc::Gpu first;
  first.power_w.reset();
  // This bit alone turns on hw_thermal_flag, and the combined thermal_flag follows from it.
  first.reasons = 0x40;
  gc::Gpu second;
  second.clock_mhz = 999;
  gc::set_gpus({first, second});
  auto two = read_nvidia();
  ASSERT_TRUE(two.available);
  EXPECT_EQ(two.gpu_count, 2);
  // The second GPU's 999 does not appear: it adds to gpu_count and nothing more.
  EXPECT_EQ(two.clock_mhz, 2370.0);
  EXPECT_FALSE(two.power_w);
  EXPECT_EQ(two.missing, std::vector<std::string>{"power.draw"});
  EXPECT_EQ(two.hw_thermal_flag, true);
  EXPECT_EQ(two.thermal_flag, true);
  EXPECT_EQ(two.reasons_active, 0x40u);
  // One run covers both GPUs, so the second read adds just one child.
  EXPECT_EQ(ledger_children(), before + 2);
}

// The event spelling is tried first. When the driver refuses it the throttle spelling follows, and
// the one that worked is kept for later reads.
TEST_F(NvidiaSmiRuns, AnOlderDriverCostsTwoRunsOnceAndOneAfterwards) {
  gc::Driver older;
  older.reasons_spelling = "throttle";
  gc::set_driver(older);
  auto first = read_nvidia();
  ASSERT_TRUE(first.available) << first.reason.value_or("");
  EXPECT_EQ(first.reasons_header, "clocks_throttle_reasons");
  auto calls = platform::sim::tool_calls(sim().root());
  ASSERT_EQ(runs(), 2u);
  EXPECT_NE(calls[0].args[0].find("clocks_event_reasons"), std::string::npos);
  EXPECT_NE(calls[1].args[0].find("clocks_throttle_reasons"), std::string::npos);

  auto later = read_nvidia();
  EXPECT_TRUE(later.available);
  // One run more than before: the remembered spelling goes first and succeeds.
  EXPECT_EQ(runs(), 3u);

  // A driver change back is followed: the failing remembered spelling is forgotten.
  gc::set_driver(gc::Driver{});
  platform::sim::ToolScript rejects;
  rejects.std_output = "Field \"clocks_throttle_reasons.active\" is not a valid field to query.\r\n";
  rejects.exit_code = 255;
  rejects.times = 1;
  platform::sim::script_tool(sim().root(), "nvidia-smi", rejects);
  auto changed = read_nvidia();
  EXPECT_TRUE(changed.available);
  EXPECT_EQ(changed.reasons_header, "clocks_event_reasons");
  // Three earlier runs plus two: the remembered throttle spelling fails, then the event spelling
  // succeeds.
  EXPECT_EQ(runs(), 5u);
}

TEST_F(NvidiaSmiRuns, FailuresAnswerTheirReason) {
  platform::sim::ToolScript rejects;
  // The blank line at the end must not reach the reason, which quotes the message alone.
  rejects.std_output = "Field \"clocks.sm\" is not a valid field to query.\r\n\r\n";
  rejects.exit_code = 255;
  // No repeat count is set this time, so both spellings get the same refusal.
  platform::sim::script_tool(sim().root(), "nvidia-smi", rejects);
  auto both = read_nvidia();
  EXPECT_FALSE(both.available);
  EXPECT_EQ(both.reason,
            "nvidia-smi query failed with both reasons spellings: Field \"clocks.sm\" is not a valid field "
            "to query.");

  platform::sim::ToolScript silent;
  silent.exit_code = 9;
  platform::sim::script_tool(sim().root(), "nvidia-smi", silent);
  // With no output to quote, the reason falls back to the exit code.
  EXPECT_EQ(read_nvidia().reason, "nvidia-smi query failed with both reasons spellings: exit code 9");

  platform::sim::ToolScript hang;
  hang.hang = true;
  platform::sim::script_tool(sim().root(), "nvidia-smi", hang);
  auto before = runs();
  // Long enough for a loaded machine to start the stand-in, which counts its
  // own run, before the kill.
  set_call_timeout_for_testing(6);
  auto hung = read_nvidia();
  set_call_timeout_for_testing(120);
  EXPECT_FALSE(hung.available);
  // rfind with position 0 tests for a prefix; the text after it is not fixed by this test.
  EXPECT_EQ(hung.reason.value_or("").rfind("nvidia-smi could not be launched: TimeoutExpired: ", 0), 0u)
      << hung.reason.value_or("");
  EXPECT_EQ(runs(), before + 1) << "the other spelling is not tried after a time-out";

  platform::sim::clear_tool_script(sim().root(), "nvidia-smi");
  gc::set_gpus({});
  EXPECT_EQ(read_nvidia().reason,
            "nvidia-smi query failed with both reasons spellings: No devices were found");

  // The file check comes before any launch, which the unchanged run count below confirms.
  ASSERT_EQ(platform::files().delete_file(nvidia_smi_exe()), 0u);
  before = runs();
  EXPECT_EQ(read_nvidia().reason,
            "no nvidia-smi.exe under System32 (" + nvidia_smi_exe() + "); not an NVIDIA driver install");
  EXPECT_EQ(runs(), before);
}

TEST_F(NvidiaSmiRuns, AvailabilityChecksFilesOnly) {
  auto both = availability();
  EXPECT_TRUE(both.available);
  EXPECT_EQ(both.vendor, "nvidia");
  // With both files present the command-line tool is named as the tool; the library takes that
  // place once the executable is deleted.
  EXPECT_EQ(both.tool, nvidia_smi_exe());
  EXPECT_EQ(both.nvml, nvml_dll());
  EXPECT_EQ(runs(), 0u);

  ASSERT_EQ(platform::files().delete_file(nvidia_smi_exe()), 0u);
  auto nvml_only = availability();
  EXPECT_TRUE(nvml_only.available);
  EXPECT_EQ(nvml_only.tool, nvml_dll());

  ASSERT_EQ(platform::files().delete_file(nvml_dll()), 0u);
  auto none = availability();
  EXPECT_FALSE(none.available);
  EXPECT_FALSE(none.vendor);
  // The reason quotes read_amd's own text, so the two messages cannot drift apart.
  EXPECT_EQ(none.reason,
            "no nvidia-smi.exe or nvml.dll under System32 and the AMD ADLX metrics path is off (" +
                *read_amd().reason + ")");
  auto v = read_vendor();
  EXPECT_FALSE(v.available);
  // No vendor was found, so no source is claimed, and the reason is the one availability gave.
  EXPECT_FALSE(v.source);
  EXPECT_EQ(v.reason, none.reason);

  auto amd = read_amd();
  EXPECT_FALSE(amd.available);
  EXPECT_EQ(amd.source, "adlx");
  EXPECT_EQ(amd.reason.value_or("").rfind("AMD ADLX metrics reader is not enabled: ", 0), 0u);
  // Still zero after availability, read_vendor and read_amd: without the executable none of them
  // starts a process.
  EXPECT_EQ(runs(), 0u);
}

}  // namespace
}  // namespace tavrin::observe::gpu_telemetry
