// The frame cap's evidence gate over outside input: a gate file (the data
// folder's when not elevated, a file the guided test wrote when elevated) and
// the pairs and floors the evaluation is handed. The first byte picks: even,
// the rest is a gate file checked against a fixed identity; odd, it is a JSON
// document whose "pairs" and "thresholds" (or the whole document as the
// pairs, with the smallest floors) are evaluated and recorded.
// Checks: nothing raises; no file passes whose pairs do not pass evaluate_ab
// with its own floors, whose floors are below the minimum, or whose identity
// is another; a passing evaluation is recorded bound to the identity and the
// cap, and its record passes the check exactly when its floors are no lower
// than the minimum.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "gpu/frame_cap_gate.h"

namespace fc = tavrin::gpu::frame_cap;
using fc::Json;
using tavrin::fuzz::check;

namespace {

const fc::GpuIdentity kIdent{"NVIDIA GeForce RTX 4060 Laptop GPU", "560.94"};

bool floors_hold(const Json& thresholds, const std::string& win) {
  for (const std::string& metric : {win, std::string("fps_p1")}) {
    auto it = thresholds.find(metric);
    if (it == thresholds.end() || !fc::is_num(*it) || it->get<double>() < *fc::ab_min_floor(metric))
      return false;
  }
  return true;
}

void gate_file(std::string_view text) {
  const Json answer = fc::check_gate(
      std::nullopt, [&] { return fc::parse_gate(text); }, [] { return kIdent; });
  check(answer.is_object() && answer["passed"].is_boolean(), "the check answers a verdict");
  if (answer["passed"] != true) {
    check(answer["detail"] == fc::PENDING_TEXT, "a refusal is the pending text");
    return;
  }
  const Json& rec = answer["detail"];
  check(rec["gpu"] == *kIdent.gpu && rec["driver"] == *kIdent.driver, "a pass is bound to this identity");
  check(fc::valid_cap(rec["cap_fps"]), "a pass carries a valid cap");
  const Json again = fc::evaluate_ab(rec["pair_data"], rec["thresholds"]);
  check(again["passed"] == true && again["win_metric"] == rec["win_metric"],
        "a pass re-evaluates to its win");
  check(floors_hold(rec["thresholds"], rec["win_metric"].get<std::string>()),
        "a pass has floors at the minimum");
  const std::int64_t cap = rec["cap_fps"].get<std::int64_t>();
  check(fc::check_gate(
            cap + 1, [&] { return rec; }, [] { return kIdent; })["tested_fps"] == cap,
        "another cap is told the tested one");
}

void evaluation(std::string_view text) {
  Json doc;
  try {
    doc = fc::parse_gate(text);
  } catch (const std::exception&) {
    return;
  }
  const bool split = doc.is_object() && doc.contains("pairs");
  const Json pairs = split ? doc["pairs"] : doc;
  const Json floors =
      split ? doc.value("thresholds", Json(nullptr))
            : Json{{"click_latency_p95_ms", 0.5}, {"gpu_latency_avg_ms", 0.25}, {"fps_p1", 1.0}};
  const Json rec = fc::evaluate_ab(pairs, floors);
  check(rec["passed"] == rec["reasons"].empty(), "passed exactly without reasons");
  check(rec["pairs"].get<std::size_t>() <= (pairs.is_array() ? pairs.size() : 0),
        "pairs counted from the list");
  Json written;
  const Json recorded =
      fc::record_gate(pairs, floors, "game.exe", kIdent, 141, {}, [&](const Json& r) { written = r; });
  check(recorded["passed"] == rec["passed"], "a passing evaluation is recorded");
  if (recorded["passed"] != true) {
    check(written.is_null(), "a failing evaluation writes nothing");
    return;
  }
  check(written == recorded && recorded["cap_fps"] == 141 && recorded["gpu"] == *kIdent.gpu,
        "bound as written");
  // The record as the file reads back, through the same reader.
  const std::string dumped = recorded.dump();
  const Json checked = fc::check_gate(
      141, [&] { return fc::parse_gate(dumped); }, [] { return kIdent; });
  check((checked["passed"] == true) == floors_hold(floors, rec["win_metric"].get<std::string>()),
        "a record passes the check exactly when its floors hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    gate_file(text);
  else
    evaluation(text);
  return 0;
}
