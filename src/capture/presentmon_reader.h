// The frame-capture tool's output as the two capture paths read it, without a
// pipe, a thread, a clock or a file: the live stream's incremental reader
// (decoder chosen from the first bytes, undecodable bytes replaced, lines
// split, header resolved, rows converted and classified), the bounded ring its
// rows are kept in with the cursor its consumers read by, and the timed
// capture's strict read of a finished output file. Bad bytes never make the
// stream's reader raise; the timed read fails the whole window instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/csv_record.h"
#include "capture/presentmon.h"

namespace tavrin::capture {

// A window, and the default ring, hold at most this many rows.
inline constexpr std::size_t STREAM_MAX_ROWS = 20000;
// The tool's output is read in blocks of this many bytes.
inline constexpr std::size_t STREAM_READ_BLOCK = 4096;
// after_cursor's default limit.
inline constexpr std::size_t AFTER_CURSOR_LIMIT = 5000;

enum class StreamEncoding : std::uint8_t { utf8, utf8_sig, utf16le, utf16be };
// "utf-8", "utf-8-sig", "utf-16-le", "utf-16-be".
std::string_view encoding_name(StreamEncoding encoding);

// Bytes of the tool's output to UTF-8 text, block by block. The decoder is
// chosen once at least 3 bytes have arrived (or at the end): FF FE or FE FF
// gives UTF-16 in the mark's byte order, EF BB BF UTF-8 with the mark
// skipped, anything else UTF-8. Every undecodable byte or unit becomes
// U+FFFD; a sequence cut by a block boundary is completed by the next block.
class StreamDecoder {
 public:
  // Appends the text of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out);
  // The end of the output: a cut sequence left over is replaced. Fewer than
  // 3 bytes in all decode to nothing.
  void finish(std::string& out);
  std::optional<StreamEncoding> encoding() const { return encoding_; }

 private:
  void decode(std::string_view bytes, std::string& out, bool last);
  std::optional<StreamEncoding> encoding_;
  std::string pending_;
};

// What one data line of the stream was.
enum class RowKind : std::uint8_t { kept, malformed, foreign, renamed };

// The stream's text path: decoded text to lines, the header, and each later
// line to a record of the stream's process. Lines end at LF with one CR
// before it dropped; blank lines are skipped; an unfinished last line waits
// for the next block and is discarded at the end.
class StreamTextReader {
 public:
  // Called for every data line; `record` is the converted row when `kind` is
  // kept, and the renamed application name is `app` when it is renamed.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void row(RowKind kind, FrameRecord& record, std::string_view app) = 0;
  };

  // `process_name`: the lower-cased image name rows must carry (when known).
  StreamTextReader(std::uint32_t pid, std::optional<std::string> process_name);

  // Feeds one block of raw output. False once the reader has ended (a header
  // error); nothing more is read then.
  bool feed(std::string_view bytes, Sink& sink);
  // The end of the output.
  void finish(Sink& sink);

  bool header_done() const { return header_done_; }
  const std::optional<std::string>& header_error() const { return header_error_; }
  ColumnSet columns_available() const { return columns_; }
  std::optional<StreamEncoding> encoding() const { return decoder_.encoding(); }

 private:
  void lines(Sink& sink, bool last);
  void line(std::string_view text, Sink& sink);

  std::uint32_t pid_;
  std::optional<std::string> process_name_;
  StreamDecoder decoder_;
  std::string text_;  // decoded text not yet split
  CsvRecordSplitter splitter_;
  bool header_done_ = false;
  std::optional<std::string> header_error_;
  std::optional<HeaderKeys> keys_;
  ColumnSet columns_;
};

// The rows a cursor read answers, oldest first, with the newest sequence
// returned (or the cursor given) and how many rows between the cursor and the
// first one returned were lost.
struct CursorRead {
  std::vector<FrameRecord> rows;
  std::int64_t cursor = 0;
  std::int64_t dropped = 0;
};

// The bounded ring of a stream's rows, oldest evicted first, each given the
// next row number (`stream_sequence`, from 1). Thread-safe; its lock is held
// only for copies and appends and is taken with no other lock held.
class FrameRing {
 public:
  explicit FrameRing(std::size_t max_rows = STREAM_MAX_ROWS);

  // Stamps and appends a row; answers whether a full ring evicted its oldest.
  bool push(FrameRecord&& record, double ts, double arrival_mono);
  CursorRead after_cursor(std::int64_t cursor = 0, std::size_t limit = AFTER_CURSOR_LIMIT) const;
  // Rows whose `ts` is at least `since_ts`, oldest first.
  std::vector<FrameRecord> since(std::optional<double> since_ts) const;

  struct Stats {
    std::int64_t sequence = 0;  // the last row number handed out
    std::int64_t rows_seen = 0;
    std::int64_t rows_dropped = 0;
    std::size_t backlog = 0;
    std::optional<double> last_row_ts;
    std::optional<double> last_frame_qpc_ms;
    std::size_t swap_chains = 0;
    std::optional<std::string> dominant_swap_chain;
  };
  Stats stats() const;
  std::size_t max_rows() const { return max_rows_; }

 private:
  // The i-th oldest row (i below count_).
  const FrameRecord& at(std::size_t i) const { return slots_[(head_ + i) % max_rows_]; }
  // How many rows after_cursor(cursor, limit) answers (the lock held).
  std::size_t rows_after(std::int64_t cursor, std::size_t limit) const;

  std::size_t max_rows_;
  mutable std::mutex lock_;
  // A circular buffer: an evicted row's place takes the new row, so a full
  // ring allocates nothing more.
  std::vector<FrameRecord> slots_;
  std::size_t head_ = 0;   // the oldest row's place
  std::size_t count_ = 0;  // rows held
  std::int64_t sequence_ = 0;
  std::int64_t rows_seen_ = 0;
  std::int64_t rows_dropped_ = 0;
  std::optional<double> last_row_ts_;
  std::optional<double> last_frame_qpc_ms_;
  // Swap chain -> rows, in first-seen order (few chains per stream).
  std::vector<std::pair<std::string, std::int64_t>> chains_;
  std::size_t last_chain_ = 0;  // the place of the chain counted last
};

// How a timed run's output file read.
enum class TimedReadOutcome : std::uint8_t { ok, not_utf8, no_header, malformed, over_budget };

// A capture's rows as its statistics read them, with what its publication
// needs beside them: each row's qpc time, NaN where the row holds none.
struct CaptureFrames {
  FrameWindow window;
  std::vector<double> qpc_ms;

  void push_back(const FrameRecord& record);
  std::size_t size() const { return window.size(); }
  // event_clock_diagnostic of the qpc times of the rows of `chain` (every
  // row when nullopt), as it answers for those rows' records: a row of them
  // without a qpc time makes the clock unavailable.
  Json event_clock(const std::optional<std::string>& chain) const;
};

struct TimedFrames {
  TimedReadOutcome outcome = TimedReadOutcome::ok;
  ColumnSet columns_available;
  CaptureFrames frames;  // empty unless the read is ok
};

// The strict read of a timed run's file: UTF-8 with an optional mark (an
// undecodable byte anywhere refuses it), the first line the header, every
// later line (blank ones included) a record of `pid` whose non-empty
// application equals `name` case-insensitively, at most `max_rows` of them.
// Read straight into a window: each row's cells of the window's keys and of
// the checks, nothing else. Fed the file whole, or in pieces that each end at
// a line end (but the last): a reader that needs no room for the whole file.
// A refused row ends the reading of rows, but every later piece is still
// checked as UTF-8, as an undecodable byte anywhere refuses the file first.
class TimedFramesReader {
 public:
  // `rows_hint`: the rows room is made for at once (no more than `max_rows`).
  TimedFramesReader(std::uint32_t pid, std::string_view name, std::size_t max_rows = STREAM_MAX_ROWS,
                    std::size_t rows_hint = 0);
  void feed(std::string_view piece);
  TimedFrames finish();

 private:
  void fail(TimedReadOutcome outcome);

  std::uint32_t pid_;
  std::string name_;
  std::size_t max_rows_;
  std::size_t rows_hint_;
  bool started_ = false;  // a byte was fed (a mark is looked for there)
  bool utf8_ = true;
  std::optional<TimedReadOutcome> failed_;
  std::optional<FrameWindow::RowPlan> plan_;  // once the header is read
  CsvRecordSplitter splitter_;
  FrameWindow::RowChecks checks_;
  TimedFrames read_;
};

// The file whole through TimedFramesReader.
TimedFrames read_timed_frames(std::string_view bytes, std::uint32_t pid, std::string_view name,
                              std::size_t max_rows = STREAM_MAX_ROWS);

}  // namespace tavrin::capture
