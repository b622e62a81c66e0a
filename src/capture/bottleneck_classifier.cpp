/*
 * Scores a fixed table of bottleneck classes against a flat map of named readings and names at
 * most one of them as primary. For each table row a Rule gathers passing tests, absent signals and
 * contraindications and turns them into one ranked entry; a row whose adapter was not declared
 * gets a fixed zero-score entry instead. classify() sorts the entries, applies the confidence and
 * margin limits, and builds the explanation last, because that text reads the finished result. The
 * only things kept between calls are constants: the table and an empty map.
 */
#include "capture/bottleneck_classifier.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_values.h"
#include "core/number_format.h"

namespace tavrin::capture::bottleneck_classifier {
namespace {

namespace nf = core::number_format;

// With fewer passing tests than this a class scores 0, so one striking reading cannot name a
// bottleneck by itself.
constexpr int MIN_EVIDENCE = 2;

// Strict and inclusive forms are separate because several limits are 0: with `above`, a reading of
// 0 is present but fails, where `at_least` would let it pass.
enum class Op : std::uint8_t { at_least, above, at_most, below };

bool holds(Op op, double value, double limit) {
  switch (op) {
    case Op::at_least:
      return value >= limit;
    case Op::above:
      return value > limit;
    case Op::at_most:
      return value <= limit;
    case Op::below:
      return value < limit;
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so compilers
  // can warn when a new Op is left unhandled.
  return false;
}

// One signal compared with a limit, and what it says when the comparison holds.
struct Check {
  const char* signal;
  Op op;
  double limit;
  const char* text;
};

// A class: the signals that make its evidence, the ones that argue against it,
// and, for a class only an outside capability can tell, the adapter the caller
// must declare (with what is missing and why when it does not).
struct ClassRule {
  const char* name;
  // The number of entries is the divisor of the score, so adding a signal here lowers what each of
  // the others is worth.
  std::vector<Check> needs;
  // Each entry that holds halves the score. An entry without a reading has no effect and is not
  // listed as missing.
  std::vector<Check> against;
  // Null means the class is judged from signals alone. When it is set, the label and reason must
  // be set too, because evaluate() turns both into strings.
  const char* adapter = nullptr;
  const char* adapter_label = nullptr;
  const char* adapter_reason = nullptr;
};

// The evidence one class gathers: its required signals with their tests, and
// the contraindications that argue against it.
class Rule {
 public:
  // Only a reference to the map is kept, so the map must outlive the Rule.
  Rule(std::string name, const Json& signals) : signals_(signals) { out_.name = std::move(name); }

  void need(const Check& check) {
    // Counted before the lookup, so a missing signal stays in the divisor. A signal that is
    // present but fails its test adds nothing to either list, which lowers the score but not the
    // coverage.
    ++required_;
    const std::optional<double> v = read(check.signal);
    if (!v) {
      out_.missing_signals.push_back(check.signal);
      return;
    }
    if (holds(check.op, *v, check.limit)) out_.evidence.push_back({check.signal, *v, check.text});
  }

  void against(const Check& check) {
    const std::optional<double> v = read(check.signal);
    if (v && holds(check.op, *v, check.limit))
      out_.contraindications.push_back({check.signal, *v, check.text});
  }

  // The score is the share of required signals that passed, times coverage, halved per
  // contraindication. With four required signals, three present and all three passing, that is 3/4
  // * 3/4 = 0.5625. An absent signal therefore costs twice, and in the present table of two to
  // four signals per class a single one keeps the score under MIN_PRIMARY_CONFIDENCE.
  RankedClass result() {
    const double coverage =
        required_ == 0
            ? 0.0
            : static_cast<double>(required_ - static_cast<int>(out_.missing_signals.size())) / required_;
    const int n = static_cast<int>(out_.evidence.size());
    double score = 0.0;
    // Below the minimum the score stays 0 and a reason is stored. This also keeps the division
    // below away from required_ == 0, since there can be no evidence then.
    if (n < MIN_EVIDENCE) {
      out_.reason = n == 1 ? "needs " + std::to_string(MIN_EVIDENCE) + " independent signals, found " +
                                 std::to_string(n)
                           : std::string("no supporting evidence");
    } else {
      score = static_cast<double>(n) / required_ * coverage;
    }
    // Even a full score of 1.0 drops to 0.5 after one halving, below the 0.6 needed for a primary,
    // so one contraindication is enough to rule a class out.
    for (std::size_t i = 0; i < out_.contraindications.size(); ++i) score /= 2.0;
    out_.score = nf::round_half_even(std::min(1.0, score), 4);
    out_.coverage = nf::round_half_even(coverage, 4);
    // Hands the collected lists over by move, so this may be called once, after the last need()
    // and against().
    return std::move(out_);
  }

 private:
  std::optional<double> read(const std::string& signal) const {
    const auto it = signals_.find(signal);
    // Text, null or a non-finite number is treated like an absent key, so get<double>() below runs
    // only on a usable number.
    if (it == signals_.end() || !core::finite_number(*it)) return std::nullopt;
    return it->get<double>();
  }

  const Json& signals_;
  int required_ = 0;
  RankedClass out_;
};

// A class that needs an outside capability the caller did not declare: it
// stays unsupported with its fixed reason and is never inferred.
RankedClass without_adapter(const std::string& name, const std::string& label, const std::string& reason) {
  // Score and coverage keep their default of 0, and the label takes the place of the signal names.
  // The class's signals are not looked up, even if the map holds them.
  RankedClass r;
  r.name = name;
  r.missing_signals = {label};
  r.reason = reason;
  return r;
}

bool declared(const Json& adapters, const char* key) {
  const auto it = adapters.find(key);
  // The type is tested first because get<bool>() throws on anything but a boolean; a value of 1 or
  // "true" does not count as declared.
  return it != adapters.end() && it->is_boolean() && it->get<bool>();
}

// Built once, on first use. Signal names must match the keys of the incoming map exactly: a
// misspelt one raises no error but reads as missing and lowers coverage. Gaps between limits are
// neutral: a clock_reduction_pct of 3 neither supports thermal (5 or more) nor argues against it
// (below 1).
const std::vector<ClassRule>& rules() {
  static const std::vector<ClassRule> table = {
      {"cpu_bound",
       {
           {"gpu_busy_ratio", Op::at_most, 0.7, "GPU finished early and waited"},
           {"gpu_wait_ms", Op::above, 1.0, "GPU spent measurable time waiting on the CPU"},
           {"cpu_core_max_pct", Op::at_least, 85.0, "at least one core saturated"},
           {"scheduler_pressure", Op::at_least, 1.0, "run-queue pressure"},
       },
       {
           {"gpu_busy_ratio", Op::at_least, 0.9,
            "GPU was busy nearly the whole frame, which contradicts CPU-bound"},
       }},
      {"gpu_bound",
       {
           {"gpu_busy_ratio", Op::at_least, 0.9, "GPU busy for nearly the entire frame"},
           {"gpu_bound_frac", Op::at_least, 0.8, "most frames were GPU-bound"},
           {"gpu_time_ms", Op::above, 0.0, "GPU timing available and non-trivial"},
       },
       {
           {"gpu_wait_ms", Op::above, 3.0, "large GPU wait argues the CPU was the constraint"},
       }},
      {"vram_limited",
       {
           {"vram_used_pct", Op::at_least, 92.0, "VRAM budget nearly exhausted"},
           {"vram_evictions", Op::above, 0.0, "resources were evicted from VRAM"},
           {"gpu_copy_pct", Op::at_least, 10.0, "sustained copy-engine activity"},
       },
       {}},
      {"memory_pressure",
       {
           {"commit_pct", Op::at_least, 90.0, "commit charge near the limit"},
           {"hard_faults_per_s", Op::at_least, 200.0, "sustained hard page faults"},
           {"paging_io_mb_s", Op::at_least, 5.0, "measurable paging I/O"},
       },
       {}},
      {"storage_streaming",
       {
           {"disk_latency_ms", Op::at_least, 20.0, "elevated disk service time"},
           {"disk_read_mb_s", Op::at_least, 20.0, "sustained read throughput"},
           {"disk_queue", Op::at_least, 4.0, "requests queuing at the device"},
       },
       {
           {"hard_faults_per_s", Op::at_least, 200.0,
            "paging explains the disk activity; this is memory pressure"},
       }},
      {"shader_compilation",
       {
           {"shader_compile_events", Op::above, 0.0, "adapter reported compilation events"},
           {"shader_compile_ms", Op::above, 0.0, "adapter reported time spent compiling"},
       },
       {},
       "shader",
       "supported game/engine shader adapter",
       "no supported game/engine adapter — shader compilation cannot be identified from generic counters, so "
       "it "
       "stays unknown rather than being inferred from CPU spikes"},
      {"thermal",
       {
           {"cpu_temp_c", Op::at_least, 95.0, "CPU at its thermal limit"},
           {"gpu_temp_c", Op::at_least, 88.0, "GPU at its thermal limit"},
           {"clock_reduction_pct", Op::at_least, 5.0, "clocks measurably reduced"},
       },
       {
           {"clock_reduction_pct", Op::below, 1.0, "temperature is high but clocks did not drop"},
       }},
      {"power_limiting",
       {
           {"power_limit_pct", Op::at_least, 95.0, "at the board power limit"},
           {"perf_cap_reason_power", Op::at_least, 50.0, "vendor reports power as the cap reason"},
           {"clock_reduction_pct", Op::at_least, 5.0, "clocks measurably reduced"},
       },
       {
           {"cpu_temp_c", Op::at_least, 95.0,
            "thermal limit reached; the cap is more likely thermal than power"},
           {"gpu_temp_c", Op::at_least, 88.0,
            "GPU at thermal limit; the cap is more likely thermal than power"},
       }},
      {"background_interference",
       {
           {"background_cpu_pct", Op::at_least, 15.0, "background processes consuming measurable CPU"},
           {"background_correlation", Op::at_least, 0.5,
            "background activity correlates with the degradation"},
           {"suspend_probe_effect", Op::above, 0.0, "suspending the suspect measurably helped"},
       },
       {}},
      {"network",
       {
           {"path_rtt_ms", Op::at_least, 80.0, "elevated round-trip time on the game's own connection"},
           {"path_loss_pct", Op::at_least, 1.0, "measurable packet loss on the game's own connection"},
           {"path_jitter_ms", Op::at_least, 20.0, "high jitter on the game's own connection"},
       },
       {},
       "network_path",
       "per-connection path statistics",
       "no documented per-connection statistic or supported game adapter — ICMP to a third-party host is not "
       "game latency, so network stays unknown"},
      {"display_sync_cap",
       {
           {"frametime_quantized", Op::at_least, 0.8, "frame times cluster on refresh boundaries"},
           {"sync_interval", Op::at_least, 1.0, "vsync is enabled"},
           {"fps_near_cap", Op::at_least, 0.9, "frame rate sits at a cap"},
       },
       {
           {"allows_tearing_frac", Op::at_least, 0.9,
            "tearing is allowed, so a sync cap is unlikely to be the constraint"},
       }},
      {"engine_driver",
       {
           {"compat_db_hit", Op::above, 0.0, "known compatibility entry for this game/driver combination"},
           {"diagnostic_finding", Op::above, 0.0, "normalized diagnostic finding present"},
       },
       {}},
  };
  return table;
}

std::vector<RankedClass> evaluate(const Json& s, const Json& adapters) {
  std::vector<RankedClass> out;
  // Each row yields exactly one entry, whichever branch it takes, so the result is never empty and
  // classify() may use front().
  for (const ClassRule& rule : rules()) {
    if (rule.adapter && !declared(adapters, rule.adapter)) {
      out.push_back(without_adapter(rule.name, rule.adapter_label, rule.adapter_reason));
      continue;
    }
    Rule r(rule.name, s);
    for (const Check& check : rule.needs) r.need(check);
    for (const Check& check : rule.against) r.against(check);
    out.push_back(r.result());
  }
  return out;
}

std::string two(double v) { return nf::fixed(v, 2); }

// Needs `ranked` sorted and non-empty, and primary, reasons, margin and runner_up already set.
std::string explain(const BottleneckClassification& c) {
  if (c.primary == UNKNOWN) {
    std::string text = "no primary bottleneck identified";
    if (!c.reasons.empty()) {
      text += " (";
      for (std::size_t i = 0; i < c.reasons.size(); ++i) text += (i ? "; " : "") + c.reasons[i];
      text += ")";
    }
    // The best candidate is named only if it scored; at 0 the front entry is merely the first name
    // in the alphabet.
    if (!c.ranked.empty() && c.ranked.front().score > 0)
      text += "; best candidate was " + c.ranked.front().name + " at " + two(c.ranked.front().score);
    return text;
  }
  const RankedClass& top = c.ranked.front();
  std::string names;
  for (std::size_t i = 0; i < top.evidence.size(); ++i) names += (i ? ", " : "") + top.evidence[i].signal;
  std::string text = top.name + " at " + two(top.score) + " on " + std::to_string(top.evidence.size()) +
                     " signals (" + names + "); " + nf::fixed(top.coverage * 100.0, 0) + "% signal coverage";
  if (c.ranked.size() > 1) text += "; " + two(c.margin) + " ahead of " + c.runner_up;
  return text;
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. The two larger ones rely on the smaller ones to convert their vectors.
void to_json(Json& j, const EvidenceItem& e) {
  j = Json{{"signal", e.signal}, {"value", e.value}, {"detail", e.detail}};
}

void to_json(Json& j, const Contraindication& c) {
  j = Json{{"signal", c.signal}, {"value", c.value}, {"note", c.note}};
}

void to_json(Json& j, const RankedClass& r) {
  // An absent reason is written as null, so the key is present in each entry.
  j = Json{{"class", r.name},
           {"score", r.score},
           {"evidence", r.evidence},
           {"contraindications", r.contraindications},
           {"missing_signals", r.missing_signals},
           {"coverage", r.coverage},
           {"evidence_count", r.evidence.size()},
           {"reason", r.reason ? Json(*r.reason) : Json()}};
}

void to_json(Json& j, const BottleneckClassification& c) {
  j = Json{{"schema", c.schema},
           {"primary", c.primary},
           {"confidence", c.confidence},
           {"margin", c.margin},
           {"runner_up", c.runner_up},
           {"ranked", c.ranked},
           {"supported_classes", c.supported_classes},
           {"reasons", c.reasons},
           {"coverage", c.coverage},
           {"explanation", c.explanation}};
}

BottleneckClassification classify(const Json& signals, const Json& adapters) {
  // Being static, it outlives the references that evaluate() and Rule hold to it.
  static const Json EMPTY = Json::object();
  BottleneckClassification c;
  c.ranked = evaluate(signals.is_object() ? signals : EMPTY, adapters.is_object() ? adapters : EMPTY);
  // Equal scores are ordered by name, and names in the table are unique, so the ranking does not
  // depend on table order.
  std::stable_sort(c.ranked.begin(), c.ranked.end(), [](const RankedClass& a, const RankedClass& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });

  // Refers into c.ranked, which must not be reordered or resized from here on.
  const RankedClass& top = c.ranked.front();
  const bool has_runner_up = c.ranked.size() > 1;
  const double second = has_runner_up ? c.ranked[1].score : 0.0;
  // The runner-up can have a score of 0; the margin then equals the top score.
  c.runner_up = has_runner_up ? c.ranked[1].name : "n/a";
  c.confidence = top.score;
  // Rounded again because subtracting two rounded decimals can leave binary noise that would
  // disturb the comparison with MIN_MARGIN.
  c.margin = nf::round_half_even(top.score - second, 4);

  // Scores are never negative, so this means that no class reached MIN_EVIDENCE.
  if (top.score <= 0.0) {
    c.reasons.push_back("no class gathered enough independent evidence");
  } else {
    // Both limits are checked independently, so both reasons can appear. Scores of 0.75 and 0.6667
    // pass the first limit but leave a margin of 0.0833, so the result stays mixed.
    if (top.score < MIN_PRIMARY_CONFIDENCE)
      c.reasons.push_back("best score " + two(top.score) + " below the " + two(MIN_PRIMARY_CONFIDENCE) +
                          " minimum");
    if (c.margin < MIN_MARGIN)
      c.reasons.push_back("margin " + two(c.margin) + " over the runner-up (" + c.runner_up + ") is below " +
                          two(MIN_MARGIN));
  }
  // Any reason leaves primary at its default, UNKNOWN.
  if (c.reasons.empty()) c.primary = top.name;

  // The overall coverage is the mean over classes that scored, not over the whole table; with none
  // it stays 0. The supported classes keep the ranking order.
  double total = 0.0;
  for (const RankedClass& r : c.ranked) {
    if (r.score <= 0.0) continue;
    c.supported_classes.push_back(r.name);
    total += r.coverage;
  }
  if (!c.supported_classes.empty())
    c.coverage = nf::round_half_even(total / static_cast<double>(c.supported_classes.size()), 4);
  c.explanation = explain(c);
  return c;
}

}  // namespace tavrin::capture::bottleneck_classifier
