// The sentinel's stores as a crash, another version or a hand edit may leave
// them: the first byte picks the baseline (even; the observation baseline of
// the data folder, read and checked as the protected one is) or the alert
// feed (odd), the rest are the file's bytes. A fresh engine loads it. Checks:
// nothing raises; every kept baseline entry has a text state and label and a
// read state of the three or null; a loaded feed lists only rows with integer
// ids, and after a feed that loaded cleanly the next alert gets an id above
// all of them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/safe_delete.h"
#include "fuzz_support.h"
#include "protect/sentinel.h"
#include "tavrin/platform/winpath.h"

namespace sentinel = tavrin::protect::sentinel;
namespace core = tavrin::core;
using core::Json;
using tavrin::fuzz::check;

namespace {

constexpr const char* kBaseline =
    R"({"schema": 2, "captured_at": 1.5, "reason": "entered sentinel mode", "settings": {"fuzz_row": )"
    R"({"state": "modified", "current": 1, "label": "Fuzz", "cat": "Test", "sensitive": false, "reg_type": 4, )"
    R"("read_state": "value"}}})";

// The file gone, so that each input starts from it alone.
void forget(const std::string& path) {
  (void)core::safe_delete::remove_file_within(path, tavrin::platform::winpath::parent(path));
}

Json row(const Json& current) {
  return Json{{"id", "fuzz_row"}, {"state", "modified"}, {"current", current}, {"label", "Fuzz"},
              {"cat", "Test"},    {"sensitive", false},  {"reg_type", 4},      {"read_state", "value"}};
}

void baseline_case(const std::string& bytes) {
  forget(sentinel::alerts_path());
  tavrin::fuzz::rewrite(sentinel::observation_path(), bytes);
  sentinel::SentinelEngine engine;
  const Json view = engine.baseline_view();
  for (auto it = view["settings"].begin(); it != view["settings"].end(); ++it) {
    const Json entry = engine.baseline_entry(it.key());
    check(entry.is_object() && entry["state"].is_string() && entry["label"].is_string(),
          "a kept baseline entry without a text state or label", entry.dump());
    const Json& rs = entry["read_state"];
    check(rs.is_null() || rs == "value" || rs == "absent" || rs == "unreadable",
          "a read state outside the three", entry.dump());
    check(entry["reg_type"].is_null() || entry["reg_type"].is_number_integer(),
          "a registry type that is no integer", entry.dump());
  }
  // The drift check over whatever loaded never raises.
  engine.check_drift({row(1), row(nullptr)});
}

void feed_case(const std::string& bytes) {
  // A fixed observation baseline to compare with (no capture: nothing is written to the recovery store).
  tavrin::fuzz::rewrite(sentinel::observation_path(), kBaseline);
  tavrin::fuzz::rewrite(sentinel::alerts_path(), bytes);
  sentinel::EngineOptions options;
  options.scan = [] { return std::vector<Json>{row(0)}; };
  sentinel::SentinelEngine engine(options);
  std::int64_t highest = 0;
  for (const Json& a : engine.alerts()) {
    check(a["id"].is_number_integer() && a["acked"].is_boolean() && a["message"].is_string(),
          "a loaded alert row without its core fields", a.dump());
    highest = std::max(highest, a["id"].get<std::int64_t>());
  }
  // A damaged feed would be sidelined by the next save: only a clean one is written here.
  if (!engine.status()["store_problem"].is_null()) return;
  (void)engine.ack("all");
  const std::size_t before = engine.alerts().size();
  engine.check_drift({row(2)});
  const Json after = engine.alerts();
  if (after.size() > before)
    check(after[0]["id"].get<std::int64_t>() > highest, "a new alert id at or below a loaded one",
          after[0].dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string rest(tavrin::fuzz::as_text(data + 1, size - 1));
  // Text that is not UTF-8 is an unreadable store, read with its waits between
  // attempts: the unit tests cover it, the fuzzer spends its time on the rest.
  Json probe;
  if (core::parse_json(rest, probe).reason == core::json_reason::invalid_utf8) return 0;
  if (data[0] % 2 == 0)
    baseline_case(rest);
  else
    feed_case(rest);
  return 0;
}
