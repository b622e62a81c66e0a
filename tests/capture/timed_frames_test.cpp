// The timed capture's read of its file straight into a window, held against
// the read into records it replaced: the same outcome for every input, and
// for a good file the same published statistics and event-clock diagnostic,
// digit for digit, over the tool's fixtures of both schemas, long generated
// captures, and files with a bad row of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture/presentmon.h"
#include "capture/presentmon_reader.h"
#include "core/json_text.h"
#include "support/timed_reference.h"

namespace tavrin::capture {
namespace {

// Turns the same capture bytes into two Published values, one through the record reader and one
// through the window reader, and compares them field by field in expect_same. The bytes come from
// fixture files, from timed_capture, or from a generated capture with a faulty row or byte spliced
// in. Agreement alone would also hold if both reads failed alike, so the tests pin some outcomes,
// row counts and texts on the window side too. The pid here has to match the 5150 that
// timed_capture and the hand-written rows spell out.
constexpr std::uint32_t kTimedPid = 5150;
// Lower case on purpose of the comparison: the generated rows say Game.exe or GAME.EXE and must
// still be taken as this process.
constexpr const char* kTimedName = "game.exe";

// Binary mode keeps carriage returns and a leading byte order mark as they are on disk, which the
// CRLF and BOM fixtures depend on. A file that can't be opened fails the test but still returns an
// empty string, so the caller carries on.
std::string timed_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_CAPTURE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a capture publishes from its file, as text: the outcome, the columns,
// the statistics with the event-clock diagnostic, the chain.
struct Published {
  // Outcome, columns and rows are filled for failed reads too, while metrics and chain stay empty
  // unless the outcome is ok. Two failed reads are therefore still compared on how far they got.
  TimedReadOutcome outcome;
  std::string columns, metrics, chain;
  std::size_t rows = 0;
};

// The reference side: it keeps a record per row, then derives the chain, the statistics and the
// diagnostic from those records with separate functions.
Published by_records(std::string_view bytes, std::size_t budget, const Json& target) {
  const testing::TimedRead read = testing::read_timed_output(bytes, kTimedPid, kTimedName, budget);
  Published p{read.outcome, core::dump_json(Json(read.columns_available.names())).text, "", "",
              read.records.size()};
  // Statistics are taken only from a complete read, so a refused file leaves metrics and chain as
  // empty strings.
  if (read.outcome != TimedReadOutcome::ok) return p;
  const auto chain = dominant_swap_chain(read.records);
  FrameMetrics m = stream_metrics(read.records, read.columns_available, chain, target);
  // The diagnostic goes into the same map before the dump, so a single string comparison covers it
  // together with the statistics.
  m["event_clock_diagnostic"] = event_clock_diagnostic(testing::qpc_rows(read.records, chain));
  p.metrics = core::dump_json(m).text;
  p.chain = chain.value_or("(none)");
  return p;
}

// The side under test: chain, statistics and event clock all come from the window and its stamp
// column, with no records in between. It has to fill Published in the same way as by_records, or
// the comparison means nothing.
Published by_window(std::string_view bytes, std::size_t budget, const Json& target) {
  const TimedFrames read = read_timed_frames(bytes, kTimedPid, kTimedName, budget);
  Published p{read.outcome, core::dump_json(Json(read.columns_available.names())).text, "", "",
              read.frames.size()};
  // Checked before the early return, so the stamp column must stay level with the frame count even
  // when the read was refused partway.
  EXPECT_EQ(read.frames.qpc_ms.size(), read.frames.size());
  if (read.outcome != TimedReadOutcome::ok) return p;
  const auto chain = read.frames.window.dominant_swap_chain();
  FrameMetrics m = read.frames.window.metrics(read.columns_available, chain, target);
  m["event_clock_diagnostic"] = read.frames.event_clock(chain);
  p.metrics = core::dump_json(m).text;
  p.chain = chain.value_or("(none)");
  return p;
}

// The expectations are non-fatal, so one bad input reports every field that differs, each labelled
// with what. Metrics are compared as dumped text, so a difference in the last printed digit is
// enough to fail.
void expect_same(std::string_view bytes, const std::string& what, std::size_t budget = STREAM_MAX_ROWS,
                 const Json& target = Json(60)) {
  const Published records = by_records(bytes, budget, target);
  const Published window = by_window(bytes, budget, target);
  EXPECT_EQ(window.outcome, records.outcome) << what;
  EXPECT_EQ(window.columns, records.columns) << what;
  EXPECT_EQ(window.rows, records.rows) << what;
  EXPECT_EQ(window.chain, records.chain) << what;
  EXPECT_EQ(window.metrics, records.metrics) << what;
}

// Four fixed decimals, so 8.33333 becomes "8.3333". The largest values written here are clock
// stamps such as "93811223.0000", 13 characters, well within the buffer.
std::string timed_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// A capture of either schema as the tool writes it for one process: two
// swap chains, NA cells, composed frames, a quoted application now and then,
// the application's case varying, and a qpc column (2.x) whose stamps may
// be made to go backwards.
std::string timed_capture(int schema, std::size_t rows, bool backwards = false) {
  std::string out = schema == 1 ? "Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,PresentFlags,"
                                  "AllowsTearing,PresentMode,Dropped,TimeInSeconds,MsUntilDisplayed,"
                                  "MsBetweenPresents,MsBetweenDisplayChange\n"
                                : "Application,ProcessID,SwapChainAddress,PresentRuntime,SyncInterval,"
                                  "PresentFlags,AllowsTearing,PresentMode,FrameType,CPUStartQPCTimeInMs,"
                                  "MsCPUBusy,MsGPUBusy,MsUntilDisplayed,MsBetweenDisplayChange,"
                                  "MsAllInputToPhotonLatency,FrameTime\n";
  // The seed is fixed for a schema, so repeated calls with the same arguments give the same text
  // and a failure can be reproduced.
  std::uint64_t s = 0x7157EDu + static_cast<std::uint64_t>(schema);
  const auto uniform = [&] {
    // The multiplication wraps modulo 2^64, which is well defined for an unsigned type. The shift
    // by 11 keeps the top 53 bits, and dividing by 2^53 gives a double from 0 up to but not
    // including 1.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  // Kept in milliseconds: schema 2 writes it directly, schema 1 divides by 1000 for its
  // TimeInSeconds column.
  double clock = 93811223.0;
  for (std::size_t i = 0; i < rows; ++i) {
    // Usual frame times fall between 7.7333 and 8.9333 ms; the next line turns about one in a
    // hundred into a spike of 25 to 65 ms. The draws share one generator, so adding or moving one
    // changes all the data after it.
    double ft = 8.3333 + (uniform() - 0.5) * 1.2;
    if (uniform() < 0.01) ft = 25 + uniform() * 40;
    // One draw decides both display cells, so a row has either both as NA or neither.
    const bool na = uniform() < 0.02;
    const double u = uniform();
    // Cumulative thresholds: 5% quoted, 5% upper case, 2% an empty cell, and the rest plain. The
    // empty cell must not get a row refused, since the tests expect these captures to read as ok.
    std::string row = u < 0.05 ? "\"Game.exe\"" : u < 0.1 ? "GAME.EXE" : u < 0.12 ? "" : "Game.exe";
    row += ",5150,";
    // About nine rows in ten are on 0x1, which makes it the dominant chain that the test below
    // expects.
    row += uniform() < 0.1 ? "0x2" : "0x1";
    row += ",DXGI,0,0,1,";
    row += uniform() < 0.05 ? "Composed: Flip," : "Hardware: Independent Flip,";
    if (schema == 1) {
      row += "0," + timed_decimal(clock / 1000) + "," + (na ? "NA" : timed_decimal(ft + 1)) + "," +
             timed_decimal(ft) + "," + (na ? "NA" : timed_decimal(ft));
    } else {
      // Only the written stamp of the middle row is set back; the clock itself runs on. A frame
      // lasts less than 65 ms, so 100 ms puts the stamp behind that of the row before it.
      const double qpc = backwards && i == rows / 2 ? clock - 100 : clock;
      row += std::string(uniform() < 0.1 ? "AMD_AFMF," : "Application,") + timed_decimal(qpc) + "," +
             timed_decimal(ft * 0.4) + "," + timed_decimal(ft * 0.8) + "," +
             (na ? "NA" : timed_decimal(ft + 3)) + "," + (na ? "NA" : timed_decimal(ft)) + "," +
             timed_decimal(25 + uniform() * 10) + "," + timed_decimal(ft);
    }
    out += row + "\n";
    clock += ft;
  }
  return out;
}

TEST(TimedFramesTest, TheFixturesReadAsTheirRecordsRead) {
  // Runs each fixture with no target, a whole-number target and a floating-point one, because the
  // target feeds into the statistics that are compared.
  for (const char* name :
       {"pm1_base.csv", "pm1_bom.csv", "pm1_crlf.csv", "pm1_decimal_comma.csv", "pm1_no_until_displayed.csv",
        "pm2_base.csv", "pm2_bom.csv", "pm2_crlf.csv", "pm2_decimal_comma.csv", "pm2_no_until_displayed.csv"})
    for (const Json& target : {Json(), Json(60), Json(144.0)})
      expect_same(timed_fixture(name), name, 20000, target);
  // Equal results don't show that a diagnostic was found at all, so one fixture must also read as
  // ok and report an observed status.
  const Published base = by_window(timed_fixture("pm2_base.csv"), STREAM_MAX_ROWS, Json());
  EXPECT_EQ(base.outcome, TimedReadOutcome::ok);
  EXPECT_NE(base.metrics.find("\"status\": \"observed\""), std::string::npos) << base.metrics;
}

TEST(TimedFramesTest, GeneratedCapturesPublishWhatTheirRecordsPublish) {
  for (const int schema : {1, 2}) {
    const std::string text = timed_capture(schema, 6000);
    expect_same(text, "schema " + std::to_string(schema));
    const Published window = by_window(text, STREAM_MAX_ROWS, Json(60));
    // Fatal, because the row count and the chain say nothing useful once the read has failed.
    ASSERT_EQ(window.outcome, TimedReadOutcome::ok);
    EXPECT_EQ(window.rows, 6000u);
    EXPECT_EQ(window.chain, "0x1");
    std::string crlf;
    // Gives each line feed a carriage return; the call below also puts the three bytes of a UTF-8
    // byte order mark in front.
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    expect_same("\xEF\xBB\xBF" + crlf, "schema " + std::to_string(schema) + " CRLF with a mark");
  }
  // Stamps that go backwards, and a chain row without one.
  expect_same(timed_capture(2, 3000, true), "a stamp out of order");
  std::string missing = timed_capture(2, 300);
  // Starting 200 characters after the header skips the first data row, so the altered row has
  // stamped rows before it.
  const std::size_t at = missing.find(",0x1,", missing.find('\n') + 200);
  // The 12 is the length of "Application,", so stamp lands on the first character of the cell
  // behind it.
  const std::size_t stamp = missing.find("Application,", at) + 12;
  missing.replace(stamp, missing.find(',', stamp) - stamp, "NA");
  expect_same(missing, "a chain row without a stamp");
  EXPECT_NE(by_window(missing, STREAM_MAX_ROWS, Json()).metrics.find("unavailable"), std::string::npos);
}

TEST(TimedFramesTest, EveryBadRowAndTheBudgetFailAsTheRecordReadFails) {
  const std::string good = timed_capture(2, 40);
  const std::size_t row = good.find('\n', good.find('\n') + 1) + 1;  // the second row
  struct Case {
    const char* what;
    std::string row;
    TimedReadOutcome outcome;
  };
  // The 14 cells that follow application and pid in the 16-column schema 2 layout. It must end in
  // a three-character frame time, "8.0", because the frame-time cases cut exactly three characters
  // off to put in their own value.
  const std::string tail =
      ",0x1,DXGI,0,0,1,Hardware: Independent Flip,Application,93811300.0000,3.0,6.0,NA,NA,30.0,8.0";
  // Bad UTF-8 outranks bad shape: a long or short row that also holds a stray byte is not_utf8,
  // not malformed. A correctly encoded but different name is merely malformed. Missing cells are
  // treated by column: NA is accepted as the application but refused as the pid or frame time.
  const std::vector<Case> cases = {
      {"another pid", "Game.exe,5151" + tail, TimedReadOutcome::malformed},
      {"no pid", "Game.exe,NA" + tail, TimedReadOutcome::malformed},
      {"another application", "Other.exe,5150" + tail, TimedReadOutcome::malformed},
      {"the application in another case", "gAmE.ExE,5150" + tail, TimedReadOutcome::ok},
      {"no application", "NA,5150" + tail, TimedReadOutcome::ok},
      {"a quoted application", "\"Game.exe\",5150" + tail, TimedReadOutcome::ok},
      {"an unclosed quote", "\"Game.exe,5150" + tail, TimedReadOutcome::malformed},
      {"an unclosed quote at the end", "Game.exe,5150" + tail + ",\"", TimedReadOutcome::malformed},
      {"a short row", "Game.exe,5150,0x1", TimedReadOutcome::malformed},
      {"a long row", "Game.exe,5150" + tail + ",1", TimedReadOutcome::malformed},
      {"a blank line", "", TimedReadOutcome::malformed},
      {"no frame time", "Game.exe,5150" + tail.substr(0, tail.size() - 3) + "NA",
       TimedReadOutcome::malformed},
      {"a negative frame time", "Game.exe,5150" + tail.substr(0, tail.size() - 3) + "-8.0",
       TimedReadOutcome::malformed},
      {"a zero frame time", "Game.exe,5150" + tail.substr(0, tail.size() - 3) + "0", TimedReadOutcome::ok},
      {"an undecodable byte", "Game.exe\xC3,5150" + tail, TimedReadOutcome::not_utf8},
      {"a name in UTF-8", "Gäme.exe,5150" + tail, TimedReadOutcome::malformed},
      {"an undecodable byte in a long row", "Game.exe\xC3,5150" + tail + ",1", TimedReadOutcome::not_utf8},
      {"an undecodable byte in a quoted cell", "\"Game.exe\xC3\",5150" + tail, TimedReadOutcome::not_utf8},
      {"an undecodable byte in a short row", "Game.exe\xFF,5150", TimedReadOutcome::not_utf8},
      {"a sequence cut off at the line end", "Game.exe,5150" + tail + "\xE2\x82", TimedReadOutcome::not_utf8},
      {"an undecodable byte alone", "\x80", TimedReadOutcome::not_utf8},
  };
  for (const Case& c : cases) {
    const std::string text = good.substr(0, row) + c.row + "\n" + good.substr(row);
    // Pins the expected outcome first; the comparison after it would pass even if both readers
    // shared the same mistake.
    EXPECT_EQ(by_window(text, STREAM_MAX_ROWS, Json()).outcome, c.outcome) << c.what;
    expect_same(text, c.what);
  }
  expect_same("", "nothing");
  expect_same("\xEF\xBB\xBF", "a mark alone");
  expect_same("Application,ProcessID,MsBetweenDisplayChange\nGame.exe,5150,8.0\n", "no frame-time column");
  expect_same("\"Application,ProcessID,FrameTime\nGame.exe,5150,8.0\n", "a header with an unclosed quote");
  expect_same("Application,ProcessID,FrameTime\n", "a header alone");
  // An undecodable byte anywhere refuses the file before any other fault:
  // after a refused row, after a refused header, past the budget, and in the
  // header itself.
  const std::string bad_row = good.substr(0, row) + "Other.exe,5150" + tail + "\n" + good.substr(row);
  EXPECT_EQ(by_window(bad_row + "Game.exe\xC3,5150" + tail + "\n", STREAM_MAX_ROWS, Json()).outcome,
            TimedReadOutcome::not_utf8);
  expect_same(bad_row + "Game.exe\xC3,5150" + tail + "\n", "an undecodable byte after a refused row");
  expect_same("Application,ProcessID,MsBetweenDisplayChange\nG\xC3me.exe,5150,8.0\n",
              "an undecodable byte after an unusable header");
  expect_same("Application\xC3,ProcessID,FrameTime\nGame.exe,5150,8.0\n",
              "an undecodable byte in the header");
  // With a budget of 39, row 40 is already over it and the stray byte sits in row 41, yet the
  // answer must be not_utf8. The reader therefore has to check the bytes beyond the point where it
  // stops taking rows.
  EXPECT_EQ(by_window(timed_capture(1, 40) + "G\xC3me.exe\n", 39, Json()).outcome,
            TimedReadOutcome::not_utf8);
  // The budget: exactly full is a window, one row more is over it, and a bad
  // row before the budget is reached is malformed.
  const std::string forty = timed_capture(1, 40);
  for (const std::size_t budget :
       {std::size_t{0}, std::size_t{1}, std::size_t{39}, std::size_t{40}, std::size_t{41}})
    expect_same(forty, "a budget of " + std::to_string(budget), budget);
  EXPECT_EQ(by_window(forty, 40, Json()).outcome, TimedReadOutcome::ok);
  EXPECT_EQ(by_window(forty, 39, Json()).outcome, TimedReadOutcome::over_budget);
  // Here "x" is row 41 against a budget of 40, so the budget is reported before the row's shape
  // matters. In the next check "x" is row 1, so it is malformed although the file also exceeds 39
  // rows.
  EXPECT_EQ(by_window(forty + "x\n", 40, Json()).outcome, TimedReadOutcome::over_budget);
  EXPECT_EQ(by_window(forty.substr(0, forty.find('\n') + 1) + "x\n" + forty.substr(forty.find('\n') + 1), 39,
                      Json())
                .outcome,
            TimedReadOutcome::malformed);
}

}  // namespace
}  // namespace tavrin::capture
