#include "capture/presentmon_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "capture/frame_cell_texts.h"
#include "core/text.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// The length of the valid prefix of a UTF-8 sequence starting at s[0] (up to
// its full length `want`), and `want` itself; want 0 for a byte no sequence
// starts with.
std::pair<std::size_t, std::size_t> utf8_sequence(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  std::size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  std::size_t k = 1;
  while (k < want && k < n) {
    const unsigned char b = s[k];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return {k, want};
}

// The place of the first byte from `i` on that is not ASCII, or `n`: eight
// bytes at a time, as the tool's output is nearly all ASCII.
std::size_t ascii_run_end(const unsigned char* s, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (const std::uint64_t high = word & 0x8080808080808080ull; high != 0)
      return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Whether bytes are UTF-8, strictly, as valid_utf8 answers: the tool writes
// ASCII but for the names it reports, so ASCII is passed over 32 bytes at a
// time and only each run of other bytes is decoded (a run of them holds
// whole sequences, or is not UTF-8).
bool utf8_text(std::string_view bytes) {
  const auto* const s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 32 <= n) {
      std::uint64_t words[4];
      std::memcpy(words, s + i, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    i = ascii_run_end(s, i, n);
    if (i >= n) break;
    std::size_t end = i;
    while (end < n && s[end] >= 0x80) ++end;
    if (!platform::utf16::valid_utf8(bytes.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

std::optional<std::string_view> app_of(const FrameRecord& record) {
  const auto app = record.text(FrameKey::app);
  if (!app || app->empty()) return std::nullopt;
  return app;
}

}  // namespace

std::string_view encoding_name(StreamEncoding encoding) {
  switch (encoding) {
    case StreamEncoding::utf8_sig:
      return "utf-8-sig";
    case StreamEncoding::utf16le:
      return "utf-16-le";
    case StreamEncoding::utf16be:
      return "utf-16-be";
    case StreamEncoding::utf8:
      break;
  }
  return "utf-8";
}

// ---- StreamDecoder ----

void StreamDecoder::feed(std::string_view bytes, std::string& out) {
  if (!encoding_) {
    pending_.append(bytes);
    if (pending_.size() < 3) return;
    std::string data = std::move(pending_);
    pending_.clear();
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    std::size_t skip = 0;
    if (b(0) == 0xFF && b(1) == 0xFE) {
      encoding_ = StreamEncoding::utf16le;
      skip = 2;
    } else if (b(0) == 0xFE && b(1) == 0xFF) {
      encoding_ = StreamEncoding::utf16be;
      skip = 2;
    } else if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
      encoding_ = StreamEncoding::utf8_sig;
      skip = 3;
    } else {
      encoding_ = StreamEncoding::utf8;
    }
    decode(std::string_view(data).substr(skip), out, false);
    return;
  }
  if (pending_.empty()) {
    decode(bytes, out, false);
    return;
  }
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(bytes);
  decode(data, out, false);
}

void StreamDecoder::finish(std::string& out) {
  if (!encoding_) {
    pending_.clear();  // fewer than 3 bytes in all: no text
    return;
  }
  std::string data = std::move(pending_);
  pending_.clear();
  decode(data, out, true);
}

void StreamDecoder::decode(std::string_view bytes, std::string& out, bool last) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (*encoding_ == StreamEncoding::utf16le || *encoding_ == StreamEncoding::utf16be) {
    const bool le = *encoding_ == StreamEncoding::utf16le;
    const auto unit = [&](std::size_t i) -> char32_t {
      return le ? char32_t(s[i] | (s[i + 1] << 8)) : char32_t((s[i] << 8) | s[i + 1]);
    };
    std::size_t i = 0;
    while (i + 1 < n) {
      const char32_t u = unit(i);
      if (u < 0x80) {
        out.push_back(static_cast<char>(u));
        i += 2;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 3 >= n) {
          if (!last) break;  // its partner may come with the next block
          out.append(kReplacement);
          i += 2;
          continue;
        }
        const char32_t lo = unit(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          platform::utf16::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 4;
        } else {
          out.append(kReplacement);
          i += 2;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append(kReplacement);
        i += 2;
      } else {
        platform::utf16::append_utf8(out, u);
        i += 2;
      }
    }
    if (i < n) {
      if (last)
        out.append(kReplacement);
      else
        pending_.assign(bytes.substr(i));
    }
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    i = ascii_run_end(s, i, n);
    out.append(bytes.data() + run, i - run);
    if (i >= n) break;
    const auto [k, want] = utf8_sequence(s + i, n - i);
    if (want != 0 && k == want) {
      out.append(bytes.data() + i, k);
      i += k;
    } else if (want != 0 && i + k == n && !last) {
      pending_.assign(bytes.substr(i));  // cut by the block's end
      return;
    } else {
      out.append(kReplacement);
      i += std::max<std::size_t>(k, 1);
    }
  }
}

// ---- StreamTextReader ----

StreamTextReader::StreamTextReader(std::uint32_t pid, std::optional<std::string> process_name)
    : pid_(pid), process_name_(std::move(process_name)) {
  if (process_name_) *process_name_ = core::text::lower(*process_name_);
}

bool StreamTextReader::feed(std::string_view bytes, Sink& sink) {
  if (header_error_) return false;
  decoder_.feed(bytes, text_);
  lines(sink, false);
  return !header_error_;
}

void StreamTextReader::finish(Sink& sink) {
  if (header_error_) return;
  decoder_.finish(text_);
  lines(sink, true);
}

void StreamTextReader::lines(Sink& sink, bool last) {
  std::string_view rest(text_);
  std::size_t used = 0;
  while (!header_error_) {
    const std::size_t lf = rest.find('\n', used);
    if (lf == std::string_view::npos) break;
    line(rest.substr(used, lf - used), sink);
    used = lf + 1;
  }
  if (last || header_error_)
    text_.clear();  // an unfinished last line is discarded
  else
    text_.erase(0, used);
}

void StreamTextReader::line(std::string_view text, Sink& sink) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (blank_line(text)) return;
  if (!header_done_) {
    header_done_ = true;
    if (unclosed_quote(text)) {
      header_error_ = "unparseable header";
      return;
    }
    const auto& cells = splitter_.split(text);
    ResolvedHeader header = resolve_header(cells);
    if (!header.keys) {
      std::string list = "[";
      for (std::size_t i = 0; i < cells.size() && i < 6; ++i) {
        if (i) list += ", ";
        list += "'" + std::string(cells[i]) + "'";
      }
      header_error_ = "no frametime column in header: " + list + "]";
      return;
    }
    keys_ = std::move(header.keys);
    columns_ = header.columns_available;
    return;
  }
  FrameRecord record;
  if (unclosed_quote(text) || !read_record_line(keys_, text, splitter_, record) ||
      !record.integer(FrameKey::pid)) {
    sink.row(RowKind::malformed, record, {});
    return;
  }
  if (*record.integer(FrameKey::pid) != static_cast<std::int64_t>(pid_)) {
    sink.row(RowKind::foreign, record, {});
    return;
  }
  if (process_name_) {
    if (const auto app = app_of(record); app && !platform::winpath::iequals(*app, *process_name_)) {
      const std::string name = core::text::lower(*app);
      sink.row(RowKind::renamed, record, name);
      return;
    }
  }
  sink.row(RowKind::kept, record, {});
}

// ---- FrameRing ----

FrameRing::FrameRing(std::size_t max_rows) : max_rows_(std::max<std::size_t>(max_rows, 1)) {}

bool FrameRing::push(FrameRecord&& record, double ts, double arrival_mono) {
  record.ts = ts;
  record.arrival_mono = arrival_mono;
  const auto qpc = record.real(FrameKey::qpc_ms);
  const auto chain = record.text(FrameKey::swap_chain);
  std::lock_guard lock(lock_);
  bool evicted = false;
  record.stream_sequence = ++sequence_;
  if (count_ < max_rows_) {
    if (slots_.size() < max_rows_) {
      // The whole ring's room at once: only address space until rows are
      // written into it, and no row is ever moved to a bigger buffer.
      if (slots_.capacity() < max_rows_) slots_.reserve(max_rows_);
      slots_.push_back(std::move(record));
    } else
      slots_[(head_ + count_) % max_rows_] = std::move(record);
    ++count_;
  } else {
    slots_[head_] = std::move(record);
    head_ = head_ + 1 == max_rows_ ? 0 : head_ + 1;
    ++rows_dropped_;
    evicted = true;
  }
  // The next row's place was last written a ring ago and is long out of the
  // cache: ask for it now, so its lines are at hand when that row comes.
  const std::size_t next = count_ < max_rows_ ? count_ : head_;
  if (next < slots_.size()) {
    const char* const p = reinterpret_cast<const char*>(&slots_[next]);
    for (std::size_t offset = 0; offset < sizeof(FrameRecord); offset += 64)
      __builtin_prefetch(p + offset, 1);
  }
  ++rows_seen_;
  last_row_ts_ = ts;
  if (qpc) last_frame_qpc_ms_ = qpc;
  if (chain && !chain->empty()) {
    // Rows nearly always carry the chain of the row before.
    if (last_chain_ < chains_.size() && chains_[last_chain_].first == *chain) {
      ++chains_[last_chain_].second;
    } else {
      auto it =
          std::find_if(chains_.begin(), chains_.end(), [&](const auto& c) { return c.first == *chain; });
      if (it == chains_.end()) {
        chains_.emplace_back(std::string(*chain), 1);
        it = chains_.end() - 1;
      } else
        ++it->second;
      last_chain_ = static_cast<std::size_t>(it - chains_.begin());
    }
  }
  return evicted;
}

std::size_t FrameRing::rows_after(std::int64_t cursor, std::size_t limit) const {
  // Rows hold consecutive numbers, the newest `sequence_`: those after the
  // cursor are a suffix of the ring, found by arithmetic.
  if (cursor >= sequence_) return 0;
  const auto after =
      static_cast<std::uint64_t>(sequence_) - static_cast<std::uint64_t>(std::max<std::int64_t>(cursor, 0));
  return static_cast<std::size_t>(std::min<std::uint64_t>({after, count_, limit}));
}

CursorRead FrameRing::after_cursor(std::int64_t cursor, std::size_t limit) const {
  CursorRead read;
  read.cursor = cursor;
  // The answer's room is made, and its pages touched, before the lock is
  // taken: the lock then covers the copies alone. Rows after the cursor only
  // grow in number while the lock is away, so the room made may fall short
  // but never over-runs.
  std::size_t room;
  {
    std::lock_guard lock(lock_);
    room = rows_after(cursor, limit);
  }
  if (room == 0) return read;
  read.rows.resize(room);
  {
    std::lock_guard lock(lock_);
    const std::size_t n = rows_after(cursor, limit);
    if (n < room) read.rows.resize(n);  // (rows after a cursor never become fewer)
    std::size_t place = head_ + (count_ - n);
    if (place >= max_rows_) place -= max_rows_;
    const std::size_t filled = std::min(n, room);
    for (std::size_t i = 0; i < filled; ++i) {
      read.rows[i] = slots_[place];
      if (++place == max_rows_) place = 0;
    }
    if (n > filled) {
      read.rows.reserve(n);
      for (std::size_t i = filled; i < n; ++i) {
        read.rows.push_back(slots_[place]);
        if (++place == max_rows_) place = 0;
      }
    }
    read.cursor = sequence_;
  }
  read.dropped = std::max<std::int64_t>(0, *read.rows.front().stream_sequence - cursor - 1);
  return read;
}

std::vector<FrameRecord> FrameRing::since(std::optional<double> since_ts) const {
  std::lock_guard lock(lock_);
  std::vector<FrameRecord> out;
  for (std::size_t i = 0; i < count_; ++i) {
    const FrameRecord& r = at(i);
    if (!since_ts || (r.ts && *r.ts >= *since_ts)) out.push_back(r);
  }
  return out;
}

FrameRing::Stats FrameRing::stats() const {
  std::lock_guard lock(lock_);
  Stats s;
  s.sequence = sequence_;
  s.rows_seen = rows_seen_;
  s.rows_dropped = rows_dropped_;
  s.backlog = count_;
  s.last_row_ts = last_row_ts_;
  s.last_frame_qpc_ms = last_frame_qpc_ms_;
  s.swap_chains = chains_.size();
  std::int64_t best = 0;
  for (const auto& [chain, count] : chains_)
    if (count > best) {
      best = count;
      s.dominant_swap_chain = chain;
    }
  return s;
}

// ---- The capture's frames ----

void CaptureFrames::push_back(const FrameRecord& record) {
  window.push_back(record);
  qpc_ms.push_back(record.real(FrameKey::qpc_ms).value_or(std::numeric_limits<double>::quiet_NaN()));
}

Json CaptureFrames::event_clock(const std::optional<std::string>& chain) const {
  // A row of the chain without a qpc time makes the clock unavailable, as no
  // rows at all do.
  const auto unavailable = [] { return event_clock_diagnostic(std::span<const double>()); };
  if (!chain) {
    for (const double q : qpc_ms)
      if (std::isnan(q)) return unavailable();
    return event_clock_diagnostic(std::span<const double>(qpc_ms));
  }
  constexpr std::size_t kChain = 0;  // the swap chain's place among the window's texts
  static_assert(FrameWindow::kTexts[kChain] == FrameKey::swap_chain);
  const auto place = window.text(kChain).find(*chain);
  if (!place) return unavailable();
  // The diagnostic reads of the chain's stamps whether each is a stamp,
  // whether they never go back, the first and the last: one pass keeps
  // those (and one step back, where there is one) instead of a copy of
  // every stamp, and the diagnostic is taken of the stamps that give the
  // same answer: the first, the step back, the last.
  const std::span<const std::uint32_t> valued = window.valued();
  const std::uint32_t bit = 1u << static_cast<unsigned>(FrameKey::swap_chain);
  std::size_t count = 0;
  bool complete = true;
  double first = 0, last = 0;
  std::optional<std::pair<double, double>> back;  // a stamp and the lower one after it
  window.with_text_rows(kChain, [&](const auto* places) {
    if (!places) return;
    for (std::size_t row = 0; row < valued.size(); ++row) {
      if (!(valued[row] & bit) || places[row] != *place) continue;
      const double q = qpc_ms[row];
      if (!(std::isfinite(q) && q >= 0)) {
        complete = false;
        return;
      }
      if (count == 0)
        first = q;
      else if (q < last && !back)
        back.emplace(last, q);
      last = q;
      ++count;
    }
  });
  if (!complete || count == 0) return unavailable();
  std::array<double, 4> stamps{first};
  std::size_t n = 1;
  if (back) {
    stamps[n++] = back->first;
    stamps[n++] = back->second;
  }
  if (count > 1) stamps[n++] = last;
  return event_clock_diagnostic(std::span<const double>(stamps.data(), n));
}

TimedFramesReader::TimedFramesReader(std::uint32_t pid, std::string_view name, std::size_t max_rows,
                                     std::size_t rows_hint)
    : pid_(pid), name_(name), max_rows_(max_rows), rows_hint_(std::min(rows_hint, max_rows)) {}

void TimedFramesReader::fail(TimedReadOutcome outcome) {
  failed_ = outcome;
  read_.frames = CaptureFrames();  // the columns read stay, as the record read's do
}

void TimedFramesReader::feed(std::string_view piece) {
  if (!utf8_) return;
  if (!started_) {
    if (piece.empty()) return;
    started_ = true;
    if (piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
  }
  // Bytes that are not UTF-8 anywhere refuse the file before any other
  // fault, so what follows a refused row is still checked. A row's bytes are
  // seen to be ASCII as its cells are found (nearly every line of the
  // tool's); only a line not seen so is checked on its own (a line end is
  // never inside a UTF-8 sequence, so the lines are UTF-8 when the piece is).
  const auto rest_utf8 = [&](std::string_view rest) {
    if (!utf8_text(rest)) utf8_ = false;
  };
  if (failed_) return rest_utf8(piece);
  if (!plan_) {
    const auto header_line = next_line(piece);
    if (!header_line) return;  // the mark alone so far
    if (!utf8_text(*header_line)) {
      utf8_ = false;
      return;
    }
    ResolvedHeader header;
    if (!unclosed_quote(*header_line)) header = resolve_header(splitter_.split(*header_line));
    if (!header.keys) {
      fail(TimedReadOutcome::no_header);
      return rest_utf8(piece);
    }
    read_.columns_available = header.columns_available;
    plan_.emplace(header.keys);
    // Room made is only address space until rows are written into it.
    read_.frames.window.reserve(rows_hint_);
    read_.frames.qpc_ms.reserve(rows_hint_);
  }
  CaptureFrames& frames = read_.frames;
  while (!piece.empty()) {
    if (frames.size() >= max_rows_) {
      fail(TimedReadOutcome::over_budget);
      return rest_utf8(piece);
    }
    // The line and what follows it (next_line's split, made here: it is
    // every row's).
    const auto* const feed = static_cast<const char*>(std::memchr(piece.data(), '\n', piece.size()));
    const std::size_t length = feed ? static_cast<std::size_t>(feed - piece.data()) : piece.size();
    const std::string_view line = piece.substr(0, length);
    piece.remove_prefix(feed ? length + 1 : length);
    const bool frame = frames.window.read_line(*plan_, line, splitter_, checks_);
    if (!checks_.ascii && !utf8_text(line)) {
      utf8_ = false;
      return;
    }
    // A row that is no frame, holds an unclosed quote (only a line the
    // splitter read can), or is not the process's refuses the whole file.
    if (!frame || (checks_.split && unclosed_quote(line)) || !checks_.pid ||
        *checks_.pid != static_cast<std::int64_t>(pid_) ||
        (checks_.app && !checks_.app->empty() && !frame_cell_texts::same_text(*checks_.app, name_) &&
         !platform::winpath::iequals(*checks_.app, name_))) {
      fail(TimedReadOutcome::malformed);
      return rest_utf8(piece);
    }
    frames.qpc_ms.push_back(checks_.qpc_ms.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
}

TimedFrames TimedFramesReader::finish() {
  TimedFrames read = std::move(read_);
  read_ = TimedFrames();
  if (!utf8_) {
    read = TimedFrames();
    read.outcome = TimedReadOutcome::not_utf8;
  } else if (failed_) {
    read.outcome = *failed_;
  } else if (!plan_) {
    read.outcome = TimedReadOutcome::no_header;
  }
  return read;
}

TimedFrames read_timed_frames(std::string_view bytes, std::uint32_t pid, std::string_view name,
                              std::size_t max_rows) {
  TimedFramesReader reader(pid, name, max_rows, bytes.size() / 100 + 1);
  reader.feed(bytes);
  return reader.finish();
}

}  // namespace tavrin::capture
