// The passes a frame window's statistics make over its columns
// (presentmon_frames.cpp), four rows at a time in 16-byte vectors: two
// doubles, or four 32-bit key sets (GCC and Clang vector types; SSE2 on
// x86-64, plain code elsewhere); a few have an AVX-512 form, taken where the
// processor has it (the scaled columns' whole-number passes, the frame
// times' bands).
//
// A row counts in a column when its keys (FrameRecord::valued_keys, one set
// by row) hold the column's bit. The vectors test, mask, count and keep
// extremes, which no order of work changes; every sum is still added value by
// value in row order, as a plain loop adds it, so the figures are the same
// to the last bit. The rows short of a whole block go through the same code
// as a block whose missing rows hold no key.
//
// A pass that keeps values writes each row's value to the next free place of
// its list whether it keeps it or not (and moves on only when it does), so a
// list needs kSlack places beyond the most values it can keep.
//
// Internal to the capture library: pure, no platform call.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/frame_cell_numbers.h"
#include "capture/order_statistics.h"
#include "core/number_format.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::capture::window_passes {

using order_statistics::Band;

using Doubles = double __attribute__((vector_size(16)));
using Lanes = std::int64_t __attribute__((vector_size(16)));  // per double: every bit set, or none
using Words = std::uint32_t __attribute__((vector_size(16)));
using WordLanes = std::int32_t __attribute__((vector_size(16)));

// The count two lanes of counters hold between them.
inline std::size_t lane_total(Lanes v) { return static_cast<std::size_t>(v[0] + v[1]); }

inline constexpr std::size_t kBlock = 4;
inline constexpr std::size_t kSlack = 8;  // a block, or an AVX-512 pass's step of doubles

template <class V>
[[gnu::always_inline]] inline Lanes lanes(V v) {
  return std::bit_cast<Lanes>(v);
}
// Loads through SSE2's own unaligned loads: a vector filled by memcpy is
// kept in memory, and every lane read or comparison of it reloads it.
[[gnu::always_inline]] inline Doubles load_doubles(const double* p) {
#if defined(__SSE2__)
  return (Doubles)_mm_loadu_pd(p);
#else
  Doubles v;
  std::memcpy(&v, p, sizeof v);
  return v;
#endif
}
[[gnu::always_inline]] inline Words load_words(const std::uint32_t* p) {
#if defined(__SSE2__)
  return (Words)_mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
  Words v;
  std::memcpy(&v, p, sizeof v);
  return v;
#endif
}
// Four places a byte each, widened to four words.
[[gnu::always_inline]] inline Words load_words(const std::uint8_t* p) {
#if defined(__SSE2__)
  std::int32_t four;
  std::memcpy(&four, p, sizeof four);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(four);
  return (Words)_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
#else
  return Words{p[0], p[1], p[2], p[3]};
#endif
}
[[gnu::always_inline]] inline Lanes load_lanes(const std::int64_t* p) {
#if defined(__SSE2__)
  return (Lanes)_mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
#endif
}
// v where m is set, +0 elsewhere.
[[gnu::always_inline]] inline Doubles masked(Lanes m, Doubles v) {
  return std::bit_cast<Doubles>(m & lanes(v));
}
// a where m is set, b elsewhere.
[[gnu::always_inline]] inline Doubles blend(Lanes m, Doubles a, Doubles b) {
  return std::bit_cast<Doubles>((m & lanes(a)) | (~m & lanes(b)));
}
// Lane by lane comparisons, as masks. (SSE2's own: GCC turns a vector
// comparison combined with a mask into per-lane selects.)
#if defined(__SSE2__)
[[gnu::always_inline]] inline __m128d m128(Doubles v) { return std::bit_cast<__m128d>(v); }
[[gnu::always_inline]] inline Lanes less(Doubles a, Doubles b) {
  return lanes(_mm_cmplt_pd(m128(a), m128(b)));
}
[[gnu::always_inline]] inline Lanes less_equal(Doubles a, Doubles b) {
  return lanes(_mm_cmple_pd(m128(a), m128(b)));
}
// Lane by lane a < b ? a : b and b < a ? a : b: b where a and b compare
// equal or either is NaN (SSE2's minpd and maxpd).
[[gnu::always_inline]] inline Doubles minimum(Doubles a, Doubles b) {
  return (Doubles)_mm_min_pd(m128(a), m128(b));
}
[[gnu::always_inline]] inline Doubles maximum(Doubles a, Doubles b) {
  return (Doubles)_mm_max_pd(m128(a), m128(b));
}
// The 64-bit lanes that are not 0 (SSE2 compares 32 bits at most).
[[gnu::always_inline]] inline Lanes nonzero(Lanes v) {
  const __m128i zero32 = _mm_cmpeq_epi32(std::bit_cast<__m128i>(v), _mm_setzero_si128());
  return ~lanes(_mm_and_si128(zero32, _mm_shuffle_epi32(zero32, _MM_SHUFFLE(2, 3, 0, 1))));
}
#else
// GCC's vector comparisons give the same all-ones masks.
[[gnu::always_inline]] inline Lanes less(Doubles a, Doubles b) { return a < b; }
[[gnu::always_inline]] inline Lanes less_equal(Doubles a, Doubles b) { return a <= b; }
[[gnu::always_inline]] inline Lanes nonzero(Lanes v) { return v != 0; }
[[gnu::always_inline]] inline Doubles minimum(Doubles a, Doubles b) {
  return Doubles{a[0] < b[0] ? a[0] : b[0], a[1] < b[1] ? a[1] : b[1]};
}
[[gnu::always_inline]] inline Doubles maximum(Doubles a, Doubles b) {
  return Doubles{a[0] > b[0] ? a[0] : b[0], a[1] > b[1] ? a[1] : b[1]};
}
#endif
[[gnu::always_inline]] inline Doubles both(double v) { return Doubles{v, v}; }
[[gnu::always_inline]] inline Lanes less(Doubles a, double b) { return less(a, both(b)); }
[[gnu::always_inline]] inline Lanes less(double a, Doubles b) { return less(both(a), b); }
[[gnu::always_inline]] inline Lanes less_equal(Doubles a, double b) { return less_equal(a, both(b)); }
[[gnu::always_inline]] inline Lanes less_equal(double a, Doubles b) { return less_equal(both(a), b); }

// Which of four rows hold every bit of `bits`: rows 0 and 1, rows 2 and 3.
struct RowLanes {
  Lanes low, high;
};
[[gnu::always_inline]] inline RowLanes holding(Words keys, std::uint32_t bits) {
  const auto m = std::bit_cast<WordLanes>((keys & bits) == bits);
  return {std::bit_cast<Lanes>(__builtin_shufflevector(m, m, 0, 0, 1, 1)),
          std::bit_cast<Lanes>(__builtin_shufflevector(m, m, 2, 2, 3, 3))};
}

// How far ahead of its values a pass over a list of doubles written a pass
// or two before asks for their lines (see three_bands_avx512).
inline constexpr std::size_t kAheadBytes = 2048;

// Calls block(keys, column...) at every kBlock rows; the last rows short of
// a block from copies padded with rows that hold no key (and values of 0).
template <class Block, class... Columns>
[[gnu::always_inline]] inline void for_each_block(const std::uint32_t* keys, std::size_t rows, Block&& block,
                                                  const Columns*... columns) {
  std::size_t i = 0;
  for (; i + kBlock <= rows; i += kBlock) block(keys + i, (columns + i)...);
  if (i == rows) return;
  std::array<std::uint32_t, kBlock> tail_keys{};
  std::memcpy(tail_keys.data(), keys + i, (rows - i) * sizeof *keys);
  const auto tail = [&](const auto* column) {
    std::array<std::remove_cvref_t<decltype(*column)>, kBlock> t{};
    for (std::size_t j = i; j < rows; ++j) t[j - i] = column[j];
    return t;
  };
  auto tails = std::make_tuple(tail(columns)...);
  std::apply([&](auto&... t) { block(tail_keys.data(), t.data()...); }, tails);
}

using frame_cell_numbers::RealValues;

// A window's real columns are read in chunks of this many rows: a column
// kept as scaled whole numbers is converted a chunk at a time into room on
// the stack, which the pass then reads as it reads a column of doubles.
inline constexpr std::size_t kChunk = 512;
static_assert(kChunk % kBlock == 0);

// n scaled values divided by `divisor` (one of kScales) into `out`: every
// division gives the same IEEE quotient however many lanes make it at once,
// so the widest the processor has is used (on x86-64, eight or four lanes
// where it has AVX-512 or AVX2 with fused multiply-adds, else SSE2's two),
// as this one loop is most of what reading a scaled column costs.
inline void divide_plain(const std::int32_t* scaled, std::size_t n, double divisor, double* out) {
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128d d = _mm_set1_pd(divisor);
  for (; j + 2 <= n; j += 2) {
    const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(scaled + j));
    _mm_storeu_pd(out + j, _mm_div_pd(_mm_cvtepi32_pd(two), d));
  }
#endif
  for (; j < n; ++j) out[j] = static_cast<double>(scaled[j]) / divisor;
}
// Not on Windows: GCC there does not align the stack beyond 16 bytes for the
// wider vectors' spills.
//
// Where the processor has fused multiply-adds, the division is made of them:
// with y = 1 / divisor rounded, q = s * y rounded is within an ulp of s /
// divisor, the remainder s - q * divisor is exact in one fused operation,
// and q + remainder * y rounded once is the correctly rounded quotient
// (Markstein's theorem), the very double the division gives; checked for
// every 32-bit whole number and each of the ten powers of ten. A division
// takes the processor some ten times as long as a multiply-add.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define TAVRIN_WIDE_DIVISIONS 1
[[gnu::target("avx2,fma")]] inline void divide_avx2(const std::int32_t* scaled, std::size_t n, double divisor,
                                                    double* out) {
  std::size_t j = 0;
  const __m256d d = _mm256_set1_pd(divisor);
  const __m256d y = _mm256_set1_pd(1.0 / divisor);
  for (; j + 4 <= n; j += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scaled + j));
    const __m256d s = _mm256_cvtepi32_pd(four);
    const __m256d q = _mm256_mul_pd(s, y);
    _mm256_storeu_pd(out + j, _mm256_fmadd_pd(_mm256_fnmadd_pd(q, d, s), y, q));
  }
  for (; j < n; ++j) out[j] = static_cast<double>(scaled[j]) / divisor;
}
[[gnu::target("avx512f")]] inline void divide_avx512(const std::int32_t* scaled, std::size_t n,
                                                     double divisor, double* out) {
  std::size_t j = 0;
  const __m512d d = _mm512_set1_pd(divisor);
  const __m512d y = _mm512_set1_pd(1.0 / divisor);
  for (; j + 8 <= n; j += 8) {
    const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scaled + j));
    // The zero-masked form: the plain one starts from an undefined vector,
    // which GCC 12 takes for a read of an uninitialised one.
    const __m512d s = _mm512_maskz_cvtepi32_pd(0xFF, eight);
    const __m512d q = _mm512_mul_pd(s, y);
    _mm512_storeu_pd(out + j, _mm512_fmadd_pd(_mm512_fnmadd_pd(q, d, s), y, q));
  }
  for (; j < n; ++j) out[j] = static_cast<double>(scaled[j]) / divisor;
}
#endif

using Divide = void (*)(const std::int32_t*, std::size_t, double, double*);
inline Divide widest_divide() {
#if defined(TAVRIN_WIDE_DIVISIONS)
  static const Divide divide = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &divide_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &divide_avx2;
    return &divide_plain;
  }();
  return divide;
#else
  return &divide_plain;
#endif
}

#if defined(TAVRIN_WIDE_DIVISIONS)
// Whether the passes that have an AVX-512 form (which packs kept values with
// one instruction) may take it.
inline bool has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
  }();
  return has;
}
#endif

// Rows [from, from + n) of a column as doubles: the column's own, or its
// scaled values divided into `room`.
[[gnu::always_inline]] inline const double* chunk_of(const RealValues& column, std::size_t from,
                                                     std::size_t n, double* room, Divide divide) {
  if (column.wide != nullptr) return column.wide + from;
  // The next chunk's values are asked for now, so that they are on their
  // way while this chunk is read: the passes, each of many columns in turn,
  // outrun what the processor fetches ahead of them unasked.
  const auto next = reinterpret_cast<std::uintptr_t>(column.scaled + from) + kChunk * sizeof *column.scaled;
  for (std::size_t line = 0; line < kChunk * sizeof *column.scaled; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(next + line));
  divide(column.scaled + from, n, column.divisor, room);
  return room;
}

// pass(keys, rows, values...) over real columns as doubles: once over the
// whole window where every column is kept as doubles, else chunk by chunk.
// A pass carries its figures from one chunk to the next (every sum still
// added in row order), and has a function of its own: a call inside a
// pass's loop (the division's) would make it keep its running figures in
// memory instead of registers.
template <class Pass, class... Columns>
inline void by_chunks(const std::uint32_t* keys, std::size_t rows, Pass&& pass, const Columns&... columns) {
  static_assert((std::is_same_v<Columns, RealValues> && ...));
  if (((columns.wide != nullptr) && ...)) {
    pass(keys, rows, columns.wide...);
    return;
  }
  const Divide divide = widest_divide();
  double room[sizeof...(Columns)][kChunk];
  for (std::size_t from = 0; from < rows; from += kChunk) {
    const std::size_t n = std::min(kChunk, rows - from);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      pass(keys + from, n, chunk_of(columns, from, n, room[I], divide)...);
    }
    (std::index_sequence_for<Columns...>{});
  }
}

// The lanes set in m, as the bits 1 (lane 0) and 2 (lane 1).
[[gnu::always_inline]] inline unsigned lane_bits(Lanes m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_pd(std::bit_cast<__m128d>(m)));
#else
  return static_cast<unsigned>(m[0] & 1) | static_cast<unsigned>(m[1] & 2);
#endif
}

// Writes lane 0 or lane 1 of v to *at, straight from the register (a lane
// read as v[i] is stored to the stack and loaded back first).
[[gnu::always_inline]] inline void store_low(double* at, Doubles v) {
#if defined(__SSE2__)
  _mm_storel_pd(at, (__m128d)v);
#else
  *at = v[0];
#endif
}
[[gnu::always_inline]] inline void store_high(double* at, Doubles v) {
#if defined(__SSE2__)
  _mm_storeh_pd(at, (__m128d)v);
#else
  *at = v[1];
#endif
}

// Writes the four values of a block to list[size...], moving on past those
// whose lanes are set.
[[gnu::always_inline]] inline void keep(double* list, std::size_t& size, Doubles a, Lanes ta, Doubles b,
                                        Lanes tb) {
  const unsigned ka = lane_bits(ta), kb = lane_bits(tb);
  store_low(list + size, a);
  size += ka & 1;
  store_high(list + size, a);
  size += ka >> 1;
  store_low(list + size, b);
  size += kb & 1;
  store_high(list + size, b);
  size += kb >> 1;
}

// A block's values (of the lanes set in ta and tb) against a band: those
// below it counted in `below`, those inside it kept. A value that compares
// with nothing (NaN) is neither.
[[gnu::always_inline]] inline void against_band(const Band& band, Doubles a, Lanes ta, Doubles b, Lanes tb,
                                                Lanes& below, double* kept, std::size_t& between) {
  const Lanes under_a = ta & less(a, band.low), under_b = tb & less(b, band.low);
  below -= under_a + under_b;
  keep(kept, between, a, ta & less_equal(a, band.high) & ~under_a, b,
       tb & less_equal(b, band.high) & ~under_b);
}

// Adds the lanes of a and then of b to `sum`, in order.
[[gnu::always_inline]] inline void add_in_order(double& sum, Doubles a, Doubles b) {
  sum += a[0];
  sum += a[1];
  sum += b[0];
  sum += b[1];
}

// ---- The frame times ----

// The positive frame times of the rows holding `bit`, in order, listed in
// `out` (room for rows + kSlack): their count, their sum and the sum of
// 1000 / each, both in order, and the fastest and the slowest.
struct FrameTimes {
  std::size_t size = 0;
  double sum = 0, inverse_sum = 0;
  double fastest = std::numeric_limits<double>::infinity(), slowest = 0;
};

// The same for some rows, carrying on from `t`.
[[gnu::noinline]] inline void frame_time_chunk(const std::uint32_t* keys, const double* ft, std::size_t rows,
                                               std::uint32_t bit, double* out, FrameTimes& t) {
  std::size_t size = t.size;
  double sum = t.sum, inverse_sum = t.inverse_sum;
  Doubles fastest = both(t.fastest);
  Doubles slowest = both(t.slowest);
  for_each_block(
      keys, rows,
      [&](const std::uint32_t* k, const double* v) __attribute__((always_inline)) {
        const RowLanes m = holding(load_words(k), bit);
        const Doubles a = load_doubles(v), b = load_doubles(v + 2);
        const Lanes ta = m.low & less(0.0, a), tb = m.high & less(0.0, b);
        keep(out, size, a, ta, b, tb);
        const Doubles ka = masked(ta, a), kb = masked(tb, b);
        add_in_order(sum, ka, kb);
        add_in_order(inverse_sum, masked(ta, 1000.0 / a), masked(tb, 1000.0 / b));
        // The kept values are above 0 and the others +0 here (+inf below),
        // so the plain lane minimum and maximum are the extremes.
        const Doubles infinite = both(std::numeric_limits<double>::infinity());
        fastest = minimum(minimum(fastest, blend(ta, a, infinite)), blend(tb, b, infinite));
        slowest = maximum(maximum(slowest, ka), kb);
      },
      ft);
  t.size = size;
  t.sum = sum;
  t.inverse_sum = inverse_sum;
  t.fastest = std::min(fastest[0], fastest[1]);
  t.slowest = std::max(slowest[0], slowest[1]);
}

inline FrameTimes frame_times(const std::uint32_t* keys, const RealValues& ft, std::size_t rows,
                              std::uint32_t bit, double* out) {
  FrameTimes t;
  by_chunks(
      keys, rows,
      [&](const std::uint32_t* k, std::size_t n, const double* v) { frame_time_chunk(k, v, n, bit, out, t); },
      ft);
  return t;
}

#if defined(TAVRIN_WIDE_DIVISIONS)
// Eight values a step, each band's kept ones packed in a register and
// stored whole (kept lists: room for the values + kSlack).
[[gnu::target("avx512f,popcnt"), gnu::noinline]] inline void three_bands_avx512(
    const double* values, std::size_t n, std::array<order_statistics::BandPass*, 3> passes) {
  // (Zero-masked forms: GCC 12's plain ones start from an undefined vector.)
  __m512d low[3], high[3];
  std::size_t below[3] = {0, 0, 0}, between[3];
  for (std::size_t b = 0; b < 3; ++b) {
    low[b] = _mm512_set1_pd(passes[b]->band.low);
    high[b] = _mm512_set1_pd(passes[b]->band.high);
    between[b] = passes[b]->between;
  }
  for (std::size_t i = 0; i < n; i += 8) {
    // The values some lines ahead are asked for: the list was written a
    // pass or two before and has mostly left the nearer caches.
    __builtin_prefetch(reinterpret_cast<const char*>(values + i) + kAheadBytes);
    const std::size_t left = n - i;
    const __mmask8 in_range = left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1);
    const __m512d v = _mm512_maskz_loadu_pd(in_range, values + i);
#pragma GCC unroll 3
    for (std::size_t b = 0; b < 3; ++b) {
      const __mmask8 under = _mm512_mask_cmp_pd_mask(in_range, v, low[b], _CMP_LT_OQ);
      const __mmask8 inside = _mm512_mask_cmp_pd_mask(in_range & ~under, v, high[b], _CMP_LE_OQ);
      below[b] += static_cast<std::size_t>(__builtin_popcount(under));
      _mm512_storeu_pd(passes[b]->kept + between[b], _mm512_maskz_compress_pd(inside, v));
      between[b] += static_cast<std::size_t>(__builtin_popcount(inside));
    }
  }
  for (std::size_t b = 0; b < 3; ++b) {
    passes[b]->below += below[b];
    passes[b]->between = between[b];
  }
}
#endif

// A list of positive values (no NaN, no zero) against three bands at once:
// for each, those below it counted and those inside it kept, as
// order_statistics::BandPass::add would do value by value.
[[gnu::noinline]] inline void three_bands(const double* values, std::size_t n, order_statistics::BandPass& x,
                                          order_statistics::BandPass& y, order_statistics::BandPass& z,
                                          bool widest = true) {
#if defined(TAVRIN_WIDE_DIVISIONS)
  if (widest && has_avx512()) return three_bands_avx512(values, n, {&x, &y, &z});
#endif
  (void)widest;
  const Lanes all = {-1, -1};
  Lanes below_x = {0, 0}, below_y = {0, 0}, below_z = {0, 0};
  std::size_t between_x = x.between, between_y = y.between, between_z = z.between;
  const Band bx = x.band, by = y.band, bz = z.band;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const Doubles a = load_doubles(values + i), b = load_doubles(values + i + 2);
    against_band(bx, a, all, b, all, below_x, x.kept, between_x);
    against_band(by, a, all, b, all, below_y, y.kept, between_y);
    against_band(bz, a, all, b, all, below_z, z.kept, between_z);
  }
  x.between = between_x;
  y.between = between_y;
  z.between = between_z;
  x.below += lane_total(below_x);
  y.below += lane_total(below_y);
  z.below += lane_total(below_z);
  for (; i < n; ++i) {
    x.add(values[i], true);
    y.add(values[i], true);
    z.add(values[i], true);
  }
}

// ---- The changes from each frame time to the next ----

// What is counted of the changes (their list is never written whole).
struct DeltaReadings {
  std::size_t size = 0;
  double sum = 0, biggest = 0;
  std::size_t over_problem = 0, over_jerk = 0;
};

// The changes |ft[i] - ft[i - 1]| of a list of at least two frame times,
// counted as DeltaReadings says (`problem_ms`, `jerk_ms`: the limits above
// which a change counts as a problem and a jerk), and those inside `band`
// kept in `kept` (room for ft.size() + kSlack): `below` and `between` count
// the changes below and inside it. `walk(t)` is called for every frame time
// in order on the way.
template <class Walk>
void frame_time_changes(const double* ft, std::size_t n, double problem_ms, double jerk_ms, DeltaReadings& d,
                        order_statistics::BandPass& pass, Walk&& walk) {
  const Lanes magnitude = {std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::max()};
  double sum = 0;
  Doubles biggest = {0.0, 0.0};
  Lanes problems = {0, 0}, jerks = {0, 0}, below = {0, 0};
  std::size_t between = 0;
  const double low = pass.band.low, high = pass.band.high;
  double* const kept = pass.kept;
  walk(ft[0]);
  std::size_t i = 1;
  for (; i + 2 <= n; i += 2) {
    const Doubles c =
        std::bit_cast<Doubles>(lanes(load_doubles(ft + i) - load_doubles(ft + i - 1)) & magnitude);
    sum += c[0];
    sum += c[1];
    // A change that compares with nothing (NaN) is no bigger than any.
    biggest = blend(less(biggest, c), c, biggest);
    problems -= less(problem_ms, c);
    jerks -= less(jerk_ms, c);
    below -= less(c, low);
    const Lanes in = less_equal(low, c) & less_equal(c, high);
    const unsigned in_lanes = lane_bits(in);
    store_low(kept + between, c);
    between += in_lanes & 1;
    store_high(kept + between, c);
    between += in_lanes >> 1;
    walk(ft[i]);
    walk(ft[i + 1]);
  }
  double big = biggest[0] < biggest[1] ? biggest[1] : biggest[0];
  std::size_t over_problem = lane_total(problems);
  std::size_t over_jerk = lane_total(jerks);
  std::size_t under = lane_total(below);
  for (; i < n; ++i) {
    const double c = std::fabs(ft[i] - ft[i - 1]);
    sum += c;
    big = big < c ? c : big;
    over_problem += c > problem_ms;
    over_jerk += c > jerk_ms;
    under += c < low;
    kept[between] = c;
    between += (c >= low) & (c <= high);
    walk(ft[i]);
  }
  d.size = n - 1;
  d.sum = sum;
  d.biggest = big;
  d.over_problem = over_problem;
  d.over_jerk = over_jerk;
  pass.below = under;
  pass.between = between;
}

// ---- Columns with a band each ----

// One column of a pass: the rows holding `bit` (and, where the pass says
// so, whose value is above 0) are counted and summed in order, and those
// inside `band` kept in `kept` (room for the rows + kSlack), `below`
// counting those below it.
struct BandedColumn {
  RealValues values;
  std::uint32_t bit = 0;
  Band band;
  double* kept = nullptr;
  std::size_t size = 0, below = 0, between = 0;
  double sum = 0;
};

// A column of positive values (values of 0 or below, and NaN, do not
// count), in a pass of its own: with one column's running figures a pass
// keeps every one of them in a register, where two columns' would overflow
// the sixteen vector registers into memory and make the pass wait on its own
// stores.
[[gnu::noinline]] inline void positive_chunk(const std::uint32_t* keys, std::size_t rows,
                                             const double* values, BandedColumn& x) {
  double sum = x.sum;
  Lanes size = {0, 0}, below = {0, 0};
  std::size_t between = x.between;
  const Band band = x.band;
  double* const kept = x.kept;
  const std::uint32_t bit = x.bit;
  for_each_block(
      keys, rows,
      [&](const std::uint32_t* k, const double* u) __attribute__((always_inline)) {
        const RowLanes m = holding(load_words(k), bit);
        const Doubles a = load_doubles(u), b = load_doubles(u + 2);
        const Lanes ta = m.low & less(0.0, a), tb = m.high & less(0.0, b);
        size -= ta + tb;
        add_in_order(sum, masked(ta, a), masked(tb, b));
        against_band(band, a, ta, b, tb, below, kept, between);
      },
      values);
  x.size += lane_total(size);
  x.below += lane_total(below);
  x.between = between;
  x.sum = sum;
}
inline void positive_column(const std::uint32_t* keys, std::size_t rows, BandedColumn& x) {
  by_chunks(
      keys, rows, [&](const std::uint32_t* k, std::size_t n, const double* v) { positive_chunk(k, n, v, x); },
      x.values);
}

// The same for a column of any values, against its `band` and, with
// `second`, a second band: every value of a row holding the bit counts. A
// band's comparisons cannot tell -0 from +0, nor place a NaN, so a caller
// uses a band only where neither can matter: where the band does not hold 0
// and the sum is not NaN (a NaN among the values makes it NaN).
using AnyColumn = BandedColumn;
struct SecondBand {
  Band band;
  double* kept = nullptr;
  std::size_t below = 0, between = 0;
};

template <bool kSecond>
[[gnu::noinline]] inline void any_chunk(const std::uint32_t* keys, std::size_t rows, const double* values,
                                        AnyColumn& x, SecondBand* second) {
  double sum = x.sum;
  Lanes size = {0, 0}, below = {0, 0}, below2 = {0, 0};
  std::size_t between = x.between, between2 = kSecond ? second->between : 0;
  const Band band = x.band;
  const Band band2 = kSecond ? second->band : Band{};
  double* const kept = x.kept;
  double* const kept2 = kSecond ? second->kept : nullptr;
  const std::uint32_t bit = x.bit;
  for_each_block(
      keys, rows,
      [&](const std::uint32_t* k, const double* u) __attribute__((always_inline)) {
        const RowLanes m = holding(load_words(k), bit);
        const Doubles a = load_doubles(u), b = load_doubles(u + 2);
        const Lanes ta = m.low, tb = m.high;
        size -= ta + tb;
        add_in_order(sum, masked(ta, a), masked(tb, b));
        against_band(band, a, ta, b, tb, below, kept, between);
        if constexpr (kSecond) against_band(band2, a, ta, b, tb, below2, kept2, between2);
      },
      values);
  x.size += lane_total(size);
  x.below += lane_total(below);
  x.between = between;
  x.sum = sum;
  if constexpr (kSecond) {
    second->below += lane_total(below2);
    second->between = between2;
  }
}
template <bool kSecond>
inline void any_column(const std::uint32_t* keys, std::size_t rows, AnyColumn& x, SecondBand* second) {
  by_chunks(
      keys, rows,
      [&](const std::uint32_t* k, std::size_t n, const double* v) { any_chunk<kSecond>(k, n, v, x, second); },
      x.values);
}

// How many values of the rows holding `bit` are above `limit`.
[[gnu::noinline]] inline std::size_t count_above_chunk(const std::uint32_t* keys, std::size_t rows,
                                                       std::uint32_t bit, const double* values,
                                                       double limit) {
  Lanes above = {0, 0};
  for_each_block(
      keys, rows,
      [&](const std::uint32_t* k, const double* v) __attribute__((always_inline)) {
        const RowLanes m = holding(load_words(k), bit);
        above -= (m.low & less(limit, load_doubles(v))) + (m.high & less(limit, load_doubles(v + 2)));
      },
      values);
  return lane_total(above);
}
inline std::size_t count_above(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit,
                               const RealValues& values, double limit) {
  std::size_t above = 0;
  by_chunks(
      keys, rows,
      [&](const std::uint32_t* k, std::size_t n, const double* v) {
        above += count_above_chunk(k, n, bit, v, limit);
      },
      values);
  return above;
}

// ---- The busy and wait times ----

struct BusyReadings {
  double ratio_sum = 0, cpu_sum = 0, wait_sum = 0;
  std::size_t ratios = 0, bound = 0, cpu_count = 0, wait_count = 0;
};

// The GPU's busy share of each frame (rows holding `ft_and_busy`, with a
// busy time of 0 or more and a frame time above 0: min(1.5, busy / frame
// time)), summed in order and counted, with those of 0.9 or more; with
// kTimes, the CPU busy and GPU wait times of 0 or more, each summed in order
// and counted (without, their columns are not read: a scaled window's are
// passed as whole numbers).
template <bool kTimes>
[[gnu::noinline]] inline void busy_chunk(const std::uint32_t* keys, std::size_t rows,
                                         std::uint32_t ft_and_busy, std::uint32_t cpu_bit,
                                         std::uint32_t wait_bit, const double* ft, const double* busy,
                                         const double* cpu, const double* wait, BusyReadings& r) {
  double ratio_sum = r.ratio_sum, cpu_sum = r.cpu_sum, wait_sum = r.wait_sum;
  Lanes ratios = {0, 0}, bound = {0, 0}, cpu_count = {0, 0}, wait_count = {0, 0};
  const auto block = [&](const std::uint32_t* k, const double* f, const double* b, const double* c,
                         const double* w) __attribute__((always_inline)) {
    const Words keys4 = load_words(k);
    const RowLanes paired = holding(keys4, ft_and_busy);
    const Doubles fa = load_doubles(f), fb = load_doubles(f + 2);
    const Doubles ba = load_doubles(b), bb = load_doubles(b + 2);
    const Lanes ka = paired.low & less_equal(0.0, ba) & less(0.0, fa);
    const Lanes kb = paired.high & less_equal(0.0, bb) & less(0.0, fb);
    // min(1.5, share): the share where it is below 1.5, else 1.5 (a NaN share too).
    const Doubles sa = ba / fa, sb = bb / fb;
    const Doubles ceiling = {1.5, 1.5};
    const Doubles ra = masked(ka, minimum(sa, ceiling));
    const Doubles rb = masked(kb, minimum(sb, ceiling));
    add_in_order(ratio_sum, ra, rb);
    ratios -= ka + kb;
    bound -= (ka & less_equal(0.9, ra)) + (kb & less_equal(0.9, rb));
    if constexpr (kTimes) {
      const RowLanes cm = holding(keys4, cpu_bit), wm = holding(keys4, wait_bit);
      const Doubles ca = load_doubles(c), cb = load_doubles(c + 2);
      const Lanes cka = cm.low & less_equal(0.0, ca), ckb = cm.high & less_equal(0.0, cb);
      add_in_order(cpu_sum, masked(cka, ca), masked(ckb, cb));
      cpu_count -= cka + ckb;
      const Doubles wa = load_doubles(w), wb = load_doubles(w + 2);
      const Lanes wka = wm.low & less_equal(0.0, wa), wkb = wm.high & less_equal(0.0, wb);
      add_in_order(wait_sum, masked(wka, wa), masked(wkb, wb));
      wait_count -= wka + wkb;
    }
  };
  if constexpr (kTimes)
    for_each_block(keys, rows, block, ft, busy, cpu, wait);
  else
    for_each_block(
        keys, rows,
        [&](const std::uint32_t* k, const double* f, const double* b)
            __attribute__((always_inline)) { block(k, f, b, nullptr, nullptr); },
        ft, busy);
  r.ratio_sum = ratio_sum;
  r.cpu_sum = cpu_sum;
  r.wait_sum = wait_sum;
  r.ratios += lane_total(ratios);
  r.bound += lane_total(bound);
  r.cpu_count += lane_total(cpu_count);
  r.wait_count += lane_total(wait_count);
}
// With `times` false the CPU busy and GPU wait times are left out (their
// counts and sums stay 0).
inline BusyReadings busy_times(const std::uint32_t* keys, std::size_t rows, std::uint32_t ft_and_busy,
                               std::uint32_t cpu_bit, std::uint32_t wait_bit, const RealValues& ft,
                               const RealValues& busy, const RealValues& cpu, const RealValues& wait,
                               bool times = true) {
  BusyReadings r;
  if (!times) {
    by_chunks(
        keys, rows,
        [&](const std::uint32_t* k, std::size_t n, const double* f, const double* b) {
          busy_chunk<false>(k, n, ft_and_busy, 0, 0, f, b, nullptr, nullptr, r);
        },
        ft, busy);
    return r;
  }
  by_chunks(
      keys, rows,
      [&](const std::uint32_t* k, std::size_t n, const double* f, const double* b, const double* c,
          const double* w) { busy_chunk<true>(k, n, ft_and_busy, cpu_bit, wait_bit, f, b, c, w, r); },
      ft, busy, cpu, wait);
  return r;
}

// ---- Scaled columns read as their whole numbers ----
//
// A column kept as whole numbers of one number of decimals reads back as
// fl(s / 10^decimals), which grows with s, one double for each whole number
// (32-bit whole numbers lie much further apart than a double's step). So the
// rows' values compare with a band's ends as their whole numbers compare with
// the ends' whole numbers, and a pass that counts, sums and keeps values
// against bands needs no division: it tests sixteen rows' whole numbers at
// once where the processor has AVX-512 (a column pass over doubles takes
// four rows a step, and a division for every row). Its sum is the whole
// numbers' exact sum, not the doubles' sum in row order that the record's
// means take; presentmon_frames.cpp takes the mean from it only where every
// sum the doubles in order could give rounds to the same figure.

// Which of the rows holding the column's bit count: those of a whole number
// above 0 (the latencies), of 0 or more (the busy and wait times), or all.
enum class Counted { positive, non_negative, any };

// A band's ends as whole numbers (empty while low > high).
struct ScaledBand {
  std::int32_t low = 1, high = 0;
};

struct ScaledReadings {
  std::size_t size = 0;
  std::int64_t sum = 0;         // of the counted whole numbers, exact
  std::uint64_t magnitude = 0;  // of their absolute values
  std::array<std::size_t, 2> below{}, between{};
};

// Whole numbers past the last row that a pass may write to a band's kept
// list (room for the rows + kScaledSlack).
inline constexpr std::size_t kScaledSlack = 16;

template <Counted kCounted>
[[gnu::always_inline]] inline bool counted_value(std::int32_t v) {
  if constexpr (kCounted == Counted::positive) return v > 0;
  if constexpr (kCounted == Counted::non_negative) return v >= 0;
  return true;
}

// The rows holding `bit` whose whole numbers `scaled` count, counted and
// summed, and against each of the first kBands bands those below it counted
// and those inside it kept in order in kept[b].
template <Counted kCounted, std::size_t kBands>
[[gnu::noinline]] inline void scaled_pass_plain(const std::uint32_t* keys, std::size_t rows,
                                                std::uint32_t bit, const std::int32_t* scaled,
                                                const std::array<ScaledBand, 2>& bands,
                                                const std::array<std::int32_t*, 2>& kept, ScaledReadings& r) {
  std::size_t size = 0;
  std::int64_t sum = 0;
  std::uint64_t magnitude = 0;
  std::array<std::size_t, 2> below{}, between{};
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int32_t v = scaled[i];
    // As a whole number, so that the tests below combine without a branch.
    const std::size_t take =
        static_cast<std::size_t>((keys[i] & bit) != 0) & static_cast<std::size_t>(counted_value<kCounted>(v));
    size += take;
    sum += take ? v : 0;
    if constexpr (kCounted == Counted::any) {
      const auto a = static_cast<std::uint64_t>(v < 0 ? -std::int64_t{v} : std::int64_t{v});
      magnitude += take ? a : 0;
    }
    for (std::size_t b = 0; b < kBands; ++b) {
      below[b] += take & static_cast<std::size_t>(v < bands[b].low);
      kept[b][between[b]] = v;
      between[b] +=
          take & static_cast<std::size_t>(v >= bands[b].low) & static_cast<std::size_t>(v <= bands[b].high);
    }
  }
  r.size = size;
  r.sum = sum;
  r.magnitude = kCounted == Counted::any ? magnitude : static_cast<std::uint64_t>(sum);
  r.below = below;
  r.between = between;
}

#if defined(TAVRIN_WIDE_DIVISIONS)
inline constexpr std::size_t kScaledAhead = 512;  // rows: 2 KiB of each column

// Sixteen rows a step: the rows' tests as masks, the kept whole numbers
// packed in a register and stored whole (a packing store to memory is slow
// on some processors that have it), the sum in 64-bit lanes.
template <Counted kCounted, std::size_t kBands>
[[gnu::target("avx512f,popcnt"), gnu::noinline]] inline void scaled_pass_avx512(
    const std::uint32_t* keys, std::size_t rows, std::uint32_t bit, const std::int32_t* scaled,
    const std::array<ScaledBand, 2>& bands, const std::array<std::int32_t*, 2>& kept, ScaledReadings& r) {
  const __m512i bits = _mm512_set1_epi32(static_cast<std::int32_t>(bit));
  const __m512i zero = _mm512_setzero_si512();
  // (The zero-masked forms throughout: the plain ones start from an
  // undefined vector, which GCC 12 takes for a read of an uninitialised one.)
  __m512i low[2] = {zero, zero}, high[2] = {zero, zero};
  for (std::size_t b = 0; b < kBands; ++b) {
    low[b] = _mm512_set1_epi32(bands[b].low);
    high[b] = _mm512_set1_epi32(bands[b].high);
  }
  __m512i sum_low = zero, sum_high = zero, magnitude_low = zero, magnitude_high = zero;
  std::size_t size = 0;
  std::array<std::size_t, 2> below{}, between{};
  for (std::size_t i = 0; i < rows; i += 16) {
    // The rows some lines ahead are asked for, as chunk_of asks for a
    // chunk's: a window's columns mostly come from main memory, and a pass
    // this short outruns what the processor fetches ahead unasked.
    __builtin_prefetch(keys + i + kScaledAhead);
    __builtin_prefetch(scaled + i + kScaledAhead);
    const std::size_t left = rows - i;
    const __mmask16 in_range = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    const __m512i k = _mm512_maskz_loadu_epi32(in_range, keys + i);
    const __m512i v = _mm512_maskz_loadu_epi32(in_range, scaled + i);
    __mmask16 take = _mm512_mask_test_epi32_mask(in_range, k, bits);
    if constexpr (kCounted == Counted::positive) take = _mm512_mask_cmpgt_epi32_mask(take, v, zero);
    if constexpr (kCounted == Counted::non_negative) take = _mm512_mask_cmpge_epi32_mask(take, v, zero);
    size += static_cast<std::size_t>(__builtin_popcount(take));
    const __m512i lower = _mm512_maskz_cvtepi32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, v, 0));
    const __m512i upper = _mm512_maskz_cvtepi32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    sum_low = _mm512_mask_add_epi64(sum_low, static_cast<__mmask8>(take), sum_low, lower);
    sum_high = _mm512_mask_add_epi64(sum_high, static_cast<__mmask8>(take >> 8), sum_high, upper);
    if constexpr (kCounted == Counted::any) {
      const __m512i a =
          _mm512_maskz_abs_epi32(0xFFFF, v);  // the lowest whole number's as 2^31, read unsigned
      magnitude_low = _mm512_mask_add_epi64(
          magnitude_low, static_cast<__mmask8>(take), magnitude_low,
          _mm512_maskz_cvtepu32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, a, 0)));
      magnitude_high = _mm512_mask_add_epi64(
          magnitude_high, static_cast<__mmask8>(take >> 8), magnitude_high,
          _mm512_maskz_cvtepu32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, a, 1)));
    }
    for (std::size_t b = 0; b < kBands; ++b) {
      const __mmask16 under = _mm512_mask_cmplt_epi32_mask(take, v, low[b]);
      const __mmask16 inside = _mm512_mask_cmple_epi32_mask(take & ~under, v, high[b]);
      below[b] += static_cast<std::size_t>(__builtin_popcount(under));
      _mm512_storeu_si512(kept[b] + between[b], _mm512_maskz_compress_epi32(inside, v));
      between[b] += static_cast<std::size_t>(__builtin_popcount(inside));
    }
  }
  // The lanes added through memory: GCC 12's own lane sum starts from an
  // undefined vector too.
  std::int64_t sums[8], magnitudes[8];
  _mm512_storeu_si512(sums, _mm512_add_epi64(sum_low, sum_high));
  _mm512_storeu_si512(magnitudes, _mm512_add_epi64(magnitude_low, magnitude_high));
  r.size = size;
  r.sum = 0;
  std::uint64_t magnitude = 0;
  for (std::size_t lane = 0; lane < 8; ++lane) {
    r.sum += sums[lane];
    magnitude += static_cast<std::uint64_t>(magnitudes[lane]);
  }
  r.magnitude = kCounted == Counted::any ? magnitude : static_cast<std::uint64_t>(r.sum);
  r.below = below;
  r.between = between;
}

#endif

// Whether a window's scaled columns are best passed as their whole numbers:
// with AVX-512's sixteen rows a step. Row by row they take longer than the
// passes over their values divided into doubles four at a time (over
// 144,000 frames the summary took 3.7 to 5.2 ms where it took 2.2 to 3.2).
inline bool whole_number_passes() {
#if defined(TAVRIN_WIDE_DIVISIONS)
  return has_avx512();
#else
  return false;
#endif
}

inline constexpr std::int64_t kLeastWhole = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t kMostWhole = std::numeric_limits<std::int32_t>::max();

// The value a scaled column's whole number reads back as (RealValues).
inline double whole_value(std::int64_t s, double divisor) { return static_cast<double>(s) / divisor; }

// The least 32-bit whole number whose value is at least x (or, `strictly`,
// above it); kMostWhole + 1 where none is. Values grow with their whole
// numbers, so the one next to x times the divisor is at most a step or two
// away.
inline std::int64_t first_whole(double x, double divisor, bool strictly) {
  if (std::isnan(x)) return kMostWhole + 1;
  const auto passes = [&](std::int64_t s) {
    const double v = whole_value(s, divisor);
    return strictly ? v > x : v >= x;
  };
  const double guess = std::floor(x * divisor);
  std::int64_t s = guess <= static_cast<double>(kLeastWhole)  ? kLeastWhole
                   : guess >= static_cast<double>(kMostWhole) ? kMostWhole
                                                              : static_cast<std::int64_t>(guess);
  while (s > kLeastWhole && passes(s - 1)) --s;
  while (s <= kMostWhole && !passes(s)) ++s;
  return s;
}

// A band's ends as the whole numbers whose values lie inside it (empty
// where none does: the band then misses every position).
inline ScaledBand scaled_band(const Band& band, double divisor) {
  const std::int64_t low = first_whole(band.low, divisor, false);
  const std::int64_t high = first_whole(band.high, divisor, true) - 1;
  if (low > high || low > kMostWhole || high < kLeastWhole) return {};
  return {static_cast<std::int32_t>(low), static_cast<std::int32_t>(high)};
}

// The figure the record rounds sum / n to (half to even at `decimals`) gives for the mean of n values of a
// scaled column, their sum added in row order, found from the exact sum of
// their whole numbers (`scaled_sum`; `magnitude`: of their absolute
// values): nullopt unless every sum the values in order could add to gives
// the same figure. The sum in order lies within (n + 1) units in the last
// place of the values' magnitude of the exact sum / divisor (each value's
// own rounding and each addition's); four times that is allowed for, and
// the mean and its figure grow with the sum, so the figures of the two ends
// settle it. Where they differ (a mean a hair from half a last decimal), the
// sum must be taken in order.
inline std::optional<double> certain_mean(std::int64_t scaled_sum, std::uint64_t magnitude, std::size_t n,
                                          double divisor, int decimals) {
  if (n == 0 || magnitude >= (std::uint64_t{1} << 52)) return std::nullopt;
  const double count = static_cast<double>(n);
  const double exact = static_cast<double>(scaled_sum) / divisor;
  const double slack = static_cast<double>(magnitude) / divisor * (count + 8.0) * 0x1p-51;
  const double low = core::number_format::round_half_even((exact - slack) / count, decimals);
  const double high = core::number_format::round_half_even((exact + slack) / count, decimals);
  // Bit for bit: a -0 and a +0 figure are different texts.
  if (std::bit_cast<std::uint64_t>(low) != std::bit_cast<std::uint64_t>(high)) return std::nullopt;
  return low;
}

// Room for two lists of a scaled column's kept whole numbers, the
// thread's own and kept from window to window as the readings' block is.
inline std::array<std::int32_t*, 2> whole_number_rooms(std::size_t rows) {
  thread_local std::unique_ptr<std::int32_t[]> block;
  thread_local std::size_t room = 0;
  const std::size_t each = rows + kScaledSlack;
  if (room < 2 * each) {
    block.reset();
    block = std::make_unique_for_overwrite<std::int32_t[]>(2 * each);
    room = 2 * each;
  }
  return {block.get(), block.get() + each};
}

// The value at sorted position p of a scaled column passed against band b,
// or nullopt where the band missed it: the kept whole numbers are read back
// into `room` (room for the rows + kSlack values) and
// selected from there.
inline std::optional<double> scaled_position(const ScaledReadings& r, std::size_t b, const std::int32_t* kept,
                                             double divisor, double* room, std::size_t p) {
  if (p < r.below[b] || p >= r.below[b] + r.between[b]) return std::nullopt;
  widest_divide()(kept, r.between[b], divisor, room);
  return order_statistics::BandPass{{}, room, r.below[b], r.between[b]}.position(p);
}

// The pass above, sixteen rows a step where the processor can, else row by
// row. `kept[b]`: room for rows + kScaledSlack whole numbers for each band.
template <Counted kCounted, std::size_t kBands>
inline ScaledReadings scaled_pass(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit,
                                  const std::int32_t* scaled, const std::array<ScaledBand, 2>& bands,
                                  const std::array<std::int32_t*, 2>& kept, bool widest = true) {
  static_assert(kBands <= 2);
  ScaledReadings r;
#if defined(TAVRIN_WIDE_DIVISIONS)
  if (widest && has_avx512()) {
    scaled_pass_avx512<kCounted, kBands>(keys, rows, bit, scaled, bands, kept, r);
    return r;
  }
#endif
  (void)widest;
  scaled_pass_plain<kCounted, kBands>(keys, rows, bit, scaled, bands, kept, r);
  return r;
}

// The rows' values' sum in row order, as a column pass adds them: for a
// scaled column whose exact sum leaves its mean's figure in doubt.
template <Counted kCounted>
double sum_in_order(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit,
                    const RealValues& values) {
  double sum = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if ((keys[i] & bit) == 0) continue;
    const double v = values[i];
    if constexpr (kCounted == Counted::positive) {
      if (!(v > 0)) continue;
    } else if constexpr (kCounted == Counted::non_negative) {
      if (!(v >= 0)) continue;
    }
    sum += v;
  }
  return sum;
}

// ---- Rows ----

// Every key any row holds.
inline std::uint32_t any_key(const std::uint32_t* keys, std::size_t rows) {
  Words any = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + kBlock <= rows; i += kBlock) any |= load_words(keys + i);
  std::uint32_t out = any[0] | any[1] | any[2] | any[3];
  for (; i < rows; ++i) out |= keys[i];
  return out;
}

// The rows' keys where a row holds `bit` with the value `value` in `values`
// (a swap chain's place, a byte or a word each), none elsewhere, into `out`
// (room for rows + kSlack); every key the rows kept hold, and how many rows
// are kept.
template <class Place>
std::pair<std::uint32_t, std::size_t> keep_rows(const std::uint32_t* keys, const Place* values,
                                                std::size_t rows, std::uint32_t bit, std::uint32_t value,
                                                std::uint32_t* out) {
  Words any = {0, 0, 0, 0};
  WordLanes kept = {0, 0, 0, 0};
  std::size_t i = 0;
  for_each_block(
      keys, rows,
      [&](const std::uint32_t* k, const Place* v) __attribute__((always_inline)) {
        const Words keys4 = load_words(k);
        const auto in =
            std::bit_cast<WordLanes>((keys4 & bit) == bit) & std::bit_cast<WordLanes>(load_words(v) == value);
        const Words held = keys4 & std::bit_cast<Words>(in);
        std::memcpy(out + i, &held, sizeof held);
        i += kBlock;
        any |= held;
        kept -= in;
      },
      values);
  return {any[0] | any[1] | any[2] | any[3], static_cast<std::size_t>(kept[0] + kept[1] + kept[2] + kept[3])};
}

// ---- Flags and runs ----

// How many rows hold `bit`, and how many of those have a value other than 0
// (values of eight or sixty-four bits).
template <class T>
std::pair<std::size_t, std::size_t> flags(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit,
                                          const T* values) {
  if constexpr (sizeof(T) == 1) {
    // Four rows' flags widened to four words, beside their four key sets.
    WordLanes known = {0, 0, 0, 0}, on = {0, 0, 0, 0};
    for_each_block(
        keys, rows,
        [&](const std::uint32_t* k, const T* v) __attribute__((always_inline)) {
          const auto held = std::bit_cast<WordLanes>((load_words(k) & bit) == bit);
          const Words flags4 = load_words(reinterpret_cast<const std::uint8_t*>(v));
          known -= held;
          on -= held & std::bit_cast<WordLanes>(flags4 != 0);
        },
        values);
    return {static_cast<std::size_t>(known[0]) + known[1] + known[2] + known[3],
            static_cast<std::size_t>(on[0]) + on[1] + on[2] + on[3]};
  } else {
    Lanes known = {0, 0}, on = {0, 0};
    for_each_block(
        keys, rows,
        [&](const std::uint32_t* k, const T* v) __attribute__((always_inline)) {
          const RowLanes m = holding(load_words(k), bit);
          const Lanes a = load_lanes(v), b = load_lanes(v + 2);
          known -= m.low + m.high;
          on -= (m.low & nonzero(a)) + (m.high & nonzero(b));
        },
        values);
    return {lane_total(known), lane_total(on)};
  }
}

// How many of the rows holding `bit` hold each place, added to
// counts[place] (`places` are each below `size`, held or not): a row adds
// its place's count without a branch, four rows at a time into four
// tallies, as neighbouring rows mostly hold the same place and one tally
// would make each count wait for the one before. Unlike runs, this costs
// the same when the places change from row to row (a generated frame
// between every two real ones).
//
// A column of a few places a byte each (the tool writes two or three present
// modes and frame types) is counted four rows at a time in vectors instead,
// one count of each place for every four rows.
template <std::size_t kPlaces>
[[gnu::noinline]] inline void count_few_places(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit,
                                               const std::uint8_t* places, std::size_t* counts) {
  std::array<WordLanes, kPlaces> held_at{};
  for_each_block(
      keys, rows,
      [&](const std::uint32_t* k, const std::uint8_t* p) __attribute__((always_inline)) {
        const auto held = std::bit_cast<WordLanes>((load_words(k) & bit) == bit);
        const Words at = load_words(p);
#pragma GCC unroll 4
        for (std::size_t place = 0; place < kPlaces; ++place)
          held_at[place] -= held & std::bit_cast<WordLanes>(at == static_cast<std::uint32_t>(place));
      },
      places);
  for (std::size_t place = 0; place < kPlaces; ++place)
    counts[place] +=
        static_cast<std::size_t>(held_at[place][0]) + static_cast<std::size_t>(held_at[place][1]) +
        static_cast<std::size_t>(held_at[place][2]) + static_cast<std::size_t>(held_at[place][3]);
}
template <class Place>
void count_places(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit, const Place* places,
                  std::size_t size, std::size_t* counts) {
  if constexpr (std::is_same_v<Place, std::uint8_t>) {
    switch (size) {
      case 1:
        return count_few_places<1>(keys, rows, bit, places, counts);
      case 2:
        return count_few_places<2>(keys, rows, bit, places, counts);
      case 3:
        return count_few_places<3>(keys, rows, bit, places, counts);
      case 4:
        return count_few_places<4>(keys, rows, bit, places, counts);
      default:
        break;
    }
  }
  order_statistics::count_interleaved(
      rows, size, counts, [&](std::size_t i) { return places[i]; },
      [&](std::size_t i) { return static_cast<std::size_t>((keys[i] & bit) != 0); });
}

// The runs of equal values among the rows holding `bit`, in order: sink(value,
// length) for each. Rows nearly always repeat their predecessor's value, so a
// block of four rows that all hold the bit and the value of the run under way
// only lengthens it.
template <class T, class Sink>
void for_each_run(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit, const T* values,
                  Sink&& sink) {
  T value{};
  std::size_t n = 0;
  const auto add = [&](const T& v) {
    if (n > 0 && v == value) {
      ++n;
      return;
    }
    if (n > 0) sink(value, n);
    value = v;
    n = 1;
  };
  std::size_t i = 0;
  for (; i + kBlock <= rows; i += kBlock) {
    bool same;
    if constexpr (sizeof(T) == sizeof(std::uint32_t)) {
      const Words v4 = load_words(reinterpret_cast<const std::uint32_t*>(values + i));
      const auto ok = std::bit_cast<Lanes>(((load_words(keys + i) & bit) == bit) &
                                           (v4 == static_cast<std::uint32_t>(value)));
      same = (ok[0] & ok[1]) == -1;
    } else {
      const bool all_held = (keys[i] & keys[i + 1] & keys[i + 2] & keys[i + 3] & bit) != 0;
      same = all_held & (values[i] == value) & (values[i + 1] == value) & (values[i + 2] == value) &
             (values[i + 3] == value);
    }
    if ((n > 0) & same) {
      n += kBlock;
      continue;
    }
    for (std::size_t j = i; j < i + kBlock; ++j)
      if (keys[j] & bit) add(values[j]);
  }
  for (; i < rows; ++i)
    if (keys[i] & bit) add(values[i]);
  if (n > 0) sink(value, n);
}

}  // namespace tavrin::capture::window_passes
