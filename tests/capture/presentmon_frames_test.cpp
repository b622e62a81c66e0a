// The frame statistics record: header resolution, cells and rows, the
// window's figures and their edges, fixtures of both of the tool's CSV
// schemas (with CRLF, a byte-order mark, unknown and missing columns, NA
// cells and a decimal-comma export), and one window taken through
// qualification and publication.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_evidence.h"
#include "capture/csv_record.h"
#include "capture/presentmon.h"
#include "core/json_text.h"
#include "core/number_format.h"
#include "support/sim_fixture.h"

namespace tavrin::capture {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// What one CSV text yields. `rows` counts every line after the header, also those that gave no
// record, so `rows` minus the number of records is how many were refused. `columns` lets the
// metrics tell a column that was not written from one that holds only nulls.
struct CsvWindow {
  bool usable = false;
  ColumnSet columns;
  std::vector<FrameRecord> records;
  std::size_t rows = 0;
};

// Reads CSV text as a collector does: the first line is the header, every
// later line a row.
CsvWindow frames_from_csv(std::string_view text) {
  CsvWindow w;
  CsvRecordSplitter splitter;
  // `next_line` takes its line off the front of `text`, so this call and the loop below share one
  // position in it.
  const auto header_line = next_line(text);
  if (!header_line) return w;
  const ResolvedHeader header = resolve_header(splitter.split(*header_line));
  // With an unusable header the keys stay empty and each later row is refused, yet the rows are
  // still counted.
  w.usable = header.keys.has_value();
  w.columns = header.columns_available;
  while (const auto line = next_line(text)) {
    ++w.rows;
    if (auto record = record_from_cells(header.keys, splitter.split(*line)))
      w.records.push_back(std::move(*record));
  }
  return w;
}

std::string lines_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A FrameTime column of these cells, with `extra` cells after each (one
// header for them in `extra_header`).
std::string frame_csv(const std::vector<std::string>& frame_times, const std::string& extra_header = "",
                      const std::vector<std::string>& extra = {}) {
  // `extra` has to be empty or as long as `frame_times`, since it is indexed without a check. One
  // entry may hold several cells, such as "NA,NA" under a header of two names.
  std::vector<std::string> lines{"FrameTime" + (extra_header.empty() ? "" : "," + extra_header)};
  for (std::size_t i = 0; i < frame_times.size(); ++i)
    lines.push_back(frame_times[i] + (extra.empty() ? "" : "," + extra[i]));
  return lines_of(lines);
}

// Asks for no swap chain, so every row takes part. The null default target leaves out the
// over-budget figures.
FrameMetrics metrics_of(std::string_view csv, const Json& target_fps = Json(), double open_run_ms = 0.0) {
  const CsvWindow w = frames_from_csv(csv);
  return stream_metrics(w.records, w.columns, std::nullopt, target_fps, open_run_ms);
}

// Comparing text is stricter than comparing values: 5 and 5.0 are equal as Json numbers but are
// written differently, and the order of the keys shows too.
std::string dump_json_text(const Json& value) { return core::dump_json(value).text; }

std::vector<std::string> repeat(const std::string& cell, std::size_t n) {
  return std::vector<std::string>(n, cell);
}

std::string read_fixture(const std::string& name) {
  // Binary mode keeps CR and LF as they are in the file. In text mode Windows would turn CRLF into
  // LF and the CRLF fixtures would test nothing of their own.
  std::ifstream in(std::string(TAVRIN_CAPTURE_FIXTURES) + "/" + name, std::ios::binary);
  // An ASSERT cannot be used in a function that returns a value, so a file that cannot be opened
  // is recorded as a failure and reads as empty text.
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------- header

TEST(FrameHeader, ResolvesThroughTheColumnMap) {
  // Spaces, letter case and even a doubled byte-order mark do not matter to the match. The literal
  // is split after the mark because "A" is a hexadecimal digit and would be read as part of the
  // last escape.
  const std::vector<std::string_view> cells = {" Ms GPU Busy ",
                                               "\xEF\xBB\xBF\xEF\xBB\xBF"
                                               "Application",
                                               "FRAMETIME", "MsVideoBusy", "processID"};
  const ResolvedHeader h = resolve_header(cells);
  ASSERT_TRUE(h.keys.has_value());
  // The unknown column keeps an empty place in the keys, so that key i belongs to cell i of every
  // row. Dropping it would shift all later cells by one.
  const HeaderKeys expected = {ColumnKey{FrameKey::gpu_busy_ms, ValueType::real},
                               ColumnKey{FrameKey::app, ValueType::text},
                               ColumnKey{FrameKey::frametime_ms, ValueType::real}, std::nullopt,
                               ColumnKey{FrameKey::pid, ValueType::integer}};
  EXPECT_EQ(*h.keys, expected);
  // The available names come in an order of their own, not the header's, and without the unknown
  // column.
  EXPECT_EQ(h.columns_available.names(),
            (std::vector<std::string>{"app", "frametime_ms", "gpu_busy_ms", "pid"}));
}

TEST(FrameHeader, WithoutAFrameIntervalItIsUnusable) {
  // Known columns such as the process id do not help when no frame interval is among them: nothing
  // is reported as available. "Frame Time ms" fails because the whole name has to match, not only
  // its start.
  const std::vector<std::vector<std::string_view>> unusable = {
      {},
      {"Application", "ProcessID", "MsGPUBusy", "MsBetweenDisplayChange"},
      {"Frame Time ms"},
      {"Application;ProcessID;FrameTime"},  // a semicolon-separated export
  };
  for (const auto& cells : unusable) {
    const ResolvedHeader h = resolve_header(cells);
    EXPECT_FALSE(h.keys.has_value()) << cells.size();
    EXPECT_TRUE(h.columns_available.empty());
  }
  // Either of the two names is enough, in any position, and the byte-order mark is dropped from a
  // later cell as well.
  for (const std::vector<std::string_view>& cells : {std::vector<std::string_view>{"msBETWEENpresents"},
                                                     {" Frame Time "},
                                                     {"x",
                                                      "\xEF\xBB\xBF"
                                                      "FrameTime"}})
    EXPECT_TRUE(resolve_header(cells).keys.has_value()) << cells.back();
}

TEST(FrameHeader, FrameTimeColumnIsTheFirstOfEitherName) {
  // The answer is the header's own text with its spaces, so it can be looked up in the original
  // header. This picks the leftmost match, while the reading of rows lets the rightmost column
  // win.
  const std::vector<std::string_view> names = {"Application", " Frame Time ", "MsBetweenPresents"};
  EXPECT_EQ(frametime_column(names), " Frame Time ");
  const std::vector<std::string_view> none = {"Application", "MsGPUBusy"};
  EXPECT_FALSE(frametime_column(none).has_value());
}

// ---------------------------------------------------------------- cells and rows

TEST(FrameCells, NaTokensAreNull) {
  // The tokens match in any case once white space is removed, including the tab and the CR that a
  // CRLF line leaves in its last cell.
  for (const char* cell : {"NA", "na", " Na ", "n/a", "N/A", "", "   ", "-", "\t-\r"})
    EXPECT_FALSE(na(std::string_view(cell)).has_value()) << cell;
  EXPECT_FALSE(na(std::nullopt).has_value());
  EXPECT_EQ(na(std::string_view(" x ")), "x");
  // Only the exact tokens are null. "--" and "NAN" pass through as text, and a numeric column then
  // refuses them by its own rules.
  EXPECT_EQ(na(std::string_view("--")), "--");
  EXPECT_EQ(na(std::string_view("NAN")), "NAN");
}

TEST(FrameCells, ConvertByTheColumnsType) {
  const std::vector<std::string_view> header = {"FrameTime", "ProcessID", "PresentMode", "MsGPUBusy"};
  const auto keys = resolve_header(header).keys;
  // The frame time is fixed at 10 so that the row is a frame whatever the other cells hold. What
  // is tested is therefore the single cell and not whether the row is accepted.
  const auto row = [&](std::string_view pid, std::string_view mode, std::string_view busy) {
    const std::vector<std::string_view> cells = {"10", pid, mode, busy};
    auto r = record_from_cells(keys, cells);
    EXPECT_TRUE(r.has_value());
    return r.value_or(FrameRecord());
  };

  struct RealCase {
    const char* cell;
    std::optional<double> value;
  };
  // Very small numbers underflow to 0 and stay values, but 1e999 is beyond the range and becomes
  // null, as do the spelled-out infinities and nan. A leading plus is accepted once. Trailing text
  // makes the whole cell null instead of leaving the number before it.
  const RealCase reals[] = {
      {"4.5", 4.5},  {" 4.5 ", 4.5}, {"+4.5", 4.5},    {"-1.5", -1.5}, {".5", 0.5},      {"5.", 5.0},
      {"1e1", 10.0}, {"1E-1", 0.1},  {"1e-999", 0.0},  {"NA", {}},     {"n/a", {}},      {"", {}},
      {"-", {}},     {"inf", {}},    {"-inf", {}},     {"nan", {}},    {"Infinity", {}}, {"1e999", {}},
      {"4,5", {}},   {"0x10", {}},   {"1.2.3", {}},    {"+-1", {}},    {"--1", {}},      {"1_0", {}},
      {"1e", {}},    {"4.5ms", {}},  {"\xD9\xA3", {}},
  };
  for (const auto& c : reals) {
    const FrameRecord r = row("1", "m", c.cell);
    // A cell that cannot be read leaves its key in the record with null. `has` therefore says that
    // the column exists, and `is_null` that this row has no value for it.
    ASSERT_TRUE(r.has(FrameKey::gpu_busy_ms)) << c.cell;
    EXPECT_EQ(r.is_null(FrameKey::gpu_busy_ms), !c.value.has_value()) << c.cell;
    EXPECT_EQ(r.real(FrameKey::gpu_busy_ms), c.value) << c.cell;
  }

  // Plain decimals are converted by a shortcut: it must give what the
  // standard conversion gives, up to and past the digits it takes.
  std::uint64_t seed = 99;
  // A fixed seed makes a failing cell come back on the next run. The digit is taken from the high
  // bits because the low bits of such a generator repeat after short periods.
  const auto digit = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((seed >> 33) % 10);
  };
  for (int n = 0; n < 2000; ++n) {
    std::string cell = n % 3 == 0 ? "-" : "";
    // Lengths run from 1 to 24 digits, well past the 17 that fix a double. Every seventh cell has
    // no point. Otherwise the point lands before one of the digits, at most at 9 * 24 / 10 = 21
    // for 24 digits, so a cell may start with a point but does not end with one.
    const int length = 1 + n % 24;
    const int point = n % 7 == 0 ? -1 : digit() * length / 10;
    for (int i = 0; i < length; ++i) {
      if (i == point) cell += '.';
      cell += static_cast<char>('0' + digit());
    }
    double expected = 0;
    // The result code needs no check, since the loop builds only well-formed numbers of ordinary
    // size.
    std::from_chars(cell.data(), cell.data() + cell.size(), expected);
    const auto got = row("1", "m", cell).real(FrameKey::gpu_busy_ms);
    ASSERT_TRUE(got.has_value()) << cell;
    // Comparing bits also tells -0.0 from 0.0, which == treats as equal, and shows an error in the
    // last binary digit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << cell;
  }
  // The first is 2^53 + 1, which no double can hold, so it has to round to 9007199254740992. The
  // others have a fraction past that limit, more digits than the type keeps, and a negative zero.
  for (const char* cell : {"9007199254740993", "9007199254740992.5", "0.30000000000000004441", "-0"}) {
    double expected = 0;
    std::from_chars(cell, cell + std::strlen(cell), expected);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*row("1", "m", cell).real(FrameKey::gpu_busy_ms)),
              std::bit_cast<std::uint64_t>(expected))
        << cell;
  }

  struct IntegerCase {
    const char* cell;
    std::optional<std::int64_t> value;
  };
  // An integer column does not go through a real number: "1.0" and "1e3" are null although their
  // values are whole. A number of twenty nines overflows 64 bits and becomes null instead of being
  // clipped.
  const IntegerCase integers[] = {
      {"4242", 4242}, {" +12 ", 12}, {"-7", -7}, {"007", 7}, {"1.0", {}},
      {"1e3", {}},    {"12a", {}},   {"NA", {}}, {"+", {}},  {"99999999999999999999", {}},
  };
  for (const auto& c : integers) EXPECT_EQ(row(c.cell, "m", "1").integer(FrameKey::pid), c.value) << c.cell;

  EXPECT_EQ(row("1", "  Composed: Flip  ", "1").text(FrameKey::present_mode), "Composed: Flip");
  EXPECT_TRUE(row("1", "NA", "1").is_null(FrameKey::present_mode));
  EXPECT_EQ(row("1", "--", "1").text(FrameKey::present_mode), "--");
  // A value never reads as another type.
  EXPECT_FALSE(row("1", "m", "1").real(FrameKey::pid).has_value());
  EXPECT_FALSE(row("1", "m", "1").text(FrameKey::gpu_busy_ms).has_value());
}

TEST(FrameCells, RowsThatAreNoFrame) {
  const std::vector<std::string_view> header = {"FrameTime", "MsGPUBusy"};
  const auto keys = resolve_header(header).keys;
  // Two rules are at work. The number of cells has to equal the header's, so one cell and three
  // cells both fail. The frame time has to be a finite number that is not negative, so a null or
  // unreadable one loses the row, while in another column it would only be null.
  const std::vector<std::vector<std::string_view>> no_frame = {
      {"10"}, {"10", "1", "2"}, {}, {"NA", "1"}, {"-1", "1"}, {"abc", "1"}, {"inf", "1"}, {"", "1"},
  };
  for (const auto& cells : no_frame) EXPECT_FALSE(record_from_cells(keys, cells).has_value()) << cells.size();
  // A frame time of 0 is still a frame, and its null GPU cell does not matter. The window's time
  // figures leave such frames out later on.
  const std::vector<std::string_view> zero = {"0", "NA"};
  const auto frame = record_from_cells(keys, zero);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->real(FrameKey::frametime_ms), 0.0);
  EXPECT_TRUE(frame->is_null(FrameKey::gpu_busy_ms));
  // No header, no frame.
  EXPECT_FALSE(record_from_cells(std::nullopt, zero).has_value());
}

// The line readers find a line's cells between its commas and hand a line
// with a quote to the splitter: each answers what the splitter's cells give,
// whatever the place of the quote (inside the first sixteen bytes or after
// them, or past a cell too many that the quote then merges), the CR, a
// trailing comma or a short line.
TEST(FrameCells, LinesReadAsTheSplittersCellsRead) {
  const std::vector<std::string_view> header = {"Application", "PresentMode", "FrameTime",
                                                "MsUntilDisplayed"};
  const ResolvedHeader resolved = resolve_header(header);
  const std::string lines[] = {
      "Game.exe,Composed: Flip,8.3333,9.5",
      "Game.exe,Composed: Flip,8.3333,9.5\r",
      "\"Game, the\",Composed: Flip,8.25,NA",
      "Game.exe,Composed: Flip,\"8.5\",1",
      "Game.exe,\"Composed, Flip\",7.5,2",      // too many cells but for the quote
      "Game.exe,Composed: Flip,8.5,2,\"x,y\"",  // too many cells with it too
      "a,b,1,",
      "a,b,1",
      "a,b,1,2,",
      ",,1,",
      "a,b,1,2\r\r",
      "",
      "\r",
      "x,y,,",
      "Game.exe,Hardware: Independent Flip,16.6667,-0.0000",
  };
  // `own` is lent to the line readers for lines with a quote. The reference cells come from the
  // other splitter, so the two readings share no state.
  CsvRecordSplitter splitter, own;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    FrameRecord from_line;
    const bool read = read_record_line(resolved.keys, line, own, from_line);
    const auto from_cells = record_from_cells(resolved.keys, splitter.split(line));
    // The two must agree on refusal as well. Stopping here matters, since `from_cells` is
    // dereferenced below.
    ASSERT_EQ(read, from_cells.has_value());
    if (read) {
      EXPECT_EQ(dump_json_text(to_json(from_line)), dump_json_text(to_json(*from_cells)));
    }
    // The window has its own way of reading a line and a row. Only its acceptance is compared
    // here, not the values it stored.
    FrameWindow by_line, by_cells;
    EXPECT_EQ(by_line.read_line(resolved.keys, line, own), read);
    EXPECT_EQ(by_cells.read_row(resolved.keys, splitter.split(line)), read);
  }
}

TEST(FrameCells, TheRightMostFrameIntervalColumnWins) {
  struct Case {
    std::vector<std::string_view> header, cells;
    std::optional<double> frametime;  // nullopt: no frame
  };
  // The later column overwrites the earlier one without looking at the value: 5 followed by NA
  // leaves a null frame time and the row is no frame, while NA followed by 4 reads as 4.
  const Case cases[] = {
      {{"MsBetweenPresents", "x", "FrameTime"}, {"5", "x", "7"}, 7.0},
      {{"MsBetweenPresents", "x", "FrameTime"}, {"NA", "x", "6"}, 6.0},
      {{"MsBetweenPresents", "x", "FrameTime"}, {"5", "x", "NA"}, std::nullopt},  // a null included
      {{"FrameTime", "MsBetweenPresents"}, {"6", "-"}, std::nullopt},
      {{"FrameTime", "MsBetweenPresents"}, {"NA", "4"}, 4.0},
  };
  for (const auto& c : cases) {
    const auto r = record_from_cells(resolve_header(c.header).keys, c.cells);
    ASSERT_EQ(r.has_value(), c.frametime.has_value()) << c.cells.front();
    if (!r) continue;
    EXPECT_EQ(r->real(FrameKey::frametime_ms), c.frametime);
    EXPECT_EQ(r->keys().size(), 1u);  // one key, where its first column stands
  }
}

TEST(FrameCells, TheRecordKeepsHeaderOrderAndNulls) {
  // The unknown column leaves no trace in the record, the text is trimmed, and the NA cell is
  // written as null. A known column that the header lacks, such as CPU busy, is not in the record
  // at all.
  const std::vector<std::string_view> header = {"FrameTime", "Application", "Unknown", "MsGPUBusy",
                                                "SyncInterval"};
  const std::vector<std::string_view> cells = {"5", " g.exe ", "zz", "NA", "1"};
  auto r = record_from_cells(resolve_header(header).keys, cells);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has(FrameKey::cpu_busy_ms));
  EXPECT_EQ(dump_json_text(to_json(*r)),
            R"({"schema": 1, "frametime_ms": 5.0, "app": "g.exe", "gpu_busy_ms": null, "sync_interval": 1})");
  // The arrival fields appear in the Json only once they are set; the text compared above has none
  // of them.
  r->ts = 1700000000.5;
  r->arrival_mono = 12.25;
  r->stream_sequence = 7;
  const Json j = to_json(*r);
  EXPECT_EQ(j["ts"], 1700000000.5);
  EXPECT_EQ(j["arrival_mono"], 12.25);
  EXPECT_EQ(j["stream_sequence"], 7);
  // Each key has one value type. Setting a real number on a text key throws, so the stored type
  // cannot come to differ from the one the column map gives.
  EXPECT_THROW(r->set_real(FrameKey::app, 1.0), std::invalid_argument);
}

// A record keeps short texts in its own room and moves them all to the heap
// when they outgrow it: each text reads back the same either way, after a
// replacement and in a copy, and a copy owns its texts.
TEST(FrameCells, TextsReadBackWhereverTheyAreKept) {
  const std::string long_mode(150, 'm');
  struct Case {
    const char* name;
    std::vector<std::pair<FrameKey, std::string>> sets;  // in order; a key may repeat
  };
  // The cases differ in when space runs out. The third adds 40 + 40 + 30 + 11 = 121 characters
  // piece by piece, the last starts with a text of 150 and then replaces it with a short one, and
  // the fourth replaces a text with an empty one, which must read back as empty and not as null.
  const Case cases[] = {
      {"all inline",
       {{FrameKey::app, "g.exe"}, {FrameKey::swap_chain, "0x1"}, {FrameKey::present_mode, "Flip"}}},
      {"one text outgrows the room", {{FrameKey::app, "g.exe"}, {FrameKey::present_mode, long_mode}}},
      {"the room fills from both ends",
       {{FrameKey::app, std::string(40, 'a')},
        {FrameKey::swap_chain, std::string(40, 's')},
        {FrameKey::runtime, std::string(30, 'r')},
        {FrameKey::frame_type, "Application"}}},
      {"a replaced text", {{FrameKey::frame_type, "App"}, {FrameKey::app, "x"}, {FrameKey::frame_type, ""}}},
      {"replaced after moving",
       {{FrameKey::runtime, long_mode}, {FrameKey::runtime, "DXGI"}, {FrameKey::swap_chain, "0x2"}}},
  };
  for (const auto& c : cases) {
    FrameRecord r;
    std::map<FrameKey, std::string> expected;
    for (const auto& [key, value] : c.sets) {
      r.set_text(key, value);
      expected[key] = value;
    }
    // The copy is taken before `r` changes, so it would show the new text if the two shared
    // storage.
    FrameRecord copy = r;
    FrameRecord assigned;
    // The target of the assignment already holds 200 characters, so assigning has to let go of its
    // old texts as well as take over new ones.
    assigned.set_text(FrameKey::app, std::string(200, 'z'));
    assigned = copy;
    r.set_text(FrameKey::app, "changed after the copy");
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(copy.text(key), value) << c.name;
      EXPECT_EQ(assigned.text(key), value) << c.name;
      // The app text was changed on purpose after the copy. The other texts of `r` must survive
      // that change, which may move them.
      if (key != FrameKey::app) {
        EXPECT_EQ(r.text(key), value) << c.name;
      }
    }
    EXPECT_EQ(r.text(FrameKey::app), "changed after the copy") << c.name;
    // Setting a key again replaces its value and does not add a second entry.
    EXPECT_EQ(copy.keys().size(), expected.size()) << c.name;
  }
}
// ---------------------------------------------------------------- the window

// One expectation of a record: a key's value, or the key left out.
struct Expect {
  std::string key;
  std::optional<Json> value;  // nullopt: absent
};

// The over-budget keys come and go as a group: with a target that cannot be used, all six are
// absent and none is 0.
std::vector<Expect> no_over_budget_keys() {
  std::vector<Expect> out;
  for (const char* key : {"over_budget_target_fps", "over_budget_threshold_ms", "over_budget_count",
                          "time_over_budget_pct", "longest_over_budget_ms", "over_budget_run_open_ms"})
    out.push_back({key, std::nullopt});
  return out;
}

std::string two_chains_csv() {
  // Rows 0, 3, 6 and 9 belong to 0xB with 20 ms. The other eight and the six added below belong to
  // 0xA with 10 ms. That makes 14 rows for 0xA out of 18, and the longest time is found only in
  // 0xB.
  std::vector<std::string> lines{"SwapChainAddress,FrameTime"};
  for (int i = 0; i < 12; ++i) lines.push_back(i % 3 == 0 ? "0xB,20" : "0xA,10");
  for (int i = 0; i < 6; ++i) lines.push_back("0xA,10");
  return lines_of(lines);
}

TEST(FrameWindow, EdgeCases) {
  // Nine of the fourteen cells are positive times, one short of the minimum of ten. Zeros and
  // nulls do not help to reach it, so adding a single 10 turns an empty record into a full one.
  const std::vector<std::string> nine_and_others = {"10", "0",  "10", "NA", "10", "10", "0",
                                                    "10", "10", "10", "-",  "10", "10", "0"};
  std::vector<std::string> ten = nine_and_others;
  ten.push_back("10");
  std::vector<std::string> overflowing = repeat("10", 9);
  // 1000 / 1e-310 is larger than the largest double, so the rate would be infinite. The whole
  // record is then empty, although there are ten positive times.
  overflowing.push_back("1e-310");
  std::vector<std::string> busy_rows{" Frame Time , Ms GPU Busy "};
  // Eleven of these rows are frames and ten of those have a GPU reading, just enough for a ratio
  // of 0.9. The row added after them has a reading but no frame time and counts for nothing.
  for (int i = 0; i < 11; ++i) busy_rows.push_back(i == 4 ? "10,NA" : "10,9");
  busy_rows.push_back("NA,9");

  struct Case {
    const char* what;
    std::string csv;
    std::vector<Expect> expect;  // empty: the empty record
    std::optional<std::string> chain = std::nullopt;
    Json target = Json();
    double open_run_ms = 0.0;
  };
  // The over-budget threshold is twice the frame budget: 2 * 1000 / 60 = 33.333 ms. A run of 50 ms
  // carried in from the previous window joins only a run that starts at the first frame: 50 + 40 =
  // 90 ms, still one frame over budget. If the first frame is within budget the carried run ends
  // there, and the 40 ms frame after it stands alone. For ten sorted times, percentile p takes
  // position 10 * p / 100: position 5 holds 8 ms and position 9 holds 12 ms, which is 83.3 fps.
  const Case cases[] = {
      {"nine positive frame times beside zero and null ones", frame_csv(nine_and_others), {}},
      {"ten positive frame times", frame_csv(ten), {{"frames", 10}, {"fps_avg", 100.0}}},
      {"a frame time so small its rate overflows", frame_csv(overflowing), {}},
      {"NA frame time: no frame; NA GPU busy: a frame without a ratio",
       lines_of(busy_rows),
       {{"frames", 11}, {"gpu_busy_ratio", 0.9}, {"gpu_bound_frac", 1.0}}},
      {"no frame interval column", lines_of({"Ms Between Display Change,MsGPUBusy", "10,9", "10,9"}), {}},
      {"exactly ten frames",
       frame_csv({"12", "3", "7", "9", "5", "11", "4", "8", "6", "10"}),
       {{"fps_p1", 83.3}, {"fps_p01", 83.3}, {"frametime_p50_ms", 8.0}, {"frametime_p99_ms", 12.0}}},
      {"the dominant chain keeps only its rows",
       two_chains_csv(),
       {{"frames", 14}, {"fps_avg", 100.0}, {"swap_chain", "0xA"}},
       "0xA"},
      {"a chain no row carries keeps every row",
       two_chains_csv(),
       {{"frames", 18}, {"frametime_max_ms", 20.0}, {"swap_chain", "0xC"}},
       "0xC"},
      {"no chain asked for", two_chains_csv(), {{"frames", 18}, {"swap_chain", std::nullopt}}},
      {"target true", frame_csv(repeat("40", 10)), no_over_budget_keys(), std::nullopt, Json(true)},
      {"target 0", frame_csv(repeat("40", 10)), no_over_budget_keys(), std::nullopt, Json(0)},
      {"target -60", frame_csv(repeat("40", 10)), no_over_budget_keys(), std::nullopt, Json(-60)},
      {"target infinite", frame_csv(repeat("40", 10)), no_over_budget_keys(), std::nullopt, Json(kInfinity)},
      {"target 60",
       frame_csv(repeat("10", 10)),
       {{"over_budget_target_fps", 60.0}, {"over_budget_threshold_ms", 33.333}, {"over_budget_count", 0}},
       std::nullopt,
       Json(60)},
      {"a carried run, then a frame within budget",
       frame_csv({"10", "40", "10", "10", "10", "10", "10", "10", "10", "10"}),
       {{"longest_over_budget_ms", 40.0}, {"over_budget_run_open_ms", 0.0}},
       std::nullopt,
       Json(60),
       50.0},
      {"a carried run, then a frame over budget",
       frame_csv({"40", "10", "10", "10", "10", "10", "10", "10", "10", "10"}),
       {{"longest_over_budget_ms", 90.0}, {"over_budget_count", 1}},
       std::nullopt,
       Json(60),
       50.0},
      {"hardware composed is no composed path",
       frame_csv(repeat("10", 10), "PresentMode", repeat("Hardware Composed: Independent Flip", 10)),
       {{"present_mode_composed_frac", 0.0}}},
      {"composed, in any case and spacing",
       frame_csv(repeat("10", 10), "PresentMode", repeat(" composed: flip", 10)),
       {{"present_mode_composed_frac", 1.0}, {"present_mode_dominant", "composed: flip"}}},
      {"an until-displayed column with no value",
       frame_csv(repeat("10", 10), "MsUntilDisplayed", repeat("NA", 10)),
       {{"display_tracking", false}, {"dropped_frames", std::nullopt}, {"dropped_frac", std::nullopt}}},
      {"no until-displayed column", frame_csv(repeat("10", 10)), {{"display_tracking", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CsvWindow w = frames_from_csv(c.csv);
    const FrameMetrics m = stream_metrics(w.records, w.columns, c.chain, c.target, c.open_run_ms);
    // The record has to be completely empty here, without even the schema key, so looking for
    // single keys would prove too little.
    if (c.expect.empty()) {
      EXPECT_EQ(m, Json::object());
      continue;
    }
    for (const auto& e : c.expect) {
      // An absent key is looked for with `contains`. The other branch reads with a null default,
      // so a key that is missing by mistake fails the comparison instead of being indexed in a
      // constant object.
      if (!e.value)
        EXPECT_FALSE(m.contains(e.key)) << e.key;
      else
        EXPECT_EQ(m.value(e.key, Json()), *e.value) << e.key;
    }
  }
  EXPECT_EQ(stream_metrics({}), Json::object());
}

TEST(FrameWindow, TimeWeightedLowsWalkSlowestFirstToTheirTimeBudget) {
  // 990 frames of 10 ms and ten slow ones of 12..21 ms, scattered.
  std::vector<double> ft(990, 10.0);
  // 7 and 10 have no common factor, so i * 7 % 10 takes each value from 0 to 9 once and the slow
  // frames last 12 to 21 ms, out of order. They add up to 165 ms, which brings the total to 9900 +
  // 165 = 10065 ms.
  for (int i = 0; i < 10; ++i) ft.insert(ft.begin() + 97 * i + 13, 12.0 + ((i * 7) % 10));
  std::vector<std::string> cells;
  for (double v : ft) cells.push_back(std::to_string(v));
  const FrameMetrics m = metrics_of(frame_csv(cells));
  // 1 % of 10065 ms is 100.65 ms: 21 + 20 + 19 + 18 + 17 + 16 first reaches it.
  EXPECT_EQ(m["fps_p1_integral"], 62.5);
  EXPECT_EQ(m["fps_p1"], 83.3);  // the count-based low is the 991st frame time, 12 ms
  // 0.1 % is 10.065 ms: the slowest frame alone covers it.
  EXPECT_EQ(m["fps_p01_integral"], 47.6);
  EXPECT_EQ(m["fps_p01"], 47.6);

  // The walk stops at the frame that reaches the budget exactly: 50 + 50 ms
  // is 1 % of 10000 ms.
  std::vector<std::string> exact = repeat("10", 990);
  exact.insert(exact.begin() + 400, {"50", "50"});
  // Reaching the budget is enough to stop, which gives 1000 / 50 = 20 fps. If the walk had to
  // exceed the budget it would go on to a 10 ms frame and report 100 fps.
  EXPECT_EQ(metrics_of(frame_csv(exact))["fps_p1_integral"], 20.0);

  // The version for bare frame times gives a smaller record, but each figure in it has to equal
  // that of the full window for the same times.
  const FrameMetrics bare = metrics_from_frametimes(ft);
  std::vector<std::string> keys;
  for (const auto& [key, value] : bare.items()) {
    keys.push_back(key);
    EXPECT_EQ(value, m[key]) << key;
  }
  // The list is compared in order too. It is not alphabetical, so the record has to keep the order
  // in which its keys were added.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "fps_avg", "fps_p1", "fps_p01", "fps_p1_integral", "fps_p01_integral", "low_method_p1",
                      "low_method_integral", "frametime_avg_ms", "frametime_p99_ms", "stutter_count",
                      "biggest_hitch_ms", "frames", "consecutive_delta_avg_ms", "consecutive_delta_p95_ms",
                      "consecutive_delta_max_ms", "consecutive_delta_over_8ms_frac",
                      "consecutive_delta_over_16ms_frac"}));
  // The zero, the negative time and the NaN are passed over, which leaves nine, again one below
  // the minimum.
  const std::vector<double> nine_positive = {10, 10, 10, 10, 10, 10,
                                             10, 10, 10, 0,  -5, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(metrics_from_frametimes(nine_positive), Json::object());
}

// Percentiles are selected without sorting; a sort of the same values is the
// oracle, over lists long enough to take every path: ties, far outliers,
// signs and zeros.
TEST(FrameWindow, OrderStatisticsMatchASort) {
  std::uint64_t seed = 12345;
  // The upper 53 bits divided by 2^53 give a double from 0 up to but not including 1. A product
  // such as uniform() * 3 therefore stays below 3 and can index an array of three.
  const auto uniform = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  struct Shape {
    const char* what;
    std::size_t n;
    std::function<double()> frame, display;
  };
  // The shares are chosen around the median. With 20 % zeros it is an ordinary value, but with 60
  // % it is 0, and then every positive interval lies above twice the median. The three rates give
  // long ties, with both signs of zero among them, and the outliers differ from the rest by many
  // orders of magnitude.
  const Shape shapes[] = {
      {"uniform", 5000, [&] { return 5 + 45 * uniform(); }, [&] { return 40 * uniform() - 20; }},
      // Zeros below every answer, and a median that is a zero.
      {"zeros below", 9000, [&] { return 5 + 45 * uniform(); },
       [&] { return uniform() < 0.2 ? 0.0 : 5 + 10 * uniform(); }},
      {"a zero median", 9000, [&] { return 5 + 45 * uniform(); },
       [&] { return uniform() < 0.6 ? 0.0 : 16 + uniform(); }},
      {"three rates", 30000,
       [&] {
         return std::array{8.333, 16.667, 33.333}[static_cast<int>(uniform() * 3)];
       },
       [&] {
         return std::array{-0.0, 0.0, 16.0}[static_cast<int>(uniform() * 3)];
       }},
      {"far outliers", 20000,
       [&] {
         const double u = uniform();
         return u < 0.001 ? 1e6 : u < 0.002 ? 1e-6 : 8.3 + uniform() * 0.01;
       },
       [&] { return uniform() < 0.5 ? 1e-300 : -1e300; }},
      {"just above direct selection", 1100, [&] { return std::floor(uniform() * 40) + 1; },
       [&] { return uniform(); }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // The until-displayed times take the display intervals' values in
    // another order.
    std::vector<double> ft, display, until;
    std::vector<std::string> lines{"FrameTime,MsBetweenDisplayChange,MsUntilDisplayed"};
    char buf[128];
    for (std::size_t i = 0; i < shape.n; ++i) {
      ft.push_back(shape.frame());
      display.push_back(shape.display());
      // The remainder is at most i, so it points at an interval already pushed, for example 2 *
      // 7919 % 3 = 1 for i = 2. A value may be taken more than once.
      until.push_back(display[(i * 7919) % (i + 1)]);
      // 17 significant digits bring a double back exactly from text, so the oracle and the window
      // work on the same values.
      std::snprintf(buf, sizeof buf, "%.17g,%.17g,%.17g", ft.back(), display.back(), until.back());
      lines.emplace_back(buf);
    }
    const FrameMetrics m = metrics_of(lines_of(lines));
    std::vector<double> sorted = ft;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // The position is n * p / 100 cut down to a whole number and capped at the last element: for
    // 5000 values the 95th percentile is element 4750. Nothing is interpolated between neighbours.
    const auto at = [&](double p) { return sorted[std::min(n - 1, static_cast<std::size_t>(n * p / 100))]; };
    const auto round2 = [](double v) { return core::number_format::round_half_even(v, 2); };
    const auto round1 = [](double v) { return core::number_format::round_half_even(v, 1); };
    EXPECT_EQ(m["frametime_p50_ms"], round2(at(50)));
    EXPECT_EQ(m["frametime_p95_ms"], round2(at(95)));
    EXPECT_EQ(m["frametime_p99_ms"], round2(at(99)));
    // Low rates come from the slow end: the 0.1 % low is the rate at the 99.9th percentile of the
    // frame times.
    EXPECT_EQ(m["fps_p01"], round1(1000 / at(99.9)));
    // Same walk as for the time-weighted lows: add frames from the slowest down until they cover 1
    // % of the total time, then take the rate of the frame that got there.
    double total = 0, running = 0;
    for (double v : ft) total += v;
    double integral = 0;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
      if ((running += *it) >= total * 0.01) {
        integral = round1(1000 / *it);
        break;
      }
    EXPECT_EQ(m["fps_p1_integral"], integral);
    // For an even count the median is the mean of the two middle values, unlike the 50th
    // percentile above, which takes the upper one. Only times strictly above twice this median are
    // stutters.
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    EXPECT_EQ(m["stutter_count"],
              std::count_if(ft.begin(), ft.end(), [&](double v) { return v > 2 * median; }));

    std::sort(until.begin(), until.end());
    // The until-displayed percentile follows the same rule as the frame times, here in
    // whole-number arithmetic.
    EXPECT_EQ(m["until_displayed_p95_ms"], round2(until[std::min(n - 1, n * 95 / 100)]));
    std::sort(display.begin(), display.end());
    const std::size_t d = display.size();
    EXPECT_EQ(m["display_interval_p99_ms"], round2(display[std::min(d - 1, d * 99 / 100)]));
    // A display hold is defined like a stutter, but against the display intervals' own median.
    // Negative and zero intervals take part in that median.
    const double display_median = d % 2 ? display[d / 2] : (display[d / 2 - 1] + display[d / 2]) / 2;
    EXPECT_EQ(m["display_hold_count"], std::count_if(display.begin(), display.end(),
                                                     [&](double v) { return v > 2 * display_median; }));
  }
}

TEST(FrameWindow, StutterAndConsecutiveDeltas) {
  const FrameMetrics m =
      metrics_of(frame_csv({"10", "30", "10", "10", "40", "10", "10", "10", "10", "10", "50", "10"}));
  // The twelve times add up to 210 ms with a median of 10, so 30, 40 and 50 are above 20. Three in
  // 0.21 s are 857.14 a minute. Severity is measured in medians: 4 in the middle and 5 at most.
  // The stutters take 120 of the 210 ms, which is 0.5714.
  EXPECT_EQ(m["stutter_count"], 3);
  EXPECT_EQ(m["stutter_per_min"], 857.14);
  EXPECT_EQ(m["stutter_severity_med"], 4.0);
  EXPECT_EQ(m["stutter_severity_max"], 5.0);
  EXPECT_EQ(m["stutter_ms_total"], 120.0);
  EXPECT_EQ(m["stutter_frac_of_window"], 0.5714);
  // Gaps from one stutter up to the next: 30+10+10 and 40+10+10+10+10+10 ms.
  EXPECT_EQ(m["stutter_spacing_med_s"], 0.07);
  EXPECT_EQ(m["stutter_spacing_min_s"], 0.05);
  // Deltas in presentation order: 20, 20, 0, 30, 30, 0, 0, 0, 0, 40, 40.
  EXPECT_EQ(m["consecutive_delta_avg_ms"], 16.36);
  EXPECT_EQ(m["consecutive_delta_p95_ms"], 40.0);
  EXPECT_EQ(m["consecutive_delta_max_ms"], 40.0);
  EXPECT_EQ(m["consecutive_delta_over_8ms_frac"], 0.5455);
  EXPECT_EQ(m["consecutive_delta_over_16ms_frac"], 0.5455);

  // Spacing needs two stutters. With one, the severity figures are there but the spacing keys are
  // left out.
  const FrameMetrics one =
      metrics_of(frame_csv({"10", "10", "10", "30", "10", "10", "10", "10", "10", "10"}));
  EXPECT_EQ(one["stutter_count"], 1);
  EXPECT_TRUE(one.contains("stutter_severity_med"));
  EXPECT_FALSE(one.contains("stutter_spacing_med_s"));
}

TEST(FrameWindow, OverBudgetRuns) {
  const std::string csv = frame_csv({"40", "10", "10", "10", "10", "10", "10", "10", "40", "50"});
  // A number written as text is not a target, nor is null or an array.
  for (const Json& target : {Json("60"), Json(), Json::array()}) {
    const FrameMetrics m = metrics_of(csv, target);
    // Checked first, because an empty record would also have no budget keys and the loop below
    // would pass without testing anything.
    ASSERT_EQ(m["frames"], 10) << target;
    for (const auto& [key, value] : m.items())
      EXPECT_EQ(key.find("budget"), std::string::npos) << key << " for " << target;
  }
  const FrameMetrics m = metrics_of(csv, Json(60.0));
  // Above 33.333 ms are the first frame and the last two. The last two touch and form a run of 40
  // + 50 = 90 ms, which is still open when the window ends.
  EXPECT_EQ(m["over_budget_count"], 3);
  EXPECT_EQ(m["time_over_budget_pct"], 65.0);  // 130 of 200 ms
  EXPECT_EQ(m["longest_over_budget_ms"], 90.0);
  EXPECT_EQ(m["over_budget_run_open_ms"], 90.0);  // left open for the next window
  // A carried run that is no positive finite number carries nothing.
  for (double open : {-5.0, kInfinity, std::nan("")})
    EXPECT_EQ(metrics_of(csv, Json(60), open)["longest_over_budget_ms"], 90.0) << open;
  // The carried time joins the 40 ms run at the start: 15 + 40 = 55 stays below the 90 ms run at
  // the end, while 55 + 40 = 95 exceeds it.
  EXPECT_EQ(metrics_of(csv, Json(60), 15.0)["longest_over_budget_ms"], 90.0);
  EXPECT_EQ(metrics_of(csv, Json(60), 55.0)["longest_over_budget_ms"], 95.0);
}

TEST(FrameWindow, ComposedPathsBeginWithComposed) {
  // Leading space and case are ignored, but the colon is part of the prefix: "Composed Flip" is
  // not such a path, and "Composed:" with nothing after it is. A value that is no text gives
  // false.
  for (const char* mode : {"Composed: Flip", " composed: flip", "COMPOSED: COPY WITH GPU GDI", "Composed:"})
    EXPECT_TRUE(is_composed_path(Json(mode))) << mode;
  for (const Json& mode : {Json("Hardware Composed: Independent Flip"), Json("Hardware: Independent Flip"),
                           Json("Composed Flip"), Json(""), Json(), Json(1)})
    EXPECT_FALSE(is_composed_path(mode)) << mode;
}

TEST(FrameWindow, PresentModeSharesCountEveryRecordWithAMode) {
  const FrameMetrics m = metrics_of(lines_of({
      "FrameTime,PresentMode,AllowsTearing,SyncInterval",
      "10,Hardware: Legacy Flip,0,1",
      "10,Hardware: Independent Flip,1,0",
      "10,Composed: Flip,0,1",
      "10,Hardware: Independent Flip,1,0",
      "10,Composed: Flip,0,NA",
      "10,Hardware: Legacy Flip,NA,1",
      "10,Hardware: Independent Flip,1,0",
      "10,Composed: Flip,0,NA",
      "10,Hardware: Legacy Flip,1,NA",
      "10,Hardware: Independent Flip,1,NA",
      "0,Composed: Flip,1,NA",  // a frame of time 0 still counts here
      "10,NA,NA,NA",
  }));
  // Two counts of eleven meet here for different reasons. The time figures leave out the frame of
  // time 0 but keep the last row, and the mode shares do the opposite, since the last row has no
  // mode.
  EXPECT_EQ(m["frames"], 11);
  // The shares are listed from the largest down, and equal ones in the order first seen: 4 / 11, 4
  // / 11 and 3 / 11. They are kept to three places, while the composed fraction of the same 4 / 11
  // has four.
  EXPECT_EQ(
      dump_json_text(m["present_mode_dist"]),
      R"({"Hardware: Independent Flip": 0.364, "Composed: Flip": 0.364, "Hardware: Legacy Flip": 0.273})");
  EXPECT_EQ(m["present_mode_dominant"], "Hardware: Independent Flip");  // seen before the other of four
  EXPECT_EQ(m["present_mode_composed_frac"], 0.3636);
  EXPECT_EQ(m["allows_tearing_frac"], 0.6);  // 6 of the 10 known
  EXPECT_EQ(m["sync_interval_mode"], 0);     // three each: the smaller

  // Columns that hold nothing but nulls give no keys. A share of 0 would claim that no frame was
  // composed or tearing.
  const FrameMetrics none =
      metrics_of(frame_csv(repeat("10", 10), "PresentMode,AllowsTearing", repeat("NA,NA", 10)));
  for (const char* key : {"present_mode_dist", "present_mode_dominant", "present_mode_composed_frac",
                          "allows_tearing_frac", "sync_interval_mode"})
    EXPECT_FALSE(none.contains(key)) << key;
}

// Texts are told apart by every byte, whatever their length: each pair
// differs in one byte (the first, one inside or the last), its texts in runs
// of several rows each.
TEST(FrameWindow, TextsThatDifferInOneByteAreTwoTexts) {
  const std::pair<const char*, const char*> pairs[] = {
      {"a", "b"},
      {"abc", "abd"},
      {"xbcd", "abcd"},
      {"abcde", "abxde"},
      {"abcdefg", "abcdefh"},
      {"Composed", "Composex"},
      {"Composed:", "Composed;"},
      {"Composed: Flip", "Xomposed: Flip"},
      {"Hardware: Legacy", "Hardware: Legacz"},
      {"Hardware: Legacy Flip", "Hardware: Legacy Flop"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first);
    std::vector<std::string> lines{"FrameTime,PresentMode"};
    // Runs of five rows alternate, so each text gets 20 of the 40 rows and a share of 0.5. Texts
    // taken for the same one would give a single share of 1.0.
    for (int i = 0; i < 40; ++i) lines.push_back(std::string("10,") + ((i / 5) % 2 == 0 ? first : second));
    const FrameMetrics m = metrics_of(lines_of(lines));
    // The shares are tied, so the expected text depends on `first` being seen first.
    EXPECT_EQ(dump_json_text(m["present_mode_dist"]), dump_json_text(Json{{first, 0.5}, {second, 0.5}}));
  }
}

TEST(FrameWindow, TheDominantSwapChain) {
  struct Dominance {
    std::vector<std::string> chains;
    std::optional<std::string> dominant;
  };
  // The chain with the most rows wins. In the third case two nulls outnumber the single chain and
  // still do not win, and with nothing but nulls there is no answer.
  const Dominance dominance[] = {
      {{"0xA", "0xB", "0xB", "0xA", "0xB"}, "0xB"},
      {{"0xB", "0xA", "0xA", "0xB"}, "0xB"},  // a tie goes to the first seen
      {{"NA", "NA", "0xA"}, "0xA"},           // empty values are not counted
      {{"NA", "-"}, std::nullopt},
  };
  for (const auto& d : dominance) {
    std::vector<std::string> rows{"SwapChainAddress,FrameTime"};
    for (const auto& chain : d.chains) rows.push_back(chain + ",10");
    EXPECT_EQ(dominant_swap_chain(frames_from_csv(lines_of(rows)).records), d.dominant);
  }
  // Without the column there is no dominant chain. The cases above have fewer than ten rows, so
  // the minimum for the window's figures does not apply to this choice.
  EXPECT_FALSE(dominant_swap_chain(frames_from_csv(frame_csv(repeat("10", 3))).records).has_value());
}

TEST(FrameWindow, DroppedFramesAndDisplayLatency) {
  const auto until_displayed = [](const std::vector<std::string>& cells) {
    return metrics_of(frame_csv(repeat("10", cells.size()), "MsUntilDisplayed", cells));
  };
  // A null until-displayed cell counts as a dropped frame: 2 of 11 is 0.1818. That needs no
  // minimum, but the latency average does, and nine readings are one too few.
  std::vector<std::string> nine = repeat("2.5", 9);
  nine.insert(nine.end(), {"NA", "NA"});
  const FrameMetrics few = until_displayed(nine);
  EXPECT_EQ(few["display_tracking"], true);
  EXPECT_EQ(few["dropped_frames"], 2);
  EXPECT_EQ(few["dropped_frac"], 0.1818);
  EXPECT_FALSE(few.contains("until_displayed_avg_ms"));

  // Ten readings are enough. The null one is left out of the average, 55 / 10 = 5.5, and the 95th
  // percentile is element 10 * 95 / 100 = 9, the largest.
  const FrameMetrics enough = until_displayed({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "NA"});
  EXPECT_EQ(enough["dropped_frames"], 1);
  EXPECT_EQ(enough["until_displayed_avg_ms"], 5.5);
  EXPECT_EQ(enough["until_displayed_p95_ms"], 10.0);

  const FrameMetrics holds = metrics_of(frame_csv(repeat("10", 10), "MsBetweenDisplayChange",
                                                  {"6", "6", "6", "8", "12", "12", "12", "30", "22", "6"}));
  // The ten intervals add up to 120 ms. Only 30 and 22 are above twice the median of 10.
  EXPECT_EQ(holds["display_interval_avg_ms"], 12.0);
  EXPECT_EQ(holds["display_interval_p99_ms"], 30.0);
  EXPECT_EQ(holds["display_hold_count"], 2);  // above twice the median, (8 + 12) / 2
}

TEST(FrameWindow, ReadingBlocksNeedTenValidReadings) {
  struct Case {
    std::string column;
    std::string valid;    // a reading that counts
    std::string invalid;  // one that does not (beside NA)
    std::vector<std::string> keys;
  };
  // What counts as a reading differs by column. A latency of 0 is refused, while a GPU wait of 0
  // is a real answer and only a negative one is refused. For the display interval the sample that
  // does not count is a null.
  const Case cases[] = {
      {"MsAllInputToPhotonLatency",
       "30",
       "0",
       {"input_latency_avg_ms", "input_latency_p95_ms", "input_latency_ms"}},
      {"MsClickToPhotonLatency", "40", "-1", {"click_latency_avg_ms", "click_latency_p95_ms"}},
      {"MsRenderPresentLatency",
       "2",
       "0",
       {"render_present_latency_avg_ms", "render_present_latency_p95_ms"}},
      {"MsGPULatency", "1", "0", {"gpu_latency_avg_ms", "gpu_latency_p95_ms"}},
      {"MsGPUBusy", "9.5", "-0.5", {"gpu_busy_ratio", "gpu_bound_frac", "bottleneck"}},
      {"MsCPUBusy", "3", "-1", {"cpu_busy_ms"}},
      {"MsGPUWait", "0", "-1", {"gpu_wait_ms"}},
      {"MsBetweenDisplayChange",
       "10",
       "NA",
       {"display_interval_avg_ms", "display_interval_p99_ms", "display_hold_count"}},
  };
  for (const auto& c : cases) {
    // Nine good readings, one null and two that do not count make twelve rows, so the frame count
    // is well above ten and only the readings fall short.
    std::vector<std::string> cells = repeat(c.valid, 9);
    cells.insert(cells.end(), {"NA", c.invalid, c.invalid});
    const FrameMetrics nine = metrics_of(frame_csv(repeat("10", 12), c.column, cells));
    EXPECT_EQ(nine["frames"], 12);  // a frame whose reading is missing is still a frame
    // Replacing the null at position 9 gives the tenth good reading, and with it all keys of the
    // block appear together.
    cells[9] = c.valid;
    const FrameMetrics ten = metrics_of(frame_csv(repeat("10", 12), c.column, cells));
    for (const auto& key : c.keys) {
      EXPECT_FALSE(nine.contains(key)) << key;
      EXPECT_TRUE(ten.contains(key)) << key;
    }
  }
  // A frame of time 0 gives no busy ratio: nine ratios here.
  std::vector<std::string> ft = repeat("10", 10);
  // There are ten positive frame times and ten busy readings, but the last reading belongs to the
  // frame of time 0. No ratio can be formed for it, so nine are left and the ratio is omitted,
  // while the other figures remain.
  ft.push_back("0");
  std::vector<std::string> busy = repeat("9", 9);
  busy.insert(busy.end(), {"NA", "9"});
  const FrameMetrics nine_ratios = metrics_of(frame_csv(ft, "MsGPUBusy", busy));
  EXPECT_EQ(nine_ratios["frames"], 10);
  EXPECT_FALSE(nine_ratios.contains("gpu_busy_ratio"));
}

TEST(FrameWindow, GpuBusyRatioSaysWhatBoundsTheFrames) {
  struct Case {
    std::string busy;  // on frames of 10 ms
    double ratio;
    const char* bottleneck;
    double bound_frac;
  };
  // The ratio is the mean of busy time over frame time for each frame, where one frame gives at
  // most 1.5: 30 / 10 counts as 1.5 and not 3. The bound fraction counts single frames instead, so
  // half of them at 1.0 and half at 0.5 give a balanced mean of 0.75 with 0.5 bound.
  const Case cases[] = {
      {"9.5", 0.95, "gpu", 1.0},   {"8", 0.8, "balanced", 0.0},
      {"3", 0.3, "cpu", 0.0},      {"30", 1.5, "gpu", 1.0},  // capped at 1.5
      {"", 0.75, "balanced", 0.5},                           // half the frames at 1.0, half at 0.5
  };
  for (const auto& c : cases) {
    std::vector<std::string> busy = repeat(c.busy, 10);
    // The empty text marks the mixed case, whose cells alternate and cannot be made by repeating
    // one value.
    if (c.busy.empty()) busy = {"10", "5", "10", "5", "10", "5", "10", "5", "10", "5"};
    const FrameMetrics m = metrics_of(frame_csv(repeat("10", 10), "MsGPUBusy", busy));
    EXPECT_EQ(m["gpu_busy_ratio"], c.ratio) << c.busy;
    EXPECT_EQ(m["bottleneck"], c.bottleneck) << c.busy;
    EXPECT_EQ(m["gpu_bound_frac"], c.bound_frac) << c.busy;
  }
}

TEST(FrameWindow, GeneratedFramesComeFromTheFrameTypeColumn) {
  const std::string csv =
      frame_csv(repeat("10", 12), "FrameType",
                {"Application", "AMD_AFMF", "Application", " Intel_XEFG ", "App", "Real", "Unspecified", "NA",
                 "Application", "AMD_AFMF", "application", "Application"});
  const CsvWindow w = frames_from_csv(csv);
  const FrameMetrics m = stream_metrics(w.records, w.columns);
  // This list names what the tool is able to tell apart, so it does not depend on which types
  // occur in the window.
  EXPECT_EQ(m["frame_gen_detectable"], Json::array({"AMD AFMF", "Intel XeSS-FG"}));
  EXPECT_EQ(m["generated_frames_note"], GENERATED_FRAMES_NOTE);
  // Two rows of one generated type and one of the other. "Unspecified", "App" and "Real" are not
  // counted as generated, and the null cell is left out.
  EXPECT_EQ(m["generated_frames"], 3);
  // Eleven rows have a type, so four of them are 0.364 and one is 0.091. Types are kept apart by
  // case here: "application" has its own entry.
  EXPECT_EQ(dump_json_text(m["frame_type_dist"]),
            R"({"Application": 0.364, "AMD_AFMF": 0.182, "Intel_XEFG": 0.091, "App": 0.091, "Real": 0.091, )"
            R"("Unspecified": 0.091, "application": 0.091})");

  // Without the column among those the header carried, only the note stays.
  const FrameMetrics unknown = stream_metrics(w.records);
  EXPECT_TRUE(unknown.contains("generated_frames_note"));
  EXPECT_FALSE(unknown.contains("frame_type_dist"));
  EXPECT_FALSE(unknown.contains("generated_frames"));
}

// ---------------------------------------------------------------- the tool's files

// The documented record of each schema's base fixture (the texts aside).
Json documented_record(const std::string& name) {
  Json m;
  if (name == "pm1") {
    // The figures follow from nine frames of 10 ms and one of 30 ms: 120 ms in all. 10 / 0.12 s
    // gives an average of 83.3 fps, while the mean of the single rates is (9 * 100 + 33.3) / 10 =
    // 93.3. The shares of modes and dropped frames are over eleven records, as 1 / 11 = 0.0909
    // shows.
    m = Json::parse(R"({"schema": 1, "frames": 10, "window_s": 0.12, "fps_avg": 83.3, "fps_inst_avg": 93.3,
      "fps_inst_min": 33.3, "fps_inst_max": 100.0, "fps_p1": 33.3, "fps_p01": 33.3,
      "fps_p1_integral": 33.3, "fps_p01_integral": 33.3, "low_method_p1": "", "low_method_integral": "",
      "frametime_avg_ms": 12.0, "frametime_p50_ms": 10.0, "frametime_p95_ms": 30.0, "frametime_p99_ms": 30.0,
      "frametime_max_ms": 30.0, "biggest_hitch_ms": 30.0,
      "consecutive_delta_avg_ms": 4.44, "consecutive_delta_p95_ms": 20.0, "consecutive_delta_max_ms": 20.0,
      "consecutive_delta_over_8ms_frac": 0.2222, "consecutive_delta_over_16ms_frac": 0.2222,
      "over_budget_target_fps": 100.0, "over_budget_threshold_ms": 20.0, "over_budget_count": 1,
      "time_over_budget_pct": 25.0, "longest_over_budget_ms": 30.0, "over_budget_run_open_ms": 0.0,
      "stutter_count": 1, "stutter_per_min": 500.0, "stutter_severity_med": 3.0, "stutter_severity_max": 3.0,
      "stutter_ms_total": 30.0, "stutter_frac_of_window": 0.25,
      "present_mode_dist": {"Hardware: Independent Flip": 0.818, "Composed: Flip": 0.182},
      "present_mode_dominant": "Hardware: Independent Flip", "present_mode_composed_frac": 0.1818,
      "allows_tearing_frac": 0.818, "sync_interval_mode": 0,
      "display_tracking": true, "dropped_frames": 1, "dropped_frac": 0.0909,
      "until_displayed_avg_ms": 1.5, "until_displayed_p95_ms": 1.5,
      "display_interval_avg_ms": 12.0, "display_interval_p99_ms": 30.0, "display_hold_count": 1,
      "frame_gen_detectable": ["AMD AFMF", "Intel XeSS-FG"], "generated_frames_note": ""})",
                    nullptr, true, false);
  } else {
    // Eleven frames of 5 ms and one of 20 ms, 75 ms in all. The long frame equals the 20 ms
    // threshold and is not over budget, since only a longer one would be. The bottleneck goes by
    // the mean ratio of 0.839 and is "balanced", although 10 of 11 frames, 0.909, count as GPU
    // bound.
    m = Json::parse(R"({"schema": 1, "frames": 12, "window_s": 0.07, "fps_avg": 160.0, "fps_inst_avg": 187.5,
      "fps_inst_min": 50.0, "fps_inst_max": 200.0, "fps_p1": 50.0, "fps_p01": 50.0,
      "fps_p1_integral": 50.0, "fps_p01_integral": 50.0, "low_method_p1": "", "low_method_integral": "",
      "frametime_avg_ms": 6.25, "frametime_p50_ms": 5.0, "frametime_p95_ms": 20.0, "frametime_p99_ms": 20.0,
      "frametime_max_ms": 20.0, "biggest_hitch_ms": 20.0,
      "consecutive_delta_avg_ms": 2.73, "consecutive_delta_p95_ms": 15.0, "consecutive_delta_max_ms": 15.0,
      "consecutive_delta_over_8ms_frac": 0.1818, "consecutive_delta_over_16ms_frac": 0.0,
      "over_budget_target_fps": 100.0, "over_budget_threshold_ms": 20.0, "over_budget_count": 0,
      "time_over_budget_pct": 0.0, "longest_over_budget_ms": 0.0, "over_budget_run_open_ms": 0.0,
      "stutter_count": 1, "stutter_per_min": 800.0, "stutter_severity_med": 4.0, "stutter_severity_max": 4.0,
      "stutter_ms_total": 20.0, "stutter_frac_of_window": 0.2667,
      "present_mode_dist": {"Hardware: Independent Flip": 1.0},
      "present_mode_dominant": "Hardware: Independent Flip", "present_mode_composed_frac": 0.0,
      "allows_tearing_frac": 1.0, "sync_interval_mode": 0,
      "display_tracking": true, "dropped_frames": 1, "dropped_frac": 0.0833,
      "until_displayed_avg_ms": 8.1, "until_displayed_p95_ms": 8.1,
      "display_interval_avg_ms": 5.0, "display_interval_p99_ms": 5.0, "display_hold_count": 0,
      "frame_gen_detectable": ["AMD AFMF", "Intel XeSS-FG"], "generated_frames_note": "",
      "frame_type_dist": {"Application": 0.833, "AMD_AFMF": 0.167}, "generated_frames": 2,
      "input_latency_avg_ms": 30.0, "input_latency_p95_ms": 30.0,
      "render_present_latency_avg_ms": 2.0, "render_present_latency_p95_ms": 2.0,
      "gpu_latency_avg_ms": 1.0, "gpu_latency_p95_ms": 1.0,
      "gpu_busy_ratio": 0.839, "gpu_bound_frac": 0.909, "bottleneck": "balanced",
      "cpu_busy_ms": 3.0, "gpu_wait_ms": 0.5, "input_latency_ms": 30.0})",
                    nullptr, true, false);
  }
  // The texts come from the constants, so a change of wording needs no change here. Assigning to
  // keys that are already in the object leaves them in their places.
  m["low_method_p1"] = LOW_METHOD_P1;
  m["low_method_integral"] = LOW_METHOD_INTEGRAL;
  m["generated_frames_note"] = GENERATED_FRAMES_NOTE;
  return m;
}

FrameMetrics fixture_metrics(const std::string& file) {
  const CsvWindow w = frames_from_csv(read_fixture(file));
  // A target of 100 fps makes the budget 10 ms and the threshold 20 ms, which the documented
  // records rely on.
  return stream_metrics(w.records, w.columns, std::nullopt, Json(100));
}

TEST(FrameFixtures, BothSchemasGiveTheDocumentedRecord) {
  for (const std::string schema : {"pm1", "pm2"}) {
    SCOPED_TRACE(schema);
    const Json documented = documented_record(schema);
    const FrameMetrics base = fixture_metrics(schema + "_base.csv");
    EXPECT_EQ(base, documented) << dump_json_text(base);
    // Line ends and a byte-order mark change nothing.
    EXPECT_EQ(fixture_metrics(schema + "_crlf.csv"), documented);
    EXPECT_EQ(fixture_metrics(schema + "_bom.csv"), documented);
    // A column the tool did not write leaves its keys out, never at 0.
    Json without = documented;
    // Only the keys that come from the until-displayed column go. The display interval figures
    // have a column of their own and stay.
    for (const char* key : {"display_tracking", "dropped_frames", "dropped_frac", "until_displayed_avg_ms",
                            "until_displayed_p95_ms"})
      without.erase(key);
    EXPECT_EQ(fixture_metrics(schema + "_no_until_displayed.csv"), without);
    // Numbers written with a decimal comma are no numbers: no frame, no figures.
    const CsvWindow localized = frames_from_csv(read_fixture(schema + "_decimal_comma.csv"));
    EXPECT_TRUE(localized.records.empty());
    // All twelve lines were read and refused, which shows that the empty result does not come from
    // an empty file.
    EXPECT_EQ(localized.rows, 12u);
    EXPECT_EQ(stream_metrics(localized.records, localized.columns), Json::object());
  }
}

TEST(FrameFixtures, CrlfRowsReadExactlyAsLfRows) {
  for (const std::string schema : {"pm1", "pm2"}) {
    const CsvWindow lf = frames_from_csv(read_fixture(schema + "_base.csv"));
    const CsvWindow crlf = frames_from_csv(read_fixture(schema + "_crlf.csv"));
    const CsvWindow bom = frames_from_csv(read_fixture(schema + "_bom.csv"));
    // The sizes have to agree before the loop below indexes all three lists with one counter.
    ASSERT_EQ(lf.records.size(), crlf.records.size());
    ASSERT_EQ(lf.records.size(), bom.records.size());
    EXPECT_EQ(lf.columns, crlf.columns);
    EXPECT_EQ(lf.columns, bom.columns);
    // Single records are compared because the window's figures do not show every column, so a cell
    // spoilt by a line end could go unnoticed there.
    for (std::size_t i = 0; i < lf.records.size(); ++i) {
      EXPECT_EQ(to_json(lf.records[i]), to_json(crlf.records[i])) << schema << " row " << i;
      EXPECT_EQ(to_json(lf.records[i]), to_json(bom.records[i])) << schema << " row " << i;
    }
  }
  // The 1.x rows carry no frame type and no latencies; a dropped frame's
  // until-displayed cell is null, not 0.
  const CsvWindow pm1 = frames_from_csv(read_fixture("pm1_base.csv"));
  EXPECT_EQ(pm1.records.size(), 11u);  // one row has no frame interval
  // A column that the header lacks is known from the column set, without looking at any row.
  EXPECT_FALSE(pm1.columns.contains(FrameKey::frame_type));
  EXPECT_FALSE(pm1.columns.contains(FrameKey::runtime));  // "Runtime" is not the 2.x "PresentRuntime"
  EXPECT_TRUE(pm1.records[7].is_null(FrameKey::until_displayed_ms));
  EXPECT_TRUE(pm1.records[2].is_null(FrameKey::in_present_api_ms));  // "N/A"
}

// ---------------------------------------------------------------- through to the caches

// Targets are normalised through the platform's path and case rules.
using FrameWindowEvidence = testing::SimTest;

TEST_F(FrameWindowEvidence, AWindowIsPublishedAsComputedKeyForKey) {
  // Both clocks are read through references, so the test moves time by changing these variables.
  // The window uses the two together: one measures its length, the other places it in wall time.
  double mono = 50.0, wall = 1700000000.0;
  const Json target = {
      {"pid", 5150}, {"created", 1699999000.25}, {"name", "Game.exe"}, {"path", "C:\\Games\\Game.exe"}};
  CollectionWindow window(
      10.0, target, std::nullopt, [&] { return mono; }, [&] { return wall; });
  FrameCaches caches([&] { return wall; });

  const CsvWindow w = frames_from_csv(read_fixture("pm2_base.csv"));
  const auto chain = dominant_swap_chain(w.records);
  // Only the first ten records are used, the minimum for a window. The count below confirms that
  // all ten passed the chain filter and have a positive frame time.
  const FrameMetrics metrics = stream_metrics(std::span(w.records).first(10), w.columns, chain, Json(60));
  ASSERT_EQ(metrics["frames"], 10);

  // Both clocks advance by the full length of the window, so `finish` can match them. It comes
  // before `qualify`, which has nothing to attribute until the window has ended well.
  mono += 10.0;
  wall += 10.0;
  ASSERT_TRUE(window.finish());
  const auto qualified = window.qualify(metrics, "0123456789abcdef0123456789abcdef", std::string("game.exe"));
  ASSERT_TRUE(qualified.has_value());
  ASSERT_TRUE(caches.publish_metrics(*qualified));
  const auto latest = caches.latest_metrics();
  ASSERT_TRUE(latest.has_value());
  // Going through the cache must not alter the record, its key order or the way its numbers are
  // written.
  EXPECT_EQ(dump_json_text(*latest), dump_json_text(*qualified));
  // Every figure of the window comes back as computed and in its place, the
  // qualification fields after them.
  std::vector<std::string> metric_keys, latest_keys;
  for (const auto& [key, value] : metrics.items()) {
    metric_keys.push_back(key);
    EXPECT_EQ((*latest)[key], value) << key;
  }
  for (const auto& [key, value] : latest->items()) latest_keys.push_back(key);
  // Qualification adds 14 fields behind the figures. A new one has to go behind them as well and
  // raises this number.
  ASSERT_EQ(latest_keys.size(), metric_keys.size() + 14);
  EXPECT_EQ(std::vector<std::string>(latest_keys.begin(), latest_keys.begin() + metric_keys.size()),
            metric_keys);
  EXPECT_EQ(latest_keys.back(), "evidence_kind");

  // A wall clock that did not move at all cannot place the window either.
  CollectionWindow frozen(
      10.0, target, std::nullopt, [&] { return mono; }, [&] { return wall; });
  // Only the monotonic clock moves this time. Ten seconds passed for one clock and none for the
  // other, so `finish` fails with a reason, and `qualify` then gives nothing even for good
  // figures.
  mono += 10.0;
  EXPECT_FALSE(frozen.finish());
  EXPECT_EQ(frozen.reason(), "The wall clock changed during collection; the interval cannot be attributed.");
  EXPECT_FALSE(frozen.qualify(metrics, "0123456789abcdef0123456789abcdef").has_value());
}

}  // namespace
}  // namespace tavrin::capture
