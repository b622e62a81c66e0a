#include "gpu/frame_cap_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/admin_state.h"
#include "core/base_commands.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::frame_cap {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

namespace {

constexpr const char* kGateLogger = "frame_cap";
constexpr const char* kIdentityQuery = "nvidia-smi --query-gpu=name,driver_version --format=csv,noheader";

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

double num(const Json& v) { return v.get<double>(); }

std::string gate_error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "Error" : text;
}

bool is_object_member(const Json& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_object();
}

// The well-formed pairs: records with an "off" record and an "on" record.
std::vector<const Json*> well_formed(const Json& pairs) {
  std::vector<const Json*> out;
  if (!pairs.is_array()) return out;
  for (const Json& p : pairs)
    if (p.is_object() && is_object_member(p, "off") && is_object_member(p, "on")) out.push_back(&p);
  return out;
}

// The metric's value in one arm when it is a number.
std::optional<double> arm_value(const Json& pair, const char* arm, std::string_view metric) {
  const Json& a = pair.at(arm);
  auto it = a.find(std::string(metric));
  if (it == a.end() || !is_num(*it)) return std::nullopt;
  return num(*it);
}

// on - off per pair, rounded, when every pair has the metric in both arms.
std::optional<std::vector<double>> deltas_of(const std::vector<const Json*>& pairs, std::string_view metric) {
  std::vector<double> out;
  for (const Json* p : pairs) {
    const auto off = arm_value(*p, "off", metric);
    const auto on = arm_value(*p, "on", metric);
    if (!off || !on) return std::nullopt;
    out.push_back(round3(*on - *off));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

Json numbers(const std::vector<double>& v) {
  Json out = Json::array();
  for (double d : v) out.push_back(d);
  return out;
}

Json threshold_of(const Json& thresholds, std::string_view metric) {
  auto it = thresholds.find(std::string(metric));
  return it == thresholds.end() ? Json(nullptr) : *it;
}

bool usable_threshold(const Json& t) { return is_num(t) && num(t) >= 0; }

std::string two_places(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

Json pending() { return Json{{"passed", false}, {"detail", PENDING_TEXT}}; }

bool integer_value(const Json& v) { return v.is_number_integer(); }

std::int64_t as_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

bool nonempty_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The record passes every check of the gate except the cap comparison.
bool record_holds(const Json& rec, const GpuIdentity& ident) {
  if (!rec.is_object()) return false;
  if (rec.value("passed", Json(nullptr)) != Json(true)) return false;
  const Json schema = rec.value("schema_version", Json(nullptr));
  if (!integer_value(schema) || as_int64(schema) != AB_GATE_SCHEMA_VERSION) return false;
  for (std::string_view key : AB_REQUIRED())
    if (!rec.contains(std::string(key))) return false;
  const Json& pairs = rec["pairs"];
  if (!integer_value(pairs) || as_int64(pairs) < AB_MIN_PAIRS) return false;
  const Json& win = rec["win_metric"];
  if (!win.is_string() ||
      std::find(AB_WIN_METRICS.begin(), AB_WIN_METRICS.end(), win.get<std::string>()) == AB_WIN_METRICS.end())
    return false;
  const Json& pre = rec["precondition"];
  if (!pre.is_object() || pre.value("met", Json(nullptr)) != Json(true)) return false;
  const Json busy = pre.value("gpu_busy_ratio_min", Json(nullptr));
  if (!is_num(busy) || num(busy) < AB_PRECONDITION_GPU_BUSY) return false;
  const Json& guard = rec["guardrail"];
  if (!guard.is_object() || guard.value("regression", Json(nullptr)) != Json(false)) return false;
  if (!nonempty_text(ident.gpu) || !rec["gpu"].is_string() || rec["gpu"].get<std::string>() != *ident.gpu)
    return false;
  if (!nonempty_text(ident.driver) || !rec["driver"].is_string() ||
      rec["driver"].get<std::string>() != *ident.driver)
    return false;
  if (!valid_cap(rec["cap_fps"])) return false;
  return evidence_holds(rec);
}

}  // namespace

std::optional<double> ab_min_floor(std::string_view metric) {
  if (metric == "click_latency_p95_ms") return 0.5;
  if (metric == "gpu_latency_avg_ms") return 0.25;
  if (metric == "fps_p1") return 1.0;
  return std::nullopt;
}

const std::array<std::string_view, 13>& AB_REQUIRED() {
  static const std::array<std::string_view, 13> keys = {
      "schema_version", "passed",     "game",         "pairs",     "metrics", "thresholds", "gpu",
      "driver",         "win_metric", "precondition", "guardrail", "cap_fps", "pair_data"};
  return keys;
}

const std::array<std::string_view, 5>& AB_PAIR_METRICS() {
  static const std::array<std::string_view, 5> keys = {"fps_avg", "fps_p1", "gpu_busy_ratio",
                                                       "click_latency_p95_ms", "gpu_latency_avg_ms"};
  return keys;
}

bool is_num(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

bool valid_cap(const Json& fps) {
  if (!fps.is_number_integer()) return false;
  const std::int64_t v = as_int64(fps);
  return v >= MIN_CAP_FPS && v <= MAX_CAP_FPS;
}

Json evaluate_ab(const Json& pairs_in, const Json& thresholds_in) {
  const std::vector<const Json*> pairs = well_formed(pairs_in);
  Json rec = {{"schema_version", AB_GATE_SCHEMA_VERSION},
              {"passed", false},
              {"pairs", pairs.size()},
              {"reasons", Json::array()},
              {"win_metric", nullptr},
              {"metrics", Json::object()},
              {"precondition", nullptr},
              {"guardrail", nullptr}};
  Json& reasons = rec["reasons"];
  if (pairs.size() < static_cast<std::size_t>(AB_MIN_PAIRS)) {
    reasons.push_back("need_more_pairs:" + std::to_string(pairs.size()) + "/" + std::to_string(AB_MIN_PAIRS));
    return rec;
  }
  const Json thresholds = thresholds_in.is_object() ? thresholds_in : Json::object();

  // Precondition: every cap-off arm GPU-bound.
  Json pre = {{"metric", "gpu_busy_ratio"},
              {"min_required", AB_PRECONDITION_GPU_BUSY},
              {"gpu_busy_ratio_min", nullptr},
              {"met", false}};
  std::optional<double> lowest;
  bool busy_missing = false;
  for (const Json* p : pairs) {
    const auto v = arm_value(*p, "off", "gpu_busy_ratio");
    if (!v) {
      busy_missing = true;
      break;
    }
    lowest = lowest ? std::min(*lowest, *v) : *v;
  }
  if (busy_missing) {
    reasons.push_back("gpu_busy_ratio_missing");
  } else {
    pre["gpu_busy_ratio_min"] = round3(*lowest);
    if (*lowest >= AB_PRECONDITION_GPU_BUSY)
      pre["met"] = true;
    else
      reasons.push_back("not_gpu_bound:" + two_places(*lowest));
  }
  rec["precondition"] = pre;

  // The win metric: the first that every pair has in both arms.
  std::optional<std::vector<double>> win;
  for (std::string_view metric : AB_WIN_METRICS) {
    win = deltas_of(pairs, metric);
    if (!win) continue;
    rec["win_metric"] = std::string(metric);
    const double med = round3(median(*win));
    const std::size_t improved =
        static_cast<std::size_t>(std::count_if(win->begin(), win->end(), [](double d) { return d < 0; }));
    const std::size_t required = (2 * pairs.size() + 2) / 3;  // two thirds, rounded up
    const Json threshold = threshold_of(thresholds, metric);
    rec["metrics"][std::string(metric)] = {{"deltas", numbers(*win)},
                                           {"median_delta", med},
                                           {"threshold", threshold},
                                           {"improved_pairs", improved},
                                           {"required_pairs", required}};
    if (!usable_threshold(threshold))
      reasons.push_back("threshold_missing:" + std::string(metric));
    else if (med > -num(threshold))
      reasons.push_back("win_inside_noise");
    if (improved < required) reasons.push_back("inconsistent_sign");
    break;
  }
  if (!win) reasons.push_back("latency_metric_missing");

  // Guardrail: the 1 % low must not regress beyond its floor.
  const Json guard_threshold = threshold_of(thresholds, AB_GUARDRAIL_METRIC);
  Json guard = {{"metric", std::string(AB_GUARDRAIL_METRIC)},
                {"median_delta", nullptr},
                {"threshold", guard_threshold},
                {"regression", nullptr}};
  if (const auto d = deltas_of(pairs, AB_GUARDRAIL_METRIC)) {
    const double med = round3(median(*d));
    guard["median_delta"] = med;
    rec["metrics"][std::string(AB_GUARDRAIL_METRIC)] = {
        {"deltas", numbers(*d)}, {"median_delta", med}, {"threshold", guard_threshold}};
    if (!usable_threshold(guard_threshold)) {
      reasons.push_back("threshold_missing:" + std::string(AB_GUARDRAIL_METRIC));
    } else if (med < -num(guard_threshold)) {
      guard["regression"] = true;
      reasons.push_back("fps_p1_regression");
    } else {
      guard["regression"] = false;
    }
  } else {
    reasons.push_back("fps_p1_missing");
  }
  rec["guardrail"] = guard;
  rec["passed"] = reasons.empty();
  return rec;
}

Json record_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                 const std::optional<GpuIdentity>& ident, const Json& cap_fps, const IdentityReader& ident_fn,
                 const GateWriter& write) {
  Json rec = evaluate_ab(pairs, thresholds);
  if (rec["passed"] != true) return rec;
  if (!valid_cap(cap_fps)) {
    rec["passed"] = false;
    rec["reasons"].push_back("cap_unbound");
    return rec;
  }
  GpuIdentity id;
  try {
    id = ident ? *ident : ident_fn ? ident_fn() : gpu_identity();
  } catch (const std::exception&) {
    id = GpuIdentity{};
  }
  if (!nonempty_text(id.gpu) || !nonempty_text(id.driver)) {
    rec["passed"] = false;
    rec["reasons"].push_back("gpu_identity_unreadable");
    return rec;
  }
  Json pair_data = Json::array();
  for (const Json* p : well_formed(pairs)) {
    Json kept = Json::object();
    for (const char* arm : {"off", "on"}) {
      Json values = Json::object();
      for (std::string_view metric : AB_PAIR_METRICS())
        if (const auto v = (*p)[arm].find(std::string(metric)); v != (*p)[arm].end() && is_num(*v))
          values[std::string(metric)] = *v;
      kept[arm] = std::move(values);
    }
    pair_data.push_back(std::move(kept));
  }
  rec["game"] = game;
  rec["thresholds"] = thresholds.is_object() ? thresholds : Json::object();
  rec["gpu"] = *id.gpu;
  rec["driver"] = *id.driver;
  rec["ts"] = static_cast<double>(pf::clock().wall_ns()) / 1e9;
  rec["cap_fps"] = cap_fps;
  rec["pair_data"] = std::move(pair_data);
  try {
    if (write)
      write(rec);
    else
      write_gate(rec);
  } catch (const std::exception& e) {
    const std::string why = gate_error_text(e);
    core::log_hook::emit(Level::warning, kGateLogger,
                         "frame-cap: could not record the A/B gate artifact: " + why);
    rec["passed"] = false;
    rec["reasons"].push_back("artifact_not_written:" + why);
    return rec;
  }
  core::log_hook::emit(Level::info, kGateLogger,
                       "frame-cap: A/B gate recorded for " + game + " (" +
                           rec["win_metric"].get<std::string>() + ", " +
                           std::to_string(rec["pairs"].get<std::int64_t>()) + " pairs)");
  return rec;
}

bool evidence_holds(const Json& rec) {
  try {
    if (!rec.is_object()) return false;
    const Json thresholds = rec.value("thresholds", Json(nullptr));
    const Json win = rec.value("win_metric", Json(nullptr));
    if (!thresholds.is_object() || !win.is_string()) return false;
    for (const std::string& metric : {win.get<std::string>(), std::string(AB_GUARDRAIL_METRIC)}) {
      const std::optional<double> floor = ab_min_floor(metric);
      const Json t = threshold_of(thresholds, metric);
      if (!floor || !is_num(t) || num(t) < *floor) return false;
    }
    const Json again = evaluate_ab(rec.value("pair_data", Json(nullptr)), thresholds);
    return again["passed"] == true && again["win_metric"] == win &&
           again["pairs"] == rec.value("pairs", Json());
  } catch (const std::exception&) {
    return false;
  }
}

Json check_gate(std::optional<std::int64_t> fps, const GateReader& read, const IdentityReader& ident_fn) {
  try {
    const Json rec = read ? read() : read_gate();
    const GpuIdentity ident = ident_fn ? ident_fn() : gpu_identity();
    if (!record_holds(rec, ident)) return pending();
    const std::int64_t tested = as_int64(rec["cap_fps"]);
    if (fps && *fps != tested)
      return Json{{"passed", false},
                  {"tested_fps", tested},
                  {"detail", "The test measured a win on this PC with a " + std::to_string(tested) +
                                 " FPS cap, not " + std::to_string(*fps) + " FPS. Run the test again with " +
                                 std::to_string(*fps) + " FPS to use that cap."}};
    return Json{{"passed", true}, {"detail", rec}};
  } catch (const std::exception&) {
    return pending();
  }
}

std::string gate_path(std::string_view name) {
  if (core::admin_state::active()) return core::admin_state::file_path(name);
  return wp::join(core::paths::data_dir(), std::string(name));
}

Json read_gate(std::string_view name) {
  std::optional<std::string> text;
  if (core::admin_state::active()) {
    text = core::admin_state::read_text(name, core::admin_state::kDefaultReadLimit);
  } else {
    const std::string path = wp::join(core::paths::data_dir(), std::string(name));
    auto a = pf::files().get_file_attributes(path);
    if (!a.ok() && pf::err::not_found(a.error)) throw GateMissing("no gate file");
    text = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_GATE_BYTES);
  }
  if (!text) throw GateMissing("no gate file");
  return parse_gate(*text);
}

Json parse_gate(std::string_view text) {
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_GATE_BYTES;
  const core::JsonReadResult r = core::parse_json(text, doc, options);
  if (!r.ok) throw std::runtime_error("the gate file is not valid JSON (" + r.reason + ")");
  return doc;
}

void write_gate(const Json& record, std::string_view name) {
  if (core::admin_state::active()) {
    core::admin_state::write_json(name, record);
    return;
  }
  core::JsonWriteOptions options;
  options.indent = 2;
  core::safe_write::write_json(wp::join(core::paths::data_dir(), std::string(name)), record, true,
                               core::safe_write::Fsync::on, options);
}

GpuIdentity parse_gpu_identity(std::string_view output) {
  const std::string_view text = core::text::trim_view(output);
  if (text.empty()) return {};
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  const std::size_t comma = line.find(',');
  const std::string_view first = line.substr(0, comma);
  std::string_view second;
  if (comma != std::string_view::npos) {
    second = line.substr(comma + 1);
    second = second.substr(0, second.find(','));
  }
  return {core::text::trim(first), core::text::trim(second)};
}

GpuIdentity gpu_identity() {
  try {
    const core::CommandResult r = core::run_cmd(kIdentityQuery);
    if (!r.ok || r.output.empty()) return {};
    return parse_gpu_identity(r.output);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tavrin::gpu::frame_cap
