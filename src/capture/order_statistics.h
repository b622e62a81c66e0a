// Order statistics for the frame statistics record (presentmon_frames.cpp).
//
// The percentiles and medians are the values a sort would put at given
// positions. They are found without sorting: the values are bucketed by their
// bit patterns (whose order as unsigned numbers is the values' order), only
// the few buckets holding an asked position are kept, and those are bucketed
// again until they are small enough to select from directly. A few linear
// passes per list, however many positions are asked, and the list is left as
// it is.
//
// Internal to the capture library: pure, no platform call.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::capture::order_statistics {

// Adds weight(i) to counts[slot(i)] for each i in [0, n), slots below
// `size`: four rows at a time into four tallies, as neighbouring rows mostly
// share a slot and one tally would make each count wait for the one before.
template <class Slot, class Weight>
void count_interleaved(std::size_t n, std::size_t size, std::size_t* counts, Slot slot, Weight weight) {
  if (size == 0) return;
  std::vector<std::size_t> tallies(4 * size);
  std::size_t* const t0 = tallies.data();
  std::size_t* const t1 = t0 + size;
  std::size_t* const t2 = t1 + size;
  std::size_t* const t3 = t2 + size;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    t0[slot(i)] += weight(i);
    t1[slot(i + 1)] += weight(i + 1);
    t2[slot(i + 2)] += weight(i + 2);
    t3[slot(i + 3)] += weight(i + 3);
  }
  for (; i < n; ++i) t0[slot(i)] += weight(i);
  for (std::size_t p = 0; p < size; ++p) counts[p] += t0[p] + t1[p] + t2[p] + t3[p];
}

// A key whose unsigned order is the order of finite doubles (-0 before +0).
[[gnu::always_inline]] inline std::uint64_t order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The double of an order key.
inline double key_value(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// The lowest and the highest order key of a list, gathered by the pass that
// writes the list so that the selection need not read it once more for them.
struct KeyRange {
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;

  // Widens the range by v when `take` (without a branch: the passes that
  // gather ranges write every value and count only some).
  [[gnu::always_inline]] void add(double v, bool take) {
    const std::uint64_t k = order_key(v);
    low = take && k < low ? k : low;
    high = take && k > high ? k : high;
  }
};

inline constexpr std::size_t kDirectSelection = 1024;  // lists this short go to std::nth_element
inline constexpr int kBucketBits = 11;                 // at most 2048 buckets a pass

// out[j] = the value at sorted position positions[j]; positions ascending
// (repeats allowed), each below values.size().
// `range`, when given, is the list's KeyRange.
inline void select_positions(std::span<const double> values, std::span<const std::size_t> positions,
                             std::span<double> out, const KeyRange* range = nullptr) {
  const std::size_t n = values.size();
  if (n <= kDirectSelection) {
    std::vector<double> v(values.begin(), values.end());
    std::size_t settled = 0;  // v[0, settled) is final
    for (std::size_t j = 0; j < positions.size(); ++j) {
      const std::size_t p = positions[j];
      if (p >= settled) {
        std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(settled),
                         v.begin() + static_cast<std::ptrdiff_t>(p), v.end());
        settled = p + 1;
      }
      out[j] = v[p];
    }
    return;
  }
  KeyRange found;
  if (!range) {
    for (double v : values) found.add(v, true);
    range = &found;
  }
  const std::uint64_t low = range->low, high = range->high;
  if (low == high) {
    std::fill(out.begin(), out.end(), values[0]);
    return;
  }
  const std::uint64_t width = high - low;
  // About one bucket for every eight values (2048 at most): the tallies a
  // short list is counted into are cleared and summed in a fraction of the
  // time its values take.
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 4, kBucketBits);
  const int shift = std::max(0, static_cast<int>(std::bit_width(width)) - bits);
  const std::size_t buckets = static_cast<std::size_t>(width >> shift) + 1;
  const auto bucket_of = [&](double v) { return static_cast<std::size_t>((order_key(v) - low) >> shift); };
  std::vector<std::size_t> counts(buckets);
  count_interleaved(
      n, buckets, counts.data(), [&](std::size_t i) { return bucket_of(values[i]); },
      [](std::size_t) { return std::size_t{1}; });

  // The bucket of each asked position, and the count of values before it.
  struct Target {
    std::size_t bucket, before, first, count;  // positions[first, first + count) lie in it
  };
  std::vector<Target> targets;
  std::size_t bucket = 0, before = 0;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    while (before + counts[bucket] <= positions[j]) before += counts[bucket++];
    if (targets.empty() || targets.back().bucket != bucket) targets.push_back({bucket, before, j, 0});
    ++targets.back().count;
  }
  // The kept buckets' values, one after the other in one buffer, each
  // written through its own cursor.
  const auto none = static_cast<std::uint32_t>(targets.size());
  std::vector<std::uint32_t> slot(buckets, none);
  std::vector<std::size_t> kept_at(targets.size() + 1, 0);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    slot[targets[t].bucket] = static_cast<std::uint32_t>(t);
    kept_at[t + 1] = kept_at[t] + counts[targets[t].bucket];
  }
  const auto kept = std::make_unique_for_overwrite<double[]>(kept_at.back());
  std::vector<double*> cursor(targets.size());
  for (std::size_t t = 0; t < targets.size(); ++t) cursor[t] = kept.get() + kept_at[t];
  double** const cursors = cursor.data();
  const std::uint32_t* const slots = slot.data();
  for (double v : values)
    if (const std::uint32_t t = slots[bucket_of(v)]; t != none) *cursors[t]++ = v;
  // The lowest and the highest value lie in different buckets, so every kept
  // list is shorter than this one.
  std::vector<std::size_t> inner;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const Target& target = targets[t];
    inner.clear();
    for (std::size_t j = target.first; j < target.first + target.count; ++j)
      inner.push_back(positions[j] - target.before);
    select_positions(std::span<const double>(kept.get() + kept_at[t], kept_at[t + 1] - kept_at[t]), inner,
                     out.subspan(target.first, target.count));
  }
}

// The values at `positions` (each below values.size(), in any order), in the
// order asked.
inline std::vector<double> values_at(std::span<const double> values,
                                     const std::vector<std::size_t>& positions,
                                     const KeyRange* range = nullptr) {
  std::vector<std::size_t> order(positions.size());
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
  std::vector<std::size_t> ascending(positions.size());
  for (std::size_t j = 0; j < order.size(); ++j) ascending[j] = positions[order[j]];
  std::vector<double> found(positions.size()), out(positions.size());
  select_positions(values, ascending, found, range);
  for (std::size_t j = 0; j < order.size(); ++j) out[order[j]] = found[j];
  return out;
}

// Two bounds that nearly always hold the value at quantile q of a list
// between them, drawn from a sample of the list's order keys: the sample's
// keys at some four standard deviations of the sample's rank either side
// (band_rank). A sample too small to draw from gives the whole line (every
// value lies between).
struct Band {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
};

inline constexpr std::size_t kSample = 1024;      // the fewest keys a band of a long list is drawn from
inline constexpr std::size_t kMostSample = 4096;  // and the most
inline constexpr std::size_t kLeastSample = 64;   // fewer give the whole line

// How many values of a list of n a band is drawn from: a long list's band
// is drawn from more of them, so that what lies inside it, selected from
// afterwards, stays short; a short list is not sampled (0: its band is the
// whole line).
inline std::size_t sample_size(std::size_t n) {
  if (n <= 2 * kSample) return 0;
  return std::clamp<std::size_t>(n / 32, kSample, kMostSample);
}
using Sample = std::array<std::uint64_t, kMostSample>;

// Where in a sample of m keys (at least kLeastSample) a band for quantile q
// ends: the rank some four standard deviations of the sample's rank below
// (side -1) or above (side +1) q·m, kept within the sample.
inline std::size_t band_rank(std::size_t m, double q, double side) {
  const double size = static_cast<double>(m);
  const double r = q * size + side * (4.0 * std::sqrt(size * q * (1.0 - q)) + 8.0);
  return static_cast<std::size_t>(std::clamp(r, 0.0, size - 1.0));
}

// What one pass finds of a list against a band: the values below it
// counted, those in it kept (written to `kept[between]` for every value, so
// the pass needs no branch). Only for lists whose equal values are equal bit
// for bit (no -0 beside +0), where any selection finds the same value; a
// value that compares with nothing (NaN) is neither counted nor kept.
struct BandPass {
  Band band;
  double* kept = nullptr;
  std::size_t below = 0, between = 0;

  [[gnu::always_inline]] void add(double v, bool take) {
    below += take & (v < band.low);
    kept[between] = v;
    between += take & (v >= band.low) & (v <= band.high);
  }
  // The value at sorted position p of the list passed, or nullopt when the
  // band missed it (then another way must find it).
  std::optional<double> position(std::size_t p) const {
    double v = 0;
    if (!positions({&p, 1}, {&v, 1})) return std::nullopt;
    return v;
  }
  // The values at sorted positions ps (ascending) into out; false when the
  // band missed any of them.
  bool positions(std::span<const std::size_t> ps, std::span<double> out) const {
    std::array<std::size_t, 4> inner;
    if (ps.empty() || ps.size() > inner.size()) return false;
    for (std::size_t j = 0; j < ps.size(); ++j) {
      if (ps[j] < below || ps[j] >= below + between) return false;
      inner[j] = ps[j] - below;
    }
    select_positions({kept, between}, {inner.data(), ps.size()}, out);
    return true;
  }
};

// The keys at ranks `ranks` (ascending, repeats allowed, each below
// keys.size()) of a sample of order keys, into `out`; the sample is left as
// it is. A long sample's keys are counted into some thousand buckets of
// their range, and only the buckets holding an asked rank are gathered and
// selected from: a sample's keys compared one against another
// (std::nth_element) mispredict a branch on nearly every other comparison,
// where counting them does not branch on them at all.
inline void sample_ranks(std::span<const std::uint64_t> keys, std::span<const std::size_t> ranks,
                         std::uint64_t* out) {
  constexpr std::size_t kDirect = 256;
  constexpr int kBits = 10;
  constexpr std::size_t kMostBuckets = std::size_t{2} << kBits;
  const std::size_t n = keys.size();
  // Selects the ranks, less `first`, of some keys from `room` (reordered).
  const auto select = [&](std::uint64_t* room, std::size_t size, std::size_t first, std::size_t from,
                          std::size_t to) {
    std::size_t settled = 0;
    for (std::size_t j = from; j < to; ++j) {
      const std::size_t r = ranks[j] - first;
      if (r >= settled) {
        std::nth_element(room + settled, room + r, room + size);
        settled = r + 1;
      }
      out[j] = room[r];
    }
  };
  if (n <= kDirect || n > kMostSample) {
    std::vector<std::uint64_t> all(keys.begin(), keys.end());
    select(all.data(), n, 0, 0, ranks.size());
    return;
  }
  // Room for the asked buckets' keys (a sample is at most kMostSample long,
  // which keeps every tally below 2^16).
  std::array<std::uint64_t, kMostSample> room;
  std::uint64_t low = keys[0], high = keys[0];
  for (const std::uint64_t k : keys) {
    low = k < low ? k : low;
    high = k > high ? k : high;
  }
  if (low == high) {
    std::fill_n(out, ranks.size(), low);
    return;
  }
  const int shift = std::max(0, static_cast<int>(std::bit_width(high - low)) - kBits);
  const std::size_t buckets = static_cast<std::size_t>((high - low) >> shift) + 1;  // at most kMostBuckets
  // Four tallies, every fourth key into each: neighbouring keys of a sample
  // often share a bucket, and one tally would make each count wait for the
  // one before.
  std::array<std::uint16_t, 4 * kMostBuckets> tallies;
  std::fill_n(tallies.data(), 4 * buckets, std::uint16_t{0});
  std::uint16_t* const t0 = tallies.data();
  std::uint16_t* const t1 = t0 + buckets;
  std::uint16_t* const t2 = t1 + buckets;
  std::uint16_t* const t3 = t2 + buckets;
  const auto bucket = [&](std::uint64_t k) { return static_cast<std::size_t>((k - low) >> shift); };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++t0[bucket(keys[i])];
    ++t1[bucket(keys[i + 1])];
    ++t2[bucket(keys[i + 2])];
    ++t3[bucket(keys[i + 3])];
  }
  for (; i < n; ++i) ++t0[bucket(keys[i])];
  // The bucket of each asked rank, and the keys before it.
  constexpr std::uint8_t kNone = 0xFF;
  std::array<std::uint8_t, kMostBuckets> slot;
  std::fill_n(slot.data(), buckets, kNone);
  struct Target {
    std::size_t bucket, before, size, first, count;  // ranks[first, first + count) lie in it
  };
  std::array<Target, 8> targets;
  std::size_t target_count = 0, b = 0, before = 0;
  const auto count_of = [&](std::size_t k) {
    return static_cast<std::size_t>(t0[k]) + t1[k] + t2[k] + t3[k];
  };
  for (std::size_t j = 0; j < ranks.size(); ++j) {
    while (before + count_of(b) <= ranks[j]) before += count_of(b++);
    if (target_count > 0 && targets[target_count - 1].bucket == b) {
      ++targets[target_count - 1].count;
      continue;
    }
    if (target_count == targets.size()) {  // more buckets than this gathers at once: selected whole
      std::copy(keys.begin(), keys.end(), room.begin());
      select(room.data(), n, 0, 0, ranks.size());
      return;
    }
    slot[b] = static_cast<std::uint8_t>(target_count);
    targets[target_count++] = {b, before, count_of(b), j, 1};
  }
  // The asked buckets' keys, one after the other in `room`.
  std::array<std::size_t, 8> cursor;
  for (std::size_t t = 0, at = 0; t < target_count; ++t) {
    cursor[t] = at;
    at += targets[t].size;
  }
  const std::array<std::size_t, 8> start = cursor;
  for (const std::uint64_t k : keys)
    if (const std::uint8_t t = slot[bucket(k)]; t != kNone) room[cursor[t]++] = k;
  for (std::size_t t = 0; t < target_count; ++t)
    select(room.data() + start[t], targets[t].size, targets[t].before, targets[t].first,
           targets[t].first + targets[t].count);
}

// A band for quantile q of the list a sample of order keys was drawn from,
// its two ranks selected by sample_ranks; the sample is left as it is.
inline Band band_of_sample(std::span<const std::uint64_t> keys, double q) {
  const std::size_t m = keys.size();
  if (m < kLeastSample) return {};
  const std::array<std::size_t, 2> ranks = {band_rank(m, q, -1), band_rank(m, q, 1)};
  std::array<std::uint64_t, 2> ends{};
  sample_ranks(keys, ranks, ends.data());
  return {key_value(ends[0]), key_value(ends[1])};
}

// The k largest values, the largest first, given the value at position
// n - k: what lies above it, and as many of it as make up k.
inline std::vector<double> largest(std::span<const double> values, std::size_t k, double kth_largest) {
  std::vector<double> top;
  top.reserve(k);
  for (double v : values)
    if (v > kth_largest) top.push_back(v);
  std::sort(top.begin(), top.end(), std::greater<>());
  top.resize(k, kth_largest);
  return top;
}

}  // namespace tavrin::capture::order_statistics
