// The frame statistics record: header resolution, rows, and the statistics
// of a window. Pure: nothing here calls the platform, reads a clock, takes a
// lock or touches a file, so the fuzz target compiles this file on its own.
#include "capture/presentmon.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "capture/frame_cell_numbers.h"
#include "capture/order_statistics.h"
#include "core/number_format.h"
#include "core/text.h"

namespace tavrin::capture {

namespace {

using namespace order_statistics;
using namespace frame_cell_numbers;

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

// `s` without the blanks the system trims (core::text::kWhitespace) around
// it; inline, as every cell of every row goes through it.
[[gnu::always_inline]] inline bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

[[gnu::always_inline]] inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `t` equals `lower` (lower-case ASCII) but for the case of its letters.
bool equals_folded(std::string_view t, std::string_view lower) {
  if (t.size() != lower.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (ascii_lower(t[i]) != lower[i]) return false;
  return true;
}

// One of NA_TOKENS but for the case of its letters ("na", "n/a", "", "-"),
// tested by length: every cell of every row goes through it.
[[gnu::always_inline]] inline bool is_na_token(std::string_view t) {
  switch (t.size()) {
    case 0:
      return true;
    case 1:
      return t[0] == '-';
    case 2:
      return ascii_lower(t[0]) == 'n' && ascii_lower(t[1]) == 'a';
    case 3:
      return ascii_lower(t[0]) == 'n' && t[1] == '/' && ascii_lower(t[2]) == 'a';
    default:
      return false;
  }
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

// The k largest values, the largest first, given the value at position
// n - k: what lies above it, and as many of it as make up k.
std::vector<double> largest(std::span<const double> values, std::size_t k, double kth_largest) {
  std::vector<double> top;
  top.reserve(k);
  for (double v : values)
    if (v > kth_largest) top.push_back(v);
  std::sort(top.begin(), top.end(), std::greater<>());
  top.resize(k, kth_largest);
  return top;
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

// What is counted of the changes from each frame time to the next (their
// list is never written: delta_p95 takes its percentile from the frame
// times).
struct DeltaReadings {
  std::size_t size = 0;
  double sum = 0, biggest = 0;
  std::size_t over_problem = 0, over_jerk = 0;

  // Counts one change (only when `take`, without a branch).
  [[gnu::always_inline]] void add(double delta, bool take) {
    size += take;
    // Adding +0 leaves a sum that began at +0 exactly as it was.
    sum += take ? delta : 0.0;
    over_problem += take & (delta > DELTA_PROBLEM_MS);
    over_jerk += take & (delta > DELTA_JERK_MS);
    biggest = take && biggest < delta ? delta : biggest;
  }
};

DeltaReadings deltas_of(std::span<const double> ft) {
  DeltaReadings d;
  for (std::size_t i = 1; i < ft.size(); ++i) d.add(std::fabs(ft[i] - ft[i - 1]), true);
  return d;
}

// The 95th percentile of the changes from each frame time to the next (at
// least one), from the frame times: a sample of the changes draws a band and
// one pass over the frame times keeps the changes in it, so the changes'
// own list is written only should the band miss. `room`: space for
// ft.size() - 1 values.
// `walk(t)` is called for every frame time in order on the way (the window
// makes its stutter walk there, in the same pass).
template <class Walk>
double delta_p95(std::span<const double> ft, double* room, Walk&& walk) {
  const std::size_t n = ft.size() - 1;
  BandPass pass{{}, room};
  // A short list is kept whole.
  if (n > 2 * kSample) {
    std::array<std::uint64_t, kSample> sample;
    const std::size_t stride = n / kSample;
    for (std::size_t j = 0; j < kSample; ++j)
      sample[j] = order_key(std::fabs(ft[j * stride + 1] - ft[j * stride]));
    pass.band = sample_band(sample, 0.95);
  }
  // Changes are never -0 (fabs), so equal ones are equal bit for bit.
  walk(ft[0]);
  for (std::size_t i = 1; i <= n; ++i) {
    pass.add(std::fabs(ft[i] - ft[i - 1]), true);
    walk(ft[i]);
  }
  const std::size_t p = percentile_index(n, 95);
  if (const auto v = pass.position(p)) return *v;
  for (std::size_t i = 1; i <= n; ++i) room[i - 1] = std::fabs(ft[i] - ft[i - 1]);
  return values_at({room, n}, {p})[0];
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

// The stutter frames of a window, found walking its frame times in order.
struct StutterWalk {
  double threshold = 0, median_ft = 0;
  std::vector<double> severities, gaps;
  double stutter_sum = 0, since_last = 0;
  bool seen = false;

  explicit StutterWalk(double median) : threshold(2.0 * median), median_ft(median) {}
  [[gnu::always_inline]] void add(double t) {
    if (t > threshold) [[unlikely]] {
      severities.push_back(t / median_ft);
      stutter_sum += t;
      if (seen) gaps.push_back(since_last / 1000.0);
      seen = true;
      since_last = 0;
    }
    since_last += t;
  }
};

void add_stutter(FrameMetrics& m, StutterWalk& walk, double window_s) {
  std::vector<double>& severities = walk.severities;
  std::vector<double>& gaps = walk.gaps;
  const double stutter_sum = walk.stutter_sum;
  const auto count = static_cast<std::int64_t>(severities.size());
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

// Equal texts, compared a word at a time: the per-record texts (present
// mode, frame type, swap chain) are short, and nearly all equal their
// predecessor's.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n)
    if (*p++ != *q++) return false;
  return true;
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
  KeyRange range;  // of the values read
  double sum = 0;  // of the values read, in order

  bool empty() const { return size == 0; }
  std::span<const double> values() const { return {data, size}; }
  double mean() const { return sum / static_cast<double>(size); }

  // Counts v (only when `take`, without a branch).
  [[gnu::always_inline]] void add(double v, bool take) {
    data[size] = v;
    size += take;
    range.add(v, take);
    // Adding +0 leaves a sum that began at +0 exactly as it was.
    sum += take ? v : 0.0;
  }
};

// What one pass over the window's records gathers for the figures after the
// frame-time block.
struct WindowReadings {
  // One block holds every column's readings (and the frame-time deltas): a
  // window's lists are made, filled and dropped together.
  // The block is the thread's own and kept from window to window: the
  // summaries of a stream come one after the other on one thread, and a
  // fresh block would be faulted in page by page every time.
  explicit WindowReadings(std::size_t n) {
    thread_local std::unique_ptr<double[]> block;
    thread_local std::size_t room = 0;
    if (room < 8 * n) {
      block.reset();
      block = std::make_unique_for_overwrite<double[]>(8 * n);
      room = 8 * n;
    }
    Readings* columns[] = {&ft,           &until_displayed, &display_interval, &latencies[0],
                           &latencies[1], &latencies[2],    &latencies[3]};
    for (std::size_t i = 0; i < std::size(columns); ++i) columns[i]->data = block.get() + i * n;
    delta_room = block.get() + 7 * n;
  }

  std::size_t records = 0;
  Readings ft;             // positive frame times, in presentation order
  double inverse_sum = 0;  // of 1000 / each frame time, in order
  DeltaReadings deltas;
  double* delta_room = nullptr;  // for delta_p95
  TextCounts modes;
  std::size_t tearing_known = 0, tearing_on = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> sync_counts;
  std::size_t until_displayed_nulls = 0;
  Readings until_displayed;
  Readings display_interval;
  TextCounts frame_types;
  // kLatencyColumns' order: each column's count and sum (its values are not
  // kept) and, with enough of them, its 95th percentile.
  std::array<Readings, 4> latencies;
  std::array<double, 4> latency_p95{};
  double busy_ratio_sum = 0;
  std::size_t busy_ratios = 0, gpu_bound = 0;
  double cpu_busy_sum = 0, gpu_wait_sum = 0;
  std::size_t cpu_busy_count = 0, gpu_wait_count = 0;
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

// Each kept key's place among the window's kept keys of its type.
constexpr std::uint8_t kNotKept = 0xFF;
constexpr std::array<std::uint8_t, kFrameKeyCount> kWindowPlaces = [] {
  std::array<std::uint8_t, kFrameKeyCount> places{};
  places.fill(kNotKept);
  for (std::size_t i = 0; i < FrameWindow::kReals.size(); ++i)
    places[key_index(FrameWindow::kReals[i])] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < FrameWindow::kIntegers.size(); ++i)
    places[key_index(FrameWindow::kIntegers[i])] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < FrameWindow::kTexts.size(); ++i)
    places[key_index(FrameWindow::kTexts[i])] = static_cast<std::uint8_t>(i);
  return places;
}();
constexpr std::uint32_t kKeptKeys = [] {
  std::uint32_t bits = 0;
  for (FrameKey k : FrameWindow::kReals) bits |= 1u << key_index(k);
  for (FrameKey k : FrameWindow::kIntegers) bits |= 1u << key_index(k);
  for (FrameKey k : FrameWindow::kTexts) bits |= 1u << key_index(k);
  return bits;
}();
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
              "the pass reads the window's reals in this order");

// Counts by a text's place in its column, and the places in the order first
// counted.
struct PlaceCounts {
  std::vector<std::size_t> counts;
  std::vector<std::uint32_t> order;

  explicit PlaceCounts(std::size_t places) : counts(places) {}
  void add(std::uint32_t place, std::size_t n) {
    if (counts[place] == 0) order.push_back(place);
    counts[place] += n;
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

// One column's readings: the rows whose keys hold `bit` (and, with
// `positive`, whose value is above 0), in order; two columns a pass. A pass
// for a few columns keeps its counts in registers, and the two sums, each
// added in order, wait on each other no more than on themselves.
template <bool positive>
void gather(const std::uint32_t* keys, std::size_t rows, const double* a_values, std::uint32_t a_bit,
            Readings& a_out, const double* b_values, std::uint32_t b_bit, Readings& b_out) {
  Readings a, b;
  a.data = a_out.data;
  b.data = b_out.data;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t k = keys[i];
    const double u = a_values[i], v = b_values[i];
    a.add(u, ((k & a_bit) != 0) & (!positive || u > 0));
    b.add(v, ((k & b_bit) != 0) & (!positive || v > 0));
  }
  a_out = a;
  b_out = b;
}

// Real column i of the window, or `stand_in` (as long) when no row holds it.
const double* real_or(const FrameWindow& window, std::size_t i, const double* stand_in) {
  const std::vector<double>& column = window.real(i);
  return column.empty() ? stand_in : column.data();
}

// A band for the 95th percentile of a column's positive values (the rows
// whose keys hold `bit`), drawn from a sample of its rows; a short column
// gets the whole line.
[[gnu::noinline]] Band latency_band(const std::uint32_t* keys, const double* values, std::size_t rows,
                                    std::uint32_t bit) {
  if (rows <= 2 * kSample) return {};
  std::array<std::uint64_t, kSample> sample;
  std::size_t m = 0;
  const std::size_t stride = rows / kSample;
  for (std::size_t j = 0; j < kSample; ++j) {
    const std::size_t i = j * stride;
    if ((keys[i] & bit) != 0 && values[i] > 0) sample[m++] = order_key(values[i]);
  }
  return sample_band({sample.data(), m}, 0.95);
}

// Two latency columns (reals a and a + 1, latencies a - 3 and a - 2) in one
// pass: each one's count and sum, and its 95th percentile from what lies in
// the band a sample drew, so that the column's values are never listed. The
// values are above 0, so equal ones are equal bit for bit. Should a band miss
// (or the column be too short for one), the column is listed and selected
// from.
void latency_columns(const std::uint32_t* keys, std::size_t rows, const FrameWindow& window, std::size_t a,
                     const double* stand_in, WindowReadings& w) {
  const FrameKey a_key = FrameWindow::kReals[a], b_key = FrameWindow::kReals[a + 1];
  const std::uint32_t a_bit = key_bit(a_key), b_bit = key_bit(b_key);
  const double* const a_values = real_or(window, a, stand_in);
  const double* const b_values = real_or(window, a + 1, stand_in);
  Readings& a_out = w.latencies[a - 3];
  Readings& b_out = w.latencies[a - 2];
  BandPass a_pass{latency_band(keys, a_values, rows, a_bit), a_out.data};
  BandPass b_pass{latency_band(keys, b_values, rows, b_bit), b_out.data};
  std::size_t a_size = 0, b_size = 0;
  double a_sum = 0, b_sum = 0;
  {
    // Everything the loop carries in locals: a pass object's bounds could be
    // written through its `kept` for all the compiler knows, and would be
    // read again after every store.
    const double a_low = a_pass.band.low, a_high = a_pass.band.high;
    const double b_low = b_pass.band.low, b_high = b_pass.band.high;
    double* const a_kept = a_pass.kept;
    double* const b_kept = b_pass.kept;
    std::size_t a_below = 0, a_between = 0, b_below = 0, b_between = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint32_t k = keys[i];
      const double u = a_values[i], v = b_values[i];
      const bool take_a = ((k & a_bit) != 0) & (u > 0), take_b = ((k & b_bit) != 0) & (v > 0);
      a_size += take_a;
      b_size += take_b;
      // Adding +0 leaves a sum that began at +0 exactly as it was.
      a_sum += take_a ? u : 0.0;
      b_sum += take_b ? v : 0.0;
      a_below += take_a & (u < a_low);
      b_below += take_b & (v < b_low);
      a_kept[a_between] = u;
      a_between += take_a & (u >= a_low) & (u <= a_high);
      b_kept[b_between] = v;
      b_between += take_b & (v >= b_low) & (v <= b_high);
    }
    a_pass.below = a_below;
    a_pass.between = a_between;
    b_pass.below = b_below;
    b_pass.between = b_between;
  }
  const auto finish = [&](Readings& out, const BandPass& pass, std::size_t size, double sum,
                          const double* values, std::uint32_t bit, double& p95) {
    out.size = size;
    out.sum = sum;
    if (size < MIN_BOTTLENECK_FRAMES) return;
    const std::size_t p = percentile_index(size, 95);
    if (const auto v = pass.position(p)) {
      p95 = *v;
      return;
    }
    Readings listed;
    listed.data = out.data;
    for (std::size_t i = 0; i < rows; ++i) listed.add(values[i], ((keys[i] & bit) != 0) & (values[i] > 0));
    p95 = percentile_of(listed.values(), 95, &listed.range);
  };
  finish(a_out, a_pass, a_size, a_sum, a_values, a_bit, w.latency_p95[a - 3]);
  finish(b_out, b_pass, b_size, b_sum, b_values, b_bit, w.latency_p95[a - 2]);
}

// The window's readings, column by column. `chain`: the place of the swap
// chain the window is restricted to, if it is; the rows of other chains then
// count as holding nothing.
void read_window(const FrameWindow& window, std::optional<std::uint32_t> chain, WindowReadings& w) {
  const std::size_t rows = window.size();
  const std::uint32_t* keys = window.valued().data();
  std::vector<std::uint32_t> restricted;
  std::size_t n_records = rows;
  if (chain) {
    restricted.resize(rows);
    const std::uint32_t* const chain_of = window.text(0).rows.data();
    const std::uint32_t chain_bit = key_bit(FrameKey::swap_chain), place = *chain;
    n_records = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const bool in = ((keys[i] & chain_bit) != 0) & (chain_of[i] == place);
      restricted[i] = in ? keys[i] : 0;
      n_records += in;
    }
    keys = restricted.data();
  }
  std::uint32_t any = 0;
  for (std::size_t i = 0; i < rows; ++i) any |= keys[i];
  const auto carried = [any](FrameKey key) { return (any & key_bit(key)) != 0; };
  w.records = n_records;
  // A column no row holds is empty (FrameWindow::real): without frame times
  // there is nothing to read, and a pass that reads a column beside one that
  // no row holds reads the frame times in its place (never counted, as no
  // row's keys hold it).
  if (window.real(0).empty()) return;
  const double* const stand_in = window.real(0).data();

  // The frame times, their changes and rates.
  {
    Readings ft = w.ft;
    DeltaReadings deltas = w.deltas;
    double inverse_sum = 0, previous = 0;
    const double* const ft_of = window.real(0).data();
    for (std::size_t i = 0; i < rows; ++i) {
      const double v = ft_of[i];
      const bool frame = ((keys[i] & key_bit(FrameKey::frametime_ms)) != 0) & (v > 0);
      deltas.add(std::fabs(v - previous), frame & (ft.size > 0));
      previous = frame ? v : previous;
      ft.add(v, frame);
      inverse_sum += frame ? 1000.0 / v : 0.0;
    }
    w.ft = ft;
    w.deltas = deltas;
    w.inverse_sum = inverse_sum;
  }
  // Two columns at a time (reals a and a + 1).
  const auto columns = [&](std::size_t a, Readings& a_out, Readings& b_out, bool positive) {
    const FrameKey a_key = FrameWindow::kReals[a], b_key = FrameWindow::kReals[a + 1];
    if (!carried(a_key) && !carried(b_key)) return;
    (positive ? gather<true> : gather<false>)(keys, rows, real_or(window, a, stand_in), key_bit(a_key), a_out,
                                              real_or(window, a + 1, stand_in), key_bit(b_key), b_out);
  };
  columns(1, w.until_displayed, w.display_interval, false);
  w.until_displayed_nulls = n_records - w.until_displayed.size;
  for (const std::size_t a : {std::size_t{3}, std::size_t{5}})
    if (carried(FrameWindow::kReals[a]) || carried(FrameWindow::kReals[a + 1]))
      latency_columns(keys, rows, window, a, stand_in, w);

  // The busy and wait times, in one pass.
  if (carried(FrameKey::gpu_busy_ms) || carried(FrameKey::cpu_busy_ms) || carried(FrameKey::gpu_wait_ms)) {
    const double* const ft_of = window.real(0).data();
    const double* const busy_of = real_or(window, 7, stand_in);
    const double* const cpu_of = real_or(window, 8, stand_in);
    const double* const wait_of = real_or(window, 9, stand_in);
    double ratio_sum = 0, cpu_sum = 0, wait_sum = 0;
    std::size_t ratios = 0, bound = 0, cpu_count = 0, wait_count = 0;
    constexpr std::uint32_t both = key_bit(FrameKey::gpu_busy_ms) | key_bit(FrameKey::frametime_ms);
    constexpr std::uint32_t cpu_bit = key_bit(FrameKey::cpu_busy_ms),
                            wait_bit = key_bit(FrameKey::gpu_wait_ms);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint32_t k = keys[i];
      const double ft = ft_of[i], busy = busy_of[i], cpu = cpu_of[i], wait = wait_of[i];
      const bool known = ((k & both) == both) & (busy >= 0) & (ft > 0);
      const double ratio = known ? std::min(1.5, busy / ft) : 0.0;
      ratio_sum += ratio;
      ratios += known;
      bound += known & (ratio >= 0.9);
      // Adding +0 leaves a sum that began at +0 exactly as it was.
      const bool cpu_known = ((k & cpu_bit) != 0) & (cpu >= 0);
      cpu_sum += cpu_known ? cpu : 0.0;
      cpu_count += cpu_known;
      const bool wait_known = ((k & wait_bit) != 0) & (wait >= 0);
      wait_sum += wait_known ? wait : 0.0;
      wait_count += wait_known;
    }
    w.busy_ratio_sum = ratio_sum;
    w.busy_ratios = ratios;
    w.gpu_bound = bound;
    w.cpu_busy_sum = cpu_sum;
    w.cpu_busy_count = cpu_count;
    w.gpu_wait_sum = wait_sum;
    w.gpu_wait_count = wait_count;
  }

  // The texts and flags: runs of equal values, counted when they end.
  const auto count_texts = [&](std::size_t text, FrameKey key, TextCounts& out) {
    if (!carried(key)) return;
    const FrameWindow::TextColumn& column = window.text(text);
    PlaceCounts counts(column.texts.size());
    Run<std::uint32_t, std::equal_to<>> run;
    const auto sink = [&](std::uint32_t place, std::size_t n) { counts.add(place, n); };
    const std::uint32_t* const place_of = column.rows.data();
    for (std::size_t i = 0; i < rows; ++i)
      if (keys[i] & key_bit(key)) run.add(place_of[i], sink);
    run.end(sink);
    out = counts.texts(column);
  };
  count_texts(1, FrameKey::present_mode, w.modes);
  count_texts(2, FrameKey::frame_type, w.frame_types);
  if (carried(FrameKey::allows_tearing)) {
    const std::int64_t* const tearing_of = window.integer(1).data();
    std::size_t known = 0, on = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const bool k = (keys[i] & key_bit(FrameKey::allows_tearing)) != 0;
      known += k;
      on += k & (tearing_of[i] != 0);
    }
    w.tearing_known = known;
    w.tearing_on = on;
  }
  if (carried(FrameKey::sync_interval)) {
    const auto count_sync = [&](std::int64_t v, std::size_t n) {
      for (auto& [value, count] : w.sync_counts)
        if (value == v) {
          count += n;
          return;
        }
      w.sync_counts.emplace_back(v, n);
    };
    Run<std::int64_t, std::equal_to<>> run;
    const std::int64_t* const sync_of = window.integer(0).data();
    for (std::size_t i = 0; i < rows; ++i)
      if (keys[i] & key_bit(FrameKey::sync_interval)) run.add(sync_of[i], count_sync);
    run.end(count_sync);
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

void add_display(FrameMetrics& m, WindowReadings& w, ColumnSet columns) {
  if (columns.contains(FrameKey::until_displayed_ms)) {
    if (w.until_displayed.empty()) {
      m["display_tracking"] = false;
    } else {
      m["display_tracking"] = true;
      m["dropped_frames"] = static_cast<std::int64_t>(w.until_displayed_nulls);
      m["dropped_frac"] = round_to(share(w.until_displayed_nulls, w.records), 4);
      if (w.until_displayed.size >= MIN_BOTTLENECK_FRAMES) {
        m["until_displayed_avg_ms"] = round_to(w.until_displayed.mean(), 2);
        m["until_displayed_p95_ms"] =
            round_to(percentile_of(w.until_displayed.values(), 95, &w.until_displayed.range), 2);
      }
    }
  }
  if (w.display_interval.size >= MIN_BOTTLENECK_FRAMES) {
    const std::span<const double> values = w.display_interval.values();
    const std::size_t n = values.size();
    const auto q =
        values_at(values, {(n - 1) / 2, n / 2, percentile_index(n, 99)}, &w.display_interval.range);
    const double hold = 2.0 * median_from(n, q[0], q[1]);
    const auto holds = std::count_if(values.begin(), values.end(), [&](double v) { return v > hold; });
    m["display_interval_avg_ms"] = round_to(w.display_interval.mean(), 2);
    m["display_interval_p99_ms"] = round_to(q[2], 2);
    m["display_hold_count"] = static_cast<std::int64_t>(holds);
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
    m[label + "_avg_ms"] = round_to(w.latencies[i].mean(), 2);
    m[label + "_p95_ms"] = round_to(w.latency_p95[i], 2);
  }
}

void add_bottleneck(FrameMetrics& m, const WindowReadings& w) {
  if (w.busy_ratios >= MIN_BOTTLENECK_FRAMES) {
    const double mean = w.busy_ratio_sum / static_cast<double>(w.busy_ratios);
    m["gpu_busy_ratio"] = round_to(mean, 3);
    m["gpu_bound_frac"] = round_to(share(w.gpu_bound, w.busy_ratios), 3);
    m["bottleneck"] = mean >= 0.9 ? "gpu" : mean <= 0.7 ? "cpu" : "balanced";
  }
  if (w.cpu_busy_count >= MIN_BOTTLENECK_FRAMES)
    m["cpu_busy_ms"] = round_to(w.cpu_busy_sum / static_cast<double>(w.cpu_busy_count), 2);
  if (w.gpu_wait_count >= MIN_BOTTLENECK_FRAMES)
    m["gpu_wait_ms"] = round_to(w.gpu_wait_sum / static_cast<double>(w.gpu_wait_count), 2);
  if (w.latencies[0].size >= MIN_BOTTLENECK_FRAMES)
    m["input_latency_ms"] = round_to(w.latencies[0].mean(), 1);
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

namespace {

// A present cell's trimmed text, or nullopt for an NA token (na() of a cell).
[[gnu::always_inline]] inline std::optional<std::string_view> cell_text(std::string_view cell) {
  const std::string_view t = trimmed(cell);
  if (is_na_token(t)) return std::nullopt;
  return t;
}

}  // namespace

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
  // A quote may begin a quoted cell: such a line goes through the splitter.
  if (line.find('"') != std::string_view::npos) return read_record(keys, splitter.split(line), record);
  // Otherwise its cells are what lies between its commas, converted as they
  // are found, as the splitter would give them.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t expected = keys->size();
  if (line.empty()) return false;  // no cells, and a usable header has some
  const std::optional<ColumnKey>* const columns = keys->data();
  std::size_t count = 0, at = 0;
  while (true) {
    const std::size_t end = next_comma(line, at);
    if (count == expected) return false;
    record_cell(record, columns[count++], line.substr(at, end - at));
    if (end >= line.size()) break;
    at = end + 1;
    if (at == line.size()) {  // a trailing comma ends with an empty cell
      if (count == expected) return false;
      record_cell(record, columns[count++], {});
      break;
    }
  }
  if (count != expected) return false;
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

std::uint32_t FrameWindow::TextColumn::place_of(std::string_view text) {
  if (last_ < texts.size() && same_text(texts[last_], text)) return last_;
  auto it = places_.find(text);
  if (it == places_.end()) {
    it = places_.emplace(std::string(text), static_cast<std::uint32_t>(texts.size())).first;
    texts.emplace_back(text);
  }
  return last_ = it->second;
}

std::optional<std::uint32_t> FrameWindow::TextColumn::find(std::string_view text) const {
  const auto it = places_.find(text);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

void FrameWindow::TextColumn::clear() {
  rows.clear();
  texts.clear();
  places_.clear();
  last_ = 0;
}

void FrameWindow::clear() {
  valued_.clear();
  listed_ = 0;
  for (auto& column : reals_) column.clear();
  for (auto& column : integers_) column.clear();
  for (auto& column : texts_) column.clear();
}

void FrameWindow::reserve(std::size_t rows) {
  valued_.reserve(rows);
  for (auto& column : reals_) column.reserve(rows);
  for (auto& column : integers_) column.reserve(rows);
  for (auto& column : texts_) column.rows.reserve(rows);
}

void FrameWindow::push_back(const FrameRecord& record) {
  std::array<double, kReals.size()> reals;
  for (std::size_t i = 0; i < kReals.size(); ++i) reals[i] = record.real_value(kReals[i]);
  std::array<std::int64_t, kIntegers.size()> integers;
  for (std::size_t i = 0; i < kIntegers.size(); ++i) integers[i] = record.integer(kIntegers[i]).value_or(0);
  std::array<std::string_view, kTexts.size()> texts;
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    texts[i] = record.text(kTexts[i]).value_or(std::string_view());
  append_row(record.valued_keys() & kKeptKeys, reals.data(), integers.data(), texts.data());
}

namespace {

// The kept values of one row as its cells come; cells apply left to right, as
// read_record's do.
struct RowValues {
  std::uint32_t valued = 0;
  std::array<double, FrameWindow::kReals.size()> reals{};
  std::array<std::int64_t, FrameWindow::kIntegers.size()> integers{};
  std::array<std::string_view, FrameWindow::kTexts.size()> texts{};

  [[gnu::always_inline]] void cell(const std::optional<ColumnKey>& column, std::string_view raw) {
    if (!column) return;
    const std::uint8_t place = kWindowPlaces[key_index(column->key)];
    if (place == kNotKept) return;
    const std::uint32_t bit = 1u << key_index(column->key);
    valued &= ~bit;
    const auto text = cell_text(raw);
    if (!text) return;
    switch (column->type) {
      case ValueType::text:
        texts[place] = *text;
        valued |= bit;
        break;
      case ValueType::integer:
        if (whole_number(*text, integers[place])) valued |= bit;
        break;
      case ValueType::real:
        if (decimal_number(*text, reals[place])) valued |= bit;
        break;
    }
  }
  // A frame: a frame time of 0 or more.
  bool frame() const { return (valued & (1u << key_index(FrameKey::frametime_ms))) && reals[0] >= 0; }
};

}  // namespace

// A column is kept empty until a row holds its key: a capture's header names
// only some of the kept keys (the 1.x schema has no latency or busy
// columns), and a column of nothing but absent values would cost a whole
// window's memory for nothing. Once a row holds the key, the rows before it
// are filled in as holding nothing, and the column is listed from then on.
void FrameWindow::append_row(std::uint32_t valued, const double* reals, const std::int64_t* integers,
                             const std::string_view* texts) {
  const std::size_t row = valued_.size();
  valued_.push_back(valued);
  if (const std::uint32_t fresh = valued & kKeptKeys & ~listed_; fresh != 0) [[unlikely]] {
    for (std::size_t i = 0; i < kReals.size(); ++i)
      if (fresh & key_bit(kReals[i])) reals_[i].resize(row);
    for (std::size_t i = 0; i < kIntegers.size(); ++i)
      if (fresh & key_bit(kIntegers[i])) integers_[i].resize(row);
    for (std::size_t i = 0; i < kTexts.size(); ++i)
      if (fresh & key_bit(kTexts[i])) texts_[i].rows.resize(row);
    listed_ |= fresh;
  }
  const std::uint32_t listed = listed_;
  for (std::size_t i = 0; i < kReals.size(); ++i)
    if (listed & key_bit(kReals[i])) reals_[i].push_back(reals[i]);
  for (std::size_t i = 0; i < kIntegers.size(); ++i)
    if (listed & key_bit(kIntegers[i])) integers_[i].push_back(integers[i]);
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (listed & key_bit(kTexts[i]))
      texts_[i].rows.push_back((valued & key_bit(kTexts[i])) != 0 ? texts_[i].place_of(texts[i]) : 0);
}

bool FrameWindow::read_row(const std::optional<HeaderKeys>& keys, std::span<const std::string_view> cells) {
  if (!keys || cells.size() != keys->size()) return false;
  RowValues row;
  const std::optional<ColumnKey>* const columns = keys->data();
  for (std::size_t i = 0; i < cells.size(); ++i) row.cell(columns[i], cells[i]);
  if (!row.frame()) return false;
  append_row(row.valued, row.reals.data(), row.integers.data(), row.texts.data());
  return true;
}

bool FrameWindow::read_line(const std::optional<HeaderKeys>& keys, std::string_view line,
                            CsvRecordSplitter& splitter) {
  if (!keys) return false;
  // A quote may begin a quoted cell: such a line goes through the splitter.
  if (line.find('"') != std::string_view::npos) return read_row(keys, splitter.split(line));
  // Otherwise its cells are what lies between its commas, read as they are
  // found, as the splitter would give them.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t expected = keys->size();
  if (line.empty()) return false;  // no cells, and a usable header has some
  const std::optional<ColumnKey>* const columns = keys->data();
  RowValues row;
  std::size_t count = 0, at = 0;
  while (true) {
    const std::size_t end = next_comma(line, at);
    if (count == expected) return false;
    row.cell(columns[count++], line.substr(at, end - at));
    if (end >= line.size()) break;
    at = end + 1;
    if (at == line.size()) {  // a trailing comma ends with an empty cell
      if (count == expected) return false;
      row.cell(columns[count++], {});
      break;
    }
  }
  if (count != expected || !row.frame()) return false;
  append_row(row.valued, row.reals.data(), row.integers.data(), row.texts.data());
  return true;
}

std::optional<std::string> FrameWindow::dominant_swap_chain() const {
  const FrameWindow& window = *this;
  const FrameWindow::TextColumn& chains = window.text(0);
  // Places are given in the order texts are first kept, so the first of the
  // most counted is the first seen.
  std::vector<std::size_t> counts(chains.texts.size());
  const std::uint32_t bit = 1u << key_index(FrameKey::swap_chain);
  for (std::size_t i = 0; i < window.size(); ++i)
    if (window.valued()[i] & bit) ++counts[chains.rows[i]];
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
  const FrameTimeFigures t = frame_time_figures(ft, &w.ft.range, &w.ft.sum);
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
  StutterWalk stutter(t.median);
  const double delta_p95_ms = delta_p95(ft, w.delta_room, [&](double v) { stutter.add(v); });
  add_consecutive_deltas(m, w.deltas, delta_p95_ms);
  add_over_budget(m, ft, t.total, target_fps, open_run_ms);
  add_stutter(m, stutter, window_s);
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
  std::vector<double> room(ft.size());
  add_consecutive_deltas(m, deltas_of(ft), delta_p95(ft, room.data(), [](double) {}));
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
