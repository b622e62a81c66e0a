// The live capture stream: its text path (decoder, lines, rows, the ring and
// its cursor) on bytes alone, and the stream itself against the frame-capture
// tool's stand-in: starting only with a genuine permission, single use, its
// threads, the faults it latches, its revocation and its stop.
#include "capture/presentmon_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/measure_state.h"
#include "observe/capture_policy.h"
#include "support/frame_capture.h"
#include "support/timed_reference.h"
#include "tavrin/platform/sim/frames_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::capture {
namespace {

namespace pmc = platform::sim::presentmon_control;
namespace sim = platform::sim;
using testing::kGameName;
using testing::kGamePid;

// ---- The text path ----

FrameRecord frame(double ms) {
  // Only the frame time is set; the other keys stay unset, which is enough for the ring tests, as
  // they look at sequence numbers and counts and not at cell values.
  FrameRecord r;
  r.set_real(FrameKey::frametime_ms, ms);
  return r;
}

// Sequence numbers start at 1 and the ring keeps the newest rows. With room for 10 and 25 pushed,
// rows 16 to 25 remain, so a reader at cursor 0 has missed 1 to 15, which is 15 dropped. Reading
// again from cursor 25 returns no rows, keeps the cursor at 25 and reports no loss.
TEST(FrameRingTest, ACursorReadAnswersTheNewestRowsAndHowManyWereMissed) {
  FrameRing ring(10);
  for (int i = 0; i < 25; ++i) ring.push(frame(7), 1.0, 2.0);
  CursorRead r = ring.after_cursor(0);
  ASSERT_EQ(r.rows.size(), 10u);
  EXPECT_EQ(r.rows.front().stream_sequence, 16);
  EXPECT_EQ(r.cursor, 25);
  EXPECT_EQ(r.dropped, 15);
  r = ring.after_cursor(25);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.cursor, 25);
  EXPECT_EQ(r.dropped, 0);
  EXPECT_EQ(ring.stats().rows_dropped, 15);

  // A row limit loses rows for the reader just as eviction does. The ring still holds all 10, but
  // a limit of 3 answers 8, 9 and 10, moves the cursor to 10 and reports the 7 skipped rows as
  // dropped, so the next read does not return to them.
  FrameRing wide(100);
  for (int i = 0; i < 10; ++i) wide.push(frame(7), 1.0, 2.0);
  r = wide.after_cursor(0, 3);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows.front().stream_sequence, 8);
  EXPECT_EQ(r.cursor, 10);
  EXPECT_EQ(r.dropped, 7);
}

// Widens each character to two bytes by adding a zero byte, after it for little endian ('a'
// becomes 61 00) and before it for big endian (00 61). This is right for ASCII input only.
std::string utf16(std::string_view ascii, bool le, bool mark) {
  std::string out;
  if (mark) out += le ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    if (le) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Feeds the bytes in pieces of at most `block`, with one decoder keeping its state across them.
// finish() has to follow the last piece, because only then can the decoder know that a sequence it
// is still holding was cut off.
std::string decode_in_blocks(std::string_view bytes, std::size_t block) {
  StreamDecoder d;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += block) d.feed(bytes.substr(i, block), out);
  d.finish(out);
  return out;
}

TEST(StreamDecoderTest, TheFirstBytesChooseTheDecoderAndBadBytesAreReplaced) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // In the bad UTF-8 case FF gives one replacement character; C3 gives another because '(' cannot
  // continue it, and the '(' itself is kept. A sequence cut after E2 82 gives one replacement, not
  // two. Two bytes in total are too few to choose a decoder, so the result is empty. The surrogate
  // case passes its length of 6 because the literal contains zero bytes, and the UTF-8 mark is a
  // literal of its own because the 'a' after it would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"utf-8", "a,\xC3\xA9\n", "a,\xC3\xA9\n"},
      {"utf-8 with its mark",
       "\xEF\xBB\xBF"
       "a,b\n",
       "a,b\n"},
      {"utf-16 le", utf16("a,b\r\n", true, true), "a,b\r\n"},
      {"utf-16 be", utf16("a,b\r\n", false, true), "a,b\r\n"},
      {"bad utf-8 bytes", "ab\xFF\xC3(\n", "ab\xEF\xBF\xBD\xEF\xBF\xBD(\n"},
      {"a lone surrogate", std::string("\xFF\xFE\x00\xD8x\x00", 6), "\xEF\xBF\xBDx"},
      {"fewer than 3 bytes", "a\n", ""},
      {"a cut sequence at the end", "abc\xE2\x82", "abc\xEF\xBF\xBD"},
  };
  // Blocks of 1 and 2 bytes split the marks and the multi-byte sequences across calls, while 4096
  // delivers each case whole. The text must come out the same however the pipe happens to cut it.
  for (const Case& c : cases)
    for (std::size_t block : {std::size_t(1), std::size_t(2), std::size_t(4096)})
      EXPECT_EQ(decode_in_blocks(c.bytes, block), c.text) << c.what << " in blocks of " << block;
}

// Sorts what the reader reports by row kind. The record arrives by reference and the name as a
// view, so both are copied here in order to outlive the call.
struct Collected : StreamTextReader::Sink {
  std::vector<FrameRecord> kept;
  int malformed = 0, foreign = 0;
  std::vector<std::string> renamed;
  void row(RowKind kind, FrameRecord& record, std::string_view app) override {
    if (kind == RowKind::kept) kept.push_back(record);
    if (kind == RowKind::malformed) ++malformed;
    if (kind == RowKind::foreign) ++foreign;
    if (kind == RowKind::renamed) renamed.emplace_back(app);
  }
};

TEST(StreamTextReaderTest, LinesBecomeRowsOfTheStreamsProcessOnly) {
  // Of the seven lines after the header, the two with pid 10 and the game's name in either case
  // are kept. The blank line counts as nothing, pid 11 is foreign, Other.exe under pid 10 is a
  // rename reported in lower case, and the line with two cells is malformed. The last line has no
  // line end, so it is neither kept nor counted as malformed.
  const std::string text =
      "Application,ProcessID,FrameTime\r\n"
      "Game.exe,10,6.9\r\n"
      "\r\n"
      "Game.exe,11,6.9\r\n"
      "Other.exe,10,6.9\r\n"
      "Game.exe,10\r\n"
      "GAME.EXE,10,7.1\r\n"
      "Game.exe,10,7.";  // unfinished: discarded at the end
  // Blocks of 3 bytes cut cells, and once a CR from its LF, so the reader has to join partial
  // lines across feeds. Reader and sink are new for each size, since both gather state.
  for (std::size_t block : {std::size_t(3), std::size_t(4096)}) {
    StreamTextReader reader(10, std::string("game.exe"));
    Collected sink;
    for (std::size_t i = 0; i < text.size(); i += block)
      reader.feed(std::string_view(text).substr(i, block), sink);
    reader.finish(sink);
    ASSERT_EQ(sink.kept.size(), 2u) << block;
    EXPECT_EQ(sink.kept[1].real(FrameKey::frametime_ms), 7.1);
    EXPECT_EQ(sink.foreign, 1);
    EXPECT_EQ(sink.malformed, 1);
    EXPECT_EQ(sink.renamed, std::vector<std::string>{"other.exe"});
    EXPECT_TRUE(reader.columns_available().contains(FrameKey::frametime_ms));
  }

  struct HeaderCase {
    std::string header;
    std::string error;
  };
  // An unclosed quote makes the header unreadable. A header that can be read but has no frame time
  // column is named in the error by its first six columns: of the seven given here, E is left out.
  for (const HeaderCase& c :
       {HeaderCase{"Application,\"ProcessID,FrameTime\n", "unparseable header"},
        HeaderCase{"Application,ProcessID,A,B,C,D,E\n",
                   "no frametime column in header: ['Application', 'ProcessID', 'A', 'B', 'C', 'D']"}}) {
    StreamTextReader reader(10, std::nullopt);
    Collected sink;
    // The header and a well-formed row arrive in the same feed. The bad header makes feed() return
    // false, and the row behind it must not reach the sink.
    EXPECT_FALSE(reader.feed(c.header + "Game.exe,10,6.9\n", sink));
    EXPECT_EQ(reader.header_error(), std::optional<std::string>(c.error));
    EXPECT_TRUE(sink.kept.empty());
  }
}

// The stream converts a line without quotes as its cells are found; every
// form must give what the splitter's cells give.
TEST(StreamTextReaderTest, ALineReadsAsItsSplitCellsRead) {
  CsvRecordSplitter splitter;
  // The keys are resolved once from this header and then used by both ways of reading a line, so a
  // difference in the results can come only from how the cells are found and converted.
  const auto keys =
      resolve_header(
          splitter.split("Application,ProcessID,SwapChainAddress,Unknown,FrameTime,MsBetweenPresents"))
          .keys;
  ASSERT_TRUE(keys);
  // No expected values are written here, because the split path supplies them. The lines vary the
  // end of line, padding, signs and exponents, empty cells, too few and too many cells, quoted
  // cells with a comma or a doubled quote, text where a number belongs, and a very long name.
  for (const std::string& line : std::vector<std::string>{
           "Game.exe,10,0x1,x,6.9,7.5",
           "Game.exe,10,0x1,x,6.9,7.5\r",
           " Game.exe , +10 ,NA,x, 6.90 ,1e1",
           "Game.exe,10,0x1,x,6.9,",
           "Game.exe,10,0x1,x,,7",
           "Game.exe,10,0x1,x,6.9",
           "Game.exe,10,0x1,x,6.9,7.5,",
           "Game.exe,10,0x1,x,6.9,7.5,8",
           "\"Game, the\",10,\"0x\"\"1\",x,6.9,7.5",
           "Game.exe,ten,0x1,x,6.9,-1",
           "Game.exe,10,0x1,x,6.9,n/a",
           ",,,,,",
           "",
           "\r",
           std::string(200, 'a') + ",10,0x1,x,6.9,7.5",
       }) {
    const std::optional<FrameRecord> expected = record_from_cells(keys, splitter.split(line));
    FrameRecord record;
    CsvRecordSplitter own;
    // Both ways must first agree on whether the line is a record at all. The contents are compared
    // only if it is one, since a refused line has no expected record to compare with.
    ASSERT_EQ(read_record_line(keys, line, own, record), expected.has_value()) << line;
    if (expected) {
      EXPECT_EQ(to_json(record), to_json(*expected)) << line;
    }
  }
  FrameRecord record;
  // Without resolved keys even a well-formed line is refused.
  EXPECT_FALSE(read_record_line(std::nullopt, "Game.exe,10,0x1,x,6.9,7.5", splitter, record));
}

// This read is stricter than the live stream's: a blank line, a foreign pid or another name fails
// the whole text, and an undecodable byte is refused where the stream would put a replacement
// character. The leading UTF-8 mark and a different case in the name are still accepted.
TEST(TimedReadTest, TheStrictReadRefusesUndecodableBytesAndAnyBadRow) {
  const std::string header =
      "\xEF\xBB\xBF"
      "Application,ProcessID,FrameTime\r\n";
  struct Case {
    const char* what;
    std::string body;
    TimedReadOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"good rows", "Game.exe,10,6.9\r\ngame.EXE,10,7.0\r\n", TimedReadOutcome::ok},
      {"a blank line", "Game.exe,10,6.9\r\n\r\nGame.exe,10,6.9\r\n", TimedReadOutcome::malformed},
      {"another pid", "Game.exe,11,6.9\r\n", TimedReadOutcome::malformed},
      {"another name", "Other.exe,10,6.9\r\n", TimedReadOutcome::malformed},
      {"an undecodable byte", "Game.exe,10,6.9\xFF\r\n", TimedReadOutcome::not_utf8},
  };
  // The capture's read, and the reference read into records beside it.
  const auto outcome = [](const std::string& text, std::size_t budget = STREAM_MAX_ROWS) {
    // Every text goes through both readers, which must reach the same outcome; the caller then
    // checks that outcome against the table.
    const TimedReadOutcome read = read_timed_frames(text, 10, "game.exe", budget).outcome;
    EXPECT_EQ(testing::read_timed_output(text, 10, "game.exe", budget).outcome, read) << text;
    return read;
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(header + c.body), c.outcome) << c.what;
  EXPECT_EQ(outcome(""), TimedReadOutcome::no_header);
  // The row budget is inclusive: with a budget of 4, four rows are ok and the fifth makes the read
  // over budget. These rows end in a bare LF after a CRLF header, so mixed line ends are accepted
  // too.
  std::string many = header;
  for (int i = 0; i < 4; ++i) many += "Game.exe,10,6.9\n";
  EXPECT_EQ(outcome(many, 4), TimedReadOutcome::ok);
  EXPECT_EQ(outcome(many + "Game.exe,10,6.9\n", 4), TimedReadOutcome::over_budget);
}

// ---- The stream against the stand-in ----

class StreamTest : public testing::FrameCaptureTest {
 protected:
  StreamRuntime runtime() {
    StreamRuntime rt;
    rt.mono = clock_;
    return rt;
  }
  // Builds a stream without starting it. A stream can be used only once, so tests that need
  // another start call this again.
  StreamPtr make(std::size_t max_rows = STREAM_MAX_ROWS) {
    return std::make_shared<PresentMonStream>(kGamePid, std::string(kGameName), max_rows, runtime());
  }
  static Json permission() { return observe::capture_policy_for_target(std::string(kGameName)); }
  std::size_t presentmon_calls() {
    std::size_t n = 0;
    for (const auto& c : sim::tool_calls(sim().root())) n += c.tool == "presentmon";
    return n;
  }
  // Waits (in real time, at most ten seconds) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    // The pause is a real sleep and not one on the simulated clock, so this also works while a
    // test holds that clock still. `done` may run up to 1001 times and must therefore be
    // repeatable; the last call after the loop catches a condition met during the final pause.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  testing::FastClock clock_;
};

TEST_F(StreamTest, ItNeverStartsWithoutAGenuineAllowedPermission) {
  StreamPtr s = make();
  Json r = s->start();
  EXPECT_FALSE(r["started"]);
  EXPECT_TRUE(r["policy_blocked"]);
  EXPECT_EQ(r["reason"], "Frame streaming is off \u2014 anti-cheat capture policy not granted");

  // Only the explanatory text of a permission is changed here, and the start is still refused as
  // unverified. A permission has to be passed on exactly as the policy function returned it.
  Json hand_built = permission();
  hand_built["reason"] = "edited";
  r = make()->start(hand_built);
  EXPECT_TRUE(r["policy_blocked"]);
  EXPECT_TRUE(r["policy_unverified"]);
  EXPECT_TRUE(
      r["reason"].get<std::string>().starts_with("Frame streaming is off \u2014 the capture policy did not "
                                                 "come from anticheat.presentmon_capture_policy(): "));

  // This one comes unedited from the policy function, but for another executable name, and it is
  // blocked as well.
  r = make()->start(observe::capture_policy_for_target(std::string("r5apex.exe")));
  EXPECT_TRUE(r["policy_blocked"]);
  // The refusals come before any side effect: the tool was not run and no stream was registered.
  EXPECT_EQ(presentmon_calls(), 0u);
  EXPECT_TRUE(active_streams().empty());
}

TEST_F(StreamTest, AStreamRunsOnceWithItsArgumentsAndThreadsAndStopsCleanly) {
  StreamPtr s = make();
  const Json r = s->start(permission());
  ASSERT_TRUE(r["started"]) << r.dump();
  // A running stream is found in the registry by name, whatever its case, or by pid alone, and the
  // lookup gives back the same object.
  EXPECT_EQ(stream_for(std::string("skylinerally.EXE")), s);
  EXPECT_EQ(stream_for(std::nullopt, kGamePid), s);
  const auto calls = testing::wait_for_tool_calls(sim().root(), "presentmon", 1);
  ASSERT_EQ(calls.size(), 1u);
  // The arguments are compared whole and in order. The session name is read from the stream, so
  // this also checks that the tool was given the name the stream knows its trace by.
  EXPECT_EQ(calls.back().args,
            (std::vector<std::string>{"--output_stdout", "--no_console_stats", "--process_id", "8344",
                                      "--qpc_time_ms", "--terminate_on_proc_exit", "--session_name",
                                      s->session_name()}));
  // Each thread names itself once it runs, which can be after start returns.
  std::vector<std::string> names;
  const auto named_once = [&] {
    // Each poll has to start from an empty list. Names left from the previous poll would be
    // counted twice, and the check for exactly one thread of each name could then never succeed.
    names.clear();
    for (const auto& t : platform::processes().process_threads().value) names.push_back(t.description);
    for (const char* n : {"pm-stream-8344", "pm-stream-err-8344", "pm-policy-8344"})
      if (std::count(names.begin(), names.end(), n) != 1) return false;
    return true;
  };
  EXPECT_TRUE(eventually(named_once)) << ::testing::PrintToString(names);

  ASSERT_TRUE(eventually([&] { return s->after_cursor(0).rows.size() >= 50; }));
  const Json h = s->health();
  EXPECT_TRUE(h["alive"]);
  EXPECT_FALSE(h["degraded"]) << h.dump();
  EXPECT_EQ(h["encoding"], "utf-8");
  EXPECT_TRUE(s->is_healthy());
  // The live command line asks for no frame types.
  EXPECT_FALSE(s->columns_available().contains(FrameKey::frame_type));

  // The second start is refused while the first run is still going, and again below after the
  // stop. The single recorded tool call at the end shows that neither attempt launched anything.
  EXPECT_EQ(s->start(permission())["reason"], "This collector has already been used.");
  const Json stopped = s->stop(3.0);
  EXPECT_TRUE(stopped["stopped"]) << stopped.dump();
  EXPECT_GT(stopped["rows_seen"].get<std::int64_t>(), 0);
  EXPECT_EQ(s->exit_reason(), std::optional<std::string>("stopped by Tavrin"));
  // A policy check that was still under way when the stop came refuses
  // nothing: the stop stays the reason.
  EXPECT_TRUE(s->enforce_policy(permission())["revoked"]);
  EXPECT_EQ(s->exit_reason(), std::optional<std::string>("stopped by Tavrin"));
  EXPECT_TRUE(active_streams().empty());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(s->start(permission())["reason"], "This collector has already been used.");
  EXPECT_EQ(presentmon_calls(), 1u);

  // Stopping a stream that was never started succeeds, but it uses the stream up: the start that
  // follows is refused like any second one.
  StreamPtr fresh = make();
  EXPECT_EQ(fresh->stop(), (Json{{"stopped", true}, {"how", "never-started"}}));
  EXPECT_EQ(fresh->start(permission())["reason"], "This collector has already been used.");
}

TEST_F(StreamTest, EachOutputEncodingOfTheToolIsRead) {
  struct Case {
    pmc::Encoding encoding;
    const char* name;
  };
  for (const Case& c : {Case{pmc::Encoding::utf8_bom, "utf-8-sig"}, Case{pmc::Encoding::utf16le, "utf-16-le"},
                        Case{pmc::Encoding::utf16be, "utf-16-be"}}) {
    SCOPED_TRACE(c.name);
    pmc::Faults f;
    f.encoding = c.encoding;
    // The encoding is set before the stream starts, so that the tool launched for this case writes
    // it from its first byte.
    pmc::set_faults(sim().root(), f);
    StreamPtr s = make();
    ASSERT_TRUE(s->start(permission())["started"]);
    ASSERT_TRUE(eventually([&] { return s->after_cursor(0).rows.size() >= 20; }));
    EXPECT_EQ(s->health()["encoding"], c.name);
    EXPECT_EQ(s->rows_malformed(), 0);
    // Each case stops its stream before the next one starts another for the same game.
    EXPECT_TRUE(s->stop(3.0)["stopped"]);
  }
}

TEST_F(StreamTest, EachOutputFormOfTheToolGivesTheSameRowsOrMalformedOnes) {
  struct Case {
    const char* what;
    pmc::Columns columns;
    bool lf;
    std::vector<std::string> dropped;
    bool decimal_comma;
  };
  const std::vector<Case> cases = {
      {"2.x crlf", pmc::Columns::v2, false, {}, false},
      {"1.x lf", pmc::Columns::v1, true, {}, false},
      {"2.x without MsGPUBusy", pmc::Columns::v2, false, {"MsGPUBusy"}, false},
      {"1.x localized", pmc::Columns::v1, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All four fields a case describes are assigned each time, so nothing carries over from the
    // case before it.
    pmc::Output o = output_;
    o.columns = c.columns;
    o.lf_line_ends = c.lf;
    o.dropped_columns = c.dropped;
    o.decimal_comma = c.decimal_comma;
    set_output(o);
    StreamPtr s = make();
    ASSERT_TRUE(s->start(permission())["started"]);
    if (c.decimal_comma) {
      // The quoted numbers are no numbers: every row is malformed.
      ASSERT_TRUE(eventually([&] { return s->rows_malformed() >= 20; }));
      EXPECT_TRUE(s->after_cursor(0).rows.empty());
    } else {
      ASSERT_TRUE(eventually([&] { return s->after_cursor(0).rows.size() >= 20; }));
      EXPECT_EQ(s->rows_malformed(), 0);
      // GPU busy time is expected only from the 2.x columns with nothing dropped. The 1.x case and
      // the case without MsGPUBusy must report the column as unavailable and still give good rows.
      EXPECT_EQ(s->columns_available().contains(FrameKey::gpu_busy_ms),
                c.columns == pmc::Columns::v2 && c.dropped.empty());
      for (const FrameRecord& r : s->after_cursor(0).rows) {
        ASSERT_TRUE(r.real(FrameKey::frametime_ms));
        EXPECT_NEAR(*r.real(FrameKey::frametime_ms), 6.944, 1.0);
      }
    }
    EXPECT_TRUE(s->stop(3.0)["stopped"]);
  }
}

TEST_F(StreamTest, ForeignAndRenamedRowsAreLatchedAndDegradeTheStream) {
  pmc::Faults f;
  f.foreign_pid = 4242;
  f.foreign_every = 10;
  f.renamed_to = "Other.exe";
  f.rename_after = 40;
  pmc::set_faults(sim().root(), f);
  StreamPtr s = make();
  ASSERT_TRUE(s->start(permission())["started"]);
  // The foreign rows and the rename are set to begin at different points of the output, so the
  // test waits until both have been seen.
  ASSERT_TRUE(eventually([&] { return s->rows_foreign() > 0 && s->identity_mismatch(); }));
  EXPECT_GT(s->collection_generation(), 0);
  const Json h = s->health();
  EXPECT_TRUE(h["degraded"]);
  EXPECT_FALSE(s->is_healthy());  // the yes-or-no answer agrees with the record
  const Json& reasons = h["reasons"];
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "foreign process rows received"), reasons.end());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                      "PID 8344 now reports as 'other.exe' \u2014 likely PID reuse"),
            reasons.end())
      << h.dump();
  // The caller passes the generation and malformed count it noted earlier. With both unchanged,
  // the foreign rows alone still make a fault.
  EXPECT_EQ(stream_fault(*s, s->collection_generation(), s->rows_malformed()),
            std::optional<std::string>("Frame rows became malformed or belonged to another target."));
  // A generation that differs from the noted one is reported as an interruption, and this answer
  // comes ahead of the one about foreign rows.
  EXPECT_EQ(stream_fault(*s, s->collection_generation() - 1, s->rows_malformed()),
            std::optional<std::string>("The frame collector was interrupted."));
  // No renamed row reached the ring.
  for (const FrameRecord& r : s->after_cursor(0).rows) EXPECT_EQ(r.text(FrameKey::app), kGameName);
  EXPECT_TRUE(s->stop(3.0)["stopped"]);
}

TEST_F(StreamTest, APermissionWhoseTargetChangedRevokesTheStreamAtTheNextCheck) {
  sim::SimProcess twin;
  twin.name = "Twin.exe";
  twin.image_path = "C:\\Games\\Twin\\Twin.exe";
  const std::uint32_t twin_pid = sim::add_process(sim().root(), twin);
  // These two are atomic because the stream's watcher thread runs the policy function while the
  // test thread reads the count and sets the flag.
  std::atomic<bool> restarted{false};
  std::atomic<int> asked{0};
  StreamRuntime rt = runtime();
  rt.policy = [&](const std::optional<std::string>& name, const Json& pid) {
    ++asked;
    // Once "restarted", the pid's permission names another instance.
    return restarted ? observe::capture_policy_for_target(std::nullopt, twin_pid)
                     : observe::capture_policy_for_target(name, pid);
  };
  auto s = std::make_shared<PresentMonStream>(kGamePid, std::string(kGameName), STREAM_MAX_ROWS, rt);
  auto& clock = sim::clock_control();
  // The clock is made manual before the start, so that the watcher's first sleep already depends
  // on it and checks happen only when the test moves time on.
  clock.set_manual(true);
  ASSERT_TRUE(s->start(permission())["started"]);
  // Time may be moved only once the watcher is asleep; an advance made earlier would have no sleep
  // to end. The same wait comes before the second advance.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(testing::advance_past_sleep(std::chrono::seconds(2)));
  // Twice while starting, once at the first check: the same target, nothing happens.
  ASSERT_TRUE(eventually([&] { return asked.load() >= 3; }));
  EXPECT_TRUE(s->is_alive());
  restarted = true;
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(testing::advance_past_sleep(std::chrono::seconds(2)));
  // The stop that follows waits for the tool on the clock: real time again.
  clock.set_manual(false);
  // Blocking the policy and ending the tool are separate steps, so both are awaited.
  ASSERT_TRUE(eventually([&] { return s->policy_blocked() && !s->is_alive(); }));
  EXPECT_TRUE(s->health()["policy_blocked"]);
  EXPECT_FALSE(s->exit_reason().value_or("").empty());
  // The watcher's stop is over once it lets go of the stream (a clean-up
  // left pending keeps it registered for the retries).
  EXPECT_TRUE(eventually([&] {
    const bool registered = stream_for(std::nullopt, kGamePid) != nullptr;
    // The test's own pointer counts as one and the registry's, if still there, as another;
    // anything beyond that is a thread still holding the stream. The pointer returned by the
    // lookup above is a temporary, already gone when the count is read.
    return s.use_count() == (registered ? 2 : 1);
  }));
}

TEST_F(StreamTest, AStopAfterTheToolDiedNeverStopsTheTraceByName) {
  StreamPtr s = make();
  ASSERT_TRUE(s->start(permission())["started"]);
  ASSERT_TRUE(eventually([&] { return !s->after_cursor(0).rows.empty(); }));
  // Ends the tool from outside, through a process handle, so that the stream finds it dead without
  // having asked for it.
  auto tool = platform::processes().open_process(platform::process_terminate, *s->child_pid());
  ASSERT_TRUE(tool.ok());
  ASSERT_EQ(tool.value.terminate(1), platform::err::success);
  // Waiting for the reader as well as the child leaves the closing of the trace as the only
  // unfinished item, which is why the reason below names nothing else.
  ASSERT_TRUE(eventually([&] { return !s->is_alive() && s->reader_done(); }));
  const Json r = s->stop(1.0);
  EXPECT_FALSE(r["stopped"]);
  EXPECT_TRUE(r["cleanup_pending"]);
  EXPECT_EQ(r["reason"], "Collector cleanup pending: trace closure") << r.dump();
  EXPECT_TRUE(s->health()["cleanup_pending"]);
  EXPECT_EQ(stream_for(std::nullopt, kGamePid), s);  // left registered for the retries
}

TEST_F(StreamTest, ARegisteredStreamServesTheWindowWhileATimedCaptureHoldsTheLock) {
  // Another presenting game, captured by a timed run that holds the lock.
  sim::SimProcess other;
  other.name = "Other.exe";
  other.image_path = "C:\\Games\\Other\\Other.exe";
  const std::uint32_t other_pid = sim::add_process(sim().root(), other);
  ASSERT_TRUE(sim::set_frame_model(sim().root(), other_pid, sim::FrameModel{}));

  StreamPtr s = make();
  ASSERT_TRUE(s->start(permission())["started"]);
  // Two promises fix the order of the threads. The timed run sets `holding` once it waits on its
  // child with the lock held, and then blocks on `served`; the test takes its window from the
  // stream in between.
  std::promise<void> served;
  std::promise<bool> holding;
  std::string timed_reason;
  std::thread timed([&] {
    CaptureRuntime rt = testing::fast_runtime(clock_);
    // A game the catalog does not know, assessed clean.
    rt.policy = [](const std::optional<std::string>& name, const Json& pid) {
      return observe::capture_policy_for_target(name, pid, [](std::string_view, std::string_view) {
        return Json{{"scope", "game"},
                    {"detected", Json::array()},
                    {"kernel_anticheat", false},
                    {"assessment_complete", true},
                    {"assessed_at", monotonic_seconds()}};
      });
    };
    // The original wait is copied before it is replaced, as the new function ends by calling it.
    // Only the first wait signals, because setting a promise a second time throws.
    const auto wait = rt.wait_child;
    bool first = true;
    rt.wait_child = [&](const platform::ProcessHandle& child, double sec) {
      if (first) {
        first = false;
        holding.set_value(true);
        served.get_future().wait();
      }
      return wait(child, sec);
    };
    CaptureRequest rq;
    rq.seconds = 5;
    rq.process = "Other.exe";
    timed_reason = capture(rq, rt).reason;
    // If the capture returned without ever waiting on a child, nothing has been signalled yet.
    // Sending false here keeps the test thread from waiting forever.
    if (first) holding.set_value(false);
  });
  const bool held = holding.get_future().get();
  // A failed ASSERT returns from the test, and destroying a thread that can still be joined ends
  // the program. Joining first also makes `timed_reason` ready to read.
  if (!held) timed.join();
  ASSERT_TRUE(held) << timed_reason;

  CaptureRequest rq;
  rq.seconds = 5;
  rq.process = kGameName;
  const CaptureResult r = capture(rq, testing::fast_runtime(clock_));
  // The timed run must be released before the join, or both threads would wait on each other. The
  // checks on the result come after the join, so a failure cannot leave the thread running.
  served.set_value();
  timed.join();
  ASSERT_TRUE(r.captured) << r.reason;
  EXPECT_EQ(r.source, std::optional<std::string>("stream"));
  EXPECT_EQ(std::count(r.columns_available.begin(), r.columns_available.end(), "frame_type"), 0);
  for (const auto& [k, v] : r.metrics.items()) EXPECT_EQ(k.find("frame_type"), std::string::npos) << k;
  EXPECT_TRUE(s->stop(3.0)["stopped"]);
  EXPECT_TRUE(capture_files().empty());
}

TEST_F(StreamTest, AnUnhealthyRegisteredStreamRefusesTheWindow) {
  pmc::Faults f;
  f.foreign_pid = 4242;
  f.foreign_every = 5;
  pmc::set_faults(sim().root(), f);
  StreamPtr s = make();
  ASSERT_TRUE(s->start(permission())["started"]);
  ASSERT_TRUE(eventually([&] { return s->rows_foreign() > 0; }));
  CaptureRequest rq;
  rq.seconds = 5;
  rq.process = kGameName;
  // The registered stream has already received foreign rows, so the capture answers with a refusal
  // and does not use its rows. Nothing is left to clean up for the refused window.
  const CaptureResult r = capture(rq, testing::fast_runtime(clock_));
  EXPECT_EQ(r.reason, "The owned stream is unavailable or belongs to a different game identity.");
  EXPECT_EQ(r.cleanup_pending, std::optional<bool>(false));
}

// The whole process: the program's own capture code against the installed
// stand-in child, a timed window and then one served from a stream, and no
// capture file left anywhere on the machine.
TEST_F(StreamTest, WholeProcessATimedAndAStreamServedWindowLeaveNoCaptureFile) {
  CaptureRequest rq;
  rq.seconds = 5;
  rq.process = kGameName;
  // The same request is made twice. With no stream registered it runs the tool for a timed window;
  // once a stream is registered for the game, the second call is served from it under a new
  // capture id.
  const CaptureResult timed = capture(rq, testing::fast_runtime(clock_));
  ASSERT_TRUE(timed.captured) << timed.reason;
  EXPECT_EQ(timed.source, std::optional<std::string>("timed"));

  StreamPtr s = make();
  ASSERT_TRUE(s->start(permission())["started"]);
  const CaptureResult served = capture(rq, testing::fast_runtime(clock_));
  ASSERT_TRUE(served.captured) << served.reason;
  EXPECT_EQ(served.source, std::optional<std::string>("stream"));
  EXPECT_NE(served.capture_id, timed.capture_id);
  EXPECT_TRUE(s->stop(3.0)["stopped"]);

  EXPECT_TRUE(pending().empty());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sim().root()))
    if (e.path().filename().string().starts_with("__tavrin_pm_")) left.push_back(e.path().string());
  // front() would be invalid on an empty list, but the message after the check is evaluated only
  // when the check fails, and then there is at least one path to show.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace tavrin::capture
