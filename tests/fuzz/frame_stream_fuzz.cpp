// The frame-capture tool's bytes as both capture paths read them. The live
// stream's reader gets the input cut into reads of the sizes its first bytes
// give (decoder chosen from the first 3 bytes, undecodable bytes replaced,
// lines split, rows converted, the ring and its cursor); the timed capture's
// strict read gets the same bytes whole. Nothing raises; a cursor read never
// answers more rows than the ring holds, nor a cursor that goes backwards;
// the strict read refuses exactly the inputs that are not valid UTF-8 (after
// a mark); it never keeps more rows than its budget without failing; and the
// timed capture's read into a window answers as the read into records does.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/presentmon_reader.h"
#include "core/json_text.h"
#include "frame_records.h"
#include "fuzz_support.h"
#include "support/timed_reference.h"
#include "tavrin/platform/utf16.h"

namespace cap = tavrin::capture;
namespace ref = tavrin::testing;
using tavrin::fuzz::check;

namespace {

constexpr std::uint32_t kPid = 10;
constexpr std::size_t kRing = 16;
constexpr std::size_t kBudget = 32;

struct IntoRing : cap::StreamTextReader::Sink {
  cap::FrameRing ring{kRing};
  std::int64_t cursor = 0;
  std::int64_t kept = 0;
  void row(cap::RowKind kind, cap::FrameRecord& record, std::string_view) override {
    if (kind != cap::RowKind::kept) return;
    ++kept;
    ring.push(std::move(record), 1.0, 2.0);
    if (kept % 3 == 0) read(kept % 2 ? 5 : cap::AFTER_CURSOR_LIMIT);
  }
  void read(std::size_t limit) {
    const cap::CursorRead r = ring.after_cursor(cursor, limit);
    check(r.rows.size() <= kRing && r.rows.size() <= limit, "a cursor read answers at most the ring");
    check(r.cursor >= cursor, "the cursor never goes backwards");
    check(r.dropped >= 0, "dropped rows are never negative");
    for (std::size_t i = 1; i < r.rows.size(); ++i)
      check(*r.rows[i].stream_sequence == *r.rows[i - 1].stream_sequence + 1,
            "rows come oldest first, in order");
    cursor = r.cursor;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t read_size = 1 + data[0] % 64;  // the pipe's read sizes
  const std::string_view bytes = tavrin::fuzz::as_text(data + 1, size - 1);

  cap::StreamTextReader reader(kPid, std::string("skylinerally.exe"));
  IntoRing sink;
  for (std::size_t i = 0; i < bytes.size(); i += read_size)
    if (!reader.feed(bytes.substr(i, read_size), sink)) break;
  reader.finish(sink);
  sink.read(cap::AFTER_CURSOR_LIMIT);
  check(sink.ring.stats().rows_seen == sink.kept, "every kept row reached the ring");

  // Decoding alone, in other reads: never raises, always valid UTF-8.
  cap::StreamDecoder decoder;
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += read_size + 1)
    decoder.feed(bytes.substr(i, read_size + 1), text);
  decoder.finish(text);
  check(tavrin::platform::utf16::valid_utf8(text), "the decoder answers valid UTF-8", text);

  // A line converted as its cells are found reads as its split cells read.
  {
    std::string_view lines = text;
    cap::CsvRecordSplitter splitter, own;
    const auto header_line = cap::next_line(lines);
    const auto keys = header_line ? cap::resolve_header(splitter.split(*header_line)).keys : std::nullopt;
    while (const auto line = cap::next_line(lines)) {
      const auto expected = cap::record_from_cells(keys, splitter.split(*line));
      cap::FrameRecord record;
      const bool read = cap::read_record_line(keys, *line, own, record);
      check(read == expected.has_value(), "a line reads as its cells read", *line);
      if (read) check(tavrin::fuzz::same_record(record, *expected), "a line's record is its cells'", *line);
    }
  }

  const ref::TimedRead timed = ref::read_timed_output(bytes, kPid, "skylinerally.exe", kBudget);
  std::string_view body = bytes;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const bool valid = tavrin::platform::utf16::valid_utf8(body);
  check((timed.outcome == cap::TimedReadOutcome::not_utf8) == !valid,
        "the strict read refuses exactly bad UTF-8");
  check(timed.records.size() <= kBudget, "the strict read keeps at most its budget");
  if (timed.outcome != cap::TimedReadOutcome::ok)
    check(timed.records.empty(), "a refused read keeps no rows");

  // The timed capture's own read, into a window, answers as the read into
  // records does: the outcome, the columns, and for a good file the
  // published statistics and event-clock diagnostic, digit for digit.
  const cap::TimedFrames frames = cap::read_timed_frames(bytes, kPid, "skylinerally.exe", kBudget);
  check(frames.outcome == timed.outcome, "the window read's outcome is the record read's");
  check(frames.frames.size() == timed.records.size() && frames.frames.qpc_ms.size() == frames.frames.size(),
        "the window read keeps the record read's rows");
  check(frames.columns_available.names() == timed.columns_available.names(),
        "the window read's columns are the record read's");
  if (timed.outcome == cap::TimedReadOutcome::ok) {
    const cap::Json target = data[0] % 3 == 0 ? cap::Json() : cap::Json(30 + data[0] % 120);
    const auto chain = cap::dominant_swap_chain(timed.records);
    check(frames.frames.window.dominant_swap_chain() == chain, "the window's chain is the records'");
    cap::FrameMetrics expected = cap::stream_metrics(timed.records, timed.columns_available, chain, target);
    expected["event_clock_diagnostic"] = cap::event_clock_diagnostic(ref::qpc_rows(timed.records, chain));
    cap::FrameMetrics got = frames.frames.window.metrics(frames.columns_available, chain, target);
    got["event_clock_diagnostic"] = frames.frames.event_clock(chain);
    check(tavrin::core::dump_json(got).text == tavrin::core::dump_json(expected).text,
          "the window read publishes the record read's statistics");
  }
  return 0;
}
