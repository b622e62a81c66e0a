// The sentinel's stores as a crash, another version or a hand edit may leave
// them, and the committed-session payload its frame-rate history reads. The
// first byte picks (modulo 5): the baseline (0; the observation baseline of the
// data folder, read and checked as the protected one is), the alert feed (1),
// the frame-rate history sentinel_perf.json (2), the auto-restorer's store
// sentinel_restore.json (3) or a `session_committed` payload (4, JSON with
// NaN and Infinity allowed, ingested on an empty history); the rest are the
// file's bytes. A fresh engine or restorer loads the file. Checks: nothing
// raises; every kept baseline entry has a text state and label and a read
// state of the three or null; a loaded feed lists only rows with integer ids,
// and after a feed that loaded cleanly the next alert gets an id above all of
// them; a damaged history or restorer store stays byte for byte until an
// explicit save sidelines it; every history row kept or written has a finite
// time and 1% low and an integer capture count of at least 1, at most 12 per
// game after a load, and the history file never holds a non-finite number.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "fuzz_support.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace sentinel = tavrin::protect::sentinel;
namespace sentinel_restore = tavrin::protect::sentinel_restore;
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

// A history row as the history keeps it.
void check_rows(const Json& games, std::size_t limit) {
  for (auto it = games.begin(); it != games.end(); ++it) {
    check(it.value().is_array() && it.value().size() <= limit, "a game's rows past the limit",
          it.value().dump());
    for (const Json& r : it.value())
      check(r.is_object() && sentinel::finite(r["ts"]) && sentinel::finite(r["fps_p1_mean"]) &&
                r["captures"].is_number_integer() && r["captures"].get<double>() >= 1,
            "a history row without a finite time and 1% low or a capture count", r.dump());
  }
}

// The history file as written: strict JSON (no non-finite number) of rows.
void check_written_history() {
  const std::optional<std::string> text = tavrin::testing::text_of(sentinel::perf_path());
  if (!text) return;
  Json doc;
  check(core::parse_json(*text, doc).ok, "a history written with a non-finite number", *text);
  if (doc.is_object() && doc.contains("games")) check_rows(doc["games"], 1u << 20);
}

Json fuzz_session(double p1) {
  return Json{{"game", "Fuzz"},
              {"session_id", "fuzz"},
              {"frame", {{"captures", 3}, {"fps_p1_mean", p1}, {"fps_avg_mean", 100.0}}},
              {"context", {{"comparison_quality", "complete"}}}};
}

void perf_case(const std::string& bytes) {
  tavrin::fuzz::rewrite(sentinel::perf_path(), bytes);
  sentinel::SentinelEngine engine;
  check_rows(engine.perf_history(), sentinel::PERF_SESSIONS_KEPT);
  const Json status = engine.status();
  const bool damaged = !status["store_problem"].is_null();
  check(tavrin::testing::text_of(sentinel::perf_path()) == bytes, "the history was rewritten by its load",
        bytes);
  engine.ingest_session(fuzz_session(50.0));
  if (damaged && engine.status()["store_problem"].is_string() &&
      engine.status()["store_problem"].get<std::string>().find("io_error") != std::string::npos)
    check(tavrin::testing::text_of(sentinel::perf_path()) == bytes, "an unreadable history was rewritten",
          bytes);
  check_rows(engine.perf_history(), sentinel::PERF_SESSIONS_KEPT * sentinel::PERF_GROUPS_KEPT);
  check_written_history();
}

void restore_case(const std::string& bytes) {
  const std::string folder = core::recovery_store::directory(true);
  const std::string path = tavrin::platform::winpath::join(folder, sentinel_restore::STORE_NAME);
  forget(path);
  {
    core::protected_files::ProtectedFile f = core::protected_files::new_protected_file(path);
    f.write(bytes);
    f.close();
  }
  sentinel_restore::SentinelRestorer restorer;
  const Json state = restorer.state();
  check(state["ledger"].size() <= sentinel_restore::LEDGER_KEPT, "a ledger past its bound", state.dump());
  for (const char* key : {"heals", "refused", "flapping"})
    check(state["counters"][key].get<std::int64_t>() >= 0, "a negative counter", state.dump());
  const bool damaged = !state["store_problem"].is_null();
  restorer.record_locked(Json{{"ts", 1.0}, {"setting_id", "hags"}, {"code", "disabled"}});
  (void)restorer.save_when_allowed_locked();
  (void)restorer.clear_flap_state();
  if (damaged)
    check(tavrin::testing::text_of(path) == bytes, "a damaged store was rewritten by a background row",
          bytes);
}

void payload_case(const std::string& bytes) {
  forget(sentinel::perf_path());
  Json payload;
  core::JsonReadOptions options;
  options.allow_nan = true;
  if (!core::parse_json(bytes, payload, options).ok) return;
  sentinel::SentinelEngine engine;
  engine.ingest_session(payload);
  engine.ingest_session(payload);  // a re-commit of the same session
  check_rows(engine.perf_history(), sentinel::PERF_SESSIONS_KEPT * sentinel::PERF_GROUPS_KEPT);
  check_written_history();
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
  switch (data[0] % 5) {
    case 0:
      baseline_case(rest);
      break;
    case 1:
      feed_case(rest);
      break;
    case 2:
      perf_case(rest);
      break;
    case 3:
      restore_case(rest);
      break;
    default:
      payload_case(rest);
      break;
  }
  return 0;
}
