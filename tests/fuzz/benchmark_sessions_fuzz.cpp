// The benchmark session store's reading of its files, after the file read: a
// session document (even first byte) or the index (odd first byte). Nothing
// raises; a refusal is one of the load reasons; an accepted session written
// as the store writes it reads back to the same session; an index entry that
// fails a check is dropped whole, never kept half-read.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/benchmark_sessions.h"
#include "fuzz_support.h"

namespace bs = tavrin::capture::benchmark_sessions;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

constexpr std::array<std::string_view, 20> kReasons = {
    "bad_json",         "not_a_dict",        "schema_missing", "bad_id",
    "bad_kind",         "bad_role",          "bad_state",      "bad_started_at",
    "bad_ended_at",     "bad_config",        "bad_runs",       "bad_run",
    "duplicate_run_id", "bad_run_timestamp", "bad_run_data",   "bad_classifications",
    "bad_exclusions",   "non_finite_value",  "id_mismatch",    "schema_stale:"};

bool known_reason(const std::string& reason) {
  if (reason.rfind("schema_stale:", 0) == 0) return true;
  return std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end();
}

void session(std::string_view text) {
  // The id the file would be named by: the document's own when it has one.
  std::string id = "fuzz";
  Json probe;
  tavrin::core::JsonReadOptions lenient;
  lenient.allow_nan = true;
  if (tavrin::core::parse_json(text, probe, lenient).ok && probe.is_object() && probe.contains("id") &&
      probe["id"].is_string())
    id = probe["id"].get<std::string>();
  const bs::Loaded loaded = bs::session_from_text(text, id);
  check(loaded.doc.has_value() == loaded.reason.empty(), "a load answers a document or a reason",
        loaded.reason);
  if (!loaded.doc) {
    check(known_reason(loaded.reason), "a refusal is one of the load reasons", loaded.reason);
    return;
  }
  const std::optional<std::string> written = bs::document_text(*loaded.doc);
  check(written.has_value(), "an accepted session can be written");
  const bs::Loaded again = bs::session_from_text(*written, id);
  check(again.doc.has_value() && *again.doc == *loaded.doc, "a written session reads back the same",
        *written);
  const Json summary = bs::summary_of(*loaded.doc);
  check(bs::index_entry_ok(id, summary), "a session's summary is a sound index entry", summary.dump());
}

void index(std::string_view text) {
  const bs::IndexRead read = bs::index_from_text(text);
  if (read.status != bs::IndexRead::Status::sound) {
    check(read.sessions.empty() && read.dropped == 0, "a refused index keeps nothing");
    return;
  }
  Json doc;
  tavrin::core::JsonReadOptions options;
  options.overflow_as_infinity = true;
  check(tavrin::core::parse_json(text, doc, options).ok, "a sound index parses");
  std::size_t kept = 0;
  for (const auto& [id, entry] : doc["sessions"].items()) {
    if (!bs::index_entry_ok(id, entry)) continue;
    ++kept;
    check(read.sessions.contains(id) && read.sessions[id] == entry, "a sound entry is kept whole", id);
  }
  check(kept == read.sessions.size(), "only sound entries are kept");
  check(kept + read.dropped == doc["sessions"].size(), "every entry is kept or dropped");
  for (const auto& [id, entry] : read.sessions.items())
    check(bs::json_safe(entry, 2) && entry.contains("state"), "a kept entry is JSON-safe with a state", id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    session(text);
  else
    index(text);
  return 0;
}
