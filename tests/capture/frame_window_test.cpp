// The statistics of long generated captures of both of the tool's schemas,
// with every kind of cell the tool writes and a few it should not (NA tokens,
// zero and negative frame times, an exponent, short rows, several swap
// chains, present modes and frame types), held against a recorded answer:
// any change to how windows are stored or summarised must give the same
// record, key for key and digit for digit, whether the frames are kept as
// records or as a FrameWindow.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "capture/csv_record.h"
#include "capture/frame_cell_numbers.h"
#include "capture/order_statistics.h"
#include "capture/presentmon.h"
#include "capture/window_passes.h"
#include "core/json_text.h"
#include "core/number_format.h"

namespace tavrin::capture {
namespace {

struct Lcg {
  std::uint64_t s;
  double uniform() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  bool chance(double p) { return uniform() < p; }
};

std::string decimal_text(double v, int decimals = 4) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A reading, or now and then no reading ("NA"), or a reading that should not
// count (0, negative).
std::string reading(Lcg& rng, double v) {
  const double u = rng.uniform();
  if (u < 0.03) return "NA";
  if (u < 0.04) return "0.0000";
  if (u < 0.045) return decimal_text(-v);
  return decimal_text(v);
}

std::string frame_time(Lcg& rng) {
  const double u = rng.uniform();
  if (u < 0.004) return "NA";
  if (u < 0.006) return "0";
  if (u < 0.008) return "-1.5";
  if (u < 0.010) return "8.25e0";
  if (u < 0.012) return "+7.75";
  if (u < 0.016) return decimal_text(30 + rng.uniform() * 90);     // a hitch
  if (u < 0.030) return decimal_text(16.6 + rng.uniform() * 0.4);  // a dip to 60 fps
  return decimal_text(6 + rng.uniform() * 6, rng.chance(0.5) ? 4 : 17);
}

std::string pick(Lcg& rng, const std::vector<std::string>& options, const std::vector<double>& weights) {
  double u = rng.uniform();
  for (std::size_t i = 0; i + 1 < options.size(); ++i) {
    if (u < weights[i]) return options[i];
    u -= weights[i];
  }
  return options.back();
}

std::string generated_capture(int schema, std::size_t rows, std::uint64_t seed) {
  Lcg rng{seed};
  const std::vector<std::string> chains = {"0x1F3A0B2C8D0", "0x1F3A0B2C9E0", " 0x2000 ", "NA"};
  const std::vector<std::string> modes = {"Hardware: Independent Flip", "Composed: Flip", " composed: flip",
                                          "Hardware Composed: Independent Flip", "n/a"};
  const std::vector<std::string> types = {"Application", "AMD_AFMF", "Intel XeSS-FG", "Unspecified", "-"};
  std::string out = schema == 1
                        ? "\xEF\xBB\xBF"
                          "Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,"
                          "PresentFlags,AllowsTearing,PresentMode,Dropped,TimeInSeconds,MsInPresentAPI,"
                          "MsUntilDisplayed,Ms Between Presents,MsBetweenDisplayChange\r\n"
                        : "Application,ProcessID,SwapChainAddress,PresentRuntime,SyncInterval,"
                          "PresentFlags,AllowsTearing,PresentMode,FrameType,CPUStartQPCTimeInMs,"
                          "MsCPUBusy,MsCPUWait,MsGPULatency,MsGPUBusy,MsGPUWait,MsRenderPresentLatency,"
                          "MsUntilDisplayed,MsBetweenDisplayChange,MsAllInputToPhotonLatency,"
                          "MsClickToPhotonLatency,FrameTime\n";
  const std::string end = schema == 1 ? "\r\n" : "\n";
  double clock = 1000;
  for (std::size_t i = 0; i < rows; ++i) {
    if (rng.chance(0.002)) {
      out += "Game.exe,5150,short row" + end;
      continue;
    }
    const std::string ft = frame_time(rng);
    const double base = 6 + rng.uniform() * 6;
    std::string row = "\"Game, the\"\"one\"\"\",5150,";
    row += pick(rng, chains, {0.9, 0.06, 0.03}) + ",DXGI,";
    row += pick(rng, {"0", "1", "NA", "2"}, {0.7, 0.25, 0.03}) + ",512,";
    row += pick(rng, {"1", "0", "NA"}, {0.8, 0.18}) + ",";
    row += pick(rng, modes, {0.85, 0.06, 0.03, 0.03}) + ",";
    if (schema == 1) {
      row += std::string(rng.chance(0.01) ? "1" : "0") + "," + decimal_text(clock / 1000) + "," +
             reading(rng, 0.2) + "," + (rng.chance(0.02) ? "NA" : reading(rng, base + 1.2)) + "," + ft + "," +
             (rng.chance(0.02) ? "NA" : reading(rng, base * (rng.chance(0.01) ? 3 : 1)));
    } else {
      row += pick(rng, types, {0.8, 0.1, 0.04, 0.03}) + "," + decimal_text(clock) + ",";
      row += reading(rng, base * 0.4) + "," + reading(rng, base * 0.1) + "," +
             reading(rng, 1 + rng.uniform()) + "," + reading(rng, base * (0.6 + rng.uniform() * 1.2)) + "," +
             reading(rng, base * 0.1) + "," + reading(rng, 2 + rng.uniform()) + "," +
             (rng.chance(0.02) ? "NA" : reading(rng, base + 3)) + "," +
             (rng.chance(0.02) ? "NA" : reading(rng, base * (rng.chance(0.01) ? 3 : 1))) + "," +
             reading(rng, 25 + rng.uniform() * 10) + "," +
             (rng.chance(0.3) ? reading(rng, 30 + rng.uniform() * 10) : "NA") + "," + ft;
    }
    out += row + end;
    clock += base;
  }
  return out;
}

// The frames of a capture as records and, read from the same rows, as a
// window of columns.
struct Frames {
  std::vector<FrameRecord> records;
  FrameWindow rows, lines;
};

Frames frames_of(std::string_view text, ColumnSet& columns) {
  Frames frames;
  CsvRecordSplitter splitter;
  const auto header_line = next_line(text);
  std::string header(*header_line);
  if (header.starts_with("\xEF\xBB\xBF")) header.erase(0, 3);
  const ResolvedHeader resolved = resolve_header(splitter.split(header));
  columns = resolved.columns_available;
  while (const auto line = next_line(text)) {
    const auto& cells = splitter.split(*line);
    if (auto record = record_from_cells(resolved.keys, cells)) frames.records.push_back(*record);
    frames.rows.read_row(resolved.keys, cells);
    CsvRecordSplitter own;
    frames.lines.read_line(resolved.keys, *line, own);
  }
  return frames;
}

struct Scenario {
  const char* name;
  int schema;
  std::size_t rows;
  std::optional<std::string> chain;  // "dominant": the window's own
  Json target;
  double open_run;
};

// How a window's frames are kept: as records, as a window read from the rows'
// cells or from their lines, or as a window the records were put in.
enum class Kept { records, rows, lines, pushed };
constexpr Kept kKept[] = {Kept::records, Kept::rows, Kept::lines, Kept::pushed};

// The record of each scenario, by name, for each way of keeping the frames.
std::array<Json, 4> window_results() {
  const Scenario scenarios[] = {
      {"1x 300 dominant", 1, 300, "dominant", Json(), 0},
      {"1x 2000 all", 1, 2000, std::nullopt, Json(60), 0},
      {"1x 12000 minor chain", 1, 12000, "0x1F3A0B2C9E0", Json(144.0), 25},
      {"2x 700 all", 2, 700, std::nullopt, Json(), 0},
      {"2x 2000 dominant", 2, 2000, "dominant", Json(120), 50},
      {"2x 6000 dominant", 2, 6000, "dominant", Json(60), 0},
      {"2x 6000 absent chain", 2, 6000, "0xdead", Json(true), 0},
      {"2x 6000 third chain", 2, 6000, "0x2000", Json(30), 0},
  };
  std::array<Json, 4> out{Json::object(), Json::object(), Json::object(), Json::object()};
  for (const Scenario& s : scenarios) {
    ColumnSet columns;
    const Frames frames = frames_of(generated_capture(s.schema, s.rows, 0x5EED0000u + s.rows), columns);
    FrameWindow pushed;
    for (const FrameRecord& r : frames.records) pushed.push_back(r);
    for (const Kept kept : kKept) {
      const FrameWindow& window = kept == Kept::rows    ? frames.rows
                                  : kept == Kept::lines ? frames.lines
                                                        : pushed;
      const auto dominant =
          kept == Kept::records ? dominant_swap_chain(frames.records) : window.dominant_swap_chain();
      const auto chain = s.chain == "dominant" ? dominant : s.chain;
      Json& entry = out[static_cast<std::size_t>(kept)][s.name];
      entry["frames_read"] = kept == Kept::records ? frames.records.size() : window.size();
      entry["dominant_swap_chain"] = dominant ? Json(*dominant) : Json();
      entry["metrics"] = kept == Kept::records
                             ? stream_metrics(frames.records, columns, chain, s.target, s.open_run)
                             : window.metrics(columns, chain, s.target, s.open_run);
    }
  }
  return out;
}

std::string window_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_CAPTURE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FrameWindowRecorded, GeneratedCapturesGiveTheRecordedRecords) {
  Json expected;
  const auto read = core::parse_json(window_fixture("generated_windows.json"), expected);
  ASSERT_TRUE(read.ok) << read.message;
  ASSERT_TRUE(expected.is_object());
  const std::array<Json, 4> all = window_results();
  for (const Kept kept : kKept) {
    SCOPED_TRACE(static_cast<int>(kept));
    const Json& results = all[static_cast<std::size_t>(kept)];
    for (const auto& [name, entry] : expected.items()) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(results.contains(name));
      // Written, so that a float that became an integer (or back) shows too.
      EXPECT_EQ(core::dump_json(results[name]).text, core::dump_json(entry).text);
    }
    EXPECT_EQ(results.size(), expected.size());
  }
}

// A scaled column reads back through the widest conversion the processor
// has (on x86-64 perhaps fused multiply-adds in place of the division): each
// value must be the very double the division gives, at every number of
// decimals, for the extremes, the neighbours of the powers of ten and a
// spread of others, in runs long and short enough for every lane count.
TEST(FrameWindowCells, ScaledValuesReadBackAsTheDivisionGives) {
  std::vector<std::int32_t> scaled = {0,          1,           -1,    2,      7,          9,
                                      10,         11,          99,    101,    2147483647, -2147483647 - 1,
                                      2147483646, -2147483647, 83333, 166667, -250000};
  for (std::int64_t p = 10; p <= 1000000000; p *= 10)
    for (std::int64_t d = -3; d <= 3; ++d) {
      scaled.push_back(static_cast<std::int32_t>(p + d));
      scaled.push_back(static_cast<std::int32_t>(-(p + d)));
    }
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 32));
    scaled.push_back(i % 2 == 0 ? v : v % 1000000);  // the tool's short values as well as any
  }
  const window_passes::Divide divide = window_passes::widest_divide();
  std::vector<double> out(scaled.size());
  for (std::uint8_t d = 0; d <= frame_cell_numbers::kMostDecimals; ++d) {
    const double divisor = frame_cell_numbers::kScales[d];
    for (const std::size_t n : {scaled.size(), std::size_t{3}, std::size_t{13}}) {
      std::fill(out.begin(), out.end(), 0.0);
      divide(scaled.data(), n, divisor, out.data());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < n; ++i)
        differ += std::bit_cast<std::uint64_t>(out[i]) !=
                  std::bit_cast<std::uint64_t>(static_cast<double>(scaled[i]) / divisor);
      EXPECT_EQ(differ, 0u) << "decimals " << int{d} << ", " << n << " values";
    }
  }
}

// A scaled column's whole numbers are counted, summed and kept against bands
// sixteen rows a step where the processor can (masked loads for the rows
// short of a step, packed stores of the kept ones) and row by row
// elsewhere: both must give what a plain walk of the rows gives, for every
// kind of counting, band and length, the extremes of 32 bits included.
TEST(FrameWindowCells, WholeNumberPassesCountAsTheRowsDo) {
  using window_passes::Counted;
  using window_passes::ScaledBand;
  Lcg rng{0x5CA1ED};
  const std::uint32_t bit = 1u << 5;
  struct Bands {
    const char* what;
    std::array<ScaledBand, 2> bands;
  };
  const Bands shapes[] = {
      {"narrow and wide", {ScaledBand{-300, 4000}, ScaledBand{-2147483647 - 1, 2147483647}}},
      {"empty and one value", {ScaledBand{}, ScaledBand{0, 0}}},
      {"the top and the bottom", {ScaledBand{2147483000, 2147483647}, ScaledBand{-2147483647 - 1, -5}}},
  };
  for (const std::size_t rows : {0, 1, 15, 16, 17, 33, 1000, 4099}) {
    std::vector<std::uint32_t> keys(rows);
    std::vector<std::int32_t> scaled(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      keys[i] = (rng.chance(0.7) ? bit : 0) | (rng.chance(0.5) ? 1u : 0);
      const double u = rng.uniform();
      scaled[i] = u < 0.05   ? 2147483647
                  : u < 0.1  ? -2147483647 - 1
                  : u < 0.2  ? 0
                  : u < 0.25 ? 2147483000 + static_cast<std::int32_t>(rng.uniform() * 647)
                             : static_cast<std::int32_t>(rng.uniform() * 10000) - 2000;
    }
    for (const Bands& shape : shapes) {
      const auto check = [&]<Counted kCounted, std::size_t kBands>() {
        SCOPED_TRACE(::testing::Message() << rows << " rows, " << shape.what << ", counted "
                                          << static_cast<int>(kCounted) << ", " << kBands << " bands");
        window_passes::ScaledReadings expected;
        std::array<std::vector<std::int32_t>, 2> expected_kept;
        for (std::size_t i = 0; i < rows; ++i) {
          const std::int32_t v = scaled[i];
          if ((keys[i] & bit) == 0 || !window_passes::counted_value<kCounted>(v)) continue;
          ++expected.size;
          expected.sum += v;
          expected.magnitude += static_cast<std::uint64_t>(v < 0 ? -std::int64_t{v} : std::int64_t{v});
          for (std::size_t b = 0; b < kBands; ++b) {
            if (v < shape.bands[b].low) ++expected.below[b];
            if (v >= shape.bands[b].low && v <= shape.bands[b].high) expected_kept[b].push_back(v);
          }
        }
        for (const bool widest : {true, false}) {
          SCOPED_TRACE(widest ? "widest" : "row by row");
          std::array<std::vector<std::int32_t>, 2> kept;
          for (auto& k : kept) k.assign(rows + window_passes::kScaledSlack, 7);
          const window_passes::ScaledReadings r = window_passes::scaled_pass<kCounted, kBands>(
              keys.data(), rows, bit, scaled.data(), shape.bands, {kept[0].data(), kept[1].data()}, widest);
          EXPECT_EQ(r.size, expected.size);
          EXPECT_EQ(r.sum, expected.sum);
          EXPECT_EQ(r.magnitude, expected.magnitude);
          for (std::size_t b = 0; b < kBands; ++b) {
            EXPECT_EQ(r.below[b], expected.below[b]) << "band " << b;
            ASSERT_EQ(r.between[b], expected_kept[b].size()) << "band " << b;
            EXPECT_TRUE(std::equal(expected_kept[b].begin(), expected_kept[b].end(), kept[b].begin()))
                << "band " << b;
          }
        }
      };
      check.template operator()<Counted::positive, 1>();
      check.template operator()<Counted::non_negative, 0>();
      check.template operator()<Counted::any, 1>();
      check.template operator()<Counted::any, 2>();
    }
  }
}

// The frame times' three bands are kept eight values a step where the
// processor can (a masked load for the values short of a step) and four
// elsewhere: both as BandPass::add keeps them value by value.
TEST(FrameWindowCells, ThreeBandsKeepWhatAddKeeps) {
  using order_statistics::Band;
  using order_statistics::BandPass;
  Lcg rng{0xBA4D5};
  const std::array<Band, 3> bands = {Band{8.0, 8.6}, Band{9.5, 11.0},
                                     Band{30.0, std::numeric_limits<double>::infinity()}};
  for (const std::size_t n : {0, 1, 7, 8, 9, 31, 2000, 20001}) {
    std::vector<double> values(n);
    for (double& v : values) v = rng.chance(0.01) ? 25 + rng.uniform() * 40 : 7 + rng.uniform() * 4;
    if (n > 3) values[3] = 8.0;  // on a band's end
    std::array<std::vector<double>, 3> expected_kept;
    std::array<BandPass, 3> expected;
    for (std::size_t b = 0; b < 3; ++b) {
      expected_kept[b].resize(n + window_passes::kSlack);
      expected[b] = BandPass{bands[b], expected_kept[b].data()};
      for (const double v : values) expected[b].add(v, true);
    }
    for (const bool widest : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (widest ? " values, widest" : " values, four a step"));
      std::array<std::vector<double>, 3> kept;
      std::array<BandPass, 3> passes;
      for (std::size_t b = 0; b < 3; ++b) {
        kept[b].assign(n + window_passes::kSlack, -1.0);
        passes[b] = BandPass{bands[b], kept[b].data()};
      }
      window_passes::three_bands(values.data(), n, passes[0], passes[1], passes[2], widest);
      for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(passes[b].below, expected[b].below) << "band " << b;
        ASSERT_EQ(passes[b].between, expected[b].between) << "band " << b;
        EXPECT_TRUE(std::equal(kept[b].begin(),
                               kept[b].begin() + static_cast<std::ptrdiff_t>(passes[b].between),
                               expected_kept[b].begin()))
            << "band " << b;
      }
    }
  }
}

// A scaled column's means are taken from its whole numbers' exact sum only
// where every sum its values in row order could add to rounds alike; a mean
// on (or a hair from) half a last decimal, or a mean about 0 whose figure's
// sign the sum in order decides, must still give the figure of the sum in
// order: the record of the window read from lines is that of the records.
TEST(FrameWindowRecorded, MeansOfWholeNumbersGiveTheSumInOrdersFigures) {
  struct Case {
    const char* what;
    std::function<std::string(std::size_t)> cell;  // every mean column's cell of row i
  };
  Lcg rng{0x3EA};
  const Case cases[] = {
      {"every value half a last decimal", [](std::size_t) { return std::string("1.0050"); }},
      {"a mean half a last decimal", [](std::size_t i) { return std::string(i % 2 ? "0.0025" : "0.0075"); }},
      {"a mean a hair from half a decimal",
       [](std::size_t i) {
         return std::string(i % 4 == 3 ? "2.0151" : i % 4 == 1 ? "2.0149" : "2.0150");
       }},
      {"a mean about 0", [](std::size_t i) { return std::string(i % 2 ? "-0.0050" : "0.0050"); }},
      {"a mean just below 0",
       [](std::size_t i) {
         return std::string(i == 7 ? "-0.0001" : i % 2 ? "-3.1250" : "3.1250");
       }},
      {"spread values", [&](std::size_t) { return decimal_text(0.5 + rng.uniform() * 40, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t rows : {12, 3000, 20000}) {
      SCOPED_TRACE(rows);
      std::string text =
          "MsBetweenPresents,MsUntilDisplayed,MsBetweenDisplayChange,MsAllInputToPhotonLatency,"
          "MsClickToPhotonLatency,MsCPUBusy,MsGPUWait\n";
      for (std::size_t i = 0; i < rows; ++i) {
        text += decimal_text(8 + (i % 7) * 0.25, 4);
        for (int column = 0; column < 6; ++column) text += "," + c.cell(i);
        text += "\n";
      }
      ColumnSet columns;
      const Frames frames = frames_of(text, columns);
      const std::string expected = core::dump_json(stream_metrics(frames.records, columns)).text;
      EXPECT_EQ(core::dump_json(frames.lines.metrics(columns)).text, expected);
      EXPECT_EQ(core::dump_json(frames.rows.metrics(columns)).text, expected);
    }
  }
}

// A line without quotes has its short plain decimals read straight from the
// cell: each must be what std::from_chars makes of it, bit for bit, and any
// other cell must read as the long way reads it (or be refused as before).
// Random cells for the conversions' tests, drawn by a linear congruential
// walk from `seed`: `shortest` bytes and up to `spread - 1` more, each byte
// a digit `digits` times in `out_of`, else one of the alphabet's bytes after
// its ten digits.
struct CellDraw {
  std::uint64_t seed;
  std::string alphabet;
  std::size_t shortest, spread;
  unsigned length_shift;
  std::size_t out_of, digits;

  std::string next() {
    step();
    std::string cell;
    const std::size_t length = shortest + (seed >> length_shift) % spread;
    const std::size_t others = alphabet.size() - 10;
    for (std::size_t i = 0; i < length; ++i) {
      step();
      const std::size_t pick = (seed >> 40) % out_of;
      cell += pick < digits ? alphabet[pick % 10] : alphabet[10 + pick % others];
    }
    return cell;
  }
  void step() { seed = seed * 6364136223846793005ull + 1442695040888963407ull; }
};

TEST(FrameWindowCells, ShortDecimalsReadAsTheStandardConversion) {
  const auto standard = [](std::string_view cell) -> std::optional<double> {
    double v = 0;
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (r.ec != std::errc() || r.ptr != cell.data() + cell.size()) return std::nullopt;
    return v;
  };
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // The cell at the end of a line whose eight bytes before it are readable,
  // after cells of digits or of points and minus signs: what lies before the
  // cell changes nothing.
  const auto shortcut = [&](std::string_view cell) -> std::optional<double> {
    std::optional<double> out;
    for (const char* before : {"12345678,", "-.-.-.-.,"}) {
      const std::string line = before + std::string(cell);
      double v = 0;
      const bool took = frame_cell_numbers::short_decimal(line.data() + line.size(), cell.size(), v);
      if (before[0] == '1') {
        if (took) out = v;
      } else {
        EXPECT_EQ(took, out.has_value()) << cell;
        if (took && out) {
          EXPECT_EQ(bits(v), bits(*out)) << cell;
        }
      }
    }
    return out;
  };
  const char* const taken[] = {
      "8.3331",   "0",        "-0",       "-0.0000", "12345678", "1234567.", ".1234567", "5.",     ".5",
      "-.5",      "99.99999", "-9999999", "0.1",     "0.3",      "00000001", "7",        "-1.5",   "4503599.",
      "1.000001", "123.4567", ".1234",    "0.0000",  "-12.3456", "-.1234",   "00.0001",  "1.23456"};
  for (const char* cell : taken) {
    const auto want = standard(cell);
    ASSERT_TRUE(want.has_value()) << cell;
    const auto got = shortcut(cell);
    ASSERT_TRUE(got.has_value()) << cell;
    EXPECT_EQ(bits(*got), bits(*want)) << cell;
  }
  // Left to the long way: not the plain short form.
  const char* const passed[] = {"-",     ".",        "-.",       "+1",      "1e5",      "1e400",   "4,5",
                                "1.2.3", "--1",      "1-",       " 1",      "1 ",       "NA",      "n/a",
                                "0x10",  "1_0",      "inf",      "nan",     "1.5ms",    "-+1",     "1e-5",
                                "1E5",   "\xD9\xA3", "1.2.3456", "12.3-56", "1:3.4567", "12/.3456"};
  for (const char* cell : passed) EXPECT_FALSE(shortcut(cell).has_value()) << cell;

  // Every cell of up to eight of these bytes the shortcut takes is one the
  // standard conversion takes whole, to the same bits; and every plain
  // decimal among them is taken.
  CellDraw draw{.seed = 2024,
                .alphabet = "0123456789.-+e,",
                .shortest = 1,
                .spread = 8,
                .length_shift = 60,
                .out_of = 100,
                .digits = 80};
  for (int n = 0; n < 200000; ++n) {
    const std::string cell = draw.next();
    const auto got = shortcut(cell);
    const std::size_t first = cell[0] == '-' ? 1 : 0;
    const std::string_view body = std::string_view(cell).substr(first);
    const bool plain = body.find_first_not_of("0123456789.") == std::string_view::npos &&
                       std::count(body.begin(), body.end(), '.') <= 1 &&
                       body.find_first_of("0123456789") != std::string_view::npos;
    ASSERT_EQ(got.has_value(), plain) << cell;
    if (got) {
      const auto want = standard(cell);
      ASSERT_TRUE(want.has_value()) << cell;
      ASSERT_EQ(bits(*got), bits(*want)) << cell;
    }
  }

  // Through a window's lines, the cell after a short frame time (taken the
  // short way when it is one) and first on its line (too near the line's
  // start for the word before it: the long way), beside the record of the
  // same cells.
  const std::vector<std::string_view> header = {"FrameTime", "MsGPUBusy"};
  const auto keys = resolve_header(header).keys;
  const FrameWindow::RowPlan plan(keys);
  const char* const cells[] = {"8.3331",
                               "-0",
                               "+4.5",
                               " 4.5 ",
                               "1e400",
                               "1e-400",
                               "NA",
                               "-",
                               "",
                               "4.5ms",
                               "1.2.3",
                               "7",
                               ".5",
                               "5.",
                               "123456789.123456789",
                               "9007199254740993",
                               "0.30000000000000004441",
                               "-0.0000",
                               "12345678",
                               "1234567.8"};
  for (const char* cell : cells) {
    SCOPED_TRACE(cell);
    const std::vector<std::string_view> row_cells = {"1.0000", cell};
    const auto record = record_from_cells(keys, row_cells);
    ASSERT_TRUE(record.has_value());
    const auto expected = record->real(FrameKey::gpu_busy_ms);
    CsvRecordSplitter splitter;
    FrameWindow after, first;
    ASSERT_TRUE(after.read_line(plan, "1.0000," + std::string(cell), splitter));
    const bool held = (after.valued()[0] & (1u << static_cast<unsigned>(FrameKey::gpu_busy_ms))) != 0;
    EXPECT_EQ(held, expected.has_value());
    if (held && expected) {
      EXPECT_EQ(bits(after.real(7)[0]), bits(*expected));
    }
    if (const auto want = standard(cell); want && std::isfinite(*want) && expected) {
      EXPECT_EQ(bits(*expected), bits(*want));
    }
    // First on its line, as the frame time.
    const auto as_frame = record_from_cells(keys, std::vector<std::string_view>{cell, "1"});
    EXPECT_EQ(first.read_line(plan, std::string(cell) + ",1", splitter), as_frame.has_value());
    if (as_frame) {
      EXPECT_EQ(bits(first.real(0)[0]), bits(*as_frame->real(FrameKey::frametime_ms)));
    }
  }
  // A decimal comma (the cell quoted, as a localized export writes it) is
  // still no number.
  CsvRecordSplitter splitter;
  FrameWindow localized;
  EXPECT_FALSE(localized.read_line(plan, "\"8,3331\",\"1,5\"", splitter));
  EXPECT_TRUE(localized.read_line(plan, "8.3331,\"1,5\"", splitter));
  EXPECT_EQ(localized.valued()[0] & (1u << static_cast<unsigned>(FrameKey::gpu_busy_ms)), 0u);
}

// Whole-number cells (flags, sync intervals, process ids) are read the short
// way where they are plain digits: each must be what std::from_chars makes of
// it (a plus before digits allowed), or be refused where it refuses.
TEST(FrameWindowCells, WholeNumbersReadAsTheStandardConversion) {
  const auto standard = [](std::string_view cell) -> std::optional<std::int64_t> {
    if (cell.starts_with('+')) {
      cell.remove_prefix(1);
      if (cell.empty() || cell.front() == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (r.ec != std::errc() || r.ptr != cell.data() + cell.size()) return std::nullopt;
    return v;
  };
  const char* const cells[] = {"0",
                               "7",
                               "9",
                               "-",
                               "+",
                               "/",
                               ":",
                               "a",
                               " ",
                               "+5",
                               "-5",
                               "05",
                               "-0",
                               "+-1",
                               "5150",
                               "1.0",
                               "1e3",
                               "0x1",
                               "9223372036854775807",
                               "9223372036854775808",
                               "-9223372036854775808",
                               "999999999999999999"};
  for (const char* cell : cells) {
    std::int64_t v = 0;
    const bool read = frame_cell_numbers::whole_number(cell, v);
    const auto want = standard(cell);
    ASSERT_EQ(read, want.has_value()) << cell;
    if (read) {
      EXPECT_EQ(v, *want) << cell;
    }
  }
}

// Longer cells, such as the qpc times, are read the long way, digits taken
// eight at a time where eight are left: each must still be what
// std::from_chars makes of it, bit for bit, or be refused where it refuses.
TEST(FrameWindowCells, LongDecimalsReadAsTheStandardConversion) {
  const auto standard = [](std::string_view cell) -> std::optional<std::uint64_t> {
    double v = 0;
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (r.ec != std::errc() || r.ptr != cell.data() + cell.size() || !std::isfinite(v)) return std::nullopt;
    return std::bit_cast<std::uint64_t>(v);
  };
  const auto read = [](std::string_view cell) -> std::optional<std::uint64_t> {
    double v = 0;
    if (!frame_cell_numbers::decimal_number(cell, v)) return std::nullopt;
    return std::bit_cast<std::uint64_t>(v);
  };
  // Eight digits and more before and after the point, a run of eight broken
  // by a byte just outside the digits ('/' and ':'), more than 2^53 and more
  // than nineteen digits (left to the standard conversion).
  const char* const cells[] = {"93811223.0000",
                               "12345678",
                               "123456789",
                               "-12345678.25",
                               "00000000123.5",
                               "12345678.1234567",
                               "1234567890123456",
                               "9007199254740993",
                               "18446744073709551617",
                               "1234567/.5",
                               "1234567:.5",
                               "12345678:",
                               "1234567890123456789",
                               "99999999999999999999.5",
                               "0.000000001234567891",
                               "-00000000.00000000"};
  for (const char* cell : cells) EXPECT_EQ(read(cell), standard(cell)) << cell;

  CellDraw draw{.seed = 65,
                .alphabet = "0123456789.-/:",
                .shortest = 8,
                .spread = 17,
                .length_shift = 59,
                .out_of = 200,
                .digits = 190};
  for (int n = 0; n < 200000; ++n) {
    const std::string cell = draw.next();
    ASSERT_EQ(read(cell), standard(cell)) << cell;
  }
}

// The generated captures again, with no quote on any line so that every row
// is read where its cells lie (and its short decimals the short way): the
// window read from the lines gives the records' own record.
TEST(FrameWindowRecorded, UnquotedLinesGiveTheRecordsRecord) {
  for (const int schema : {1, 2}) {
    SCOPED_TRACE(schema);
    std::string text = generated_capture(schema, 6000, 0x5EED1234u);
    for (std::size_t at = 0; (at = text.find("\"Game, the\"\"one\"\"\"", at)) != std::string::npos;)
      text.replace(at, 18, "Game.exe");
    ASSERT_EQ(text.find('"'), std::string::npos);
    ColumnSet columns;
    const Frames frames = frames_of(text, columns);
    ASSERT_GT(frames.lines.size(), 5000u);
    const auto chain = dominant_swap_chain(frames.records);
    EXPECT_EQ(frames.lines.dominant_swap_chain(), chain);
    EXPECT_EQ(core::dump_json(frames.lines.metrics(columns, chain, Json(60), 0)).text,
              core::dump_json(stream_metrics(frames.records, columns, chain, Json(60), 0)).text);
    EXPECT_EQ(core::dump_json(frames.lines.metrics(columns)).text,
              core::dump_json(stream_metrics(frames.records, columns)).text);
  }
}

// Long lists take their 95th percentiles by a sample's bounds; a list whose
// sample misleads (every sampled row alike) falls back, and both answer what
// a sort does.
TEST(FrameWindowRecorded, LongListsTakeThePercentilesASortGives) {
  Lcg rng{77};
  struct Shape {
    const char* what;
    std::function<double(std::size_t)> latency;
    // The frame times: a sample of every twentieth misleads the bands drawn
    // from it, so the lists are selected from whole.
    std::function<double(std::size_t)> frametime;
  };
  const auto misleading_ft = [&](std::size_t i) { return i % 20 == 0 ? 8.0 : 6 + rng.uniform() * 6; };
  const Shape shapes[] = {
      {"spread", [&](std::size_t) { return 20 + rng.uniform() * 30; }, misleading_ft},
      {"few values",
       [&](std::size_t) {
         return std::array{25.0, 30.0, 35.0}[static_cast<int>(rng.uniform() * 3)];
       },
       misleading_ft},
      {"misleading sample", [&](std::size_t i) { return i % 20 == 0 ? 1.0 : 5 + rng.uniform(); },
       misleading_ft},
      {"spread frame times", [&](std::size_t) { return 20 + rng.uniform() * 30; },
       [&](std::size_t i) { return (i % 997 == 5 ? 30.0 : 6.0) + rng.uniform() * 6; }},
      {"few frame times", [&](std::size_t) { return 20 + rng.uniform() * 30; },
       [&](std::size_t) {
         return std::array{8.0, 8.5, 9.0, 40.0}[static_cast<int>(rng.uniform() * 3.02)];
       }},
  };
  // Cells of 17 decimals keep the columns as doubles; of 4, as whole numbers.
  for (const int decimals : {17, 4})
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << shape.what << ", " << decimals << " decimals");
      const std::size_t n = 20480;
      std::vector<double> ft, latency, until, display;
      FrameWindow window;
      const std::vector<std::optional<ColumnKey>> keys = {
          ColumnKey{FrameKey::frametime_ms, ValueType::real},
          ColumnKey{FrameKey::input_latency_ms, ValueType::real},
          ColumnKey{FrameKey::until_displayed_ms, ValueType::real},
          ColumnKey{FrameKey::display_interval_ms, ValueType::real}};
      for (std::size_t i = 0; i < n; ++i) {
        const std::string cells[] = {
            decimal_text(shape.frametime(i), decimals), decimal_text(shape.latency(i), decimals),
            decimal_text(shape.latency(i) - 10, decimals), decimal_text(shape.latency(i), decimals)};
        const std::string_view views[] = {cells[0], cells[1], cells[2], cells[3]};
        ft.push_back(std::stod(cells[0]));
        latency.push_back(std::stod(cells[1]));
        until.push_back(std::stod(cells[2]));
        display.push_back(std::stod(cells[3]));
        ASSERT_TRUE(window.read_row(keys, views));
      }
      ColumnSet columns;
      for (const auto& key : keys) columns.insert(key->key);
      const FrameMetrics m = window.metrics(columns);
      std::vector<double> deltas;
      for (std::size_t i = 1; i < n; ++i) deltas.push_back(std::fabs(ft[i] - ft[i - 1]));
      const auto round = core::number_format::round_half_even;
      const auto sorted_copy = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      const auto p95 = [&](const std::vector<double>& v) {
        return round(sorted_copy(v)[v.size() * 95 / 100], 2);
      };
      EXPECT_EQ(m["input_latency_p95_ms"], p95(latency));
      EXPECT_EQ(m["consecutive_delta_p95_ms"], p95(deltas));
      EXPECT_EQ(m["until_displayed_p95_ms"], p95(until));
      // The display intervals' 99th percentile, and those above twice their median.
      const std::vector<double> intervals = sorted_copy(display);
      EXPECT_EQ(m["display_interval_p99_ms"], round(intervals[n * 99 / 100], 2));
      const double median = (intervals[n / 2 - 1] + intervals[n / 2]) / 2;
      EXPECT_EQ(m["display_hold_count"],
                std::count_if(display.begin(), display.end(), [&](double v) { return v > 2 * median; }));
      // The frame times' percentiles, lows and slowest frames as a sort gives them.
      const std::vector<double> sorted = sorted_copy(ft);
      const auto at = [&](double p) { return sorted[static_cast<std::size_t>(std::floor(n * p / 100.0))]; };
      EXPECT_EQ(m["frametime_p50_ms"], round(at(50), 2));
      EXPECT_EQ(m["frametime_p95_ms"], round(at(95), 2));
      EXPECT_EQ(m["frametime_p99_ms"], round(at(99), 2));
      EXPECT_EQ(m["fps_p1"], round(1000.0 / at(99), 1));
      EXPECT_EQ(m["fps_p01"], round(1000.0 / at(99.9), 1));
      EXPECT_EQ(m["frametime_max_ms"], round(sorted.back(), 2));
      double total = 0;
      for (double v : ft) total += v;
      for (const auto& [key, fraction] :
           {std::pair{"fps_p1_integral", 0.01}, std::pair{"fps_p01_integral", 0.001}}) {
        double running = 0;
        double low = 0;
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
          running += *it;
          if (running >= total * fraction) {
            low = round(1000.0 / *it, 1);
            break;
          }
        }
        EXPECT_EQ(m[key], low) << key;
      }
    }
}

// Flags and places are kept a byte a row while they fit; a value that does
// not (a sync interval past 127, a tearing flag of 256) or a column's 257th
// distinct text moves the column to wide storage, and the rows before it
// must keep their values. Read from lines and from records, alike.
TEST(FrameWindowNarrowColumns, ValuesThatDoNotFitWidenTheColumn) {
  struct Case {
    const char* what;
    std::string late_sync;  // the sync interval of the rows after the first `early` ones
    std::size_t early;      // rows with a sync interval of 1
    std::string sync_mode;  // the mode expected
  };
  const Case cases[] = {
      {"the early narrow rows win", "5000000000", 360, "1"},
      {"the late wide rows win", "5000000000", 240, "5000000000"},
      {"a negative value past eight bits", "-200", 240, "-200"},
  };
  const std::string header = "SwapChainAddress,PresentMode,SyncInterval,AllowsTearing,FrameTime";
  const std::size_t rows = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = header + "\n";
    for (std::size_t i = 0; i < rows; ++i) {
      // 300 chains and 300 modes seen once each, then two chains and one mode.
      const std::string chain = i < 300 ? "c" + std::to_string(i) : (i % 3 == 0 ? "c10" : "c290");
      const std::string mode = i < 300 ? "Mode " + std::to_string(i) : "Composed: Flip";
      const std::string tearing = i < 100 ? "1" : i < 400 ? "256" : "0";
      text += chain + "," + mode + "," + (i < c.early ? "1" : c.late_sync) + "," + tearing + ",8.5\n";
    }
    ColumnSet columns;
    const Frames frames = frames_of(text, columns);
    ASSERT_EQ(frames.lines.size(), rows);
    ASSERT_EQ(frames.records.size(), rows);
    EXPECT_EQ(frames.lines.dominant_swap_chain(), "c290");
    EXPECT_EQ(dominant_swap_chain(frames.records), "c290");
    for (const bool records : {false, true}) {
      SCOPED_TRACE(records ? "records" : "lines");
      const auto metrics = [&](const std::optional<std::string>& chain) {
        return records ? stream_metrics(frames.records, columns, chain)
                       : frames.lines.metrics(columns, chain);
      };
      const FrameMetrics all = metrics(std::nullopt);
      EXPECT_EQ(core::dump_json(all["sync_interval_mode"]).text, c.sync_mode);
      EXPECT_EQ(all["allows_tearing_frac"], 0.667);
      EXPECT_EQ(all["present_mode_dominant"], "Composed: Flip");
      EXPECT_EQ(all["present_mode_composed_frac"], 0.5);
      EXPECT_EQ(all["present_mode_dist"].size(), 301u);
      // A chain first seen before the column widened, and one after.
      EXPECT_EQ(metrics("c10")["frames"], 101);
      EXPECT_EQ(metrics("c290")["frames"], 201);
      EXPECT_TRUE(metrics("c299").empty());
    }
  }
  // The thread's window a summary of records uses starts narrow again.
  std::vector<FrameRecord> narrow(20);
  for (FrameRecord& r : narrow) {
    r.set_real(FrameKey::frametime_ms, 8.0);
    r.set_integer(FrameKey::sync_interval, 2);
    r.set_text(FrameKey::present_mode, "Hardware: Independent Flip");
  }
  const FrameMetrics m = stream_metrics(narrow);
  EXPECT_EQ(m["sync_interval_mode"], 2);
  EXPECT_EQ(m["present_mode_dominant"], "Hardware: Independent Flip");
}

// Real columns are kept as whole numbers of the column's decimals while
// every value is one (the tool writes four decimals); a value that is not,
// or whose whole number does not fit in 32 bits, moves the column to
// doubles, the rows before it included, and one with more decimals scales
// the rows before it while they fit. Every row's value must stay the very
// double its cell gives, NA cells no value at all; read from lines, from
// cells and from records, alike.
TEST(FrameWindowNarrowColumns, RealsKeepTheirValuesAsTheColumnScalesOrWidens) {
  struct Case {
    const char* what;
    std::vector<std::string> early;  // the busy times of the first rows, in turn
    std::string late;                // the busy time of row 150
    bool wide;                       // the column kept as doubles after it
  };
  const Case cases[] = {
      {"four decimals", {"4.5000", "-3.2500", "NA", "0.0000"}, "12.3456", false},
      {"fewer decimals, a plus, blanks", {"4.5000", "1.2345"}, "+7.5", false},
      {"a blank cell and a point first", {"4.5000", ""}, ".5", false},
      {"blanks around", {"4.5000", "1.2345"}, " 7.5 ", false},
      {"an exact exponent", {"4.5000", "1.2345"}, "1e-3", false},
      {"more decimals rescale the rows before", {"5", "2.5", "NA"}, "0.0625", false},
      {"ten decimals", {"4.5000", "1.2345"}, "1.1234567891", true},
      {"a tiny exponent", {"4.5000"}, "1.5e-12", true},
      {"a huge exponent", {"4.5000"}, "2.5e12", true},
      {"ten significant digits", {"4.5000"}, "1234567.891", true},
      {"past 32 bits at the column's decimals", {"4.5000"}, "214748.5", true},
      {"past 32 bits the long way", {"4.5000"}, "300000.0000", true},
      {"a rescale past 32 bits", {"250000", "3"}, "0.0001", true},
      {"a negative zero", {"4.5000", "-1.0000"}, "-0.0000", true},
      {"seventeen digits", {"4.5000"}, "8.3333333333333339", true},
  };
  const std::size_t rows = 300;
  const std::uint32_t busy_bit = 1u << static_cast<unsigned>(FrameKey::gpu_busy_ms);
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "FrameTime,MsGPUBusy\n";
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string busy = i == 150 ? c.late : c.early[i % c.early.size()];
      text += decimal_text(6.0 + static_cast<double>(i % 7), 4) + "," + busy + "\n";
    }
    ColumnSet columns;
    const Frames frames = frames_of(text, columns);
    ASSERT_EQ(frames.records.size(), rows);
    FrameWindow pushed;
    for (const FrameRecord& r : frames.records) pushed.push_back(r);
    for (const FrameWindow* window :
         std::initializer_list<const FrameWindow*>{&frames.lines, &frames.rows, &pushed}) {
      SCOPED_TRACE(window == &pushed ? "records" : window == &frames.rows ? "cells" : "lines");
      ASSERT_EQ(window->size(), rows);
      // A window of records keeps their doubles as they are; one read from
      // cells takes the fewest decimals that give each value back (not the
      // four its cells are written with), so only the lines' column is
      // bound to widen where the case says.
      const bool records = window == &pushed;
      if (window == &frames.lines) {
        EXPECT_EQ(window->real(7).values.wide != nullptr, c.wide);
      } else if (records) {
        EXPECT_NE(window->real(7).values.wide, nullptr);
      }
      EXPECT_EQ(window->real(0).values.wide != nullptr, records);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto want = frames.records[i].real(FrameKey::gpu_busy_ms);
        ASSERT_EQ((window->valued()[i] & busy_bit) != 0, want.has_value()) << i;
        if (want) {
          ASSERT_EQ(bits(window->real(7)[i]), bits(*want)) << i;
        }
        ASSERT_EQ(bits(window->real(0)[i]), bits(*frames.records[i].real(FrameKey::frametime_ms))) << i;
      }
      EXPECT_EQ(core::dump_json(window->metrics(columns)).text,
                core::dump_json(stream_metrics(frames.records, columns)).text);
    }
  }
  // A cleared window keeps its reals as whole numbers again.
  FrameWindow window;
  CsvRecordSplitter splitter;
  const FrameWindow::RowPlan plan(resolve_header(std::vector<std::string_view>{"FrameTime"}).keys);
  ASSERT_TRUE(window.read_line(plan, "1e-30", splitter));
  EXPECT_NE(window.real(0).values.wide, nullptr);
  window.clear();
  ASSERT_TRUE(window.read_line(plan, "8.3331", splitter));
  EXPECT_EQ(window.real(0).values.wide, nullptr);
  EXPECT_EQ(window.real(0)[0], 8.3331);
}

}  // namespace
}  // namespace tavrin::capture
