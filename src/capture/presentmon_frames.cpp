// The frame statistics record: header resolution, rows, and the statistics
// of a window. Pure: nothing here calls the platform, reads a clock, takes a
// lock or touches a file, so the fuzz target compiles this file on its own.
#include "capture/presentmon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/number_format.h"
#include "core/text.h"

namespace tavrin::capture {

namespace {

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

// Each key's type, as the column map gives it.
constexpr std::array<ValueType, kFrameKeyCount> kKeyTypes = [] {
  std::array<ValueType, kFrameKeyCount> types{};
  for (const StreamColumn& c : STREAM_COLS) types[key_index(c.key)] = c.type;
  return types;
}();

// Each key's place among the record's values of its type.
constexpr std::array<std::uint8_t, kFrameKeyCount> kKeySlots = [] {
  std::array<std::uint8_t, kFrameKeyCount> slots{};
  std::array<std::uint8_t, 3> next{};
  for (std::size_t k = 0; k < kFrameKeyCount; ++k) slots[k] = next[static_cast<std::size_t>(kKeyTypes[k])]++;
  return slots;
}();

constexpr std::size_t count_of(ValueType type) {
  std::size_t n = 0;
  for (ValueType t : kKeyTypes) n += t == type ? 1 : 0;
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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `t` equals `lower` (lower-case ASCII) but for the case of its letters.
bool equals_folded(std::string_view t, std::string_view lower) {
  if (t.size() != lower.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (ascii_lower(t[i]) != lower[i]) return false;
  return true;
}

bool is_na_token(std::string_view t) {
  return std::any_of(NA_TOKENS.begin(), NA_TOKENS.end(),
                     [&](std::string_view token) { return equals_folded(t, token); });
}

std::optional<std::int64_t> whole_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> decimal_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-') return std::nullopt;
  }
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // A number too small for a double is its nearest double, zero; one too
    // large is no finite value. Too small: a negative exponent, or none and
    // nothing but zeros before the point.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos
                          ? (e + 1 < t.size() && t[e + 1] == '-')
                          : t.substr(0, t.find('.')).find_first_not_of("-0") == std::string_view::npos;
    if (!tiny) return std::nullopt;
    return t.front() == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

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

double mean_of(std::span<const double> values) { return sum_of(values) / static_cast<double>(values.size()); }

// The zero-based index of percentile p in an ascending list of n: no
// interpolation, n x p formed first.
std::size_t percentile_index(std::size_t n, double p) {
  const double at = std::floor(static_cast<double>(n) * p / 100.0);
  return std::min(n - 1, static_cast<std::size_t>(at));
}

// Order statistics of one list by selection: each query partitions only the
// stretch between the positions already settled, so a few percentiles of a
// long list cost a few linear passes rather than a sort.
class Selection {
 public:
  explicit Selection(std::vector<double> values) : v_(std::move(values)), sorted_from_(v_.size()) {}

  std::size_t size() const { return v_.size(); }

  // The i-th smallest value.
  double at(std::size_t i) {
    if (i >= sorted_from_) return v_[i];
    auto it = std::lower_bound(settled_.begin(), settled_.end(), i);
    if (it != settled_.end() && *it == i) return v_[i];
    const std::size_t lo = it == settled_.begin() ? 0 : *(it - 1) + 1;
    const std::size_t hi = it == settled_.end() ? v_.size() : *it;
    const auto first = v_.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto last = v_.begin() + static_cast<std::ptrdiff_t>(hi);
    const auto nth = v_.begin() + static_cast<std::ptrdiff_t>(i);
    // At either end of a stretch the answer is its minimum or maximum.
    if (i + 1 == hi)
      std::iter_swap(nth, std::max_element(first, last));
    else if (i == lo)
      std::iter_swap(nth, std::min_element(first, last));
    else
      std::nth_element(first, nth, last);
    settled_.insert(it, i);
    return v_[i];
  }

  double percentile(double p) { return at(percentile_index(v_.size(), p)); }

  // The usual median: the mean of the two middle values for an even count.
  double median() {
    const std::size_t n = v_.size();
    if (n % 2 == 1) return at(n / 2);
    const double upper = at(n / 2);
    return (at(n / 2 - 1) + upper) / 2;
  }

  // The values from the k-th largest up, ascending from there to the end.
  std::span<const double> sorted_top(std::size_t k) {
    k = std::min(k, v_.size());
    const std::size_t from = v_.size() - k;
    if (from < sorted_from_) {
      if (from > 0) at(from);
      // `from` is settled, so sorting up to the part already sorted sorts it all.
      std::sort(v_.begin() + static_cast<std::ptrdiff_t>(from),
                v_.begin() + static_cast<std::ptrdiff_t>(sorted_from_));
      sorted_from_ = from;
    }
    return {v_.data() + from, k};
  }

 private:
  std::vector<double> v_;
  std::vector<std::size_t> settled_;  // ascending positions holding their final value
  std::size_t sorted_from_;           // v_ is sorted from here to the end
};

// The time-weighted low: frame times from the slowest down, summed until they
// cover `fraction` of the window's time; 1000 / the frame that gets there.
// The slowest ceil(n x fraction) frames always cover it, so only a little more
// than those is ever sorted.
double integral_low_fps(Selection& sorted, double total, double fraction) {
  const double budget = total * fraction;
  const std::size_t n = sorted.size();
  double running = 0;
  std::size_t walked = 0;
  std::size_t want = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * fraction)) + 2;
  while (true) {
    const auto top = sorted.sorted_top(want);
    for (std::size_t j = top.size() - walked; j-- > 0;) {
      running += top[j];
      ++walked;
      if (running >= budget) return round_to(1000.0 / top[j], 1);
    }
    if (top.size() == n) return round_to(1000.0 / sorted.at(0), 1);
    want = std::min(n, want * 4);
  }
}

void add_consecutive_deltas(FrameMetrics& m, std::span<const double> ft) {
  if (ft.size() < 2) return;
  std::vector<double> d;
  d.reserve(ft.size() - 1);
  std::size_t over_problem = 0, over_jerk = 0;
  double biggest = 0;
  for (std::size_t i = 1; i < ft.size(); ++i) {
    const double delta = std::fabs(ft[i] - ft[i - 1]);
    d.push_back(delta);
    over_problem += delta > DELTA_PROBLEM_MS ? 1 : 0;
    over_jerk += delta > DELTA_JERK_MS ? 1 : 0;
    biggest = std::max(biggest, delta);
  }
  const double count = static_cast<double>(d.size());
  const double avg = mean_of(d);
  Selection sel(std::move(d));
  m["consecutive_delta_avg_ms"] = round_to(avg, 2);
  m["consecutive_delta_p95_ms"] = round_to(sel.percentile(95), 2);
  m["consecutive_delta_max_ms"] = round_to(biggest, 2);
  m["consecutive_delta_over_8ms_frac"] = round_to(static_cast<double>(over_problem) / count, 4);
  m["consecutive_delta_over_16ms_frac"] = round_to(static_cast<double>(over_jerk) / count, 4);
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

void add_stutter(FrameMetrics& m, std::span<const double> ft, double window_s, double median_ft) {
  const double threshold = 2.0 * median_ft;
  std::vector<double> severities, gaps;
  double stutter_sum = 0, since_last = 0;
  bool seen = false;
  for (double t : ft) {
    if (t > threshold) {
      severities.push_back(t / median_ft);
      stutter_sum += t;
      if (seen) gaps.push_back(since_last / 1000.0);
      seen = true;
      since_last = 0;
    }
    since_last += t;
  }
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

// Counts of distinct texts in order of first appearance.
struct TextCounts {
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  std::size_t total = 0;

  void add(std::string_view t) {
    ++total;
    for (auto& [text, n] : counts)
      if (text == t) {
        ++n;
        return;
      }
    counts.emplace_back(t, 1);
  }
};

bool composed_text(std::string_view mode) {
  constexpr std::string_view kPrefix = "composed:";
  mode = core::text::trim_view(mode);
  return mode.size() >= kPrefix.size() && equals_folded(mode.substr(0, kPrefix.size()), kPrefix);
}

// Which frames the tool marks as the application's own (not generated).
bool real_frame_type(std::string_view type) {
  type = core::text::trim_view(type);
  return equals_folded(type, "application") || equals_folded(type, "app") || equals_folded(type, "real") ||
         equals_folded(type, "unspecified");
}

// One pass over the window's records gathers everything the figures after
// the frame-time block need.
struct WindowReadings {
  std::size_t records = 0;
  std::vector<double> ft;  // positive frame times, in presentation order
  TextCounts modes;
  std::size_t tearing_known = 0, tearing_on = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> sync_counts;
  std::size_t until_displayed_nulls = 0;
  std::vector<double> until_displayed;
  std::vector<double> display_interval;
  TextCounts frame_types;
  std::array<std::vector<double>, 4> latencies;  // kLatencyColumns' order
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

void read_window(const FrameRecord& r, WindowReadings& w) {
  ++w.records;
  const auto ft = r.real(FrameKey::frametime_ms);
  if (ft && *ft > 0) w.ft.push_back(*ft);
  if (const auto mode = r.text(FrameKey::present_mode); mode && !mode->empty()) w.modes.add(*mode);
  if (const auto tearing = r.integer(FrameKey::allows_tearing)) {
    ++w.tearing_known;
    w.tearing_on += *tearing != 0 ? 1 : 0;
  }
  if (const auto sync = r.integer(FrameKey::sync_interval)) {
    auto it = std::find_if(w.sync_counts.begin(), w.sync_counts.end(),
                           [&](const auto& e) { return e.first == *sync; });
    if (it == w.sync_counts.end())
      w.sync_counts.emplace_back(*sync, 1);
    else
      ++it->second;
  }
  if (const auto shown = r.real(FrameKey::until_displayed_ms))
    w.until_displayed.push_back(*shown);
  else
    ++w.until_displayed_nulls;
  if (const auto interval = r.real(FrameKey::display_interval_ms)) w.display_interval.push_back(*interval);
  if (const auto type = r.text(FrameKey::frame_type); type && !type->empty()) w.frame_types.add(*type);
  for (std::size_t i = 0; i < kLatencyColumns.size(); ++i)
    if (const auto v = r.real(kLatencyColumns[i].second); v && *v > 0) w.latencies[i].push_back(*v);
  if (const auto busy = r.real(FrameKey::gpu_busy_ms); busy && *busy >= 0 && ft && *ft > 0) {
    const double ratio = std::min(1.5, *busy / *ft);
    w.busy_ratio_sum += ratio;
    ++w.busy_ratios;
    w.gpu_bound += ratio >= 0.9 ? 1 : 0;
  }
  if (const auto v = r.real(FrameKey::cpu_busy_ms); v && *v >= 0) {
    w.cpu_busy_sum += *v;
    ++w.cpu_busy_count;
  }
  if (const auto v = r.real(FrameKey::gpu_wait_ms); v && *v >= 0) {
    w.gpu_wait_sum += *v;
    ++w.gpu_wait_count;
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
      if (w.until_displayed.size() >= MIN_BOTTLENECK_FRAMES) {
        const double avg = mean_of(w.until_displayed);
        Selection sel(std::move(w.until_displayed));
        m["until_displayed_avg_ms"] = round_to(avg, 2);
        m["until_displayed_p95_ms"] = round_to(sel.percentile(95), 2);
      }
    }
  }
  if (w.display_interval.size() >= MIN_BOTTLENECK_FRAMES) {
    const double avg = mean_of(w.display_interval);
    const std::vector<double>& values = w.display_interval;
    Selection sel(values);
    const double hold = 2.0 * sel.median();
    const auto holds = std::count_if(values.begin(), values.end(), [&](double v) { return v > hold; });
    m["display_interval_avg_ms"] = round_to(avg, 2);
    m["display_interval_p99_ms"] = round_to(sel.percentile(99), 2);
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
    auto& values = w.latencies[i];
    if (values.size() < MIN_BOTTLENECK_FRAMES) continue;
    const std::string label(kLatencyColumns[i].first);
    const double avg = mean_of(values);
    // The busy block reads the input latencies again.
    Selection sel(i == 0 ? std::vector<double>(values) : std::move(values));
    m[label + "_avg_ms"] = round_to(avg, 2);
    m[label + "_p95_ms"] = round_to(sel.percentile(95), 2);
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
  if (w.latencies[0].size() >= MIN_BOTTLENECK_FRAMES)
    m["input_latency_ms"] = round_to(mean_of(w.latencies[0]), 1);
}

bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const Json& item : v)
      if (!all_finite(item)) return false;
  return true;
}

// What both record forms share about the frame times themselves.
struct FrameTimes {
  explicit FrameTimes(std::vector<double> positive) : ft(std::move(positive)), total(sum_of(ft)), sel(ft) {}

  std::vector<double> ft;
  double total;
  Selection sel;

  double count() const { return static_cast<double>(ft.size()); }
  double mean() const { return total / count(); }
  double slowest() { return sel.at(ft.size() - 1); }
  double fastest() { return sel.at(0); }
};

}  // namespace

std::string_view key_name(FrameKey key) { return kKeyNames[key_index(key)]; }
ValueType key_type(FrameKey key) { return kKeyTypes[key_index(key)]; }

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

std::optional<double> FrameRecord::real(FrameKey key) const {
  if (!has(key) || is_null(key) || key_type(key) != ValueType::real) return std::nullopt;
  return reals_[kKeySlots[key_index(key)]];
}

std::optional<std::int64_t> FrameRecord::integer(FrameKey key) const {
  if (!has(key) || is_null(key) || key_type(key) != ValueType::integer) return std::nullopt;
  return integers_[kKeySlots[key_index(key)]];
}

std::optional<std::string_view> FrameRecord::text(FrameKey key) const {
  if (!has(key) || is_null(key) || key_type(key) != ValueType::text) return std::nullopt;
  const auto [offset, size] = text_spans_[kKeySlots[key_index(key)]];
  return std::string_view(texts_).substr(offset, size);
}

void FrameRecord::add(FrameKey key, bool null) {
  const std::uint32_t bit = 1u << key_index(key);
  if (!(present_ & bit)) {
    present_ |= bit;
    order_[count_++] = key;
  }
  if (null)
    null_ |= bit;
  else
    null_ &= ~bit;
}

void FrameRecord::set_real(FrameKey key, double value) {
  if (key_type(key) != ValueType::real) throw std::invalid_argument("not a real-valued frame key");
  reals_[kKeySlots[key_index(key)]] = value;
  add(key, false);
}

void FrameRecord::set_integer(FrameKey key, std::int64_t value) {
  if (key_type(key) != ValueType::integer) throw std::invalid_argument("not an integer frame key");
  integers_[kKeySlots[key_index(key)]] = value;
  add(key, false);
}

void FrameRecord::set_text(FrameKey key, std::string_view value) {
  if (key_type(key) != ValueType::text) throw std::invalid_argument("not a text frame key");
  text_spans_[kKeySlots[key_index(key)]] = {static_cast<std::uint32_t>(texts_.size()),
                                            static_cast<std::uint32_t>(value.size())};
  texts_.append(value);
  add(key, false);
}

void FrameRecord::set_null(FrameKey key) { add(key, true); }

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
  const std::string_view t = core::text::trim_view(*cell);
  if (is_na_token(t)) return std::nullopt;
  return t;
}

std::optional<FrameRecord> record_from_cells(const std::optional<HeaderKeys>& keys,
                                             std::span<const std::string_view> cells) {
  if (!keys || cells.size() != keys->size()) return std::nullopt;
  FrameRecord record;
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if ((*keys)[i] && (*keys)[i]->type == ValueType::text) text_bytes += cells[i].size();
  if (text_bytes > 15) record.reserve_text(text_bytes);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& column = (*keys)[i];
    if (!column) continue;
    const auto cell = na(cells[i]);
    if (!cell) {
      record.set_null(column->key);
      continue;
    }
    switch (column->type) {
      case ValueType::text:
        record.set_text(column->key, *cell);
        break;
      case ValueType::integer:
        if (const auto v = whole_number(*cell))
          record.set_integer(column->key, *v);
        else
          record.set_null(column->key);
        break;
      case ValueType::real:
        if (const auto v = decimal_number(*cell))
          record.set_real(column->key, *v);
        else
          record.set_null(column->key);
        break;
    }
  }
  const auto ft = record.real(FrameKey::frametime_ms);
  if (!ft || *ft < 0) return std::nullopt;
  return record;
}

std::optional<std::string> dominant_swap_chain(std::span<const FrameRecord> records) {
  TextCounts chains;
  for (const FrameRecord& r : records)
    if (const auto chain = r.text(FrameKey::swap_chain); chain && !chain->empty()) chains.add(*chain);
  if (chains.counts.empty()) return std::nullopt;
  auto best = chains.counts.front();
  for (const auto& e : chains.counts)
    if (e.second > best.second) best = e;
  return std::string(best.first);
}

bool is_composed_path(const Json& mode) {
  return mode.is_string() && composed_text(mode.get_ref<const std::string&>());
}

FrameMetrics stream_metrics(std::span<const FrameRecord> records, ColumnSet columns_available,
                            const std::optional<std::string>& swap_chain, const Json& target_fps,
                            double open_run_ms) {
  if (records.empty()) return Json::object();
  bool restricted = false;
  if (swap_chain)
    restricted = std::any_of(records.begin(), records.end(), [&](const FrameRecord& r) {
      return r.text(FrameKey::swap_chain) == *swap_chain;
    });
  WindowReadings w;
  w.ft.reserve(records.size());
  for (const FrameRecord& r : records)
    if (!restricted || r.text(FrameKey::swap_chain) == *swap_chain) read_window(r, w);
  if (w.ft.size() < MIN_FRAMES) return Json::object();

  FrameTimes t(std::move(w.ft));
  const std::span<const double> ft = t.ft;
  const double window_s = t.total / 1000.0;
  double inverse_sum = 0;
  for (double v : ft) inverse_sum += 1000.0 / v;
  const double slowest = t.slowest(), fastest = t.fastest();

  FrameMetrics m = Json::object();
  m["schema"] = STREAM_SCHEMA;
  m["frames"] = static_cast<std::int64_t>(ft.size());
  m["window_s"] = round_to(window_s, 2);
  m["fps_avg"] = round_to(1000.0 / t.mean(), 1);
  m["fps_inst_avg"] = round_to(inverse_sum / t.count(), 1);
  m["fps_inst_min"] = round_to(1000.0 / slowest, 1);
  m["fps_inst_max"] = round_to(1000.0 / fastest, 1);
  m["fps_p1"] = round_to(1000.0 / t.sel.percentile(99), 1);
  m["fps_p01"] = round_to(1000.0 / t.sel.percentile(99.9), 1);
  m["fps_p1_integral"] = integral_low_fps(t.sel, t.total, 0.01);
  m["fps_p01_integral"] = integral_low_fps(t.sel, t.total, 0.001);
  m["low_method_p1"] = LOW_METHOD_P1;
  m["low_method_integral"] = LOW_METHOD_INTEGRAL;
  m["frametime_avg_ms"] = round_to(t.mean(), 2);
  m["frametime_p50_ms"] = round_to(t.sel.percentile(50), 2);
  m["frametime_p95_ms"] = round_to(t.sel.percentile(95), 2);
  m["frametime_p99_ms"] = round_to(t.sel.percentile(99), 2);
  m["frametime_max_ms"] = round_to(slowest, 2);
  m["biggest_hitch_ms"] = round_to(slowest, 1);
  if (swap_chain) m["swap_chain"] = *swap_chain;
  add_consecutive_deltas(m, ft);
  add_over_budget(m, ft, t.total, target_fps, open_run_ms);
  add_stutter(m, ft, window_s, t.sel.median());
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
  FrameTimes t(std::move(positive));
  const std::span<const double> ft = t.ft;
  const double slowest = t.slowest();

  FrameMetrics m = Json::object();
  m["fps_avg"] = round_to(1000.0 / t.mean(), 1);
  m["fps_p1"] = round_to(1000.0 / t.sel.percentile(99), 1);
  m["fps_p01"] = round_to(1000.0 / t.sel.percentile(99.9), 1);
  m["fps_p1_integral"] = integral_low_fps(t.sel, t.total, 0.01);
  m["fps_p01_integral"] = integral_low_fps(t.sel, t.total, 0.001);
  m["low_method_p1"] = LOW_METHOD_P1;
  m["low_method_integral"] = LOW_METHOD_INTEGRAL;
  m["frametime_avg_ms"] = round_to(t.mean(), 2);
  m["frametime_p99_ms"] = round_to(t.sel.percentile(99), 2);
  const double threshold = 2.0 * t.sel.median();
  m["stutter_count"] =
      static_cast<std::int64_t>(std::count_if(ft.begin(), ft.end(), [&](double v) { return v > threshold; }));
  m["biggest_hitch_ms"] = round_to(slowest, 1);
  m["frames"] = static_cast<std::int64_t>(ft.size());
  add_consecutive_deltas(m, ft);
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
