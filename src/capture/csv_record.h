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

// True when a cell of `line` that opens with a double quote never finds its
// closing one: the readers take such a line for no record at all.
bool unclosed_quote(std::string_view line);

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

// Where the cells of a line lie when it is split at every comma (quotes are
// not taken apart, only noticed): `bounds[0]` is ~0u, `bounds[k]` for k from
// 1 to cells - 1 the place of the k-th comma and `bounds[cells]` the line's
// size, so that cell k runs from bounds[k] + 1 (in 32-bit arithmetic) to
// bounds[k + 1]. The commas of sixty-four bytes at a time are found together
// and their places written out in one go, which is cheaper than finding each
// cell's end on its own when most of the cells of a line are wanted.
struct LineCells {
  std::size_t cells = 0;  // the line's cells (meaningful when not `more`)
  bool quoted = false;    // a double quote among the bytes looked at
  bool ascii = false;     // every byte looked at seen to be ASCII (false: not known)
  bool more = false;      // more than `most` cells: the bytes past the last block looked at were not
};

// The bits set in a word, counted in the word itself: without the processor's
// own count (not among the instructions every x86-64 has) std::popcount is a
// library call.
constexpr std::ptrdiff_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::ptrdiff_t>((x * 0x0101010101010101ull) >> 56);
}

#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
// POPCNT and BMI1 (every x86-64 processor of the last decade has them, but the
// baseline does not): a caller compiled for them asks find_cells for the
// instructions, where kHasBitOps says the processor has them.
#define TAVRIN_CELL_BIT_OPS 1
inline const bool kHasBitOps = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}();
#else
inline constexpr bool kHasBitOps = false;
#endif

// The cells of `line`, which is not empty, shorter than 2^32 - 1 bytes and
// holds no line end; at most `most` (at least 1) cells are placed, and
// `bounds` has room for `most` + 16 places (the places of a block are written
// eight at a time, some past the last comma). With `kBitOps` the caller is
// compiled for a processor with POPCNT and BMI1 (see kHasBitOps): the commas
// are counted in one instruction, and each is placed by a count of trailing
// zeros that is defined at zero and a lowest-bit clear of one instruction
// each, where the baseline takes a dozen for the count and three for each
// place.
template <bool kBitOps = false>
[[gnu::always_inline]] inline LineCells find_cells(std::string_view line, std::size_t most,
                                                   std::uint32_t* bounds) {
  LineCells out;
  const char* const data = line.data();
  const std::size_t n = line.size();
  bounds[0] = ~std::uint32_t{0};
  std::uint32_t* at = bounds + 1;
  std::uint32_t* const end = bounds + most;  // the commas' room ends where the last bound goes
#if defined(__SSE2__)
  const __m128i commas_of = _mm_set1_epi8(',');
  const __m128i quotes_of = _mm_set1_epi8('"');
  __m128i high = _mm_setzero_si128();    // a byte at or over 0x80 among those looked at: its top bit
  __m128i quotes = _mm_setzero_si128();  // a quote among them: all bits of its byte
  for (std::size_t base = 0; base < n; base += 64) {
    std::uint64_t commas = 0;
    const auto add = [&](__m128i chunk, unsigned drop, std::size_t offset) {
      const auto c = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, commas_of))) >> drop;
      // Quotes and the bytes' own high bits are only gathered (a quote or a
      // high byte anywhere is all that is asked): the bytes dropped were
      // looked at before, and a short line's room past its end holds zeros.
      quotes = _mm_or_si128(quotes, _mm_cmpeq_epi8(chunk, quotes_of));
      high = _mm_or_si128(high, chunk);
      commas |= static_cast<std::uint64_t>(c) << offset;
    };
    const std::size_t left = n - base;
    if (left >= 64) {
      for (std::size_t offset = 0; offset < 64; offset += 16)
        add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base + offset)), 0, offset);
    } else {
      for (std::size_t offset = 0; offset < left; offset += 16) {
        if (offset + 16 <= left) {
          add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base + offset)), 0, offset);
        } else if (n >= 16) {
          // The line's last sixteen bytes, of which those already looked at are dropped.
          add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + n - 16)),
              static_cast<unsigned>(16 - (left - offset)), offset);
        } else {
          // A short line's bytes, and nothing beyond them.
          alignas(16) char tail[16] = {};
          std::memcpy(tail, data + base + offset, left - offset);
          add(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)), 0, offset);
        }
      }
    }
    std::ptrdiff_t count = 0;
#if defined(TAVRIN_CELL_BIT_OPS)
    if constexpr (kBitOps)
      count = __builtin_popcountll(commas);
    else
#endif
      count = bits_set(commas);
    if (count > end - at) {
      out.quoted = _mm_movemask_epi8(quotes) != 0;
      out.more = true;
      return out;
    }
    // Eight places at a time, whether or not the block holds that many
    // commas: a loop that stops at the last comma mispredicts its end in
    // nearly every block. Bit 63 keeps the lowest bit defined once the
    // commas run out; it changes no place of a comma.
    std::uint32_t* const stop = at + count;
    const auto place = static_cast<std::uint32_t>(base);
    for (; at < stop; at += 8) {
#pragma GCC unroll 8
      for (std::size_t i = 0; i < 8; ++i) {
#if defined(TAVRIN_CELL_BIT_OPS)
        if constexpr (kBitOps)
          // One TZCNT, which answers 64 for no bit (a place past the line,
          // never read), as countr_zero does.
          at[i] = place + static_cast<std::uint32_t>(std::countr_zero(commas));
        else
#endif
          at[i] = place + static_cast<std::uint32_t>(std::countr_zero(commas | (std::uint64_t{1} << 63)));
        commas &= commas - 1;
      }
    }
    at = stop;
  }
  out.quoted = _mm_movemask_epi8(quotes) != 0;
  out.ascii = _mm_movemask_epi8(high) == 0;
#else
  for (std::size_t from = 0;;) {
    const std::size_t comma = next_comma(line, from);
    out.quoted |= std::string_view(data + from, comma - from).find('"') != std::string_view::npos;
    if (comma == n) break;
    if (at == end) {
      out.more = true;
      return out;
    }
    *at++ = static_cast<std::uint32_t>(comma);
    from = comma + 1;
  }
#endif
  *at = static_cast<std::uint32_t>(n);
  out.cells = static_cast<std::size_t>(at - bounds);
  return out;
}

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
