// The frame statistics record: header resolution, records, and the
// statistics of a window (the window's row store is frame_window.cpp). Pure:
// nothing here calls the platform, reads a clock, takes a lock or touches a
// file, so the fuzz target builds these files alone.
#include "capture/presentmon.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "capture/frame_cell_numbers.h"
#include "capture/frame_cell_texts.h"
#include "capture/order_statistics.h"
#include "capture/window_passes.h"
#include "core/number_format.h"
#include "core/text.h"

namespace tavrin::capture {

namespace {

using namespace order_statistics;
using namespace frame_cell_numbers;
using namespace frame_cell_texts;

constexpr std::size_t key_index(FrameKey key) { return static_cast<std::size_t>(key); }

constexpr std::array<std::string_view, kFrameKeyCount> kKeyNames = {
    "app",
    "pid",
    "swap_chain",
    "runtime",
    "sync_interval",
    "present_flags",
    "allows_tearing",
    "present_mode",
    "time_s",
    "sim_start_interval_ms",
    "frametime_ms",
    "display_interval_ms",
    "in_present_api_ms",
    "render_present_latency_ms",
    "until_displayed_ms",
    "qpc_ms",
    "app_start_interval_ms",
    "cpu_busy_ms",
    "cpu_wait_ms",
    "gpu_latency_ms",
    "gpu_time_ms",
    "gpu_busy_ms",
    "gpu_wait_ms",
    "animation_error_ms",
    "animation_time_s",
    "flip_delay_ms",
    "input_latency_ms",
    "click_latency_ms",
    "frame_type",
};

constexpr std::size_t count_of(ValueType type) {
  std::size_t n = 0;
  for (ValueType t : FRAME_KEY_TYPES) n += t == type ? 1 : 0;
  return n;
}
static_assert(count_of(ValueType::real) == 20 && count_of(ValueType::integer) == 4 &&
                  count_of(ValueType::text) == 5,
              "FrameRecord's value arrays are sized for the column map's types");
static_assert(kFrameKeyCount <= 32, "key sets are 32-bit masks");

// A header cell as the column map names it: every blank removed, lower case,
// leading byte-order marks (U+FEFF) dropped.
std::string normalized_column(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (char c : cell)
    if (core::text::kWhitespace.find(c) == std::string_view::npos) out += c;
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  std::size_t skip = 0;
  while (out.compare(skip, kMark.size(), kMark) == 0) skip += kMark.size();
  out.erase(0, skip);
  return core::text::lower(out);
}

static_assert(NA_TOKENS.size() == 4 && NA_TOKENS[0] == "na" && NA_TOKENS[1] == "n/a" &&
                  NA_TOKENS[2].empty() && NA_TOKENS[3] == "-",
              "is_na_token tests these tokens");

// A declared frame-rate target: a JSON number (never a truth value), finite
// and above 0.
std::optional<double> frame_target(const Json& target) {
  if (!target.is_number()) return std::nullopt;  // a truth value is no number here
  const double v = target.get<double>();
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

double round_to(double value, int decimals) { return core::number_format::round_half_even(value, decimals); }

double sum_of(std::span<const double> values) {
  double s = 0;
  for (double v : values) s += v;
  return s;
}

// The zero-based index of percentile p in an ascending list of n: no
// interpolation, n x p formed first.
std::size_t percentile_index(std::size_t n, double p) {
  const double at = std::floor(static_cast<double>(n) * p / 100.0);
  return std::min(n - 1, static_cast<std::size_t>(at));
}

double percentile_of(std::span<const double> values, double p, const KeyRange* range = nullptr) {
  return values_at(values, {percentile_index(values.size(), p)}, range)[0];
}

// The usual median (the mean of the two middle values for an even count)
// from the values at the two middle positions, (n - 1) / 2 and n / 2.
double median_from(std::size_t n, double lower_middle, double upper_middle) {
  return n % 2 == 1 ? upper_middle : (lower_middle + upper_middle) / 2;
}

// The time-weighted low: frame times from the slowest down, summed until they
// cover `fraction` of the window's time; 1000 / the frame that gets there.
// The slowest ceil(n x fraction) frames always cover it, so `slowest_first`
// (a little more than those) nearly always suffices; should rounding leave the
// budget out of its reach, the walk goes on through all of them.
double integral_low_fps(std::span<const double> slowest_first, std::span<const double> ft, double total,
                        double fraction) {
  const double budget = total * fraction;
  double running = 0;
  for (double t : slowest_first) {
    running += t;
    if (running >= budget) return round_to(1000.0 / t, 1);
  }
  std::vector<double> all(ft.begin(), ft.end());
  std::sort(all.begin(), all.end(), std::greater<>());
  running = 0;
  for (double t : all) {
    running += t;
    if (running >= budget) return round_to(1000.0 / t, 1);
  }
  return round_to(1000.0 / all.back(), 1);
}

using window_passes::DeltaReadings;

// The changes from each frame time to the next (at least two frame times),
// counted, and their 95th percentile: a sample of the changes draws a band
// and one pass over the frame times keeps the changes in it, so the changes'
// own list is written only should the band miss. `room`: space for
// ft.size() + window_passes::kSlack values. `walk(t)` is called for every
// frame time in order on the way (the window makes its stutter walk there,
// in the same pass).
template <class Walk>
[[gnu::always_inline]] inline std::pair<DeltaReadings, double> frame_time_deltas(std::span<const double> ft,
                                                                                 double* room, Walk&& walk) {
  const std::size_t n = ft.size() - 1;
  BandPass pass{{}, room};
  // A short list is kept whole.
  if (const std::size_t m = sample_size(n); m > 0) {
    Sample sample;
    const std::size_t stride = n / m;
    for (std::size_t j = 0; j < m; ++j) sample[j] = order_key(std::fabs(ft[j * stride + 1] - ft[j * stride]));
    pass.band = band_of_sample({sample.data(), m}, 0.95);
  }
  // Changes are never -0 (fabs), so equal ones are equal bit for bit.
  DeltaReadings d;
  window_passes::frame_time_changes(ft.data(), ft.size(), DELTA_PROBLEM_MS, DELTA_JERK_MS, d, pass, walk);
  const std::size_t p = percentile_index(n, 95);
  if (const auto v = pass.position(p)) return {d, *v};
  for (std::size_t i = 1; i <= n; ++i) room[i - 1] = std::fabs(ft[i] - ft[i - 1]);
  return {d, values_at({room, n}, {p})[0]};
}

void add_consecutive_deltas(FrameMetrics& m, const DeltaReadings& d, double p95) {
  if (d.size == 0) return;
  const double count = static_cast<double>(d.size);
  m["consecutive_delta_avg_ms"] = round_to(d.sum / count, 2);
  m["consecutive_delta_p95_ms"] = round_to(p95, 2);
  m["consecutive_delta_max_ms"] = round_to(d.biggest, 2);
  m["consecutive_delta_over_8ms_frac"] = round_to(static_cast<double>(d.over_problem) / count, 4);
  m["consecutive_delta_over_16ms_frac"] = round_to(static_cast<double>(d.over_jerk) / count, 4);
}

// Frames slower than twice the target's frame time, and the runs they form;
// a run left open by the previous window counts only when this one begins
// over budget.
void add_over_budget(FrameMetrics& m, std::span<const double> ft, double total, const Json& target_fps,
                     double open_run_ms) {
  const auto target = frame_target(target_fps);
  if (!target) return;
  const double threshold = 2.0 * (1000.0 / *target);
  double current = std::isfinite(open_run_ms) && open_run_ms > 0 ? open_run_ms : 0.0;
  double longest = 0, over_sum = 0;
  std::int64_t count = 0;
  for (double t : ft) {
    if (t > threshold) {
      ++count;
      over_sum += t;
      current += t;
      longest = std::max(longest, current);
    } else {
      current = 0;
    }
  }
  m["over_budget_target_fps"] = *target;
  m["over_budget_threshold_ms"] = round_to(threshold, 3);
  m["over_budget_count"] = count;
  m["time_over_budget_pct"] = total > 0 ? round_to(over_sum / total * 100.0, 3) : 0.0;
  m["longest_over_budget_ms"] = round_to(longest, 1);
  m["over_budget_run_open_ms"] = round_to(current, 1);
}

double plain_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The stutter frames of a window, found walking its frame times in order:
// `add` each one. The time since the last stutter is the walk's one running
// figure; it is held by the caller's pass (see metrics), so that it stays in
// a register there rather than being stored and read back for every frame.
// A stutter's frame time and the time since the one before are written to
// room the caller made for every frame, and the figures are made from them
// after the pass: the pass calls nothing, since a call (which may clobber
// every vector register) would leave the pass's own running figures in
// memory for all of it.
struct StutterWalk {
  double threshold = 0;
  double* times = nullptr;  // each stutter's frame time
  double* since = nullptr;  // the time from the stutter before it (or the window's start)
  std::size_t count = 0;

  // `times_room` and `since_room`: room for as many values as frames.
  StutterWalk(double median, double* times_room, double* since_room)
      : threshold(2.0 * median), times(times_room), since(since_room) {}
  [[gnu::always_inline]] void add(double t, double& since_last) {
    if (t > threshold) [[unlikely]] {
      times[count] = t;
      since[count] = since_last;
      ++count;
      since_last = 0;
    }
    since_last += t;
  }
};

void add_stutter(FrameMetrics& m, const StutterWalk& walk, double median_ft, double window_s) {
  const std::size_t n = walk.count;
  std::vector<double> severities(n), gaps(n > 0 ? n - 1 : 0);
  double stutter_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    severities[i] = walk.times[i] / median_ft;
    stutter_sum += walk.times[i];
  }
  // The time since the stutter before, from the second stutter on.
  for (std::size_t i = 1; i < n; ++i) gaps[i - 1] = walk.since[i] / 1000.0;
  const auto count = static_cast<std::int64_t>(n);
  m["stutter_count"] = count;
  m["stutter_per_min"] = round_to(static_cast<double>(count) / window_s * 60.0, 2);
  if (count >= 1) {
    const double worst = *std::max_element(severities.begin(), severities.end());
    m["stutter_severity_med"] = round_to(plain_median(std::move(severities)), 2);
    m["stutter_severity_max"] = round_to(worst, 2);
    m["stutter_ms_total"] = round_to(stutter_sum, 1);
    m["stutter_frac_of_window"] = round_to(stutter_sum / (window_s * 1000.0), 4);
  }
  if (count >= 2) {
    const double shortest = *std::min_element(gaps.begin(), gaps.end());
    m["stutter_spacing_med_s"] = round_to(plain_median(std::move(gaps)), 2);
    m["stutter_spacing_min_s"] = round_to(shortest, 2);
  }
}

// Counts of distinct texts in order of first appearance.
struct TextCounts {
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  std::size_t total = 0;

  void add(std::string_view t, std::size_t n) {
    total += n;
    for (auto& [text, count] : counts)
      if (same_text(text, t)) {
        count += n;
        return;
      }
    counts.emplace_back(t, n);
  }
};

// A run of equal values, counted when it ends: nearly every record repeats
// its predecessor's present mode, frame type and sync interval.
template <class T, class Same>
struct Run {
  T value{};
  std::size_t n = 0;

  template <class Sink>
  [[gnu::always_inline]] void add(const T& v, Sink&& sink) {
    if (n > 0 && Same()(v, value)) {
      ++n;
      return;
    }
    end(sink);
    value = v;
    n = 1;
  }
  template <class Sink>
  void end(Sink&& sink) {
    if (n > 0) sink(value, n);
    n = 0;
  }
};

struct SameText {
  [[gnu::always_inline]] bool operator()(std::string_view a, std::string_view b) const {
    return same_text(a, b);
  }
};

bool composed_text(std::string_view mode) {
  constexpr std::string_view kPrefix = "composed:";
  mode = trimmed(mode);
  return mode.size() >= kPrefix.size() && equals_folded(mode.substr(0, kPrefix.size()), kPrefix);
}

// Which frames the tool marks as the application's own (not generated).
bool real_frame_type(std::string_view type) {
  type = trimmed(type);
  return equals_folded(type, "application") || equals_folded(type, "app") || equals_folded(type, "real") ||
         equals_folded(type, "unspecified");
}

// The readings of one column, in room made for every record up front.
struct Readings {
  double* data = nullptr;
  std::size_t size = 0;
  KeyRange range;  // of the values read (only where the column was listed)
  double sum = 0;  // of the values read, in order

  // Where the mean's figures were taken from a scaled column's exact sum
  // (certain_mean), the figure at each number of decimals found so; `sum`
  // is then not taken (NaN).
  std::array<double, 4> rounded_means{};
  unsigned rounded = 0;  // bit d: rounded_means[d] holds the figure of d decimals

  bool empty() const { return size == 0; }
  std::span<const double> values() const { return {data, size}; }
  double mean() const { return sum / static_cast<double>(size); }
  // The mean rounded to `decimals`.
  double mean_to(int decimals) const {
    if ((rounded >> decimals) & 1u) return rounded_means[static_cast<std::size_t>(decimals)];
    return round_to(mean(), decimals);
  }

  // Counts v (only when `take`, without a branch).
  [[gnu::always_inline]] void add(double v, bool take) {
    data[size] = v;
    size += take;
    range.add(v, take);
    // Adding +0 leaves a sum that began at +0 exactly as it was.
    sum += take ? v : 0.0;
  }
};

// What the passes over a window's columns gather for its figures.
struct WindowReadings {
  // One block holds every column's room (and the frame-time deltas'): a
  // window's lists are made, filled and dropped together.
  // The block is the thread's own and kept from window to window: the
  // summaries of a stream come one after the other on one thread, and a
  // fresh block would be faulted in page by page every time.
  explicit WindowReadings(std::size_t n) {
    const std::size_t each = n + window_passes::kSlack;
    thread_local std::unique_ptr<double[]> block;
    thread_local std::size_t room = 0;
    if (room < kLists * each) {
      block.reset();
      block = std::make_unique_for_overwrite<double[]>(kLists * each);
      room = kLists * each;
    }
    Readings* columns[] = {&ft,           &until_displayed, &display_interval, &latencies[0],
                           &latencies[1], &latencies[2],    &latencies[3]};
    for (std::size_t i = 0; i < std::size(columns); ++i) columns[i]->data = block.get() + i * each;
    delta_room = block.get() + 7 * each;
    display_second_room = block.get() + 8 * each;
    stutter_times_room = block.get() + 9 * each;
    stutter_since_room = block.get() + 10 * each;
    for (std::size_t i = 0; i < frame_time_band_rooms.size(); ++i)
      frame_time_band_rooms[i] = block.get() + (11 + i) * each;
  }
  static constexpr std::size_t kLists = 14;

  std::size_t records = 0;
  Readings ft;                            // positive frame times, in presentation order
  double inverse_sum = 0;                 // of 1000 / each frame time, in order
  double* delta_room = nullptr;           // for the frame-time changes
  double* display_second_room = nullptr;  // for the display intervals' second band
  double* stutter_times_room = nullptr;   // for the stutter walk (StutterWalk)
  double* stutter_since_room = nullptr;
  std::array<double*, 3> frame_time_band_rooms{};  // for the frame times' bands
  TextCounts modes;
  std::size_t tearing_known = 0, tearing_on = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> sync_counts;
  std::size_t until_displayed_nulls = 0;
  // Each column's count and sum, and (with enough values) the order
  // statistics the record takes of it.
  Readings until_displayed;
  double until_displayed_p95 = 0;
  Readings display_interval;
  std::array<double, 3> display_quantiles{};  // at (n - 1) / 2, n / 2 and the 99th percentile
  std::size_t display_holds = 0;              // intervals above twice their median
  TextCounts frame_types;
  // kLatencyColumns' order: each column's count and sum (its values are not
  // kept) and, with enough of them, its 95th percentile.
  std::array<Readings, 4> latencies;
  std::array<double, 4> latency_p95{};
  window_passes::BusyReadings busy;
  // The CPU busy and GPU wait times' counts and sums (their values are not
  // kept).
  Readings cpu_busy, gpu_wait;
};

constexpr std::array<std::pair<std::string_view, FrameKey>, 4> kLatencyColumns = {{
    {"input_latency", FrameKey::input_latency_ms},
    {"click_latency", FrameKey::click_latency_ms},
    {"render_present_latency", FrameKey::render_present_latency_ms},
    {"gpu_latency", FrameKey::gpu_latency_ms},
}};

constexpr std::ptrdiff_t kPrefetchAhead = 16;

// The cache lines of a record that the pass reads (FrameRecord::kHotBytes).
[[gnu::always_inline]] inline void prefetch_hot(const FrameRecord* r) {
  const char* const p = reinterpret_cast<const char*>(r);
  for (std::size_t offset = 0; offset < FrameRecord::kHotBytes + 63; offset += 64)
    __builtin_prefetch(p + std::min(offset, FrameRecord::kHotBytes - 1));
}

static_assert(FrameWindow::kReals[0] == FrameKey::frametime_ms &&
                  FrameWindow::kReals[1] == FrameKey::until_displayed_ms &&
                  FrameWindow::kReals[2] == FrameKey::display_interval_ms &&
                  FrameWindow::kReals[3] == kLatencyColumns[0].second &&
                  FrameWindow::kReals[4] == kLatencyColumns[1].second &&
                  FrameWindow::kReals[5] == kLatencyColumns[2].second &&
                  FrameWindow::kReals[6] == kLatencyColumns[3].second &&
                  FrameWindow::kReals[7] == FrameKey::gpu_busy_ms &&
                  FrameWindow::kReals[8] == FrameKey::cpu_busy_ms &&
                  FrameWindow::kReals[9] == FrameKey::gpu_wait_ms,
              "the passes read the window's reals in this order");

// Counts by a text's place in its column, and the places in the order first
// counted.
struct PlaceCounts {
  std::vector<std::size_t> counts;
  std::vector<std::uint32_t> order;

  explicit PlaceCounts(std::size_t places) : counts(places) {}
  // The places of the rows holding `bit` counted, and listed in the order
  // first held: the rows are looked through only until every counted place
  // has been seen.
  template <class Place>
  void count(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit, const Place* places) {
    window_passes::count_places(keys, rows, bit, places, counts.size(), counts.data());
    std::size_t unseen = 0;
    for (std::size_t n : counts) unseen += n != 0;
    std::vector<bool> seen(counts.size());
    for (std::size_t i = 0; unseen > 0 && i < rows; ++i) {
      if ((keys[i] & bit) == 0 || seen[places[i]]) continue;
      seen[places[i]] = true;
      order.push_back(places[i]);
      --unseen;
    }
  }
  // The counts of the non-empty texts, in the order first counted.
  TextCounts texts(const FrameWindow::TextColumn& column) const {
    TextCounts out;
    for (std::uint32_t place : order) {
      const std::string_view text = column.texts[place];
      if (text.empty()) continue;
      out.counts.emplace_back(text, counts[place]);
      out.total += counts[place];
    }
    return out;
  }
};

constexpr std::uint32_t key_bit(FrameKey key) { return 1u << key_index(key); }

using window_passes::RealValues;

// Real column i of the window, or `stand_in` (as long) when no row holds it.
RealValues real_or(const FrameWindow& window, std::size_t i, const RealValues& stand_in) {
  const FrameWindow::Reals column = window.real(i);
  return column.empty() ? stand_in : column.values;
}

// The samples of the window's sampled columns, reals 1 to 6 (the
// until-displayed and display-interval times, whose values all count, and
// the four latencies, whose values above 0 do): the order keys of each
// column's values at the same sampled rows, of those rows whose keys hold
// its bit. A short window is not sampled (no keys). The block is the
// thread's own and kept from window to window, as the readings' block is.
struct ColumnSamples {
  static constexpr std::size_t kColumns = 6;
  std::array<Sample, kColumns> keys;
  std::array<std::size_t, kColumns> size{};
  std::span<std::uint64_t> of(std::size_t real) { return {keys[real - 1].data(), size[real - 1]}; }
};

// Draws the samples of the columns `drawn` holds (nullptr: a column not
// drawn) in one walk over the sampled rows: each sampled row's key is read
// once for every column, and the rows lie a few cache lines apart, each key
// and value a line of its own, so the keys and values of the rows some
// samples ahead are asked for while these are read, and many are on their
// way at once.
ColumnSamples& draw_samples(const std::uint32_t* keys, std::size_t rows,
                            const std::array<const RealValues*, ColumnSamples::kColumns>& drawn) {
  thread_local std::unique_ptr<ColumnSamples> block;
  if (!block) block = std::make_unique<ColumnSamples>();
  ColumnSamples& out = *block;
  out.size.fill(0);
  const std::size_t size = sample_size(rows);
  if (size == 0) return out;
  const std::size_t stride = rows / size;
  std::array<std::uint32_t, ColumnSamples::kColumns> bits;
  for (std::size_t c = 0; c < bits.size(); ++c) bits[c] = key_bit(FrameWindow::kReals[c + 1]);
  constexpr std::size_t kAhead = 16;
  for (std::size_t j = 0; j < size; ++j) {
    const std::size_t i = j * stride;
    if (j + kAhead < size) {
      const std::size_t ahead = i + kAhead * stride;
      __builtin_prefetch(keys + ahead);
      for (const RealValues* values : drawn) {
        if (values == nullptr) continue;
        if (values->wide != nullptr)
          __builtin_prefetch(values->wide + ahead);
        else
          __builtin_prefetch(values->scaled + ahead);
      }
    }
    const std::uint32_t key = keys[i];
    for (std::size_t c = 0; c < drawn.size(); ++c) {
      if (drawn[c] == nullptr || (key & bits[c]) == 0) continue;
      const double v = (*drawn[c])[i];
      // The display columns' values all count; the latencies' above 0.
      if (c < 2 || v > 0) out.keys[c][out.size[c]++] = order_key(v);
    }
  }
  return out;
}

// A column's values (the rows whose keys hold `bit`, with `positive` those
// above 0), listed in order with their range: for a column whose bands
// missed.
template <bool positive>
void list_column(const std::uint32_t* keys, std::size_t rows, const RealValues& values, std::uint32_t bit,
                 Readings& out) {
  Readings listed;
  listed.data = out.data;
  for (std::size_t i = 0; i < rows; ++i) {
    const double v = values[i];
    listed.add(v, ((keys[i] & bit) != 0) & (!positive || v > 0));
  }
  out = listed;
}

// The value at sorted position p of a column passed against a band, or
// nullopt where the band missed it.
std::optional<double> banded_position(const window_passes::BandedColumn& c, std::size_t p) {
  return BandPass{c.band, c.kept, c.below, c.between}.position(p);
}

// ---- Columns kept as whole numbers (window_passes::scaled_pass) ----

using window_passes::Counted;
using window_passes::ScaledBand;
using window_passes::ScaledReadings;

using window_passes::certain_mean;
using window_passes::first_whole;
using window_passes::kMostWhole;
using window_passes::scaled_band;

// A scaled column's mean figures at `decimals` from its exact sum, or, where
// one is in doubt, its sum in order (`in_order()`) as a column of doubles
// would give it.
template <class InOrder>
void take_mean(Readings& out, const ScaledReadings& r, double divisor, std::initializer_list<int> decimals,
               InOrder&& in_order) {
  out.rounded = 0;
  for (const int d : decimals) {
    const std::optional<double> figure = certain_mean(r.sum, r.magnitude, r.size, divisor, d);
    if (!figure) {
      out.rounded = 0;
      out.sum = in_order();
      return;
    }
    out.rounded_means[static_cast<std::size_t>(d)] = *figure;
    out.rounded |= 1u << d;
  }
  out.sum = std::numeric_limits<double>::quiet_NaN();
}

using window_passes::scaled_position;
using window_passes::whole_number_rooms;

// A column kept as whole numbers, passed once for its count, its mean at
// `decimals` and its 95th percentile from what lies in `band`, the listed
// one (`listed_p95()`) where the band misses. `p95` is left as it is while
// the column is too short for one.
template <Counted kCounted, class Listed>
void whole_number_p95(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit,
                      const RealValues& values, const Band& band, std::initializer_list<int> decimals,
                      Readings& out, double& p95, Listed&& listed_p95) {
  const auto kept = whole_number_rooms(rows);
  const ScaledReadings r = window_passes::scaled_pass<kCounted, 1>(keys, rows, bit, values.scaled,
                                                                   {scaled_band(band, values.divisor)}, kept);
  out.size = r.size;
  if (r.size < MIN_BOTTLENECK_FRAMES) return;
  take_mean(out, r, values.divisor, decimals,
            [&] { return window_passes::sum_in_order<kCounted>(keys, rows, bit, values); });
  const auto v = scaled_position(r, 0, kept[0], values.divisor, out.data, percentile_index(r.size, 95));
  p95 = v ? *v : listed_p95();
}

// A latency column (real a, latency a - 3) in a pass of its own: its count
// and sum, and its 95th percentile from what lies in the band a sample drew,
// so that the column's values are never listed. The values are above 0, so
// equal ones are equal bit for bit. Should the band miss (or the column be
// too short for one), the column is listed and selected from.
void latency_column(const std::uint32_t* keys, std::size_t rows, const FrameWindow& window, std::size_t a,
                    const RealValues& stand_in, ColumnSamples& samples, WindowReadings& w) {
  const RealValues values = real_or(window, a, stand_in);
  const std::uint32_t bit = key_bit(FrameWindow::kReals[a]);
  const Band band = band_of_sample(samples.of(a), 0.95);
  Readings& out = w.latencies[a - 3];
  const auto listed_p95 = [&] {
    Readings listed = out;
    list_column<true>(keys, rows, values, bit, listed);
    return percentile_of(listed.values(), 95, &listed.range);
  };
  if (values.wide == nullptr && window_passes::whole_number_passes()) {
    // The input latency's mean is given at one decimal too (add_bottleneck).
    whole_number_p95<Counted::positive>(
        keys, rows, bit, values, band,
        a == 3 ? std::initializer_list<int>{2, 1} : std::initializer_list<int>{2}, out, w.latency_p95[a - 3],
        listed_p95);
    return;
  }
  window_passes::BandedColumn c;
  c.bit = bit;
  c.values = values;
  c.kept = out.data;
  c.band = band;
  window_passes::positive_column(keys, rows, c);
  out.size = c.size;
  out.sum = c.sum;
  if (c.size < MIN_BOTTLENECK_FRAMES) return;
  const std::size_t p = percentile_index(c.size, 95);
  if (const auto v = banded_position(c, p)) {
    w.latency_p95[a - 3] = *v;
    return;
  }
  w.latency_p95[a - 3] = listed_p95();
}

// A CPU busy or GPU wait column kept as whole numbers (`held`: some row
// holds it): the count of its values of 0 or more and their mean.
void times_column(const std::uint32_t* keys, std::size_t rows, std::uint32_t bit, const RealValues& values,
                  bool held, Readings& out) {
  out.size = 0;
  out.sum = 0;
  if (!held) return;
  const ScaledReadings r =
      window_passes::scaled_pass<Counted::non_negative, 0>(keys, rows, bit, values.scaled, {}, {});
  out.size = r.size;
  if (r.size < MIN_BOTTLENECK_FRAMES) return;
  take_mean(out, r, values.divisor, {2},
            [&] { return window_passes::sum_in_order<Counted::non_negative>(keys, rows, bit, values); });
}

// A band's comparisons cannot tell -0 from +0 nor place a NaN: a band of a
// column of doubles is used only where no NaN is among its values (which
// would make their sum NaN) and it does not hold 0. A column of whole
// numbers holds neither (a -0 moves a column to doubles).
bool band_usable(const window_passes::AnyColumn& c, const Band& band) {
  return !std::isnan(c.sum) && !(band.low <= 0.0 && 0.0 <= band.high);
}

// The until-displayed column (real 1), in a pass of its own: its count and
// sum, and its 95th percentile from what lies in the band a sample drew.
// The column holds any values; where its band misses or cannot be used the
// column is listed and selected from as a sort orders it. A column no row
// holds (`held` false) is not passed over: it has no values to count.
void until_displayed_column(const std::uint32_t* keys, std::size_t rows, const FrameWindow& window,
                            const RealValues& stand_in, bool held, ColumnSamples& samples,
                            WindowReadings& w) {
  Readings& out = w.until_displayed;
  out.size = 0;
  out.sum = 0;
  if (!held) return;
  const RealValues values = real_or(window, 1, stand_in);
  const std::uint32_t bit = key_bit(FrameKey::until_displayed_ms);
  const Band band = band_of_sample(samples.of(1), 0.95);
  const auto listed_p95 = [&] {
    Readings listed = out;
    list_column<false>(keys, rows, values, bit, listed);
    return percentile_of(listed.values(), 95, &listed.range);
  };
  if (values.wide == nullptr && window_passes::whole_number_passes()) {
    whole_number_p95<Counted::any>(keys, rows, bit, values, band, {2}, out, w.until_displayed_p95,
                                   listed_p95);
    return;
  }
  window_passes::AnyColumn x;
  x.bit = bit;
  x.values = values;
  x.kept = out.data;
  x.band = band;
  window_passes::any_column<false>(keys, rows, x, nullptr);
  out.size = x.size;
  out.sum = x.sum;
  if (x.size < MIN_BOTTLENECK_FRAMES) return;
  std::optional<double> v;
  if (band_usable(x, x.band)) v = banded_position(x, percentile_index(x.size, 95));
  w.until_displayed_p95 = v ? *v : listed_p95();
}

// The display-interval column (real 2), in a pass of its own: its count and
// sum, and the order statistics the record takes (the median's two middle
// values and the 99th percentile, then how many intervals are above twice
// that median) from what lies in the bands a sample drew; as
// until_displayed_column otherwise.
void display_interval_column(const std::uint32_t* keys, std::size_t rows, const FrameWindow& window,
                             const RealValues& stand_in, bool held, ColumnSamples& samples,
                             WindowReadings& w) {
  Readings& out = w.display_interval;
  out.size = 0;
  out.sum = 0;
  if (!held) return;
  const RealValues values = real_or(window, 2, stand_in);
  const std::uint32_t bit = key_bit(FrameKey::display_interval_ms);
  const Band band = band_of_sample(samples.of(2), 0.5), band99 = band_of_sample(samples.of(2), 0.99);
  // Selected from the listed column, where a band missed.
  const auto listed = [&] {
    const std::size_t n = out.size;
    Readings list = out;
    list_column<false>(keys, rows, values, bit, list);
    const std::span<const double> all = list.values();
    const auto q = values_at(all, {(n - 1) / 2, n / 2, percentile_index(n, 99)}, &list.range);
    w.display_quantiles = {q[0], q[1], q[2]};
    const double hold = 2.0 * median_from(n, q[0], q[1]);
    w.display_holds =
        static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](double v) { return v > hold; }));
  };
  if (values.wide == nullptr && window_passes::whole_number_passes()) {
    const auto kept = whole_number_rooms(rows);
    const ScaledReadings r = window_passes::scaled_pass<Counted::any, 2>(
        keys, rows, bit, values.scaled,
        {scaled_band(band, values.divisor), scaled_band(band99, values.divisor)}, kept);
    const std::size_t n = out.size = r.size;
    if (n < MIN_BOTTLENECK_FRAMES) return;
    take_mean(out, r, values.divisor, {2},
              [&] { return window_passes::sum_in_order<Counted::any>(keys, rows, bit, values); });
    const std::size_t lower = (n - 1) / 2, upper = n / 2;
    if (lower >= r.below[0] && upper < r.below[0] + r.between[0]) {
      const auto p99 =
          scaled_position(r, 1, kept[1], values.divisor, w.display_second_room, percentile_index(n, 99));
      std::array<double, 2> m{};
      if (p99) {
        window_passes::widest_divide()(kept[0], r.between[0], values.divisor, out.data);
        const std::size_t middle[] = {lower, upper};
        BandPass{{}, out.data, r.below[0], r.between[0]}.positions(middle, m);
        w.display_quantiles = {m[0], m[1], *p99};
        // The intervals above twice the median: those of a whole number at
        // least the first above it.
        const std::int64_t first = first_whole(2.0 * median_from(n, m[0], m[1]), values.divisor, true);
        w.display_holds =
            first > kMostWhole
                ? 0
                : window_passes::scaled_pass<Counted::any, 1>(
                      keys, rows, bit, values.scaled,
                      {ScaledBand{static_cast<std::int32_t>(first), static_cast<std::int32_t>(kMostWhole)}},
                      kept)
                      .between[0];
        return;
      }
    }
    listed();
    return;
  }
  window_passes::AnyColumn y;
  window_passes::SecondBand y2;
  y.bit = bit;
  y.values = values;
  y.kept = out.data;
  y.band = band;
  y2.kept = w.display_second_room;
  y2.band = band99;
  window_passes::any_column<true>(keys, rows, y, &y2);
  out.size = y.size;
  out.sum = y.sum;
  const std::size_t n = y.size;
  if (n < MIN_BOTTLENECK_FRAMES) return;
  if (band_usable(y, y.band) && band_usable(y, y2.band)) {
    const std::size_t middle[] = {(n - 1) / 2, n / 2};
    std::array<double, 2> m{};
    if (BandPass{y.band, y.kept, y.below, y.between}.positions(middle, m)) {
      if (const auto p99 =
              BandPass{y2.band, y2.kept, y2.below, y2.between}.position(percentile_index(n, 99))) {
        w.display_quantiles = {m[0], m[1], *p99};
        w.display_holds =
            window_passes::count_above(keys, rows, y.bit, y.values, 2.0 * median_from(n, m[0], m[1]));
        return;
      }
    }
  }
  listed();
}

// The window's readings, column by column. `chain`: the place of the swap
// chain the window is restricted to, if it is; the rows of other chains then
// count as holding nothing.
void read_window(const FrameWindow& window, std::optional<std::uint32_t> chain, WindowReadings& w) {
  const std::size_t rows = window.size();
  const std::uint32_t* keys = window.valued().data();
  std::uint32_t any = 0;
  std::size_t n_records = rows;
  if (chain) {
    // The thread's own, as the readings' block is.
    thread_local std::unique_ptr<std::uint32_t[]> restricted;
    thread_local std::size_t room = 0;
    if (room < rows + window_passes::kSlack) {
      restricted.reset();
      room = rows + window_passes::kSlack;
      restricted = std::make_unique_for_overwrite<std::uint32_t[]>(room);
    }
    std::tie(any, n_records) = window.with_text_rows(0, [&](const auto* places) {
      return window_passes::keep_rows(keys, places, rows, key_bit(FrameKey::swap_chain), *chain,
                                      restricted.get());
    });
    keys = restricted.get();
  } else {
    any = window_passes::any_key(keys, rows);
  }
  const auto carried = [any](FrameKey key) { return (any & key_bit(key)) != 0; };
  w.records = n_records;
  // A column no row holds is empty (FrameWindow::real): without frame times
  // there is nothing to read, and a pass that reads a column beside one that
  // no row holds reads the frame times in its place (never counted, as no
  // row's keys hold it).
  if (window.real(0).empty()) return;
  const RealValues stand_in = window.real(0).values;

  // The frame times and their rates.
  {
    const window_passes::FrameTimes t =
        window_passes::frame_times(keys, stand_in, rows, key_bit(FrameKey::frametime_ms), w.ft.data);
    w.ft.size = t.size;
    w.ft.sum = t.sum;
    w.inverse_sum = t.inverse_sum;
    // Frame times are above 0, so the lowest and highest keys are the
    // fastest and the slowest frame.
    if (t.size > 0) w.ft.range = KeyRange{order_key(t.fastest), order_key(t.slowest)};
  }
  // The bands' samples of the display and latency columns, drawn together.
  std::array<RealValues, ColumnSamples::kColumns> sampled;
  std::array<const RealValues*, ColumnSamples::kColumns> drawn{};
  for (std::size_t a = 1; a <= ColumnSamples::kColumns; ++a)
    if (carried(FrameWindow::kReals[a])) {
      sampled[a - 1] = real_or(window, a, stand_in);
      drawn[a - 1] = &sampled[a - 1];
    }
  ColumnSamples& samples = draw_samples(keys, rows, drawn);
  until_displayed_column(keys, rows, window, stand_in, carried(FrameKey::until_displayed_ms), samples, w);
  display_interval_column(keys, rows, window, stand_in, carried(FrameKey::display_interval_ms), samples, w);
  w.until_displayed_nulls = n_records - w.until_displayed.size;
  for (std::size_t a = 3; a <= 6; ++a)
    if (carried(FrameWindow::kReals[a])) latency_column(keys, rows, window, a, stand_in, samples, w);

  // The busy and wait times: the GPU's busy shares in one pass, with the CPU
  // busy and GPU wait times unless both are passed as whole numbers
  // (window_passes::whole_number_passes; a column no row holds reads the
  // frame times in its place and counts nothing).
  const RealValues cpu = real_or(window, 8, stand_in), wait = real_or(window, 9, stand_in);
  const bool whole_times =
      cpu.wide == nullptr && wait.wide == nullptr && window_passes::whole_number_passes();
  if (carried(FrameKey::gpu_busy_ms) ||
      (!whole_times && (carried(FrameKey::cpu_busy_ms) || carried(FrameKey::gpu_wait_ms)))) {
    w.busy = window_passes::busy_times(keys, rows,
                                       key_bit(FrameKey::gpu_busy_ms) | key_bit(FrameKey::frametime_ms),
                                       key_bit(FrameKey::cpu_busy_ms), key_bit(FrameKey::gpu_wait_ms),
                                       stand_in, real_or(window, 7, stand_in), cpu, wait, !whole_times);
  }
  if (whole_times) {
    times_column(keys, rows, key_bit(FrameKey::cpu_busy_ms), cpu, carried(FrameKey::cpu_busy_ms), w.cpu_busy);
    times_column(keys, rows, key_bit(FrameKey::gpu_wait_ms), wait, carried(FrameKey::gpu_wait_ms),
                 w.gpu_wait);
  } else {
    w.cpu_busy.size = w.busy.cpu_count;
    w.cpu_busy.sum = w.busy.cpu_sum;
    w.gpu_wait.size = w.busy.wait_count;
    w.gpu_wait.sum = w.busy.wait_sum;
  }

  // The texts and flags: runs of equal values, counted when they end.
  const auto count_texts = [&](std::size_t text, FrameKey key, TextCounts& out) {
    if (!carried(key)) return;
    const FrameWindow::TextColumn& column = window.text(text);
    PlaceCounts counts(column.texts.size());
    window.with_text_rows(text, [&](const auto* places) { counts.count(keys, rows, key_bit(key), places); });
    out = counts.texts(column);
  };
  count_texts(1, FrameKey::present_mode, w.modes);
  count_texts(2, FrameKey::frame_type, w.frame_types);
  if (carried(FrameKey::allows_tearing))
    std::tie(w.tearing_known, w.tearing_on) = window.with_integers(1, [&](const auto* values) {
      return window_passes::flags(keys, rows, key_bit(FrameKey::allows_tearing), values);
    });
  if (carried(FrameKey::sync_interval)) {
    const auto count_sync = [&](std::int64_t v, std::size_t n) {
      for (auto& [value, count] : w.sync_counts)
        if (value == v) {
          count += n;
          return;
        }
      w.sync_counts.emplace_back(v, n);
    };
    window.with_integers(0, [&](const auto* values) {
      window_passes::for_each_run(
          keys, rows, key_bit(FrameKey::sync_interval), values,
          [&](auto v, std::size_t n) { count_sync(static_cast<std::int64_t>(v), n); });
    });
  }
}

double share(std::size_t part, std::size_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);
}

void add_present_modes(FrameMetrics& m, const WindowReadings& w) {
  if (w.modes.total == 0) return;
  auto ranked = w.modes.counts;
  std::size_t composed = 0;
  for (const auto& [mode, n] : ranked) composed += composed_text(mode) ? n : 0;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json dist = Json::object();
  for (const auto& [mode, n] : ranked) dist[std::string(mode)] = round_to(share(n, w.modes.total), 3);
  m["present_mode_dist"] = std::move(dist);
  m["present_mode_dominant"] = std::string(ranked.front().first);
  m["present_mode_composed_frac"] = round_to(share(composed, w.modes.total), 4);
}

void add_tearing_and_sync(FrameMetrics& m, const WindowReadings& w) {
  if (w.tearing_known > 0) m["allows_tearing_frac"] = round_to(share(w.tearing_on, w.tearing_known), 3);
  if (!w.sync_counts.empty()) {
    auto best = w.sync_counts.front();
    for (const auto& e : w.sync_counts)
      if (e.second > best.second || (e.second == best.second && e.first < best.first)) best = e;
    m["sync_interval_mode"] = best.first;
  }
}

void add_display(FrameMetrics& m, const WindowReadings& w, ColumnSet columns) {
  if (columns.contains(FrameKey::until_displayed_ms)) {
    if (w.until_displayed.empty()) {
      m["display_tracking"] = false;
    } else {
      m["display_tracking"] = true;
      m["dropped_frames"] = static_cast<std::int64_t>(w.until_displayed_nulls);
      m["dropped_frac"] = round_to(share(w.until_displayed_nulls, w.records), 4);
      if (w.until_displayed.size >= MIN_BOTTLENECK_FRAMES) {
        m["until_displayed_avg_ms"] = w.until_displayed.mean_to(2);
        m["until_displayed_p95_ms"] = round_to(w.until_displayed_p95, 2);
      }
    }
  }
  if (w.display_interval.size >= MIN_BOTTLENECK_FRAMES) {
    m["display_interval_avg_ms"] = w.display_interval.mean_to(2);
    m["display_interval_p99_ms"] = round_to(w.display_quantiles[2], 2);
    m["display_hold_count"] = static_cast<std::int64_t>(w.display_holds);
  }
}

void add_frame_generation(FrameMetrics& m, const WindowReadings& w, ColumnSet columns) {
  Json detectable = Json::array();
  for (std::string_view name : FRAME_GEN_DETECTABLE) detectable.push_back(name);
  m["frame_gen_detectable"] = std::move(detectable);
  m["generated_frames_note"] = GENERATED_FRAMES_NOTE;
  if (!columns.contains(FrameKey::frame_type) || w.frame_types.total == 0) return;
  Json dist = Json::object();
  std::int64_t generated = 0;
  for (const auto& [type, n] : w.frame_types.counts) {
    dist[std::string(type)] = round_to(share(n, w.frame_types.total), 3);
    generated += real_frame_type(type) ? 0 : static_cast<std::int64_t>(n);
  }
  m["frame_type_dist"] = std::move(dist);
  m["generated_frames"] = generated;
}

void add_latencies(FrameMetrics& m, WindowReadings& w) {
  for (std::size_t i = 0; i < kLatencyColumns.size(); ++i) {
    if (w.latencies[i].size < MIN_BOTTLENECK_FRAMES) continue;
    const std::string label(kLatencyColumns[i].first);
    m[label + "_avg_ms"] = w.latencies[i].mean_to(2);
    m[label + "_p95_ms"] = round_to(w.latency_p95[i], 2);
  }
}

void add_bottleneck(FrameMetrics& m, const WindowReadings& w) {
  if (w.busy.ratios >= MIN_BOTTLENECK_FRAMES) {
    const double mean = w.busy.ratio_sum / static_cast<double>(w.busy.ratios);
    m["gpu_busy_ratio"] = round_to(mean, 3);
    m["gpu_bound_frac"] = round_to(share(w.busy.bound, w.busy.ratios), 3);
    m["bottleneck"] = mean >= 0.9 ? "gpu" : mean <= 0.7 ? "cpu" : "balanced";
  }
  if (w.cpu_busy.size >= MIN_BOTTLENECK_FRAMES) m["cpu_busy_ms"] = w.cpu_busy.mean_to(2);
  if (w.gpu_wait.size >= MIN_BOTTLENECK_FRAMES) m["gpu_wait_ms"] = w.gpu_wait.mean_to(2);
  if (w.latencies[0].size >= MIN_BOTTLENECK_FRAMES) m["input_latency_ms"] = w.latencies[0].mean_to(1);
}

bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const Json& item : v)
      if (!all_finite(item)) return false;
  return true;
}

// What both record forms take from the frame times themselves.
struct FrameTimeFigures {
  double total = 0, mean = 0, fastest = 0, slowest = 0;
  double p50 = 0, p95 = 0, p99 = 0, p999 = 0, median = 0;
  std::vector<double> slowest_first;  // the slowest ceil(n / 100) + 2, slowest first
};

// `range` and `total`, when given, are the frame times' KeyRange and sum.
FrameTimeFigures frame_time_figures(std::span<const double> ft, const KeyRange* range = nullptr,
                                    const double* total = nullptr) {
  FrameTimeFigures f;
  const std::size_t n = ft.size();
  f.total = total ? *total : sum_of(ft);
  f.mean = f.total / static_cast<double>(n);
  KeyRange found;
  if (!range) {
    for (double v : ft) found.add(v, true);
    range = &found;
  }
  // Frame times are above 0, so the lowest and highest keys are the fastest
  // and the slowest frame.
  f.fastest = key_value(range->low);
  f.slowest = key_value(range->high);
  const std::size_t tail =
      std::min(n, static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.01)) + 2);
  const auto q = values_at(ft,
                           {percentile_index(n, 50), percentile_index(n, 95), percentile_index(n, 99),
                            percentile_index(n, 99.9), (n - 1) / 2, n - tail},
                           range);
  f.p50 = q[0];
  f.p95 = q[1];
  f.p99 = q[2];
  f.p999 = q[3];
  f.median = median_from(n, q[4], q[0]);
  f.slowest_first = largest(ft, tail, q[5]);
  return f;
}

// The same from a window's list of positive frame times, drawn from bands:
// a sample of the list draws one band about its median, one about its 95th
// percentile and one from below its 99th percentile up, and one pass keeps
// what lies in each, from which the positions are selected (the slowest
// frames are all in the top band). Nullopt when the list is too short to
// sample or a band missed a position: then the list is selected from whole.
// `rooms`: three lists of room for ft.size() + window_passes::kSlack values.
std::optional<FrameTimeFigures> banded_frame_time_figures(std::span<const double> ft, const KeyRange& range,
                                                          double total, const std::array<double*, 3>& rooms) {
  const std::size_t n = ft.size();
  const std::size_t m = sample_size(n);
  if (m < kLeastSample) return std::nullopt;
  Sample sample;
  const std::size_t stride = n / m;
  for (std::size_t j = 0; j < m; ++j) sample[j] = order_key(ft[j * stride]);
  // The bands' ends (band_rank), selected together.
  const auto rank = [&](double q, double side) { return band_rank(m, q, side); };
  std::array<std::size_t, 5> ranks = {rank(0.5, -1), rank(0.5, 1), rank(0.95, -1), rank(0.95, 1),
                                      rank(0.99, -1)};
  std::array<std::size_t, 5> order = {0, 1, 2, 3, 4};
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  std::array<std::size_t, 5> sorted_ranks;
  for (std::size_t j = 0; j < order.size(); ++j) sorted_ranks[j] = ranks[order[j]];
  std::array<std::uint64_t, 5> ends_found{};
  sample_ranks({sample.data(), m}, sorted_ranks, ends_found.data());
  std::array<double, 5> ends{};
  for (std::size_t j = 0; j < order.size(); ++j) ends[order[j]] = key_value(ends_found[j]);
  BandPass middle{{ends[0], ends[1]}, rooms[0]};
  BandPass p95{{ends[2], ends[3]}, rooms[1]};
  BandPass top{{ends[4], std::numeric_limits<double>::infinity()}, rooms[2]};
  window_passes::three_bands(ft.data(), n, middle, p95, top);

  FrameTimeFigures f;
  f.total = total;
  f.mean = f.total / static_cast<double>(n);
  f.fastest = key_value(range.low);
  f.slowest = key_value(range.high);
  const std::size_t tail =
      std::min(n, static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.01)) + 2);
  std::array<double, 2> mid{};
  const std::size_t lower_middle = (n - 1) / 2, p50 = percentile_index(n, 50);
  if (!middle.positions(std::array{std::min(lower_middle, p50), std::max(lower_middle, p50)}, mid))
    return std::nullopt;
  const auto at95 = p95.position(percentile_index(n, 95));
  if (!at95) return std::nullopt;
  // The top band's positions, ascending, each answered into its own place.
  std::array<std::size_t, 3> high = {n - tail, percentile_index(n, 99), percentile_index(n, 99.9)};
  std::array<std::size_t, 3> slot = {0, 1, 2};
  std::sort(slot.begin(), slot.end(), [&](std::size_t a, std::size_t b) { return high[a] < high[b]; });
  const std::array<std::size_t, 3> ascending = {high[slot[0]], high[slot[1]], high[slot[2]]};
  std::array<double, 3> found{}, q{};
  if (!top.positions(ascending, found)) return std::nullopt;
  for (std::size_t j = 0; j < 3; ++j) q[slot[j]] = found[j];
  f.p50 = lower_middle <= p50 ? mid[1] : mid[0];
  f.median = median_from(n, lower_middle <= p50 ? mid[0] : mid[1], f.p50);
  f.p95 = *at95;
  f.p99 = q[1];
  f.p999 = q[2];
  // Every frame time above the one at n - tail lies in the top band.
  f.slowest_first = largest({top.kept, top.between}, tail, q[0]);
  return f;
}

// The count-based and the time-weighted lows, and the texts saying how each
// is taken.
void add_lows(FrameMetrics& m, const FrameTimeFigures& t, std::span<const double> ft) {
  m["fps_p1"] = round_to(1000.0 / t.p99, 1);
  m["fps_p01"] = round_to(1000.0 / t.p999, 1);
  m["fps_p1_integral"] = integral_low_fps(t.slowest_first, ft, t.total, 0.01);
  m["fps_p01_integral"] = integral_low_fps(t.slowest_first, ft, t.total, 0.001);
  m["low_method_p1"] = LOW_METHOD_P1;
  m["low_method_integral"] = LOW_METHOD_INTEGRAL;
}

}  // namespace

std::string_view key_name(FrameKey key) { return kKeyNames[key_index(key)]; }

std::vector<std::string> ColumnSet::names() const {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < kFrameKeyCount; ++k)
    if (contains(static_cast<FrameKey>(k))) out.emplace_back(kKeyNames[k]);
  std::sort(out.begin(), out.end());
  return out;
}

ResolvedHeader resolve_header(std::span<const std::string_view> cells) {
  ResolvedHeader out;
  HeaderKeys keys;
  keys.reserve(cells.size());
  ColumnSet available;
  for (std::string_view cell : cells) {
    const std::string name = normalized_column(cell);
    const auto it = std::find_if(STREAM_COLS.begin(), STREAM_COLS.end(),
                                 [&](const StreamColumn& c) { return c.name == name; });
    if (it == STREAM_COLS.end()) {
      keys.emplace_back();
      continue;
    }
    keys.push_back(ColumnKey{it->key, it->type});
    available.insert(it->key);
  }
  if (!available.contains(FrameKey::frametime_ms)) return out;
  out.keys = std::move(keys);
  out.columns_available = available;
  return out;
}

void FrameRecord::wrong_type(const char* what) { throw std::invalid_argument(what); }

void FrameRecord::spill(std::size_t room) {
  if (spilled_.p) return;
  auto heap = std::make_unique<SpilledTexts>();
  heap->data.reserve(std::max<std::size_t>(room, kInlineText));
  // Every text already set keeps its place in order; the buffer holds both
  // ends of the inline room as they are.
  heap->data.assign(inline_text_.data(), kInlineText);
  for (std::size_t t = 0; t < heap->spans.size(); ++t)
    heap->spans[t] = {inline_spans_[2 * t], inline_spans_[2 * t + 1]};
  spilled_.p = std::move(heap);
}

void FrameRecord::set_text(FrameKey key, std::string_view value) {
  if (key_type(key) != ValueType::text) wrong_type("not a text frame key");
  const std::size_t t = text_slot(key);
  if (!spilled_.p && value.size() <= static_cast<std::size_t>(back_start_ - front_used_)) {
    const auto size = static_cast<std::uint8_t>(value.size());
    std::uint8_t offset;
    if (hot_text(key)) {
      offset = front_used_;
      front_used_ = static_cast<std::uint8_t>(front_used_ + size);
    } else {
      back_start_ = static_cast<std::uint8_t>(back_start_ - size);
      offset = back_start_;
    }
    if (size != 0) std::memcpy(inline_text_.data() + offset, value.data(), size);
    inline_spans_[2 * t] = offset;
    inline_spans_[2 * t + 1] = size;
  } else {
    spill(kInlineText + value.size());
    SpilledTexts& heap = *spilled_.p;
    heap.spans[t] = {static_cast<std::uint32_t>(heap.data.size()), static_cast<std::uint32_t>(value.size())};
    heap.data.append(value);
  }
  add(key, false);
}

Json to_json(const FrameRecord& record) {
  Json out = Json::object();
  out["schema"] = STREAM_SCHEMA;
  for (FrameKey key : record.keys()) {
    Json& slot = out[std::string(key_name(key))];
    if (record.is_null(key)) continue;  // stays null
    switch (key_type(key)) {
      case ValueType::real:
        slot = *record.real(key);
        break;
      case ValueType::integer:
        slot = *record.integer(key);
        break;
      case ValueType::text:
        slot = std::string(*record.text(key));
        break;
    }
  }
  if (record.ts) out["ts"] = *record.ts;
  if (record.arrival_mono) out["arrival_mono"] = *record.arrival_mono;
  if (record.stream_sequence) out["stream_sequence"] = *record.stream_sequence;
  return out;
}

std::optional<std::string_view> na(std::optional<std::string_view> cell) {
  if (!cell) return std::nullopt;
  return cell_text(*cell);
}

std::optional<FrameRecord> record_from_cells(const std::optional<HeaderKeys>& keys,
                                             std::span<const std::string_view> cells) {
  std::optional<FrameRecord> record(std::in_place);
  if (!read_record(keys, cells, *record)) return std::nullopt;
  return record;
}

namespace {

// One cell into a record: null for an NA token or a number that does not
// convert.
[[gnu::always_inline]] inline void record_cell(FrameRecord& record, const std::optional<ColumnKey>& column,
                                               std::string_view raw) {
  if (!column) return;
  const auto cell = cell_text(raw);
  if (!cell) {
    record.set_null(column->key);
    return;
  }
  switch (column->type) {
    case ValueType::text:
      record.set_text(column->key, *cell);
      break;
    case ValueType::integer:
      if (std::int64_t v = 0; whole_number(*cell, v))
        record.set_integer(column->key, v);
      else
        record.set_null(column->key);
      break;
    case ValueType::real:
      if (double v = 0; decimal_number(*cell, v))
        record.set_real(column->key, v);
      else
        record.set_null(column->key);
      break;
  }
}

}  // namespace

bool read_record(const std::optional<HeaderKeys>& keys, std::span<const std::string_view> cells,
                 FrameRecord& record) {
  if (!keys || cells.size() != keys->size()) return false;
  for (std::size_t i = 0; i < cells.size(); ++i) record_cell(record, (*keys)[i], cells[i]);
  const auto ft = record.real(FrameKey::frametime_ms);
  return ft && *ft >= 0;
}

bool read_record_line(const std::optional<HeaderKeys>& keys, std::string_view line,
                      CsvRecordSplitter& splitter, FrameRecord& record) {
  if (!keys) return false;
  // A line's cells are what lies between its commas, converted as they are
  // found, as the splitter would give them, unless a quote (which may begin
  // a quoted cell) is among them: such a line goes through the splitter, into
  // a fresh record.
  std::string_view cells = line;
  if (!cells.empty() && cells.back() == '\r') cells.remove_suffix(1);
  const std::size_t expected = keys->size();
  const std::optional<ColumnKey>* const columns = keys->data();
  CommaFinder commas(cells);
  std::size_t count = 0, at = 0;
  bool whole = !cells.empty();  // an empty line has no cells, and a usable header has some
  while (whole) {
    const std::size_t end = commas.next();
    if (count == expected) {
      whole = false;
      break;
    }
    record_cell(record, columns[count++], std::string_view(cells.data() + at, end - at));
    if (end >= cells.size()) break;
    at = end + 1;
    if (at == cells.size()) {  // a trailing comma ends with an empty cell
      if (count == expected) {
        whole = false;
        break;
      }
      record_cell(record, columns[count++], {});
      break;
    }
  }
  // Every byte was looked at for a quote only where every cell was read.
  if (whole ? commas.quoted() : commas.quoted() || line.find('"') != std::string_view::npos) {
    record = FrameRecord();
    return read_record(keys, splitter.split(line), record);
  }
  if (!whole || count != expected) return false;
  const auto ft = record.real(FrameKey::frametime_ms);
  return ft && *ft >= 0;
}

std::optional<std::string> dominant_swap_chain(std::span<const FrameRecord> records) {
  TextCounts chains;
  Run<std::string_view, SameText> run;
  const auto count = [&](std::string_view t, std::size_t n) { chains.add(t, n); };
  const FrameRecord* const end = records.data() + records.size();
  for (const FrameRecord* at = records.data(); at != end; ++at) {
    if (end - at > kPrefetchAhead) prefetch_hot(at + kPrefetchAhead);
    if (const auto chain = at->text(FrameKey::swap_chain); chain && !chain->empty()) run.add(*chain, count);
  }
  run.end(count);
  if (chains.counts.empty()) return std::nullopt;
  auto best = chains.counts.front();
  for (const auto& e : chains.counts)
    if (e.second > best.second) best = e;
  return std::string(best.first);
}

bool is_composed_path(const Json& mode) {
  return mode.is_string() && composed_text(mode.get_ref<const std::string&>());
}

std::optional<std::string> FrameWindow::dominant_swap_chain() const {
  const FrameWindow& window = *this;
  const FrameWindow::TextColumn& chains = window.text(0);
  // Places are given in the order texts are first kept, so the first of the
  // most counted is the first seen.
  std::vector<std::size_t> counts(chains.texts.size());
  const std::uint32_t bit = 1u << key_index(FrameKey::swap_chain);
  const std::uint32_t* const keys = window.valued().data();
  window.with_text_rows(0, [&](const auto* places) {
    for (std::size_t i = 0; i < window.size(); ++i)
      if (keys[i] & bit) ++counts[places[i]];
  });
  std::optional<std::size_t> best;
  for (std::size_t p = 0; p < counts.size(); ++p)
    if (counts[p] > 0 && !chains.texts[p].empty() && (!best || counts[p] > counts[*best])) best = p;
  if (!best) return std::nullopt;
  return chains.texts[*best];
}

FrameMetrics stream_metrics(std::span<const FrameRecord> records, ColumnSet columns_available,
                            const std::optional<std::string>& swap_chain, const Json& target_fps,
                            double open_run_ms) {
  // The thread's own window, kept from call to call with the room it has
  // made: the summaries of a stream come one after the other on one thread,
  // and fresh columns would be faulted in page by page every time.
  thread_local FrameWindow window;
  window.clear();
  window.reserve(records.size());
  const FrameRecord* const end = records.data() + records.size();
  for (const FrameRecord* at = records.data(); at != end; ++at) {
    // A window's records come from main memory more often than not; asking
    // for the front of a record a few ahead keeps several on their way.
    if (end - at > kPrefetchAhead) prefetch_hot(at + kPrefetchAhead);
    window.push_back(*at);
  }
  return window.metrics(columns_available, swap_chain, target_fps, open_run_ms);
}

FrameMetrics FrameWindow::metrics(ColumnSet columns_available, const std::optional<std::string>& swap_chain,
                                  const Json& target_fps, double open_run_ms) const {
  const FrameWindow& window = *this;
  if (window.empty()) return Json::object();
  // The window is restricted to the chain when any row carries it.
  const std::optional<std::uint32_t> chain = swap_chain ? window.text(0).find(*swap_chain) : std::nullopt;
  WindowReadings w(window.size());
  read_window(window, chain, w);
  if (w.ft.size < MIN_FRAMES) return Json::object();

  const std::span<const double> ft = w.ft.values();
  std::optional<FrameTimeFigures> banded =
      banded_frame_time_figures(ft, w.ft.range, w.ft.sum, w.frame_time_band_rooms);
  const FrameTimeFigures t = banded ? std::move(*banded) : frame_time_figures(ft, &w.ft.range, &w.ft.sum);
  const double window_s = t.total / 1000.0;
  const double inverse_sum = w.inverse_sum;

  FrameMetrics m = Json::object();
  m["schema"] = STREAM_SCHEMA;
  m["frames"] = static_cast<std::int64_t>(ft.size());
  m["window_s"] = round_to(window_s, 2);
  m["fps_avg"] = round_to(1000.0 / t.mean, 1);
  m["fps_inst_avg"] = round_to(inverse_sum / static_cast<double>(ft.size()), 1);
  m["fps_inst_min"] = round_to(1000.0 / t.slowest, 1);
  m["fps_inst_max"] = round_to(1000.0 / t.fastest, 1);
  add_lows(m, t, ft);
  m["frametime_avg_ms"] = round_to(t.mean, 2);
  m["frametime_p50_ms"] = round_to(t.p50, 2);
  m["frametime_p95_ms"] = round_to(t.p95, 2);
  m["frametime_p99_ms"] = round_to(t.p99, 2);
  m["frametime_max_ms"] = round_to(t.slowest, 2);
  m["biggest_hitch_ms"] = round_to(t.slowest, 1);
  if (swap_chain) m["swap_chain"] = *swap_chain;
  // The changes' percentile and the stutter walk share one pass over the
  // frame times (there are at least 10, so there are changes).
  StutterWalk stutter(t.median, w.stutter_times_room, w.stutter_since_room);
  double since_last_stutter = 0;
  const auto [deltas, delta_p95_ms] = frame_time_deltas(
      ft, w.delta_room, [&](double v) __attribute__((always_inline)) { stutter.add(v, since_last_stutter); });
  add_consecutive_deltas(m, deltas, delta_p95_ms);
  add_over_budget(m, ft, t.total, target_fps, open_run_ms);
  add_stutter(m, stutter, t.median, window_s);
  add_present_modes(m, w);
  add_tearing_and_sync(m, w);
  add_display(m, w, columns_available);
  add_frame_generation(m, w, columns_available);
  add_latencies(m, w);
  add_bottleneck(m, w);
  // A window of absurd values (a frame time so small its rate overflows) has
  // no figures to give, rather than an infinite one.
  if (!all_finite(m)) return Json::object();
  return m;
}

FrameMetrics metrics_from_frametimes(std::span<const double> frametimes, const Json& target_fps,
                                     double open_run_ms) {
  std::vector<double> positive;
  positive.reserve(frametimes.size());
  for (double v : frametimes)
    if (v > 0) positive.push_back(v);
  if (positive.size() < MIN_FRAMES) return Json::object();
  const std::span<const double> ft = positive;
  const FrameTimeFigures t = frame_time_figures(ft);

  FrameMetrics m = Json::object();
  m["fps_avg"] = round_to(1000.0 / t.mean, 1);
  add_lows(m, t, ft);
  m["frametime_avg_ms"] = round_to(t.mean, 2);
  m["frametime_p99_ms"] = round_to(t.p99, 2);
  const double threshold = 2.0 * t.median;
  m["stutter_count"] =
      static_cast<std::int64_t>(std::count_if(ft.begin(), ft.end(), [&](double v) { return v > threshold; }));
  m["biggest_hitch_ms"] = round_to(t.slowest, 1);
  m["frames"] = static_cast<std::int64_t>(ft.size());
  std::vector<double> room(ft.size() + window_passes::kSlack);
  const auto [deltas, delta_p95_ms] = frame_time_deltas(ft, room.data(), [](double) {});
  add_consecutive_deltas(m, deltas, delta_p95_ms);
  add_over_budget(m, ft, t.total, target_fps, open_run_ms);
  if (!all_finite(m)) return Json::object();
  return m;
}

std::optional<std::string> frametime_column(std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const std::string normal = normalized_column(name);
    if (std::find(FRAMETIME_COLS.begin(), FRAMETIME_COLS.end(), normal) != FRAMETIME_COLS.end())
      return std::string(name);
  }
  return std::nullopt;
}

}  // namespace tavrin::capture
