// The classification half of tweak evidence: oriented effects, guardrail
// margins and states, thresholds and the verdict of one paired measurement.
#include "learn/tweak_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capture/benchmark_validation.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/number_format.h"
#include "learn/suspend_probe.h"

namespace tavrin::learn::tweak_evidence {

namespace {

using core::log_hook::Level;
namespace nf = core::number_format;

constexpr const char* kEvidenceLogger = "tweak_evidence";
// oriented_effect stamps this tag on its result, and evaluate_guardrail refuses an effect without
// it, since the sign of an untagged delta does not say which way is better.
constexpr const char* kOrientation = "improvement_positive";

void te_warn(std::string message) {
  core::log_hook::emit(Level::warning, kEvidenceLogger, std::move(message));
}

// A finite JSON number that is not a boolean.
std::optional<double> te_finite(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// Answers a reference into `map`, or to one shared null when the key is absent or `map` is no
// object, so callers can test the result without a lookup of their own. The reference stays good
// no longer than `map` does, so no temporary may be passed if the result is kept.
const Json& te_member(const Json& map, std::string_view key) {
  static const Json kNull = nullptr;
  if (!map.is_object()) return kNull;
  const auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// A value as a log line quotes it: texts in single quotes, None, True and False.
std::string te_repr(const Json& v) { return core::mode_manager::quoted(&v); }

// A value as a message shows it: texts as they are, else as te_repr.
std::string te_str(const Json& v) { return v.is_string() ? v.get<std::string>() : te_repr(v); }

// The kind of a value as a message names it.
std::string te_kind(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer() || v.is_number_unsigned()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

std::string te_2(double x) { return nf::fixed(x, 2); }
std::string te_pct1(double fraction) { return nf::fixed(fraction * 100.0, 1) + "%"; }
std::string te_pct0(double fraction) { return nf::fixed(fraction * 100.0, 0) + "%"; }
// A number of the effect with 2 decimals; what is no number as it is.
std::string te_num2(const Json& v) {
  return v.is_number() && !v.is_boolean() ? te_2(v.get<double>()) : te_str(v);
}

std::string te_join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool te_is_state(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // The match is exact, case included: "Pass" or a boolean is no state and ends up in classify's
  // malformed list.
  return std::find(GUARDRAIL_STATES.begin(), GUARDRAIL_STATES.end(), s) != GUARDRAIL_STATES.end();
}

// Throws for an unknown name instead of falling back to some default, so a misspelt guardrail
// cannot be judged by a margin that belongs to another metric.
const GuardrailMargin& te_margin_row(std::string_view name) {
  for (const GuardrailMargin& row : GUARDRAIL_MARGINS)
    if (row.name == name) return row;
  throw std::invalid_argument("unknown guardrail " + std::string(name));
}

// A count of the stability map as a whole number: absent or null is 0; a
// real number counts its whole part; a text must spell a whole number.
std::int64_t te_count(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    const double x = v.get<double>();
    // The limit of 9.0e18 lies below the largest 64-bit integer (about 9.22e18), because casting a
    // double outside the range is undefined. 2.7 becomes 2; NaN, the infinities and larger values
    // go on to the throw at the end.
    if (std::isfinite(x) && std::fabs(x) < 9.0e18) return static_cast<std::int64_t>(std::trunc(x));
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto first = s.find_first_not_of(" \t\r\n");
    const auto last = s.find_last_not_of(" \t\r\n");
    if (first != std::string::npos) {
      s = s.substr(first, last - first + 1);
      std::size_t at = (s[0] == '+' || s[0] == '-') ? 1 : 0;
      // At most 18 digits are taken, which fits 64 bits, so stoll cannot overflow. " +12 " is
      // trimmed to "+12", `at` skips the sign and the two digits give 12; "1.5", "+" and a blank
      // text reach the throw.
      if (at < s.size() && s.size() - at <= 18 &&
          std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at), s.end(),
                      [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoll(s);
    }
  }
  // classify does not catch this, so a count that cannot be read stops the classification instead
  // of passing for zero crashes.
  throw std::invalid_argument("stability count " + te_repr(v) + " is not a whole number");
}

Json te_verdict(std::string_view classification, std::string_view confidence,
                std::vector<std::string> reasons, const Json& gate, const Json& effect) {
  Json v = Json::object();
  v["classification"] = classification;
  v["confidence"] = confidence;
  v["reasons"] = Json::array();
  for (std::string& r : reasons) v["reasons"].push_back(std::move(r));
  v["gate"] = gate;
  v["effect"] = effect.is_object() ? effect : Json::object();
  return v;
}

// The metric spec resolved against the thresholds, or the failure's message.
std::pair<Json, std::string> te_metric_spec(const Json& spec, const Json& thresholds) {
  // The defaults describe fps_p1, and its floor comes from the resolved thresholds, so a raised
  // `min_absolute_fps` reaches the default spec as well.
  Json out = {{"name", "fps_p1"},
              {"unit", "fps"},
              {"direction", "higher"},
              {"absolute_floor", thresholds["min_absolute_fps"]}};
  if (spec.is_null()) return {out, ""};
  if (!spec.is_object())
    return {nullptr, "metric_spec must be a dict of name, unit, direction, absolute_floor"};
  // Keys are taken over one by one, and those left out keep the default. A key that is present but
  // null still replaces it, so a null direction or floor is refused below.
  for (const char* key : {"name", "unit", "direction", "absolute_floor"})
    if (spec.contains(key)) out[key] = spec[key];
  const Json& direction = out["direction"];
  if (direction != "higher" && direction != "lower")
    return {nullptr, "metric_spec direction must be 'higher' or 'lower', got " + te_str(direction)};
  const auto floor = te_finite(out["absolute_floor"]);
  if (!floor || *floor < 0.0) return {nullptr, "metric_spec absolute_floor must be a non-negative number"};
  // A spec may raise the floor of its unit but not go below it: 0.5 fps becomes 1.0 under the
  // default thresholds, 0.05 ms becomes 0.2, and 0.5 ms stays. A floor in another unit is used as
  // given, zero included.
  double raised = *floor;
  if (out["unit"] == "fps") raised = std::max(raised, thresholds["min_absolute_fps"].get<double>());
  if (out["unit"] == "ms") raised = std::max(raised, FRAMETIME_ABSOLUTE_FLOOR_MS);
  if (raised != *floor) out["absolute_floor"] = raised;
  return {out, ""};
}

}  // namespace

Json oriented_effect(const Json& treatment, const Json& control, std::string_view direction,
                     const Json& min_pairs) {
  if (direction != "higher" && direction != "lower")
    throw std::invalid_argument("direction must be 'higher' or 'lower', got " + std::string(direction));
  const bool lower = direction == "lower";
  // A value that cannot be used turns into null at its own place and is not removed, because the
  // two lists are paired by position and a removal would shift the later pairs against each other.
  const auto orient = [lower](const Json& values) -> Json {
    if (values.is_null()) return Json::array();
    if (!values.is_array()) return values;  // paired_effect names it
    Json out = Json::array();
    for (const Json& v : values) {
      const auto x = te_finite(v);
      out.push_back(x ? Json(lower ? -*x : *x) : Json(nullptr));
    }
    return out;
  };
  // Both arms are mapped before the subtraction, so the interval bounds come out oriented too and
  // need no swapping. For "lower", 12 ms against 15 ms gives -12 - (-15) = +3, an improvement.
  Json effect = capture::benchmark_validation::paired_effect(orient(treatment), orient(control), min_pairs,
                                                             &suspend_probe::t_crit_95);
  effect["orientation"] = kOrientation;
  effect["metric_direction"] = direction;
  return effect;
}

Json margin_for(std::string_view name, const Json& baseline, const Json& frame_budget_ms) {
  const GuardrailMargin& row = te_margin_row(name);
  const auto base = te_finite(baseline);
  // Without a usable baseline the relative part is 0 and the absolute part stands alone. For
  // fps_avg a baseline of 144 permits max(1.44, 1.0) = 1.44 fps, and one of 60 permits max(0.6,
  // 1.0) = 1.0 fps.
  const double relative = base ? row.relative * std::fabs(*base) : 0.0;
  double absolute = 0.0;
  if (row.absolute) {
    absolute = *row.absolute;
  } else {
    const auto budget = te_finite(frame_budget_ms);
    // The null travels on as the margin of evaluate_guardrail, which answers "inconclusive" for
    // it. With a budget of 7 ms the row of two frame budgets permits 14 ms.
    if (!budget || *budget <= 0.0) return nullptr;
    absolute = row.frame_budgets.value_or(2) * *budget;
  }
  return std::max(relative, absolute);
}

// Expects an oriented effect, where harm is negative, so the margin is compared as -m. With a
// margin of 1.0 the interval [-0.8, 0.5] passes, [-3.0, -1.2] fails and [-1.5, 0.4] is
// inconclusive. A low bound of exactly -1.0 passes; a high bound of exactly -1.0 is no failure.
std::string_view evaluate_guardrail(const Json& effect, const Json& margin) {
  const auto m = te_finite(margin);
  if (!m || *m < 0.0) return GUARDRAIL_INCONCLUSIVE;
  if (!effect.is_object() || te_member(effect, "orientation") != kOrientation) return GUARDRAIL_INCONCLUSIVE;
  const auto low = te_finite(te_member(effect, "ci_low"));
  const auto high = te_finite(te_member(effect, "ci_high"));
  const auto pairs = te_finite(te_member(effect, "pairs"));
  if (!low || !high || !pairs || *pairs < 3) return GUARDRAIL_INCONCLUSIVE;
  if (*low >= -*m) return GUARDRAIL_PASS;
  if (*high < -*m) return GUARDRAIL_FAIL;
  return GUARDRAIL_INCONCLUSIVE;
}

Json resolve_thresholds(const Json& overrides) {
  Json t = {{"min_relative_gain", MIN_RELATIVE_GAIN},
            {"min_absolute_fps", MIN_ABSOLUTE_FPS},
            {"max_tolerable_aa_fraction", MAX_TOLERABLE_AA_FRACTION}};
  if (!overrides.is_object()) return t;
  for (const char* name : {"min_relative_gain", "min_absolute_fps"}) {
    const Json& value = te_member(overrides, name);
    if (value.is_null()) continue;
    const Json floor = t[name];
    const auto x = te_finite(value);
    if (!x) {
      te_warn("tweak_evidence: " + std::string(name) + " override " + te_repr(value) +
              " is not numeric \u2014 using the floor " + te_repr(floor));
      continue;
    }
    // Each name is settled by itself, so a refused override does not discard the other one. For
    // `min_relative_gain`, 0.01 is refused and 0.05 taken; a value equal to the floor is accepted
    // without a warning.
    if (*x < floor.get<double>()) {
      te_warn("tweak_evidence: refusing to lower " + std::string(name) + " from " + te_repr(floor) + " to " +
              te_repr(value) + " \u2014 floors may only be raised");
      continue;
    }
    t[name] = *x;
  }
  const Json& aa = te_member(overrides, "max_tolerable_aa_fraction");
  // Here the smaller number is the stricter one, so the test runs the other way: 0.01 replaces the
  // 0.02, while 0, a negative number or 0.05 leaves it in place.
  if (const auto x = te_finite(aa)) {
    if (*x > 0.0 && *x <= MAX_TOLERABLE_AA_FRACTION)
      t["max_tolerable_aa_fraction"] = *x;
    else
      te_warn("tweak_evidence: refusing to loosen the A/A tolerance beyond " +
              te_repr(Json(MAX_TOLERABLE_AA_FRACTION)));
  }
  return t;
}

// The checks run in a fixed order and the first that applies gives the verdict: safety and
// applicability, stability, guardrails, then the effect itself. Crashes and failed guardrails
// therefore decide before the A/A noise is looked at, and a noisy harness cannot hide them. Moving
// a check changes verdicts, not just their wording.
Json classify(const Json& effect, const Json& aa_noise, const Json& baseline_value,
              const ClassifyOptions& options) {
  Json gate = resolve_thresholds(options.thresholds);
  // The thresholds must be resolved first, as the spec takes its floor from them. After a spec
  // failure the verdict's `gate` holds the thresholds alone; the later exits carry the metric spec
  // in it too.
  auto [spec, spec_failure] = te_metric_spec(options.metric_spec, gate);
  if (!spec_failure.empty()) return te_verdict(INCONCLUSIVE, "none", {spec_failure}, gate, effect);
  gate["metric_spec"] = spec;
  const auto verdict = [&](std::string_view c, std::string_view confidence,
                           std::vector<std::string> reasons) {
    return te_verdict(c, confidence, std::move(reasons), gate, effect);
  };

  if (!options.safe_to_test)
    return verdict(UNSAFE_TO_TEST, "n/a", {"a safety gate refused this tweak; it was never applied"});
  if (!options.applicable) return verdict(INCOMPATIBLE, "n/a", {"the tweak does not apply to this system"});

  const std::int64_t crashes = te_count(te_member(options.stability, "crashes"));
  const std::int64_t errors = te_count(te_member(options.stability, "errors"));
  // A missing stability map or count reads as 0 and lets the classification go on.
  if (crashes != 0 || errors != 0)
    return verdict(UNSTABLE, "high",
                   {std::to_string(crashes) + " crash(es) and " + std::to_string(errors) +
                    " error(s) during the treatment arm"});

  // Guardrails: exactly one of the three state words each. A truth value
  // cannot say "undecided" and would read as a pass, so it is refused too.
  std::vector<std::string> malformed, failed, unresolved;
  const Json& guardrails = options.guardrails;
  if (!guardrails.is_null() && !guardrails.is_object())
    return verdict(INCONCLUSIVE, "none",
                   {"guardrails were supplied as " + te_kind(guardrails) +
                    "; a map of guardrail names to three-state results is required"});
  std::vector<std::pair<std::string, const Json*>> rows;
  // The rows point into `options.guardrails`, which outlives this call. They are sorted next so
  // that the names in a reason do not depend on the order of the map.
  if (guardrails.is_object())
    for (auto it = guardrails.begin(); it != guardrails.end(); ++it) rows.emplace_back(it.key(), &it.value());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, state] : rows) {
    if (!te_is_state(*state))
      malformed.push_back("guardrail " + name + " was supplied as " + te_kind(*state) + " " +
                          te_repr(*state) + "; a three-state result (pass, fail, inconclusive) is required");
    else if (*state == GUARDRAIL_FAIL)
      failed.push_back(name);
    else if (*state == GUARDRAIL_INCONCLUSIVE)
      unresolved.push_back(name);
  }
  // One malformed entry outweighs a failed one: the guardrails as a whole count as unusable until
  // each holds a proper state.
  if (!malformed.empty()) return verdict(INCONCLUSIVE, "none", std::move(malformed));
  // A failed guardrail is a regression whatever the harness's noise.
  if (!failed.empty()) return verdict(HARMFUL, "high", {"guardrail regression: " + te_join(failed)});

  const bool oriented = te_member(effect, "orientation") == kOrientation;
  // An untagged effect is let through for a higher-is-better metric, where treatment minus control
  // already has the right sign.
  if (spec["direction"] == "lower" && !oriented)
    return verdict(
        INCONCLUSIVE, "none",
        {"the effect for a lower-is-better metric was not oriented (use oriented_effect); a raw delta "
         "would gate the wrong direction"});

  const auto lower_bound = te_finite(te_member(effect, "lower_bound"));
  const auto ci_high = te_finite(te_member(effect, "ci_high"));
  const Json& mean_delta = te_member(effect, "mean_delta");
  const auto pairs_read = te_finite(te_member(effect, "pairs"));
  const std::int64_t pairs = pairs_read ? static_cast<std::int64_t>(*pairs_read) : 0;

  if (aa_noise.is_null())
    return verdict(
        INCONCLUSIVE, "none",
        {"the harness's A/A interval on this metric is unknown, so no delta can be distinguished from "
         "its own noise"});
  const auto aa_read = te_finite(aa_noise);
  // A null baseline is turned into 0 so that it gets the "no baseline" reason below, while a text
  // gets "not numeric". The test for 0 also protects the division by `base` that follows.
  const std::optional<double> base_read =
      baseline_value.is_null() ? std::optional<double>(0.0) : te_finite(baseline_value);
  if (!aa_read || !base_read)
    return verdict(INCONCLUSIVE, "none", {"A/A interval or baseline is not numeric"});
  const double aa = std::fabs(*aa_read);
  const double base = std::fabs(*base_read);
  if (base == 0.0)
    return verdict(
        INCONCLUSIVE, "none",
        {"no baseline value was supplied, so the A/A interval cannot be checked against it; a verdict "
         "cannot be distinguished from noise"});

  const double tolerance = gate["max_tolerable_aa_fraction"].get<double>();
  const double min_gain = gate["min_relative_gain"].get<double>();
  // For a baseline of 100 fps, an A/A half-width of 2.5 is 0.025 of it and ends here under the
  // default tolerance of 0.02; one of 1.5 is 0.015 and goes on.
  if (aa / base > tolerance)
    return verdict(INCONCLUSIVE, "none",
                   {"the harness's own A/A interval is +/-" + te_2(aa) + " (" + te_pct1(aa / base) +
                    " of a " + nf::fixed(base, 1) + " baseline), wider than the " + te_pct1(tolerance) +
                    " needed to resolve a " + te_pct1(min_gain) +
                    " effect \u2014 no verdict from this harness can be better than inconclusive until that "
                    "narrows"});
  if (pairs < 3 || !lower_bound)
    return verdict(INCONCLUSIVE, "none",
                   {"only " + std::to_string(pairs) + " usable pair(s); too few to bound an effect"});

  const double floor = spec["absolute_floor"].get<double>();
  // The strictest of the three bars counts. With a baseline of 144, noise of 1.2, a gain of 0.02
  // and a floor of 1.0 this is max(1.2, 2.88, 1.0) = 2.88; with a baseline of 40 and noise of 0.6
  // the floor of 1.0 decides.
  const double need = std::max({aa, base * min_gain, floor});
  std::vector<std::string> reasons = {"promotion needs a lower bound above " + te_2(need) + " " +
                                      te_str(spec["unit"]) + " (max of A/A noise " + te_2(aa) + ", " +
                                      te_pct0(min_gain) + " of baseline " + te_2(base * min_gain) +
                                      ", absolute floor " + te_2(floor) + ")"};
  // Tested before the unresolved guardrails, because a regression of the primary metric stands
  // without them. With `need` at 2.88 an upper bound of -3.0 is harmful, while -1.0 is too small a
  // harm and can end as neutral.
  if (ci_high && *ci_high < -need) {
    reasons.push_back("upper bound " + te_2(*ci_high) + " is below -" + te_2(need) + ": a real regression");
    return verdict(HARMFUL, "high", std::move(reasons));
  }
  // Comes before both remaining outcomes, so an unresolved guardrail holds back "neutral" as well
  // as "beneficial".
  if (!unresolved.empty()) {
    reasons.push_back("guardrail(s) unresolved: " + te_join(unresolved) +
                      "; an unresolved guardrail cannot authorize promotion");
    return verdict(INCONCLUSIVE, "none", std::move(reasons));
  }
  if (*lower_bound > need) {
    reasons.push_back("lower bound " + te_2(*lower_bound) + " clears it");
    // Confidence depends on how far the bound clears the bar: with `need` at 2.88 a lower bound of
    // 4.0 is "moderate" and 6.0, above 5.76, is "high".
    return verdict(BENEFICIAL, *lower_bound > 2.0 * need ? "high" : "moderate", std::move(reasons));
  }
  // Compares with the boolean true, so an absent or non-boolean `clears_zero` falls to the last
  // reason. Both branches answer "neutral" and differ in the explanation alone.
  if (te_member(effect, "clears_zero") == true) {
    reasons.push_back("the interval excludes zero (mean " + te_num2(mean_delta) + ") but the lower bound " +
                      te_2(*lower_bound) + " does not clear " + te_2(need) +
                      " \u2014 real but too small to be worth shipping");
    return verdict(NEUTRAL, "moderate", std::move(reasons));
  }
  reasons.push_back("the interval spans zero (mean " + te_num2(mean_delta) +
                    "); no effect was demonstrated in either direction");
  return verdict(NEUTRAL, "moderate", std::move(reasons));
}

}  // namespace tavrin::learn::tweak_evidence
