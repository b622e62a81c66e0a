// Benchmark validation's inputs from the data folder, which the user can
// write: the configuration file on the simulated PC (even first byte), and a
// stored run screened alone and evaluated in a verification set (odd first
// byte). Any text reads as a count from 1 to 5 with version 2, the count the
// file holds exactly when it is an object whose `additional_runs` is such a
// JSON integer; screening and evaluation never raise, answer version 2, and
// every candidate and issue names a row of the table.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/benchmark_validation.h"
#include "core/json_text.h"
#include "core/json_values.h"
#include "core/paths.h"
#include "fuzz_support.h"

namespace bv = tavrin::capture::benchmark_validation;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

void check_config(std::string_view text) {
  const std::string path = tavrin::core::paths::data_dir() + "\\" + std::string(bv::CONFIG_FILE);
  tavrin::fuzz::rewrite(path, text);
  Json config = bv::get_config();
  check(config["thresholds_version"] == 2, "the configuration carries version 2", text);
  const Json& runs = config["additional_runs"];
  check(runs.is_number_integer() && runs.get<int>() >= 1 && runs.get<int>() <= 5, "a count from 1 to 5",
        text);
  Json doc;
  int expected = bv::DEFAULT_ADDITIONAL_RUNS;
  if (tavrin::core::parse_json(text, doc, {.max_bytes = 65536}).ok && doc.is_object()) {
    auto it = doc.find("additional_runs");
    if (it != doc.end() && it->is_number_integer() && it->get<long long>() >= 1 && it->get<long long>() <= 5)
      expected = it->get<int>();
  }
  check(runs.get<int>() == expected, "the stored count or the default", text);
}

void check_runs(std::string_view text) {
  Json run;
  if (!tavrin::core::parse_json(text, run).ok) return;
  const Json& table = bv::thresholds_table();
  Json screened = bv::screen_run(run);
  check(screened["thresholds_version"] == 2 && screened["abnormal"].is_boolean(), "a screening answer", text);
  check(screened["abnormal"] == !screened["candidates"].empty(), "abnormal exactly with a candidate", text);
  for (const Json& c : screened["candidates"])
    check(table.contains(c["metric"].get<std::string>()) && tavrin::core::finite_number(c["value"]),
          "a candidate is a measured row", text);
  for (const Json& runs : {Json::array({run, run}), Json::array({run}), run}) {
    Json e = bv::evaluate_runs(runs);
    check(e["thresholds_version"] == 2, "an evaluation carries version 2", text);
    if (!runs.is_array()) {
      check(e["ok"] == false && e["reason"] == "runs_not_a_list", "only a list is evaluated", text);
      continue;
    }
    check(e["ok"] == true && e["evidence_use"] == "diagnosis_only", "an evaluation is diagnosis only", text);
    for (const Json& issue : e["issues"]) {
      check(table.contains(issue["metric"].get<std::string>()), "an issue names a row", text);
      check(issue["values"].size() == runs.size(), "one value per run", text);
      check(issue["abnormal_count"].get<int>() >= 1, "an issue has an abnormal run", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_config(text);
  else
    check_runs(text);
  return 0;
}
