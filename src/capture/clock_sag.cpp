/*
 * Measures how far a clock has dropped between the start and the end of a window, by comparing the
 * median of the first seconds with the median of the last. The sag function cleans and sorts the
 * readings, then passes them through a chain of checks on window length, point counts, a positive
 * head median and, when a load series is given, steady load. The first check that fails sets a
 * reason and returns with available still unset by this code; only a run through all of them
 * produces a percentage. The JSON form carries both outcomes.
 */
#include "capture/clock_sag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/observer_common.h"
#include "core/number_format.h"

namespace tavrin::capture::clock_sag {

namespace {

using observer_common::is_number;
using observer_common::r;

using Series = std::vector<std::pair<double, double>>;

// Keeps only finite [time, value] pairs and drops malformed ones singly, so one bad reading does
// not spoil the series. Input that is no array gives an empty series.
Series clean(const Json& points) {
  Series out;
  if (!points.is_array()) return out;
  for (const Json& p : points) {
    if (!p.is_array() || p.size() != 2 || !is_number(p[0]) || !is_number(p[1])) continue;
    const double t = p[0].get<double>();
    const double v = p[1].get<double>();
    if (!std::isfinite(t) || !std::isfinite(v)) continue;
    out.emplace_back(t, v);
  }
  // Callers take the first and last times from the ends of the series, so it must be in time
  // order; readings with equal times keep their input order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Needs at least one value, which callers check beforehand. It sorts its own copy: 3, 1, 2 gives
// 2, and 1, 2, 3, 4 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}
std::string whole(double v) { return fmt("%.0f", v); }
std::string general(double v) { return fmt("%g", v); }

}  // namespace

void to_json(Json& j, const ClockSagResult& s) {
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json::object();
  j["available"] = s.available;
  j["sag_pct"] = opt(s.sag_pct);
  j["head_median"] = opt(s.head_median);
  j["tail_median"] = opt(s.tail_median);
  j["n_head"] = s.n_head;
  j["n_tail"] = s.n_tail;
  j["window_s"] = opt(s.window_s);
  j["head_s"] = s.head_s;
  j["tail_s"] = s.tail_s;
  j["min_window_s"] = s.min_window_s;
  j["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
  // The load key is left out altogether when no load was evaluated, whereas the other missing
  // values are written as null.
  if (s.load)
    j["load"] = Json{{"head_median", s.load->head_median},
                     {"tail_median", s.load->tail_median},
                     {"floor", opt(s.load->floor)},
                     {"tolerance", s.load->tolerance}};
}

ClockSagResult sag(const Json& points, const SagOptions& o) {
  ClockSagResult out;
  out.head_s = o.head_s;
  out.tail_s = o.tail_s;
  out.min_window_s = o.min_window_s;
  const Series clock = clean(points);
  if (clock.empty()) {
    out.reason = "no numeric clock readings in the window";
    return out;
  }
  const double first = clock.front().first;
  const double last = clock.back().first;
  std::vector<double> head, tail;
  // Both ends are inclusive and tested independently, so a reading can count twice in a short
  // window: with times from 0 to 100 and 60 seconds at each end, one at 50 lands in both.
  for (const auto& [t, v] : clock) {
    if (t <= first + o.head_s) head.push_back(v);
    if (t >= last - o.tail_s) tail.push_back(v);
  }
  const double window = last - first;
  // Counts and window length are filled in before the checks, so a refused result still shows what
  // it was based on.
  out.n_head = static_cast<int>(head.size());
  out.n_tail = static_cast<int>(tail.size());
  out.window_s = r(window, 1);
  if (window < o.min_window_s) {
    out.reason = "window of " + whole(window) + " s is shorter than the " + whole(o.min_window_s) +
                 " s a sustained sag needs (median of the first " + whole(o.head_s) + " s against the last " +
                 whole(o.tail_s) + " s)";
    return out;
  }
  if (out.n_head < MIN_POINTS || out.n_tail < MIN_POINTS) {
    out.reason = "too few points for a median at both ends (" + std::to_string(out.n_head) +
                 " in the first " + whole(o.head_s) + " s, " + std::to_string(out.n_tail) + " in the last " +
                 whole(o.tail_s) + " s; " + std::to_string(MIN_POINTS) + " needed at each)";
    return out;
  }
  const double head_med = median(head);
  const double tail_med = median(tail);
  // The head median is the divisor of the percentage, so zero must be stopped here, and a negative
  // one would make the result meaningless.
  if (!(head_med > 0)) {
    out.reason =
        "head median " + general(head_med) + " is not positive, so a percentage drop from it is undefined";
    return out;
  }
  if (o.load) {
    const Series load = clean(*o.load);
    std::vector<double> lhead, ltail;
    for (const auto& [t, v] : load) {
      // The load is cut at the clock series' first and last times, not its own, so both medians
      // describe the same stretches.
      if (t <= first + o.head_s) lhead.push_back(v);
      if (t >= last - o.tail_s) ltail.push_back(v);
    }
    // One load reading at each end is enough, unlike the clock's MIN_POINTS; none at all would
    // leave median without a value.
    if (lhead.empty() || ltail.empty()) {
      out.reason =
          "a load series was supplied but carries no readings at one or both ends of the window, so the load "
          "cannot be proven and the clock change is not attributable";
      return out;
    }
    const double lh = median(lhead);
    const double lt = median(ltail);
    LoadBlock block;
    block.head_median = r(lh, 1);
    block.tail_median = r(lt, 1);
    // A floor that is not a number leaves the floor unset, which skips the floor check but not the
    // tolerance check.
    if (is_number(o.load_floor)) block.floor = o.load_floor.get<double>();
    block.tolerance = o.load_tolerance;
    // Stored before the two load checks, so a refusal still reports the load medians behind it.
    out.load = block;
    if (block.floor && (lh < *block.floor || lt < *block.floor)) {
      out.reason = "not under sustained load: load median " + whole(lh) + "% in the first " +
                   whole(o.head_s) + " s and " + whole(lt) + "% in the last " + whole(o.tail_s) +
                   " s against a " + general(*block.floor) +
                   "% floor - a clock change without load is power management, not throttling";
      return out;
    }
    // A change in either direction counts: 95 to 80 differs by 15 and fails a tolerance of 10,
    // while a difference of exactly 10 passes.
    if (std::abs(lh - lt) > o.load_tolerance) {
      out.reason = "load changed between the ends of the window (" + whole(lh) + "% -> " + whole(lt) +
                   "%, more than the " + general(o.load_tolerance) +
                   " point tolerance), so a clock change is not attributable to throttling";
      return out;
    }
  }
  out.available = true;
  // A head of 2000 and a tail of 1700 give a sag of 15. A clock that rose gives a negative value:
  // 1500 to 1650 is -10.
  out.sag_pct = r((1.0 - tail_med / head_med) * 100.0, 1);
  out.head_median = r(head_med, 2);
  out.tail_median = r(tail_med, 2);
  return out;
}

}  // namespace tavrin::capture::clock_sag
