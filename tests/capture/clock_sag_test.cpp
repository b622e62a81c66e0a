// The sustained clock sag: head against tail medians, and every refusal that
// keeps a number from being made up.
#include "capture/clock_sag.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace tavrin::capture::clock_sag {
namespace {

// One reading per second from 0 s to `last` s.
Json series(int last, const std::function<Json(int)>& value) {
  // Both end points are included, so `last` = 120 gives 121 readings that span 120 s.
  Json out = Json::array();
  for (int t = 0; t <= last; ++t) out.push_back(Json::array({t, value(t)}));
  return out;
}

// Load `head` up to 30 s, `tail` from 90 s, `head` between.
Json load_of(double head, double tail) {
  return series(120, [=](int t) { return Json(t >= 90 ? tail : head); });
}

Json falling() {
  // The step lies at 90 s, so the first 30 s hold only 100 and the last 30 s only 90. Each median
  // is then exact, whatever happens in the middle.
  return series(120, [](int t) { return Json(t >= 90 ? 90.0 : 100.0); });
}

TEST(ClockSag, AFallingClockSagsAndARisingOneGivesANegativeFigure) {
  const Json fell = sag(falling());
  EXPECT_TRUE(fell["available"]);
  EXPECT_EQ(fell["sag_pct"], 10.0);
  EXPECT_EQ(fell["head_median"], 100.0);
  EXPECT_EQ(fell["tail_median"], 90.0);
  // Both borders of an end count: 0 to 30 s and 90 to 120 s are 31 readings each.
  EXPECT_EQ(fell["n_head"], 31);
  EXPECT_EQ(fell["n_tail"], 31);
  EXPECT_EQ(fell["window_s"], 120.0);
  EXPECT_TRUE(fell["reason"].is_null());
  EXPECT_FALSE(fell.contains("load"));
  const Json want_keys = Json::array({"available", "sag_pct", "head_median", "tail_median", "n_head",
                                      "n_tail", "window_s", "head_s", "tail_s", "min_window_s", "reason"});
  Json keys = Json::array();
  // Arrays compare element by element, so this pins the order of the keys as well as their names.
  for (const auto& [k, v] : fell.items()) keys.push_back(k);
  EXPECT_EQ(keys, want_keys);

  const Json rose = sag(series(120, [](int t) { return Json(t >= 90 ? 100.0 : 90.0); }));
  // The drop is taken relative to the head: (90 - 100) / 90 is -11.11 %, given to one decimal.
  EXPECT_EQ(rose["sag_pct"], -11.1);
}

TEST(ClockSag, ShortWindowsAndUnusableReadingsAreRefused) {
  // These readings span 50 s, so a 30 s head and a 30 s tail would share the seconds from 20 to
  // 30.
  const Json short_one = sag(series(50, [](int) { return Json(100.0); }));
  EXPECT_FALSE(short_one["available"]);
  EXPECT_TRUE(short_one["sag_pct"].is_null());
  EXPECT_EQ(
      short_one["reason"],
      "window of 50 s is shorter than the 60 s a sustained sag needs (median of the first 30 s against the "
      "last 30 s)");

  // Absent and truth-value readings are skipped, never counted as zero.
  Json mixed = falling();
  mixed.push_back(Json::array({60, nullptr}));
  mixed.push_back(Json::array({61, true}));
  mixed.push_back("not a pair");
  mixed.push_back(Json::array({nullptr, 0}));
  EXPECT_EQ(Json(sag(mixed))["sag_pct"], 10.0);

  // Neither entry is numeric, so the count is a real 0, while the window length is null because
  // there is no first and last reading to measure between.
  const Json none = sag(Json::array({Json::array({0, nullptr}), Json::array({1, false})}));
  EXPECT_EQ(none["reason"], "no numeric clock readings in the window");
  EXPECT_EQ(none["n_head"], 0);
  EXPECT_TRUE(none["window_s"].is_null());

  // Sparse ends: too few readings for a median.
  const Json sparse =
      sag(Json::array({Json::array({0, 100}), Json::array({1, 100}), Json::array({100, 90})}));
  // The window of 100 s is long enough, so the count decides: 0 s and 1 s fall in the head, and
  // only 100 s falls in the tail.
  EXPECT_EQ(
      sparse["reason"],
      "too few points for a median at both ends (2 in the first 30 s, 1 in the last 30 s; 3 needed at each)");

  // The head median is the divisor of the percentage, so zero must be refused before dividing.
  EXPECT_EQ(Json(sag(series(120, [](int) { return Json(0); })))["reason"],
            "head median 0 is not positive, so a percentage drop from it is undefined");
}

TEST(ClockSag, TheLoadGateRefusesWithoutLoadOrWhenItChanged) {
  struct Case {
    double head, tail;
    bool available;
    const char* reason;
  };
  // In the second case 80 to 40 also moves by more than 25 points, so its reason shows that the
  // floor is tested before the tolerance. In the third both ends clear the floor, and the 30 point
  // move alone refuses it.
  const Case cases[] = {
      {80, 70, true, nullptr},
      {80, 40, false,
       "not under sustained load: load median 80% in the first 30 s and 40% in the last 30 s against a 50% "
       "floor "
       "- a clock change without load is power management, not throttling"},
      {90, 60, false,
       "load changed between the ends of the window (90% -> 60%, more than the 25 point tolerance), so a "
       "clock "
       "change is not attributable to throttling"},
  };
  for (const Case& c : cases) {
    SagOptions o;
    o.load = load_of(c.head, c.tail);
    o.load_floor = 50.0;
    const Json got = sag(falling(), o);
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["available"], c.available);
    // The load block is present on a refusal too, so a reader can see the medians that caused it.
    // The tolerance is not set above, so 25 is the default.
    EXPECT_EQ(got["load"],
              (Json{{"head_median", c.head}, {"tail_median", c.tail}, {"floor", 50.0}, {"tolerance", 25.0}}));
    if (c.reason) {
      EXPECT_EQ(got["reason"], c.reason);
    }
    if (c.available) {
      EXPECT_EQ(got["sag_pct"], 10.0);
    }
  }

  // A floor without a load series gates nothing and adds no load block.
  SagOptions floor_only;
  floor_only.load_floor = 50.0;
  const Json ungated = sag(falling(), floor_only);
  EXPECT_EQ(ungated["sag_pct"], 10.0);
  EXPECT_FALSE(ungated.contains("load"));

  // Load readings only in the middle of the clock's window prove nothing.
  SagOptions middle;
  // Readings exist only from 41 s to 79 s, so neither the head (to 30 s) nor the tail (from 90 s)
  // has one.
  middle.load = series(120, [](int t) { return t > 40 && t < 80 ? Json(90.0) : Json(nullptr); });
  const Json unproven = sag(falling(), middle);
  EXPECT_FALSE(unproven["available"]);
  EXPECT_FALSE(unproven.contains("load"));
  EXPECT_EQ(
      unproven["reason"],
      "a load series was supplied but carries no readings at one or both ends of the window, so the load "
      "cannot be proven and the clock change is not attributable");
}

}  // namespace
}  // namespace tavrin::capture::clock_sag
