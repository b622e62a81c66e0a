// The frame-capture tool's CSV, one line at a time: lines end at LF (a CR
// before it is dropped), cells are separated by commas, and a cell that begins
// with a double quote runs to the next lone quote, "" standing for one quote
// and commas inside kept. What follows a closing quote up to the next comma
// stays part of the cell, and a quote anywhere else is an ordinary character,
// so no line is refused: a line whose cells do not line up with the header is
// for the caller to reject. A quoted cell does not continue onto the next line.
//
// Bytes are taken as they are; decoding the tool's output (a byte-order mark,
// UTF-16) is the reader's part. Nothing here calls the platform.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::capture {

// The next line of `text` without its LF, `text` moved past it; nullopt once
// `text` is empty (a text that ends with LF has no empty last line).
std::optional<std::string_view> next_line(std::string_view& text);

// The place of the first comma of `line` from `i` on, or its size (inline:
// every cell of every row goes through it). Cells are short (a number, a
// name), so eight bytes are tested at a time in a word rather than handed to
// a search routine cell by cell.
inline std::size_t next_comma(std::string_view line, std::size_t i) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte of a word comes first");
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  constexpr std::uint64_t kCommas = kOnes * static_cast<unsigned char>(',');
  const char* const data = line.data();
  const std::size_t n = line.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t x = word ^ kCommas;  // a comma's byte is 0 here
    // The lowest byte flagged is the first comma: a byte borrows from the
    // next only where it, or one below it, is 0.
    const std::uint64_t zeros = (x - kOnes) & ~x & kHighs;
    if (zeros != 0) return i + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
  }
  while (i < n && data[i] != ',') ++i;
  return i;
}

// The commas of one line, found in order sixteen bytes at a time (SSE2; a
// word at a time through next_comma elsewhere), and whether the line holds a
// double quote among the bytes looked at so far: a reader that finds its
// cells this way hands a line with a quote to the splitter instead.
class CommaFinder {
 public:
  explicit CommaFinder(std::string_view line) : data_(line.data()), size_(line.size()) {
#if defined(__SSE2__)
    if (size_ > 0) load(0);
#endif
  }
  // The place of the next comma, or the line's size once there is none.
  std::size_t next() {
#if defined(__SSE2__)
    while (commas_ == 0) {
      base_ += 16;
      if (base_ >= size_) return size_;
      load(base_);
    }
    const std::size_t at = base_ + static_cast<std::size_t>(std::countr_zero(commas_));
    commas_ &= commas_ - 1;
    return at;
#else
    if (from_ > size_) return size_;
    const std::size_t at = next_comma({data_, size_}, from_);
    quoted_ |= std::string_view(data_ + from_, at - from_).find('"') != std::string_view::npos;
    from_ = at + 1;
    return at;
#endif
  }
  bool quoted() const { return quoted_; }

 private:
#if defined(__SSE2__)
  void load(std::size_t at) {
    __m128i chunk;
    unsigned skip = 0;  // bytes of the chunk before `at`
    if (at + 16 <= size_) {
      chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + at));
    } else if (size_ >= 16) {
      // The line's last sixteen bytes, of which those before `at` are passed over.
      chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + size_ - 16));
      skip = static_cast<unsigned>(at - (size_ - 16));
    } else {
      // A short line's bytes, and nothing beyond them.
      alignas(16) char tail[16] = {};
      std::memcpy(tail, data_ + at, size_ - at);
      chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    const auto bytes = [&](char c) {
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)))) >> skip;
    };
    commas_ = bytes(',');
    quoted_ |= bytes('"') != 0;
  }
  std::size_t base_ = 0;
  std::uint32_t commas_ = 0;
#else
  std::size_t from_ = 0;
#endif
  const char* data_;
  std::size_t size_;
  bool quoted_ = false;
};

// Splits lines into cells, reusing its buffers from line to line.
class CsvRecordSplitter {
 public:
  // The cells of `line` (one trailing CR dropped); an empty line has none.
  // The views stay valid until the next call and while `line` lives.
  const std::vector<std::string_view>& split(std::string_view line);

 private:
  std::vector<std::string_view> cells_;
  std::string unquoted_;  // the unquoted text of quoted cells, never reallocated during a split
};

// The cells of one line as strings.
std::vector<std::string> split_csv_record(std::string_view line);

}  // namespace tavrin::capture
