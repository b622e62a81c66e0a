#include "capture/bottleneck_classifier.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/json_values.h"
#include "core/number_format.h"

namespace tavrin::capture::bottleneck_classifier {
namespace {

namespace nf = core::number_format;

constexpr int MIN_EVIDENCE = 2;

using Test = std::function<bool(double)>;

Test at_least(double limit) {
  return [limit](double v) { return v >= limit; };
}
Test above(double limit) {
  return [limit](double v) { return v > limit; };
}
Test at_most(double limit) {
  return [limit](double v) { return v <= limit; };
}
Test below(double limit) {
  return [limit](double v) { return v < limit; };
}

// The evidence one class gathers: its required signals with their tests, and
// the contraindications that argue against it.
class Rule {
 public:
  Rule(std::string name, const Json& signals) : signals_(signals) { out_.name = std::move(name); }

  void need(const std::string& signal, const Test& test, const std::string& detail) {
    ++required_;
    const std::optional<double> v = read(signal);
    if (!v) {
      out_.missing_signals.push_back(signal);
      return;
    }
    if (test(*v)) out_.evidence.push_back({signal, *v, detail});
  }

  void against(const std::string& signal, const Test& test, const std::string& note) {
    const std::optional<double> v = read(signal);
    if (v && test(*v)) out_.contraindications.push_back({signal, *v, note});
  }

  RankedClass result() {
    const double coverage =
        required_ == 0
            ? 0.0
            : static_cast<double>(required_ - static_cast<int>(out_.missing_signals.size())) / required_;
    const int n = static_cast<int>(out_.evidence.size());
    double score = 0.0;
    if (n < MIN_EVIDENCE) {
      out_.reason = n == 1 ? "needs " + std::to_string(MIN_EVIDENCE) + " independent signals, found " +
                                 std::to_string(n)
                           : std::string("no supporting evidence");
    } else {
      score = static_cast<double>(n) / required_ * coverage;
    }
    for (std::size_t i = 0; i < out_.contraindications.size(); ++i) score /= 2.0;
    out_.score = nf::round_half_even(std::min(1.0, score), 4);
    out_.coverage = nf::round_half_even(coverage, 4);
    return std::move(out_);
  }

 private:
  std::optional<double> read(const std::string& signal) const {
    const auto it = signals_.find(signal);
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
  RankedClass r;
  r.name = name;
  r.missing_signals = {label};
  r.reason = reason;
  return r;
}

bool declared(const Json& adapters, const char* key) {
  const auto it = adapters.find(key);
  return it != adapters.end() && it->is_boolean() && it->get<bool>();
}

std::vector<RankedClass> evaluate(const Json& s, const Json& adapters) {
  std::vector<RankedClass> out;
  {
    Rule r("cpu_bound", s);
    r.need("gpu_busy_ratio", at_most(0.7), "GPU finished early and waited");
    r.need("gpu_wait_ms", above(1.0), "GPU spent measurable time waiting on the CPU");
    r.need("cpu_core_max_pct", at_least(85.0), "at least one core saturated");
    r.need("scheduler_pressure", at_least(1.0), "run-queue pressure");
    r.against("gpu_busy_ratio", at_least(0.9),
              "GPU was busy nearly the whole frame, which contradicts CPU-bound");
    out.push_back(r.result());
  }
  {
    Rule r("gpu_bound", s);
    r.need("gpu_busy_ratio", at_least(0.9), "GPU busy for nearly the entire frame");
    r.need("gpu_bound_frac", at_least(0.8), "most frames were GPU-bound");
    r.need("gpu_time_ms", above(0), "GPU timing available and non-trivial");
    r.against("gpu_wait_ms", above(3.0), "large GPU wait argues the CPU was the constraint");
    out.push_back(r.result());
  }
  {
    Rule r("vram_limited", s);
    r.need("vram_used_pct", at_least(92.0), "VRAM budget nearly exhausted");
    r.need("vram_evictions", above(0), "resources were evicted from VRAM");
    r.need("gpu_copy_pct", at_least(10.0), "sustained copy-engine activity");
    out.push_back(r.result());
  }
  {
    Rule r("memory_pressure", s);
    r.need("commit_pct", at_least(90.0), "commit charge near the limit");
    r.need("hard_faults_per_s", at_least(200.0), "sustained hard page faults");
    r.need("paging_io_mb_s", at_least(5.0), "measurable paging I/O");
    out.push_back(r.result());
  }
  {
    Rule r("storage_streaming", s);
    r.need("disk_latency_ms", at_least(20.0), "elevated disk service time");
    r.need("disk_read_mb_s", at_least(20.0), "sustained read throughput");
    r.need("disk_queue", at_least(4.0), "requests queuing at the device");
    r.against("hard_faults_per_s", at_least(200.0),
              "paging explains the disk activity; this is memory pressure");
    out.push_back(r.result());
  }
  if (declared(adapters, "shader")) {
    Rule r("shader_compilation", s);
    r.need("shader_compile_events", above(0), "adapter reported compilation events");
    r.need("shader_compile_ms", above(0), "adapter reported time spent compiling");
    out.push_back(r.result());
  } else {
    out.push_back(without_adapter("shader_compilation", "supported game/engine shader adapter",
                                  "no supported game/engine adapter — shader compilation cannot be "
                                  "identified from generic counters, so it stays unknown rather "
                                  "than being inferred from CPU spikes"));
  }
  {
    Rule r("thermal", s);
    r.need("cpu_temp_c", at_least(95.0), "CPU at its thermal limit");
    r.need("gpu_temp_c", at_least(88.0), "GPU at its thermal limit");
    r.need("clock_reduction_pct", at_least(5.0), "clocks measurably reduced");
    r.against("clock_reduction_pct", below(1.0), "temperature is high but clocks did not drop");
    out.push_back(r.result());
  }
  {
    Rule r("power_limiting", s);
    r.need("power_limit_pct", at_least(95.0), "at the board power limit");
    r.need("perf_cap_reason_power", at_least(50.0), "vendor reports power as the cap reason");
    r.need("clock_reduction_pct", at_least(5.0), "clocks measurably reduced");
    r.against("cpu_temp_c", at_least(95.0),
              "thermal limit reached; the cap is more likely thermal than power");
    r.against("gpu_temp_c", at_least(88.0),
              "GPU at thermal limit; the cap is more likely thermal than power");
    out.push_back(r.result());
  }
  {
    Rule r("background_interference", s);
    r.need("background_cpu_pct", at_least(15.0), "background processes consuming measurable CPU");
    r.need("background_correlation", at_least(0.5), "background activity correlates with the degradation");
    r.need("suspend_probe_effect", above(0), "suspending the suspect measurably helped");
    out.push_back(r.result());
  }
  if (declared(adapters, "network_path")) {
    Rule r("network", s);
    r.need("path_rtt_ms", at_least(80.0), "elevated round-trip time on the game's own connection");
    r.need("path_loss_pct", at_least(1.0), "measurable packet loss on the game's own connection");
    r.need("path_jitter_ms", at_least(20.0), "high jitter on the game's own connection");
    out.push_back(r.result());
  } else {
    out.push_back(without_adapter("network", "per-connection path statistics",
                                  "no documented per-connection statistic or supported game "
                                  "adapter — ICMP to a third-party host is not game latency, so "
                                  "network stays unknown"));
  }
  {
    Rule r("display_sync_cap", s);
    r.need("frametime_quantized", at_least(0.8), "frame times cluster on refresh boundaries");
    r.need("sync_interval", at_least(1), "vsync is enabled");
    r.need("fps_near_cap", at_least(0.9), "frame rate sits at a cap");
    r.against("allows_tearing_frac", at_least(0.9),
              "tearing is allowed, so a sync cap is unlikely to be the constraint");
    out.push_back(r.result());
  }
  {
    Rule r("engine_driver", s);
    r.need("compat_db_hit", above(0), "known compatibility entry for this game/driver combination");
    r.need("diagnostic_finding", above(0), "normalized diagnostic finding present");
    out.push_back(r.result());
  }
  return out;
}

std::string two(double v) { return nf::fixed(v, 2); }

std::string explain(const BottleneckClassification& c) {
  if (c.primary == UNKNOWN) {
    std::string text = "no primary bottleneck identified";
    if (!c.reasons.empty()) {
      text += " (";
      for (std::size_t i = 0; i < c.reasons.size(); ++i) text += (i ? "; " : "") + c.reasons[i];
      text += ")";
    }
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

void to_json(Json& j, const EvidenceItem& e) {
  j = Json{{"signal", e.signal}, {"value", e.value}, {"detail", e.detail}};
}

void to_json(Json& j, const Contraindication& c) {
  j = Json{{"signal", c.signal}, {"value", c.value}, {"note", c.note}};
}

void to_json(Json& j, const RankedClass& r) {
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
  static const Json EMPTY = Json::object();
  BottleneckClassification c;
  c.ranked = evaluate(signals.is_object() ? signals : EMPTY, adapters.is_object() ? adapters : EMPTY);
  std::stable_sort(c.ranked.begin(), c.ranked.end(), [](const RankedClass& a, const RankedClass& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });

  const RankedClass& top = c.ranked.front();
  const bool has_runner_up = c.ranked.size() > 1;
  const double second = has_runner_up ? c.ranked[1].score : 0.0;
  c.runner_up = has_runner_up ? c.ranked[1].name : "n/a";
  c.confidence = top.score;
  c.margin = nf::round_half_even(top.score - second, 4);

  if (top.score <= 0.0) {
    c.reasons.push_back("no class gathered enough independent evidence");
  } else {
    if (top.score < MIN_PRIMARY_CONFIDENCE)
      c.reasons.push_back("best score " + two(top.score) + " below the " + two(MIN_PRIMARY_CONFIDENCE) +
                          " minimum");
    if (c.margin < MIN_MARGIN)
      c.reasons.push_back("margin " + two(c.margin) + " over the runner-up (" + c.runner_up + ") is below " +
                          two(MIN_MARGIN));
  }
  if (c.reasons.empty()) c.primary = top.name;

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
